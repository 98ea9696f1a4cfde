#include "core/memory_blocks.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <utility>

#include "util/sha256.hpp"

namespace zorv::core {

namespace {

constexpr std::size_t kSlugMaxChars = 48;
constexpr std::string_view kRecordedMarker = "\n- **Recorded:** `";
constexpr std::string_view kEvidenceLine = "\n- **Evidence:** ";
constexpr std::string_view kHeading = "\n## ";

constexpr std::string_view kMarkerOpen = "<!-- zorv-memory ";
constexpr std::string_view kMarkerClose = " -->";

// The block whose "Recorded" line is at `marker`: where it begins (its heading's line feed),
// its title, its marker line if it has one, and where its content begins; nothing when the
// text there is not such a block.
struct BlockHead {
  std::size_t begin = 0;
  std::string_view title;
  std::size_t body = 0;
  std::optional<MemoryMarker> marker;
};

bool head_at(std::string_view text, std::size_t marker, BlockHead& head) {
  if (marker == 0) return false;
  std::size_t line = text.rfind('\n', marker - 1);
  if (line == std::string_view::npos) return false;
  std::size_t title_end = marker;
  head.marker.reset();
  if (text.substr(line, kHeading.size()) != kHeading) {
    // The line between the heading and the "Recorded" line may be the block's marker.
    head.marker = parse_memory_marker(text.substr(line + 1, marker - line - 1));
    if (!head.marker || line == 0) return false;
    title_end = line;
    line = text.rfind('\n', line - 1);
    if (line == std::string_view::npos || text.substr(line, kHeading.size()) != kHeading) {
      return false;
    }
  }
  head.begin = line;
  head.title = text.substr(line + kHeading.size(), title_end - line - kHeading.size());
  const std::size_t stamp = marker + kRecordedMarker.size();
  const std::size_t stamp_end = text.find_first_of("`\n", stamp);
  if (stamp_end == std::string_view::npos || text[stamp_end] != '`') return false;
  const std::size_t blank = text.find("\n\n", stamp_end + 1);
  if (blank == std::string_view::npos) return false;
  const std::string_view between = text.substr(stamp_end + 1, blank - stamp_end - 1);
  if (!between.empty() && !between.starts_with(kEvidenceLine)) return false;
  head.body = blank + 2;
  return true;
}

bool is_marker_value(std::string_view value) {
  if (value.empty()) return false;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '"' || c == '<' || c == '>') return false;
  }
  return true;
}

}  // namespace

std::string memory_key_slug(std::string_view key) {
  // A multi-byte character yields a single "-".
  std::string mapped;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c >= 0x80 && (c & 0xC0) == 0x80) continue;  // continuation byte of the same character
    if (c >= 'A' && c <= 'Z') {
      mapped += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      mapped += static_cast<char>(c);
    } else {
      mapped += '-';
    }
  }
  const auto first = mapped.find_first_not_of('-');
  if (first == std::string::npos) return "item";
  const auto last = mapped.find_last_not_of('-');
  std::string slug = mapped.substr(first, last - first + 1);
  if (slug.size() > kSlugMaxChars) slug.resize(kSlugMaxChars);
  return slug.empty() ? "item" : slug;
}

std::string memory_chunk_id(std::string_view key, std::string_view content) {
  const std::string digest = util::sha256_hex(fmt::format("{}:{}", key, content));
  return fmt::format("mem:{}:{}", memory_key_slug(key), digest.substr(0, 12));
}

std::string memory_chunk_id(std::string_view agent_id, std::string_view tier, std::string_view key,
                            std::string_view content) {
  const std::string digest =
      util::sha256_hex(fmt::format("{}:{}:{}:{}", agent_id, tier, key, content));
  return fmt::format("mem:{}:{}", memory_key_slug(key), digest.substr(0, 12));
}

std::string memory_marker_line(const MemoryMarker& marker) {
  return fmt::format("{}id={} agent={} visibility={}{}", kMarkerOpen, marker.chunk_id,
                     marker.agent_id, marker.visibility, kMarkerClose);
}

std::optional<MemoryMarker> parse_memory_marker(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (!line.starts_with(kMarkerOpen) || !line.ends_with(kMarkerClose)) return std::nullopt;
  line.remove_prefix(kMarkerOpen.size());
  line.remove_suffix(kMarkerClose.size());
  MemoryMarker marker;
  const std::array<std::pair<std::string_view, std::string*>, 3> fields{{
      {"id=", &marker.chunk_id},
      {"agent=", &marker.agent_id},
      {"visibility=", &marker.visibility},
  }};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& [name, value] = fields[i];
    if (!line.starts_with(name)) return std::nullopt;
    line.remove_prefix(name.size());
    const std::size_t space = line.find(' ');
    if ((space == std::string_view::npos) != (i + 1 == fields.size())) return std::nullopt;
    const std::string_view text = line.substr(0, space);
    if (!is_marker_value(text)) return std::nullopt;
    value->assign(text);
    line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
  }
  if (!marker.chunk_id.starts_with("mem:")) return std::nullopt;
  return marker;
}

std::string memory_block(std::string_view title, std::string_view recorded_at,
                         std::string_view content, const std::vector<std::string>& evidence,
                         const std::optional<MemoryMarker>& marker) {
  const std::string evidence_line =
      evidence.empty() ? std::string()
                       : fmt::format("{}{}", kEvidenceLine, fmt::join(evidence, "; "));
  const std::string marker_line =
      marker ? fmt::format("\n{}", memory_marker_line(*marker)) : std::string();
  if (!marker) {
    return fmt::format("{}{}{}{}`{}\n\n{}\n", kHeading, title, kRecordedMarker, recorded_at,
                       evidence_line, content);
  }
  // A content line that reads as a marker would start a block of whoever it names: it is
  // written indented, which no reader takes for a marker and markdown still hides.
  std::string body;
  body.reserve(content.size());
  for (std::size_t at = 0; at <= content.size();) {
    const std::size_t end = std::min(content.find('\n', at), content.size());
    const std::string_view line = content.substr(at, end - at);
    if (parse_memory_marker(line)) body += ' ';
    body.append(line);
    if (end < content.size()) body += '\n';
    at = end + 1;
  }
  return fmt::format("{}{}{}{}{}`{}\n\n{}\n", kHeading, title, marker_line, kRecordedMarker,
                     recorded_at, evidence_line, body);
}

namespace {

// The heads of the blocks in `text`, in order; one inside the heading lines of the one before
// it is none, and so is an unmarked one after a marked one: it is that block's content.
std::vector<BlockHead> block_heads(std::string_view text) {
  std::vector<BlockHead> heads;
  bool marked = false;
  for (std::size_t at = text.find(kRecordedMarker); at != std::string_view::npos;
       at = text.find(kRecordedMarker, at + 1)) {
    BlockHead head;
    if (!head_at(text, at, head) || (!heads.empty() && head.begin < heads.back().body)) continue;
    if (marked && !head.marker) continue;
    marked = marked || head.marker.has_value();
    heads.push_back(head);
  }
  return heads;
}

}  // namespace

std::size_t last_memory_block_begin(std::string_view text) {
  const std::vector<BlockHead> heads = block_heads(text);
  return heads.empty() ? std::string_view::npos : heads.back().begin;
}

std::vector<MemoryBlockReading> read_memory_blocks(std::string_view text) {
  const std::vector<BlockHead> heads = block_heads(text);
  std::vector<MemoryBlockReading> readings;
  for (std::size_t i = 0; i < heads.size(); ++i) {
    const BlockHead& head = heads[i];
    const std::size_t limit = i + 1 < heads.size() ? heads[i + 1].begin : text.size();
    if (head.marker) {
      // Everything up to the next marked block is this one's, a copied head included.
      std::size_t content_end = limit;
      if (content_end > head.body && text[content_end - 1] == '\n') --content_end;
      if (content_end <= head.body) continue;
      readings.push_back({head.begin, limit, head.marker->chunk_id,
                          std::string(text.substr(head.body, content_end - head.body)), head.marker,
                          head.body});
      continue;
    }
    // The block's content ends with the line feed before a heading that follows it, or with
    // the text's last line feed; it never reaches into the next block.
    std::vector<std::size_t> ends;
    for (std::size_t q = text.find("\n\n## ", head.body); q != std::string_view::npos && q < limit;
         q = text.find("\n\n## ", q + 1)) {
      ends.push_back(q + 1);
    }
    if (limit == text.size() && text.ends_with('\n')) ends.push_back(text.size());
    std::vector<std::string_view> keys;
    if (head.title.starts_with(kSkillCandidateTitlePrefix)) {
      keys.push_back(head.title.substr(kSkillCandidateTitlePrefix.size()));
    }
    keys.push_back(head.title);
    for (const std::size_t end : ends) {
      if (end <= head.body + 1) continue;  // a memory's content is never empty
      const std::string_view content = text.substr(head.body, end - 1 - head.body);
      for (const std::string_view key : keys) {
        readings.push_back({head.begin, end, memory_chunk_id(key, content), std::string(content),
                            std::nullopt, head.body});
      }
    }
  }
  return readings;
}

std::optional<MemoryBlockSpan> find_memory_block(std::string_view text, std::string_view title,
                                                 std::string_view content) {
  const std::string head = fmt::format("{}{}{}", kHeading, title, kRecordedMarker);
  for (std::size_t at = text.find(head); at != std::string_view::npos;
       at = text.find(head, at + 1)) {
    BlockHead block;
    if (!head_at(text, at + kHeading.size() + title.size(), block) || block.title != title) {
      continue;
    }
    // The content ends the block: a line feed follows it, then the end of the text or the
    // empty line before whatever comes next.
    if (text.substr(block.body).starts_with(content)) {
      const std::size_t end = block.body + content.size();
      if (end < text.size() && text[end] == '\n' &&
          (end + 1 == text.size() || text[end + 1] == '\n')) {
        return MemoryBlockSpan{block.begin, end + 1};
      }
    }
  }
  return std::nullopt;
}

std::size_t marked_block_end(std::string_view text, const MemoryBlockReading& reading,
                             std::string_view content) {
  const std::size_t end = reading.body + content.size();
  if (end < reading.end && text.substr(reading.body, content.size()) == content &&
      text[end] == '\n' && (end + 1 == text.size() || text[end + 1] == '\n')) {
    return end + 1;
  }
  return reading.end;
}

std::vector<MemoryBlockSpan> find_memory_blocks(std::string_view text, std::string_view chunk_id,
                                                std::string_view content) {
  std::vector<MemoryBlockSpan> spans;
  for (const auto& reading : read_memory_blocks(text)) {
    if (reading.chunk_id != chunk_id) continue;
    if (!spans.empty() && reading.begin < spans.back().end) continue;  // another reading of it
    if (!reading.marker && reading.content != content) continue;
    spans.push_back(
        {reading.begin, reading.marker ? marked_block_end(text, reading, content) : reading.end});
  }
  return spans;
}

}  // namespace zorv::core
