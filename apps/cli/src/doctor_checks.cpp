#include "doctor_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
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
#include "platform/file_status.hpp"
#include "platform/http_client.hpp"
#include "storage/db_router.hpp"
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

// An agent file an HTTPS entry may be in, and the agent it belongs to.
struct AgentFile {
  fs::path path;
  bool toml = false;
  harnesses::HarnessTarget target = harnesses::HarnessTarget::generic_mcp;
  bool workspace = false;
};

// The wiring that writes `entries` again on this home over `transport` (`--https` or
// `--stdio`), every agent named: one command for the global files, one (run in this folder) for
// the workspace files.
std::string wire_again(std::string_view home_flag, const std::vector<const WiredEntry*>& entries,
                       std::string_view transport = "--https") {
  std::string commands;
  for (const bool workspace : {false, true}) {
    std::string targets;
    for (const auto* e : entries) {
      if (e->workspace != workspace) continue;
      const std::string flag = fmt::format(" --target {}", harnesses::harness_target_id(e->target));
      if (targets.find(flag) == std::string::npos) targets += flag;
    }
    if (targets.empty()) continue;
    commands += fmt::format("{}`zorv{} wire-harnesses {}{}{}`", commands.empty() ? "" : " and ",
                            home_flag, transport, workspace ? " --workspace" : "", targets);
  }
  return commands;
}

// Every agent file an HTTPS entry may be in: the global files and the workspace files of the
// current folder.
std::vector<AgentFile> wired_files(const core::HomeLayout& home, const fs::path& user_home) {
  using harnesses::HarnessTarget;
  std::vector<AgentFile> files;
  for (const auto t : harnesses::kAllHarnessTargets) {
    files.push_back({harnesses::harness_config_path(t, home.root(), user_home, std::nullopt),
                     harnesses::is_toml_target(t), t});
  }
  std::error_code ec;
  if (auto cwd = fs::current_path(ec); !ec) {
    files.push_back({cwd / ".cursor/mcp.json", false, HarnessTarget::cursor, true});
    files.push_back({cwd / ".roo/mcp.json", false, HarnessTarget::roo_code, true});
    files.push_back({cwd / ".agents/mcp_config.json", false, HarnessTarget::vovoreroder, true});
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

std::vector<std::string> home_ca_pems(const core::HomeLayout& home) {
  std::vector<std::string> ca_pems;
  if (auto ca = util::read_file(home.certs_dir() / harnesses::kLocalCaCertFileName)) {
    ca_pems.push_back(std::move(*ca));
  }
  return ca_pems;
}

}  // namespace

bool home_address_answers(const core::HomeLayout& home) {
  auto token = auth_middleware::read_auth_token(home);
  WiredEntry probe;
  probe.entry.url = handler::mcp_address_endpoint_url(home);
  probe.entry.authorization = token && *token ? "Bearer " + **token : std::string("Bearer -");
  try_entry(probe, home_ca_pems(home));
  return probe.reach != EntryReach::unreachable;
}

std::optional<std::string> ca_trust_missing(std::string_view setting) {
  const auto eq = setting.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string name(setting.substr(0, eq));
  const fs::path ca(std::string(setting.substr(eq + 1)));
  // A CA that cannot be read is no finding of this check: the wiring and the certificate
  // checks name it.
  auto pem = harnesses::read_agent_file(ca);
  if (!pem || !*pem) return std::nullopt;
  const auto wanted = util::trim_ascii_whitespace(**pem);
  if (wanted.empty()) return std::nullopt;
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return fmt::format("{} is not set", name);
  auto named = harnesses::read_agent_file(fs::path(value));
  if (!named || !*named || (**named).find(wanted) == std::string::npos) {
    return fmt::format("{} names {}, which does not hold the home's CA {}", name, value,
                       harnesses::display_path(ca));
  }
  return std::nullopt;
}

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
  const auto ca_pems = home_ca_pems(home);
  std::error_code ec;
  const fs::path ca_file = home.certs_dir() / harnesses::kLocalCaCertFileName;
  const fs::path ca = fs::canonical(ca_file, ec);
  std::vector<fs::path> seen;
  for (const auto& [file, toml, target, workspace] : wired_files(home, *user_home)) {
    if (std::ranges::find(seen, file) != seen.end()) continue;
    seen.push_back(file);
    auto entry = https_entry(file, toml);
    if (!entry) continue;
    const bool home_token = bearer && entry->authorization == *bearer;
    if (!home_token && entry->url != url && entry->url != host_url) {
      wired.others.push_back(file);
      continue;
    }
    WiredEntry e{.file = file,
                 .entry = std::move(*entry),
                 .carries_home_token = home_token,
                 .target = target,
                 .workspace = workspace};
    try_entry(e, ca_pems);
    // This check trusts the home's CA itself; the agent only when its environment says so.
    if (e.reach == EntryReach::answers) {
      const auto setting = harnesses::ca_trust_setting(target, ec ? ca_file : ca);
      if (auto missing = ca_trust_missing(setting)) {
        e.reach = EntryReach::unreachable;
        e.reach_detail =
            fmt::format("{} does not trust the certificate of {} ({})",
                        harnesses::harness_display_name(target), e.entry.url, *missing);
        e.untrusted = setting;
      }
    }
    wired.own.push_back(std::move(e));
  }
  return wired;
}

// The server accepts one token, the home's: an entry written with another gets 401.
DiagnosticCheck check_wired_tokens(const core::HomeLayout& home, const WiredEntries& wired,
                                   std::string_view home_flag) {
  auto c = check("wired_tokens");
  const std::string token_file = harnesses::display_path(home.auth_token_path());
  std::vector<fs::path> stale;
  std::vector<const WiredEntry*> stale_entries;
  bool server_refuses_home_token = false;
  for (const auto& e : wired.own) {
    if (!e.carries_home_token || e.reach == EntryReach::rejected) {
      stale.push_back(e.file);
      stale_entries.push_back(&e);
    }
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
      fmt::format("Start zorv-desktop on this home, run {} again, then restart the agents.",
                  wire_again(home_flag, stale_entries));
  return c;
}

// An entry the agent cannot reach leaves it without Zorv: the desktop stopped, or listening
// on another address or port than the entry names.
DiagnosticCheck check_wired_endpoints(const core::HomeLayout& home, const WiredEntries& wired,
                                      std::string_view home_flag) {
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
  // The server answers, but the agents would refuse its certificate: only their environment
  // is missing.
  std::vector<std::string> settings;
  for (const auto* e : lost) {
    if (e->untrusted && std::ranges::find(settings, *e->untrusted) == settings.end()) {
      settings.push_back(*e->untrusted);
    }
  }
  if (std::ranges::all_of(lost, [](const WiredEntry* e) { return e->untrusted.has_value(); })) {
    std::string list_of_settings;
    for (const auto& setting : settings) {
      list_of_settings += (list_of_settings.empty() ? "" : " and ") + setting;
    }
    c.root_cause =
        "The agents do not trust the home's CA, which signs the server's certificate: their "
        "environment lacks the setting that names it.";
    c.suggested_fix = fmt::format(
        "Start the agents with {} in their environment (for example export it in ~/.profile "
        "and log in again), then restart them; or wire them with {}.",
        list_of_settings, wire_again(home_flag, lost, "--stdio"));
    return c;
  }
  const std::string url = handler::mcp_address_endpoint_url(home);
  const std::string host_url = handler::mcp_endpoint_url(home);
  const bool moved = std::ranges::any_of(
      lost, [&](const WiredEntry* e) { return e->entry.url != url && e->entry.url != host_url; });
  if (!wired.desktop_running) {
    c.root_cause =
        "zorv-desktop is not running on this home, and agents wired over HTTPS reach Zorv only "
        "through its server.";
    c.suggested_fix = fmt::format(
        "Start zorv-desktop on this home (scripts/run.sh), or wire these agents with {}.",
        wire_again(home_flag, lost, "--stdio"));
  } else if (!home_address_answers(home)) {
    // Wiring again would write the address the file names, where nothing listens either.
    c.root_cause = fmt::format(
        "zorv-desktop runs, but nothing answers at {}, the address {} names: it reads its "
        "address and port only when it starts, and the file changed since.",
        url, harnesses::display_path(home.network_config_path()));
    std::vector<const WiredEntry*> elsewhere;
    for (const auto* e : lost) {
      if (e->entry.url != url && e->entry.url != host_url) elsewhere.push_back(e);
    }
    c.suggested_fix = elsewhere.empty()
                          ? std::string("Restart zorv-desktop (quit it, then scripts/run.sh).")
                          : fmt::format(
                                "Restart zorv-desktop (quit it, then scripts/run.sh); then run {} "
                                "again, and restart the agents.",
                                wire_again(home_flag, elsewhere));
  } else {
    c.root_cause = moved ? fmt::format(
                               "zorv-desktop listens on {} ({}), not where the entries "
                               "point.",
                               url, harnesses::display_path(home.network_config_path()))
                         : std::string(
                               "The address the entries name does not answer as this "
                               "home's server.");
    c.suggested_fix =
        fmt::format("Run {} again, then restart the agents.", wire_again(home_flag, lost));
  }
  return c;
}

DiagnosticCheck check_agent_stores(const core::HomeLayout& home) {
  auto c = check("agent_stores");
  c.component = "storage";
  std::vector<std::string> problems;
  std::vector<std::string> fixes;
  const auto quoted = [](const fs::path& p) {
    std::string out = "'";
    for (const char ch : harnesses::display_path(p))
      out += ch == '\'' ? "'\\''" : std::string(1, ch);
    return out + "'";
  };
  for (const fs::path& dir : {home.root() / "agents", home.memory_dir()}) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    if (auto why = platform::access_refused(dir, true, true)) {
      problems.push_back(
          fmt::format("{} takes no writes ({})", harnesses::display_path(dir), *why));
      // A mode can be given back; a file system mounted read-only only by its mount.
      fixes.push_back(*why == std::error_code(EROFS, std::generic_category()).message()
                          ? fmt::format("mount the file system that holds {} writable again",
                                        harnesses::display_path(dir))
                          : fmt::format("make it writable again (`chmod u+rwx {}`)", quoted(dir)));
    }
  }
  // Opened one by one, as the stdio server opens them, so the finding names its file.
  auto router = storage::new_db_router(home);
  std::vector<std::pair<fs::path, std::string>> failed;
  if (auto shared = router->get_shared_store(); !shared) {
    failed.emplace_back(home.shared_db_path(), shared.error().message());
  }
  for (const auto id : core::kPreparedAgentIds) {
    if (auto agent = router->get_agent_store(id); !agent) {
      auto path = home.agent_db_path(id);
      failed.emplace_back(path ? *path : home.root() / "agents", agent.error().message());
    }
  }
  for (const auto& [file, why] : failed) {
    problems.push_back(fmt::format("{} does not open ({})", harnesses::display_path(file), why));
    std::error_code ec;
    const bool exists = fs::is_regular_file(file, ec);
    if (exists && platform::access_refused(file, true)) {
      fixes.push_back(fmt::format("give it back to its owner (`chmod u+rw {}`)", quoted(file)));
    } else if (exists && !platform::access_refused(file.parent_path(), true, true)) {
      fixes.push_back(fmt::format(
          "move the damaged {} aside (`mv {} {}`; the next start makes an empty one) or put a "
          "backup in its place",
          file.filename().string(), quoted(file), quoted(fs::path(file.string() + ".damaged"))));
    }
  }
  if (problems.empty()) {
    c.status = diagnostics::kPass;
    c.symptom = "The shared and the agents' databases open, and agents/ and 01_MEMORY take writes.";
    c.root_cause = "Every stdio server can start on this home.";
    c.suggested_fix = "No action required.";
    return c;
  }
  std::string symptom;
  for (const auto& p : problems) symptom += (symptom.empty() ? "" : "; ") + p;
  std::string fix;
  for (const auto& f : fixes) fix += (fix.empty() ? "" : "; ") + f;
  c.status = diagnostics::kFail;
  c.symptom = fmt::format("`zorv mcp --stdio` cannot serve this home: {}.", symptom);
  c.root_cause =
      "Every stdio server opens all of the home's databases and writes its memories, sessions "
      "and logs there; one store that does not open or a folder that takes no writes stops "
      "every agent.";
  c.suggested_fix =
      fix.empty() ? std::string("Free space there or make the home writable, then start again.")
                  : fmt::format("{}; then start the agents again.",
                                std::string(1, static_cast<char>(std::toupper(
                                                   static_cast<unsigned char>(fix[0])))) +
                                    fix.substr(1));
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
