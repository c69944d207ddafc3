// Reading the registry's replies to the client's operations, apart from sending them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Build/Package/RegistryTransport.hpp"
#include "Zarn/Build/Package/RegistryClientRecords.hpp"
#include "Zarn/Build/Package/RegistryManagement.hpp"
#include "Zarn/Build/Package/RegistryWorkers.hpp"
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

// Tokens, owners and yanking, each by its operation's status table and reply rules; `target` is the
// request target that the failure message names.
[[nodiscard]] Result::Result<std::vector<TokenInfo>> read_tokens(const RawHttpReply& reply);
[[nodiscard]] Result::Result<void> read_token_revocation(const RawHttpReply& reply, std::string_view target);
[[nodiscard]] Result::Result<std::vector<std::string>> read_package_owners(const RawHttpReply& reply,
                                                                           std::string_view target);
[[nodiscard]] Result::Result<bool> read_yank_state(const RawHttpReply& reply, std::string_view target);

// Workers and leases, each by its operation's success status, status table and reply rules.
[[nodiscard]] Result::Result<WorkerRegistration> read_worker_registration(const RawHttpReply& reply);
[[nodiscard]] Result::Result<LeasedAction> read_action_lease(const RawHttpReply& reply);
[[nodiscard]] Result::Result<LeasedAction> read_queue_lease(const RawHttpReply& reply);
[[nodiscard]] Result::Result<std::int64_t> read_lease_renewal(const RawHttpReply& reply);
[[nodiscard]] Result::Result<void> read_result_upload(const RawHttpReply& reply);

}  // namespace Zarn::Build::Package::Detail
