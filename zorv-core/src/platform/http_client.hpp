#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/core_error.hpp"

namespace zorv::platform {

// One request over libcurl. Only http and https are spoken; transport failures are `Http`
// errors reading "request to <url> failed: <libcurl's description>" (the URL without user
// information or query) with the libcurl code as the error's code.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Sent in an Authorization header; never part of any diagnostic.
  std::optional<std::string> bearer;
  // Total time: connecting, sending and the whole reply; 0 is none.
  std::chrono::milliseconds timeout{30'000};
  // 0 leaves libcurl's own connect limit.
  std::chrono::milliseconds connect_timeout{0};
  // Off, a redirect is returned as the reply, so a bearer key reaches only `url`'s host.
  bool follow_redirects = false;
  // Ignores every proxy setting of the environment (loopback services).
  bool no_proxy = false;
  // PEM certificates trusted as roots besides the system's; one that does not parse is skipped.
  std::vector<std::string> extra_root_pems;
  // A reply body longer than this ends the request with an error; 0 is no limit.
  std::size_t max_body_bytes = 0;
  // Once it reads true the request is aborted (checked several times a second).
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpResponse {
  long status = 0;
  // Header names lower-cased; a repeated header keeps its last value.
  std::map<std::string, std::string> headers;
  std::string body;
};

Result<HttpResponse> http_request(const HttpRequest& request);
// The code of the error that a reply longer than `max_body_bytes` ends with (libcurl's write
// error: only the body cap stops a write here).
inline constexpr int kReplyTooLongCode = 23;

// A POST of a JSON body; redirects followed unless told otherwise.
Result<HttpResponse> http_post_json(const std::string& url, std::string_view body,
                                    const std::optional<std::string>& bearer,
                                    std::chrono::milliseconds timeout,
                                    bool follow_redirects = true);
Result<HttpResponse> http_get(const std::string& url, std::chrono::milliseconds timeout);

// libcurl's own description of a transport failure's code, for texts that quote it bare.
std::string transport_error_text(int code);

// "404 Not Found"; "<unknown status code>" stands for a phrase the code does not have.
std::string status_line(long status);

}  // namespace zorv::platform
