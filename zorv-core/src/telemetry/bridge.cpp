/*
 * Folds telemetry events into an in-memory map of satellites, ages their states over time, and
 * turns the result into a snapshot and JSON for display. Events enter through
 * apply_telemetry_event, which drops repeats, picks the satellite to credit and stamps the times
 * that tick_satellite_states and build_telemetry_snapshot later measure against.
 * next_satellite_change_ms mirrors the tick's conditions, so a caller can sleep until the next
 * change. Project satellites are added to the finished snapshot and never enter the bridge. No
 * function here takes the mutex, so that is left to the caller.
 */
#include "telemetry/bridge.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <unicode/unistr.h>

#include "projects/catalog.hpp"
#include "projects/indexing_progress.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::telemetry {

namespace fs = std::filesystem;

namespace {

struct BuiltinAgent {
  std::string_view id;
  Lobe lobe;
};

// Seeds a new bridge. The lobe is only a starting position, since apply_telemetry_event overwrites
// it with the lobe of each accepted event. The id "vovoreroder" must match the fallback in
// attribute, or unattributed events would create a second satellite.
constexpr BuiltinAgent kBuiltinAgents[] = {
    {"vovoreroder", 0}, {"claude-code", 1}, {"claude-desktop", 2}, {"codex", 0}, {"grok", 3}};

// Subtraction that clamps instead of overflowing, which would be undefined for signed integers.
// Overflow with a negative b means the true result is too large, so it gives the maximum; with a
// positive b it is too small and gives the minimum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Unsigned milliseconds compared against a signed difference without overflow.
bool elapsed_at_least(std::int64_t elapsed, std::uint64_t limit) {
  // A negative elapsed time, as after the clock steps back, counts as not yet elapsed. The sign
  // test has to come first: cast to unsigned, -1 would become a huge number and pass any limit.
  return elapsed >= 0 && static_cast<std::uint64_t>(elapsed) >= limit;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

// Passes no project, chat title or activity, so details of earlier events don't remain in the
// label. Callers that also move the name into make_entry must build this label first.
std::string offline_label(std::string_view name) {
  return format_satellite_label(name, std::nullopt, std::nullopt, std::nullopt, true);
}

// Leaves the timestamps and counters at zero and the optional fields empty. A zero last_seen_ms
// means no event has arrived yet, which the tick relies on.
SatelliteEntry make_entry(std::string id, std::string display_name, std::string kind, Lobe lobe,
                          SatelliteState state, std::string hud_label) {
  SatelliteEntry entry;
  entry.satellite.id = std::move(id);
  entry.satellite.display_name = std::move(display_name);
  entry.satellite.kind = std::move(kind);
  entry.satellite.lobe_id = lobe;
  entry.satellite.state = state;
  entry.satellite.hud_label = std::move(hud_label);
  return entry;
}

// The non-blank string under `key` of an object `detail`, untrimmed.
std::optional<std::string> detail_name(const nlohmann::json& detail, const char* key) {
  if (!detail.is_object()) return std::nullopt;
  const auto it = detail.find(key);
  if (it == detail.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (util::is_blank(s)) return std::nullopt;
  return s;
}

// Who an event is credited to. The id is the key into the satellites map; the name and kind are
// used only when that key is new.
struct Attribution {
  std::string id;
  std::string display_name;
  std::string kind;
};

// A named agent wins over everything else, whatever the lobe. Only an empty agent id or "zorv"
// itself falls through to the lobe rules. For example, agent "zorv" in lobe 2 with server_name
// "my_db" gives id "mcp:my_db", name "My Db" and kind "mcp".
Attribution attribute(const TelemetryEvent& event, Lobe lobe) {
  const std::string_view agent = util::trim_unicode_whitespace(event.agent_id);
  if (!agent.empty() && agent != "zorv") {
    return {std::string(agent), agent_display_name(agent), "agent"};
  }
  if (lobe == 2) {
    const std::string name = detail_name(event.detail, "server_name").value_or("truth_lookup");
    // The "mcp:" prefix, like "skill:" below, must be the same one upsert_skill_satellites uses.
    // Otherwise an event would create a second satellite instead of updating the registered one.
    return {"mcp:" + name, agent_display_name(name), "mcp"};
  }
  if (lobe == 3) {
    const std::string name = detail_name(event.detail, "skill_name").value_or("skills-fs");
    return {"skill:" + name, agent_display_name(name), "skill"};
  }
  return {"vovoreroder", "Vovoreroder", "agent"};
}

// A missing or blank value leaves the earlier one in place, so one sparse event doesn't wipe the
// project or chat title learned before.
void keep_if_present(std::optional<std::string>& target, const std::optional<std::string>& value) {
  if (value && !util::is_blank(*value)) target = value;
}

// Linear fade from 1 at the moment of the stamp to 0 once a full window has passed. With a window
// of 1000 and a stamp 750 ms old, the level is 1 - 0.75 = 0.25. A stamp of 0 means the lobe was
// never hit and gives 0; a stamp later than the reference is clamped to 1. The window must not be
// zero, which build_telemetry_snapshot ensures with its lower bound.
float level(std::int64_t t, std::int64_t reference, float window) {
  if (t <= 0) return 0.0f;
  const auto diff = static_cast<float>(saturating_sub(reference, t));
  const float v = 1.0f - diff / window;
  return std::clamp(v, 0.0f, 1.0f);
}

// Widening 0.1f directly would print as 0.10000000149011612; going through text gives 0.1.
// Infinity and NaN have no JSON number form, so they become 0.
double float_json_number(float f) {
  // The shortest text of the float, read back as a double, prints as that same short text.
  if (!std::isfinite(f)) return 0.0;
  return std::stod(fmt::format("{}", f));
}

// Byte length of a UTF-8 character, judged from its first byte alone. ASCII, stray continuation
// bytes and bytes from 0xF8 up count as 1, so the caller always advances. The bytes that follow
// are not checked, and the result may run past the end of the text, so callers must cap it.
std::size_t utf8_lead_length(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0xF0 && b < 0xF8) return 4;
  if (b >= 0xE0) return b < 0xF0 ? 3 : 1;
  if (b >= 0xC0) return 2;
  return 1;
}

}  // namespace

// These names are also the JSON form of the state, through ValueTraits in the header, so changing
// one changes the output.
std::string_view satellite_state_name(SatelliteState state) {
  switch (state) {
    case SatelliteState::Calling:
      return "calling";
    case SatelliteState::Online:
      return "online";
    case SatelliteState::Offline:
      return "offline";
    case SatelliteState::Blocked:
      return "blocked";
  }
  // Reached only by a value outside the enumerators, for example one made by a cast.
  return "offline";
}

// Fixed names come first because some, such as "Grok Build", can't be derived from the id. Other
// ids are split at '-' and '_' and each word gets a capital: "my_cool-agent" becomes "My Cool
// Agent". Repeated, leading or trailing separators yield empty pieces that are skipped, and an
// empty id gives an empty name.
std::string agent_display_name(std::string_view id) {
  if (id == "grok") return "Grok Build";
  if (id == "zorv") return "Zorv Core";
  if (id == "codex") return "Codex";
  if (id == "vovoreroder") return "Vovoreroder";
  if (id == "claude-code") return "Claude Code";
  if (id == "claude-desktop") return "Claude Desktop";
  std::vector<std::string> words;
  std::size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop. With `<`, an id ending in a
  // separator would merely skip its empty last piece.
  while (start <= id.size()) {
    std::size_t end = id.find_first_of("-_", start);
    if (end == std::string_view::npos) end = id.size();
    const std::string_view piece = id.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // The cap keeps a character cut off at the end of the piece from being read beyond it.
    const std::size_t head_len = std::min(utf8_lead_length(piece[0]), piece.size());
    const icu::UnicodeString head = icu::UnicodeString::fromUTF8(
        icu::StringPiece(piece.data(), static_cast<std::int32_t>(head_len)));
    std::string word;
    // ICU may return more than one character, as "ß" becomes "SS", so the capital is built
    // separately and the rest of the piece appended unchanged.
    icu::UnicodeString(head).toUpper().toUTF8String(word);
    word.append(piece.substr(head_len));
    words.push_back(std::move(word));
  }
  return fmt::format("{}", fmt::join(words, " "));
}

TelemetryBridge new_telemetry_bridge() {
  TelemetryBridge bridge;
  for (const auto& agent : kBuiltinAgents) {
    std::string name = agent_display_name(agent.id);
    // Must run before the name is moved into make_entry below.
    std::string label = offline_label(name);
    bridge.satellites.emplace(std::string(agent.id),
                              make_entry(std::string(agent.id), std::move(name), "agent",
                                         agent.lobe, SatelliteState::Offline, std::move(label)));
  }
  return bridge;
}

std::shared_ptr<SharedTelemetryBridge> new_shared_telemetry_bridge() {
  auto shared = std::make_shared<SharedTelemetryBridge>();
  // Filled without the lock because no other thread can hold the pointer yet.
  shared->bridge = new_telemetry_bridge();
  return shared;
}

// Returns false for a repeated event id and then changes nothing in the bridge. Otherwise it
// updates the dedupe memory, lobe times, satellite, totals and activity list together, so the
// caller must hold the lock for the whole call. The event is taken by value because it is
// normalised in place.
bool apply_telemetry_event(TelemetryBridge& bridge, TelemetryEvent event, std::int64_t now_ms) {
  // Has to precede the duplicate check, so that ids are compared and stored in their normalised
  // form.
  normalize_telemetry_event(event);
  if (bridge.seen_event_ids.contains(event.event_id)) return false;
  // The set answers lookups and the deque remembers arrival order; both must hold the same ids. At
  // 2048 ids the oldest leaves both before the new one enters. An id that has been pushed out
  // would be accepted again if it came back.
  if (bridge.seen_event_order.size() >= kSeenEventLimit) {
    bridge.seen_event_ids.erase(bridge.seen_event_order.front());
    bridge.seen_event_order.pop_front();
  }
  bridge.seen_event_ids.insert(event.event_id);
  bridge.seen_event_order.push_back(event.event_id);
  // Never moves backwards, even if now_ms does. The snapshot uses it as a lower bound for its
  // reference time.
  bridge.latest_ms = std::max(bridge.latest_ms, now_ms);

  const Lobe lobe = lobe_for_event_type(event.event_type);
  const bool blocked = is_blocked_event(event);
  bridge.lobe_last_pulse_ms[lobe] = now_ms;
  // A blocked event raises the alert in addition to the pulse, not instead of it.
  if (blocked) bridge.lobe_last_alert_ms[lobe] = now_ms;

  Attribution who = attribute(event, lobe);
  auto it = bridge.satellites.find(who.id);
  if (it == bridge.satellites.end()) {
    std::string label = offline_label(who.display_name);
    SatelliteEntry entry = make_entry(who.id, std::move(who.display_name), std::move(who.kind),
                                      lobe, SatelliteState::Offline, std::move(label));
    entry.state_since_ms = now_ms;
    // who.id is still intact here because make_entry received a copy of it; only the name and kind
    // were moved out.
    it = bridge.satellites.emplace(who.id, std::move(entry)).first;
  }
  SatelliteEntry& entry = it->second;
  AgentSatellite& sat = entry.satellite;
  // The satellite follows its latest event to that event's lobe, while its kind and display name
  // stay as they were at creation.
  sat.lobe_id = lobe;
  sat.state = blocked ? SatelliteState::Blocked : SatelliteState::Calling;
  sat.last_event_type = event.event_type;
  // The default also guarantees a value for the dereference when the activity line is filled in
  // below.
  sat.last_transport = event.transport.value_or("https");
  sat.last_seen_ms = now_ms;
  // Restarts the hold period, so a steady stream of events keeps the satellite in Calling or
  // Blocked.
  entry.state_since_ms = now_ms;
  sat.tokens_saved += event.tokens_saved;
  sat.call_count += 1;
  keep_if_present(sat.project_id, event.project_id);
  keep_if_present(entry.last_chat_title, event.chat_title);
  keep_if_present(entry.last_query_preview, event.query_preview);
  // Must come after the keep_if_present calls. The label can therefore combine this event with a
  // project, title or query kept from earlier ones; the event type stands in only while no query
  // has ever been seen.
  sat.hud_label = format_satellite_label(
      sat.display_name, sat.project_id, entry.last_chat_title,
      entry.last_query_preview ? entry.last_query_preview : std::optional(event.event_type), false);
  bridge.total_tokens_saved += event.tokens_saved;

  if (bridge.recent_activity.size() >= kRecentActivityLimit) bridge.recent_activity.pop_back();
  LobeEvent line;
  line.event_id = event.event_id;
  line.timestamp = event.timestamp;
  // The credited id rather than the event's own agent_id, so the line matches a satellite even
  // when attribute fell back to a lobe rule.
  line.agent_id = sat.id;
  line.event_type = event.event_type;
  line.status = event.status;
  line.transport = *sat.last_transport;
  line.lobe_id = lobe;
  line.summary = fmt::format("{} -> {} ({})", sat.display_name, event.event_type, event.status);
  line.blocked = blocked;
  bridge.recent_activity.push_front(std::move(line));
  return true;
}

// Moves each satellite at most one step per call: Calling or Blocked to Online after hold_ms, then
// Online to Offline after the timeout. With a hold of 500 and an event at 1000, a tick at 1499
// changes nothing and one at 1500 sets Online. Returns whether any state changed.
// next_satellite_change_ms repeats these conditions, so the two must be edited together.
bool tick_satellite_states(TelemetryBridge& bridge, std::int64_t now_ms, std::uint64_t hold_ms,
                           std::uint64_t online_timeout_secs) {
  bridge.latest_ms = std::max(bridge.latest_ms, now_ms);
  bool changed = false;
  const std::uint64_t timeout_ms = saturating_mul(online_timeout_secs, 1000);
  for (auto& [id, entry] : bridge.satellites) {
    AgentSatellite& sat = entry.satellite;
    switch (sat.state) {
      case SatelliteState::Calling:
      case SatelliteState::Blocked:
        if (elapsed_at_least(saturating_sub(now_ms, entry.state_since_ms), hold_ms)) {
          sat.state = SatelliteState::Online;
          entry.state_since_ms = now_ms;
          changed = true;
        }
        break;
      case SatelliteState::Online:
        // Only agents time out; mcp and skill satellites stay Online. An agent with no
        // last_seen_ms has no event to measure from. The timeout runs from the last event, not
        // from the switch to Online, so a short timeout may already be over when the hold ends.
        if (sat.kind == "agent" && sat.last_seen_ms > 0 &&
            elapsed_at_least(saturating_sub(now_ms, sat.last_seen_ms), timeout_ms)) {
          sat.state = SatelliteState::Offline;
          sat.hud_label = offline_label(sat.display_name);
          entry.state_since_ms = now_ms;
          changed = true;
        }
        break;
      case SatelliteState::Offline:
        break;
    }
  }
  return changed;
}

std::optional<std::int64_t> next_satellite_change_ms(const TelemetryBridge& bridge,
                                                     std::uint64_t hold_ms,
                                                     std::uint64_t online_timeout_secs) {
  const auto after = [](std::int64_t since, std::uint64_t wait) {
    // Capped before the cast, since a wait above the signed maximum would turn negative and yield
    // a time in the past. The sum then saturates too, so an enormous wait means practically never.
    const auto capped = static_cast<std::int64_t>(
        std::min<std::uint64_t>(wait, std::numeric_limits<std::int64_t>::max()));
    std::int64_t out = 0;
    return __builtin_add_overflow(since, capped, &out) ? std::numeric_limits<std::int64_t>::max()
                                                       : out;
  };
  const std::uint64_t timeout_ms = saturating_mul(online_timeout_secs, 1000);
  std::optional<std::int64_t> next;
  // Keeps the earliest due time. It may already lie in the past, which means a tick is due now.
  const auto consider = [&](std::int64_t due) { next = next ? std::min(*next, due) : due; };
  for (const auto& [id, entry] : bridge.satellites) {
    const AgentSatellite& sat = entry.satellite;
    switch (sat.state) {
      case SatelliteState::Calling:
      case SatelliteState::Blocked:
        // Only the next step is reported. For a Calling satellite that is the end of its hold,
        // even when its online timeout falls earlier, because the tick has to pass through Online
        // first.
        consider(after(entry.state_since_ms, hold_ms));
        break;
      case SatelliteState::Online:
        if (sat.kind == "agent" && sat.last_seen_ms > 0) {
          consider(after(sat.last_seen_ms, timeout_ms));
        }
        break;
      case SatelliteState::Offline:
        break;
    }
  }
  return next;
}

TelemetrySnapshot build_telemetry_snapshot(const TelemetryBridge& bridge, std::int64_t now_ms,
                                           std::uint64_t pulse_window_ms) {
  TelemetrySnapshot snap;
  // If now_ms lags behind the latest time seen, the later one is used, so levels don't jump back
  // up when the clock is set back.
  const std::int64_t reference = std::max(now_ms, bridge.latest_ms);
  // At least 500 ms, which also prevents a division by zero in level when the setting is 0.
  const float window = std::max(static_cast<float>(pulse_window_ms), 500.0f);
  for (std::size_t i = 0; i < 4; ++i) {
    snap.lobe_pulses[i] = level(bridge.lobe_last_pulse_ms[i], reference, window);
    snap.lobe_alerts[i] = level(bridge.lobe_last_alert_ms[i], reference, window);
  }
  snap.satellites.reserve(bridge.satellites.size());
  for (const auto& [id, entry] : bridge.satellites) snap.satellites.push_back(entry.satellite);
  // Groups by kind, then id, giving agent, mcp, skill. Project satellites are appended later and
  // are not sorted in.
  std::stable_sort(snap.satellites.begin(), snap.satellites.end(),
                   [](const AgentSatellite& a, const AgentSatellite& b) {
                     if (a.kind != b.kind) return a.kind < b.kind;
                     return a.id < b.id;
                   });
  for (const auto& sat : snap.satellites) {
    if (sat.state != SatelliteState::Offline) ++snap.online_count;
    if (sat.state == SatelliteState::Calling) ++snap.calling_count;
    if (sat.state == SatelliteState::Blocked) ++snap.blocked_count;
  }
  snap.total_tokens_saved = bridge.total_tokens_saved;
  // The newest activity sits at the front, so its summary is the ticker; before the first event
  // the idle text is shown.
  snap.latest_ticker = bridge.recent_activity.empty() ? std::string(kIdleTicker)
                                                      : bridge.recent_activity.front().summary;
  snap.recent_activity.assign(bridge.recent_activity.begin(), bridge.recent_activity.end());
  return snap;
}

// Adds satellites for names not yet known; existing entries keep their state and counters, and
// names that have dropped out of the lists are not removed.
void upsert_skill_satellites(TelemetryBridge& bridge, const std::vector<std::string>& mcp_servers,
                             const std::vector<std::string>& skills) {
  std::size_t mcp_count = 0;
  std::size_t skill_count = 0;
  // Satellites created by events count towards the limits too. With 23 mcp satellites present and
  // three new servers, the first is added and the other two are left out.
  for (const auto& [id, entry] : bridge.satellites) {
    if (entry.satellite.kind == "mcp") ++mcp_count;
    if (entry.satellite.kind == "skill") ++skill_count;
  }
  for (const auto& name : mcp_servers) {
    if (mcp_count >= kMcpSatelliteLimit) break;
    std::string id = "mcp:" + name;
    if (bridge.satellites.contains(id)) continue;
    std::string display = agent_display_name(name);
    std::string label = offline_label(display);
    bridge.satellites.emplace(
        id, make_entry(id, std::move(display), "mcp", 2, SatelliteState::Online, std::move(label)));
    ++mcp_count;
  }
  for (const auto& name : skills) {
    if (skill_count >= kSkillSatelliteLimit) break;
    std::string id = "skill:" + name;
    if (bridge.satellites.contains(id)) continue;
    std::string display = agent_display_name(name);
    std::string label = fmt::format("{} \u00b7 Skill Ready", display);
    bridge.satellites.emplace(id, make_entry(id, std::move(display), "skill", 3,
                                             SatelliteState::Online, std::move(label)));
    ++skill_count;
  }
}

// Removes only the map entry; totals, activity lines and remembered event ids stay. A later event
// for the same id creates the satellite afresh with its counters at zero.
bool remove_satellite(TelemetryBridge& bridge, std::string_view id) {
  const auto it = bridge.satellites.find(id);
  if (it == bridge.satellites.end()) return false;
  bridge.satellites.erase(it);
  return true;
}

ProjectSource fresh_home_project_source() {
  return ProjectSource{[](const fs::path&) -> Result<std::vector<CatalogProject>> { return {}; },
                       [] { return ProjectIndexingState{}; }};
}

ProjectSource catalog_project_source() {
  return ProjectSource{[](const fs::path& home) -> Result<std::vector<CatalogProject>> {
                         auto rows =
                             projects::list_project_catalog(core::HomeLayout(home), std::nullopt);
                         if (!rows) return std::unexpected(rows.error());
                         std::vector<CatalogProject> out;
                         out.reserve(rows->size());
                         for (auto& r : *rows) {
                           // Filled by position, so the order must follow the fields of
                           // CatalogProject. Several neighbours are strings, and swapping two of
                           // them would still compile.
                           out.push_back({std::move(r.project_id), std::move(r.display_name),
                                          std::move(r.primary_stack), std::move(r.privacy_tier),
                                          std::move(r.index_status), std::move(r.active_branch),
                                          r.chunk_count, r.memorize_enabled});
                         }
                         return out;
                       },
                       [] {
                         auto p = projects::indexing_progress();
                         return ProjectIndexingState{p.active, std::move(p.current_repo)};
                       }};
}

// Works on a finished snapshot and needs no bridge lock. With no catalog function, or when reading
// the catalog fails, the snapshot is left exactly as it was.
void add_project_satellites(const fs::path& home, TelemetrySnapshot& snapshot,
                            const ProjectSource& source) {
  if (!source.list_project_catalog) return;
  auto catalog = source.list_project_catalog(home);
  if (!catalog) return;
  const ProjectIndexingState progress =
      source.indexing_progress ? source.indexing_progress() : ProjectIndexingState{};
  std::unordered_set<std::string> present;
  for (const auto& sat : snapshot.satellites) present.insert(sat.id);
  const std::int64_t now_ms = util::unix_millis_now();
  // Limits the catalog rows looked at, not the satellites added: a row skipped because its id is
  // already present still uses up one of the 64.
  const std::size_t limit = std::min(catalog->size(), kProjectSatelliteLimit);
  for (std::size_t i = 0; i < limit; ++i) {
    const CatalogProject& p = (*catalog)[i];
    std::string id = "proj:" + p.project_id;
    if (present.contains(id)) continue;
    const std::string branch = p.active_branch.value_or("main");
    const std::string_view lock =
        util::ascii_lower(p.privacy_tier) == "work_locked" ? " \u00b7 \U0001F512 Work" : "";
    AgentSatellite sat;
    sat.id = std::move(id);
    sat.display_name = p.display_name;
    sat.kind = "project";
    sat.lobe_id = 1;
    // Matched by display name because the progress carries a repository name, not a project id. An
    // empty current_repo matches nothing.
    const bool indexing = progress.active && progress.current_repo == p.display_name;
    // An ongoing scan takes precedence over the memorize setting, so a project with memorizing off
    // still shows as Calling while it is indexed.
    sat.state = indexing             ? SatelliteState::Calling
                : p.memorize_enabled ? SatelliteState::Online
                                     : SatelliteState::Offline;
    sat.hud_label =
        fmt::format("{} \u00b7 {} ({} chunks{})", p.primary_stack, branch, p.chunk_count, lock);
    // From here on, general fields carry project data: last_event_type holds the index status,
    // call_count the number of chunks (a negative count becomes 0), and last_seen_ms the time of
    // this call.
    sat.project_id = p.project_id;
    sat.last_event_type = p.index_status;
    sat.last_transport = "git";
    sat.last_seen_ms = now_ms;
    sat.call_count = p.chunk_count < 0 ? 0 : static_cast<std::uint64_t>(p.chunk_count);
    snapshot.satellites.push_back(std::move(sat));
  }
  // Recounted over the whole list, since the earlier count was taken before the projects were
  // appended.
  snapshot.online_count = static_cast<std::uint64_t>(
      std::count_if(snapshot.satellites.begin(), snapshot.satellites.end(),
                    [](const AgentSatellite& s) { return s.state != SatelliteState::Offline; }));
}

nlohmann::ordered_json agent_satellite_to_json(const AgentSatellite& s) {
  return record_kit::write_record_ordered(s);
}

nlohmann::ordered_json lobe_event_to_json(const LobeEvent& e) {
  return record_kit::write_record_ordered(e);
}

// ordered_json keeps keys in insertion order, so the order of the assignments here is the order in
// the output.
nlohmann::ordered_json telemetry_snapshot_to_json(const TelemetrySnapshot& snap) {
  nlohmann::ordered_json j;
  auto sats = nlohmann::ordered_json::array();
  for (const auto& s : snap.satellites) sats.push_back(agent_satellite_to_json(s));
  j["satellites"] = std::move(sats);
  auto floats = [](const std::array<float, 4>& v) {
    auto arr = nlohmann::ordered_json::array();
    for (float f : v) arr.push_back(float_json_number(f));
    return arr;
  };
  j["lobe_pulses"] = floats(snap.lobe_pulses);
  j["lobe_alerts"] = floats(snap.lobe_alerts);
  j["online_count"] = snap.online_count;
  j["calling_count"] = snap.calling_count;
  j["blocked_count"] = snap.blocked_count;
  j["total_tokens_saved"] = snap.total_tokens_saved;
  j["latest_ticker"] = snap.latest_ticker;
  auto activity = nlohmann::ordered_json::array();
  for (const auto& e : snap.recent_activity) activity.push_back(lobe_event_to_json(e));
  j["recent_activity"] = std::move(activity);
  return j;
}

std::string telemetry_snapshot_to_text(const TelemetrySnapshot& snapshot) {
  // An indent of -1 puts everything on one line. The replace handler turns invalid UTF-8, which
  // may arrive in event text, into U+FFFD; the default handler would throw and lose the whole
  // snapshot.
  return telemetry_snapshot_to_json(snapshot).dump(
      -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zorv::telemetry
