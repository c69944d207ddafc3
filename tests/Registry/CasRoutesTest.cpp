// Content-addressed store routes: cache blobs and action records under action-cache/.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "Zarn/Build/Util/Sha256.hpp"
#include "support/CapturedLog.hpp"
#include "support/FlushRecorder.hpp"
#include "support/RegistryFixture.hpp"
#include "support/ScratchFiles.hpp"

using namespace Zarn::Build::Registry;
using namespace ZarnTest;

namespace fs = std::filesystem;

namespace {

// Two bearer tokens on one service: "pat" may read and publish, "bob" may only read. The tests
// send requests through put() and get(), then check service->audits and the files on disk for what
// the answer alone does not show.
class RegistryCas : public RegistryFixture {
  protected:
    RegistryCas() {
        add_user("pat", Role::Publisher);
        add_user("bob", Role::Reader);
        publisher = mint("pat", {"read", "publish"});
        reader = mint("bob", {"read"});
    }

    // The key is joined to the path without escaping, so it must consist of characters that can
    // stand in a URL path, as hex digits can.
    HttpResponse put(std::string_view store, std::string_view key, std::string_view body, const std::string& token) {
        return call(Req("PUT", "/api/v1/cas/" + std::string(store) + "/" + std::string(key)).bearer(token).body(body));
    }
    // This goes through call(), whose answer holds the object's bytes in `body`.
    // ObjectsAreSentFromTheirFiles uses handle_request() instead, because there the answer still
    // refers to the open file.
    HttpResponse get(std::string_view store, std::string_view key, const std::string& token) {
        return call(Req("GET", "/api/v1/cas/" + std::string(store) + "/" + std::string(key)).bearer(token));
    }
    // Needs at least one entry, since back() on an empty container is undefined. The tests use it
    // after a request that is expected to have added one.
    const AuditEntry& last_audit() { return service->audits.back(); }

    std::string publisher;
    std::string reader;
};

// It has the form of a SHA-256 key but is not the digest of a body used here. As a blob key it
// therefore leads to digest_mismatch, while an action record is accepted under it, because records
// are not compared with their key.
const std::string kKey(64, 'a');
// The trailing newline is part of the body, and the tests compare whole bodies. "created":true
// comes with status 201, "created":false with 200.
constexpr std::string_view kCreated = "{\"stored\":true,\"created\":true}\n";
constexpr std::string_view kExisting = "{\"stored\":true,\"created\":false}\n";

TEST_F(RegistryCas, BlobIsStoredOnceUnderItsDigestAndReadBackByAnyCaller) {
    // The length is given because the literal contains a NUL. Without it the string would end
    // after the six bytes of "cache ", and a store that cuts bodies at a NUL would go unnoticed.
    const std::string bytes("cache \0 bytes", 13);
    const std::string key = Zarn::Build::Util::sha256_hex(std::string_view(bytes));

    const HttpResponse first = put("blobs", key, bytes, publisher);
    EXPECT_EQ(first.status, 201);
    EXPECT_EQ(first.body, kCreated);
    EXPECT_EQ(last_audit().action, "cas.blob.put");
    EXPECT_EQ(last_audit().target, key);
    EXPECT_EQ(last_audit().detail, "stored");
    // Counted between the two uploads: the second finds the blob already there and must add no
    // entry.
    const std::size_t audits = service->audits.size();
    const HttpResponse second = put("blobs", key, bytes, publisher);
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, kExisting);
    EXPECT_EQ(service->audits.size(), audits);

    const HttpResponse read = get("blobs", key, reader);
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, bytes);
    EXPECT_EQ(read.headers.at("Content-Type"), "application/octet-stream");

    // The cache is its own store: nothing of it appears where releases are kept.
    const std::filesystem::path stored = service->action_blob_path(key);
    // The first two characters of the key name the fan-out directory and the whole key names the
    // file, so a key starting with "3f" ends up as blobs/3f/3f...
    EXPECT_EQ(stored, service->config.data_dir / "action-cache" / "blobs" / key.substr(0, 2) / key);
    struct stat status {};
    ASSERT_EQ(::stat(stored.c_str(), &status), 0);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
    // Read-only for everyone is thus the exact mode, with nothing extra set.
    EXPECT_EQ(status.st_mode & 07777, 0444u);
    EXPECT_FALSE(std::filesystem::exists(service->blob_path(key)));
    // The fan-out directory is checked too, so even an empty directory left in the release store
    // fails the test.
    EXPECT_FALSE(std::filesystem::exists(service->cas_blobs_dir / key.substr(0, 2)));
}

TEST_F(RegistryCas, EmptyBlobOnlyUnderTheDigestOfNothing) {
    const std::string empty_key = Zarn::Build::Util::sha256_hex(std::string_view());
    EXPECT_EQ(put("blobs", empty_key, "", publisher).status, 201);
    EXPECT_EQ(get("blobs", empty_key, reader).body, "");
    // The same empty body under another key is refused, so being empty does not exempt a body from
    // the digest check.
    EXPECT_EQ(error_code(put("blobs", kKey, "", publisher)), "digest_mismatch");
}

TEST_F(RegistryCas, RefusedWritesAnswerAndAudit) {
    const std::string admin_read_only = mint("admin", {"read"});
    struct Case {
        std::string_view store;
        std::string body;
        // A pointer, because the tokens are minted at run time. It refers to fixture members and a
        // local string that outlive the table.
        const std::string* token;
        int status;
        std::string_view code;
        std::string_view message;
        std::string_view audit_detail;  // "" when the refusal is not audited
    };
    // Scope and digest refusals each add a "denied" entry, while a body that is not JSON adds
    // none. The reader's "x" does not match the key either, yet the answer is 403, so the scope is
    // judged before the digest. The last row begins with a complete JSON value, which catches a
    // parser that stops there and ignores the rest.
    const Case cases[] = {
        {"blobs", "not the digest", &publisher, 400, "digest_mismatch", "body SHA-256 does not match CAS key",
         "blob digest mismatch"},
        {"blobs", "x", &reader, 403, "forbidden", "publish scope required", "missing publish scope"},
        {"actions", "{}", &reader, 403, "forbidden", "publish scope required", "missing publish scope"},
        // The role alone no longer writes: an administrator's token needs "publish" too.
        {"blobs", "x", &admin_read_only, 403, "forbidden", "publish scope required", "missing publish scope"},
        {"actions", "not json", &publisher, 400, "invalid_json", "CAS action record must be JSON", ""},
        {"actions", "", &publisher, 400, "invalid_json", "CAS action record must be JSON", ""},
        {"actions", "{\"a\":1} x", &publisher, 400, "invalid_json", "CAS action record must be JSON", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const std::size_t audits = service->audits.size();
        const HttpResponse answer = put(c.store, kKey, c.body, *c.token);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(error_code(answer), c.code);
        EXPECT_EQ(error_message(answer), c.message);
        if (c.audit_detail.empty()) {
            EXPECT_EQ(service->audits.size(), audits);
        } else {
            // Fatal, because without a new entry last_audit() would show the one from an earlier
            // row.
            ASSERT_EQ(service->audits.size(), audits + 1);
            EXPECT_EQ(last_audit().action, "cas.put");
            EXPECT_EQ(last_audit().outcome, "denied");
            EXPECT_EQ(last_audit().detail, c.audit_detail);
        }
    }
    // The rows share one key, so a single look at the end shows that none of them left a blob or a
    // record.
    EXPECT_FALSE(std::filesystem::exists(service->action_blob_path(kKey)));
    EXPECT_FALSE(std::filesystem::exists(service->action_record_path(kKey)));
    EXPECT_EQ(get("blobs", kKey, reader).body,
              "{\"error\":{\"code\":\"not_found\",\"message\":\"CAS object not found\"}}\n");
}

TEST_F(RegistryCas, ActionRecordsAreAnyJsonKeptAsSentAndWrittenOnce) {
    const std::string_view bodies[] = {"{\"a\":1}", "null", "42", "[1,2]", " \"text\" ", "{\"a\": 1.50}"};
    // The six bodies get keys of 'a' to 'f' repeated 64 times, which are all hex digits. A seventh
    // body would reach 'g'.
    char last = 'a';
    for (const std::string_view body : bodies) {
        const std::string key(64, last++);
        EXPECT_EQ(put("actions", key, body, publisher).body, kCreated) << body;
        EXPECT_EQ(last_audit().action, "cas.action.put");
        const HttpResponse read = get("actions", key, reader);
        // The blanks around "text" and the final zero of 1.50 would be lost if the record were
        // parsed and rendered again instead of kept byte for byte.
        EXPECT_EQ(read.body, body);
        EXPECT_EQ(read.headers.at("Content-Type"), "application/json; charset=utf-8");
    }
    // A second writer changes nothing, not even with another body.
    const std::size_t audits = service->audits.size();
    // kKey is 64 times 'a', the key the loop gave to its first body, so {"a":1} already stands
    // there.
    EXPECT_EQ(put("actions", kKey, "{\"b\":2}", publisher).body, kExisting);
    EXPECT_EQ(get("actions", kKey, reader).body, "{\"a\":1}");
    EXPECT_EQ(service->audits.size(), audits);
    EXPECT_EQ(read_text(service->action_record_path(kKey)), "{\"a\":1}");
}

TEST_F(RegistryCas, FailedWriteLeavesNoObject) {
    // A regular file where the fan-out directory belongs makes the write fail, for root as well.
    std::filesystem::create_directories(service->action_records_dir);
    // The stream is a temporary, closed at the end of this statement, so the file exists before
    // the upload starts. It is named "aa", the fan-out name of kKey.
    std::ofstream(service->action_records_dir / kKey.substr(0, 2)) << "in the way";
    const std::size_t audits = service->audits.size();
    const HttpResponse answer = put("actions", kKey, "{}", publisher);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(error_code(answer), "storage_error");
    EXPECT_EQ(error_message(answer), "failed storing CAS object");
    EXPECT_EQ(service->audits.size(), audits);
    // Reading runs into the same misplaced file and has to report an absent object, not a server
    // error.
    EXPECT_EQ(get("actions", kKey, reader).status, 404);
}

TEST_F(RegistryCas, WhatFitsTheBodyLimitIsReadBackWhole) {
    // Above the old 16 MiB read bound, below the 32 MiB body limit.
    const std::string bytes(20u << 20, 'z');
    const std::string key = Zarn::Build::Util::sha256_hex(std::string_view(bytes));
    // Fatal, since the read below says nothing if the 20 MiB upload was not stored.
    ASSERT_EQ(put("blobs", key, bytes, publisher).status, 201);
    const HttpResponse read = get("blobs", key, reader);
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body.size(), bytes.size());
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 20 MiB. The size
    // check above already tells a shortened answer from a changed one.
    EXPECT_TRUE(read.body == bytes);
}

TEST_F(RegistryCas, ObjectsAreSentFromTheirFiles) {
    // An answer waiting for a slow reader holds the open file, never a copy of the object.
    const std::string bytes(1u << 20, 'b');
    const std::string key = Zarn::Build::Util::sha256_hex(std::string_view(bytes));
    ASSERT_EQ(put("blobs", key, bytes, publisher).status, 201);
    ASSERT_EQ(put("actions", kKey, "{\"a\":1}", publisher).status, 201);
    struct Case {
        std::string_view store;
        std::string key;
        // For the action record this is 7, the length of {"a":1}.
        std::size_t size;
    };
    for (const Case& c : {Case{"blobs", key, bytes.size()}, Case{"actions", kKey, 7}}) {
        SCOPED_TRACE(c.store);
        const HttpResponse answer =
            service->handle_request(Req("GET", "/api/v1/cas/" + std::string(c.store) + "/" + c.key).bearer(reader));
        EXPECT_EQ(answer.status, 200);
        EXPECT_TRUE(answer.body.empty());
        // Fatal, because the next lines dereference it.
        ASSERT_TRUE(answer.file_body);
        EXPECT_EQ(answer.file_body->offset, 0u);
        // Offset 0 and the full size together mean that the stored file is the object itself, with
        // no header before it or data after it.
        EXPECT_EQ(answer.file_body->length, c.size);
    }
}

TEST_F(RegistryCas, ADamagedBlobIsAbsentUntilAnUploadRepairsIt) {
    std::string bytes(256u << 10, '\0');
    // The pattern repeats every 251 bytes, which does not line up with power-of-two blocks, so a
    // block read from the wrong place changes the content. For example, index 36 gives 252 % 251 =
    // 1.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    const std::string key = Zarn::Build::Util::sha256_hex(std::string_view(bytes));
    ASSERT_EQ(put("blobs", key, bytes, publisher).status, 201);
    const fs::path stored = service->action_blob_path(key);
    std::string other_bytes = bytes;
    // Flips the lowest bit of the middle byte, at index 131072. Size, beginning and end stay the
    // same, so only a check of the whole content notices it.
    other_bytes[other_bytes.size() / 2] ^= 1;

    struct Case {
        std::string_view damage;
        std::string content;
    };
    const Case cases[] = {
        {"truncated", bytes.substr(0, bytes.size() / 2)},
        {"same size, other bytes", other_bytes},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        // Damaged in place, as a disk or a stray program would: the same file with other content.
        fs::permissions(stored, fs::perms::owner_write, fs::perm_options::add);
        // Truncating keeps the file and its mode, now 0644: the stored 0444 with the owner's write
        // bit added. The mode check after the repair shows that 0444 has come back.
        std::ofstream(stored, std::ios::binary | std::ios::trunc) << c.content;
        {
            // The messages are read inside this block, before the upload, so the single warning
            // expected belongs to the read of the damaged blob.
            CapturedLog log(Zarn::Log::Level::Warning);
            const HttpResponse absent = get("blobs", key, reader);
            EXPECT_EQ(absent.status, 404);
            EXPECT_EQ(error_code(absent), "not_found");
            EXPECT_EQ(error_message(absent), "CAS object not found");
            const auto warnings = log.messages("Registry", Zarn::Log::Level::Warning);
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find(stored.native()), std::string::npos) << warnings[0];
        }

        const std::size_t audits = service->audits.size();
        // "created" is true although a file stands at that name: a damaged blob counts as absent
        // for an upload too. Were it taken for an existing one, it could never be repaired this
        // way.
        EXPECT_EQ(put("blobs", key, bytes, publisher).body, kCreated);
        ASSERT_EQ(service->audits.size(), audits + 1);
        EXPECT_EQ(last_audit().action, "cas.blob.put");
        EXPECT_EQ(last_audit().outcome, "ok");
        EXPECT_EQ(last_audit().detail, "stored");
        const HttpResponse repaired = get("blobs", key, reader);
        EXPECT_EQ(repaired.status, 200);
        EXPECT_TRUE(repaired.body == bytes);
        EXPECT_EQ(mode_of(stored), 0444u);
        // A further upload now finds an intact blob, so the repair is complete before the next row
        // damages the same file again.
        EXPECT_EQ(put("blobs", key, bytes, publisher).body, kExisting);
    }
}

TEST_F(RegistryCas, ANewFanOutDirectoryIsFlushedInItsStore) {
    const std::string bytes = "cache bytes";
    const std::string blob_key = Zarn::Build::Util::sha256_hex(std::string_view(bytes));
    struct Case {
        std::string_view store;
        std::string key;
        std::string body;
        fs::path object;
    };
    const Case cases[] = {
        {"blobs", blob_key, bytes, service->action_blob_path(blob_key)},
        {"actions", kKey, "{}", service->action_record_path(kKey)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.store);
        const fs::path fanout = c.object.parent_path();
        // The directory that holds the fan-out directories. A new fan-out directory is an entry in
        // it, so this is the one that must be flushed for that entry to last.
        const std::vector<fs::path> the_store{fanout.parent_path()};
        {
            // Left behind, the object would pass a retry as stored and never be flushed.
            const FlushRecorder failing({fanout.parent_path()});
            const HttpResponse refused = put(c.store, c.key, c.body, publisher);
            EXPECT_EQ(refused.status, 500);
            EXPECT_EQ(error_message(refused), "failed storing CAS object");
            // The recorder lists the directory although its flush was made to fail, so the 500
            // comes from this step and not from an earlier one.
            EXPECT_EQ(failing.directories(), the_store);
            // With the fan-out directory gone as well, the retry has to create it again and so has
            // to flush the store again.
            EXPECT_FALSE(fs::exists(fanout));
        }
        {
            const FlushRecorder flushes;
            EXPECT_EQ(put(c.store, c.key, c.body, publisher).status, 201);
            EXPECT_EQ(flushes.directories(), the_store);
            EXPECT_EQ(read_text(c.object), c.body);
        }
        // An existing fan-out directory costs no extra flush.
        fs::remove(c.object);
        // Only the object was removed, so this upload is a new one (201) into a directory that is
        // already there.
        const FlushRecorder flushes;
        EXPECT_EQ(put(c.store, c.key, c.body, publisher).status, 201);
        EXPECT_TRUE(flushes.directories().empty());
    }
}

TEST_F(RegistryCas, PublisherDemotedToReaderLosesWrites) {
    const Session admin = login("admin", kAdminPassword);
    const HttpResponse demoted = call(Req("POST", "/api/v1/users")
                                          .session(admin)
                                          .body(R"({"username":"pat","password":"password2","role":"reader"})"));
    ASSERT_LT(demoted.status, 300) << demoted.body;
    // The token was minted with "publish" before the change and still carries it, so the role is
    // judged when the request arrives. The refusal also comes before the digest of "x" is compared
    // with the key.
    EXPECT_EQ(error_message(put("blobs", kKey, "x", publisher)), "publish scope required");
    EXPECT_EQ(error_message(call(Req("POST", "/api/v1/queue").bearer(publisher).body(R"({"action_keys":[]})"))),
              "publish scope required");
    EXPECT_EQ(get("actions", kKey, publisher).status, 404);  // reading stays allowed
}

TEST_F(RegistryCas, SessionWritesNeedTheCsrfToken) {
    const Session admin = login("admin", kAdminPassword);
    // The second argument of session() leaves the CSRF token out, so the request carries the
    // session alone.
    const HttpResponse refused = call(Req("PUT", "/api/v1/cas/actions/" + kKey).session(admin, false).body("{}"));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(error_code(refused), "csrf_failed");
    // 201 and not 200: the refused request before it stored nothing under this key.
    EXPECT_EQ(call(Req("PUT", "/api/v1/cas/actions/" + kKey).session(admin).body("{}")).status, 201);
    EXPECT_EQ(call(Req("GET", "/api/v1/cas/actions/" + kKey).session(admin, false)).status, 200);
}

}  // namespace
