// PackageTable: the package map and its trigram index kept in step.
#include "Zarn/Build/Registry/PackageTable.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace Zarn::Build::Registry {

namespace {

std::uint32_t gram_at(std::string_view text, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(text[at])) << 16U |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[at + 1])) << 8U |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[at + 2]));
}

// Appends every three-byte piece of `text` to `grams`, repeats included.
void add_grams(std::string_view text, std::vector<std::uint32_t>& grams) {
    for (std::size_t at = 0; at + PackageTable::kGramBytes <= text.size(); ++at) grams.push_back(gram_at(text, at));
}

void sort_unique(std::vector<std::uint32_t>& grams) {
    std::ranges::sort(grams);
    grams.erase(std::ranges::unique(grams).begin(), grams.end());
}

// Few enough candidates that checking each live record is cheaper than narrowing further.
constexpr std::size_t kFewCandidates = 16;
// A piece held by more than one package in this many does not pay for the index.
constexpr std::size_t kCommonShare = 4;

// Keeps the positions that `list` holds too; both ascending. Looks each one up in a much longer
// list, walks both side by side otherwise.
void keep_common(std::vector<std::uint32_t>& positions, const std::vector<std::uint32_t>& list) {
    if (list.size() / 16 > positions.size()) {
        std::erase_if(positions, [&](std::uint32_t at) { return !std::ranges::binary_search(list, at); });
        return;
    }
    std::vector<std::uint32_t> common;
    std::ranges::set_intersection(positions, list, std::back_inserter(common));
    positions = std::move(common);
}

}  // namespace

const PackageMeta& PackageTable::at(std::string_view name) const {
    const auto found = records_.find(name);
    if (found == records_.end()) throw std::out_of_range("no such package");
    return found->second;
}

PackageMeta& PackageTable::operator[](const std::string& name) {
    if (!records_.contains(name)) changed_names_.mark(name);  // a package that stays keeps its name
    index_stale_ = true;
    return records_[name];
}

PackageMeta& PackageTable::at(std::string_view name) {
    const auto found = records_.find(name);
    if (found == records_.end()) throw std::out_of_range("no such package");
    index_stale_ = true;
    return found->second;
}

PackageTable::iterator PackageTable::find(std::string_view name) {
    const auto found = records_.find(name);
    if (found != records_.end()) index_stale_ = true;
    return found;
}

std::pair<PackageTable::iterator, bool> PackageTable::insert_or_assign(std::string name, PackageMeta record) {
    if (!records_.contains(name)) changed_names_.mark(name);  // a package that stays keeps its name
    index_stale_ = true;
    return records_.insert_or_assign(std::move(name), std::move(record));
}

std::pair<PackageTable::iterator, bool> PackageTable::emplace(std::string name, PackageMeta record) {
    if (!records_.contains(name)) changed_names_.mark(name);  // a package that stays keeps its name
    index_stale_ = true;
    return records_.emplace(std::move(name), std::move(record));
}

std::size_t PackageTable::erase(std::string_view name) {
    const auto found = records_.find(name);
    if (found == records_.end()) return 0;
    changed_names_.mark(name);
    records_.erase(found);
    index_stale_ = true;
    return 1;
}

void PackageTable::clear() noexcept {
    changed_names_.mark_all();
    records_.clear();
    index_stale_ = true;
}

std::optional<std::vector<const PackageMeta*>> PackageTable::candidates_containing(std::string_view text) {
    if (text.size() < kGramBytes) return std::nullopt;
    if (index_stale_) rebuild_index();
    std::vector<std::uint32_t> grams;
    add_grams(text, grams);
    sort_unique(grams);
    std::vector<const std::vector<std::uint32_t>*> lists;
    for (const std::uint32_t gram : grams) {
        const auto found = positions_by_gram_.find(gram);
        if (found == positions_by_gram_.end()) return std::vector<const PackageMeta*>{};
        lists.push_back(&found->second);
    }
    // Narrow from the rarest piece; each further list only removes candidates.
    std::ranges::sort(lists, {}, [](const auto* list) { return list->size(); });
    // A piece held by many packages narrows little: walking the records in order is as quick.
    if (lists.front()->size() > ordered_.size() / kCommonShare) return std::nullopt;
    std::vector<std::uint32_t> positions = *lists.front();
    for (std::size_t next = 1; next < lists.size() && positions.size() > kFewCandidates; ++next) {
        keep_common(positions, *lists[next]);
    }
    std::vector<const PackageMeta*> candidates;
    candidates.reserve(positions.size());
    for (const std::uint32_t at : positions) candidates.push_back(ordered_[at]);
    return candidates;
}

void PackageTable::rebuild_index() {
    ordered_.clear();
    ordered_.reserve(records_.size());
    positions_by_gram_.clear();
    std::vector<std::uint32_t> grams;
    for (const auto& [name, record] : records_) {
        const auto position = static_cast<std::uint32_t>(ordered_.size());
        ordered_.push_back(&record);
        grams.clear();
        add_grams(record.name, grams);
        add_grams(record.description, grams);
        sort_unique(grams);
        for (const std::uint32_t gram : grams) positions_by_gram_[gram].push_back(position);
    }
    index_stale_ = false;
}

}  // namespace Zarn::Build::Registry
