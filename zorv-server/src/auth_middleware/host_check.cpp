#include "auth_middleware/host_check.hpp"

#include <utility>

#include "util/text.hpp"

namespace zorv::auth_middleware {
namespace {

// "[::1]:8080" -> "::1", "127.0.0.1:8080" -> "127.0.0.1", "localhost" -> "localhost".
std::string_view host_without_port(std::string_view host) {
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(1, close - 1);
  }
  const auto colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    return host.substr(0, colon);
  }
  return host;
}

bool names_port(std::string_view entry) {
  if (entry.starts_with('[')) return entry.find("]:") != std::string_view::npos;
  const auto colon = entry.find(':');
  return colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos;
}

http::Response forbidden_host() {
  http::Response r;
  r.status = 403;
  r.set_header("Content-Type", "application/json");
  r.body =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Forbidden: Host header is not allowed"}})";
  return r;
}

}  // namespace

bool host_allowed(std::string_view host, const std::vector<std::string>& allowed) {
  const std::string_view bare = host_without_port(host);
  for (const std::string& entry : allowed) {
    if (util::ascii_iequals(host, entry)) return true;
    if (!names_port(entry) && util::ascii_iequals(bare, entry)) return true;
  }
  return false;
}

std::optional<http::Response> refuse_host(const http::Request& request,
                                          const std::vector<std::string>& allowed) {
  const auto host = request.header("Host");
  if (!host || !host_allowed(*host, allowed)) return forbidden_host();
  return std::nullopt;
}

http::Handler require_allowed_host(std::vector<std::string> allowed, http::Handler next) {
  return [allowed = std::move(allowed), next = std::move(next)](http::Request request,
                                                                http::Responder respond) {
    if (auto refused = refuse_host(request, allowed)) return respond(std::move(*refused));
    next(std::move(request), std::move(respond));
  };
}

}  // namespace zorv::auth_middleware
