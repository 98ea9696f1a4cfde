#include "mcp_pool/mcp_client.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "zorv_version.hpp"

namespace zorv::mcp_pool {

namespace {

constexpr std::array<std::string_view, 11> kAllowedEnv = {
    "PATH", "SYSTEMROOT",  "COMSPEC", "PATHEXT",      "TEMP",  "TMP",
    "HOME", "USERPROFILE", "APPDATA", "LOCALAPPDATA", "TMPDIR"};
constexpr std::string_view kAuthTokenVar = "zorv_auth_token";
constexpr std::array<std::string_view, 2> kRootFiles = {"zorv-local-ca.pem", "zorv-root-ca.pem"};

json::Value client_info() {
  json::Value info = json::Value::object();
  info["name"] = "zorv-mcp-client";
  info["version"] = std::string(kVersion);
  return info;
}

json::Value initialize_params() {
  json::Value p = json::Value::object();
  p["protocolVersion"] = kClientProtocolVersion;
  p["capabilities"] = json::Value::object();
  p["clientInfo"] = client_info();
  return p;
}

std::string rpc_error_text(const json::Value& error) {
  const auto code = error.contains("code") && error["code"].is_number_integer()
                        ? error["code"].get<std::int64_t>()
                        : 0;
  const std::string message = error.contains("message") && error["message"].is_string()
                                  ? error["message"].get<std::string>()
                                  : json::write_compact(error);
  return fmt::format("Mcp error: {}: {}", code, message);
}

// A reply to one of our requests: its result, or the error it carries.
ClientResult<json::Value> reply_outcome(const json::Value& message) {
  if (const auto it = message.find("error"); it != message.end()) {
    return std::unexpected(ClientError{false, rpc_error_text(*it)});
  }
  if (const auto it = message.find("result"); it != message.end()) return *it;
  return std::unexpected(ClientError{false, "reply without result"});
}

bool is_reply(const json::Value& m) {
  return m.is_object() && m.contains("id") && !m.contains("method") &&
         (m.contains("result") || m.contains("error"));
}

json::Value make_request(std::int64_t id, const std::string& method, json::Value params) {
  json::Value m = json::Value::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["method"] = method;
  if (!params.is_null()) m["params"] = std::move(params);
  return m;
}

json::Value make_notification(const std::string& method, json::Value params) {
  json::Value m = json::Value::object();
  m["jsonrpc"] = "2.0";
  m["method"] = method;
  if (!params.is_null()) m["params"] = std::move(params);
  return m;
}

json::Value cancelled_params(std::int64_t id) {
  json::Value p = json::Value::object();
  p["requestId"] = id;
  p["reason"] = "request timed out";
  return p;
}

// ---------------------------------------------------------------------------------------
// stdio

class StdioSession final : public McpSession, public std::enable_shared_from_this<StdioSession> {
 public:
  StdioSession(std::string name, platform::ChildProcess child)
      : name_(std::move(name)), child_(std::move(child)) {}
  ~StdioSession() override { close(); }

  void start() {
    reader_ = std::thread([this] { read_stdout(); });
    stderr_reader_ = std::thread([this] { read_stderr(); });
  }

  ClientResult<json::Value> request(const std::string& method, json::Value params,
                                    std::optional<Clock::time_point> deadline) override {
    std::int64_t id = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_) return std::unexpected(ClientError{false, closed_text_locked()});
      id = next_id_++;
      pending_[id] = std::nullopt;
    }
    if (auto sent = send(make_request(id, method, std::move(params)), deadline); !sent) {
      std::lock_guard lock(mu_);
      pending_.erase(id);
      if (closed_) return std::unexpected(ClientError{false, closed_text_locked()});
      const bool late = deadline && Clock::now() >= *deadline;
      return std::unexpected(ClientError{late, late ? "request timed out" : sent.error()});
    }
    std::unique_lock lock(mu_);
    const auto ready = [&] { return pending_[id].has_value() || closed_; };
    bool done = true;
    if (deadline) {
      done = cv_.wait_until(lock, *deadline, ready);
    } else {
      cv_.wait(lock, ready);
    }
    auto slot = std::move(pending_[id]);
    pending_.erase(id);
    if (slot) return std::move(*slot);
    if (!done) {
      lock.unlock();
      notify("notifications/cancelled", cancelled_params(id));
      return std::unexpected(ClientError{true, "request timed out"});
    }
    return std::unexpected(ClientError{false, closed_text_locked()});
  }

  void notify(const std::string& method, json::Value params) override {
    (void)send(make_notification(method, std::move(params)), Clock::now() + kNotifyLimit);
  }

  void close() override {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      closed_ = true;
    }
    cv_.notify_all();
    stop_child();
    if (reader_.joinable()) reader_.join();
    if (stderr_reader_.joinable()) stderr_reader_.join();
  }

 private:
  // A notification or a reply of ours waits this long at most for room in the child's stdin:
  // the cancellation sent after a call's deadline must not hold the caller much past it.
  static constexpr std::chrono::seconds kNotifyLimit{1};
  // How often the readers look whether the session was closed while the pipe stays silent
  // (a descendant that left the child's process group may hold it open).
  static constexpr int kReadTickMs = 250;
  // What the reader's buffer may keep between messages.
  static constexpr std::size_t kKeptCapacity = 1u << 20;

  std::string closed_text_locked() const {
    return failure_.empty() ? std::string("Transport closed") : failure_;
  }

  // End of file on its stdin, a moment to leave by itself, then its process group is stopped
  // and reaped. Writers give up first, so the stdin lock is never held for long.
  void stop_child() {
    {
      std::lock_guard lock(write_mu_);
      child_.close_stdin();
    }
    std::lock_guard lock(child_mu_);
    if (!child_.wait_exit(kEofGrace)) {
      spdlog::debug("stdio MCP '{}' did not leave at end of input", name_);
    }
    const auto status = child_.stop(kTermGrace);
    spdlog::debug("stdio MCP '{}' stopped (exit {})", name_, status.exit_code);
  }

  std::expected<void, std::string> send(const json::Value& message,
                                        std::optional<Clock::time_point> deadline) {
    const std::string line = json::write_compact(message) + "\n";
    std::lock_guard lock(write_mu_);
    if (child_.stdin_fd() < 0) return std::unexpected("Transport closed");
    const auto give_up = [&] {
      if (deadline && Clock::now() >= *deadline) return true;
      std::lock_guard state(mu_);
      return closed_;
    };
    if (auto w = platform::write_to_pipe(child_.stdin_fd(), line, give_up); !w) {
      return std::unexpected(w.error().message());
    }
    return {};
  }

  void handle_line(std::string_view line) {
    if (util::trim_ascii_whitespace(line).empty()) return;
    auto message = json::parse(line, json::DuplicateKeys::LastWins);
    if (!message || !message->is_object()) {
      spdlog::debug("stdio MCP '{}' wrote a line that is no message", name_);
      return;
    }
    if (is_reply(*message)) {
      const auto& id = (*message)["id"];
      if (!id.is_number_integer()) return;
      std::lock_guard lock(mu_);
      const auto it = pending_.find(id.get<std::int64_t>());
      if (it != pending_.end()) it->second = reply_outcome(*message);
      cv_.notify_all();
      return;
    }
    if (message->contains("method") && message->contains("id")) {
      // We offer no client features; a ping is answered, anything else refused.
      json::Value reply = json::Value::object();
      reply["jsonrpc"] = "2.0";
      reply["id"] = (*message)["id"];
      if ((*message)["method"] == "ping") {
        reply["result"] = json::Value::object();
      } else {
        json::Value error = json::Value::object();
        error["code"] = -32601;
        error["message"] = "Method not found";
        reply["error"] = std::move(error);
      }
      (void)send(reply, Clock::now() + kNotifyLimit);
    }
  }

  bool closing() {
    std::lock_guard lock(mu_);
    return stopped_ || closed_;
  }

  // Waits until `fd` has something to read or the session is closed; false for the latter.
  bool wait_readable(int fd) {
    while (!closing()) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, kReadTickMs);
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return true;  // the read reports the failure
    }
    return false;
  }

  // A server past the line cap is closed: waiting requests fail with this text and the child
  // goes, so it cannot keep a core busy writing into a pipe nobody reads.
  void fail_overlong_line() {
    spdlog::warn("stdio MCP '{}' wrote a message longer than {} MiB; closing it", name_,
                 kMaxMessageBytes >> 20);
    {
      std::lock_guard lock(mu_);
      failure_ = fmt::format("stdio MCP '{}' wrote a message longer than {} MiB", name_,
                             kMaxMessageBytes >> 20);
      closed_ = true;
    }
    cv_.notify_all();
    stop_child();
  }

  void read_stdout() {
    std::string buffer;
    // Bytes of `buffer` already known to hold no line feed: each read is scanned once.
    std::size_t scanned = 0;
    std::vector<char> chunk(64 * 1024);
    bool overlong = false;
    while (wait_readable(child_.stdout_fd())) {
      const std::size_t n = platform::read_from_pipe(child_.stdout_fd(), chunk);
      if (n == 0) break;
      buffer.append(chunk.data(), n);
      std::size_t start = 0;
      for (std::size_t nl; (nl = buffer.find('\n', scanned)) != std::string::npos;) {
        if (nl - start > kMaxMessageBytes) {
          overlong = true;
          break;
        }
        handle_line(std::string_view(buffer).substr(start, nl - start));
        start = nl + 1;
        scanned = start;
      }
      if (overlong || buffer.size() - start > kMaxMessageBytes) {
        overlong = true;
        break;
      }
      buffer.erase(0, start);
      scanned = buffer.size();
      // A long message grew the buffer; a pooled session must not keep that much for good.
      if (buffer.capacity() > kKeptCapacity && buffer.size() < kKeptCapacity) {
        buffer.shrink_to_fit();
      }
    }
    if (overlong) {
      buffer = std::string();
      fail_overlong_line();
      return;
    }
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  void read_stderr() {
    std::string buffer;
    char chunk[4096];
    while (wait_readable(child_.stderr_fd())) {
      const std::size_t n = platform::read_from_pipe(child_.stderr_fd(), chunk);
      if (n == 0) break;
      const std::size_t old = buffer.size();
      buffer.append(chunk, n);
      std::size_t start = 0;
      for (std::size_t nl; (nl = buffer.find('\n', std::max(old, start))) != std::string::npos;
           start = nl + 1) {
        spdlog::debug("stdio MCP '{}' stderr: {}", name_, buffer.substr(start, nl - start));
      }
      buffer.erase(0, start);
      if (buffer.size() > 65536) buffer.clear();
    }
  }

  std::string name_;
  platform::ChildProcess child_;
  // Serialises stopping the child between close() and the reader that found a line too long.
  std::mutex child_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::int64_t, std::optional<ClientResult<json::Value>>> pending_;
  std::int64_t next_id_ = 0;
  bool closed_ = false;
  bool stopped_ = false;
  std::string failure_;
  std::mutex write_mu_;
  std::thread reader_;
  std::thread stderr_reader_;
};

// ---------------------------------------------------------------------------------------
// streamable HTTP

// The messages of an event stream: the data lines of each event joined by line feeds.
std::vector<std::string> sse_data(std::string_view body) {
  std::vector<std::string> out;
  std::string data;
  bool has_data = false;
  std::size_t pos = 0;
  while (pos <= body.size()) {
    auto nl = body.find('\n', pos);
    if (nl == std::string_view::npos) nl = body.size();
    std::string_view line = body.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (has_data) out.push_back(data);
      data.clear();
      has_data = false;
    } else if (line.starts_with("data:")) {
      line.remove_prefix(5);
      if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      if (has_data) data += '\n';
      data.append(line);
      has_data = true;
    }
    if (nl == body.size()) break;
    pos = nl + 1;
  }
  if (has_data) out.push_back(data);
  return out;
}

class HttpSession final : public McpSession {
 public:
  HttpSession(std::string url, std::vector<std::pair<std::string, std::string>> headers,
              std::vector<std::string> roots)
      : url_(std::move(url)), headers_(std::move(headers)), roots_(std::move(roots)) {}
  ~HttpSession() override { close(); }

  ClientResult<json::Value> request(const std::string& method, json::Value params,
                                    std::optional<Clock::time_point> deadline) override {
    if (cancel_.load()) return std::unexpected(ClientError{false, "Transport closed"});
    const std::int64_t id = next_id_.fetch_add(1);
    auto reply = post(make_request(id, method, std::move(params)), deadline);
    if (!reply) {
      if (reply.error().timed_out) notify("notifications/cancelled", cancelled_params(id));
      return std::unexpected(reply.error());
    }
    if (method == "initialize") {
      std::lock_guard lock(mu_);
      if (const auto it = reply->headers.find("mcp-session-id"); it != reply->headers.end()) {
        session_id_ = it->second;
      }
    }
    const auto& content_type = reply->headers["content-type"];
    std::vector<std::string> messages;
    if (content_type.find("text/event-stream") != std::string::npos) {
      messages = sse_data(reply->body);
    } else {
      messages.push_back(reply->body);
    }
    for (const auto& text : messages) {
      auto message = json::parse(text, json::DuplicateKeys::LastWins);
      if (!message) continue;
      const auto check = [&](const json::Value& m) -> std::optional<ClientResult<json::Value>> {
        if (is_reply(m) && m["id"] == id) return reply_outcome(m);
        return std::nullopt;
      };
      if (message->is_array()) {
        for (const auto& m : *message) {
          if (auto r = check(m)) return std::move(*r);
        }
      } else if (auto r = check(*message)) {
        if (method == "initialize" && *r && (*r)->contains("protocolVersion") &&
            (**r)["protocolVersion"].is_string()) {
          std::lock_guard lock(mu_);
          protocol_version_ = (**r)["protocolVersion"].get<std::string>();
        }
        return std::move(*r);
      }
    }
    return std::unexpected(ClientError{false, "the server's answer held no reply"});
  }

  void notify(const std::string& method, json::Value params) override {
    if (cancel_.load()) return;
    // Sent after a deadline at the latest: a server that does not take it is not waited for.
    (void)post(make_notification(method, std::move(params)),
               Clock::now() + std::chrono::seconds(1));
  }

  void close() override {
    std::string session;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      session = session_id_;
    }
    // Requests still running are aborted: nothing waits on this server after its close.
    cancel_.store(true);
    if (session.empty()) return;
    platform::HttpRequest r;
    r.method = "DELETE";
    r.url = url_;
    r.headers = base_headers();
    r.timeout = kDeleteLimit;
    r.extra_root_pems = roots_;
    (void)platform::http_request(r);
  }

 private:
  std::vector<std::pair<std::string, std::string>> base_headers() {
    auto headers = headers_;
    std::lock_guard lock(mu_);
    if (!session_id_.empty()) headers.emplace_back("Mcp-Session-Id", session_id_);
    if (!protocol_version_.empty()) headers.emplace_back("MCP-Protocol-Version", protocol_version_);
    return headers;
  }

  ClientResult<platform::HttpResponse> post(const json::Value& message,
                                            std::optional<Clock::time_point> deadline) {
    platform::HttpRequest r;
    r.method = "POST";
    r.url = url_;
    r.headers = base_headers();
    r.headers.emplace_back("Content-Type", "application/json");
    r.headers.emplace_back("Accept", "application/json, text/event-stream");
    r.body = json::write_compact(message);
    r.extra_root_pems = roots_;
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kHttpRequestTimeout);
    bool deadline_bound = false;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left <= std::chrono::milliseconds::zero()) {
        return std::unexpected(ClientError{true, "request timed out"});
      }
      if (left < limit) {
        limit = left;
        deadline_bound = true;
      }
    }
    r.timeout = limit;
    r.max_body_bytes = kMaxMessageBytes;
    r.cancel = &cancel_;
    auto reply = platform::http_request(r);
    if (!reply) {
      if (cancel_.load()) return std::unexpected(ClientError{false, "Transport closed"});
      // libcurl's "Timeout was reached".
      const bool timed_out = reply.error().code() == 28;
      return std::unexpected(ClientError{timed_out && deadline_bound, reply.error().message()});
    }
    if (reply->status >= 200 && reply->status < 300) return std::move(*reply);
    return std::unexpected(
        ClientError{false, fmt::format("HTTP status {}: {}", platform::status_line(reply->status),
                                       reply->body.substr(0, 300))});
  }

  // The session's DELETE at its close; a server that does not answer is not waited for.
  static constexpr std::chrono::seconds kDeleteLimit{1};

  std::string url_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<std::string> roots_;
  std::atomic<bool> cancel_{false};
  std::atomic<std::int64_t> next_id_{0};
  std::mutex mu_;
  std::string session_id_;
  std::string protocol_version_;
  bool closed_ = false;
};

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kTchar = "!#$%&'*+-.^_`|~";
  return std::ranges::all_of(name, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || kTchar.find(c) != std::string_view::npos;
  });
}

bool valid_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 32 && u <= 126) || u == '\t';
  });
}

ClientResult<json::Value> handshake(McpSession& session,
                                    std::optional<Clock::time_point> deadline) {
  auto limit = Clock::now() + kHandshakeTimeout;
  if (deadline && *deadline < limit) limit = *deadline;
  auto result = session.request("initialize", initialize_params(), limit);
  if (!result) return result;
  if (!result->is_object() || !result->contains("protocolVersion")) {
    return std::unexpected(ClientError{false, "initialize answer without protocolVersion"});
  }
  session.notify("notifications/initialized", json::Value(nullptr));
  return result;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> stdio_child_environment(
    const std::map<std::string, std::string>& configured) {
  std::map<std::string, std::string> env;
  for (const auto name : kAllowedEnv) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value != nullptr && util::is_valid_utf8(value)) env[std::string(name)] = value;
  }
  for (const auto& [key, value] : configured) {
    if (util::ascii_lower(key) == kAuthTokenVar) continue;
    env[key] = value;
  }
  return {env.begin(), env.end()};
}

std::vector<std::pair<std::string, std::string>> sendable_headers(
    const std::map<std::string, std::string>& configured) {
  std::map<std::string, std::pair<std::string, std::string>> by_lower;
  for (const auto& [name, value] : configured) {
    if (!valid_header_name(name) || !valid_header_value(value)) continue;
    by_lower[util::ascii_lower(name)] = {name, value};
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [_, pair] : by_lower) out.push_back(std::move(pair));
  return out;
}

Result<std::shared_ptr<McpSession>> connect_mcp_server(const McpServerConfig& config,
                                                       const core::HomeLayout* home,
                                                       std::optional<Clock::time_point> deadline,
                                                       const SessionObserver& on_session) {
  if (const auto* stdio = std::get_if<StdioTransport>(&config.transport.kind)) {
    platform::ProcessRequest request;
    request.argv.push_back(stdio->command);
    request.argv.insert(request.argv.end(), stdio->args.begin(), stdio->args.end());
    request.extra_env = stdio_child_environment(stdio->env);
    auto child = platform::spawn_process(
        request, {.pipe_stdin = true, .pipe_stdout = true, .pipe_stderr = true});
    if (!child) {
      return fail(CoreError::mcp_client(fmt::format("Failed to spawn stdio MCP '{}': {}",
                                                    stdio->command, child.error().message())));
    }
    auto session = std::make_shared<StdioSession>(config.name, std::move(*child));
    session->start();
    if (on_session) on_session(session);
    if (auto ok = handshake(*session, deadline); !ok) {
      session->close();
      return fail(
          CoreError::mcp_client(fmt::format("Stdio MCP handshake failed: {}", ok.error().text)));
    }
    return std::shared_ptr<McpSession>(std::move(session));
  }
  const auto& http = std::get<StreamableHttpTransport>(config.transport.kind);
  std::vector<std::string> roots;
  if (home != nullptr) {
    for (const auto file : kRootFiles) {
      auto text = util::read_file(home->certs_dir() / file);
      if (text) roots.push_back(std::move(*text));
    }
  }
  auto session =
      std::make_shared<HttpSession>(http.url, sendable_headers(http.headers), std::move(roots));
  if (on_session) on_session(session);
  if (auto ok = handshake(*session, deadline); !ok) {
    return fail(CoreError::mcp_client(
        fmt::format("HTTP MCP handshake '{}' failed: {}", config.name, ok.error().text)));
  }
  return std::shared_ptr<McpSession>(std::move(session));
}

ClientResult<std::vector<json::Value>> list_all_tools(McpSession& session,
                                                      std::optional<Clock::time_point> deadline) {
  std::vector<json::Value> tools;
  std::optional<std::string> cursor;
  for (std::size_t page = 0; page < kMaxListPages; ++page) {
    json::Value params = json::Value::object();
    if (cursor) params["cursor"] = *cursor;
    auto result = session.request("tools/list", std::move(params), deadline);
    if (!result) return std::unexpected(result.error());
    if (!result->is_object() || !result->contains("tools") || !(*result)["tools"].is_array()) {
      return std::unexpected(ClientError{false, "tools/list answer without a tools list"});
    }
    for (auto& tool : (*result)["tools"]) tools.push_back(std::move(tool));
    const auto next = result->find("nextCursor");
    if (next == result->end() || !next->is_string()) return tools;
    cursor = next->get<std::string>();
  }
  return std::unexpected(
      ClientError{false, fmt::format("listing did not finish within {} pages", kMaxListPages)});
}

}  // namespace zorv::mcp_pool
