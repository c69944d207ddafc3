// The strict JSON parser: one recursive descent over the text with a depth limit, and its boundary
// that turns a thrown failure into a ParseError.
#include "Json/Parser.hpp"

#include "Json/Decimal.hpp"
#include "Zarn/Json/PlainBytes.hpp"
#include "Zarn/Encoding/Hex.hpp"
#include "Zarn/Str/Utf8.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <set>
#include <utility>

namespace Zarn::Json::Strict::Detail {
namespace {

// Reads one JSON value from a text by recursive descent, moving a single shared offset forward and
// never back. Finished children wait on stacks shared by all nesting levels; each array or object
// remembers where its own part starts, moves that part out when it closes and cuts the stack back,
// so the enclosing level finds its entries on top again. Errors are thrown from any depth through
// fail, with the offset reached so far, and parse turns them into a returned ParseError. Numbers
// stay int64 or double when that loses nothing, and otherwise become an exact record.
bool is_whitespace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Expects a code point that is no surrogate and not above 0x10FFFF, which append_unicode_escape
// ensures. The lead byte carries the top bits and each later byte six more: 0x20AC becomes E2 82
// AC.
void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

bool is_high_surrogate(std::uint32_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }

bool is_low_surrogate(std::uint32_t unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Puts the members of one object (those of `members` from `first` on) in key order as they are
// read, and so tells a repeated key. Keys in ascending order, as canonical text has them, cost one
// comparison each; other orders keep member positions sorted in `order` (from its current end on)
// by binary search and insertion, and beyond kInsertLimit members in a search tree, so that no
// input makes the work quadratic.
class MemberOrder {
  public:
    // Built before the object's first member is appended, since the current ends of both vectors
    // become its base. It must then stay where it is, because index_ holds comparators that point
    // back to it.
    MemberOrder(const std::vector<Object::value_type>& members, std::vector<std::size_t>& order)
        : members_(members), first_(members.size()), order_(order), order_first_(order.size()) {}

    // Places the member appended last; false when its key is already taken.
    [[nodiscard]] bool place_last() {
        // Valid only while the new member is the last in members_, so nested objects must have
        // removed theirs before this call.
        const std::size_t position = members_.size() - first_ - 1;
        if (ascending_) {
            // The test is strict, so a repeated key also leaves the ascending path and is caught
            // by the search below.
            if (position == 0 || key(position - 1) < key(position)) {
                return true;
            }
            ascending_ = false;
            // The earlier keys did ascend, so their positions are already in key order and need no
            // sorting.
            for (std::size_t earlier = 0; earlier < position; ++earlier) {
                order_.push_back(earlier);
            }
        }
        if (index_) {
            return index_->insert(position).second;
        }
        const auto begin = order_.begin() + static_cast<std::ptrdiff_t>(order_first_);
        const std::string_view new_key = key(position);
        const auto slot = std::lower_bound(begin, order_.end(), new_key, PositionLess{this});
        if (slot != order_.end() && key(*slot) == new_key) {
            return false;
        }
        if (position < kInsertLimit) {
            order_.insert(slot, position);
            return true;
        }
        // Reached once, by the first member at position 128 or later that finds no tree yet. The
        // positions in order_ are sorted, so inserting each at the end hint takes constant time on
        // average; from here on order_ is no longer updated.
        index_.emplace(PositionLess{this});
        for (auto it = begin; it != order_.end(); ++it) {
            index_->insert(index_->end(), *it);
        }
        index_->insert(position);
        return true;
    }

    // Whether the keys came in ascending order, so the members need no reordering.
    [[nodiscard]] bool ascending() const noexcept { return ascending_; }

    // The member positions in key order (for an object whose keys did not ascend).
    template <typename Visit>
    void visit_in_order(Visit visit) const {
        // Neither branch compares keys, so the visitor may move the members out as it goes. No
        // further member may be placed after that.
        if (index_) {
            std::for_each(index_->begin(), index_->end(), visit);
        } else {
            std::for_each(order_.begin() + static_cast<std::ptrdiff_t>(order_first_), order_.end(), visit);
        }
    }

    // Gives back the room this object took in `order`.
    void release() { order_.resize(order_first_); }

  private:
    static constexpr std::size_t kInsertLimit = 128;

    // Orders member positions by their keys; also compares a position with a key.
    struct PositionLess {
        using is_transparent = void;
        const MemberOrder* order;

        bool operator()(std::size_t a, std::size_t b) const { return order->key(a) < order->key(b); }
        bool operator()(std::size_t a, std::string_view b) const { return order->key(a) < b; }
        bool operator()(std::string_view a, std::size_t b) const { return a < order->key(b); }
    };

    // Looks the key up by index each time, so positions stay valid when members_ reallocates
    // during the parsing of a value.
    [[nodiscard]] std::string_view key(std::size_t position) const { return members_[first_ + position].first; }

    const std::vector<Object::value_type>& members_;
    std::size_t first_;
    std::vector<std::size_t>& order_;
    std::size_t order_first_;
    bool ascending_ = true;
    std::optional<std::set<std::size_t, PositionLess>> index_;
};

}  // namespace

void Parser::fail(std::string_view message) const { throw ParseFailure{offset, message}; }

void Parser::skip_whitespace() noexcept {
    while (offset < text.size() && is_whitespace(text[offset])) {
        ++offset;
    }
}

void Parser::skip_whitespace_expecting_more() {
    skip_whitespace();
    if (at_end()) {
        fail("unexpected end of input");
    }
}

// Accepts an empty run; callers that need a digit check for the first one themselves.
void Parser::consume_digits() noexcept {
    while (offset < text.size() && is_digit(text[offset])) {
        ++offset;
    }
}

void Parser::expect_byte(char expected, std::string_view message) {
    if (at_end()) {
        fail("unexpected end of input");
    }
    // The offset moves before the comparison, so a mismatch is reported one past the offending
    // byte.
    if (text[offset++] != expected) {
        fail(message);
    }
}

Value Parser::parseValue(std::uint64_t depth) {
    // The depth test precedes every descent, so max_depth bounds the recursion.
    if (depth > max_depth || at_end()) {
        fail("nesting limit or unexpected end of input");
    }
    switch (text[offset]) {
        case '"': return parseString();
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': return parseNumber();
        case '[': return parse_array(depth);
        case '{': return parseObject(depth);
        case 't':
        case 'f':
        case 'n': return parse_literal();
        default: fail("invalid value");
    }
}

Value Parser::parse_literal() {
    const std::string_view rest = text.substr(offset);
    if (rest.starts_with("true")) {
        offset += 4;
        return true;
    }
    if (rest.starts_with("false")) {
        offset += 5;
        return false;
    }
    if (rest.starts_with("null")) {
        offset += 4;
        return nullptr;
    }
    fail("invalid literal");
}

Value Parser::parse_array(std::uint64_t depth) {
    ++offset;  // past '['
    skip_whitespace();
    if (!at_end() && text[offset] == ']') {
        ++offset;
        return Array();
    }
    // Elements of enclosing arrays lie below this index. In [1,[2,3]] the inner array starts at 1,
    // takes 2 and 3 off the stack and returns, and only then is it pushed as the outer array's
    // second element.
    const std::size_t first = open_elements.size();
    for (;;) {
        open_elements.push_back(parseValue(depth + 1));
        skip_whitespace_expecting_more();
        const char next = text[offset++];
        if (next == ']') {
            break;
        }
        if (next != ',') {
            fail("array requires comma or closing bracket");
        }
        // No closing bracket is looked for after a comma, so "[1,]" fails in parseValue on the
        // ']'.
        skip_whitespace();
    }
    // Taken only after the loop, as each push may reallocate the stack and invalidate iterators.
    const auto begin = open_elements.begin() + static_cast<std::ptrdiff_t>(first);
    Array elements(std::make_move_iterator(begin), std::make_move_iterator(open_elements.end()));
    open_elements.erase(begin, open_elements.end());
    return elements;
}

Value Parser::parseObject(std::uint64_t depth) {
    ++offset;  // past '{'
    skip_whitespace();
    if (!at_end() && text[offset] == '}') {
        ++offset;
        return Object();
    }
    const std::size_t first = open_members.size();
    MemberOrder order(open_members, open_order);
    for (;;) {
        if (at_end() || text[offset] != '"') {
            fail("object key must be a string");
        }
        open_members.emplace_back(parseString(), nullptr);
        skip_whitespace_expecting_more();
        expect_byte(':', "unexpected character");
        skip_whitespace();
        // Kept in a local because nested objects push onto open_members too and may reallocate it;
        // a reference to the new member taken before this call could dangle. Once it returns,
        // their members are gone and back() is this object's member again.
        Value member = parseValue(depth + 1);
        // Checked only after the value, so an error inside the value wins over the duplicate.
        if (!order.place_last()) {
            fail("duplicate object key");
        }
        open_members.back().second = std::move(member);
        skip_whitespace_expecting_more();
        const char next = text[offset++];
        if (next == '}') {
            break;
        }
        if (next != ',') {
            fail("object requires comma or closing brace");
        }
        skip_whitespace();
    }
    const auto begin = open_members.begin() + static_cast<std::ptrdiff_t>(first);
    std::vector<Object::value_type> members;
    if (order.ascending()) {
        members.assign(std::make_move_iterator(begin), std::make_move_iterator(open_members.end()));
    } else {
        members.reserve(static_cast<std::size_t>(open_members.end() - begin));
        // Positions count from this object's first member, which is what `begin` points to, so
        // they index it directly.
        order.visit_in_order(
            [&](std::size_t position) { members.push_back(std::move(begin[static_cast<std::ptrdiff_t>(position)])); });
        // An enclosing object that is out of order appends to the same vector and expects its own
        // positions at the end. With ascending keys nothing was added, so there is nothing to give
        // back.
        order.release();
    }
    open_members.erase(begin, open_members.end());
    Object object;
    // The members are handed over whole, already sorted by key and free of duplicates.
    object.members_ = std::move(members);
    return object;
}

std::uint32_t Parser::read_hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        if (at_end()) {
            fail("unexpected end of input");
        }
        const int digit = Encoding::Hex::digit_value(text[offset++]);
        if (digit < 0) {
            fail("invalid unicode escape");
        }
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

void Parser::append_unicode_escape(std::string& out) {
    const std::uint32_t high = read_hex4();
    // A low half is valid only right after a high one, where the read further down consumes it, so
    // one met here stands alone.
    if (is_low_surrogate(high)) {
        fail("unexpected low surrogate");
    }
    if (!is_high_surrogate(high)) {
        append_utf8(out, high);
        return;
    }
    expect_byte('\\', "missing low surrogate");
    expect_byte('u', "missing low surrogate");
    const std::uint32_t low = read_hex4();
    if (!is_low_surrogate(low)) {
        fail("invalid low surrogate");
    }
    append_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
}

std::string Parser::parseString() {
    ++offset;  // past the opening quote
    std::string out;
    const char* const end = text.data() + text.size();
    for (;;) {
        // Copy the longest run of bytes that need no decoding in one append.
        const std::size_t run_start = offset;
        for (;;) {
            offset = static_cast<std::size_t>(skip_plain_bytes(text.data() + offset, end) - text.data());
            // A byte below 0x80 ends the run, being a quote, a backslash or a byte that is refused
            // below. Longer UTF-8 sequences are checked and stepped over, so they stay in the run
            // and are copied unchanged.
            if (at_end() || static_cast<unsigned char>(text[offset]) < 0x80) {
                break;
            }
            const std::size_t length = Str::utf8_sequence_length(text, offset);
            if (length == 0) {
                // The offset has not moved yet, so the error points at the first byte of the bad
                // sequence.
                fail("invalid UTF-8 sequence");
            }
            offset += length;
        }
        out.append(text.substr(run_start, offset - run_start));
        if (at_end()) {
            fail("unexpected end of input");
        }
        const char byte = text[offset++];
        if (byte == '"') {
            return out;
        }
        if (byte != '\\') {
            fail("control character in string");
        }
        if (at_end()) {
            fail("unexpected end of input");
        }
        switch (text[offset++]) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': append_unicode_escape(out); break;
            default: fail("invalid string escape");
        }
    }
}

Value Parser::parseNumber() {
    const std::size_t start = offset;
    if (text[offset] == '-') {
        ++offset;
        if (at_end()) {
            fail("incomplete number");
        }
    }
    if (text[offset] == '0') {
        ++offset;
        // A zero must stand alone before the point or exponent: "0.5" passes and "01" fails.
        if (!at_end() && is_digit(text[offset])) {
            fail("leading zero in number");
        }
    } else if (is_digit(text[offset])) {
        consume_digits();
    } else {
        fail("invalid number");
    }
    bool integer_only = true;
    if (!at_end() && text[offset] == '.') {
        integer_only = false;
        ++offset;
        if (at_end() || !is_digit(text[offset])) {
            fail("incomplete fractional part");
        }
        consume_digits();
    }
    if (!at_end() && (text[offset] == 'e' || text[offset] == 'E')) {
        integer_only = false;
        ++offset;
        if (!at_end() && (text[offset] == '+' || text[offset] == '-')) {
            ++offset;
        }
        if (at_end() || !is_digit(text[offset])) {
            fail("incomplete exponent");
        }
        consume_digits();
    }
    const std::string_view number_text = text.substr(start, offset - start);
    if (integer_only) {
        std::int64_t value = 0;
        const auto result = std::from_chars(number_text.data(), number_text.data() + number_text.size(), value);
        // The grammar has been checked above, so the only failure left is a value outside int64.
        // 9223372036854775808 is one too large and goes to make_number, whatever allow_float says.
        if (result.ec == std::errc{}) {
            return value;
        }
        return make_number(number_text);
    }
    // Depends on how the number is written and not on its value: "1.0" and "1e2" are refused here
    // too.
    if (!allow_float) {
        fail("floating-point numbers are not supported");
    }
    const auto nearest = to_nearest_double(number_text);
    // A double stands for the text only when its shortest form denotes exactly the written value.
    if (nearest && same_decimal_value(normalize_decimal(number_text), normalize_double(*nearest))) {
        return *nearest;
    }
    return make_number(number_text);
}

}  // namespace Zarn::Json::Strict::Detail

namespace Zarn::Json::Strict {

Result::Result<Value, ParseError> parse(std::string_view text, ParseOptions options) {
    // The parser lives for this one call, so stacks left half filled by a thrown failure are
    // simply dropped with it.
    Detail::Parser parser{.text = text,
                          .max_depth = options.max_depth,
                          .allow_float = options.allow_float,
                          .offset = 0,
                          .open_elements = {},
                          .open_members = {},
                          .open_order = {}};
    try {
        parser.skip_whitespace();
        Value value = parser.parseValue(0);
        parser.skip_whitespace();
        // The value must be the whole text apart from whitespace, so "1 2" fails at the 2.
        if (!parser.at_end()) {
            parser.fail("trailing data");
        }
        // Only ParseFailure is caught below; other exceptions, such as a failed allocation, reach
        // the caller.
        return value;
    } catch (const Detail::ParseFailure& failure) {
        return std::unexpected(ParseError{failure.offset, std::string(failure.message)});
    }
}

}  // namespace Zarn::Json::Strict
