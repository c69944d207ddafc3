// Target sources: source sets, module sources, header units and the conventional layout.
#include <utility>

#include "Build/Model/Checks.hpp"
#include "Build/Model/ProjectState.hpp"
#include "Zarn/Build/Model/SourceSet.hpp"
#include "Zarn/Build/Model/Target.hpp"

namespace Zarn::Build {

Target& Target::sources(const SourceSet& set) {
    return update([&](TargetRecord& target) { detail::append_all(target.sources, set.records()); });
}

Target& Target::module_sources(const SourceSet& set) {
    return update([&](TargetRecord& target) {
        auto records = set.records();
        // Plain files handed over as module sources are module interfaces; every other kind stays.
        for (auto& record : records) {
            if (record.kind == SourceKind::file) record.kind = SourceKind::module_interface;
        }
        detail::append_all(target.sources, std::move(records));
    });
}

Target& Target::header_unit(std::string path) {
    detail::require_text(path, "header unit path");
    return update([&](TargetRecord& target) { target.sources.push_back({SourceKind::header_unit, std::move(path)}); });
}

Target& Target::conventional_sources() {
    return update([](TargetRecord& target) { target.use_conventional_sources = true; });
}

}  // namespace Zarn::Build
