#include "mcp/stdio_transport.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "mcp/worker_pool.hpp"

namespace zorv::mcp {

namespace {

constexpr int kRequestTimeoutCode = -32001;
constexpr std::chrono::milliseconds kPeerPollStep{100};
constexpr std::string_view kProtocolMethods[] = {"ping", "server/discover", "tools/list",
                                                 "resources/templates/list"};

// The session's shared state: the writer, the calls running and the client requests waiting.
struct StdioSession {
  std::ostream& out;
  std::mutex write_mutex;

  std::mutex mutex;  // guards the members below
  std::int64_t next_request_id = 1;
  std::map<std::string, std::shared_ptr<std::promise<CallOutcome>>> pending;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> running;
  std::size_t in_flight = 0;
  std::condition_variable idle;
  bool closed = false;
  Json client_capabilities = Json::object();
  std::string protocol_version = std::string(kFallbackVersion);

  explicit StdioSession(std::ostream& o) : out(o) {}

  void write(const Json& message) {
    const std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::lock_guard lock(write_mutex);
    out << line << '\n';
    out.flush();
  }

  bool resolve(const RequestId& id, CallOutcome outcome) {
    std::shared_ptr<std::promise<CallOutcome>> p;
    {
      std::lock_guard lock(mutex);
      auto it = pending.find(id.dump());
      if (it == pending.end()) return false;
      p = std::move(it->second);
      pending.erase(it);
    }
    p->set_value(std::move(outcome));
    return true;
  }

  // The input ended: running calls see their requests cancelled and waiting client requests
  // fail, so every call can answer and the session can end.
  void close() {
    std::map<std::string, std::shared_ptr<std::promise<CallOutcome>>> waiting;
    {
      std::lock_guard lock(mutex);
      closed = true;
      waiting.swap(pending);
      for (auto& [_, flag] : running) *flag = true;
    }
    for (auto& [_, p] : waiting) {
      p->set_value(std::unexpected(RpcError{kInternalError, "Session ended", {}}));
    }
  }
};

class StdioPeer final : public ClientPeer {
 public:
  StdioPeer(std::shared_ptr<StdioSession> session, std::chrono::milliseconds default_timeout)
      : session_(std::move(session)), default_timeout_(default_timeout) {}

  std::expected<Json, RpcError> request(std::string method, Json params,
                                        std::chrono::milliseconds timeout) override {
    const WorkerPool::ClientWait wait;
    if (!wait.allowed()) {
      return std::unexpected(
          RpcError{kInternalError, "Too many requests are waiting for the client", {}});
    }
    auto promise = std::make_shared<std::promise<CallOutcome>>();
    auto future = promise->get_future();
    RequestId id;
    {
      std::lock_guard lock(session_->mutex);
      if (session_->closed) return std::unexpected(RpcError{kInternalError, "Session ended", {}});
      id = session_->next_request_id++;
      session_->pending.emplace(id.dump(), promise);
    }
    session_->write(
        to_json(RpcRequest{id, std::move(method), std::optional<Json>(std::move(params))}));
    const auto limit = std::min(timeout, default_timeout_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (future.wait_for(kPeerPollStep) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() >= deadline) {
        std::lock_guard lock(session_->mutex);
        session_->pending.erase(id.dump());
        if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
        return std::unexpected(RpcError{kRequestTimeoutCode, "Request timed out", {}});
      }
    }
    return future.get();
  }

  void notify(std::string method, Json params) override {
    session_->write(
        to_json(RpcNotification{std::move(method), std::optional<Json>(std::move(params))}));
  }

  [[nodiscard]] Json client_capabilities() const override {
    std::lock_guard lock(session_->mutex);
    return session_->client_capabilities;
  }

 private:
  std::shared_ptr<StdioSession> session_;
  std::chrono::milliseconds default_timeout_;
};

Json run_request(ServerHandler& handler, const std::shared_ptr<StdioSession>& session,
                 const RpcRequest& request, std::chrono::milliseconds timeout) {
  RequestContext context;
  context.id = request.id;
  {
    std::lock_guard lock(session->mutex);
    context.protocol_version = session->protocol_version;
  }
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  context.cancelled = cancelled;
  context.peer = std::make_shared<StdioPeer>(session, timeout);
  const Json params = request.params.value_or(Json::object());
  if (auto meta = params.find("_meta"); params.is_object() && meta != params.end()) {
    context.meta = *meta;
  }
  {
    std::lock_guard lock(session->mutex);
    session->running[request.id.dump()] = cancelled;
  }
  CallOutcome outcome;
  try {
    auto answer = handler.handle_request(request.method, params, context);
    outcome = answer ? std::move(*answer) : default_answer(handler, request.method, context);
  } catch (const std::exception& e) {
    outcome = std::unexpected(RpcError{kInternalError, e.what(), {}});
  } catch (...) {
    outcome = std::unexpected(RpcError{kInternalError, "internal error", {}});
  }
  {
    std::lock_guard lock(session->mutex);
    session->running.erase(request.id.dump());
  }
  return outcome ? make_result(request.id, std::move(*outcome))
                 : make_error(request.id, outcome.error());
}

}  // namespace

void serve_stdio(std::shared_ptr<ServerHandler> handler, std::istream& in, std::ostream& out,
                 StdioOptions options) {
  auto session = std::make_shared<StdioSession>(out);
  {
    WorkerPool pool(options.worker_threads, options.max_waiting_client_requests);
    WorkerPool protocol_pool(1);
    const auto dispatch = [&](RpcRequest request) {
      {
        std::lock_guard lock(session->mutex);
        ++session->in_flight;
      }
      const bool protocol =
          std::ranges::find(kProtocolMethods, request.method) != std::end(kProtocolMethods);
      (protocol ? protocol_pool : pool)
          .post([handler, session, request = std::move(request),
                 timeout = options.client_request_timeout] {
            session->write(run_request(*handler, session, request, timeout));
            std::lock_guard lock(session->mutex);
            --session->in_flight;
            session->idle.notify_all();
          });
    };

    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      auto body = parse_json(line);
      if (!body) {
        session->write(
            make_error(nullptr, RpcError{kParseError, "Parse error: " + body.error(), {}}));
        continue;
      }
      if (body->is_array()) {
        session->write(make_error(
            nullptr, RpcError{kInvalidRequest, "Invalid Request: batch not supported", {}}));
        continue;
      }
      auto classified = classify_message(*body);
      if (auto* bad = std::get_if<RpcErrorResponse>(&classified)) {
        session->write(make_error(bad->id, bad->error));
        continue;
      }
      auto& message = std::get<RpcMessage>(classified);
      if (auto* req = std::get_if<RpcRequest>(&message)) {
        if (req->method == "initialize") {
          const Json params = req->params.value_or(Json::object());
          const auto requested = params.find("protocolVersion");
          Json result = handler->server_info();
          {
            std::lock_guard lock(session->mutex);
            session->protocol_version = negotiate_protocol_version(
                requested != params.end() && requested->is_string() ? requested->get<std::string>()
                                                                    : "");
            if (auto caps = params.find("capabilities");
                caps != params.end() && caps->is_object()) {
              session->client_capabilities = *caps;
            }
            result["protocolVersion"] = session->protocol_version;
          }
          session->write(make_result(req->id, std::move(result)));
          continue;
        }
        dispatch(std::move(*req));
      } else if (auto* reply = std::get_if<RpcResponse>(&message)) {
        session->resolve(reply->id, reply->result);
      } else if (auto* err = std::get_if<RpcErrorResponse>(&message)) {
        session->resolve(err->id, std::unexpected(err->error));
      } else if (auto* note = std::get_if<RpcNotification>(&message)) {
        if (note->method == "notifications/cancelled" && note->params &&
            note->params->contains("requestId")) {
          std::lock_guard lock(session->mutex);
          auto it = session->running.find((*note->params)["requestId"].dump());
          if (it != session->running.end()) *it->second = true;
        }
      }
    }
    session->close();
    std::unique_lock lock(session->mutex);
    session->idle.wait(lock, [&] { return session->in_flight == 0; });
  }
}

}  // namespace zorv::mcp
