// PackageTable: the stored packages by name, with a trigram index over names and descriptions for search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Zarn/Build/Registry/RegistryRecords.hpp"
#include "Zarn/Build/Registry/TrackedMap.hpp"

namespace Zarn::Build::Registry {

// Reads like the map of packages by name. A search for a text of at least three bytes asks the
// index for the packages whose name or description hold every three-byte piece of the text: a
// superset of the matches, in name order, that the caller checks against the live records. Any
// record handed out for change (operator[], mutable at and find) and any insertion or erasure make
// the table rebuild the index before its next use, so a changed name or description is never missed.
// changes() names every package that may have been added or removed; a record handed out for change
// keeps its name, so it is not among them.
//
//   if (const auto candidates = packages.candidates_containing(q)) { ... } else { scan every package }
class PackageTable {
  public:
    using Map = MapBy<PackageMeta>;
    using const_iterator = Map::const_iterator;
    using iterator = Map::iterator;
    // Texts shorter than this are not narrowed by the index.
    static constexpr std::size_t kGramBytes = 3;

    [[nodiscard]] const_iterator begin() const noexcept { return records_.begin(); }
    [[nodiscard]] const_iterator end() const noexcept { return records_.end(); }
    [[nodiscard]] std::size_t size() const noexcept { return records_.size(); }
    [[nodiscard]] bool empty() const noexcept { return records_.empty(); }
    [[nodiscard]] bool contains(std::string_view name) const { return records_.contains(name); }
    [[nodiscard]] const_iterator find(std::string_view name) const { return records_.find(name); }
    [[nodiscard]] const PackageMeta& at(std::string_view name) const;

    // Records open to any change, the description included.
    [[nodiscard]] PackageMeta& operator[](const std::string& name);
    [[nodiscard]] PackageMeta& at(std::string_view name);
    [[nodiscard]] iterator find(std::string_view name);

    std::pair<iterator, bool> insert_or_assign(std::string name, PackageMeta record);
    std::pair<iterator, bool> emplace(std::string name, PackageMeta record);
    std::size_t erase(std::string_view name);
    void clear() noexcept;

    // The packages that may contain `text` in name or description, in name order; nullopt when
    // every package is a candidate: `text` is too short for the index, or all its pieces are common.
    [[nodiscard]] std::optional<std::vector<const PackageMeta*>> candidates_containing(std::string_view text);

    [[nodiscard]] const ChangedKeys& changes() const noexcept { return changed_names_; }
    void forget_changes() noexcept { changed_names_.forget(); }

  private:
    void rebuild_index();

    Map records_;
    // Packages in name order, and for every three-byte piece the ascending positions of the
    // packages whose name or description holds it.
    std::vector<const PackageMeta*> ordered_;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> positions_by_gram_;
    bool index_stale_ = true;
    ChangedKeys changed_names_;
};

}  // namespace Zarn::Build::Registry
