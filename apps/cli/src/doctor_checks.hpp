#pragma once

// The checks `zorv doctor` runs besides the self-diagnosis: the HTTPS entries wired into the
// agents' files, tried as the agents use them, and the wait for a desktop that is starting.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/home_layout.hpp"
#include "diagnostics/diagnostic_records.hpp"
#include "harnesses/targets.hpp"

namespace zorv::cli {

// What a wired HTTPS entry names: the server's address and the bearer header it sends.
struct HttpsEntry {
  std::string url;
  std::string authorization;
};

// The `zorv` HTTPS entry of an agent file (JSON `mcpServers.zorv`, TOML `mcp_servers.zorv`),
// nothing when the file holds none or cannot be read.
std::optional<HttpsEntry> https_entry(const std::filesystem::path& file, bool toml);

// What trying one entry found.
enum class EntryReach : std::uint8_t {
  answers,     // the server answered and took the token
  rejected,    // the server answered 401: it holds another token
  unreachable  // nothing usable answers there (no listener, another certificate, another server)
};

struct WiredEntry {
  std::filesystem::path file;
  HttpsEntry entry;
  // Whether it carries the token the home's token file holds.
  bool carries_home_token = false;
  EntryReach reach = EntryReach::unreachable;
  std::string reach_detail{};  // why it was not reached
  // The server answers, but the agent would not trust its certificate: the setting
  // (`NAME=<CA path>`) its environment lacks.
  std::optional<std::string> untrusted{};
  // The agent the file belongs to, and whether it is a workspace file of the current folder.
  harnesses::HarnessTarget target = harnesses::HarnessTarget::generic_mcp;
  bool workspace = false;
};

// Nothing when this process's environment holds the setting `NAME=<CA path>` (as the wiring
// reports it): NAME names a file that holds that CA. Otherwise what is missing. An agent started
// from the same session (and the hook it runs) sees the same environment.
std::optional<std::string> ca_trust_missing(std::string_view setting);

// Every HTTPS entry of this home in the agents' files (the global files and the workspace files
// of the current folder, each file once), each tried as its agent would. An entry is the home's
// when it names the home's address or carries its token; `others` are the files whose entry
// names another server with another token (another home's).
struct WiredEntries {
  std::vector<WiredEntry> own;
  std::vector<std::filesystem::path> others;
  bool home_token_present = false;
  bool desktop_running = false;
};
WiredEntries find_wired_entries(const core::HomeLayout& home);
// Whether a server answers at the address the home's network.json names (the one HTTPS wiring
// writes); a running desktop listens elsewhere when the file changed after it started.
bool home_address_answers(const core::HomeLayout& home);

// `wired_tokens`: every entry of the home carries the token its server accepts. A fix names the
// wiring to run again, `home_flag` (` --home '<dir>'`, or nothing for the default home) in it.
diagnostics::DiagnosticCheck check_wired_tokens(const core::HomeLayout& home,
                                                const WiredEntries& wired,
                                                std::string_view home_flag);
// `wired_endpoints`: every entry of the home reaches a server that answers it.
diagnostics::DiagnosticCheck check_wired_endpoints(const core::HomeLayout& home,
                                                   const WiredEntries& wired,
                                                   std::string_view home_flag);

// `agent_stores`: what every `zorv mcp --stdio` needs of the home: the shared and the agents'
// databases open, and `agents/` and `01_MEMORY` take writes. A failure names the file and its fix.
diagnostics::DiagnosticCheck check_agent_stores(const core::HomeLayout& home);

// The UI bridge's desktop-closed finding says the headless tools stay: true for stdio entries
// only. With HTTPS entries wired it names what they lose too.
void note_https_entries_offline(diagnostics::DiagnosticCheck& bridge_check,
                                const WiredEntries& wired);

// How long the doctor waits for a desktop that holds the home's lock but whose window does not
// answer the UI bridge yet (it is still loading its page).
inline constexpr std::chrono::seconds kDesktopStartWait{20};

// The desktop found on the home before the checks run.
struct DesktopWait {
  std::optional<long> pid;  // the desktop holding the home's lock (0: not written yet)
  bool answered = false;    // its window answered the bridge within the wait
};
// Waits, at most `limit`, while a desktop holds the home's lock and its window does not answer
// the UI bridge of `session_file` yet; says so once on `err` when it has to wait. Returns at
// once when no desktop runs.
DesktopWait wait_for_starting_desktop(const core::HomeLayout& home,
                                      const std::filesystem::path& session_file,
                                      std::chrono::milliseconds limit, std::ostream& err);

// After a wait that ran out: the window findings say the desktop runs but does not answer,
// instead of calling it closed.
void note_desktop_not_answering(std::vector<diagnostics::DiagnosticCheck>& checks,
                                const DesktopWait& desktop, std::chrono::milliseconds limit);

}  // namespace zorv::cli
