// Conditional answers (entity tags and 304), single byte ranges and attachment names shared by the
// registry's JSON routes and downloads.
//
//   HttpResponse answer = with_etag(HttpResponse::json(200, body), api.http);
//   if (auto unchanged = not_modified_for(api.http, release.sha256)) return *unchanged;
//   answer = apply_range(std::move(answer), api.http.header("range").value_or(""));
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Zarn/Build/Registry/HttpMessage.hpp"

namespace Zarn::Build::Registry::Detail {

// A 200 answer gets the "ETag" (the first 32 hex characters of the body's SHA-256, quoted) and
// "Cache-Control: no-cache"; when the request's "if-none-match" lists that tag (weak prefix W/
// ignored) or "*", the answer is an empty 304 carrying only those two headers. Any other status, and
// a body whose digest cannot be computed, pass through unchanged.
[[nodiscard]] HttpResponse with_etag(HttpResponse response, const HttpRequest& request);

// The empty 304 (header "ETag" = the quoted digest) when "if-none-match" is exactly the stored
// digest, quoted or bare; lists, "*" and weak tags never match.
[[nodiscard]] std::optional<HttpResponse> not_modified_for(const HttpRequest& request, std::string_view sha256);

// Sets "Accept-Ranges: bytes" and serves one "bytes=first-last" or "bytes=-suffix" range as 206 with
// "Content-Range"; an empty `range` leaves the answer whole, any other text or an unsatisfiable range
// is an empty 416 with "Content-Range: bytes */size". A file body is narrowed to the range, not read.
[[nodiscard]] HttpResponse apply_range(HttpResponse response, std::string_view range);

// attachment; filename="name" where every byte outside A-Z, a-z, 0-9, '.', '-' and '_' became '_'.
[[nodiscard]] std::string attachment_disposition(std::string_view file_name);

}  // namespace Zarn::Build::Registry::Detail
