#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "backfill/vector_backfill.hpp"
#include "core/memory_text.hpp"
#include "learning/learning_service.hpp"
#include "models/embedder/embedder.hpp"
#include "models_test_support.hpp"
#include "platform/machine_info.hpp"
#include "platform/process.hpp"
#include "redact/sanitize.hpp"
#include "retrieval/query_bounds.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/retrieval_helpers.hpp"
#include "retrieval/retrieval_services.hpp"
#include "skills_engine/retrieval_skills.hpp"
#include "storage/common_ops.hpp"
#include "storage/graph/bitemporal_graph.hpp"
#include "storage/indexing/indexer.hpp"
#include "util/files.hpp"

namespace zorv::retrieval {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

std::string git(const fs::path& root, std::vector<std::string> args) {
  platform::ProcessRequest req;
  req.argv = {"git", "-C", root.string(), "-c", "user.name=t", "-c", "user.email=t@example.org"};
  req.argv.insert(req.argv.end(), args.begin(), args.end());
  req.inherit_env = {"PATH"};
  req.extra_env = {{"HOME", root.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  auto out = platform::run_process(req);
  if (!out || out->exit_code != 0) throw std::runtime_error("git failed");
  return out->stdout_text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

storage::MemoryChunk chunk(std::string id, std::string doc_path, std::string content,
                           std::string project = "global", std::string kind = "memory") {
  storage::MemoryChunk c;
  c.id = std::move(id);
  c.doc_path = std::move(doc_path);
  c.doc_hash = "h";
  c.kind = std::move(kind);
  c.content = std::move(content);
  c.agent_id = "vovoreroder";
  c.project_id = std::move(project);
  c.visibility = "private";
  c.token_count = 10;
  return c;
}

// A home with one memory file and a project repository on a feature branch with a change
// that is not committed.
struct Home {
  TempDir tmp;
  fs::path home = tmp.path() / "home";
  fs::path project = tmp.path() / "myapp";
  fs::path memory_file = home / "01_MEMORY" / "decisions.md";
  std::unique_ptr<storage::DbRouter> router = storage::new_db_router(core::HomeLayout(home));
  RetrievalServices services = default_retrieval_services(
      skills_engine::make_retrieval_skills_service(), learning::make_learning_service());

  Home() {
    write_text(memory_file,
               "# Decisions\n\n"
               "Intro line.\n\n"
               "- Postgres is the primary\n  database for billing\n"
               "- Redis\tcaches sessions\n");
    fs::create_directories(project);
    git(project, {"init", "-q", "-b", "main"});
    write_text(project / "src" / "app.txt", "one\n");
    git(project, {"add", "."});
    git(project, {"commit", "-q", "-m", "first"});
    git(project, {"checkout", "-q", "-b", "feature/login"});
  }

  const storage::SqliteStore& agent_store() {
    return *router->get_agent_store("vovoreroder").value()->store;
  }
  void add(std::vector<storage::MemoryChunk> chunks) {
    ASSERT_TRUE(storage::upsert_chunks(agent_store(), std::move(chunks), "2024-05-01T00:00:00Z"));
  }
  Result<CtxRetrieveResult> run(CtxRetrieveRequest req,
                                models::ModelConfig cfg = models::ModelConfig{}) {
    if (req.agent_id.empty()) req.agent_id = "vovoreroder";
    return retrieve_context(*router, std::move(cfg), std::move(req), services);
  }
};

TEST(RetrievalHelpers, RulesOfTheStages) {
  EXPECT_EQ(split_query_terms("What is the Postgres_db setup?"),
            (std::vector<std::string>{"postgres_db", "setup"}));
  EXPECT_EQ(split_query_terms("what is the"), (std::vector<std::string>{"what", "is", "the"}));
  EXPECT_TRUE(is_recall_intent("What did WE decide yesterday"));
  EXPECT_EQ(resolve_budget_split(BudgetProfile::auto_split, "why this decision").label, "70/30");
  EXPECT_EQ(resolve_budget_split(BudgetProfile::auto_split, "fix the api error").label, "15/85");
  EXPECT_EQ(resolve_budget_split(BudgetProfile::auto_split, "hello").label, "50/50");
  const std::optional<std::string> branch = "feat";
  EXPECT_EQ(scope_weight("/x/feat/a.md", "p", "p", branch).label, "branch_session");
  EXPECT_EQ(scope_weight("/x/HANDOFF.md", "q", "p", branch).weight, 1.35);
  EXPECT_EQ(scope_weight("/x/a.md", "p", "p", branch).label, "active_project_ltm");
  EXPECT_EQ(scope_weight("/x/a.md", "q", "p", branch).label, "global");
  EXPECT_EQ(scope_weight("/x/a.md", "global", "global", std::nullopt).label, "global");
  EXPECT_EQ(truncate_to_tokens("a b c d e f g h", 4), "a b c");
  EXPECT_EQ(format_provenance_id("c1", "/p", 3), "c1|/p:3");
}

TEST(RetrievalHelpers, ToolRoutingRulesOfAFreshHome) {
  const std::string stitch =
      "DO use Stitch MCP for app/web UI screen layout & interactive prototypes before writing "
      "CSS/HTML markup.";
  const std::string digest =
      "DO call zorv:tool_digest_media on local images/videos before passing raw media to the main "
      "model so token usage stays tiny.";
  EXPECT_EQ(default_routing_policy("page screenshot", {"context7"}).tool_routing_rules,
            (std::vector<std::string>{stitch, digest}));
  const auto general = default_routing_policy("fix tests", {"context7"}).tool_routing_rules;
  ASSERT_EQ(general.size(), 1u);
  EXPECT_TRUE(general[0].starts_with("DO pick the specialized MCP cleanly"));
  const auto pinned = default_routing_policy("fix tests", {"ComfyUI"}).tool_routing_rules;
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_TRUE(pinned[0].starts_with("DO route image/video generation"));
}

TEST(RetrievalHelpers, SnippetFoundAcrossLineBreaksAndTabs) {
  TempDir t;
  write_text(t.path() / "m.md", "# T\n\n- alpha beta\n  gamma\tdelta\n");
  // A chunker joins the bullet's words with single spaces.
  auto loc =
      locate_snippet_line((t.path() / "m.md").string(), "alpha beta gamma delta", t.path(), {});
  EXPECT_TRUE(loc.verified);
  EXPECT_EQ(loc.line_number, 3u);
  EXPECT_FALSE(
      locate_snippet_line((t.path() / "m.md").string(), "not there", t.path(), {}).verified);
  EXPECT_FALSE(locate_snippet_line("/etc/hostname", "x", t.path(), {}).verified);
  for (const char* stored : {"chat://a/1", "media:///shots/a.png", "memory://x"}) {
    auto loc = locate_snippet_line(stored, "whatever", t.path(), {});
    EXPECT_TRUE(loc.verified) << stored;
    EXPECT_FALSE(loc.line_number) << stored;
  }
}

// The file is read in pieces: a probe, a character or a run of white space cut by a piece's
// end must be found as in the whole text, on the same line.
TEST(RetrievalHelpers, FoldedFinderAcrossPieceEnds) {
  const std::string text = "# T\n\nh\xC3\xA9llo\xC2\xA0 w\xC3\xB6rld\n\t next  line\nlast";
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> probes = {
      {"h\xC3\xA9llo w\xC3\xB6rld next", 3},
      {"next line last", 4},
      {"T h\xC3\xA9llo", 1},
      {"rld next line", 3},
      {"absent", std::nullopt}};
  std::vector<std::string_view> views;
  for (const auto& [p, _] : probes) views.emplace_back(p);
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    FoldedFinder finder(views);
    ASSERT_TRUE(finder.feed(std::string_view(text).substr(0, cut), false)) << cut;
    ASSERT_TRUE(finder.feed(std::string_view(text).substr(cut), true)) << cut;
    for (std::size_t i = 0; i < probes.size(); ++i) {
      EXPECT_EQ(finder.line_of(i), probes[i].second) << "cut " << cut << " probe " << i;
    }
  }
  // Not UTF-8: inside the text, or a character the end of the file cuts short.
  for (const std::string bad : {"ok \xFF then", "ends in \xC3"}) {
    FoldedFinder finder({"then"});
    EXPECT_FALSE(finder.feed(bad, false) && finder.feed("", true)) << bad;
  }
}

// Where a snippet's file is looked for: the home, then a scanned chunk's own repository, then
// the request's root; a scanned chunk is compared with its file as the scan redacted it.
TEST(RetrievalHelpers, SnippetVerifierRootsAndRedaction) {
  TempDir t;
  const auto home = t.path() / "home";
  const auto repo = t.path() / "repo";
  const auto other = t.path() / "other";
  fs::create_directories(home);
  fs::create_directories(other);
  write_text(repo / "src" / "a.rs", "fn alpha() {}\n// beta gamma\n");
  write_text(repo / "cfg.md", "api_key = \"abcdefghijklmnop1234\"\nnimbus quill\n");
  write_text(t.path() / "outside.md", "fn alpha() {}\n");
  const auto a = (repo / "src" / "a.rs").string();
  const auto cfg = (repo / "cfg.md").string();
  // What the scan keeps of the file.
  const std::string redacted =
      redact::redact_free_text("api_key = \"abcdefghijklmnop1234\"\nnimbus quill\n");
  ASSERT_TRUE(redacted.contains("[REDACTED]")) << redacted;
  struct Case {
    std::string name;
    SnippetSource source;
    std::string snippet;
    std::optional<fs::path> request_root;
    SnippetLocation expect;
  };
  const std::vector<Case> cases = {
      {"own root, no request root", {a, repo, true}, "// beta gamma", {}, {true, 2}},
      {"own root, another request root", {a, repo, true}, "fn alpha()", other, {true, 1}},
      {"no own root, another request root", {a, {}, true}, "fn alpha()", other, {}},
      {"the request's root", {a, {}, false}, "fn alpha()", repo, {true, 1}},
      {"redacted chunk", {cfg, repo, true}, redacted, {}, {true, 1}},
      {"redacted chunk, file compared raw", {cfg, repo, false}, redacted, repo, {}},
      {"outside its own root",
       {(t.path() / "outside.md").string(), repo, true},
       "fn alpha",
       {},
       {}},
      {"a relative path that leaves the root", {"../outside.md", repo, true}, "fn alpha", {}, {}},
      {"changed since", {a, repo, true}, "fn omega()", {}, {}},
  };
  for (const auto& c : cases) {
    SnippetVerifier verifier(home, c.request_root);
    const auto got = verifier.locate(verifier.add(c.source, c.snippet));
    EXPECT_EQ(got.verified, c.expect.verified) << c.name;
    EXPECT_EQ(got.line_number, c.expect.line_number) << c.name;
  }
  // Several snippets of one file, asked in any order, each on its own line.
  SnippetVerifier verifier(home, std::nullopt);
  const auto second = verifier.add({a, repo, false}, "// beta gamma");
  const auto missing = verifier.add({a, repo, false}, "not in it");
  const auto first = verifier.add({a, repo, false}, "fn alpha() {}");
  EXPECT_EQ(verifier.locate(first).line_number, 1u);
  EXPECT_EQ(verifier.locate(second).line_number, 2u);
  EXPECT_FALSE(verifier.locate(missing).verified);
}

// Writes `text` over the file in place (same inode) and sets its modification time back to
// what it was, so that only its change time tells the rewrite.
void rewrite_keeping_mtime(const fs::path& p, const std::string& text) {
  struct stat before {};
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  ASSERT_EQ(static_cast<std::uint64_t>(before.st_size), text.size());
  write_text(p, text);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// What one retrieval's verifier finds for `snippets` of one file, and whether it read the file.
struct Asked {
  std::vector<SnippetLocation> found;
  std::size_t reads = 0;
};
Asked ask(const fs::path& home, const SnippetSource& source,
          const std::vector<std::string>& snippets, SnippetVerifier::WallClock now) {
  SnippetVerifier verifier(home, std::nullopt, std::move(now));
  std::vector<std::size_t> handles;
  for (const auto& s : snippets) handles.push_back(verifier.add(source, s));
  Asked out;
  for (auto h : handles) out.found.push_back(verifier.locate(h));
  out.reads = verifier.files_read();
  return out;
}

// What one retrieval found in a file is given again to later ones only while the file is as it
// was read: a rewrite that keeps the size and the modification time, a file replaced by a link
// and the other comparison form are each answered from the file as it is now.
TEST(RetrievalHelpers, SnippetVerdictsKeptWhileTheFileIsAsRead) {
  TempDir t;
  const auto home = t.path() / "home";
  const auto file = home / "notes" / "m.md";
  write_text(file, "alpha one\nbeta two\n");
  write_text(home / "notes" / "other.md", "zeta\nbeta two\n");
  write_text(t.path() / "outside.md", "alpha one\nbeta two\n");
  // Files written a moment ago count as settled for a clock an hour ahead.
  const auto later = [] { return std::chrono::system_clock::now() + std::chrono::hours(1); };
  const SnippetSource plain{file.string(), std::nullopt, false};
  const auto line_of = [](const Asked& a, std::size_t i) {
    return a.found[i].verified ? a.found[i].line_number : std::nullopt;
  };

  auto first = ask(home, plain, {"beta two", "gamma"}, later);
  EXPECT_EQ(first.reads, 1u);
  EXPECT_EQ(line_of(first, 0), 2u);
  EXPECT_FALSE(first.found[1].verified);
  auto again = ask(home, plain, {"beta two", "gamma"}, later);
  EXPECT_EQ(again.reads, 0u);
  EXPECT_EQ(line_of(again, 0), 2u);
  EXPECT_FALSE(again.found[1].verified);
  // A probe not asked before needs the file again.
  EXPECT_EQ(ask(home, plain, {"beta two", "alpha"}, later).reads, 1u);

  // Same size, same modification time, same inode: the change time tells it.
  rewrite_keeping_mtime(file, "beta two\nalpha one\n");
  auto moved = ask(home, plain, {"beta two", "gamma"}, later);
  EXPECT_EQ(moved.reads, 1u);
  EXPECT_EQ(line_of(moved, 0), 1u);
  rewrite_keeping_mtime(file, "gamma one\nbeta twx\n");
  auto gone = ask(home, plain, {"beta two", "gamma"}, later);
  EXPECT_FALSE(gone.found[0].verified);
  EXPECT_EQ(line_of(gone, 1), 1u);

  // The form is part of what was found: the scan's redaction hides the raw secret.
  write_text(home / "cfg.md", "api_key = \"abcdefghijklmnop1234\"\n");
  const std::string secret = "api_key = \"abcdefghijklmnop1234\"";
  const SnippetSource cfg{(home / "cfg.md").string(), std::nullopt, false};
  EXPECT_TRUE(ask(home, cfg, {secret}, later).found[0].verified);
  EXPECT_TRUE(ask(home, cfg, {secret}, later).found[0].verified);
  auto redacted = cfg;
  redacted.scan_redacted = true;
  EXPECT_FALSE(ask(home, redacted, {secret}, later).found[0].verified);

  // Replaced by a link after a kept verdict: the link is followed as any read follows it, and
  // confinement holds.
  rewrite_keeping_mtime(file, "beta two\nalpha one\n");
  ASSERT_EQ(line_of(ask(home, plain, {"beta two"}, later), 0), 1u);
  ASSERT_EQ(ask(home, plain, {"beta two"}, later).reads, 0u);
  const std::vector<std::pair<fs::path, std::optional<std::uint64_t>>> links = {
      {home / "notes" / "other.md", 2}, {t.path() / "outside.md", std::nullopt}};
  for (const auto& [target, expect] : links) {
    fs::remove(file);
    fs::create_symlink(target, file);
    EXPECT_EQ(line_of(ask(home, plain, {"beta two"}, later), 0), expect) << target;
  }

  // Text that stops being UTF-8 past the snippet: found when the reading stops before it, not
  // when another probe of the same retrieval reads on into it, whatever was asked before.
  const auto broken = home / "broken.md";
  write_text(broken, "beta two\n" + std::string(200 * 1024, 'x') + "\xFF\n");
  const SnippetSource bad{broken.string(), std::nullopt, false};
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(line_of(ask(home, bad, {"beta two"}, later), 0), 1u) << round;
    EXPECT_FALSE(ask(home, bad, {"beta two", "absent"}, later).found[0].verified) << round;
  }
}

// Retrievals on many threads share what was found, each answer the file's own.
TEST(RetrievalHelpers, SnippetVerdictsSharedAcrossThreads) {
  TempDir t;
  const auto later = [] { return std::chrono::system_clock::now() + std::chrono::hours(1); };
  std::vector<SnippetSource> files;
  for (int f = 0; f < 4; ++f) {
    const auto p = t.path() / fmt::format("m{}.md", f);
    write_text(p, std::string(static_cast<std::size_t>(f), '\n') + "beta two\n");
    files.push_back({p.string(), std::nullopt, false});
  }
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; ++n) {
    threads.emplace_back([&, n] {
      for (int i = 0; i < 200; ++i) {
        const auto f = static_cast<std::size_t>((i + n) % 4);
        const auto got =
            ask(t.path(), files[f], {"beta two", fmt::format("absent {}", i % 7)}, later);
        if (got.found[0].line_number != f + 1 || got.found[1].verified) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A file changed shortly before it is read may still be being written: nothing found in it is
// kept, and every retrieval reads it again.
TEST(RetrievalHelpers, SnippetVerdictsOfAFreshFileAreNotKept) {
  TempDir t;
  const auto file = t.path() / "m.md";
  write_text(file, "alpha one\nbeta two\n");
  const SnippetSource plain{file.string(), std::nullopt, false};
  for (int round = 0; round < 2; ++round) {
    auto got = ask(t.path(), plain, {"beta two"}, {});
    EXPECT_EQ(got.reads, 1u) << round;
    EXPECT_EQ(got.found[0].line_number, 2u) << round;
  }
}

TEST(RetrievalHelpers, CitationContractDropsUnknownCitations) {
  const std::string brief =
      "## H\n### Retrieved Context\n- [cite: a] x\n[BEGIN_UNTRUSTED_DATA source=\"a\"]\nbody\n"
      "[END_UNTRUSTED_DATA]\n- [cite: b] y\n### Other\n- [cite: b] kept";
  EXPECT_EQ(enforce_citation_contract(brief, {"a"}),
            "## H\n### Retrieved Context\n- [cite: a] x\n[BEGIN_UNTRUSTED_DATA source=\"a\"]\n"
            "body\n[END_UNTRUSTED_DATA]\n### Other\n- [cite: b] kept");
  // No citation left: the heading goes, the snippet blocks stay, the brief is unverified.
  EXPECT_EQ(enforce_citation_contract(brief + "\r\n", {}),
            "## H\n[BEGIN_UNTRUSTED_DATA source=\"a\"]\nbody\n[END_UNTRUSTED_DATA]\n### Other\n"
            "- [cite: b] kept\nSTATUS: UNVERIFIED — NO PRIMARY SOURCE FOUND");
}

TEST(Retrieval, BriefCitesTheMemoryFileLine) {
  Home h;
  h.add({chunk("c1", h.memory_file.string(), "Postgres is the primary database for billing")});
  CtxRetrieveRequest req;
  req.query = "postgres billing database";
  req.project_root = h.project;
  auto r = h.run(req);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->hits.size(), 1u);
  const auto& hit = r->hits[0];
  EXPECT_EQ(hit.line_number, 5u);
  EXPECT_EQ(hit.provenance_id, "c1|" + h.memory_file.string() + ":5");
  EXPECT_TRUE(hit.verbatim_verified);
  EXPECT_EQ(hit.precedence_tier, "global");
  EXPECT_EQ(r->crag_band, CragBand::high);
  EXPECT_EQ(r->status, "STATUS: VERIFIED");
  EXPECT_EQ(r->active_branch, "feature/login");
  EXPECT_EQ(r->budget_ratio, "50/50");
  const auto lines = lines_of(r->brief_markdown);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0],
            "## Zorv Context Brief (isolated=false, branch=feature/login, STATUS: VERIFIED)");
  EXPECT_EQ(lines[1], "### Retrieved Context");
  EXPECT_EQ(lines[2], "- [cite: " + hit.provenance_id + "] `" + h.memory_file.string() +
                          "` [global | private | crag=" + fmt::format("{:.3f}", hit.crag_score) +
                          " | verbatim=true]");
  EXPECT_EQ(lines[3], "[BEGIN_UNTRUSTED_DATA source=\"c1\"]");
  EXPECT_EQ(lines[5], "[END_UNTRUSTED_DATA]");
  // Routing extras of a fresh home.
  EXPECT_EQ(r->do_rules, std::vector<std::string>{std::string(kDefaultDoRule)});
  EXPECT_EQ(r->do_not_rules, std::vector<std::string>{std::string(kDefaultDoNotRule)});
  EXPECT_EQ(r->live_tips, std::vector<std::string>{std::string(kDefaultDoNotRule)});
  EXPECT_TRUE(r->recommended_mcp_chain.empty());
  EXPECT_FALSE(r->suggestion_prompt_markdown);
  const auto pins = util::read_file(h.home / "manifest_pins.json").value();
  EXPECT_TRUE(pins.starts_with(R"({
  "schema_version": 1,
  "pins": {
    "context7": {
      "server_name": "context7",
      "package_pin": "@upstash/context7-mcp@4.9.2",
      "transport": "stdio_or_http",
      "expected_manifest_sha256": null,
      "required": true,
      "updated_at": ")"))
      << pins;
  EXPECT_TRUE(pins.ends_with("Z\"\n    }\n  }\n}\n")) << pins;
  EXPECT_LE(r->approx_tokens, 700u);
  EXPECT_EQ(r->approx_tokens, core::estimate_tokens(hit.snippet));
}

// Later retrievals cite a memory file as it is: rewritten after an answer, with its size and
// modification time kept, the hit's line is read anew. The file is left to settle first, so
// that what the first answer found in it is kept.
TEST(Retrieval, CitesTheMemoryFileAsItIsNowAfterARewrite) {
  Home h;
  h.add({chunk("c1", h.memory_file.string(), "Postgres is the primary database for billing")});
  struct stat st {};
  ASSERT_EQ(::stat(h.memory_file.c_str(), &st), 0);
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
  std::this_thread::sleep_until(changed + std::chrono::milliseconds(2200));
  CtxRetrieveRequest req;
  req.query = "postgres billing database";
  const auto line = [&]() -> std::optional<std::uint64_t> {
    auto r = h.run(req);
    if (!r || r->hits.size() != 1 || !r->hits[0].verbatim_verified) return std::nullopt;
    return r->hits[0].line_number;
  };
  EXPECT_EQ(line(), 5u);
  EXPECT_EQ(line(), 5u);
  rewrite_keeping_mtime(h.memory_file,
                        "# Decisions\n\n"
                        "- Postgres is the primary\n  database for billing\n"
                        "Intro line.\n\n"
                        "- Redis\tcaches sessions\n");
  EXPECT_EQ(line(), 3u);
  rewrite_keeping_mtime(h.memory_file,
                        "# Decisions\n\n"
                        "- Postgres is the backup\n  database for billing\n"
                        "Intro line.\n\n"
                        "- Redis\tcaches sessions\n\n");
  EXPECT_EQ(line(), std::nullopt);
}

TEST(Retrieval, CapsuleAndGitDeltaFromTheSessionRow) {
  Home h;
  const auto first = git(h.project, {"rev-parse", "HEAD"});
  write_text(h.project / "src" / "app.txt", "two\n");
  git(h.project, {"commit", "-q", "-am", "second"});
  write_text(h.project / "src" / "app.txt", "three\n");  // left uncommitted
  ASSERT_TRUE(storage::upsert_session_state(
      h.agent_store(), {"myapp", "feature/login", 1, "Working on login form",
                        std::string(first.substr(0, 40)), "2024-05-01T00:00:00Z"}));
  CtxRetrieveRequest req;
  req.query = "zzzz nothing matches";
  req.project_root = h.project;
  auto r = h.run(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->session_capsule, "Working on login form");
  ASSERT_TRUE(r->git_delta);
  EXPECT_TRUE(r->git_delta->changed);
  EXPECT_NE(r->git_delta->diff_stat.find("src/app.txt"), std::string::npos);
  EXPECT_NE(r->git_delta->diff_stat.find("Working tree:\nM src/app.txt"), std::string::npos);
  const auto lines = lines_of(r->brief_markdown);
  EXPECT_EQ(lines[0],
            "## Zorv Context Brief (isolated=false, branch=feature/login, STATUS: UNVERIFIED — "
            "NO PRIMARY SOURCE FOUND)");
  EXPECT_EQ(lines[1], "### Turn-1 Continuity Capsule");
  EXPECT_EQ(lines[2], "[BEGIN_UNTRUSTED_DATA source=\"session_capsule\"]");
  EXPECT_EQ(lines[3], "Working on login form");
  EXPECT_EQ(lines[5], "### Inter-Chat Git Delta");
  EXPECT_EQ(lines.back(), "STATUS: UNVERIFIED — NO PRIMARY SOURCE FOUND");
  EXPECT_TRUE(r->hits.empty());
  EXPECT_EQ(r->crag_band, CragBand::reject);
  EXPECT_TRUE(r->verification_recommended);
  const auto overhead = core::estimate_tokens("Working on login form") +
                        std::min<std::uint64_t>(core::estimate_tokens(r->git_delta->diff_stat), 60);
  EXPECT_EQ(r->approx_tokens, overhead);
}

TEST(Retrieval, HandoffFileIsTheCapsuleWithoutASessionRow) {
  Home h;
  write_text(h.project / ".zorv" / "HANDOFF.md", "Next: wire the login API\n");
  CtxRetrieveRequest req;
  req.query = "login";
  req.project_root = h.project;
  req.git_branch = "other";
  auto r = h.run(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->active_branch, "other");
  EXPECT_EQ(r->session_capsule, "Next: wire the login API\n");
  ASSERT_TRUE(r->git_delta);
  EXPECT_FALSE(r->git_delta->stored_head_sha);
  // The handoff file itself is an untracked change of the working tree.
  EXPECT_TRUE(r->git_delta->changed);
  EXPECT_EQ(r->git_delta->diff_stat, "Working tree:\n?? .zorv/");
}

TEST(Retrieval, IsolatedProjectSeesOnlyItsOwnDatabase) {
  Home h;
  h.add({chunk("global-1", "memory://g", "kafka topic retention settings")});
  write_text(h.project / ".zorv" / "isolated", "");
  auto iso = h.router->isolated_project_db(h.project).value();
  ASSERT_TRUE(storage::upsert_chunks(
      *iso->store, {chunk("iso-1", "memory://i", "kafka consumer lag alerts", "myapp")},
      "2024-05-01T00:00:00Z"));
  CtxRetrieveRequest req;
  req.query = "kafka retention consumer";
  req.project_root = h.project;
  req.cross_project_scope.kind = CrossProjectScope::Kind::all;
  auto r = h.run(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->isolated);
  EXPECT_TRUE(r->nda_wall_enforced);
  ASSERT_EQ(r->hits.size(), 1u);
  EXPECT_EQ(r->hits[0].id, "iso-1");
  EXPECT_EQ(r->hits[0].precedence_tier, "active_project_ltm");
  EXPECT_TRUE(r->matched_projects.empty());
  EXPECT_TRUE(lines_of(r->brief_markdown)[0].starts_with("## Zorv Context Brief (isolated=true"));
}

TEST(Retrieval, ScopeWeightsAndCrossProjectScope) {
  Home h;
  h.add({chunk("own", "memory://notes/a", "deploy pipeline uses canary steps", "myapp"),
         chunk("own2", "memory://notes/b", "deploy pipeline rollback guide", "myapp"),
         chunk("branch", "memory://feature/login/c", "deploy pipeline for login", "myapp"),
         chunk("other", "memory://else/d", "deploy pipeline of another project", "elsewhere")});
  CtxRetrieveRequest req;
  req.query = "deploy pipeline";
  req.project_root = h.project;
  req.limit = 10;
  auto r = h.run(req);
  ASSERT_TRUE(r) << r.error().message();
  std::map<std::string, std::string> tiers;
  for (const auto& hit : r->hits) tiers[hit.id] = hit.precedence_tier;
  EXPECT_EQ(tiers["own"], "active_project_ltm");
  EXPECT_EQ(tiers["branch"], "branch_session");
  EXPECT_FALSE(tiers.contains("other"));  // three active-project chunks keep the scope narrow
  req.cross_project_scope.kind = CrossProjectScope::Kind::all;
  r = h.run(req);
  ASSERT_TRUE(r);
  tiers.clear();
  for (const auto& hit : r->hits) tiers[hit.id] = hit.precedence_tier;
  EXPECT_EQ(tiers["other"], "global");
}

TEST(Retrieval, BudgetSplitDefersLargeMemoryHits) {
  Home h;
  std::string big;
  for (int i = 0; i < 120; ++i) big += "cache eviction policy word" + std::to_string(i) + " ";
  h.add({chunk("m1", "memory://a", "cache eviction " + big),
         chunk("m2", "memory://b", "cache eviction second " + big),
         chunk("d1", "memory://c", "cache eviction doc note", "global", "doc")});
  CtxRetrieveRequest req;
  req.query = "cache eviction";
  req.budget_profile = BudgetProfile::rag_heavy;
  req.max_tokens = 300;
  req.limit = 0;
  auto r = h.run(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->budget_ratio, "15/85");
  EXPECT_EQ(r->hits.size(), 1u);  // a limit of 0 counts as 1
  req.limit = 5;
  r = h.run(req);
  ASSERT_TRUE(r);
  // The first memory hit is admitted whatever its size; the second does not fit the total.
  std::vector<std::string> ids;
  for (const auto& hit : r->hits) ids.push_back(hit.id);
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_TRUE(std::ranges::find(ids, "d1") != ids.end());
  EXPECT_LE(r->approx_tokens, 300u);
}

storage::GraphNode node(std::string id, std::string kind, std::string label,
                        std::string payload = "{}") {
  return {std::move(id),          std::move(kind), std::move(label),
          "vovoreroder",          "global",        std::move(payload),
          "2024-01-01T00:00:00Z", std::nullopt,    "2024-01-01T00:00:00Z"};
}

storage::GraphEdge edge(std::string src, std::string dst, storage::GraphRelType rel) {
  return {src + "->" + dst,      src, dst, rel, 1.0, 0.0, "2024-01-01T00:00:00Z", std::nullopt,
          "2024-01-01T00:00:00Z"};
}

TEST(Retrieval, GraphBoostsImpactRadiusAndDropsSuperseded) {
  Home h;
  h.add({chunk("ast:auth.login", "memory://ast/auth", "login handler validates tokens", "global",
               "ast"),
         chunk("mem:old", "memory://old", "old login tokens notes")});
  const auto& store = h.agent_store();
  for (auto n :
       {node("ast:auth.login", "function", "login"),
        node("ast:auth.session", "function", "session_store",
             R"({"file_path":" ","path":"src/session.rs"})"),
        node("file:session", "File", "session.rs"), node("mem:old", "memory", "old notes")}) {
    ASSERT_TRUE(storage::upsert_graph_nodes(store, n));
  }
  ASSERT_TRUE(storage::upsert_graph_edges(
      store, edge("ast:auth.login", "ast:auth.session", storage::GraphRelType::RelatesTo)));
  ASSERT_TRUE(storage::upsert_graph_edges(
      store, edge("file:session", "ast:auth.session", storage::GraphRelType::DerivedFrom)));
  ASSERT_TRUE(storage::upsert_graph_edges(
      store, edge("mem:old", "mem:new", storage::GraphRelType::SupersededBy)));
  CtxRetrieveRequest req;
  req.query = "login tokens";
  auto r = h.run(req);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->hits.size(), 1u);
  EXPECT_EQ(r->hits[0].id, "ast:auth.login");
  EXPECT_GT(r->hits[0].ppr_boost, 0.0);
  // Seeds: the code candidate and the code nodes PageRank ranks; the file node is one hop out.
  ASSERT_EQ(r->impact_radius.size(), 3u);
  EXPECT_EQ(r->impact_radius[0].id, "ast:auth.login");
  EXPECT_EQ(r->impact_radius[1].hop, 0u);
  EXPECT_EQ(r->impact_radius[1].file_path, "src/session.rs");
  EXPECT_EQ(r->impact_radius[2].id, "file:session");
  EXPECT_EQ(r->impact_radius[2].hop, 1u);
  ASSERT_FALSE(r->ppr_related.empty());
  for (const auto& rel : r->ppr_related) EXPECT_NE(rel.id, "mem:old");
  EXPECT_NE(
      r->brief_markdown.find("\n### AST IMPACT_RADIUS\n- hop=0 `login` (function)\n"
                             "- hop=0 `session_store` (function)\n- hop=1 `session.rs` (File)"),
      std::string::npos)
      << r->brief_markdown;
  // Before any node was valid the graph is empty.
  req.as_of_valid = "2020-01-01T00:00:00Z";
  r = h.run(req);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->impact_radius.empty());
  EXPECT_TRUE(r->ppr_related.empty());
}

TEST(Retrieval, IndexedMemoryFileIsCitedAtItsLine) {
  Home h;
  write_text(h.home / "01_MEMORY" / "stack.md",
             "# Stack\n\n## Queue\n\n- Workers pull jobs from\n  the rabbitmq broker\n"
             "- Retries back off\texponentially\n");
  auto report = storage::reindex_memory_files(core::HomeLayout(h.home), *h.router, "vovoreroder",
                                              std::nullopt, true);
  ASSERT_TRUE(report) << report.error().message();
  CtxRetrieveRequest req;
  req.query = "rabbitmq broker workers";
  auto r = h.run(req);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_FALSE(r->hits.empty());
  EXPECT_TRUE(r->hits[0].line_number.has_value());
  EXPECT_NE(r->hits[0].doc_path.find("stack.md"), std::string::npos);
  EXPECT_NE(r->brief_markdown.find("[cite: " + r->hits[0].provenance_id + "]"), std::string::npos);
}

// Chat-like memory files where many lines are full of "or", "and" and "not" and one line holds
// the question's rare words: the rare line is the first hit, with and without a model.
TEST(Retrieval, RareWordsOutrankCommonOperatorWords) {
  Home h;
  const fs::path domains = h.home / "02_DOMAINS" / "chat";
  const std::vector<std::string> names = {"Melanie", "Jon", "Gina", "Tim", "Audrey"};
  const std::vector<std::string> things = {"hiking", "camping", "fishing", "painting", "baking"};
  for (int i = 0; i < 20; ++i) {
    const auto& who = names[i % names.size()];
    const auto& a = things[i % things.size()];
    const auto& b = things[(i + 2) % things.size()];
    write_text(domains / fmt::format("or{:03}.md", i),
               fmt::format("{}: Should we go {} or {} or not, and did you ask or not? Or maybe "
                           "{} or {} and then or not.\n",
                           who, a, b, b, a));
  }
  for (int i = 0; i < 380; ++i) {
    write_text(domains / fmt::format("plain{:03}.md", i),
               fmt::format("{}: The {} trip was great and we talked for hours.\n",
                           names[i % names.size()], things[i % things.size()]));
  }
  write_text(domains / "target.md",
             "Caroline: I went to a LGBTQ support group yesterday and it was so powerful.\n");
  ASSERT_TRUE(storage::reindex_memory_files(core::HomeLayout(h.home), *h.router, "vovoreroder",
                                            std::nullopt, true));

  const auto models_dir = h.tmp.path() / "models";
  ASSERT_EQ(test::make_tiny_models(models_dir), 0);
  models::ModelConfig onnx{models::LocalModelConfig{models_dir / "session", models_dir / "rerank",
                                                    models::ComputeMode::CpuOnly},
                           std::nullopt, true};
  auto filled = backfill::run_vector_backfill(
      *h.router, onnx, policy::saved_power_status(core::HomeLayout(h.home)), "vovoreroder", {}, {});
  ASSERT_TRUE(filled && !filled->error);

  CtxRetrieveRequest req;
  req.query = "When did Caroline go to the LGBTQ support group?";
  for (const auto& cfg : {models::ModelConfig{}, onnx}) {
    auto r = h.run(req, cfg);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_FALSE(r->hits.empty());
    EXPECT_EQ(fs::path(r->hits[0].doc_path).filename(), "target.md");
  }
}

TEST(Retrieval, RecallQuestionGetsRecentChatMemory) {
  Home h;
  auto shared = h.router->get_shared_store().value()->store;
  auto chat = chunk("chat-1", "chat://codex/session-1", "lunch plans for friday");
  chat.agent_id = "codex";
  ASSERT_TRUE(storage::upsert_chunks(*shared, {chat}, "2024-05-01T00:00:00Z"));
  CtxRetrieveRequest req;
  req.query = "what did we discuss yesterday about zebra";
  auto r = h.run(req);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->hits.size(), 1u);
  EXPECT_EQ(r->hits[0].id, "chat-1");
  EXPECT_FALSE(r->hits[0].line_number);
  EXPECT_DOUBLE_EQ(r->hits[0].crag_score, 0.41);
  EXPECT_EQ(r->crag_band, CragBand::ambiguous);
  EXPECT_TRUE(r->verification_recommended);
  EXPECT_EQ(r->status, "STATUS: AMBIGUOUS — TRUTH_LOOKUP RECOMMENDED");
}

TEST(Retrieval, OtherAgentsShareOnlyWhatTheyShare) {
  Home h;
  auto codex = h.router->get_agent_store("codex").value()->store;
  auto open = chunk("codex-shared", "memory://c/1", "grpc retry budget tuning");
  open.visibility = "shared";
  auto closed = chunk("codex-private", "memory://c/2", "grpc retry secret notes");
  ASSERT_TRUE(storage::upsert_chunks(*codex, {open, closed}, "2024-05-01T00:00:00Z"));
  CtxRetrieveRequest req;
  req.query = "grpc retry";
  req.limit = 10;
  req.agent_scope = {AgentScope::Kind::specific, {"vovoreroder", "codex", "nobody"}};
  auto r = h.run(req);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->hits.size(), 1u);
  EXPECT_EQ(r->hits[0].id, "codex-shared");
  req.agent_scope = {AgentScope::Kind::specific, {"codex", "Not Valid"}};
  r = h.run(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidAgentId);
}

TEST(QueryBounds, CutTheTextThenTheTermsBeforeAnySearch) {
  std::string words;
  for (int i = 0; i < 70; ++i) words += fmt::format("w{} ", i);
  const std::string long_word(kMaxQueryBytes - 1, 'a');
  const std::pair<std::string, std::string> table[] = {
      {"postgres setup?", "postgres setup?"},
      {"", ""},
      // Words end at punctuation as the full-text split sees them: "a.b" is two.
      {words, words.substr(0, words.find(" w64"))},
      // A character that would be split at the byte limit goes whole.
      {long_word + "\xC3\xA9 tail", long_word},
      {long_word + "b tail", long_word + "b"},
  };
  for (const auto& [query, bounded] : table) EXPECT_EQ(bound_query(query), bounded) << query;
  EXPECT_EQ(bound_query("a.b " + words).find("w62 "), std::string::npos);
}

TEST(Retrieval, HugeQueryIsBoundedBeforeTheSearch) {
  Home h;
  h.add({chunk("pg", "memory://db", "Postgres is the primary database")});
  CtxRetrieveRequest req;
  while (req.query.size() < (5u << 20)) req.query += "postgres primary database ";
  const auto started = std::chrono::steady_clock::now();
  auto r = h.run(req);
  // Unbounded, the full-text parser alone takes minutes on this text.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_FALSE(r->hits.empty());
  EXPECT_EQ(r->hits[0].id, "pg");
}

std::size_t entries_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// Polls until the process has at most `threads` threads and `fds` descriptors: a writer that
// has signalled its end may still be leaving. False when the counts never come down.
bool settles_within(std::size_t threads, std::size_t fds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (entries_in("/proc/self/task") > threads || entries_in("/proc/self/fd") > fds) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Many more agent ids than the store cache holds (ten times over, with the built-in agents')
// keep the process's threads and descriptors within what the cache may keep open; the time
// per id at thousands is retrieval_bench's BM_ThousandsOfAgentIds.
TEST(Retrieval, ManyAgentIdsKeepThreadsAndDescriptorsFlat) {
  Home h;
  ASSERT_TRUE(h.router->open_builtin_agent_dbs());
  CtxRetrieveRequest req;
  req.query = "zebra migration";
  req.limit = 10;
  req.agent_scope = {AgentScope::Kind::all, {}};
  ASSERT_TRUE(h.run(req));  // anything started lazily is running before the counts are taken
  const std::size_t threads = entries_in("/proc/self/task");
  const std::size_t fds = entries_in("/proc/self/fd");
  // What the cache may keep open, with a few descriptors of slack for the directory walks.
  const std::size_t max_threads = threads + storage::kMaxCachedStores + 2;
  const std::size_t max_fds = fds + storage::kMaxCachedStores * 12 + 8;

  constexpr std::size_t kAgents = storage::kMaxCachedStores * 10;
  for (std::size_t i = 0; i < kAgents; ++i) {
    const auto id = fmt::format("agent-{}", i);
    auto db = h.router->get_agent_store(id);
    ASSERT_TRUE(db) << id << ": " << db.error().message();
    // Early, so that the cache has closed its store long before the retrieval opens it again.
    if (i == 12) {
      auto shared = chunk("far-away", "memory://far/1", "zebra migration runbook");
      shared.agent_id = id;
      shared.visibility = "shared";
      ASSERT_TRUE(storage::upsert_chunks(*(*db)->store, {shared}, "2024-05-01T00:00:00Z"));
    }
  }
  EXPECT_TRUE(settles_within(max_threads, max_fds))
      << entries_in("/proc/self/task") << " threads, " << entries_in("/proc/self/fd") << " fds";

  // Scope "all" visits every one of them and still finds the one shared memory.
  auto r = h.run(req);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->hits.size(), 1u);
  EXPECT_EQ(r->hits[0].id, "far-away");
  EXPECT_TRUE(settles_within(max_threads, max_fds))
      << entries_in("/proc/self/task") << " threads, " << entries_in("/proc/self/fd") << " fds";
}

TEST(StoreCache, ClosesOnlyStoresNobodyHolds) {
  TempDir tmp;
  storage::DbRouter router{core::HomeLayout(tmp.path()), 2};
  auto held = router.get_agent_store("held").value();
  for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE(router.get_agent_store(id));
  // The held store outlived the churn and is still the one the router hands out, so writes
  // through either reference go to one writer.
  EXPECT_EQ(router.get_agent_store("held").value().get(), held.get());
  EXPECT_LE(router.agent_stores().size(), 3u);
  // Built-in agents are never closed.
  auto codex = router.get_agent_store("codex").value().get();
  for (const char* id : {"e", "f", "g"}) ASSERT_TRUE(router.get_agent_store(id));
  EXPECT_EQ(router.get_agent_store("codex").value().get(), codex);
  // A closed store opens again with what was written to it.
  auto a = router.get_agent_store("a").value();
  ASSERT_TRUE(storage::upsert_chunks(*a->store, {chunk("x", "memory://x", "kept text")},
                                     "2024-05-01T00:00:00Z"));
  a.reset();
  for (const char* id : {"h", "i", "j"}) ASSERT_TRUE(router.get_agent_store(id));
  auto again = storage::get_chunk(*router.get_agent_store("a").value()->store, {"x"});
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].content, "kept text");
}

TEST(StoreCache, UnusedStoresCloseAfterTheirIdleTime) {
  TempDir tmp;
  storage::DbRouter router{core::HomeLayout(tmp.path())};
  ASSERT_TRUE(router.get_agent_store("codex"));
  auto held = router.get_agent_store("held").value();
  for (const char* id : {"a", "b"}) ASSERT_TRUE(router.get_agent_store(id));
  // Asked for just now: nothing is old enough yet.
  router.close_unused_stores(std::chrono::hours(1));
  EXPECT_EQ(router.agent_stores().size(), 4u);
  // Past their idle time only the stores nobody holds close; built-in agents stay.
  router.close_unused_stores(std::chrono::seconds(0));
  EXPECT_EQ(router.agent_stores().size(), 2u);
  EXPECT_EQ(router.get_agent_store("held").value().get(), held.get());
  held.reset();
  router.close_unused_stores(std::chrono::seconds(0));
  EXPECT_EQ(router.agent_stores().size(), 1u);
  EXPECT_EQ(router.agent_stores()[0].get(), router.get_agent_store("codex").value()->store.get());
}

// One reader more than a store opens at first, all lent at once.
std::vector<storage::ReaderLease> lease_burst(const storage::SqliteStore& store) {
  std::vector<storage::ReaderLease> leases;
  for (std::size_t i = 0; i <= storage::kDefaultReaderCount; ++i) {
    leases.push_back(store.lease_reader().value());
  }
  return leases;
}

// The stores that stay open give back, after the same idle time, the readers a burst opened.
TEST(StoreCache, KeptStoresCloseTheReadersABurstOpenedAfterTheirIdleTime) {
  if (storage::max_reader_connections() <= storage::kDefaultReaderCount) {
    GTEST_SKIP() << "a store here cannot open more readers than its first ones";
  }
  TempDir tmp;
  storage::DbRouter router{core::HomeLayout(tmp.path())};
  auto shared = router.get_shared_store().value();
  {
    const auto burst = lease_burst(*shared->store);
    EXPECT_EQ(shared->store->open_readers(), storage::kDefaultReaderCount + 1);
    // Still lent: nothing closes.
    router.close_unused_stores(std::chrono::seconds(0));
    EXPECT_EQ(shared->store->open_readers(), storage::kDefaultReaderCount + 1);
  }
  router.close_unused_stores(std::chrono::hours(1));
  EXPECT_EQ(shared->store->open_readers(), storage::kDefaultReaderCount + 1);
  router.close_unused_stores(std::chrono::seconds(0));
  EXPECT_EQ(shared->store->open_readers(), storage::kDefaultReaderCount);
}

// A release of the free heap, once the program has been idle a moment, closes the readers a
// burst opened without waiting for the sweep; a reader leased within that moment stays, and the
// store reads on.
TEST(StoreCache, AReleaseOfTheHeapClosesTheReadersABurstOpenedOnceIdleAMoment) {
  if (storage::max_reader_connections() <= storage::kDefaultReaderCount) {
    GTEST_SKIP() << "a store here cannot open more readers than its first ones";
  }
  TempDir tmp;
  storage::DbRouter router{core::HomeLayout(tmp.path())};
  auto shared = router.get_shared_store().value();
  // Returns a moment before the leases went back.
  const auto burst = [&] {
    const auto leases = lease_burst(*shared->store);
    EXPECT_EQ(shared->store->open_readers(), storage::kDefaultReaderCount + 1);
    platform::release_free_heap();
    EXPECT_EQ(shared->store->open_readers(), storage::kDefaultReaderCount + 1);
    return std::chrono::steady_clock::now();
  };
  const auto returned_by = burst();
  platform::release_free_heap();
  // Only a machine stalled for the whole idle moment may have closed them meanwhile.
  if (std::chrono::steady_clock::now() - returned_by < storage::kReleaseReadersIdle) {
    EXPECT_EQ(shared->store->open_readers(), storage::kDefaultReaderCount + 1);
  }
  std::this_thread::sleep_for(storage::kReleaseReadersIdle + std::chrono::milliseconds(100));
  platform::release_free_heap();
  EXPECT_EQ(shared->store->open_readers(), storage::kDefaultReaderCount);
  auto read = storage::run_read_query(*shared->store, [](storage::Connection& conn) {
    return storage::read_count(conn, "SELECT count(*) FROM sqlite_schema");
  });
  EXPECT_TRUE(read) << read.error().message();
}

// A catalog that marks the active project as work-locked.
// The catalog keys its rows by name and path digest; chunks name the project by its root.
class LockedCatalog final : public ProjectCatalogService {
 public:
  explicit LockedCatalog(fs::path root) : root_(std::move(root)) {}
  Result<std::vector<ProjectCatalogEntry>> list_project_catalog(const core::HomeLayout&) override {
    return std::vector<ProjectCatalogEntry>{{"myapp-0a1b2c3d", "Work_Locked", root_.string()}};
  }
  std::vector<ProjectFtsHit> search_project_catalog_fts(const core::HomeLayout&, std::string_view,
                                                        std::size_t) override {
    return {};
  }

 private:
  fs::path root_;
};

TEST(Retrieval, WorkLockedProjectKeepsOnlyItsOwnChunks) {
  Home h;
  h.services.projects = std::make_shared<LockedCatalog>(h.project);
  h.add({chunk("mine", "memory://a", "invoice export format", "myapp"),
         chunk("mine2", "memory://b", "invoice export schedule", "myapp"),
         chunk("everyone", "memory://c", "invoice export in general")});
  CtxRetrieveRequest req;
  req.query = "invoice export";
  req.project_root = h.project;
  req.limit = 10;
  auto r = h.run(req);
  ASSERT_TRUE(r) << r.error().message();
  std::set<std::string> ids;
  for (const auto& hit : r->hits) ids.insert(hit.id);
  EXPECT_EQ(ids, (std::set<std::string>{"mine", "mine2"}));
}

TEST(Retrieval, InvalidAgentIdFailsFirst) {
  Home h;
  CtxRetrieveRequest req;
  req.query = "x";
  req.agent_id = "Bad";
  auto r = h.run(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Invalid agent identifier 'Bad': must match [a-z0-9][a-z0-9_-]{0,63}");
  EXPECT_FALSE(fs::exists(h.home / "shared.db"));
}

TEST(Retrieval, LocalModelEmbedsAndReranks) {
  Home h;
  const auto models_dir = h.tmp.path() / "models";
  ASSERT_EQ(test::make_tiny_models(models_dir), 0);
  models::ModelConfig cfg{models::LocalModelConfig{models_dir / "session", models_dir / "rerank",
                                                   models::ComputeMode::CpuOnly},
                          std::nullopt, true};
  auto embedder = models::new_embedder(cfg).value();
  const std::string text = "hello world zorv";
  auto vec = models::embed_texts(embedder, {text}).value().value()[0];
  ASSERT_TRUE(storage::upsert_chunk_with_vector(
      h.agent_store(), chunk("v1", h.memory_file.string(), "Redis caches sessions hello"),
      std::nullopt));
  write_text(h.memory_file, "# Decisions\n\nRedis caches\nsessions hello\n");
  ASSERT_TRUE(storage::upsert_chunk_with_vector(
      h.agent_store(), chunk("v2", "memory://vec-only", "unrelated words entirely"), vec));
  CtxRetrieveRequest req;
  req.query = "hello redis";
  auto with_model = h.run(req, cfg);
  auto light = h.run(req);
  ASSERT_TRUE(with_model) << with_model.error().message();
  ASSERT_TRUE(light);
  for (const auto* r : {&*with_model, &*light}) {
    ASSERT_EQ(r->hits.size(), 1u);
    EXPECT_EQ(r->hits[0].id, "v1");
    EXPECT_EQ(r->hits[0].line_number, 3u);
    EXPECT_EQ(r->crag_band, CragBand::high);
  }
  // The model's relevance replaces the lexical one in the hit's score.
  EXPECT_NE(with_model->hits[0].score, light->hits[0].score);
}

}  // namespace
}  // namespace zorv::retrieval
