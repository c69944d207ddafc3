// The git branch of dependency source materialisation.
#include "GitSource.hpp"

#include "FetchError.hpp"

namespace Zarn::Build::Package::Detail {

Result::Result<MaterializedSource> materialize_git_source(const DependencyRecord&, const FetchOptions&,
                                                         const std::filesystem::path&) {
    return Result::failure(make_fetch_error(System::SystemErrorCode::Unsupported, "git sources are not built yet"));
}

}  // namespace Zarn::Build::Package::Detail
