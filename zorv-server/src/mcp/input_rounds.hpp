#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error/core_error.hpp"
#include "mcp/json_rpc.hpp"

namespace zorv::mcp {

// Requests that take several round trips under the stateless revision: where a call needs the
// client's input (an elicitation form, a sampled message, the client's roots) the server
// answers with an "input_required" result naming what it needs, and the client sends the same
// request again with its answers and the `requestState` it was given. The server keeps
// nothing in between: what the retry needs travels in `requestState`, sealed by the server.

inline constexpr std::string_view kResultTypeInputRequired = "input_required";

// How long a client has to answer before the state it was given is refused.
inline constexpr std::chrono::seconds kRequestStateLifetime{600};

// Seals and opens the `requestState` of an input request: the call's own state, the request
// it was issued for (a digest of the method and its parameters) and when it expires, under an
// HMAC-SHA256 keyed with a secret the server alone holds. Shared by every call of a process.
class RequestStateSeal {
 public:
  // Hands out the secret, reading or creating it on the first call; asked once per process.
  using SecretSource = std::function<Result<std::string>()>;

  explicit RequestStateSeal(SecretSource source) : source_(std::move(source)) {}

  // The sealed text of `state` for the request `binding`, valid until `expires`.
  [[nodiscard]] Result<std::string> seal(std::string_view binding, const Json& state,
                                         std::chrono::system_clock::time_point expires) const;
  // The state sealed for `binding`, or why `sealed` is refused: not one of this server's,
  // altered, issued for another request, or expired at `now`.
  [[nodiscard]] std::expected<Json, std::string> open(
      std::string_view sealed, std::string_view binding,
      std::chrono::system_clock::time_point now) const;

 private:
  [[nodiscard]] Result<std::string> secret() const;

  SecretSource source_;
  mutable std::mutex mutex_;
  mutable std::optional<std::string> secret_;
};

// What one request under the stateless revision may ask its client and what its retry brought.
class InputRound {
 public:
  InputRound(Json client_capabilities, std::string binding,
             std::shared_ptr<const RequestStateSeal> seal)
      : capabilities_(std::move(client_capabilities)),
        binding_(std::move(binding)),
        seal_(std::move(seal)) {}

  // Whether the request declared the capability a request of `method` to the client needs
  // (an elicitation only in form mode, the only mode the server's questions use).
  [[nodiscard]] bool can_ask(std::string_view method) const;
  // The call's state from the echoed `requestState`; nullopt on a first request.
  [[nodiscard]] const std::optional<Json>& state() const { return state_; }
  // The client's answer to the input request `key`, when its retry carries one.
  [[nodiscard]] std::optional<Json> response(std::string_view key) const;
  // The "input_required" result asking the client `requests` (keyed by names the call picks,
  // each an object with `method` and `params`), with `state` sealed for the retry.
  [[nodiscard]] Result<Json> ask(Json requests, const Json& state) const;

 private:
  friend std::expected<std::shared_ptr<const InputRound>, RpcError> open_input_round(
      std::string_view, const Json&, const Json&, std::shared_ptr<const RequestStateSeal>,
      std::chrono::system_clock::time_point);

  Json capabilities_;
  std::string binding_;
  std::shared_ptr<const RequestStateSeal> seal_;
  std::optional<Json> state_;
  Json responses_ = Json::object();
};

// Whether a request of `method` may be answered with an "input_required" result.
bool takes_input_rounds(std::string_view method);

// The digest a request's state is bound to: the method and its parameters less `_meta`,
// `inputResponses` and `requestState`, which differ between a request and its retry.
std::string request_binding(std::string_view method, const Json& params);

// The round of a request of `method` (one that `takes_input_rounds`), with the state of its
// retry opened; -32602 for `inputResponses` or `requestState` in the wrong form, and for a
// state that is not this server's, was altered, was issued for another request or has
// expired. Answers without a state are dropped: the request is a first one. Without a seal the
// server asks nothing and issued no state.
std::expected<std::shared_ptr<const InputRound>, RpcError> open_input_round(
    std::string_view method, const Json& params, const Json& client_capabilities,
    std::shared_ptr<const RequestStateSeal> seal,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace zorv::mcp
