#include "cli.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <filesystem>
#include <optional>
#include <system_error>

#include "auth_middleware/token_store.hpp"
#include "compute/runtime_budget.hpp"
#include "core/desktop_lock.hpp"
#include "core/home_layout.hpp"
#include "core/ids.hpp"
#include "diagnostics/self_diagnostics.hpp"
#include "doctor_checks.hpp"
#include "git_memory/git_runner.hpp"
#include "git_memory/sync.hpp"
#include "handler/diagnostics_tools.hpp"
#include "handler/mcp_state.hpp"
#include "handler/tool_router.hpp"
#include "harnesses/audit.hpp"
#include "harnesses/companion.hpp"
#include "harnesses/config_files.hpp"
#include "harnesses/targets.hpp"
#include "harnesses/wiring.hpp"
#include "learning/indexer_services.hpp"
#include "mcp/stdio_transport.hpp"
#include "platform/machine_info.hpp"
#include "record_kit/record.hpp"
#include "storage/indexing/indexer.hpp"
#include "storage/maintenance.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/unicode_space.hpp"
#include "zorv_version.hpp"

namespace zorv::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExitCodesHelp =
    "Exit codes:\n"
    "  0  done (doctor: every check passed or warned)\n"
    "  1  the command failed (doctor: a check failed; wire-harnesses: a target was not wired,\n"
    "     the others were, or an agent wired over HTTPS does not trust the home's CA yet)\n"
    "  2  the command line is wrong\n";

// Everything the command line sets; each command reads its part.
struct Options {
  std::optional<fs::path> home;
  // mcp
  bool stdio = false;
  std::string mode = "full";
  // doctor
  bool json = false;
  bool pre_tool = false;
  // wire-harnesses
  std::vector<std::string> targets;
  bool all_targets = false;
  bool wire_stdio = false;
  bool wire_https = false;
  bool workspace = false;
  // unwire-harnesses
  std::vector<std::string> unwire_targets;
  bool unwire_all = false;
  // sync-remote init
  std::string remote_url;
  // help: a command and its subcommands, in order
  std::vector<std::string> help_topic;
};

struct Streams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

int failure(std::ostream& err, std::string_view text) {
  err << "zorv: " << text << "\n";
  return kExitFailure;
}

std::string valid_target_ids() {
  std::string ids;
  for (const auto id : harnesses::kHarnessTargetIds) {
    if (!ids.empty()) ids += ", ";
    ids += id;
  }
  return ids;
}

std::string running_program() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(harnesses::kCliBinaryName) : harnesses::display_path(exe);
}

// How the user names this home on a command line: `--home <dir>` only when they gave one,
// quoted for the shell.
std::string home_flag(const Options& o, const core::HomeLayout& home) {
  if (!o.home) return "";
  return " --home " + harnesses::sh_single_quoted(harnesses::display_path(home.root()));
}

// The home every command but `init` works on: it must exist, so that a mistyped `--home`
// never leaves a half-made home behind and reports success.
std::expected<core::HomeLayout, std::string> existing_home(const Options& o) {
  auto home = core::resolve_home_dir(o.home);
  if (!home) return std::unexpected(home.error().message());
  const std::string shown = harnesses::display_path(home->root());
  std::error_code ec;
  const auto status = fs::status(home->root(), ec);
  if (!fs::exists(status)) {
    return std::unexpected(fmt::format("home {} does not exist; create it with `zorv{} init`",
                                       shown, home_flag(o, *home)));
  }
  if (!fs::is_directory(status)) {
    return std::unexpected(fmt::format("home {} is not a directory", shown));
  }
  return *home;
}

// The state of the home, opened as the desktop program opens it, without its network parts.
Result<std::shared_ptr<handler::McpState>> open_state(
    const core::HomeLayout& home, records::McpMode mode,
    handler::StoreOpening opening = handler::StoreOpening::required) {
  auto state = handler::build_mcp_state(home.root(), std::nullopt, opening);
  if (!state) return fail(state.error());
  (*state)->transport = "stdio";
  (*state)->mcp_mode = mode;
  return state;
}

void checkpoint(handler::McpState& state) {
  (void)storage::checkpoint_all_dbs(*state.context->db);
}

// A failure on a home whose file system takes no writes says so: the store's own words
// ("disk I/O error") do not name a full disk or a read-only mount.
std::string with_write_blocker(const core::HomeLayout& home, std::string text) {
  if (auto why = platform::file_system_write_blocker(home.root())) {
    text += fmt::format(" ({}: {}; free space there or make it writable, then start again)",
                        harnesses::display_path(home.root()), *why);
  }
  return text;
}

int cmd_mcp(const Options& o, Streams s) {
  records::McpMode mode = records::McpMode::full;
  if (o.mode == "headless") mode = records::McpMode::headless;
  if (o.mode == "visual") mode = records::McpMode::visual;
  auto home = existing_home(o);
  if (!home) return failure(s.err, home.error());
  // A home whose stores cannot be opened for writing is not served by halves: a server whose
  // commits, sessions and logs would each fail is refused at once, naming the cause.
  if (auto made = core::init_home_layout(*home); !made) {
    return failure(s.err, with_write_blocker(*home, made.error().message()));
  }
  auto state = open_state(*home, mode);
  if (!state) return failure(s.err, with_write_blocker(*home, state.error().message()));
  // Standard output carries nothing but the session's replies, written under its lock. The
  // error stream is tied to it like the input, so a library's line there (from any thread)
  // would flush it unlocked.
  s.err.tie(nullptr);
  mcp::serve_stdio(handler::tool_router(*state), s.in, s.out,
                   {.worker_threads = compute::tool_worker_threads()});
  checkpoint(**state);
  return kExitOk;
}

// Claude Code's pre-tool hook: it blocks the agent only for what concerns this home (the home
// itself, Claude Code's entry for it, and for an HTTPS entry its token and the desktop that
// serves it). Other agents' files are reported on stderr and block nothing.
int cmd_pre_tool_check(const Options& o, Streams s) {
  auto home = existing_home(o);
  if (!home) return failure(s.err, home.error());
  auto user_home = harnesses::resolve_user_home(std::nullopt);
  if (!user_home) return failure(s.err, user_home.error().message());
  const fs::path claude = *user_home / ".claude.json";
  std::error_code ec;
  const std::string home_text = harnesses::display_path(
      fs::exists(home->root(), ec) ? fs::canonical(home->root(), ec) : home->root());
  const auto blocked = [&](std::string_view what, bool https) {
    s.err << fmt::format(
        "zorv: {}. Fix: `{} --home {} wire-harnesses --target claude-code{}`, then restart "
        "Claude Code.\n",
        what, harnesses::sh_single_quoted(running_program()),
        harnesses::sh_single_quoted(home_text), https ? " --https" : "");
    return kExitFailure;
  };
  std::optional<std::string> problem;
  bool https = false;
  const auto text = harnesses::read_text_file(claude);
  const Json doc = text ? Json::parse(*text, nullptr, false) : Json();
  const Json::json_pointer at("/mcpServers/zorv");
  if (!text) {
    problem = fmt::format("{} cannot be read ({})", harnesses::display_path(claude), text.error());
  } else if (!doc.is_object()) {
    problem = fmt::format("{} is not a JSON object", harnesses::display_path(claude));
  } else if (!doc.contains(at) || !doc.at(at).is_object()) {
    problem = fmt::format("{} has no `zorv` entry", harnesses::display_path(claude));
  } else if (auto wired = https_entry(claude, false)) {
    https = true;
    const HttpsEntry* entry = &*wired;
    auto token = auth_middleware::read_auth_token(*home);
    if (entry->url != handler::mcp_address_endpoint_url(*home) &&
        entry->url != handler::mcp_endpoint_url(*home)) {
      problem = fmt::format("the `zorv` entry of {} names {}, not this home's server",
                            harnesses::display_path(claude), entry->url);
    } else if (!token || !*token || entry->authorization != "Bearer " + **token) {
      problem = fmt::format("the `zorv` entry of {} carries a token {} does not hold",
                            harnesses::display_path(claude),
                            harnesses::display_path(home->auth_token_path()));
    } else if (!core::running_desktop_pid(*home)) {
      s.err << fmt::format(
          "zorv: zorv-desktop is not running on {}, and Claude Code reaches Zorv through its "
          "HTTPS server. Fix: start it (scripts/run.sh).\n",
          home_text);
      return kExitFailure;
    } else {
      // The hook runs in Claude Code's environment: what it lacks, Claude Code lacks.
      std::error_code ca_ec;
      const fs::path ca_file = home->certs_dir() / harnesses::kLocalCaCertFileName;
      const fs::path ca = fs::canonical(ca_file, ca_ec);
      const auto setting =
          harnesses::ca_trust_setting(harnesses::HarnessTarget::claude_code, ca_ec ? ca_file : ca);
      if (auto missing = ca_trust_missing(setting)) {
        s.err << fmt::format(
            "zorv: Claude Code does not trust the certificate of the server its `zorv` entry "
            "names ({}). Fix: start Claude Code with {} in its environment (for example export "
            "it in ~/.profile and log in again), or wire it with `{} --home {} wire-harnesses "
            "--target claude-code`, then restart Claude Code.\n",
            *missing, setting, harnesses::sh_single_quoted(running_program()),
            harnesses::sh_single_quoted(home_text));
        return kExitFailure;
      }
    }
  } else {
    const Json& entry = doc.at(at);
    const Json expected = Json::array({"--home", home_text, "mcp", "--stdio"});
    const bool named_home = entry.contains("args") && entry["args"] == expected;
    const std::string command = entry.contains("command") && entry["command"].is_string()
                                    ? entry["command"].get<std::string>()
                                    : "";
    if (!named_home) {
      problem = fmt::format("the `zorv` entry of {} does not serve the home {}",
                            harnesses::display_path(claude), home_text);
    } else if (auto bad = harnesses::check_command_path(command)) {
      problem = fmt::format("the `zorv` entry of {}: {}", harnesses::display_path(claude), *bad);
    }
  }
  if (problem) return blocked(*problem, https);
  // The other agents' files: worth knowing, no reason to stop this one.
  if (auto audit = harnesses::audit_harnesses(*home, *user_home, std::nullopt, std::nullopt)) {
    for (const auto& f : audit->findings) {
      if (f.healthy ||
          f.harness == harnesses::harness_target_id(harnesses::HarnessTarget::claude_code)) {
        continue;
      }
      std::string issues;
      for (const auto& i : f.issues) issues += (issues.empty() ? "" : "; ") + i;
      s.err << fmt::format("zorv: note: {} ({}): {}\n", f.harness, f.config_path, issues);
    }
  }
  return kExitOk;
}

int cmd_doctor(const Options& o, Streams s) {
  if (o.pre_tool) return cmd_pre_tool_check(o, s);
  auto home = existing_home(o);
  if (!home) return failure(s.err, home.error());
  // The doctor reads what it can: stores that do not open (a full disk, a read-only home) are
  // the storage check's finding, not a reason to run no check.
  auto state = open_state(*home, records::McpMode::full, handler::StoreOpening::when_possible);
  if (!state) return failure(s.err, with_write_blocker(*home, state.error().message()));
  const auto router = handler::tool_router(*state);
  std::vector<diagnostics::ToolInfo> tools;
  for (const auto& [name, route] : router->tools()) {
    const auto& l = route.listing;
    tools.push_back({name, l.description.empty() ? std::nullopt : std::optional(l.description),
                     l.input_schema ? *l.input_schema : Json()});
  }
  // A desktop that holds the home's lock but whose window does not answer yet is starting:
  // the window checks wait for it (bounded) instead of calling it closed.
  const auto desktop = wait_for_starting_desktop(
      *home, handler::bridge_session_file(**state),
      std::chrono::duration_cast<std::chrono::milliseconds>(kDesktopStartWait), s.err);
  auto result = handler::run_self_diagnostics(**state, tools, false, std::nullopt);
  checkpoint(**state);
  note_desktop_not_answering(result.checks, desktop, kDesktopStartWait);
  // The agents wired over HTTPS, tried as they use their entries.
  const auto wired = find_wired_entries(*home);
  for (auto& check : result.checks) note_https_entries_offline(check, wired);
  // The wiring a fix names must rewrite this home's entries, not the default home's: the
  // command the user types carries the home they named.
  if (const std::string flag = home_flag(o, *home); !flag.empty()) {
    for (auto& check : result.checks) {
      if (check.status != diagnostics::kFail || check.id != "harness_config_health") continue;
      const std::string bare = "`zorv wire-harnesses ";
      for (auto at = check.suggested_fix.find(bare); at != std::string::npos;
           at = check.suggested_fix.find(bare, at + bare.size() + flag.size())) {
        check.suggested_fix.insert(at + std::string_view("`zorv").size(), flag);
      }
    }
  }
  result.checks.push_back(check_wired_tokens(*home, wired, home_flag(o, *home)));
  result.checks.push_back(check_wired_endpoints(*home, wired, home_flag(o, *home)));
  result.checks.push_back(check_agent_stores(*home));
  result.checks.push_back(handler::settings_files_check(*home));
  std::size_t pass = 0;
  std::size_t warn = 0;
  std::size_t failed = 0;
  for (const auto& c : result.checks) {
    pass += c.status == diagnostics::kPass ? 1 : 0;
    warn += c.status == diagnostics::kWarn ? 1 : 0;
    failed += c.status == diagnostics::kFail ? 1 : 0;
  }
  result.overall_status = failed > 0 ? diagnostics::kFail
                          : warn > 0 ? diagnostics::kWarn
                                     : diagnostics::kPass;
  result.summary =
      diagnostics::diagnostics_summary(result.overall_status, pass, warn, failed, result.deep);
  if (o.json) {
    s.out << record_kit::write_record(result).dump() << "\n";
  } else {
    for (const auto& check : result.checks) {
      s.out << fmt::format("[{}] {}: {}\n", check.status, check.id, check.symptom);
    }
    s.out << result.summary << "\n";
  }
  for (const auto& check : result.checks) {
    if (check.status == diagnostics::kFail) {
      s.err << fmt::format("fix ({}): {}\n", check.id, check.suggested_fix);
    }
  }
  return failed > 0 ? kExitFailure : kExitOk;
}

// The token HTTPS entries must carry: the one the running desktop accepts. A desktop keeps the
// token it read at start, so while one runs the file must still hold it; with none running a
// new token is made here and the desktop reads it when it starts.
std::expected<std::string, std::string> token_for_entries(const core::HomeLayout& home) {
  if (const auto pid = core::running_desktop_pid(home)) {
    auto token = auth_middleware::read_auth_token(home);
    if (!token) return std::unexpected(token.error().message());
    if (*token) return **token;
    return std::unexpected(fmt::format(
        "zorv-desktop ({}) runs on this home, but {} no longer holds the token it accepts; "
        "no entry was written. Quit zorv-desktop and start it again (it writes a token there), "
        "then wire again",
        *pid > 0 ? fmt::format("pid {}", *pid) : std::string("pid unknown"),
        harnesses::display_path(home.auth_token_path())));
  }
  auto store = auth_middleware::load_or_create_auth_token(home);
  if (!store) return std::unexpected(store.error().message());
  return auth_middleware::current_auth_token(*store);
}

int cmd_wire(const Options& o, Streams s) {
  if (o.targets.empty() && !o.all_targets) {
    for (auto t : harnesses::kAllHarnessTargets) {
      s.out << harnesses::harness_target_id(t) << "\t" << harnesses::harness_display_name(t)
            << "\n";
    }
    return kExitOk;
  }
  harnesses::WireHarnessOptions w;
  if (o.all_targets) {
    w.targets.assign(harnesses::kAllHarnessTargets.begin(), harnesses::kAllHarnessTargets.end());
  }
  for (const auto& id : o.targets) {
    // Checked by the parser already; a repeated id is wired once.
    auto t = harnesses::parse_harness_target(id);
    if (t && std::ranges::find(w.targets, *t) == w.targets.end()) w.targets.push_back(*t);
  }
  auto home = existing_home(o);
  if (!home) return failure(s.err, home.error());
  // Both transports name this program: the stdio entry launches it, and the pre-tool hook that
  // some agents get runs its `doctor` whichever way the agent reaches the server.
  w.binary_path = running_program();
  if (o.wire_https) {
    w.transport = harnesses::WireTransport::https;
    auto endpoint = handler::https_wiring_endpoint(*home);
    if (!endpoint) return failure(s.err, endpoint.error());
    if (const auto pid = core::running_desktop_pid(*home); pid && !home_address_answers(*home)) {
      return failure(
          s.err,
          fmt::format("zorv-desktop ({}) does not answer at {}, the address {} names; no entry "
                      "was written. It reads its address and port only when it starts: when the "
                      "file changed since, restart zorv-desktop (quit it, then scripts/run.sh); "
                      "when it is still starting, wait for its endpoint line. Then wire again",
                      *pid > 0 ? fmt::format("pid {}", *pid) : std::string("pid unknown"),
                      endpoint->url, harnesses::display_path(home->network_config_path())));
    }
    w.url = std::move(endpoint->url);
    w.ca_cert_path = std::move(endpoint->ca_cert);
    auto token = token_for_entries(*home);
    if (!token) return failure(s.err, token.error());
    w.bearer_token = std::move(*token);
  } else {
    w.transport = harnesses::kDefaultWireTransport;
  }
  if (o.workspace) {
    w.workspace_scope = true;
    std::error_code ec;
    if (auto cwd = fs::current_path(ec); !ec) w.workspace = cwd;
  }
  // `--all --https`: every target that takes an HTTPS entry gets one; Claude Desktop, which
  // takes none, gets the stdio entry instead, and the run says so.
  std::vector<harnesses::HarnessTarget> on_stdio;
  if (o.all_targets && w.transport == harnesses::WireTransport::https) {
    std::erase(w.targets, harnesses::HarnessTarget::claude_desktop);
    on_stdio.push_back(harnesses::HarnessTarget::claude_desktop);
  }
  auto outcomes = harnesses::wire_each_harness(*home, w);
  if (!outcomes) return failure(s.err, outcomes.error().message());
  if (!on_stdio.empty()) {
    harnesses::WireHarnessOptions stdio = w;
    stdio.transport = harnesses::WireTransport::stdio;
    stdio.targets = on_stdio;
    stdio.bearer_token.clear();
    auto more = harnesses::wire_each_harness(*home, stdio);
    if (!more) return failure(s.err, more.error().message());
    for (auto& m : *more) {
      if (m.report) {
        s.err << fmt::format("zorv: {}: wired with the stdio entry, not HTTPS: {}\n",
                             harnesses::harness_target_id(m.target),
                             harnesses::kClaudeDesktopStdioOnly);
      }
      outcomes->push_back(std::move(m));
    }
  }
  // Reported in the order of the targets; a target that could not be wired is named on
  // stderr with the reason, and the others are wired all the same.
  const auto position = [](harnesses::HarnessTarget t) {
    return std::ranges::find(harnesses::kAllHarnessTargets, t) -
           harnesses::kAllHarnessTargets.begin();
  };
  if (o.all_targets) {
    std::ranges::stable_sort(*outcomes, {}, [&](const auto& x) { return position(x.target); });
  }
  OrderedJson list = OrderedJson::array();
  bool all_wired = true;
  for (const auto& outcome : *outcomes) {
    if (outcome.report) {
      list.push_back(harnesses::wire_report_to_json(*outcome.report));
      // An entry its agent will not trust leaves the agent without Zorv as surely as none.
      if (const auto& setting = outcome.report->ca_trust) {
        if (auto missing = ca_trust_missing(*setting)) {
          all_wired = false;
          const auto id = harnesses::harness_target_id(outcome.target);
          s.err << fmt::format(
              "zorv: {}: wired over HTTPS, but {} will not trust the server's certificate: {}. "
              "Start it with {} in its environment (for example export it in ~/.profile and "
              "log in again), then restart it; or wire it with `zorv{} wire-harnesses --stdio "
              "--target {}`\n",
              id, harnesses::harness_display_name(outcome.target), *missing, *setting,
              home_flag(o, *home), id);
        }
      }
      continue;
    }
    all_wired = false;
    s.err << fmt::format("zorv: {}: not wired: {}\n", harnesses::harness_target_id(outcome.target),
                         outcome.report.error().message());
  }
  s.out << json::write_pretty(list) << "\n";
  return all_wired ? kExitOk : kExitFailure;
}

// Takes the `zorv` entry (and Claude Code's hook) out of each target's global file. The home
// need not exist: removing Zorv after its home is gone is what this is for.
int cmd_unwire(const Options& o, Streams s) {
  std::vector<harnesses::HarnessTarget> targets;
  if (o.unwire_all) {
    targets.assign(harnesses::kAllHarnessTargets.begin(), harnesses::kAllHarnessTargets.end());
  }
  for (const auto& id : o.unwire_targets) {
    auto t = harnesses::parse_harness_target(id);
    if (t && std::ranges::find(targets, *t) == targets.end()) targets.push_back(*t);
  }
  auto home = core::resolve_home_dir(o.home);
  if (!home) return failure(s.err, home.error().message());
  auto user_home = harnesses::resolve_user_home(std::nullopt);
  if (!user_home) return failure(s.err, user_home.error().message());
  OrderedJson list = OrderedJson::array();
  bool all_done = true;
  for (const auto target : targets) {
    auto removed = harnesses::unwire_harness(target, *home, std::nullopt, std::nullopt);
    if (!removed) {
      all_done = false;
      s.err << fmt::format("zorv: {}: not unwired: {}\n", harnesses::harness_target_id(target),
                           removed.error().message());
      continue;
    }
    OrderedJson report = OrderedJson::object();
    report["target"] = std::string(harnesses::harness_target_id(target));
    report["config_path"] = harnesses::display_path(
        harnesses::harness_config_path(target, home->root(), *user_home, std::nullopt));
    report["removed"] = *removed;
    list.push_back(std::move(report));
  }
  s.out << json::write_pretty(list) << "\n";
  return all_done ? kExitOk : kExitFailure;
}

int cmd_init(const Options& o, Streams s) {
  auto home = core::resolve_home_dir(o.home);
  if (!home) return failure(s.err, home.error().message());
  // A home that has its shared database was made before (by `init` or by zorv-desktop): it
  // is completed where parts are missing, never replaced.
  const bool existed = util::path_exists_no_follow(home->shared_db_path());
  if (auto made = core::init_home_layout(*home); !made) {
    return failure(s.err, made.error().message());
  }
  auto state = open_state(*home, records::McpMode::full);
  if (!state) return failure(s.err, state.error().message());
  checkpoint(**state);
  const std::string shown = harnesses::display_path(home->root());
  if (existed) {
    s.out << "Home " << shown << " already exists; nothing in it was replaced\n";
  } else {
    s.out << "Initialized " << shown << "\n";
  }
  return kExitOk;
}

int cmd_rebuild_index(const Options& o, Streams s) {
  auto home = existing_home(o);
  if (!home) return failure(s.err, home.error());
  auto state = open_state(*home, records::McpMode::full);
  if (!state) return failure(s.err, state.error().message());
  auto report = storage::reindex_memory_files(
      *home, *(*state)->context->db, core::kBuiltInAgentId, std::nullopt,
      /*full_rebuild=*/true, learning::memory_indexer_services());
  checkpoint(**state);
  if (!report) return failure(s.err, report.error().message());
  s.out << fmt::format("Reindexed {} of {} memory files ({} chunks).\n", report->docs_reindexed,
                       report->files_found, report->chunks_written);
  return kExitOk;
}

// Makes the home a git repository whose `origin` is the given remote; prints git's answer. The
// remote is asked first, so an address that leads nowhere changes nothing and is no success.
int cmd_sync_remote_init(const Options& o, Streams s) {
  auto home = existing_home(o);
  if (!home) return failure(s.err, home.error());
  const auto trimmed = util::trim_unicode_whitespace(o.remote_url);
  // An empty address or one git would read as an option is refused by the connect itself.
  if (!trimmed.empty() && trimmed.front() != '-') {
    auto probe = git_memory::run_git(home->root(), {"ls-remote", "--heads", o.remote_url},
                                     git_memory::kGitNetworkTimeout);
    if (!probe) return failure(s.err, probe.error().message());
    if (!git_memory::git_succeeded(probe)) {
      return failure(s.err, git_memory::git_failure("Cannot reach the remote: ", *probe).text());
    }
  }
  auto connected = git_memory::connect_memory_remote(*home, o.remote_url);
  if (!connected) return failure(s.err, connected.error().message());
  s.out << git_memory::git_sync_result_to_json(*connected) << "\n";
  return kExitOk;
}

std::vector<const CLI::App*> all_subcommands(const CLI::App& app) {
  return app.get_subcommands([](const CLI::App*) { return true; });
}

// `zorv sync-remote`: how the user types the command.
std::string command_path(const CLI::App& app) {
  std::string name;
  for (const CLI::App* a = &app; a != nullptr && a->get_parent() != nullptr; a = a->get_parent()) {
    name = " " + a->get_name() + name;
  }
  return "zorv" + name;
}

// "needs a subcommand: init" (every subcommand, by name, comma-separated).
std::string subcommands_wanted(const CLI::App& app) {
  std::string names;
  for (const auto* sub : all_subcommands(app)) {
    names += (names.empty() ? "" : ", ") + sub->get_name();
  }
  return "needs a subcommand: " + names;
}

// CLI11 names what it did not expect; an unknown first word is an unknown command.
std::string usage_message(const CLI::App& app, const CLI::ParseError& e) {
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    const CLI::App* where = &app;
    while (!where->get_subcommands().empty()) where = where->get_subcommands().front();
    const auto rest = app.remaining(true);
    if (!rest.empty()) {
      const std::string& first = rest.front();
      if (where == &app && !first.starts_with('-')) {
        return fmt::format("unknown command '{}'", first);
      }
      if (!first.starts_with('-') && !all_subcommands(*where).empty()) {
        return fmt::format("unknown subcommand '{}' for `{}`; {}", first, command_path(*where),
                           subcommands_wanted(*where));
      }
      return fmt::format("unknown {} '{}' for `{}`", first.starts_with('-') ? "option" : "argument",
                         first, command_path(*where));
    }
  }
  return e.what();
}

}  // namespace

int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err) {
  Options o;
  CLI::App app{
      "Zorv's command-line program: the stdio MCP server that agents launch, and the "
      "commands that set a home up and check it.",
      "zorv"};
  app.footer(std::string(kExitCodesHelp));
  app.set_version_flag("--version", fmt::format("zorv {}", kVersion), "Print the version");
  app.set_help_flag("-h,--help", "Print this help");
  app.fallthrough();
  // One command per line: a word after it is its argument (`help doctor`), not a second one.
  app.require_subcommand(0, 1);
  std::string home_text;
  auto* home_opt =
      app.add_option("--home", home_text, "The home directory (default: $ZORV_HOME, else ~/.zorv)")
          ->type_name("DIR")
          ->check([](const std::string& v) {
            return util::trim_unicode_whitespace(v).empty() ? std::string("must not be empty")
                                                            : std::string();
          });

  auto* mcp = app.add_subcommand("mcp",
                                 "Serve MCP over standard input and output (agents' stdio "
                                 "entries launch this)");
  mcp->add_flag("--stdio", o.stdio, "Serve over standard input and output")->required();
  mcp->add_option("--mode", o.mode, "The tool set offered")
      ->check(CLI::IsMember({"full", "headless", "visual"}))
      ->type_name("MODE");

  auto* doctor = app.add_subcommand("doctor", "Check the home, the desktop and the wired agents");
  doctor->add_flag("--json", o.json, "Print the result as JSON");
  doctor->add_flag("--pre-tool", o.pre_tool,
                   "Only what Claude Code's pre-tool hook blocks on: this home and Claude Code's "
                   "entry for it (exit 1 with the fix on stderr)");

  auto* wire = app.add_subcommand(
      "wire-harnesses",
      "Write the `zorv` MCP entry into agents' configuration files; without a target, list the "
      "target ids");
  const CLI::Validator target_id(
      [](std::string& id) -> std::string {
        if (harnesses::parse_harness_target(id)) return {};
        return fmt::format("unknown target '{}'; valid targets: {}", id, valid_target_ids());
      },
      "");
  auto* target_opt =
      wire->add_option("--target", o.targets,
                       "An agent to wire (repeat for several): " + valid_target_ids())
          ->expected(1)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
          ->check(target_id)
          ->type_name("ID");
  wire->add_flag("--all", o.all_targets, "Wire every target")->excludes(target_opt);
  auto* stdio_flag =
      wire->add_flag("--stdio", o.wire_stdio, "Entries launch `zorv mcp --stdio` (the default)");
  wire->add_flag("--https", o.wire_https,
                 "Entries reach zorv-desktop's HTTPS server with the home's bearer token")
      ->excludes(stdio_flag);
  wire->add_flag("--workspace", o.workspace,
                 "Write the workspace files of the current folder where an agent has them");

  auto* unwire = app.add_subcommand(
      "unwire-harnesses",
      "Remove the `zorv` MCP entry from agents' global configuration files (for Claude Code its "
      "pre-tool hook too)");
  auto* unwire_target =
      unwire
          ->add_option("--target", o.unwire_targets,
                       "An agent to unwire (repeat for several): " + valid_target_ids())
          ->expected(1)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
          ->check(target_id)
          ->type_name("ID");
  unwire->add_flag("--all", o.unwire_all, "Unwire every target")->excludes(unwire_target);

  app.add_subcommand("init", "Create the home and its databases");
  app.add_subcommand("rebuild-index", "Index the home's memory files again, from scratch");
  auto* sync = app.add_subcommand("sync-remote", "Connect the home to a git remote");
  // At most one subcommand; none is answered below with the list of them.
  sync->require_subcommand(0, 1);
  auto* sync_init = sync->add_subcommand("init", "Make the home a repository whose origin is URL");
  sync_init->add_option("url", o.remote_url, "The remote's address")->required()->type_name("URL");

  auto* help = app.add_subcommand("help", "Print this help, or a command's or a subcommand's");
  help->add_option("command", o.help_topic, "The command, then its subcommand")
      ->type_name("COMMAND [SUBCOMMAND]");

  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return kExitOk;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return kExitOk;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    err << "zorv: " << usage_message(app, e) << "\n"
        << "Run `zorv --help` for usage.\n";
    return kExitUsage;
  }

  if (home_opt->count() > 0) o.home = fs::path(home_text);
  const Streams s{in, out, err};
  if (help->parsed()) {
    // Each word names a subcommand of the one before: `zorv help sync-remote init`.
    const CLI::App* at = &app;
    std::string usage = "zorv";
    for (const auto& word : o.help_topic) {
      const CLI::App* next = nullptr;
      for (const auto* sub : all_subcommands(*at)) {
        if (sub->get_name() == word) next = sub;
      }
      if (next == nullptr) {
        std::string why;
        if (at == &app) {
          why = fmt::format("unknown command '{}'", word);
        } else if (all_subcommands(*at).empty()) {
          why = fmt::format("unknown subcommand '{}' for `{}`, which has no subcommands", word,
                            command_path(*at));
        } else {
          why = fmt::format("unknown subcommand '{}' for `{}`; {}", word, command_path(*at),
                            subcommands_wanted(*at));
        }
        err << "zorv: " << why << "\nRun `zorv --help` for usage.\n";
        return kExitUsage;
      }
      if (at != &app) usage += " " + at->get_name();
      at = next;
    }
    out << (at == &app ? app.help() : at->help(usage));
    return kExitOk;
  }
  // A command that only groups subcommands names them when none is given.
  for (const auto* sub : all_subcommands(app)) {
    if (sub->parsed() && !all_subcommands(*sub).empty() && sub->get_subcommands().empty()) {
      err << "zorv: `" << command_path(*sub) << "` " << subcommands_wanted(*sub) << "\n"
          << "Run `zorv help " << sub->get_name() << "` for usage.\n";
      return kExitUsage;
    }
  }
  if (mcp->parsed()) return cmd_mcp(o, s);
  if (doctor->parsed()) return cmd_doctor(o, s);
  if (wire->parsed()) {
    // A transport or scope with no target is a request to wire that went wrong, not a
    // request for the list of targets.
    if (o.targets.empty() && !o.all_targets && (o.wire_stdio || o.wire_https || o.workspace)) {
      err << "zorv: `zorv wire-harnesses` needs --target <id> or --all to wire; without them it "
             "only lists the target ids\n"
          << "Run `zorv help wire-harnesses` for usage.\n";
      return kExitUsage;
    }
    return cmd_wire(o, s);
  }
  if (unwire->parsed()) {
    if (o.unwire_targets.empty() && !o.unwire_all) {
      err << "zorv: `zorv unwire-harnesses` needs --target <id> or --all\n"
          << "Run `zorv help unwire-harnesses` for usage.\n";
      return kExitUsage;
    }
    return cmd_unwire(o, s);
  }
  if (app.got_subcommand("init")) return cmd_init(o, s);
  if (app.got_subcommand("rebuild-index")) return cmd_rebuild_index(o, s);
  if (sync_init->parsed()) return cmd_sync_remote_init(o, s);
  err << "zorv: a command is required\n" << app.help();
  return kExitUsage;
}

}  // namespace zorv::cli
