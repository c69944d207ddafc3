// The request and response records and the JSON response factories.
#include "Zarn/Build/Registry/HttpMessage.hpp"

#include "Zarn/Build/Http/HttpWire.hpp"
#include "Zarn/Build/Util/Json.hpp"

namespace Zarn::Build::Registry {
namespace {

std::optional<std::string_view> find_field(const HttpFieldMap& fields, std::string_view name) {
    auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return std::string_view(it->second);
}

}  // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view name) const { return find_field(headers, name); }

std::optional<std::string_view> HttpRequest::cookie(std::string_view name) const { return find_field(cookies, name); }

std::string_view HttpResponse::memory_body() const noexcept { return shared_body ? *shared_body : body; }

std::uint64_t HttpResponse::body_size() const noexcept { return file_body ? file_body->length : memory_body().size(); }

HttpResponse HttpResponse::json(std::uint16_t status, std::string body) {
    HttpResponse response;
    response.status = status;
    response.reason = Detail::default_reason(status);
    response.headers.emplace("Content-Type", "application/json; charset=utf-8");
    response.body = std::move(body);
    return response;
}

HttpResponse HttpResponse::json(std::uint16_t status, std::shared_ptr<const std::string> body) {
    HttpResponse response = json(status, std::string());
    response.shared_body = std::move(body);
    return response;
}

HttpResponse HttpResponse::error_json(std::uint16_t status, std::string_view code, std::string_view message) {
    std::string body = "{\"error\":{\"code\":";
    body += Util::json_quote(code);
    body += ",\"message\":";
    body += Util::json_quote(message);
    body += "}}\n";
    return json(status, std::move(body));
}

}  // namespace Zarn::Build::Registry
