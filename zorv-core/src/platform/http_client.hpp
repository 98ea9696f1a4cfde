#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/core_error.hpp"

namespace zorv::platform {

struct HttpReply {
  long status = 0;
  std::string body;
};

// One request over libcurl with a total time limit; transport failures are `Http` errors.
// A bearer key is sent in an Authorization header and never appears in diagnostics. Without
// `follow_redirects` a redirect is returned as the reply, so the key reaches only `url`'s host.
Result<HttpReply> http_post_json(const std::string& url, std::string_view body,
                                 const std::optional<std::string>& bearer,
                                 std::chrono::milliseconds timeout, bool follow_redirects = true);
Result<HttpReply> http_get(const std::string& url, std::chrono::milliseconds timeout);

// A request whose method, headers and trust are the caller's (the MCP streamable-HTTP client).
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Total time: connecting, sending and the whole reply.
  std::chrono::milliseconds timeout{30'000};
  // PEM certificates trusted as roots besides the system's; one that does not parse is skipped.
  std::vector<std::string> extra_root_pems;
};

struct HttpResponse {
  long status = 0;
  // Header names lower-cased; a repeated header keeps its last value.
  std::map<std::string, std::string> headers;
  std::string body;
};

Result<HttpResponse> http_request(const HttpRequest& request);

// One request with every knob set by the caller; for local services such as the UI bridge.
struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> json_body;  // sent as application/json
  std::optional<std::string> bearer;     // Authorization: Bearer, never shown in diagnostics
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
  std::chrono::milliseconds timeout{0};          // 0: none
  bool no_proxy = false;                         // ignore every proxy setting of the environment
};
// Transport failures are `Http` errors whose text is libcurl's own description.
Result<HttpReply> http_call(const HttpCall& call);

// "404 Not Found"; "<unknown status code>" stands for a phrase the code does not have.
std::string status_line(long status);

}  // namespace zorv::platform
