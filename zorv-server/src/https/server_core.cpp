#include "https/server_core.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/machine_info.hpp"
#include "platform/wake_fd.hpp"
#include "util/text.hpp"

namespace zorv::https {

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using TlsStream = ssl::stream<tcp::socket>;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::uint32_t kMaxConcurrentStreams = 100;
// ALPN wire format, in our order of preference.
constexpr unsigned char kAlpnProtocols[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// After a call held its lane longer than `ConnectionLimits::lend_for`, no call is lent the
// lane's thread for this long: on a machine whose cores are all taken (or for calls that are
// simply slow) the call shares its core with the network's work and the stand-by must run
// beside it; handed to a worker, each gets the scheduler's turn of its own.
constexpr auto kNoLoanAfterLongCall = 1s;

// Lends a lane's network thread to one call at a time that never waits on its client, so that
// the call needs no hand-over to a worker and back (two wake-ups of sleeping threads, each
// costly on a machine whose idle cores sleep). It is lent only when no other connection of the
// lane has a request in progress, whose answer or next step would wait behind the call. A
// second thread stands by, asleep on an alarm each loan sets: a call over within `lend_for`
// wakes nobody; one that holds the lane longer rings it, and the stand-by serves the lane's
// other connections (each on its own strand, so two threads may run the lane) until the call
// is over. So a slow call holds nothing up for longer than that, and a cancellation or another
// client's request coming in on the same lane is still heard.
class LaneStandby {
 public:
  LaneStandby(net::io_context& lane, std::chrono::milliseconds lend_for)
      : lane_(lane), lend_for_(lend_for), alarm_(platform::open_alarm_fd()) {}
  LaneStandby(const LaneStandby&) = delete;
  LaneStandby& operator=(const LaneStandby&) = delete;

  void start() {
    if (alarm_) thread_ = std::thread([this] { run(); });
  }
  // After the lane has stopped.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    if (alarm_) platform::set_alarm_fd(alarm_.get(), std::chrono::nanoseconds(1));
    if (thread_.joinable()) thread_.join();
  }
  // Called by the lane's thread before it runs the lane.
  void lane_thread_is_this() { lane_thread_ = std::this_thread::get_id(); }

  // A connection of the lane between having a request and having answered it.
  void busy_begins() { busy_.fetch_add(1, std::memory_order_relaxed); }
  void busy_ends() { busy_.fetch_sub(1, std::memory_order_relaxed); }

  // The lease on the lane's thread for the call of its one busy connection, or null. Only the
  // lane's own thread borrows it (never the stand-by while it serves the lane), and only while
  // the server runs.
  std::unique_ptr<http::ThreadLease> lend() {
    if (std::this_thread::get_id() != lane_thread_.load()) return nullptr;
    if (busy_.load(std::memory_order_relaxed) > 1) return nullptr;
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex_);
      if (lent_ || stopping_ || !thread_.joinable() || now < no_loan_until_) return nullptr;
      lent_ = true;
      ++lease_;
      lent_at_ = now;
    }
    platform::set_alarm_fd(alarm_.get(), lend_for_);
    return std::make_unique<Lease>(this);
  }

 private:
  struct Lease final : http::ThreadLease {
    explicit Lease(LaneStandby* owner) : owner(owner) {}
    ~Lease() override {
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(owner->mutex_);
      owner->lent_ = false;
      if (now - owner->lent_at_ >= owner->lend_for_) {
        owner->no_loan_until_ = now + kNoLoanAfterLongCall;
      }
    }
    LaneStandby* owner;
  };

  void run() {
    for (;;) {
      if (!platform::wait_alarm_fd(alarm_.get())) return;
      std::uint64_t lease = 0;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        // Rung for a loan that has ended, or (set again since) for one not yet due.
        if (!lent_ || std::chrono::steady_clock::now() < lent_at_ + lend_for_) continue;
        lease = lease_;
      }
      // The call holds the lane: serve the rest of it until the call is over.
      while (!lane_.stopped() && still_lent(lease)) {
        try {
          (void)lane_.run_one_for(lend_for_);
        } catch (...) {
          // A handler that throws must not end the server.
        }
      }
      // What this thread left queued is the lane thread's again; it may be asleep waiting for
      // work, and is woken only by work handed in from outside its run.
      net::post(lane_, [] {});
    }
  }
  bool still_lent(std::uint64_t lease) {
    std::lock_guard lock(mutex_);
    return lent_ && lease_ == lease && !stopping_;
  }

  net::io_context& lane_;
  const std::chrono::milliseconds lend_for_;
  util::UniqueFd alarm_;
  std::atomic<std::thread::id> lane_thread_{};
  std::atomic<int> busy_{0};
  std::thread thread_;
  // Guards the members below.
  std::mutex mutex_;
  bool lent_ = false;
  bool stopping_ = false;
  std::uint64_t lease_ = 0;
  std::chrono::steady_clock::time_point lent_at_;
  std::chrono::steady_clock::time_point no_loan_until_;
};

// Runs closures handed in from other threads on one lane's network thread. A tool worker's
// answer reaches its connection this way: posted into the io_context instead, the worker
// re-arms the context's wake-up (an epoll_ctl) while it holds the context's lock, and the
// network thread it wakes sleeps again at once on that lock, a second sleep and wake-up on
// every answer. Here the worker appends under a lock of its own and writes an eventfd the
// lane's epoll already watches.
class LaneDoor {
 public:
  LaneDoor(net::io_context& lane, std::chrono::milliseconds lend_for)
      : lane_(lane), standby_(std::make_shared<LaneStandby>(lane, lend_for)), fd_(lane) {
    if (auto fd = platform::open_wake_fd()) {
      error_code ec;
      fd_.assign(fd.get(), ec);
      if (!ec) (void)fd.release();
    }
  }
  LaneDoor(const LaneDoor&) = delete;
  LaneDoor& operator=(const LaneDoor&) = delete;

  [[nodiscard]] net::io_context& lane() const { return lane_; }
  [[nodiscard]] bool on_lane() const { return lane_.get_executor().running_in_this_thread(); }
  // Shared with the requests it may lend its thread to, which may outlive the server.
  [[nodiscard]] const std::shared_ptr<LaneStandby>& standby() const { return standby_; }

  // Runs `fn` on the lane's thread, in the order handed in.
  void send(std::function<void()> fn) {
    if (!fd_.is_open()) {
      net::post(lane_, std::move(fn));
      return;
    }
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      first = queue_.empty();
      queue_.push_back(std::move(fn));
    }
    // Only the closure that finds the queue empty signals: the reader takes the queue whole
    // after reading the signal, so every later one is taken with it.
    if (first) platform::signal_wake_fd(fd_.native_handle());
  }

  // The lane's reader; started once on the lane, ends when the lane stops.
  net::awaitable<void> serve() {
    std::uint64_t count = 0;
    for (;;) {
      error_code ec;
      co_await fd_.async_read_some(net::buffer(&count, sizeof count),
                                   net::redirect_error(net::use_awaitable, ec));
      if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) co_return;
      std::vector<std::function<void()>> batch;
      {
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
      }
      for (auto& fn : batch) {
        try {
          fn();
        } catch (...) {
        }
      }
    }
  }

 private:
  net::io_context& lane_;
  std::shared_ptr<LaneStandby> standby_;
  net::posix::stream_descriptor fd_;
  // Guards queue_; send() may be called from any thread.
  std::mutex mutex_;
  std::vector<std::function<void()>> queue_;
};

// Wakes one coroutine from any thread. The flag is only touched on the connection's strand,
// so a wake-up that comes before the wait is not lost.
class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  // `door` is the lane's, living as long as the server's state; null: wake-ups from other
  // threads are posted into the io_context.
  Notifier(net::any_io_executor ex, LaneDoor* door) : ex_(ex), door_(door), timer_(ex) {}
  void notify() {
    auto wake = [self = shared_from_this()] {
      self->pending_ = true;
      self->timer_.cancel();
    };
    if (door_ == nullptr || door_->on_lane()) {
      net::post(ex_, std::move(wake));
      return;
    }
    // On the lane's thread the post below queues without waking anything.
    door_->send([ex = ex_, wake = std::move(wake)]() mutable { net::post(ex, std::move(wake)); });
  }
  [[nodiscard]] const net::any_io_executor& executor() const { return ex_; }
  // Returns when notified, or at `until` at the latest.
  net::awaitable<void> wait(
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max()) {
    while (!pending_) {
      timer_.expires_at(until);
      error_code ec;
      co_await timer_.async_wait(net::redirect_error(net::use_awaitable, ec));
      if (!ec) break;  // the time is up; a notification cancels the wait instead
    }
    pending_ = false;
  }

 private:
  net::any_io_executor ex_;
  LaneDoor* door_;
  net::steady_timer timer_;
  bool pending_ = false;
};

// The one door from other threads into a connection. Closures handed to handlers hold it
// rather than anything of the network library, and it is shut before the io_context goes, so
// a handler that keeps a responder or a body stream past the server's end touches nothing
// freed.
class Inbox {
 public:
  explicit Inbox(std::shared_ptr<Notifier> notifier) : notifier_(std::move(notifier)) {}
  // Runs `fn` on the connection's strand; false once the connection is gone.
  bool post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (!notifier_) return false;
    net::post(notifier_->executor(), std::move(fn));
    return true;
  }
  void wake() {
    std::lock_guard lock(mutex_);
    if (notifier_) notifier_->notify();
  }
  void shut() {
    std::lock_guard lock(mutex_);
    notifier_.reset();
  }

 private:
  // Guards notifier_; every method may be called from any thread.
  std::mutex mutex_;
  std::shared_ptr<Notifier> notifier_;
};

// The body of a streamed response: producers write from any thread, the connection drains it.
class StreamBody : public http::BodyStream {
 public:
  explicit StreamBody(std::function<void()> wake) : wake_(std::move(wake)) {}

  bool write(std::string_view chunk) override {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || gone_) return false;
      pending_.append(chunk);
    }
    wake_();
    return true;
  }
  void close() override {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || gone_) return;
      closed_ = true;
    }
    wake_();
    fire();
  }
  [[nodiscard]] bool is_closed() const override {
    std::lock_guard lock(mutex_);
    return closed_ || gone_;
  }
  void on_close(std::function<void()> callback) override {
    {
      std::lock_guard lock(mutex_);
      if (!fired_) {
        callbacks_.push_back(std::move(callback));
        return;
      }
    }
    callback();
  }
  // The client went away or the server stops: producers see write() fail.
  void client_gone() {
    {
      std::lock_guard lock(mutex_);
      if (gone_) return;
      gone_ = true;
    }
    wake_();
    fire();
  }
  // Takes what was written; `finished` when the producer closed and everything was taken.
  std::string take(bool& finished, bool& gone) {
    std::lock_guard lock(mutex_);
    std::string out;
    out.swap(pending_);
    finished = closed_;
    gone = gone_ && !closed_;
    return out;
  }

 private:
  void fire() {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mutex_);
      if (fired_) return;
      fired_ = true;
      callbacks.swap(callbacks_);
    }
    for (auto& cb : callbacks) {
      try {
        cb();
      } catch (...) {
      }
    }
  }

  // Guards pending_, closed_, gone_, fired_ and callbacks_; every method may be called from any
  // thread.
  mutable std::mutex mutex_;
  std::function<void()> wake_;
  std::string pending_;
  bool closed_ = false;
  bool gone_ = false;
  bool fired_ = false;
  std::vector<std::function<void()>> callbacks_;
};

http::Response plain_status(int status) {
  http::Response r;
  r.status = status;
  return r;
}

class Connection;
struct State;
void admit(State* state, const std::shared_ptr<Connection>& conn);
void authenticated(State* state, Connection& conn);
void forget(State* state, Connection& conn);
void note_activity(State* state);

struct State {
  // One io_context a network thread, each told it runs on one thread: a connection's work
  // stays on its thread, and what a connection posts for itself queues there without waking
  // another thread's epoll. With one io_context shared by all network threads every handler a
  // request posts woke an idle thread, and the request's steps hopped between them. The first
  // lane also runs the acceptor; connections are dealt to the lanes in turn. The other lanes
  // are declared first, so a pending accept holding a socket of theirs goes before they do.
  std::vector<std::unique_ptr<net::io_context>> more_lanes;
  net::io_context ioc{1};
  // One a lane, the first lane's first. Declared after the lanes, so they go first: the
  // closures still queued in them hold timers of their lane.
  std::vector<std::unique_ptr<LaneDoor>> doors;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
  std::atomic<std::size_t> next_lane{0};
  net::strand<net::io_context::executor_type> accept_strand = net::make_strand(ioc);
  tcp::acceptor acceptor{accept_strand};
  ssl::context tls{ssl::context::tls_server};
  http::Handler router;
  std::function<std::optional<http::Response>(const http::Request&)> screen;
  ConnectionLimits limits;
  std::uint16_t port = 0;
  std::atomic<bool> accepting{false};
  std::atomic<bool> stopping{false};

  // Guards connections, streams, the unauthenticated list and the heap release; the network
  // threads and stop() take it.
  std::mutex mutex;
  std::condition_variable idle;
  std::set<std::shared_ptr<Connection>> connections;
  std::vector<std::weak_ptr<StreamBody>> streams;
  // The connections none of whose requests has reached the router, oldest first.
  std::list<Connection*> unauthenticated;
  std::size_t unauthenticated_cap = 0;
  // The heap's free pages are handed back a few seconds after the last request was taken or
  // answered, or a connection closed. Requests are answered on many threads, each allocating
  // from an arena of its own, and a connection's buffers are freed on the network threads:
  // without this the allocator keeps every page a burst of them ever used, free but resident,
  // for the life of the process. Counted from the last of them, not the first: a release
  // while answers are still being made leaves what they free afterwards with the allocator.
  std::atomic<bool> release_pending{false};
  std::atomic<std::int64_t> last_activity_ns{0};
  net::steady_timer release_timer{ioc};
  // A load that never pauses never reaches that release: its free pages are handed back every
  // kBusyTrim all the same, the caches kept (guarded by the timer: one wait at a time).
  std::int64_t last_trim_ns = 0;

  net::io_context& lane_for_next_connection() {
    const std::size_t i =
        next_lane.fetch_add(1, std::memory_order_relaxed) % (more_lanes.size() + 1);
    return i == 0 ? ioc : *more_lanes[i - 1];
  }
  // The door of the lane `ex` runs on.
  LaneDoor* door_for(const net::any_io_executor& ex) {
    const auto* context = &net::query(ex, net::execution::context);
    for (const auto& door : doors) {
      if (static_cast<const net::execution_context*>(&door->lane()) == context) return door.get();
    }
    return nullptr;
  }
  void stop_lanes() {
    ioc.stop();
    for (auto& lane : more_lanes) lane->stop();
  }

  void track(std::shared_ptr<StreamBody> body) {
    std::lock_guard lock(mutex);
    std::erase_if(streams, [](const auto& w) { return w.expired(); });
    streams.push_back(body);
  }
  // The answer to a request from its head alone, when the screen gives one.
  std::optional<http::Response> screen_head(const http::Request& head) {
    if (!screen) return std::nullopt;
    try {
      auto answer = screen(head);
      // A streamed answer would need the connection the unread body still occupies.
      if (answer && answer->stream) return std::nullopt;
      return answer;
    } catch (...) {
      return plain_status(500);
    }
  }
  // How an answer given on another thread reaches the server's state: shut once the network
  // threads have stopped, so a responder kept past the server's end (a tool call that outlives
  // a restart of the server) touches nothing freed.
  struct Door {
    explicit Door(State* open_to) : state(open_to) {}
    std::mutex mutex;
    State* state;
  };
  std::shared_ptr<Door> door = std::make_shared<Door>(this);

  void call_router(http::Request req, http::Responder respond) {
    note_activity(this);
    // The answer may come later, from a tool worker: its end counts as activity too.
    http::Responder answered = [door = door, respond = std::move(respond)](http::Response r) {
      respond(std::move(r));
      std::lock_guard lock(door->mutex);
      if (door->state != nullptr) note_activity(door->state);
    };
    try {
      router(std::move(req), answered);
    } catch (...) {
      answered(plain_status(500));
    }
  }
};

// Runs the producer of a streamed response; it must never take the network thread down.
void start_producer(const http::Response& resp, const std::shared_ptr<StreamBody>& body) {
  try {
    resp.stream(body);
  } catch (...) {
    body->close();
  }
}

// A streamed response whose client is already gone: the producer learns at once.
void start_gone_producer(const http::Response& resp) {
  if (!resp.stream) return;
  auto body = std::make_shared<StreamBody>([] {});
  body->client_gone();
  start_producer(resp, body);
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(State* state, tcp::socket socket)
      : state_(state),
        stream_(std::move(socket), state->tls),
        door_(state->door_for(stream_.get_executor())),
        notifier_(std::make_shared<Notifier>(stream_.get_executor(), door_)),
        inbox_(std::make_shared<Inbox>(notifier_)),
        deadline_(stream_.get_executor()) {}

  net::awaitable<void> run();
  // Posted to the strand by the stop sequence.
  void soft_stop();
  void hard_close() {
    error_code ec;
    stream_.lowest_layer().close(ec);
    notifier_->notify();
  }
  net::any_io_executor executor() { return stream_.get_executor(); }
  void shut_inbox() { inbox_->shut(); }
  // Counts the connection among its lane's busy ones, or no longer.
  void set_busy(bool busy) {
    if (busy == busy_ || door_ == nullptr) return;
    busy_ = busy;
    if (busy) {
      door_->standby()->busy_begins();
    } else {
      door_->standby()->busy_ends();
    }
  }

 private:
  net::awaitable<void> serve_h1();
  net::awaitable<void> refuse_h1(bhttp::status status);
  net::awaitable<void> refuse_h1(bhttp::response<bhttp::string_body> res);
  // Writes a response that needs no more of the request; false when the connection must end.
  net::awaitable<bool> answer_h1(http::Response resp, unsigned version, bool keep_alive);
  // Closes the connection unless disarmed within `limit`. Closing the socket ends whatever
  // read or write is pending, so this works for every operation on the stream.
  void arm(std::chrono::milliseconds limit);
  void disarm() { deadline_.cancel(); }
  net::awaitable<http::Response> await_response(http::Request req);
  net::awaitable<void> stream_h1(http::Response resp, unsigned version);
  net::awaitable<void> watch_eof(std::shared_ptr<StreamBody> body);
  net::awaitable<void> serve_h2();

  friend void admit(State* state, const std::shared_ptr<Connection>& conn);
  friend void authenticated(State* state, Connection& conn);
  friend void forget(State* state, Connection& conn);

  State* state_;
  TlsStream stream_;
  LaneDoor* door_;  // its lane's, living as long as the server's state; null: none
  std::shared_ptr<Notifier> notifier_;
  std::shared_ptr<Inbox> inbox_;
  net::steady_timer deadline_;
  std::string remote_;
  bool idle_ = false;
  bool stopping_ = false;
  bool busy_ = false;
  // Waiting for the handshake or for a request (read by other connections' threads).
  std::atomic<bool> waiting_{true};
  // Its place in State::unauthenticated while it is there; guarded by State::mutex.
  std::optional<std::list<Connection*>::iterator> unauthenticated_at_;

  // HTTP/2
  struct H2Stream {
    http::Request req;
    bool dispatched = false;  // the request is complete and being answered
    bool too_large = false;
    // Answered from its headers: the body that follows is dropped unread.
    bool screened = false;
    std::string out;
    std::size_t offset = 0;
    std::shared_ptr<StreamBody> body;
  };
  friend struct H2Callbacks;
  nghttp2_session* h2_ = nullptr;
  std::map<std::int32_t, H2Stream> h2_streams_;
  void h2_screen(std::int32_t id);
  void h2_refuse_too_large(std::int32_t id);
  void h2_dispatch(std::int32_t id);
  void h2_submit(std::int32_t id, http::Response resp);
  void h2_wake(std::int32_t id);
};

void Connection::soft_stop() {
  stopping_ = true;
  if (h2_ != nullptr) {
    nghttp2_submit_goaway(h2_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(h2_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    notifier_->notify();
  } else if (idle_) {
    hard_close();
  }
}

net::awaitable<void> Connection::run() {
  error_code ec;
  remote_ = stream_.lowest_layer().remote_endpoint(ec).address().to_string();
  net::steady_timer deadline(stream_.get_executor(), state_->limits.handshake);
  auto done = co_await (stream_.async_handshake(ssl::stream_base::server,
                                                net::redirect_error(net::use_awaitable, ec)) ||
                        deadline.async_wait(net::as_tuple(net::use_awaitable)));
  if (done.index() != 0 || ec) co_return;
  waiting_ = false;

  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(stream_.native_handle(), &alpn, &alpn_len);
  if (std::string_view(reinterpret_cast<const char*>(alpn), alpn_len) == "h2") {
    co_await serve_h2();
  } else {
    co_await serve_h1();
  }
}

net::awaitable<http::Response> Connection::await_response(http::Request req) {
  struct Slot {
    // Guards `response` between the handler's thread and the connection's strand.
    std::mutex mutex;
    std::optional<http::Response> response;
  };
  auto slot = std::make_shared<Slot>();
  state_->call_router(std::move(req), [slot, inbox = inbox_](http::Response r) {
    {
      std::lock_guard lock(slot->mutex);
      if (slot->response) return;
      slot->response = std::move(r);
    }
    inbox->wake();
  });
  for (;;) {
    {
      std::lock_guard lock(slot->mutex);
      if (slot->response) co_return std::move(*slot->response);
    }
    if (!stream_.lowest_layer().is_open()) co_return plain_status(503);
    co_await notifier_->wait();
  }
}

void Connection::arm(std::chrono::milliseconds limit) {
  deadline_.expires_after(limit);
  deadline_.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;  // disarmed or re-armed
    if (auto self = weak.lock()) self->hard_close();
  });
}

// The status for a request that could not be read; nothing when the client simply went away.
std::optional<bhttp::status> read_refusal(const error_code& ec) {
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return {};
  if (ec == bhttp::error::header_limit) return bhttp::status::request_header_fields_too_large;
  if (ec == bhttp::error::body_limit) return bhttp::status::payload_too_large;
  // Any other parser error is a malformed request line, header or chunked body.
  if (ec.category() == error_code(bhttp::error::end_of_stream).category()) {
    return bhttp::status::bad_request;
  }
  return {};
}

net::awaitable<void> Connection::refuse_h1(bhttp::status status) {
  co_await refuse_h1(bhttp::response<bhttp::string_body>{status, 11});
}

net::awaitable<void> Connection::refuse_h1(bhttp::response<bhttp::string_body> res) {
  res.keep_alive(false);
  res.prepare_payload();
  error_code ec;
  arm(state_->limits.linger);
  co_await bhttp::async_write(stream_, res, net::redirect_error(net::use_awaitable, ec));
  // Drop what the client still sends (the rest of a large body) until it hangs up or the
  // time is up: closing with unread data would reset the connection before it reads the
  // answer.
  std::array<char, 16 * 1024> sink{};
  while (!ec) {
    co_await stream_.async_read_some(net::buffer(sink),
                                     net::redirect_error(net::use_awaitable, ec));
  }
  disarm();
}

// Answers up to this size are written as one buffer, head and body together (see answer_h1);
// a larger one goes from its own body, as full records after the first anyway.
constexpr std::size_t kOneBufferAnswer = 256 * 1024;

// The whole message, head and body, as the serializer writes it.
std::string wire_bytes(const bhttp::response<bhttp::string_body>& res) {
  bhttp::response_serializer<bhttp::string_body> sr{res};
  std::string out;
  out.reserve(res.body().size() + 512);
  error_code ec;
  while (!ec && !sr.is_done()) {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      const std::size_t size = net::buffer_size(buffers);
      const std::size_t at = out.size();
      out.resize(at + size);
      net::buffer_copy(net::buffer(out.data() + at, size), buffers);
      sr.consume(size);
    });
  }
  return out;
}

net::awaitable<bool> Connection::answer_h1(http::Response resp, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(resp.status));
  for (auto& h : resp.headers) res.insert(h.name, h.value);
  res.body() = std::move(resp.body);
  res.keep_alive(keep_alive && !stopping_);
  res.prepare_payload();
  error_code ec;
  if (res.body().size() <= kOneBufferAnswer) {
    // The TLS stream seals only the first 8 KB of a buffer sequence in one go: head and body
    // handed over apart left as two records and two socket writes from about 8 KB on, where
    // one buffer leaves as one up to a record's 16 KB.
    const std::string wire = wire_bytes(res);
    co_await net::async_write(stream_, net::buffer(wire),
                              net::redirect_error(net::use_awaitable, ec));
  } else {
    co_await bhttp::async_write(stream_, res, net::redirect_error(net::use_awaitable, ec));
  }
  co_return !ec && res.keep_alive();
}

// The request as far as it has been read: its line and headers.
http::Request request_head(const bhttp::request_parser<bhttp::string_body>::value_type& head,
                           const std::string& remote) {
  http::Request req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  for (const auto& field : head) {
    req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  req.remote_addr = remote;
  return req;
}

net::awaitable<void> Connection::serve_h1() {
  boost::beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(kMaxRequestBodyBytes);
    parser.header_limit(kMaxHeaderBytes);
    error_code ec;
    idle_ = true;
    if (stopping_) co_return;
    arm(state_->limits.request_head);
    waiting_ = true;
    co_await bhttp::async_read_header(stream_, buffer, parser,
                                      net::redirect_error(net::use_awaitable, ec));
    waiting_ = false;
    disarm();
    idle_ = false;
    if (ec) {
      // A body over the limit is refused here when its Content-Length says so, before any
      // 100 Continue invites the client to send it.
      if (const auto refusal = read_refusal(ec); refusal && stream_.lowest_layer().is_open()) {
        co_await refuse_h1(*refusal);
      }
      co_return;
    }
    auto& head = parser.get();
    // Who asks is checked before what they send is read (and before 100 Continue invites it).
    if (auto answer = state_->screen_head(request_head(head, remote_))) {
      if (parser.is_done()) {
        if (!co_await answer_h1(std::move(*answer), head.version(), head.keep_alive())) {
          co_return;
        }
        continue;
      }
      // The body is left unread: the answer closes the connection.
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(answer->status),
                                              head.version()};
      for (auto& h : answer->headers) res.insert(h.name, h.value);
      res.body() = std::move(answer->body);
      co_await refuse_h1(std::move(res));
      co_return;
    }
    // A request the screen let through carries a valid token: the connection is a client's.
    authenticated(state_, *this);
    if (const auto expect = head[bhttp::field::expect];
        !expect.empty() && util::ascii_lower(expect) == "100-continue") {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      arm(state_->limits.idle);
      co_await net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                                net::redirect_error(net::use_awaitable, ec));
      disarm();
      if (ec) co_return;
    }
    while (!parser.is_done()) {
      arm(state_->limits.idle);
      co_await bhttp::async_read_some(stream_, buffer, parser,
                                      net::redirect_error(net::use_awaitable, ec));
      disarm();
      if (ec) {
        if (const auto refusal = read_refusal(ec); refusal && stream_.lowest_layer().is_open()) {
          co_await refuse_h1(*refusal);
        }
        co_return;
      }
    }

    auto msg = parser.release();
    http::Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& field : msg) {
      req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    req.body = std::move(msg.body());
    req.remote_addr = remote_;
    // One request at a time on the connection: while its call runs here nothing else of the
    // connection is waiting to be read.
    if (door_ != nullptr) {
      req.lend_thread = [standby = door_->standby()] { return standby->lend(); };
    }
    const bool keep_alive = msg.keep_alive();
    const unsigned version = msg.version();

    set_busy(true);
    http::Response resp = co_await await_response(std::move(req));
    if (resp.stream) {
      // A stream waits for its producer: the lane is free meanwhile.
      set_busy(false);
      co_await stream_h1(std::move(resp), version);
      co_return;  // a streamed response ends the connection
    }
    // Answered: nothing more of the connection waits behind a call run on this thread.
    set_busy(false);
    if (!co_await answer_h1(std::move(resp), version, keep_alive)) co_return;
  }
}

net::awaitable<void> Connection::watch_eof(std::shared_ptr<StreamBody> body) {
  char byte = 0;
  error_code ec;
  co_await stream_.async_read_some(net::buffer(&byte, 1),
                                   net::redirect_error(net::use_awaitable, ec));
  if (ec) body->client_gone();
}

net::awaitable<void> Connection::stream_h1(http::Response resp, unsigned version) {
  bhttp::response<bhttp::empty_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(resp.status));
  for (auto& h : resp.headers) {
    const auto name = util::ascii_lower(h.name);
    if (name == "content-length" || name == "transfer-encoding") continue;
    res.insert(h.name, h.value);
  }
  res.keep_alive(false);
  res.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> sr{res};
  error_code ec;
  auto body = std::make_shared<StreamBody>([inbox = inbox_] { inbox->wake(); });
  state_->track(body);
  co_await bhttp::async_write_header(stream_, sr, net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    body->client_gone();
    start_producer(resp, body);
    co_return;
  }
  // The watcher keeps the connection (and its TLS stream) alive until its read completes.
  net::co_spawn(
      stream_.get_executor(), [self = shared_from_this(), body]() { return self->watch_eof(body); },
      net::detached);
  start_producer(resp, body);
  for (;;) {
    bool finished = false;
    bool gone = false;
    const std::string data = body->take(finished, gone);
    if (!data.empty()) {
      co_await net::async_write(stream_, bhttp::make_chunk(net::buffer(data)),
                                net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
    }
    if (finished) {
      co_await net::async_write(stream_, bhttp::make_chunk_last(),
                                net::redirect_error(net::use_awaitable, ec));
      break;
    }
    if (gone || !stream_.lowest_layer().is_open()) break;
    co_await notifier_->wait();
  }
  body->client_gone();
}

// ---- HTTP/2 -------------------------------------------------------------------------------

struct H2Callbacks {
  static Connection* self(void* user) { return static_cast<Connection*>(user); }

  static int begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto& s = self(user)->h2_streams_[frame->hd.stream_id];
      s.req.remote_addr = self(user)->remote_;
    }
    return 0;
  }
  static int header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                    std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                    std::uint8_t, void* user) {
    auto it = self(user)->h2_streams_.find(frame->hd.stream_id);
    if (it == self(user)->h2_streams_.end()) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    auto& req = it->second.req;
    if (n == ":method") {
      req.method = std::move(v);
    } else if (n == ":path") {
      req.target = std::move(v);
    } else if (n == ":authority") {
      req.headers.push_back({"host", std::move(v)});
    } else if (!n.starts_with(':')) {
      req.headers.push_back({std::string(n), std::move(v)});
    }
    return 0;
  }
  static int data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                        std::size_t len, void* user) {
    auto it = self(user)->h2_streams_.find(id);
    if (it == self(user)->h2_streams_.end()) return 0;
    auto& s = it->second;
    if (s.screened) return 0;
    if (s.req.body.size() + len > kMaxRequestBodyBytes) {
      self(user)->h2_refuse_too_large(id);
    } else {
      s.req.body.append(reinterpret_cast<const char*>(data), len);
    }
    return 0;
  }
  static int frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // A request whose body is still to come is screened on its headers first.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      self(user)->h2_screen(frame->hd.stream_id);
    }
    const bool request_end =
        (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (request_end) self(user)->h2_dispatch(frame->hd.stream_id);
    return 0;
  }
  static int stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto& streams = self(user)->h2_streams_;
    auto it = streams.find(id);
    if (it == streams.end()) return 0;
    if (it->second.body) it->second.body->client_gone();
    streams.erase(it);
    return 0;
  }
  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto it = self(user)->h2_streams_.find(id);
    if (it == self(user)->h2_streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    auto& s = it->second;
    bool finished = true;
    bool gone = false;
    if (s.body) {
      if (s.offset == s.out.size()) {
        s.out = s.body->take(finished, gone);
        s.offset = 0;
      } else {
        finished = false;
      }
    }
    const std::size_t n = std::min(length, s.out.size() - s.offset);
    std::copy_n(s.out.data() + s.offset, n, buf);
    s.offset += n;
    if (s.offset < s.out.size()) return static_cast<ssize_t>(n);
    if (finished) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (gone) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (n > 0) return static_cast<ssize_t>(n);
    return NGHTTP2_ERR_DEFERRED;
  }
};

void Connection::h2_screen(std::int32_t id) {
  auto it = h2_streams_.find(id);
  if (it == h2_streams_.end() || it->second.dispatched) return;
  auto answer = state_->screen_head(it->second.req);
  if (!answer) {
    const auto declared = it->second.req.header("content-length");
    std::size_t length = 0;
    if (declared &&
        std::from_chars(declared->data(), declared->data() + declared->size(), length).ec ==
            std::errc{} &&
        length > kMaxRequestBodyBytes) {
      h2_refuse_too_large(id);
    }
    return;
  }
  it->second.screened = true;
  it->second.dispatched = true;
  h2_submit(id, std::move(*answer));
}

// Answered as soon as the body passes the limit (or its declared length does), not at its end:
// the client is told at once and stops sending; what still arrives is dropped. (No RST_STREAM
// after the answer: some clients then report the answer as lost.)
void Connection::h2_refuse_too_large(std::int32_t id) {
  auto it = h2_streams_.find(id);
  if (it == h2_streams_.end() || it->second.dispatched) return;
  auto& s = it->second;
  s.too_large = true;
  s.screened = true;
  s.dispatched = true;
  std::string().swap(s.req.body);
  h2_submit(id, plain_status(413));
}

void Connection::h2_dispatch(std::int32_t id) {
  auto it = h2_streams_.find(id);
  if (it == h2_streams_.end() || it->second.screened) return;
  it->second.dispatched = true;
  authenticated(state_, *this);
  http::Request req = std::move(it->second.req);
  std::weak_ptr<Connection> weak = weak_from_this();
  state_->call_router(std::move(req), [weak, inbox = inbox_, id](http::Response r) {
    auto shared = std::make_shared<http::Response>(std::move(r));
    const bool posted = inbox->post([weak, id, shared] {
      auto self = weak.lock();
      if (self && self->h2_ != nullptr) {
        self->h2_submit(id, std::move(*shared));
      } else {
        start_gone_producer(*shared);
      }
    });
    if (!posted) start_gone_producer(*shared);
  });
}

void Connection::h2_wake(std::int32_t id) {
  if (h2_ == nullptr || !h2_streams_.contains(id)) return;
  nghttp2_session_resume_data(h2_, id);
  notifier_->notify();
}

void Connection::h2_submit(std::int32_t id, http::Response resp) {
  auto it = h2_streams_.find(id);
  if (it == h2_streams_.end()) {
    start_gone_producer(resp);
    return;
  }
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(resp.status));
  for (auto& h : resp.headers) {
    auto name = util::ascii_lower(h.name);
    // Connection-specific fields are not allowed in HTTP/2.
    if (name == "connection" || name == "transfer-encoding" || name == "keep-alive" ||
        name == "upgrade" || name == "proxy-connection" ||
        (resp.stream && name == "content-length")) {
      continue;
    }
    fields.emplace_back(std::move(name), h.value);
  }
  if (!resp.stream) fields.emplace_back("content-length", std::to_string(resp.body.size()));
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : fields) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()),
                   reinterpret_cast<std::uint8_t*>(v.data()), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  auto& s = it->second;
  nghttp2_data_provider provider{};
  provider.read_callback = &H2Callbacks::read_body;
  std::shared_ptr<StreamBody> body;
  if (resp.stream) {
    std::weak_ptr<Connection> weak = weak_from_this();
    body = std::make_shared<StreamBody>([weak, inbox = inbox_, id] {
      inbox->post([weak, id] {
        if (auto self = weak.lock()) self->h2_wake(id);
      });
    });
    s.body = body;
    state_->track(body);
  } else {
    s.out = std::move(resp.body);
  }
  const bool has_data = resp.stream || !s.out.empty();
  nghttp2_submit_response(h2_, id, nva.data(), nva.size(), has_data ? &provider : nullptr);
  notifier_->notify();
  if (body) start_producer(resp, body);
}

net::awaitable<void> Connection::serve_h2() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Callbacks::begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Callbacks::header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Callbacks::data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Callbacks::frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Callbacks::stream_close);
  // Header values with surrounding blanks are accepted (and trimmed where they are read), as
  // over HTTP/1.1.
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(option, 1);
  const int rc = nghttp2_session_server_new2(&h2_, cbs, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(cbs);
  if (rc != 0) co_return;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams}};
  nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, settings, 1);
  if (stopping_) soft_stop();

  auto reader_done = std::make_shared<bool>(false);
  auto self = shared_from_this();
  net::co_spawn(
      stream_.get_executor(),
      [self, reader_done]() -> net::awaitable<void> {
        std::array<std::uint8_t, 16 * 1024> buf{};
        for (;;) {
          error_code ec;
          const std::size_t n = co_await self->stream_.async_read_some(
              net::buffer(buf), net::redirect_error(net::use_awaitable, ec));
          if (ec || self->h2_ == nullptr) break;
          if (nghttp2_session_mem_recv(self->h2_, buf.data(), n) < 0) break;
          self->notifier_->notify();
        }
        *reader_done = true;
        self->notifier_->notify();
      },
      net::detached);

  std::string out;
  // Since when no request has been answered or streamed on this connection.
  std::optional<std::chrono::steady_clock::time_point> idle_since =
      std::chrono::steady_clock::now();
  bool idle_closing = false;
  for (;;) {
    out.clear();
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(h2_, &data);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out.empty()) {
      error_code ec;
      co_await net::async_write(stream_, net::buffer(out),
                                net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
    }
    if (*reader_done) break;
    if (nghttp2_session_want_read(h2_) == 0 && nghttp2_session_want_write(h2_) == 0) break;
    if (stopping_ && h2_streams_.empty()) break;
    const bool busy =
        std::ranges::any_of(h2_streams_, [](const auto& s) { return s.second.dispatched; });
    waiting_ = !busy;
    set_busy(busy);
    if (busy) {
      idle_since.reset();
    } else if (!idle_since) {
      idle_since = std::chrono::steady_clock::now();
    }
    if (idle_since && !idle_closing &&
        std::chrono::steady_clock::now() - *idle_since >= state_->limits.idle) {
      // Idle too long: GOAWAY goes out on the next turn, then the session wants nothing more.
      idle_closing = true;
      nghttp2_session_terminate_session(h2_, NGHTTP2_NO_ERROR);
      continue;
    }
    co_await notifier_->wait(idle_since && !idle_closing
                                 ? *idle_since + state_->limits.idle
                                 : std::chrono::steady_clock::time_point::max());
  }
  for (auto& [id, s] : h2_streams_) {
    if (s.body) s.body->client_gone();
  }
  h2_streams_.clear();
  set_busy(false);
  error_code ec;
  stream_.lowest_layer().close(ec);
  // Wait for the reader to see the close before the session goes away.
  while (!*reader_done) co_await notifier_->wait();
  nghttp2_session_del(h2_);
  h2_ = nullptr;
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kAlpnProtocols, sizeof kAlpnProtocols, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// A new connection counts as unauthenticated; beyond the cap the oldest unauthenticated one
// waiting for a handshake or a request is closed (else the oldest), so callers without a
// token can never hold the descriptors the clients need.
void admit(State* state, const std::shared_ptr<Connection>& conn) {
  std::shared_ptr<Connection> evicted;
  {
    std::lock_guard lock(state->mutex);
    state->connections.insert(conn);
    conn->unauthenticated_at_ =
        state->unauthenticated.insert(state->unauthenticated.end(), conn.get());
    if (state->unauthenticated.size() <= state->unauthenticated_cap) return;
    auto victim = std::ranges::find_if(state->unauthenticated,
                                       [](const Connection* c) { return c->waiting_.load(); });
    if (victim == state->unauthenticated.end()) victim = state->unauthenticated.begin();
    Connection* oldest = *victim;
    oldest->unauthenticated_at_.reset();
    state->unauthenticated.erase(victim);
    evicted = oldest->shared_from_this();
  }
  net::post(evicted->executor(), [evicted] { evicted->hard_close(); });
}

void authenticated(State* state, Connection& conn) {
  std::lock_guard lock(state->mutex);
  if (!conn.unauthenticated_at_) return;
  state->unauthenticated.erase(*conn.unauthenticated_at_);
  conn.unauthenticated_at_.reset();
}

constexpr auto kReleaseDelay = 5s;
constexpr auto kBusyTrim = 10s;

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits until kReleaseDelay has passed since the last activity, then hands the free heap back.
void arm_release(State* state, std::chrono::nanoseconds wait) {
  state->release_timer.expires_after(wait);
  state->release_timer.async_wait([state](error_code ec) {
    if (ec) return;
    const std::int64_t now = steady_now_ns();
    const auto since = std::chrono::nanoseconds(now - state->last_activity_ns.load());
    if (since < kReleaseDelay) {
      if (std::chrono::nanoseconds(now - state->last_trim_ns) >= kBusyTrim) {
        state->last_trim_ns = now;
        platform::trim_free_heap();
      }
      std::lock_guard lock(state->mutex);
      arm_release(state, kReleaseDelay - since);
      return;
    }
    state->release_pending = false;
    state->last_trim_ns = now;
    platform::release_free_heap();
  });
}

void note_activity(State* state) {
  state->last_activity_ns = steady_now_ns();
  if (state->release_pending.exchange(true)) return;
  std::lock_guard lock(state->mutex);
  arm_release(state, kReleaseDelay);
}

void forget(State* state, Connection& conn) {
  {
    std::lock_guard lock(state->mutex);
    if (conn.unauthenticated_at_) {
      state->unauthenticated.erase(*conn.unauthenticated_at_);
      conn.unauthenticated_at_.reset();
    }
  }
  note_activity(state);
}

net::awaitable<void> serve_connection(State* state, tcp::socket socket) {
  auto conn = std::make_shared<Connection>(state, std::move(socket));
  admit(state, conn);
  if (state->stopping) conn->soft_stop();
  try {
    co_await conn->run();
  } catch (...) {
  }
  conn->hard_close();
  conn->shut_inbox();
  conn->set_busy(false);
  forget(state, *conn);
  std::lock_guard lock(state->mutex);
  state->connections.erase(conn);
  state->idle.notify_all();
}

net::awaitable<void> accept_loop(State* state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(
        net::make_strand(state->lane_for_next_connection()), net::as_tuple(net::use_awaitable));
    if (state->stopping) break;
    if (ec) {
      // Out of descriptors and similar: wait and go on; anything else ends the loop.
      if (ec == boost::system::errc::too_many_files_open ||
          ec == boost::system::errc::too_many_files_open_in_system ||
          ec == boost::system::errc::connection_aborted) {
        net::steady_timer pause(state->ioc, 100ms);
        co_await pause.async_wait(net::as_tuple(net::use_awaitable));
        continue;
      }
      break;
    }
    // Answers go out as soon as they are written: with Nagle's algorithm a reply whose header
    // and body leave in separate TLS records waits for the peer's delayed acknowledgement.
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    auto ex = socket.get_executor();
    net::co_spawn(ex, serve_connection(state, std::move(socket)), net::detached);
  }
}

}  // namespace

struct ServerCore::Impl {
  std::unique_ptr<State> state = std::make_unique<State>();
  std::vector<std::thread> threads;
  std::once_flag stopped;
};

ServerCore::ServerCore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServerCore::~ServerCore() {
  stop(std::chrono::milliseconds(0));
}

Result<std::unique_ptr<ServerCore>> ServerCore::start(ServerCoreOptions options) {
  auto impl = std::make_unique<Impl>();
  State& st = *impl->state;
  st.router = std::move(options.router);
  st.screen = std::move(options.screen);
  st.limits = options.limits;
  st.unauthenticated_cap = options.limits.unauthenticated;
  if (st.unauthenticated_cap == 0) {
    const std::uint64_t descriptors = platform::open_file_limit();
    st.unauthenticated_cap =
        descriptors == 0 ? 1024 : std::clamp<std::size_t>(descriptors / 4, 16, 1024);
  }
  try {
    st.tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    st.tls.use_certificate_chain(net::buffer(options.cert_pem));
    st.tls.use_private_key(net::buffer(options.key_pem), ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(st.tls.native_handle(), &select_alpn, nullptr);
  } catch (const boost::system::system_error& e) {
    return fail(CoreError::config(e.what()));
  }

  const auto& b = options.bind_ip.bytes();
  net::ip::address address;
  if (options.bind_ip.is_v4()) {
    address = net::ip::address_v4(net::ip::address_v4::bytes_type{b[0], b[1], b[2], b[3]});
  } else {
    net::ip::address_v6::bytes_type v6{};
    std::copy(b.begin(), b.end(), v6.begin());
    address = net::ip::address_v6(v6);
  }
  error_code ec;
  const tcp::endpoint endpoint(address, options.port);
  st.acceptor.open(endpoint.protocol(), ec);
  if (!ec) st.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) st.acceptor.bind(endpoint, ec);
  if (!ec) st.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(CoreError::io(ec.message(), ec.value()));
  st.port = st.acceptor.local_endpoint(ec).port();

  st.accepting = true;
  // On a strand: the lane's stand-by may run the first lane beside its thread.
  net::co_spawn(st.accept_strand, accept_loop(&st),
                [state = &st](std::exception_ptr) { state->accepting = false; });
  const unsigned threads = std::max(1u, options.threads);
  for (unsigned i = 1; i < threads; ++i) {
    st.more_lanes.push_back(std::make_unique<net::io_context>(1));
    // A lane has no work until a connection is dealt to it.
    st.keep_running.push_back(net::make_work_guard(*st.more_lanes.back()));
  }
  for (unsigned i = 0; i < threads; ++i) {
    net::io_context& lane = i == 0 ? st.ioc : *st.more_lanes[i - 1];
    auto& door = *st.doors.emplace_back(std::make_unique<LaneDoor>(lane, st.limits.lend_for));
    net::co_spawn(lane, door.serve(), net::detached);
  }
  for (unsigned i = 0; i < threads; ++i) {
    net::io_context& lane = i == 0 ? st.ioc : *st.more_lanes[i - 1];
    auto& standby = *st.doors[i]->standby();
    standby.start();
    impl->threads.emplace_back([&lane, &standby] {
      standby.lane_thread_is_this();
      for (;;) {
        try {
          lane.run();
          return;
        } catch (...) {
          // A handler that throws must not end the server; keep running.
        }
      }
    });
  }
  return std::unique_ptr<ServerCore>(new ServerCore(std::move(impl)));
}

std::uint16_t ServerCore::port() const {
  return impl_->state->port;
}

bool ServerCore::accepting() const {
  return impl_->state->accepting;
}

void ServerCore::stop(std::chrono::milliseconds grace) {
  std::call_once(impl_->stopped, [&] {
    State& st = *impl_->state;
    st.stopping = true;
    net::post(st.accept_strand, [&st] {
      error_code ec;
      st.acceptor.close(ec);
    });
    std::vector<std::shared_ptr<Connection>> connections;
    std::vector<std::shared_ptr<StreamBody>> streams;
    {
      std::lock_guard lock(st.mutex);
      connections.assign(st.connections.begin(), st.connections.end());
      for (auto& w : st.streams) {
        if (auto s = w.lock()) streams.push_back(std::move(s));
      }
    }
    for (auto& s : streams) s->client_gone();
    for (auto& c : connections) net::post(c->executor(), [c] { c->soft_stop(); });
    connections.clear();
    {
      std::unique_lock lock(st.mutex);
      st.idle.wait_for(lock, grace, [&] { return st.connections.empty(); });
      connections.assign(st.connections.begin(), st.connections.end());
    }
    for (auto& c : connections) net::post(c->executor(), [c] { c->hard_close(); });
    connections.clear();
    {
      std::unique_lock lock(st.mutex);
      st.idle.wait_for(lock, 1s, [&] { return st.connections.empty(); });
    }
    st.stop_lanes();
    for (auto& t : impl_->threads) t.join();
    impl_->threads.clear();
    for (auto& door : st.doors) door->standby()->stop();
    {
      std::lock_guard lock(st.door->mutex);
      st.door->state = nullptr;
    }
    std::lock_guard lock(st.mutex);
    for (const auto& c : st.connections) c->shut_inbox();
    st.accepting = false;
  });
}

}  // namespace zorv::https
