#include "retrieval/snippet_verifier.hpp"

#include <string.h>  // NOLINT(modernize-deprecated-headers): memmem is POSIX, not in <cstring>

#include <algorithm>
#include <array>
#include <mutex>

#include "core/contained_path.hpp"
#include "platform/file_status.hpp"
#include "platform/file_stream.hpp"
#include "projects/scanned_chunks.hpp"
#include "redact/sanitize.hpp"
#include "util/lru_map.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::retrieval {
namespace {

namespace fs = std::filesystem;

// An indexed document read back; a larger file is not verified.
constexpr std::uint64_t kMaxVerifiedFileBytes = 64ULL * 1024 * 1024;
// The piece of a redacted text folded at a time, as a file is read.
constexpr std::size_t kBlockBytes = 64 * 1024;
// The probe: this many characters of the trimmed snippet.
constexpr std::size_t kProbeChars = 64;

const std::array<bool, 128>& ascii_space() {
  static const std::array<bool, 128> table = [] {
    std::array<bool, 128> t{};
    for (std::size_t c = 0; c < t.size(); ++c) {
      t[c] = util::is_unicode_whitespace(static_cast<char32_t>(c));
    }
    return t;
  }();
  return table;
}

// The bytes a UTF-8 sequence with this first byte takes (1 for a byte no sequence starts with:
// the decoder then calls it ill-formed).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::string fold_probe(std::string_view text) {
  std::string out;
  bool in_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = util::decode_utf8(text, i);
    if (ch.valid && util::is_unicode_whitespace(ch.cp)) {
      if (!in_space) out.push_back(' ');
      in_space = true;
    } else {
      out.append(text.substr(i, ch.len));
      in_space = false;
    }
    i += ch.len;
  }
  return out;
}

bool is_within(const fs::path& root, const fs::path& real) {
  const auto rel = real.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// Streams the file through `finder`, stopping once every probe is found. False when the file
// cannot be read, is larger than the cap or is not UTF-8 text.
bool stream_file(const fs::path& path, const fs::path& root, FoldedFinder& finder) {
  platform::BoundedReadOptions options;
  options.max_bytes = kMaxVerifiedFileBytes;
  options.follow_final_link = true;
  options.inside = [&](const fs::path& real) { return is_within(root, real); };
  bool text = true;
  auto read = platform::stream_bounded_file(path, options, [&](std::string_view piece, bool last) {
    text = finder.feed(piece, last);
    return text && !finder.all_found();
  });
  return read && text;
}

// The scan keeps a file's text after its redaction pass: the same pass over the same bytes
// gives the text its chunk was cut from.
bool redacted_file(const fs::path& path, const fs::path& root, FoldedFinder& finder) {
  platform::BoundedReadOptions options;
  options.max_bytes = projects::kMaxScannedFileBytes;
  options.over_cap = platform::OverCap::Truncate;
  options.follow_final_link = true;
  options.inside = [&](const fs::path& real) { return is_within(root, real); };
  auto read = platform::read_bounded_file(path, options);
  if (!read || !util::is_valid_utf8(read->bytes)) return false;
  const std::string text = redact::redact_free_text(read->bytes);
  read->bytes.clear();
  std::string_view rest(text);
  while (!rest.empty() && !finder.all_found()) {
    const auto piece = rest.substr(0, kBlockBytes);
    rest.remove_prefix(piece.size());
    if (!finder.feed(piece, rest.empty())) return false;
  }
  return true;
}

// The verdicts of snippets in files that have not changed since they were read, shared by every
// retrieval of the process: most answers cite the same few files again and again, and reading
// and folding them is most of what checking a snippet costs.
//
// A verdict is kept with the file's stamp as it was read (device, inode, size, mode, and the
// change and modification times to the nanosecond) and given again only while the file at the
// same resolved path has that very stamp. That stands for the same bytes because the stamp
// taken before the read equals the one after it, and both times are at least two seconds older
// than the moment the read began: every write and every change of the file's attributes sets
// its change time to the time of the change, which no call can set back, so a later change
// gives another change time. The margin covers a write dated within the clock's granularity of
// the read, and one still copying its bytes while we read (the times are set as a write
// begins). Bytes changed through a shared mapping after its first write fault change no time
// at all, as for every tool that trusts these stamps.
//
// A retrieval's probes of one file are answered from here only when every one of them is held,
// and then they get what reading would give: a probe not in the file is held only after a read
// of the whole file as text, whose verdicts depend on nothing else; a probe found is held only
// from a read that found it before any byte that is not text, where every later read that
// looks for it alone or with other found probes also stops.
//
// Only a regular file reached at its resolved path without a final link is ever kept: the path
// was just resolved below its root, links on the way included, and the stamp is taken of that
// path without following a link, so a file replaced by a link, a folder or anything else is
// read again through the guarded reader, which checks confinement as always.
class VerdictCache {
 public:
  static constexpr std::size_t kCapacity = 1024;
  static constexpr std::int64_t kSettledNs = 2'000'000'000;

  // The line each probe starts on (nothing: not in the file) in the file at `file` as `stamp`
  // describes it; nothing unless every probe's verdict is held for that stamp.
  std::optional<std::vector<std::optional<std::uint64_t>>> find(
      const std::string& file, const std::vector<std::string_view>& probes,
      const platform::FileStamp& stamp) {
    std::vector<std::optional<std::uint64_t>> lines;
    lines.reserve(probes.size());
    std::string key = file;
    const std::lock_guard lock(mu_);
    for (const auto probe : probes) {
      key.resize(file.size());
      key.append(probe);
      const Verdict* verdict = verdicts_.find(key);
      if (verdict == nullptr || verdict->stamp != stamp) return std::nullopt;
      lines.push_back(verdict->line);
    }
    return lines;
  }

  void keep(const std::string& file, const std::vector<std::string_view>& probes,
            const std::vector<std::optional<std::uint64_t>>& lines,
            const platform::FileStamp& stamp) {
    std::string key = file;
    const std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < probes.size(); ++i) {
      key.resize(file.size());
      key.append(probes[i]);
      verdicts_.put(key, Verdict{stamp, lines[i]});
    }
  }

 private:
  struct Verdict {
    platform::FileStamp stamp;
    std::optional<std::uint64_t> line;
  };

  std::mutex mu_;
  util::LruMap<Verdict> verdicts_{kCapacity};
};

VerdictCache& verdict_cache() {
  static VerdictCache cache;
  return cache;
}

std::int64_t since_epoch_ns(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

FoldedFinder::FoldedFinder(std::vector<std::string_view> probes)
    : probes_(std::move(probes)), lines_found_(probes_.size()), remaining_(probes_.size()) {
  for (const auto& p : probes_) keep_ = std::max(keep_, p.size());
  if (keep_ > 0) --keep_;
}

bool FoldedFinder::feed(std::string_view bytes, bool last) {
  bool ok = true;
  if (!carry_.empty()) {
    std::string joined = std::move(carry_);
    carry_.clear();
    joined.append(bytes);
    ok = fold(joined, last);
  } else {
    ok = fold(bytes, last);
  }
  if (!ok) return false;
  search();
  return true;
}

bool FoldedFinder::fold(std::string_view bytes, bool last) {
  const auto& space = ascii_space();
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    bool ws = false;
    std::size_t len = 1;
    if (lead < 0x80) {
      ws = space[lead];
    } else {
      if (!last && i + sequence_length(lead) > bytes.size()) {
        carry_.assign(bytes.substr(i));
        return true;
      }
      const auto ch = util::decode_utf8(bytes, i);
      if (!ch.valid) return false;
      ws = util::is_unicode_whitespace(ch.cp);
      len = ch.len;
    }
    if (ws) {
      if (!in_space_) {
        window_.push_back(' ');
        line_.push_back(line_no_);
      }
      in_space_ = true;
      if (lead == '\n') ++line_no_;
    } else {
      window_.append(bytes.substr(i, len));
      line_.insert(line_.end(), len, line_no_);
      in_space_ = false;
    }
    i += len;
  }
  return true;
}

void FoldedFinder::search() {
  for (std::size_t p = 0; p < probes_.size(); ++p) {
    if (lines_found_[p]) continue;
    const auto& probe = probes_[p];
    const void* at = ::memmem(window_.data(), window_.size(), probe.data(), probe.size());
    if (at == nullptr) continue;
    const auto offset = static_cast<std::size_t>(static_cast<const char*>(at) - window_.data());
    lines_found_[p] = line_[offset];
    --remaining_;
  }
  // Only what a later match could still begin with is kept.
  if (window_.size() > keep_) {
    const std::size_t drop = window_.size() - keep_;
    window_.erase(0, drop);
    line_.erase(line_.begin(), line_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
}

SnippetVerifier::SnippetVerifier(fs::path home, std::optional<fs::path> project_root, WallClock now)
    : home_(std::move(home)), project_root_(std::move(project_root)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

const std::optional<fs::path>& SnippetVerifier::real_root(const fs::path& root) {
  for (const auto& [given, real] : real_roots_) {
    if (given == root) return real;
  }
  std::error_code ec;
  auto real = fs::canonical(root, ec);
  return real_roots_.emplace_back(root, ec ? std::nullopt : std::optional(std::move(real))).second;
}

// The roots are resolved once for all of the verifier's files; each file's own path is
// resolved below its root every time, since files move and links change between calls.
std::optional<std::pair<fs::path, fs::path>> SnippetVerifier::resolve(const SnippetSource& source) {
  const fs::path doc(source.doc_path);
  const fs::path* const roots[] = {&home_, source.own_root ? &*source.own_root : nullptr,
                                   project_root_ ? &*project_root_ : nullptr};
  for (const fs::path* root : roots) {
    if (root == nullptr) continue;
    const auto& real = real_root(*root);
    if (!real) continue;
    auto path = core::resolve_contained_path_below(*real, doc);
    if (!path) continue;
    return std::pair{std::move(*path), *real};
  }
  return std::nullopt;
}

std::size_t SnippetVerifier::add(SnippetSource source, std::string_view snippet) {
  Entry e;
  const std::string_view path = source.doc_path;
  // A media digest describes a binary file: there is no text to find its snippet in, and the
  // digest itself is the stored source.
  if (path.starts_with("memory://") || path.starts_with("chat://") ||
      path.starts_with("media://")) {
    e.done = true;
    e.location.verified = true;
  } else {
    e.probe = fold_probe(util::utf8_prefix(util::trim_unicode_whitespace(snippet), kProbeChars));
    // Nothing left to find: never verified.
    e.done = e.probe.empty();
    e.key = source.doc_path;
    e.key += '\0';
    if (source.own_root) e.key += source.own_root->native();
    e.key += '\0';
    e.key += source.scan_redacted ? 'r' : 'p';
  }
  e.source = std::move(source);
  entries_.push_back(std::move(e));
  return entries_.size() - 1;
}

SnippetLocation SnippetVerifier::locate(std::size_t handle) {
  if (handle >= entries_.size()) return {};
  if (!entries_[handle].done) verify_file(handle);
  return entries_[handle].location;
}

void SnippetVerifier::verify_file(std::size_t handle) {
  const Entry& first = entries_[handle];
  std::vector<std::size_t> group;
  std::vector<std::string_view> probes;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    auto& e = entries_[i];
    if (e.done || e.key != first.key) continue;
    group.push_back(i);
    probes.emplace_back(e.probe);
  }
  for (auto i : group) entries_[i].done = true;
  const auto found = resolve(first.source);
  if (!found) return;
  const auto give = [&](const auto& lines) {
    for (std::size_t g = 0; g < group.size(); ++g) {
      if (const auto& line = lines[g]) entries_[group[g]].location = {true, *line};
    }
  };
  // The resolved path is absolute and names no link: it tells the file apart whatever root it
  // was found under. A NUL ends it, as no path holds one.
  std::string file = found->first.native();
  file += '\0';
  file += first.source.scan_redacted ? 'r' : 'p';
  const auto began = since_epoch_ns(now_());
  const auto before = platform::regular_file_stamp(found->first);
  if (before) {
    if (auto kept = verdict_cache().find(file, probes, *before)) return give(*kept);
  }
  const bool settled = before && before->mtime_ns <= began - VerdictCache::kSettledNs &&
                       before->ctime_ns <= began - VerdictCache::kSettledNs;
  FoldedFinder finder(probes);
  ++files_read_;
  const bool read = first.source.scan_redacted ? redacted_file(found->first, found->second, finder)
                                               : stream_file(found->first, found->second, finder);
  if (!read) return;
  std::vector<std::optional<std::uint64_t>> lines;
  lines.reserve(group.size());
  for (std::size_t g = 0; g < group.size(); ++g) lines.push_back(finder.line_of(g));
  give(lines);
  if (settled && platform::regular_file_stamp(found->first) == before) {
    verdict_cache().keep(file, probes, lines, *before);
  }
}

}  // namespace zorv::retrieval
