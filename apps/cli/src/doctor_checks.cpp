#include "doctor_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "auth_middleware/token_store.hpp"
#include "client/bridge_client.hpp"
#include "core/desktop_lock.hpp"
#include "handler/diagnostics_tools.hpp"
#include "harnesses/audit.hpp"
#include "harnesses/config_files.hpp"
#include "harnesses/targets.hpp"
#include "harnesses/wiring.hpp"
#include "platform/http_client.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace zorv::cli {

namespace fs = std::filesystem;
using diagnostics::DiagnosticCheck;

namespace {

// libcurl's codes for an address where nothing listens or answers in time.
constexpr int kCouldNotResolve = 6;
constexpr int kCouldNotConnect = 7;
constexpr int kTimedOut = 28;
constexpr int kEmptyReply = 52;

DiagnosticCheck check(std::string id) {
  DiagnosticCheck c;
  c.id = std::move(id);
  c.component = "harnesses";
  return c;
}

std::string file_list(const std::vector<fs::path>& files) {
  std::string list;
  for (const auto& f : files) list += (list.empty() ? "" : ", ") + harnesses::display_path(f);
  return list;
}

// Every agent file an HTTPS entry may be in: the global files and the workspace files of the
// current folder.
std::vector<std::pair<fs::path, bool>> wired_files(const core::HomeLayout& home,
                                                   const fs::path& user_home) {
  std::vector<std::pair<fs::path, bool>> files;
  for (const auto t : harnesses::kAllHarnessTargets) {
    files.emplace_back(harnesses::harness_config_path(t, home.root(), user_home, std::nullopt),
                       harnesses::is_toml_target(t));
  }
  std::error_code ec;
  if (auto cwd = fs::current_path(ec); !ec) {
    for (const auto* rel : {".cursor/mcp.json", ".roo/mcp.json", ".agents/mcp_config.json"}) {
      files.emplace_back(cwd / rel, false);
    }
  }
  return files;
}

// Tries the entry as its agent does: TLS checked against the home's CA (the one the wiring
// tells agents to trust) and the system's, then its bearer header. The header goes to no
// address whose certificate did not check. A GET without an event-stream Accept is answered
// 406 by the MCP endpoint once the token has passed, and opens nothing.
void try_entry(WiredEntry& e, const std::vector<std::string>& ca_pems) {
  const std::string& url = e.entry.url;
  if (!util::ascii_lower(url).starts_with("https://")) {
    e.reach_detail = fmt::format("{} is not an HTTPS address", url);
    return;
  }
  platform::HttpRequest r;
  r.method = "GET";
  r.url = url;
  r.headers = {{"Authorization", e.entry.authorization}, {"Accept", "application/json"}};
  r.timeout = std::chrono::seconds(5);
  r.connect_timeout = std::chrono::seconds(2);
  r.no_proxy = true;
  r.extra_root_pems = ca_pems;
  r.max_body_bytes = 64 * 1024;
  auto reply = platform::http_request(r);
  if (!reply) {
    const int code = reply.error().code();
    const std::string why = platform::transport_error_text(code);
    if (code == kCouldNotResolve || code == kCouldNotConnect || code == kTimedOut ||
        code == kEmptyReply) {
      e.reach_detail = fmt::format("nothing answers at {} ({})", url, why);
    } else {
      e.reach_detail = fmt::format("{} cannot be used ({})", url, why);
    }
    return;
  }
  const long status = reply->status;
  if (status == 401) {
    e.reach = EntryReach::rejected;
    e.reach_detail = fmt::format("the server at {} refuses its token (401)", url);
    return;
  }
  if ((status >= 200 && status <= 299) || status == 400 || status == 405 || status == 406) {
    e.reach = EntryReach::answers;
    return;
  }
  e.reach_detail =
      fmt::format("{} answers {}, not as an MCP endpoint", url, platform::status_line(status));
}

}  // namespace

std::optional<HttpsEntry> https_entry(const fs::path& file, bool toml) {
  auto text = harnesses::read_text_file(file);
  if (!text) return std::nullopt;
  if (toml) {
    auto doc = harnesses::parse_toml(*text);
    if (!doc) return std::nullopt;
    const auto entry = (*doc)["mcp_servers"][harnesses::kEntryName];
    auto url = entry["url"].value<std::string>();
    // Codex names the table of headers `http_headers`, Grok `headers`.
    auto header = entry["http_headers"]["Authorization"].value<std::string>();
    if (!header) header = entry["headers"]["Authorization"].value<std::string>();
    if (!url || !header) return std::nullopt;
    return HttpsEntry{*url, *header};
  }
  const Json doc = Json::parse(*text, nullptr, false);
  const Json::json_pointer at("/mcpServers/zorv");
  if (!doc.is_object() || !doc.contains(at) || !doc.at(at).is_object()) return std::nullopt;
  const Json& entry = doc.at(at);
  // Vovoreroder names the address `serverUrl`, the others `url`.
  const auto text_at = [&entry](const Json::json_pointer& p) -> std::optional<std::string> {
    if (!entry.contains(p) || !entry.at(p).is_string()) return std::nullopt;
    return entry.at(p).get<std::string>();
  };
  auto url = text_at(Json::json_pointer("/url"));
  if (!url) url = text_at(Json::json_pointer("/serverUrl"));
  auto header = text_at(Json::json_pointer("/headers/Authorization"));
  if (!url || !header) return std::nullopt;
  return HttpsEntry{*url, *header};
}

WiredEntries find_wired_entries(const core::HomeLayout& home) {
  WiredEntries wired;
  wired.desktop_running = core::running_desktop_pid(home).has_value();
  auto user_home = harnesses::resolve_user_home(std::nullopt);
  if (!user_home) return wired;
  auto token = auth_middleware::read_auth_token(home);
  const std::optional<std::string> bearer =
      token && *token ? std::optional("Bearer " + **token) : std::nullopt;
  wired.home_token_present = bearer.has_value();
  // This home's entries name its bind address, or its host name when an older wiring wrote
  // them; an entry with the home's token names it whatever its address (the port moved).
  const std::string url = handler::mcp_address_endpoint_url(home);
  const std::string host_url = handler::mcp_endpoint_url(home);
  std::vector<std::string> ca_pems;
  if (auto ca = util::read_file(home.certs_dir() / harnesses::kLocalCaCertFileName)) {
    ca_pems.push_back(std::move(*ca));
  }
  std::vector<fs::path> seen;
  for (const auto& [file, toml] : wired_files(home, *user_home)) {
    if (std::ranges::find(seen, file) != seen.end()) continue;
    seen.push_back(file);
    auto entry = https_entry(file, toml);
    if (!entry) continue;
    const bool home_token = bearer && entry->authorization == *bearer;
    if (!home_token && entry->url != url && entry->url != host_url) {
      wired.others.push_back(file);
      continue;
    }
    WiredEntry e{file, std::move(*entry), home_token};
    try_entry(e, ca_pems);
    wired.own.push_back(std::move(e));
  }
  return wired;
}

// The server accepts one token, the home's: an entry written with another gets 401.
DiagnosticCheck check_wired_tokens(const core::HomeLayout& home, const WiredEntries& wired) {
  auto c = check("wired_tokens");
  const std::string token_file = harnesses::display_path(home.auth_token_path());
  std::vector<fs::path> stale;
  bool server_refuses_home_token = false;
  for (const auto& e : wired.own) {
    if (!e.carries_home_token || e.reach == EntryReach::rejected) stale.push_back(e.file);
    server_refuses_home_token |= e.carries_home_token && e.reach == EntryReach::rejected;
  }
  if (stale.empty()) {
    c.status = diagnostics::kPass;
    if (wired.own.empty() && wired.others.empty()) {
      c.symptom = "No wired HTTPS entry carries a bearer token.";
    } else if (wired.own.empty()) {
      c.symptom = fmt::format(
          "No wired HTTPS entry names this home's server or carries its token ({} name another "
          "server: {}).",
          wired.others.size(), file_list(wired.others));
    } else {
      c.symptom =
          fmt::format("{} wired HTTPS entries carry the home's bearer token.", wired.own.size());
    }
    c.root_cause = "Entries and the home agree on one token.";
    c.suggested_fix = "No action required.";
    return c;
  }
  c.status = diagnostics::kFail;
  c.symptom = fmt::format("{} of {} wired HTTPS entries carry a token the server rejects: {}",
                          stale.size(), wired.own.size(), file_list(stale));
  if (!wired.home_token_present) {
    c.root_cause = fmt::format("{} holds no token.", token_file);
  } else if (server_refuses_home_token) {
    c.root_cause =
        fmt::format("The running zorv-desktop accepts another token than {} holds.", token_file);
  } else {
    c.root_cause =
        fmt::format("The entries were written with another token than {} holds.", token_file);
  }
  c.suggested_fix =
      "Start zorv-desktop on this home, run `zorv wire-harnesses --https --target <id>` again "
      "for each agent, then restart the agent.";
  return c;
}

// An entry the agent cannot reach leaves it without Zorv: the desktop stopped, or listening
// on another address or port than the entry names.
DiagnosticCheck check_wired_endpoints(const core::HomeLayout& home, const WiredEntries& wired) {
  auto c = check("wired_endpoints");
  std::vector<const WiredEntry*> lost;
  for (const auto& e : wired.own) {
    if (e.reach == EntryReach::unreachable) lost.push_back(&e);
  }
  if (lost.empty()) {
    c.status = diagnostics::kPass;
    c.symptom = wired.own.empty() ? std::string("No agent is wired to this home over HTTPS.")
                                  : fmt::format("{} wired HTTPS entries reach this home's server.",
                                                wired.own.size());
    c.root_cause = "The server answers at the address each entry names.";
    c.suggested_fix = "No action required.";
    return c;
  }
  std::string list;
  for (const auto* e : lost) {
    list += fmt::format("{}{}: {}", list.empty() ? "" : "; ", harnesses::display_path(e->file),
                        e->reach_detail);
  }
  c.status = diagnostics::kFail;
  c.symptom = fmt::format("{} of {} wired HTTPS entries cannot reach the server: {}", lost.size(),
                          wired.own.size(), list);
  const std::string url = handler::mcp_address_endpoint_url(home);
  const std::string host_url = handler::mcp_endpoint_url(home);
  const bool moved = std::ranges::any_of(
      lost, [&](const WiredEntry* e) { return e->entry.url != url && e->entry.url != host_url; });
  if (!wired.desktop_running) {
    c.root_cause =
        "zorv-desktop is not running on this home, and agents wired over HTTPS reach Zorv only "
        "through its server.";
    c.suggested_fix =
        "Start zorv-desktop on this home (scripts/run.sh), or wire these agents with `zorv "
        "wire-harnesses --stdio --target <id>`.";
  } else {
    c.root_cause = moved ? fmt::format(
                               "zorv-desktop listens on {} ({}), not where the entries "
                               "point.",
                               url, harnesses::display_path(home.network_config_path()))
                         : std::string(
                               "The address the entries name does not answer as this "
                               "home's server.");
    c.suggested_fix =
        "Run `zorv wire-harnesses --https --target <id>` again for each agent, then restart "
        "the agent.";
  }
  return c;
}

void note_https_entries_offline(DiagnosticCheck& bridge_check, const WiredEntries& wired) {
  constexpr std::string_view kHeadlessStay = " while headless tool_* tools remain active.";
  if (bridge_check.id != "ui_bridge_health" || wired.own.empty()) return;
  const auto at = bridge_check.symptom.find(kHeadlessStay);
  if (at == std::string::npos) return;
  std::vector<fs::path> files;
  for (const auto& e : wired.own) files.push_back(e.file);
  bridge_check.symptom.replace(
      at, kHeadlessStay.size(),
      fmt::format(", and so is every tool of the agents wired over HTTPS ({}); only stdio "
                  "entries keep the headless tool_* tools.",
                  file_list(files)));
}

DesktopWait wait_for_starting_desktop(const core::HomeLayout& home, const fs::path& session_file,
                                      std::chrono::milliseconds limit, std::ostream& err) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto client = ui_bridge::build_bridge_http_client(session_file);
  bool said = false;
  DesktopWait found;
  for (;;) {
    // The lock is held for as long as the desktop runs: without it there is nothing to wait
    // for, and the checks say it is closed.
    found.pid = core::running_desktop_pid(home);
    if (!found.pid) return found;
    // Its window answers once the bridge is up, the page has loaded and has registered its
    // targets: the state the window checks look at.
    const auto health = ui_bridge::ui_bridge_health(client);
    if (ui_bridge::bridge_usable(health) && !health.error_code) {
      const auto state = ui_bridge::send_ui_command(client, ui_bridge::GetStateCommand{});
      if (state.ok && state.state && state.state->target_count > 0) {
        found.answered = true;
        return found;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return found;
    if (!said) {
      err << fmt::format(
          "zorv: zorv-desktop ({}) is starting; waiting up to {} s for its window\n",
          *found.pid > 0 ? fmt::format("pid {}", *found.pid) : std::string("pid unknown"),
          std::chrono::duration_cast<std::chrono::seconds>(limit).count());
      said = true;
    }
    // The next look, no later than the deadline.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(100), deadline - now));
  }
}

void note_desktop_not_answering(std::vector<DiagnosticCheck>& checks, const DesktopWait& desktop,
                                std::chrono::milliseconds limit) {
  if (!desktop.pid || desktop.answered) return;
  const std::string who = *desktop.pid > 0 ? fmt::format("Zorv Desktop runs (pid {})", *desktop.pid)
                                           : std::string("Zorv Desktop runs");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  for (auto& c : checks) {
    if (c.id == "ui_bridge_health" && c.status == diagnostics::kWarn) {
      // The desktop-closed finding: the session file is not there.
      c.status = diagnostics::kFail;
      c.symptom = fmt::format(
          "{}, but its UI bridge did not start within {} s; ui_* tools offline.", who, seconds);
      c.root_cause = "zorv-desktop holds the home's lock, but wrote no UI bridge session file.";
      c.suggested_fix =
          "Read the desktop's log (scripts/run.sh names it), then restart zorv-desktop.";
    } else if (c.id == "desktop_webview_runtime" &&
               c.symptom.starts_with("Zorv Desktop is not running")) {
      c.status = diagnostics::kFail;
      c.symptom = fmt::format(
          "{}, but its window did not answer the UI bridge within {} s, so its web engine cannot "
          "be checked.",
          who, seconds);
      c.root_cause = "The desktop's page has not loaded, or its bridge does not answer.";
      c.suggested_fix =
          "Read the desktop's log (scripts/run.sh names it), then restart zorv-desktop.";
    }
  }
}

}  // namespace zorv::cli
