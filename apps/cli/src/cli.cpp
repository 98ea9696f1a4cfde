#include "cli.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

#include "auth_middleware/token_store.hpp"
#include "core/home_layout.hpp"
#include "git_memory/sync.hpp"
#include "handler/app_state.hpp"
#include "handler/diagnostics_tools.hpp"
#include "handler/tool_router.hpp"
#include "harnesses/targets.hpp"
#include "harnesses/wiring.hpp"
#include "mcp/stdio_transport.hpp"
#include "record_kit/record.hpp"
#include "skills_engine/sync.hpp"
#include "storage/indexing/indexer.hpp"
#include "storage/maintenance.hpp"
#include "util/json.hpp"

namespace zorv::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage =
    "usage: zorv [--home <dir>] <command>\n"
    "  mcp --stdio [--mode full|headless|visual]\n"
    "  doctor [--json]\n"
    "  wire-harnesses [--target <id>] [--stdio | --https] [--workspace]\n"
    "  init\n"
    "  rebuild-index\n"
    "  sync-remote init <url>\n";
// The agent whose database holds the home's memory files.
constexpr std::string_view kMemoryAgentId = "vovoreroder";

struct CommandLine {
  std::optional<fs::path> home;
  std::vector<std::string> words;  // the command and its arguments, `--home` taken out
};

std::optional<CommandLine> split(const std::vector<std::string>& args) {
  CommandLine c;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--home") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return std::nullopt;
      c.home = fs::path(args[++i]);
    } else {
      c.words.push_back(args[i]);
    }
  }
  if (c.words.empty()) return std::nullopt;
  return c;
}

bool has_flag(const std::vector<std::string>& words, std::string_view flag) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i] == flag) return true;
  }
  return false;
}

std::optional<std::string> option_value(const std::vector<std::string>& words,
                                        std::string_view name) {
  for (std::size_t i = 1; i + 1 < words.size(); ++i) {
    if (words[i] == name) return words[i + 1];
  }
  return std::nullopt;
}

// Every word after the command is one of `known`, or the value of one of `with_value`.
bool only_known(const std::vector<std::string>& words,
                std::initializer_list<std::string_view> known,
                std::initializer_list<std::string_view> with_value = {}) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    const auto& w = words[i];
    if (std::ranges::find(with_value, w) != with_value.end()) {
      if (++i >= words.size()) return false;
      continue;
    }
    if (std::ranges::find(known, w) == known.end()) return false;
  }
  return true;
}

int usage(std::ostream& err, std::string_view problem = {}) {
  if (!problem.empty()) err << "zorv: " << problem << "\n";
  err << kUsage;
  return kExitUsage;
}

std::string running_program() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(harnesses::kCliBinaryName) : harnesses::display_path(exe);
}

// The state of the home, opened as the desktop program opens it, without its network parts.
Result<std::shared_ptr<handler::ZorvAppState>> open_state(const core::HomeLayout& home,
                                                          handler::records::McpMode mode) {
  auto state = handler::build_app_state(home.root(), std::nullopt);
  if (!state) return fail(state.error());
  (*state)->transport = "stdio";
  (*state)->mcp_mode = mode;
  return state;
}

void checkpoint(handler::ZorvAppState& state) {
  if (state.db) (void)storage::checkpoint_all_dbs(*state.db);
}

int cmd_mcp(const CommandLine& c, std::istream& in, std::ostream& out, std::ostream& err) {
  if (!has_flag(c.words, "--stdio") || !only_known(c.words, {"--stdio"}, {"--mode"})) {
    return usage(err, "mcp needs --stdio");
  }
  handler::records::McpMode mode = handler::records::McpMode::full;
  if (auto m = option_value(c.words, "--mode")) {
    if (*m == "headless") {
      mode = handler::records::McpMode::headless;
    } else if (*m == "visual") {
      mode = handler::records::McpMode::visual;
    } else if (*m != "full") {
      return usage(err, fmt::format("unknown mode '{}'", *m));
    }
  }
  auto home = core::resolve_home_dir(c.home);
  if (!home) return err << "zorv: " << home.error().message() << "\n", kExitUsage;
  if (auto made = core::init_home_layout(*home); !made) {
    err << "zorv: " << made.error().message() << "\n";
    return kExitUsage;
  }
  auto state = open_state(*home, mode);
  if (!state) return err << "zorv: " << state.error().message() << "\n", kExitUsage;
  mcp::serve_stdio(handler::tool_router(*state), in, out);
  checkpoint(**state);
  return kExitOk;
}

int cmd_doctor(const CommandLine& c, std::ostream& out, std::ostream& err) {
  if (!only_known(c.words, {"--json"})) return usage(err);
  auto home = core::resolve_home_dir(c.home);
  if (!home) return err << "zorv: " << home.error().message() << "\n", kExitUsage;
  std::error_code ec;
  if (!fs::is_directory(home->root(), ec)) {
    err << "zorv: home " << harnesses::display_path(home->root())
        << " does not exist; run `zorv init`\n";
    return kExitUsage;
  }
  auto state = open_state(*home, handler::records::McpMode::full);
  if (!state) return err << "zorv: " << state.error().message() << "\n", kExitUsage;
  const auto router = handler::tool_router(*state);
  std::vector<diagnostics::ToolInfo> tools;
  for (const auto& [name, route] : router->tools()) {
    const auto& l = route.listing;
    tools.push_back({name, l.description.empty() ? std::nullopt : std::optional(l.description),
                     l.input_schema ? *l.input_schema : Json()});
  }
  const auto result = handler::run_self_diagnostics(**state, tools, false, std::nullopt);
  checkpoint(**state);
  if (has_flag(c.words, "--json")) {
    out << record_kit::write_record(result).dump() << "\n";
  } else {
    for (const auto& check : result.checks) {
      out << fmt::format("[{}] {}: {}\n", check.status, check.id, check.symptom);
    }
    out << result.summary << "\n";
  }
  for (const auto& check : result.checks) {
    if (check.status == "fail") err << fmt::format("fix ({}): {}\n", check.id, check.suggested_fix);
  }
  return result.overall_status == "fail" ? kExitFailure : kExitOk;
}

int cmd_wire(const CommandLine& c, std::ostream& out, std::ostream& err) {
  if (!only_known(c.words, {"--stdio", "--https", "--workspace"}, {"--target"})) {
    return usage(err);
  }
  const auto target_id = option_value(c.words, "--target");
  if (!target_id) {
    for (auto t : harnesses::kAllHarnessTargets) {
      out << harnesses::harness_target_id(t) << "\t" << harnesses::harness_display_name(t) << "\n";
    }
    return kExitOk;
  }
  auto target = harnesses::parse_harness_target(*target_id);
  if (!target) return usage(err, target.error().message());
  auto home = core::resolve_home_dir(c.home);
  if (!home) return err << "zorv: " << home.error().message() << "\n", kExitUsage;
  harnesses::WireHarnessOptions o;
  o.targets = {*target};
  // Both transports name this program: the stdio entry launches it, and the pre-tool hook that
  // some agents get runs its `doctor` whichever way the agent reaches the server.
  o.binary_path = running_program();
  // Stdio unless HTTPS is asked for: an HTTPS entry works only once the agent trusts the
  // home's CA, which the report's `ca_trust` tells how.
  if (!has_flag(c.words, "--https")) {
    o.transport = harnesses::kDefaultWireTransport;
  } else {
    o.transport = harnesses::WireTransport::https;
    o.url = handler::mcp_address_endpoint_url(*home);
    auto token = auth_middleware::load_or_create_auth_token(*home);
    if (!token) return err << "zorv: " << token.error().message() << "\n", kExitFailure;
    o.bearer_token = auth_middleware::current_auth_token(*token);
  }
  if (has_flag(c.words, "--workspace")) {
    o.workspace_scope = true;
    std::error_code ec;
    if (auto cwd = fs::current_path(ec); !ec) o.workspace = cwd;
  }
  auto reports = harnesses::wire_harnesses(*home, o);
  if (!reports) return err << "zorv: " << reports.error().message() << "\n", kExitFailure;
  OrderedJson list = OrderedJson::array();
  for (const auto& r : *reports) list.push_back(harnesses::wire_report_to_json(r));
  out << json::write_pretty(list) << "\n";
  return kExitOk;
}

int cmd_init(const CommandLine& c, std::ostream& out, std::ostream& err) {
  if (c.words.size() != 1) return usage(err);
  auto home = core::resolve_home_dir(c.home);
  if (!home) return err << "zorv: " << home.error().message() << "\n", kExitUsage;
  if (auto made = core::init_home_layout(*home); !made) {
    return err << "zorv: " << made.error().message() << "\n", kExitFailure;
  }
  auto state = open_state(*home, handler::records::McpMode::full);
  if (!state) return err << "zorv: " << state.error().message() << "\n", kExitFailure;
  checkpoint(**state);
  out << "Initialized " << harnesses::display_path(home->root()) << "\n";
  return kExitOk;
}

int cmd_rebuild_index(const CommandLine& c, std::ostream& out, std::ostream& err) {
  if (c.words.size() != 1) return usage(err);
  auto home = core::resolve_home_dir(c.home);
  if (!home) return err << "zorv: " << home.error().message() << "\n", kExitUsage;
  auto state = open_state(*home, handler::records::McpMode::full);
  if (!state) return err << "zorv: " << state.error().message() << "\n", kExitUsage;
  auto services = storage::default_indexer_services();
  services.sync_skill_catalog = [](const core::HomeLayout& h, storage::DbRouter& r,
                                   std::string_view agent) -> Status {
    if (auto synced = skills_engine::sync_skill_catalog(h, r, agent); !synced)
      return fail(synced.error());
    return {};
  };
  auto report = storage::reindex_memory_files(*home, *(*state)->db, kMemoryAgentId, std::nullopt,
                                              /*full_rebuild=*/true, services);
  checkpoint(**state);
  if (!report) return err << "zorv: " << report.error().message() << "\n", kExitFailure;
  out << fmt::format("Reindexed {} of {} memory files ({} chunks).\n", report->docs_reindexed,
                     report->files_found, report->chunks_written);
  return kExitOk;
}

// Makes the home a git repository whose `origin` is the given remote; prints git's answer.
int cmd_sync_remote(const CommandLine& c, std::ostream& out, std::ostream& err) {
  if (c.words.size() != 3 || c.words[1] != "init") return usage(err);
  auto home = core::resolve_home_dir(c.home);
  if (!home) return err << "zorv: " << home.error().message() << "\n", kExitUsage;
  auto connected = git_memory::connect_memory_remote(*home, c.words[2]);
  if (!connected) return err << "zorv: " << connected.error().message() << "\n", kExitFailure;
  out << git_memory::git_sync_result_to_json(*connected) << "\n";
  return kExitOk;
}

}  // namespace

int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err) {
  const auto c = split(args);
  if (!c) return usage(err);
  const std::string& command = c->words.front();
  if (command == "mcp") return cmd_mcp(*c, in, out, err);
  if (command == "doctor") return cmd_doctor(*c, out, err);
  if (command == "wire-harnesses") return cmd_wire(*c, out, err);
  if (command == "init") return cmd_init(*c, out, err);
  if (command == "rebuild-index") return cmd_rebuild_index(*c, out, err);
  if (command == "sync-remote") return cmd_sync_remote(*c, out, err);
  return usage(err, fmt::format("unknown command '{}'", command));
}

}  // namespace zorv::cli
