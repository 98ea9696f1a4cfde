#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/core_error.hpp"
#include "record_kit/record.hpp"
#include "telemetry/labels.hpp"
#include "telemetry/telemetry_event.hpp"

namespace zorv::telemetry {

inline constexpr std::size_t kSeenEventLimit = 2048;
inline constexpr std::size_t kRecentActivityLimit = 24;
inline constexpr std::size_t kMcpSatelliteLimit = 24;
inline constexpr std::size_t kSkillSatelliteLimit = 64;
inline constexpr std::size_t kProjectSatelliteLimit = 64;
inline constexpr std::string_view kIdleTicker = "Zorv ready \u00b7 Waiting for AI app activity";

enum class SatelliteState : std::uint8_t { Calling = 0, Online = 1, Offline = 2, Blocked = 3 };

std::string_view satellite_state_name(SatelliteState state);

struct AgentSatellite {
  std::string id;
  std::string display_name;
  std::string kind;
  Lobe lobe_id = 1;
  SatelliteState state = SatelliteState::Offline;
  std::string hud_label;
  std::optional<std::string> project_id;
  std::optional<std::string> last_event_type;
  std::optional<std::string> last_transport;
  std::int64_t last_seen_ms = 0;
  std::uint64_t tokens_saved = 0;
  std::uint64_t call_count = 0;

  friend bool operator==(const AgentSatellite&, const AgentSatellite&) = default;
};

// What the bridge keeps per satellite; the private fields are never shown.
struct SatelliteEntry {
  AgentSatellite satellite;
  std::optional<std::string> last_chat_title;
  std::optional<std::string> last_query_preview;
  std::int64_t state_since_ms = 0;
};

struct LobeEvent {
  std::string event_id;
  std::string timestamp;
  std::string agent_id;
  std::string event_type;
  std::string status;
  std::string transport;
  Lobe lobe_id = 1;
  std::string summary;
  bool blocked = false;

  friend bool operator==(const LobeEvent&, const LobeEvent&) = default;
};

struct TelemetrySnapshot {
  std::vector<AgentSatellite> satellites;
  std::array<float, 4> lobe_pulses{};
  std::array<float, 4> lobe_alerts{};
  std::uint64_t online_count = 0;
  std::uint64_t calling_count = 0;
  std::uint64_t blocked_count = 0;
  std::uint64_t total_tokens_saved = 0;
  std::string latest_ticker;
  std::vector<LobeEvent> recent_activity;
};

// The brain view's in-memory model. Not synchronised: callers hold the mutex of
// `SharedTelemetryBridge` for each call.
struct TelemetryBridge {
  std::map<std::string, SatelliteEntry, std::less<>> satellites;
  std::unordered_set<std::string> seen_event_ids;
  std::deque<std::string> seen_event_order;
  std::deque<LobeEvent> recent_activity;  // newest first
  std::array<std::int64_t, 4> lobe_last_pulse_ms{};
  std::array<std::int64_t, 4> lobe_last_alert_ms{};
  std::uint64_t total_tokens_saved = 0;
  std::int64_t latest_ms = 0;
};

// The one bridge of the process and the mutex that guards it, shared by reference counting.
struct SharedTelemetryBridge {
  std::mutex mutex;
  TelemetryBridge bridge;
};

TelemetryBridge new_telemetry_bridge();
std::shared_ptr<SharedTelemetryBridge> new_shared_telemetry_bridge();
std::string agent_display_name(std::string_view id_or_name);
bool apply_telemetry_event(TelemetryBridge& bridge, TelemetryEvent event, std::int64_t now_ms);
bool tick_satellite_states(TelemetryBridge& bridge, std::int64_t now_ms, std::uint64_t hold_ms,
                           std::uint64_t online_timeout_secs);
// The earliest time at which tick_satellite_states, given the same preferences and no new
// event, would change a satellite's state; none when no satellite waits for such a change.
std::optional<std::int64_t> next_satellite_change_ms(const TelemetryBridge& bridge,
                                                     std::uint64_t hold_ms,
                                                     std::uint64_t online_timeout_secs);
TelemetrySnapshot build_telemetry_snapshot(const TelemetryBridge& bridge, std::int64_t now_ms,
                                           std::uint64_t pulse_window_ms);
void upsert_skill_satellites(TelemetryBridge& bridge, const std::vector<std::string>& mcp_servers,
                             const std::vector<std::string>& skills);
bool remove_satellite(TelemetryBridge& bridge, std::string_view id);

// The fields of a catalogued git project that the brain view shows.
struct CatalogProject {
  std::string project_id;
  std::string display_name;
  std::string primary_stack;
  std::string privacy_tier;
  std::string index_status;
  std::optional<std::string> active_branch;
  std::int64_t chunk_count = 0;
  bool memorize_enabled = false;
};

struct ProjectIndexingState {
  bool active = false;
  std::optional<std::string> current_repo;
};

// Where project satellites come from: the shared database's project catalog and the
// process-wide indexing progress.
struct ProjectSource {
  std::function<Result<std::vector<CatalogProject>>(const std::filesystem::path& home)>
      list_project_catalog;
  std::function<ProjectIndexingState()> indexing_progress;
};

// No catalogued project and no scan running, as on a fresh home.
ProjectSource fresh_home_project_source();
// The project catalog of the home's shared database and the scan's published progress.
ProjectSource catalog_project_source();

// Appends project satellites (read without the bridge's lock) and recounts `online_count`.
void add_project_satellites(const std::filesystem::path& home, TelemetrySnapshot& snapshot,
                            const ProjectSource& source = catalog_project_source());

nlohmann::ordered_json agent_satellite_to_json(const AgentSatellite& satellite);
nlohmann::ordered_json lobe_event_to_json(const LobeEvent& event);
nlohmann::ordered_json telemetry_snapshot_to_json(const TelemetrySnapshot& snapshot);
// Compact text form, the payload of the snapshot window event.
std::string telemetry_snapshot_to_text(const TelemetrySnapshot& snapshot);

}  // namespace zorv::telemetry

namespace zorv::record_kit {

template <>
struct ValueTraits<telemetry::SatelliteState> {
  static Json write(telemetry::SatelliteState v) {
    return std::string(telemetry::satellite_state_name(v));
  }
};

ZORV_RECORD(telemetry::AgentSatellite, "AgentSatellite", required("id", &R::id),
            required("display_name", &R::display_name), required("kind", &R::kind),
            required("lobe_id", &R::lobe_id), required("state", &R::state),
            required("hud_label", &R::hud_label), nullable("project_id", &R::project_id),
            nullable("last_event_type", &R::last_event_type),
            nullable("last_transport", &R::last_transport),
            required("last_seen_ms", &R::last_seen_ms), required("tokens_saved", &R::tokens_saved),
            required("call_count", &R::call_count));

ZORV_RECORD(telemetry::LobeEvent, "LobeEvent", required("event_id", &R::event_id),
            required("timestamp", &R::timestamp), required("agent_id", &R::agent_id),
            required("event_type", &R::event_type), required("status", &R::status),
            required("transport", &R::transport), required("lobe_id", &R::lobe_id),
            required("summary", &R::summary), required("blocked", &R::blocked));

}  // namespace zorv::record_kit
