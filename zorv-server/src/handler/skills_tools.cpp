/*
 * Offers two tools: one lists skills merged from several sources, the other syncs an external
 * skills repository and may run its script. A call arrives through with_params, which decodes the
 * arguments into a parameter record before the handler runs. Listing refreshes the catalog,
 * gathers entries in order of precedence and filters them last. Syncing settles the user's
 * approval first when the script is asked for, then syncs and refreshes the catalog, so a refusal
 * returns before sync_external_skills is reached.
 */
#include "handler/skills_tools.hpp"

#include <set>

#include "core/default_home.hpp"
#include "handler/commit_approvals.hpp"
#include "handler/tool_entry.hpp"
#include "mcp/input_rounds.hpp"
#include "memory_commit_engine/memory_commit.hpp"
#include "record_kit/record.hpp"
#include "record_kit/schema.hpp"
#include "skills_engine/external_bridge.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"

namespace zorv::handler {

struct ToolListSkillsParams {
  std::optional<std::string> query;
};

struct ToolSyncSkillsRepoParams {
  // Stays false when the caller leaves it out, and run_sync_skills_repo then skips the whole
  // approval step.
  bool execute_script = false;
};

}  // namespace zorv::handler

namespace zorv::record_kit {

ZORV_RECORD(handler::ToolListSkillsParams, "ToolListSkillsParams",
            optional("query", &R::query,
                     "Optional substring filter on skill name or description."));

ZORV_RECORD(handler::ToolSyncSkillsRepoParams, "ToolSyncSkillsRepoParams",
            defaulted("execute_script", &R::execute_script, false,
                      "Also execute external `sync.ps1` / `sync.sh` `A \xE2\x88\xAA B` sync script "
                      "(default: false index scan)."));

}  // namespace zorv::record_kit

namespace zorv::handler {

namespace {

// An absent key and a value that is not a string both read as empty text, so the filter can search
// a listing object without a type error.
std::string text_of(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

mcp::CallOutcome run_list_skills(ToolListSkillsParams params, ZorvMcpServer& server) {
  // The result of the refresh is discarded: if it fails, the listing goes on with what the catalog
  // holds.
  const McpState& state = server.state();
  (void)skills_engine::refresh_skill_catalog(*state.context->skill_catalog);
  std::optional<std::string> filter;
  if (params.query) {
    // A query of white space alone leaves the filter unset and lists everything. Otherwise it
    // takes the form filter_skill_listing expects: "  Deploy " becomes "deploy".
    const auto trimmed = util::trim_unicode_whitespace(*params.query);
    if (!trimmed.empty()) filter = util::ascii_lower(trimmed);
  }
  std::vector<Json> listing;
  // Holds names with A-Z lowered, and the first entry of a name wins. After `Deploy` from the
  // catalog, a `deploy` from an external source is dropped.
  std::set<std::string> seen;
  for (const auto& skill : skills_engine::list_catalog_skills(*state.context->skill_catalog)) {
    if (!seen.insert(util::ascii_lower(skill.name)).second) continue;
    listing.push_back(
        Json{{"description", skill.description}, {"name", skill.name}, {"source", "zorv"}});
  }
  // External skills join the list only on the default home; on another home it holds catalog
  // skills alone.
  if (core::is_default_home(state.context->home)) {
    const auto add = [&](const std::vector<skills_engine::ExternalSkillEntry>& entries) {
      for (const auto& e : entries) {
        if (!seen.insert(util::ascii_lower(e.name)).second) continue;
        listing.push_back(Json{{"description", e.description},
                               {"name", e.name},
                               {"path", e.skill_md_path},
                               {"source", e.kind}});
      }
    };
    // The order of the two `add` calls is their precedence: a name found here hides the same name
    // in the repository.
    add(skills_engine::discover_gemini_config_skills());
    if (const auto repo = skills_engine::skills_repo_path())
      add(skills_engine::discover_external_skills(*repo));
  }
  auto kept = filter_skill_listing(std::move(listing), filter);
  // Taken after filtering, so it equals the length of `skills`, and before the move below empties
  // `kept`.
  const std::size_t count = kept.size();
  return structured_tool_result(Json{{"count", count}, {"skills", Json(std::move(kept))}});
}

// The question put to the user before the repository's script runs.
Json script_approval_request(const std::string& script) {
  // The form has one required boolean. Its key must stay the one script_approved looks up, or no
  // answer would count as a yes.
  const Json form{
      {"properties",
       {{"approve",
         {{"description", "Run the skills repository's sync script"}, {"type", "boolean"}}}}},
      {"required", Json::array({"approve"})},
      {"type", "object"}};
  return Json{{"message", "Run " + script + "?"}, {"requestedSchema", form}};
}

// Only an accepted form whose `approve` is true approves.
bool script_approved(const Json& answer) {
  if (!answer.is_object() || answer.value("action", "") != "accept") return false;
  const auto content = answer.find("content");
  if (content == answer.end() || !content->is_object()) return false;
  const auto approve = content->find("approve");
  // The type is checked before the value is read, so the string "true" or the number 1 counts as a
  // no instead of raising a type error.
  return approve != content->end() && approve->is_boolean() && approve->get<bool>();
}

// The repository's script runs only on the user's explicit yes to a form.
bool user_approves_script(const mcp::RequestContext& context, const std::string& script) {
  // A client that cannot show a form counts as a refusal, and no request is sent to it.
  if (!client_supports_form_elicitation(context.peer.get())) return false;
  auto answer = context.peer->request("elicitation/create", script_approval_request(script),
                                      memory_commit_engine::kApprovalTimeout);
  // A request that fails gives no answer, which refuses just as an explicit no does.
  return answer && script_approved(*answer);
}

// The id under which the question is asked in an "input_required" result.
constexpr std::string_view kScriptApprovalInput = "approval";

// A refusal ends the whole call with an error; it does not fall back to a sync without the script.
mcp::CallOutcome script_refused(const std::string& script) {
  return std::unexpected(map_core_error(CoreError::approval_required(
      "Running " + script + " of the skills repository needs the user's approval")));
}

// Unlike script_refused, this follows a yes from the user. The text tells the client to drop both
// fields, because sending them again would meet the same spent claim.
mcp::CallOutcome script_already_run(const std::string& script) {
  return std::unexpected(map_core_error(CoreError::approval_required(
      "the approval given to run " + script +
      " was used by an earlier run of it; send the request again without inputResponses and "
      "requestState to be asked anew")));
}

// Approval takes one of two paths. With a usable round in `context.input`, the question goes out
// in this call's result and the answer comes in a retry; otherwise the peer is asked while this
// call waits.
mcp::CallOutcome run_sync_skills_repo(ToolSyncSkillsRepoParams params, mcp::RequestContext& context,
                                      ZorvMcpServer& server) {
  if (params.execute_script) {
    if (const auto repo = skills_engine::skills_repo_path()) {
      const std::string script = skills_engine::sync_script_name(*repo);
      const auto& round = context.input;
      const bool askable = round && round->can_ask("elicitation/create");
      // A round with state is a retry, so it is handled here even if it cannot ask again; falling
      // through would ignore the answer it brings and turn to the peer.
      if (round && (askable || round->state())) {
        // A stateless request's client is asked in the answer and answers in its retry.
        const auto answer = round->response(kScriptApprovalInput);
        // Without an answer the question is put if the round can ask; a retry that brings none and
        // cannot ask is refused.
        if (!answer) {
          if (!askable) return script_refused(script);
          Json request = script_approval_request(script);
          request["mode"] = "form";
          auto asked = round->ask(
              Json{{std::string(kScriptApprovalInput),
                    Json{{"method", "elicitation/create"}, {"params", std::move(request)}}}},
              Json::object());
          // A question that was put ends this call without a sync. The retry runs this function
          // again from the top and finds the answer in its round.
          if (!asked) return std::unexpected(map_core_error(asked.error()));
          return std::move(*asked);
        }
        // Tested before the claim, so a no does not use up the round's one effect.
        if (!script_approved(*answer)) return script_refused(script);
        // One run per approval: a replay of the approving retry, or a copy sent at once or to
        // another of the home's servers, is refused.
        auto claimed = round->claim_effect();
        // Two results are told apart: an error means the claim itself failed, false means an
        // earlier run holds it. Neither reaches the script.
        if (!claimed) return std::unexpected(map_core_error(claimed.error()));
        if (!*claimed) return script_already_run(script);
      } else if (!user_approves_script(context, script)) {
        return script_refused(script);
      }
    }
  }
  auto report = skills_engine::sync_external_skills(params.execute_script);
  // A failed sync returns before the catalog is refreshed. After a good one the refresh result is
  // discarded, so a failed refresh does not cost the caller the report.
  if (!report) return std::unexpected(map_core_error(report.error()));
  (void)skills_engine::refresh_skill_catalog(*server.state().context->skill_catalog);
  return structured_tool_result(record_kit::write_record(*report));
}

}  // namespace

std::vector<Json> filter_skill_listing(std::vector<Json> listing,
                                       const std::optional<std::string>& filter) {
  if (!filter) return listing;
  std::vector<Json> kept;
  for (auto& item : listing) {
    // One match in either field is enough, and an item matching in both is still added once. With
    // the filter "deploy", an item named `Release` and described as `Deploys a build` is kept.
    if (util::ascii_lower(text_of(item, "name")).find(*filter) != std::string::npos ||
        util::ascii_lower(text_of(item, "description")).find(*filter) != std::string::npos) {
      kept.push_back(std::move(item));
    }
  }
  return kept;
}

void register_skills_tools(ToolTable& tools) {
  add_route(tools,
            listing<ToolListSkillsParams>(
                "tool_list_skills",
                "Unified skill catalog listing from `~/.zorv/skills/`, "
                "`~/.gemini/config/skills/`, and linked `vovoreroder-custom-skills` with optional "
                "query filter. Example: {\"query\":\"deploy\"}",
                record_kit::free_json_output_schema()),
            with_params<ToolListSkillsParams>(&run_list_skills));
  // The route's never_talks_to_client must stay false, its default, because the handler may send
  // the client the approval question before it answers.
  add_route(tools,
            listing<ToolSyncSkillsRepoParams>(
                "tool_sync_skills_repo",
                "Bridges Zorv with external `vovoreroder-custom-skills` (`skills_repo.json`), "
                "indexing custom & plugin skills and optionally running `sync.ps1`/`sync.sh` "
                "(A \xE2\x88\xAA B).",
                record_kit::announced_output_schema(
                    record_kit::ValueTraits<skills_engine::SkillsRepoSyncReport>::type_info())),
            with_params<ToolSyncSkillsRepoParams>(&run_sync_skills_repo));
}

}  // namespace zorv::handler
