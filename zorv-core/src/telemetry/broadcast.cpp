/*
 * Fans events out through one bounded buffer that the sender and all receivers share under a
 * single mutex. Each buffered event has a place in a running sequence, and a receiver holds just a
 * cursor into it. Publishing appends, evicts the oldest event when over capacity, then runs the
 * wakers; a receiver compares its cursor with both ends of the buffer to tell a gap, an event and
 * nothing new apart.
 */
#include "telemetry/broadcast.hpp"

#include <deque>
#include <map>
#include <mutex>

namespace zorv::telemetry {

struct BroadcastState {
  // A capacity of 0 becomes 1, so the event just pushed survives the eviction in publish.
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  const std::size_t capacity;
  // Guards every member below; publishers and receivers use it from any thread.
  std::mutex mutex;
  std::deque<TelemetryEvent> buffer;
  // While the mutex is free, next_seq - first_seq equals buffer.size(); try_recv relies on this to
  // index the buffer.
  std::uint64_t first_seq = 0;  // sequence number of buffer.front()
  std::uint64_t next_seq = 0;   // sequence number the next published event gets
  std::size_t receivers = 0;
  std::uint64_t next_receiver_id = 1;
  // The wakers of the receivers that set one, by receiver id.
  std::map<std::uint64_t, std::function<void()>> wakers;
};

TelemetryReceiver::TelemetryReceiver(std::shared_ptr<BroadcastState> state)
    : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  next_seq_ = state_->next_seq;
  id_ = state_->next_receiver_id++;
}

TelemetryReceiver::~TelemetryReceiver() {
  // Null after a move: the new owner has taken over the count and the waker entry, so they must
  // not be released here.
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  --state_->receivers;
  state_->wakers.erase(id_);
}

TelemetryReceiver::TelemetryReceiver(TelemetryReceiver&& other) noexcept
    : state_(std::move(other.state_)), next_seq_(other.next_seq_), id_(other.id_) {}

TelemetryReceiver& TelemetryReceiver::operator=(TelemetryReceiver&& other) noexcept {
  if (this != &other) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
      state_->wakers.erase(id_);
    }
    state_ = std::move(other.state_);
    next_seq_ = other.next_seq_;
    id_ = other.id_;
  }
  return *this;
}

void TelemetryReceiver::set_waker(std::function<void()> wake) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (wake) {
    state_->wakers[id_] = std::move(wake);
  } else {
    state_->wakers.erase(id_);
  }
}

ReceiveResult TelemetryReceiver::try_recv() {
  if (!state_) return Empty{};
  std::lock_guard lock(state_->mutex);
  if (next_seq_ < state_->first_seq) {
    // With capacity 512 and 515 events published since sequence 0, first_seq is 3: a cursor still
    // at 0 reports 3 missed, and the next call returns event 3.
    const std::uint64_t missed = state_->first_seq - next_seq_;
    next_seq_ = state_->first_seq;
    return Lagged{missed};
  }
  if (next_seq_ >= state_->next_seq) return Empty{};
  const auto index = static_cast<std::size_t>(next_seq_ - state_->first_seq);
  ++next_seq_;
  return state_->buffer[index];
}

TelemetryBroadcast::TelemetryBroadcast(std::size_t capacity)
    : state_(std::make_shared<BroadcastState>(capacity)) {}

std::size_t TelemetryBroadcast::publish(const TelemetryEvent& event) {
  std::lock_guard lock(state_->mutex);
  if (state_->receivers == 0) return 0;
  state_->buffer.push_back(event);
  ++state_->next_seq;
  if (state_->buffer.size() > state_->capacity) {
    state_->buffer.pop_front();
    ++state_->first_seq;
  }
  // Runs with the mutex held, so a waker that called back into this broadcast would deadlock.
  for (const auto& [id, wake] : state_->wakers) wake();
  return state_->receivers;
}

TelemetryReceiver TelemetryBroadcast::subscribe() {
  return TelemetryReceiver(state_);
}

TelemetryBroadcast& telemetry_broadcast() {
  // Function-local static: created exactly once even when threads race to it.
  static TelemetryBroadcast broadcast;
  return broadcast;
}

TelemetryReceiver subscribe_telemetry() {
  return telemetry_broadcast().subscribe();
}

}  // namespace zorv::telemetry
