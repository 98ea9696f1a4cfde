#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mcp/json_rpc.hpp"
#include "mcp/server_handler.hpp"

namespace zorv::mcp {

// The calls one MCP session has open in either direction: the requests this side sent the
// client, each waiting for the reply with its id, and the client's requests still running,
// each with the flag its cancellation sets. A transport's session derives from it and guards
// its own state with the same `mutex`, so one lock sees both (is the session idle?).
class SessionCalls {
 public:
  // A request to the client, registered before it is sent.
  struct Outgoing {
    RequestId id;
    std::future<CallOutcome> reply;
  };

  // Registers a request to the client under the session's next id; an error once it is closed.
  std::expected<Outgoing, RpcError> open_request();
  // The reply to `request`, or nullopt once `deadline` passes or `give_up` (asked first) says
  // the client can no longer answer; the request is then withdrawn, unless its reply came in
  // at that moment.
  std::optional<CallOutcome> await_reply(Outgoing& request,
                                         std::chrono::steady_clock::time_point deadline,
                                         const std::function<bool()>& give_up = {});
  // One request to the client by a call that waits for its answer: the wait takes its place
  // among the worker pool's waiting jobs (refused when they are all taken), the request is
  // registered and handed to `send`, and its reply awaited for `limit` from then, or until
  // `give_up` says the client can no longer answer; `no_reply` is the error then.
  CallOutcome ask_client(std::string method, Json params,
                         const std::function<void(const Json&)>& send,
                         std::chrono::milliseconds limit, const std::function<RpcError()>& no_reply,
                         const std::function<bool()>& give_up = {});
  // Settles the waiting request with this id; false when none waits for it.
  bool resolve(const RequestId& id, CallOutcome outcome);
  // A message from the client that is not a request: a reply settles the request waiting for
  // it, "notifications/cancelled" flags the running call it names or drops the queued one;
  // others (and a cancel naming no open call) are ignored.
  void take(const RpcMessage& message);

  // Registers a client request handed to a worker and not yet started. The client may give
  // up on it meanwhile: its cancel then drops it, and `leave_queue` says so when the worker
  // reaches it, so that it is neither run nor answered.
  std::shared_ptr<const std::atomic<bool>> queue_call(const RequestId& id);
  // Takes the request `queue_call` gave `ticket` for off the queue; false when it was
  // cancelled while it waited.
  bool leave_queue(const RequestId& id, const std::shared_ptr<const std::atomic<bool>>& ticket);

  // Registers a client request as running; its flag turns true when the client cancels it or
  // the session closes.
  std::shared_ptr<std::atomic<bool>> start_call(const RequestId& id);
  // Unregisters it; `also` runs under the same lock.
  void end_call(const RequestId& id, const std::function<void()>& also = {});

  // Marks the session closed, flags every running call and fails every waiting request, so
  // each call can answer; `also` runs under the same lock.
  void close(const std::function<void()>& also = {});
  // The client will send nothing more: requests to it fail, waiting or new, but the calls it
  // asked for run on unflagged, to be answered on their own merits.
  void close_input();

  // The caller holds `mutex`.
  [[nodiscard]] bool closed_locked() const { return closed_; }
  [[nodiscard]] bool no_calls_locked() const {
    return pending_.empty() && running_.empty() && queued_.empty();
  }

  // Guards the members below and the deriving session's own state; every method but the
  // `_locked` ones takes it and may be called from any thread.
  std::mutex mutex;

 private:
  std::int64_t next_request_id_ = 1;
  std::map<std::string, std::shared_ptr<std::promise<CallOutcome>>> pending_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> running_;
  // Requests waiting for a worker, each with the flag a cancel sets.
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> queued_;
  bool closed_ = false;
};

}  // namespace zorv::mcp
