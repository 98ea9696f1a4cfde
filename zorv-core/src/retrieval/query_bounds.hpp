#pragma once

// How much of a query the searches look at. Every term of a full-text expression costs a pass
// over its posting lists, and an unbounded text makes one request hold a worker for minutes;
// real queries are far below both limits.

#include <cstddef>
#include <string>
#include <string_view>

namespace zorv::retrieval {

// Bytes of query text kept; a longer text is cut at a character boundary.
inline constexpr std::size_t kMaxQueryBytes = 4096;
// Search terms kept (runs of letters, digits and "_"); the text after the last of them goes.
inline constexpr std::size_t kMaxQueryTerms = 64;

// The query as the searches see it: at most kMaxQueryBytes, then at most kMaxQueryTerms terms.
std::string bound_query(std::string_view query);

}  // namespace zorv::retrieval
