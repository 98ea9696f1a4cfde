/*
 * Gathers the events a call notes into one list, then, once the call is over, walks the list to
 * stamp each event and pass it to the context's telemetry hook.
 */
#include "app/call_telemetry.hpp"

#include <string>
#include <utility>

namespace zorv::app {

NotedTelemetry& CallTelemetry::note(telemetry::TelemetryEvent event,
                                    std::optional<std::filesystem::path> project_root) {
  // The reference points into the vector, so the next note may leave it dangling.
  return noted_.emplace_back(NotedTelemetry{std::move(event), std::move(project_root)});
}

void stamp_call_telemetry(NotedTelemetry& noted, std::string_view transport,
                          std::uint64_t duration_ms) {
  if (noted.stamp_transport && !noted.event.transport)
    noted.event.transport = std::string(transport);
  // Unlike the label, this replaces a duration already set.
  if (noted.stamp_duration) noted.event.duration_ms = duration_ms;
}

void record_noted_telemetry(const ServiceContext& context, CallTelemetry& calls,
                            std::string_view transport, std::uint64_t duration_ms) {
  for (NotedTelemetry& noted : calls.noted()) {
    stamp_call_telemetry(noted, transport, duration_ms);
    record_call_telemetry(context, noted.event, noted.project_root);
  }
}

}  // namespace zorv::app
