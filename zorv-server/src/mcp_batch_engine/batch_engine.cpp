#include "mcp_batch_engine/batch_engine.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "core/contained_path.hpp"
#include "core/ids.hpp"
#include "mcp/input_rounds.hpp"
#include "mcp/worker_pool.hpp"
#include "mcp_servers/manifest_pins.hpp"
#include "platform/file_status.hpp"
#include "redact/sanitize.hpp"
#include "storage/graph/bitemporal_graph.hpp"
#include "util/files.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"
#include "util/uuid.hpp"

namespace zorv::mcp_batch_engine {

namespace {

using mcp_pool::DiscoveredToolInfo;
using mcp_pool::McpServerConfig;
using Clock = std::chrono::steady_clock;

// How often code mode's wait for its script looks whether the program is shutting down.
constexpr std::chrono::milliseconds kShutdownCheck{100};

constexpr std::array<std::string_view, 23> kDestructiveWords = {
    "delete", "remove",  "drop",     "destroy",   "wipe",   "reset",  "purge", "exec",
    "shell",  "command", "write",    "overwrite", "push",   "force",  "kill",  "terminate",
    "revoke", "format",  "truncate", "mutate",    "update", "create", "post"};
constexpr std::array<std::string_view, 15> kReadOnlyPrefixes = {
    "get_",     "list_",  "read_", "search_", "query_", "find_",    "describe_", "resolve_",
    "inspect_", "status", "echo",  "ping",    "health", "resolve-", "query-"};

// Tasks on their own threads whose outcomes are taken in the order they finish. A caller that
// stops taking leaves the rest to finish on their own; each holds what it uses until its
// outcome is published, and nothing after: a taken outcome never leaves a detached thread
// holding the last reference to the caller's pool or context.
template <class T>
class Completions {
 public:
  struct Outcome {
    std::size_t index = 0;
    std::optional<T> value;  // none: the task threw
    std::string join_error;
  };

  void spawn(std::size_t index, std::function<T()> task) {
    ++spawned_;
    std::thread([state = state_, index, task = std::move(task)]() mutable {
      Outcome outcome{index, std::nullopt, {}};
      try {
        outcome.value.emplace(task());
      } catch (const std::exception& ex) {
        outcome.join_error = ex.what();
      } catch (...) {
        outcome.join_error = "task failed";
      }
      task = nullptr;
      std::lock_guard lock(state->mu);
      state->done.push_back(std::move(outcome));
      state->cv.notify_all();
    }).detach();
  }

  [[nodiscard]] std::size_t pending() const { return spawned_ - taken_; }

  Outcome next() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return !state_->done.empty(); });
    Outcome o = std::move(state_->done.front());
    state_->done.pop_front();
    ++taken_;
    return o;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Outcome> done;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::size_t spawned_ = 0;
  std::size_t taken_ = 0;
};

// Whether the client declared elicitation in form mode (a capability naming no mode is form).
bool supports_form_elicitation(const mcp::ClientPeer* peer) {
  if (peer == nullptr) return false;
  const Json caps = peer->client_capabilities();
  if (!caps.is_object()) return false;
  const auto it = caps.find("elicitation");
  if (it == caps.end() || !it->is_object()) return false;
  if (!it->contains("form") && !it->contains("url")) return true;
  return it->contains("form");
}

bool contains_needle(std::string_view text, std::string_view needle) {
  return util::ascii_lower(text).find(needle) != std::string::npos;
}

storage::StorePtr route_store(const storage::RoutedDb& routed, bool& isolated) {
  if (const auto* iso = std::get_if<storage::IsolatedRoute>(&routed)) {
    isolated = true;
    return iso->db->store;
  }
  isolated = false;
  return std::get<storage::FederatedRoute>(routed).agent->store;
}

Result<storage::StorePtr> choose_store(const BatchContext& ctx, const McpBatchParams& params,
                                       bool& isolated) {
  std::optional<std::filesystem::path> root;
  if (params.project_root) root = std::filesystem::path(*params.project_root);
  auto routed = ctx.router->route_db(params.agent_id, root);
  if (!routed) return fail(routed.error());
  return route_store(*routed, isolated);
}

Json row_to_json(const storage::AgentMcpRegistryEntry& row) {
  return Json(storage::to_json(row));
}

McpBatchResult empty_result(std::string mode) {
  McpBatchResult r;
  r.mode = std::move(mode);
  r.script_output = nullptr;
  return r;
}

// One step of a path template: the member of an object, or nothing.
const Json* member(const Json& value, const std::string& name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

std::string output_text(const Json& output) {
  if (output.is_string()) return output.get<std::string>();
  return json::write_compact(json::Value(output));
}

void substitute_string(Json& value, const std::map<std::string, Json>& outputs) {
  const std::string text = value.get<std::string>();
  constexpr std::string_view kPrefix = "{{steps.";
  if (text.size() > 7 && text.starts_with(kPrefix) && text.ends_with("}}") &&
      text.size() >= kPrefix.size() + 2) {
    const std::string inner = text.substr(kPrefix.size(), text.size() - kPrefix.size() - 2);
    const auto dot = inner.find('.');
    if (dot != std::string::npos) {
      const std::string id = inner.substr(0, dot);
      const std::string rest = inner.substr(dot + 1);
      const auto out = outputs.find(id);
      if (out != outputs.end()) {
        if (rest == "output") {
          value = out->second;
          return;
        }
        if (rest.starts_with("json.")) {
          const std::string path = rest.substr(5);
          const Json* at = &out->second;
          std::size_t start = 0;
          while (at != nullptr) {
            const auto end = path.find('.', start);
            at = member(*at, path.substr(start, end == std::string::npos ? end : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
          }
          if (at != nullptr) value = *at;
          return;
        }
      }
    }
  }
  std::string replaced = text;
  bool changed = false;
  for (const auto& [id, output] : outputs) {
    const std::string needle = fmt::format("{{{{steps.{}.output}}}}", id);
    if (replaced.find(needle) == std::string::npos) continue;
    const std::string with = output_text(output);
    std::string next;
    std::size_t pos = 0;
    for (std::size_t hit; (hit = replaced.find(needle, pos)) != std::string::npos;
         pos = hit + needle.size()) {
      next.append(replaced, pos, hit - pos);
      next += with;
    }
    next.append(replaced, pos);
    replaced = std::move(next);
    changed = true;
  }
  if (changed) value = replaced;
}

}  // namespace

namespace {

// The question put to the user before a stdio server given in the call is started.
std::string start_question(const mcp_pool::StdioTransport& stdio, const McpServerConfig& server) {
  std::string args;
  for (const auto& a : stdio.args) {
    if (!args.empty()) args += ' ';
    args += a;
  }
  return fmt::format("Start stdio MCP server '{}' ({} {})?", server.name, stdio.command, args);
}

// What the user's answer to the start question comes to, however it reached the server.
Status judge_start_answer(const std::expected<Json, mcp::RpcError>& answer,
                          const McpServerConfig& server) {
  if (answer && answer->is_object() && answer->value("action", "") == "accept") {
    const auto content = answer->find("content");
    if (content != answer->end()) {
      if (auto approval = record_kit::decode_record<DestructiveApproval>(*content)) {
        if (approval->approve) return {};
        return fail(CoreError::approval_required(
            fmt::format("Elicitation declined for stdio MCP server '{}'", server.name)));
      }
    }
  }
  return fail(CoreError::approval_required(
      fmt::format("Elicitation unavailable/failed for stdio MCP server '{}'", server.name)));
}

// What the user's answer to a call's approval question comes to.
Status judge_call_answer(const std::expected<Json, mcp::RpcError>& answer,
                         const McpServerConfig& server, const std::string& tool) {
  std::string failure;
  if (!answer) {
    failure = fmt::format("Service error: {}", answer.error().message);
  } else {
    const std::string action = answer->is_object() ? answer->value("action", "") : std::string();
    const auto content = answer->is_object() ? answer->find("content") : answer->end();
    if (action == "decline") {
      failure = "User explicitly declined the request";
    } else if (action != "accept") {
      failure = "User cancelled/dismissed the request";
    } else if (content == answer->end() || content->is_null()) {
      failure = "No response content provided";
    } else if (auto approval = record_kit::decode_record<DestructiveApproval>(*content);
               !approval) {
      failure = fmt::format("Failed to parse response data: {}\nReceived data: {}",
                            approval.error(), content->dump());
    } else if (approval->approve) {
      return {};
    } else {
      return fail(CoreError::approval_required(
          fmt::format("Elicitation declined for '{}.{}'", server.name, tool)));
    }
  }
  return fail(CoreError::approval_required(
      fmt::format("Elicitation unavailable/failed for '{}.{}': {}", server.name, tool, failure)));
}

std::string call_question(const McpServerConfig& server, const std::string& tool,
                          const std::string& label, bool pinned) {
  return fmt::format("Approve MCP call '{}.{}' (step '{}', pinned={})?", server.name, tool, label,
                     pinned ? "true" : "false");
}

// Asks the user before a stdio server given in the call is started: such a request names a
// program to run on this machine, which `approved` alone must not allow.
Status approve_request_stdio(const BatchContext& ctx, const McpServerConfig& server) {
  const auto* stdio = std::get_if<mcp_pool::StdioTransport>(&server.transport.kind);
  if (stdio == nullptr) return {};
  if (!supports_form_elicitation(ctx.peer.get())) {
    return fail(CoreError::approval_required(
        fmt::format("Starting stdio MCP server '{}' from the request requires explicit approval",
                    server.name)));
  }
  auto answer = ctx.peer->request("elicitation/create",
                                  Json{{"message", start_question(*stdio, server)},
                                       {"requestedSchema", destructive_approval_form()}},
                                  kApprovalTimeout);
  return judge_start_answer(answer, server);
}

// The approvals of a batch whose client is asked in "input_required" answers rather than in
// the call: every question the batch will put is gathered before anything with a side effect
// runs, and asked in one answer; what the user granted travels in the sealed state, so that
// the retry that brings the last answer runs the batch once, with exactly those approvals.
// A question is known by a key of the batch's own ("start:<server>", "call:<step>"); the
// round's record gives the first answer it got, whichever retry of the request brought it.
class RoundApprovals {
 public:
  // The round of `ctx`, when its client can be asked that way; nullopt otherwise.
  static std::optional<RoundApprovals> of(const BatchContext& ctx) {
    if (!ctx.input || !ctx.input->can_ask("elicitation/create")) return std::nullopt;
    RoundApprovals r;
    r.input_ = ctx.input;
    if (const auto& state = ctx.input->state(); state && state->is_object()) {
      const auto batch = state->find(kStateMember);
      if (batch != state->end() && batch->is_object()) {
        const auto list = batch->find("granted");
        if (list != batch->end() && list->is_array()) {
          for (const auto& key : *list) {
            if (key.is_string()) r.granted_.insert(key.get<std::string>());
          }
        }
      }
    }
    return r;
  }

  [[nodiscard]] bool granted(const std::string& key) const { return granted_.contains(key); }
  // Whether this request is a retry, whose approvals came from earlier answers.
  [[nodiscard]] bool retry() const { return input_->state().has_value(); }
  [[nodiscard]] const mcp::InputRound& input() const { return *input_; }

  // Whether what `key` stands for may go ahead now: granted earlier or approved in the answer
  // recorded for it (`judge` says which an answer is; a refusal ends the batch). Otherwise the
  // question `message` is put in the next answer and false is returned.
  Result<bool> settle(const std::string& key, const std::string& message,
                      const std::function<Status(const Json&)>& judge) {
    if (granted_.contains(key)) return true;
    if (auto answer = input_->response(key)) {
      if (auto ok = judge(*answer); !ok) return fail(ok.error());
      granted_.insert(key);
      return true;
    }
    if (std::ranges::find(question_keys_, key) == question_keys_.end()) {
      question_keys_.push_back(key);
      questions_[key] = Json{{"method", "elicitation/create"},
                             {"params",
                              {{"mode", "form"},
                               {"message", message},
                               {"requestedSchema", destructive_approval_form()}}}};
    }
    return false;
  }

  // A refusal recorded for `key` ends the batch before anything is started or listed for the
  // question; an approval recorded for it counts as granted.
  Status judge_recorded(const std::string& key, const std::function<Status(const Json&)>& judge) {
    if (granted_.contains(key)) return {};
    if (auto answer = input_->response(key)) {
      if (auto ok = judge(*answer); !ok) return fail(ok.error());
      granted_.insert(key);
    }
    return {};
  }

  [[nodiscard]] bool answered() const { return question_keys_.empty(); }

  // The "input_required" answer putting the open questions, with what was granted so far.
  [[nodiscard]] Result<Json> ask() const {
    Json state{{kStateMember,
                {{"granted", Json(std::vector<std::string>(granted_.begin(), granted_.end()))}}}};
    return input_->ask(questions_, state);
  }

 private:
  static constexpr const char* kStateMember = "mcp_batch";

  std::shared_ptr<const mcp::InputRound> input_;
  std::set<std::string> granted_;
  std::vector<std::string> question_keys_;
  Json questions_ = Json::object();
};

CoreError used_approvals() {
  return CoreError::approval_required(
      "the approvals given for this mcp_batch were used by an earlier run of it; send the "
      "request again without inputResponses and requestState to be asked anew");
}

// A retry of a batch that has run is refused before it starts or calls anything. The retries
// of a request take turns, so none runs between this check and the claim below.
Status refuse_used_approvals(const BatchContext& ctx) {
  if (!ctx.input || !ctx.input->state()) return {};
  auto used = ctx.input->effect_used();
  if (!used) return fail(used.error());
  if (*used) return fail(used_approvals());
  return {};
}

// The run the approvals of a request's rounds allow: the retry that brings the last answer
// runs the batch once, however often it is sent and whichever of the home's servers (the
// desktop, a stdio server) it reaches.
Status claim_approved_run(const RoundApprovals& rounds) {
  if (!rounds.retry()) return {};
  auto claimed = rounds.input().claim_effect();
  if (!claimed) return fail(claimed.error());
  if (!*claimed) return fail(used_approvals());
  return {};
}

std::string start_key(const McpServerConfig& server) {
  return "start:" + server.name;
}
std::string call_key(const std::string& step_id) {
  return "call:" + step_id;
}

// A stdio server given in the call, before the batch may start it: asked in the round when
// there is one, else in the call.
Result<bool> settle_request_stdio(const BatchContext& ctx, std::optional<RoundApprovals>& rounds,
                                  const McpServerConfig& server) {
  const auto* stdio = std::get_if<mcp_pool::StdioTransport>(&server.transport.kind);
  if (stdio == nullptr) return true;
  if (!rounds) {
    if (auto ok = approve_request_stdio(ctx, server); !ok) return fail(ok.error());
    return true;
  }
  return rounds->settle(
      start_key(server), start_question(*stdio, server),
      [&server](const Json& answer) { return judge_start_answer(answer, server); });
}

// The request's server of that name, if any.
const McpServerConfig* request_server(const std::vector<McpServerConfig>& servers,
                                      const std::string& name) {
  for (const auto& s : servers) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

}  // namespace

Result<McpServerConfig> resolve_step_server(const BatchContext& ctx,
                                            const std::vector<McpServerConfig>& request_servers,
                                            const std::string& name) {
  if (const auto* given = request_server(request_servers, name)) return *given;
  if (auto registered = ctx.pool->registered_server_config(name)) return *registered;
  auto file = mcp_pool::load_mcp_servers_file(ctx.home);
  if (!file) return fail(file.error());
  for (auto& server : *file) {
    if (server.name == name) return std::move(server);
  }
  return fail(CoreError::config(fmt::format(
      "MCP server '{}' is not configured in mcp_servers.json or request servers", name)));
}

Result<std::vector<McpServerConfig>> resolve_batch_servers(
    const BatchContext& ctx, const std::vector<McpServerConfig>& request_servers) {
  auto file = mcp_pool::load_mcp_servers_file(ctx.home);
  if (!file) return fail(file.error());
  std::map<std::string, McpServerConfig> by_name;
  for (auto& server : *file) by_name.insert_or_assign(server.name, std::move(server));
  for (const auto& server : request_servers) by_name.insert_or_assign(server.name, server);
  std::vector<McpServerConfig> out;
  out.reserve(by_name.size());
  for (auto& [_, server] : by_name) out.push_back(std::move(server));
  return out;
}

void substitute_step_outputs(Json& arguments, const std::map<std::string, Json>& outputs) {
  if (arguments.is_array() || arguments.is_object()) {
    for (auto& element : arguments) substitute_step_outputs(element, outputs);
  } else if (arguments.is_string()) {
    substitute_string(arguments, outputs);
  }
}

bool classify_destructive_tool(std::string_view tool, const DiscoveredToolInfo* info, bool pinned) {
  if (info != nullptr && info->destructive_hint.value_or(false)) return true;
  const std::string lower = util::ascii_lower(tool);
  for (const auto word : kDestructiveWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  if (info != nullptr && pinned && info->read_only_hint.value_or(false)) return false;
  for (const auto prefix : kReadOnlyPrefixes) {
    if (lower.starts_with(prefix)) return false;
  }
  return true;
}

namespace {

// What the gate finds of a call before anyone is asked: whether it needs approval, and the
// server's pin state the question names.
struct CallVerdict {
  bool needs_approval = false;
  bool pinned = false;
};

Result<CallVerdict> judge_mcp_call(const BatchContext& ctx, const McpServerConfig& server,
                                   const std::string& tool, bool from_request,
                                   const mcp_pool::McpServerDiscovery* discovered,
                                   mcp_pool::McpClientPool::Deadline deadline) {
  std::optional<mcp_pool::McpServerDiscovery> listed;
  if (discovered == nullptr) {
    auto found = ctx.pool->discover_tools(server, from_request, deadline);
    if (!found) return fail(found.error());
    listed = std::move(*found);
    discovered = &*listed;
  }
  const auto* discovery = discovered;
  auto pins = mcp_servers::load_manifest_pins(ctx.home);
  if (!pins) return fail(pins.error());
  auto pinned = mcp_servers::verify_manifest_pin(*pins, ctx.home, server.name, discovery->transport,
                                                 discovery->manifest_sha256, false);
  if (!pinned) return fail(pinned.error());
  const DiscoveredToolInfo* info = nullptr;
  for (const auto& t : discovery->tools) {
    if (t.name == tool) {
      info = &t;
      break;
    }
  }
  return CallVerdict{classify_destructive_tool(tool, info, *pinned), *pinned};
}

}  // namespace

Status authorize_mcp_call(const BatchContext& ctx, const McpServerConfig& server,
                          const std::string& tool, const std::string& label, bool pre_approved,
                          bool from_request, const mcp_pool::McpServerDiscovery* discovered,
                          mcp_pool::McpClientPool::Deadline deadline) {
  auto verdict = judge_mcp_call(ctx, server, tool, from_request, discovered, deadline);
  if (!verdict) return fail(verdict.error());
  if (!verdict->needs_approval || pre_approved) return {};
  if (!supports_form_elicitation(ctx.peer.get())) {
    return fail(CoreError::approval_required(fmt::format(
        "Destructive or unpinned read-only-unverified call '{}.{}' requires explicit approval",
        server.name, tool)));
  }
  auto answer =
      ctx.peer->request("elicitation/create",
                        Json{{"message", call_question(server, tool, label, verdict->pinned)},
                             {"requestedSchema", destructive_approval_form()}},
                        kApprovalTimeout);
  return judge_call_answer(answer, server, tool);
}

Result<std::vector<std::vector<DagStep>>> plan_dag_waves(const std::vector<DagStep>& steps) {
  if (steps.size() > kMaxDagSteps) {
    return fail(CoreError::config(
        fmt::format("DAG exceeds max_tool_calls ({} > {})", steps.size(), kMaxDagSteps)));
  }
  std::map<std::string, const DagStep*> index;
  for (const auto& step : steps) {
    if (util::trim_unicode_whitespace(step.id).empty()) {
      return fail(CoreError::config("DAG step id cannot be empty"));
    }
    if (!index.emplace(step.id, &step).second) {
      return fail(CoreError::config(fmt::format("Duplicate DAG step id '{}'", step.id)));
    }
  }
  std::map<std::string, std::size_t> pending;
  std::map<std::string, std::vector<std::string>> dependents;
  for (const auto& step : steps) {
    pending[step.id] = step.depends_on.size();
    for (const auto& dep : step.depends_on) {
      if (!index.contains(dep)) {
        return fail(CoreError::config(
            fmt::format("DAG step '{}' depends on unknown step '{}'", step.id, dep)));
      }
      dependents[dep].push_back(step.id);
    }
  }
  std::vector<std::vector<DagStep>> waves;
  std::vector<std::string> queue;
  for (const auto& step : steps) {
    if (pending[step.id] == 0) queue.push_back(step.id);
  }
  std::size_t processed = 0;
  while (!queue.empty()) {
    std::vector<DagStep> wave;
    std::vector<std::string> next;
    for (const auto& id : queue) {
      wave.push_back(*index[id]);
      for (const auto& dependent : dependents[id]) {
        if (--pending[dependent] == 0) next.push_back(dependent);
      }
      ++processed;
    }
    waves.push_back(std::move(wave));
    queue = std::move(next);
  }
  if (processed < steps.size()) {
    return fail(CoreError::config("Cycle detected in mcp_batch DAG steps"));
  }
  return waves;
}

namespace {

Result<BatchAnswer> asking(const RoundApprovals& rounds) {
  auto asked = rounds.ask();
  if (!asked) return fail(asked.error());
  return BatchAnswer{{}, std::move(*asked)};
}

// Every question a graph's run will put, gathered before any step runs: first the stdio
// servers given in the call that it must start, then, once they are approved (their start and
// their tool listing change nothing), the calls that need approval. True when all are granted.
Result<bool> settle_dag_approvals(const BatchContext& ctx, const McpBatchParams& params,
                                  const std::vector<std::vector<DagStep>>& waves,
                                  const std::set<std::string>& approved_steps,
                                  RoundApprovals& rounds,
                                  mcp_pool::McpClientPool::Deadline deadline,
                                  std::map<std::string, mcp_pool::McpServerDiscovery>& discovered) {
  for (const auto& wave : waves) {
    for (const auto& step : wave) {
      auto server = resolve_step_server(ctx, params.servers, step.server);
      if (!server) return fail(server.error());
      if (request_server(params.servers, step.server) == nullptr) continue;
      const auto* stdio = std::get_if<mcp_pool::StdioTransport>(&server->transport.kind);
      if (stdio == nullptr) continue;
      auto ok =
          rounds.settle(start_key(*server), start_question(*stdio, *server),
                        [&](const Json& answer) { return judge_start_answer(answer, *server); });
      if (!ok) return fail(ok.error());
    }
  }
  if (!rounds.answered()) return false;
  // A call refused in an earlier answer ends the batch before any server is listed.
  for (const auto& wave : waves) {
    for (const auto& step : wave) {
      if (params.approved || approved_steps.contains(step.id)) continue;
      auto server = resolve_step_server(ctx, params.servers, step.server);
      if (!server) return fail(server.error());
      if (auto ok = rounds.judge_recorded(
              call_key(step.id),
              [&](const Json& answer) { return judge_call_answer(answer, *server, step.tool); });
          !ok) {
        return fail(ok.error());
      }
    }
  }
  for (const auto& wave : waves) {
    for (const auto& step : wave) {
      if (params.approved || approved_steps.contains(step.id)) continue;
      auto server = resolve_step_server(ctx, params.servers, step.server);
      if (!server) return fail(server.error());
      const bool from_request = request_server(params.servers, step.server) != nullptr;
      const std::string fingerprint = mcp_pool::config_fingerprint(*server);
      auto listing = discovered.find(fingerprint);
      if (listing == discovered.end()) {
        auto found = ctx.pool->discover_tools(*server, from_request, deadline);
        if (!found) return fail(found.error());
        listing = discovered.emplace(fingerprint, std::move(*found)).first;
      }
      auto verdict =
          judge_mcp_call(ctx, *server, step.tool, from_request, &listing->second, deadline);
      if (!verdict) return fail(verdict.error());
      if (!verdict->needs_approval) continue;
      auto ok = rounds.settle(
          call_key(step.id), call_question(*server, step.tool, step.id, verdict->pinned),
          [&](const Json& answer) { return judge_call_answer(answer, *server, step.tool); });
      if (!ok) return fail(ok.error());
    }
  }
  return rounds.answered();
}

Result<BatchAnswer> answer_batch_dag(const BatchContext& ctx, const McpBatchParams& params,
                                     std::optional<RoundApprovals>& rounds) {
  auto waves = plan_dag_waves(params.steps);
  if (!waves) return fail(waves.error());
  McpBatchResult result = empty_result("execute");
  if (params.steps.empty()) return BatchAnswer{std::move(result), std::nullopt};
  const auto deadline = Clock::now() + kDagWallClock;
  const std::set<std::string> approved_steps(params.approved_steps.begin(),
                                             params.approved_steps.end());
  std::set<std::string> started_request_servers;
  std::map<std::string, Json> outputs;
  // One listing per server configuration and request: the steps of a request see the same
  // manifest, and a graph of many calls to one server does not list its tools for each.
  std::map<std::string, mcp_pool::McpServerDiscovery> discovered;
  if (rounds) {
    auto settled =
        settle_dag_approvals(ctx, params, *waves, approved_steps, *rounds, deadline, discovered);
    if (!settled) return fail(settled.error());
    if (!*settled) return asking(*rounds);
    if (auto ok = claim_approved_run(*rounds); !ok) return fail(ok.error());
  }

  struct Prepared {
    DagStep step;
    McpServerConfig server;
    Json arguments;
    bool from_request = false;
  };
  for (const auto& wave : *waves) {
    std::vector<Prepared> prepared;
    for (const auto& step : wave) {
      auto server = resolve_step_server(ctx, params.servers, step.server);
      if (!server) return fail(server.error());
      const bool from_request = request_server(params.servers, step.server) != nullptr;
      if (from_request && !started_request_servers.contains(server->name)) {
        // Asked and granted before the run when the client is asked in rounds.
        if (!rounds || !rounds->granted(start_key(*server))) {
          if (auto ok = approve_request_stdio(ctx, *server); !ok) return fail(ok.error());
        }
        started_request_servers.insert(server->name);
      }
      const bool pre_approved = params.approved || approved_steps.contains(step.id) ||
                                (rounds && rounds->granted(call_key(step.id)));
      const std::string fingerprint = mcp_pool::config_fingerprint(*server);
      auto listing = discovered.find(fingerprint);
      if (listing == discovered.end()) {
        // The batch's one deadline: a server that never answers its listing cannot hold the
        // run past the wall clock its calls already keep to.
        auto found = ctx.pool->discover_tools(*server, from_request, deadline);
        if (!found) return fail(found.error());
        listing = discovered.emplace(fingerprint, std::move(*found)).first;
      }
      if (auto ok = authorize_mcp_call(ctx, *server, step.tool, step.id, pre_approved, from_request,
                                       &listing->second);
          !ok) {
        return fail(ok.error());
      }
      Json arguments = step.arguments;
      substitute_step_outputs(arguments, outputs);
      prepared.push_back(Prepared{step, std::move(*server), std::move(arguments), from_request});
    }
    Completions<Result<json::Value>> tasks;
    for (std::size_t i = 0; i < prepared.size(); ++i) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= std::chrono::milliseconds::zero()) {
        return fail(CoreError::sandbox("mcp_batch DAG exceeded 15s wall-clock timeout"));
      }
      tasks.spawn(i, [pool = ctx.pool, p = prepared[i], left] {
        return pool->call_tool(p.server, p.step.server, p.step.tool, json::Value(p.arguments), left,
                               p.from_request);
      });
    }
    while (tasks.pending() > 0) {
      auto done = tasks.next();
      if (!done.value) {
        return fail(CoreError::mcp_client(fmt::format("DAG step join error: {}", done.join_error)));
      }
      if (!*done.value) return fail(done.value->error());
      Json output(**done.value);
      redact::redact_json_value(output);
      const auto& step = prepared[done.index].step;
      outputs[step.id] = output;
      result.step_results.push_back(DagStepResult{step.id, step.server, step.tool, output});
    }
  }
  result.tool_calls_used = result.step_results.size();
  return BatchAnswer{std::move(result), std::nullopt};
}

Result<McpBatchResult> only_result(Result<BatchAnswer> answer) {
  if (!answer) return fail(answer.error());
  return std::move(answer->result);
}

}  // namespace

Result<McpBatchResult> run_batch_dag(const BatchContext& ctx, const McpBatchParams& params) {
  std::optional<RoundApprovals> in_call;
  return only_result(answer_batch_dag(ctx, params, in_call));
}

std::string mcp_inventory_text(std::string_view agent_id,
                               const std::vector<storage::AgentMcpRegistryEntry>& rows) {
  std::string text = fmt::format("# {} MCP Inventory\n\n", agent_id);
  if (rows.empty()) return text + "_No discovered MCP servers yet._\n";
  for (const auto& row : rows) {
    std::string names;
    if (auto tools = mcp_pool::tools_from_json_text(row.tools_json)) {
      for (const auto& t : *tools) {
        if (!names.empty()) names += ", ";
        names += t.name;
      }
    }
    if (names.empty()) names = "none";
    text += fmt::format("- **{}** (`{}` | pinned={} | sha256=`{}`): {}\n", row.server_name,
                        row.transport, row.pinned ? "true" : "false",
                        row.manifest_sha256.substr(0, 12), names);
  }
  return text;
}

Status write_mcp_inventory(const core::HomeLayout& home, std::string_view agent_id,
                           const std::vector<storage::AgentMcpRegistryEntry>& rows) {
  auto path = home.agent_mcp_inventory_path(agent_id);
  if (!path) return fail(path.error());
  auto contained = core::resolve_contained_path(home.root(), *path);
  if (!contained) return fail(contained.error());
  std::error_code ec;
  std::filesystem::create_directories(contained->parent_path(), ec);
  if (ec) return fail(CoreError::io(ec, contained->parent_path()));
  return util::write_file_atomic(*contained, mcp_inventory_text(agent_id, rows));
}

namespace {

Result<BatchAnswer> answer_discover(const BatchContext& ctx, const McpBatchParams& params,
                                    std::optional<RoundApprovals>& rounds) {
  auto servers = resolve_batch_servers(ctx, params.servers);
  if (!servers) return fail(servers.error());
  bool isolated = false;
  auto store = choose_store(ctx, params, isolated);
  if (!store) return fail(store.error());
  McpBatchResult result = empty_result("discover");
  if (servers->empty()) {
    auto rows = storage::list_mcp_registry(**store);
    if (!rows) return fail(rows.error());
    for (const auto& row : *rows) result.servers.push_back(row_to_json(row));
    return BatchAnswer{std::move(result), std::nullopt};
  }
  for (const auto& server : *servers) {
    if (request_server(params.servers, server.name) != nullptr) {
      if (auto ok = settle_request_stdio(ctx, rounds, server); !ok) return fail(ok.error());
    }
  }
  if (rounds && !rounds->answered()) return asking(*rounds);
  if (rounds) {
    if (auto ok = claim_approved_run(*rounds); !ok) return fail(ok.error());
  }
  Completions<Result<mcp_pool::McpServerDiscovery>> tasks;
  const auto deadline = Clock::now() + kDagWallClock;
  for (std::size_t i = 0; i < servers->size(); ++i) {
    const bool from_request = request_server(params.servers, (*servers)[i].name) != nullptr;
    tasks.spawn(i, [pool = ctx.pool, config = (*servers)[i], from_request, deadline] {
      return pool->discover_tools(config, from_request, deadline);
    });
  }
  auto pins = mcp_servers::load_manifest_pins(ctx.home);
  if (!pins) return fail(pins.error());
  const std::string now = util::now_rfc3339();
  while (tasks.pending() > 0) {
    auto done = tasks.next();
    if (!done.value) {
      return fail(CoreError::mcp_client(fmt::format("Discover join error: {}", done.join_error)));
    }
    const auto& config = (*servers)[done.index];
    if (!*done.value) {
      result.warnings.push_back(
          fmt::format("Discovery failed for '{}': {}", config.name, done.value->error().message()));
      continue;
    }
    const auto& discovery = **done.value;
    auto pinned =
        mcp_servers::verify_manifest_pin(*pins, ctx.home, discovery.server_name,
                                         discovery.transport, discovery.manifest_sha256, false);
    if (!pinned) return fail(pinned.error());
    storage::AgentMcpRegistryEntry row{params.agent_id,
                                       discovery.server_name,
                                       discovery.transport,
                                       discovery.manifest_sha256,
                                       mcp_pool::tools_to_json_text(discovery.tools),
                                       *pinned,
                                       now};
    if (auto ok = storage::upsert_mcp_registry(**store, row); !ok) return fail(ok.error());
    json::Value payload = json::Value::object();
    payload["manifest_sha256"] = discovery.manifest_sha256;
    payload["pinned"] = *pinned;
    payload["transport"] = discovery.transport;
    storage::GraphNode server_node{fmt::format("mcp:{}", discovery.server_name),
                                   "mcp",
                                   discovery.server_name,
                                   params.agent_id,
                                   "global",
                                   json::write_compact(payload),
                                   now,
                                   std::nullopt,
                                   now};
    if (auto ok = storage::upsert_graph_nodes(**store, server_node); !ok) return fail(ok.error());
    storage::GraphNode agent_node{fmt::format("agent:{}", params.agent_id),
                                  "agent",
                                  params.agent_id,
                                  params.agent_id,
                                  "global",
                                  "{}",
                                  now,
                                  std::nullopt,
                                  now};
    if (auto ok = storage::upsert_graph_nodes(**store, agent_node); !ok) return fail(ok.error());
    storage::GraphEdge edge{fmt::format("uses-mcp:{}:{}", params.agent_id, discovery.server_name),
                            agent_node.id,
                            server_node.id,
                            storage::GraphRelType::UsesMcp,
                            1.0,
                            0.0,
                            now,
                            std::nullopt,
                            now};
    if (auto ok = storage::upsert_graph_edges(**store, edge); !ok) return fail(ok.error());
    for (const auto& tool : discovery.tools) {
      result.tools.push_back(
          Json{{"server", discovery.server_name},
               {"name", tool.name},
               {"description", tool.description ? Json(*tool.description) : Json(nullptr)},
               {"pinned", *pinned},
               {"destructive_hint",
                tool.destructive_hint ? Json(*tool.destructive_hint) : Json(nullptr)},
               {"read_only_hint",
                *pinned && tool.read_only_hint ? Json(*tool.read_only_hint) : Json(nullptr)}});
    }
    result.servers.push_back(row_to_json(row));
  }
  if (!isolated) {
    auto rows = storage::list_mcp_registry(**store);
    if (!rows) return fail(rows.error());
    if (auto ok = write_mcp_inventory(ctx.home, params.agent_id, *rows); !ok) {
      return fail(ok.error());
    }
  }
  return BatchAnswer{std::move(result), std::nullopt};
}

}  // namespace

Result<McpBatchResult> discover_batch_servers(const BatchContext& ctx,
                                              const McpBatchParams& params) {
  std::optional<RoundApprovals> in_call;
  return only_result(answer_discover(ctx, params, in_call));
}

Result<McpBatchResult> search_batch_tools(const BatchContext& ctx, const McpBatchParams& params) {
  bool isolated = false;
  auto store = choose_store(ctx, params, isolated);
  if (!store) return fail(store.error());
  auto pins = mcp_servers::load_manifest_pins(ctx.home);
  if (!pins) return fail(pins.error());
  auto rows = storage::list_mcp_registry(**store);
  if (!rows) return fail(rows.error());
  std::optional<std::string> needle;
  if (params.query) needle = util::ascii_lower(*params.query);
  McpBatchResult result = empty_result("search");
  for (const auto& row : *rows) {
    auto pinned = mcp_servers::verify_manifest_pin(*pins, ctx.home, row.server_name, row.transport,
                                                   row.manifest_sha256, false);
    if (!pinned) return fail(pinned.error());
    auto tools = mcp_pool::tools_from_json_text(row.tools_json);
    std::vector<DiscoveredToolInfo> list =
        tools ? std::move(*tools) : std::vector<DiscoveredToolInfo>{};
    if (needle && !contains_needle(row.server_name, *needle) &&
        !contains_needle(row.tools_json, *needle)) {
      continue;
    }
    result.servers.push_back(row_to_json(row));
    for (const auto& tool : list) {
      if (needle && !contains_needle(tool.name, *needle) &&
          !contains_needle(tool.description.value_or(""), *needle) &&
          !contains_needle(row.server_name, *needle)) {
        continue;
      }
      result.tools.push_back(
          Json{{"server", row.server_name},
               {"name", tool.name},
               {"description", tool.description ? Json(*tool.description) : Json(nullptr)},
               {"pinned", *pinned},
               {"destructive_hint",
                tool.destructive_hint ? Json(*tool.destructive_hint) : Json(nullptr)}});
    }
  }
  return result;
}

namespace {

// The call itself, once the gate has passed, within what is left of `limit` by `deadline`.
Result<Json> call_script_tool(const BatchContext& ctx, const McpServerConfig& server,
                              bool from_request, const code_mode::ScriptToolRequest& request,
                              std::chrono::milliseconds limit, Clock::time_point deadline) {
  // What the gate's discovery left of the limit; the message still names the whole limit.
  const auto left =
      std::max(std::chrono::milliseconds(1),
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  auto output = ctx.pool->call_tool(server, server.name, request.tool,
                                    json::Value(request.arguments), left, from_request);
  if (!output && output.error().text().starts_with("Timed out calling ")) {
    return fail(CoreError::mcp_client(
        fmt::format("Timed out calling '{}.{}' after {}s", server.name, request.tool,
                    std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
  }
  if (!output) return fail(output.error());
  return Json(*output);
}

}  // namespace

Result<Json> script_call_tool(const BatchContext& ctx,
                              const std::vector<McpServerConfig>& request_servers, bool approved,
                              code_mode::ScriptToolRequest request,
                              std::set<std::string>& started_request_servers) {
  auto server = resolve_step_server(ctx, request_servers, request.server);
  if (!server) return fail(server.error());
  const bool from_request = request_server(request_servers, request.server) != nullptr;
  if (from_request && !started_request_servers.contains(server->name)) {
    if (auto ok = approve_request_stdio(ctx, *server); !ok) return fail(ok.error());
    started_request_servers.insert(server->name);
  }
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout);
  const auto deadline = Clock::now() + limit;
  if (auto ok = authorize_mcp_call(ctx, *server, request.tool, std::string(kCodeModeStepId),
                                   approved, from_request, nullptr, deadline);
      !ok) {
    return fail(ok.error());
  }
  return call_script_tool(ctx, *server, from_request, request, limit, deadline);
}

namespace {

// The calls a script made in the earlier rounds of its request, in order, with what each
// gave: each round runs the script again, and its calls are answered from this record, so
// that none reaches its server twice and each approval is asked once. A call that needs an
// approval not yet given ends the round, which asks for it.
struct ScriptCallLog {
  explicit ScriptCallLog(RoundApprovals r) : rounds(std::move(r)) {}

  std::mutex mu;
  RoundApprovals rounds;
  Json calls = Json::array();  // the earlier rounds' calls, then this round's
  std::size_t next = 0;
  bool asking = false;
  std::optional<CoreError> diverged;
};

constexpr std::string_view kScriptCallsRecord = "code_mode_calls";

// A recorded failure as the script saw it: the same display text.
CoreError recorded_failure(const std::string& shown) {
  const std::pair<std::string_view, CoreError (*)(std::string)> kinds[] = {
      {"MCP client error: ", &CoreError::mcp_client},
      {"Approval required: ", &CoreError::approval_required},
      {"Invalid configuration: ", &CoreError::config},
      {"Sandbox execution error: ", &CoreError::sandbox},
  };
  for (const auto& [prefix, make] : kinds) {
    if (shown.starts_with(prefix)) return make(shown.substr(prefix.size()));
  }
  return CoreError::mcp_client(shown);
}

Result<Json> script_round_call(const BatchContext& ctx,
                               const std::vector<McpServerConfig>& request_servers, bool approved,
                               const code_mode::ScriptToolRequest& request,
                               const std::set<std::string>& started_request_servers,
                               ScriptCallLog& log) {
  std::lock_guard lock(log.mu);
  if (log.diverged) return fail(*log.diverged);
  if (log.asking) {
    return fail(CoreError::approval_required("an earlier call waits for the user's approval"));
  }
  const std::size_t index = log.next++;
  // The call an earlier round asked the user about: this one runs on that answer only if it
  // is that very call.
  bool asked_before = false;
  if (index < log.calls.size()) {
    const Json& made = log.calls[index];
    asked_before = made.value("waiting", false);
    const bool same_call = made.value("server", "") == request.server &&
                           made.value("tool", "") == request.tool && made.contains("arguments") &&
                           made["arguments"] == request.arguments;
    if (!same_call && asked_before) {
      log.diverged = CoreError::approval_required(fmt::format(
          "code_mode call {} is '{}.{}'{}, not the call '{}.{}' the approval was asked for; it "
          "was not run (a script must make the same calls, in the same order, with the same "
          "arguments, each time it is run)",
          index + 1, request.server, request.tool,
          made.value("server", "") == request.server && made.value("tool", "") == request.tool
              ? " with other arguments"
              : "",
          made.value("server", ""), made.value("tool", "")));
      return fail(*log.diverged);
    }
    if (!same_call) {
      log.diverged = CoreError::sandbox(fmt::format(
          "code_mode script changed between rounds: call {} was '{}.{}' and is now '{}.{}' "
          "(a script must make the same calls, in the same order, with the same arguments, "
          "each time it is run)",
          index + 1, made.value("server", ""), made.value("tool", ""), request.server,
          request.tool));
      return fail(*log.diverged);
    }
    if (!asked_before) {
      if (const auto error = made.find("error"); error != made.end() && error->is_string()) {
        return fail(recorded_failure(error->get<std::string>()));
      }
      return made.value("output", Json());
    }
  }
  const auto outcome = [&]() -> Result<Json> {
    auto server = resolve_step_server(ctx, request_servers, request.server);
    if (!server) return fail(server.error());
    const bool from_request = request_server(request_servers, request.server) != nullptr;
    // Every stdio server the call gives was asked about before the script ran.
    if (from_request && std::holds_alternative<mcp_pool::StdioTransport>(server->transport.kind) &&
        !started_request_servers.contains(server->name)) {
      return fail(CoreError::approval_required(
          fmt::format("Starting stdio MCP server '{}' from the request requires explicit approval",
                      server->name)));
    }
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout);
    const auto deadline = Clock::now() + limit;
    auto verdict = judge_mcp_call(ctx, *server, request.tool, from_request, nullptr, deadline);
    if (!verdict) return fail(verdict.error());
    if (verdict->needs_approval && !approved) {
      auto settled = log.rounds.settle(
          fmt::format("call:{}#{}", kCodeModeStepId, index + 1),
          call_question(*server, request.tool, std::string(kCodeModeStepId), verdict->pinned),
          [&](const Json& answer) { return judge_call_answer(answer, *server, request.tool); });
      if (!settled) return fail(settled.error());
      if (!*settled) {
        log.asking = true;
        return fail(CoreError::approval_required(fmt::format(
            "the call '{}.{}' waits for the user's approval", server->name, request.tool)));
      }
    }
    return call_script_tool(ctx, *server, from_request, request, limit, deadline);
  }();
  Json made{{"server", request.server}, {"tool", request.tool}, {"arguments", request.arguments}};
  if (log.asking) {
    // The call the question names, kept so that the retry the answer comes with runs it only
    // if the script makes this same call there.
    made["waiting"] = true;
  } else if (outcome) {
    made["output"] = *outcome;
  } else {
    made["error"] = outcome.error().message();
  }
  if (asked_before) {
    log.calls[index] = std::move(made);
  } else {
    log.calls.push_back(std::move(made));
  }
  return outcome;
}

Result<BatchAnswer> answer_code_mode(const BatchContext& ctx, const McpBatchParams& params,
                                     std::optional<RoundApprovals>& rounds) {
  if (!params.script || util::trim_unicode_whitespace(*params.script).empty()) {
    return fail(CoreError::config("code_mode requires a non-empty 'script'"));
  }
  if (auto servers = resolve_batch_servers(ctx, params.servers); !servers) {
    return fail(servers.error());
  }
  auto started_request_servers = std::make_shared<std::set<std::string>>();
  std::shared_ptr<ScriptCallLog> log;
  if (rounds) {
    // Which servers the script will start is known only as it runs, so every stdio server
    // the call gives is asked about before it starts.
    for (const auto& server : params.servers) {
      if (auto ok = settle_request_stdio(ctx, rounds, server); !ok) return fail(ok.error());
    }
    if (!rounds->answered()) return asking(*rounds);
    for (const auto& server : params.servers) {
      if (rounds->granted(start_key(server))) started_request_servers->insert(server.name);
    }
    log = std::make_shared<ScriptCallLog>(*rounds);
    auto recorded = rounds->input().kept(kScriptCallsRecord);
    if (!recorded) return fail(recorded.error());
    if (*recorded && (*recorded)->is_array()) log->calls = std::move(**recorded);
  }
  const auto deadline = Clock::now() + kCodeModeWallClock;
  code_mode::ScriptCallContext script_ctx{
      deadline, [ctx, servers = params.servers, approved = params.approved, started_request_servers,
                 log](code_mode::ScriptToolRequest request) {
        if (log) {
          return script_round_call(ctx, servers, approved, request, *started_request_servers, *log);
        }
        return script_call_tool(ctx, servers, approved, std::move(request),
                                *started_request_servers);
      }};
  if (log) {
    // Every round of one request runs the script again: seeded from the request, an unchanged
    // script draws the same numbers, and so makes the same calls, each time.
    const std::string digest = util::sha256_hex("code_mode random\n" + rounds->input().chain());
    script_ctx.random_seed =
        std::array<std::uint64_t, 2>{std::stoull(digest.substr(0, 16), nullptr, 16),
                                     std::stoull(digest.substr(16, 16), nullptr, 16)};
  }

  // The script runs on a thread of its own; past the budget the wait gives up and the thread
  // ends by itself at the script's deadline, holding what it uses.
  struct Run {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    std::optional<Result<code_mode::SandboxOutcome>> outcome;
    std::string join_error;
  };
  auto run = std::make_shared<Run>();
  std::thread([run, script = *params.script, input = params.input,
               script_ctx = std::move(script_ctx)]() mutable {
    std::optional<Result<code_mode::SandboxOutcome>> outcome;
    std::string join_error;
    try {
      outcome.emplace(code_mode::run_script_sandbox(
          script, std::move(input), code_mode::kCodeModeLimits, std::move(script_ctx)));
    } catch (const std::exception& ex) {
      join_error = ex.what();
    } catch (...) {
      join_error = "script task failed";
    }
    std::lock_guard lock(run->mu);
    run->outcome = std::move(outcome);
    run->join_error = std::move(join_error);
    run->finished = true;
    run->cv.notify_all();
  }).detach();

  std::unique_lock lock(run->mu);
  // Checked between slices of the wait: once the pool is closed the program is ending and
  // the script's calls fail at once, so nothing is left to wait for.
  const auto give_up = Clock::now() + kCodeModeWallClock + kCodeModeWaitSlack;
  while (!run->finished && !ctx.pool->closed()) {
    if (run->cv.wait_until(lock, std::min(give_up, Clock::now() + kShutdownCheck),
                           [&] { return run->finished; })) {
      break;
    }
    if (Clock::now() >= give_up) {
      return fail(CoreError::sandbox(
          fmt::format("code_mode wall_clock_timeout ({}s) exceeded", kCodeModeWallClock.count())));
    }
  }
  if (!run->finished) {
    return fail(mcp_pool::pool_closed());
  }
  if (log) {
    std::lock_guard log_lock(log->mu);
    if (log->diverged) return fail(*log->diverged);
    if (log->asking) {
      // Kept for the retry, which runs the script again up to the call asked about.
      if (auto kept = log->rounds.input().keep(kScriptCallsRecord, log->calls); !kept) {
        return fail(kept.error());
      }
      return asking(log->rounds);
    }
    if (log->next < log->calls.size() && run->outcome && *run->outcome) {
      const Json& missed = log->calls[log->next];
      return fail(CoreError::sandbox(fmt::format(
          "code_mode script changed between rounds: it ended after {} calls, before call {} "
          "'{}.{}' an earlier round made or asked about (a script must make the same calls, in "
          "the same order, with the same arguments, each time it is run)",
          log->next, log->next + 1, missed.value("server", ""), missed.value("tool", ""))));
    }
    // The calls of this round have been made: the approvals its state carries are used.
    if (auto ok = claim_approved_run(log->rounds); !ok) return fail(ok.error());
  }
  if (!run->outcome) return fail(CoreError::sandbox("Sandbox join error: " + run->join_error));
  if (!*run->outcome) return fail(run->outcome->error());
  McpBatchResult result = empty_result("code_mode");
  result.script_output = std::move((*run->outcome)->output);
  result.tool_calls_used = (*run->outcome)->tool_calls_used;
  return BatchAnswer{std::move(result), std::nullopt};
}

}  // namespace

Result<McpBatchResult> run_code_mode(const BatchContext& ctx, const McpBatchParams& params) {
  std::optional<RoundApprovals> in_call;
  return only_result(answer_code_mode(ctx, params, in_call));
}

Result<BatchAnswer> answer_mcp_batch(const BatchContext& ctx, const McpBatchParams& params) {
  if (auto ok = core::validate_agent_id(params.agent_id); !ok) return fail(ok.error());
  const std::string mode = util::ascii_lower(util::trim_unicode_whitespace(params.mode));
  std::optional<mcp::WorkerPool::ClientWait> downstream_wait;
  if (mode != "search") downstream_wait.emplace();
  if (mode != "search") {
    if (auto ok = refuse_used_approvals(ctx); !ok) return fail(ok.error());
  }
  auto rounds = RoundApprovals::of(ctx);
  if (mode == "discover") return answer_discover(ctx, params, rounds);
  if (mode == "search") {
    auto found = search_batch_tools(ctx, params);
    if (!found) return fail(found.error());
    return BatchAnswer{std::move(*found), std::nullopt};
  }
  if (mode == "execute") return answer_batch_dag(ctx, params, rounds);
  if (mode == "code_mode") return answer_code_mode(ctx, params, rounds);
  return fail(CoreError::config(fmt::format(
      "Unsupported mcp_batch mode '{}'; expected 'discover', 'search', 'execute', or 'code_mode'",
      mode)));
}

Result<McpBatchResult> run_mcp_batch(const BatchContext& ctx, const McpBatchParams& params) {
  BatchContext in_call = ctx;
  in_call.input = nullptr;
  return only_result(answer_mcp_batch(in_call, params));
}

}  // namespace zorv::mcp_batch_engine
