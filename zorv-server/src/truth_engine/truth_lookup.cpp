/*
 * Checks a claim against documentation and reports whether a source agrees, disagrees or stays
 * silent. run_truth_lookup searches the local corpus first, then asks the Context7 server, then
 * the Tier-1 endpoint, and stops early once a source settles the matter. The same keyword judge is
 * applied to the text from each source, and results built from source text pass through
 * strip_uncited_truth_claims, so a verdict without a citation is taken back. Most external
 * failures are gathered as warnings and travel with the final result, while database and
 * configuration errors end the lookup.
 */
#include "truth_engine/truth_lookup.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <memory>

#include <boost/url/parse.hpp>

#include "platform/http_client.hpp"
#include "redact/sanitize.hpp"
#include "retrieval/query_bounds.hpp"
#include "storage/db_router.hpp"
#include "truth_engine/truth_config.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::truth_engine {

namespace {

constexpr std::size_t kCorpusLimit = 5;
constexpr std::size_t kCorpusExcerptChars = 600;
constexpr std::size_t kExternalExcerptChars = 1200;
// Counted in bytes, not characters: "is" is dropped, while a two-letter word in a script with
// two-byte letters has four bytes and stays.
constexpr std::size_t kMinKeywordBytes = 3;

// Compared with words from a lower-cased claim, so entries must be lower case. Adding a word here
// also lowers the number of hits a claim needs.
constexpr std::array<std::string_view, 25> kStopWords = {
    "the",  "and",    "for",  "with", "that",  "this",  "from",    "into",     "when",
    "does", "what",   "how",  "can",  "use",   "using", "support", "supports", "api",
    "docs", "method", "flag", "true", "false", "check", "verify"};
// Searched as substrings of the claim. The trailing space keeps "notify" from counting as a
// negation, while "cannot " still does.
constexpr std::array<std::string_view, 4> kNegationMarkers = {"not ", "never ", "deprecated",
                                                              "removed"};
constexpr std::array<std::string_view, 13> kRemovalPhrases = {
    "not supported", "unsupported",      "does not exist", "no longer exists",
    "was removed",   "has been removed", "removed in",     "deprecated and removed",
    "do not use",    "forbidden",        "never pass",     "invalid option",
    "cannot be used"};

bool is_keyword_char(const util::Utf8Char& c) {
  if (!c.valid) return false;
  // These characters keep names such as "--no-cache", "max_size" and "std::move" together as one
  // keyword.
  if (c.cp == '-' || c.cp == '_' || c.cp == ':') return true;
  return u_isalnum(static_cast<UChar32>(c.cp)) != 0;
}

// Splits the claim at every character that is not a keyword character. "the --locked flag is
// supported in cargo" gives "--locked", "supported" and "cargo": "the" and "flag" are stop words,
// "is" and "in" are too short. A repeated word is kept each time, so it weighs more in the
// verdict.
std::vector<std::string> claim_keywords(std::string_view lowered) {
  std::vector<std::string> words;
  std::string current;
  const auto flush = [&] {
    if (current.size() >= kMinKeywordBytes &&
        std::find(kStopWords.begin(), kStopWords.end(), current) == kStopWords.end()) {
      words.push_back(current);
    }
    current.clear();
  };
  for (std::size_t pos = 0; pos < lowered.size();) {
    const auto c = util::decode_utf8(lowered, pos);
    // Moves on by at least one byte, since a decoded length of zero would make the loop run
    // forever.
    const std::size_t len = c.len == 0 ? 1 : c.len;
    if (is_keyword_char(c)) {
      current.append(lowered.substr(pos, len));
    } else {
      flush();
    }
    pos += len;
  }
  // The last word has no separator after it, so it must be flushed here.
  flush();
  return words;
}

// The verdict and the status line it reads as; `verified_line` names the source that agreed.
void set_verdict(TruthLookupResult& r, PremiseCheck verdict, std::string_view verified_line) {
  r.status = std::string(verdict == PremiseCheck::CORROBORATED   ? verified_line
                         : verdict == PremiseCheck::CONTRADICTED ? kContradicted
                                                                 : kUnverified);
  r.verified = verdict == PremiseCheck::CORROBORATED;
  r.premise_check = verdict;
}

TruthLookupResult external_result(PremiseCheck verdict, std::string_view verified_line,
                                  std::string tier, std::string source, std::string citation,
                                  std::string_view text, std::vector<std::string> warnings) {
  TruthLookupResult r;
  set_verdict(r, verdict, verified_line);
  r.source_tier = std::move(tier);
  // The source is read here before it is moved away on the next line. Only the excerpt is
  // shortened; the caller has already judged the full text.
  r.summary = redact::wrap_untrusted_data(source, util::utf8_prefix(text, kExternalExcerptChars));
  r.sources.push_back(std::move(source));
  r.citations.push_back(std::move(citation));
  r.warnings = std::move(warnings);
  return strip_uncited_truth_claims(std::move(r));
}

bool is_loopback_host(std::string_view host) {
  // Boost.URL keeps the brackets around an IPv6 host, so both spellings are listed.
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// One POST with a time limit and no redirects: a redirect could carry the key elsewhere.
Result<platform::HttpResponse> post_json(const std::string& url, const std::string& body,
                                         const std::optional<std::string>& bearer) {
  auto reply = platform::http_post_json(url, body, bearer, kTier1Timeout,
                                        /*follow_redirects=*/false);
  // A transport failure carries its curl code; it is reported by tier, without the URL.
  if (!reply && reply.error().code() != 0) {
    const int code = reply.error().code();
    return fail(CoreError::http(
        fmt::format("Tier-1 request failed: {}", platform::transport_error_text(code)), code));
  }
  return reply;
}

// The Tier-1 answer's text and source, or the error that becomes a warning.
struct Tier1Answer {
  std::string text;
  std::string source;
};

Result<Tier1Answer> ask_tier1(const Tier1DocsEndpoint& endpoint, const TruthConfig& config,
                              const TruthLookupParams& params) {
  const auto url = boost::urls::parse_uri(endpoint.endpoint);
  if (!url) {
    return fail(CoreError::config("Invalid Tier-1 endpoint URL: " + url.error().message()));
  }
  const std::string host = util::ascii_lower(std::string(url->encoded_host()));
  // Runs before anything is sent, so a host outside the list never sees the query or the key.
  if (auto allowed = check_tier1_host(host, config); !allowed) return fail(allowed.error());
  // The key never travels in the clear to another machine.
  if (endpoint.api_key && url->scheme_id() != boost::urls::scheme::https &&
      !is_loopback_host(host)) {
    return fail(CoreError::config(fmt::format(
        "Tier-1 API key is only sent over https or to a loopback address; refusing '{}'",
        url->scheme())));
  }
  const Json body{{"library", params.library ? Json(*params.library) : Json(nullptr)},
                  {"query", params.query}};
  auto reply = post_json(endpoint.endpoint, body.dump(), endpoint.api_key);
  if (!reply) return fail(reply.error());
  // Redirects are not followed, so a 3xx answer ends here as an error too.
  if (reply->status < 200 || reply->status > 299) {
    return fail(CoreError::config("Tier-1 official docs API returned HTTP " +
                                  platform::status_line(reply->status)));
  }
  auto parsed = json::parse(reply->body, json::DuplicateKeys::LastWins);
  if (!parsed)
    return fail(CoreError::http("Tier-1 answer is not JSON: " + parsed.error().message()));
  Tier1Answer answer;
  if (parsed->is_object()) {
    // The first key that is present decides, even when its value is not a string. {"content": 5,
    // "snippet": "x"} leaves the text empty, and run_truth_lookup then reports the claim as
    // unverified.
    for (const char* key : {"content", "snippet", "summary"}) {
      if (auto it = parsed->find(key); it != parsed->end()) {
        if (it->is_string()) answer.text = it->get<std::string>();
        break;
      }
    }
    for (const char* key : {"url", "source"}) {
      if (auto it = parsed->find(key); it != parsed->end()) {
        if (it->is_string()) answer.source = it->get<std::string>();
        break;
      }
    }
  }
  // Without a source the result would have an empty sources list, and strip_uncited_truth_claims
  // would withdraw its verdict.
  if (answer.source.empty()) answer.source = endpoint.endpoint;
  return answer;
}

// The documentation text of a tool answer.
std::string docs_text(const Json& answer) {
  if (answer.is_string()) return answer.get<std::string>();
  if (answer.is_object()) {
    for (const char* key : {"content", "docs"}) {
      if (auto it = answer.find(key); it != answer.end()) {
        if (it->is_string()) return it->get<std::string>();
        break;
      }
    }
  }
  // Other shapes are judged as their JSON text. {"content": [{"text": "x"}]} has a content key
  // that is not a string, so the whole object is dumped.
  return answer.dump();
}

// Nothing when the server has no documentation tool or answers blank text; an error for
// every failure on the way.
Result<std::optional<TruthLookupResult>> ask_context7(const TruthEnvironment& env,
                                                      const DocsServerConfig& server,
                                                      const TruthLookupParams& params,
                                                      const std::string& claim,
                                                      std::vector<std::string>& warnings) {
  if (!env.docs_client) {
    return fail(CoreError::mcp_client("the downstream MCP client pool is not available"));
  }
  auto discovery = env.docs_client->discover(server);
  if (!discovery) return fail(discovery.error());
  // Must come before the first call_tool, so that a server whose manifest fails the pin check is
  // sent neither the library nor the query.
  if (auto pinned = env.docs_client->verify_manifest_pin(server, *discovery); !pinned) {
    return fail(pinned.error());
  }
  const auto has_tool = [&](std::string_view name) {
    return std::find(discovery->tools.begin(), discovery->tools.end(), name) !=
           discovery->tools.end();
  };
  std::optional<std::string> library_id;
  if (params.library) {
    // The caller's own library name stays in use when the server has no resolver tool or its
    // answer holds no usable id.
    library_id = *params.library;
    if (has_tool("resolve-library-id")) {
      auto resolved = env.docs_client->call_tool(
          server, "resolve-library-id",
          Json{{"libraryName", *params.library}, {"query", params.query}}, kDocsToolTimeout);
      if (!resolved) return fail(resolved.error());
      const Json& a = *resolved;
      bool keyed = false;
      if (a.is_object()) {
        for (const char* key : {"libraryId", "id"}) {
          if (auto it = a.find(key); it != a.end()) {
            keyed = true;
            if (it->is_string()) library_id = it->get<std::string>();
            break;
          }
        }
      }
      // A plain string counts as an id only when it starts with a slash, and only its first line
      // is taken: "/org/lib\nmore text" gives "/org/lib".
      if (!keyed && a.is_string() && a.get_ref<const std::string&>().starts_with("/")) {
        const std::string& text = a.get_ref<const std::string&>();
        library_id = std::string(util::trim_unicode_whitespace(text.substr(0, text.find('\n'))));
      }
    }
  }
  // "query-docs" is preferred when the server offers both tools.
  const char* tool = has_tool("query-docs")         ? "query-docs"
                     : has_tool("get-library-docs") ? "get-library-docs"
                                                    : nullptr;
  if (!tool) return std::optional<TruthLookupResult>();
  Json arguments{{"query", params.query}};
  if (library_id) {
    // The same id goes out under both argument names, whichever of the two tools was chosen.
    arguments["libraryId"] = *library_id;
    arguments["context7CompatibleLibraryID"] = *library_id;
  }
  auto answer = env.docs_client->call_tool(server, tool, std::move(arguments), kDocsToolTimeout);
  if (!answer) return fail(answer.error());
  const std::string text = docs_text(*answer);
  if (util::trim_unicode_whitespace(text).empty()) return std::optional<TruthLookupResult>();
  const std::string label =
      std::string(kContext7PackagePin) + "#" + (library_id ? *library_id : std::string("docs"));
  // The warnings are moved out of the caller's list only here, after the last early return. On the
  // earlier exits the caller still needs them for the Tier-1 step.
  auto result = external_result(judge_claim_against_text(claim, text), kVerifiedContext7,
                                "context7", label, "context7:" + label, text, std::move(warnings));
  result.manifest_sha256 = discovery->manifest_sha256;
  return std::optional<TruthLookupResult>(std::move(result));
}

}  // namespace

PremiseCheck judge_claim_against_text(std::string_view claim, std::string_view source) {
  const std::string lc = util::ascii_lower(claim);
  const auto keywords = claim_keywords(lc);
  // Without this return a claim made up of stop words would need (0 + 2) / 3 = 0 hits and would
  // count as corroborated.
  if (keywords.empty()) return PremiseCheck::UNCORROBORATED;
  const std::string ls = util::ascii_lower(source);
  bool negated = false;
  // A claim that is itself negative skips the contradiction test below, because a source saying
  // "not supported" may well agree with it.
  for (auto marker : kNegationMarkers) negated = negated || lc.contains(marker);
  std::size_t hits = 0;
  // Hits are substring matches, so the keyword "lock" is also found in "clock".
  for (const auto& k : keywords) hits += ls.contains(k) ? 1 : 0;
  if (!negated && hits > 0) {
    for (auto phrase : kRemovalPhrases) {
      // One hit and one removal phrase anywhere in the source are enough, and this is tested
      // before the count. A source that names every keyword but also says "was removed"
      // contradicts the claim.
      if (ls.contains(phrase)) return PremiseCheck::CONTRADICTED;
    }
  }
  // Two thirds of the keywords, rounded up: 1 needs 1, 2 need 2, 3 need 2, 4 need 3 and 5 need 4.
  const std::size_t required = (keywords.size() * 2 + 2) / 3;
  return hits >= required ? PremiseCheck::CORROBORATED : PremiseCheck::UNCORROBORATED;
}

TruthLookupResult verify_claim_against_corpus(std::string_view claim,
                                              const std::optional<std::string>& library,
                                              const std::vector<storage::ChunkSearchHit>& corpus,
                                              bool isolated, std::vector<std::string> warnings) {
  if (corpus.empty()) return unverified_truth_result(claim, library, std::move(warnings));
  std::string text;
  TruthLookupResult r;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    // The newline stops the end of one chunk and the start of the next from joining into a word
    // that neither contains.
    if (i != 0) text += '\n';
    text += corpus[i].content;
    std::string source = redact::sanitize_untrusted_text(corpus[i].doc_path);
    r.citations.push_back(corpus[i].id + "|" + source);
    r.sources.push_back(std::move(source));
  }
  // All chunks are judged as one text, so the keywords may be spread over several of them, though
  // the summary quotes the first chunk alone.
  set_verdict(r, judge_claim_against_text(claim, text), kVerifiedLocal);
  // front() is valid because an empty corpus returned at the top, and each chunk has added one
  // source.
  r.summary = redact::wrap_untrusted_data(
      r.sources.front(), util::utf8_prefix(corpus.front().content, kCorpusExcerptChars));
  r.source_tier = isolated ? "isolated_project_corpus" : "local_pinned_corpus";
  r.warnings = std::move(warnings);
  return strip_uncited_truth_claims(std::move(r));
}

TruthLookupResult unverified_truth_result(std::string_view text,
                                          const std::optional<std::string>& library,
                                          std::vector<std::string> warnings) {
  TruthLookupResult r;
  // This result asserts nothing, so it needs no citations and does not go through
  // strip_uncited_truth_claims.
  r.status = std::string(kUnverified);
  r.premise_check = PremiseCheck::UNCORROBORATED;
  r.source_tier = "none";
  r.summary = fmt::format("No pinned primary source corroborated '{}' (library: {}).",
                          redact::sanitize_untrusted_text(text),
                          library ? *library : std::string("unspecified"));
  r.warnings = std::move(warnings);
  return r;
}

TruthLookupResult strip_uncited_truth_claims(TruthLookupResult r) {
  const auto drop_blank = [](std::vector<std::string>& items) {
    std::erase_if(items,
                  [](const std::string& s) { return util::trim_unicode_whitespace(s).empty(); });
  };
  // Blank entries go first, so that a list holding nothing but blanks counts as empty in the test
  // below.
  drop_blank(r.citations);
  drop_blank(r.sources);
  const bool asserts = r.verified || r.premise_check == PremiseCheck::CONTRADICTED;
  // The marker has to match the opening that redact::wrap_untrusted_data writes. If the two drift
  // apart, every verified or contradicted result is downgraded here. The summary and source tier
  // are kept as they were.
  if (asserts &&
      (r.citations.empty() || r.sources.empty() || !r.summary.contains("[BEGIN_UNTRUSTED_DATA"))) {
    r.status = std::string(kUnverified);
    r.verified = false;
    r.premise_check = PremiseCheck::UNCORROBORATED;
    r.citations.clear();
    r.sources.clear();
    r.warnings.emplace_back(kContractWarning);
  }
  return r;
}

Result<TruthLookupResult> run_truth_lookup(const TruthEnvironment& env,
                                           const TruthLookupParams& params) {
  std::vector<std::string> warnings;
  // The claim is what gets judged, while the search uses the query, with the library name put in
  // front when there is one. Without a claim the query serves as both.
  const std::string claim = params.claim ? *params.claim : params.query;
  const std::string search =
      retrieval::bound_query(params.library ? *params.library + " " + params.query : params.query);

  // An isolated project answers from its own database alone, whatever the library.
  const bool isolated = env.project_root && storage::is_isolated_project(*env.project_root);
  storage::StorePtr store;
  if (isolated) {
    // env.router is used without a null check on both branches, so the caller must set it.
    auto db = env.router->isolated_project_db(*env.project_root);
    if (!db) return fail(db.error());
    store = (*db)->store;
  } else {
    auto shared = env.router->get_shared_store();
    if (!shared) return fail(shared.error());
    store = (*shared)->store;
  }
  // The limit of five applies before the filter below, so the corpus can hold fewer chunks, or
  // none, even when the search found some.
  auto hits = storage::fts_search_chunks(*store, search, std::nullopt, std::nullopt, std::nullopt,
                                         kCorpusLimit);
  if (!hits) return fail(hits.error());
  std::vector<storage::ChunkSearchHit> corpus;
  const std::string library_lc = params.library ? util::ascii_lower(*params.library) : "";
  for (auto& h : *hits) {
    if (h.kind != "skill" && h.kind != "doc") continue;
    // In the shared store a chunk must mention the library in its path or its text, ignoring ASCII
    // case. An isolated project keeps its skill and doc chunks whatever the library.
    if (!isolated && params.library && !util::ascii_lower(h.doc_path).contains(library_lc) &&
        !util::ascii_lower(h.content).contains(library_lc)) {
      continue;
    }
    corpus.push_back(std::move(h));
  }
  // Returns even when the corpus is empty, so an isolated project never reaches the external
  // sources below, whatever allow_external says.
  if (isolated) {
    return verify_claim_against_corpus(claim, params.library, corpus, true, std::move(warnings));
  }
  if (!corpus.empty()) {
    // Warnings are copied, not moved, because the lookup goes on when the corpus neither confirms
    // nor contradicts the claim; that local result is then dropped.
    auto local = verify_claim_against_corpus(claim, params.library, corpus, false, warnings);
    if (local.verified || local.premise_check == PremiseCheck::CONTRADICTED) return local;
  }
  if (!params.allow_external) {
    return unverified_truth_result(params.query, params.library, std::move(warnings));
  }

  auto config = load_truth_config(env.home);
  // A broken settings file fails the whole call instead of becoming a warning. It is read only
  // after the local corpus has left the claim open.
  if (!config) return fail(config.error());

  if (config->context7_enabled) {
    if (const auto server = resolve_context7_server(env.home, *config)) {
      auto answered = ask_context7(env, *server, params, claim, warnings);
      if (!answered) {
        // Manifest drift ends the lookup with an error. Any other Context7 failure becomes a
        // warning, and Tier-1 is tried next.
        if (answered.error().kind() == CoreError::Kind::ManifestDrift) {
          return fail(answered.error());
        }
        warnings.push_back("Context7 lookup skipped/failed: " + answered.error().message());
      } else if (*answered) {
        // Any text from Context7 ends the lookup, even when its verdict is uncorroborated. Tier-1
        // is asked only after a failure, blank text or a missing documentation tool, or when no
        // server is enabled and configured.
        return std::move(**answered);
      }
    }
  }

  const auto endpoint = resolve_tier1_docs_endpoint(*config);
  if (!endpoint) return unverified_truth_result(params.query, params.library, std::move(warnings));
  auto answer = ask_tier1(*endpoint, *config, params);
  if (!answer) {
    warnings.push_back("Tier-1 official docs API failed: " + answer.error().message());
    return unverified_truth_result(params.query, params.library, std::move(warnings));
  }
  // Blank text gives the judge nothing to work on, so the result names no source and adds no
  // warning.
  if (util::trim_unicode_whitespace(answer->text).empty()) {
    return unverified_truth_result(params.query, params.library, std::move(warnings));
  }
  const PremiseCheck verdict = judge_claim_against_text(claim, answer->text);
  return external_result(verdict, kVerifiedTier1, "tier1_official_docs", answer->source,
                         "tier1:" + answer->source, answer->text, std::move(warnings));
}

}  // namespace zorv::truth_engine
