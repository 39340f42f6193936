#pragma once
// A strict, typed JSON reader shared by the configuration, the manifest and the
// patch state.
//
// The text is parsed into a small tree of our own that keeps every object member
// in document order, duplicates included, and keeps the kind of every number
// (negative integer, non-negative integer, or anything with a fraction or an
// exponent). Records are then decoded against a table of members:
//   - a known key that appears twice in one object is an error;
//   - unknown keys are skipped (their values were still parsed, so they are
//     well-formed);
//   - types are exact: null never stands for a string, an array or a number;
//   - integers must have no fraction or exponent and fit the member's width;
//   - a record may also be written as an array of its members' values in the
//     declared order; it may stop early after the last required member.
// Any text before the value other than whitespace (a byte-order mark included),
// any NUL byte and any trailing text are errors.

#include "patching/result.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace morvane::json {

struct Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;

struct NegativeInt { std::int64_t value = 0; };  // any integer written with a minus sign, "-0" too
struct UnsignedInt { std::uint64_t value = 0; };
struct Fraction { double value = 0; };  // any number written with '.', 'e' or out of range

struct Value {
    std::variant<std::nullptr_t, bool, NegativeInt, UnsignedInt, Fraction, std::string,
                 std::shared_ptr<Array>, std::shared_ptr<Object>>
        data;
};

// Parses exactly one JSON value (RFC 8259) with optional surrounding whitespace.
// The error line names the problem but is meant for logs and tests; callers that
// show errors to players use their own generic text.
[[nodiscard]] Result<Value> parse(std::string_view text);

// True when the bytes are valid UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Decoders for the member types in use. Records get theirs from RecordTraits.
[[nodiscard]] Result<std::string> decode_string(const Value& v);
[[nodiscard]] Result<std::uint32_t> decode_u32(const Value& v);
[[nodiscard]] Result<std::uint64_t> decode_u64(const Value& v);
[[nodiscard]] Result<std::vector<std::string>> decode_string_array(const Value& v);

enum class Presence { required, optional };

// One member of a record: its JSON key, whether it must be present, and how its
// value is stored into the record.
template <class Record>
struct Member {
    std::string_view key;
    Presence presence;
    Result<void> (*read)(const Value&, Record&);
};

template <class>
struct MemberPointerTraits;
template <class R, class T>
struct MemberPointerTraits<T R::*> {
    using record = R;
};

// Builds a Member whose value is decoded by `Decode` and stored at `Field`:
//   json::member<&PatchEntry::seq, json::decode_u32>("seq", Presence::required)
template <auto Field, auto Decode>
constexpr auto member(std::string_view key, Presence presence)
{
    using Record = typename MemberPointerTraits<decltype(Field)>::record;
    return Member<Record>{key, presence, [](const Value& v, Record& r) -> Result<void> {
                              auto decoded = Decode(v);
                              if (!decoded)
                                  return std::unexpected(std::move(decoded).error());
                              r.*Field = std::move(*decoded);
                              return {};
                          }};
}

namespace detail {
[[nodiscard]] const Array* as_array(const Value& v);
[[nodiscard]] const Object* as_object(const Value& v);
} // namespace detail

// Decodes `v` (an object, or an array in declared member order) into `record`,
// which holds the defaults of the optional members on entry.
template <class Record>
[[nodiscard]] Result<Record> decode_record(const Value& v, std::span<const Member<Record>> members,
                                           Record record)
{
    if (const Array* array = detail::as_array(v)) {
        if (array->size() > members.size())
            return fail("the array form has more elements than the record has members");
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i >= array->size()) {
                if (members[i].presence == Presence::required)
                    return fail("required member \"" + std::string(members[i].key) + "\" is missing");
                continue;
            }
            if (auto read = members[i].read((*array)[i], record); !read)
                return fail("member \"" + std::string(members[i].key) + "\": " + read.error());
        }
        return record;
    }
    const Object* object = detail::as_object(v);
    if (!object)
        return fail("expected an object or an array");
    std::vector<bool> seen(members.size(), false);
    for (const auto& [key, value] : *object) {
        std::size_t i = 0;
        while (i < members.size() && members[i].key != key)
            ++i;
        if (i == members.size())
            continue;  // unknown keys are skipped
        if (seen[i])
            return fail("member \"" + key + "\" appears twice");
        seen[i] = true;
        if (auto read = members[i].read(value, record); !read)
            return fail("member \"" + key + "\": " + read.error());
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (!seen[i] && members[i].presence == Presence::required)
            return fail("required member \"" + std::string(members[i].key) + "\" is missing");
    }
    return record;
}

// Decodes an array whose every element is a record.
template <class Record>
[[nodiscard]] Result<std::vector<Record>> decode_record_array(const Value& v,
                                                              std::span<const Member<Record>> members,
                                                              const Record& defaults)
{
    const Array* array = detail::as_array(v);
    if (!array)
        return fail("expected an array");
    std::vector<Record> out;
    out.reserve(array->size());
    for (const Value& element : *array) {
        auto record = decode_record(element, members, defaults);
        if (!record)
            return std::unexpected(std::move(record).error());
        out.push_back(std::move(*record));
    }
    return out;
}

} // namespace morvane::json
