#include "skills_engine/skill_catalog.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>
#include <unicode/uchar.h>

#include "platform/file_status.hpp"
#include "util/normalize.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorv::skills_engine {

namespace fs = std::filesystem;

namespace {

// The blanks a front-matter line is trimmed of: a line feed never reaches here, and form
// feeds and vertical tabs are kept as text.
constexpr std::string_view kFrontMatterBlank = " \t\r";

constexpr std::string_view kScheme = "skill://";
constexpr std::string_view kSkillFile = "SKILL.md";
constexpr std::string_view kDigestPrefix = "sha256:";

// ---- names and URIs ------------------------------------------------------------------------

std::optional<std::string> nfkc(std::string_view text) {
  if (!util::is_valid_utf8(text)) return std::nullopt;
  return util::to_nfkc(text);
}

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

std::string skill_uri(std::string_view relative) {
  return std::string(kScheme) + encode_skill_uri_path(relative);
}

// ---- front matter ---------------------------------------------------------------------------

struct FrontMatter {
  std::string name;
  std::string description;
};

// A plain, single- or double-quoted scalar; nothing when a quote is not closed.
std::optional<std::string> scalar_value(std::string_view raw) {
  raw = util::trim_chars(raw, kFrontMatterBlank);
  if (raw.empty()) return std::string();
  if (raw.front() == '\'') {
    std::string out;
    for (std::size_t i = 1; i < raw.size(); ++i) {
      if (raw[i] != '\'') {
        out.push_back(raw[i]);
      } else if (i + 1 < raw.size() && raw[i + 1] == '\'') {
        out.push_back('\'');
        ++i;
      } else {
        return out;
      }
    }
    return std::nullopt;
  }
  if (raw.front() == '"') {
    std::string out;
    for (std::size_t i = 1; i < raw.size(); ++i) {
      const char c = raw[i];
      if (c == '"') return out;
      if (c == '\\' && i + 1 < raw.size()) {
        const char e = raw[++i];
        out.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
      } else {
        out.push_back(c);
      }
    }
    return std::nullopt;
  }
  // A comment starts at " #".
  if (const auto hash = raw.find(" #"); hash != std::string_view::npos) raw = raw.substr(0, hash);
  return std::string(util::trim_chars(raw, kFrontMatterBlank));
}

// The opening "---", a mapping of which only top-level `key: value` lines are read (quoted
// scalars and "|"/">" block scalars included), and a closing "---".
std::expected<FrontMatter, std::string> parse_front_matter(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const auto lines = util::split_lines(text, util::FinalCr::Drop);
  if (lines.empty() || util::trim_chars(lines[0], kFrontMatterBlank) != "---")
    return std::unexpected("no front matter");
  std::map<std::string, std::string, std::less<>> values;
  std::size_t i = 1;
  bool closed = false;
  while (i < lines.size()) {
    const std::string_view line = lines[i];
    if (util::trim_chars(line, kFrontMatterBlank) == "---" && !line.starts_with(' ')) {
      closed = true;
      break;
    }
    ++i;
    if (line.empty() || line.front() == ' ' || line.front() == '\t' || line.front() == '#') {
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key(util::trim_chars(line.substr(0, colon), kFrontMatterBlank));
    const std::string_view rest = util::trim_chars(line.substr(colon + 1), kFrontMatterBlank);
    if (!rest.empty() && (rest.front() == '|' || rest.front() == '>')) {
      // Block scalar: the following indented (or blank) lines.
      const bool folded = rest.front() == '>';
      std::string block;
      while (i < lines.size() &&
             (lines[i].empty() || lines[i].front() == ' ' || lines[i].front() == '\t')) {
        const std::string_view piece = util::trim_chars(lines[i], kFrontMatterBlank);
        ++i;
        if (piece.empty() && folded) continue;
        if (!block.empty()) block.push_back(folded ? ' ' : '\n');
        block.append(piece);
      }
      values[key] = std::move(block);
      continue;
    }
    auto value = scalar_value(rest);
    if (!value) return std::unexpected("unterminated quoted value of '" + key + "'");
    values[key] = std::move(*value);
  }
  if (!closed) return std::unexpected("front matter is not closed");
  const auto name = values.find("name");
  const auto description = values.find("description");
  if (name == values.end() || name->second.empty()) {
    return std::unexpected("front matter has no name");
  }
  if (description == values.end() || description->second.empty()) {
    return std::unexpected("front matter has no description");
  }
  return FrontMatter{name->second, description->second};
}

// ---- files ----------------------------------------------------------------------------------

std::string mime_type_for(const fs::path& path) {
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
      {".md", "text/markdown"},      {".markdown", "text/markdown"}, {".txt", "text/plain"},
      {".json", "application/json"}, {".yaml", "application/yaml"},  {".yml", "application/yaml"},
      {".toml", "application/toml"}, {".xml", "application/xml"},    {".csv", "text/csv"},
      {".html", "text/html"},        {".htm", "text/html"},          {".css", "text/css"},
      {".js", "text/javascript"},    {".mjs", "text/javascript"},    {".ts", "text/x-typescript"},
      {".py", "text/x-python"},      {".sh", "application/x-sh"},    {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},         {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},        {".pdf", "application/pdf"},
      {".zip", "application/zip"},
  };
  const auto it = kTypes.find(util::ascii_lower(path.extension().string()));
  return std::string(it == kTypes.end() ? "application/octet-stream" : it->second);
}

bool is_text_mime(std::string_view mime) {
  return mime.starts_with("text/") || mime == "application/json" || mime == "application/yaml" ||
         mime == "application/toml" || mime == "application/xml" || mime == "application/x-sh" ||
         mime == "image/svg+xml";
}

bool is_inside(const fs::path& canonical_root, const fs::path& path) {
  const fs::path rel = path.lexically_relative(canonical_root);
  return !rel.empty() && *rel.begin() != "..";
}

// Reads a regular file of at most `max_bytes`, refusing a final link and any file whose real
// location (as the kernel names the open file) is not inside `canonical_root`.
std::expected<std::string, std::string> read_contained(const fs::path& path,
                                                       const fs::path& canonical_root,
                                                       std::uint64_t max_bytes) {
  return platform::read_regular_file_no_follow(
      path, max_bytes, [&](const fs::path& real) { return is_inside(canonical_root, real); },
      "outside the catalog folder");
}

// ---- scan -----------------------------------------------------------------------------------

struct ScannedSkill {
  CatalogSkill skill;
  std::vector<SkillDirectory> directories;
};

// What a scan left out and why. The catalog logs each text once, not on every rescan.
using ScanWarnings = std::vector<std::string>;

// Where an entry leads: itself, or a link's target when that stays inside the catalog folder.
std::optional<fs::path> resolve_entry(const fs::path& entry, const fs::path& canonical_root,
                                      fs::file_status& status, ScanWarnings& warnings) {
  std::error_code ec;
  status = fs::symlink_status(entry, ec);
  if (ec) return std::nullopt;
  if (!fs::is_symlink(status)) return entry;
  const fs::path target = fs::canonical(entry, ec);
  if (ec || !is_inside(canonical_root, target)) {
    warnings.push_back(fmt::format("Skill catalog: link {} leads outside {}; not listed",
                                   error::lossy_path(entry), error::lossy_path(canonical_root)));
    return std::nullopt;
  }
  status = fs::status(target, ec);
  if (ec) return std::nullopt;
  return target;
}

// The entries of a folder by file name; on an error, `ec` is set and the entries read
// before it are kept.
std::vector<fs::path> sorted_entries(const fs::path& dir, std::error_code& ec) {
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  return entries;
}

// The stat fields of a file that is still a regular file at `path` (a final link is not
// followed); its digest is left empty.
std::optional<SkillFileStamp> stamp_of(const fs::path& path) {
  const auto st = platform::regular_file_stamp(path);
  if (!st) return std::nullopt;
  return SkillFileStamp{st->device, st->inode, st->size, st->mode, st->mtime_ns, st->ctime_ns, {}};
}

bool same_file_state(const SkillFileStamp& a, const SkillFileStamp& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mode == b.mode &&
         a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

// The digests of the previous scan to reuse, and those of this scan.
struct StampCache {
  const SkillFileStamps& previous;
  SkillFileStamps current;
};

class SkillWalker {
 public:
  SkillWalker(const fs::path& canonical_root, std::string folder_name, ScanWarnings& warnings,
              StampCache& stamps)
      : root_(canonical_root),
        folder_(std::move(folder_name)),
        warnings_(warnings),
        stamps_(stamps) {}

  // The files (SKILL.md first) and folders of one skill folder.
  std::expected<ScannedSkill, std::string> scan(const fs::path& resolved_folder) {
    ScannedSkill out;
    fs::file_status status;
    const auto skill_md = resolve_entry(resolved_folder / kSkillFile, root_, status, warnings_);
    if (!skill_md || !fs::is_regular_file(status)) return std::unexpected("no SKILL.md");
    auto text = read_contained(*skill_md, root_, kMaxSkillFileBytes);
    if (!text) return std::unexpected("SKILL.md cannot be read: " + text.error());
    if (!util::is_valid_utf8(*text)) return std::unexpected("SKILL.md is not UTF-8 text");
    auto front = parse_front_matter(*text);
    if (!front) return std::unexpected(front.error());
    const auto name = nfkc(front->name);
    if (!name || !is_valid_catalog_skill_name(*name)) {
      return std::unexpected("invalid skill name '" + front->name + "'");
    }
    if (nfkc(folder_) != name) {
      return std::unexpected("folder is not named like the skill '" + front->name + "'");
    }
    out.skill.uri = skill_uri(folder_ + "/" + std::string(kSkillFile));
    out.skill.name = *name;
    out.skill.description = front->description;
    resources_.push_back(file_resource(folder_ + "/" + std::string(kSkillFile), *skill_md, *text));
    visited_.insert(resolved_folder);
    walk(resolved_folder, folder_, 0);
    out.directories = std::move(directories_);
    // SKILL.md first, then by name.
    std::sort(resources_.begin() + 1, resources_.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    std::map<std::string, std::size_t, std::less<>> by_name;
    for (std::size_t d = 0; d < out.directories.size(); ++d) by_name[out.directories[d].name] = d;
    for (std::size_t f = 0; f < resources_.size(); ++f) {
      const auto slash = resources_[f].name.rfind('/');
      out.directories[by_name.at(resources_[f].name.substr(0, slash))].files.push_back(f);
    }
    out.skill.resources = std::move(resources_);
    return out;
  }

 private:
  SkillResource file_resource(const std::string& relative, const fs::path& resolved,
                              std::string_view content) const {
    return SkillResource{skill_uri(relative),
                         relative,
                         std::string(kDigestPrefix) + util::sha256_hex(content),
                         content.size(),
                         mime_type_for(relative),
                         resolved};
  }

  std::size_t walk(const fs::path& resolved_dir, const std::string& relative, std::size_t depth) {
    const std::size_t index = directories_.size();
    directories_.push_back(SkillDirectory{skill_uri(relative), relative, {}, {}});
    std::error_code ec;
    const std::vector<fs::path> entries = sorted_entries(resolved_dir, ec);
    if (ec) {
      warnings_.push_back(fmt::format("Skill catalog: cannot list {}: {}",
                                      error::lossy_path(resolved_dir), ec.message()));
    }
    for (const auto& entry : entries) {
      const std::string name = entry.filename().string();
      if (name.starts_with('.')) continue;
      if (depth == 0 && name == kSkillFile) continue;
      fs::file_status status;
      const auto resolved = resolve_entry(entry, root_, status, warnings_);
      if (!resolved) continue;
      const std::string child = relative + "/" + name;
      if (fs::is_directory(status)) {
        // A folder reached twice (through a link) is walked once, so links cannot loop.
        if (depth + 1 > kMaxSkillDepth || !visited_.insert(*resolved).second) continue;
        const std::size_t sub = walk(*resolved, child, depth + 1);
        directories_[index].subdirectories.push_back(sub);
        continue;
      }
      if (!fs::is_regular_file(status)) continue;
      if (resources_.size() >= kMaxSkillFiles) {
        warnings_.push_back(fmt::format(
            "Skill catalog: {} not listed, a skill lists at most {} files", child, kMaxSkillFiles));
        continue;
      }
      // Taken before the read: a write after it changes the stamp, so the next scan reads again.
      auto stamp = stamp_of(*resolved);
      if (stamp) {
        const auto previous = stamps_.previous.find(*resolved);
        if (previous != stamps_.previous.end() && same_file_state(previous->second, *stamp)) {
          resources_.push_back(SkillResource{skill_uri(child), child, previous->second.digest,
                                             stamp->size, mime_type_for(child), *resolved});
          stamps_.current.emplace(*resolved, previous->second);
          continue;
        }
      }
      auto content = read_contained(*resolved, root_, kMaxSkillFileBytes);
      if (!content) {
        warnings_.push_back(
            fmt::format("Skill catalog: {} not listed: {}", child, content.error()));
        continue;
      }
      resources_.push_back(file_resource(child, *resolved, *content));
      if (stamp && stamp->size == content->size()) {
        stamp->digest = resources_.back().digest;
        stamps_.current.emplace(*resolved, std::move(*stamp));
      }
    }
    return index;
  }

  const fs::path& root_;
  std::string folder_;
  std::vector<SkillResource> resources_;
  std::vector<SkillDirectory> directories_;
  std::set<fs::path> visited_;
  ScanWarnings& warnings_;
  StampCache& stamps_;
};

Result<SkillCatalogSnapshot> scan_catalog(const fs::path& root, const fs::path& canonical_root,
                                          ScanWarnings& warnings, StampCache& stamps) {
  std::error_code ec;
  const std::vector<fs::path> entries = sorted_entries(root, ec);
  if (ec) return fail(CoreError::io(ec, root));
  SkillCatalogSnapshot snapshot;
  for (const auto& entry : entries) {
    const std::string name = entry.filename().string();
    if (name.starts_with('.')) continue;
    fs::file_status status;
    const auto resolved = resolve_entry(entry, canonical_root, status, warnings);
    if (!resolved) continue;
    if (!fs::is_directory(status)) {
      if (name == kSkillFile) {
        warnings.push_back(
            fmt::format("Skill catalog: {} lies directly in {}; a skill needs its own folder", name,
                        error::lossy_path(root)));
      }
      continue;
    }
    auto scanned = SkillWalker(canonical_root, name, warnings, stamps).scan(*resolved);
    if (!scanned) {
      warnings.push_back(
          fmt::format("Skill catalog: folder '{}' skipped: {}", name, scanned.error()));
      continue;
    }
    snapshot.skills.push_back(std::move(scanned->skill));
    snapshot.directories.push_back(std::move(scanned->directories));
  }
  return snapshot;
}

void log_new_warnings(const ScanWarnings& now, const ScanWarnings& before) {
  for (const auto& w : now) {
    if (std::find(before.begin(), before.end(), w) == before.end()) spdlog::warn("{}", w);
  }
}

}  // namespace

std::string encode_skill_uri_path(std::string_view relative_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : relative_path) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

bool is_valid_catalog_skill_name(std::string_view name) {
  const auto normalized = nfkc(name);
  if (!normalized || normalized->empty()) return false;
  std::size_t chars = 0;
  char32_t previous = 0;
  for (std::size_t pos = 0; pos < normalized->size();) {
    const auto c = util::decode_utf8(*normalized, pos);
    pos += c.len;
    ++chars;
    if (c.cp == U'-') {
      if (chars == 1 || previous == U'-') return false;
    } else if (!u_islower(static_cast<UChar32>(c.cp)) && !u_isdigit(static_cast<UChar32>(c.cp))) {
      return false;
    }
    previous = c.cp;
  }
  return chars <= kMaxSkillNameChars && previous != U'-';
}

bool is_skill_md_uri(std::string_view uri) {
  const std::string suffix = "/" + std::string(kSkillFile);
  if (!uri.starts_with(kScheme) || !uri.ends_with(suffix)) return false;
  if (uri.size() < kScheme.size() + suffix.size()) return false;
  const std::string_view middle =
      uri.substr(kScheme.size(), uri.size() - kScheme.size() - suffix.size());
  return !middle.empty() && !middle.ends_with('/');
}

std::expected<void, std::string> validate_catalog_skill(const CatalogSkill& skill) {
  const std::string suffix = "/" + std::string(kSkillFile);
  if (!skill.uri.ends_with(suffix)) {
    return std::unexpected("skill uri " + skill.uri + " does not end in /SKILL.md");
  }
  if (!is_skill_md_uri(skill.uri))
    return std::unexpected("skill uri " + skill.uri + " names no skill");
  const std::string folder_uri = skill.uri.substr(0, skill.uri.size() - suffix.size());
  const std::string folder_part = folder_uri.substr(kScheme.size());
  const auto folder = util::percent_decode(folder_part);
  if (!folder || folder_part.find('/') != std::string::npos || nfkc(*folder) != nfkc(skill.name)) {
    return std::unexpected("skill uri " + skill.uri + " does not name the folder of skill " +
                           skill.name);
  }
  if (!is_valid_catalog_skill_name(skill.name)) {
    return std::unexpected("invalid skill name " + skill.name);
  }
  if (!skill.resources) return {};
  std::set<std::string, std::less<>> seen;
  bool has_skill_md = false;
  const std::string prefix = folder_uri + "/";
  for (const auto& resource : *skill.resources) {
    if (!seen.insert(resource.uri).second) {
      return std::unexpected("resource " + resource.uri + " is listed twice");
    }
    has_skill_md = has_skill_md || resource.uri == skill.uri;
    // Inside the folder: below its URI, with no empty, "." or ".." segment (also encoded).
    bool inside = resource.uri.starts_with(prefix) && resource.uri.size() > prefix.size();
    if (inside) {
      const auto decoded =
          util::percent_decode(std::string_view(resource.uri).substr(prefix.size()));
      inside = decoded.has_value();
      for (std::size_t start = 0; inside && start <= decoded->size();) {
        const auto end = std::min(decoded->find('/', start), decoded->size());
        const std::string_view segment = std::string_view(*decoded).substr(start, end - start);
        inside = !segment.empty() && segment != "." && segment != "..";
        start = end + 1;
      }
    }
    if (!inside) {
      return std::unexpected("resource " + resource.uri + " lies outside the skill's folder");
    }
    const std::string_view digest = resource.digest;
    const bool hex =
        digest.size() == kDigestPrefix.size() + 64 && digest.starts_with(kDigestPrefix) &&
        std::all_of(digest.begin() + kDigestPrefix.size(), digest.end(),
                    [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (!hex) {
      return std::unexpected("resource " + resource.uri + " has a malformed digest " +
                             resource.digest);
    }
  }
  if (!has_skill_md) return std::unexpected("resources of " + skill.uri + " omit its SKILL.md");
  return {};
}

SkillCatalog::SkillCatalog(fs::path root, fs::path canonical_root, SkillCatalogSnapshot snapshot,
                           std::vector<std::string> warnings, SkillFileStamps stamps)
    : root_(std::move(root)),
      canonical_root_(std::move(canonical_root)),
      snapshot_(std::make_shared<const SkillCatalogSnapshot>(std::move(snapshot))),
      warnings_(std::move(warnings)),
      stamps_(std::move(stamps)) {}

std::shared_ptr<const SkillCatalogSnapshot> SkillCatalog::snapshot() const {
  std::shared_lock lock(lock_);
  return snapshot_;
}

Result<bool> SkillCatalog::reload() {
  std::lock_guard one_at_a_time(reload_);
  ScanWarnings warnings;
  StampCache stamps{stamps_, {}};
  auto scanned = scan_catalog(root_, canonical_root_, warnings, stamps);
  if (!scanned) return fail(scanned.error());
  log_new_warnings(warnings, warnings_);
  warnings_ = std::move(warnings);
  stamps_ = std::move(stamps.current);
  if (*scanned == *snapshot()) return false;
  auto fresh = std::make_shared<const SkillCatalogSnapshot>(std::move(*scanned));
  std::unique_lock lock(lock_);
  snapshot_ = std::move(fresh);
  return true;
}

Result<std::shared_ptr<SkillCatalog>> load_skill_catalog(const fs::path& root) {
  std::error_code ec;
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail(CoreError::io(ec, root));
  ScanWarnings warnings;
  const SkillFileStamps none;
  StampCache stamps{none, {}};
  auto snapshot = scan_catalog(root, canonical_root, warnings, stamps);
  if (!snapshot) return fail(snapshot.error());
  log_new_warnings(warnings, {});
  return std::make_shared<SkillCatalog>(root, std::move(canonical_root), std::move(*snapshot),
                                        std::move(warnings), std::move(stamps.current));
}

Result<bool> refresh_skill_catalog(SkillCatalog& catalog) {
  return catalog.reload();
}

std::vector<CatalogSkill> list_catalog_skills(const SkillCatalog& catalog) {
  return catalog.snapshot()->skills;
}

std::vector<SkillResource> list_catalog_resources(const SkillCatalog& catalog) {
  std::vector<SkillResource> out;
  const auto snapshot = catalog.snapshot();
  for (const auto& skill : snapshot->skills) {
    if (skill.resources) out.insert(out.end(), skill.resources->begin(), skill.resources->end());
  }
  return out;
}

std::expected<std::string, std::string> read_catalog_file(const SkillCatalog& catalog,
                                                          const SkillResource& resource) {
  return read_contained(resource.path, catalog.canonical_root(), kMaxSkillFileBytes);
}

bool is_text_mime_type(std::string_view mime) {
  return is_text_mime(mime);
}

}  // namespace zorv::skills_engine
