#include "patching/json_strict.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace morvane::json {
namespace {

// Deeper documents are refused: nothing we read nests more than three levels,
// and a bounded depth keeps a hostile document from exhausting the stack when
// the tree is destroyed.
constexpr std::size_t max_depth = 256;

// Builds our tree from the library's SAX events. Object members are appended in
// document order, so duplicates survive for the record decoder to see.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return put(Value{nullptr}); }
    bool boolean(bool b) override { return put(Value{b}); }
    // The reader sends here exactly the integers written with a minus sign
    // (the others go to number_unsigned), so "-0" is a negative number too.
    bool number_integer(number_integer_t n) override { return put(Value{NegativeInt{n}}); }
    bool number_unsigned(number_unsigned_t n) override { return put(Value{UnsignedInt{n}}); }
    // Fractions, exponents and integers too large for 64 bits all arrive here.
    bool number_float(number_float_t d, const string_t&) override { return put(Value{Fraction{d}}); }
    bool string(string_t& s) override { return put(Value{std::move(s)}); }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override
    {
        return open(Value{std::make_shared<Object>()});
    }
    bool key(string_t& k) override
    {
        std::get<std::shared_ptr<Object>>(m_stack.back()->data)->emplace_back(std::move(k), Value{});
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value{std::make_shared<Array>()}); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override
    {
        m_error = "malformed JSON near byte " + std::to_string(position);
        return false;
    }

    Result<Value> take()
    {
        if (!m_error.empty())
            return fail(m_error);
        if (!m_done)
            return fail("malformed JSON");
        return std::move(m_root);
    }

private:
    // Places a finished value in its parent, or makes it the root.
    bool put(Value v)
    {
        Value* slot = place();
        *slot = std::move(v);
        return true;
    }
    Value* place()
    {
        if (m_stack.empty()) {
            m_done = true;
            return &m_root;
        }
        auto& parent = m_stack.back()->data;
        if (auto* object = std::get_if<std::shared_ptr<Object>>(&parent))
            return &(*object)->back().second;
        auto& array = std::get<std::shared_ptr<Array>>(parent);
        array->emplace_back();
        return &array->back();
    }
    bool open(Value container)
    {
        if (m_stack.size() >= max_depth) {
            m_error = "JSON nested too deeply";
            return false;
        }
        Value* slot = place();
        *slot = std::move(container);
        m_stack.push_back(slot);
        return true;
    }
    bool close()
    {
        m_stack.pop_back();
        return true;
    }

    Value m_root;
    std::vector<Value*> m_stack;
    std::string m_error;
    bool m_done = false;
};

} // namespace

Result<Value> parse(std::string_view text)
{
    // The library skips a leading byte-order mark and stops at a NUL byte as if
    // the input ended there; both must be errors.
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail("a byte-order mark is not allowed");
    if (text.find('\0') != std::string_view::npos)
        return fail("a NUL byte is not allowed");
    TreeBuilder builder;
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                              /*strict=*/true);
    return builder.take();
}

bool is_valid_utf8(std::string_view text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        std::uint32_t min = 0;
        if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) <= extra)
            return false;
        for (std::size_t i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += extra + 1;
    }
    return true;
}

namespace detail {
const Array* as_array(const Value& v)
{
    auto* a = std::get_if<std::shared_ptr<Array>>(&v.data);
    return a ? a->get() : nullptr;
}
const Object* as_object(const Value& v)
{
    auto* o = std::get_if<std::shared_ptr<Object>>(&v.data);
    return o ? o->get() : nullptr;
}
} // namespace detail

Result<std::string> decode_string(const Value& v)
{
    if (auto* s = std::get_if<std::string>(&v.data))
        return *s;
    return fail("expected a string");
}

Result<std::uint64_t> decode_u64(const Value& v)
{
    if (auto* n = std::get_if<UnsignedInt>(&v.data))
        return n->value;
    if (std::holds_alternative<NegativeInt>(v.data))
        return fail("expected an unsigned integer, got a negative number");
    if (std::holds_alternative<Fraction>(v.data))
        return fail("expected an integer without fraction or exponent that fits 64 bits");
    return fail("expected an unsigned integer");
}

Result<std::uint32_t> decode_u32(const Value& v)
{
    auto n = decode_u64(v);
    if (!n)
        return std::unexpected(std::move(n).error());
    if (*n > std::numeric_limits<std::uint32_t>::max())
        return fail("number does not fit 32 bits");
    return static_cast<std::uint32_t>(*n);
}

Result<std::vector<std::string>> decode_string_array(const Value& v)
{
    const Array* array = detail::as_array(v);
    if (!array)
        return fail("expected an array of strings");
    std::vector<std::string> out;
    out.reserve(array->size());
    for (const Value& element : *array) {
        auto s = decode_string(element);
        if (!s)
            return fail("expected an array of strings");
        out.push_back(std::move(*s));
    }
    return out;
}

} // namespace morvane::json
