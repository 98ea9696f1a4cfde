#include "handler/retrieval_tools.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>

#include <chrono>
#include <system_error>

#include "handler/tool_entry.hpp"
#include "platform/confined_file.hpp"
#include "storage/indexing/indexer.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::handler {

struct ToolHandoffCapsuleParams {
  std::string from_agent;
  std::string to_agent;
  std::optional<std::string> project_root;
  std::optional<std::string> note;
};

}  // namespace zorv::handler

namespace zorv::record_kit {

template <>
struct RecordInfo<handler::ToolHandoffCapsuleParams> {
  static constexpr std::string_view name = "ToolHandoffCapsuleParams";
  static constexpr std::string_view type_id = "ToolHandoffCapsuleParams";
  static const auto& fields() {
    using R = handler::ToolHandoffCapsuleParams;
    static const auto f = std::tuple{
        defaulted("from_agent", &R::from_agent, std::string(handler::records::kDefaultAgentId),
                  "Source agent identifier (e.g., \"vovoreroder\")."),
        required("to_agent", &R::to_agent,
                 "Destination agent identifier (e.g., \"claude-code\", \"codex\", or custom agent "
                 "ID)."),
        path_field(optional("project_root", &R::project_root,
                            "Optional workspace root path to write `.zorv/HANDOFF.md`.")),
        optional("note", &R::note, "Optional handoff focus note.")};
    return f;
  }
};

}  // namespace zorv::record_kit

namespace zorv::handler {

namespace {

constexpr std::uint64_t kHandoffMaxTokens = 450;
constexpr std::uint64_t kHandoffLimit = 6;
constexpr std::size_t kHandoffListCap = 3;
constexpr std::size_t kSnippetChars = 160;

mcp::CallOutcome run_ctx_retrieve(federation::CtxRetrieveRequest request, ZorvMcpServer& server) {
  auto result = ctx_retrieve(server.state(), std::move(request));
  if (!result) return std::unexpected(map_core_error(result.error()));
  return structured_tool_result(write_record(*result));
}

mcp::CallOutcome run_handoff(ToolHandoffCapsuleParams params, ZorvMcpServer& server) {
  auto& state = server.state();
  if (state.record_activity) state.record_activity();
  const auto root = resolve_project_root(state, params.project_root);
  auto capsule =
      build_handoff_capsule(state, params.from_agent, params.to_agent, root, params.note);
  if (!capsule) return std::unexpected(map_core_error(capsule.error()));
  return structured_tool_result(capsule->to_json());
}

std::string one_line(std::string_view text) {
  std::string out(text);
  std::ranges::replace(out, '\n', ' ');
  return out;
}

}  // namespace

Json HandoffCapsule::to_json() const {
  return record_kit::write_record(*this);
}

util::OrderedJson handoff_capsule_window_json(const HandoffCapsule& capsule) {
  return record_kit::write_record_ordered(capsule);
}

Result<federation::CtxRetrieveResult> ctx_retrieve(ZorvAppState& state,
                                                   federation::CtxRetrieveRequest request) {
  const auto started = std::chrono::steady_clock::now();
  request.project_root = resolve_project_root(state, request.project_root);
  auto result = state.retrieval->retrieve_context(request, ModelConfigSource::state_copy);
  if (!result) return result;
  auto event = telemetry::new_telemetry_event("ctx_retrieve", request.agent_id, result->status);
  if (request.project_root) event.project_id = error::lossy_path(*request.project_root);
  event.branch = request.git_branch;
  event.transport = state.transport;
  event.query_preview = request.query;
  event.duration_ms = util::elapsed_ms(started);
  event.tokens_out = result->approx_tokens;
  record_call_telemetry(state, event, request.project_root);
  return result;
}

Result<HandoffCapsule> build_handoff_capsule(ZorvAppState& state, const std::string& from_agent,
                                             const std::string& to_agent,
                                             const std::optional<std::filesystem::path>& root,
                                             const std::optional<std::string>& note) {
  const bool has_note = note && !util::trim_unicode_whitespace(*note).empty();
  federation::CtxRetrieveRequest request;
  request.query = has_note ? *note : std::string(kHandoffDefaultQuery);
  request.agent_id = from_agent;
  request.project_root = root;
  request.budget_profile = federation::BudgetProfile::balanced;
  request.max_tokens = kHandoffMaxTokens;
  request.limit = kHandoffLimit;
  auto result = state.retrieval->retrieve_context(request, ModelConfigSource::stored);
  if (!result) return std::unexpected(result.error());

  HandoffCapsule capsule;
  capsule.from_agent = from_agent;
  capsule.to_agent = to_agent;
  capsule.project_name = core::project_key(root);
  capsule.branch = result->active_branch;
  capsule.created_at = util::now_rfc3339();

  std::string md = fmt::format(
      "# Zorv Handoff Capsule ({} -> {})\n- **Project:** `{}` (branch `{}`)\n- **Generated:** {}\n",
      from_agent, to_agent, capsule.project_name, result->active_branch.value_or("unknown"),
      capsule.created_at);
  if (has_note) {
    const std::string focus =
        state.sanitize_untrusted_text ? state.sanitize_untrusted_text(*note) : *note;
    md += fmt::format("- **Focus Note:** {}\n", focus);
  }
  if (result->session_capsule) {
    md += fmt::format("\n## Continuity Capsule\n{}\n",
                      util::trim_unicode_whitespace(*result->session_capsule));
  }
  if (!result->do_not_rules.empty()) {
    md += "\n## Active Guardrails\n";
    for (std::size_t i = 0; i < std::min(kHandoffListCap, result->do_not_rules.size()); ++i) {
      md += fmt::format("- {}\n", result->do_not_rules[i]);
    }
  }
  if (!result->hits.empty()) {
    md += "\n## Recent Context Anchors\n";
    for (std::size_t i = 0; i < std::min(kHandoffListCap, result->hits.size()); ++i) {
      const auto& hit = result->hits[i];
      md += fmt::format("- `{}`: {}\n", hit.doc_path,
                        one_line(util::utf8_prefix(hit.snippet, kSnippetChars)));
    }
  }
  capsule.handoff_markdown = std::move(md);

  if (root) {
    const auto file = *root / ".zorv" / "HANDOFF.md";
    // Only into an existing project folder, never through a link out of it; the capsule is
    // replaced whole, so two handoffs at once never leave a torn file.
    auto written =
        platform::write_file_confined(*root, ".zorv", "HANDOFF.md", capsule.handoff_markdown);
    if (written) {
      capsule.handoff_file_path = error::lossy_path(file);
    } else {
      spdlog::warn("Handoff capsule not written to {}: {}", error::lossy_path(file),
                   written.error().message());
    }
  }
  return capsule;
}

void register_retrieval_tools(ToolTable& tools) {
  // Offered only where the state has the retrieval pipeline.
  const auto has_retrieval = [](const ZorvAppState& state) { return state.retrieval != nullptr; };
  const auto ctx_output =
      announced_output_schema(ValueTraits<federation::CtxRetrieveResult>::type_info());
  add_route(tools,
            listing<federation::CtxRetrieveRequest>(
                "ctx_retrieve",
                "Federated context recall, Turn-1 capsule & Git delta, Bi-Temporal PPR, and AST "
                "IMPACT_RADIUS honoring `.zorv/isolated` NDA walls (<= 700 tokens). Example: "
                "{\"query\":\"auth middleware\",\"agent_id\":\"claude-code\"}",
                ctx_output),
            with_params<federation::CtxRetrieveRequest>(&run_ctx_retrieve))
      .offered = has_retrieval;
  add_route(
      tools,
      listing<federation::CtxRetrieveRequest>(
          "tool_search_memory",
          "Headless FTS5/Vector RAG + bi-temporal PPR memory search (alias for ctx_retrieve; runs "
          "whether zorv-desktop is open or closed). Example: "
          "{\"query\":\"tls config\",\"agent_id\":\"vovoreroder\"}",
          ctx_output),
      with_params<federation::CtxRetrieveRequest>(&run_ctx_retrieve))
      .offered = has_retrieval;
  add_route(
      tools,
      listing<ToolHandoffCapsuleParams>(
          "tool_handoff_capsule",
          "Builds a compact <350-token Cross-Agent Handoff Capsule (`.zorv/HANDOFF.md`) so "
          "switching from Vovoreroder to Claude Code, Codex, or a Custom Agent continues with zero "
          "lost context.",
          free_json_output_schema()),
      with_params<ToolHandoffCapsuleParams>(&run_handoff))
      .offered = has_retrieval;
}

}  // namespace zorv::handler
