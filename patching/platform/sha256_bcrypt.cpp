// SHA-256 through Windows' CNG (BCrypt): the Windows side of the digest seam.
#include "patching/digest.hpp"

#include "patching/platform/cng_win32.hpp"

#include <algorithm>
#include <cassert>
#include <climits>

namespace morvane {
// The provider is opened once for the whole process: opening it is the
// expensive step, and one provider serves hashes on any thread.
using cng::sha256_provider;

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
};

void Sha256::Deleter::operator()(State* state) const
{
    if (state->hash)
        ::BCryptDestroyHash(state->hash);
    delete state;
}

Sha256::Sha256() : m_state(new State{})
{
    // With no buffer of our own, CNG allocates the hash object itself.
    [[maybe_unused]] NTSTATUS status = ::BCryptCreateHash(sha256_provider(), &m_state->hash, nullptr, 0, nullptr, 0, 0);
    assert(BCRYPT_SUCCESS(status));
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::byte> bytes)
{
    // BCryptHashData takes a 32-bit length.
    while (!bytes.empty()) {
        auto n = std::min<std::size_t>(bytes.size(), ULONG_MAX);
        // BCrypt's input is not const-qualified but is only read.
        auto* data = reinterpret_cast<PUCHAR>(const_cast<std::byte*>(bytes.data()));
        ::BCryptHashData(m_state->hash, data, static_cast<ULONG>(n), 0);
        bytes = bytes.subspan(n);
    }
}

std::string Sha256::finish_hex()
{
    Sha256Bytes out{};
    [[maybe_unused]] NTSTATUS status = ::BCryptFinishHash(m_state->hash, out.data(), static_cast<ULONG>(out.size()), 0);
    assert(BCRYPT_SUCCESS(status));
    return to_hex(out);
}

} // namespace morvane
