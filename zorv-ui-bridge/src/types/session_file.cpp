/*
 * Finds, writes, reads and removes the JSON file that describes a running desktop's bridge, and
 * judges whether that desktop is still there. One field table serves both the writing and the
 * decoding. The judgement runs from checks on the record itself, through the process table, to a
 * short connect, and clear_stale_session_file deletes on its result. Removal by the owner goes by
 * the token instead, so it needs no probe.
 */
#include "types/session_file.hpp"

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdlib>

#include "platform/net_interfaces.hpp"
#include "platform/process.hpp"
#include "platform/process_cpu.hpp"
#include "record_kit/record.hpp"
#include "types/ui_records.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"

namespace zorv::record_kit {

template <>
struct RecordInfo<ui_bridge::UiBridgeSessionFile> : UiBridgeRecordInfo {
  static constexpr std::string_view name = "UiBridgeSessionFile";
  static constexpr std::string_view type_id = "ui_bridge::UiBridgeSessionFile";
  static constexpr std::string_view array_form = "struct UiBridgeSessionFile";
  static const auto& fields() {
    using R = ui_bridge::UiBridgeSessionFile;
    // The tuple's order is the key order of the written file. Every field is required, so a file
    // lacking one fails to decode and clear_stale_session_file removes it as unreadable.
    static const auto f =
        std::tuple{required("version", &R::version),
                   required("pid", &R::pid),
                   required("host", &R::host),
                   required("port", &R::port),
                   required("token", &R::token),
                   required("started_at", &R::started_at),
                   required("background_throttling", &R::background_throttling),
                   required("additional_browser_args", &R::additional_browser_args)};
    return f;
  }
};

}  // namespace zorv::record_kit

namespace zorv::ui_bridge {

namespace fs = std::filesystem;
using json::Value;

namespace {

constexpr std::chrono::milliseconds kProbeLimit{150};
// The desktop writes its file after it has started, so its process never starts after the
// file's time; a process that did is another one that got the pid. The margin covers the
// reading's coarseness and the wall clock being set back a little meanwhile.
constexpr std::chrono::seconds kPidReuseMargin{60};

}  // namespace

std::string joined_browser_args() {
  std::string out;
  for (const auto flag : kWebviewBrowserArgs) {
    if (!out.empty()) out += ' ';
    out += flag;
  }
  return out;
}

fs::path ui_bridge_session_path(const fs::path& home, const std::optional<fs::path>& user_home) {
  // getenv needs a terminated string; data() gives one because the constant views a whole string
  // literal.
  if (const char* env = std::getenv(kSessionPathEnv.data()); env != nullptr) {
    const std::string_view trimmed = util::trim_unicode_whitespace(env);
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
  }
  if (user_home) {
    fs::path candidate = *user_home / ".zorv" / kSessionFileName;
    if (session_path_exists(candidate)) return candidate;
  }
  // Returned without an existence check, so a first write has a place to go.
  return home / kSessionFileName;
}

std::string new_session_token() {
  std::array<std::uint8_t, 32> bytes{};
  // The array starts as zeros, so carrying on after a failed fill could give out a predictable
  // token.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The system generator is the only acceptable source; without it no token can be made.
    std::abort();
  }
  return "zorv_ui_" + util::to_hex(bytes.data(), bytes.size());
}

std::string serialize_session_file(const UiBridgeSessionFile& s) {
  return json::write_pretty(record_kit::write_record_ordered(s)) + "\n";
}

Result<UiBridgeSessionFile> decode_session_file(std::string_view text) {
  // Only JSON white space may follow; the strict reader also refuses a byte-order mark.
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  return decode_bridge_record<UiBridgeSessionFile>(*parsed);
}

Status write_session_file(const fs::path& path, const UiBridgeSessionFile& session) {
  if (path.has_parent_path()) {
    if (auto made = util::create_dirs(path.parent_path()); !made) return made;
  }
  // The text holds the bridge's token, hence the restricted mode.
  return util::write_file_atomic(path, serialize_session_file(session), util::kSecretFileMode);
}

Result<UiBridgeSessionFile> read_session_file(const fs::path& path) {
  auto text = util::read_file(path);
  if (!text) return std::unexpected(text.error());
  return decode_session_file(*text);
}

SessionLiveness session_liveness(const UiBridgeSessionFile& s) {
  // An exact text match against three spellings. Coming first, it also keeps the connect below
  // from reaching out to any other host the file names.
  if (s.host != "127.0.0.1" && s.host != "localhost" && s.host != "::1") {
    return SessionLiveness::stale;
  }
  if (s.port == 0) return SessionLiveness::stale;
  if (util::trim_unicode_whitespace(s.token).empty()) return SessionLiveness::stale;
  if (s.pid == 0) return SessionLiveness::stale;
  if (!platform::process_exists(s.pid)) return SessionLiveness::stale;
  // When the time does not parse or the process's start cannot be read, this proves nothing and
  // the decision falls to the connect.
  if (const auto written = util::parse_rfc3339(s.started_at)) {
    const auto started = platform::process_started_at(static_cast<pid_t>(s.pid));
    // For a file stamped 12:00:00, a process started at 12:00:45 passes, while one started at
    // 12:01:30 is taken for another process with the same pid.
    if (started && *started > *written + kPidReuseMargin) return SessionLiveness::stale;
  }
  switch (platform::tcp_probe(s.host, s.port, kProbeLimit)) {
    case platform::TcpProbe::open:
      return SessionLiveness::live;
    case platform::TcpProbe::refused:
      return SessionLiveness::stale;
    case platform::TcpProbe::no_answer:
      break;
  }
  return SessionLiveness::unknown;
}

bool session_is_stale(const UiBridgeSessionFile& s) {
  return session_liveness(s) == SessionLiveness::stale;
}

bool session_path_exists(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

void clear_stale_session_file(const fs::path& path) {
  if (!session_path_exists(path)) return;
  auto session = read_session_file(path);
  std::error_code ec;
  // An unknown session keeps its file, since a slow desktop may still own it. A failed removal is
  // ignored through ec.
  if (!session || session_is_stale(*session)) fs::remove(path, ec);
}

void remove_session_file_if_owned(const fs::path& path, std::string_view token) {
  auto session = read_session_file(path);
  // Another desktop may have replaced the file since this token was written; the comparison leaves
  // that newer file alone.
  if (!session || session->token != token) return;
  std::error_code ec;
  fs::remove(path, ec);
}

bool has_required_browser_args(std::string_view args) {
  for (const auto flag : kWebviewBrowserArgs) {
    // A plain substring search, so the output of joined_browser_args() passes, and so does a
    // longer line that contains it.
    if (args.find(flag) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace zorv::ui_bridge
