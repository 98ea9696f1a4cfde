/*
 * Builds the table of tools, selects those a session is offered and answers that session's MCP
 * requests. The table is filled once, and tool_router copies the offered routes into a map that
 * sessions with the same selection share. handle_request hands each known method to its own
 * function: tool calls run inside an isolation scope and have their telemetry recorded afterwards,
 * while skill and resource requests read the shared catalog after a refresh. Failures travel back
 * as MCP errors inside the outcome.
 */
#include "handler/tool_router.hpp"
#include "mcp/skill_catalog.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "core/isolation_marker.hpp"
#include "handler/dashboard.hpp"
#include "storage/sqlite.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace zorv::handler {

// The tool groups; each one's file adds its tools to the table. A new group adds its
// function here and to kToolGroups.
void register_retrieval_tools(ToolTable& tools);
void register_diagnostics_tools(ToolTable& tools);
void register_setup_tools(ToolTable& tools);
void register_commit_tools(ToolTable& tools);
void register_media_tools(ToolTable& tools);
void register_model_tools(ToolTable& tools);
void register_guardrail_tools(ToolTable& tools);
void register_learning_tools(ToolTable& tools);
void register_maintenance_tools(ToolTable& tools);
void register_project_tools(ToolTable& tools);
void register_batch_tools(ToolTable& tools);
void register_skills_tools(ToolTable& tools);
void register_memory_repo_tools(ToolTable& tools);
void register_ui_tools(ToolTable& tools);

namespace {

// In this order the self-diagnosis names the tools a server lacks.
constexpr void (*kToolGroups[])(ToolTable&) = {
    &register_retrieval_tools,   &register_diagnostics_tools, &register_setup_tools,
    &register_commit_tools,      &register_media_tools,       &register_model_tools,
    &register_guardrail_tools,   &register_learning_tools,    &register_maintenance_tools,
    &register_project_tools,     &register_batch_tools,       &register_skills_tools,
    &register_memory_repo_tools, &register_ui_tools};

// The groups append to one growing vector, so a reference returned by add_route is good only until
// the next tool is added.
ToolTable build_tool_table() {
  ToolTable tools;
  for (auto group : kToolGroups) group(tools);
  return tools;
}

}  // namespace

// The first call builds the table, and the language makes that initialization safe between
// threads. The table is constant afterwards, so tool_router can keep pointers to its entries.
const ToolTable& tool_table() {
  static const ToolTable table = build_tool_table();
  return table;
}

// Covers the whole table, without the cut by mode that tool_router applies, so it can name tools a
// session is not offered.
std::vector<records::KnownTool> known_tools() {
  std::vector<records::KnownTool> known;
  for (const auto& route : tool_table()) known.push_back({route.listing.name, route.ui});
  return known;
}

// `input_schema` must not be null, since it is read unchecked. An absent output schema or meta is
// left out of the object, not written as null.
Json ToolListing::to_json() const {
  Json out{{"description", description}, {"inputSchema", *input_schema}, {"name", name}};
  if (output_schema) out["outputSchema"] = *output_schema;
  if (meta) out["_meta"] = *meta;
  return out;
}

mcp::RpcError map_core_error(const CoreError& error) {
  using K = CoreError::Kind;
  const K k = error.kind();
  // These four kinds are reported as invalid parameters; a kind not named here becomes an internal
  // error. A new kind that the caller can correct has to be added to this test.
  const bool invalid = k == K::InvalidAgentId || k == K::NdaIsolationViolation || k == K::Config ||
                       k == K::ApprovalRequired;
  return mcp::RpcError{invalid ? mcp::kInvalidParams : mcp::kInternalError, error.message(), {}};
}

Json structured_tool_result(Json written) {
  // Dumped before `written` is moved away, so the text item and the structured content show the
  // same record.
  std::string text = util::json::dump_compact(written);
  return mcp::structured_result(std::move(text), std::move(written));
}

Json structured_tool_result(Json written, mcp::RequestContext& context) {
  std::string text = util::json::dump_compact(written);
  // Copied, not moved, because the same text also becomes the result's text item.
  context.structured_text = text;
  return mcp::structured_result(std::move(text), std::move(written));
}

// Works in three steps: select the offered routes, look for a map already built for that
// selection, and build one only if there is none.
std::shared_ptr<ZorvMcpServer> tool_router(std::shared_ptr<McpState> state) {
  std::vector<const ToolRoute*> chosen;
  for (const auto& route : tool_table()) {
    if (!records::mode_offers(state->mcp_mode, route.ui)) continue;
    chosen.push_back(&route);
  }
  // Every session gets a handler, and a session lives until it has been idle for long: a copy
  // of the tools for each (their texts, calls and metadata) made a client that opens sessions
  // without ending them cost tens of kilobytes a session. The selection rarely changes, so
  // the last map built is handed to every handler with the same selection.
  static std::mutex mutex;
  static std::vector<const ToolRoute*> last_chosen;
  static std::shared_ptr<const ToolMap> last;
  {
    std::lock_guard lock(mutex);
    // Compares the addresses of table entries in table order. That is enough because the table is
    // a single static object, so the same route has the same address in each call.
    if (last && last_chosen == chosen)
      return std::make_shared<ZorvMcpServer>(std::move(state), last);
  }
  // Built outside the lock, so copying routes does not hold up other sessions. Two threads may
  // both build a map; the later one to store it sets the shared map, and the other handler keeps
  // its own alive through its pointer.
  auto tools = std::make_shared<ToolMap>();
  // If two routes had the same name, the later one in table order would replace the earlier.
  for (const ToolRoute* route : chosen) tools->insert_or_assign(route->listing.name, *route);
  {
    std::lock_guard lock(mutex);
    // The selection and its map change under one lock, so no session can find a selection paired
    // with the map of another.
    last_chosen = std::move(chosen);
    last = tools;
  }
  return std::make_shared<ZorvMcpServer>(std::move(state), std::move(tools));
}

Json ZorvMcpServer::server_info() const {
  return Json{
      {"capabilities",
       {{"extensions", {{std::string(kSkillsExtension), {{"directoryRead", true}}}}},
        {"resources", Json::object()},
        {"tools", Json::object()}}},
      {"instructions",
       "Zorv native local-first Personal Mindspan & Multi-Agent Memory Federation MCP server."},
      {"protocolVersion", std::string(mcp::kLatestVersion)},
      {"serverInfo",
       {{"name", std::string(kServerName)}, {"version", std::string(kServerVersion)}}},
  };
}

// Tries the methods by exact name. What each function returns, result or error, is the answer to
// the request.
std::optional<mcp::CallOutcome> ZorvMcpServer::handle_request(const std::string& method,
                                                              const Json& params,
                                                              mcp::RequestContext& context) {
  // A cancelled request, or a server stopping, ends the database reads the call is running.
  storage::ReadCancelScope reads(context.cancelled);
  if (method == "tools/list") return list_tools();
  if (method == "tools/call") return call_tool(params, context);
  if (method == "resources/list") return list_resources(context);
  if (method == "resources/read") return read_resource(params);
  if (method == "skills/list") return list_skills();
  if (method == "skills/get") return get_skill(params);
  if (method == "resources/directory/read") return read_directory(params);
  // An empty optional differs from an error outcome: it says that this handler does not know the
  // method.
  return std::nullopt;
}

// Other methods, malformed parameters and unknown tools all give false. True lets the call run on
// the thread that reads requests, where a tool waiting for the client's reply would block the
// reading of it.
bool ZorvMcpServer::never_talks_to_client(const std::string& method, const Json& params) const {
  if (method != "tools/call" || !params.is_object()) return false;
  const auto name = params.find("name");
  if (name == params.end() || !name->is_string()) return false;
  const auto route = tools_->find(name->get<std::string>());
  return route != tools_->end() && route->second.never_talks_to_client;
}

// Lists the session's own map. call_tool searches the same map, so a tool cut by the mode is
// neither shown nor callable.
mcp::CallOutcome ZorvMcpServer::list_tools() const {
  // The map is ordered by name in byte order.
  Json list = Json::array();
  for (const auto& [_, route] : *tools_) list.push_back(route.listing.to_json());
  return Json{{"tools", std::move(list)}};
}

mcp::CallOutcome ZorvMcpServer::call_tool(const Json& params, mcp::RequestContext& context) {
  // Parameters that are not an object yield end() here, so a bad shape, a missing name and an
  // unknown tool all get the same error.
  const auto name = params.is_object() ? params.find("name") : params.end();
  if (name == params.end() || !name->is_string()) {
    return std::unexpected(mcp::RpcError{mcp::kInvalidParams, "tool not found", {}});
  }
  const auto route = tools_->find(name->get<std::string>());
  if (route == tools_->end()) {
    return std::unexpected(mcp::RpcError{mcp::kInvalidParams, "tool not found", {}});
  }
  std::optional<Json> arguments;
  // A null `arguments` is treated as absent, which a tool's call entry decodes as an empty object.
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) arguments = *a;
  // Reached only once the tool is found, and ahead of the call, so a call that then fails still
  // counts.
  if (route->second.counts_as_activity) state_->context->record_activity();
  // The tool notes its events; each is stamped and recorded once here, after the call, and
  // only what the tool noted (a failed call notes none where only successes count).
  const auto started = std::chrono::steady_clock::now();
  // The router, the stores and the telemetry of the call ask where its project root lies;
  // the folders are looked at once, and every part sees the same project.
  core::IsolationCallScope isolation;
  app::CallTelemetry call_telemetry;
  auto outcome = route->second.call(arguments, context, call_telemetry, *this);
  // Runs for an error outcome too, and while `isolation` is still in scope, so it must stay ahead
  // of the return.
  app::record_noted_telemetry(*state_->context, call_telemetry, state_->transport,
                              util::elapsed_ms(started));
  return outcome;
}

namespace {

// A missing uri, or one that is not a string, reads as empty text; the callers then handle it like
// a requested uri.
std::string uri_param(const Json& params) {
  const auto uri = params.is_object() ? params.find("uri") : params.end();
  return uri != params.end() && uri->is_string() ? uri->get<std::string>() : std::string();
}

// Used where the catalog's own data breaks a rule. The client cannot correct that, so it is an
// internal error and not one of invalid parameters.
mcp::RpcError invalid_result(const std::string& reason) {
  return mcp::RpcError{mcp::kInternalError, "handler returned an invalid result: " + reason, {}};
}

}  // namespace

void ZorvMcpServer::refresh_skills() const {
  (void)skills_engine::refresh_skill_catalog(*state_->context->skill_catalog);
}

void ZorvMcpServer::record_skills_telemetry(std::string query_preview) const {
  auto event = telemetry::new_telemetry_event("skills-fs", "zorv", "ok");
  event.query_preview = std::move(query_preview);
  app::CallTelemetry call_telemetry;
  // No tool call supplies a project here, so the event goes under the default project root. With
  // stamping off, the 0 passed below is not recorded as a measured duration.
  call_telemetry.note(std::move(event), state_->context->default_project_root).stamp_duration =
      false;
  app::record_noted_telemetry(*state_->context, call_telemetry, state_->transport, 0);
}

mcp::CallOutcome ZorvMcpServer::list_resources(const mcp::RequestContext& context) const {
  refresh_skills();
  Json list = Json::array();
  // A client on the latest protocol version gets the published form of the list; others get each
  // catalog resource converted one by one. Either way it must be an array, because the dashboard
  // is appended to it below.
  if (context.protocol_version == mcp::kLatestVersion) {
    list = mcp::published_catalog_resources(*state_->context->skill_catalog);
  } else {
    for (const auto& r : skills_engine::list_catalog_resources(*state_->context->skill_catalog)) {
      list.push_back(mcp::resource_to_json(r));
    }
  }
  list.push_back(dashboard_resource());
  return Json{{"resources", std::move(list)}};
}

mcp::CallOutcome ZorvMcpServer::read_resource(const Json& params) const {
  const std::string requested = uri_param(params);
  // The dashboard is tried first, so its uri takes precedence over the catalog and is answered
  // without a rescan.
  if (auto page = read_dashboard_resource(requested)) return *page;
  refresh_skills();
  if (auto contents = mcp::read_catalog_resource(*state_->context->skill_catalog, requested)) {
    return *contents;
  }
  // The error's message is the requested uri itself.
  return std::unexpected(mcp::RpcError{mcp::kResourceNotFound, requested, {}});
}

mcp::CallOutcome ZorvMcpServer::list_skills() const {
  refresh_skills();
  record_skills_telemetry("List Skills");
  const std::vector<skills_engine::CatalogSkill> skills =
      skills_engine::list_catalog_skills(*state_->context->skill_catalog);
  Json list = Json::array();
  std::set<std::string, std::less<>> uris;
  // One invalid or repeated skill fails the whole list; it is not skipped, so a list that is
  // returned holds only valid skills with distinct uris.
  for (const auto& skill : skills) {
    if (auto valid = skills_engine::validate_catalog_skill(skill); !valid) {
      return std::unexpected(invalid_result(valid.error()));
    }
    if (!uris.insert(skill.uri).second) {
      return std::unexpected(invalid_result("skill uri " + skill.uri + " is listed twice"));
    }
    list.push_back(mcp::skill_to_json(skill));
  }
  return Json{{"skills", std::move(list)}};
}

mcp::CallOutcome ZorvMcpServer::get_skill(const Json& params) const {
  const std::string requested = uri_param(params);
  // Checked ahead of the refresh and the telemetry, so a uri of the wrong form costs no rescan and
  // leaves no event.
  if (!skills_engine::is_skill_md_uri(requested)) {
    return std::unexpected(
        mcp::RpcError{mcp::kInvalidParams, requested + " is not the uri of a SKILL.md", {}});
  }
  refresh_skills();
  record_skills_telemetry(requested);
  auto skill = mcp::get_catalog_skill(*state_->context->skill_catalog, requested);
  if (!skill) return std::unexpected(skill.error());
  // The comparison is exact. If the lookup returned a skill under a different spelling of the uri,
  // the client gets an internal error instead of a skill it did not name.
  if (skill->uri != requested) {
    return std::unexpected(
        invalid_result("skill uri " + skill->uri + " does not match the request " + requested));
  }
  // The same validation as in list_skills, so a skill that fails it there is not handed out here
  // either.
  if (auto valid = skills_engine::validate_catalog_skill(*skill); !valid) {
    return std::unexpected(invalid_result(valid.error()));
  }
  return Json{{"skill", mcp::skill_to_json(*skill)}};
}

// The uri is not checked here; whatever read_catalog_directory returns, contents or error, is the
// answer.
mcp::CallOutcome ZorvMcpServer::read_directory(const Json& params) const {
  const std::string requested = uri_param(params);
  refresh_skills();
  return mcp::read_catalog_directory(*state_->context->skill_catalog, requested);
}

}  // namespace zorv::handler
