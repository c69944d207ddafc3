// build_environment_strings: inherit, filter and set variables in a stable order.
#include "System/Process/Environment.hpp"

#include <set>
#include <string_view>
#include <unordered_map>

#include "Zarn/System/SystemError.hpp"

// Builds the environment list handed to a spawned child. build_environment_strings first checks
// the names to drop and, in allowlist mode, the names to let through. It then copies the surviving
// entries of environ into an OrderedVariables and lays set_vars over them, so a set value wins
// over an inherited one. The result holds each name once, as "name=value". An invalid name or
// value ends the build with an InvalidArgument error and no list.
extern char** environ;

namespace Zarn::Process::Detail {

namespace {

[[nodiscard]] bool valid_name(std::string_view name) noexcept {
    return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

[[nodiscard]] Result::Error invalid(std::string_view message) {
    return System::make_system_error(System::SystemErrorCode::InvalidArgument, message);
}

// Names in the order they were first recorded; a later value replaces the earlier in place.
class OrderedVariables {
  public:
    void record(std::string_view name, std::string_view value) {
        // try_emplace leaves an existing value alone, so a repeated name needs the assign below.
        // Recording A=1, B=2, A=3 yields "A=3", "B=2".
        auto [where, inserted] = values_.try_emplace(std::string(name), value);
        if (inserted) {
            order_.push_back(where->first);
        } else {
            where->second.assign(value);
        }
    }

    [[nodiscard]] std::vector<std::string> strings() const {
        std::vector<std::string> result;
        result.reserve(order_.size());
        for (const auto& name : order_) {
            std::string entry = name;
            entry += '=';
            entry += values_.at(name);
            result.push_back(std::move(entry));
        }
        return result;
    }

  private:
    std::vector<std::string> order_;
    std::unordered_map<std::string, std::string> values_;
};

}  // namespace

Result::Result<std::vector<std::string>> build_environment_strings(const EnvironmentPolicy& policy) {
    // The transparent comparator lets the loop below look up string_view names without building a
    // string for each.
    std::set<std::string, std::less<>> unset;
    for (const auto& name : policy.unset) {
        if (!valid_name(name)) return Result::failure(invalid("SpawnOptions: invalid unset environment variable key"));
        unset.insert(name);
    }
    const bool allowlist_mode = policy.mode == EnvironmentMode::Allowlist;
    std::set<std::string, std::less<>> allowed;
    if (allowlist_mode) {
        for (const auto& name : policy.allowlist) {
            if (!valid_name(name)) return Result::failure(invalid("SpawnOptions: invalid allowlist environment key"));
            allowed.insert(name);
        }
    }

    OrderedVariables variables;
    if (policy.mode != EnvironmentMode::Empty && environ != nullptr) {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            const auto equals = text.find('=');
            // Splits at the first '=', so "A=b=c" is the name A with the value "b=c". Entries
            // without '=' are dropped.
            if (equals == std::string_view::npos) continue;
            const auto name = text.substr(0, equals);
            if (unset.contains(name)) continue;
            if (allowlist_mode && !allowed.contains(name)) continue;
            variables.record(name, text.substr(equals + 1));
        }
    }
    // The unset and allowlist filters cover inherited variables only: a name in both unset and
    // set_vars ends up set.
    for (const auto& [name, value] : policy.set_vars) {
        if (!valid_name(name) || value.find('\0') != std::string::npos) {
            return Result::failure(invalid("SpawnOptions: invalid environment key/value in set_vars"));
        }
        variables.record(name, value);
    }
    return variables.strings();
}

}  // namespace Zarn::Process::Detail
