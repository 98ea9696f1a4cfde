#pragma once

// The onboarding import's inputs and readers: the kinds of source, the importable folders of
// this machine, the readers of exported archives and agents' folders, and the routing of every
// imported note to a memory tier and domain.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/core_error.hpp"
#include "record_kit/record.hpp"
#include "util/json.hpp"

namespace zorv::importers {

enum class ImporterSource : std::uint8_t {
  Fresh,
  Chatgpt,
  Claude,
  Gemini,
  ClaudeCode,
  Codex,
  Vovoreroder,
  Grok,
  GenericMdJsonl,
  Skills,
};
inline constexpr std::array<std::string_view, 10> kImporterSourceNames = {
    "fresh", "chatgpt",     "claude", "gemini",           "claude-code",
    "codex", "vovoreroder", "grok",   "generic-md-jsonl", "skills"};

std::string_view importer_source_name(ImporterSource source);
// The agent id a source's notes are attributed to; empty for the fresh start.
std::string_view importer_source_agent(ImporterSource source);
// A JSON string holding a text form (or a one-key object with a null value).
Result<ImporterSource> importer_source_from_json(const json::Value& value);

struct DiscoveredImportSource {
  ImporterSource source = ImporterSource::Fresh;
  std::filesystem::path path;
  std::uint64_t file_count = 0;
};
Result<std::string> discovered_import_sources_json(const std::vector<DiscoveredImportSource>& list);

struct ImportJob {
  ImporterSource source = ImporterSource::Fresh;
  std::filesystem::path path;
};

struct ImportRecord {
  std::string id;
  std::string source;
  std::string agent_id;
  std::string timestamp;
  std::string title;
  std::string content;
  std::string tier;
  std::string domain;
  std::string content_hash;
};

struct ImportedSkill {
  std::string name;
  std::string source_path;
  std::string content;
  std::string content_hash;
};

struct ImportJobResult {
  std::string display;
  std::vector<ImportRecord> notes;
  std::vector<ImportedSkill> skills;
};

using ScrubCounter = std::atomic<std::uint64_t>;
// (files done, files total) of a folder import.
using FolderProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;
// (phase text, done, total).
using ImportProgressSink =
    std::function<void(const std::string& phase, std::uint64_t done, std::uint64_t total)>;

std::vector<DiscoveredImportSource> discover_import_sources();
std::vector<DiscoveredImportSource> discover_import_sources_in(const std::filesystem::path& home);
ImporterSource detect_export_kind(const std::filesystem::path& path);
bool is_ignored_import_folder(std::string_view name);
bool is_excluded_import_path(const std::filesystem::path& root, const std::filesystem::path& path);

std::optional<ImportRecord> route_import_record(ImporterSource source, std::string_view agent,
                                                std::optional<std::string_view> timestamp,
                                                std::string_view title, std::string_view body,
                                                ScrubCounter& scrubbed);

std::string extract_text(const Json& value);
Result<std::vector<ImportRecord>> parse_claude_export_zip(const std::filesystem::path& path,
                                                          ScrubCounter& scrubbed);
Result<std::vector<ImportRecord>> parse_chatgpt_export_zip(const std::filesystem::path& path,
                                                           ScrubCounter& scrubbed);
Result<std::vector<ImportRecord>> parse_gemini_source(const std::filesystem::path& path,
                                                      ScrubCounter& scrubbed);
std::vector<ImportRecord> parse_log_file(ImporterSource source, std::string_view agent,
                                         const std::filesystem::path& path, ScrubCounter& scrubbed);
std::pair<std::vector<ImportRecord>, std::vector<ImportedSkill>> import_agent_folder(
    const std::filesystem::path& path, ImporterSource source, std::string_view agent,
    const FolderProgress& progress, ScrubCounter& scrubbed);
Result<ImportJobResult> import_from_source(const ImportJob& job, const ImportProgressSink& sink,
                                           ScrubCounter& scrubbed);

}  // namespace zorv::importers

namespace zorv::record_kit {

template <>
struct ValueTraits<importers::ImporterSource>
    : UnitEnumTraits<importers::ImporterSource, importers::kImporterSourceNames> {};

}  // namespace zorv::record_kit
