#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "error/core_error.hpp"

namespace zorv::skills_engine {

// The skill catalog: the skill folders (each holding a SKILL.md) of one catalog folder,
// which the MCP server serves (its encodings are the server's) and the catalog sync reads.
//
// A resource's `name` is its path relative to the catalog folder ("<skill>/refs/a.md").
// URIs are "skill://" and that relative path percent-encoded except for letters, digits and
// "-._~/"; a directory's URI has no trailing "/" (a request may add one).
//
// Scan rules:
// - Each sub-folder of the catalog folder is a candidate skill; it is accepted when its
//   SKILL.md opens with a closed front-matter block giving `name` and `description`, and the
//   name, after NFKC, is 1-64 lower-case letters, digits and single internal hyphens and
//   equals the folder's name (also after NFKC). Anything else is left out with a warning.
// - Entries whose name starts with "." (.git, .snapshots, editor files) are not listed.
// - A symbolic link is followed only when its resolved target stays inside the catalog
//   folder; the snapshot keeps the resolved path. Links leaving the folder are not listed.
// - Only regular files are listed (no sockets, pipes or devices).
// - Limits: kMaxSkillFiles files per skill (later ones in walk order are not listed),
//   folders deeper than kMaxSkillDepth below the skill folder are not walked, and files over
//   kMaxSkillFileBytes are not listed (a SKILL.md over it leaves the skill out): each is
//   hashed on every rescan and served whole.
// Reads serve only URIs of the current snapshot; a URI is never turned into a path. The
// file is reopened without following a final link and its real location is checked to be
// still inside the catalog folder, so an entry replaced by a link after the scan is refused.
inline constexpr std::size_t kMaxSkillFiles = 256;
inline constexpr std::size_t kMaxSkillDepth = 8;
inline constexpr std::uint64_t kMaxSkillFileBytes = 8ULL * 1024 * 1024;
inline constexpr std::size_t kMaxSkillNameChars = 64;

struct SkillResource {
  std::string uri;
  std::string name;    // relative to the catalog folder
  std::string digest;  // "sha256:" and 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
  std::string mime_type;
  std::filesystem::path path;  // resolved location at scan time; never sent

  friend bool operator==(const SkillResource&, const SkillResource&) = default;
};

struct CatalogSkill {
  std::string uri;  // "skill://<folder>/SKILL.md"
  std::string name;
  std::string description;
  std::optional<std::vector<SkillResource>> resources;  // SKILL.md first

  friend bool operator==(const CatalogSkill&, const CatalogSkill&) = default;
};

// One folder of a skill as the scan found it: its URI and what lies directly in it.
struct SkillDirectory {
  std::string uri;
  std::string name;                         // relative to the catalog folder
  std::vector<std::size_t> subdirectories;  // indexes into the skill's directories
  std::vector<std::size_t> files;           // indexes into the skill's resources

  friend bool operator==(const SkillDirectory&, const SkillDirectory&) = default;
};

struct SkillCatalogSnapshot {
  std::vector<CatalogSkill> skills;  // by folder name, byte order
  // Per skill (same index), its folders, the skill folder first.
  std::vector<std::vector<SkillDirectory>> directories;

  friend bool operator==(const SkillCatalogSnapshot&, const SkillCatalogSnapshot&) = default;
};

// A listed file as it was when it was hashed: what `stat` reports of it and its digest. A
// rescan reuses the digest while the stat fields are unchanged, so an unchanged folder is not
// read again.
struct SkillFileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::string digest;
};
// By resolved path.
using SkillFileStamps = std::map<std::filesystem::path, SkillFileStamp>;

class SkillCatalog {
 public:
  SkillCatalog(std::filesystem::path root, std::filesystem::path canonical_root,
               SkillCatalogSnapshot snapshot, std::vector<std::string> warnings = {},
               SkillFileStamps stamps = {});

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] const std::filesystem::path& canonical_root() const { return canonical_root_; }
  // The current snapshot; it stays whole however long the caller keeps it.
  [[nodiscard]] std::shared_ptr<const SkillCatalogSnapshot> snapshot() const;

  // Rescans (one rescan at a time; the scan runs outside the list's lock) and swaps the new
  // snapshot in when it differs. True when it changed; on error the old snapshot stays.
  Result<bool> reload();

 private:
  std::filesystem::path root_;
  std::filesystem::path canonical_root_;
  // Guards snapshot_ (reload_ guards the scan's state below); every method may be called from any
  // thread.
  mutable std::shared_mutex lock_;
  std::shared_ptr<const SkillCatalogSnapshot> snapshot_;
  std::mutex reload_;
  std::vector<std::string> warnings_;  // of the last scan; guarded by reload_
  SkillFileStamps stamps_;             // of the last scan; guarded by reload_
};

// Scans `root`; fails only when the folder itself cannot be opened or read (the text names
// the path and the system's error).
Result<std::shared_ptr<SkillCatalog>> load_skill_catalog(const std::filesystem::path& root);

Result<bool> refresh_skill_catalog(SkillCatalog& catalog);
std::vector<CatalogSkill> list_catalog_skills(const SkillCatalog& catalog);
std::vector<SkillResource> list_catalog_resources(const SkillCatalog& catalog);

// The checks a listed skill must pass: its URI ends in "/SKILL.md", the folder in the URI is
// the name, the name follows the naming rule, and its resources name its own SKILL.md, no file
// twice, no file outside its folder and only well-formed digests. The error is the reason.
std::expected<void, std::string> validate_catalog_skill(const CatalogSkill& skill);
// True when `uri` is "skill://", a skill name and "/SKILL.md".
bool is_skill_md_uri(std::string_view uri);
// True when `name`, after NFKC, is 1-64 lower-case letters, digits and single internal hyphens.
bool is_valid_catalog_skill_name(std::string_view name);

// The content of a listed file, read as the catalog serves it: a regular file inside the
// catalog folder (a final link is refused), at most kMaxSkillFileBytes. The error is the reason.
std::expected<std::string, std::string> read_catalog_file(const SkillCatalog& catalog,
                                                          const SkillResource& resource);
// True for the MIME types served as text when their content is UTF-8.
bool is_text_mime_type(std::string_view mime);

// Percent-encodes every byte except letters, digits and "-._~/".
std::string encode_skill_uri_path(std::string_view relative_path);

}  // namespace zorv::skills_engine
