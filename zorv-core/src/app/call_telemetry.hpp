#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "app/service_context.hpp"
#include "telemetry/telemetry_event.hpp"

namespace zorv::app {

// One telemetry event a call noted, with the project root whose log takes it.
struct NotedTelemetry {
  telemetry::TelemetryEvent event;
  std::optional<std::filesystem::path> project_root;
  // Whether the recorder fills in the transport label (when the event has none) and the
  // call's elapsed time. An event that timed itself, or keeps the event's defaults, says no.
  bool stamp_transport = true;
  bool stamp_duration = true;
};

// The telemetry events of one call. The call notes what happened; whoever runs the call
// stamps and records the events once it has returned, so every call records the same way.
class CallTelemetry {
 public:
  NotedTelemetry& note(telemetry::TelemetryEvent event,
                       std::optional<std::filesystem::path> project_root);
  [[nodiscard]] const std::vector<NotedTelemetry>& noted() const { return noted_; }
  [[nodiscard]] std::vector<NotedTelemetry>& noted() { return noted_; }

 private:
  std::vector<NotedTelemetry> noted_;
};

// Fills in the transport label and the elapsed milliseconds where the noted event asks.
void stamp_call_telemetry(NotedTelemetry& noted, std::string_view transport,
                          std::uint64_t duration_ms);

// Stamps every noted event in place and records each once through `record_call_telemetry`; a
// failure to record never fails the call.
void record_noted_telemetry(const ServiceContext& context, CallTelemetry& calls,
                            std::string_view transport, std::uint64_t duration_ms);

}  // namespace zorv::app
