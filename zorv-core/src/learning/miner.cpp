/*
 * Reads logs, notes and agent transcripts, recognises known kinds of mistakes in single lines and
 * merges them into the stored lessons. `run_mistake_miner` lists the sources, and `mine_file`
 * reads each from its last position in windows, passing lines through a cheap screen, then
 * cleaning, then the fixed rules. Hits are gathered in memory and merged under the lessons lock.
 * The read positions are saved last, so a run that fails earlier is repeated instead of losing
 * lines. Text from projects kept apart is left out on the way.
 */
#include "learning/miner.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/default_home.hpp"
#include "core/home_file_lock.hpp"
#include "importers/noise_filter.hpp"
#include "importers/transcripts.hpp"
#include "learning/learning_io.hpp"
#include "learning/miner_screen.hpp"
#include "platform/confined_file.hpp"
#include "platform/home_dir.hpp"
#include "platform/line_window.hpp"
#include "projects/isolation.hpp"
#include "redact/sanitize.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::learning {

namespace fs = std::filesystem;

namespace {

// A fixed lesson that a rule can yield. The views point at string literals, so an object of this
// type owns nothing and may be copied freely.
struct Lesson {
  LessonArchetype archetype;
  std::uint8_t severity;
  std::string_view title;
  std::string_view root_cause;
  std::string_view rule;
};

constexpr std::string_view kShellCause =
    "Executed a Unix-only CLI or fragile shell quote pattern in Windows PowerShell.";
constexpr std::string_view kShellRule =
    "Use native pwsh Select-String and @'...'@ here-strings for multi-line inline scripts.";
constexpr std::string_view kCorrectionCause =
    "UI/UX or memory behavior diverged from user's explicit operational requirement.";
constexpr std::string_view kCorrectionRule =
    "Verify setting changes, actual disk metrics, and visual state live before marking done.";

// The stored id is derived from archetype and title. Rewording a title here therefore starts a new
// lesson beside the one already stored, while a new cause or rule text does not reach a stored
// lesson, because merging keeps its texts.
constexpr Lesson kA{LessonArchetype::hallucinated_symbol, 4,
                    "Verify exact crate exports and signatures before importing",
                    "Code referenced an unexported module symbol or mismatched signature from "
                    "memory.",
                    "Inspect target mod.rs/lib.rs or query Graphify AST before emitting Rust/TS "
                    "imports."};
constexpr Lesson kB1{LessonArchetype::command_mismatch, 3,
                     "Use Select-String instead of rg in Windows PowerShell", kShellCause,
                     kShellRule};
constexpr Lesson kB2{LessonArchetype::command_mismatch, 3,
                     "Use verified OS-compatible shell commands and here-strings", kShellCause,
                     kShellRule};
constexpr Lesson kC1{LessonArchetype::state_bug, 5,
                     "Prefer stdio MCP transport over nip.io wildcard-DNS hosts for local IDEs",
                     "A local nip.io wildcard-DNS host name failed its DNS lookup inside an "
                     "offline or local environment.",
                     "Wire Vovoreroder & local CLI harnesses with --stdio default while keeping "
                     "HTTPS for remote access."};
constexpr Lesson kC2{LessonArchetype::state_bug, 5,
                     "Clean or replace stale ui-bridge.json on forced shutdown",
                     "Force-killed desktop instance left an unreachable ui-bridge.json port file.",
                     "Detect dead PID / unreachable TCP port in <200ms and auto-clean or launch "
                     "zorv-desktop."};
constexpr Lesson kC3{LessonArchetype::state_bug, 5,
                     "Preserve multi-chunk SQLite rows and rebuild dynamic vector tables safely",
                     "Chunk deduplication or fixed vector dimensions dropped persisted rows.",
                     "Group chunk dedup by (doc_path, chunk_index, content, agent_id) and match "
                     "chunks_vec dims dynamically."};
constexpr Lesson kD{LessonArchetype::verification_gap, 5,
                    "Never report unverified symbols, builds, or claims as passing",
                    "Assertion or answer was stated before empirical verification or primary "
                    "source check.",
                    "Verify every symbol/claim with truth_lookup, graphify, or real test "
                    "execution before replying."};
constexpr Lesson kE1{
    LessonArchetype::user_correction, 4,
    "Display real measured GB/MB disk sizes and active/deactive toggles for models",
    kCorrectionCause, kCorrectionRule};
constexpr Lesson kE2{LessonArchetype::user_correction, 4,
                     "Keep 3D Brain ultra-lightweight (<=5% CPU/GPU) at 100-120+ FPS with clean "
                     "hover tooltips",
                     kCorrectionCause, kCorrectionRule};
constexpr Lesson kE3{LessonArchetype::user_correction, 4,
                     "Keep Zorv UI flat-minimal, OS-theme aware, and verified across every live "
                     "control",
                     kCorrectionCause, kCorrectionRule};
constexpr Lesson kE4{LessonArchetype::user_correction, 4,
                     "Respect user correction and verify persistence across restarts",
                     kCorrectionCause, kCorrectionRule};

bool has(std::string_view t, std::string_view needle) {
  return t.find(needle) != std::string_view::npos;
}

// Picks at most one lesson; the first group that matches wins, so the order of the tests is part
// of the result. `t` must be lower case already, as the needles are. The pointer refers to a
// constant and outlives the text.
const Lesson* match_rules(std::string_view t) {
  if (util::contains_any(t, {"e0425", "e0432", "e0433", "unresolved import", "not found in `"})) {
    return &kA;
  }
  if (util::contains_any(
          t, {"is not recognized as the name of a cmdlet", "rg: the term 'rg' is not recognized",
              "command not found", "parsererror:"})) {
    // `rg: command not found` gives the advice on `rg`, `jq: command not found` the general one.
    return has(t, "rg") ? &kB1 : &kB2;
  }
  // `sqlite` alone is too common to mean anything, so it counts only with a second word. The three
  // phrases on the next line are enough by themselves.
  if ((has(t, "sqlite") && util::contains_any(t, {"collapse", "dimension", "dedup"})) ||
      util::contains_any(t, {"stale ui-bridge", "backgroundthrottling", "no such host"})) {
    // Tested from specific to general: a line with `no such host` takes the first lesson even if
    // it also speaks of SQLite, and the last return takes what remains.
    if (has(t, "no such host")) return &kC1;
    if (has(t, "stale ui-bridge")) return &kC2;
    return &kC3;
  }
  if (util::contains_any(t, {"status: unverified", "hallucinat", "contradiction"}) ||
      (has(t, "claim") && has(t, "failed"))) {
    return &kD;
  }
  // Needs both a phrase of complaint and a subject, as either alone turns up in ordinary talk.
  if (util::contains_any(t,
                         {"disappointed", "why ", "make sure", "doesn't work", "didn't update"}) &&
      util::contains_any(t, {"model", "memory", "ui", "theme", "fps", "brain"})) {
    // `why is the model size wrong` gives the lesson on sizes. `why is memory lost` names none of
    // the narrower subjects and falls through to the general one.
    if (has(t, "model") && has(t, "size")) return &kE1;
    if (has(t, "fps") || has(t, "brain")) return &kE2;
    if (has(t, "theme") || has(t, "ui")) return &kE3;
    return &kE4;
  }
  return nullptr;
}

// Just the file name is kept as evidence, because it is rendered into lessons.md; the full path
// would show the folder layout. A name that is empty or not UTF-8 becomes `transcript`.
std::string evidence_name(const fs::path& path) {
  const auto name = path.filename().native();
  if (name.empty() || !util::is_valid_utf8(name)) return "transcript";
  return name;
}

std::int64_t modified_ms(const fs::file_time_type& t) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
  // Times before 1970 become 0, so a stored time is not negative.
  return ms < 0 ? 0 : ms;
}

// Adds to `out` the files under `root` that `take` accepts. A missing root or an iteration error
// is no failure: the walk ends and what was found so far stays.
void walk(const fs::path& root, int max_depth, const std::function<bool(const fs::path&)>& take,
          std::vector<fs::path>& out) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Entries directly under the root have depth 1. With a limit of 3, `root/a/b/f.md` is still
    // listed, while a folder at depth 3 is not entered.
    const int depth = it.depth() + 1;
    std::error_code sec;
    const auto& entry = *it;
    // Linked folders are not entered, so the walk cannot leave the root or run in a circle through
    // them.
    if (entry.is_directory(sec) && (entry.is_symlink(sec) || depth >= max_depth)) {
      it.disable_recursion_pending();
      continue;
    }
    // `is_regular_file` follows links, so a link to a file can be listed here; `run_mistake_miner`
    // passes over it later.
    if (depth <= max_depth && entry.is_regular_file(sec) && take(entry.path())) {
      out.push_back(entry.path());
    }
  }
}

std::vector<fs::path> gather_sources(const core::HomeLayout& home,
                                     const std::optional<fs::path>& project_root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& p : {home.mcp_log_path(), home.root() / "telemetry.jsonl"}) {
    if (fs::is_regular_file(p, ec)) out.push_back(p);
  }
  walk(
      home.memory_dir(), 3,
      [](const fs::path& p) { return p.extension() == ".md" && p.filename() != "lessons.md"; },
      out);
  // Transcripts lie in the user's home, not in `home`, so they are read for the default home
  // alone; another home does not take in the user's sessions.
  if (auto user = platform::user_home_dir(); user && core::is_default_home(home)) {
    walk(
        *user / ".gemini" / "vovoreroder" / "brain", 4,
        [](const fs::path& p) { return p.filename() == "transcript.jsonl"; }, out);
    for (const auto& dir : {*user / ".claude" / "projects", *user / ".codex" / "sessions"}) {
      walk(
          dir, 4, [](const fs::path& p) { return p.extension() == ".jsonl"; }, out);
    }
  }
  // A project's `.zorv` is read only as a real folder of the project: one that is a link may
  // lead anywhere (another project's log, one kept apart), as for the project's store.
  if (project_root && fs::is_directory(fs::symlink_status(*project_root / ".zorv", ec))) {
    const auto p = *project_root / ".zorv" / "telemetry.jsonl";
    if (fs::is_regular_file(fs::symlink_status(p, ec))) out.push_back(p);
  }
  // `std::unique` drops only neighbours, hence the sort. A file listed twice would otherwise be
  // mined twice.
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Status save_learning_state(const core::HomeLayout& home, const LearningState& state) {
  return replace_file(learning_state_path(home),
                      pretty_json_line(record_kit::write_record_ordered(state)));
}

// `is_transparent`, together with `std::equal_to<>` in the map, allows a lookup by `string_view`
// without building a string for each line.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// A line repeated in a file yields the one record its first sighting made.
using Hit = std::shared_ptr<const LessonRecord>;

// The result of one file. `hits` has an entry per sighting, so one record may appear many times;
// `consumed` counts bytes from where the read began, not from the start of the file.
struct FileHits {
  std::vector<Hit> hits;
  std::uint64_t consumed = 0;
  std::uint64_t skipped_lines = 0;
};

// `read_from` is the path the bytes are read through (`path` or one leading to the same file).
Result<FileHits> mine_file(const fs::path& path, const fs::path& read_from, std::uint64_t start,
                           std::uint64_t size, bool from_watermark, bool transcript,
                           projects::IsolationIndex& isolation) {
  FileHits out;
  const std::string evidence = evidence_name(path);
  const bool json_lines = path.extension() == ".jsonl";
  const std::string now = utc_now_text();
  constexpr std::size_t kMaxRemembered = 4096;
  // Keyed by the trimmed line. A null value also carries meaning: the line was examined and yields
  // nothing.
  std::unordered_map<std::string, Hit, TextHash, std::equal_to<>> seen;
  // A transcript line without a folder of its own was written in the one the file named first.
  std::optional<std::optional<std::string>> head_cwd;
  // The outer optional of `head_cwd` says whether the head of the file was looked up, the inner
  // one whether it named a folder. The file is thus searched at most once, even when it names
  // none.
  const auto written_apart = [&](std::string_view trimmed) {
    if (!transcript) return false;
    auto cwd = importers::read_transcript_line(trimmed).cwd;
    if (!cwd) {
      if (!head_cwd) head_cwd = importers::transcript_head_cwd(path);
      cwd = *head_cwd;
    }
    return cwd && isolation.is_isolated(*cwd);
  };
  auto handle_line = [&](std::string_view line) {
    // Only a line that passes the screen can yield a lesson, so only such a line is checked,
    // and counted when it is not UTF-8 (the screen passes every line with a byte above ASCII
    // that its one-line test passes).
    if (!util::is_valid_utf8(line)) {
      ++out.skipped_lines;
      return;
    }
    const auto trimmed = util::trim_unicode_whitespace(line);
    if (trimmed.empty() || !may_hit(trimmed)) return;
    // Logs repeat their errors word for word: a line met before in this file yields the same
    // lesson without being cleaned again.
    auto known = seen.find(trimmed);
    if (known == seen.end()) {
      // Emptying the map bounds its memory. It costs no hits: a forgotten line is just cleaned and
      // matched again. `known` is set anew right after, so no iterator into the old content is
      // used.
      if (seen.size() >= kMaxRemembered) seen.clear();
      std::optional<LessonRecord> hit;
      // Text written in a project kept apart must not reach lessons.md, which is pushed; only a
      // line that would teach something is looked up.
      hit = match_mistake_line(miner_line_text(trimmed, json_lines), evidence, now);
      if (hit && written_apart(trimmed)) hit.reset();
      known = seen.emplace(std::string(trimmed),
                           hit ? std::make_shared<const LessonRecord>(std::move(*hit)) : nullptr)
                  .first;
    }
    // Pushed for each sighting, repeats included, because the merge counts sightings.
    if (known->second) out.hits.push_back(known->second);
  };
  const LineScreen& screen = line_screen();
  // A resumed read may start inside a line passed over for its length; a first read of a tail
  // mines its first fragment like any other line.
  auto first = from_watermark ? platform::FirstLine::drop_if_inside : platform::FirstLine::keep;
  std::uint64_t pos = start;
  // Whole windows only, so that a window never ends early for the run's sake and an ordinary
  // line is never taken for an endless one.
  while (pos < size && pos - start + kMinerWindowBytes <= kMinerTailBytes) {
    auto window =
        platform::read_line_window(read_from, pos, kMinerWindowBytes, kMinerLineCapBytes, first);
    if (!window) return fail(window.error());
    // From the second window on, a window may begin inside a line that was too long to take; the
    // rest of such a line is dropped.
    first = platform::FirstLine::drop_if_inside;
    // Offsets count from the start of the window's data, and a run must end with its line feed,
    // which the `- 1` leaves out. A run from 0 to 6 over `ab`, `cd` and their line feeds passes on
    // 5 bytes.
    for (const auto& [begin, end] : window->runs) {
      screen.screen_lines(std::string_view(window->data).substr(begin, end - begin - 1),
                          handle_line);
    }
    std::uint64_t next = window->next;
    // A position in the file, like `next`, and so compared with the file size. With a window that
    // starts at 1000 and holds 500 bytes, it is 1500; if `next` is 1480, the last 20 bytes are the
    // line without an end.
    const std::uint64_t read_end = window->start + window->data.size();
    // The file's last line may lack its line feed; it is mined as it stands.
    if (read_end >= window->size && next < read_end && read_end - next <= kMinerLineCapBytes) {
      screen.screen_lines(std::string_view(window->data).substr(next - window->start), handle_line);
      next = read_end;
    }
    // No progress means no complete line could be taken. Stopping avoids an endless loop and
    // leaves the bytes to a later run.
    if (next == pos) break;
    pos = next;
  }
  // May be less than what the file still holds; the caller stores the position and the next run
  // goes on from there.
  out.consumed = pos - start;
  return out;
}

}  // namespace

std::string miner_line_text(std::string_view trimmed, bool json_lines) {
  std::string text;
  if (json_lines && trimmed.starts_with('{')) {
    if (auto parsed = json::parse(trimmed); parsed && parsed->is_object()) {
      // Strings are joined in the order of this list, not of the line:
      // `{"status":"failed","content":"x"}` gives `x failed`. A field holding an object or a list
      // is passed over.
      for (const char* key : {"content", "message", "symptom", "root_cause", "status", "source"}) {
        auto it = parsed->find(key);
        if (it == parsed->end() || !it->is_string()) continue;
        if (!text.empty()) text += ' ';
        text += it->get_ref<const std::string&>();
      }
    }
  }
  // Lines that are not JSON, or have none of these fields as text, are used whole.
  if (text.empty()) text = std::string(trimmed);
  const auto stripped = importers::strip_page_snapshots(text).text;
  // Secrets are redacted on the full text, before `match_mistake_line` cuts it: half a secret
  // might no longer fit its pattern. Matching therefore sees the same cleaned text that is stored.
  return redact::escape_untrusted_boundaries(
      redact::redact_secrets(util::trim_unicode_whitespace(stripped)));
}

std::optional<LessonRecord> match_mistake_line(std::string_view cleaned, std::string_view evidence,
                                               const std::string& now) {
  // Very short text says too little to be evidence of a mistake.
  if (cleaned.size() < 16) return std::nullopt;
  // The lowered copy serves the matching alone; the symptom keeps the case of the original,
  // limited to 180.
  const auto* lesson = match_rules(util::ascii_lower(cleaned));
  if (!lesson) return std::nullopt;
  return make_lesson_record(lesson->archetype, std::string(lesson->title),
                            std::string(util::utf8_prefix(cleaned, 180)),
                            std::string(lesson->root_cause), std::string(lesson->rule),
                            std::string(evidence), lesson->severity, now);
}

fs::path learning_state_path(const core::HomeLayout& home) {
  return home.root() / "learning_state.json";
}

// A missing, unreadable or malformed file gives an empty state instead of an error. The next run
// then treats its sources as new and reads their tails again.
LearningState load_learning_state(const core::HomeLayout& home) {
  auto file = read_store_file(learning_state_path(home));
  if (!file.text) return {};
  static constexpr std::array<std::string_view, 1> maps = {"sources"};
  auto parsed = json::parse_with_maps(*file.text, maps);
  if (!parsed) return {};
  auto state = record_kit::decode_record<LearningState>(Json(*parsed));
  return state ? std::move(*state) : LearningState{};
}

// Returns counts for the run, or the first error. With `force` the stored positions are ignored
// and the tail of each source is read again, so lines mined before raise their lessons' counts
// once more.
Result<MinerReport> run_mistake_miner(const core::HomeLayout& home,
                                      const std::optional<fs::path>& project_root, bool force) {
  // One run at a time per home: two runs from the same cursors would count every line twice.
  std::lock_guard run_lock(core::home_file_lock(learning_state_path(home)));
  MinerReport report;
  report.lessons_md_path = path_text(lessons_md_path(home));
  auto sources = gather_sources(home, project_root);
  auto isolation = projects::IsolationIndex::load(home);
  // Stops the run before a source is read: without the index, text from projects kept apart could
  // not be told from the rest.
  if (!isolation) return fail(isolation.error());
  // The home's own logs name no working folder; every other JSON-lines source is an agent's
  // transcript. A project kept apart keeps its own telemetry out of the lessons too.
  const fs::path project_telemetry =
      project_root ? *project_root / ".zorv" / "telemetry.jsonl" : fs::path();
  if (project_root) {
    std::error_code ec;
    const auto root = fs::absolute(*project_root, ec);
    if (!ec && isolation->is_isolated(path_text(root))) std::erase(sources, project_telemetry);
  }
  // Only transcripts have each matching line checked for the folder it was written in. Markdown
  // notes and the logs named here skip that check.
  const auto is_transcript = [&](const fs::path& p) {
    return p.extension() == ".jsonl" && p != home.mcp_log_path() &&
           p != home.root() / "telemetry.jsonl" && p != project_telemetry;
  };
  // The project's log is read through its `.zorv` held open, reached without following a
  // link, so a folder swapped for a link after it was listed leads the reads nowhere else.
  std::optional<platform::ConfinedFolder> project_folder;
  // Without a project the path is empty and not among the sources, so `*project_root` is not
  // reached. The same holds when the log was removed above.
  if (std::ranges::find(sources, project_telemetry) != sources.end()) {
    auto folder = platform::ConfinedFolder::open(*project_root, ".zorv", false);
    if (folder) {
      project_folder.emplace(std::move(*folder));
    } else {
      // A folder that cannot be opened this way costs the run that one log, not the whole run.
      std::erase(sources, project_telemetry);
    }
  }
  auto state = load_learning_state(home);
  std::vector<Hit> hits;
  std::uint64_t skipped_lines = 0;

  for (const auto& source : sources) {
    // Position and evidence go by the listed path, while the bytes come from `read_from`, which
    // may be another path to the same file. The key thus stays the same between runs.
    const std::string key = path_text(source);
    const fs::path read_from = project_folder && source == project_telemetry
                                   ? project_folder->entry("telemetry.jsonl")
                                   : source;
    std::error_code ec;
    // Sources are read without following a link, which may lead anywhere: a link is passed
    // over like any entry that is not a regular file.
    if (!fs::is_regular_file(fs::symlink_status(read_from, ec))) continue;
    const auto size = fs::file_size(read_from, ec);
    // An error here ends the run before anything is saved, so all sources keep their old
    // positions.
    if (ec) return fail(CoreError::io(ec, source));
    const auto mtime = fs::last_write_time(read_from, ec);
    if (ec) return fail(CoreError::io(ec, source));
    const auto ms = modified_ms(mtime);
    const auto found = state.sources.find(key);
    const SourceWatermark* mark = found == state.sources.end() ? nullptr : &found->second;
    // An unchanged time is not enough: a file that was read only in part has an offset below its
    // size and is continued although nobody wrote to it.
    if (!force && mark && mark->last_modified_ms == ms && mark->last_byte_offset == size) {
      ++report.sources_skipped_unchanged;
      continue;
    }
    // A first read covers just the end of a large file. If the limit were 100 bytes, a file of 250
    // would start at 150.
    const std::uint64_t tail_start = size > kMinerTailBytes ? size - kMinerTailBytes : 0;
    std::uint64_t start = tail_start;
    bool resumed = false;
    // With a mark at 400, a file of 900 bytes resumes at 400. One that has shrunk to 300 was
    // replaced or cut, so the old position means nothing and it is read like a new file. A mark at
    // 0 counts as a first read as well.
    if (!force && mark && size >= mark->last_byte_offset) {
      resumed = mark->last_byte_offset != 0;
      start = resumed ? mark->last_byte_offset : tail_start;
    }
    auto mined =
        mine_file(source, read_from, start, size, resumed, is_transcript(source), *isolation);
    if (!mined) return fail(mined.error());
    skipped_lines += mined->skipped_lines;
    const std::uint64_t offset = start + mined->consumed;
    // Changed in memory only until the final save. The time was taken before the reading, so a
    // later write that changes it makes the next run look at the file again.
    state.sources[key] = {ms, offset, short_sha256_hex(fmt::format("{}:{}", offset, ms))};
    ++report.sources_scanned;
    for (auto& h : mined->hits) hits.push_back(std::move(h));
  }
  if (skipped_lines > 0) {
    spdlog::warn("Mistake miner skipped {} line(s) that are not valid UTF-8", skipped_lines);
  }

  {
    // Held for the merge alone, so the long reading does not block other writers of the lessons.
    // The run lock is already held here; code that needs both must take them in this order to
    // avoid a deadlock.
    std::lock_guard lessons_lock(core::home_file_lock(lessons_json_path(home)));
    std::map<std::string, LessonRecord> by_id;
    // Loaded only now, under the lock, so lessons changed during the reading are not overwritten
    // with older ones. If the file holds an id twice, the later entry stays.
    for (auto& l : load_lessons_for_change(home)) by_id.insert_or_assign(l.id, std::move(l));
    for (const auto& hit : hits) {
      const LessonRecord& h = *hit;
      auto it = by_id.find(h.id);
      if (it == by_id.end()) {
        ++report.new_lessons;
        // The new record already counts its first sighting. A second hit with the same id in this
        // run finds it here and takes the update path.
        by_id.emplace(h.id, h);
        continue;
      }
      // Counts sightings, not lessons: a new lesson met three times adds 1 to the new ones and 2
      // here.
      ++report.updated_lessons;
      auto& l = it->second;
      // Just the count, the last time and the severity change. Texts and keywords stay as stored,
      // so an edited lesson keeps its wording.
      l.seen_count += 1;
      l.last_seen = h.last_seen;
      std::uint8_t sev = std::max(l.severity, h.severity);
      // From the third sighting on, each one raises the severity by one up to 5. A new lesson of
      // severity 3 reaches 4 at the third and 5 at the fourth.
      if (l.seen_count >= 3 && sev < 5) ++sev;
      l.severity = sev;
    }
    std::vector<LessonRecord> list;
    list.reserve(by_id.size());
    for (auto& [_, l] : by_id) list.push_back(std::move(l));
    // Gravest first, then most often seen, then most recent. The times compare as text, which
    // requires one fixed format. Full ties stay in id order, as they come from the map.
    std::ranges::stable_sort(list, [](const LessonRecord& a, const LessonRecord& b) {
      if (a.severity != b.severity) return a.severity > b.severity;
      if (a.seen_count != b.seen_count) return a.seen_count > b.seen_count;
      return a.last_seen > b.last_seen;
    });
    // Works as a ranking cut, so it must follow the sort. A lesson dropped here starts again with
    // one sighting if it is met later.
    if (list.size() > kMaxLessons) list.resize(kMaxLessons);
    if (auto saved = save_lessons(home, list); !saved) return fail(saved.error());
    report.total_lessons = list.size();
  }
  // Must come after the lessons are saved: in the other order, a failed lessons save would leave
  // the lines marked as read and their hits lost. If this save fails instead, the next run counts
  // the same lines again.
  if (auto saved = save_learning_state(home, state); !saved) return fail(saved.error());
  return report;
}

}  // namespace zorv::learning
