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
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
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

namespace Detail {
struct Parser;
}  // namespace Detail

// The members of an object: unique keys in unsigned byte-wise order, lookup by std::string_view.
// It keeps the interface of an ordered map, but holds its members in one sorted vector, so that a
// parsed object costs one allocation and is walked in memory order. Unlike a map, an insertion or
// erasure moves the members behind it (iterators and references to them no longer hold), and a
// key must not be changed through an iterator. Build large objects in key order or through
// from_members.
class Object {
  public:
    using key_type = std::string;
    using mapped_type = Value;
    using value_type = std::pair<std::string, Value>;
    using size_type = std::size_t;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;

    Object() noexcept = default;
    // As with a map, the first of several members with one key is kept.
    Object(std::initializer_list<value_type> members);

    // Adopts `members` in any order; of several members with one key the first is kept.
    [[nodiscard]] static Object from_members(std::vector<value_type> members);

    // These and the members below are defined after Value, which they need complete.
    [[nodiscard]] iterator begin() noexcept;
    [[nodiscard]] iterator end() noexcept;
    [[nodiscard]] const_iterator begin() const noexcept;
    [[nodiscard]] const_iterator end() const noexcept;
    [[nodiscard]] const_iterator cbegin() const noexcept;
    [[nodiscard]] const_iterator cend() const noexcept;
    [[nodiscard]] size_type size() const noexcept;
    [[nodiscard]] bool empty() const noexcept;
    void clear() noexcept;

    // The first member whose key is not less than `key`.
    [[nodiscard]] iterator lower_bound(std::string_view key);
    [[nodiscard]] const_iterator lower_bound(std::string_view key) const;
    [[nodiscard]] iterator find(std::string_view key);
    [[nodiscard]] const_iterator find(std::string_view key) const;
    [[nodiscard]] bool contains(std::string_view key) const;
    [[nodiscard]] size_type count(std::string_view key) const;
    // The value of `key`; throws std::out_of_range when there is no such member.
    [[nodiscard]] Value& at(std::string_view key);
    [[nodiscard]] const Value& at(std::string_view key) const;
    // The value of `key`, inserted as null when missing.
    Value& operator[](std::string_view key);

    // Insert unless the key is present; the iterator names the member with that key.
    std::pair<iterator, bool> insert(value_type member);
    template <typename K, typename V>
    std::pair<iterator, bool> emplace(K&& key, V&& value);
    template <typename K, typename... Args>
    std::pair<iterator, bool> try_emplace(K&& key, Args&&... args);
    // Inserts, or replaces the value of the member with that key.
    template <typename K, typename V>
    std::pair<iterator, bool> insert_or_assign(K&& key, V&& value);

    iterator erase(const_iterator position);
    size_type erase(std::string_view key);

    friend bool operator==(const Object& a, const Object& b);

  private:
    // The parser hands over members it has already found sorted and unique.
    friend struct Detail::Parser;

    std::vector<value_type> members_;
};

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
    requires(!std::same_as<I, bool> && (std::signed_integral<I> || sizeof(I) < sizeof(std::int64_t))) Value(I i)
    noexcept : storage_(static_cast<std::int64_t>(i)) {}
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
    [[nodiscard]] const T* get_if() const noexcept {
        return std::get_if<T>(&storage_);
    }
    template <typename T>
    [[nodiscard]] T* get_if() noexcept {
        return std::get_if<T>(&storage_);
    }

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
    [[nodiscard]] bool holds() const noexcept {
        return std::holds_alternative<T>(storage_);
    }

    Storage storage_;
};

inline Object::iterator Object::begin() noexcept { return members_.begin(); }
inline Object::iterator Object::end() noexcept { return members_.end(); }
inline Object::const_iterator Object::begin() const noexcept { return members_.begin(); }
inline Object::const_iterator Object::end() const noexcept { return members_.end(); }
inline Object::const_iterator Object::cbegin() const noexcept { return members_.begin(); }
inline Object::const_iterator Object::cend() const noexcept { return members_.end(); }
inline Object::size_type Object::size() const noexcept { return members_.size(); }
inline bool Object::empty() const noexcept { return members_.empty(); }
inline void Object::clear() noexcept { members_.clear(); }
inline Object::size_type Object::count(std::string_view key) const { return contains(key) ? 1 : 0; }

template <typename K, typename V>
std::pair<Object::iterator, bool> Object::emplace(K&& key, V&& value) {
    return try_emplace(std::forward<K>(key), std::forward<V>(value));
}

template <typename K, typename... Args>
std::pair<Object::iterator, bool> Object::try_emplace(K&& key, Args&&... args) {
    const std::string_view view(key);
    const auto slot = lower_bound(view);
    if (slot != members_.end() && slot->first == view) {
        return {slot, false};
    }
    return {members_.emplace(slot, std::string(std::forward<K>(key)), Value(std::forward<Args>(args)...)), true};
}

template <typename K, typename V>
std::pair<Object::iterator, bool> Object::insert_or_assign(K&& key, V&& value) {
    const std::string_view view(key);
    const auto slot = lower_bound(view);
    if (slot != members_.end() && slot->first == view) {
        slot->second = std::forward<V>(value);
        return {slot, false};
    }
    return {members_.emplace(slot, std::string(std::forward<K>(key)), Value(std::forward<V>(value))), true};
}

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

}  // namespace Zarn::Json::Strict
