/*
 * Turns chat exports, agent folders and single log files into import records and skills.
 * import_from_source picks the reader by source: archives are read entry by entry on the calling
 * thread and folders are listed first, then conversations, files and the lines of long JSONL files
 * are converted on the compute pool. Text meant for a note goes through route_import_record, which
 * cleans it, derives its id from a content hash and sorts it by keywords; a SKILL.md found in a
 * folder becomes a skill instead. Results keep the order of the input, and the pool tasks share a
 * scrub counter that they raise with fetch_add.
 */
#include "importers/import_sources.hpp"

#include <zip.h>

#include <algorithm>
#include <array>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "compute/compute_pool.hpp"
#include "importers/noise_filter.hpp"
#include "importers/text_helpers.hpp"
#include "importers/transcripts.hpp"
#include "platform/file_status.hpp"
#include "platform/home_dir.hpp"
#include "redact/sanitize.hpp"
#include "util/files.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::importers {

namespace fs = std::filesystem;

namespace {

// Indexed by the numeric value of ImporterSource, so the order here must follow the enum;
// inserting a source in the middle of the enum shifts the agent of those behind it.
constexpr std::array<std::string_view, 10> kSourceAgents = {
    "",      "chatgpt",     "claude-desktop", "vovoreroder", "claude-code",
    "codex", "vovoreroder", "grok",           "vovoreroder", "vovoreroder"};
// Names are compared after ASCII lowering, so an entry added here has to be lower case to match
// anything.
constexpr std::array<std::string_view, 9> kIgnoredFolders = {"tmp",
                                                             ".git",
                                                             "temp",
                                                             "cache",
                                                             "blobs",
                                                             "node_modules",
                                                             "conversations",
                                                             ".system_generated",
                                                             "browser_recordings"};
// 8 MiB. parse_log_file checks the reported size against it first, and read_agent_file enforces it
// again while reading.
constexpr std::uint64_t kMaxHistoryFileBytes = 8'388'608;

// A file of an agent's folder, counted as read against the history cap: a size check trusts
// what the file reports, and a link to /proc reports 0 bytes and never ends.
std::optional<std::string> read_agent_file(const fs::path& path) {
  platform::BoundedReadOptions options;
  options.max_bytes = kMaxHistoryFileBytes;
  options.follow_final_link = true;
  auto read = platform::read_bounded_file(path, options);
  if (!read) return std::nullopt;
  return std::move(read->bytes);
}

// The number of non-blank lines from which a JSONL file is converted on the pool instead of in a
// plain loop.
constexpr std::size_t kParallelJsonlLines = 64;
constexpr std::uint64_t kProgressEvery = 32;
// Path components below a source folder that discovery looks at: a/b/c/d/x.md is still counted,
// while a file one folder deeper is not.
constexpr int kDiscoveryDepth = 5;

bool has_plain_extension(const fs::path& p, bool fold_case) {
  std::string ext = p.extension().string();
  // A dotfile such as ".md" has no extension by std::filesystem's rules and is refused here. The
  // substr below relies on this check, since it drops the leading dot.
  if (ext.empty() || !util::is_valid_utf8(ext)) return false;
  ext = ext.substr(1);
  if (fold_case) ext = util::ascii_lower(ext);
  return ext == "md" || ext == "txt" || ext == "json" || ext == "jsonl";
}

// Returns a pointer into `v`, so it is valid only while `v` lives unchanged. A value that is not
// an object has no members and gives null, which lets callers chain lookups without checking types
// first.
const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// "The first present of" keys: the first key that exists decides; a non-string gives nothing.
std::optional<std::string> first_present_string(const Json& v,
                                                std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (const Json* m = member(v, key)) {
      if (m->is_string()) return m->get<std::string>();
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string conversation_line(std::string_view role, std::string_view text) {
  return fmt::format("[{}] {}", role, trim(text));
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Replaces byte for byte, so the length stays the same and a CRLF pair becomes two spaces. With
// `bars` set, '|' is replaced as well.
std::string replace_line_breaks(std::string text, bool bars) {
  for (char& c : text) {
    if (c == '\n' || c == '\r' || (bars && c == '|')) c = ' ';
  }
  return text;
}

// The order of the rows decides, not the position in the text: with "paper" listed before
// "roadmap", a text that names the roadmap first still gets the value of "paper". Keywords also
// match inside words, so "newspaper" counts as "paper". `lower` must already be lowered.
std::string keyword_pick(std::string_view lower,
                         std::initializer_list<std::pair<std::string_view, std::string_view>> rows,
                         std::string_view fallback) {
  for (const auto& [keyword, value] : rows) {
    if (lower.find(keyword) != std::string_view::npos) return std::string(value);
  }
  return std::string(fallback);
}

// Runs `convert` over every item on the compute pool; the results keep the input order.
template <class In, class Out, class F>
std::vector<Out> parallel_map(const std::vector<In>& items, F convert) {
  // Each task writes only its own slot, so the vector needs no lock, but it must have its full
  // size before the tasks start. `convert` is called from several threads at once, and `out` is
  // returned straight away, so parallel_for must not come back before the last call has ended.
  std::vector<Out> out(items.size());
  compute::compute_pool()->parallel_for(items.size(),
                                        [&](std::size_t i) { out[i] = convert(items[i]); });
  return out;
}

template <class T>
void append_all(std::vector<T>& into, std::vector<std::optional<T>>&& items) {
  // Empty slots are the inputs that gave no record; dropping them here, after the parallel step,
  // keeps the rest in input order.
  for (auto& item : items) {
    if (item) into.push_back(std::move(*item));
  }
}

// ---- ZIP archives, read whole into memory

struct ZipDeleter {
  // Closes the archive without writing anything back; the archives are opened read-only.
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDeleter>;

// The archive reads straight out of `bytes`, so the buffer has to outlive it. Members are
// destroyed in reverse order, which closes `zip` first; swapping the two fields would free the
// buffer under an open archive.
struct OpenedZip {
  std::string bytes;
  ZipPtr zip;
};

Result<std::unique_ptr<OpenedZip>> open_zip(const fs::path& path, std::string_view error_format) {
  auto bytes = util::read_file(path);
  if (!bytes) return fail(bytes.error());
  // The holder lives on the heap so that the address of `bytes` stays fixed when the result is
  // returned. The text is moved in before the source is created, because the source keeps a
  // pointer to this very buffer.
  auto opened = std::make_unique<OpenedZip>();
  opened->bytes = std::move(*bytes);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source =
      zip_source_buffer_create(opened->bytes.data(), opened->bytes.size(), 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (archive == nullptr) {
    // The message belongs to `error`, so it is copied before zip_error_fini releases it.
    std::string text = zip_error_strerror(&error);
    // zip_open_from_source takes over the source only when it succeeds; after a failure it is
    // still ours to free.
    if (source) zip_source_free(source);
    zip_error_fini(&error);
    // The format is chosen by the caller at run time and needs one placeholder for libzip's
    // message.
    return fail(CoreError::config(fmt::format(fmt::runtime(error_format), text)));
  }
  zip_error_fini(&error);
  opened->zip.reset(archive);
  return opened;
}

struct ZipEntry {
  std::string name;  // UTF-8, CP437 names translated
  bool named = true;
};

Result<ZipEntry> stat_entry(zip_t* z, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, index, ZIP_FL_ENC_GUESS, &st) != 0) {
    return fail(CoreError::config(fmt::format("ZIP entry error: {}", zip_strerror(z))));
  }
  ZipEntry e;
  // libzip marks in `valid` which fields it filled. An entry without a name is not an error here;
  // the visitor decides, and the chat exports skip it while the Takeout reader fails.
  if ((st.valid & ZIP_STAT_NAME) == 0 || st.name == nullptr) {
    e.named = false;
  } else {
    e.name = st.name;
  }
  return e;
}

// The entry's bytes; nothing with the reader's message when it cannot be opened or read.
std::expected<std::string, std::string> read_entry(zip_t* z, zip_uint64_t index) {
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (f == nullptr) return std::unexpected(std::string(zip_strerror(z)));
  std::string out;
  char buf[65536];
  while (true) {
    const zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      // The message belongs to the open entry and must be copied before zip_fclose.
      std::string err = zip_file_strerror(f);
      zip_fclose(f);
      return std::unexpected(err);
    }
    // zip_fread reports the end of the entry as 0 bytes; an empty entry therefore gives an empty
    // string and not an error.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  zip_fclose(f);
  return out;
}

// Both separators count, since an archive may store its names with backslashes.
bool is_folder_entry(std::string_view name) {
  return name.ends_with('/') || name.ends_with('\\');
}

// Opens the archive and calls `visit(zip, index, entry)` for each entry in archive order. An
// entry that cannot be stat'ed, or a visit that fails, ends the walk with that error.
template <class Visit>
Status walk_zip(const fs::path& path, std::string_view invalid_zip_format, Visit visit) {
  auto zip = open_zip(path, invalid_zip_format);
  if (!zip) return fail(zip.error());
  // The handle is borrowed from `zip` and is gone when this function returns, so a visitor must
  // copy out what it wants to keep.
  zip_t* z = (*zip)->zip.get();
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    auto entry = stat_entry(z, index);
    if (!entry) return fail(entry.error());
    if (auto visited = visit(z, index, *entry); !visited) return fail(visited.error());
  }
  return {};
}

// The records of a chat export: every named file entry that `wanted(name)` keeps must be
// readable UTF-8, and is parsed as JSON (sorted keys, the last of a repeated key wins).
// `per_document` gets the parse result, so each export decides whether JSON that does not
// parse is skipped or is an error, and returns that document's records in order.
template <class Wanted, class PerDocument>
Result<std::vector<ImportRecord>> read_json_export_zip(const fs::path& path,
                                                       std::string_view invalid_zip_format,
                                                       Wanted wanted, PerDocument per_document) {
  std::vector<ImportRecord> out;
  auto walked = walk_zip(
      path, invalid_zip_format, [&](zip_t* z, zip_uint64_t i, const ZipEntry& entry) -> Status {
        // A passed-over entry returns success, so that the walk goes on. Only a wanted entry can
        // end the import, and then the records already gathered are dropped with it.
        if (!entry.named || is_folder_entry(entry.name) || !wanted(entry.name)) return {};
        auto bytes = read_entry(z, i);
        if (!bytes) return fail(CoreError::io(bytes.error()));
        if (!util::is_valid_utf8(*bytes)) {
          return fail(CoreError::io("stream did not contain valid UTF-8: " + entry.name));
        }
        auto records = per_document(json::parse_sorted(*bytes, json::DuplicateKeys::LastWins));
        if (!records) return fail(records.error());
        append_all(out, std::move(*records));
        return {};
      });
  if (!walked) return fail(walked.error());
  return out;
}

// Lets callers treat one object like a list of one. The items are copies, and a bare string,
// number or null gives an empty list.
std::vector<Json> items_of(const Json& v) {
  if (v.is_array()) return std::vector<Json>(v.begin(), v.end());
  if (v.is_object()) return {v};
  return {};
}

// ---- Readers of single conversations

std::optional<ImportRecord> claude_conversation_to_record(const Json& conv,
                                                          ScrubCounter& scrubbed) {
  // "name" wins over "title" by being present, even when it is not a string; the fallback title is
  // used then, and "title" is not tried.
  const Json* name_key = member(conv, "name") ? member(conv, "name") : member(conv, "title");
  std::string title =
      name_key && name_key->is_string() ? name_key->get<std::string>() : "Claude Conversation";
  auto ts = first_present_string(conv, {"created_at", "updated_at"});
  std::vector<std::string> lines;
  const Json* messages = member(conv, "chat_messages");
  // An empty "chat_messages" array yields no lines and so no record. Only a conversation without
  // such an array falls back to the text of the whole object, which then carries no role prefix.
  if (messages != nullptr && messages->is_array()) {
    for (const auto& m : *messages) {
      std::string role = "human";
      if (const Json* r = member(m, "sender") ? member(m, "sender") : member(m, "role")) {
        role = r->is_string() ? r->get<std::string>() : "human";
      }
      const auto text = extract_text(m);
      if (!util::is_blank(text)) lines.push_back(conversation_line(role, text));
    }
  } else {
    const auto text = extract_text(conv);
    if (!util::is_blank(text)) lines.push_back(text);
  }
  if (lines.empty()) return std::nullopt;
  // The view points into `ts`, which lives until the call below has returned.
  std::optional<std::string_view> tsv;
  if (ts) tsv = *ts;
  return route_import_record(ImporterSource::Claude, "claude-desktop", tsv, title,
                             join_lines(lines), scrubbed);
}

std::optional<std::string> chatgpt_timestamp(const Json& conv) {
  const Json* t = member(conv, "create_time");
  if (t == nullptr || !t->is_number()) return std::nullopt;
  const double d = t->get<double>();
  std::int64_t secs = 0;
  if (d != d) {
    secs = 0;
  } else if (d >= 9.2e18) {
    // Converting a double outside the range of int64 is undefined behaviour, so large values are
    // replaced before the cast. The limit of 9.2e18 lies just inside that range, and both
    // replacements fail the range check below and end as no timestamp.
    secs = std::numeric_limits<std::int64_t>::max();
  } else if (d <= -9.2e18) {
    secs = std::numeric_limits<std::int64_t>::min();
  } else {
    // The cast drops the fraction, so 1700000000.9 becomes second 1700000000.
    secs = static_cast<std::int64_t>(d);
  }
  if (secs < -377705023201LL || secs > 253402207200LL) return std::nullopt;
  return util::format_rfc3339(util::SysTime(std::chrono::seconds(secs)));
}

std::optional<ImportRecord> chatgpt_conversation_to_record(const Json& conv,
                                                           ScrubCounter& scrubbed) {
  const Json* t = member(conv, "title");
  const std::string title = t && t->is_string() ? t->get<std::string>() : "ChatGPT Conversation";
  const auto ts = chatgpt_timestamp(conv);
  std::vector<std::string> lines;
  if (const Json* mapping = member(conv, "mapping"); mapping && mapping->is_object()) {
    for (const auto& [_, node] : mapping->items()) {  // keys ascending: the DOM sorts them
      const Json* message = member(node, "message");
      // A node of the mapping may carry no message; it adds no line and is not an error.
      if (message == nullptr) continue;
      std::string role = "user";
      if (const Json* author = member(*message, "author")) {
        if (const Json* r = member(*author, "role"); r && r->is_string())
          role = r->get<std::string>();
      }
      const Json* content = member(*message, "content");
      // A message without content gets empty text and is dropped by the blank check, just like one
      // whose content holds only numbers or nulls.
      const auto text = content ? extract_text(*content) : std::string();
      if (!util::is_blank(text)) lines.push_back(conversation_line(role, text));
    }
  }
  // A conversation without a mapping object, or with nothing but blank messages, ends here and
  // gives no record.
  if (lines.empty()) return std::nullopt;
  std::optional<std::string_view> tsv;
  if (ts) tsv = *ts;
  return route_import_record(ImporterSource::Chatgpt, "chatgpt", tsv, title, join_lines(lines),
                             scrubbed);
}

std::string strip_markup(std::string_view html) {
  std::string out;
  bool skipping = false;
  for (char c : html) {
    if (c == '<') {
      skipping = true;
    } else if (c == '>') {
      skipping = false;
      // The space keeps words apart that only a tag separated: "one<br>two" becomes "one two".
      // Text between two tags stays, whatever the tags are, and a '<' that is never closed drops
      // the rest.
      out += ' ';
    } else if (!skipping) {
      out += c;
    }
  }
  return out;
}

std::vector<ImportRecord> takeout_entry_to_records(const std::pair<std::string, std::string>& e,
                                                   ScrubCounter& scrubbed) {
  const auto& [name, text] = e;
  const auto lower = util::ascii_lower(name);
  std::vector<ImportRecord> out;
  if (lower.ends_with(".json")) {
    auto parsed = json::parse_sorted(text, json::DuplicateKeys::LastWins);
    // One broken JSON entry gives no records and leaves the other entries of the archive alone.
    if (!parsed) return out;
    for (const auto& item : items_of(*parsed)) {
      const Json* t = member(item, "title");
      const std::string title = t && t->is_string() ? t->get<std::string>() : "Gemini Activity";
      std::optional<std::string> ts;
      if (const Json* time = member(item, "time"); time && time->is_string()) {
        ts = time->get<std::string>();
      }
      const auto body = extract_text(item);
      if (util::is_blank(body)) continue;
      std::optional<std::string_view> tsv;
      if (ts) tsv = *ts;
      if (auto r = route_import_record(ImporterSource::Gemini, "vovoreroder", tsv, title, body,
                                       scrubbed)) {
        out.push_back(std::move(*r));
      }
    }
    return out;
  }
  // A text entry becomes a single record titled with its full name inside the archive. Only .html
  // loses its tags; .md and .txt are taken as they are.
  const std::string body = lower.ends_with(".html") ? strip_markup(text) : text;
  if (auto r = route_import_record(ImporterSource::Gemini, "vovoreroder", std::nullopt, name, body,
                                   scrubbed)) {
    out.push_back(std::move(*r));
  }
  return out;
}

std::string file_title(const fs::path& path, std::string_view fallback) {
  const auto name = path.filename().string();
  return name.empty() || !util::is_valid_utf8(name) ? std::string(fallback) : name;
}

// The files a folder walk keeps, in walk order: unlimited depth, links not followed, ignored
// folders pruned below the root.
template <class Keep>
std::vector<fs::path> walk_kept_files(const fs::path& root, Keep keep) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  // An error while advancing ends the walk, and the files found up to then are returned without a
  // sign that the list is short.
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (!it->is_symlink(e) && it->is_directory(e) &&
        is_ignored_import_folder(it->path().filename().string())) {
      // Stops the iterator from entering this folder; the `continue` alone would only skip the
      // folder entry itself.
      it.disable_recursion_pending();
      continue;
    }
    // A link to a folder also arrives here, since the check above is for real folders. The `keep`
    // functions refuse it, because its target is not a regular file.
    if (keep(*it)) out.push_back(it->path());
  }
  return out;
}

// Follows links, so a link to a file counts as that file. A dangling link or a failed status call
// counts as not regular.
bool is_regular_following(const fs::directory_entry& entry) {
  std::error_code e;
  return fs::is_regular_file(fs::status(entry.path(), e));
}

// Folder imports fold the case of the extension, so "NOTES.MD" is taken. is_plain_import_file
// below, used for Gemini folders, does not fold it and would pass that file over.
bool is_importable_file(const fs::path& root, const fs::directory_entry& entry) {
  if (!is_regular_following(entry) || is_excluded_import_path(root, entry.path())) return false;
  const auto name = entry.path().filename().string();
  if (!util::is_valid_utf8(name)) return false;
  return util::ascii_iequals(name, "SKILL.md") || has_plain_extension(entry.path(), true);
}

bool is_plain_import_file(const fs::directory_entry& entry) {
  return is_regular_following(entry) && has_plain_extension(entry.path(), false);
}

// The name comes from the folder that holds the skill file, lowered and reduced to a-z, 0-9, '-'
// and '_'. A folder "My Skill!" gives "my-skill-".
std::string skill_name_of(const fs::path& skill_file) {
  std::string folder = skill_file.parent_path().filename().string();
  if (folder.empty() || !util::is_valid_utf8(folder)) folder = "imported-skill";
  folder = util::ascii_lower(folder);
  std::string name;
  for (std::size_t i = 0; i < folder.size();) {
    // Going by code point and not by byte makes a character of several bytes one '-' instead of
    // several.
    const auto c = util::decode_utf8(folder, i);
    i += c.len;
    const bool keep =
        (c.cp >= 'a' && c.cp <= 'z') || (c.cp >= '0' && c.cp <= '9') || c.cp == '-' || c.cp == '_';
    name += keep ? static_cast<char>(c.cp) : '-';
  }
  return name;
}

// The outcome of one file: either notes or a skill, and neither when the file could not be used.
struct FileImport {
  std::vector<ImportRecord> notes;
  std::optional<ImportedSkill> skill;
};

FileImport import_agent_file(const fs::path& path, ImporterSource source, std::string_view agent,
                             ScrubCounter& scrubbed) {
  FileImport out;
  if (!util::ascii_iequals(path.filename().string(), "SKILL.md")) {
    out.notes = parse_log_file(source, agent, path, scrubbed);
    return out;
  }
  auto text = read_agent_file(path);
  if (!text || !util::is_valid_utf8(*text)) return out;
  const auto visible = redact::strip_invisible_chars(*text);
  const auto redacted = redact::redact_secrets_and_pii(visible);
  // Compared with the text after invisible characters were removed, so removing those alone does
  // not count as a scrub. A file counts once, however many passages were redacted.
  if (redacted != visible) scrubbed.fetch_add(1);
  auto cleaned = redact::escape_untrusted_boundaries(redacted);
  if (util::is_blank(cleaned)) return out;
  ImportedSkill skill;
  skill.name = skill_name_of(path);
  skill.source_path = path_text(path);
  // Hashes the cleaned text that is stored, not the file's bytes, so the hash can be computed
  // again from `content`. It has to run before `cleaned` is moved away on the next line.
  skill.content_hash = util::sha256_hex(cleaned);
  skill.content = std::move(cleaned);
  out.skill = std::move(skill);
  return out;
}

}  // namespace

std::string_view importer_source_name(ImporterSource s) {
  // The value is used as an index without a range check, so the name table must cover each
  // enumerator in order.
  return kImporterSourceNames[static_cast<std::size_t>(s)];
}

std::string_view importer_source_agent(ImporterSource s) {
  return kSourceAgents[static_cast<std::size_t>(s)];
}

Result<ImporterSource> importer_source_from_json(const json::Value& value) {
  return record_kit::decode_value<ImporterSource>(value);
}

Result<std::string> discovered_import_sources_json(
    const std::vector<DiscoveredImportSource>& list) {
  json::Value arr = json::Value::array();
  for (const auto& d : list) {
    // JSON text must be UTF-8. One path that is not makes the whole reply fail instead of silently
    // leaving that source out.
    if (!util::is_valid_utf8(d.path.native())) {
      return fail(CoreError::json("path contains invalid UTF-8 characters"));
    }
    json::Value o = json::Value::object();
    o["source"] = importer_source_name(d.source);
    o["path"] = d.path.string();
    o["file_count"] = d.file_count;
    arr.push_back(std::move(o));
  }
  return json::write_compact(arr);
}

bool is_ignored_import_folder(std::string_view name) {
  const auto lower = util::ascii_lower(name);
  return std::ranges::find(kIgnoredFolders, lower) != kIgnoredFolders.end();
}

// Judges a path by its components below `root`, the file name included. Under /r, "a/Cache/b.md"
// is excluded and ".system_generated/logs/a.md" is not, while ".system_generated/x/a.md" is.
// Components of the root itself do not count, so a root that lies in a folder named "tmp" can
// still be imported.
bool is_excluded_import_path(const fs::path& root, const fs::path& path) {
  std::string text = util::to_valid_utf8(path.native());
  std::ranges::replace(text, '\\', '/');
  // This one transcript is let through before the folder rules are applied, whatever folders stand
  // above it.
  if (util::ascii_lower(text).ends_with("/.system_generated/logs/transcript.jsonl")) return false;
  const auto rel = path.lexically_relative(root);
  // A path that is not below the root cannot be judged by its components and counts as not
  // excluded.
  if (rel.empty() || *rel.begin() == "..") return false;
  std::vector<std::string> parts;
  for (const auto& c : rel) parts.push_back(util::to_valid_utf8(c.native()));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == ".system_generated") {
      // The folder as the last component is not excluded, because a walk has to enter it to reach
      // "logs".
      if (i + 1 < parts.size() && parts[i + 1] != "logs") return true;
    } else if (is_ignored_import_folder(parts[i])) {
      return true;
    }
  }
  return false;
}

std::vector<DiscoveredImportSource> discover_import_sources() {
  const auto profile = platform::user_home_dir();
  // Without a known home folder nothing is discovered; the caller sees an empty list, not an
  // error.
  if (!profile) return {};
  return discover_import_sources_in(*profile);
}

std::vector<DiscoveredImportSource> discover_import_sources_in(const fs::path& home) {
  static const std::pair<ImporterSource, const char*> kCandidates[] = {
      {ImporterSource::ClaudeCode, ".claude/projects"},
      {ImporterSource::Codex, ".codex/sessions"},
      {ImporterSource::Vovoreroder, ".gemini/vovoreroder"},
      {ImporterSource::Grok, ".grok/sessions"},
      {ImporterSource::Skills, ".agents/skills"}};
  std::vector<DiscoveredImportSource> out;
  for (const auto& [source, rel] : kCandidates) {
    const fs::path dir = home / rel;
    std::error_code ec;
    (void)fs::status(dir, ec);
    if (ec || !fs::exists(dir, ec)) continue;
    std::uint64_t count = 0;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code e;
      if (!it->is_symlink(e) && it->is_directory(e)) {
        // depth() is 0 for direct children, so a folder at depth 3 is still entered (3 + 1 < 5)
        // and one at depth 4 is not. Excluded folders are pruned here too.
        if (it.depth() + 1 >= kDiscoveryDepth || is_excluded_import_path(dir, it->path())) {
          it.disable_recursion_pending();
        }
        continue;
      }
      // Links are not counted, though a folder import does take a link to a file, so the count can
      // be lower than the number of files imported.
      if (!it->is_symlink(e) && it->is_regular_file(e) && has_plain_extension(it->path(), true)) {
        ++count;
      }
    }
    // A folder that exists but holds no countable file is not offered as a source.
    if (count > 0) out.push_back({source, dir, count});
  }
  return out;
}

// Goes by the file name alone and never opens the file. The checks run in order, so
// "claude-and-chatgpt.zip" is a ChatGPT export. A name that is not UTF-8 is cleared and falls
// through to the generic kind.
ImporterSource detect_export_kind(const fs::path& path) {
  std::string name = path.filename().string();
  if (!util::is_valid_utf8(name)) name.clear();
  name = util::ascii_lower(name);
  if (name.find("chatgpt") != std::string::npos) return ImporterSource::Chatgpt;
  if (name.find("claude") != std::string::npos) return ImporterSource::Claude;
  if (util::contains_any(name, {"gemini", "takeout", "saved_info"})) return ImporterSource::Gemini;
  if (name.find("grok") != std::string::npos) return ImporterSource::Grok;
  return ImporterSource::GenericMdJsonl;
}

// The single way from raw text to a record. The body is cleaned, and with nothing left there is no
// record, so callers need no check of their own for blank text. Title and timestamp are cleaned as
// well, because they come from the same files. Id, tier and domain are all derived from the
// cleaned body, which is why cleaning has to come first.
std::optional<ImportRecord> route_import_record(ImporterSource source, std::string_view agent,
                                                std::optional<std::string_view> timestamp,
                                                std::string_view title, std::string_view body,
                                                ScrubCounter& scrubbed) {
  const auto visible = strip_page_snapshots(redact::strip_invisible_chars(body)).text;
  const auto redacted = redact::redact_secrets_and_pii(visible);
  // Only redactions count: the comparison starts from the text after invisible characters and page
  // snapshots were removed. Changes to the title or timestamp are not counted.
  if (redacted != visible) scrubbed.fetch_add(1);
  auto content = redact::escape_untrusted_boundaries(trim(redacted));
  if (content.empty()) return std::nullopt;

  auto clean_title = std::string(trim(replace_line_breaks(
      redact::escape_untrusted_boundaries(redact::redact_secrets_and_pii(trim(title))), false)));
  // Title and timestamp get a fallback instead of failing the record; only an empty body does
  // that.
  if (clean_title.empty()) clean_title = "Imported Context Note";

  std::string ts;
  if (timestamp) {
    ts = replace_line_breaks(
        redact::escape_untrusted_boundaries(redact::redact_secrets_and_pii(trim(*timestamp))),
        true);
    // Searches from the start after each removal, because erasing can join the pieces around it
    // into a new mark: "---->>" first becomes "-->" and then nothing. The value thus holds no
    // "-->", which would end an HTML comment, and no line break or bar either.
    for (auto at = ts.find("-->"); at != std::string::npos; at = ts.find("-->")) ts.erase(at, 3);
    ts = std::string(trim(ts));
  }
  // The timestamp is kept as text and not checked to be a date. Only a missing or emptied one is
  // replaced, by the time of the import.
  if (ts.empty()) ts = util::now_rfc3339();

  std::string normal;
  // Whitespace runs and ASCII case are levelled for the hash only, so "Use  Tabs" and "use tabs"
  // share one hash. The stored content keeps its layout.
  for (const auto word : util::split_unicode_whitespace(content)) {
    if (!normal.empty()) normal += ' ';
    normal += word;
  }
  const auto hash = util::sha256_hex(util::ascii_lower(normal));
  const auto lower = util::ascii_lower(content);
  ImportRecord r;
  // The first 16 of the 64 hex digits. Source, agent, title and time are not part of the hash, so
  // the same text imported from two places gets the same id.
  r.id = "uts-" + hash.substr(0, 16);
  r.source = std::string(importer_source_name(source));
  r.agent_id = std::string(agent);
  r.timestamp = std::move(ts);
  r.title = std::move(clean_title);
  // "Always update the roadmap" finds "always " here and "roadmap" in the rows for the domain,
  // giving tier "reflexes" and domain "projects". The trailing space in "always " and "never " is
  // part of the match, so "never." at the end of a sentence does not count.
  r.tier = keyword_pick(lower,
                        {{"never ", "reflexes"},
                         {"always ", "reflexes"},
                         {"guardrail", "reflexes"},
                         {"must not", "reflexes"},
                         {"reflex", "reflexes"},
                         {"bridge", "bridges"},
                         {"handoff", "bridges"},
                         {"cross-agent", "bridges"}},
                        "decisions");
  r.domain = keyword_pick(lower,
                          {{"paper", "research"},
                           {"arxiv", "research"},
                           {"benchmark", "research"},
                           {"study", "research"},
                           {"milestone", "projects"},
                           {"roadmap", "projects"},
                           {"project", "projects"},
                           {"preference", "personal"},
                           {"personal", "personal"},
                           {"workflow", "personal"}},
                          "engineering");
  r.content = std::move(content);
  r.content_hash = hash;
  return r;
}

// Finds text in nested JSON by recursion. A string is returned as it is, an array joins its
// non-blank parts with line breaks, and an object gives the first listed key whose text is not
// blank. {"text": "", "content": ["a", {"text": "b"}]} therefore gives "a" and "b" on two lines.
// Numbers, booleans and null give an empty string.
std::string extract_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::vector<std::string> parts;
    for (const auto& e : v) {
      auto t = extract_text(e);
      if (!util::is_blank(t)) parts.push_back(std::move(t));
    }
    return join_lines(parts);
  }
  if (v.is_object()) {
    for (auto key : {"text", "content", "message", "body", "value", "parts"}) {
      if (const Json* m = member(v, key)) {
        auto t = extract_text(*m);
        // A key that is present but blank does not decide; the next key is tried.
        // first_present_string differs here, as it stops at the first key that exists.
        if (!util::is_blank(t)) return t;
      }
    }
  }
  return {};
}

Result<std::vector<ImportRecord>> parse_claude_export_zip(const fs::path& path,
                                                          ScrubCounter& scrubbed) {
  return read_json_export_zip(
      path, "Invalid Claude ZIP: {}",
      [](const std::string& name) { return util::ascii_lower(name).ends_with(".json"); },
      [&](const Result<Json>& document) -> Result<std::vector<std::optional<ImportRecord>>> {
        // Exports carry other JSON beside the conversations; an entry that does not parse is
        // not one of them.
        if (!document) return std::vector<std::optional<ImportRecord>>{};
        // The records come back in the order of the items, with empty slots for conversations
        // without text; read_json_export_zip drops those.
        return parallel_map<Json, std::optional<ImportRecord>>(
            items_of(*document),
            [&](const Json& c) { return claude_conversation_to_record(c, scrubbed); });
      });
}

Result<std::vector<ImportRecord>> parse_chatgpt_export_zip(const fs::path& path,
                                                           ScrubCounter& scrubbed) {
  return read_json_export_zip(
      path, "Invalid ChatGPT ZIP: {}",
      [](const std::string& name) { return name.ends_with("conversations.json"); },
      [&](const Result<Json>& document) -> Result<std::vector<std::optional<ImportRecord>>> {
        // Stricter than the Claude reader: only entries whose names end in "conversations.json"
        // are wanted, so one that does not parse or is not an array fails the whole import. An
        // archive without such an entry gives an empty list.
        if (!document) return fail(document.error());
        if (!document->is_array()) {
          return fail(CoreError::json("invalid type: " + std::string(document->type_name()) +
                                      ", expected a sequence"));
        }
        std::vector<Json> convs(document->begin(), document->end());
        return parallel_map<Json, std::optional<ImportRecord>>(
            convs, [&](const Json& c) { return chatgpt_conversation_to_record(c, scrubbed); });
      });
}

// Takes a Takeout archive, a single file or a folder, told apart by the file's type and a ".zip"
// extension. A path that is none of these, or does not exist, gives an empty list and no error.
Result<std::vector<ImportRecord>> parse_gemini_source(const fs::path& path,
                                                      ScrubCounter& scrubbed) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (fs::is_regular_file(st) && path.extension() == ".zip") {
    // Takeout entries are read leniently: one that cannot be read or is not UTF-8 is passed
    // over, and each kept entry is parsed on the pool afterwards.
    std::vector<std::pair<std::string, std::string>> kept;
    auto walked =
        walk_zip(path, "Invalid Gemini Takeout ZIP: {}",
                 [&](zip_t* z, zip_uint64_t i, const ZipEntry& entry) -> Status {
                   if (!entry.named) {
                     return fail(CoreError::config(fmt::format("Invalid ZIP entry name: {}", i)));
                   }
                   if (is_folder_entry(entry.name)) return {};
                   const auto lower = util::ascii_lower(entry.name);
                   if (!(lower.ends_with(".json") || lower.ends_with(".md") ||
                         lower.ends_with(".txt") || lower.ends_with(".html"))) {
                     return {};
                   }
                   auto bytes = read_entry(z, i);
                   if (!bytes || !util::is_valid_utf8(*bytes)) return {};
                   // The entry is copied out, so the pool works on plain strings and the libzip
                   // handle stays with the one thread that reads it.
                   kept.emplace_back(entry.name, std::move(*bytes));
                   return {};
                 });
    if (!walked) return fail(walked.error());
    auto per_entry = parallel_map<std::pair<std::string, std::string>, std::vector<ImportRecord>>(
        kept, [&](const auto& e) { return takeout_entry_to_records(e, scrubbed); });
    std::vector<ImportRecord> out;
    // The lists are flattened in archive order, independent of which task finished first.
    for (auto& records : per_entry) {
      for (auto& r : records) out.push_back(std::move(r));
    }
    return out;
  }
  if (fs::is_regular_file(st)) {
    // A file named directly by the caller reports its read and encoding errors, unlike the files
    // of a folder, which parse_log_file passes over in silence.
    auto text = util::read_file(path);
    if (!text) return fail(text.error());
    if (!util::is_valid_utf8(*text)) {
      return fail(CoreError::io("stream did not contain valid UTF-8: " + path.string()));
    }
    std::vector<ImportRecord> out;
    if (auto r = route_import_record(ImporterSource::Gemini, "vovoreroder", std::nullopt,
                                     file_title(path, "saved_info.md"), *text, scrubbed)) {
      out.push_back(std::move(*r));
    }
    return out;
  }
  if (fs::is_directory(st)) {
    const auto files =
        walk_kept_files(path, [](const fs::directory_entry& e) { return is_plain_import_file(e); });
    auto per_file =
        parallel_map<fs::path, std::vector<ImportRecord>>(files, [&](const fs::path& f) {
          return parse_log_file(ImporterSource::Gemini, "vovoreroder", f, scrubbed);
        });
    std::vector<ImportRecord> out;
    for (auto& records : per_file) {
      for (auto& r : records) out.push_back(std::move(r));
    }
    return out;
  }
  return std::vector<ImportRecord>{};
}

// Reads one file by its extension: each JSON item and each JSONL line can become a record, and any
// other file becomes one record as a whole. A file that is too large, unreadable or not UTF-8
// gives an empty list, so one bad file does not stop a folder import.
std::vector<ImportRecord> parse_log_file(ImporterSource source, std::string_view agent,
                                         const fs::path& path, ScrubCounter& scrubbed) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // Spares the read when the reported size is already too large. If the size cannot be had, the
  // capped read decides.
  if (!ec && size > kMaxHistoryFileBytes) return {};
  std::string ext = path.extension().string();
  ext = ext.empty() || !util::is_valid_utf8(ext) ? std::string() : util::ascii_lower(ext.substr(1));
  auto text = read_agent_file(path);
  if (!text || !util::is_valid_utf8(*text)) return {};
  const auto title = file_title(path, "transcript");
  const auto route = [&](std::optional<std::string> ts, const std::string& t,
                         const std::string& b) {
    std::optional<std::string_view> tsv;
    // The view points into the parameter `ts`, which is held by value for the length of this call.
    if (ts) tsv = *ts;
    return route_import_record(source, agent, tsv, t, b, scrubbed);
  };
  std::vector<ImportRecord> out;
  if (ext == "json") {
    auto parsed = json::parse_sorted(*text, json::DuplicateKeys::LastWins);
    if (!parsed) return {};
    std::size_t n = 0;
    for (const auto& item : items_of(*parsed)) {
      // Counted before an item can be dropped, so the number in "notes.json#3" is the item's place
      // in the array and not the number of records kept.
      ++n;
      auto ts = first_present_string(item, {"timestamp", "created_at"});
      auto item_title = first_present_string(item, {"title", "name"});
      auto body = extract_text(item);
      // An item without readable text is kept as its raw JSON instead of being lost.
      if (util::is_blank(body)) body = item.dump();
      if (auto r = route(ts, item_title ? *item_title : fmt::format("{}#{}", title, n), body)) {
        out.push_back(std::move(*r));
      }
    }
    return out;
  }
  if (ext == "jsonl") {
    std::vector<std::pair<std::size_t, std::string_view>> lines;
    std::size_t number = 0;
    std::string_view rest = *text;
    while (!rest.empty()) {
      ++number;
      const auto eol = rest.find('\n');
      const auto line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
      const auto t = trim(line);
      // The views point into `text`, which has to stay unchanged until the lines are converted.
      if (!t.empty()) lines.emplace_back(number, t);
    }
    const auto one =
        [&](const std::pair<std::size_t, std::string_view>& l) -> std::optional<ImportRecord> {
      auto parsed = json::parse_sorted(l.second, json::DuplicateKeys::LastWins);
      // A line that does not parse, such as a last line cut short, is dropped alone.
      if (!parsed) return std::nullopt;
      auto ts = first_present_string(*parsed, {"timestamp", "created_at", "ts"});
      auto role = first_present_string(*parsed, {"role", "type"});
      const auto body_text = extract_text(*parsed);
      // Without readable text the record keeps the raw line; otherwise the text gets its role in
      // front, or "entry" when the line names none.
      const std::string body = util::is_blank(body_text)
                                   ? std::string(l.second)
                                   : conversation_line(role ? *role : "entry", body_text);
      return route(ts, fmt::format("{}#{}", title, l.first), body);
    };
    // Both branches give the same records in the same order. For a file from a folder import this
    // code already runs inside a pool task, so parallel_for has to allow nested calls.
    if (lines.size() >= kParallelJsonlLines) {
      append_all(
          out, parallel_map<std::pair<std::size_t, std::string_view>, std::optional<ImportRecord>>(
                   lines, one));
    } else {
      for (const auto& l : lines) {
        if (auto r = one(l)) out.push_back(std::move(*r));
      }
    }
    return out;
  }
  if (auto r = route(std::nullopt, title, *text)) out.push_back(std::move(*r));
  return out;
}

// Lists the files first, so that the total is known before the first progress call, and then
// converts them on the pool. A path that is neither a file nor a folder gives two empty lists.
std::pair<std::vector<ImportRecord>, std::vector<ImportedSkill>> import_agent_folder(
    const fs::path& path, ImporterSource source, std::string_view agent,
    const FolderProgress& progress, ScrubCounter& scrubbed) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  // A single file is read as a log and reported as 1 of 1.
  if (fs::is_regular_file(st)) {
    auto notes = parse_log_file(source, agent, path, scrubbed);
    if (progress) progress(1, 1);
    return {std::move(notes), {}};
  }
  if (ec || !fs::is_directory(st)) return {};
  const auto files = walk_kept_files(
      path, [&](const fs::directory_entry& e) { return is_importable_file(path, e); });
  const std::uint64_t total = files.size();
  std::atomic<std::uint64_t> done{0};
  auto per_file = parallel_map<fs::path, FileImport>(files, [&](const fs::path& f) {
    auto r = import_agent_file(f, source, agent, scrubbed);
    const auto now = done.fetch_add(1) + 1;
    // Each task gets its own count from fetch_add, so the final total is reported by exactly one
    // of them: 70 files report 32, 64 and 70. The calls come from pool threads and may overlap or
    // arrive out of order, so the callback must cope with both. Without files there is no call.
    if (progress && (now % kProgressEvery == 0 || now == total)) progress(now, total);
    return r;
  });
  std::vector<ImportRecord> notes;
  std::vector<ImportedSkill> skills;
  for (auto& f : per_file) {
    for (auto& n : f.notes) notes.push_back(std::move(n));
    if (f.skill) skills.push_back(std::move(*f.skill));
  }
  return {std::move(notes), std::move(skills)};
}

Result<ImportJobResult> import_from_source(const ImportJob& job, const ImportProgressSink& sink,
                                           ScrubCounter& scrubbed) {
  ImportJobResult result;
  result.display = path_text(job.path);
  // Scrubs are counted here first and added to the caller's counter only on success, so a failed
  // import leaves that counter as it was.
  ScrubCounter local{0};
  const auto source = job.source;
  const auto take = [&](Result<std::vector<ImportRecord>> notes) -> Status {
    if (!notes) return fail(notes.error());
    result.notes = std::move(*notes);
    return {};
  };
  // Starts as success. The folder branch never sets it, since a folder that is missing or cannot
  // be read gives an empty result there and not an error.
  Status done;
  switch (source) {
    case ImporterSource::Fresh:
      // Nothing is read for this source; the result holds just the display path.
      return result;
    case ImporterSource::Chatgpt:
      done = take(parse_chatgpt_export_zip(job.path, local));
      break;
    case ImporterSource::Claude:
      done = take(parse_claude_export_zip(job.path, local));
      break;
    case ImporterSource::Gemini:
      done = take(parse_gemini_source(job.path, local));
      break;
    default: {
      FolderProgress progress;
      const bool reports = source == ImporterSource::ClaudeCode ||
                           source == ImporterSource::Codex || source == ImporterSource::Vovoreroder;
      if (reports && sink) {
        // `sink` is captured by reference, which holds because `progress` is used only inside this
        // block, while the caller's sink is alive. Sources not listed above run without progress
        // reports.
        progress = [&sink, source](std::uint64_t d, std::uint64_t t) {
          sink(fmt::format("Importing {} ({}/{})", importer_source_name(source), d, t), d, t);
        };
      }
      auto [notes, skills] =
          import_agent_folder(job.path, source, importer_source_agent(source), progress, local);
      // A skills import keeps only the skills. Other files in the folder are still parsed, and
      // their scrubs are counted although their notes are dropped.
      if (source != ImporterSource::Skills) result.notes = std::move(notes);
      result.skills = std::move(skills);
    }
  }
  if (!done) return fail(done.error());
  scrubbed.fetch_add(local.load());
  return result;
}

}  // namespace zorv::importers
