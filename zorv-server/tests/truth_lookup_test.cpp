/*
 * Drives truth lookup through its sources: the local corpus, Context7 documentation and a Tier-1
 * HTTP endpoint. Fixture tests write a configuration file into the temporary home and call the
 * tool through an MCP client. Tier-1 answers come from a Python server in a child process, whose
 * log shows what was sent; Context7 is played by a scripted client handed straight to
 * run_truth_lookup. The last tests check the claim judge and the citation rule on plain values. A
 * test that needs the endpoint must call start_stub before it builds the address, because port_ is
 * empty until then.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "handler/mcp_state.hpp"
#include "handler/tool_router.hpp"
#include "mcp_test_support.hpp"
#include "storage/common_ops.hpp"
#include "truth_engine/truth_config.hpp"
#include "truth_engine/truth_lookup.hpp"
#include "util/files.hpp"

// Handed to posix_spawnp so that the stub inherits this process's environment.
extern char** environ;

namespace zorv::truth_engine {
namespace {

using zorv::Json;

// A stand-in for the Tier-1 documentation service on 127.0.0.1: it records each request's
// Authorization header and body, and answers by path.
constexpr std::string_view kStub = R"PY(
import http.server, json, sys
log, port_file = sys.argv[1], sys.argv[2]
ANSWERS = {
  "/ok": (200, {"content": "The tls_config option enables TLS on the listener.", "url": "https://docs.rs/tls"}),
  "/gone": (200, {"snippet": "The tls_config option was removed in 2.0.", "source": "https://docs.rs/gone"}),
  "/blank": (200, {"content": 7, "snippet": "ignored"}),
  "/missing": (404, {"error": "nope"}),
}
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
        with open(log, "a") as f:
            f.write(json.dumps({"auth": self.headers.get("Authorization"), "body": json.loads(body), "path": self.path}) + "\n")
        status, answer = ANSWERS.get(self.path, (500, {}))
        data = json.dumps(answer).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), H)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
)PY";

class TruthLookupTest : public testing::RoutedServiceTest {
 protected:
  // The check on the pid matters: kill with -1 would signal every process the user may signal. The
  // waitpid reaps the stub so that no zombie is left.
  void TearDown() override {
    if (stub_pid_ > 0) {
      ::kill(stub_pid_, SIGTERM);
      ::waitpid(stub_pid_, nullptr, 0);
    }
  }
  // Starts the stub and returns once its port is known. The stub binds port 0, so the system picks
  // a free one, and it writes the number to a temporary name before renaming it. Once the port
  // file exists, it is therefore complete.
  void start_stub() {
    const auto script = dir_.path() / "stub.py";
    ASSERT_TRUE(util::write_file_atomic(script, kStub));
    const auto port_file = dir_.path() / "port";
    std::vector<std::string> argv = {"python3", script.string(), log_file().string(),
                                     port_file.string()};
    // The spawn call wants a null-terminated array of mutable pointers. They point into the
    // strings of argv, which must not change or go away before the call.
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    // Returns an error number directly instead of setting errno; 0 means that the child was
    // started.
    ASSERT_EQ(::posix_spawnp(&stub_pid_, "python3", nullptr, nullptr, raw.data(), environ), 0);
    // A stub that ends fails at once; one that is only slow to start, as the interpreter can be
    // on a busy machine, is waited for. The deadline guards against a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!std::filesystem::exists(port_file)) {
      int status = 0;
      // With WNOHANG this returns 0 while the stub runs and its pid once it has ended. That also
      // reaps it, so the pid is cleared: the system may reuse the number, and TearDown would
      // signal a stranger.
      if (::waitpid(stub_pid_, &status, WNOHANG) == stub_pid_) {
        stub_pid_ = -1;
        FAIL() << "the documentation stub ended before it was ready (wait status " << status << ")";
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the documentation stub hangs";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto port = util::read_file(port_file);
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
    ASSERT_FALSE(port_.empty());
  }
  std::filesystem::path log_file() const { return dir_.path() / "requests.jsonl"; }
  // Replaces the whole file, so a key from an earlier call does not linger; without a key the
  // field is left out. Tests call this between lookups, and the next lookup follows the new
  // contents.
  void configure(const std::string& endpoint, const std::optional<std::string>& key) {
    Json config{{"tier1_docs_enabled", true}, {"tier1_docs_endpoint", endpoint}};
    if (key) config["tier1_docs_api_key"] = *key;
    ASSERT_TRUE(util::write_file_atomic(dir_.path() / "home" / "truth_config.json", config.dump()));
  }
  // Opens a new client for each lookup and expects a tool result. Tests that expect a protocol
  // error make the call themselves.
  Json lookup(Json args) {
    auto c = connected();
    const Json reply = c.call_tool("truth_lookup", std::move(args));
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    return reply["result"]["structuredContent"];
  }
  // Parses the log, one JSON object per line. The stub creates the file on its first request, so
  // before that the list is empty.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream in(log_file());
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  pid_t stub_pid_ = -1;
  std::string port_;
};

TEST_F(TruthLookupTest, EmptyHomeHasNoPrimarySource) {
  const Json r = lookup(Json{{"query", "tls_config option"}});
  EXPECT_EQ(r["status"], "STATUS: UNVERIFIED — NO PRIMARY SOURCE FOUND");
  EXPECT_FALSE(r["verified"]);
  EXPECT_EQ(r["premise_check"], "UNCORROBORATED");
  EXPECT_EQ(r["source_tier"], "none");
  // With no claim given the query is quoted, and a missing library is shown as "unspecified".
  EXPECT_EQ(r["summary"],
            "No pinned primary source corroborated 'tls_config option' (library: unspecified).");
  EXPECT_EQ(r["warnings"], Json::array());
  EXPECT_TRUE(r["manifest_sha256"].is_null());
}

TEST_F(TruthLookupTest, Tier1EndpointVerifiesContradictsAndReportsHttpErrors) {
  start_stub();
  const std::string base = "http://127.0.0.1:" + port_;

  configure(base + "/ok", "key-123");
  // The stub's text holds the words of the query and no denial, so the premise counts as verified.
  const Json ok = lookup(Json{{"query", "tls_config option"}, {"library", "axle"}});
  EXPECT_EQ(ok["status"], "STATUS: VERIFIED — TIER-1 OFFICIAL DOCS");
  EXPECT_TRUE(ok["verified"]);
  EXPECT_EQ(ok["source_tier"], "tier1_official_docs");
  EXPECT_EQ(ok["sources"], Json({"https://docs.rs/tls"}));
  EXPECT_EQ(ok["citations"], Json({"tier1:https://docs.rs/tls"}));
  // Fetched text is wrapped in markers that name its source, which sets it apart from the
  // program's own words.
  EXPECT_TRUE(ok["summary"].get<std::string>().starts_with(
      "[BEGIN_UNTRUSTED_DATA source=\"https://docs.rs/tls\"]\n"));
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  // The key may travel over plain http here because the endpoint is on loopback; the next test
  // shows the refusal for another host.
  EXPECT_EQ(seen[0]["auth"], "Bearer key-123");
  EXPECT_EQ(seen[0]["body"], (Json{{"library", "axle"}, {"query", "tls_config option"}}));

  // This answer says the option "was removed", which turns the same query into a contradiction. It
  // also uses "snippet" and "source" where the first had "content" and "url", so both pairs are
  // read.
  configure(base + "/gone", std::nullopt);
  const Json gone = lookup(Json{{"query", "tls_config option"}});
  EXPECT_EQ(gone["status"], "STATUS: CONTRADICTED — PRIMARY SOURCE DISAGREES");
  EXPECT_EQ(gone["premise_check"], "CONTRADICTED");
  EXPECT_EQ(gone["citations"], Json({"tier1:https://docs.rs/gone"}));
  // The log grows over the whole test, so the latest request is the last entry. The stub logs a
  // missing Authorization header as null.
  seen = requests();
  EXPECT_TRUE(seen.back()["auth"].is_null());
  EXPECT_TRUE(seen.back()["body"]["library"].is_null());

  // An HTTP error from the endpoint becomes a warning on an unverified result; the tool call
  // itself succeeds.
  configure(base + "/missing", "k");
  const Json missing = lookup(Json{{"query", "tls_config option"}});
  EXPECT_EQ(missing["status"], "STATUS: UNVERIFIED — NO PRIMARY SOURCE FOUND");
  EXPECT_EQ(missing["warnings"],
            Json({"Tier-1 official docs API failed: Invalid configuration: Tier-1 official docs "
                  "API returned HTTP 404 Not Found"}));

  // Here "content" is the number 7. It is not usable as text, yet its presence keeps "snippet"
  // from being used, and no warning is given.
  configure(base + "/blank", std::nullopt);
  const Json blank = lookup(Json{{"query", "tls_config option"}});
  EXPECT_EQ(blank["source_tier"], "none");
  EXPECT_EQ(blank["warnings"], Json::array());
}

TEST_F(TruthLookupTest, ApiKeyIsNeverSentInTheClearAndHostsAreAllowListed) {
  // docs.rs is allowed, but plain http to it would expose the key: refused before connecting.
  configure("http://docs.rs/search", "secret");
  const Json clear = lookup(Json{{"query", "tls_config option"}});
  ASSERT_EQ(clear["warnings"].size(), 1u);
  const std::string warning = clear["warnings"][0];
  EXPECT_TRUE(
      warning.starts_with("Tier-1 official docs API failed: Invalid configuration: Tier-1 "
                          "API key is only sent over https"))
      << warning;
  // The warning is shown to the caller, so it must not repeat the key.
  EXPECT_EQ(warning.find("secret"), std::string::npos);

  // The name ends in the letters "docs.rs" but is a different domain. A plain suffix comparison
  // would accept it; the match has to begin at a dot or cover the whole host.
  configure("https://evildocs.rs/x", std::nullopt);
  EXPECT_EQ(lookup(Json{{"query", "q"}})["warnings"],
            Json({"Tier-1 official docs API failed: Invalid configuration: Tier-1 endpoint host "
                  "'evildocs.rs' is not in allowed official doc domains"}));

  TruthConfig config;
  config.tier1_allowed_domains = {"docs.rs"};
  // A subdomain of an allowed domain passes, and letter case does not count.
  EXPECT_TRUE(check_tier1_host("API.DOCS.RS", config));
  EXPECT_TRUE(check_tier1_host("localhost", TruthConfig{}));
}

TEST_F(TruthLookupTest, MalformedConfigurationFailsOnlyWhenExternalSourcesAreNeeded) {
  // The malformation is a repeated key. Many JSON parsers accept that and keep the last value;
  // here it is an error.
  ASSERT_TRUE(util::write_file_atomic(dir_.path() / "home" / "truth_config.json",
                                      R"({"context7_enabled": true, "context7_enabled": false})"));
  // With external sources switched off the bad file does no harm, and the lookup ends as an
  // ordinary result.
  const Json local = lookup(Json{{"query", "q x y"}, {"allow_external", false}});
  EXPECT_EQ(local["source_tier"], "none");
  auto c = connected();
  const Json reply = c.call_tool("truth_lookup", Json{{"query", "q x y"}});
  // -32603 is the JSON-RPC code for an internal error. A broken configuration fails the whole
  // call, unlike an endpoint that fails, which gives a warning.
  EXPECT_EQ(reply["error"]["code"], -32603) << reply.dump();
  EXPECT_TRUE(reply["error"]["message"].get<std::string>().starts_with("JSON serialization error"));
}

TEST_F(TruthLookupTest, LocalCorpusAnswersFirstAndIsolatedProjectsStayLocal) {
  storage::MemoryChunk doc;
  doc.id = "doc:1";
  doc.doc_path = "docs/axle/tls.md";
  doc.doc_hash = "h";
  doc.kind = "doc";
  doc.content = "Axle: the tls_config option enables TLS on the listener.";
  doc.agent_id = "vovoreroder";
  doc.visibility = "global";
  auto shared = state_->context->db->get_shared_store();
  ASSERT_TRUE(shared);
  // No vector is supplied, so this chunk has to be found through its text.
  ASSERT_TRUE(storage::upsert_chunk_with_vector(*(*shared)->store, doc, std::nullopt));
  // A malformed configuration is never read when the corpus decides.
  ASSERT_TRUE(util::write_file_atomic(dir_.path() / "home" / "truth_config.json", "{"));

  // "AXLE" matches the "axle" of the stored document, so the library name is compared without
  // regard to case.
  const Json local = lookup(Json{{"query", "tls_config option"}, {"library", "AXLE"}});
  EXPECT_EQ(local["status"], "STATUS: VERIFIED — LOCAL PINNED CORPUS");
  EXPECT_EQ(local["source_tier"], "local_pinned_corpus");
  // A local citation joins the chunk id and the document path with a bar.
  EXPECT_EQ(local["citations"], Json({"doc:1|docs/axle/tls.md"}));
  EXPECT_TRUE(local["summary"].get<std::string>().starts_with(
      "[BEGIN_UNTRUSTED_DATA source=\"docs/axle/tls.md\"]\n"));

  // An isolated project sees only its own, empty database and never reaches Tier-1.
  start_stub();
  // Also replaces the malformed file from above. The endpoint is now valid and reachable, so an
  // empty request log means that it was not called, not that the configuration failed.
  configure("http://127.0.0.1:" + port_ + "/ok", std::nullopt);
  const auto root = dir_.path() / "nda";
  std::filesystem::create_directories(root / ".zorv");
  // The mere presence of this file marks the project as isolated; it has no contents.
  std::ofstream(root / ".zorv" / "isolated") << "";
  const Json isolated = lookup(Json{{"query", "tls_config option"},
                                    {"claim", "tls_config exists"},
                                    {"library", "alpha"},
                                    {"project_root", root.string()}});
  EXPECT_EQ(isolated["source_tier"], "none");
  // When a claim is given, the summary quotes it in place of the query.
  EXPECT_EQ(isolated["summary"],
            "No pinned primary source corroborated 'tls_config exists' (library: alpha).");
  EXPECT_TRUE(requests().empty());
}

TEST_F(TruthLookupTest, ConfigurationFileRules) {
  const auto file = dir_.path() / "home" / "truth_config.json";
  const core::HomeLayout home(dir_.path() / "home");
  // A missing file is not an error: it gives the defaults, with Context7 enabled and no Tier-1
  // endpoint.
  auto missing = load_truth_config(home);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->context7_enabled);
  EXPECT_FALSE(resolve_tier1_docs_endpoint(*missing));
  EXPECT_EQ(missing->tier1_allowed_domains.size(), 7u);

  // Unknown keys are ignored, whatever they hold, but a known key with null is an error and does
  // not fall back to its default.
  ASSERT_TRUE(util::write_file_atomic(file, R"({"extra": [1, {"x": null}]})"));
  EXPECT_TRUE(load_truth_config(home));
  ASSERT_TRUE(util::write_file_atomic(file, R"({"tier1_allowed_domains": null})"));
  EXPECT_FALSE(load_truth_config(home));

  // Sets a URL and a command together to show which wins. The endpoint has spaces to trim, the key
  // is blank, and the variable named for the key is expected to be unset, so no key results.
  ASSERT_TRUE(util::write_file_atomic(
      file, R"({"context7_url": "http://127.0.0.1:9/mcp", "context7_command": ["npx", "x"],
               "tier1_docs_enabled": true, "tier1_docs_endpoint": "  https://docs.rs/s  ",
               "tier1_docs_api_key": " ", "tier1_docs_api_key_env": "ZORV_TEST_UNSET_KEY_VAR"})"));
  auto config = load_truth_config(home);
  ASSERT_TRUE(config);
  const auto server = resolve_context7_server(home, *config);
  ASSERT_TRUE(server);
  // The URL is preferred over the command. Once it is cleared below the command is used, and an
  // empty command list leaves no server at all.
  EXPECT_EQ(server->url, "http://127.0.0.1:9/mcp");
  // The same pin appears in the citation expected by the Context7 test, so a new pin means
  // changing both.
  EXPECT_EQ(server->package_pin, "@upstash/context7-mcp@4.9.2");
  config->context7_url.reset();
  EXPECT_EQ(resolve_context7_server(home, *config)->command,
            (std::vector<std::string>{"npx", "x"}));
  config->context7_command = std::vector<std::string>{};
  EXPECT_FALSE(resolve_context7_server(home, *config));
  const auto endpoint = resolve_tier1_docs_endpoint(*config);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->endpoint, "https://docs.rs/s");
  EXPECT_FALSE(endpoint->api_key);
}

// A documentation server with scripted answers; records the tool calls it gets.
class ScriptedDocs final : public DocsMcpClient {
 public:
  // A set discovery_error ends the lookup's use of this server before any tool is called.
  // Otherwise the manifest hash is the fixed "abc123", which the pin check and the result are
  // compared with.
  Result<Discovery> discover(const DocsServerConfig&) override {
    if (discovery_error) return fail(*discovery_error);
    return Discovery{tools, "streamable_http", "abc123"};
  }
  // Without a pinned hash any manifest is accepted; a different one gives the drift error.
  Status verify_manifest_pin(const DocsServerConfig&, const Discovery& d) override {
    if (pinned_hash && *pinned_hash != d.manifest_sha256) {
      return fail(CoreError::manifest_drift("context7", *pinned_hash, d.manifest_sha256));
    }
    return {};
  }
  Result<Json> call_tool(const DocsServerConfig&, const std::string& tool, Json arguments,
                         std::chrono::milliseconds timeout) override {
    calls.push_back(Json{{"arguments", arguments}, {"tool", tool}});
    // Ties the lookup to a limit of 12 seconds per tool call. A failed EXPECT here marks the
    // running test as failed, although it sits in the client.
    EXPECT_EQ(timeout, std::chrono::seconds(12));
    return tool == "resolve-library-id" ? resolve_answer : docs_answer;
  }
  std::vector<std::string> tools = {"resolve-library-id", "query-docs"};
  std::optional<CoreError> discovery_error;
  std::optional<std::string> pinned_hash;
  // The first line alone is taken as the library id: the later query carries "/org/axle" without
  // "other line".
  Json resolve_answer = "/org/axle\nother line";
  Json docs_answer = Json{{"content", "The tls_config option enables TLS."}};
  std::vector<Json> calls;
};

TEST_F(TruthLookupTest, Context7AnswersThroughTheDocsClient) {
  ASSERT_TRUE(util::write_file_atomic(dir_.path() / "home" / "truth_config.json",
                                      R"({"context7_url": "http://127.0.0.1:9/mcp"})"));
  auto docs = std::make_shared<ScriptedDocs>();
  // The environment gets a bare pointer to the database, so the fixture's state must outlive it.
  // Passing docs as a shared pointer lets the test change the script between lookups.
  TruthEnvironment env{core::HomeLayout(dir_.path() / "home"), state_->context->db.get(),
                       std::nullopt, docs};
  TruthLookupParams params;
  params.query = "tls_config option";
  params.library = "axle";

  auto verified = run_truth_lookup(env, params);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->status, "STATUS: VERIFIED — CONTEXT7 PINNED DOCS");
  EXPECT_EQ(verified->citations,
            std::vector<std::string>{"context7:@upstash/context7-mcp@4.9.2#/org/axle"});
  EXPECT_EQ(verified->manifest_sha256, "abc123");
  // One call resolves the library name to an id, the second asks for the documentation with it.
  ASSERT_EQ(docs->calls.size(), 2u);
  // The id is sent under both argument names, so a server that knows either one can read it.
  EXPECT_EQ(docs->calls[1]["arguments"], (Json{{"context7CompatibleLibraryID", "/org/axle"},
                                               {"libraryId", "/org/axle"},
                                               {"query", "tls_config option"}}));

  // Blank documentation moves on to Tier-1 (none here) without a warning.
  docs->docs_answer = "   ";
  auto blank = run_truth_lookup(env, params);
  EXPECT_EQ(blank->source_tier, "none");
  EXPECT_TRUE(blank->warnings.empty());

  // A failed discovery is a warning, and the lookup goes on. The text is built in layers: the
  // error adds "MCP client error: " to "timed out", and the lookup adds its own prefix.
  docs->discovery_error = CoreError::mcp_client("timed out");
  EXPECT_EQ(
      run_truth_lookup(env, params)->warnings,
      std::vector<std::string>{"Context7 lookup skipped/failed: MCP client error: timed out"});

  // The discovery error has to be cleared first, or the lookup would stop there and not reach the
  // pin check.
  docs->discovery_error.reset();
  docs->pinned_hash = "old";
  auto drift = run_truth_lookup(env, params);
  // A changed manifest fails the whole lookup instead of adding a warning, so text from a server
  // that no longer matches its pin is not returned.
  ASSERT_FALSE(drift);
  EXPECT_EQ(drift.error().kind(), CoreError::Kind::ManifestDrift);

  // Without a client the configured server is reported as skipped.
  env.docs_client.reset();
  EXPECT_EQ(run_truth_lookup(env, params)->warnings.size(), 1u);
}

TEST(ClaimJudge, KeywordVerdicts) {
  using P = PremiseCheck;
  // A denial counts against a claim that lacks it: "invalid option" contradicts, while "removed"
  // on both sides agrees. "port" is found inside "support", so words match as substrings. "Ärger
  // port" is not corroborated although "port" alone is, so the capital Ä does not match ä. "do
  // not" broken by a newline is not taken as a denial.
  const std::tuple<const char*, const char*, P> cases[] = {
      {"How to use the API", "anything", P::UNCORROBORATED},
      {"connection pooling was removed", "connection pooling was removed in 2.0", P::CORROBORATED},
      {"the retry_policy option", "retry_policy: invalid option", P::CONTRADICTED},
      {"config.toml watcher", "config only", P::UNCORROBORATED},
      {"cache cache cache flush", "cache only", P::CORROBORATED},
      {"Ärger port", "ärger support", P::UNCORROBORATED},
      {"port", "support", P::CORROBORATED},
      {"tls option", "tls option do\nnot use", P::CORROBORATED},
  };
  for (const auto& [claim, source, verdict] : cases) {
    EXPECT_EQ(judge_claim_against_text(claim, source), verdict) << claim;
  }
}

TEST(ClaimJudge, CitationContractStripsUncitedAssertions) {
  TruthLookupResult r;
  r.verified = true;
  r.premise_check = PremiseCheck::CORROBORATED;
  // A citation made of spaces counts as none. The other fields look like a proper verified result,
  // so this alone triggers the stripping.
  r.citations = {"   "};
  r.sources = {"s"};
  r.summary = "[BEGIN_UNTRUSTED_DATA source=\"s\"]\nx\n[END_UNTRUSTED_DATA]";
  r.warnings = {"w"};
  const auto stripped = strip_uncited_truth_claims(r);
  EXPECT_FALSE(stripped.verified);
  EXPECT_EQ(stripped.status, kUnverified);
  EXPECT_TRUE(stripped.sources.empty());
  // Earlier warnings are kept, and the contract warning is added after them.
  EXPECT_EQ(stripped.warnings, (std::vector<std::string>{"w", std::string(kContractWarning)}));

  // Now the citation is real, but the summary lacks the data markers. That alone is enough to
  // withdraw the verdict, and a contradiction is withdrawn just as a confirmation is.
  r.citations = {"c"};
  r.verified = false;
  r.premise_check = PremiseCheck::CONTRADICTED;
  r.summary = "plain";
  EXPECT_EQ(strip_uncited_truth_claims(r).premise_check, PremiseCheck::UNCORROBORATED);
}

}  // namespace
}  // namespace zorv::truth_engine
