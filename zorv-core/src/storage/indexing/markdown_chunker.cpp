/*
 * Splits markdown text at its heading lines and turns each section into a parent chunk, followed
 * by word-window child chunks when the section's token estimate is high enough. The hash of the
 * whole text is stamped on every chunk, so a document can be compared with its stored rows by one
 * value. Ids are built from the path and the whole text, so an edit anywhere in a document changes
 * the ids of all its chunks.
 */
#include "storage/indexing/markdown_chunker.hpp"

#include <algorithm>
#include <string>

#include "core/memory_text.hpp"
#include "util/json.hpp"
#include "util/sha256.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::storage {

namespace {

struct Section {
  std::string heading;
  std::string content;
};

// A heading is a line whose first non-whitespace character is '#', and it stays in its section's
// content: "a\n# B\nc" gives {Root, "a"} and {B, "# B\nc"}. Sections that trim to nothing are
// dropped, so blank text gives none.
std::vector<Section> split_sections(std::string_view text) {
  std::vector<Section> sections;
  std::string heading = "Root";
  std::string buffer;
  auto close = [&] {
    const std::string_view trimmed = util::trim_unicode_whitespace(buffer);
    if (!trimmed.empty()) sections.push_back({heading, std::string(trimmed)});
    buffer.clear();
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line =
        nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    const std::string_view stripped = util::trim_unicode_whitespace_start(line);
    if (!stripped.empty() && stripped.front() == '#') {
      // Must run before `heading` changes, since the buffered lines belong to the previous
      // heading.
      close();
      std::string_view h = stripped;
      // A line of nothing but '#' makes the search return npos; the min clamps it to the line's
      // length, leaving an empty heading.
      h.remove_prefix(std::min(h.find_first_not_of('#'), h.size()));
      heading = std::string(util::trim_unicode_whitespace(h));
    }
    buffer.append(line);
    buffer.push_back('\n');
  }
  close();
  return sections;
}

std::string metadata(std::string_view heading, std::string_view role) {
  // Keys in sorted order, compact, so equal sections give byte-equal metadata.
  return "{\"heading\":" + json::quote(heading) + ",\"role\":\"" + std::string(role) + "\"}";
}

}  // namespace

std::string chunk_id_key(std::string_view doc_path, std::string_view text) {
  std::string keyed;
  keyed.reserve(doc_path.size() + 1 + text.size());
  keyed.append(doc_path);
  // The NUL keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would share a
  // key.
  keyed.push_back('\0');
  keyed.append(text);
  return util::sha256_hex(keyed);
}

std::vector<MemoryChunk> chunk_markdown(std::string_view doc_path, std::string_view text,
                                        std::string_view agent_id, std::string_view project_id,
                                        std::string_view kind, std::string_view visibility) {
  std::vector<MemoryChunk> out;
  const std::vector<Section> sections = split_sections(text);
  if (sections.empty()) return out;

  const std::string doc_hash = util::sha256_hex(text);
  const std::string key = chunk_id_key(doc_path, text);
  auto base = [&] {
    MemoryChunk c;
    c.doc_path = std::string(doc_path);
    c.doc_hash = doc_hash;
    // Parents and children share one running index, so each chunk must be pushed before the next
    // base() call.
    c.chunk_index = static_cast<std::int64_t>(out.size());
    c.kind = std::string(kind);
    c.agent_id = std::string(agent_id);
    c.project_id = std::string(project_id);
    c.visibility = std::string(visibility);
    return c;
  };

  for (std::size_t n = 0; n < sections.size(); ++n) {
    const Section& s = sections[n];
    MemoryChunk parent = base();
    parent.id = key + ":p" + std::to_string(n);
    parent.content = s.content;
    const std::uint64_t tokens = core::estimate_tokens(parent.content);
    parent.token_count = static_cast<std::int64_t>(tokens);
    parent.metadata_json = metadata(s.heading, "parent");
    const std::string parent_id = parent.id;
    out.push_back(std::move(parent));
    if (tokens <= kChildWindowMinTokens) continue;

    // These words are views into s.content, which is why the parent took a copy of it.
    const std::vector<std::string_view> words = util::split_unicode_whitespace(s.content);
    for (std::size_t start = 0, j = 0; start < words.size(); start += kChildWindowStride, ++j) {
      const std::size_t end = std::min(start + kChildWindowWords, words.size());
      MemoryChunk child = base();
      child.id = parent_id + ":c" + std::to_string(j);
      child.parent_id = parent_id;
      for (std::size_t w = start; w < end; ++w) {
        if (w > start) child.content.push_back(' ');
        child.content.append(words[w]);
      }
      child.token_count = static_cast<std::int64_t>(core::estimate_tokens(child.content));
      child.metadata_json = metadata(s.heading, "child");
      out.push_back(std::move(child));
      // The window that reaches the last word ends the section; a further stride could only repeat
      // words already covered.
      if (end == words.size()) break;
    }
  }
  return out;
}

}  // namespace zorv::storage
