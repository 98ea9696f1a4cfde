#include "mcp/request_path.hpp"

#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>

#include "mcp/input_rounds.hpp"

namespace zorv::mcp {

namespace {

CallOutcome run_handler(ServerHandler& handler, const std::string& method, const Json& params,
                        RequestContext& context) {
  try {
    auto answer = handler.handle_request(method, params, context);
    return answer ? std::move(*answer) : default_answer(handler, method, context);
  } catch (const std::exception& e) {
    return std::unexpected(RpcError{kInternalError, e.what(), {}});
  } catch (...) {
    return std::unexpected(RpcError{kInternalError, "internal error", {}});
  }
}

std::optional<Json> meta_of(const Json& params) {
  if (auto meta = params.find("_meta"); params.is_object() && meta != params.end()) return *meta;
  return std::nullopt;
}

// The client capability a request to the client needs.
std::string_view capability_of(std::string_view method) {
  if (method == "elicitation/create") return "elicitation";
  if (method == "sampling/createMessage") return "sampling";
  if (method == "roots/list") return "roots";
  return {};
}

class StatelessPeer final : public ClientPeer {
 public:
  StatelessPeer(Json capabilities, std::function<void(Json)> sink)
      : capabilities_(std::move(capabilities)), sink_(std::move(sink)) {}

  std::expected<Json, RpcError> request(std::string method, Json,
                                        std::chrono::milliseconds) override {
    const std::string_view needed = capability_of(method);
    if (!needed.empty() && !capabilities_.contains(needed)) {
      return std::unexpected(RpcError{kMissingClientCapability,
                                      "Missing required client capability: " + std::string(needed),
                                      Json{{"requiredCapabilities", {{needed, Json::object()}}}}});
    }
    return std::unexpected(
        RpcError{kInternalError, "The client cannot be asked during this request", {}});
  }

  void notify(std::string method, Json params) override {
    if (sink_) {
      sink_(to_json(RpcNotification{std::move(method), std::optional<Json>(std::move(params))}));
    }
  }

  // Without the capabilities this revision gives no way to use mid-call (the client is never
  // asked anything during a request), so a call takes the way it takes for a client that
  // cannot be asked, rather than asking and failing.
  [[nodiscard]] Json client_capabilities() const override {
    Json usable = capabilities_;
    for (const char* asked : {"elicitation", "sampling", "roots"}) usable.erase(asked);
    return usable;
  }

 private:
  Json capabilities_;
  std::function<void(Json)> sink_;
};

bool declared(const Json& capabilities, const CapabilityNeed& need) {
  if (!capabilities.is_object()) return false;
  if (!need.capability.empty() && !capabilities.contains(need.capability)) return false;
  if (!need.extension.empty()) {
    const auto ext = capabilities.find("extensions");
    if (ext == capabilities.end() || !ext->is_object() || !ext->contains(need.extension)) {
      return false;
    }
  }
  return true;
}

// The handler's refusal of a call to a tool it does not have.
constexpr std::string_view kUnknownTool = "tool not found";

// The prompt requests of a server that has no prompts, for the handler that does not answer
// them; -32601 for any other method.
CallOutcome prompt_answer(const std::string& method, const Json& params) {
  if (method == "prompts/list") return Json{{"prompts", Json::array()}};
  if (method == "prompts/get") {
    const auto name = params.find("name");
    return std::unexpected(RpcError{
        kInvalidParams,
        "Unknown prompt: " +
            (name != params.end() && name->is_string() ? name->get<std::string>() : std::string()),
        {}});
  }
  return std::unexpected(RpcError{kMethodNotFound, method, {}});
}

// What a request's rounds record of the run that had the request's effect.
constexpr std::string_view kOutcomeRecord = "outcome";

Json outcome_record(const CallOutcome& outcome) {
  if (outcome) return Json{{"result", *outcome}};
  return Json{{"error", outcome.error().to_json()}};
}

std::optional<CallOutcome> outcome_of_record(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  if (const auto result = record.find("result"); result != record.end()) return *result;
  const auto error = record.find("error");
  if (error == record.end() || !error->is_object() || !error->contains("code") ||
      !(*error)["code"].is_number_integer() || !error->contains("message") ||
      !(*error)["message"].is_string()) {
    return std::nullopt;
  }
  RpcError out{(*error)["code"].get<int>(), (*error)["message"].get<std::string>(), {}};
  if (const auto data = error->find("data"); data != error->end()) out.data = *data;
  return std::unexpected(std::move(out));
}

constexpr std::string_view kMemoryMethods[] = {"ping", "server/discover", "tools/list",
                                               "resources/templates/list"};

}  // namespace

bool answered_from_memory(std::string_view method) {
  return std::ranges::find(kMemoryMethods, method) != std::end(kMemoryMethods);
}

Initialized answer_initialize(const ServerHandler& handler, const RpcRequest& request) {
  Initialized out;
  const Json params = request.params.value_or(Json::object());
  const auto requested = params.find("protocolVersion");
  out.protocol_version = negotiate_protocol_version(
      requested != params.end() && requested->is_string() ? requested->get<std::string>() : "");
  if (auto caps = params.find("capabilities"); caps != params.end() && caps->is_object()) {
    out.client_capabilities = *caps;
  }
  if (auto info = params.find("clientInfo"); info != params.end() && info->is_object()) {
    out.client_info = *info;
  }
  Json result = handler.server_info();
  result["protocolVersion"] = out.protocol_version;
  out.result = make_result(request.id, std::move(result));
  return out;
}

SessionReply answer_session_request(ServerHandler& handler, SessionCalls& calls,
                                    const RpcRequest& request, RequestContext context,
                                    const std::function<void()>& on_end) {
  context.id = request.id;
  const Json params = request.params.value_or(Json::object());
  context.meta = meta_of(params);
  context.cancelled = calls.start_call(request.id);
  context.structured_text.clear();
  CallOutcome outcome = run_handler(handler, request.method, params, context);
  calls.end_call(request.id, on_end);
  if (!outcome) return SessionReply{make_error(request.id, outcome.error()), {}};
  std::string text;
  if (!context.structured_text.empty() && is_structured_result(*outcome, context.structured_text)) {
    text = structured_reply_text(request.id, context.structured_text);
  }
  return SessionReply{make_result(request.id, std::move(*outcome)), std::move(text)};
}

std::expected<RequestMeta, RpcError> admit_stateless_request(const RpcRequest& request) {
  auto meta = read_request_meta(request.params);
  if (!meta) return meta;
  if (meta->protocol_version != kLatestVersion) {
    return std::unexpected(other_revision_error(meta->protocol_version));
  }
  return meta;
}

std::shared_ptr<ClientPeer> stateless_peer(Json client_capabilities,
                                           std::function<void(Json)> notify_sink) {
  return std::make_shared<StatelessPeer>(std::move(client_capabilities), std::move(notify_sink));
}

Answer answer_stateless_request(ServerHandler& handler, SessionCalls& calls,
                                const RpcRequest& request, RequestContext context,
                                const RequestMeta& meta) {
  const auto refuse = [&](RpcError error) {
    return Answer{make_error(request.id, error), stateless_http_status(error, true)};
  };
  const std::string& method = request.method;
  const Json info = handler.server_info();
  if (removed_in_stateless(method) ||
      !declared(stateless_capabilities(info), capability_needed(method))) {
    return refuse(RpcError{kMethodNotFound, method, {}});
  }
  if (method == "server/discover") return Answer{make_result(request.id, discover_result(handler))};

  context.id = request.id;
  context.protocol_version = meta.protocol_version;
  const Json params = request.params.value_or(Json::object());
  context.meta = meta_of(params);
  // A retry's state is checked before any handler sees the request: a refused one is the
  // protocol's answer, never a tool's result.
  if (takes_input_rounds(method)) {
    auto round =
        open_input_round(method, params, meta.client_capabilities, handler.request_state_seal());
    if (!round) return Answer{make_error(request.id, round.error())};
    context.input = std::move(*round);
  }
  // The retries of one request take turns, across this home's servers: what one finds
  // recorded (an answer, an effect that happened) holds until it is done.
  platform::FileLock turn;
  if (context.input) {
    if (auto taken = context.input->take_turn(turn); !taken) {
      return Answer{make_error(request.id, RpcError{kInternalError, taken.error().message(), {}})};
    }
  }
  // A retry of a request whose one effect has happened (a replay, a copy sent at once or to
  // another of the home's servers) gets the outcome of the run that had it; nothing runs again.
  std::optional<CallOutcome> recorded;
  if (context.input && context.input->state()) {
    auto kept = context.input->kept(kOutcomeRecord);
    if (!kept)
      return Answer{make_error(request.id, RpcError{kInternalError, kept.error().message(), {}})};
    if (*kept) recorded = outcome_of_record(**kept);
  }
  CallOutcome outcome = std::unexpected(RpcError{});
  if (recorded) {
    outcome = std::move(*recorded);
  } else {
    context.cancelled = calls.start_call(request.id);
    outcome = run_handler(handler, method, params, context);
    calls.end_call(request.id);
    if (context.input && context.input->claimed_here()) {
      if (auto kept = context.input->keep(kOutcomeRecord, outcome_record(outcome)); !kept) {
        spdlog::warn("the outcome of a request's rounds could not be recorded: {}",
                     kept.error().message());
      }
    }
  }
  if (!outcome && outcome.error().code == kMethodNotFound) outcome = prompt_answer(method, params);
  // A tool's complaint about its arguments is feedback the model can act on: under this
  // revision it is the tool's result, marked as an error; an unknown tool stays a refusal.
  if (!outcome && method == "tools/call" && outcome.error().code == kInvalidParams &&
      outcome.error().message != kUnknownTool) {
    outcome =
        Json{{"content", Json::array({Json{{"text", outcome.error().message}, {"type", "text"}}})},
             {"isError", true}};
  }
  if (outcome)
    return Answer{make_result(request.id, stateless_result(std::move(*outcome), method, info))};
  const RpcError error = stateless_error(std::move(outcome.error()), method, params);
  return Answer{make_error(request.id, error), stateless_http_status(error, false)};
}

std::expected<Json, RpcError> listen_acknowledgement(const RpcRequest& request) {
  const Json params = request.params.value_or(Json::object());
  const auto asked = params.find("notifications");
  if (asked == params.end() || !asked->is_object()) {
    return std::unexpected(
        RpcError{kInvalidParams, "Invalid params: notifications must be an object", {}});
  }
  // The tool list is fixed while the server runs and no resource is watched, so none of the
  // change notifications a client may ask for is ever sent: the stream carries the
  // acknowledgement alone until either side ends it.
  return to_json(RpcNotification{
      std::string(kSubscriptionAcknowledged),
      Json{{"_meta", {{kMetaSubscriptionId, request.id}}}, {"notifications", Json::object()}}});
}

Json listen_closed(const RequestId& id) {
  return make_result(id, Json{{"_meta", {{kMetaSubscriptionId, id}}}, {"resultType", "complete"}});
}

}  // namespace zorv::mcp
