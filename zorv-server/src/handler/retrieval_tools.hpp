#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "handler/tool_router.hpp"

namespace zorv::handler {

// The cross-agent handoff record.
struct HandoffCapsule {
  std::string from_agent;
  std::string to_agent;
  std::string project_name;
  std::optional<std::string> branch;
  std::string handoff_markdown;
  std::optional<std::string> handoff_file_path;
  std::string created_at;

  [[nodiscard]] Json to_json() const;
};

inline constexpr std::string_view kHandoffDefaultQuery = "active task branch decisions guardrails";
inline constexpr std::uint64_t kDefaultMaxTokens = 700;

Result<records::CtxRetrieveResult> ctx_retrieve(ZorvAppState& state,
                                                const records::CtxRetrieveParams& params);
// Runs a fixed retrieval for the agent that hands over, writes `<root>/.zorv/HANDOFF.md`
// when a root is given and returns the capsule.
Result<HandoffCapsule> build_handoff_capsule(ZorvAppState& state, const std::string& from_agent,
                                             const std::string& to_agent,
                                             const std::optional<std::filesystem::path>& root,
                                             const std::optional<std::string>& note);

// Adds ctx_retrieve, tool_search_memory and tool_handoff_capsule when retrieval is present.
void register_retrieval_tools(const ZorvAppState& state, std::map<std::string, ToolRoute>& tools);

}  // namespace zorv::handler
