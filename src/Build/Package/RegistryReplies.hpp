// Reading the registry's replies to the release and binary queries, apart from sending them.
#pragma once

#include <string_view>
#include <vector>

#include "Build/Package/RegistryTransport.hpp"
#include "Zarn/Build/Package/RegistryClientRecords.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Package::Detail {

// Each turns one reply into the query's value, or into its error: a status other than 200 mapped by
// the query's table (`target` names the request in the message), a body that is not JSON, a root
// that is not an object, or (binary detail) a missing "variant_id".
[[nodiscard]] Result::Result<std::vector<ReleaseRecord>> read_package_releases(const RawHttpReply& reply,
                                                                               std::string_view registry_url,
                                                                               std::string_view name);
[[nodiscard]] Result::Result<ReleaseDetail> read_release_detail(const RawHttpReply& reply, std::string_view target);
[[nodiscard]] Result::Result<std::vector<BinaryReleaseInfo>> read_binary_variants(const RawHttpReply& reply,
                                                                                  std::string_view target,
                                                                                  bool include_yanked);
[[nodiscard]] Result::Result<BinaryReleaseInfo> read_binary_detail(const RawHttpReply& reply, std::string_view target);

}  // namespace Zarn::Build::Package::Detail
