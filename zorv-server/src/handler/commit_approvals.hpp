#pragma once

#include <memory>

#include "mcp/input_rounds.hpp"
#include "mcp/server_handler.hpp"
#include "memory_commit_engine/approval_door.hpp"

// The commit engine's approval card carried by MCP: asked of a session's client through an
// elicitation request, or of a stateless request's client through its input rounds.
namespace zorv::handler {

// True when the client declared elicitation in form mode (no mode named counts as form).
bool client_supports_form_elicitation(const mcp::ClientPeer* peer);

// The session's client as the engine asks it; null for none.
std::shared_ptr<memory_commit_engine::ApprovalPeer> approval_peer(
    std::shared_ptr<mcp::ClientPeer> peer);
// The request's input round as the engine asks it; null for none.
std::shared_ptr<const memory_commit_engine::ApprovalRound> approval_round(
    std::shared_ptr<const mcp::InputRound> round);

}  // namespace zorv::handler
