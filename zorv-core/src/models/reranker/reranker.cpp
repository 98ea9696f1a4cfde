/*
 * Orders candidate documents by relevance to a query, through a remote HTTP service, a local ONNX
 * model or a count of shared words. rerank_candidates picks the road from the configuration held
 * in the Reranker. The two model roads return a Result, and when one fails the same query and
 * documents go through lexical_rerank, which needs neither network nor model files. Each road
 * gives pairs of document index and score, best first, so a hit is matched to its document by the
 * index and not by its place in the list.
 */
#include "models/reranker/reranker.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>

#include "models/embedder/embedder.hpp"
#include "models/embedder/model_files.hpp"
#include "models/embedder/onnx_engine.hpp"
#include "platform/http_client.hpp"

namespace zorv::models {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Highest score first in IEEE total order; equal scores keep their order.
void sort_best_first(std::vector<RerankHit>& hits) {
  // A total order also places NaN, which a model or a service may produce. A plain `>` on floats
  // would break the ordering rules std::stable_sort requires as soon as one NaN appeared.
  std::stable_sort(hits.begin(), hits.end(), [](const RerankHit& a, const RerankHit& b) {
    return std::strong_order(a.second, b.second) > 0;
  });
}

// `api.rerank_model` must be set, as it is dereferenced unchecked; rerank_candidates tests it
// before calling.
Result<std::vector<RerankHit>> api_rerank(const Reranker& r, const ApiModelConfig& api,
                                          std::string_view query,
                                          const std::vector<std::string>& documents) {
  nlohmann::ordered_json body;
  body["documents"] = documents;
  body["model"] = *api.rerank_model;
  body["query"] = std::string(query);
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8. The default strict
  // handler would throw here, outside the try block below.
  auto reply = platform::http_post_json(
      rerank_endpoint_url(api.endpoint_url),
      body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
      resolve_api_key(api), r.timeout());
  if (!reply) return fail(reply.error());
  // Every 2xx status goes on to the parser, so a 204 with an empty body passes here and is refused
  // below as a decoding error.
  if (reply->status < 200 || reply->status > 299) {
    return fail(CoreError::model(fmt::format("Rerank API returned HTTP {}", reply->status)));
  }
  std::vector<RerankHit> hits;
  try {
    const Json j = Json::parse(reply->body);
    // `at` throws when a key is missing, and the catch below turns that into an error, so one
    // malformed item rejects the whole reply.
    for (const auto& item : j.at("results")) {
      const Json& index = item.at("index");
      const Json& score = item.at("relevance_score");
      // The parser stores a non-negative integer as unsigned: an index of 3 passes, while -1 and
      // 3.0 are refused.
      if (!index.is_number_unsigned() || !score.is_number()) {
        return fail(CoreError::http("error decoding response body: invalid rerank result"));
      }
      hits.emplace_back(index.get<std::uint64_t>(), score.get<float>());
    }
  } catch (const Json::exception& e) {
    return fail(CoreError::http(fmt::format("error decoding response body: {}", e.what())));
  }
  sort_best_first(hits);
  return hits;
}

}  // namespace

Result<Reranker> new_reranker(ModelConfig config) {
  return new_reranker_with_timeout(
      std::move(config), std::chrono::duration_cast<std::chrono::milliseconds>(kRerankApiTimeout));
}

// Only stores its arguments. A missing model file or an unreachable endpoint shows up when
// reranking, not here.
Result<Reranker> new_reranker_with_timeout(ModelConfig config, std::chrono::milliseconds timeout) {
  Reranker r;
  r.config_ = std::move(config);
  r.timeout_ = timeout;
  return r;
}

// A base ending in "/v1" gets just "/rerank", so the version segment is not doubled; one ending in
// "/api" becomes "/api/v1/rerank".
std::string rerank_endpoint_url(std::string_view endpoint_url) {
  const std::string base = trim_trailing_slashes(endpoint_url);
  if (base.ends_with("/v1")) return base + "/rerank";
  return base + "/v1/rerank";
}

namespace {

bool is_ascii_alnum(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

// Calls `on_term` with every lexical term of `text` in order, repeats included: each run of
// letters and digits of at least two bytes, ASCII capitals lowered. `piece` is the caller's
// buffer, reused between calls so a long candidate list costs no allocation per term.
template <class OnTerm>
void for_each_lexical_term(std::string_view text, std::string& piece, OnTerm&& on_term) {
  piece.clear();
  auto flush = [&] {
    // The length is in bytes: a lone "a" is dropped, while a lone "é", two bytes in UTF-8, is
    // kept. The view points into `piece`, so `on_term` must copy what it wants to keep.
    if (piece.size() >= 2) on_term(std::string_view(piece));
    piece.clear();
  };
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    const auto byte = static_cast<unsigned char>(text[static_cast<std::size_t>(i)]);
    if (byte < 0x80) {
      // ASCII: the letters are its only alphabetic characters and the digits its only
      // numbers, so the character database need not be asked; a run of them is taken whole.
      int32_t end = i;
      while (end < n && is_ascii_alnum(text[static_cast<std::size_t>(end)])) ++end;
      // Any other ASCII byte ends the term, the underscore included: "foo_bar" gives "foo" and
      // "bar".
      if (end == i) {
        ++i;
        flush();
        continue;
      }
      const std::size_t from = piece.size();
      piece.append(text.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(end - i)));
      for (std::size_t k = from; k < piece.size(); ++k) {
        if (piece[k] >= 'A' && piece[k] <= 'Z') piece[k] = static_cast<char>(piece[k] + 32);
      }
      i = end;
      // No flush here, since a letter outside ASCII may follow: "naïve" is put together from "na",
      // "ï" and "ve" and comes out as one term.
      continue;
    }
    const int32_t start = i;
    UChar32 c = 0;
    // Moves `i` past the character and makes `c` negative for ill-formed bytes, which then
    // separate terms like punctuation.
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, n, c);
    const bool alnum = c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                                  (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0);
    if (!alnum) {
      flush();
      continue;
    }
    if (c >= 'A' && c <= 'Z') {
      piece += static_cast<char>(c + 32);
    } else {
      // Copied byte for byte without case folding, so "É" and "é" stay different terms.
      piece.append(
          text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  // A term that runs to the end of the text has no separator after it to flush it.
  flush();
}

}  // namespace

// The set drops repeats and sorts: "The cat, the CAT" gives "cat" and "the". lexical_rerank relies
// on that order for its binary search.
std::set<std::string> lexical_terms(std::string_view text) {
  std::set<std::string> terms;
  std::string piece;
  for_each_lexical_term(text, piece, [&](std::string_view term) { terms.emplace(term); });
  return terms;
}

std::vector<RerankHit> lexical_rerank(std::string_view query,
                                      const std::vector<std::string>& documents) {
  // The query's distinct terms, sorted; each document only marks which of them it holds.
  const auto query_terms = lexical_terms(query);
  const std::vector<std::string> q(query_terms.begin(), query_terms.end());
  std::vector<RerankHit> hits;
  hits.reserve(documents.size());
  // One flag per query term. It is char and not bool because `char& mark` below needs a real
  // reference, which std::vector<bool> cannot give.
  std::vector<char> seen(q.size());
  // The first bytes of the query's terms: most of a document's terms start with none of them
  // and need no search.
  std::array<bool, 256> first{};
  for (const auto& t : q) first[static_cast<unsigned char>(t.front())] = true;
  std::string piece;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    // A query such as "?" or "a" has no terms. Each document then scores 0 in input order, and the
    // division by `q.size()` below is never reached.
    if (q.empty()) {
      hits.emplace_back(i, 0.0F);
      continue;
    }
    std::ranges::fill(seen, 0);
    std::size_t shared = 0;
    for_each_lexical_term(documents[i], piece, [&](std::string_view term) {
      if (!first[static_cast<unsigned char>(term.front())]) return;
      const auto it = std::ranges::lower_bound(
          q, term, {}, [](const std::string& s) { return std::string_view(s); });
      // lower_bound gives the first term not less than the one sought, which may be another: "car"
      // lands on "cat".
      if (it == q.end() || *it != term) return;
      char& mark = seen[static_cast<std::size_t>(it - q.begin())];
      // Only the first occurrence counts, so repeating a query word does not raise a document's
      // score.
      shared += mark == 0 ? 1 : 0;
      mark = 1;
    });
    const auto m = static_cast<float>(shared);
    // With 2 of 3 query terms present, r is 1 / (0.5 + 60), about 0.0165, and the score about
    // 0.683. Both parts grow with `m`, so the number of shared terms alone decides the order.
    const float r = shared == 0 ? 0.0F : 1.0F / ((1.0F / m) + 60.0F);
    hits.emplace_back(i, r + (m / static_cast<float>(q.size())));
  }
  if (q.empty()) return hits;
  std::stable_sort(hits.begin(), hits.end(), [](const RerankHit& a, const RerankHit& b) {
    const auto order = std::strong_order(a.second, b.second);
    if (order != 0) return order > 0;
    return a.first < b.first;
  });
  return hits;
}

Result<std::vector<RerankHit>> run_local_rerank(const LocalModelConfig& local,
                                                std::string_view query,
                                                const std::vector<std::string>& documents) {
  // Checked here as well as in rerank_candidates, because this function can also be called
  // directly.
  if (!local.rerank_path) return fail(CoreError::model("No local rerank_path configured"));
  const fs::path& dir = *local.rerank_path;
  const auto model = find_model_file(dir, "model.onnx");
  if (!model) {
    return fail(CoreError::model(
        fmt::format("No reranker ONNX model found under '{}'", error::lossy_path(dir))));
  }
  auto files = load_tokenizer_files(dir);
  if (!files) return fail(files.error());
  auto scores = score_pairs_with_onnx(*model, files->tokenizer, query, documents);
  if (!scores) {
    return fail(
        CoreError::model(fmt::format("Local reranker (CPU) failed: {}", scores.error().text())));
  }
  std::vector<RerankHit> hits;
  // The position of a score is taken as the document index, so the scorer must keep the order of
  // `documents`.
  for (std::size_t i = 0; i < scores->size(); ++i) hits.emplace_back(i, (*scores)[i]);
  sort_best_first(hits);
  return hits;
}

std::vector<RerankHit> rerank_candidates(const Reranker& reranker, std::string_view query,
                                         const std::vector<std::string>& documents) {
  if (documents.empty()) return {};
  const ModelConfig& cfg = reranker.config();
  if (!cfg.rerank_enabled) return lexical_rerank(query, documents);
  if (const auto* api = std::get_if<ApiModelConfig>(&cfg.mode)) {
    // These cases go to the lexical order without a warning, as no API call was tried.
    if (is_ollama_endpoint(api->endpoint_url, api->provider_hint) || !api->rerank_model) {
      return lexical_rerank(query, documents);
    }
    auto hits = api_rerank(reranker, *api, query, documents);
    if (hits) return std::move(*hits);
    spdlog::warn("API rerank failed ({}); falling back to lexical RRF", hits.error().message());
    return lexical_rerank(query, documents);
  }
  if (const auto* local = std::get_if<LocalModelConfig>(&cfg.mode)) {
    if (!local->rerank_path) return lexical_rerank(query, documents);
    // A failure can come back as an error or be thrown; both are logged and end in the lexical
    // order below.
    try {
      auto hits = run_local_rerank(*local, query, documents);
      if (hits) return std::move(*hits);
      spdlog::warn("Local rerank failed ({}); falling back to lexical RRF", hits.error().message());
    } catch (const std::exception& e) {
      spdlog::warn("Local rerank join error ({}); falling back to RRF", e.what());
    }
    return lexical_rerank(query, documents);
  }
  // Reached in instant_light mode, which has no model to ask.
  return lexical_rerank(query, documents);
}

}  // namespace zorv::models
