#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "telemetry/telemetry_event.hpp"

namespace zorv::telemetry {

// Lobes of the brain view: 0 loop control and guardrails, 1 context and memory (and anything
// unknown), 2 MCP batches and truth checks, 3 skills.
using Lobe = std::uint8_t;

Lobe lobe_for_event_type(std::string_view event_type);
bool is_blocked_event(const TelemetryEvent& event);
// Two redacted, capitalised key words of free text followed by "...", or nothing.
std::optional<std::string> condense_label_text(std::string_view text);
std::string format_satellite_label(std::string_view display_name,
                                   const std::optional<std::string>& project,
                                   const std::optional<std::string>& chat_title,
                                   const std::optional<std::string>& query_preview, bool offline);

}  // namespace zorv::telemetry
