#include "skills_engine/external_bridge.hpp"

#include <algorithm>
#include <system_error>

#include "platform/file_status.hpp"
#include "platform/home_dir.hpp"
#include "platform/process.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::skills_engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFallbackDescription = "External Vovoreroder skill";
constexpr std::size_t kDescriptionLines = 20;
constexpr std::size_t kFallbackChars = 160;
// The link file holds one small JSON object.
constexpr std::uint64_t kMaxLinkFileBytes = 1024 * 1024;

std::string_view strip_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    pos += std::max<std::size_t>(1, util::decode_utf8(text, pos).len);
  }
  return std::string(text.substr(0, std::min(pos, text.size())));
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The file itself, not a link's target: an outside skill is read only where it stands.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// The description lies in the first lines, so only the file's head is read, and only of a
// regular file the entry names itself (a final link could name /proc, which never ends).
constexpr std::uint64_t kDescriptionReadBytes = 64 * 1024;

// Removes the bytes of a character cut short at the end of the text.
void drop_cut_character(std::string& text) {
  for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    if (need > back) text.resize(text.size() - back);
    return;
  }
}

// Text of the head of a file; empty when it cannot be read or is not UTF-8.
std::string read_utf8_or_empty(const fs::path& p) {
  platform::BoundedReadOptions options;
  options.max_bytes = kDescriptionReadBytes;
  options.over_cap = platform::OverCap::Truncate;
  auto read = platform::read_bounded_file(p, options);
  if (!read) return {};
  std::string text = std::move(read->bytes);
  // A cut can fall inside a character: the whole characters before it stand.
  if (read->truncated) drop_cut_character(text);
  if (!util::is_valid_utf8(text)) return {};
  return text;
}

std::string path_text(const fs::path& p) {
  return util::to_valid_utf8(p.string());
}

void scan_skills_folder(const fs::path& folder, std::string_view kind, std::string_view fallback,
                        std::vector<ExternalSkillEntry>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path entry = folder / it->path().filename();
    const fs::path skill_md = entry / "SKILL.md";
    if (!is_regular(skill_md)) continue;
    const std::string name = it->path().filename().string();
    ExternalSkillEntry e;
    e.name = util::is_valid_utf8(name) ? name : std::string(fallback);
    e.description = read_skill_description(read_utf8_or_empty(skill_md));
    e.skill_md_path = path_text(skill_md);
    e.kind = std::string(kind);
    out.push_back(std::move(e));
  }
}

void sort_by_name(std::vector<ExternalSkillEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
}

std::optional<nlohmann::json> read_link_json() {
  const auto link = skills_repo_link_path();
  if (!link) return std::nullopt;
  auto text = platform::read_regular_file(*link, kMaxLinkFileBytes);
  if (!text) return std::nullopt;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// The last five lines of the script's output, joined with " | ".
std::string summarise_output(std::string_view raw) {
  const std::string text = util::to_valid_utf8(raw);
  const auto lines = util::split_lines(text);
  const std::size_t from = lines.size() > 5 ? lines.size() - 5 : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += " | ";
    out += lines[i];
  }
  return out;
}

// The child sees the variables a shell script needs and never waits on a git prompt.
platform::ProcessRequest script_request(std::vector<std::string> argv, const fs::path& repo) {
  platform::ProcessRequest req;
  req.argv = std::move(argv);
  req.inherit_env = {"PATH",     "HOME",   "USER",  "LOGNAME", "LANG",         "LC_ALL",
                     "LC_CTYPE", "TMPDIR", "SHELL", "TERM",    "SSH_AUTH_SOCK"};
  req.extra_env = {{"GIT_TERMINAL_PROMPT", "0"}};
  req.working_dir = repo;
  req.timeout = kSyncScriptTimeout;
  return req;
}

}  // namespace

nlohmann::ordered_json to_json(const ExternalSkillEntry& entry) {
  return record_kit::write_record_ordered(entry);
}

std::string read_skill_description(std::string_view text) {
  const auto lines = util::split_lines(text);
  constexpr std::string_view key = "description:";
  for (std::size_t i = 0; i < lines.size() && i < kDescriptionLines; ++i) {
    const auto line = util::trim_unicode_whitespace(lines[i]);
    if (!line.starts_with(key)) continue;
    auto value = util::trim_unicode_whitespace(line.substr(key.size()));
    value = strip_char(value, '"');
    value = strip_char(value, '\'');
    return std::string(value);
  }
  for (const auto raw : lines) {
    const auto line = util::trim_unicode_whitespace(raw);
    if (line.empty() || line.starts_with("---") || line.starts_with('#')) continue;
    return first_chars(line, kFallbackChars);
  }
  return std::string(kFallbackDescription);
}

std::optional<fs::path> gemini_config_dir() {
  const auto user = platform::user_home_dir();
  if (!user) return std::nullopt;
  return *user / ".gemini" / "config";
}

std::optional<fs::path> skills_repo_link_path() {
  auto dir = gemini_config_dir();
  if (!dir) return std::nullopt;
  return *dir / "skills_repo.json";
}

std::optional<fs::path> skills_repo_path() {
  const auto doc = read_link_json();
  if (!doc || !doc->is_object()) return std::nullopt;
  for (const char* key : {"repo_path", "path", "root"}) {
    const auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) continue;
    fs::path folder(it->get<std::string>());
    if (!folder.empty() && is_folder(folder / "skills")) return folder;
  }
  return std::nullopt;
}

std::vector<ExternalSkillEntry> discover_external_skills(const fs::path& repo) {
  std::vector<ExternalSkillEntry> out;
  scan_skills_folder(repo / "skills", "custom-skill", "skill", out);
  std::error_code ec;
  fs::directory_iterator it(repo / "plugins", ec);
  if (!ec) {
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      scan_skills_folder(repo / "plugins" / it->path().filename() / "skills", "plugin-skill",
                         "plugin-skill", out);
    }
  }
  sort_by_name(out);
  return out;
}

std::vector<ExternalSkillEntry> discover_gemini_config_skills() {
  std::vector<ExternalSkillEntry> out;
  const auto dir = gemini_config_dir();
  if (!dir) return out;
  scan_skills_folder(*dir / "skills", "gemini-config", "skill", out);
  sort_by_name(out);
  return out;
}

SkillsRepoConfig load_skills_repo_config() {
  SkillsRepoConfig config;
  const auto doc = read_link_json();
  if (!doc || !doc->is_object()) return config;
  for (const char* key : {"repo_path", "path", "root"}) {
    const auto it = doc->find(key);
    if (it == doc->end()) continue;
    if (it->is_string()) config.repo_path = it->get<std::string>();
    break;
  }
  if (auto it = doc->find("remote_url"); it != doc->end() && it->is_string()) {
    config.remote_url = it->get<std::string>();
  }
  if (auto it = doc->find("last_synced"); it != doc->end() && it->is_string()) {
    config.last_synced = it->get<std::string>();
  }
  return config;
}

std::string sync_script_name(const fs::path& repo) {
  std::error_code ec;
  // Only a regular file directly in the repository counts; a link is not followed out of it.
  const auto status = fs::symlink_status(repo / "sync.sh", ec);
  return !ec && fs::is_regular_file(status) ? "sync.sh" : "sync.ps1";
}

Result<SkillsRepoSyncReport> sync_external_skills(bool execute_script) {
  SkillsRepoSyncReport report;
  const auto repo = skills_repo_path();
  if (!repo) {
    report.sync_output_summary = std::string(kSkillsRepoNotFound);
    return report;
  }
  report.found = true;
  report.repo_path = path_text(*repo);
  for (const auto& e : discover_external_skills(*repo)) {
    if (e.kind == "custom-skill") ++report.skills_indexed;
    if (e.kind == "plugin-skill") ++report.plugins_indexed;
  }
  if (!execute_script) {
    report.sync_output_summary = "Indexed " + std::to_string(report.skills_indexed) +
                                 " custom skills + " + std::to_string(report.plugins_indexed) +
                                 " plugin skills.";
    return report;
  }
  const bool shell_script = sync_script_name(*repo) == "sync.sh";
  auto request =
      shell_script
          ? script_request({"sh", "sync.sh", "sync"}, *repo)
          : script_request({"pwsh", "-NoProfile", "-File", "sync.ps1", "-Action", "sync"}, *repo);
  auto ran = platform::run_process(request);
  if (!ran) {
    if (!shell_script && platform::is_program_not_found(ran.error())) {
      return fail(CoreError::config("Failed to run sync.ps1: no sync.sh and no pwsh"));
    }
    return fail(CoreError::config("Failed to run sync.ps1: " + ran.error().text()));
  }
  report.sync_script_executed = !ran->timed_out && ran->exit_code == 0;
  report.sync_output_summary = summarise_output(ran->stdout_text);
  return report;
}

}  // namespace zorv::skills_engine
