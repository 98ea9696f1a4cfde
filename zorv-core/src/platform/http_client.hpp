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

// "404 Not Found"; "<unknown status code>" stands for a phrase the code does not have.
std::string status_line(long status);

}  // namespace zorv::platform
