#pragma once

// The cross-agent handoff capsule: one fixed retrieval for the agent that hands over, turned into
// a short markdown brief and written to `<root>/.zorv/HANDOFF.md` for the agent that takes over.
// The retrieval and the sanitizer come in as HandoffServices, which app::handoff_services builds
// from the service context for both the MCP tool and the window command; the write is confined.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/core_error.hpp"
#include "record_kit/record.hpp"
#include "retrieval/retrieval_records.hpp"

namespace zorv::retrieval {

// The cross-agent handoff record.
struct HandoffCapsule {
  std::string from_agent;
  std::string to_agent;
  std::string project_name;
  std::optional<std::string> branch;
  std::string handoff_markdown;
  std::optional<std::string> handoff_file_path;
  std::string created_at;
};

// The query of a handoff without a note.
inline constexpr std::string_view kHandoffDefaultQuery = "active task branch decisions guardrails";
// The retrieval a handoff runs: a small balanced brief.
inline constexpr std::uint64_t kHandoffMaxTokens = 450;
inline constexpr std::uint64_t kHandoffLimit = 6;
// Each list of the capsule (guardrails, context anchors) names at most this many entries, and
// an anchor's snippet at most this many characters.
inline constexpr std::size_t kHandoffListCap = 3;
inline constexpr std::size_t kHandoffSnippetChars = 160;

// What the capsule asks of the front that builds it.
struct HandoffServices {
  // Runs the retrieval with the stored model configuration.
  std::function<Result<CtxRetrieveResult>(const CtxRetrieveRequest&)> retrieve;
  // Cleans the agent's note before it is written into a shared file; absent, the note is
  // written as given.
  std::function<std::string(std::string_view)> sanitize_untrusted_text;
};

// Runs a fixed retrieval for the agent that hands over (the note as its query when it holds a
// character besides white space), writes `<root>/.zorv/HANDOFF.md` when a root is given and
// returns the capsule. The file is written only into an existing project folder, never through
// a link out of it; a capsule that could not be written names no file. A failed retrieval
// writes nothing and is the answer.
Result<HandoffCapsule> build_handoff_capsule(const HandoffServices& services,
                                             const std::string& from_agent,
                                             const std::string& to_agent,
                                             const std::optional<std::filesystem::path>& root,
                                             const std::optional<std::string>& note);

}  // namespace zorv::retrieval

namespace zorv::record_kit {

ZORV_RECORD(retrieval::HandoffCapsule, "HandoffCapsule", required("from_agent", &R::from_agent),
            required("to_agent", &R::to_agent), required("project_name", &R::project_name),
            optional("branch", &R::branch), required("handoff_markdown", &R::handoff_markdown),
            optional("handoff_file_path", &R::handoff_file_path),
            required("created_at", &R::created_at));

}  // namespace zorv::record_kit
