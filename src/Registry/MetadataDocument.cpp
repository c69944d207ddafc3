// "metadata.v1.json": rendering the persisted tables and loading them back.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "Registry/DataDirectory.hpp"
#include "Registry/JsonBody.hpp"
#include "Registry/LoadDamage.hpp"
#include "Registry/RecordViews.hpp"
#include "Registry/RequestHelpers.hpp"
#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Build/Util/Json.hpp"
#include "Zarn/Build/Util/JsonFailure.hpp"
#include "Zarn/Build/Util/SafeText.hpp"
#include "Zarn/Log/Log.hpp"
#include "Zarn/System/ReadFile.hpp"
#include "Zarn/Json/Strict.hpp"
#include "Zarn/Str/Str.hpp"
#include "Zarn/System/OwnedFd.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Registry {

namespace {

using Detail::LoadDamage;
using Detail::Records;
using Json::Strict::Value;

// The document holds password and token digests: for the registry's own user only.
constexpr std::uint32_t kMetadataMode = 0600;

// Like the document beside it, for the registry's own user.
constexpr mode_t kLockFileMode = 0600;

// The document on disk (`path` in `directory`), from the previous save or the previous run, is about as
// long as the next one: a first save reserves that much and an eighth more instead of regrowing its
// buffer as it writes.
std::size_t expected_document_bytes(int directory, const std::filesystem::path& path, std::uint64_t limit) {
    struct stat status {};
    if (::fstatat(directory, path.filename().c_str(), &status, 0) != 0 || !S_ISREG(status.st_mode)) return 0;
    const auto size = static_cast<std::uint64_t>(status.st_size);
    return static_cast<std::size_t>(std::min<std::uint64_t>(size + size / 8, limit));
}

// Holds "registry.lock" (`path`) in `directory` exclusively until the descriptor closes: the lock
// under which the document is replaced. Made when missing, never through a link.
Result::Result<System::OwnedFd> lock_document(int directory, const std::filesystem::path& path) {
    System::OwnedFd lock(
        ::openat(directory, path.filename().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockFileMode));
    if (!lock) {
        return Result::failure(
            System::errno_error(fmt::format("RegistryService::save_locked: cannot open '{}'", path.native()), errno));
    }
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        return Result::failure(
            System::errno_error(fmt::format("RegistryService::save_locked: cannot lock '{}'", path.native()), errno));
    }
    return lock;
}

// The whole document, written into the storage of `buffer`.
std::string render_metadata(const RegistryService& service, std::string buffer) {
    using Util::JsonWriter;
    JsonWriter out(std::move(buffer));
    out.begin_object().member("schema_version", 1);
    out.key("users").array(service.users, [](JsonWriter& element, const auto& entry) {
        Detail::write_user_json(element, entry.second, Detail::UserView::Stored);
    });
    out.key("tokens").array(service.tokens, [](JsonWriter& element, const auto& entry) {
        Detail::write_token_json(element, entry.second, Detail::TokenView::Stored);
    });
    out.key("packages").array(service.packages, [](JsonWriter& element, const auto& entry) {
        Detail::write_package_json(element, entry.second, Detail::PackageView::Stored);
    });
    out.key("audits").array(service.audits, &Detail::write_audit_json);
    out.end_object();
    std::string document = std::move(out).take();
    document += '\n';
    return document;
}

// Only an integer literal within the signed 64-bit range counts; everything else reads as 0.
std::int64_t get_int(const Value& object, std::string_view key) {
    const Value* member = object.find(key);
    const std::int64_t* value = member ? member->if_int64() : nullptr;
    return value ? *value : 0;
}

// An audit entry's number: see read_audit_json. The parser keeps a whole number as a 64-bit integer
// when it fits; one written with a fraction or an exponent, or beyond that range, is no number here.
Result::Result<std::uint64_t> read_sequence(const Value& object) {
    const Value* member = object.find("sequence");
    if (member == nullptr) return std::uint64_t{0};
    const std::int64_t* value = member->if_int64();
    // 0 is never written (an unnumbered entry has no member), so it is no number either.
    if (value != nullptr && *value > 0 && static_cast<std::uint64_t>(*value) <= kLargestAuditSequence) {
        return static_cast<std::uint64_t>(*value);
    }
    if (const double* fraction = member->if_double()) {
        return Result::failure(System::make_system_error(
            System::SystemErrorCode::InvalidArgument,
            fmt::format("\"sequence\" {} is written with a fraction or an exponent: it is not a whole number from 1 "
                        "to {} in digits",
                        *fraction, kLargestAuditSequence)));
    }
    auto written = Json::Strict::serialize(*member);
    return Result::failure(System::make_system_error(
        System::SystemErrorCode::InvalidArgument,
        fmt::format("\"sequence\" {} is not a whole number from 1 to {} in digits",
                    written ? std::move(*written) : std::string("(unwritable)"), kLargestAuditSequence)));
}

// Where the parsed document's entries are, for messages: the parser keeps no positions, so the text is
// walked again. The text may be no JSON at all (a number the parser refused is placed through it), so
// no step reads past its end, and every step moves forward. Each skip_ function takes the offset of a
// token and gives the offset after it, at most the text's size.
std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
    return at;
}

std::size_t skip_string(std::string_view text, std::size_t at) {
    for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\') ++at;
    }
    return std::min(at + 1, text.size());
}

std::size_t skip_value(std::string_view text, std::size_t at) {
    if (at >= text.size()) return at;
    if (text[at] == '"') return skip_string(text, at);
    if (text[at] != '{' && text[at] != '[') {
        while (at < text.size() && std::string_view(",}] \t\r\n").find(text[at]) == std::string_view::npos) ++at;
        return at;
    }
    int depth = 0;
    do {
        if (text[at] == '"') {
            at = skip_string(text, at);
            continue;
        }
        if (text[at] == '{' || text[at] == '[') ++depth;
        if (text[at] == '}' || text[at] == ']') --depth;
        ++at;
    } while (depth > 0 && at < text.size());
    return at;
}

// Which elements of a table to place: its objects, counted as the audit entries are, or every
// element, by its place in the list, as the named records are.
enum class Elements { Objects, All };

// Where each element of the document's table `key` begins, in order; none where the array is not
// found that way (a key written with escapes, say). Numbers are skipped as tokens, so that one the
// parser refused (a leading zero) can be placed too.
std::vector<std::size_t> element_offsets(std::string_view text, std::string_view key, Elements elements) {
    const auto stands_at = [text](std::size_t at, char token) { return at < text.size() && text[at] == token; };
    const auto after = [text](std::size_t at) { return std::min(at + 1, text.size()); };
    // Past what stands at `at` and a ',' after it. A byte that begins no value (a stray '}' in damaged
    // text) is passed over alone, so that the walk goes on.
    const auto past_element = [&](std::size_t at) {
        at = skip_space(text, std::max(skip_value(text, at), after(at)));
        return stands_at(at, ',') ? skip_space(text, after(at)) : at;
    };
    std::vector<std::size_t> offsets;
    std::size_t at = skip_space(text, after(skip_space(text, 0)));  // past the document's '{'
    while (stands_at(at, '"')) {
        const std::size_t key_end = skip_string(text, at);
        const bool is_table = key_end - at == key.size() + 2 && text.substr(at + 1, key.size()) == key;
        at = skip_space(text, after(skip_space(text, key_end)));  // past the ':'
        if (is_table && stands_at(at, '[')) {
            for (at = skip_space(text, after(at)); at < text.size() && text[at] != ']'; at = past_element(at)) {
                if (elements == Elements::All || text[at] == '{') offsets.push_back(at);
            }
            return offsets;
        }
        at = past_element(at);
    }
    return offsets;
}

std::vector<std::size_t> audit_entry_offsets(std::string_view text) {
    return element_offsets(text, "audits", Elements::Objects);
}

// Whether the number that the parser read as 0 for the member `key` of the object at `offset` is
// written "-0": no save writes it so, and where 0 means "never", a sign lost is no reason to grant
// more. An object member of that name nested deeper counts too, which can only grant less.
bool written_negative_zero(std::string_view text, std::size_t offset, std::string_view key) {
    const std::string_view object = text.substr(offset, skip_value(text, offset) - offset);
    for (std::size_t found = object.find(key); found != std::string_view::npos; found = object.find(key, found + 1)) {
        if (found == 0 || object[found - 1] != '"' || object.substr(found + key.size(), 1) != "\"") continue;
        std::size_t at = skip_space(object, found + key.size() + 1);
        if (at >= object.size() || object[at] != ':') continue;
        at = skip_space(object, at + 1);
        if (at < object.size() && object[at] == '-') return true;
    }
    return false;
}

// Whether any member "expires_epoch" of `text` is written negative. No save writes one so: only then
// must each token that never expires be placed in the text, a walk of every byte of the tokens table.
bool any_expiry_written_negative(std::string_view text) {
    constexpr std::string_view kKey = "\"expires_epoch\"";
    const std::boyer_moore_horspool_searcher searcher(kKey.begin(), kKey.end());
    for (auto found = std::search(text.begin(), text.end(), searcher); found != text.end();
         found = std::search(found + kKey.size(), text.end(), searcher)) {
        const std::size_t colon = skip_space(text, static_cast<std::size_t>(found - text.begin()) + kKey.size());
        if (colon >= text.size() || text[colon] != ':') continue;
        const std::size_t value = skip_space(text, colon + 1);
        if (value < text.size() && text[value] == '-') return true;
    }
    return false;
}

// "entry N of "audits"" for the `position`-th entry (from 1) beginning at `offset`, with its line when
// the document has several (the registry writes it on one, where only the entry's index helps).
std::string audit_entry_place(std::string_view text, std::size_t position, std::optional<std::size_t> offset) {
    std::string place = fmt::format("registry metadata: entry {} of \"audits\"", position);
    const std::size_t last_feed = text.find_last_not_of('\n');
    if (offset && last_feed != std::string_view::npos &&
        text.substr(0, last_feed).find('\n') != std::string_view::npos) {
        place += fmt::format(" (line {})",
                             1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(*offset), '\n'));
    }
    return place;
}

// "name@version" or "name@version variant", how the warnings name a release or variant.
std::string release_name(std::string_view package, std::string_view version, std::string_view variant = {}) {
    if (variant.empty()) return fmt::format("{}@{}", package, version);
    return fmt::format("{}@{} {}", package, version, variant);
}

// What the warnings say of a record taken as it stands.
constexpr std::string_view kNotADigest =
    "member \"sha256\" is no SHA-256 digest (64 lowercase hex digits): answered as without its blob";
constexpr std::string_view kOwnersUnknown =
    "member \"owners\" is null: its owners were lost to a damaged document, so only an administrator manages "
    "it until one names an owner";
constexpr std::string_view kOwnersUnknownTaken = "unknown: only an administrator manages it until one names an owner";

// The size of the stored blob that `digest` names, 0 when it names none.
std::uint64_t stored_blob_size(const RegistryService& service, std::string_view digest) {
    if (!Detail::is_sha256_hex(digest)) return 0;
    struct stat status {};
    if (::lstat(service.blob_path(digest).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
    return static_cast<std::uint64_t>(status.st_size);
}

// A package, release or variant that the load could not take (no object, its name unreadable, the list
// that holds it lost) would leave its name free for any publisher to publish again with other bytes,
// and no value taken instead prevents that: the load is refused. A user or token lost grants nothing:
// a user's name is given only by an administrator, who may already change any user, and a token id
// names nothing a caller presents.
bool refused_when_lost(Records records) {
    return records == Records::Packages || records == Records::Releases || records == Records::BinaryVariants;
}

std::string_view record_kind(Records records) {
    switch (records) {
        case Records::Users: return "user";
        case Records::Tokens: return "token";
        case Records::Packages: return "package";
        case Records::Releases: return "release";
        case Records::BinaryVariants: return "variant";
        case Records::AuditEntries: return "entry";
        case Records::Document: break;
    }
    return "record";
}

// What a named record lost or merged would free.
std::string_view freed_name(Records records) {
    switch (records) {
        case Records::Users: return "its user name";
        case Records::Tokens: return "its token id";
        case Records::Packages: return "its package name";
        case Records::Releases: return "its version";
        case Records::BinaryVariants: return "its variant id";
        case Records::AuditEntries:
        case Records::Document: break;
    }
    return "its name";
}

// A list of the document by its key and the package or release that holds it: "\"packages\"",
// "\"releases\" of package \"p\"", "\"binaries\" of release \"p@1.0.0\"". Made for every record, so it
// holds views only and builds text for a message alone.
struct ListPlace {
    std::string_view key;
    std::string_view package;  // empty for a table of the document
    std::string_view version;  // empty unless a release holds the list

    [[nodiscard]] std::string shown() const {
        if (package.empty()) return fmt::format("\"{}\"", key);
        if (version.empty()) return fmt::format("\"{}\" of package \"{}\"", key, Util::safe_utf8(package, 128));
        return fmt::format("\"{}\" of release \"{}@{}\"", key, Util::safe_utf8(package, 128),
                           Util::safe_utf8(version, 128));
    }
};

// The list that holds records of `records`, in the package `package` and its release `version`.
ListPlace list_of(Records records, std::string_view package = {}, std::string_view version = {}) {
    switch (records) {
        case Records::Users: return {"users", {}, {}};
        case Records::Tokens: return {"tokens", {}, {}};
        case Records::Packages: return {"packages", {}, {}};
        case Records::Releases: return {"releases", package, {}};
        case Records::BinaryVariants: return {"binaries", package, version};
        case Records::AuditEntries: return {"audits", {}, {}};
        case Records::Document: break;
    }
    return {};
}

// "release 2 of \"releases\" of package \"p\"": the `position`-th record (from 1) of a list.
std::string record_place(Records records, std::size_t position, const ListPlace& list) {
    return fmt::format("{} {} of {}", record_kind(records), position, list.shown());
}

// Gives each object element of `array` to `visit` with its position (from 1), in document order. Other
// elements are noted as skipped, or, in a table of named records, refuse the load; so does a refusal
// while visiting, which stops the walk. Returns how many objects there were.
template <typename Visit>
std::size_t for_each_element(const Json::Strict::Array& array, Records records, const ListPlace& list,
                             LoadDamage& damage, Visit visit) {
    std::size_t objects = 0;
    for (std::size_t index = 0; index < array.size() && !damage.refused(); ++index) {
        if (!array[index].is_object()) {
            if (refused_when_lost(records)) {
                damage.refuse(fmt::format("{} is not an object; {} would be freed",
                                          record_place(records, index + 1, list), freed_name(records)));
            }
            continue;
        }
        ++objects;
        visit(array[index], index + 1);
    }
    damage.skipped(records, array.size() - objects, "not objects");
    return objects;
}

// The position (from 1) of the first object of `array` whose member `key` is the text `name`.
std::size_t first_named(const Json::Strict::Array& array, std::string_view key, std::string_view name) {
    for (std::size_t index = 0; index < array.size(); ++index) {
        const Value* member = array[index].find(key);
        const std::string* text = member ? member->if_string() : nullptr;
        if (text != nullptr && *text == name) return index + 1;
    }
    return 0;
}

// Users, tokens, packages, releases and variants are each known by a name, their key in their table:
// a token by its id, a release by its version. The saver never writes two under one name, and taking
// either of two would let the later grant what the earlier refused (a revocation lifted, a private
// package made public), or serve other bytes under a version: the record at `position` of `list`,
// which has the `key` of an earlier record, refuses the load.
// A token's digest is not shown: it stands for the secret.
void refuse_second(LoadDamage& damage, Records records, const Json::Strict::Array& array, const ListPlace& list,
                   std::size_t position, std::string_view key, std::string_view name) {
    const std::string shown =
        key == "token_sha256" ? std::string() : fmt::format(" \"{}\"", Util::safe_utf8(name, 128));
    damage.refuse(fmt::format("{} has the \"{}\"{} of {} {}; the two would merge into one",
                              record_place(records, position, list), key, shown, record_kind(records),
                              first_named(array, key, name)));
}

// Reads the members of one record of `records`, noting in `damage` each one that the saver always
// writes but that is missing, or that is of the wrong type or out of range, with what the record takes
// instead, and each member that the saver never writes (`finish`). The warnings name the record by its
// key once read (`name`), after the package and the version it is in.
class RecordReader {
  public:
    RecordReader(const Value& object, Records records, LoadDamage& damage, std::string_view package = {},
                 std::string_view version = {})
        : object_(object), records_(records), damage_(damage), package_(package), version_(version) {}

    void name(std::string_view name) { name_ = name; }
    // The record's place in its list, from 1: where a refusal says it is, and how the warnings name
    // records without a name of their own (audit entries).
    void position(std::size_t position) { position_ = position; }

    // The record's name, its key in its table; none when it is damaged, which refuses the load or skips
    // the record (see refused_when_lost), never takes it under a name it did not have. An empty text is
    // the caller's to judge.
    std::optional<std::string> key(std::string_view key) {
        const Value* member = lookup(key);
        if (const std::string* value = member ? member->if_string() : nullptr) return *value;
        const std::string_view problem = member ? "is not a string" : "is missing";
        if (refused_when_lost(records_)) {
            damage_.refuse(
                fmt::format("{}: member \"{}\" {}; {} would be freed", place(), key, problem, freed_name(records_)));
        } else {
            damage_.skipped(records_, 1, fmt::format("member \"{}\" {}", key, problem));
        }
        return std::nullopt;
    }

    // A list member of the record (a package's "releases", a release's "binaries") that holds named
    // records of `elements`: one missing or of another type refuses the load, as its records would be
    // lost with their names. Each object is given to `visit` with its position; returns how many.
    template <typename Visit>
    std::size_t named_records(std::string_view key, Records elements, const Json::Strict::Array*& array, Visit visit) {
        const Value* member = lookup(key);
        array = member ? member->if_array() : nullptr;
        if (array == nullptr) {
            damage_.refuse(fmt::format("{} (\"{}\"): member \"{}\" is {}; every {} it held would be freed", place(),
                                       Util::safe_utf8(name_, 128), key, member ? "not an array" : "missing",
                                       record_kind(elements)));
            return 0;
        }
        return for_each_element(*array, elements, list_of(elements, package_of_list(), name_), damage_, visit);
    }

    // "package 2 of \"packages\"": where a refusal says the record is.
    [[nodiscard]] std::string place() const {
        return record_place(records_, position_, list_of(records_, package_, version_));
    }

    std::string text(std::string_view key) {
        const Value* member = lookup(key);
        if (const std::string* value = member ? member->if_string() : nullptr) return *value;
        note(key, member, "a string", "\"\"");
        return {};
    }

    // A text member, none when it is damaged (noted, with `taken` as what the caller takes instead).
    std::optional<std::string> checked_text(std::string_view key, std::string_view taken) {
        const Value* member = lookup(key);
        if (const std::string* value = member ? member->if_string() : nullptr) return *value;
        note(key, member, "a string", taken);
        return std::nullopt;
    }

    // A text member that the saver leaves out when empty ("signature", "public_key" of a release).
    std::string optional_text(std::string_view key) {
        const Value* member = lookup(key);
        if (member == nullptr) return {};
        if (const std::string* value = member->if_string()) return *value;
        note(key, member, "a string", "\"\"");
        return {};
    }

    // A flag missing or of the wrong type takes the value that grants less: `safer`, named `taken`.
    // The saver always writes it, so its absence is damage as much as a text in its place.
    bool flag(std::string_view key, bool safer, std::string_view taken) {
        const Value* member = lookup(key);
        if (const bool* value = member ? member->if_bool() : nullptr) return *value;
        note(key, member, "a boolean", taken);
        return safer;
    }

    // A time in seconds since the epoch, which the saver writes from 0 up; anything else reads as 0.
    std::int64_t epoch(std::string_view key) {
        const Value* member = lookup(key);
        const std::int64_t* value = member ? member->if_int64() : nullptr;
        if (value != nullptr && *value >= 0) return *value;
        note(key, member, "a whole number from 0", "0");
        return 0;
    }

    // A size is written as an unsigned number, so one above the signed range reads back as written.
    // Anything else (a negative number, a fraction, a text) is out of its range: none, and the caller
    // takes one that blocks nobody, named `taken`.
    std::optional<std::uint64_t> size(std::string_view key, std::string_view taken) {
        const Value* member = lookup(key);
        if (const std::int64_t* value = member ? member->if_int64() : nullptr; value != nullptr && *value >= 0) {
            return static_cast<std::uint64_t>(*value);
        }
        if (const Json::Strict::Number* number = member ? member->if_number() : nullptr) {
            if (auto value = Str::parse_unsigned(number->text)) return *value;
        }
        note(key, member, "a whole number from 0 to 18446744073709551615", taken);
        return std::nullopt;
    }

    // An expiry that is missing, unreadable or negative counts as already past: a token must never
    // gain an unlimited lifetime because its stored time was damaged (the saver always writes it, from
    // 0 up, 0 for never).
    std::int64_t expiry(std::string_view key) {
        const Value* member = lookup(key);
        const std::int64_t* value = member ? member->if_int64() : nullptr;
        if (value != nullptr && *value >= 0) return *value;
        note(key, member, "a whole number from 0", "already past");
        return 1;
    }

    // The strings of the array member `key`; other elements are skipped. `damaged` tells whether the
    // member was missing, no array or held elements that are no strings.
    SortedSet strings(std::string_view key, bool& damaged, std::string_view taken = "empty",
                      std::string_view taken_without = "without them") {
        SortedSet set;
        const Value* member = lookup(key);
        const Json::Strict::Array* array = member ? member->if_array() : nullptr;
        damaged = array == nullptr;
        if (array == nullptr) {
            note(key, member, "an array", taken);
            return set;
        }
        for (const Value& element : *array) {
            if (const std::string* text = element.if_string()) {
                set.insert(*text);
            } else {
                damaged = true;
            }
        }
        if (damaged) {
            damage_.member(records_, shown_name(), key, "holds elements that are no strings",
                           set.empty() ? taken : taken_without);
        }
        return set;
    }

    SortedSet strings(std::string_view key) {
        bool damaged = false;
        return strings(key, damaged);
    }

    // Whether the record holds `key`, which counts as read.
    bool present(std::string_view key) { return lookup(key) != nullptr; }

    // The member `key` as it stands, for a member read in a way of its own; it counts as read.
    const Value* member(std::string_view key) { return lookup(key); }

    // Notes each member of the record that is none of `known`, once every known one was read: the
    // saver never writes such a member, so it is one renamed or added by hand, and a save drops it.
    template <std::size_t N>
    void finish(const std::array<std::string_view, N>& known) {
        const Json::Strict::Object* members = object_.if_object();
        if (members == nullptr || members->size() == found_) return;
        for (const auto& [key, value] : *members) {
            if (std::ranges::find(known, std::string_view(key)) == known.end()) {
                damage_.unknown_member(records_, shown_name(), key);
            }
        }
    }

  private:
    const Value* lookup(std::string_view key) {
        const Value* member = object_.find(key);
        if (member != nullptr) ++found_;
        return member;
    }

    void note(std::string_view key, const Value* member, std::string_view type, std::string_view taken) {
        damage_.member(records_, shown_name(), key, member ? fmt::format("is not {}", type) : "is missing", taken);
    }

    // Made only for a warning: a whole document's load builds no names.
    std::string shown_name() const {
        if (records_ == Records::Releases) return release_name(package_, name_);
        if (records_ == Records::BinaryVariants) return release_name(package_, version_, name_);
        if (records_ == Records::AuditEntries) return fmt::format("entry {}", position_);
        return std::string(name_);
    }

    // The package whose list this record holds: a package holds its releases, a release its variants.
    std::string_view package_of_list() const { return records_ == Records::Packages ? name_ : package_; }

    const Value& object_;
    Records records_;
    LoadDamage& damage_;
    std::string_view package_;
    std::string_view version_;
    std::string_view name_;
    std::size_t position_ = 0;
    std::size_t found_ = 0;
};

// The document's table of `records` (at its key), none when it is missing or no array: for a table of
// named records that refuses the load, since every name it held would be freed.
const Json::Strict::Array* table_of(const Value& root, Records records, LoadDamage& damage) {
    const std::string_view key = list_of(records).key;
    const Value* member = root.find(key);
    const Json::Strict::Array* array = member ? member->if_array() : nullptr;
    if (array != nullptr) return array;
    if (refused_when_lost(records)) {
        damage.refuse(fmt::format("member \"{}\" is missing or not an array; every {} it held would be freed", key,
                                  record_kind(records)));
    } else {
        damage.missing_table(records, key);
    }
    return nullptr;
}

// Gives each object element of the document's table of `records` to `visit` with its position and
// the table; returns how many.
template <typename Visit>
std::size_t for_each_record(const Value& root, Records records, LoadDamage& damage, Visit visit) {
    const Json::Strict::Array* array = table_of(root, records, damage);
    if (array == nullptr) return 0;
    return for_each_element(*array, records, list_of(records), damage,
                            [&](const Value& object, std::size_t position) { visit(object, position, *array); });
}

// The members that the saver writes, per record (the root's too): any other is noted as dropped.
constexpr std::array<std::string_view, 5> kDocumentMembers{"schema_version", "users", "tokens", "packages", "audits"};
constexpr std::array<std::string_view, 5> kUserMembers{"username", "role", "salt", "password_hash", "active"};
constexpr std::array<std::string_view, 7> kTokenMembers{"token_id", "username",      "label",  "token_sha256",
                                                        "scopes",   "expires_epoch", "revoked"};
constexpr std::array<std::string_view, 5> kPackageMembers{"name", "description", "is_private", "owners", "releases"};
constexpr std::array<std::string_view, 9> kReleaseMembers{
    "version", "sha256", "size_bytes", "yanked", "publisher", "published_epoch", "signature", "public_key", "binaries"};
constexpr std::array<std::string_view, 8> kBinaryMembers{"variant_id", "sha256",     "size_bytes", "yanked",
                                                         "signature",  "public_key", "publisher",  "published_epoch"};
constexpr std::array<std::string_view, 7> kAuditMembers{"timestamp", "actor",  "action",  "target",
                                                        "outcome",   "detail", "sequence"};

// What a size out of its range is taken as: the size of the blob that the digest names, so that the
// storage quota counts what is stored; 0 when there is no such blob. Asked only of damaged records.
using BlobSize = std::function<std::uint64_t(std::string_view digest)>;
constexpr std::string_view kSizeTaken = "the size of its blob (0 without one)";

BinaryReleaseMeta load_binary(const Value& object, std::size_t position, std::string_view package,
                              std::string_view version, LoadDamage& damage, const BlobSize& blob_size) {
    RecordReader read(object, Records::BinaryVariants, damage, package, version);
    read.position(position);
    BinaryReleaseMeta binary;
    auto id = read.key("variant_id");
    if (!id) return binary;
    binary.variant_id = std::move(*id);
    read.name(binary.variant_id);
    binary.sha256 = read.text("sha256");
    const auto size = read.size("size_bytes", kSizeTaken);
    binary.yanked = read.flag("yanked", true, "yanked");
    binary.signature = read.text("signature");
    binary.public_key = read.text("public_key");
    binary.publisher = read.text("publisher");
    binary.published_epoch = read.epoch("published_epoch");
    read.finish(kBinaryMembers);
    binary.size_bytes = size ? *size : blob_size(binary.sha256);
    if (!Detail::is_sha256_hex(binary.sha256)) {
        damage.notice(Records::BinaryVariants, release_name(package, version, binary.variant_id), kNotADigest);
    }
    return binary;
}

ReleaseMeta load_release(const Value& object, std::size_t position, std::string_view package, LoadDamage& damage,
                         const BlobSize& blob_size) {
    RecordReader read(object, Records::Releases, damage, package);
    read.position(position);
    ReleaseMeta release;
    auto version = read.key("version");
    if (!version) return release;
    release.version = std::move(*version);
    read.name(release.version);
    release.sha256 = read.text("sha256");
    const auto size = read.size("size_bytes", kSizeTaken);
    release.yanked = read.flag("yanked", true, "yanked");
    release.publisher = read.text("publisher");
    release.published_epoch = read.epoch("published_epoch");
    release.signature = read.optional_text("signature");
    release.public_key = read.optional_text("public_key");
    release.size_bytes = size ? *size : blob_size(release.sha256);
    if (!Detail::is_sha256_hex(release.sha256)) {
        damage.notice(Records::Releases, release_name(package, release.version), kNotADigest);
    }
    std::size_t unnamed = 0;
    const Json::Strict::Array* binaries = nullptr;
    read.named_records("binaries", Records::BinaryVariants, binaries, [&](const Value& element, std::size_t at) {
        BinaryReleaseMeta binary = load_binary(element, at, package, release.version, damage, blob_size);
        if (damage.refused()) return;
        // The registry never gives a variant an empty id, and no request can name one: nothing to free.
        if (binary.variant_id.empty()) {
            ++unnamed;
            return;
        }
        // One lookup: a variant under a name taken is neither moved nor stored.
        std::string key = binary.variant_id;
        if (!release.binaries.try_emplace(std::move(key), std::move(binary)).second) {
            refuse_second(damage, Records::BinaryVariants, *binaries,
                          list_of(Records::BinaryVariants, package, release.version), at, "variant_id",
                          binary.variant_id);
        }
    });
    read.finish(kReleaseMembers);
    damage.skipped(Records::BinaryVariants, unnamed, "no \"variant_id\"");
    return release;
}

// A package's owners decide who besides an administrator may manage it, and none at all lets every
// publisher: so owners that the document lost (the member missing, of another type, or holding
// anything but names) are unknown, which lets nobody but an administrator, never taken as none. The
// names left beside a damaged element are not all the owners either: taken alone they would be shown
// as the owners, and saved so. A null is how the saver writes them unknown, and loads as such.
void load_owners(RecordReader& read, const Value& object, PackageMeta& package, LoadDamage& damage) {
    const Value* member = object.find("owners");
    if (member != nullptr && member->is_null()) {
        (void)read.present("owners");
        package.owners_unknown = true;
        damage.notice(Records::Packages, package.name, kOwnersUnknown);
        return;
    }
    bool damaged = false;
    package.owners = read.strings("owners", damaged, kOwnersUnknownTaken, kOwnersUnknownTaken);
    if (damaged) package.owners.clear();
    package.owners_unknown = damaged;
}

PackageMeta load_package(const Value& object, std::size_t position, LoadDamage& damage, const BlobSize& blob_size) {
    RecordReader read(object, Records::Packages, damage);
    read.position(position);
    PackageMeta package;
    auto name = read.key("name");
    if (!name) return package;
    package.name = std::move(*name);
    read.name(package.name);
    package.description = read.text("description");
    package.is_private = read.flag("is_private", true, "private");
    load_owners(read, object, package, damage);
    const Json::Strict::Array* releases = nullptr;
    read.named_records("releases", Records::Releases, releases, [&](const Value& element, std::size_t at) {
        ReleaseMeta release = load_release(element, at, package.name, damage, blob_size);
        if (damage.refused()) return;
        std::string key = release.version;
        if (!package.releases.try_emplace(std::move(key), std::move(release)).second) {
            refuse_second(damage, Records::Releases, *releases, list_of(Records::Releases, package.name), at, "version",
                          release.version);
        }
    });
    read.finish(kPackageMembers);
    return package;
}

PackageTable load_packages(const Value& root, LoadDamage& damage, const BlobSize& blob_size) {
    PackageTable loaded;
    for_each_record(root, Records::Packages, damage,
                    [&](const Value& object, std::size_t position, const Json::Strict::Array& table) {
                        PackageMeta package = load_package(object, position, damage, blob_size);
                        if (damage.refused()) return;
                        std::string name = package.name;
                        if (!loaded.emplace(name, std::move(package)).second) {
                            refuse_second(damage, Records::Packages, table, list_of(Records::Packages), position,
                                          "name", name);
                        }
                    });
    return loaded;
}

// The token, none when its id is damaged: skipped, it lets nobody in.
std::optional<ApiTokenRecord> load_token(const Value& object, std::size_t position, LoadDamage& damage) {
    RecordReader read(object, Records::Tokens, damage);
    read.position(position);
    ApiTokenRecord token;
    auto id = read.key("token_id");
    if (!id) return std::nullopt;
    token.token_id = std::move(*id);
    read.name(token.token_id);
    // A token whose user the document lost belongs to nobody: taken by whatever name stood in for it,
    // it would act as another user (one with the empty name, say).
    auto username = read.checked_text("username", "\"\", and the token as revoked");
    token.username = username.value_or(std::string());
    token.label = read.text("label");
    token.token_sha256 = read.text("token_sha256");
    token.scopes = read.strings("scopes");
    token.expires_epoch = read.expiry("expires_epoch");
    token.revoked = read.flag("revoked", true, "revoked") || !username;
    read.finish(kTokenMembers);
    return token;
}

// Tokens read as never expiring whose expiry is written "-0" in `text`: taken as already past.
void take_negative_zero_expiries(std::string_view text,
                                 const std::vector<std::pair<std::size_t, std::string>>& never_expiring,
                                 TokenTable& tokens, LoadDamage& damage) {
    const std::vector<std::size_t> offsets = element_offsets(text, "tokens", Elements::All);
    for (const auto& [position, token_id] : never_expiring) {
        if (position > offsets.size() || !written_negative_zero(text, offsets[position - 1], "expires_epoch")) continue;
        tokens.find(token_id)->second.expires_epoch = 1;
        damage.member(Records::Tokens, token_id, "expires_epoch", "is written -0, which is no time", "already past");
    }
}

// The document's tokens. A bearer token is found by its digest, so two records of one digest are two
// records under one name as much as two of one id: the later could lift the earlier's revocation.
// `text` is the document as read, which tells a "-0" from a 0.
TokenTable load_tokens(const Value& root, std::string_view text, LoadDamage& damage) {
    TokenTable loaded;
    // Only a document with an expiry written negative needs its never-expiring tokens placed in the
    // text; it is searched once, at the first such token.
    std::optional<bool> negative_expiry_written;
    const auto must_place = [&](const ApiTokenRecord& token) {
        if (token.expires_epoch != 0) return false;
        if (!negative_expiry_written) negative_expiry_written = any_expiry_written_negative(text);
        return *negative_expiry_written;
    };
    std::vector<std::pair<std::size_t, std::string>> never_expiring;  // by place in the list
    for_each_record(root, Records::Tokens, damage,
                    [&](const Value& object, std::size_t position, const Json::Strict::Array& table) {
                        std::optional<ApiTokenRecord> read = load_token(object, position, damage);
                        if (!read) return;
                        std::optional<std::string> placed;  // the id, when the token must be placed
                        if (must_place(*read)) placed = read->token_id;
                        // A record that clashes is not moved from, and names the clash.
                        switch (loaded.insert_new(std::move(*read))) {
                            case TokenTable::Clash::Id:
                                refuse_second(damage, Records::Tokens, table, list_of(Records::Tokens), position,
                                              "token_id", read->token_id);
                                return;
                            case TokenTable::Clash::Digest:
                                refuse_second(damage, Records::Tokens, table, list_of(Records::Tokens), position,
                                              "token_sha256", read->token_sha256);
                                return;
                            case TokenTable::Clash::None:
                                if (placed) never_expiring.emplace_back(position, std::move(*placed));
                        }
                    });
    if (!never_expiring.empty() && !damage.refused()) take_negative_zero_expiries(text, never_expiring, loaded, damage);
    return loaded;
}

// The users of the document, and the refusal when its damage left no active administrator: the start
// or restore is refused then, naming the damage.
struct LoadedUsers {
    TrackedMap<UserRecord> users;
    std::optional<std::string> refusal;
};

// Whether the users' damage may have taken an administrator away: a record lost, or the record of one
// that was an administrator, or may have been, damaged in a member that a login reads. Only the first
// such damage is kept, to be named, so that a document damaged in every user costs no more to load.
struct AdministratorDamage {
    std::optional<std::string> first_cause;
    // Whether a whole record of an active administrator was read: none other can replace it, as two
    // records of one name refuse the load.
    bool whole_admin = false;

    template <typename Describe>
    void cause(Describe describe) {
        if (!first_cause) first_cause = describe();
    }
};

// The user, none when its name is damaged: skipped, it can be reached by no name, and an
// administrator it may have been counts as lost.
std::optional<UserRecord> load_user(const Value& object, std::size_t position, LoadDamage& damage,
                                    AdministratorDamage& lost) {
    RecordReader read(object, Records::Users, damage);
    read.position(position);
    damage.watch();
    UserRecord user;
    auto name = read.key("username");
    if (!name) {
        lost.cause([&] {
            return fmt::format("{}: member \"username\" is {}: skipped", read.place(),
                               object.find("username") ? "not a string" : "missing");
        });
        return std::nullopt;
    }
    user.username = std::move(*name);
    read.name(user.username);
    const Value* role = read.member("role");
    const std::string* role_text = role ? role->if_string() : nullptr;
    user.role = parse_role(role_text ? *role_text : std::string_view());
    const bool role_damaged = role_text == nullptr || *role_text != role_name(user.role);
    if (role_damaged) {
        damage.member(
            Records::Users, user.username, "role",
            role_text ? "is not \"reader\", \"publisher\" or \"admin\"" : (role ? "is not a string" : "is missing"),
            "reader");
    }
    user.salt = read.text("salt");
    user.password_hash = read.text("password_hash");
    user.active = read.flag("active", false, "switched off");
    read.finish(kUserMembers);
    const std::string* note = damage.watched_note();
    if (note == nullptr) {
        lost.whole_admin = lost.whole_admin || Detail::is_active_admin(user);
        return user;
    }
    if (role_damaged || user.role == Role::Admin) {
        lost.cause([&] { return fmt::format("user \"{}\": {}", Util::safe_utf8(user.username, 128), *note); });
    }
    return user;
}

LoadedUsers load_users(const Value& root, LoadDamage& damage) {
    LoadedUsers loaded;
    AdministratorDamage lost;
    const Value* member = root.find("users");
    const Json::Strict::Array* array = member ? member->if_array() : nullptr;
    if (array == nullptr) lost.cause([] { return std::string(R"(member "users" is missing or not an array)"); });
    const std::size_t read_count = for_each_record(
        root, Records::Users, damage, [&](const Value& object, std::size_t position, const Json::Strict::Array& table) {
            std::optional<UserRecord> read = load_user(object, position, damage, lost);
            if (!read) return;
            UserRecord& user = *read;
            if (loaded.users.contains(user.username)) {
                refuse_second(damage, Records::Users, table, list_of(Records::Users), position, "username",
                              user.username);
                return;
            }
            std::string key = user.username;
            loaded.users.insert_or_assign(std::move(key), std::move(user));
        });
    if (array != nullptr && read_count < array->size())
        lost.cause([&] { return fmt::format("{} of \"users\" not objects", array->size() - read_count); });
    // Damage must not leave a registry that nobody can administer: an administrator counts only when
    // its record, which a login reads, is whole. A document whose users are whole but hold no active
    // administrator (a registry made without a first one) loads as it is.
    if (lost.first_cause && !lost.whole_admin && !damage.refused()) loaded.refusal = std::move(lost.first_cause);
    return loaded;
}

// The members of an audit entry that read_audit_json takes as they come, checked for the warnings;
// returns the time the entry takes, 0 for one out of range.
std::int64_t note_audit_damage(const Value& object, std::size_t position, LoadDamage& damage) {
    RecordReader read(object, Records::AuditEntries, damage);
    read.position(position);
    const std::int64_t timestamp = read.epoch("timestamp");
    for (const std::string_view key : {"actor", "action", "target", "outcome", "detail"}) (void)read.text(key);
    (void)read.present("sequence");  // read by read_audit_json, and absent from an unnumbered entry
    read.finish(kAuditMembers);
    return timestamp;
}

// The document's own members besides its tables: any other is one renamed or added by hand.
void note_document_damage(const Value& root, LoadDamage& damage) {
    RecordReader read(root, Records::Document, damage);
    // The saver writes 1, the only version there is; the tables are read whatever it says.
    const Value* version = read.member("schema_version");
    const std::int64_t* number = version ? version->if_int64() : nullptr;
    if (number == nullptr || *number != 1) {
        damage.member(Records::Document, {}, "schema_version", version ? "is not 1" : "is missing", "1");
    }
    for (const std::string_view key : kDocumentMembers) {
        if (key != "schema_version") (void)read.present(key);
    }
    read.finish(kDocumentMembers);
}

// "metadata.v1.json.damaged-20270102T030405Z": the document's name and the time, in UTC, of the load
// that kept it.
std::string damaged_copy_name(const std::filesystem::path& document) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    return fmt::format("{}.damaged-{:04}{:02}{:02}T{:02}{:02}{:02}Z", document.filename().native(), utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// `name`, or, when a copy of another document has it (kept within the same second), the first of
// `name`-2, `name`-3, ... that none has: a copy is never written over another.
std::string free_copy_name(int directory, const std::string& name) {
    std::string free = name;
    struct stat status {};
    for (int suffix = 2; ::fstatat(directory, free.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0; ++suffix) {
        free = fmt::format("{}-{}", name, suffix);
    }
    return free;
}

// A copy that an earlier load kept of the same damaged document `text`, if any: a registry started
// again and again on a document still damaged keeps one copy of it, not one a start.
std::optional<std::filesystem::path> earlier_copy(int directory, const std::filesystem::path& document,
                                                  std::string_view text) {
    const std::string prefix = document.filename().native() + ".damaged-";
    for (const std::string& name : Detail::names_in(directory)) {
        struct stat status {};
        if (!name.starts_with(prefix) || ::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) != text.size()) {
            continue;
        }
        const std::filesystem::path copy = document.parent_path() / name;
        const auto kept = FileSystem::read_file_bounded_at(directory, copy, {.max_bytes = text.size()});
        if (kept && *kept == text) return copy;
    }
    return std::nullopt;
}

// Where a load kept the damaged document as read, and whether this load made that copy: a start
// refused later removes only a copy it made, never one an earlier start kept.
struct KeptCopy {
    std::filesystem::path path;
    bool made = false;
};

// Keeps `text`, the document at `document` as read, beside it in the directory open as `directory`,
// durably and as private as the document, before anything could save over it.
Result::Result<KeptCopy> keep_damaged_document(int directory, const std::filesystem::path& document,
                                               std::string_view text) {
    if (auto earlier = earlier_copy(directory, document, text)) return KeptCopy{std::move(*earlier), false};
    const std::filesystem::path kept = document.parent_path() / free_copy_name(directory, damaged_copy_name(document));
    if (auto written = Platform::atomic_write_file_at(directory, kept, text, true, kMetadataMode); !written) {
        return Result::failure(Result::Error(
            fmt::format("registry metadata: cannot keep the damaged document as read in '{}', so the next save would "
                        "lose what its load skipped or defaulted",
                        kept.native()),
            std::move(written).error()));
    }
    return KeptCopy{kept, true};
}

// One warning per kind of damage, and where the document as read was kept.
void warn_of_damage(const std::filesystem::path& document, const LoadDamage& damage,
                    const std::filesystem::path& kept) {
    for (const std::string& line : damage.lines()) {
        Log::log(Log::Level::Warning, "Registry", "registry metadata '{}': {}", document.native(), line);
    }
    if (!kept.empty()) {
        Log::log(Log::Level::Warning, "Registry",
                 "registry metadata '{}': the document as read is kept in '{}'; the next save writes it without what "
                 "was skipped and with the values taken",
                 document.native(), kept.native());
    }
}

}  // namespace

Result::Result<AuditEntry> Detail::read_audit_json(const Value& object) {
    const std::uint64_t sequence = ZARN_TRY(read_sequence(object));
    return AuditEntry{
        .timestamp = get_int(object, "timestamp"),
        .actor = json_member_text(object, "actor"),
        .action = json_member_text(object, "action"),
        .target = json_member_text(object, "target"),
        .outcome = json_member_text(object, "outcome"),
        .detail = json_member_text(object, "detail"),
        .sequence = sequence,
    };
}

std::optional<std::size_t> Detail::leading_zero_sequence(std::string_view text) {
    constexpr std::string_view kKey = "\"sequence\"";
    for (std::size_t key = text.find(kKey); key != std::string_view::npos; key = text.find(kKey, key + 1)) {
        std::size_t at = skip_space(text, key + kKey.size());
        if (at >= text.size() || text[at] != ':') continue;
        const std::size_t number = skip_space(text, at + 1);
        at = number < text.size() && text[number] == '-' ? number + 1 : number;
        if (at + 1 < text.size() && text[at] == '0' && text[at + 1] >= '0' && text[at + 1] <= '9') return number;
    }
    return std::nullopt;
}

Result::Error Detail::leading_zero_sequence_error(std::string_view text, std::size_t offset) {
    const std::string_view number = text.substr(offset, skip_value(text, offset) - offset);
    return System::make_system_error(
        System::SystemErrorCode::InvalidArgument,
        fmt::format("\"sequence\" {} is written with a leading zero: it is not a whole number from 1 to {} in digits",
                    number, kLargestAuditSequence));
}

std::string RegistryService::render_metadata_locked() const { return render_metadata(*this, std::string()); }

Result::Result<void> RegistryService::save_locked() {
    const System::OwnedFd lock = ZARN_TRY(lock_document(data_directory_fd(), lock_path));
    if (metadata_text_.empty())
        metadata_text_.reserve(expected_document_bytes(data_directory_fd(), metadata_path, metadata_limit_bytes));
    try {
        metadata_text_ = render_metadata(*this, std::move(metadata_text_));
    } catch (const std::exception& error) {
        // Text that cannot be written as JSON fails this save only; the previous document stays.
        return Result::failure(System::make_system_error(
            System::SystemErrorCode::InvalidArgument, fmt::format("RegistryService::save_locked: {}", error.what())));
    }
    if (metadata_text_.size() > metadata_limit_bytes) {
        // The loader would refuse such a document, so writing it would lock the registry out of its own data.
        return Result::failure(System::make_system_error(
            System::SystemErrorCode::LimitExceeded,
            fmt::format("RegistryService::save_locked: metadata document ({} bytes) exceeds limit ({})",
                        metadata_text_.size(), metadata_limit_bytes)));
    }
    return Platform::atomic_write_file_at(data_directory_fd(), metadata_path, metadata_text_, true, kMetadataMode);
}

Result::Result<void> RegistryService::load_locked() {
    // A FIFO in the document's place would hold a start, a backup or a restore forever.
    const FileSystem::ReadFileOptions bound{.max_bytes = metadata_limit_bytes, .regular_only = true};
    const std::string text =
        ZARN_TRY(data_dir_lock_ ? FileSystem::read_file_bounded_at(data_directory_fd(), metadata_path, bound)
                                : FileSystem::read_file_bounded(metadata_path, bound));
    auto parsed = Json::Strict::parse(text, Detail::kBodyJson);
    if (const auto zero = parsed ? std::nullopt : Detail::leading_zero_sequence(text)) {
        const std::vector<std::size_t> offsets = audit_entry_offsets(text);
        const auto after = std::upper_bound(offsets.begin(), offsets.end(), *zero);
        const auto position = static_cast<std::size_t>(after - offsets.begin());
        return Result::failure(Result::Error(
            audit_entry_place(text, position, position > 0 ? std::optional(offsets[position - 1]) : std::nullopt),
            Detail::leading_zero_sequence_error(text, *zero)));
    }
    if (!parsed) {
        return Result::failure(Result::with_cause(
            System::make_system_error(System::SystemErrorCode::IoError, "corrupt registry metadata JSON"),
            Util::json_failure(parsed.error())));
    }
    const Value& root = *parsed;
    if (!root.is_object()) {
        return Result::failure(
            System::make_system_error(System::SystemErrorCode::IoError, "invalid registry metadata"));
    }

    // Everything is read before anything changes: a number that cannot be read, a document that would
    // leave no active administrator or one that cannot be kept refuses the load with the tables as they were.
    LoadDamage damage;
    std::deque<AuditEntry> loaded_audits;
    std::optional<Result::Error> unreadable;
    std::size_t position = 0;
    for_each_record(root, Records::AuditEntries, damage, [&](const Value& object, std::size_t, const auto&) {
        ++position;
        if (unreadable) return;
        auto entry = Detail::read_audit_json(object);
        if (!entry) {
            const std::vector<std::size_t> offsets = audit_entry_offsets(text);
            unreadable = Result::Error(
                audit_entry_place(text, position,
                                  position <= offsets.size() ? std::optional(offsets[position - 1]) : std::nullopt),
                std::move(entry).error());
            return;
        }
        entry->timestamp = note_audit_damage(object, position, damage);
        loaded_audits.push_back(std::move(*entry));
    });
    if (unreadable) return Result::failure(std::move(*unreadable));

    LoadedUsers loaded_users = load_users(root, damage);
    if (loaded_users.refusal) {
        return Result::failure(System::make_system_error(
            System::SystemErrorCode::InvalidArgument,
            fmt::format("registry metadata: {}; no active administrator would be left", *loaded_users.refusal)));
    }
    TokenTable loaded_tokens = load_tokens(root, text, damage);
    const BlobSize blob_size = [this](std::string_view digest) { return stored_blob_size(*this, digest); };
    PackageTable loaded_packages = load_packages(root, damage, blob_size);
    if (const auto& refusal = damage.refusal()) {
        return Result::failure(System::make_system_error(System::SystemErrorCode::InvalidArgument,
                                                         fmt::format("registry metadata: {}", *refusal)));
    }
    note_document_damage(root, damage);

    KeptCopy kept;
    if (damage.lossy() && data_dir_lock_)
        kept = ZARN_TRY(keep_damaged_document(data_directory_fd(), metadata_path, text));
    users = std::move(loaded_users.users);
    tokens = std::move(loaded_tokens);
    packages = std::move(loaded_packages);
    audits = std::move(loaded_audits);
    if (!damage.empty()) warn_of_damage(metadata_path, damage, kept.path);
    if (!kept.path.empty()) {
        kept_damaged_document = std::move(kept.path);
        kept_damaged_document_made = kept.made;
    }
    return {};
}

}  // namespace Zarn::Build::Registry
