// The JSON bodies of the registry client's worker, lease and yank requests.
//
// Every text goes in through json_quote_of, so a body is always valid JSON and the registry reads
// back exactly the texts given; a text that is not valid UTF-8 is refused here rather than sent to
// a registry that would refuse it ("invalid UTF-8 sequence").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Package::Detail {

// {"platform":<platform>}
[[nodiscard]] Result::Result<std::string> worker_registration_body(std::string_view platform);
// {"action_key":<key>,"worker_id":<worker>,"lease_seconds":<seconds>}
[[nodiscard]] Result::Result<std::string> action_lease_body(std::string_view action_key, std::string_view worker_id,
                                                            std::int64_t lease_seconds);
// {"worker_id":<worker>,"lease_seconds":<seconds>}
[[nodiscard]] Result::Result<std::string> queue_lease_body(std::string_view worker_id, std::int64_t lease_seconds);
// {"lease_token":<token>,"lease_seconds":<seconds>}
[[nodiscard]] Result::Result<std::string> lease_renewal_body(std::string_view lease_token, std::int64_t lease_seconds);
// {"lease_token":<token>,"record":<record>}, the record inserted exactly as given.
[[nodiscard]] Result::Result<std::string> action_result_body(std::string_view lease_token,
                                                             std::string_view record_json);
// {"yanked":true} or {"yanked":false}
[[nodiscard]] std::string yank_body(bool yanked);

}  // namespace Zarn::Build::Package::Detail
