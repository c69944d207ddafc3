// Error records: the message cap, context wrapping, the depth cut and iterative destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "Zarn/Result/Result.hpp"

using Zarn::Result::Error;
using Zarn::Result::ErrorKind;
using Zarn::Result::fail;

namespace {

// Counts the error itself as well as its causes, so a leaf gives 1. That is the same scale as
// Error::depth, which lets the stress test compare the two directly.
std::size_t chain_length(const Error& error) {
    std::size_t length = 0;
    for (const Error* link = &error; link != nullptr; link = link->cause.get()) ++length;
    return length;
}

// Index 0 is the error passed in and back() is the root. The pointers are borrowed: the argument
// has to outlive the vector, so pass a named object and not a temporary.
std::vector<const Error*> links_of(const Error& error) {
    std::vector<const Error*> links;
    for (const Error* link = &error; link != nullptr; link = link->cause.get()) links.push_back(link);
    return links;
}

// Gives wraps + 1 links while that stays within 16; chain_of(2) reads ctx2, ctx1, root from the
// outside in. From 16 wraps on, the depth cut sets in and the names no longer run without a gap.
Error chain_of(std::size_t wraps) {
    Error error = fail("root");
    for (std::size_t i = 1; i <= wraps; ++i) error = error.with_context("ctx" + std::to_string(i));
    return error;
}

}  // namespace

TEST(ResultError, FailFillsTheGenericDomain) {
    const Error error = fail("x");
    EXPECT_EQ(error.kind, ErrorKind::Internal);
    EXPECT_EQ(error.domain, 0);
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(error.system_error.value(), 0);
    // Error categories are single objects told apart by address, so this pins the system category.
    // The zero value above would look the same in any other category.
    EXPECT_EQ(&error.system_error.category(), &std::system_category());
    EXPECT_EQ(error.depth, 1u);
    EXPECT_EQ(error.cause, nullptr);
    EXPECT_FALSE(error.truncated);
    EXPECT_EQ(error.message, "x");
}

TEST(ResultError, MessageCap) {
    struct Case {
        std::string message;
        std::string expected;
        bool truncated;
    };
    // The suffix takes 14 bytes, so a cut message keeps at most 1024 - 14 = 1010 bytes of its own
    // text.
    const std::string suffix = "...[truncated]";
    const std::string e_acute = "\xC3\xA9";
    const std::string euro = "\xE2\x82\xAC";
    const std::string emoji = "\xF0\x9F\x98\x80";
    // The multi-byte rows are laid out around byte 1010. 1009 + 2, 1008 + 3 and 1007 + 4 all end
    // at 1011, so the whole character goes and 1009, 1008 or 1007 bytes stay, while 1008 + 2 ends
    // at 1010 and fits. In the malformed rows, 0x41 is no continuation byte and E0 80 is an
    // overlong form, so the lead byte is kept like any single byte.
    const Case cases[] = {
        {std::string(1024, 'x'), std::string(1024, 'x'), false},
        {std::string(1025, 'x'), std::string(1010, 'x') + suffix, true},
        // A character that would be split moves wholly behind the cut.
        {std::string(1009, 'x') + e_acute + std::string(100, 'x'), std::string(1009, 'x') + suffix, true},
        {std::string(1008, 'x') + euro + std::string(100, 'x'), std::string(1008, 'x') + suffix, true},
        {std::string(1007, 'x') + emoji + std::string(100, 'x'), std::string(1007, 'x') + suffix, true},
        // A character ending exactly at the cut stays.
        {std::string(1008, 'x') + e_acute + std::string(100, 'x'), std::string(1008, 'x') + e_acute + suffix, true},
        // Malformed bytes are not characters: the cut stays at 1010.
        {std::string(1009, 'x') + "\xC3\x41" + std::string(100, 'x'), std::string(1009, 'x') + "\xC3" + suffix, true},
        {std::string(1009, 'x') + "\xE0\x80\x80" + std::string(100, 'x'), std::string(1009, 'x') + "\xE0" + suffix,
         true},
    };
    for (const auto& c : cases) {
        const Error error = fail(c.message);
        // On failure the input size is printed, but four rows are 1111 bytes long, so the size
        // alone may not single out the row.
        EXPECT_EQ(error.message, c.expected) << c.message.size();
        EXPECT_EQ(error.truncated, c.truncated);
    }
}

TEST(ResultError, CapOfExactlyOneLongerThanLimit) {
    const Error error = fail(std::string(1025, 'x'));
    EXPECT_EQ(error.message, std::string(1010, 'x') + "...[truncated]");
    EXPECT_EQ(error.message.size(), 1024u);
    EXPECT_TRUE(error.truncated);
    const Error split = fail(std::string(1009, 'x') + "\xC3\xA9" + std::string(100, 'x'));
    // 1009 kept bytes + 14 for the suffix: the room left by the dropped character is not filled
    // up, so a cut message can be shorter than the cap.
    EXPECT_EQ(split.message.size(), 1023u);
}

TEST(ResultError, WrappingKeepsClassificationAndSharesTheChain) {
    Error leaf =
        Zarn::Result::make_error(ErrorKind::NotFound, 10, 2, std::error_code(2, std::generic_category()), "leaf");
    const Error wrapped = leaf.with_context("outer");
    EXPECT_EQ(wrapped.kind, ErrorKind::NotFound);
    EXPECT_EQ(wrapped.domain, 10);
    EXPECT_EQ(wrapped.code, 2);
    EXPECT_EQ(wrapped.system_error, leaf.system_error);
    EXPECT_EQ(wrapped.depth, 2u);
    ASSERT_NE(wrapped.cause, nullptr);
    EXPECT_EQ(wrapped.cause->message, "leaf");
    EXPECT_EQ(leaf.message, "leaf");
    EXPECT_EQ(leaf.depth, 1u);

    const Error again = wrapped.with_context("top");
    // Compares addresses, not contents: both chains must end in the very same leaf object.
    EXPECT_EQ(again.cause->cause.get(), wrapped.cause.get()) << "wrapping shares links, never copies them";
}

TEST(ResultError, TruncatedCausePassesItsFlagThroughShortContext) {
    const Error long_leaf = fail(std::string(2000, 'y'));
    const Error wrapped = long_leaf.with_context("short");
    // The flag speaks for the whole chain. "short" was not cut itself, but the 2000-byte leaf
    // below it was; the next line shows that wrapping alone does not set the flag.
    EXPECT_TRUE(wrapped.truncated);
    EXPECT_FALSE(fail("a").with_context("b").truncated);
}

// with_context takes kind, domain, code and system error from the error it wraps, whereas
// with_cause keeps those of its first argument and only hangs the second one below it. The two
// errors here differ in each of these, so a mix-up would show.
TEST(ResultError, AttachedCauseKeepsTheBoundarysOwnClassification) {
    const Error cause = Zarn::Result::make_error(ErrorKind::NotFound, 10, 2,
                                                 std::error_code(2, std::generic_category()), "spawn: no such file");
    const Error boundary = Zarn::Result::make_error(ErrorKind::Unavailable, 17, 15,
                                                    std::error_code(0, std::system_category()), std::string(2000, 'w'));
    const Error linked = Zarn::Result::with_cause(boundary, cause);
    EXPECT_EQ(linked.kind, ErrorKind::Unavailable);
    EXPECT_EQ(linked.domain, 17);
    EXPECT_EQ(linked.code, 15);
    EXPECT_EQ(linked.system_error.value(), 0);
    EXPECT_EQ(linked.message, boundary.message);
    EXPECT_TRUE(linked.truncated) << "the boundary's own cut message stays marked";
    EXPECT_EQ(linked.depth, 2u);
    ASSERT_NE(linked.cause, nullptr);
    EXPECT_EQ(linked.cause->code, 2);

    // "top" over the 16 links of chain_of(15) would make 17, so one link has to go, and it must
    // not be the root.
    const Error cut = Zarn::Result::with_cause(fail("top"), chain_of(15));
    EXPECT_EQ(cut.depth, 16u) << "attaching a full chain cuts it like wrapping does";
    EXPECT_EQ(links_of(cut).back()->message, "root");
}

// The separator stands only between links, so a lone error formats as its bare message.
TEST(ResultError, ChainTextNamesEveryLinkOutermostFirst) {
    EXPECT_EQ(Zarn::Result::format_chain(fail("alone")), "alone");
    EXPECT_EQ(Zarn::Result::format_chain(chain_of(2)), "ctx2; caused by: ctx1; caused by: root");
}

// 15 wraps are the most that fit without a cut: 15 contexts + the root = 16 links.
TEST(ResultError, FifteenWrapsReachDepthSixteenWithEveryLink) {
    const Error error = chain_of(15);
    EXPECT_EQ(error.depth, 16u);
    EXPECT_EQ(chain_length(error), 16u);
    EXPECT_FALSE(error.truncated);
    const auto links = links_of(error);
    // Depth counts up from the root: the outermost link has 16 and the root, at index 15, has 1.
    for (std::size_t i = 0; i < links.size(); ++i) EXPECT_EQ(links[i]->depth, 16u - i);
}

TEST(ResultError, WrapAtFullDepthLeavesOutTheLinkAboveTheRoot) {
    const Error full = chain_of(15);  // root, ctx1 .. ctx15
    const Error cut = full.with_context("ctx16");
    EXPECT_EQ(cut.depth, 16u);
    EXPECT_TRUE(cut.truncated);
    const auto links = links_of(cut);
    ASSERT_EQ(links.size(), 16u);
    EXPECT_EQ(links[0]->message, "ctx16");
    // Index 1 is ctx15 with depth 15 and index 14 is ctx2 with depth 2, so ctx1 is the link left
    // out. Each link above the gap is flagged, which means that a holder of an inner link can also
    // tell that something is missing below it.
    for (std::size_t i = 1; i <= 14; ++i) {
        EXPECT_EQ(links[i]->message, "ctx" + std::to_string(16 - i));
        EXPECT_TRUE(links[i]->truncated);
        EXPECT_EQ(links[i]->depth, 16u - i);
    }
    EXPECT_EQ(links[15]->message, "root");
    EXPECT_EQ(links[15]->depth, 1u);
    EXPECT_FALSE(links[15]->truncated) << "the root copy keeps its own flag";

    // The wrapped chain is untouched for its other holders.
    EXPECT_EQ(chain_length(full), 16u);
    EXPECT_FALSE(full.truncated);

    // Each further wrap leaves out, again, the link just above the root.
    const Error next = cut.with_context("ctx17");
    const auto next_links = links_of(next);
    ASSERT_EQ(next_links.size(), 16u);
    // Index 14 is ctx(17 - 14) = ctx3: ctx2, which stood just above the root after the previous
    // cut, is gone now.
    EXPECT_EQ(next_links[14]->message, "ctx3");
    EXPECT_EQ(next_links[15]->message, "root");
}

TEST(ResultError, DestroyingAMillionLinkChainDoesNotRecurse) {
    // Links are built by hand as non-const objects: the destructor detaches causes it alone owns.
    std::shared_ptr<const Error> chain;
    // The links are joined by hand because with_context would stop at 16. Moving the chain into
    // the new link leaves each link with one owner, the case in which plain nested shared_ptr
    // destruction would use stack for every link.
    for (int i = 0; i < 1'000'000; ++i) {
        auto link = std::make_shared<Error>();
        link->message = "link";
        link->cause = std::move(chain);
        chain = std::move(link);
    }
    auto head = std::make_shared<Error>();
    head->cause = chain;
    // A second owner of the top link. Resetting head must therefore stop at that link and leave
    // its causes attached. The million links are only freed when this object goes out of scope at
    // the end of the test, and recursion would overflow the stack there.
    Error other;
    other.cause = chain;
    chain.reset();
    head.reset();
    EXPECT_EQ(other.cause->message, "link");
    std::size_t count = 0;
    for (const Error* link = other.cause.get(); link != nullptr && count < 10; link = link->cause.get()) ++count;
    EXPECT_EQ(count, 10u);
}

TEST(ResultErrorStress, ConcurrentWrapCopyAndDestroyKeepInvariants) {
    // Depth 15, so one wrap reaches 16 without a cut and a wrap of that result already has to cut.
    // Both paths run while the threads share these links.
    const Error shared = chain_of(14);
    std::atomic<bool> broken{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the thread may still be
        // starting. As the seed below, it gives each thread the same random sequence on every run;
        // only the interleaving varies.
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            std::vector<Error> held;
            for (int round = 0; round < 2000; ++round) {
                // The empty check comes first, since held.size() is the divisor of the modulo.
                // Copying shared or a held error makes several owners of the same links, across
                // threads in the case of shared.
                Error base = held.empty() || random() % 3 == 0 ? shared : held[random() % held.size()];
                // About one context in three is 1100 to 1299 bytes long and must be cut; the
                // others have 0 to 19 bytes.
                const std::size_t length = random() % 3 == 0 ? 1100 + random() % 200 : random() % 20;
                Error wrapped = base.with_context(std::string(length, 'm'));
                const std::size_t real = chain_length(wrapped);
                // These must hold for each wrap: message within the cap, stored depth equal to the
                // counted links, at most 16 links, and the flag set after a cut message or
                // inherited from a truncated base.
                if (wrapped.message.size() > 1024 || wrapped.depth != real || real > 16 ||
                    (length > 1024 && !wrapped.truncated) || (base.truncated && !wrapped.truncated)) {
                    broken = true;
                }
                held.push_back(std::move(wrapped));
                // Dropping a random entry destroys chains whose links other entries or threads may
                // still hold.
                if (held.size() > 32) held.erase(held.begin() + static_cast<long>(random() % held.size()));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(broken.load());
}

// ZARN_TRY is used as an expression: on success it yields the value, on failure it returns the
// error from the enclosing lambda, which is why that lambda returns a Result too. quarter(8) goes
// 8, 4, 2; quarter(6) gets 3 from the first half and fails in the second.
TEST(ResultTry, PropagatesFailureAndYieldsValue) {
    auto half = [](int n) -> Zarn::Result::Result<int> {
        if (n % 2 != 0) return Zarn::Result::failure(fail("odd"));
        return n / 2;
    };
    auto quarter = [&](int n) -> Zarn::Result::Result<int> {
        const int h = ZARN_TRY(half(n));
        return ZARN_TRY(half(h));
    };
    EXPECT_EQ(quarter(8).value(), 2);
    ASSERT_FALSE(quarter(6).has_value());
    EXPECT_EQ(quarter(6).error().message, "odd");
}
