#include "importers/transcripts.hpp"

#include <chrono>
#include <system_error>

#include "importers/chat_text.hpp"
#include "importers/text_helpers.hpp"
#include "platform/home_dir.hpp"
#include "platform/line_window.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorv::importers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVovoreroder = "vovoreroder";
// Entries down to this depth below an agent's root are visited.
constexpr int kMaxWalkDepth = 6;
constexpr std::size_t kMinMessageBytes = 4;

using Value = json::Value;

const Value* member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string lower_string_or_empty(const Value* v) {
  return v != nullptr && v->is_string() ? util::ascii_lower(v->get_ref<const std::string&>())
                                        : std::string();
}

// A piece of a content array: the element if it is a string, else its `text` or `content`
// string.
std::optional<std::string> extract_part_text(const Value& element) {
  if (element.is_string()) return element.get<std::string>();
  for (auto key : {"text", "content"}) {
    if (const Value* v = member(element, key); v != nullptr && v->is_string()) {
      return v->get<std::string>();
    }
  }
  return std::nullopt;
}

std::string raw_text_of(const Value* v) {
  // Objects are unwrapped through `text` then `content` until a string or an array is left.
  while (v != nullptr) {
    if (v->is_string()) return v->get<std::string>();
    if (v->is_array()) {
      std::string out;
      bool first = true;
      for (const auto& element : *v) {
        auto piece = extract_part_text(element);
        if (!piece) continue;
        if (!first) out += '\n';
        out += *piece;
        first = false;
      }
      return out;
    }
    if (!v->is_object()) return {};
    if (const Value* t = member(*v, "text")) {
      v = t;
    } else if (const Value* c = member(*v, "content")) {
      v = c;
    } else {
      return {};
    }
  }
  return {};
}

std::optional<ParsedTranscriptMessage> message_of(const Value& v);

}  // namespace

std::uint64_t modified_ms(fs::file_time_type time) {
  const auto sys = std::chrono::file_clock::to_sys(time);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

std::string path_text(const fs::path& path) {
  return util::to_valid_utf8(path.native());
}

std::vector<ChatAgentSource> discover_chat_agents(const core::HomeLayout& home) {
  std::vector<ChatAgentSource> out;
  if (auto profile = platform::user_home_dir()) {
    const fs::path& p = *profile;
    out.push_back({"vovoreroder", p / ".gemini" / "vovoreroder" / "brain"});
    out.push_back({"claude-code", p / ".claude" / "projects"});
    out.push_back({"codex", p / ".codex" / "sessions"});
    out.push_back({"grok", p / ".grok" / "sessions"});
  }
  auto text = util::read_file(home.root() / "custom_agents.json");
  if (!text) return out;
  auto parsed = json::parse(*text, json::DuplicateKeys::LastWins);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& element : *parsed) {
    const Value* id = member(element, "id");
    const Value* dir = member(element, "chat_history_dir");
    if (id == nullptr || !id->is_string() || dir == nullptr || !dir->is_string()) continue;
    const auto root = trim(dir->get_ref<const std::string&>());
    if (root.empty()) continue;
    out.push_back({id->get<std::string>(), fs::path(std::string(root))});
  }
  return out;
}

std::vector<TranscriptFile> list_transcript_files(const std::vector<ChatAgentSource>& sources) {
  std::vector<TranscriptFile> out;
  for (const auto& source : sources) {
    std::error_code ec;
    const auto root_status = fs::status(source.root, ec);
    if (ec || !fs::exists(root_status)) continue;
    const auto add = [&](const fs::path& path) {
      std::error_code e;
      if (!fs::is_regular_file(fs::status(path, e)) || e) return;
      const auto time = fs::last_write_time(path, e);
      if (e) return;
      out.push_back({source.agent_id, path, modified_ms(time)});
    };
    if (source.agent_id == kVovoreroder) {
      fs::directory_iterator it(source.root, ec);
      for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        add(it->path() / ".system_generated" / "logs" / "transcript.jsonl");
      }
      continue;
    }
    const auto is_transcript = [](const fs::path& p) {
      return util::ascii_iequals(p.extension().native(), ".jsonl");
    };
    if (fs::is_regular_file(root_status)) {
      if (is_transcript(source.root)) add(source.root);
      continue;
    }
    fs::recursive_directory_iterator it(source.root, fs::directory_options::skip_permission_denied,
                                        ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code e;
      const bool link = it->is_symlink(e);
      if (!link && it->is_directory(e) && it.depth() + 1 >= kMaxWalkDepth) {
        it.disable_recursion_pending();
      }
      if (is_transcript(it->path())) add(it->path());
    }
  }
  return out;
}

std::string transcript_conversation_id(const fs::path& path) {
  std::string previous;
  bool first = true;
  for (const auto& component : path) {
    const auto text = util::to_valid_utf8(component.native());
    if (!first && text == ".system_generated") return previous;
    previous = text;
    first = false;
  }
  if (!path.has_filename()) return "session";
  const auto stem = path.stem().native();
  if (stem.empty() || !util::is_valid_utf8(stem)) return "session";
  return stem;
}

std::optional<ParsedTranscriptMessage> parse_transcript_line(std::string_view line) {
  return read_transcript_line(line).message;
}

TranscriptLine read_transcript_line(std::string_view line) {
  auto parsed = json::parse(line, json::DuplicateKeys::LastWins);
  if (!parsed) return {};
  TranscriptLine out;
  const Value* cwd = member(*parsed, "cwd");
  if (cwd == nullptr) {
    if (const Value* payload = member(*parsed, "payload")) cwd = member(*payload, "cwd");
  }
  if (cwd != nullptr && cwd->is_string()) out.cwd = cwd->get<std::string>();
  out.message = message_of(*parsed);
  return out;
}

std::optional<std::string> transcript_head_cwd(const std::filesystem::path& path) {
  auto head =
      platform::read_line_window(path, 0, kHeadCwdBytes, kHeadCwdBytes, platform::FirstLine::keep);
  if (!head) return std::nullopt;
  const std::string_view data(head->data);
  for (const auto& [begin, end] : head->runs) {
    for (std::size_t pos = begin; pos < end;) {
      const std::size_t eol = data.find('\n', pos);
      const std::string raw = util::to_valid_utf8(data.substr(pos, eol - pos));
      pos = eol + 1;
      if (auto cwd = read_transcript_line(trim(raw)).cwd) return cwd;
    }
  }
  return std::nullopt;
}

namespace {

// Codex's rollout lines wrap each record as `{timestamp, type, payload}`: a conversation
// message is a `response_item` whose payload is `{type: "message", role, content}`. The same
// words come again as `event_msg` records, and the context Codex injects at the start of a
// session travels as user messages in tags of its own; neither is a turn of the conversation.
std::optional<ParsedTranscriptMessage> rollout_message_of(const Value& line, const Value& payload) {
  if (lower_string_or_empty(member(payload, "type")) != "message") return std::nullopt;
  auto message = message_of(payload);
  if (!message) return std::nullopt;
  if (message->role == "user") {
    for (const std::string_view tag : {"<environment_context>", "<user_instructions>"}) {
      if (message->text.starts_with(tag)) return std::nullopt;
    }
  }
  if (!message->timestamp) {
    if (const Value* ts = member(line, "timestamp"); ts != nullptr && ts->is_string()) {
      message->timestamp = ts->get<std::string>();
    }
  }
  return message;
}

std::optional<ParsedTranscriptMessage> message_of(const Value& v) {
  const std::string type = lower_string_or_empty(member(v, "type"));
  if (type == "response_item") {
    const Value* payload = member(v, "payload");
    if (payload != nullptr && payload->is_object()) return rollout_message_of(v, *payload);
  }
  const Value* role_value = nullptr;
  for (auto key : {"role", "author", "source", "type"}) {
    if ((role_value = member(v, key)) != nullptr) break;
  }
  if (role_value == nullptr) {
    if (const Value* message = member(v, "message")) role_value = member(*message, "role");
  }
  const std::string r = lower_string_or_empty(role_value);
  if (r == "system") return std::nullopt;
  if (type == "checkpoint" || type == "error_message" || type == "system_message") {
    return std::nullopt;
  }
  std::string role;
  if (r.find("user") != std::string::npos || r == "human" || type == "user_input") {
    role = "user";
  } else if (r.find("assistant") != std::string::npos || r.find("model") != std::string::npos ||
             r == "ai" || type == "planner_response") {
    role = "assistant";
  } else {
    return std::nullopt;
  }
  const Value* content = member(v, "content");
  if (content == nullptr) content = member(v, "text");
  if (content == nullptr) {
    if (const Value* message = member(v, "message")) content = member(*message, "content");
  }
  if (content == nullptr) content = member(v, "parts");
  std::optional<std::string> timestamp;
  const Value* ts = member(v, "timestamp");
  if (ts == nullptr) ts = member(v, "created_at");
  if (ts != nullptr && ts->is_string()) timestamp = ts->get<std::string>();
  auto text = strip_additional_metadata(raw_text_of(content));
  if (text.size() < kMinMessageBytes) return std::nullopt;
  return ParsedTranscriptMessage{std::move(role), std::move(text), std::move(timestamp)};
}

}  // namespace

}  // namespace zorv::importers
