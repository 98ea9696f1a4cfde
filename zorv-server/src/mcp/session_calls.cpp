/*
 * Pairs each reply or cancellation from the client with the call it concerns, through maps keyed
 * by the dumped text of the request id. A call that asks the client registers a promise, sends the
 * message and polls the future, until a message passed to take settles it or the wait gives up.
 * Requests made by the client sit in a queued or a running map with a shared flag that a cancel
 * sets. One mutex guards the maps, and promises are fulfilled after it is released.
 */
#include "mcp/session_calls.hpp"

#include <utility>
#include <variant>

#include "mcp/worker_pool.hpp"

namespace zorv::mcp {

namespace {

// How often a wait for the client's reply looks at its deadline and at the client.
constexpr std::chrono::milliseconds kPollStep{100};

RpcError session_ended() {
  return RpcError{kInternalError, "Session ended", {}};
}

}  // namespace

// The closed test, the new id and the stored promise share one lock, so a close either refuses the
// request here or finds its promise in the map and fails it. A refused request uses up no id.
std::expected<SessionCalls::Outgoing, RpcError> SessionCalls::open_request() {
  auto promise = std::make_shared<std::promise<CallOutcome>>();
  Outgoing request{RequestId{}, promise->get_future()};
  std::lock_guard lock(mutex);
  if (closed_) return std::unexpected(session_ended());
  request.id = next_request_id_++;
  pending_.emplace(request.id.dump(), std::move(promise));
  return request;
}

std::optional<CallOutcome> SessionCalls::await_reply(Outgoing& request,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     const std::function<bool()>& give_up) {
  // A reply ends the step at once; the 100 ms only bound how late a passed deadline or a vanished
  // client is noticed. With a limit of 250 ms, the look at about 300 ms gives up.
  while (request.reply.wait_for(kPollStep) != std::future_status::ready) {
    if ((give_up && give_up()) || std::chrono::steady_clock::now() >= deadline) {
      // Kept alive past the check below: a promise destroyed unset would make the reply
      // ready with a broken-promise error.
      std::shared_ptr<std::promise<CallOutcome>> withdrawn;
      std::lock_guard lock(mutex);
      if (auto it = pending_.find(request.id.dump()); it != pending_.end()) {
        withdrawn = std::move(it->second);
        pending_.erase(it);
      }
      // The reply may have come between the timed-out step and the lock; it is then returned
      // instead of being lost.
      if (request.reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
      return std::nullopt;
    }
  }
  return request.reply.get();
}

CallOutcome SessionCalls::ask_client(std::string method, Json params,
                                     const std::function<void(const Json&)>& send,
                                     std::chrono::milliseconds limit,
                                     const std::function<RpcError()>& no_reply,
                                     const std::function<bool()>& give_up) {
  // The wait may be long (a person answers): the worker is handed over meanwhile.
  const WorkerPool::ClientWait wait;
  if (!wait.allowed()) {
    return std::unexpected(
        RpcError{kInternalError, "Too many requests are waiting for the client", {}});
  }
  // Registered before it is sent, since a reply that came back first would find no entry and be
  // dropped. The limit is counted from after the send.
  auto request = open_request();
  if (!request) return std::unexpected(std::move(request.error()));
  send(to_json(RpcRequest{request->id, std::move(method), std::optional<Json>(std::move(params))}));
  auto reply = await_reply(*request, std::chrono::steady_clock::now() + limit, give_up);
  if (!reply) return std::unexpected(no_reply());
  return std::move(*reply);
}

bool SessionCalls::resolve(const RequestId& id, CallOutcome outcome) {
  std::shared_ptr<std::promise<CallOutcome>> p;
  {
    std::lock_guard lock(mutex);
    auto it = pending_.find(id.dump());
    if (it == pending_.end()) return false;
    // Taking the promise out under the lock lets just one answer settle it: a second reply with
    // the same id finds no entry, where setting the value twice would throw.
    p = std::move(it->second);
    pending_.erase(it);
  }
  p->set_value(std::move(outcome));
  return true;
}

void SessionCalls::take(const RpcMessage& message) {
  if (const auto* reply = std::get_if<RpcResponse>(&message)) {
    resolve(reply->id, reply->result);
  } else if (const auto* err = std::get_if<RpcErrorResponse>(&message)) {
    resolve(err->id, std::unexpected(err->error));
  } else if (const auto* note = std::get_if<RpcNotification>(&message)) {
    if (note->method == "notifications/cancelled" && note->params &&
        note->params->contains("requestId")) {
      const std::string id = (*note->params)["requestId"].dump();
      std::lock_guard lock(mutex);
      if (auto it = running_.find(id); it != running_.end()) {
        *it->second = true;
      } else if (auto queued = queued_.find(id); queued != queued_.end()) {
        *queued->second = true;
      }
    }
  }
}

std::shared_ptr<const std::atomic<bool>> SessionCalls::queue_call(const RequestId& id) {
  auto ticket = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex);
  queued_[id.dump()] = ticket;
  return ticket;
}

bool SessionCalls::leave_queue(const RequestId& id,
                               const std::shared_ptr<const std::atomic<bool>>& ticket) {
  std::lock_guard lock(mutex);
  // A later request reusing the id holds the entry now; it stays queued.
  if (auto it = queued_.find(id.dump()); it != queued_.end() && it->second == ticket) {
    queued_.erase(it);
  }
  return !*ticket;
}

std::shared_ptr<std::atomic<bool>> SessionCalls::start_call(const RequestId& id) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex);
  running_[id.dump()] = cancelled;
  return cancelled;
}

void SessionCalls::end_call(const RequestId& id, const std::function<void()>& also) {
  // The callback runs with this non-recursive mutex held, so it may use the _locked helpers but
  // must not call a method that locks.
  std::lock_guard lock(mutex);
  running_.erase(id.dump());
  if (also) also();
}

void SessionCalls::close_input() {
  std::map<std::string, std::shared_ptr<std::promise<CallOutcome>>> waiting;
  {
    std::lock_guard lock(mutex);
    closed_ = true;
    waiting.swap(pending_);
  }
  for (auto& [_, p] : waiting) p->set_value(std::unexpected(session_ended()));
}

void SessionCalls::close(const std::function<void()>& also) {
  std::map<std::string, std::shared_ptr<std::promise<CallOutcome>>> waiting;
  {
    std::lock_guard lock(mutex);
    closed_ = true;
    waiting.swap(pending_);
    if (also) also();
    // After an earlier close_input no request is left to fail, but the running calls still get
    // their flags set here.
    for (auto& [_, flag] : running_) *flag = true;
  }
  for (auto& [_, p] : waiting) p->set_value(std::unexpected(session_ended()));
}

}  // namespace zorv::mcp
