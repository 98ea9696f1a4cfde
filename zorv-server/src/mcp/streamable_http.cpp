#include "mcp/streamable_http.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "mcp/request_path.hpp"
#include "mcp/session_calls.hpp"
#include "mcp/stateless.hpp"
#include "mcp/worker_pool.hpp"
#include "util/sha256.hpp"

namespace zorv::mcp {

namespace {

// A wait as the client's time-out message writes it: "10s", "1500ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";
constexpr int kRequestTimeoutCode = -32001;
// The longest time between two sweeps of expired sessions (each initialize may sweep).
constexpr std::chrono::milliseconds kSessionSweepInterval = std::chrono::minutes(1);

std::string new_session_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The CSPRNG refusing is not expected; fall back to the OS entropy source.
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  return util::to_hex(bytes, sizeof bytes);
}

// `text`: a message's wire text.
std::string sse_event_text(std::string_view text) {
  std::string event = "event: message\ndata: ";
  event += text;
  event += "\n\n";
  return event;
}

std::string sse_event(const Json& message) {
  return sse_event_text(wire_text(message));
}

// `body`: a message's wire text.
http::Response json_text_response(int status, std::string body,
                                  const std::string& session_id = {}) {
  http::Response r;
  r.status = status;
  r.set_header("Content-Type", "application/json");
  if (!session_id.empty()) r.set_header(std::string(kSessionHeader), session_id);
  r.body = std::move(body);
  return r;
}

http::Response json_response(int status, const Json& body, const std::string& session_id = {}) {
  return json_text_response(status, wire_text(body), session_id);
}

http::Response transport_error(int status, int code, std::string message) {
  return json_response(status, make_error(nullptr, RpcError{code, std::move(message), {}}));
}

// The head of an event-stream response; the caller sets its `stream`.
http::Response event_stream_response(const std::string& session_id) {
  http::Response r;
  r.status = 200;
  r.set_header("Content-Type", "text/event-stream");
  r.set_header("Cache-Control", "no-cache");
  if (!session_id.empty()) r.set_header(std::string(kSessionHeader), session_id);
  return r;
}

http::Response empty_response(int status) {
  http::Response r;
  r.status = status;
  return r;
}

// The answer to a POST of requests that all were cancelled before they ran: no replies, in an
// event stream that closes at once.
http::Response empty_event_stream(const std::string& session_id) {
  http::Response r = event_stream_response(session_id);
  r.stream = [](const std::shared_ptr<http::BodyStream>& s) { s->close(); };
  return r;
}

// One POST that carries a request: answered as JSON unless the call talks to the client
// first, in which case it becomes an event stream that ends with the call's response.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(http::Responder respond, std::string session_id)
      : respond_(std::move(respond)), session_id_(std::move(session_id)) {}

  void send(const Json& message) {
    http::Responder to_call;
    {
      std::lock_guard lock(mutex_);
      if (mode_ == Mode::done) return;
      std::string event = sse_event(message);
      if (mode_ == Mode::pending) {
        mode_ = Mode::streaming;
        to_call = std::move(respond_);
        backlog_.push_back(std::move(event));
      } else if (stream_) {
        if (!stream_->write(event)) gone_ = true;
      } else {
        backlog_.push_back(std::move(event));
      }
    }
    if (to_call) to_call(stream_response());
  }

  // The call's reply; `status` counts while the reply is still a plain JSON response.
  void finish(const Json& message, int status = 200) { finish_text(wire_text(message), status); }

  // The same, from the reply's wire text.
  void finish_text(std::string text, int status = 200) { end(std::move(text), status); }

  // Ends the exchange of a request cancelled before it ran, which gets no reply: its POST is
  // still answered as a request's is, with an event stream that closes empty (202 is for a
  // POST that carries no request).
  void finish_unanswered() {
    http::Responder to_call;
    {
      std::lock_guard lock(mutex_);
      if (mode_ == Mode::done) return;
      if (mode_ == Mode::pending) {
        to_call = std::move(respond_);
      } else if (stream_) {
        stream_->close();
      }
      close_after_backlog_ = true;
      mode_ = Mode::done;
    }
    if (to_call) to_call(stream_response());
  }

  [[nodiscard]] bool gone() const { return gone_; }

 private:
  enum class Mode { pending, streaming, done };

  // The exchange's last word: the reply's text, or nothing at all, whether the call still waits
  // for a plain response, has a stream open, or has its stream yet to come.
  void end(std::optional<std::string> text, int status) {
    http::Responder to_call;
    {
      std::lock_guard lock(mutex_);
      if (mode_ == Mode::done) return;
      if (mode_ == Mode::pending) {
        to_call = std::move(respond_);
      } else if (stream_) {
        if (text) stream_->write(sse_event_text(*text));
        stream_->close();
      } else {
        if (text) backlog_.push_back(sse_event_text(*text));
        close_after_backlog_ = true;
      }
      mode_ = Mode::done;
    }
    if (!to_call) return;
    to_call(text ? json_text_response(status, std::move(*text), session_id_)
                 : empty_response(status));
  }

  http::Response stream_response() {
    http::Response r = event_stream_response(session_id_);
    r.stream = [self = shared_from_this()](std::shared_ptr<http::BodyStream> s) {
      self->attach(std::move(s));
    };
    return r;
  }

  void attach(std::shared_ptr<http::BodyStream> stream) {
    std::weak_ptr<Exchange> weak = weak_from_this();
    stream->on_close([weak] {
      if (auto self = weak.lock()) self->gone_ = true;
    });
    std::lock_guard lock(mutex_);
    stream_ = std::move(stream);
    for (const auto& event : backlog_) {
      if (!stream_->write(event)) gone_ = true;
    }
    backlog_.clear();
    if (close_after_backlog_) stream_->close();
  }

  // Guards respond_, mode_, stream_, backlog_ and close_after_backlog_; send and finish may be
  // called from any thread.
  std::mutex mutex_;
  http::Responder respond_;
  std::string session_id_;
  Mode mode_ = Mode::pending;
  std::shared_ptr<http::BodyStream> stream_;
  std::vector<std::string> backlog_;
  bool close_after_backlog_ = false;
  std::atomic<bool> gone_ = false;
};

// Runs a call on the calling thread; one that throws is answered as a worker's job is.
template <class Call>
void run_here(Exchange& exchange, const RequestId& id, Call&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    exchange.finish(make_error(id, internal_error(e.what())));
  } catch (...) {
    exchange.finish(make_error(id, internal_error("unknown exception")));
  }
}

struct Session : SessionCalls {
  std::string id;
  std::shared_ptr<ServerHandler> handler;
  std::string protocol_version;
  Json client_capabilities = Json::object();
  Json client_info = Json::object();

  // Guarded by `mutex`; the members above are set before the session is published.
  std::shared_ptr<http::BodyStream> listen_stream;
  std::chrono::steady_clock::time_point last_used;

  void touch(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex);
    last_used = now;
  }
  // Nothing running, no stream open, and not used for `timeout`.
  bool idle_for(std::chrono::steady_clock::time_point now, std::chrono::milliseconds timeout) {
    std::lock_guard lock(mutex);
    return no_calls_locked() && !listen_stream && now - last_used >= timeout;
  }

  void close() {
    std::shared_ptr<http::BodyStream> stream;
    SessionCalls::close([&] { stream = std::move(listen_stream); });
    if (stream) stream->close();
  }
};

class Peer final : public ClientPeer {
 public:
  Peer(std::shared_ptr<Session> session, std::shared_ptr<Exchange> exchange)
      : session_(std::move(session)), exchange_(std::move(exchange)) {}

  std::expected<Json, RpcError> request(std::string method, Json params,
                                        std::chrono::milliseconds timeout) override {
    if (!exchange_) {
      return std::unexpected(RpcError{kInternalError, "No stream to reach the client", {}});
    }
    return session_->ask_client(
        std::move(method), std::move(params), [this](const Json& m) { exchange_->send(m); },
        timeout,
        [this, timeout] {
          return RpcError{kRequestTimeoutCode,
                          exchange_->gone()
                              ? std::string("Client disconnected")
                              : fmt::format("request timeout after {}", duration_text(timeout)),
                          {}};
        },
        [this] { return exchange_->gone(); });
  }

  void notify(std::string method, Json params) override {
    if (exchange_) {
      exchange_->send(
          to_json(RpcNotification{std::move(method), std::optional<Json>(std::move(params))}));
    }
  }

  [[nodiscard]] Json client_capabilities() const override { return session_->client_capabilities; }

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<Exchange> exchange_;
};

// A request of the stateless revision (the caller checks that no session is named): its
// `_meta` names a revision, or its protocol-version header names this one. A header naming
// no revision at all leaves the request to the session revisions, which answered it before.
bool is_stateless(const RpcMessage& message, std::optional<std::string_view> version_header) {
  if (const auto* req = std::get_if<RpcRequest>(&message)) {
    if (names_request_version(req->params)) return true;
  }
  return version_header == kLatestVersion;
}

// A batch sent as a request of the stateless revision, which has no batches.
bool is_stateless_batch(const Json& batch, std::optional<std::string_view> version_header) {
  return version_header == kLatestVersion || std::ranges::any_of(batch, [](const Json& item) {
           const auto params = item.is_object() ? item.find("params") : item.end();
           return params != item.end() && names_request_version(std::optional<Json>(*params));
         });
}

// The body member the Mcp-Name header mirrors for a method, if it has one.
const char* named_member(std::string_view method) {
  if (method == "tools/call" || method == "prompts/get") return "name";
  if (method == "resources/read") return "uri";
  return nullptr;
}

// The open "subscriptions/listen" streams: each stays open until its client leaves or the
// service stops, which ends it with the closing result.
class Listeners {
 public:
  void add(const RequestId& id, const std::shared_ptr<http::BodyStream>& stream) {
    {
      std::lock_guard lock(mutex_);
      if (!closed_) {
        open_.emplace(stream.get(), Entry{id, stream});
        return;
      }
    }
    stream->close();
  }
  void remove(const http::BodyStream* stream) {
    std::lock_guard lock(mutex_);
    open_.erase(stream);
  }
  void close_all() {
    std::map<const http::BodyStream*, Entry> ended;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      ended.swap(open_);
    }
    for (auto& [_, entry] : ended) {
      if (auto stream = entry.stream.lock()) {
        stream->write(sse_event(listen_closed(entry.id)));
        stream->close();
      }
    }
  }

 private:
  struct Entry {
    RequestId id;
    std::weak_ptr<http::BodyStream> stream;
  };
  // Guards open_ and closed_.
  std::mutex mutex_;
  std::map<const http::BodyStream*, Entry> open_;
  bool closed_ = false;
};

}  // namespace

struct StreamableHttpService::Impl {
  HandlerFactory factory;
  ServiceOptions options;
  // Guards sessions and last_sweep; network threads and workers take it.
  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<Session>> sessions;
  std::chrono::steady_clock::time_point last_sweep;
  std::shared_ptr<Listeners> listeners = std::make_shared<Listeners>();
  WorkerPool pool;
  WorkerPool protocol_pool;
  // Last, so it is gone before the pools wait for the calls still running.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;

  Impl(HandlerFactory f, ServiceOptions o)
      : factory(std::move(f)),
        options(std::move(o)),
        last_sweep(options.clock()),
        pool(options.worker_threads, options.max_waiting_client_requests),
        protocol_pool(1) {
    on_stop.emplace(options.stop, std::function<void()>([this] { end_sessions(); }));
  }

  // Ends every session: their running calls see their requests cancelled.
  void end_sessions() {
    std::map<std::string, std::shared_ptr<Session>> ended;
    {
      std::lock_guard lock(mutex);
      ended.swap(sessions);
    }
    for (auto& [_, s] : ended) s->close();
    listeners->close_all();
  }

  // The live session with this id; one that sat idle too long is ended here.
  std::shared_ptr<Session> find(const std::string& id) {
    const auto now = options.clock();
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(mutex);
      auto it = sessions.find(id);
      if (it == sessions.end()) return nullptr;
      session = it->second;
      if (!session->idle_for(now, options.session_idle_timeout)) {
        session->touch(now);
        return session;
      }
      sessions.erase(it);
    }
    session->close();
    return nullptr;
  }

  // Ends every session that sat idle too long, at most once per sweep interval.
  void sweep() {
    const auto now = options.clock();
    std::vector<std::shared_ptr<Session>> expired;
    {
      std::lock_guard lock(mutex);
      if (now - last_sweep < std::min<std::chrono::milliseconds>(options.session_idle_timeout,
                                                                 kSessionSweepInterval)) {
        return;
      }
      last_sweep = now;
      for (auto it = sessions.begin(); it != sessions.end();) {
        if (it->second->idle_for(now, options.session_idle_timeout)) {
          expired.push_back(std::move(it->second));
          it = sessions.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& s : expired) s->close();
  }

  // The network thread that read `request`, lent for a call that never talks to its client;
  // null: the call goes to a worker.
  static std::unique_ptr<http::ThreadLease> lend_thread(const http::Request& request,
                                                        const ServerHandler& handler,
                                                        const RpcRequest& call) {
    if (!request.lend_thread || !call.params ||
        !handler.never_talks_to_client(call.method, *call.params)) {
      return nullptr;
    }
    return request.lend_thread();
  }

  // The session a non-initialize exchange names, or the refusal to send.
  std::expected<std::shared_ptr<Session>, http::Response> session_for(
      const http::Request& request) {
    const auto id = request.header(kSessionHeader);
    if (!id || id->empty()) {
      return std::unexpected(
          transport_error(400, kServerError, "Bad Request: Mcp-Session-Id header is required"));
    }
    auto session = find(std::string(*id));
    if (!session) return std::unexpected(transport_error(404, -32001, "Session not found"));
    // A session is answered in the revision it negotiated. A header naming another revision
    // a session can negotiate is still one this server supports, so the request is served;
    // a header naming no such revision (the stateless one included, which has no sessions)
    // is refused.
    if (const auto v = request.header(kVersionHeader);
        v && std::ranges::find(kNegotiableVersions, *v) == std::end(kNegotiableVersions)) {
      return std::unexpected(transport_error(
          400, kServerError, "Bad Request: Unsupported protocol version: " + std::string(*v)));
    }
    return session;
  }

  void post(http::Request request, http::Responder respond);
  void get(const http::Request& request, const http::Responder& respond);
  void remove(const http::Request& request, const http::Responder& respond);
  void initialize(const RpcRequest& init, const http::Responder& respond);
  void stateless(const http::Request& request, const RpcMessage& message, http::Responder respond);
  void listen(const RpcRequest& request, const http::Responder& respond);
  SessionReply run_request(const std::shared_ptr<Session>& session, const RpcRequest& request,
                           const std::string& version, const std::shared_ptr<Exchange>& exchange,
                           const std::string& remote_addr);
};

StreamableHttpService::StreamableHttpService(HandlerFactory factory, ServiceOptions options)
    : impl_(std::make_unique<Impl>(std::move(factory), std::move(options))) {}

StreamableHttpService::~StreamableHttpService() {
  std::map<std::string, std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(impl_->mutex);
    sessions.swap(impl_->sessions);
  }
  for (auto& [_, s] : sessions) s->close();
  impl_->listeners->close_all();
}

std::shared_ptr<StreamableHttpService> StreamableHttpService::create(HandlerFactory factory,
                                                                     ServiceOptions options) {
  return std::shared_ptr<StreamableHttpService>(
      new StreamableHttpService(std::move(factory), std::move(options)));
}

http::Handler StreamableHttpService::handler() {
  return [self = shared_from_this()](http::Request request, http::Responder respond) {
    self->handle(std::move(request), std::move(respond));
  };
}

std::size_t StreamableHttpService::session_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions.size();
}

void StreamableHttpService::handle(http::Request request, http::Responder respond) {
  if (request.path() != impl_->options.path) return respond(empty_response(404));
  if (request.method == "POST") return impl_->post(std::move(request), std::move(respond));
  if (request.method == "GET") return impl_->get(request, respond);
  if (request.method == "DELETE") return impl_->remove(request, respond);
  auto r = empty_response(405);
  r.set_header("Allow", "GET, POST, DELETE");
  respond(std::move(r));
}

void StreamableHttpService::Impl::post(http::Request request, http::Responder respond) {
  std::optional<std::pair<int, std::string>> media_refusal;
  if (const auto accept = request.header("Accept");
      accept && !accept->contains("application/json") && !accept->contains("text/event-stream") &&
      !accept->contains("*/*")) {
    media_refusal.emplace(
        406, "Not Acceptable: Client must accept both application/json and text/event-stream");
  } else if (const auto type = request.header("Content-Type");
             type && !type->contains("application/json")) {
    media_refusal.emplace(415, "Unsupported Media Type: Content-Type must be application/json");
  }
  auto body = parse_json(request.body);
  if (media_refusal) {
    // A stateless request's refusal names its id; the session revisions' stays as it was.
    RequestId id = nullptr;
    if (body && !body->is_array() && !request.header(kSessionHeader)) {
      auto classified = classify_message(*body);
      if (const auto* m = std::get_if<RpcMessage>(&classified)) {
        const auto* req = std::get_if<RpcRequest>(m);
        if (req && is_stateless(*m, request.header(kVersionHeader))) id = req->id;
      }
    }
    return respond(json_response(
        media_refusal->first,
        make_error(id, RpcError{kServerError, std::move(media_refusal->second), {}})));
  }
  if (!body) return respond(transport_error(400, kParseError, "Parse error: " + body.error()));

  if (!body->is_array()) {
    auto classified = classify_message(*body);
    if (auto* bad = std::get_if<RpcErrorResponse>(&classified)) {
      return respond(json_response(400, make_error(bad->id, bad->error)));
    }
    auto& message = std::get<RpcMessage>(classified);
    if (const auto id = request.header(kSessionHeader);
        (!id || id->empty()) && is_stateless(message, request.header(kVersionHeader))) {
      return stateless(request, message, std::move(respond));
    }
    if (auto* req = std::get_if<RpcRequest>(&message); req && req->method == "initialize") {
      return initialize(*req, respond);
    }
    auto session = session_for(request);
    if (!session) return respond(std::move(session.error()));
    auto* req = std::get_if<RpcRequest>(&message);
    if (!req) {
      (*session)->take(message);
      return respond(empty_response(202));
    }
    const std::string version = (*session)->protocol_version;
    auto exchange = std::make_shared<Exchange>(std::move(respond), (*session)->id);
    const RequestId id = req->id;
    if (auto lease = lend_thread(request, *(*session)->handler, *req)) {
      return run_here(*exchange, id, [&] {
        exchange->finish_text(
            run_request(*session, *req, version, exchange, request.remote_addr).wire());
      });
    }
    auto& lane = answered_from_memory(req->method) ? protocol_pool : pool;
    auto queued = (*session)->queue_call(id);
    lane.post(
        [this, s = *session, r = std::move(*req), version, exchange, queued,
         remote = request.remote_addr] {
          // A request the client cancelled before it started is dropped unanswered.
          if (!s->leave_queue(r.id, queued)) return exchange->finish_unanswered();
          exchange->finish_text(run_request(s, r, version, exchange, remote).wire());
        },
        [exchange, id](std::string_view what) {
          exchange->finish(make_error(id, internal_error(what)));
        });
    return;
  }

  // Batches exist only in the 2025-03-26 revision.
  constexpr std::string_view kNoBatches = "Invalid Request: batch not supported";
  if (const auto id = request.header(kSessionHeader);
      (!id || id->empty()) && is_stateless_batch(*body, request.header(kVersionHeader))) {
    return respond(transport_error(400, kInvalidRequest, std::string(kNoBatches)));
  }
  auto session = session_for(request);
  if (!session) return respond(std::move(session.error()));
  if ((*session)->protocol_version != "2025-03-26" || body->empty()) {
    return respond(transport_error(400, kInvalidRequest, std::string(kNoBatches)));
  }
  std::vector<RpcMessage> messages;
  Json replies = Json::array();
  for (const auto& item : *body) {
    auto classified = classify_message(item);
    if (auto* bad = std::get_if<RpcErrorResponse>(&classified)) {
      replies.push_back(make_error(bad->id, bad->error));
    } else {
      messages.push_back(std::move(std::get<RpcMessage>(classified)));
    }
  }
  const std::string version = (*session)->protocol_version;
  // The batch's requests wait their turn: one the client cancels before its turn is dropped
  // and has no reply in the batch's answer.
  auto queued = std::make_shared<std::vector<std::shared_ptr<const std::atomic<bool>>>>();
  for (const auto& m : messages) {
    const auto* req = std::get_if<RpcRequest>(&m);
    queued->push_back(req ? (*session)->queue_call(req->id) : nullptr);
  }
  // The batch's one responder, shared with the reply to a job that throws.
  auto responder = std::make_shared<http::Responder>(std::move(respond));
  const auto leave_all = [s = *session, messages, queued](std::size_t from) {
    for (std::size_t i = from; i < messages.size(); ++i) {
      if (const auto* req = std::get_if<RpcRequest>(&messages[i])) {
        (void)s->leave_queue(req->id, (*queued)[i]);
      }
    }
  };
  auto turn = std::make_shared<std::size_t>(0);
  pool.post(
      [this, s = *session, messages = std::move(messages), replies = std::move(replies), version,
       responder, queued, turn, remote = request.remote_addr]() mutable {
        for (std::size_t& i = *turn; i < messages.size(); ++i) {
          const auto& m = messages[i];
          if (const auto* req = std::get_if<RpcRequest>(&m)) {
            if (!s->leave_queue(req->id, (*queued)[i])) continue;
            replies.push_back(
                req->method == "initialize"
                    ? make_error(req->id,
                                 RpcError{kInvalidRequest, "initialize cannot be batched", {}})
                    : run_request(s, *req, version, nullptr, remote).message);
          } else {
            s->take(m);
          }
        }
        auto respond = std::exchange(*responder, nullptr);
        if (!replies.empty()) return respond(json_response(200, replies, s->id));
        const bool requests = std::ranges::any_of(
            messages, [](const RpcMessage& m) { return std::holds_alternative<RpcRequest>(m); });
        respond(requests ? empty_event_stream(s->id) : empty_response(202));
      },
      [responder, leave_all, turn](std::string_view what) {
        leave_all(*turn + 1);
        if (auto respond = std::exchange(*responder, nullptr)) {
          respond(json_response(200, make_error(nullptr, internal_error(what))));
        }
      });
}

void StreamableHttpService::Impl::initialize(const RpcRequest& init,
                                             const http::Responder& respond) {
  sweep();
  auto session = std::make_shared<Session>();
  session->id = new_session_id();
  session->last_used = options.clock();
  session->handler = factory();
  Initialized opened = answer_initialize(*session->handler, init);
  session->protocol_version = std::move(opened.protocol_version);
  session->client_capabilities = std::move(opened.client_capabilities);
  session->client_info = std::move(opened.client_info);
  {
    std::lock_guard lock(mutex);
    sessions.emplace(session->id, session);
  }
  respond(json_response(200, opened.result, session->id));
}

SessionReply StreamableHttpService::Impl::run_request(const std::shared_ptr<Session>& session,
                                                      const RpcRequest& request,
                                                      const std::string& version,
                                                      const std::shared_ptr<Exchange>& exchange,
                                                      const std::string& remote_addr) {
  RequestContext context;
  context.peer_address = remote_addr;
  context.protocol_version = version;
  context.peer = std::make_shared<Peer>(session, exchange);
  return answer_session_request(*session->handler, *session, request, std::move(context),
                                [&] { session->last_used = options.clock(); });
}

void StreamableHttpService::Impl::stateless(const http::Request& request, const RpcMessage& message,
                                            http::Responder respond) {
  const auto* req = std::get_if<RpcRequest>(&message);
  // Notifications and replies belong to no call of this revision over HTTP: a call is
  // cancelled by closing its stream.
  if (req == nullptr) return respond(empty_response(202));
  const auto refuse = [&](const RpcError& error) {
    respond(json_response(stateless_http_status(error, true), make_error(req->id, error)));
  };
  const auto mismatch = [&](std::string message) {
    refuse(RpcError{kHeaderMismatch, "Header mismatch: " + std::move(message), {}});
  };
  auto meta = read_request_meta(req->params);
  if (!meta) return refuse(meta.error());
  const auto header = request.header(kVersionHeader);
  if (!header) return mismatch("MCP-Protocol-Version header is required");
  if (*header != meta->protocol_version) {
    return mismatch(
        fmt::format("MCP-Protocol-Version header value '{}' does not match body value '{}'",
                    *header, meta->protocol_version));
  }
  if (meta->protocol_version != kLatestVersion) {
    return refuse(other_revision_error(meta->protocol_version));
  }
  // The headers that mirror the body are required; whether they match it was checked in front
  // of the service.
  if (!request.header("Mcp-Method")) return mismatch("Mcp-Method header is required");
  if (const char* member = named_member(req->method)) {
    const Json& params = *req->params;
    if (const auto it = params.find(member);
        it != params.end() && it->is_string() && !request.header("Mcp-Name")) {
      return mismatch("Mcp-Name header is required");
    }
  }
  if (req->method == kSubscriptionsListen) return listen(*req, respond);

  auto exchange = std::make_shared<Exchange>(std::move(respond), std::string());
  auto handler = factory();
  auto run = [handler, exchange, remote = request.remote_addr](const RpcRequest& r,
                                                               const RequestMeta& meta) {
    SessionCalls calls;
    RequestContext context;
    context.peer_address = remote;
    context.peer =
        stateless_peer(meta.client_capabilities, [exchange](Json note) { exchange->send(note); });
    Answer answer = answer_stateless_request(*handler, calls, r, std::move(context), meta);
    exchange->finish(answer.message, answer.http_status);
  };
  if (auto lease = lend_thread(request, *handler, *req)) {
    return run_here(*exchange, req->id, [&] { run(*req, *meta); });
  }
  auto& lane = answered_from_memory(req->method) ? protocol_pool : pool;
  lane.post([run = std::move(run), r = *req, meta = std::move(*meta)] { run(r, meta); },
            [exchange, id = req->id](std::string_view what) {
              exchange->finish(make_error(id, internal_error(what)));
            });
}

void StreamableHttpService::Impl::listen(const RpcRequest& request,
                                         const http::Responder& respond) {
  auto ack = listen_acknowledgement(request);
  if (!ack) {
    return respond(json_response(stateless_http_status(ack.error(), true),
                                 make_error(request.id, ack.error())));
  }
  http::Response r = event_stream_response({});
  r.stream = [listeners = listeners, ack = std::move(*ack),
              id = request.id](std::shared_ptr<http::BodyStream> s) {
    if (!s->write(sse_event(ack))) return;
    s->on_close([weak = std::weak_ptr<Listeners>(listeners), raw = s.get()] {
      if (auto live = weak.lock()) live->remove(raw);
    });
    listeners->add(id, s);
  };
  respond(std::move(r));
}

void StreamableHttpService::Impl::get(const http::Request& request,
                                      const http::Responder& respond) {
  if (const auto accept = request.header("Accept");
      !accept || !accept->contains("text/event-stream")) {
    return respond(
        transport_error(406, kServerError, "Not Acceptable: Client must accept text/event-stream"));
  }
  auto session = session_for(request);
  if (!session) return respond(std::move(session.error()));
  {
    std::lock_guard lock((*session)->mutex);
    if ((*session)->listen_stream || (*session)->closed_locked()) {
      return respond(transport_error(409, kServerError,
                                     "Conflict: Only one SSE stream is allowed per session"));
    }
  }
  http::Response r = event_stream_response((*session)->id);
  r.stream = [weak = std::weak_ptr<Session>(*session)](std::shared_ptr<http::BodyStream> s) {
    auto session = weak.lock();
    if (!session) return s->close();
    {
      std::lock_guard lock(session->mutex);
      if (session->closed_locked() || session->listen_stream) return s->close();
      session->listen_stream = s;
    }
    s->on_close([weak, raw = s.get()] {
      if (auto live = weak.lock()) {
        std::lock_guard lock(live->mutex);
        if (live->listen_stream.get() == raw) live->listen_stream.reset();
      }
    });
  };
  respond(std::move(r));
}

void StreamableHttpService::Impl::remove(const http::Request& request,
                                         const http::Responder& respond) {
  auto session = session_for(request);
  if (!session) return respond(std::move(session.error()));
  {
    std::lock_guard lock(mutex);
    sessions.erase((*session)->id);
  }
  (*session)->close();
  respond(empty_response(200));
}

}  // namespace zorv::mcp
