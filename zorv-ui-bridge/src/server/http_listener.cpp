#include "server/http_listener.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace zorv::ui_bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kIdleLimit = std::chrono::seconds(30);
// A new connection's first request head must have arrived by then: connections that never
// send one (anyone on the machine can open them, no token needed) are closed early.
constexpr auto kFirstRequestLimit = std::chrono::seconds(5);
// The most connections the listener holds. Beyond it a new connection closes the oldest idle
// one (one that never sent a request before one between requests); when every one is busy
// with a request, the new one is closed. The bridge's callers send one command at a time.
constexpr std::size_t kMaxSessions = 256;
// When the process is out of descriptors, accepting waits this long before it tries again
// instead of spinning on the failure; the waiting connections stay in the kernel's queue.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// How long a stop waits for answers still in flight; the desktop's executor gives up at 1.9 s.
constexpr auto kDrainLimit = std::chrono::seconds(10);
// After a refusal, what the client still sends is read and dropped for this long at most.
constexpr auto kLingerLimit = std::chrono::seconds(5);
// ... and up to this many bytes.
constexpr std::uint64_t kMaxLingerBytes = 64u * 1024 * 1024;
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr int kThreads = 2;
class Session;
}  // namespace

struct BridgeListener::Core {
  asio::io_context ioc{kThreads};
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  BridgeRoutes routes;
  std::uint16_t port = 0;

  // Guards busy, stopping and sessions; sessions run on the listener's threads.
  std::mutex mutex;
  std::condition_variable drained;
  std::size_t busy = 0;
  bool stopping = false;
  std::list<std::weak_ptr<Session>> sessions;
  asio::steady_timer accept_pause{ioc};

  void accept();
  // Makes room for the session just added to `sessions` (called with the mutex held): the
  // session to close, when one must be.
  std::shared_ptr<Session> over_capacity_victim();
  bool is_stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }
  void begin_request() {
    std::lock_guard lock(mutex);
    ++busy;
  }
  void end_request() {
    std::lock_guard lock(mutex);
    --busy;
    drained.notify_all();
  }
};

namespace {

using Core = BridgeListener::Core;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Core& core) : stream_(std::move(socket)), core_(core) {}

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_head(); });
  }

  // Runs on the session's strand: ends a session that waits for its next request.
  void close_if_idle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->in_request_) self->close();
    });
  }

  // Read from the accepting thread: whether the session waits for a request head, and
  // whether it has ever had one answered.
  [[nodiscard]] bool waiting() const { return waiting_.load(); }
  [[nodiscard]] bool served() const { return served_.load(); }
  // Chosen to make room: true the first time only, so that one closing is not counted twice.
  [[nodiscard]] bool evicted() const { return evicted_.load(); }
  [[nodiscard]] bool mark_evicted() { return !evicted_.exchange(true); }
  // Runs on the session's strand: ends the session unless a request has begun meanwhile.
  void close_if_waiting() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->waiting_) {
        self->close();
      } else {
        self->evicted_ = false;
      }
    });
  }

 private:
  void read_head() {
    if (core_.is_stopping()) return close();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The length is checked once the head is complete: the parser's own limit would stop it
    // in the middle of the head, where the announced length cannot be read yet.
    parser_->body_limit(boost::none);
    stream_.expires_after(served_ ? kIdleLimit : kFirstRequestLimit);
    waiting_ = true;
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  BridgeRequest head() const {
    const auto& m = parser_->get();
    BridgeRequest r;
    r.method = std::string(m.method_string());
    r.target = std::string(m.target());
    for (const auto& field : m) {
      if (field.name() == http::field::authorization) {
        r.authorization.emplace_back(field.value());
      } else if (field.name() == http::field::content_type && !r.content_type) {
        r.content_type = std::string(field.value());
      } else if (field.name() == http::field::host) {
        r.host.emplace_back(field.value());
      } else if (field.name() == http::field::origin) {
        r.origin.emplace_back(field.value());
      }
    }
    return r;
  }

  void on_head(beast::error_code ec) {
    // An announced length over the limit is refused as soon as the head is complete.
    waiting_ = false;
    if (ec) return close();
    const auto announced = parser_->content_length();
    const bool too_long = announced && *announced > kMaxBodyBytes;
    in_request_ = true;
    core_.begin_request();
    keep_alive_ = parser_->get().keep_alive();
    BridgeRequest request = head();
    // Refused on the head alone, answered at once: no byte of the body is read for it.
    if (auto early = core_.routes.check_head(request)) {
      refuse_after_head();
      return write(std::move(*early));
    }
    if (too_long) return on_body(http::error::body_limit);
    parser_->body_limit(kMaxBodyBytes);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec2, std::size_t) { self->on_body(ec2); });
  }

  void on_body(beast::error_code ec) {
    BridgeRequest request = head();
    if (ec == http::error::body_limit) {
      request.body_too_large = true;
      refuse_after_head();
    } else if (ec) {
      in_request_ = false;
      core_.end_request();
      return close();
    } else {
      request.body = std::move(parser_->get().body());
    }
    answer(std::move(request));
  }

  // The answer ends the connection; the rest of the request, when some is still to come, is
  // dropped after the answer has gone out.
  void refuse_after_head() {
    keep_alive_ = false;
    linger_ = !parser_->is_done();
    buffer_.consume(buffer_.size());
  }

  void write(BridgeReply reply) {
    response_.emplace(static_cast<http::status>(reply.status), 11);
    response_->set(http::field::content_type, reply.content_type);
    response_->body() = std::move(reply.body);
    response_->keep_alive(keep_alive_);
    response_->prepare_payload();
    stream_.expires_after(kIdleLimit);
    http::async_write(stream_, *response_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->in_request_ = false;
                        self->served_ = true;
                        self->core_.end_request();
                        if (!ec && self->linger_) return self->linger();
                        if (ec || !self->keep_alive_) return self->close();
                        self->read_head();
                      });
  }

  // Closing with unread data would reset the connection before the client reads the answer:
  // the sending side is shut, and what still comes is read and dropped until the client hangs
  // up, the linger time is up (one deadline for all of it) or enough has come.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    drain_.resize(16 * 1024);
    stream_.expires_after(kLingerLimit);
    drain(0);
  }

  void drain(std::uint64_t dropped) {
    stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this(), dropped](
                                                      beast::error_code ec, std::size_t n) {
      if (ec || dropped + n >= kMaxLingerBytes) return self->close();
      self->drain(dropped + n);
    });
  }

  void answer(BridgeRequest request) {
    stream_.expires_never();
    core_.routes.handle(std::move(request), [self = shared_from_this()](BridgeReply reply) {
      asio::post(self->stream_.get_executor(),
                 [self, reply = std::move(reply)]() mutable { self->write(std::move(reply)); });
    });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  Core& core_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  std::vector<char> drain_;
  bool keep_alive_ = true;
  bool linger_ = false;
  bool in_request_ = false;
  std::atomic<bool> waiting_{true};
  std::atomic<bool> served_{false};
  std::atomic<bool> evicted_{false};
};

}  // namespace

std::shared_ptr<Session> BridgeListener::Core::over_capacity_victim() {
  sessions.remove_if([](const std::weak_ptr<Session>& s) { return s.expired(); });
  if (sessions.size() <= kMaxSessions) return nullptr;
  // Oldest first: one that never sent a request, else one idle between requests, else the
  // newcomer (the last one) itself.
  std::shared_ptr<Session> between_requests;
  for (auto it = sessions.begin(); std::next(it) != sessions.end(); ++it) {
    auto s = it->lock();
    if (!s || !s->waiting() || s->evicted()) continue;
    if (!s->served()) {
      if (s->mark_evicted()) return s;
      continue;
    }
    if (!between_requests) between_requests = s;
  }
  if (between_requests && between_requests->mark_evicted()) return between_requests;
  auto newcomer = sessions.back().lock();
  if (newcomer) (void)newcomer->mark_evicted();
  return newcomer;
}

void BridgeListener::Core::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory ||
          ec == boost::system::errc::too_many_files_open_in_system) {
        accept_pause.expires_after(kAcceptPause);
        accept_pause.async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec && !is_stopping()) accept();
        });
        return;
      }
      return accept();  // a connection that failed before it was taken ends only itself
    }
    // Replies leave at once instead of waiting for the client's delayed acknowledgement.
    beast::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    auto session = std::make_shared<Session>(std::move(socket), *this);
    std::shared_ptr<Session> victim;
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      sessions.push_back(session);
      victim = over_capacity_victim();
    }
    session->start();
    if (victim) victim->close_if_waiting();
    accept();
  });
}

Result<std::unique_ptr<BridgeListener>> BridgeListener::bind(std::uint16_t port) {
  auto core = std::make_shared<Core>();
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  core->acceptor.open(endpoint.protocol(), ec);
  if (!ec) core->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) core->acceptor.bind(endpoint, ec);
  if (!ec) core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail(CoreError::io(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, ec.message()),
                              ec.value()));
  }
  const auto local = core->acceptor.local_endpoint(ec);
  if (ec) {
    return fail(
        CoreError::io(fmt::format("cannot read the bound address: {}", ec.message()), ec.value()));
  }
  core->port = local.port();
  return std::unique_ptr<BridgeListener>(new BridgeListener(std::move(core)));
}

BridgeListener::~BridgeListener() {
  stop();
}

std::uint16_t BridgeListener::port() const noexcept {
  return core_ ? core_->port : 0;
}

void BridgeListener::serve(BridgeRoutes routes) {
  core_->routes = std::move(routes);
  core_->work.emplace(core_->ioc.get_executor());
  core_->accept();
  for (int i = 0; i < kThreads; ++i) {
    core_->threads.emplace_back([core = core_.get()] { core->ioc.run(); });
  }
}

void BridgeListener::stop() {
  if (!core_) return;
  Core& core = *core_;
  std::list<std::weak_ptr<Session>> sessions;
  {
    std::lock_guard lock(core.mutex);
    if (core.stopping) return;
    core.stopping = true;
    sessions = core.sessions;
  }
  asio::post(core.ioc, [&core] {
    beast::error_code ignored;
    core.acceptor.close(ignored);
    core.accept_pause.cancel();
  });
  for (auto& weak : sessions) {
    if (auto s = weak.lock()) s->close_if_idle();
  }
  bool drained = false;
  {
    std::unique_lock lock(core.mutex);
    drained = core.drained.wait_for(lock, kDrainLimit, [&core] { return core.busy == 0; });
  }
  core.work.reset();
  core.ioc.stop();
  for (auto& t : core.threads) {
    if (t.joinable()) t.join();
  }
  if (!drained) {
    // An answer still owed may arrive later and refers to the sessions: keep them alive.
    new std::shared_ptr<Core>(std::move(core_));  // NOLINT: deliberate, only at shutdown
  }
}

}  // namespace zorv::ui_bridge
