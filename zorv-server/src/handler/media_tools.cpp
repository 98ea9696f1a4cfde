#include "handler/media_tools.hpp"

#include "federation/compress/compress_context.hpp"
#include "handler/tool_entry.hpp"
#include "media/media_digest.hpp"
#include "util/unicode_space.hpp"

namespace zorv::handler {

namespace {

mcp::CallOutcome run_digest_media(records::ToolDigestMediaParams params, ZorvMcpServer& server) {
  auto& state = server.state();
  if (state.record_activity) state.record_activity();
  // A copy, so a model switch never waits for a digest that may run for minutes.
  const auto config = read_model_config(state);
  const std::filesystem::path path(std::string(util::trim_unicode_whitespace(params.file_path)));
  if (!state.db) {
    return std::unexpected(mcp::RpcError{mcp::kInternalError, "no database router", {}});
  }
  auto digest = media::digest_media(state.home.root(), *state.db, config, path, params.prompt_hint);
  if (!digest) return std::unexpected(map_core_error(digest.error()));
  return structured_tool_result(digest->to_json());
}

mcp::CallOutcome run_compress_context(records::ToolCompressContextParams params,
                                      ZorvMcpServer& server) {
  auto& state = server.state();
  if (state.record_activity) state.record_activity();
  const auto result =
      federation::compress_context_text(params.text, params.target_tokens, params.focus_query);
  return structured_tool_result(result.to_json());
}

}  // namespace

void register_media_tools(std::map<std::string, ToolRoute>& tools) {
  add_route(tools,
            listing<records::ToolDigestMediaParams>(
                "tool_digest_media",
                "Processes a local image or video (extracting keyframes via FFmpeg) using Zorv's "
                "active standalone Vision model or API, returning a cached ~150-token digest so "
                "main LLMs avoid raw media bloat.",
                free_json_output_schema()),
            with_params<records::ToolDigestMediaParams>(&run_digest_media));
  add_route(tools,
            listing<records::ToolCompressContextParams>(
                "tool_compress_context",
                "Locally distills oversized build logs, stack traces, diffs, or file dumps under "
                "`target_tokens` with duplicate collapsing to save 60-85% cloud LLM tokens.",
                free_json_output_schema()),
            with_params<records::ToolCompressContextParams>(&run_compress_context));
}

}  // namespace zorv::handler
