// The package search index: its candidates, checked against the records, give exactly what a scan of
// every package gives, for random names and queries and after every kind of change to the table, and
// the search route follows description changes, reloads and restores.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Zarn/Build/Registry/PackageTable.hpp"
#include "support/RegistryFixture.hpp"
#include "support/RegistrySeed.hpp"

using namespace Zarn::Build::Registry;
using namespace ZarnTest;

namespace {

// The match is a case-sensitive byte search in the name or the description. An empty text is found
// at position 0 of any string, so it matches every package.
bool holds(const PackageMeta& package, std::string_view text) {
    return package.name.find(text) != std::string::npos || package.description.find(text) != std::string::npos;
}

// Names of the packages holding `text`, through the index where it narrows the search.
std::vector<std::string> indexed_search(PackageTable& packages, std::string_view text) {
    std::vector<std::string> names;
    // No value means the index cannot narrow this text, and the caller falls back to a full scan.
    // A value may hold too many packages, so each candidate is checked again with the same test; a
    // package missing from it shows up as a difference from the scan.
    if (const auto candidates = packages.candidates_containing(text)) {
        for (const PackageMeta* package : *candidates) {
            if (holds(*package, text)) names.push_back(package->name);
        }
    } else {
        for (const auto& [name, package] : packages) {
            if (holds(package, text)) names.push_back(package.name);
        }
    }
    return names;
}

// The reference answer, in the table's own iteration order. The tests compare the two vectors
// element by element, so the candidates have to come in that order too and without duplicates.
std::vector<std::string> scanned_search(const PackageTable& packages, std::string_view text) {
    std::vector<std::string> names;
    for (const auto& [name, package] : packages) {
        if (holds(package, text)) names.push_back(package.name);
    }
    return names;
}

PackageMeta package_named(std::string name, std::string description = {}) {
    PackageMeta package;
    package.name = std::move(name);
    package.description = std::move(description);
    return package;
}

// Texts over a small alphabet, so that pieces repeat and overlap often.
std::string random_text(std::mt19937& random, std::size_t most) {
    // Seven bytes, the last two forming one UTF-8 letter. They are drawn one at a time, so a text
    // can hold half of that letter, and the search has to work on bytes rather than characters.
    static constexpr std::string_view kLetters = "abcd-\xc3\xa9";
    // Both bounds are inclusive, so an empty text can come out as well as one of `most` bytes.
    std::string text(std::uniform_int_distribution<std::size_t>(0, most)(random), ' ');
    for (char& letter : text)
        letter = kLetters[std::uniform_int_distribution<std::size_t>(0, kLetters.size() - 1)(random)];
    return text;
}

class RegistryPackageIndex : public RegistryFixture {};

}  // namespace

TEST(RegistryPackageTable, CandidatesGiveWhatTheScanGives) {
    // The fixed seed repeats the same names and queries on each run, so a failing query can be
    // reproduced.
    std::mt19937 random(35);
    PackageTable packages;
    for (int i = 0; i < 400; ++i) {
        // The alphabet has no digits, so the appended number alone keeps the names apart: "ab"
        // with 12 gives "ab12". None of the 400 inserts replaces an earlier one.
        std::string name = random_text(random, 8) + std::to_string(i);
        packages.insert_or_assign(name, package_named(name, random_text(random, 24)));
    }
    // The fixed queries cover edges: the empty text, short ones, repeated pieces as in "aaaa", a
    // letter outside the alphabet that matches nothing, a text ending in the middle of a UTF-8
    // letter, and digits found only in the name suffixes.
    std::vector<std::string> queries = {"", "a", "ab", "aaa", "aaaa", "b-b-", "zzz", "\xc3\xa9\xc3", "12"};
    for (int i = 0; i < 300; ++i) queries.push_back(random_text(random, 7));
    std::size_t narrowed = 0;  // queries the index answered rather than handing back to the scan
    for (const std::string& query : queries) {
        SCOPED_TRACE(query);
        EXPECT_EQ(indexed_search(packages, query), scanned_search(packages, query));
        narrowed += packages.candidates_containing(query).has_value() ? 1 : 0;
    }
    // Equal results alone would also pass if the index never narrowed anything. With 9 fixed and
    // 300 random queries the half is 154, so at least 155 must be answered through candidates.
    EXPECT_GT(narrowed, queries.size() / 2);
}

TEST(RegistryPackageTable, IndexFollowsEveryChange) {
    // Each case changes a table that has already been searched, then names the packages expected
    // in table order. Where a description is written through `at`, `find` or a subscript, the
    // write happens after that call has returned, so the table has to allow for changes made
    // through a reference it handed out.
    const struct {
        std::string_view label;
        std::function<void(PackageTable&)> change;
        std::string_view query;
        std::vector<std::string> names;
    } cases[] = {
        {"as seeded", [](PackageTable&) {}, "zlib", {"zlib"}},
        {"inserted",
         [](PackageTable& t) { t.insert_or_assign("zlib-ng", package_named("zlib-ng")); },
         "zlib",
         {"zlib", "zlib-ng"}},
        {"emplaced",
         [](PackageTable& t) { t.emplace("libzlib", package_named("libzlib")); },
         "zlib",
         {"libzlib", "zlib"}},
        {"added by subscript",
         [](PackageTable& t) { t["new"] = package_named("new", "a zlib port"); },
         "zlib",
         {"new", "zlib"}},
        {"description through at",
         [](PackageTable& t) { t.at("demo").description = "wraps zlib"; },
         "zlib",
         {"demo", "zlib"}},
        {"description through find",
         [](PackageTable& t) { t.find("zlib")->second.description = "inflate"; },
         "inflate",
         {"zlib"}},
        {"description through subscript",
         [](PackageTable& t) { t["zlib"].description = "no more"; },
         "compression",
         {}},
        {"replaced",
         [](PackageTable& t) { t.insert_or_assign("zlib", package_named("zlib", "deflate")); },
         "deflate",
         {"zlib"}},
        {"erased", [](PackageTable& t) { t.erase("zlib"); }, "zlib", {}},
        {"cleared and loaded",
         [](PackageTable& t) {
             // The old zlib entry also matched "compression", so a leftover from before the clear
             // would show beside zstd.
             t.clear();
             t.insert_or_assign("zstd", package_named("zstd", "compression"));
         },
         "compression",
         {"zstd"}},
        {"swapped with another table",
         [](PackageTable& t) {
             PackageTable other;
             other.insert_or_assign("brotli", package_named("brotli", "compression"));
             // After the swap the old packages belong to `other` and are destroyed when the lambda
             // ends, so a candidate kept from before would point at a dead package.
             std::swap(t, other);
         },
         "compression",
         {"brotli"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PackageTable packages;
        packages.insert_or_assign("demo", package_named("demo", "demo package"));
        packages.insert_or_assign("zlib", package_named("zlib", "compression library"));
        // Searching before the change is what gives the case its meaning: a table first searched
        // afterwards would have no earlier index that could go stale.
        EXPECT_EQ(indexed_search(packages, "demo"), std::vector<std::string>{"demo"});  // the index is built
        c.change(packages);
        // The written-out names catch an error that the index and the scan would share; the next
        // check catches a difference between them.
        EXPECT_EQ(indexed_search(packages, c.query), c.names);
        EXPECT_EQ(indexed_search(packages, c.query), scanned_search(packages, c.query));
    }
}

TEST_F(RegistryPackageIndex, FollowsTheRoutesTheDocumentAndBackups) {
    add_user("alice", Role::Publisher);
    seed_package(*service, "demo", {"alice"}, false, "demo package");
    seed_package(*service, "secret", {"alice"}, true, "demo secret");
    ASSERT_TRUE(service->save_locked().has_value());
    const std::string alice = mint("alice", {"publish", "read"});
    // Returns the digits after the total key as text: the key with its quotes and colon is 8
    // characters long, so `"total":2,` gives "2". A body without the key gives an empty string,
    // which fails the comparison.
    const auto totals = [&](std::string_view query, std::string_view token) {
        Req request("GET", "/api/v1/packages");
        request.query("q", query);
        if (!token.empty()) request.bearer(token);
        const HttpResponse answer = call(request);
        EXPECT_EQ(answer.status, 200) << answer.body;
        const auto at = answer.body.find("\"total\":");
        return at == std::string::npos ? std::string() : answer.body.substr(at + 8, answer.body.find(',', at) - at - 8);
    };
    EXPECT_EQ(totals("demo", ""), "1");  // the private one stays hidden from anonymous callers
    EXPECT_EQ(totals("demo", alice), "2");

    ASSERT_EQ(call(Req("PATCH", "/api/v1/packages/demo").bearer(alice).body(R"({"description":"inflate"})")).status,
              200);
    EXPECT_EQ(totals("inflate", ""), "1");
    // The word stood only in the old description, so the replaced text must no longer be found.
    EXPECT_EQ(totals("package", ""), "0");

    // Erasing straight from the table leaves the saved document as it was, so the reload below
    // brings demo back with the patched description.
    service->packages.erase("demo");
    EXPECT_EQ(totals("inflate", ""), "0");
    {
        std::lock_guard hold(service->mutex);
        ASSERT_TRUE(service->load_locked().has_value());
    }
    EXPECT_EQ(totals("inflate", ""), "1");

    const auto backup = dir.path() / "backup";
    ASSERT_TRUE(service->backup_to(backup).has_value());
    // Only the table in memory is emptied; what the next searches find after the restore comes
    // from the backup.
    service->packages.clear();
    EXPECT_EQ(totals("inflate", ""), "0");
    ASSERT_TRUE(service->restore_from(backup).has_value());
    EXPECT_EQ(totals("inflate", ""), "1");
    EXPECT_EQ(totals("secret", alice), "1");
}
