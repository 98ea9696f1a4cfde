#include "retrieval/query_bounds.hpp"

#include "storage/common_ops.hpp"

namespace zorv::retrieval {

std::string bound_query(std::string_view query) {
  if (query.size() > kMaxQueryBytes) {
    std::size_t end = kMaxQueryBytes;
    // Back to the first byte of the character that would be split.
    while (end > 0 && (static_cast<unsigned char>(query[end]) & 0xC0) == 0x80) --end;
    query = query.substr(0, end);
  }
  return std::string(storage::fts_terms_prefix(query, kMaxQueryTerms));
}

}  // namespace zorv::retrieval
