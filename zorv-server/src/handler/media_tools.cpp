/*
 * Serves two tools that shrink material before a model sees it: one turns a local media file into
 * a digest, the other shortens text. Registration ties each tool's listing to a parameter record
 * and a handler; the handler passes the decoded record to the media or compress module and returns
 * the resulting JSON. Only the digest handler uses the server's state and has an error path.
 */
#include "compress/compress_context.hpp"
#include "handler/tool_entry.hpp"
#include "media/media_digest.hpp"
#include "util/unicode_space.hpp"

namespace zorv::handler {

struct ToolDigestMediaParams {
  std::string file_path;
  std::optional<std::string> prompt_hint;
};

struct ToolCompressContextParams {
  std::string text;
  // Zero is the value of a record built directly in C++; a call without the key gets 450 from the
  // description below.
  std::uint64_t target_tokens = 0;
  std::optional<std::string> focus_query;
};

}  // namespace zorv::handler

namespace zorv::record_kit {

ZORV_RECORD(
    handler::ToolDigestMediaParams, "ToolDigestMediaParams",
    path_field(required(
        "file_path", &R::file_path,
        "Absolute path to local image, video, audio, or document file to digest locally.")),
    optional("prompt_hint", &R::prompt_hint,
             "Optional focus hint describing what the agent needs from this media (e.g., \"UI "
             "error text\")."));

ZORV_RECORD(
    handler::ToolCompressContextParams, "ToolCompressContextParams",
    required("text", &R::text,
             "Raw log, diff, terminal dump, or file contents to shrink locally before passing "
             "to main model."),
    defaulted("target_tokens", &R::target_tokens, std::uint64_t{450},
              "Target token ceiling (default: 450, range 120..4000)."),
    optional("focus_query", &R::focus_query,
             "Optional search/focus keywords whose matching lines and neighbor context are "
             "prioritized."));

}  // namespace zorv::record_kit

namespace zorv::handler {

namespace {

mcp::CallOutcome run_digest_media(ToolDigestMediaParams params, ZorvMcpServer& server) {
  auto& state = server.state();
  // A copy, so a model switch never waits for a digest that may run for minutes.
  const auto config = state.context->model_config->read();
  // Strips surrounding whitespace only, so " /tmp/a.png " becomes "/tmp/a.png"; spaces inside the
  // name stay.
  const std::filesystem::path path(std::string(util::trim_unicode_whitespace(params.file_path)));
  auto digest = media::digest_media(state.context->home.root(), *state.context->db, config, path,
                                    params.prompt_hint);
  // A failed digest leaves as an RPC error, never as a structured result.
  if (!digest) return std::unexpected(map_core_error(digest.error()));
  return structured_tool_result(digest->to_json());
}

mcp::CallOutcome run_compress_context(ToolCompressContextParams params, ZorvMcpServer&) {
  // The token target goes in as decoded: 450 when omitted, otherwise the caller's number
  // unchanged.
  const auto result =
      compress::compress_context_text(params.text, params.target_tokens, params.focus_query);
  return structured_tool_result(result.to_json());
}

}  // namespace

void register_media_tools(ToolTable& tools) {
  // add_route hands back the stored route, so the activity flag is set on its result once the tool
  // is in the table.
  add_route(tools,
            listing<ToolDigestMediaParams>(
                "tool_digest_media",
                "Processes a local image or video (extracting keyframes via FFmpeg) using Zorv's "
                "active standalone Vision model or API, returning a cached ~150-token digest so "
                "main LLMs avoid raw media bloat.",
                record_kit::free_json_output_schema()),
            with_params<ToolDigestMediaParams>(&run_digest_media))
      .counts_as_activity = true;
  add_route(tools,
            listing<ToolCompressContextParams>(
                "tool_compress_context",
                "Locally distills oversized build logs, stack traces, diffs, or file dumps under "
                "`target_tokens` with duplicate collapsing to save 60-85% cloud LLM tokens.",
                record_kit::free_json_output_schema()),
            with_params<ToolCompressContextParams>(&run_compress_context))
      .counts_as_activity = true;
}

}  // namespace zorv::handler
