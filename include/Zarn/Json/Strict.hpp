// Strict JSON: the value model, the parser for untrusted text and the canonical compact writer.
//
// Usage:
//   auto value = Zarn::Json::Strict::parse(body, {.max_depth = 64, .allow_float = true});
//   if (!value) { report(value.error().message, value.error().offset); }
//   const Zarn::Json::Strict::Value* name = value->find("name");
//   auto text = Zarn::Json::Strict::serialize(*value, 64);
#pragma once

#include "Zarn/Result/Result.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Zarn::Json::Strict {

// How the nearest double of an exact decimal came out.
enum class DoubleStatus : std::uint8_t {
    Finite = 0,
    Overflow = 1,   // too large for a finite double: double_value is +-infinity
    Underflow = 2,  // nonzero but rounds to zero: double_value is +-0.0
};

// A number that neither a 64-bit integer nor a double represents exactly; it keeps the text as
// written so that nothing of its value is lost.
struct Number {
    std::string text;
    bool is_integral = false;
    bool fits_int64 = false;
    std::int64_t int64_value = 0;
    DoubleStatus double_status = DoubleStatus::Finite;
    double double_value = 0.0;

    friend bool operator==(const Number&, const Number&) = default;
};

class Value;
using Array = std::vector<Value>;
// Members ordered by unsigned byte-wise key order; lookup also by std::string_view.
using Object = std::map<std::string, Value, std::less<>>;

// One JSON value. The alternatives and their order (the variant index) are fixed:
// null, bool, int64, double, Number, string, array, object. Copies are deep.
class Value {
public:
    using Storage = std::variant<std::nullptr_t, bool, std::int64_t, double, Number, std::string, Array, Object>;

    Value() noexcept = default;
    Value(std::nullptr_t) noexcept {}
    Value(bool b) noexcept : storage_(b) {}
    // Every integer type that fits a signed 64-bit value becomes the int64 alternative.
    template <std::integral I>
        requires(!std::same_as<I, bool> && (std::signed_integral<I> || sizeof(I) < sizeof(std::int64_t)))
    Value(I i) noexcept : storage_(static_cast<std::int64_t>(i)) {}
    Value(double d) noexcept : storage_(d) {}
    Value(Number n) : storage_(std::move(n)) {}
    Value(std::string s) : storage_(std::move(s)) {}
    Value(std::string_view s) : storage_(std::string(s)) {}
    Value(const char* s) : storage_(std::string(s)) {}
    Value(Array a) : storage_(std::move(a)) {}
    Value(Object o) : storage_(std::move(o)) {}

    [[nodiscard]] std::size_t index() const noexcept { return storage_.index(); }
    [[nodiscard]] const Storage& storage() const noexcept { return storage_; }
    [[nodiscard]] Storage& storage() noexcept { return storage_; }

    [[nodiscard]] bool is_null() const noexcept { return holds<std::nullptr_t>(); }
    [[nodiscard]] bool is_bool() const noexcept { return holds<bool>(); }
    [[nodiscard]] bool is_int64() const noexcept { return holds<std::int64_t>(); }
    [[nodiscard]] bool is_double() const noexcept { return holds<double>(); }
    [[nodiscard]] bool is_number() const noexcept { return holds<Number>(); }
    [[nodiscard]] bool is_string() const noexcept { return holds<std::string>(); }
    [[nodiscard]] bool is_array() const noexcept { return holds<Array>(); }
    [[nodiscard]] bool is_object() const noexcept { return holds<Object>(); }

    // The alternative T, or nullptr when the value holds another one.
    template <typename T>
    [[nodiscard]] const T* get_if() const noexcept { return std::get_if<T>(&storage_); }
    template <typename T>
    [[nodiscard]] T* get_if() noexcept { return std::get_if<T>(&storage_); }

    [[nodiscard]] const bool* if_bool() const noexcept { return get_if<bool>(); }
    [[nodiscard]] const std::int64_t* if_int64() const noexcept { return get_if<std::int64_t>(); }
    [[nodiscard]] const double* if_double() const noexcept { return get_if<double>(); }
    [[nodiscard]] const Number* if_number() const noexcept { return get_if<Number>(); }
    [[nodiscard]] const std::string* if_string() const noexcept { return get_if<std::string>(); }
    [[nodiscard]] const Array* if_array() const noexcept { return get_if<Array>(); }
    [[nodiscard]] const Object* if_object() const noexcept { return get_if<Object>(); }
    [[nodiscard]] Array* if_array() noexcept { return get_if<Array>(); }
    [[nodiscard]] Object* if_object() noexcept { return get_if<Object>(); }

    // The member `key` of an object; nullptr when this is no object or has no such member.
    [[nodiscard]] const Value* find(std::string_view key) const;
    [[nodiscard]] Value* find(std::string_view key);

    friend bool operator==(const Value&, const Value&) = default;

private:
    template <typename T>
    [[nodiscard]] bool holds() const noexcept { return std::holds_alternative<T>(storage_); }

    Storage storage_;
};

// Parser switches. Every caller of the system uses these defaults.
struct ParseOptions {
    // Deepest level at which a value may stand; the top-level value is at level 0.
    std::uint64_t max_depth = 64;
    // Whether numbers with a fraction or an exponent are accepted.
    bool allow_float = true;
};

// The failure of strict reading or writing: one fixed message and the byte offset it concerns.
struct ParseError {
    std::uint64_t offset = 0;
    std::string message;

    friend bool operator==(const ParseError&, const ParseError&) = default;
};

// Parses exactly one JSON value (with surrounding whitespace) from untrusted bytes.
// Only allocation failure is thrown; every other failure is returned.
[[nodiscard]] Result::Result<Value, ParseError> parse(std::string_view text, ParseOptions options = {});

// Writes `value` as compact canonical JSON (no whitespace, members in key order). Fails on
// non-finite doubles, strings or keys that are not UTF-8, and values deeper than `max_depth`.
[[nodiscard]] Result::Result<std::string, ParseError> serialize(const Value& value, std::uint64_t max_depth = 64);

} // namespace Zarn::Json::Strict
