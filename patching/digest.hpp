#pragma once
// SHA-256 digests and their text form: 64 lower-case hexadecimal characters, two
// per byte, high nibble first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "patching/result.hpp"

namespace morvane {

using Sha256Bytes = std::array<std::uint8_t, 32>;

// A streaming SHA-256 context. Feed it bytes in order, then finish once.
// The hashing itself is the platform's (platform/sha256_*.cpp).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::span<const std::byte> bytes);
    void update(std::string_view bytes);
    // Returns the digest text; the context must not be fed afterwards.
    [[nodiscard]] std::string finish_hex();

private:
    // The platform's digest state (platform/sha256_*.cpp).
    struct State;
    struct Deleter {
        void operator()(State* state) const;
    };
    std::unique_ptr<State, Deleter> m_state;
};

[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);

// The digest of a whole byte string, as text.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

struct FileDigest {
    std::string sha256;  // text form
    std::uint64_t size = 0;
};

// Streams a whole file through SHA-256 in 1 MiB reads. Error: the system's
// description (callers add their fixed text).
[[nodiscard]] Result<FileDigest> sha256_file(const std::filesystem::path& path);

// The rule shared by the download and the merge check: an empty expected text
// passes without comparison; otherwise both are lower-cased (ASCII only) and must
// be equal in length and in every byte.
[[nodiscard]] bool digest_matches(std::string_view expected, std::string_view actual);

// Folds the ASCII capitals A to Z to lower case and leaves every other byte alone.
[[nodiscard]] std::string ascii_lower(std::string_view text);
[[nodiscard]] bool ascii_iequals(std::string_view a, std::string_view b);

} // namespace morvane
