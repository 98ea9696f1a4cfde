#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/core_error.hpp"
#include "platform/http_client.hpp"

namespace zorv::platform {

// How a streaming client talks to a file server.
struct HttpClientOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{20'000};
  // From the start of connecting until the body has been read to its end.
  std::chrono::milliseconds total_timeout{600'000};
  long max_idle_connections = 64;
  // Trusted besides the system's authorities; only tests pass one.
  std::optional<std::filesystem::path> extra_ca_file;
  // Refuse plain http, also when a redirect leads there.
  bool https_only = true;
};

struct HttpHead {
  long status = 0;
  // The final response's headers in arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (ASCII case-insensitive).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct HttpStreamResult {
  HttpHead head;
  // The status line and headers arrived (a later failure happened while reading the body).
  bool head_received = false;
  // The transfer stopped because a callback asked for it.
  bool stopped = false;
  // A transport failure, time-out or body read error; none when the body was read to its end.
  std::optional<CoreError> error;
};

// One connection's worth of requests, reused between them; one thread at a time.
class HttpSession {
 public:
  static Result<HttpSession> open(const HttpClientOptions& options);
  HttpSession(HttpSession&&) noexcept;
  HttpSession& operator=(HttpSession&&) noexcept;
  ~HttpSession();

  // HEAD, redirects followed.
  HttpStreamResult head(const std::string& url);
  // GET with extra header lines ("Range: bytes=0-9"), redirects followed. `on_head` sees the
  // final response before its first body byte; `on_body` takes the body piece by piece. Either
  // returning false stops the transfer.
  HttpStreamResult get(const std::string& url, const std::vector<std::string>& header_lines,
                       const std::function<bool(const HttpHead&)>& on_head,
                       const std::function<bool(std::string_view)>& on_body);

 private:
  struct Impl;
  explicit HttpSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whole-body GET through a one-off session.
struct HttpBodyReply {
  HttpHead head;
  std::string body;
};
Result<HttpBodyReply> http_get_body(const HttpClientOptions& options, const std::string& url);

}  // namespace zorv::platform
