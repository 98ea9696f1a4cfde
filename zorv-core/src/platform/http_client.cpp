#include "platform/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zorv::platform {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  std::string* body = nullptr;
  std::size_t cap = 0;
  bool over_cap = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto& sink = *static_cast<BodySink*>(user);
  if (sink.cap > 0 && sink.body->size() + size * n > sink.cap) {
    sink.over_cap = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  sink.body->append(data, size * n);
  return size * n;
}

int check_cancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// The URL as shown in errors: no user information and no query, which may carry credentials.
std::string shown_url(std::string_view url) {
  std::string out(url.substr(0, url.find_first_of("?#")));
  const auto scheme = out.find("://");
  const auto host_start = scheme == std::string::npos ? 0 : scheme + 3;
  const auto at = out.find('@', host_start);
  const auto slash = out.find('/', host_start);
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
    out.erase(host_start, at + 1 - host_start);
  }
  return out;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& headers = *static_cast<std::map<std::string, std::string>*>(user);
  std::string_view line(data, size * n);
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::ranges::transform(name, name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t')) {
      value.remove_suffix(1);
    }
    headers[std::move(name)] = std::string(value);
  }
  return size * n;
}

// Adds the caller's roots to the store OpenSSL builds from the system bundle.
CURLcode add_roots(CURL* /*curl*/, void* ssl_ctx, void* user) {
  const auto& pems = *static_cast<const std::vector<std::string>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& pem : pems) {
    std::unique_ptr<BIO, int (*)(BIO*)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) continue;
    std::unique_ptr<X509, void (*)(X509*)> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    if (cert) X509_STORE_add_cert(store, cert.get());
  }
  return CURLE_OK;
}

}  // namespace

static_assert(kReplyTooLongCode == CURLE_WRITE_ERROR);

Result<HttpResponse> http_request(const HttpRequest& request) {
  global_init();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail(CoreError::http("failed to create the HTTP client"));
  CURL* h = curl.get();
  HttpResponse response;
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  if (request.bearer) {
    list = curl_slist_append(list, ("Authorization: Bearer " + *request.bearer).c_str());
  }
  // Bodies are small: no round trip waiting for a 100-continue.
  if (request.body) list = curl_slist_append(list, "Expect:");
  headers.reset(list);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // A POST with a body is libcurl's own POST, so a followed 301-303 turns into a GET as
  // browsers do; other methods (and a bodiless POST) are named as given.
  if (request.method != "GET" && !(request.method == "POST" && request.body)) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
  }
  if (request.no_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  BodySink sink{&response.body, request.max_body_bytes, false};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (request.cancel != nullptr) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_cancel);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, request.cancel);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  // Only HTTP(S): a configured URL or a redirect must not reach file:// or other schemes.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (list != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  if (!request.extra_root_pems.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_roots);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &request.extra_root_pems);
  }
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK && sink.over_cap) {
    return fail(
        CoreError::http(fmt::format("request to {} failed: the reply is longer than {} bytes",
                                    shown_url(request.url), request.max_body_bytes),
                        static_cast<int>(rc)));
  }
  if (rc != CURLE_OK) {
    return fail(CoreError::http(
        fmt::format("request to {} failed: {}", shown_url(request.url), curl_easy_strerror(rc)),
        static_cast<int>(rc)));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

Result<HttpResponse> http_post_json(const std::string& url, std::string_view body,
                                    const std::optional<std::string>& bearer,
                                    std::chrono::milliseconds timeout, bool follow_redirects) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::string(body);
  request.bearer = bearer;
  request.timeout = timeout;
  request.follow_redirects = follow_redirects;
  return http_request(request);
}

Result<HttpResponse> http_get(const std::string& url, std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  request.follow_redirects = true;
  return http_request(request);
}

std::string transport_error_text(int code) {
  return curl_easy_strerror(static_cast<CURLcode>(code));
}

std::string status_line(long status) {
  const char* phrase = nullptr;
  switch (status) {
    case 100:
      phrase = "Continue";
      break;
    case 101:
      phrase = "Switching Protocols";
      break;
    case 200:
      phrase = "OK";
      break;
    case 201:
      phrase = "Created";
      break;
    case 202:
      phrase = "Accepted";
      break;
    case 204:
      phrase = "No Content";
      break;
    case 301:
      phrase = "Moved Permanently";
      break;
    case 302:
      phrase = "Found";
      break;
    case 304:
      phrase = "Not Modified";
      break;
    case 307:
      phrase = "Temporary Redirect";
      break;
    case 308:
      phrase = "Permanent Redirect";
      break;
    case 400:
      phrase = "Bad Request";
      break;
    case 401:
      phrase = "Unauthorized";
      break;
    case 402:
      phrase = "Payment Required";
      break;
    case 403:
      phrase = "Forbidden";
      break;
    case 404:
      phrase = "Not Found";
      break;
    case 405:
      phrase = "Method Not Allowed";
      break;
    case 406:
      phrase = "Not Acceptable";
      break;
    case 408:
      phrase = "Request Timeout";
      break;
    case 409:
      phrase = "Conflict";
      break;
    case 410:
      phrase = "Gone";
      break;
    case 411:
      phrase = "Length Required";
      break;
    case 413:
      phrase = "Payload Too Large";
      break;
    case 415:
      phrase = "Unsupported Media Type";
      break;
    case 422:
      phrase = "Unprocessable Entity";
      break;
    case 429:
      phrase = "Too Many Requests";
      break;
    case 500:
      phrase = "Internal Server Error";
      break;
    case 501:
      phrase = "Not Implemented";
      break;
    case 502:
      phrase = "Bad Gateway";
      break;
    case 503:
      phrase = "Service Unavailable";
      break;
    case 504:
      phrase = "Gateway Timeout";
      break;
    default:
      break;
  }
  return fmt::format("{} {}", status, phrase ? phrase : "<unknown status code>");
}

}  // namespace zorv::platform
