#pragma once

// The text of a chat turn: a transcript message cleaned of the agents' bookkeeping, noise and
// secrets, clipped to a token budget, and a user message with its answer as one turn.

#include <cstdint>
#include <string>
#include <string_view>

namespace zorv::importers {

inline constexpr std::uint64_t kTurnUserTokens = 180;
inline constexpr std::uint64_t kTurnAssistantTokens = 240;
inline constexpr std::uint64_t kTurnTokens = 450;

std::string strip_additional_metadata(std::string_view text);
// The text itself when its estimate fits; otherwise its leading words, joined by single
// spaces, as long as they fit (possibly none).
std::string clip_to_token_budget(std::string_view text, std::uint64_t limit);
std::string format_chat_turn(std::string_view user_text, std::string_view assistant_text);

}  // namespace zorv::importers
