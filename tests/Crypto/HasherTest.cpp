// Hasher: creation rules, digests on both backends, the state machine, moves and fault points.
#include <gtest/gtest.h>

#include <random>

#include <openssl/err.h>

#include "Zarn/Crypto/FaultInjection.hpp"
#include "Zarn/Crypto/Hash.hpp"
#include "Zarn/Crypto/Hasher.hpp"
#include "support/Bytes.hpp"

namespace {

using namespace Zarn::Crypto;
using Zarn::Result::ErrorKind;
using ZarnTest::bytes_of;
using ZarnTest::ByteVector;
using ZarnTest::to_hex;

// The second member, use_builtin, decides which engine a test asks for. Tests that must hold on
// both engines loop over pointers to these two constants, which also lets them compare addresses
// to tell the runs apart.
const ProviderOptions kBuiltin{"", true};
const ProviderOptions kOpenssl{};

// Errors are pinned by domain, code and exact text, so rewording a message in Hasher breaks these
// tests. The kind is not compared here; tests that care about it check it separately.
void expect_error(const Zarn::Result::Error& error, std::int32_t code, std::string_view message) {
    EXPECT_EQ(error.domain, 18);
    EXPECT_EQ(error.code, code);
    EXPECT_EQ(error.message, message);
}

// Known digests of the empty input and of "abc", through the one-shot hash(). Each row runs on the
// built-in engine and, where on_openssl is set, on OpenSSL with the same expected text, so the two
// engines are tied to fixed values and not just to each other.
TEST(CryptoHasher, DigestsMatchTheSystemToolsOnBothBackends) {
    struct Case {
        HashAlgorithm algorithm;
        // False just for BLAKE2b-256, whose OpenSSL round is skipped; it is tried with default
        // options after the loop instead.
        bool on_openssl;
        std::string_view empty;
        std::string_view abc;
    };
    const Case cases[] = {
        {HashAlgorithm::Sha1, true, "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {HashAlgorithm::Sha256, true, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {HashAlgorithm::Sha512, true,
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417"
         "a81a538327af927da3e",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce"
         "80e2a9ac94fa54ca49f"},
        {HashAlgorithm::Blake2b256, false, "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8",
         "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
        {HashAlgorithm::Blake2b512, true,
         "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b1448b"
         "755d56f701afe9be2ce",
         "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf19"
         "25ab92386edd4009923"},
    };
    for (const auto& c : cases) {
        for (const ProviderOptions* options : {&kBuiltin, &kOpenssl}) {
            // Compares the address, not the contents, so the loop must keep iterating over
            // pointers to the two constants themselves.
            if (options == &kOpenssl && !c.on_openssl) continue;
            SCOPED_TRACE(testing::Message()
                         << "algorithm " << static_cast<int>(c.algorithm) << " builtin " << options->use_builtin);
            // The explicit empty span selects the byte overload. ASSERT_TRUE has to follow before
            // the result is dereferenced, because a failed result holds no digest.
            const auto empty = hash(c.algorithm, std::span<const std::byte>{}, *options);
            ASSERT_TRUE(empty);
            EXPECT_EQ(to_hex(*empty), c.empty);
            // Ties digest_size() to the real output: a SHA-1 digest must report 20 bytes, matching
            // its 40 hex digits in the table.
            EXPECT_EQ(empty->size(), digest_size(c.algorithm));
            const auto abc = hash(c.algorithm, bytes_of("abc"), *options);
            ASSERT_TRUE(abc);
            EXPECT_EQ(to_hex(*abc), c.abc);
        }
    }
    // BLAKE2b-256 with default options runs on the built-in engine.
    const auto default_b256 = blake2b256("abc");
    ASSERT_TRUE(default_b256);
    EXPECT_EQ(to_hex(*default_b256), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
}

// Two groups of refusals: those decided from the arguments, with fixed messages, and one that
// comes back from OpenSSL, whose text is only partly fixed.
TEST(CryptoHasher, CreateRefusals) {
    struct Case {
        const char* label;
        HashAlgorithm algorithm;
        ProviderOptions options;
        std::int32_t code;
        ErrorKind kind;
        std::string_view message;
    };
    // The second row leaves use_builtin false and still gets the built-in backend's message:
    // BLAKE2b-256 goes to that engine whatever the flag says, and a property query is refused
    // there instead of being ignored.
    const Case cases[] = {
        {"algorithm 5", HashAlgorithm{5}, {}, 8, ErrorKind::Unsupported, "Crypto::Hasher: unsupported algorithm"},
        {"BLAKE2b-256 with a query",
         HashAlgorithm::Blake2b256,
         {"provider=default", false},
         9,
         ErrorKind::Internal,
         "Crypto::Hasher: property_query unavailable on built-in backend"},
        {"built-in with a query",
         HashAlgorithm::Sha256,
         {"x", true},
         9,
         ErrorKind::Internal,
         "Crypto::Hasher: property_query unavailable on built-in backend"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto created = Hasher::create(c.algorithm, c.options);
        ASSERT_FALSE(created);
        expect_error(created.error(), c.code, c.message);
        EXPECT_EQ(created.error().kind, c.kind);
    }

    // SHA-256 itself is supported, so this gets as far as the fetch, which fails because no
    // provider satisfies the query.
    const auto unavailable = Hasher::create(HashAlgorithm::Sha256, {"provider=nonexistent", false});
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error().code, 9);
    EXPECT_TRUE(unavailable.error().message.starts_with("Crypto::Hasher: EVP_MD_fetch failed: "))
        << unavailable.error().message;
    // The message must go on after the prefix, so the reason for the failed fetch cannot be
    // dropped.
    EXPECT_GT(unavailable.error().message.size(), std::string_view("Crypto::Hasher: EVP_MD_fetch failed: ").size());
    // The OpenSSL error queue belongs to the thread and outlives the call. It must be empty
    // afterwards, or a later, unrelated OpenSSL failure could report this stale entry.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(CryptoHasher, UnsupportedAlgorithmIsRefusedBeforeTheFaultPoint) {
    // One create may pass; had the refused calls counted as hits, the first valid create would fail.
    ScopedFaultGuard guard({FaultOperation::HasherCreate, CryptoErrorCode::BackendFailure, 1});
    // Neither 5 nor 7 is an accepted algorithm. Both calls must return code 8, not the injected
    // code 10, and must leave the allowance of one passing create unspent.
    EXPECT_EQ(Hasher::create(HashAlgorithm{5}).error().code, 8);
    EXPECT_EQ(Hasher::create(HashAlgorithm{7}).error().code, 8);
    EXPECT_TRUE(Hasher::create(HashAlgorithm::Sha1));
    // The second valid create is the one past the allowance: hit 1 passes, hit 2 fails.
    // BackendFailure shows up as code 10.
    const auto injected = Hasher::create(HashAlgorithm::Sha1);
    ASSERT_FALSE(injected);
    expect_error(injected.error(), 10, "Crypto::Hasher::create: injected crypto backend fault");
}

// Follows one hasher from Fresh through Updating to Finalized, then checks that each further call
// is refused without changing the state.
TEST(CryptoHasher, StateMachine) {
    for (const ProviderOptions* options : {&kBuiltin, &kOpenssl}) {
        SCOPED_TRACE(options->use_builtin ? "built-in" : "OpenSSL");
        auto hasher = Hasher::create(HashAlgorithm::Sha256, *options);
        ASSERT_TRUE(hasher);
        EXPECT_EQ(hasher->state(), HasherState::Fresh);
        // Even an update with no bytes leaves Fresh, so Updating means that update was called, not
        // that data has arrived.
        ASSERT_TRUE(hasher->update(std::string_view{}));
        EXPECT_EQ(hasher->state(), HasherState::Updating);
        ASSERT_TRUE(hasher->update("a"));
        // An empty piece in the middle must add nothing: the pieces "", "a", "" and "bc" have to
        // give the digest of "abc".
        ASSERT_TRUE(hasher->update(std::span<const std::byte>{}));
        ASSERT_TRUE(hasher->update("bc"));
        const auto digest = hasher->finalize();
        ASSERT_TRUE(digest);
        EXPECT_EQ(to_hex(*digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        EXPECT_EQ(hasher->state(), HasherState::Finalized);

        // A repeated finalize is a Conflict and does not return the digest again. The state stays
        // Finalized; misuse does not turn it into Failed.
        const auto second = hasher->finalize();
        ASSERT_FALSE(second);
        expect_error(second.error(), 7, "Crypto::Hasher::finalize: hasher is finalized or failed");
        EXPECT_EQ(second.error().kind, ErrorKind::Conflict);
        EXPECT_EQ(hasher->state(), HasherState::Finalized);
        expect_error(hasher->update("x").error(), 7, "Crypto::Hasher::update: hasher is finalized or failed");
        expect_error(hasher->export_state().error(), 7, "Crypto::Hasher::export_state: hasher is not in progress");
        // The empty blob is never judged: the state check comes first, so the error is code 7
        // about the hasher and not one about the blob.
        expect_error(hasher->import_state({}).error(), 7, "Crypto::Hasher::import_state: hasher is not in progress");
        EXPECT_EQ(hasher->state(), HasherState::Finalized);
    }
}

// No update is needed before finalize. The result must equal the one-shot digest of an empty span,
// which the vector test pins to fixed values.
TEST(CryptoHasher, FinalizeOfAFreshHasherDigestsTheEmptyInput) {
    for (auto algorithm : {HashAlgorithm::Sha1, HashAlgorithm::Sha512, HashAlgorithm::Blake2b512}) {
        auto hasher = Hasher::create(algorithm);
        ASSERT_TRUE(hasher);
        const auto digest = hasher->finalize();
        ASSERT_TRUE(digest);
        EXPECT_EQ(*digest, *hash(algorithm, std::span<const std::byte>{}));
        EXPECT_EQ(digest->size(), digest_size(algorithm));
    }
}

// A move takes the partly fed digest along and leaves the source in a state of its own, with its
// own message, so a moved-from hasher is not mistaken for a finalized one.
TEST(CryptoHasher, MovesHandOverTheRunningDigest) {
    for (const ProviderOptions* options : {&kBuiltin, &kOpenssl}) {
        SCOPED_TRACE(options->use_builtin ? "built-in" : "OpenSSL");
        auto source = Hasher::create(HashAlgorithm::Sha256, *options);
        ASSERT_TRUE(source);
        ASSERT_TRUE(source->update("a"));
        Hasher destination(std::move(*source));
        EXPECT_EQ(source->state(), HasherState::MovedFrom);
        // Pins the numeric value of MovedFrom, so inserting or reordering enumerators before it
        // fails here.
        EXPECT_EQ(static_cast<int>(source->state()), 4);
        expect_error(source->update("b").error(), 7, "Crypto::Hasher::update: hasher is moved-from");
        expect_error(source->finalize().error(), 7, "Crypto::Hasher::finalize: hasher is moved-from");
        expect_error(source->export_state().error(), 7, "Crypto::Hasher::export_state: hasher is moved-from");
        expect_error(source->import_state({}).error(), 7, "Crypto::Hasher::import_state: hasher is moved-from");

        // Self-move through a reference. It must leave the running digest alone: "a" was fed
        // before the first move, so "bc" afterwards still has to complete "abc".
        Hasher& alias = destination;
        destination = std::move(alias);
        ASSERT_TRUE(destination.update("bc"));
        EXPECT_EQ(to_hex(*destination.finalize()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

        // Move assignment releases the target's previous digest.
        auto other = Hasher::create(HashAlgorithm::Sha1, *options);
        ASSERT_TRUE(other);
        // The target is already finalized here and takes over both state and algorithm from the
        // source: it becomes Fresh again and its next digest has the 20 bytes of SHA-1, not the 32
        // of SHA-256.
        destination = std::move(*other);
        EXPECT_EQ(destination.state(), HasherState::Fresh);
        EXPECT_EQ(destination.finalize()->size(), 20u);
    }
}

// Where the input is cut must not matter. 5000 bytes are 78 blocks of 64 plus 8 bytes, or 39
// blocks of 128 plus 8, so each algorithm also ends on a partly filled block.
TEST(CryptoHasher, RandomPiecesGiveTheSameDigest) {
    // The fixed seed makes the cuts the same on each run, so a failure can be repeated.
    std::mt19937_64 random(20240501);
    const ByteVector data = ZarnTest::pattern_bytes(5000);
    for (auto algorithm : {HashAlgorithm::Sha1, HashAlgorithm::Sha256, HashAlgorithm::Sha512, HashAlgorithm::Blake2b256,
                           HashAlgorithm::Blake2b512}) {
        const auto whole = hash(algorithm, data, kBuiltin);
        ASSERT_TRUE(whole);
        for (int round = 0; round < 5; ++round) {
            auto hasher = Hasher::create(algorithm, kBuiltin);
            ASSERT_TRUE(hasher);
            std::size_t at = 0;
            while (at < data.size()) {
                // Pieces are 0 to 299 bytes: some fit inside one block, some span several, and an
                // empty one is allowed. The last is clipped to what is left, so subspan stays in
                // range.
                const std::size_t piece = std::min<std::size_t>(random() % 300, data.size() - at);
                ASSERT_TRUE(hasher->update(std::span(data).subspan(at, piece)));
                at += piece;
            }
            EXPECT_EQ(*hasher->finalize(), *whole) << "algorithm " << static_cast<int>(algorithm);
        }
    }
}

// Random data cut at random points, the built-in engine against OpenSSL, with the built-in
// hasher exported and resumed in a new hasher at one random cut.
TEST(CryptoHasher, RandomizedDifferentialAgainstOpenSsl) {
    // The generator runs on across algorithms and rounds; adding a draw or changing the order of
    // draws changes all the data after it.
    std::mt19937_64 random(7693);
    for (auto algorithm :
         {HashAlgorithm::Sha1, HashAlgorithm::Sha256, HashAlgorithm::Sha512, HashAlgorithm::Blake2b512}) {
        for (int round = 0; round < 40; ++round) {
            // Lengths run from 0 to 1199 bytes, so an empty input can occur as well.
            ByteVector data(random() % 1200);
            for (auto& byte : data) byte = std::byte{static_cast<std::uint8_t>(random())};
            auto builtin = Hasher::create(algorithm, kBuiltin);
            auto openssl = Hasher::create(algorithm, kOpenssl);
            ASSERT_TRUE(builtin && openssl);
            // The empty case is handled apart because a remainder by zero is undefined.
            const std::size_t resume_at = data.empty() ? 0 : random() % data.size();
            std::size_t at = 0;
            bool resumed = false;
            // The second condition keeps the loop going until the export has happened. With empty
            // data it is the only reason the body runs at all.
            while (at < data.size() || !resumed) {
                // The switch falls on the first piece boundary at or after resume_at. With
                // resume_at 100 and pieces of 60 and 70 bytes, it happens at 130. With resume_at 0
                // a hasher that was never updated is exported.
                if (!resumed && at >= resume_at) {
                    const auto blob = builtin->export_state();
                    ASSERT_TRUE(blob);
                    // The new hasher is deliberately created for a different algorithm. The final
                    // comparison holds only if import_state brings the algorithm along with the
                    // running digest.
                    auto fresh = Hasher::create(
                        algorithm == HashAlgorithm::Sha1 ? HashAlgorithm::Sha512 : HashAlgorithm::Sha1, kBuiltin);
                    ASSERT_TRUE(fresh);
                    ASSERT_TRUE(fresh->import_state(*blob));
                    *builtin = std::move(*fresh);
                    resumed = true;
                    continue;
                }
                const std::size_t piece = std::min<std::size_t>(random() % 260, data.size() - at);
                const auto span = std::span(data).subspan(at, piece);
                // Both hashers get the same span, so a difference at the end comes from the
                // engines or from the export and import, not from the cuts.
                ASSERT_TRUE(builtin->update(span));
                ASSERT_TRUE(openssl->update(span));
                at += piece;
            }
            EXPECT_EQ(*builtin->finalize(), *openssl->finalize())
                << "algorithm " << static_cast<int>(algorithm) << ", " << data.size() << " bytes";
        }
    }
}

// The three hasher fault points over a fixed script: create, three updates, finalize.
TEST(CryptoHasher, FaultPointSweep) {
    struct Case {
        FaultOperation point;
        std::uint64_t skip;
        int failing_step;  // 0 create, 1..3 the updates, 4 finalize, -1 none
    };
    // The skip count says how many hits pass first. The script updates three times, so
    // HasherUpdate with skip 2 fails at step 3 and skip 3 never fires; create and finalize are hit
    // once, so skip 1 is already enough to get through.
    const Case cases[] = {
        {FaultOperation::HasherCreate, 0, 0},    {FaultOperation::HasherCreate, 1, -1},
        {FaultOperation::HasherCreate, 2, -1},   {FaultOperation::HasherCreate, 3, -1},
        {FaultOperation::HasherUpdate, 0, 1},    {FaultOperation::HasherUpdate, 1, 2},
        {FaultOperation::HasherUpdate, 2, 3},    {FaultOperation::HasherUpdate, 3, -1},
        {FaultOperation::HasherFinalize, 0, 4},  {FaultOperation::HasherFinalize, 1, -1},
        {FaultOperation::HasherFinalize, 2, -1}, {FaultOperation::HasherFinalize, 3, -1},
    };
    // Indexed by the failing step, which is why the update name stands three times.
    const char* names[] = {"Crypto::Hasher::create", "Crypto::Hasher::update", "Crypto::Hasher::update",
                           "Crypto::Hasher::update", "Crypto::Hasher::finalize"};
    // Computed before a guard is armed, so the reference digest cannot itself run into the
    // injected fault.
    const auto expected_digest = hash(HashAlgorithm::Sha256, "xxx");
    ASSERT_TRUE(expected_digest);
    for (const ProviderOptions* options : {&kBuiltin, &kOpenssl}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "point " << static_cast<int>(c.point) << " skip " << c.skip
                                            << (options->use_builtin ? " built-in" : " OpenSSL"));
            ScopedFaultGuard guard({c.point, CryptoErrorCode::ProviderUnavailable, c.skip});
            // Stays -1 as long as all steps succeed; the later steps run only while it is
            // negative.
            int failed_at = -1;
            Zarn::Result::Error error;
            auto hasher = Hasher::create(HashAlgorithm::Sha256, *options);
            if (!hasher) {
                failed_at = 0;
                error = hasher.error();
            }
            for (int step = 1; step <= 3 && failed_at < 0; ++step) {
                if (auto updated = hasher->update("x"); !updated) {
                    failed_at = step;
                    error = updated.error();
                }
            }
            if (failed_at < 0) {
                if (auto digest = hasher->finalize(); !digest) {
                    failed_at = 4;
                    error = digest.error();
                } else {
                    EXPECT_EQ(to_hex(*digest), to_hex(*expected_digest));
                }
            }
            EXPECT_EQ(failed_at, c.failing_step);
            if (failed_at < 0) continue;
            expect_error(error, 9, std::string(names[failed_at]) + ": injected crypto backend fault");
            // After a failed create there is no hasher to ask. After a later failure the hasher is
            // Failed, and finalize answers with code 7 rather than the injected 9 even while the
            // finalize fault is still armed, so the state is checked before the fault point.
            if (failed_at > 0) {
                EXPECT_EQ(hasher->state(), HasherState::Failed);
                expect_error(hasher->finalize().error(), 7, "Crypto::Hasher::finalize: hasher is finalized or failed");
            }
        }
    }
}

TEST(CryptoHasher, OneShotFormsAgree) {
    const ByteVector abc = bytes_of("abc");
    // The pointer type picks the overload that takes just a string_view from each overloaded name.
    const std::pair<Zarn::Result::Result<Digest> (*)(std::string_view), HashAlgorithm> text_forms[] = {
        {&sha1, HashAlgorithm::Sha1},
        {&sha256, HashAlgorithm::Sha256},
        {&sha512, HashAlgorithm::Sha512},
        {&blake2b256, HashAlgorithm::Blake2b256},
        {&blake2b512, HashAlgorithm::Blake2b512},
    };
    // The named functions must agree with hash() for the same algorithm, given the input both as
    // bytes and as text.
    for (const auto& [form, algorithm] : text_forms) {
        const auto from_text = form("abc");
        ASSERT_TRUE(from_text);
        EXPECT_EQ(*from_text, *hash(algorithm, abc));
        EXPECT_EQ(*from_text, *hash(algorithm, "abc"));
        EXPECT_EQ(from_text->size(), digest_size(algorithm));
    }
    EXPECT_EQ(*sha256(std::span<const std::byte>{}), *sha256(""));
    EXPECT_EQ(sha256(abc)->size(), 32u);

    // The one-shot form passes on the refusals of Hasher::create with the same codes and messages.
    expect_error(hash(HashAlgorithm{5}, "abc").error(), 8, "Crypto::Hasher: unsupported algorithm");
    expect_error(hash(HashAlgorithm::Blake2b256, abc, {"provider=default", false}).error(), 9,
                 "Crypto::Hasher: property_query unavailable on built-in backend");
}

}  // namespace
