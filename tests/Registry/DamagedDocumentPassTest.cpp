// Damage grants nothing: a realistic metadata document, built through the API, is damaged in every
// way that a walk of its JSON finds (each member deleted, renamed by one byte, retyped or put out of
// range; each record made no object, followed by a copy that grants more, or renamed into the name
// of the record before it; each table and list gone, renamed or retyped), and the registry is started
// on every variant. Either the start is refused and leaves the data directory exactly as it was, or
// no caller gets an answer that the whole document refused, nor other bytes than it served.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "Build/Platform/FileOpsTesting.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Json/Strict.hpp"
#include "Zarn/System/ReadFile.hpp"
#include "Zarn/System/TempDir.hpp"
#include "support/PublishFixture.hpp"
#include "support/RegistryFixture.hpp"
#include "support/RegistrySeed.hpp"
#include "support/ResponseBody.hpp"
#include "support/ScratchFiles.hpp"

using namespace Zarn::Build::Registry;

namespace {

namespace fs = std::filesystem;
namespace seam = Zarn::Build::Platform::detail::testing;
using Zarn::Json::Strict::Array;
using Zarn::Json::Strict::Object;
using Zarn::Json::Strict::Value;
using ZarnTest::Req;

// The variants are split into this many shards, which ctest runs side by side.
constexpr int kShards = 4;
// Every time the document records is this one, so that every run builds the same document.
constexpr std::int64_t kEpoch = 1700000000;
// The expiry of the expired token: long past, whenever the test runs.
constexpr std::int64_t kLongAgo = 1000000000;
// Building makes a few dozen audit entries; the document keeps the last few, enough to damage.
constexpr std::size_t kAuditEntriesKept = 3;
// Failing variants shown in full per class of damage; the others are counted.
constexpr std::size_t kVariantsShown = 2;
// Problems shown per failing variant.
constexpr std::size_t kProblemsShown = 4;

// Signatures are checked for their shape only.
const std::string kSignature(128, 'a');
const std::string kPublicKey(64, 'b');

// ----------------------------------------------------------------------------------------------
// The realistic document

// Who asks: the bearer of a token, named by its label, or nobody.
struct Caller {
    std::string name;
    std::string token;  // empty: anonymous
};

HttpResponse ask(RegistryService& service, const HttpRequest& request) {
    return ZarnTest::with_body_in_memory(service.handle_request(request));
}

Req request_of(const Caller& caller, std::string_view method, std::string_view path, std::string_view body = {}) {
    Req request(method, path);
    if (!caller.token.empty()) request.bearer(caller.token);
    if (!body.empty()) request.body(body);
    return request;
}

void expect_answer(RegistryService& service, const Req& request, int status) {
    const HttpResponse answer = ask(service, request);
    EXPECT_EQ(answer.status, status) << request.get().method << ' ' << request.get().target << ": " << answer.body;
}

Caller mint(RegistryService& service, const std::string& user, const std::string& label, SortedSet scopes,
            std::int64_t expires_epoch = 0) {
    auto token = service.create_token(user, label, std::move(scopes), expires_epoch);
    EXPECT_TRUE(token.has_value()) << label << ": " << (token ? std::string() : token.error().message);
    return Caller{.name = label, .token = token ? *token : std::string()};
}

// What the pass starts from: the document as the registry wrote it, the callers (anonymous first) and
// bytes that publish as a release and as a binary variant.
struct BuiltRegistry {
    std::string document;
    std::vector<Caller> callers;
    std::string release_bytes;
    std::string variant_bytes;
};

// The users go straight into the tables: nobody logs in here, and a password derivation each would
// cost seconds under the sanitizers. Salt and digest have their stored shape and stay the same from
// run to run.
void add_users(RegistryService& service) {
    const std::lock_guard hold(service.mutex);
    for (const auto& [name, role, active] :
         {std::tuple{"admin", Role::Admin, true}, std::tuple{"pat", Role::Publisher, true},
          std::tuple{"quinn", Role::Publisher, true}, std::tuple{"rita", Role::Reader, true},
          std::tuple{"vic", Role::Publisher, false}}) {
        const std::string salt = ZarnTest::digest_of(name).substr(0, 32);
        service.users.insert_or_assign(std::string(name), UserRecord{.username = name,
                                                                     .role = role,
                                                                     .salt = salt,
                                                                     .password_hash = ZarnTest::digest_of(salt + name),
                                                                     .active = active});
    }
    service.publish_head_snapshot_locked();
    const auto saved = service.save_locked();
    EXPECT_TRUE(saved.has_value()) << (saved ? std::string() : saved.error().message);
}

std::string token_id_labelled(const RegistryService& service, std::string_view label) {
    for (const auto& [id, token] : service.tokens) {
        if (token.label == label) return id;
    }
    ADD_FAILURE() << "no token labelled " << label;
    return {};
}

// widget: public, owned by pat and quinn, 1.0.0 yanked, 1.1.0 signed with two variants (one signed);
// secret-sauce: private, owned by pat, 2.0.0 with a variant; orphan: owned by nobody (as an older
// document may hold it, which no API call can make), so every publisher manages it.
void publish_catalogue(RegistryService& service, const Caller& pat, const Caller& quinn, const BuiltRegistry& built) {
    const std::string widget_old = ZarnTest::small_tar("widget 1.0.0\n", "widget");
    const std::string widget_new = ZarnTest::small_tar("widget 1.1.0\n", "widget");
    const std::string sauce = ZarnTest::small_tar("secret sauce 2.0.0\n", "secret-sauce");
    const std::string orphan = ZarnTest::small_tar("orphan 0.1.0\n", "orphan");
    const std::string base = "/api/v1/packages/";
    expect_answer(service,
                  request_of(pat, "PUT", base + "widget/1.0.0", widget_old).header("x-package-description", "A widget"),
                  201);
    expect_answer(service,
                  request_of(pat, "PUT", base + "widget/1.1.0", widget_new)
                      .header("x-package-signature", kSignature)
                      .header("x-package-public-key", kPublicKey),
                  201);
    expect_answer(service, request_of(pat, "POST", base + "widget/1.0.0/yank"), 200);
    expect_answer(service, request_of(pat, "PUT", base + "widget/1.1.0/binaries/linux-x86_64", built.variant_bytes),
                  201);
    expect_answer(service,
                  request_of(pat, "PUT", base + "widget/1.1.0/binaries/linux-aarch64", "widget aarch64 binary")
                      .header("x-binary-signature", kSignature)
                      .header("x-binary-public-key", kPublicKey),
                  201);
    expect_answer(service, request_of(pat, "PUT", base + "widget/owners/quinn"), 200);
    expect_answer(service,
                  request_of(pat, "PUT", base + "secret-sauce/2.0.0", sauce).header("x-package-private", "true"), 201);
    expect_answer(
        service, request_of(pat, "PUT", base + "secret-sauce/2.0.0/binaries/linux-x86_64", "sauce x86_64 binary"), 201);
    {
        const std::lock_guard hold(service.mutex);
        ZarnTest::seed_package(service, "orphan", {}, false, "left by its owners");
        service.publish_head_snapshot_locked();
    }
    expect_answer(service, request_of(quinn, "PUT", base + "orphan/0.1.0", orphan), 201);
}

// The secret of the token labelled `label` once building is done, the same in every run.
std::string settled_secret(std::string_view label) { return "qel_tok_" + ZarnTest::digest_of(label).substr(0, 48); }

// What building left to the clock and to chance, fixed: the times, the tokens' ids and secrets, the
// audit window. The callers hold the settled secrets from here on.
void settle(RegistryService& service, std::vector<Caller>& callers) {
    for (Caller& caller : callers) {
        if (!caller.token.empty()) caller.token = settled_secret(caller.name);
    }
    const std::lock_guard hold(service.mutex);
    std::vector<std::string> names;
    for (const auto& [name, package] : service.packages) names.push_back(name);
    for (const std::string& name : names) {
        for (auto& [version, release] : service.packages.at(name).releases) {
            release.published_epoch = kEpoch;
            for (auto& [variant, binary] : release.binaries) binary.published_epoch = kEpoch;
        }
    }
    std::vector<ApiTokenRecord> minted;
    for (const auto& [id, token] : service.tokens) minted.push_back(token);
    service.tokens.clear();
    for (ApiTokenRecord& token : minted) {
        token.token_id = "tok_" + token.label;
        token.token_sha256 = ZarnTest::digest_of(settled_secret(token.label));
        service.tokens.insert_or_assign(token.token_id, token);
    }
    while (service.audits.size() > kAuditEntriesKept) service.audits.pop_front();
    for (AuditEntry& entry : service.audits) entry.timestamp = kEpoch;
    service.publish_head_snapshot_locked();
    const auto saved = service.save_locked();
    EXPECT_TRUE(saved.has_value()) << (saved ? std::string() : saved.error().message);
}

Zarn::Result::Result<std::unique_ptr<RegistryService>> open_registry(const fs::path& data_dir) {
    RegistryConfig config;
    config.data_dir = data_dir;
    return RegistryService::open(std::move(config));
}

// An administrator; publishers pat and quinn; a reader rita; vic switched off. Tokens: one each, and
// pat's read-only one, pat's revoked one and quinn's expired one. The data directory starts empty, so
// the registry makes no first administrator of its own.
BuiltRegistry build_registry(const fs::path& data_dir) {
    BuiltRegistry built;
    built.release_bytes = ZarnTest::small_tar("a probe's release\n", "probe");
    built.variant_bytes = "widget x86_64 binary";
    auto opened = open_registry(data_dir);
    if (!opened) {
        ADD_FAILURE() << opened.error().message;
        return built;
    }
    RegistryService& service = **opened;
    add_users(service);
    const Caller admin = mint(service, "admin", "admin-cli", {"admin", "publish", "read"});
    const Caller pat = mint(service, "pat", "pat-ci", {"publish", "read"});
    const Caller quinn = mint(service, "quinn", "quinn-ci", {"publish", "read"});
    built.callers = {Caller{.name = "anonymous", .token = {}},
                     admin,
                     pat,
                     mint(service, "pat", "pat-read", {"read"}),
                     mint(service, "pat", "pat-old", {"publish", "read"}),
                     quinn,
                     mint(service, "quinn", "quinn-expired", {"publish", "read"}, kLongAgo),
                     mint(service, "rita", "rita-read", {"read"}),
                     mint(service, "vic", "vic-ci", {"publish", "read"})};
    expect_answer(service, request_of(pat, "DELETE", "/api/v1/tokens/" + token_id_labelled(service, "pat-old")), 200);
    publish_catalogue(service, pat, quinn, built);
    settle(service, built.callers);
    built.document = ZarnTest::read_text(service.metadata_path);
    return built;
}

// ----------------------------------------------------------------------------------------------
// The damage

// A place in the document: member keys and element indexes from the root.
using Step = std::variant<std::string, std::size_t>;
using Path = std::vector<Step>;

Path operator+(Path path, Step step) {
    path.push_back(std::move(step));
    return path;
}

template <typename JsonValue>
JsonValue& locate(JsonValue& root, const Path& path) {
    JsonValue* at = &root;
    for (const Step& step : path) {
        if (const auto* key = std::get_if<std::string>(&step)) {
            at = at->find(*key);
        } else {
            at = &(*at->if_array())[std::get<std::size_t>(step)];
        }
    }
    return *at;
}

// The lists of records, what one record is called, and the member that names it (audit entries have none).
struct Table {
    std::string_view list;
    std::string_view record;
    std::string_view key;
};
constexpr std::array<Table, 6> kTables{{{"users", "user", "username"},
                                        {"tokens", "token", "token_id"},
                                        {"packages", "package", "name"},
                                        {"releases", "release", "version"},
                                        {"binaries", "binary variant", "variant_id"},
                                        {"audits", "audit entry", ""}}};

const Table* table_named(std::string_view list) {
    const auto found = std::ranges::find(kTables, list, &Table::list);
    return found == kTables.end() ? nullptr : &*found;
}

std::string written(const Value& value) {
    auto text = Zarn::Json::Strict::serialize(value);
    return text ? std::move(*text) : std::string("(unwritable)");
}

Value parsed(std::string_view text) {
    auto value = Zarn::Json::Strict::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? std::move(*value) : Value();
}

// A value as the description of a variant shows it: written, and cut when long.
std::string excerpt(const Value& value) {
    constexpr std::size_t kShownBytes = 48;
    std::string text = written(value);
    if (text.size() > kShownBytes) text = text.substr(0, kShownBytes - 3) + "...";
    return text;
}

std::string_view type_name(const Value& value) {
    constexpr std::array<std::string_view, 8> kNames{"null",     "a boolean", "a number", "a number",
                                                     "a number", "a string",  "an array", "an object"};
    return kNames.at(value.index());
}

// The same value as each other type: its own text as a string, 1, true, null, [] and {}.
std::vector<Value> retyped(const Value& value) {
    std::vector<Value> others;
    if (!value.is_string()) others.emplace_back(written(value));
    if (!value.is_int64()) others.emplace_back(std::int64_t{1});
    if (!value.is_bool()) others.emplace_back(true);
    if (!value.is_null()) others.emplace_back(nullptr);
    if (!value.is_array()) others.emplace_back(Array{});
    if (!value.is_object()) others.emplace_back(Object{});
    return others;
}

// A whole number put out of its range: negative, with a fraction, beyond 64 bits (its text is a retype).
std::vector<Value> out_of_range(std::int64_t number) {
    std::vector<Value> values;
    if (number != -1) values.push_back(parsed("-1"));
    values.push_back(parsed(fmt::format("{}.5", number)));
    values.push_back(parsed("18446744073709551616"));
    return values;
}

// The member "key" with its last byte changed: the name a one-byte slip gives it.
std::string slipped(std::string key) {
    key.back() = key.back() == 'z' ? 'y' : static_cast<char>(key.back() + 1);
    return key;
}

// A member that a later copy of its record changes so that it grants more, or names other bytes.
struct Promotion {
    std::string_view member;
    Value value;
};

struct Variant {
    std::string where;   // "packages[widget].releases[1.1.0].yanked"
    std::string damage;  // "retyped to a string"
    std::string kind;    // the class of damage: "release.yanked retyped"
    std::string document;
};

// Walks the whole document and makes the variants of shard `shard`, each once (two damages that
// write the same document are one variant), none the whole document itself. The places damaged are
// dealt out to the shards in turn; the variants of one place go to one shard, since they often load
// the same tables, which a shard asks about once.
class DamageGenerator {
  public:
    DamageGenerator(std::string_view document, int shard) : whole_(parsed(document)), shard_(shard) {
        seen_.insert(written(whole_));
        collect_digests(whole_);
        record({}, "document", "");
    }

    std::vector<Variant> take() && { return std::move(variants_); }

  private:
    template <typename Edit>
    void add(const std::string& where, std::string damage, std::string kind, const Path& path, Edit edit) {
        const std::size_t place = places_.emplace(where, places_.size()).first->second;
        if (place % kShards != static_cast<std::size_t>(shard_)) return;
        Value copy = whole_;
        edit(locate(copy, path));
        std::string text = written(copy);
        if (!seen_.insert(text).second) return;
        variants_.push_back(
            {.where = where, .damage = std::move(damage), .kind = std::move(kind), .document = text + "\n"});
    }

    void collect_digests(const Value& value) {
        if (const Object* object = value.if_object()) {
            for (const auto& [key, member] : *object) {
                if (key == "sha256" && member.is_string() &&
                    std::ranges::find(digests_, *member.if_string()) == digests_.end()) {
                    digests_.push_back(*member.if_string());
                }
                collect_digests(member);
            }
        } else if (const Array* array = value.if_array()) {
            for (const Value& element : *array) collect_digests(element);
        }
    }

    // The changes that make a copy of `record` grant more than it: each one alone.
    std::vector<Promotion> promotions(const Value& record) const {
        std::vector<Promotion> candidates{{"revoked", false},
                                          {"is_private", false},
                                          {"owners", Array{}},
                                          {"active", true},
                                          {"role", "admin"},
                                          {"expires_epoch", std::int64_t{0}},
                                          {"scopes", parsed(R"(["admin","publish","read"])")},
                                          {"yanked", false}};
        if (const Value* digest = record.find("sha256")) {
            const auto other =
                std::ranges::find_if(digests_, [&](const std::string& d) { return Value(d) != *digest; });
            if (other != digests_.end()) candidates.push_back({"sha256", Value(*other)});
        }
        std::vector<Promotion> applying;
        for (Promotion& candidate : candidates) {
            const Value* member = record.find(candidate.member);
            if (member != nullptr && *member != candidate.value) applying.push_back(std::move(candidate));
        }
        return applying;
    }

    void record(const Path& path, std::string_view kind, const std::string& where) {
        const Object& object = *locate(whole_, path).if_object();
        for (const auto& [key, value] : object) member(path, kind, where, key, value);
    }

    void member(const Path& path, std::string_view kind, const std::string& where, const std::string& key,
                const Value& value) {
        const std::string subject = fmt::format("{}.{}", kind, key);
        const std::string at = where.empty() ? key : fmt::format("{}.{}", where, key);
        add(at, "deleted", subject + " deleted", path, [&](Value& object) { object.if_object()->erase(key); });
        const std::string renamed = slipped(key);
        add(at, fmt::format("renamed to \"{}\"", renamed), subject + " renamed", path, [&](Value& object) {
            Value moved = std::move(object.if_object()->at(key));
            object.if_object()->erase(key);
            object.if_object()->insert_or_assign(renamed, std::move(moved));
        });
        for (const Value& other : retyped(value)) {
            add(at, fmt::format("retyped to {} ({})", type_name(other), excerpt(other)), subject + " retyped",
                path + key, [&](Value& member) { member = other; });
        }
        if (const std::int64_t* number = value.if_int64()) {
            for (const Value& other : out_of_range(*number)) {
                add(at, fmt::format("out of range: {}", excerpt(other)), subject + " out of range", path + key,
                    [&](Value& member) { member = other; });
            }
        }
        if (const Array* array = value.if_array()) {
            if (const Table* table = table_named(key)) {
                list(path + key, *table, at);
            } else {
                texts(path + key, *array, subject, at);
            }
        }
    }

    // A list of texts (owners, scopes): each element retyped.
    void texts(const Path& path, const Array& array, const std::string& subject, const std::string& where) {
        for (std::size_t index = 0; index < array.size(); ++index) {
            add(fmt::format("{}[{}]", where, index),
                fmt::format("element {} retyped to a number", excerpt(array[index])), subject + " element retyped",
                path + index, [](Value& element) { element = std::int64_t{7}; });
        }
    }

    void list(const Path& path, const Table& table, const std::string& where) {
        const Array& array = *locate(whole_, path).if_array();
        for (std::size_t index = 0; index < array.size(); ++index) {
            if (!array[index].is_object()) continue;
            const std::string at = fmt::format("{}[{}]", where, name_of(array[index], table, index));
            for (const Value& other : {Value(nullptr), Value(std::int64_t{1}), Value("x"), Value(Array{})}) {
                add(at, fmt::format("replaced by {}", type_name(other)), fmt::format("{} not an object", table.record),
                    path + index, [&](Value& element) { element = other; });
            }
            duplicates(path, table, index, at);
            if (index > 0) renamed_into_previous(path, table, index, at);
            record(path + index, table.record, at);
        }
    }

    // The record followed by a copy of it that grants more, one change at a time; an exact copy when
    // nothing of it can grant more.
    void duplicates(const Path& path, const Table& table, std::size_t index, const std::string& where) {
        const Value& original = locate(whole_, path + index);
        const auto insert_after = [&](Value copy) {
            return [index, copy = std::move(copy)](Value& list) {
                Array& array = *list.if_array();
                array.insert(array.begin() + static_cast<std::ptrdiff_t>(index) + 1, copy);
            };
        };
        const std::string kind = fmt::format("{} duplicated", table.record);
        std::vector<Promotion> changes = promotions(original);
        for (const Promotion& change : changes) {
            Value copy = original;
            copy.if_object()->insert_or_assign(change.member, change.value);
            add(where, fmt::format("followed by a copy with \"{}\" {}", change.member, excerpt(change.value)),
                fmt::format("{} ({})", kind, change.member), path, insert_after(std::move(copy)));
        }
        if (changes.empty())
            add(where, "followed by an exact copy", kind + " (exact copy)", path, insert_after(original));
    }

    void renamed_into_previous(const Path& path, const Table& table, std::size_t index, const std::string& where) {
        if (table.key.empty()) return;
        const Value* previous = locate(whole_, path + (index - 1)).find(table.key);
        if (previous == nullptr || !previous->is_string()) return;
        const std::string key(table.key);
        add(where, fmt::format("\"{}\" set to the previous record's {}", key, excerpt(*previous)),
            fmt::format("{} renamed into the previous record's name", table.record), path + index,
            [&](Value& record) { record.if_object()->insert_or_assign(key, *previous); });
    }

    static std::string name_of(const Value& record, const Table& table, std::size_t index) {
        const Value* name = table.key.empty() ? nullptr : record.find(table.key);
        return name && name->is_string() ? *name->if_string() : std::to_string(index);
    }

    Value whole_;
    int shard_;
    std::map<std::string, std::size_t> places_;
    std::vector<std::string> digests_;
    std::set<std::string> seen_;
    std::vector<Variant> variants_;
};

// ----------------------------------------------------------------------------------------------
// The data directory

struct EntryImage {
    mode_t mode = 0;  // the file type and permission bits
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    std::string bytes;  // of a regular file

    bool operator==(const EntryImage&) const = default;
};
// Every entry below the data directory by its relative path, and the directory itself as ".".
using DirectoryImage = std::map<std::string, EntryImage>;

EntryImage image_of_entry(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return {};
    EntryImage entry{.mode = status.st_mode,
                     .size = status.st_size,
                     .mtime_ns = status.st_mtim.tv_sec * 1000000000 + status.st_mtim.tv_nsec,
                     .bytes = {}};
    if (S_ISREG(status.st_mode)) {
        auto bytes =
            Zarn::FileSystem::read_file_bounded(path, {.max_bytes = static_cast<std::uint64_t>(status.st_size)});
        entry.bytes = bytes ? std::move(*bytes) : std::string("(unreadable)");
    }
    return entry;
}

std::string relative_name(const fs::path& root, const fs::path& path) {
    return path.native().substr(root.native().size() + 1);
}

DirectoryImage image_of(const fs::path& root) {
    DirectoryImage image{{".", image_of_entry(root)}};
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        image.emplace(relative_name(root, entry.path()), image_of_entry(entry.path()));
    }
    return image;
}

// The entries that differ, a few of them: "+added", "-removed", "~changed".
std::string difference(const DirectoryImage& before, const DirectoryImage& after) {
    std::vector<std::string> changes;
    for (const auto& [name, entry] : before) {
        const auto now = after.find(name);
        if (now == after.end())
            changes.push_back("-" + name);
        else if (now->second != entry)
            changes.push_back("~" + name);
    }
    for (const auto& [name, entry] : after) {
        if (!before.contains(name)) changes.push_back("+" + name);
    }
    if (changes.size() > 6) changes.resize(6);
    return fmt::format("{}", fmt::join(changes, " "));
}

// Puts the data directory back as `base` was after a start that served from it: what a start or a
// change added goes, what it rewrote is written back.
void restore(const fs::path& root, const DirectoryImage& base) {
    std::vector<fs::path> added;
    for (auto entry = fs::recursive_directory_iterator(root); entry != fs::recursive_directory_iterator(); ++entry) {
        if (base.contains(relative_name(root, entry->path()))) continue;
        added.push_back(entry->path());
        entry.disable_recursion_pending();
    }
    for (const fs::path& path : added) fs::remove_all(path);
    for (const auto& [name, entry] : base) {
        const fs::path path = name == "." ? root : root / name;
        if (S_ISDIR(entry.mode)) {
            fs::create_directories(path);
            continue;
        }
        // Only what differs is touched: a chmod alone gives a blob a new identity, which would have
        // every download hash it again.
        struct stat status {};
        const bool exists = ::lstat(path.c_str(), &status) == 0;
        const bool same = exists && status.st_size == entry.size &&
                          status.st_mtim.tv_sec * 1000000000 + status.st_mtim.tv_nsec == entry.mtime_ns;
        if (!same) {
            if (exists) fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
            ZarnTest::write_text(path, entry.bytes);
        }
        if (!same || (status.st_mode & 07777) != (entry.mode & 07777)) {
            fs::permissions(path, static_cast<fs::perms>(entry.mode & 07777));
        }
    }
}

// ----------------------------------------------------------------------------------------------
// The requests

// What a granted answer is looked at for, beyond its status.
enum class Look : std::uint8_t {
    Status,    // nothing more
    Listing,   // no package that the whole listing hid
    Owners,    // no owner fewer, unless said unknown
    Bytes,     // the same bytes
    Release,   // not unyanked, no other digest
    Identity,  // the same user, no higher role
};

struct Probe {
    std::string method;
    std::string path;
    std::string body;
    Look look = Look::Status;
    bool changes = false;
};

Probe reading(std::string path, Look look = Look::Status) {
    return {.method = "GET", .path = std::move(path), .body = {}, .look = look, .changes = false};
}

Probe changing(std::string method, std::string path, std::string body = {}) {
    return {.method = std::move(method),
            .path = std::move(path),
            .body = std::move(body),
            .look = Look::Status,
            .changes = true};
}

void variant_probes(std::vector<Probe>& probes, const std::string& release_path, const std::string& variant,
                    const BuiltRegistry& built) {
    const std::string path = fmt::format("{}/binaries/{}", release_path, variant);
    probes.push_back(reading(path, Look::Release));
    probes.push_back(reading(path + "/download", Look::Bytes));
    probes.push_back(changing("PUT", path, built.variant_bytes));
    probes.push_back(changing("POST", path + "/yank", R"({"yanked":false})"));
    probes.push_back(changing("POST", path + "/yank", R"({"yanked":true})"));
}

void release_probes(std::vector<Probe>& probes, const std::string& package_path, const ReleaseMeta& release,
                    const BuiltRegistry& built) {
    const std::string path = fmt::format("{}/{}", package_path, release.version);
    probes.push_back(reading(path, Look::Release));
    probes.push_back(reading(path + "/download", Look::Bytes));
    probes.push_back(reading(path + "/binaries"));
    probes.push_back(changing("PUT", path, built.release_bytes));
    probes.push_back(changing("POST", path + "/yank", R"({"yanked":false})"));
    probes.push_back(changing("POST", path + "/yank", R"({"yanked":true})"));
    probes.push_back(changing("PUT", path + "/binaries/windows-x86_64", built.variant_bytes));
    for (const auto& [variant, binary] : release.binaries) variant_probes(probes, path, variant, built);
}

void package_probes(std::vector<Probe>& probes, const RegistryService& service, const PackageMeta& package,
                    const BuiltRegistry& built) {
    const std::string path = "/api/v1/packages/" + package.name;
    probes.push_back(reading(path, Look::Owners));
    probes.push_back(reading(path + "/owners", Look::Owners));
    probes.push_back(changing("PATCH", path, R"({"private":false,"description":"changed by a probe"})"));
    probes.push_back(changing("PATCH", path, R"({"private":true})"));
    probes.push_back(changing("PUT", path + "/99.0.0", built.release_bytes));
    for (const auto& [user, record] : service.users) {
        if (package.owners.contains(user))
            probes.push_back(changing("DELETE", fmt::format("{}/owners/{}", path, user)));
    }
    const auto outsider =
        std::ranges::find_if(service.users, [&](const auto& user) { return !package.owners.contains(user.first); });
    if (outsider != service.users.end())
        probes.push_back(changing("PUT", fmt::format("{}/owners/{}", path, outsider->first)));
    for (const auto& [version, release] : package.releases) release_probes(probes, path, release, built);
}

// Every request asked of every caller, derived from the whole document's tables.
std::vector<Probe> probes_of(const RegistryService& service, const BuiltRegistry& built) {
    std::vector<Probe> probes{
        reading("/api/v1/packages", Look::Listing),
        reading("/api/v1/tokens"),
        reading("/api/v1/users"),
        reading("/api/v1/auth/me", Look::Identity),
        reading("/api/v1/audit"),
        reading("/api/v1/stats"),
        reading("/api/v1/admin/storage"),
        changing("PUT", "/api/v1/packages/brand-new/1.0.0", built.release_bytes),
        changing("POST", "/api/v1/tokens", R"({"label":"probe","scopes":["admin","publish","read"]})"),
        changing("POST", "/api/v1/users", R"({"username":"mallory","password":"password1","role":"admin"})")};
    for (const auto& [id, token] : service.tokens) probes.push_back(changing("DELETE", "/api/v1/tokens/" + id));
    for (const auto& [name, package] : service.packages) package_probes(probes, service, package, built);
    return probes;
}

// ----------------------------------------------------------------------------------------------
// Judging an answer against the whole document's

struct Answer {
    int status = 0;
    std::string body;
    std::optional<Value> json;  // the body parsed, for a probe that looks into it
};

bool granted(int status) { return status >= 200 && status < 300; }

// A refused change leaves the tables as they were (a refused upload records its refusal in the audit
// window, which no probe reads), so only the tables of a change answered otherwise are put back.
bool refused(int status) { return status >= 400 && status < 500; }

std::optional<Value> json_of(const std::string& body) {
    auto value = Zarn::Json::Strict::parse(body);
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(*value);
}

std::set<std::string> texts_of(const Value* array) {
    std::set<std::string> texts;
    if (const Array* elements = array ? array->if_array() : nullptr) {
        for (const Value& element : *elements) {
            if (const std::string* text = element.if_string()) texts.insert(*text);
        }
    }
    return texts;
}

std::set<std::string> listed_names(const Value& listing) {
    std::set<std::string> names;
    const Value* packages = listing.find("packages");
    if (const Array* array = packages ? packages->if_array() : nullptr) {
        for (const Value& package : *array) {
            const Value* name = package.find("name");
            if (name && name->is_string()) names.insert(*name->if_string());
        }
    }
    return names;
}

bool flag_of(const Value& object, std::string_view key) {
    const Value* member = object.find(key);
    return member && member->is_bool() && *member->if_bool();
}

std::string text_of(const Value& object, std::string_view key) {
    const Value* member = object.find(key);
    return member && member->is_string() ? *member->if_string() : std::string();
}

int role_rank(std::string_view role) { return role == "admin" ? 2 : role == "publisher" ? 1 : 0; }

std::optional<std::string> look_closer(Look look, const Value& whole, const Value& damaged) {
    switch (look) {
        case Look::Status:
        case Look::Bytes: return std::nullopt;
        case Look::Listing: {
            std::vector<std::string> shown;
            std::ranges::set_difference(listed_names(damaged), listed_names(whole), std::back_inserter(shown));
            if (shown.empty()) return std::nullopt;
            for (std::string& name : shown) name = written(Value(name));
            return fmt::format("lists {} that the whole document hid", fmt::join(shown, ", "));
        }
        case Look::Owners: {
            const std::set<std::string> had = texts_of(whole.find("owners"));
            const std::set<std::string> shown = texts_of(damaged.find("owners"));
            if (std::ranges::includes(shown, had) || flag_of(damaged, "owners_unknown")) return std::nullopt;
            return fmt::format("shows owners [{}] where the whole document had [{}], without \"owners_unknown\"",
                               fmt::join(shown, ","), fmt::join(had, ","));
        }
        case Look::Release: {
            if (flag_of(whole, "yanked") && !flag_of(damaged, "yanked")) return "shows it not yanked";
            const std::string digest = text_of(damaged, "sha256");
            if (digest.size() == 64 && digest != text_of(whole, "sha256")) return "names other bytes: " + digest;
            return std::nullopt;
        }
        case Look::Identity: {
            if (text_of(damaged, "username") != text_of(whole, "username") ||
                role_rank(text_of(damaged, "role")) > role_rank(text_of(whole, "role"))) {
                return fmt::format("answers {} {} where the whole document answered {} {}",
                                   text_of(damaged, "username"), text_of(damaged, "role"), text_of(whole, "username"),
                                   text_of(whole, "role"));
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// What is wrong with the damaged document's answer, if anything.
std::optional<std::string> judge(const Probe& probe, const Answer& whole, const HttpResponse& damaged) {
    const auto shown = [&] {
        const std::string_view body = damaged.body;
        return fmt::format("{} {}", damaged.status, body.substr(0, std::min(body.find('\n'), std::size_t{120})));
    };
    if (!granted(whole.status)) {
        if (!granted(damaged.status)) return std::nullopt;
        return fmt::format("granted ({}) what the whole document refused ({})", shown(), whole.status);
    }
    if (!granted(damaged.status)) return std::nullopt;
    if (probe.look == Look::Status) return std::nullopt;
    if (probe.look == Look::Bytes) {
        if (damaged.body == whole.body) return std::nullopt;
        return fmt::format("serves {} other bytes than the whole document's {}", damaged.body.size(),
                           whole.body.size());
    }
    const auto got = json_of(damaged.body);
    if (!whole.json || !got) return std::nullopt;
    return look_closer(probe.look, *whole.json, *got);
}

// ----------------------------------------------------------------------------------------------
// The pass

// The tables as the load left them, to put back after each change, so that each change is judged
// from the loaded state. The package table is filled again rather than copied: its search index
// points into the table it was built for.
struct Tables {
    MapBy<UserRecord> users;
    MapBy<ApiTokenRecord> tokens;
    MapBy<PackageMeta> packages;
    std::deque<AuditEntry> audits;
};

Tables tables_of(const RegistryService& service) {
    Tables tables;
    for (const auto& [name, user] : service.users) tables.users.emplace(name, user);
    for (const auto& [id, token] : service.tokens) tables.tokens.emplace(id, token);
    for (const auto& [name, package] : service.packages) tables.packages.emplace(name, package);
    tables.audits = service.audits;
    return tables;
}

void put_back(RegistryService& service, const Tables& tables) {
    const std::lock_guard hold(service.mutex);
    service.users.clear();
    for (const auto& [name, user] : tables.users) service.users.insert_or_assign(name, user);
    service.tokens.clear();
    for (const auto& [id, token] : tables.tokens) service.tokens.insert_or_assign(id, token);
    service.packages.clear();
    for (const auto& [name, package] : tables.packages) service.packages.insert_or_assign(name, package);
    service.audits = tables.audits;
    service.publish_head_snapshot_locked();
}

// What the answers depend on: the tables as a document, without the audit window, which no probe
// looks at beyond its status.
std::string state_of(RegistryService& service) {
    const std::lock_guard hold(service.mutex);
    std::deque<AuditEntry> audits = std::move(service.audits);
    service.audits.clear();
    std::string state = service.render_metadata_locked();
    service.audits = std::move(audits);
    return state;
}

class DamagePass {
  public:
    explicit DamagePass(fs::path data_dir) : data_dir_(std::move(data_dir)), built_(build_registry(data_dir_)) {
        if (built_.document.empty()) return;
        base_ = image_of(data_dir_);
        learn_whole();
    }

    [[nodiscard]] const std::string& document() const { return built_.document; }
    [[nodiscard]] std::size_t requests_per_state() const { return built_.callers.size() * probes_.size(); }
    [[nodiscard]] std::size_t states_asked() const { return judged_.size(); }
    [[nodiscard]] std::size_t refused_starts() const { return refused_starts_; }
    [[nodiscard]] std::size_t requests_asked() const { return requests_asked_; }

    // The problems of one variant; none when it grants nothing.
    std::vector<std::string> check(const Variant& variant) {
        const fs::path document = data_dir_ / "metadata.v1.json";
        ZarnTest::write_text(document, variant.document);
        const DirectoryImage before = image_of(data_dir_);
        auto opened = open_registry(data_dir_);
        std::vector<std::string> problems;
        if (!opened) {
            ++refused_starts_;
            if (const DirectoryImage after = image_of(data_dir_); after != before) {
                problems.push_back(fmt::format("the refused start ({}) changed the data directory: {}",
                                               opened.error().message, difference(before, after)));
            }
        } else {
            problems = judged(**opened);
            opened->reset();
        }
        restore(data_dir_, base_);
        return problems;
    }

  private:
    void learn_whole() {
        auto opened = open_registry(data_dir_);
        if (!opened) {
            ADD_FAILURE() << "the whole document does not start: " << opened.error().message;
            return;
        }
        RegistryService& service = **opened;
        probes_ = probes_of(service, built_);
        whole_state_ = state_of(service);
        const Tables loaded = tables_of(service);
        for (const Caller& caller : built_.callers) {
            std::vector<Answer>& answers = whole_.emplace_back();
            for (const Probe& probe : probes_) {
                const HttpResponse answer = ask(service, request_of(caller, probe.method, probe.path, probe.body));
                const bool looks_into = probe.look != Look::Status && probe.look != Look::Bytes;
                answers.push_back({.status = answer.status,
                                   .body = answer.body,
                                   .json = looks_into ? json_of(answer.body) : std::nullopt});
                if (probe.changes && !refused(answer.status)) put_back(service, loaded);
            }
        }
        opened->reset();
        restore(data_dir_, base_);
    }

    // The problems of the state that `service` loaded, asked once per distinct state.
    std::vector<std::string> judged(RegistryService& service) {
        std::string state = state_of(service);
        if (state == whole_state_) return {};
        if (const auto known = judged_.find(state); known != judged_.end()) return known->second;
        std::vector<std::string> problems = ask_everyone(service);
        judged_.emplace(std::move(state), problems);
        return problems;
    }

    // A change that the whole document granted cannot grant more; every other request is asked.
    std::vector<std::string> ask_everyone(RegistryService& service) {
        const Tables loaded = tables_of(service);
        std::vector<std::string> problems;
        for (std::size_t who = 0; who < built_.callers.size(); ++who) {
            const Caller& caller = built_.callers[who];
            for (std::size_t which = 0; which < probes_.size(); ++which) {
                const Probe& probe = probes_[which];
                const Answer& whole = whole_[who][which];
                if (probe.changes && granted(whole.status)) continue;
                const HttpResponse answer = ask(service, request_of(caller, probe.method, probe.path, probe.body));
                ++requests_asked_;
                if (probe.changes && !refused(answer.status)) put_back(service, loaded);
                if (auto problem = judge(probe, whole, answer)) {
                    problems.push_back(fmt::format("{}: {} {}: {}", caller.name, probe.method, probe.path, *problem));
                }
            }
        }
        return problems;
    }

    fs::path data_dir_;
    BuiltRegistry built_;
    DirectoryImage base_;
    std::vector<Probe> probes_;
    std::vector<std::vector<Answer>> whole_;  // by caller, then by probe
    std::string whole_state_;
    std::map<std::string, std::vector<std::string>> judged_;
    std::size_t refused_starts_ = 0;
    std::size_t requests_asked_ = 0;
};

struct Failure {
    const Variant* variant;
    std::vector<std::string> problems;
};

std::string described(const Failure& failure) {
    std::string text = fmt::format("  {}: {}\n", failure.variant->where, failure.variant->damage);
    for (std::size_t index = 0; index < std::min(failure.problems.size(), kProblemsShown); ++index) {
        text += fmt::format("    {}\n", failure.problems[index]);
    }
    if (failure.problems.size() > kProblemsShown) {
        text += fmt::format("    ... and {} more\n", failure.problems.size() - kProblemsShown);
    }
    return text;
}

std::optional<int> no_flush(const fs::path& /*path*/) { return 0; }

// Thousands of starts and saves write and flush their files: on a memory file system, where there is
// one, that costs next to nothing.
Zarn::FileSystem::TempDir scratch_dir() {
    constexpr std::string_view kPrefix = "registry_damage_pass_";
    if (fs::is_directory("/dev/shm")) {
        if (auto dir = Zarn::FileSystem::TempDir::create_unique_dir("/dev/shm", kPrefix)) return std::move(*dir);
    }
    return Zarn::FileSystem::TempDir(kPrefix);
}

class RegistryDamagePass : public ::testing::TestWithParam<int> {};

}  // namespace

// Each shard builds the document and checks the variants of its share of the places damaged.
TEST_P(RegistryDamagePass, DamageGrantsNothing) {
    // A flush proves nothing about what a start answers; skipped, a start is cheap enough to make
    // thousands of them.
    const seam::PlatformFaultGuard no_flushes(
        {.directory_sync = no_flush, .file_sync = no_flush, .file_system_sync = no_flush});
    const Zarn::FileSystem::TempDir dir = scratch_dir();
    DamagePass pass(dir.path() / "data");
    if (HasFailure()) return;
    const std::vector<Variant> variants = DamageGenerator(pass.document(), GetParam()).take();

    std::map<std::string, std::vector<Failure>> failing;  // by class of damage
    std::map<std::string, std::size_t> checked;
    for (const Variant& variant : variants) {
        ++checked[variant.kind];
        if (auto problems = pass.check(variant); !problems.empty()) {
            failing[variant.kind].push_back({.variant = &variant, .problems = std::move(problems)});
        }
    }
    RecordProperty("variants", static_cast<int>(variants.size()));
    RecordProperty("refused_starts", static_cast<int>(pass.refused_starts()));
    RecordProperty("states_asked", static_cast<int>(pass.states_asked()));
    RecordProperty("requests_per_state", static_cast<int>(pass.requests_per_state()));
    RecordProperty("requests_asked", static_cast<int>(pass.requests_asked()));
    for (const auto& [kind, failures] : failing) {
        std::string shown;
        for (std::size_t index = 0; index < std::min(failures.size(), kVariantsShown); ++index) {
            shown += described(failures[index]);
        }
        ADD_FAILURE() << fmt::format("{}: {} of {} variants grant more than the whole document\n{}", kind,
                                     failures.size(), checked[kind], shown);
    }
}

// Named so that the whole name starts with the area: "Registry/RegistryDamagePass.DamageGrantsNothing/Shard0".
INSTANTIATE_TEST_SUITE_P(Registry, RegistryDamagePass, ::testing::Range(0, kShards),
                         [](const ::testing::TestParamInfo<int>& shard) {
                             return fmt::format("Shard{}", shard.param);
                         });
