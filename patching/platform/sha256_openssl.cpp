// SHA-256 through OpenSSL's EVP interface: the POSIX side of the digest seam.
#include "patching/digest.hpp"

#include <openssl/evp.h>

#include <cassert>

namespace morvane {

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
};

void Sha256::Deleter::operator()(State* state) const
{
    EVP_MD_CTX_free(state->ctx);
    delete state;
}

Sha256::Sha256() : m_state(new State{EVP_MD_CTX_new()})
{
    // Allocation failure of a few hundred bytes is not something we recover from.
    assert(m_state->ctx);
    [[maybe_unused]] int ok = EVP_DigestInit_ex(m_state->ctx, EVP_sha256(), nullptr);
    assert(ok == 1);
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::byte> bytes)
{
    if (!bytes.empty())
        EVP_DigestUpdate(m_state->ctx, bytes.data(), bytes.size());
}

std::string Sha256::finish_hex()
{
    Sha256Bytes out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(m_state->ctx, out.data(), &len);
    assert(len == out.size());
    return to_hex(out);
}

} // namespace morvane
