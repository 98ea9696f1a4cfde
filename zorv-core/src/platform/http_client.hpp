#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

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
