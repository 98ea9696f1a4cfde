#include "platform/http_stream.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

#include "util/text.hpp"

namespace zorv::platform {

namespace {

// The blanks around a header's name and value, its line's end included.
constexpr std::string_view kHeaderBlank = " \t\r\n";

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The URL as shown in errors: no query, which may carry credentials.
std::string shown_url(std::string_view url) {
  return std::string(url.substr(0, url.find('?')));
}

struct Transfer {
  CURL* handle = nullptr;
  HttpStreamResult result;
  const std::function<bool(const HttpHead&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_body = nullptr;
  bool head_delivered = false;

  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    result.head_received = true;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.head.status);
    if (on_head && *on_head && !(*on_head)(result.head)) {
      result.stopped = true;
      return false;
    }
    return true;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or a 100 Continue): its headers replace the last ones.
    t->result.head.headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t->result.head.headers.emplace_back(
        std::string(util::trim_chars(line.substr(0, colon), kHeaderBlank)),
        std::string(util::trim_chars(line.substr(colon + 1), kHeaderBlank)));
  }
  return size * n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->deliver_head()) return 0;
  if (t->on_body && *t->on_body && !(*t->on_body)(std::string_view(data, size * n))) {
    t->result.stopped = true;
    return 0;
  }
  return size * n;
}

}  // namespace

std::optional<std::string> HttpHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

struct HttpSession::Impl {
  CURL* handle = nullptr;
  HttpClientOptions options;
  ~Impl() {
    if (handle) curl_easy_cleanup(handle);
  }

  HttpStreamResult run(const std::string& url, bool head_only,
                       const std::vector<std::string>& header_lines,
                       const std::function<bool(const HttpHead&)>* on_head,
                       const std::function<bool(std::string_view)>* on_body) {
    curl_easy_reset(handle);
    const char* protocols = options.https_only ? "https" : "http,https";
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, options.max_idle_connections);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_USERAGENT, options.user_agent.c_str());
    const std::string ca = options.extra_ca_file ? options.extra_ca_file->string() : std::string();
    if (options.extra_ca_file) curl_easy_setopt(handle, CURLOPT_CAINFO, ca.c_str());
    if (head_only) curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    curl_slist* list = nullptr;
    for (const auto& line : header_lines) list = curl_slist_append(list, line.c_str());
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> guard(list, curl_slist_free_all);
    if (list) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
    Transfer t;
    t.handle = handle;
    t.on_head = on_head;
    t.on_body = on_body;
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &t);
    const CURLcode rc = curl_easy_perform(handle);
    if (rc == CURLE_OK) {
      (void)t.deliver_head();
    } else if (!t.result.stopped) {
      long status = 0;
      curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
      if (status != 0 && !t.head_delivered) {
        t.result.head_received = true;
        t.result.head.status = status;
      }
      t.result.error = CoreError::http(
          fmt::format("request to {} failed: {}", shown_url(url), curl_easy_strerror(rc)),
          static_cast<int>(rc));
    }
    return std::move(t.result);
  }
};

HttpSession::HttpSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpSession::HttpSession(HttpSession&&) noexcept = default;
HttpSession& HttpSession::operator=(HttpSession&&) noexcept = default;
HttpSession::~HttpSession() = default;

Result<HttpSession> HttpSession::open(const HttpClientOptions& options) {
  global_init();
  auto impl = std::make_unique<Impl>();
  impl->handle = curl_easy_init();
  if (!impl->handle) return fail(CoreError::http("failed to create the HTTP client"));
  impl->options = options;
  return HttpSession(std::move(impl));
}

HttpStreamResult HttpSession::head(const std::string& url) {
  return impl_->run(url, true, {}, nullptr, nullptr);
}

HttpStreamResult HttpSession::get(const std::string& url,
                                  const std::vector<std::string>& header_lines,
                                  const std::function<bool(const HttpHead&)>& on_head,
                                  const std::function<bool(std::string_view)>& on_body) {
  return impl_->run(url, false, header_lines, &on_head, &on_body);
}

Result<HttpBodyReply> http_get_body(const HttpClientOptions& options, const std::string& url) {
  auto session = HttpSession::open(options);
  if (!session) return fail(session.error());
  HttpBodyReply reply;
  auto result = session->get(url, {}, {}, [&](std::string_view piece) {
    reply.body.append(piece);
    return true;
  });
  if (result.error) return fail(std::move(*result.error));
  reply.head = std::move(result.head);
  return reply;
}

}  // namespace zorv::platform
