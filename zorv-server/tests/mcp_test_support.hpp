#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <ext/stdio_filebuf.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "handler/mcp_state.hpp"
#include "handler/tool_router.hpp"
#include "http/http_types.hpp"
#include "mcp/json_rpc.hpp"
#include "mcp/stdio_transport.hpp"
#include "mcp/streamable_http.hpp"
#include "temp_home.hpp"

namespace zorv::testing {

using Json = nlohmann::json;

// A response body stream that keeps what was written, for reading events in tests.
class CollectingStream final : public http::BodyStream {
 public:
  bool write(std::string_view chunk) override {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    data_ += chunk;
    changed_.notify_all();
    return true;
  }
  void close() override {
    std::function<void()> callback;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      callback = std::move(on_close_);
      changed_.notify_all();
    }
    if (callback) callback();
  }
  [[nodiscard]] bool is_closed() const override {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  void on_close(std::function<void()> callback) override {
    std::lock_guard lock(mutex_);
    on_close_ = std::move(callback);
  }

  // Waits for the n-th (0-based) server-sent event and returns its data as JSON.
  Json event(std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    Json found;
    changed_.wait_for(lock, wait, [&] {
      std::size_t pos = 0;
      for (std::size_t i = 0;; ++i) {
        const auto start = data_.find("data: ", pos);
        if (start == std::string::npos) return false;
        const auto end = data_.find("\n\n", start);
        if (end == std::string::npos) return false;
        if (i == n) {
          found = Json::parse(data_.substr(start + 6, end - start - 6));
          return true;
        }
        pos = end + 2;
      }
    });
    return found;
  }

  [[nodiscard]] std::string text() const {
    std::lock_guard lock(mutex_);
    return data_;
  }

  bool wait_closed(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return closed_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string data_;
  bool closed_ = false;
  std::function<void()> on_close_;
};

struct Exchange {
  http::Response response;
  std::shared_ptr<CollectingStream> stream;  // set for event-stream responses

  [[nodiscard]] Json json() const { return Json::parse(response.body); }
  [[nodiscard]] std::string header(std::string_view name) const {
    for (const auto& h : response.headers) {
      if (h.name == name) return h.value;
    }
    return {};
  }
};

// One exchange with whatever serves the endpoint (the service, or the layers in front of it).
inline Exchange send(const http::Handler& endpoint, std::string method,
                     std::vector<http::Header> headers, std::string body = {},
                     std::string remote_addr = {}) {
  http::Request request;
  request.remote_addr = std::move(remote_addr);
  request.method = std::move(method);
  request.target = "/mcp";
  request.headers = std::move(headers);
  request.body = std::move(body);
  auto promise = std::make_shared<std::promise<Exchange>>();
  auto future = promise->get_future();
  endpoint(std::move(request), [promise](http::Response response) {
    Exchange ex;
    if (response.stream) {
      ex.stream = std::make_shared<CollectingStream>();
      auto start = std::move(response.stream);
      ex.response = std::move(response);
      start(ex.stream);
    } else {
      ex.response = std::move(response);
    }
    promise->set_value(std::move(ex));
  });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "no response";
    return {};
  }
  return future.get();
}

inline Exchange send(mcp::StreamableHttpService& service, std::string method,
                     std::vector<http::Header> headers, std::string body = {},
                     std::string remote_addr = {}) {
  return send(
      [&service](http::Request r, http::Responder respond) {
        service.handle(std::move(r), std::move(respond));
      },
      std::move(method), std::move(headers), std::move(body), std::move(remote_addr));
}

// A client of the service: opens a session and posts JSON-RPC messages in it.
class Client {
 public:
  explicit Client(std::shared_ptr<mcp::StreamableHttpService> service)
      : service_(std::move(service)) {}

  Json initialize(const std::string& version = "2025-06-18", Json capabilities = Json::object()) {
    auto ex = post(Json{{"id", 0},
                        {"jsonrpc", "2.0"},
                        {"method", "initialize"},
                        {"params",
                         {{"capabilities", std::move(capabilities)},
                          {"clientInfo", {{"name", "test"}, {"version", "1"}}},
                          {"protocolVersion", version}}}});
    session_id_ = ex.header("Mcp-Session-Id");
    post(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    return ex.json();
  }

  Exchange post(const Json& message, std::vector<http::Header> extra = {}) {
    std::vector<http::Header> headers = {{"Content-Type", "application/json"},
                                         {"Accept", "application/json, text/event-stream"}};
    if (!session_id_.empty()) headers.push_back({"Mcp-Session-Id", session_id_});
    for (auto& h : extra) headers.push_back(std::move(h));
    return send(*service_, "POST", std::move(headers), message.dump(), remote_addr_);
  }

  // A request; the JSON-RPC reply.
  Json call(const std::string& method, Json params = Json::object()) {
    auto ex = post(Json{
        {"id", ++next_id_}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
    if (ex.stream) return ex.stream->event(0);
    return ex.json();
  }

  Json call_tool(const std::string& name, std::optional<Json> arguments) {
    Json params{{"name", name}};
    if (arguments) params["arguments"] = *arguments;
    return call("tools/call", std::move(params));
  }

  [[nodiscard]] const std::string& session_id() const { return session_id_; }
  // The network address the requests come from (none by default).
  void set_remote_addr(std::string address) { remote_addr_ = std::move(address); }

 private:
  std::shared_ptr<mcp::StreamableHttpService> service_;
  std::string session_id_;
  std::string remote_addr_;
  int next_id_ = 0;
};

// An app state built for `<temp dir>/home` and a service whose sessions the tool router serves.
// A test changes `state_` before it connects; each session reads the state as it is then.
class RoutedServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = handler::build_mcp_state(home_, std::nullopt);
    ASSERT_TRUE(built) << built.error().message();
    state_ = *built;
    service_ = mcp::StreamableHttpService::create([this] { return handler::tool_router(state_); });
  }
  // A client whose session is initialized.
  Client connected(Json capabilities = Json::object()) {
    Client c(service_);
    c.initialize("2025-06-18", std::move(capabilities));
    return c;
  }

  TempDir dir_;
  std::filesystem::path home_ = dir_.path() / "home";
  std::shared_ptr<handler::McpState> state_;
  std::shared_ptr<mcp::StreamableHttpService> service_;
};

// A home served by the tool router in process, with one initialized client, that a test can
// open again as a start of the program would (`open()`): the memory tests' fixture. `Base` is
// the test's gtest base (`::testing::Test`, or a `TestWithParam`).
template <class Base = ::testing::Test>
class ToolHomeTest : public Base {
 protected:
  void SetUp() override { open(); }

  void open() {
    client_.reset();
    service_.reset();
    state_.reset();
    auto built = handler::build_mcp_state(home_, std::nullopt);
    ASSERT_TRUE(built) << built.error().message();
    state_ = *built;
    service_ = mcp::StreamableHttpService::create([this] { return handler::tool_router(state_); });
    client_.emplace(service_);
    client_->initialize("2025-06-18", Json::object());
  }

  // "shared", or an agent's store.
  storage::StorePtr store(const std::string& name) {
    if (name == "shared") return (*state_->context->db->get_shared_store())->store;
    return (*state_->context->db->get_agent_store(name))->store;
  }

  TempDir dir_;
  std::filesystem::path home_ = dir_.path() / "home";
  std::shared_ptr<handler::McpState> state_;
  std::shared_ptr<mcp::StreamableHttpService> service_;
  std::optional<Client> client_;
};

// `serve_stdio` over a real pipe pair on a thread of its own: one JSON-RPC message per line.
class StdioServer {
 public:
  explicit StdioServer(std::shared_ptr<mcp::ServerHandler> handler) {
    if (::pipe(to_server_) != 0 || ::pipe(from_server_) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    server_ = std::thread([this, handler = std::move(handler)] {
      __gnu_cxx::stdio_filebuf<char> in_buf(to_server_[0], std::ios::in);
      __gnu_cxx::stdio_filebuf<char> out_buf(from_server_[1], std::ios::out);
      std::istream in(&in_buf);
      std::ostream out(&out_buf);
      mcp::serve_stdio(handler, in, out);
    });
    replies_ = fdopen(from_server_[0], "r");
  }
  ~StdioServer() {
    if (to_server_[1] >= 0) ::close(to_server_[1]);
    if (server_.joinable()) server_.join();
    if (replies_ != nullptr) fclose(replies_);
  }
  StdioServer(const StdioServer&) = delete;
  StdioServer& operator=(const StdioServer&) = delete;

  // Sends a request and returns the next line the server writes, as JSON (null at the end).
  Json call(const std::string& method, Json params = Json::object()) {
    const std::string text = Json{{"id", ++next_id_},
                                  {"jsonrpc", "2.0"},
                                  {"method", method},
                                  {"params", std::move(params)}}
                                 .dump() +
                             "\n";
    if (::write(to_server_[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      ADD_FAILURE() << "write";
    }
    char* line = nullptr;
    size_t cap = 0;
    const ssize_t n = getline(&line, &cap, replies_);
    std::string reply = n > 0 ? std::string(line, static_cast<std::size_t>(n)) : std::string();
    free(line);
    return reply.empty() ? Json() : Json::parse(reply);
  }
  Json call_tool(const std::string& name, Json arguments) {
    return call("tools/call", Json{{"arguments", std::move(arguments)}, {"name", name}});
  }

 private:
  int to_server_[2] = {-1, -1};
  int from_server_[2] = {-1, -1};
  std::thread server_;
  FILE* replies_ = nullptr;
  int next_id_ = 0;
};

}  // namespace zorv::testing
