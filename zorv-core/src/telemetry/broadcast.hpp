#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "telemetry/telemetry_event.hpp"

namespace zorv::telemetry {

inline constexpr std::size_t kTelemetryBroadcastCapacity = 512;

struct BroadcastState;

// What one non-blocking receive gives: an event, nothing pending, or how many of the
// oldest events this receiver lost because it fell too far behind.
struct Lagged {
  std::uint64_t missed = 0;
};
struct Empty {};
using ReceiveResult = std::variant<TelemetryEvent, Empty, Lagged>;

// The receiving end of the telemetry broadcast. Each receiver gets every event published
// after it subscribed, as its own copy.
class TelemetryReceiver {
 public:
  explicit TelemetryReceiver(std::shared_ptr<BroadcastState> state);
  ~TelemetryReceiver();
  TelemetryReceiver(TelemetryReceiver&&) noexcept;
  TelemetryReceiver& operator=(TelemetryReceiver&&) noexcept;
  TelemetryReceiver(const TelemetryReceiver&) = delete;
  TelemetryReceiver& operator=(const TelemetryReceiver&) = delete;

  ReceiveResult try_recv();
  // Called each time an event is queued for this receiver, under the broadcast's lock: it may
  // only signal (a condition variable, a flag), never publish or receive. Empty for none; it
  // is dropped with the receiver.
  void set_waker(std::function<void()> wake);

 private:
  std::shared_ptr<BroadcastState> state_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t id_ = 0;
};

// The sending side of a bounded multi-consumer channel: publishing never blocks and never
// waits for a receiver; with no receiver an event is dropped.
class TelemetryBroadcast {
 public:
  explicit TelemetryBroadcast(std::size_t capacity = kTelemetryBroadcastCapacity);
  // Gives the number of receivers the event was queued for.
  std::size_t publish(const TelemetryEvent& event);
  TelemetryReceiver subscribe();

 private:
  std::shared_ptr<BroadcastState> state_;
};

// The one broadcast of the process, created on first use.
TelemetryBroadcast& telemetry_broadcast();
TelemetryReceiver subscribe_telemetry();

}  // namespace zorv::telemetry
