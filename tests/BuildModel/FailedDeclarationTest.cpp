// Randomized, seeded and bounded: failed declarations change nothing, and every failure is one
// of the model's three exception types with one of its messages.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <exception>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "BuildModel/ModelTesting.hpp"
#include "Zarn/Build/Model/Profiles.hpp"
#include "Zarn/Build/Model/Project.hpp"

namespace {

using namespace Zarn::Build;

// Each draw goes through the one engine, so a run is fixed by the seed and the exact sequence of
// calls; adding or reordering a draw shifts all that follow. The numbers may still differ between
// standard libraries, since the standard leaves the algorithm of uniform_int_distribution open.
class Random {
  public:
    explicit Random(std::uint32_t seed) : engine_(seed) {}

    // Both bounds are included and low must not exceed high, so number(0, size - 1) needs a list
    // that is not empty.
    int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(engine_); }
    bool chance(int percent) { return number(1, 100) <= percent; }

    // Empty texts, blanks and names differing only in case come up often.
    std::string text() {
        // The empty text stands here twice, so two draws in ten give it and the refusals of empty
        // texts are reached often.
        static const std::vector<std::string> texts{"", "", " ", "a", "A", "app", "App", "lib", "x/y.c", "-O2"};
        return texts[static_cast<std::size_t>(number(0, static_cast<int>(texts.size()) - 1))];
    }

    // Gives zero to three entries; the empty list is a wanted case too.
    std::vector<std::string> texts() {
        std::vector<std::string> list(static_cast<std::size_t>(number(0, 3)));
        for (auto& entry : list) entry = text();
        return list;
    }

    // Mostly in range, sometimes just outside it or negative.
    template <typename Enum>
    Enum value(int count) {
        // `count` is the number of valid values, taken to run from 0. The second range overlaps
        // the valid one: for count 3 it is -2 to 5, where 3 of 8 values are still valid, so about
        // 87 percent of the draws are in range.
        return static_cast<Enum>(chance(80) ? number(0, count - 1) : number(-2, count + 2));
    }

  private:
    std::mt19937 engine_;
};

// Holds copies, so the state before a call can be compared after it. Dependencies and manifest
// paths are not part of it, which fits the steps below: they declare neither. A new step that does
// would need a new member here.
struct Snapshot {
    std::deque<TargetRecord> targets;
    std::vector<InstallRule> install_rules;
    ProfileContext context;
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const Project& project) { return {project.targets(), project.install_rules(), project.context()}; }

// Compares the dynamic type exactly. A handler for std::logic_error would also let through
// relatives such as std::length_error, which count as a failure here.
bool is_model_exception(const std::exception& error) {
    const auto& type = typeid(error);
    return type == typeid(std::invalid_argument) || type == typeid(std::logic_error) ||
           type == typeid(std::out_of_range);
}

// Makes one random declaration, on the project or on a random handle, and lets its exception pass
// to the caller. `handles` must not be empty. Where a call draws two arguments, their order of
// evaluation is up to the compiler, so one seed may give different declarations on different
// compilers.
void declare_at_random(Random& random, Project& project, std::vector<Target>& handles) {
    // The reference points into the vector and is good until the next push_back, so it is used
    // within the same statement.
    const auto pick = [&]() -> Target& {
        return handles[static_cast<std::size_t>(random.number(0, static_cast<int>(handles.size()) - 1))];
    };
    // One declaration per step, so that a throw can be compared with the state before it.
    switch (random.number(0, 33)) {
        // add_target runs before push_back, so a refused target adds no handle; an accepted one
        // can be picked in later steps.
        case 0: handles.push_back(project.add_target(random.text(), random.value<TargetKind>(7))); break;
        case 1: project.install_file(random.text(), random.text(), random.text()); break;
        case 2: project.install_directory(random.text(), random.text(), random.text()); break;
        case 3: pick().install(random.text(), random.text()); break;
        case 4: pick().c_standard(random.value<CStandard>(4)); break;
        case 5: pick().cxx_standard(random.value<CxxStandard>(5)); break;
        case 6: pick().lto(random.value<LtoMode>(3)); break;
        // Batch sizes 0 to 2 include zero, the edge of the range.
        case 7: pick().unity_build(random.chance(50), static_cast<std::uint64_t>(random.number(0, 2))); break;
        case 8: pick().sanitizer(random.value<Sanitizer>(5)); break;
        case 9: pick().compile_option(random.text()); break;
        case 10: pick().compile_option(random.text(), random.value<Visibility>(3)); break;
        case 11: pick().define(random.text(), random.value<Visibility>(3)); break;
        case 12: pick().link_option(random.text(), random.value<Visibility>(3)); break;
        case 13: pick().include_directory(random.text(), random.value<Visibility>(3)); break;
        case 14: pick().system_include_directory(random.text(), random.value<Visibility>(3)); break;
        case 15: pick().per_file_option(random.text(), random.text()); break;
        case 16: pick().env(random.text(), random.text()); break;
        case 17: pick().command(random.texts()); break;
        case 18: pick().inputs(random.texts()); break;
        case 19: pick().outputs(random.texts()); break;
        case 20: pick().working_directory(random.text()); break;
        case 21: pick().precompiled_header(random.text()); break;
        case 22: pick().fixture_setup(random.text()); break;
        case 23: pick().fixture_required(random.text()); break;
        case 24: pick().fixture_cleanup(random.text()); break;
        case 25: pick().label(random.text()); break;
        case 26: pick().resource(random.text()); break;
        case 27: pick().shader(random.text(), random.value<ShaderLanguage>(4), random.value<ShaderStage>(7)); break;
        case 28: pick().header_unit(random.text()); break;
        case 29: pick().conventional_sources(); break;
        case 30: pick().nondeterministic(random.chance(50)); break;
        case 31: pick().enabled(random.chance(50)); break;
        case 32: pick().sources(SourceSet{random.text()}); break;
        // Reached just for a draw of 33. A new case needs a higher upper bound in the switch as
        // well, or it would take this draw away.
        default: pick().module_sources(project.glob(random.text())); break;
    }
}

// Makes 20 times 200 declarations. The generator is created once, outside the rounds, so each
// round continues the sequence instead of repeating the first.
TEST(BuildModelFailedDeclaration, ChangesNothing) {
    Random random(20261214);
    int failures = 0;
    for (int round = 0; round < 20; ++round) {
        Project project(BuildModelTesting::valid_context());
        // Gives pick() something to choose from before the first add_target succeeds.
        std::vector<Target> handles{project.executable("seed")};
        {
            // Handles of a project that is gone, mixed in with the live ones.
            Project gone(BuildModelTesting::valid_context());
            // The block ends right after this, which destroys the project while its handle stays
            // in the list. As long as there are two handles, half of the picks take the expired
            // one.
            handles.push_back(gone.executable("gone"));
        }
        for (int step = 0; step < 200; ++step) {
            const auto before = snapshot(project);
            try {
                declare_at_random(random, project, handles);
            } catch (const std::exception& error) {
                ++failures;
                // The type is checked before the state. A failed ASSERT leaves the test, so the
                // first bad step is reported and not the ones that follow from it.
                ASSERT_TRUE(is_model_exception(error)) << typeid(error).name() << ": " << error.what();
                ASSERT_TRUE(snapshot(project) == before) << "changed by a refused call: " << error.what();
            }
        }
    }
    // Without a single refusal the checks in the handler would never have run and the test would
    // pass for nothing.
    EXPECT_GT(failures, 0);
}

// Random profile graphs (cycles, missing parents, refused descriptions): a refused definition
// leaves the collection as it was, and resolution either succeeds or names its reason.
TEST(BuildModelFailedDeclaration, ResolutionEndsWithAKnownMessage) {
    // Matched against the whole message, so extra text before or after it fails. The last group
    // spells three pairs: Address with Thread, Address with Memory, and Thread with Memory.
    const std::regex known(
        "profile inheritance cycle involving '[^']*'|unknown profile '[^']*'|"
        "unknown parent profile '[^']*' referenced by '[^']*'|"
        "(profile name|target OS|target architecture|compile option|link option|define) must not be empty|"
        "unknown compiler family|unknown sanitizer|"
        "(AddressSanitizer and (Thread|Memory)|ThreadSanitizer and Memory)Sanitizer are mutually exclusive");
    const auto name = [](int number) { return "p" + std::to_string(number); };
    Random random(1214);
    int resolved = 0;
    int refused = 0;
    for (int round = 0; round < 300; ++round) {
        Profiles profiles;
        for (int count = random.number(1, 6); count > 0; --count) {
            ProfileDescription description;
            // Definitions draw p0 to p4 but parents p0 to p6, so p5 and p6 are missing parents for
            // certain. Up to six definitions share five names, which brings duplicates, and
            // parents among p0 to p4 can close cycles.
            description.name = name(random.number(0, 4));
            // About 7 percent of the descriptions get a parent that is present but empty, which
            // differs from having none.
            if (random.chance(70)) description.parent = random.chance(90) ? name(random.number(0, 6)) : "";
            description.compile_options = random.chance(80) ? std::vector<std::string>{"-O1"} : random.texts();
            for (int sanitizers = random.number(0, 2); sanitizers > 0; --sanitizers) {
                description.sanitizers.push_back(random.value<Sanitizer>(5));
            }
            const auto before = profiles.records();
            try {
                // Other exception types are not caught here, so they escape and fail the test.
                profiles.define(description);
            } catch (const std::invalid_argument&) {
                ASSERT_EQ(profiles.records(), before);
            }
        }
        for (int attempt = 0; attempt < 5; ++attempt) {
            // p5 is never defined, so some requests are sure to name an unknown profile.
            const auto requested = random.chance(95) ? name(random.number(0, 5)) : std::string();
            const auto os = random.chance(95) ? std::string("linux") : std::string();
            std::optional<CompilerFamily> compiler;
            if (random.chance(50)) compiler = random.value<CompilerFamily>(2);
            try {
                const auto context = profiles.resolve(requested, compiler, os, "x86_64");
                // The context bears the requested name even when most of its values come from a
                // parent.
                EXPECT_EQ(context.name, requested);
                ++resolved;
            } catch (const std::exception& error) {
                ASSERT_EQ(typeid(error), typeid(std::invalid_argument)) << error.what();
                EXPECT_TRUE(std::regex_match(error.what(), known)) << error.what();
                ++refused;
            }
        }
    }
    // Both outcomes must occur, or one half of the loop above has checked nothing.
    EXPECT_GT(resolved, 0);
    EXPECT_GT(refused, 0);
}

}  // namespace
