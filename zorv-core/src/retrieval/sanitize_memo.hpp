#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Every answer sanitizes what it quotes from the stores (each hit's path and snippet, then the
// snippet again inside its untrusted-data frame), and an agent's calls keep quoting the same
// memories: the regular expressions ran over the same few kilobytes call after call. The
// result depends on the text alone, so short texts keep theirs in a bounded table, which the
// idle release of the heap empties.
namespace zorv::retrieval {

// redact::sanitize_untrusted_text(text), remembered.
std::string sanitize_stored_text(std::string_view text);

// redact::wrap_untrusted_data(source, body), its body's sanitizing remembered.
std::string wrap_stored_text(std::string_view source, std::string_view body);

// The longest text remembered, and how many at most.
inline constexpr std::size_t kSanitizeMemoTextBytes = 2048;
inline constexpr std::size_t kSanitizeMemoEntries = 1024;

// How many texts are remembered now (for tests).
std::size_t sanitize_memo_size();

}  // namespace zorv::retrieval
