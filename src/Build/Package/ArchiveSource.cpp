// The archive branch of dependency source materialisation.
#include "FetchError.hpp"
#include "SourceKinds.hpp"

namespace Zarn::Build::Package::Detail {

Result::Result<MaterializedSource> materialize_archive_source(const DependencyRecord&, const FetchOptions&,
                                                             const std::filesystem::path&) {
    return Result::failure(make_fetch_error(System::SystemErrorCode::Unsupported, "archive sources are not built yet"));
}

}  // namespace Zarn::Build::Package::Detail
