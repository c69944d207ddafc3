// SharedMap: an immutable hash map by text whose edited copies share every part that the edit left alone.
#pragma once

#include <sys/random.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Zarn::Build::Registry::Detail {

// A fixed trie of two levels of 256 branches over a seeded hash of the key, with a short list of
// entries at each of its 65,536 leaves. Nothing in a published map ever changes: an Editor copies
// the root, the branch and the leaf on the way to each key it changes and shares every other branch
// and leaf with the map it started from, so that changing a few entries of a map of 100,000 costs
// about as much as changing them in a map of ten, and readers of the old map are never disturbed.
//
//   SharedMap<bool>::Editor editor(published);
//   editor.set("alice", true);
//   editor.erase("bob");
//   SharedMap<bool> next = std::move(editor).finish();  // `published` is as it was
template <typename Value>
class SharedMap {
    static constexpr std::size_t kBranches = 256;
    struct Leaf {
        std::vector<std::pair<std::string, Value>> entries;
    };
    struct Branch {
        std::array<std::shared_ptr<const Leaf>, kBranches> leaves;
    };
    struct Root {
        std::array<std::shared_ptr<const Branch>, kBranches> branches;
        std::size_t size = 0;
    };
    struct Place {
        std::size_t branch;
        std::size_t leaf;
    };

  public:
    class Editor;

    [[nodiscard]] const Value* find(std::string_view key) const noexcept {
        return root_ ? lookup(*root_, place_of(key), key) : nullptr;
    }
    [[nodiscard]] bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
    [[nodiscard]] std::size_t size() const noexcept { return root_ ? root_->size : 0; }
    // Two maps of one identity are one version: nothing was edited between them.
    [[nodiscard]] const void* identity() const noexcept { return root_.get(); }
    // How many of this map's leaves are the very leaves of `other`: what an edit shared.
    [[nodiscard]] std::size_t leaves_shared_with(const SharedMap& other) const noexcept {
        if (!root_ || !other.root_) return 0;
        std::size_t shared = 0;
        for (std::size_t branch = 0; branch < kBranches; ++branch) {
            const auto& mine = root_->branches[branch];
            const auto& theirs = other.root_->branches[branch];
            if (!mine || !theirs) continue;
            for (std::size_t leaf = 0; leaf < kBranches; ++leaf)
                shared += mine->leaves[leaf] && mine->leaves[leaf] == theirs->leaves[leaf] ? 1 : 0;
        }
        return shared;
    }

    // Builds the next version of a map; the map it started from stays as it was.
    class Editor {
      public:
        explicit Editor(const SharedMap& base)
            : root_(base.root_ ? std::make_shared<Root>(*base.root_) : std::make_shared<Root>()) {}

        void set(std::string_view key, Value value) {
            auto& entries = leaf_to_change(place_of(key)).entries;
            for (auto& [stored, current] : entries) {
                if (stored != key) continue;
                current = std::move(value);
                return;
            }
            entries.emplace_back(std::string(key), std::move(value));
            ++root_->size;
        }
        void erase(std::string_view key) {
            const Place place = place_of(key);
            if (lookup(*root_, place, key) == nullptr) return;  // nothing to copy for
            auto& entries = leaf_to_change(place).entries;
            std::erase_if(entries, [key](const auto& entry) { return entry.first == key; });
            --root_->size;
        }
        [[nodiscard]] SharedMap finish() && {
            SharedMap done;
            done.root_ = std::move(root_);
            return done;
        }

      private:
        // The leaf at `place`, copied into this version the first time it is changed here.
        Leaf& leaf_to_change(Place place) {
            Branch*& branch = own_branches_[place.branch];
            if (branch == nullptr) {
                const auto& shared = root_->branches[place.branch];
                auto copy = shared ? std::make_shared<Branch>(*shared) : std::make_shared<Branch>();
                branch = copy.get();
                root_->branches[place.branch] = std::move(copy);
            }
            Leaf*& leaf = own_leaves_[place.branch * kBranches + place.leaf];
            if (leaf == nullptr) {
                const auto& shared = branch->leaves[place.leaf];
                auto copy = shared ? std::make_shared<Leaf>(*shared) : std::make_shared<Leaf>();
                leaf = copy.get();
                branch->leaves[place.leaf] = std::move(copy);
            }
            return *leaf;
        }

        std::shared_ptr<Root> root_;
        // The branches and leaves this version made: only they may change, since no reader has them yet.
        std::array<Branch*, kBranches> own_branches_{};
        std::unordered_map<std::size_t, Leaf*> own_leaves_;
    };

  private:
    // The key's hash mixed with a seed drawn once per process, so that no one can choose names that
    // all land on one leaf without knowing it.
    static Place place_of(std::string_view key) noexcept {
        static const std::uint64_t seed = [] {
            std::uint64_t value = 0;
            if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != sizeof value) value = 0x5bd1e9955bd1e995ULL;
            return value;
        }();
        const std::uint64_t mixed = (std::hash<std::string_view>{}(key) ^ seed) * 0x9e3779b97f4a7c15ULL;
        return {.branch = static_cast<std::size_t>(mixed >> 56U),
                .leaf = static_cast<std::size_t>((mixed >> 48U) & 0xffU)};
    }
    static const Value* lookup(const Root& root, Place place, std::string_view key) noexcept {
        const auto& branch = root.branches[place.branch];
        if (!branch) return nullptr;
        const auto& leaf = branch->leaves[place.leaf];
        if (!leaf) return nullptr;
        for (const auto& [stored, value] : leaf->entries)
            if (stored == key) return &value;
        return nullptr;
    }

    std::shared_ptr<const Root> root_;
};

}  // namespace Zarn::Build::Registry::Detail
