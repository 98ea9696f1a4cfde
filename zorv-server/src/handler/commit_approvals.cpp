/*
 * Adapts the MCP client connection and the MCP input round to the two interfaces through which the
 * commit engine asks for approval. The adapters forward calls and share ownership of what they
 * wrap, while the factory functions turn a null source into a null adapter. Form support is worked
 * out from the capabilities the client declared.
 */
#include "handler/commit_approvals.hpp"

#include <utility>

namespace zorv::handler {

namespace {

// Calls peer_ without a null check, so it must be built through approval_peer, which filters null.
class SessionApprovalPeer final : public memory_commit_engine::ApprovalPeer {
 public:
  explicit SessionApprovalPeer(std::shared_ptr<mcp::ClientPeer> peer) : peer_(std::move(peer)) {}

  [[nodiscard]] bool shows_forms() const override {
    return client_supports_form_elicitation(peer_.get());
  }
  std::optional<Json> request(std::string method, Json params,
                              std::chrono::milliseconds timeout) override {
    auto answer = peer_->request(std::move(method), std::move(params), timeout);
    // Any request error becomes an empty answer; the engine cannot tell from it why no reply came.
    if (!answer) return std::nullopt;
    return std::move(*answer);
  }

 private:
  std::shared_ptr<mcp::ClientPeer> peer_;
};

// Forwards each call to the round unchanged. The reference returned by state() comes from the
// round, which this object keeps alive, so it must not be used after both are gone.
class InputApprovalRound final : public memory_commit_engine::ApprovalRound {
 public:
  explicit InputApprovalRound(std::shared_ptr<const mcp::InputRound> round)
      : round_(std::move(round)) {}

  [[nodiscard]] bool can_ask(std::string_view method) const override {
    return round_->can_ask(method);
  }
  [[nodiscard]] const std::optional<Json>& state() const override { return round_->state(); }
  [[nodiscard]] std::optional<Json> response(std::string_view key) const override {
    return round_->response(key);
  }
  [[nodiscard]] bool carries_answers() const override { return round_->carries_answers(); }
  [[nodiscard]] Result<Json> ask(Json requests, const Json& state) const override {
    return round_->ask(std::move(requests), state);
  }
  [[nodiscard]] Result<bool> claim_effect() const override { return round_->claim_effect(); }

 private:
  std::shared_ptr<const mcp::InputRound> round_;
};

}  // namespace

bool client_supports_form_elicitation(const mcp::ClientPeer* peer) {
  // No client, capabilities that are not an object, and a missing or non-object elicitation entry
  // all count as no support.
  if (!peer) return false;
  const Json caps = peer->client_capabilities();
  if (!caps.is_object()) return false;
  const auto elicitation = caps.find("elicitation");
  if (elicitation == caps.end() || !elicitation->is_object()) return false;
  // A capability that names no mode is form mode.
  if (elicitation->empty() || (!elicitation->contains("form") && !elicitation->contains("url"))) {
    // Thus {} and an entry naming neither mode give true, {"url":{}} gives false, and
    // {"form":{},"url":{}} reaches the last line and gives true.
    return true;
  }
  return elicitation->contains("form");
}

std::shared_ptr<memory_commit_engine::ApprovalPeer> approval_peer(
    std::shared_ptr<mcp::ClientPeer> peer) {
  // Null is passed on as null, so the engine can see that there is no one to ask.
  if (!peer) return nullptr;
  return std::make_shared<SessionApprovalPeer>(std::move(peer));
}

std::shared_ptr<const memory_commit_engine::ApprovalRound> approval_round(
    std::shared_ptr<const mcp::InputRound> round) {
  if (!round) return nullptr;
  return std::make_shared<const InputApprovalRound>(std::move(round));
}

}  // namespace zorv::handler
