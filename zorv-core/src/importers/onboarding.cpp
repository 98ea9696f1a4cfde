/*
 * Moves imported notes and skills through one Markdown staging file and, once the user has
 * decided, into the memory files. Jobs are parsed in parallel, merged in job order, deduplicated
 * by content hash and appended as items: a header line, a marker line of `key: value` pairs and an
 * escaped body. The approving methods parse that text back, unescape and clean the chosen items,
 * write them to their targets and then rewrite the staging file without them. Staging and
 * approving both hold the staging file's home lock from reading it to replacing it, and take a
 * target's lock only inside it.
 */
#include "importers/onboarding.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "compute/compute_pool.hpp"
#include "compute/runtime_budget.hpp"
#include "core/contained_path.hpp"
#include "core/home_file_lock.hpp"
#include "core/ids.hpp"
#include "core/isolation_marker.hpp"
#include "importers/text_helpers.hpp"
#include "importers/transcripts.hpp"
#include "platform/confined_file.hpp"
#include "redact/sanitize.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorv::importers {

namespace fs = std::filesystem;

namespace {

// 18 bytes long, the same number that stage_import_records tests before it cuts the prefix off.
// The format strings of note_item and skill_item and the output of rewrite_staging_file must go on
// starting with exactly this text, or items already staged are no longer recognised as duplicates.
constexpr std::string_view kMarkerPrefix = "<!-- zorv-sha256: ";
// Limits the staged body only. The hash in the marker is the record's own `content_hash` and is
// not taken from the shortened text.
constexpr std::size_t kNoteBodyChars = 600;
constexpr std::size_t kSkillBodyLines = 25;
// The domains that have a file of their own. The value comes from the staging text and becomes a
// folder name in write_note, so a domain outside this list adds no second copy: the note then goes
// to its tier file alone.
constexpr std::array<std::string_view, 4> kDomains = {"engineering", "research", "projects",
                                                      "personal"};

// Secrets and personal data go first, then a second pass for secrets runs over the result.
// Boundary escaping comes last, so that it works on the final wording. Staged bodies must be
// unescaped before they are passed in.
std::string clean_for_memory(std::string_view text) {
  return redact::escape_untrusted_boundaries(
      redact::redact_secrets(redact::redact_secrets_and_pii(text)));
}

// Reads a UTF-8 text file; nothing when it does not exist.
// `shown` names the file in messages (default: `path`).
Result<std::optional<std::string>> read_optional_text(const fs::path& path,
                                                      const fs::path& shown = {}) {
  const fs::path& named = shown.empty() ? path : shown;
  std::error_code ec;
  // The status is taken without following a link, so a link whose target is gone still counts as
  // present and goes on to the read instead of being reported as a missing file.
  if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<std::string>{};
  auto text = util::read_file(path);
  if (!text) return fail(text.error());
  if (!util::is_valid_utf8(*text)) {
    return fail(CoreError::io("stream did not contain valid UTF-8: " + named.string()));
  }
  return std::optional<std::string>(std::move(*text));
}

// Appends one entry to a memory file, creating it with `title` when missing; the file is
// rewritten whole under its home file lock.
Status append_entry(const fs::path& path, std::string_view title, bool end_line_first,
                    std::string_view header, std::string_view body) {
  // Held from the read to the write. With the lock around the write alone, two appends could start
  // from the same old text and the later one would drop the entry of the earlier.
  std::lock_guard lock(core::home_file_lock(path));
  auto current = read_optional_text(path);
  if (!current) return fail(current.error());
  // The title is used only when there is no file; a file that exists but is empty gets the entry
  // without a title.
  std::string text = *current ? std::move(**current) : std::string(title);
  // Decides whether a blank line parts the entry from an unfinished last line. Old text `a`
  // becomes `a`, blank line, header with the flag set; without it the header stands directly on
  // the line after `a`.
  if (end_line_first && !text.ends_with('\n')) text += '\n';
  text += fmt::format("\n{}\n{}\n", header, body);
  if (auto made = util::create_dirs(path.parent_path()); !made) return fail(made.error());
  return util::write_file_atomic(path, text);
}

// The same for `<project>/<relative>`, a file of the user's project: read through its folder
// held open (reached without following a link) and replaced through the confined writer, so
// that no folder swapped for a link takes the entry, or the file's old text, out of the
// project. A link at the file itself is refused.
Status append_project_entry(const fs::path& project, const fs::path& relative,
                            std::string_view title, std::string_view header,
                            std::string_view body) {
  // For messages only: `held` below is a path through the open folder and would mean little to the
  // user.
  const fs::path shown = project / relative;
  auto folder = platform::ConfinedFolder::open(project, relative.parent_path(), true);
  if (!folder) return fail(folder.error());
  // The folder held open is the lock: a lock file made by path could itself land outside.
  if (auto locked = folder->lock(); !locked) return fail(locked.error());
  const fs::path held = folder->entry(relative.filename().native());
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(held, ec))) {
    return fail(CoreError::config(fmt::format(
        "Refusing to write through the link or non-regular file '{}'", error::lossy_path(shown))));
  }
  auto current = read_optional_text(held, shown);
  if (!current) return fail(current.error());
  std::string text = *current ? std::move(**current) : std::string(title);
  if (!text.ends_with('\n')) text += '\n';
  text += fmt::format("\n{}\n{}\n", header, body);
  return platform::write_file_confined_path(project, relative, text);
}

// Backslashes are skipped so that a line which already came with some is escaped as well. `\##
// [x]` is staged as `\\## [x]` and returns with its own single backslash; if only bare lines were
// escaped, unescaping would take away a backslash that belongs to the text.
bool needs_escape(std::string_view line) {
  while (line.starts_with('\\')) line.remove_prefix(1);
  return line.starts_with("## [") || line.starts_with("<!--");
}

// Calls `f` once per line and puts the newlines back itself, so the number of lines never changes.
// `a\n` is passed as `a` and an empty line and comes out as `a\n` again; an empty body gives one
// call with an empty line. A `\r` stays part of its line.
template <class F>
std::string map_lines(std::string_view body, F f) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto eol = body.find('\n', pos);
    const auto line = body.substr(pos, eol == std::string_view::npos ? eol : eol - pos);
    f(out, line);
    if (eol == std::string_view::npos) break;
    out += '\n';
    pos = eol + 1;
  }
  return out;
}

// Formats a note as parse_staging_items reads it back: the keys written here are the names that
// meta_or is asked for later. The content is shortened before it is escaped, so added backslashes
// neither use up the limit nor get cut off.
std::string note_item(const ImportRecord& n) {
  return fmt::format(
      "## [{}] {}\n<!-- zorv-sha256: {} | tier: {} | domain: {} | agent: {} | ts: {} -->\n{}\n\n",
      n.source, n.title, n.content_hash, n.tier, n.domain, n.agent_id, n.timestamp,
      escape_staged_body(util::utf8_prefix(n.content, kNoteBodyChars)));
}

// Stages only the first lines of a skill, and approval writes the skill from this staged text, so
// later lines do not reach `SKILL.md`.
std::string skill_item(const ImportedSkill& s) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  const std::string_view content = s.content;
  // `pos` may equal the size: content ending in a newline has one more, empty line. `a\n` gives
  // `a` and an empty line, and the npos test then ends the loop.
  while (lines.size() < kSkillBodyLines && pos <= content.size()) {
    auto eol = content.find('\n', pos);
    auto line = content.substr(pos, eol == std::string_view::npos ? eol : eol - pos);
    // Only a line that ended in `\r\n` loses its `\r`; a last line without a newline is kept as it
    // is.
    if (eol != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
  }
  std::string body;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) body += '\n';
    body += lines[i];
  }
  return fmt::format(
      "## [skill] {}\n<!-- zorv-sha256: {} | tier: skill | domain: engineering | skill_name: {} "
      "-->\n{}\n\n",
      s.name, s.content_hash, s.name, escape_staged_body(body));
}

// The fallback stands in for a missing key only. A key that is present with an empty value returns
// the empty string.
std::string meta_or(const StagedItem& item, const std::string& key, std::string fallback) {
  auto it = item.meta.find(key);
  return it == item.meta.end() ? std::move(fallback) : it->second;
}

// Offset 4 is the first character after `## [`, so `## [chat] Plan` gives `chat` and `Plan`, split
// at the first closing bracket. Without a closing bracket the source becomes `imported` and the
// title is the header minus its leading `#` signs: `## [chat` gives the title `[chat`.
std::pair<std::string, std::string> source_and_title(std::string_view header) {
  if (header.size() > 4) {
    if (auto close = header.find(']', 4); close != std::string_view::npos) {
      return {std::string(trim(header.substr(4, close - 4))),
              std::string(trim(header.substr(close + 1)))};
    }
  }
  auto rest = header;
  while (rest.starts_with('#')) rest.remove_prefix(1);
  return {"imported", std::string(trim(rest))};
}

// `exists` tells a missing staging file from one without items; the approving methods return an
// empty report for the first and do not create the file.
struct StagingRead {
  std::vector<StagedItem> items;
  bool exists = false;
};

// Takes no lock. A caller that goes on to rewrite the file must already hold the staging lock, as
// approve_all_staged and resolve_staging_item do.
Result<StagingRead> read_staging(const core::HomeLayout& home) {
  auto text = read_optional_text(staging_file_path(home));
  if (!text) return fail(text.error());
  StagingRead out;
  if (*text) {
    out.exists = true;
    out.items = parse_staging_items(**text);
  }
  return out;
}

// Sorting is needed for more than order, since std::unique drops only neighbouring duplicates. Two
// approved notes of one tier put the same tier file in the list twice.
std::vector<std::string> sorted_unique(std::vector<std::string> paths) {
  std::ranges::sort(paths);
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

// The name is read from the staging text, so it is validated before it becomes a folder name, and
// the joined path is then resolved against the skills folder. A skill already stored under that
// name is replaced, not appended to.
Result<fs::path> write_skill(const core::HomeLayout& home, const StagedItem& item) {
  const auto name = meta_or(item, "skill_name", "imported-skill");
  if (auto valid = core::validate_skill_name(name); !valid) return fail(valid.error());
  if (auto made = util::create_dirs(home.skills_dir()); !made) return fail(made.error());
  auto path = core::resolve_contained_path(home.skills_dir(), fs::path(name) / "SKILL.md");
  if (!path) return fail(path.error());
  if (auto made = util::create_dirs(path->parent_path()); !made) return fail(made.error());
  const auto content = clean_for_memory(unescape_staged_body(item.body));
  // Content that opens with `---` is taken to bring its own front matter and is kept; otherwise a
  // header is built from the name, which also becomes the heading.
  const auto text =
      content.starts_with("---")
          ? content + "\n"
          : fmt::format(
                "---\nname: {0}\ndescription: Imported skill from staging review\n---\n\n"
                "# {0}\n\n{1}\n",
                name, content);
  std::lock_guard lock(core::home_file_lock(*path));
  if (auto written = util::write_file_atomic(*path, text); !written) return fail(written.error());
  return *path;
}

// Writes a note to its tier file and, for a known domain, its domain file. Returns the paths
// written; the tier file comes first, so a note whose tier file was written counts as approved.
Status write_note(const core::HomeLayout& home, const StagedItem& item,
                  std::vector<std::string>& written, bool& landed) {
  const auto tier = meta_or(item, "tier", "");
  // A missing or unknown tier falls through to `decisions.md`, the same default that
  // list_memory_inbox_items shows.
  const std::string file = tier == "reflexes"  ? "reflexes.md"
                           : tier == "bridges" ? "bridges.md"
                                               : "decisions.md";
  auto tier_path = core::resolve_contained_path(home.memory_dir(), file);
  if (!tier_path) return fail(tier_path.error());
  const auto header = clean_for_memory(item.header);
  const auto body = clean_for_memory(unescape_staged_body(item.body));
  // The file name itself serves as the title, so a new tier file begins with, for example, `#
  // bridges.md`.
  if (auto done = append_entry(*tier_path, fmt::format("# {}\n\n", file), true, header, body);
      !done) {
    return fail(done.error());
  }
  // Set before the domain file is tried. If that one fails, the caller gets the error but still
  // takes the item out of staging, so a retry adds no second copy to the tier file.
  landed = true;
  written.push_back(tier_path->string());
  const auto domain = meta_or(item, "domain", "");
  if (std::ranges::find(kDomains, domain) == kDomains.end()) return {};
  auto domain_path =
      core::resolve_contained_path(home.domains_dir(), fs::path(domain) / "imported.md");
  if (!domain_path) return fail(domain_path.error());
  if (auto done = append_entry(*domain_path, fmt::format("# {} Imported Notes\n\n", domain), false,
                               header, body);
      !done) {
    return fail(done.error());
  }
  written.push_back(domain_path->string());
  return {};
}

}  // namespace

json::Value import_progress_to_json(const ImportProgress& p) {
  return record_kit::write_record_ordered(p);
}

json::Value import_run_report_to_json(const ImportRunReport& r) {
  return record_kit::write_record_ordered(r);
}

// Also the key of the staging lock: every reader and writer here must build the path through this
// method, or they would lock different files.
fs::path staging_file_path(const core::HomeLayout& home) {
  return home.memory_dir() / "staging_review.md";
}

std::string escape_staged_body(std::string_view body) {
  return map_lines(body, [](std::string& out, std::string_view line) {
    if (needs_escape(line)) out += '\\';
    out += line;
  });
}

std::string unescape_staged_body(std::string_view body) {
  return map_lines(body, [](std::string& out, std::string_view line) {
    // Both tests are needed. `\alpha` starts with a backslash but was never escaped and must stay
    // whole, while `\## [x]` loses exactly one.
    if (line.starts_with('\\') && needs_escape(line)) line.remove_prefix(1);
    out += line;
  });
}

Result<ImportRunReport> run_onboarding_import(const core::HomeLayout& home, ImporterSource source,
                                              const std::vector<fs::path>& paths) {
  // A fresh start ignores `paths`: it prepares the home folders and reports where staging would
  // be, with all counts at zero.
  if (source != ImporterSource::Fresh) {
    std::vector<ImportJob> jobs;
    for (const auto& p : paths) jobs.push_back({source, p});
    return run_import_jobs(home, jobs, nullptr);
  }
  if (auto made = core::init_home_layout(home); !made) return fail(made.error());
  ImportRunReport r;
  r.fresh = true;
  r.sources_processed = {"fresh"};
  r.staging_path = path_text(staging_file_path(home));
  return r;
}

// Parses all jobs before anything is staged, so one failing job means that no item of the run
// reaches the staging file. The jobs run on the shared pool and pass the same sink along, so
// `progress` must cope with calls from other threads, possibly at the same time.
Result<ImportRunReport> run_import_jobs(
    const core::HomeLayout& home, const std::vector<ImportJob>& jobs,
    const std::function<void(const ImportProgress&)>& progress) {
  if (auto made = core::init_home_layout(home); !made) return fail(made.error());
  const std::uint64_t threads = compute::compute_worker_threads();
  const auto report = [&](std::uint64_t done, std::uint64_t total, std::string phase) {
    if (progress) progress(ImportProgress{done, total, threads, std::move(phase)});
  };
  report(0, jobs.size(), "Scanning & parsing in parallel...");
  ScrubCounter scrubbed{0};
  const ImportProgressSink sink = [&](const std::string& phase, std::uint64_t d, std::uint64_t t) {
    report(d, t, phase);
  };
  // One slot per job: each task writes only its own, so no lock is needed, and the results stay in
  // job order whichever job finishes first.
  std::vector<std::optional<Result<ImportJobResult>>> results(jobs.size());
  // The loops below dereference each slot without asking whether it is filled, so they rely on
  // this call returning only after every index has run.
  compute::compute_pool()->parallel_for(jobs.size(), [&](std::size_t i) {
    results[i] = import_from_source(jobs[i], progress ? sink : ImportProgressSink{}, scrubbed);
  });
  std::vector<std::string> sources;
  std::vector<ImportRecord> notes;
  std::vector<ImportedSkill> skills;
  // Errors are looked for before anything is moved out. With several failures, the one earliest in
  // the job list is returned.
  for (auto& r : results) {
    if (!*r) return fail(r->error());
  }
  // Merging in job order decides which copy survives: when two jobs bring the same content, the
  // note of the earlier job is kept.
  for (auto& r : results) {
    auto& job = **r;
    sources.push_back(std::move(job.display));
    for (auto& n : job.notes) notes.push_back(std::move(n));
    for (auto& s : job.skills) skills.push_back(std::move(s));
  }
  report(jobs.size(), jobs.size(), "Deduplicating & staging memories...");
  return stage_import_records(home, std::move(sources), std::move(notes), std::move(skills),
                              scrubbed.load());
}

// Appends what is new to the staging text and replaces the file whole. Only items still in that
// file count as already seen; the hash of an approved or skipped item has left it, so it no longer
// holds back the same content.
Result<ImportRunReport> stage_import_records(const core::HomeLayout& home,
                                             std::vector<std::string> sources_processed,
                                             std::vector<ImportRecord> notes,
                                             std::vector<ImportedSkill> skills,
                                             std::uint64_t secrets_scrubbed) {
  const auto path = staging_file_path(home);
  std::lock_guard lock(core::home_file_lock(path));
  auto current = read_optional_text(path);
  if (!current) return fail(current.error());
  const std::string text = *current ? std::move(**current) : std::string(kStagingTitle);

  std::unordered_set<std::string> hashes;
  // The marker alone is read here, not the whole item: `<!-- zorv-sha256: ab12 | tier: bridges`
  // gives `ab12`. An imported body line that looks like a marker does not match, because it was
  // staged with a leading backslash.
  for (const auto line : split_lines(text)) {
    if (line.size() < 18 || !line.starts_with(kMarkerPrefix)) continue;
    auto rest = line.substr(kMarkerPrefix.size());
    hashes.insert(std::string(trim(rest.substr(0, rest.find('|')))));
  }
  // Counts notes before deduplication; skills are not part of it.
  const std::uint64_t raw = notes.size();
  std::vector<ImportRecord> kept;
  for (auto& n : notes) {
    // The set holds the staged hashes and grows with each note, so one test catches repeats of
    // older items and repeats within this run.
    if (hashes.insert(n.content_hash).second) kept.push_back(std::move(n));
  }
  // Runs after deduplication, so the first copy in input order wins, not the one with the smallest
  // timestamp. Being stable, it leaves notes with equal timestamps in job order.
  std::ranges::stable_sort(kept, {}, &ImportRecord::timestamp);
  std::vector<ImportedSkill> kept_skills;
  std::unordered_set<std::string> skill_names;
  for (auto& s : skills) {
    // Skills share the hash set with notes, so a skill whose hash a note already has is dropped.
    if (!hashes.insert(s.content_hash).second) continue;
    // Two skills of one name would be written to the same `SKILL.md`, so the first one wins even
    // if the contents differ. Names are compared within this run only.
    if (!skill_names.insert(s.name).second) continue;
    kept_skills.push_back(std::move(s));
  }
  std::string addition;
  // The first header must start on a line of its own, or the parser would not see it. A new file
  // needs nothing here, as its title already ends in a newline.
  if (text.empty() || !text.ends_with('\n')) addition += '\n';
  for (const auto& n : kept) addition += note_item(n);
  for (const auto& s : kept_skills) addition += skill_item(s);
  // With nothing new and the old text ending in a newline, no write takes place, so a staging file
  // that was missing stays missing.
  if (!addition.empty()) {
    if (auto made = util::create_dirs(path.parent_path()); !made) return fail(made.error());
    if (auto written = util::write_file_atomic(path, text + addition); !written) {
      return fail(written.error());
    }
  }
  ImportRunReport r;
  r.sources_processed = std::move(sources_processed);
  r.raw_records_parsed = raw;
  r.deduplicated_records = kept.size();
  r.secrets_scrubbed = secrets_scrubbed;
  r.skills_discovered = kept_skills.size();
  r.staged_items = r.deduplicated_records + r.skills_discovered;
  r.staging_path = path_text(path);
  return r;
}

// Reads line by line with one open item: a header closes the previous item and opens the next, a
// marker fills `meta`, and other lines join the body. Lines before the first header belong to no
// item and are dropped. Bodies are returned still escaped.
std::vector<StagedItem> parse_staging_items(std::string_view text) {
  std::vector<StagedItem> items;
  std::optional<StagedItem> current;
  std::vector<std::string_view> body;
  // Does nothing before the first header. The body is trimmed because the blank lines between
  // items were collected with it.
  const auto finish = [&] {
    if (!current) return;
    std::string joined;
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += body[i];
    }
    current->body = std::string(trim(joined));
    items.push_back(std::move(*current));
    current.reset();
    body.clear();
  };
  for (const auto line : split_lines(text)) {
    if (line.size() > 3 && line.starts_with("## [")) {
      finish();
      current = StagedItem{std::string(line), {}, {}};
      continue;
    }
    if (!current) continue;
    // The closing `-->` must be on the same line; an opened comment without it is kept as body
    // text.
    if (line.size() > 16 && line.starts_with("<!-- zorv-sha256:") && line.ends_with("-->")) {
      auto inner = line;
      while (inner.starts_with("<!--")) inner.remove_prefix(4);
      while (inner.ends_with("-->")) inner.remove_suffix(3);
      inner = trim(inner);
      std::size_t pos = 0;
      while (pos <= inner.size()) {
        const auto bar = inner.find('|', pos);
        const auto piece = inner.substr(pos, bar == std::string_view::npos ? bar : bar - pos);
        // Splits at the first colon only, so `ts: 10:30` gives the key `ts` and the value `10:30`.
        // A piece without a colon is skipped, and a repeated key keeps its last value.
        if (auto colon = piece.find(':'); colon != std::string_view::npos) {
          current->meta.insert_or_assign(std::string(trim(piece.substr(0, colon))),
                                         std::string(trim(piece.substr(colon + 1))));
        }
        if (bar == std::string_view::npos) break;
        pos = bar + 1;
      }
      continue;
    }
    body.push_back(line);
  }
  // The last item has no header after it to close it.
  finish();
  return items;
}

json::Value memory_inbox_item_to_json(const MemoryInboxItem& i) {
  return record_kit::write_record_ordered(i);
}

Result<StagingDecision> staging_decision_from_json(const json::Value& value) {
  return record_kit::decode_value<StagingDecision>(value);
}

json::Value staging_approval_report_to_json(const StagingApprovalReport& r) {
  return record_kit::write_record_ordered(r);
}

// Builds the cards without taking the lock or changing the file. Numbers are positions at the time
// of reading: once an item has been removed, those after it move up, so the list has to be read
// again before the next decision.
Result<std::vector<MemoryInboxItem>> list_memory_inbox_items(const core::HomeLayout& home) {
  auto read = read_staging(home);
  if (!read) return fail(read.error());
  std::vector<MemoryInboxItem> out;
  std::uint64_t index = 0;
  for (const auto& item : read->items) {
    MemoryInboxItem card;
    card.index = ++index;
    auto [source, title] = source_and_title(item.header);
    card.source = source;
    card.title = clean_for_memory(title);
    // An item without an agent shows its source instead.
    card.agent_id = meta_or(item, "agent", source);
    card.tier = meta_or(item, "tier", "decisions");
    // A default for display. write_note does not apply it: a note without a domain gets no domain
    // file.
    card.domain = meta_or(item, "domain", "engineering");
    card.timestamp = meta_or(item, "ts", "Imported");
    // Cleaned in the same way as on approval, so the user sees the wording that would be stored.
    card.excerpt = clean_for_memory(unescape_staged_body(item.body));
    if (card.tier == "skill") {
      card.when_label = "Whenever you reuse this learned workflow";
    } else if (card.tier == "bridges") {
      card.when_label = "When handing work between different AI apps";
    } else if (card.tier == "reflexes") {
      card.when_label = "Whenever your AI works safely or checks rules";
    } else {
      // Covers decisions and any tier not named above; the domain `research` gives `When working
      // on research tasks`.
      card.when_label = fmt::format("When working on {} tasks", card.domain);
    }
    card.why_label = fmt::format("Captured from {} ({})", card.source, card.agent_id);
    out.push_back(std::move(card));
  }
  return out;
}

// Writes the chosen items one after another and stops at the first failure. Items written before
// it are already out of staging by then, but the caller gets only the error and no report of them.
Result<StagingApprovalReport> approve_all_staged(const core::HomeLayout& home, bool approve_all,
                                                 const std::set<std::size_t>& positions) {
  if (auto made = core::init_home_layout(home); !made) return fail(made.error());
  const auto staging = staging_file_path(home);
  std::lock_guard lock(core::home_file_lock(staging));
  auto read = read_staging(home);
  if (!read) return fail(read.error());
  if (!read->exists) return StagingApprovalReport{};
  StagingApprovalReport report;
  std::vector<std::string> written;
  // Tracks by position what has reached its target. The staging file is rebuilt from this, not
  // from the request, so an item that was chosen but not written stays.
  std::vector<bool> done(read->items.size(), false);
  for (std::size_t p = 0; p < read->items.size(); ++p) {
    const auto& item = read->items[p];
    // Positions past the end match nothing and are ignored without an error.
    if (!approve_all && !positions.contains(p)) continue;
    Status status;
    if (meta_or(item, "tier", "") == "skill") {
      auto path = write_skill(home, item);
      if (path) {
        done[p] = true;
        written.push_back(path->string());
        ++report.promoted_skills;
      } else {
        status = fail(path.error());
      }
    } else {
      bool landed = false;
      status = write_note(home, item, written, landed);
      // Taken from `landed` and not from `status`: a note can be stored in its tier file and still
      // return an error.
      done[p] = landed;
    }
    if (!status) {
      // What was written stays out of the staging file, so a retry never writes it twice.
      std::vector<StagedItem> rest;
      for (std::size_t i = 0; i < read->items.size(); ++i) {
        if (!done[i]) rest.push_back(read->items[i]);
      }
      (void)rewrite_staging_file(staging, rest);
      return fail(status.error());
    }
    ++report.approved_items;
  }
  std::vector<StagedItem> kept;
  for (std::size_t i = 0; i < read->items.size(); ++i) {
    if (!done[i]) kept.push_back(std::move(read->items[i]));
  }
  if (auto rewritten = rewrite_staging_file(staging, kept); !rewritten) {
    return fail(rewritten.error());
  }
  report.remaining_items = kept.size();
  report.updated_files = sorted_unique(std::move(written));
  return report;
}

Result<StagingApprovalReport> resolve_staging_item(const core::HomeLayout& home,
                                                   std::uint64_t index, StagingDecision decision,
                                                   const std::optional<fs::path>& project) {
  if (index == 0) return fail(CoreError::config("Staging item index must be >= 1"));
  // Handed over before the staging lock is taken, because approve_all_staged takes it itself. Item
  // 1 in the inbox is position 0 there.
  if (decision == StagingDecision::Everywhere) {
    return approve_all_staged(home, false, {static_cast<std::size_t>(index - 1)});
  }
  // Checked before the home or any file is touched, so the item stays in the inbox until a folder
  // has been chosen.
  if (decision == StagingDecision::ThisProject && !project) {
    return fail(CoreError::config("Select a project folder before saving to This Project"));
  }
  if (auto made = core::init_home_layout(home); !made) return fail(made.error());
  const auto staging = staging_file_path(home);
  std::lock_guard lock(core::home_file_lock(staging));
  auto read = read_staging(home);
  if (!read) return fail(read.error());
  if (!read->exists) return StagingApprovalReport{};
  StagingApprovalReport report;
  std::vector<StagedItem> kept;
  for (std::size_t i = 0; i < read->items.size(); ++i) {
    // Copies instead of moving, since the chosen item is still read from the list below.
    if (i + 1 != index) kept.push_back(read->items[i]);
  }
  // An index past the end approves nothing: all items are kept and the report shows zero approved.
  // The tier is not looked at here, so a skill is added to the project's memory as an ordinary
  // entry.
  if (decision == StagingDecision::ThisProject && index <= read->items.size()) {
    const auto& item = read->items[index - 1];
    const fs::path relative = fs::path(core::kProjectFolder) / "project_memory.md";
    auto path = core::resolve_contained_path(*project, relative);
    if (!path) return fail(path.error());
    // The entry is stored before the item leaves staging. If storing fails, the method returns
    // with the staging file as it was.
    if (auto done = append_project_entry(*project, relative, "# Project Memory\n\n",
                                         clean_for_memory(item.header),
                                         clean_for_memory(unescape_staged_body(item.body)));
        !done) {
      return fail(done.error());
    }
    report.approved_items = 1;
    report.updated_files.push_back(path->string());
  }
  // For Skip this is the only change: the item disappears and `approved_items` stays 0.
  if (auto rewritten = rewrite_staging_file(staging, kept); !rewritten) {
    return fail(rewritten.error());
  }
  report.remaining_items = kept.size();
  return report;
}

// Replaces the whole file with the title and the given items; with no items the title remains. It
// takes no lock, so the caller must hold the staging lock from its read onwards. Bodies go out as
// they were parsed, still escaped, and must not be escaped again.
Status rewrite_staging_file(const fs::path& path, const std::vector<StagedItem>& items) {
  std::string text(kStagingTitle);
  for (const auto& item : items) {
    text += item.header;
    text += '\n';
    if (!item.meta.empty()) {
      std::vector<std::string> entries;
      // The map is sorted by key and would put `agent` and `domain` first. The hash has to lead,
      // since stage_import_records finds staged items by a line that begins with it.
      if (auto it = item.meta.find("zorv-sha256"); it != item.meta.end()) {
        entries.push_back(fmt::format("{}: {}", it->first, it->second));
      }
      for (const auto& [k, v] : item.meta) {
        if (k != "zorv-sha256") entries.push_back(fmt::format("{}: {}", k, v));
      }
      text += "<!-- ";
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) text += " | ";
        text += entries[i];
      }
      text += " -->\n";
    }
    text += item.body;
    text += "\n\n";
  }
  if (auto made = util::create_dirs(path.parent_path()); !made) return fail(made.error());
  return util::write_file_atomic(path, text);
}

}  // namespace zorv::importers
