#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_types.hpp"

namespace zorv::auth_middleware {

// A Host value is accepted when it equals an allowed entry (letter case aside), or when its
// host part without the port equals an allowed entry that names no port.
bool host_allowed(std::string_view host, const std::vector<std::string>& allowed);

// The 403 refusal below when the request's Host is missing or not allowed; nothing otherwise.
std::optional<http::Response> refuse_host(const http::Request& request,
                                          const std::vector<std::string>& allowed);

// `next` behind a check of the Host header against `allowed`: a request without one, or with
// one not allowed, is answered 403 with the JSON-RPC error -32000 "Forbidden: Host header is not
// allowed" and never reaches `next`.
http::Handler require_allowed_host(std::vector<std::string> allowed, http::Handler next);

}  // namespace zorv::auth_middleware
