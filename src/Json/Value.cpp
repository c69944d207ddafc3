// The JSON object (members sorted by key, the first of equal keys kept) and member lookup on values.
#include "Zarn/Json/Strict.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace Zarn::Json::Strict {
namespace {

// Keeps an object's members in one sequence sorted by key, with no key twice, and finds them by
// binary search. A whole batch gets that order in from_members, while insert keeps it by placing a
// new member at its lower_bound slot. Lookup and erase by key depend on the order, so code that
// changes members_ must preserve it.
bool key_less(const Object::value_type& member, std::string_view key) noexcept {
    return std::string_view(member.first) < key;
}

bool member_key_less(const Object::value_type& a, const Object::value_type& b) noexcept { return a.first < b.first; }

bool same_key(const Object::value_type& a, const Object::value_type& b) noexcept { return a.first == b.first; }

}  // namespace

Object::Object(std::initializer_list<value_type> members)
    : Object(from_members(std::vector<value_type>(members.begin(), members.end()))) {}

Object Object::from_members(std::vector<value_type> members) {
    // Input already in order skips the sort. Equal neighbours count as sorted, so duplicates can
    // still be present after this check.
    if (!std::is_sorted(members.begin(), members.end(), member_key_less)) {
        // Stable, so that the first of several members with one key stays in front and is kept.
        std::stable_sort(members.begin(), members.end(), member_key_less);
    }
    // Sorting has put equal keys side by side, and unique keeps the first of each run: b:1, a:2,
    // b:3 becomes a:2, b:1.
    members.erase(std::unique(members.begin(), members.end(), same_key), members.end());
    Object object;
    object.members_ = std::move(members);
    return object;
}

Object::iterator Object::lower_bound(std::string_view key) {
    return std::lower_bound(members_.begin(), members_.end(), key, key_less);
}

Object::const_iterator Object::lower_bound(std::string_view key) const {
    return std::lower_bound(members_.begin(), members_.end(), key, key_less);
}

Object::iterator Object::find(std::string_view key) {
    const auto slot = lower_bound(key);
    // The slot is the first key not less than the one asked for, which may be another key: with
    // members a and c, asking for b lands on c.
    return slot != members_.end() && slot->first == key ? slot : members_.end();
}

Object::const_iterator Object::find(std::string_view key) const {
    const auto slot = lower_bound(key);
    return slot != members_.end() && slot->first == key ? slot : members_.end();
}

bool Object::contains(std::string_view key) const { return find(key) != members_.end(); }

// Casting const away is sound because this overload runs only on a non-const object.
Value& Object::at(std::string_view key) { return const_cast<Value&>(std::as_const(*this).at(key)); }

const Value& Object::at(std::string_view key) const {
    const auto found = find(key);
    if (found == end()) {
        throw std::out_of_range("Json::Strict::Object::at: no such member");
    }
    return found->second;
}

Value& Object::operator[](std::string_view key) { return try_emplace(key).first->second; }

std::pair<Object::iterator, bool> Object::insert(value_type member) {
    const auto slot = lower_bound(member.first);
    if (slot != members_.end() && slot->first == member.first) {
        // The member already there wins and the new one is dropped, the same rule as in
        // from_members.
        return {slot, false};
    }
    return {members_.insert(slot, std::move(member)), true};
}

Object::iterator Object::erase(const_iterator position) { return members_.erase(position); }

// Both sides are sorted, so the order in which members were added makes no difference.
bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

Object::size_type Object::erase(std::string_view key) {
    const auto found = find(key);
    if (found == members_.end()) {
        return 0;
    }
    members_.erase(found);
    return 1;
}

const Value* Value::find(std::string_view key) const {
    const Object* object = if_object();
    // A value that is not an object gives the same nullptr as a missing key, so callers cannot
    // tell the two apart.
    if (object == nullptr) {
        return nullptr;
    }
    const auto it = object->find(key);
    return it == object->end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).find(key)); }

}  // namespace Zarn::Json::Strict
