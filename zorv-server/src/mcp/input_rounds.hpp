#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/core_error.hpp"
#include "mcp/json_rpc.hpp"
#include "platform/file_lock.hpp"

namespace zorv::mcp {

// Requests that take several round trips under the stateless revision: where a call needs the
// client's input (an elicitation form, a sampled message, the client's roots) the server
// answers with an "input_required" result naming what it needs, and the client sends the same
// request again with its answers and the `requestState` it was given. The server keeps
// nothing in between: what the retry needs travels in `requestState`, sealed by the server.

inline constexpr std::string_view kResultTypeInputRequired = "input_required";

// How long a client has to answer before the state it was given is refused.
inline constexpr std::chrono::seconds kRequestStateLifetime{600};
// How long a retry waits for another retry of the same request to finish with it.
inline constexpr std::chrono::seconds kRetryTurnWait{40};

// What the rounds of one request have settled, kept in a folder of the home so that every
// retry of the request meets it, whether replayed, sent several times at once or sent to
// another of the home's servers (the desktop, a stdio server): the first answer to each
// question, whether the request's one effect has happened, and what a call chose to keep.
// A request's retries take turns (`take_turn`), so what one of them reads stays true until
// it is done. A request's folder goes once its states have expired.
class RoundRecords {
 public:
  explicit RoundRecords(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // The first answer recorded for `key` in request `chain`, if any.
  [[nodiscard]] Result<std::optional<Json>> answer(const std::string& chain,
                                                   std::string_view key) const;
  // Records `answer` unless one was recorded before; gives the one that counts.
  [[nodiscard]] Result<Json> settle_answer(const std::string& chain, std::string_view key,
                                           const Json& answer) const;
  // Whether the request's one effect has happened.
  [[nodiscard]] Result<bool> effect_used(const std::string& chain) const;
  // Marks the request's effect as happening now: false when it had happened before.
  [[nodiscard]] Result<bool> claim_effect(const std::string& chain) const;
  // A value a call kept under `name`, and keeping one (replacing what was there).
  [[nodiscard]] Result<std::optional<Json>> kept(const std::string& chain,
                                                 std::string_view name) const;
  [[nodiscard]] Status keep(const std::string& chain, std::string_view name,
                            const Json& value) const;
  // Waits, until `deadline`, for the other retries of `chain` to be done, and holds the
  // request's turn in `held` until it is released.
  [[nodiscard]] Status take_turn(const std::string& chain, platform::FileLock& held,
                                 std::chrono::steady_clock::time_point deadline) const;

 private:
  [[nodiscard]] Result<std::filesystem::path> folder(const std::string& chain) const;
  void drop_expired() const;

  std::filesystem::path dir_;
};

// Seals and opens the `requestState` of an input request: the call's own state, the request
// it was issued for (a digest of the method and its parameters) and when it expires, under an
// HMAC-SHA256 keyed with a secret the server alone holds. Shared by every call of a process.
class RequestStateSeal {
 public:
  // Hands out the secret, reading or creating it on the first call; asked once per process.
  using SecretSource = std::function<Result<std::string>()>;

  // `records` keeps what the rounds settle; without it each retry stands on its own.
  explicit RequestStateSeal(SecretSource source, std::shared_ptr<const RoundRecords> records = {})
      : source_(std::move(source)), records_(std::move(records)) {}

  [[nodiscard]] const std::shared_ptr<const RoundRecords>& records() const { return records_; }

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
  std::shared_ptr<const RoundRecords> records_;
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
  // The answer to the input request `key`: the first one any retry of this request gave to
  // it, once asked; a later retry's other answer changes nothing. Without records, what this
  // retry carries for a request its state put.
  [[nodiscard]] std::optional<Json> response(std::string_view key) const;
  // Whether the retry carries answers (with or without a state).
  [[nodiscard]] bool carries_answers() const { return carries_answers_; }
  // The "input_required" result asking the client `requests` (keyed by names the call picks,
  // each an object with `method` and `params`), with `state` sealed for the retry.
  [[nodiscard]] Result<Json> ask(Json requests, const Json& state) const;

  // The request all rounds of this call belong to: the same in each of its states.
  [[nodiscard]] const std::string& chain() const { return chain_; }
  // Whether the one effect the answers of this request allow has happened (refuse a retry
  // before it starts anything then), and claiming it: false when it had happened before.
  // Without records, a request's effect is never known to have happened.
  [[nodiscard]] Result<bool> effect_used() const;
  [[nodiscard]] Result<bool> claim_effect() const;
  // Whether this retry claimed the effect: what it answers is then the request's outcome,
  // which every later retry of the request gets in place of a run of its own.
  [[nodiscard]] bool claimed_here() const { return claimed_here_; }
  // What the call kept for its later retries under `name` (nothing without records).
  [[nodiscard]] Result<std::optional<Json>> kept(std::string_view name) const;
  [[nodiscard]] Status keep(std::string_view name, const Json& value) const;
  // Holds this retry's turn among the retries of its request until `held` is released;
  // nothing to wait for on a first request or without records.
  [[nodiscard]] Status take_turn(platform::FileLock& held) const;

 private:
  friend std::expected<std::shared_ptr<const InputRound>, RpcError> open_input_round(
      std::string_view, const Json&, const Json&, std::shared_ptr<const RequestStateSeal>,
      std::chrono::system_clock::time_point);

  Json capabilities_;
  std::string binding_;
  std::shared_ptr<const RequestStateSeal> seal_;
  [[nodiscard]] const RoundRecords* records() const {
    return seal_ ? seal_->records().get() : nullptr;
  }

  std::optional<Json> state_;
  mutable std::atomic<bool> claimed_here_ = false;
  Json responses_ = Json::object();
  bool carries_answers_ = false;
  std::string chain_;
  // The input requests the state this retry echoes put.
  std::vector<std::string> asked_;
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
