// The metadata document: exact bytes written, the lenient loader, refused saves, the audit log.
#include <gtest/gtest.h>

#include "Registry/Credentials.hpp"
#include "support/CapturedLog.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Build/Util/SafeText.hpp"
#include "Zarn/System/TempDir.hpp"
#include "support/ScratchFiles.hpp"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>

using namespace Zarn::Build::Registry;

namespace {

using ZarnTest::read_text;
using ZarnTest::write_text;

// The one-letter salt and hash keep the expected documents short. Nothing sets `active`, so it
// keeps its default, which the writer test below shows as `"active":true`.
UserRecord user_named(std::string name, Role role = Role::Reader) {
    UserRecord user;
    user.username = std::move(name);
    user.role = role;
    user.salt = "s";
    user.password_hash = "h";
    return user;
}

// Each test gets its own directory and a registry opened on it, then works on the service's
// members directly. Tests that need a restart reset `service`, change the files in `dir` and open
// again.
class RegistryMetadata : public ::testing::Test {
  protected:
    // Must stay declared before `service`: members are initialised in declaration order, and
    // `open_service` reads this path while `service` is being initialised. Destruction runs in
    // reverse, so the service goes before its directory does.
    Zarn::FileSystem::TempDir dir{"registry_meta_"};
    std::unique_ptr<RegistryService> service = open_service();

    // Opens a registry on whatever `dir` holds at that moment: nothing on the first call, or the
    // files that a test wrote before calling it again to play a restart.
    std::unique_ptr<RegistryService> open_service() {
        RegistryConfig config;
        config.data_dir = dir.path();
        auto opened = RegistryService::open(std::move(config));
        EXPECT_TRUE(opened.has_value()) << opened.error().message;
        return std::move(*opened);
    }

    // Saves under the lock and returns the bytes read back from the file, not a rendering in
    // memory, so comparisons cover what reached the disk.
    std::string save() {
        std::lock_guard hold(service->mutex);
        auto saved = service->save_locked();
        EXPECT_TRUE(saved.has_value()) << saved.error().message;
        return read_text(service->metadata_path);
    }

    // Replaces the file on disk first, then loads it into the running service under the lock. The
    // result is handed back unchecked because many tests expect a refusal and look into its error.
    // The file keeps the new text even when the load refuses it; only the state in memory can be
    // expected to stay.
    Zarn::Result::Result<void> load(std::string_view document) {
        write_text(service->metadata_path, document);
        std::lock_guard hold(service->mutex);
        return service->load_locked();
    }
};

}  // namespace

TEST_F(RegistryMetadata, EmptyRegistryIsSeventyBytes) {
    // Nothing was saved by the test, so the document read here was already written by opening a
    // registry on an empty directory.
    const std::string document = read_text(service->metadata_path);
    EXPECT_EQ(document, "{\"schema_version\":1,\"users\":[],\"tokens\":[],\"packages\":[],\"audits\":[]}\n");
    // The 70 bytes include the closing newline. The limit test further down relies on this number
    // when it sets a limit of 69.
    EXPECT_EQ(document.size(), 70u);
}

TEST_F(RegistryMetadata, WriterGoldenBytes) {
    // The owners are given as bob, alice and come out as alice, bob: the document's order does not
    // depend on the order in which they were added.
    PackageMeta package;
    package.name = "zlib";
    package.description = "compression \"fast\"";
    package.owners = {"bob", "alice"};
    // This release goes into the map after 1.9.0 and yet is written before it, so the order of
    // insertion does not show in the releases either.
    ReleaseMeta newer;
    newer.version = "1.10.0";
    newer.sha256 = "aa";
    newer.size_bytes = 5;
    newer.publisher = "alice";
    newer.published_epoch = 7;
    // A release's signature is written only when there is one: 1.10.0 shows `"signature":"sig"`,
    // while 1.9.0 has no such member at all. The variant below differs, as it writes an empty
    // signature and an empty public key.
    newer.signature = "sig";
    ReleaseMeta older;
    older.version = "1.9.0";
    older.sha256 = "bb";
    older.size_bytes = 6;
    older.yanked = true;
    older.publisher = "bob";
    older.published_epoch = 0;
    // The id stands both in the record and as its key in `binaries`. The document holds variants
    // as an array of objects, so the `variant_id` member is what carries the id through a save.
    BinaryReleaseMeta binary;
    binary.variant_id = "x86";
    binary.sha256 = "cc";
    binary.size_bytes = 1;
    binary.publisher = "bob";
    binary.published_epoch = 9;
    older.binaries["x86"] = binary;
    package.releases["1.9.0"] = older;
    package.releases["1.10.0"] = newer;
    service->packages["zlib"] = package;
    // `expires_epoch` is left unset and written as 0, the value for a token without an expiry. The
    // writer puts it out even so, which lets the loader treat a missing expiry as damage.
    ApiTokenRecord token;
    token.token_id = "tok_1";
    token.username = "alice";
    token.label = "ci";
    token.token_sha256 = "dd";
    // Given as read, publish and written as publish, read, since scopes are kept in a sorted set.
    token.scopes = {"read", "publish"};
    token.revoked = true;
    service->tokens["tok_1"] = token;
    service->users["alice"] = user_named("alice", Role::Publisher);
    // The entry with timestamp 2 is added before the one with timestamp 1 and is written first:
    // audits keep the order in which they were appended and are not sorted by time. Neither has a
    // number, so no `sequence` member appears.
    service->audits.push_back(
        {.timestamp = 2, .actor = "z", .action = "b", .target = "t", .outcome = "ok", .detail = ""});
    service->audits.push_back(
        {.timestamp = 1, .actor = "a", .action = "a", .target = "t", .outcome = "ok", .detail = "d"});

    EXPECT_EQ(
        save(),
        "{\"schema_version\":1,"
        "\"users\":[{\"username\":\"alice\",\"role\":\"publisher\",\"salt\":\"s\",\"password_hash\":\"h\",\"active\":"
        "true}],"
        "\"tokens\":[{\"token_id\":\"tok_1\",\"username\":\"alice\",\"label\":\"ci\",\"token_sha256\":\"dd\","
        "\"scopes\":[\"publish\",\"read\"],\"expires_epoch\":0,\"revoked\":true}],"
        "\"packages\":[{\"name\":\"zlib\",\"description\":\"compression \\\"fast\\\"\",\"is_private\":false,"
        "\"owners\":[\"alice\",\"bob\"],\"releases\":["
        "{\"version\":\"1.10.0\",\"sha256\":\"aa\",\"size_bytes\":5,\"yanked\":false,\"publisher\":\"alice\","
        "\"published_epoch\":7,\"signature\":\"sig\",\"binaries\":[]},"
        "{\"version\":\"1.9.0\",\"sha256\":\"bb\",\"size_bytes\":6,\"yanked\":true,\"publisher\":\"bob\","
        "\"published_epoch\":0,\"binaries\":[{\"variant_id\":\"x86\",\"sha256\":\"cc\",\"size_bytes\":1,"
        "\"yanked\":false,\"signature\":\"\",\"public_key\":\"\",\"publisher\":\"bob\",\"published_epoch\":9}]}]}],"
        "\"audits\":[{\"timestamp\":2,\"actor\":\"z\",\"action\":\"b\",\"target\":\"t\",\"outcome\":\"ok\",\"detail\":"
        "\"\"},"
        "{\"timestamp\":1,\"actor\":\"a\",\"action\":\"a\",\"target\":\"t\",\"outcome\":\"ok\",\"detail\":\"d\"}]}\n");

    // What was written loads back to the same bytes.
    const std::string first = read_text(service->metadata_path);
    {
        // The lock covers this load alone. `save()` takes the same mutex itself, so the block has
        // to end before it is called.
        std::lock_guard hold(service->mutex);
        ASSERT_TRUE(service->load_locked().has_value());
    }
    // Saving again after the load must give the same bytes, which shows that neither the loader
    // nor the writer loses or reorders a member of this document.
    EXPECT_EQ(save(), first);
}

// Texts are escaped as the document has always written them (control bytes other than \n, \r and \t
// as \u00XX, "/", DEL and other characters as they are) and numbers reach both ends of their range.
TEST_F(RegistryMetadata, WriterGoldenBytesOfEscapesAndExtremeNumbers) {
    PackageMeta package;
    package.name = "p";
    package.description = std::string("a\x01\b\f\n\r\t\"\\/\x7f\xC3\xA9\xF0\x9F\x98\x80\x1F") + '\0' + "z";
    ReleaseMeta release;
    release.version = "1.0.0";
    // 18446744073709551615 does not fit a signed 64-bit number, so a writer that went through a
    // signed type would show a negative size here.
    release.size_bytes = std::numeric_limits<std::uint64_t>::max();
    // The smallest signed value has no positive counterpart, so a writer that negates before it
    // prints would overflow on it. The variant below takes the largest value, for the other end.
    release.published_epoch = std::numeric_limits<std::int64_t>::min();
    // Set without a signature, so the expected text has `public_key` but no `signature`: the two
    // members are left out independently of each other.
    release.public_key = "k";
    BinaryReleaseMeta binary;
    binary.variant_id = "v";
    binary.yanked = true;
    binary.signature = "s\n";
    binary.published_epoch = std::numeric_limits<std::int64_t>::max();
    release.binaries["v"] = binary;
    package.releases["1.0.0"] = release;
    service->packages["p"] = package;
    ApiTokenRecord token;
    token.token_id = "t";
    // The writer puts a negative expiry out as it stands. The loader takes such a value as
    // damaged, which is why this test, unlike the one before, does not load its document back.
    token.expires_epoch = -5;
    service->tokens["t"] = token;
    UserRecord user = user_named("\xE2\x82\xAC", Role::Admin);
    user.active = false;
    service->users[user.username] = user;
    service->audits.push_back(
        {.timestamp = -1, .actor = "", .action = "", .target = "", .outcome = "", .detail = "\x1B[0m"});

    EXPECT_EQ(save(),
              "{\"schema_version\":1,"
              "\"users\":[{\"username\":\"\xE2\x82\xAC\",\"role\":\"admin\",\"salt\":\"s\",\"password_hash\":\"h\","
              "\"active\":false}],"
              "\"tokens\":[{\"token_id\":\"t\",\"username\":\"\",\"label\":\"\",\"token_sha256\":\"\",\"scopes\":[],"
              "\"expires_epoch\":-5,\"revoked\":false}],"
              "\"packages\":[{\"name\":\"p\",\"description\":"
              "\"a\\u0001\\u0008\\u000c\\n\\r\\t\\\"\\\\/\x7f\xC3\xA9\xF0\x9F\x98\x80\\u001f\\u0000z\","
              "\"is_private\":false,\"owners\":[],\"releases\":["
              "{\"version\":\"1.0.0\",\"sha256\":\"\",\"size_bytes\":18446744073709551615,\"yanked\":false,"
              "\"publisher\":\"\","
              "\"published_epoch\":-9223372036854775808,\"public_key\":\"k\",\"binaries\":[{\"variant_id\":\"v\","
              "\"sha256\":\"\","
              "\"size_bytes\":0,\"yanked\":true,\"signature\":\"s\\n\",\"public_key\":\"\",\"publisher\":\"\","
              "\"published_epoch\":9223372036854775807}]}]}],"
              "\"audits\":[{\"timestamp\":-1,\"actor\":\"\",\"action\":\"\",\"target\":\"\",\"outcome\":\"\","
              "\"detail\":\"\\u001b[0m\"}]}\n");
}

// One document with many small faults that must still load. The first user is a whole, active
// administrator and has to be there: a document whose damage costs it its last active
// administrator is refused, as a later test shows. The schema version 2 does not stop the load
// either.
TEST_F(RegistryMetadata, LenientLoader) {
    ASSERT_TRUE(load(R"({"schema_version":2,"users":[
        {"username":"root","role":"admin","salt":"s","password_hash":"h","active":true},
        {"username":"a","role":"Admin"},
        {"username":"b","role":"wizard","active":false},
        {"username":"c"},
        {"username":"d","role":"publisher"},
        {"role":"admin"},
        7],
      "tokens":[
        {"token_id":"t1","expires_epoch":1.5},
        {"token_id":"t2","expires_epoch":"123"},
        {"token_id":"t3","expires_epoch":99999999999999999999},
        {"token_id":"t4"},
        {"token_id":"t5","expires_epoch":42,"scopes":["read","read",3,"admin"]}],
      "packages":[{"name":"p","releases":[{"version":"1.0.0","size_bytes":-1,"binaries":[
        {"variant_id":""},{"variant_id":"v","yanked":"yes"}]}]}],
      "audits":[{"timestamp":5,"actor":"x"},"skip"]})")
                    .has_value());
    // Role names match by exact case, so "Admin" is no known role. It falls back to reader, the
    // role that grants least, as does the made-up "wizard" below.
    EXPECT_EQ(service->users.at("a").role, Role::Reader);
    EXPECT_EQ(service->users.at("b").role, Role::Reader);
    EXPECT_FALSE(service->users.at("b").active);
    EXPECT_FALSE(service->users.at("c").active) << "every save writes \"active\": one missing was damaged";
    EXPECT_EQ(service->users.at("d").role, Role::Publisher);
    EXPECT_FALSE(service->users.contains("")) << "a user without a name is reached by none";
    // root, a, b, c and d remain; the record without a name and the bare number 7 are skipped.
    EXPECT_EQ(service->users.size(), 5u);
    // The three unreadable forms are a fraction, a number in quotes and one too large for 64 bits.
    // They become 1 and not 0, because 0 would mean a token that does not expire.
    EXPECT_EQ(service->tokens.at("t1").expires_epoch, 1) << "an unreadable expiry is already past";
    EXPECT_EQ(service->tokens.at("t2").expires_epoch, 1);
    EXPECT_EQ(service->tokens.at("t3").expires_epoch, 1);
    EXPECT_EQ(service->tokens.at("t4").expires_epoch, 1) << "every save writes the expiry: one missing is past";
    EXPECT_TRUE(service->tokens.at("t4").revoked) << "every save writes \"revoked\": one missing was damaged";
    // The repeated "read" collapses in the set and the number 3 is dropped, while the readable
    // scopes beside it are kept.
    EXPECT_EQ(service->tokens.at("t5").scopes, (SortedSet{"admin", "read"}));
    const ReleaseMeta& release = service->packages.at("p").releases.at("1.0.0");
    EXPECT_EQ(release.size_bytes, 0u) << "a size out of range is the blob's, and there is none";
    // The variant with an empty id is left out without refusing the document. A variant whose id
    // is missing is a different matter and refuses the whole load, as tested below.
    ASSERT_EQ(release.binaries.size(), 1u);
    EXPECT_TRUE(release.binaries.at("v").yanked) << "a flag of the wrong type grants less";
    // The text "skip" is no object and leaves no entry behind; the real entry loads although most
    // of its members are missing.
    ASSERT_EQ(service->audits.size(), 1u);
    EXPECT_EQ(service->audits[0].actor, "x");
}

// The copies that loads kept of damaged documents beside the data.
std::vector<std::filesystem::path> kept_copies(const std::filesystem::path& data_dir) {
    std::vector<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir)) {
        // Matches on the beginning of the name only, so the part after the dash, which tells
        // copies apart, is free to vary.
        if (entry.path().filename().string().starts_with("metadata.v1.json.damaged-")) kept.push_back(entry.path());
    }
    return kept;
}

// A document as the registry writes it, with two administrators, a revoked token and a package with
// a release and a variant.
std::string whole_document(RegistryService& service) {
    // Two administrators are needed so that damage to bob's record still leaves admin active. With
    // one alone, such a document would be refused instead of loaded with defaults.
    service.users["admin"] = user_named("admin", Role::Admin);
    service.users["bob"] = user_named("bob", Role::Admin);
    ApiTokenRecord token;
    token.token_id = "tok_1";
    token.username = "bob";
    token.scopes = {"read"};
    // Revoked from the start, so that a damaged flag that wrongly read as false would show. Cases
    // that test another route to a revoked token first turn this to false.
    token.revoked = true;
    service.tokens["tok_1"] = token;
    PackageMeta package;
    package.name = "p";
    package.owners = {"bob"};
    ReleaseMeta release;
    release.version = "1.0.0";
    // The release's digest is all a's and the variant's all b's. Both have the full 64 hex digits,
    // so neither is reported, and a replacement aimed at one cannot hit the other.
    release.sha256 = std::string(64, 'a');
    release.signature = "sig";
    release.public_key = "key";
    BinaryReleaseMeta variant;
    variant.variant_id = "v";
    variant.sha256 = std::string(64, 'b');
    release.binaries["v"] = variant;
    package.releases["1.0.0"] = release;
    service.packages["p"] = package;
    service.audits.push_back(
        {.timestamp = 1, .actor = "bob", .action = "a", .target = "p", .outcome = "ok", .detail = "", .sequence = 1});
    // Taken only after the maps are filled, for the rendering function that expects its caller to
    // hold the mutex.
    std::lock_guard hold(service.mutex);
    return service.render_metadata_locked();
}

// Changes the first occurrence only, so `from` has to include enough neighbouring text to pick its
// target: `"username":"bob","label"` finds bob's token, while `"username":"bob","role"` finds
// bob's user. A text that is not found fails the test and comes back unchanged, so a case cannot
// pass on an undamaged document unnoticed.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// One byte changed in a member's name or a value of the wrong type or out of range: the load takes
// what it can, a flag and a list of owners the value that grants less, an expiry already past, a size
// the blob's own; it says what it skipped, dropped or defaulted and how many, and keeps the document as
// read beside it (durably, as private as the document) before any save could replace it. A digest
// that is none loses nothing, so it is said but keeps no copy.
TEST_F(RegistryMetadata, ADamagedDocumentIsSaidAndKeptAsRead) {
    // Rendered once, before the first load. Every case starts from this text and not from the
    // service, whose state is replaced by the case before.
    const std::string whole = whole_document(*service);
    const std::string digest_a(64, 'a');
    // `lines` holds the expected warnings in the order they are logged, without their common
    // prefix. `loaded` judges the state after the load, and `kept` says whether a copy of the
    // document must appear.
    struct Case {
        std::string_view name;
        std::string document;
        std::vector<std::string> lines;
        std::function<bool(const RegistryService&)> loaded;
        bool kept;
    };
    // Some predicates in the table capture this by reference. That holds because the table and the
    // loop that calls them stay within this function.
    const auto& release = [](const RegistryService& s) -> const ReleaseMeta& {
        return s.packages.at("p").releases.at("1.0.0");
    };
    // Several cases make two replacements. "a token's user retyped" first sets `revoked` to false,
    // so that the token can end up revoked only because of its damaged user. A renamed member
    // gives two warnings, one for the name that is missing and one for the unknown name in its
    // place. The warnings do not follow the document's order: in "times below zero" the audit
    // entry is reported before the release.
    const Case cases[] = {
        {"whole", whole, {}, [](const RegistryService& s) { return s.packages.size() == 1; }, false},
        {"a table's name damaged",
         replaced(whole, R"("tokens":[)", R"("to#ens":[)"),
         {R"(member "tokens" is missing or not an array: none of it loaded)",
          R"(member "to#ens" is not one the registry writes: dropped)"},
         [](const RegistryService& s) { return s.tokens.empty() && s.packages.size() == 1; },
         true},
        {"the schema version renamed",
         replaced(whole, R"("schema_version":1)", R"("schema_versiom":1)"),
         {R"(member "schema_version" is missing: taken as 1)",
          R"(member "schema_versiom" is not one the registry writes: dropped)"},
         [](const RegistryService& s) { return s.packages.size() == 1; },
         true},
        {"a token's user retyped",
         replaced(replaced(whole, R"("revoked":true)", R"("revoked":false)"), R"("username":"bob","label")",
                  R"("username":null,"label")"),
         {R"(1 token ("tok_1"): member "username" is not a string: taken as "", and the token as revoked)"},
         [](const RegistryService& s) { return s.tokens.at("tok_1").revoked; },
         true},
        {"an expiry below zero",
         replaced(replaced(whole, R"("revoked":true)", R"("revoked":false)"), R"("expires_epoch":0)",
                  R"("expires_epoch":-1)"),
         {R"(1 token ("tok_1"): member "expires_epoch" is not a whole number from 0: taken as already past)"},
         [](const RegistryService& s) { return s.tokens.at("tok_1").expires_epoch == 1; },
         true},
        {"an expiry written -0, which the parser reads as 0: never",
         replaced(replaced(whole, R"("revoked":true)", R"("revoked":false)"), R"("expires_epoch":0)",
                  R"("expires_epoch": -0 )"),
         {R"(1 token ("tok_1"): member "expires_epoch" is written -0, which is no time: taken as already past)"},
         [](const RegistryService& s) { return s.tokens.at("tok_1").expires_epoch == 1; },
         true},
        {"times below zero",
         replaced(replaced(whole, R"("published_epoch":0,"signature")", R"("published_epoch":-7,"signature")"),
                  R"({"timestamp":1,)", R"({"timestamp":-1,)"),
         {R"(1 audit entry ("entry 1"): member "timestamp" is not a whole number from 0: taken as 0)",
          R"(1 release ("p@1.0.0"): member "published_epoch" is not a whole number from 0: taken as 0)"},
         [&](const RegistryService& s) { return release(s).published_epoch == 0 && s.audits[0].timestamp == 0; },
         true},
        {"a user's and a token's name damaged",
         replaced(replaced(whole, R"({"username":"bob","role")", R"({"usernane":"bob","role")"),
                  R"("token_id":"tok_1")", R"("token_id":1)"),
         {R"(1 user skipped: member "username" is missing)", R"(1 token skipped: member "token_id" is not a string)"},
         [](const RegistryService& s) { return s.users.size() == 1 && s.users.contains("admin") && s.tokens.empty(); },
         true},
        {"revoked as text",
         replaced(whole, R"("revoked":true)", R"("revoked":"true")"),
         {R"(1 token ("tok_1"): member "revoked" is not a boolean: taken as revoked)"},
         [](const RegistryService& s) { return s.tokens.at("tok_1").revoked; },
         true},
        {"revoked's name damaged",
         replaced(whole, R"("revoked":true)", R"("rev#ked":true)"),
         {R"(1 token ("tok_1"): member "revoked" is missing: taken as revoked)",
          R"(1 token ("tok_1"): member "rev#ked" is not one the registry writes: dropped)"},
         [](const RegistryService& s) { return s.tokens.at("tok_1").revoked; },
         true},
        {"active as text, another administrator left",
         replaced(whole, R"("username":"bob","role":"admin","salt":"s","password_hash":"h","active":true)",
                  R"("username":"bob","role":"admin","salt":"s","password_hash":"h","active":"true")"),
         {R"(1 user ("bob"): member "active" is not a boolean: taken as switched off)"},
         [](const RegistryService& s) { return !s.users.at("bob").active && s.users.at("admin").active; },
         true},
        {"yanked and is_private as text",
         replaced(replaced(whole, R"("is_private":false)", R"("is_private":"false")"), R"("yanked":false,"publisher")",
                  R"("yanked":0,"publisher")"),
         {R"(1 package ("p"): member "is_private" is not a boolean: taken as private)",
          R"(1 release ("p@1.0.0"): member "yanked" is not a boolean: taken as yanked)"},
         [&](const RegistryService& s) {
             // The replaced text `"yanked":false,"publisher"` occurs only in the release, since in
             // a variant `signature` follows `yanked`. The last condition checks that the
             // variant's flag was not carried along with its release's.
             return s.packages.at("p").is_private && release(s).yanked && !release(s).binaries.at("v").yanked;
         },
         true},
        {"owners' name damaged",
         replaced(whole, R"("owners":["bob"])", R"("own#rs":["bob"])"),
         {R"(1 package ("p"): member "owners" is missing: taken as unknown: only an administrator manages it )"
          "until one names an owner",
          R"(1 package ("p"): member "own#rs" is not one the registry writes: dropped)"},
         [](const RegistryService& s) { return s.packages.at("p").owners_unknown; },
         true},
        {"owners of another type",
         replaced(whole, R"("owners":["bob"])", R"("owners":"bob")"),
         {R"(1 package ("p"): member "owners" is not an array: taken as unknown: only an administrator manages )"
          "it until one names an owner"},
         [](const RegistryService& s) { return s.packages.at("p").owners_unknown; },
         true},
        {"owners holding no name",
         replaced(whole, R"("owners":["bob"])", R"("owners":[7])"),
         {R"(1 package ("p"): member "owners" holds elements that are no strings: taken as unknown: only an )"
          "administrator manages it until one names an owner"},
         [](const RegistryService& s) { return s.packages.at("p").owners_unknown; },
         true},
        {"owners holding a name and a number",
         replaced(whole, R"("owners":["bob"])", R"("owners":["bob",7])"),
         {R"(1 package ("p"): member "owners" holds elements that are no strings: taken as unknown: only an )"
          "administrator manages it until one names an owner"},
         [](const RegistryService& s) {
             // "bob" is readable, yet the list is not taken in part. One element that is no string
             // makes all owners unknown, because the lost element may have been another owner.
             return s.packages.at("p").owners_unknown && s.packages.at("p").owners.empty();
         },
         true},
        {"an expiry's name damaged",
         replaced(whole, R"("expires_epoch":0)", R"("expires_epocx":0)"),
         {R"(1 token ("tok_1"): member "expires_epoch" is missing: taken as already past)",
          R"(1 token ("tok_1"): member "expires_epocx" is not one the registry writes: dropped)"},
         [](const RegistryService& s) { return s.tokens.at("tok_1").expires_epoch == 1; },
         true},
        {"a signature's name damaged",
         replaced(whole, R"("signature":"sig")", R"("signaturf":"sig")"),
         {R"(1 release ("p@1.0.0"): member "signaturf" is not one the registry writes: dropped)"},
         [&](const RegistryService& s) { return release(s).signature.empty() && release(s).public_key == "key"; },
         true},
        {"an audit entry's number renamed",
         replaced(whole, R"("sequence":1)", R"("sequencf":1)"),
         {R"(1 audit entry ("entry 1"): member "sequencf" is not one the registry writes: dropped)"},
         [](const RegistryService& s) { return s.audits.size() == 1 && s.audits[0].sequence == 0; },
         true},
        {"a size out of its range",
         replaced(whole, R"("size_bytes":0,"yanked":false,"publisher")",
                  R"("size_bytes":-1,"yanked":false,"publisher")"),
         {R"(1 release ("p@1.0.0"): member "size_bytes" is not a whole number from 0 to 18446744073709551615: )"
          "taken as the size of its blob (0 without one)"},
         [&](const RegistryService& s) { return release(s).size_bytes == 0; },
         true},
        {"a member the document never has",
         replaced(whole, R"({"schema_version":1,)", R"({"schema_version":1,"extra":[],)"),
         {R"(member "extra" is not one the registry writes: dropped)"},
         [](const RegistryService& s) { return s.packages.size() == 1; },
         true},
        {"users and tokens that are no objects",
         replaced(replaced(whole, R"("tokens":[{)", R"("tokens":[1,"x",null,{)"), R"("users":[{)", R"("users":[[],{)"),
         {"1 user skipped: not objects", "3 tokens skipped: not objects"},
         [](const RegistryService& s) { return s.users.size() == 2 && s.tokens.size() == 1; },
         true},
        {"a digest that leads out of the store",
         replaced(whole, digest_a, "../../victim.txt"),
         {R"(1 release ("p@1.0.0"): member "sha256" is no SHA-256 digest (64 lowercase hex digits): answered as )"
          "without its blob"},
         [&](const RegistryService& s) { return release(s).sha256 == "../../victim.txt"; },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies of earlier cases are removed so that the one found below can only come from this
        // load.
        for (const auto& copy : kept_copies(dir.path())) std::filesystem::remove(copy);
        // Cleared for the same reason: a path left from the case before must not pass for one that
        // this load set.
        service->kept_damaged_document.clear();
        std::vector<std::string> messages;
        {
            // The capture lasts for this block, so the messages are copied out before it ends. It
            // takes warnings, the level at which the loader reports damage.
            const ZarnTest::CapturedLog log(Zarn::Log::Level::Warning);
            ASSERT_TRUE(load(c.document).has_value());
            messages = log.messages("Registry");
        }
        EXPECT_TRUE(c.loaded(*service));
        std::vector<std::string> expected;
        for (const std::string& line : c.lines) {
            expected.push_back(fmt::format("registry metadata '{}': {}", service->metadata_path.string(), line));
        }
        const auto kept = kept_copies(dir.path());
        // Reached by the undamaged document, which must log nothing at all, and by the malformed
        // digest, which is reported but stays in the loaded release as it was written, so no copy
        // is needed.
        if (!c.kept) {
            EXPECT_TRUE(kept.empty());
            EXPECT_EQ(messages, expected);
            continue;
        }
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(service->kept_damaged_document, kept[0]);
        EXPECT_EQ(read_text(kept[0]), c.document);
        // The mask 07777 keeps the permission bits together with set-user, set-group and sticky,
        // so the copy must be exactly 0600: read and write for its owner and nothing more.
        struct stat status {};
        ASSERT_EQ(::stat(kept[0].c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        // This message comes after those about the single members. The vectors are compared whole,
        // so an extra, missing or reordered warning fails the case.
        expected.push_back(
            fmt::format("registry metadata '{}': the document as read is kept in '{}'; the next save "
                        "writes it without what was skipped and with the values taken",
                        service->metadata_path.string(), kept[0].string()));
        EXPECT_EQ(messages, expected);
    }
}

// Damage must not leave a registry that nobody can administer, whatever it struck: where the
// document's only active administrator is lost to it (its flag, its role, its record or the whole
// table), the load is refused, naming the damage, and nothing changes. A document whose users are
// whole but hold no active administrator loads as before, as does one whose damage struck only users
// that were no administrators.
TEST_F(RegistryMetadata, DamageThatWouldLeaveNoActiveAdministratorIsRefused) {
    const std::string admin = R"({"username":"admin","role":"admin","salt":"s","password_hash":"h","active":true})";
    // This user's flag is damaged in each document that holds it, but a reader cannot administer
    // anything. The refusals must therefore name the other damage, and this one alone must not
    // stop a load.
    const std::string reader = R"({"username":"rae","role":"reader","salt":"s","password_hash":"h","active":"x"})";
    // The doubled braces are literal ones for the formatter. The table's name is a parameter so
    // that one case can damage the name itself and lose all users at once.
    const auto document = [](const std::string& users, std::string_view table = "users") {
        return fmt::format(R"({{"schema_version":1,"{}":[{}],"tokens":[],"packages":[],"audits":[]}})", table, users);
    };
    // Damages the administrator's record before the reader is joined to it, so a replacement
    // cannot strike the reader by mistake.
    const auto damaged = [&](std::string_view from, std::string_view to) {
        return document(replaced(admin, from, to) + "," + reader);
    };
    const std::string suffix = "; no active administrator would be left";
    // Pairs a document with the damage its refusal must name. The common beginning and the suffix
    // are added where the message is compared.
    const std::pair<std::string, std::string> refused[] = {
        {damaged(R"("active":true)", R"("active":"true")"),
         R"(user "admin": member "active" is not a boolean: taken as switched off)"},
        {damaged(R"("active":true)", R"("act#ve":true)"),
         R"(user "admin": member "active" is missing: taken as switched off)"},
        {damaged(R"("role":"admin")", R"("role":"admim")"),
         R"(user "admin": member "role" is not "reader", "publisher" or "admin": taken as reader)"},
        {damaged(R"("password_hash":"h")", R"("password_hash":7)"),
         R"(user "admin": member "password_hash" is not a string: taken as "")"},
        {document(admin + "," + reader, "userz"), R"(member "users" is missing or not an array)"},
        {document(R"("admin",)" + reader), R"(1 of "users" not objects)"},
    };
    // A marker in memory: a load that replaced the users before it refused would lose this name.
    service->users["keep"] = user_named("keep");
    for (const auto& [text, message] : refused) {
        SCOPED_TRACE(text);
        const auto loaded = load(text);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().message, "registry metadata: " + message + suffix);
        EXPECT_TRUE(service->users.contains("keep"));
        EXPECT_TRUE(kept_copies(dir.path()).empty());
    }
    // Here the administrator is switched off by a readable false and the damage lies with the
    // reader. No active administrator is left, but damage did not cause that, so the document
    // loads.
    ASSERT_TRUE(load(document(replaced(admin, R"("active":true)", R"("active":false)") + "," + reader)).has_value());
    EXPECT_FALSE(service->users.at("admin").active);
    // A whole document that has no administrator at all loads as well: the rule looks at what
    // damage took away, not at whether an administrator exists.
    ASSERT_TRUE(load(document(R"({"username":"pub","role":"publisher","salt":"s","password_hash":"h","active":true})"))
                    .has_value());

    // At start: refused, the document left as it is and nothing kept beside it.
    const Zarn::FileSystem::TempDir other("registry_meta_refused_");
    // Written before the registry is opened, so the load inside `open` meets it. Entry 2 is the
    // document whose role reads "admim".
    write_text(other.path() / "metadata.v1.json", refused[2].first);
    RegistryConfig config;
    config.data_dir = other.path();
    const auto opened = RegistryService::open(std::move(config));
    ASSERT_FALSE(opened.has_value());
    // Searched for in the whole chain of causes, so the check does not depend on what `open` says
    // on top of the load's own message.
    EXPECT_NE(Zarn::Result::format_chain(opened.error()).find(refused[2].second + suffix), std::string::npos)
        << Zarn::Result::format_chain(opened.error());
    EXPECT_EQ(read_text(other.path() / "metadata.v1.json"), refused[2].first);
    EXPECT_TRUE(kept_copies(other.path()).empty());
}

// Every entry of `directory` with its size, mode, time of change and bytes: what a refused start must
// leave as it found.
std::string directory_state(const std::filesystem::path& directory) {
    std::string state;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        // `lstat` describes a symbolic link itself and not its target, so a link put in place of a
        // file would show as a change.
        struct stat status {};
        EXPECT_EQ(::lstat(entry.path().c_str(), &status), 0);
        // The modification time goes in with its nanoseconds, so a file rewritten with the very
        // same bytes still makes the two states differ. The access time is left out, since reading
        // the files for this text may change it.
        state += fmt::format("{} {} {:o} {}.{}", entry.path().native(), status.st_size, status.st_mode,
                             status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
        // Only regular files have their bytes read. Directories and links are compared by their
        // path, size, mode and time.
        if (S_ISREG(status.st_mode)) state += " " + read_text(entry.path());
        state += '\n';
    }
    return state;
}

// A package, release or variant that the load could not take would free its name, version or variant
// id for any publisher to publish again with other bytes; two records under one name would let the
// later grant what the earlier refused. Either refuses the load, naming the places, and changes
// nothing; at start the data directory is left exactly as it was.
TEST_F(RegistryMetadata, DamageThatWouldFreeANameOrMergeTwoRecordsIsRefused) {
    // The helper leaves the token's digest empty. It gets a value here so that a second token
    // under another id can repeat it.
    std::string whole = replaced(whole_document(*service), R"("token_sha256":"")", R"("token_sha256":"dd")");
    // The same id as the document's token, but not revoked. If the two merged and this one won, a
    // revoked token would work again.
    const std::string token =
        R"({"token_id":"tok_1","username":"bob","label":"","token_sha256":"dd","scopes":["read"],)"
        R"("expires_epoch":0,"revoked":false})";
    // The same id as the document's variant with another digest, so a merge would leave one id
    // standing for either of two contents.
    const std::string variant = R"({"variant_id":"v","sha256":")" + std::string(64, 'c') +
                                R"(","size_bytes":0,"yanked":false,"signature":"","public_key":"","publisher":"",)"
                                R"("published_epoch":0})";
    // Added records go in front, so the document's own record comes second and is the one
    // reported: "variant 2 has the id of variant 1". For users the added bob is 1, admin is 2 and
    // the original bob is 3. Positions count from 1, and the start test below picks rows by index,
    // so a row inserted among the first fourteen shifts its choice.
    const std::pair<std::string, std::string> refused[] = {
        {replaced(whole, R"("packages":[)", R"("pa#kages":[)"),
         R"(member "packages" is missing or not an array; every package it held would be freed)"},
        {replaced(whole, R"("packages":[)", R"("packages":{"p":[]},"x":[)"),
         R"(member "packages" is missing or not an array; every package it held would be freed)"},
        {replaced(whole, R"("packages":[{)", R"("packages":["p",{)"),
         R"(package 1 of "packages" is not an object; its package name would be freed)"},
        {replaced(whole, R"("name":"p")", R"("nam#":"p")"),
         R"(package 1 of "packages": member "name" is missing; its package name would be freed)"},
        {replaced(whole, R"("name":"p")", R"("name":7)"),
         R"(package 1 of "packages": member "name" is not a string; its package name would be freed)"},
        {replaced(whole, R"("releases":[)", R"("release#":[)"),
         R"(package 1 of "packages" ("p"): member "releases" is missing; every release it held would be freed)"},
        {replaced(whole, R"("releases":[{)", R"("releases":[null,{)"),
         R"(release 1 of "releases" of package "p" is not an object; its version would be freed)"},
        {replaced(whole, R"("version":"1.0.0")", R"("version":1.0)"),
         R"(release 1 of "releases" of package "p": member "version" is not a string; its version would be freed)"},
        {replaced(whole, R"("binaries":[)", R"("binaries":{},"x":[)"),
         R"(release 1 of "releases" of package "p" ("1.0.0"): member "binaries" is not an array; every variant it )"
         "held would be freed"},
        {replaced(whole, R"("variant_id":"v")", R"("variant_i":"v")"),
         R"(variant 1 of "binaries" of release "p@1.0.0": member "variant_id" is missing; its variant id would be )"
         "freed"},
        {replaced(whole, R"("binaries":[)", R"("binaries":[)" + variant + ","),
         R"(variant 2 of "binaries" of release "p@1.0.0" has the "variant_id" "v" of variant 1; the two would merge )"
         "into one"},
        {replaced(whole, R"("releases":[)", R"("releases":[{"version":"1.0.0","binaries":[]},)"),
         R"(release 2 of "releases" of package "p" has the "version" "1.0.0" of release 1; the two would merge into )"
         "one"},
        {replaced(whole, R"("packages":[)", R"("packages":[{"name":"p","owners":[],"releases":[]},)"),
         R"(package 2 of "packages" has the "name" "p" of package 1; the two would merge into one)"},
        {replaced(whole, R"("tokens":[)", R"("tokens":[)" + token + ","),
         R"(token 2 of "tokens" has the "token_id" "tok_1" of token 1; the two would merge into one)"},
        {replaced(whole, R"("tokens":[)", R"("tokens":[)" + replaced(token, "tok_1", "tok_0") + ","),
         R"(token 2 of "tokens" has the "token_sha256" of token 1; the two would merge into one)"},
        {replaced(whole, R"("users":[)", R"("users":[{"username":"bob","role":"admin"},)"),
         R"(user 3 of "users" has the "username" "bob" of user 1; the two would merge into one)"},
    };
    service->users["keep"] = user_named("keep");
    for (const auto& [text, message] : refused) {
        SCOPED_TRACE(message);
        const auto loaded = load(text);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().message, "registry metadata: " + message);
        EXPECT_TRUE(service->users.contains("keep"));
        EXPECT_TRUE(kept_copies(dir.path()).empty());
    }

    // At start, whatever else the document holds damaged.
    service.reset();
    // Row 3 is the package whose `name` was damaged and row 13 the repeated token id, one example
    // of each kind of refusal.
    for (const std::size_t row : {std::size_t{3}, std::size_t{13}}) {
        // Adds damage that alone would load with a warning and a kept copy. The added token has
        // `"revoked":false`, so this strikes the document's own token. The start must still be
        // refused, and without leaving a copy behind.
        const std::string text = replaced(refused[row].first, R"("revoked":true)", R"("revoked":"x")");
        write_text(dir.path() / "metadata.v1.json", text);
        // Taken after the document is in place, so any difference later comes from the refused
        // start.
        const std::string before = directory_state(dir.path());
        RegistryConfig config;
        config.data_dir = dir.path();
        const auto opened = RegistryService::open(std::move(config));
        ASSERT_FALSE(opened.has_value());
        EXPECT_NE(Zarn::Result::format_chain(opened.error()).find(refused[row].second), std::string::npos)
            << Zarn::Result::format_chain(opened.error());
        EXPECT_EQ(directory_state(dir.path()), before);
    }
}

// A start refused after its load (here for an audit trail line it cannot continue from) removes the
// copy that its load kept, and only one that it made: a copy an earlier start kept of the same
// document stays.
TEST_F(RegistryMetadata, ARefusedStartRemovesOnlyTheCopyItMade) {
    // The renamed table costs the tokens but no administrator and no package name, so the document
    // loads and a copy is kept.
    const std::string damaged = replaced(whole_document(*service), R"("tokens":[)", R"("to#ens":[)");
    service.reset();
    write_text(dir.path() / "metadata.v1.json", damaged);
    // The first start succeeds and leaves its copy, which the refused starts below must not touch.
    service = open_service();
    ASSERT_TRUE(service);
    service.reset();
    const auto kept = kept_copies(dir.path());
    ASSERT_EQ(kept.size(), 1u);
    // Written again so that the next start reads the same bytes as the first one, whatever
    // happened to the file in between.
    write_text(dir.path() / "metadata.v1.json", damaged);
    // An audit trail whose last number is -1 cannot be continued, and this is met after the
    // metadata has loaded. That puts the failure past the point where a copy is kept.
    write_text(dir.path() / "audit.jsonl", "{\"sequence\":-1}\n");
    RegistryConfig config;
    config.data_dir = dir.path();
    // `config` is passed without `std::move` because the second refused start needs it again.
    ASSERT_FALSE(RegistryService::open(config).has_value());
    EXPECT_EQ(kept_copies(dir.path()), kept) << "the earlier start's copy stays";

    // One more change makes this a different document, so this start keeps a copy of its own and
    // has to remove it when it fails. The earlier copy is then the only one left.
    write_text(dir.path() / "metadata.v1.json", replaced(damaged, R"("revoked":true)", R"("revoked":1)"));
    ASSERT_FALSE(RegistryService::open(config).has_value());
    EXPECT_EQ(kept_copies(dir.path()), kept) << "the copy this start made is gone";
}

// A start on a damaged document keeps it as read before it serves, so that no save can lose it.
TEST_F(RegistryMetadata, AStartOnADamagedDocumentKeepsItAsRead) {
    const std::string text = replaced(whole_document(*service), R"("tokens":[)", R"("to#ens":[)");
    service.reset();
    write_text(dir.path() / "metadata.v1.json", text);
    service = open_service();
    ASSERT_TRUE(service);
    const auto kept = kept_copies(dir.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(service->kept_damaged_document, kept[0]);
    EXPECT_EQ(read_text(kept[0]), text);
    // The tokens could not be read, so the save writes an empty table. From here on the lost token
    // exists only in the kept copy.
    EXPECT_TRUE(save().find(R"("tokens":[])") != std::string::npos);
    EXPECT_EQ(read_text(kept[0]), text) << "the save left the copy as it was";
}

// Starts on a document that is still damaged keep one copy of it, not one a start; another damaged
// document gets a copy of its own.
TEST_F(RegistryMetadata, StartsOnOneDamagedDocumentKeepOneCopy) {
    const std::string whole = whole_document(*service);
    service.reset();
    // Three starts on the same text and a fourth on one that differs by a single character, so two
    // copies are expected and not four. The document is written anew before each start.
    for (const std::string_view to : {R"("to#ens":[)", R"("to#ens":[)", R"("to#ens":[)", R"("to$ens":[)"}) {
        write_text(dir.path() / "metadata.v1.json", replaced(whole, R"("tokens":[)", to));
        service = open_service();
        ASSERT_TRUE(service);
        service.reset();
    }
    EXPECT_EQ(kept_copies(dir.path()).size(), 2u);
}

// Owners lost to damage are saved as unknown (a null), and load back so, said but with nothing to keep;
// an administrator naming an owner makes the package an owned one again.
TEST_F(RegistryMetadata, UnknownOwnersAreSavedAsNullAndLoadBack) {
    const std::string whole = whole_document(*service);
    // An object in place of the list makes the owners unknown. This load also keeps a copy, which
    // is removed below so that the check after the second load sees only that one.
    ASSERT_TRUE(load(replaced(whole, R"("owners":["bob"])", R"("owners":{})")).has_value());
    ASSERT_TRUE(service->packages.at("p").owners_unknown);
    for (const auto& copy : kept_copies(dir.path())) std::filesystem::remove(copy);
    const std::string saved = save();
    // A null and not `[]`: an empty list would read back as a package known to have no owners, and
    // the loss would be forgotten after one save.
    EXPECT_NE(saved.find(R"("is_private":false,"owners":null,"releases")"), std::string::npos) << saved;
    std::vector<std::string> messages;
    {
        const ZarnTest::CapturedLog log(Zarn::Log::Level::Warning);
        ASSERT_TRUE(load(saved).has_value());
        messages = log.messages("Registry");
    }
    EXPECT_TRUE(service->packages.at("p").owners_unknown);
    // The null is a value that the registry writes itself, so loading it loses nothing and needs
    // no copy. The warning is repeated all the same, as the package still waits for an owner.
    EXPECT_TRUE(kept_copies(dir.path()).empty());
    EXPECT_EQ(messages, std::vector<std::string>{fmt::format(
                            R"(registry metadata '{}': 1 package ("p"): member "owners" is null: its owners were lost )"
                            "to a damaged document, so only an administrator manages it until one names an owner",
                            service->metadata_path.string())});
}

// Sizes are written unsigned, so the loader reads one above the signed range as written; any other
// size is out of its range, and is taken as the size of the blob its digest names (0 without one),
// so that the storage quota counts what is stored and a damaged size blocks no publish.
TEST_F(RegistryMetadata, SizesReadBackAsWritten) {
    const std::string digest(64, 'c');
    // A blob lies in a subdirectory named after its digest, which does not exist yet in a new
    // registry.
    std::filesystem::create_directories(service->blob_path(digest).parent_path());
    // Five bytes, the size that version 8 must get: its written -1 is out of range, and its digest
    // names this blob.
    write_text(service->blob_path(digest), "12345");
    // Versions 1 and 2 are valid sizes above the signed range. Version 3 is one past the largest
    // unsigned value. 1e3 equals a whole number but is not written as one, and "12" is a text.
    // Versions 1 to 7 name no digest, so those out of range have no blob to measure and get 0.
    ASSERT_TRUE(load(R"({"users":[],"packages":[{"name":"p","releases":[
        {"version":"8","sha256":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","size_bytes":-1,"binaries":[]},
        {"version":"1","size_bytes":18446744073709551615,"binaries":[]},
        {"version":"2","size_bytes":9223372036854775808,"binaries":[]},
        {"version":"3","size_bytes":18446744073709551616,"binaries":[]},
        {"version":"4","size_bytes":-9223372036854775809,"binaries":[]},
        {"version":"5","size_bytes":-5,"binaries":[]},
        {"version":"6","size_bytes":1e3,"binaries":[]},
        {"version":"7","size_bytes":"12","binaries":[]}]}]})")
                    .has_value());
    const auto& releases = service->packages.at("p").releases;
    const std::pair<const char*, std::uint64_t> expected[] = {
        {"1", UINT64_MAX}, {"2", std::uint64_t{1} << 63}, {"3", 0}, {"4", 0}, {"5", 0}, {"6", 0}, {"7", 0}, {"8", 5},
    };
    for (const auto& [version, size] : expected) EXPECT_EQ(releases.at(version).size_bytes, size) << version;
}

// An audit entry's number is its last member; entries saved before numbering are written as they were.
// A number that cannot be read refuses the document, naming the entry and its line, and changes nothing.
TEST_F(RegistryMetadata, AuditNumbersReadBackAsWritten) {
    // Number 0 stands for an entry without one, so the expected text for this entry ends at
    // `detail`, with no `sequence` member.
    service->audits.push_back(
        {.timestamp = 1, .actor = "a", .action = "b", .target = "t", .outcome = "ok", .detail = "", .sequence = 0});
    service->audits.push_back({.timestamp = 2,
                               .actor = "a",
                               .action = "b",
                               .target = "t",
                               .outcome = "ok",
                               .detail = "d",
                               .sequence = UINT64_MAX});
    EXPECT_TRUE(save().ends_with(
        R"("audits":[{"timestamp":1,"actor":"a","action":"b","target":"t","outcome":"ok","detail":""},)"
        R"({"timestamp":2,"actor":"a","action":"b","target":"t","outcome":"ok","detail":"d",)"
        R"("sequence":18446744073709551615}]})"
        "\n"));

    // The entry without a number reads as 0, and the numbers on either side are neither sorted nor
    // filled in. The large one must come back to the last digit.
    ASSERT_TRUE(
        load(R"({"users":[],"packages":[],"audits":[{"sequence":7},{},{"sequence":9007199254740990}]})").has_value());
    std::vector<std::uint64_t> numbers;
    for (const AuditEntry& entry : service->audits) numbers.push_back(entry.sequence);
    EXPECT_EQ(numbers, (std::vector<std::uint64_t>{7, 0, 9007199254740990}));

    service->users["keep"] = user_named("keep");
    // 0 is refused when written out, although a missing number reads as 0: the registry leaves the
    // member out for such entries, so a written 0 is not its own. The others are a negative
    // number, a fraction, a text, a null and one past the largest unsigned value.
    for (const std::string_view written : {"-1", "0", "1.5", R"("3")", "null", "18446744073709551616"}) {
        SCOPED_TRACE(written);
        auto loaded = load(fmt::format("{{\"users\":[],\"audits\":[{{}},\n{{\"sequence\":{}}}]}}", written));
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().message, R"(registry metadata: entry 2 of "audits" (line 2))");
        // Asserted before the cause is read below, where a null would end the test run instead of
        // failing this test.
        ASSERT_NE(loaded.error().cause, nullptr);
        EXPECT_TRUE(loaded.error().cause->message.starts_with(fmt::format(R"("sequence" {} is )", written)))
            << loaded.error().cause->message;
        EXPECT_EQ(service->users.count("keep"), 1u);
        // Still the three entries of the successful load above, so the refused document replaced
        // no part of the state.
        EXPECT_EQ(service->audits.size(), 3u);
    }
}

TEST_F(RegistryMetadata, RefusedDocumentsChangeNothing) {
    service->users["keep"] = user_named("keep");
    struct Case {
        std::string document;
        std::string message;
    };
    // The first document is valid JSON but no object and so has a message of its own. The others
    // fail in the parser: one is cut short, one nests 66 arrays and is refused for its depth
    // although its brackets match, and one has text after its end.
    const Case cases[] = {
        {"[]", "invalid registry metadata"},
        {R"({"users":[)", "corrupt registry metadata JSON"},
        {std::string(66, '[') + std::string(66, ']'), "corrupt registry metadata JSON"},
        {"{\"users\":[{\"username\":\"x\"}]} trailing", "corrupt registry metadata JSON"},
    };
    for (const auto& c : cases) {
        auto loaded = load(c.document);
        ASSERT_FALSE(loaded.has_value()) << c.document;
        EXPECT_EQ(loaded.error().message, c.message);
        EXPECT_EQ(service->users.count("keep"), 1u);
    }
}

TEST_F(RegistryMetadata, CorruptDocumentKeepsTheParsersOffsetAsItsCause) {
    // Counting from 0, the brace that closes too early is the eleventh character, hence offset 10
    // in the parser's message.
    auto loaded = load(R"({"users":[}])");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message, "corrupt registry metadata JSON");
    EXPECT_EQ(loaded.error().code, 11) << "an I/O error, as before the cause was kept";
    EXPECT_EQ(Zarn::Result::format_chain(loaded.error()),
              "corrupt registry metadata JSON; caused by: JSON: invalid value at offset 10");
}

TEST_F(RegistryMetadata, OversizedFileFailsWithTheReaderLimit) {
    service->metadata_limit_bytes = 100;
    // One byte over the limit and not JSON at all. The error is the limit's and not the parser's,
    // so the size is judged before the text is parsed.
    auto loaded = load(std::string(101, ' '));
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().code, 14);
    EXPECT_NE(loaded.error().message.find("exceeds limit (100)"), std::string::npos) << loaded.error().message;
}

TEST_F(RegistryMetadata, SaveRefusesInvalidTextAndOversizedDocuments) {
    const std::string before = read_text(service->metadata_path);
    // The byte 0xFF occurs in no valid UTF-8 text, so this name cannot be written as a JSON
    // string.
    service->users["bad"] = user_named("bad\xFF");
    {
        std::lock_guard hold(service->mutex);
        auto saved = service->save_locked();
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error().message, "RegistryService::save_locked: JSON string contains invalid UTF-8");
    }
    // The refusal must come before the file is touched; otherwise one bad name would cost the last
    // good document.
    EXPECT_EQ(read_text(service->metadata_path), before);

    // Without the bad user the registry is empty again and its document takes 70 bytes, one more
    // than the limit set next. The closing newline therefore counts towards the limit.
    service->users.clear();
    service->metadata_limit_bytes = 69;
    {
        std::lock_guard hold(service->mutex);
        auto saved = service->save_locked();
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error().message,
                  "RegistryService::save_locked: metadata document (70 bytes) exceeds limit (69)");
    }
    EXPECT_EQ(read_text(service->metadata_path), before);
}

TEST_F(RegistryMetadata, AuditLogIsTrimmedInBatchesAndRedacted) {
    // Held through the whole test, because every append below expects its caller to own the mutex.
    std::lock_guard hold(service->mutex);
    // 2000 entries are kept without trimming. The next append takes the log to 2001 and drops the
    // oldest 500, which leaves 501 to 2001, or 1501 entries. Trimming in batches spares the
    // following appends from removing one entry each.
    for (int i = 1; i <= 2000; ++i) service->append_audit_locked("a", "x", std::to_string(i), "ok", "");
    EXPECT_EQ(service->audits.size(), 2000u);
    service->append_audit_locked("a", "x", "2001", "ok", "");
    ASSERT_EQ(service->audits.size(), 1501u);
    EXPECT_EQ(service->audits.front().target, "501");
    EXPECT_EQ(service->audits.back().target, "2001");

    service->append_audit_locked("a", "x", "t", "ok", "fetch https://user:pw@host/x with Bearer abc");
    // A reference into the log, used only up to the next append, which could move or trim the
    // entries.
    const std::string& detail = service->audits.back().detail;
    EXPECT_EQ(detail.find("pw@"), std::string::npos) << detail;
    EXPECT_EQ(detail.find("abc"), std::string::npos) << detail;
    EXPECT_NE(detail.find("<redacted>"), std::string::npos) << detail;

    // Each text has its own limit: 300 characters of actor are cut to 256, so the bad byte behind
    // them is gone, and 2000 of detail are cut to 1024. The target ends in the first half of a
    // two-byte character, which becomes the replacement character of three bytes.
    service->append_audit_locked(std::string(300, 'a') + "\xFF", "x", "t\xC3", "ok", std::string(2000, 'd'));
    const AuditEntry& last = service->audits.back();
    EXPECT_EQ(last.actor, std::string(256, 'a'));
    EXPECT_EQ(last.target, "t\xEF\xBF\xBD");
    EXPECT_EQ(last.detail.size(), 1024u);
}

TEST(RegistryText, SafeUtf8ReplacesAndCutsOnCharacterBoundaries) {
    using Zarn::Build::Util::safe_utf8;
    // `bound` limits the bytes of the result, not its characters and not the bytes read.
    struct Case {
        std::string in;
        std::size_t bound;
        std::string out;
    };
    // With a bound of 3, the second two-byte character would end at byte 4 and is left out whole.
    // A replacement character takes three bytes, so "ab" and a bad byte give just "ab". An
    // overlong or surrogate sequence is replaced byte by byte: three bad bytes give three
    // replacements, or one where the bound is 3. The split literal keeps the "b" from being read
    // as part of the hex escape.
    const Case cases[] = {
        {"plain", 100, "plain"},
        {"a\xFF"
         "b",
         100,
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC3\xA9\xC3\xA9", 3, "\xC3\xA9"},
        {"\xE0\x80\x80", 100, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"ab\xFF", 3, "ab"},
        {"\xED\xA0\x80", 3, "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_utf8(c.in, c.bound), c.out) << c.in;
}

TEST(RegistryCredentials, PasswordHashIsTwentyThousandAndOneRounds) {
    // Returns the digest as lowercase hex text and not as raw bytes, because the next round hashes
    // that text.
    auto hex_sha256 = [](std::string_view text) {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string hex;
        for (unsigned char byte : digest) {
            // The high half of the byte comes first, so 0xaf becomes "af".
            hex += kDigits[byte >> 4];
            hex += kDigits[byte & 15];
        }
        return hex;
    };
    // The first round hashes the salt, a colon and the password. The 20000 that follow hash the
    // last hex digest, a colon and the salt, which makes 20001 in all. Stored hashes depend on
    // this exact form, so a change to the count, the order or the separator would make existing
    // passwords fail.
    std::string expected = hex_sha256("salt:pw");
    for (int i = 0; i < 20000; ++i) expected = hex_sha256(expected + ":salt");
    EXPECT_EQ(Detail::derive_password_hash("salt", "pw").value(), expected);
    // The same password under another salt must give another hash, so equal passwords do not show
    // in the stored records.
    EXPECT_NE(Detail::derive_password_hash("salt2", "pw").value(), expected);

    const std::string random = Detail::random_hex(16);
    // The argument counts bytes and each byte gives two digits, hence 32 characters for 16.
    EXPECT_EQ(random.size(), 32u);
    EXPECT_EQ(random.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(random, Detail::random_hex(16));
}

TEST(RegistryPaths, BlobPathFansOutByTheFirstTwoCharacters) {
    RegistryConfig config;
    config.data_dir = "data";
    // Constructed directly and not through `open`, since the test only asks for paths below a
    // relative directory.
    RegistryService service(std::move(config));
    EXPECT_EQ(service.blob_path("ab12"), std::filesystem::path("data/cas/blobs/ab/ab12"));
    // A name shorter than two characters has no prefix to use as a subdirectory, so it lies
    // directly under `blobs`.
    EXPECT_EQ(service.blob_path("x"), std::filesystem::path("data/cas/blobs/x"));
}
