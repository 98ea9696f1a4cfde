#pragma once

// Where the agents keep their chat transcripts on this machine, and how one transcript line is
// read as a user or assistant message.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home_layout.hpp"

namespace zorv::importers {

struct ChatAgentSource {
  std::string agent_id;
  std::filesystem::path root;

  friend bool operator==(const ChatAgentSource&, const ChatAgentSource&) = default;
};

struct TranscriptFile {
  std::string agent_id;
  std::filesystem::path path;
  std::uint64_t modified_ms = 0;
};

struct ParsedTranscriptMessage {
  std::string role;  // "user" or "assistant"
  std::string text;
  std::optional<std::string> timestamp;
};

// The built-in agents under the user's profile folder (whether or not their folders exist),
// then every custom agent of `custom_agents.json` with a chat history folder.
std::vector<ChatAgentSource> discover_chat_agents(const core::HomeLayout& home);
// The agents' transcript files, agent by agent, each in folder-listing order.
std::vector<TranscriptFile> list_transcript_files(const std::vector<ChatAgentSource>& sources);
std::string transcript_conversation_id(const std::filesystem::path& path);
std::optional<ParsedTranscriptMessage> parse_transcript_line(std::string_view line);

// A line read once for both its message and the working folder the agent names in it
// (top-level `cwd`, or `cwd` of the `payload` object as in session records); the folder decides
// whether the turn belongs to a project kept out of shared memory.
struct TranscriptLine {
  std::optional<ParsedTranscriptMessage> message;
  std::optional<std::string> cwd;
};
TranscriptLine read_transcript_line(std::string_view line);
// The working folder a transcript names first, read from at most its first `kHeadCwdBytes`:
// session records name it once, at the top, so a read that starts past the head learns it here.
inline constexpr std::size_t kHeadCwdBytes = 262'144;
std::optional<std::string> transcript_head_cwd(const std::filesystem::path& path);

// Milliseconds since the epoch of a file's last write; 0 before the epoch.
std::uint64_t modified_ms(std::filesystem::file_time_type time);
// A path's text with ill-formed sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace zorv::importers
