#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "error/core_error.hpp"
#include "util/json.hpp"

// How a commit reaches the client that shows the user its approval card. The engine knows
// nothing of the protocol carrying the card: the server implements these over its sessions and
// its input rounds.
namespace zorv::memory_commit_engine {

// The calling session's client, asked for the card within the call.
class ApprovalPeer {
 public:
  virtual ~ApprovalPeer() = default;
  // Whether the client shows a form card (elicitation in form mode).
  [[nodiscard]] virtual bool shows_forms() const = 0;
  // Sends `method` with `params` and waits at most `timeout` for the client's answer; nothing
  // when the client answers an error, goes away or the time runs out.
  virtual std::optional<Json> request(std::string method, Json params,
                                      std::chrono::milliseconds timeout) = 0;
};

// A stateless request's client: asked for the card in the answer, answering in its retry.
class ApprovalRound {
 public:
  virtual ~ApprovalRound() = default;
  // Whether the request declared what asking the client `method` needs.
  [[nodiscard]] virtual bool can_ask(std::string_view method) const = 0;
  // The state the retry echoes; nothing on a first request.
  [[nodiscard]] virtual const std::optional<Json>& state() const = 0;
  // The answer to the input request `key`: the first one any retry gave to it.
  [[nodiscard]] virtual std::optional<Json> response(std::string_view key) const = 0;
  // Whether the retry carries answers (with or without a state).
  [[nodiscard]] virtual bool carries_answers() const = 0;
  // The answer asking the client `requests` (each an object with `method` and `params`), with
  // `state` kept for the retry.
  [[nodiscard]] virtual Result<Json> ask(Json requests, const Json& state) const = 0;
  // Claims the one effect the answers of this request allow: false when it had happened.
  [[nodiscard]] virtual Result<bool> claim_effect() const = 0;
};

}  // namespace zorv::memory_commit_engine
