#include "mcp/stdio_transport.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "mcp/request_path.hpp"
#include "mcp/session_calls.hpp"
#include "mcp/stateless.hpp"
#include "mcp/worker_pool.hpp"
#include "platform/machine_info.hpp"

namespace zorv::mcp {

namespace {

constexpr int kRequestTimeoutCode = -32001;
// After the end of input: how long the server waits for the next of its running calls to end
// before it cancels them, and how long it then waits for the cancelled calls.
constexpr std::chrono::seconds kEndOfInputStall{60};
constexpr std::chrono::seconds kCancelledCallsWait{10};

// Hands the heap's free pages back once no call has ended for a few seconds. Calls run on
// the pool's threads, each allocating from an arena of its own: without this the allocator
// keeps every page a burst of calls ever used, free but resident, for the life of the server.
// Waited for, not done at each call's end: a release costs more the larger the heap, and a
// client sending calls one after another would pay it per call.
class HeapRelease {
 public:
  HeapRelease() : thread_([this] { run(); }) {}
  HeapRelease(const HeapRelease&) = delete;
  HeapRelease& operator=(const HeapRelease&) = delete;
  ~HeapRelease() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Called at the end of every call: it wakes the releasing thread only when none was
  // pending, so calls one after another cost no thread switch each; the thread finds the later
  // ends when its wait runs out.
  void note_call_end() {
    bool first = false;
    {
      std::lock_guard lock(mu_);
      last_ = std::chrono::steady_clock::now();
      first = !pending_;
      pending_ = true;
    }
    if (first) cv_.notify_all();
  }

 private:
  static constexpr std::chrono::seconds kDelay{5};
  // Calls that never pause long enough for the release: the free pages go back every this long
  // all the same, the caches kept.
  static constexpr std::chrono::seconds kBusyTrim{10};

  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (!pending_) {
        cv_.wait(lock);
        continue;
      }
      // A call that ended meanwhile moved the deadline: wait for what is left of it.
      const auto due = last_ + kDelay;
      const auto now = std::chrono::steady_clock::now();
      if (now < due) {
        if (now - trimmed_ >= kBusyTrim) {
          trimmed_ = now;
          lock.unlock();
          platform::trim_free_heap();
          lock.lock();
          continue;
        }
        cv_.wait_until(lock, std::min(due, trimmed_ + kBusyTrim));
        continue;
      }
      pending_ = false;
      trimmed_ = now;
      lock.unlock();
      platform::release_free_heap();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool pending_ = false;
  std::chrono::steady_clock::time_point last_;
  std::chrono::steady_clock::time_point trimmed_ = std::chrono::steady_clock::now();
  std::thread thread_;
};

// The session's shared state: the writer, and the calls open in either direction.
struct StdioSession : SessionCalls {
  std::ostream& out;
  std::mutex write_mutex;
  bool writable = true;  // guarded by write_mutex; false once serve_stdio has returned

  // Guarded by `mutex`.
  std::size_t in_flight = 0;
  std::condition_variable idle;
  Json client_capabilities = Json::object();
  std::string protocol_version = std::string(kFallbackVersion);
  HeapRelease heap_release;

  explicit StdioSession(std::ostream& o) : out(o) {}

  void write(const Json& message) { write_line(wire_text(message)); }

  // `line` is a message's wire text.
  void write_line(std::string line) {
    // The line and its end go out in one write: a line longer than the stream's buffer is
    // written past it, and a newline put after it would be a second write the client waits for.
    line.push_back('\n');
    std::lock_guard lock(write_mutex);
    // A call that outlived the session (its pool gave up waiting for it) writes nothing.
    if (!writable) return;
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
  }

  void end_writes() {
    std::lock_guard lock(write_mutex);
    writable = false;
  }
};

class StdioPeer final : public ClientPeer {
 public:
  StdioPeer(std::shared_ptr<StdioSession> session, std::chrono::milliseconds default_timeout)
      : session_(std::move(session)), default_timeout_(default_timeout) {}

  std::expected<Json, RpcError> request(std::string method, Json params,
                                        std::chrono::milliseconds timeout) override {
    return session_->ask_client(
        std::move(method), std::move(params), [this](const Json& m) { session_->write(m); },
        std::min(timeout, default_timeout_),
        [] {
          return RpcError{kRequestTimeoutCode, "Request timed out", {}};
        });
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

// A request of a session negotiated through "initialize", or of the stateless revision when
// its `_meta` names one.
SessionReply run_request(ServerHandler& handler, const std::shared_ptr<StdioSession>& session,
                         const RpcRequest& request, std::chrono::milliseconds timeout) {
  RequestContext context;
  context.local_peer = true;
  if (names_request_version(request.params)) {
    auto meta = admit_stateless_request(request);
    if (!meta) return {make_error(request.id, meta.error()), {}};
    context.peer =
        stateless_peer(meta->client_capabilities, [session](Json note) { session->write(note); });
    return {answer_stateless_request(handler, *session, request, std::move(context), *meta).message,
            {}};
  }
  {
    std::lock_guard lock(session->mutex);
    context.protocol_version = session->protocol_version;
  }
  context.peer = std::make_shared<StdioPeer>(session, timeout);
  return answer_session_request(handler, *session, request, std::move(context));
}

}  // namespace

void serve_stdio(std::shared_ptr<ServerHandler> handler, std::istream& in, std::ostream& out,
                 StdioOptions options) {
  // The output stream is the writer's alone, under its lock. An input stream tied to it (as
  // std::cin is to std::cout) would flush it before every read, from this thread, unlocked,
  // while a worker writes a reply into the same buffer.
  in.tie(nullptr);
  auto session = std::make_shared<StdioSession>(out);
  {
    WorkerPool pool(options.worker_threads, options.max_waiting_client_requests);
    WorkerPool protocol_pool(1);
    const auto dispatch = [&](RpcRequest request) {
      {
        std::lock_guard lock(session->mutex);
        ++session->in_flight;
      }
      const bool protocol = answered_from_memory(request.method);
      const auto done = [session] {
        session->heap_release.note_call_end();
        std::lock_guard lock(session->mutex);
        --session->in_flight;
        session->idle.notify_all();
      };
      const RequestId id = request.id;
      auto queued = session->queue_call(id);
      (protocol ? protocol_pool : pool)
          .post(
              [handler, session, request = std::move(request),
               timeout = options.client_request_timeout, done, queued] {
                // A request the client cancelled before it started is dropped unanswered.
                if (session->leave_queue(request.id, queued)) {
                  session->write_line(run_request(*handler, session, request, timeout).wire());
                }
                done();
              },
              [session, id, done](std::string_view what) {
                try {
                  session->write(make_error(id, internal_error(what)));
                } catch (...) {
                  // The output stream is gone; the count must still fall.
                }
                done();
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
        if (req->method == kSubscriptionsListen && names_request_version(req->params)) {
          // The one channel carries every subscription; with no change ever sent, the
          // acknowledgement is all it gets, and the request stays open until the client
          // cancels it or the stream ends.
          auto admitted = admit_stateless_request(*req);
          auto ack = admitted ? listen_acknowledgement(*req)
                              : std::expected<Json, RpcError>(std::unexpected(admitted.error()));
          session->write(ack ? *ack : make_error(req->id, ack.error()));
          continue;
        }
        if (req->method == "initialize" && !names_request_version(req->params)) {
          Initialized opened = answer_initialize(*handler, *req);
          {
            std::lock_guard lock(session->mutex);
            session->protocol_version = std::move(opened.protocol_version);
            session->client_capabilities = std::move(opened.client_capabilities);
          }
          session->write(opened.result);
          continue;
        }
        dispatch(std::move(*req));
      } else {
        session->take(message);
      }
    }
    // The end of input is no cancellation: every request read in full is still answered, each
    // on its own merits (a script pipes its requests and closes its end). Only what needs the
    // client fails now. A call that makes no progress for `kEndOfInputStall`, with none other
    // ending meanwhile, is cancelled then, so that the server still ends.
    session->close_input();
    std::unique_lock lock(session->mutex);
    for (std::size_t open = session->in_flight; open > 0; open = session->in_flight) {
      if (!session->idle.wait_for(lock, kEndOfInputStall,
                                  [&] { return session->in_flight < open; })) {
        break;
      }
    }
    if (session->in_flight > 0) {
      lock.unlock();
      session->close();
      lock.lock();
      if (!session->idle.wait_for(lock, kCancelledCallsWait,
                                  [&] { return session->in_flight == 0; })) {
        spdlog::warn("{} MCP call(s) still running after the end of input; not waiting for them",
                     session->in_flight);
      }
    }
  }
  session->end_writes();
}

}  // namespace zorv::mcp
