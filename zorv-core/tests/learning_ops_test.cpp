#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "learning/apply.hpp"
#include "learning/evolver.hpp"
#include "learning/generation.hpp"
#include "learning/learning_io.hpp"
#include "learning/lifecycle.hpp"
#include "learning/miner.hpp"
#include "learning/miner_screen.hpp"
#include "learning/rule_notes.hpp"
#include "learning/surfacing.hpp"
#include "scoped_env.hpp"
#include "storage/db_router.hpp"
#include "temp_dir.hpp"

namespace zorv::learning {
namespace {

namespace fs = std::filesystem;
using zorv::testing::ScopedEnv;
using zorv::testing::TempDir;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void append(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::app) << text;
}

// A home that is not the default one, with HOME pointing at an empty user folder.
struct Home {
  TempDir user;
  ScopedEnv env{"HOME", user.path().c_str()};
  core::HomeLayout home{user.path() / "zhome"};
  Home() { fs::create_directories(home.root()); }
};

constexpr std::string_view kA = "0b6e779a9398d097";

const LessonRecord* find_lesson(const std::vector<LessonRecord>& list, std::string_view id) {
  for (const auto& l : list) {
    if (l.id == id) return &l;
  }
  return nullptr;
}

TEST(LearningMiner, MinesIncrementallyAndStrengthensOnRescan) {
  Home h;
  write(h.home.mcp_log_path(),
        "{\"level\":\"error\",\"message\":\"error[E0425]: cannot find value `x` in this scope\"}\n"
        "{\"message\":\"short\"}\n");
  auto r = run_mistake_miner(h.home, std::nullopt, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->sources_scanned, 1u);
  EXPECT_EQ(r->new_lessons, 1u);
  EXPECT_EQ(r->total_lessons, 1u);
  auto lessons = load_lessons(h.home);
  const auto* a = find_lesson(lessons, kA);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->severity, 4);
  EXPECT_EQ(a->symptom, "error[E0425]: cannot find value `x` in this scope");
  EXPECT_EQ(a->evidence_source, "mcp_logs.jsonl");
  EXPECT_NE(read(lessons_md_path(h.home))
                .find("## [hallucinated_symbol] Verify exact crate exports and signatures before "
                      "importing (seen=1x, severity=4/5)\n"),
            std::string::npos);

  r = run_mistake_miner(h.home, std::nullopt, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sources_scanned, 0u);
  EXPECT_EQ(r->sources_skipped_unchanged, 1u);
  EXPECT_EQ(r->updated_lessons, 0u);

  // Appended lines are read from the cursor; a binary line is skipped, not fatal.
  append(h.home.mcp_log_path(),
         "\xFF\xFE binary e0432 \x80\n{\"message\":\"PS> rg: the term 'rg' is not recognized\"}\n");
  r = run_mistake_miner(h.home, std::nullopt, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->new_lessons, 1u);
  EXPECT_EQ(r->updated_lessons, 0u);

  for (int i = 0; i < 2; ++i) ASSERT_TRUE(run_mistake_miner(h.home, std::nullopt, true));
  lessons = load_lessons(h.home);
  a = find_lesson(lessons, kA);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->seen_count, 3u);
  EXPECT_EQ(a->severity, 5);
  const auto state = load_learning_state(h.home);
  EXPECT_EQ(state.sources.at(path_text(h.home.mcp_log_path())).last_byte_offset,
            fs::file_size(h.home.mcp_log_path()));
}

TEST(LearningMiner, StateFileFormAndDamage) {
  Home h;
  write(h.home.mcp_log_path(), "{\"message\":\"short\"}\n");
  ASSERT_TRUE(run_mistake_miner(h.home, std::nullopt, false));
  const auto state = load_learning_state(h.home);
  ASSERT_EQ(state.sources.size(), 1u);
  const auto& [key, w] = *state.sources.begin();
  EXPECT_EQ(read(learning_state_path(h.home)),
            "{\n  \"sources\": {\n    " + json::quote(key) +
                ": {\n      \"last_modified_ms\": " + std::to_string(w.last_modified_ms) +
                ",\n      \"last_byte_offset\": " + std::to_string(w.last_byte_offset) +
                ",\n      \"last_sha256\": \"" + w.last_sha256 + "\"\n    }\n  }\n}\n");

  const std::pair<const char*, std::size_t> stored[] = {
      {R"({"sources":{"/a":{"last_modified_ms":1,"last_byte_offset":2,"last_sha256":"x"}}})", 1},
      {R"({"sources":{"/a":{"last_modified_ms":1,"last_byte_offset":2,"last_sha256":"x"},)"
       R"("/a":{"last_modified_ms":3,"last_byte_offset":4,"last_sha256":"y"}},"other":1})",
       1},
      {"[]", 0},
      {"{}", 0},
      {R"({"sources":null})", 0},
      {R"({"sources":{"/a":{"last_modified_ms":1,"last_byte_offset":-2,"last_sha256":"x"}}})", 0},
      {R"({"sources":{"/a":{"last_modified_ms":1.5,"last_byte_offset":2,"last_sha256":"x"}}})", 0},
      {R"({"sources":{"/a":{"last_modified_ms":1,"last_byte_offset":2}}})", 0},
  };
  for (const auto& [text, count] : stored) {
    write(learning_state_path(h.home), text);
    EXPECT_EQ(load_learning_state(h.home).sources.size(), count) << text;
  }
}

TEST(LearningMiner, PatternTable) {
  struct Case {
    std::string line;
    std::string title_start;
  };
  for (const auto& c : std::vector<Case>{
           {"error E0433 and command not found", "Verify exact crate"},
           {"PARSERERROR: unexpected token here", "Use verified OS-compatible"},
           {"warning: backgroundthrottling is on", "Preserve multi-chunk SQLite"},
           {"dial tcp: lookup foo: no such host", "Prefer stdio MCP"},
           {"the stale ui-bridge file remained", "Clean or replace stale"},
           {"claim verification failed badly", "Never report unverified"},
           {"why is the model size wrong again", "Display real measured"},
           {"make sure the brain view is smooth", "Keep 3D Brain"},
       }) {
    auto hit = match_mistake_line(miner_line_text(c.line, false), "f", "T");
    ASSERT_TRUE(hit) << c.line;
    EXPECT_TRUE(hit->title.starts_with(c.title_start)) << c.line << " -> " << hit->title;
  }
  EXPECT_FALSE(match_mistake_line("e0425 fifteen b", "f", "T"));  // 15 bytes
  EXPECT_EQ(miner_line_text(R"({"message":"m e0425","status":"failed","level":3})", true),
            "m e0425 failed");
  EXPECT_EQ(miner_line_text(R"({"content":["x"],"other":1})", true),
            R"({"content":["x"],"other":1})");
}

// The lines `screen_lines` hands on, by their offset in the text. The text is screened from a
// copy of exactly its size, so that a read outside it shows under the address sanitizer.
std::vector<std::size_t> screened(std::string_view text) {
  const auto copy = std::make_unique<char[]>(text.size());
  std::ranges::copy(text, copy.get());
  const std::string_view exact(copy.get(), text.size());
  std::vector<std::size_t> out;
  line_screen().screen_lines(exact, [&](std::string_view line) {
    out.push_back(static_cast<std::size_t>(line.data() - exact.data()));
  });
  return out;
}

// Every trigger piece `may_hit` knows, in either case, as a JSON value or bare, after any
// number of bytes (so at every offset within the screen's eight-byte groups) and as the first,
// a middle or the last line, with or without the final line feed.
TEST(LearningMiner, ScreenKeepsEveryLineThatMayHit) {
  const std::vector<std::string> triggers = {
      "error[E0425]: x",
      "E0432",
      "e0433",
      "UNRESOLVED import",
      "is not recognized as",
      "Command not found",
      "ParserError: y",
      "stale ui-bridge",
      "backgroundThrottling",
      "no such host",
      "status: unverified",
      "hallucinated",
      "a contradiction",
      "not found in `m`",
      "claim it failed",
      "SQLite dedup",
      "disappointed with the ui",
      "why the model",
      "\"why\",\"status\":\"theme\"",
      "make sure the fps",
      "doesn't work in memory",
      "didn't update the brain",
      "\\u0065\\u0030425",
      "\\U0065",
      "zero\xE2\x80\x8Bwidth",
      "word\xE2\x81\xA0joiner",
      "\xEF\xBB\xBF"
      "bom",
      "arabic\xD8\x9Cmark",
      "tag\xF3\xA0\x80\x81",
  };
  for (const auto& trigger : triggers) {
    for (std::size_t lead = 0; lead < 18; ++lead) {
      for (const bool json : {false, true}) {
        const std::string line = json ? "{\"message\":\"" + std::string(lead, 'x') + trigger + "\"}"
                                      : std::string(lead, ' ') + trigger;
        ASSERT_TRUE(may_hit(line)) << line;
        const std::string other = "{\"message\":\"served 12 hits\"}";
        for (const auto& [text, at] : std::vector<std::pair<std::string, std::size_t>>{
                 {line, 0},
                 {line + "\n", 0},
                 {other + "\n" + line + "\n" + other + "\n", other.size() + 1},
                 {other + "\n" + other + "\n" + line, 2 * other.size() + 2},
             }) {
          EXPECT_EQ(screened(text), std::vector<std::size_t>{at}) << text;
        }
      }
    }
  }
}

// On random text dense in trigger pieces, line ends, escapes and bytes above ASCII, the lines
// handed on are exactly those that pass the one-line screen, less ASCII lines that `may_hit`
// refuses (those could neither yield a lesson nor be counted as not UTF-8).
TEST(LearningMiner, ScreenAgreesWithItsOneLineTest) {
  const std::vector<std::string> atoms = {
      "e042",         "E0433",    "esol",     "gniz", "MMAN",     "ror:",      "i-br",
      "ttli",         "such",     "rifi",     "lluc", "adic",     "oUnd",      "laim",
      "qlit",         "appo",     "sure",     "sn't", "dn't",     "why",       "Why ",
      "why\"",        "model",    "ui",       "`",    "failed",   "claim",     "sqlite",
      "dedup",        "\\",       "\\u",      "\\U",  "u",        "\xE2\x80",  "\xE2\x81",
      "\xEF\xBB\xBF", "\xD8\x9C", "\xF3\xA0", "\xFF", "\xC3\xA9", "\n",        "\n",
      "\n\n",         " ",        "\"",       "x",    "ab",       "{\"m\":\"", "\t",
      "e0",           "hy",       "so",       "r:",   "0"};
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const auto pieces = rng() % 60;
    for (std::uint32_t i = 0; i < pieces; ++i) text += atoms[rng() % atoms.size()];
    std::vector<std::size_t> must;
    std::vector<std::size_t> may;
    for (std::size_t start = 0; start < text.size();) {
      auto stop = text.find('\n', start);
      if (stop == std::string::npos) stop = text.size();
      const std::string_view line(text.data() + start, stop - start);
      if (line_screen().worth_a_look(line)) {
        may.push_back(start);
        const bool above_ascii =
            std::ranges::any_of(line, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        if (above_ascii || may_hit(line)) must.push_back(start);
      }
      start = stop + 1;
    }
    const auto got = screened(text);
    EXPECT_TRUE(std::ranges::includes(may, got)) << ::testing::PrintToString(text);
    EXPECT_TRUE(std::ranges::includes(got, must)) << ::testing::PrintToString(text);
  }
}

// A line with a byte above ASCII may be invalid UTF-8, and is then counted: it is handed on
// whenever it passes the one-line screen, even through no more than its hashed bitmap (which
// the whole-text screen ignores on ASCII lines), whatever the byte and wherever it stands.
TEST(LearningMiner, ScreenKeepsLinesAboveAscii) {
  std::vector<std::string> windows;
  for (std::uint32_t n = 0; windows.size() < 3 && n < 26 * 26 * 26 * 26; ++n) {
    std::string w;
    for (std::uint32_t v = n, i = 0; i < 4; ++i, v /= 26) w += static_cast<char>('a' + v % 26);
    if (line_screen().worth_a_look(w) && screened(w).empty()) windows.push_back(w);
  }
  ASSERT_EQ(windows.size(), 3u);
  for (const auto& w : windows) {
    for (int byte = 0x80; byte < 0x100; ++byte) {
      for (std::size_t lead = 0; lead < 10; ++lead) {
        const std::string pad(lead, ' ');
        const char c = static_cast<char>(byte);
        for (const auto& line : {pad + c + w, pad + w + c, "ok\n" + pad + w + c}) {
          EXPECT_EQ(screened(line).size(), 1u) << ::testing::PrintToString(line);
        }
      }
    }
  }
}

// The miner reads in blocks: lines that cross a block's end, a line longer than a block and a
// last line without its line feed are mined whole, each once.
TEST(LearningMiner, LinesAcrossReadBlocks) {
  Home h;
  std::string log;
  std::size_t a_lines = 0;
  for (int i = 0; log.size() < 900'000; ++i) {
    if (i % 7 == 0) {
      log += "{\"message\":\"error[E0425]: cannot find value `v" + std::to_string(i) + "`\"}\n";
      ++a_lines;
    } else {
      log +=
          "{\"message\":\"served " + std::string(static_cast<std::size_t>(i % 97), 'w') + "\"}\n";
    }
    if (i == 300) {
      log += std::string(600'000, 'x') + " error E0433 at the end of a long line\n";
      ++a_lines;
    }
  }
  log += "\xFF\xFE not UTF-8 e0432\n";
  log += "PS> rg: the term 'rg' is not recognized";
  write(h.home.mcp_log_path(), log);
  auto r = run_mistake_miner(h.home, std::nullopt, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->new_lessons, 2u);
  EXPECT_EQ(r->updated_lessons, a_lines - 1);
  const auto lessons = load_lessons(h.home);
  const auto* a = find_lesson(lessons, kA);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->seen_count, a_lines);
  ASSERT_EQ(lessons.size(), 2u);
  EXPECT_EQ(lessons[1].title, "Use Select-String instead of rg in Windows PowerShell");
  EXPECT_EQ(
      load_learning_state(h.home).sources.at(path_text(h.home.mcp_log_path())).last_byte_offset,
      log.size());
}

TEST(LearningMiner, GrowthIsReadInBoundedStepsAndEndlessLinesArePassedOver) {
  Home h;
  write(h.home.mcp_log_path(), "{\"message\":\"warming up the server\"}\n");
  ASSERT_TRUE(run_mistake_miner(h.home, std::nullopt, false));
  const auto key = path_text(h.home.mcp_log_path());
  const auto start = load_learning_state(h.home).sources.at(key).last_byte_offset;
  // A hit buried in a line over the cap is never held or mined; one past more than a run's
  // read is found by the next run.
  std::string growth = "{\"message\":\"" + std::string(kMinerLineCapBytes, 'x') +
                       " error[E0425]: hidden in a long line\"}\n";
  const std::string filler = "{\"message\":\"served " + std::string(1000, 'w') + "\"}\n";
  while (growth.size() < kMinerTailBytes + 100'000) growth += filler;
  growth += "{\"message\":\"PS> rg: the term 'rg' is not recognized\"}\n";
  append(h.home.mcp_log_path(), growth);
  auto r = run_mistake_miner(h.home, std::nullopt, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->new_lessons, 0u);
  const auto after = load_learning_state(h.home).sources.at(key).last_byte_offset;
  EXPECT_GT(after, start);
  EXPECT_LE(after, start + kMinerTailBytes);
  r = run_mistake_miner(h.home, std::nullopt, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->new_lessons, 1u);
  const auto lessons = load_lessons(h.home);
  ASSERT_EQ(lessons.size(), 1u);
  EXPECT_EQ(lessons[0].title, "Use Select-String instead of rg in Windows PowerShell");
  EXPECT_EQ(load_learning_state(h.home).sources.at(key).last_byte_offset,
            fs::file_size(h.home.mcp_log_path()));
}

TEST(LearningMiner, TranscriptLinesOfProjectsKeptApartTeachNothing) {
  TempDir user;
  ScopedEnv env{"HOME", user.path().c_str()};
  ScopedEnv no_home{"ZORV_HOME", nullptr};
  core::HomeLayout home{user.path() / ".zorv"};
  fs::create_directories(home.root());
  const auto secret = user.path() / "work" / "secret";
  write(secret / ".zorv" / "isolated", "");
  write(secret / ".zorv" / "telemetry.jsonl",
        "{\"status\":\"contradiction in the secret build output\"}\n");
  const auto line = [](const fs::path& cwd, std::string_view text) {
    return "{\"type\":\"assistant\",\"cwd\":\"" + cwd.string() + "\",\"content\":\"" +
           std::string(text) + "\"}\n";
  };
  write(user.path() / ".claude" / "projects" / "p" / "s.jsonl",
        line(secret / "src", "I hallucinated the secret client API") +
            line(user.path() / "work" / "open", "error[E0425]: cannot find value `x`"));
  // A link out of the agent's folder is passed over, not read, and ends nothing.
  write(user.path() / "elsewhere.jsonl", "{\"content\":\"a contradiction kept elsewhere\"}\n");
  fs::create_symlink(user.path() / "elsewhere.jsonl",
                     user.path() / ".claude" / "projects" / "p" / "link.jsonl");
  auto r = run_mistake_miner(home, secret, false);
  ASSERT_TRUE(r) << r.error().message();
  const auto lessons = load_lessons(home);
  ASSERT_EQ(lessons.size(), 1u);
  EXPECT_EQ(lessons[0].id, kA);
  EXPECT_EQ(read(lessons_md_path(home)).find("secret"), std::string::npos);
}

// A project's `.zorv` that links elsewhere (out of the project, or to a folder of it) is not
// the project's own folder: nothing is read through it; the real folder's log is.
TEST(LearningMiner, AProjectsLinkedFolderIsNotRead) {
  Home h;
  const auto project = h.user.path() / "proj";
  const auto elsewhere = h.user.path() / "elsewhere";
  write(elsewhere / "telemetry.jsonl", "{\"status\":\"error[E0425]: cannot find value `x`\"}\n");
  fs::create_directories(project);
  for (const auto& target : {elsewhere, project / "sub"}) {
    if (target != elsewhere) fs::copy(elsewhere, target, fs::copy_options::recursive);
    fs::remove(project / ".zorv");
    fs::create_directory_symlink(target, project / ".zorv");
    auto r = run_mistake_miner(h.home, project, true);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->sources_scanned, 0u) << target;
    EXPECT_TRUE(load_lessons(h.home).empty());
  }
  fs::remove(project / ".zorv");
  fs::rename(project / "sub", project / ".zorv");
  auto r = run_mistake_miner(h.home, project, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->sources_scanned, 1u);
  EXPECT_EQ(load_lessons(h.home).size(), 1u);
}

TEST(LearningLifecycle, SnoozeDismissProposeReopen) {
  Home h;
  CustomSuggestionRequest req;
  req.title = "  Deploy the API gateway ";
  req.rationale = "Use blue green rollout";
  req.kind = retrieval::SuggestionKind::create_workflow;
  req.confidence_pct = 250;
  req.payload = Json{{"name", "Deploy Flow"}, {"steps", {"Build", "Ship"}}};
  auto made = propose_custom_suggestion(h.home, fs::path("/p/MyProj"), req);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->second);
  const auto s = made->first;
  EXPECT_EQ(s.title, "Deploy the API gateway");
  EXPECT_EQ(s.confidence_pct, 100);
  EXPECT_EQ(s.surface_mode, "confirm_card");
  EXPECT_EQ(s.tags,
            (std::vector<std::string>{"api", "blue", "deploy", "gateway", "green", "rollout"}));
  EXPECT_EQ(s.payload["name"], "Deploy Flow");
  EXPECT_EQ(s.payload["custom_proposal"], true);
  EXPECT_EQ(s.project_scope, "MyProj");
  EXPECT_EQ(s.target_path, path_text(h.home.workflows_dir() / "deploy-flow.md"));
  req.title = "deploy the api GATEWAY";
  auto again = propose_custom_suggestion(h.home, std::nullopt, req);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->second);
  req.title = "   ";
  EXPECT_EQ(propose_custom_suggestion(h.home, std::nullopt, req).error().message(),
            "Invalid configuration: Suggestion title cannot be empty");

  for (auto [days, secs] : std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>>{
           {0, 86400}, {-5, 86400}, {1000, 90 * 86400}, {std::nullopt, 7 * 86400}}) {
    const auto before = unix_now_seconds();
    auto snoozed = snooze_suggestion(h.home, s.id, days);
    ASSERT_TRUE(snoozed && *snoozed);
    EXPECT_EQ((*snoozed)->status, "snoozed");
    const auto until = parse_time_seconds(*(*snoozed)->snoozed_until);
    EXPECT_GE(*until - before, secs - 1);
    EXPECT_LE(*until - before, secs + 1);
    EXPECT_EQ((*snoozed)->snoozed_until->find('.'), std::string::npos);
  }
  auto none = snooze_suggestion(h.home, "missing", 3);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(dismiss_suggestion(h.home, "missing"), false);
  EXPECT_EQ(dismiss_suggestion(h.home, s.id), true);
  EXPECT_FALSE(load_suggestions(h.home)[0].snoozed_until);

  EXPECT_EQ(reopen_guardrail(h.home, "nope").error().message(),
            "Invalid configuration: Guardrail 'nope' not found in lessons.json");
  auto l = make_lesson_record(LessonArchetype::state_bug, "Keep state", "s", "cause",
                              "never drop rows", "e", 4, "T");
  l.seen_count = 3;
  ASSERT_TRUE(save_lessons(h.home, {l}));
  auto first = reopen_guardrail(h.home, l.id);
  ASSERT_TRUE(first);
  EXPECT_TRUE(
      first->rationale.starts_with("Re-opened guardrail (seen 3x, Sev 4/5) — Cause: cause"));
  EXPECT_EQ(first->payload["do_not_rule"], "DO NOT Drop rows");
  ASSERT_TRUE(dismiss_suggestion(h.home, first->id));
  auto second = reopen_guardrail(h.home, l.id);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, "pending");
  EXPECT_EQ(second->created_at, first->created_at);
  EXPECT_EQ(load_suggestions(h.home).size(), 2u);
}

TEST(LearningApply, KindsWriteTheirFiles) {
  Home h;
  auto router = storage::new_db_router(h.home);
  const auto outward = default_outward_services();
  EXPECT_EQ(apply_suggestion(h.home, *router, "nope", std::nullopt, outward).error().message(),
            "Invalid configuration: Unknown suggestion id: nope");

  CustomSuggestionRequest req;
  req.title = "Release";
  req.kind = retrieval::SuggestionKind::create_workflow;
  req.payload =
      Json{{"name", "My Flow!"},
           {"steps", {"Run tests", 5, "Ship sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789"}}};
  auto wf = propose_custom_suggestion(h.home, std::nullopt, req);
  ASSERT_TRUE(wf);
  auto applied = apply_suggestion(h.home, *router, wf->first.id, std::nullopt, outward);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->status, "applied");
  const auto file = h.home.workflows_dir() / "my-flow.md";
  EXPECT_EQ(applied->target_path, path_text(file));
  const auto text = read(file);
  EXPECT_TRUE(text.starts_with(
      "---\ndescription: Release\n---\n\n# Workflow: Release\n\n## Steps\n1. Run tests\n2. Ship "));
  EXPECT_EQ(text.find("abcdefghijklmnop"), std::string::npos);

  req.title = "Chain";
  req.kind = retrieval::SuggestionKind::save_mcp_chain;
  req.payload = Json{{"steps", "one string"}};
  auto chain = propose_custom_suggestion(h.home, std::nullopt, req);
  ASSERT_TRUE(apply_suggestion(h.home, *router, chain->first.id, std::nullopt, outward));
  const auto recipe = read(h.home.recipes_dir() / "chain.json");
  EXPECT_LT(recipe.find("\"name\""), recipe.find("\"rationale\""));
  EXPECT_LT(recipe.find("\"servers\": []"), recipe.find("\"steps\": \"one string\""));

  req.title = "Memory rule";
  req.kind = retrieval::SuggestionKind::update_memory_rule;
  req.payload = Json{{"content", "B"}};
  auto mem = propose_custom_suggestion(h.home, std::nullopt, req);
  write(h.home.memory_dir() / "decisions.md", "A");
  ASSERT_TRUE(apply_suggestion(h.home, *router, mem->first.id, std::nullopt, outward));
  ASSERT_TRUE(apply_suggestion(h.home, *router, mem->first.id, std::nullopt, outward));
  EXPECT_EQ(read(h.home.memory_dir() / "decisions.md"), "A\n\nB\n");

  // A rules file for a project this service does not know is refused.
  req.title = "Project rule";
  req.payload =
      Json{{"content", "C"}, {"project_root", h.user.path().string()}, {"target", "agents_md"}};
  auto proj = propose_custom_suggestion(h.home, std::nullopt, req);
  EXPECT_EQ(apply_suggestion(h.home, *router, proj->first.id, std::nullopt, outward).error().kind(),
            CoreError::Kind::Config);
  write(h.user.path() / ".agents" / "AGENTS.md", "Own rules\n");
  ASSERT_TRUE(apply_suggestion(h.home, *router, proj->first.id, h.user.path(), outward));
  EXPECT_NE(
      read(h.user.path() / ".agents" / "AGENTS.md").find("\nC\n<!-- ZORV_SUGGESTED_RULES_END -->"),
      std::string::npos);

  req.title = "Guard it";
  req.kind = retrieval::SuggestionKind::add_guardrail;
  req.payload = Json{{"rule", "Check twice"}};
  auto guard = propose_custom_suggestion(h.home, std::nullopt, req);
  for (int i = 0; i < 2; ++i) {
    auto g = apply_suggestion(h.home, *router, guard->first.id, std::nullopt, outward);
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->target_path, path_text(lessons_md_path(h.home)));
  }
  const auto lessons = load_lessons(h.home);
  ASSERT_EQ(lessons.size(), 1u);
  EXPECT_EQ(lessons[0].id, "guardrail:" + guard->first.id);
  EXPECT_EQ(lessons[0].prevention_rule, "Check twice");

  // Git hygiene completes the memory repository's managed rules, even before git is set up.
  req.title = "Hygiene";
  req.kind = retrieval::SuggestionKind::git_hygiene;
  req.payload = Json::object();
  auto git = propose_custom_suggestion(h.home, std::nullopt, req);
  ASSERT_TRUE(git);
  auto hygiene = apply_suggestion(h.home, *router, git->first.id, std::nullopt, outward);
  ASSERT_TRUE(hygiene) << hygiene.error().message();
  EXPECT_EQ(hygiene->status, "applied");
  EXPECT_NE(read(h.home.root() / ".gitignore").find("/projects/"), std::string::npos);

  req.title = "Model";
  req.kind = retrieval::SuggestionKind::model_optimization;
  req.payload =
      Json{{"action", "activate_model"}, {"path", (h.user.path() / "elsewhere").string()}};
  fs::create_directories(h.home.models_dir());
  auto model = propose_custom_suggestion(h.home, std::nullopt, req);
  EXPECT_EQ(
      apply_suggestion(h.home, *router, model->first.id, std::nullopt, outward).error().kind(),
      CoreError::Kind::Config);

  req.title = "Check folder";
  req.kind = retrieval::SuggestionKind::guardrail_check;
  req.payload = Json{{"model_path", "/outside"}};
  auto check = propose_custom_suggestion(h.home, std::nullopt, req);
  ASSERT_TRUE(apply_suggestion(h.home, *router, check->first.id, std::nullopt, outward));
  EXPECT_NE(
      read(h.home.memory_dir() / "decisions.md").find("- **[GuardrailCheck]** Check folder — "),
      std::string::npos);
}

TEST(LearningApply, SkillsAreSynthesisedAndUpgradedOnlyInsideTheirRoots) {
  Home h;
  auto router = storage::new_db_router(h.home);
  const auto outward = default_outward_services();
  CustomSuggestionRequest req;
  req.title = "Release Checklist";
  req.kind = retrieval::SuggestionKind::create_skill;
  req.payload = Json{{"steps", {"Tag the build", "Publish notes"}}};
  auto skill = propose_custom_suggestion(h.home, std::nullopt, req);
  ASSERT_TRUE(skill);
  auto applied = apply_suggestion(h.home, *router, skill->first.id, std::nullopt, outward);
  ASSERT_TRUE(applied) << applied.error().message();
  const auto md = h.home.skills_dir() / "release-checklist" / "SKILL.md";
  EXPECT_EQ(applied->target_path, path_text(md));
  ASSERT_TRUE(fs::exists(md));

  req.title = "Upgrade it";
  req.kind = retrieval::SuggestionKind::upgrade_skill;
  req.payload = Json{{"skill_md_path", md.string()}, {"rule", "Check the tag twice"}};
  auto upgrade = propose_custom_suggestion(h.home, std::nullopt, req);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(apply_suggestion(h.home, *router, upgrade->first.id, std::nullopt, outward));
  }
  const auto text = read(md);
  EXPECT_EQ(text.find("\n\n<!-- Zorv Guardrail -->\n- Check the tag twice\n"),
            text.rfind("<!-- Zorv Guardrail -->") - 2);
  write(h.user.path() / "elsewhere" / "SKILL.md", "x");
  req.title = "Upgrade outside";
  req.payload =
      Json{{"skill_md_path", (h.user.path() / "elsewhere" / "SKILL.md").string()}, {"rule", "r"}};
  auto outside = propose_custom_suggestion(h.home, std::nullopt, req);
  EXPECT_EQ(
      apply_suggestion(h.home, *router, outside->first.id, std::nullopt, outward).error().kind(),
      CoreError::Kind::PathContainment);
  EXPECT_EQ(read(h.user.path() / "elsewhere" / "SKILL.md"), "x");
}

// A project's rules file is the user's repository: a link out of the project is refused by
// name and left as it is, with nothing (no lock file either) written beside its target; a link
// that stays inside the project is written at its target, inside the project.
TEST(LearningApply, ProjectRulesFileLinksStayInsideTheProject) {
  Home h;
  auto router = storage::new_db_router(h.home);
  const auto outward = default_outward_services();
  const auto project = h.user.path() / "proj";
  const auto outside = h.user.path() / "outside";
  write(outside / "AGENTS.md", "Elsewhere\n");
  fs::create_directories(project / ".agents");
  const auto rules = project / ".agents" / "AGENTS.md";
  fs::create_symlink(outside / "AGENTS.md", rules);

  CustomSuggestionRequest req;
  req.title = "Project rule";
  req.kind = retrieval::SuggestionKind::update_memory_rule;
  req.payload = Json{{"content", "C"}, {"project_root", project.string()}, {"target", "agents_md"}};
  auto proj = propose_custom_suggestion(h.home, std::nullopt, req);
  ASSERT_TRUE(proj);
  auto refused = apply_suggestion(h.home, *router, proj->first.id, project, outward);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Config);
  EXPECT_NE(refused.error().message().find(path_text(rules)), std::string::npos)
      << refused.error().message();
  EXPECT_TRUE(fs::is_symlink(rules));
  EXPECT_EQ(read(outside / "AGENTS.md"), "Elsewhere\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);

  // The folder itself linked out of the project is the same escape.
  fs::remove(rules);
  fs::remove(project / ".agents");
  fs::create_directory_symlink(outside, project / ".agents");
  EXPECT_FALSE(apply_suggestion(h.home, *router, proj->first.id, project, outward));
  EXPECT_EQ(read(outside / "AGENTS.md"), "Elsewhere\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);

  fs::remove(project / ".agents");
  write(project / "docs" / "AGENTS.md", "Own rules\n");
  fs::create_directories(project / ".agents");
  fs::create_symlink(project / "docs" / "AGENTS.md", rules);
  ASSERT_TRUE(apply_suggestion(h.home, *router, proj->first.id, project, outward));
  EXPECT_TRUE(fs::is_symlink(rules));
  EXPECT_NE(read(project / "docs" / "AGENTS.md").find("\nC\n<!-- ZORV_SUGGESTED_RULES_END -->"),
            std::string::npos);
}

// The folder of the rules file's target is swapped for a link out of the project and back
// while rules are written: whatever each write finds, nothing lands outside.
TEST(LearningApply, AProjectRulesFolderSwappedForALinkNeverTakesTheRuleOut) {
  Home h;
  auto router = storage::new_db_router(h.home);
  const auto outward = default_outward_services();
  const auto project = h.user.path() / "proj";
  const auto outside = h.user.path() / "outside";
  write(outside / "docs" / "AGENTS.md", "Elsewhere\n");
  write(project / "docs" / "AGENTS.md", "Own rules\n");
  fs::create_directories(project / ".agents");
  fs::create_symlink(project / "docs" / "AGENTS.md", project / ".agents" / "AGENTS.md");
  std::vector<std::string> ids;
  for (int i = 0; i < 120; ++i) {
    CustomSuggestionRequest req;
    req.title = "Project rule " + std::to_string(i);
    req.kind = retrieval::SuggestionKind::update_memory_rule;
    req.payload = Json{{"content", "rule " + std::to_string(i)},
                       {"project_root", project.string()},
                       {"target", "agents_md"}};
    auto made = propose_custom_suggestion(h.home, std::nullopt, req);
    ASSERT_TRUE(made);
    ids.push_back(made->first.id);
  }
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    std::error_code ec;
    while (!stop) {
      fs::rename(project / "docs", project / "docs-parked", ec);
      fs::create_directory_symlink(outside / "docs", project / "docs", ec);
      fs::remove(project / "docs", ec);
      fs::rename(project / "docs-parked", project / "docs", ec);
    }
  });
  for (const auto& id : ids) (void)apply_suggestion(h.home, *router, id, project, outward);
  stop = true;
  swapper.join();
  EXPECT_EQ(read(outside / "docs" / "AGENTS.md"), "Elsewhere\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside / "docs"), fs::directory_iterator()), 1);
}

TEST(LearningStores, ReadersSeeEveryRewrite) {
  Home h;
  for (int i = 0; i < 3; ++i) {
    auto l = make_lesson_record(LessonArchetype::state_bug, "T" + std::to_string(i), "s", "c", "r",
                                "e", 4, "x");
    ASSERT_TRUE(save_lessons(h.home, {l}));
    ASSERT_EQ(lessons_snapshot(h.home)->size(), 1u);
    EXPECT_EQ(lessons_snapshot(h.home)->front().title, "T" + std::to_string(i));
  }
}

TEST(LearningGeneration, RefreshKeepsDecisionsAndCustomProposals) {
  Home h;
  auto l = make_lesson_record(LessonArchetype::state_bug, "Keep state", "s", "cause", "rule", "e",
                              4, "T");
  l.seen_count = 2;
  ASSERT_TRUE(save_lessons(h.home, {l}));
  auto list = refresh_suggestions(h.home, std::nullopt);
  ASSERT_TRUE(list);
  // Lesson seen twice, git files missing, model-free mode with a lesson.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].kind, retrieval::SuggestionKind::create_skill);
  EXPECT_EQ((*list)[0].payload["steps"], (Json{"cause", "rule"}));
  EXPECT_EQ((*list)[1].kind, retrieval::SuggestionKind::git_hygiene);
  EXPECT_EQ((*list)[2].kind, retrieval::SuggestionKind::update_memory_rule);
  ASSERT_TRUE(dismiss_suggestion(h.home, (*list)[0].id));
  ASSERT_TRUE(snooze_suggestion(h.home, (*list)[1].id, 3));
  write(h.home.root() / ".gitignore", "x");
  write(h.home.root() / ".gitattributes", "x");
  list = refresh_suggestions(h.home, std::nullopt);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].status, "dismissed");
  EXPECT_EQ((*list)[2].status, "snoozed");  // kept though its rule no longer fires
}

TEST(LearningEvolution, PromotesOnceAndReportsPush) {
  Home h;
  auto router = storage::new_db_router(h.home);
  write(h.home.mcp_log_path(), "{\"message\":\"error[E0425]: cannot find value `x` here\"}\n");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_mistake_miner(h.home, std::nullopt, true));
  auto outward = default_outward_services();
  auto r = run_auto_evolution(h.home, *router, std::nullopt, "vovoreroder", false, outward);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->promoted_rules, 1u);
  EXPECT_EQ(r->lessons_total, 1u);
  EXPECT_FALSE(r->git_sync_note);
  const auto decisions = h.home.memory_dir() / "decisions.md";
  const auto text = read(decisions);
  EXPECT_EQ(text, fmt::format("\n## Auto-Evolved Guardrails\n<!-- zorv-lesson:{} -->\n- "
                              "**[Auto-Evolved Rule]** Verify exact crate exports and signatures "
                              "before importing — Inspect target mod.rs/lib.rs or query Graphify "
                              "AST before emitting Rust/TS imports.\n",
                              kA));
  outward.push_memory_remote =
      [](const core::HomeLayout&,
         std::optional<std::string> message) -> Result<git_memory::GitSyncResult> {
    EXPECT_EQ(message, std::string(kEvolutionCommitMessage));
    return fail(CoreError::config("no remote"));
  };
  fs::create_directories(h.home.root() / ".git");
  r = run_auto_evolution(h.home, *router, std::nullopt, "vovoreroder", true, outward);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->promoted_rules, 0u);
  EXPECT_EQ(read(decisions), text);
  EXPECT_FALSE(r->git_synced);
  EXPECT_EQ(r->git_sync_note, "Skipped remote push: Invalid configuration: no remote");
  EXPECT_NE(evolution_report_to_json(*r).find("\"git_synced\":false"), std::string::npos);

  // A decisions file that cannot be read fails the pass and stays as it was.
  for (int i = 0; i < 3; ++i) {
    append(h.home.mcp_log_path(), "{\"message\":\"dial tcp: lookup x: no such host\"}\n");
  }
  write(decisions, "mine \xFF");
  ASSERT_FALSE(run_auto_evolution(h.home, *router, std::nullopt, "vovoreroder", false, outward));
  EXPECT_EQ(read(decisions), "mine \xFF");
}

TEST(LearningEvolution, PromotionText) {
  auto l = make_lesson_record(LessonArchetype::state_bug, "T", "s", "c", "R", "e", 4, "x");
  l.seen_count = 3;
  auto weak = l;
  weak.id = "weak";
  weak.severity = 3;
  auto [text, n] = promote_lessons_text("A", {l, weak});
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(text, "A\n\n## Auto-Evolved Guardrails\n<!-- zorv-lesson:" + l.id +
                      " -->\n- **[Auto-Evolved Rule]** T — R\n");
  EXPECT_EQ(promote_lessons_text(text, {l}).second, 0u);
  auto upper = "<!-- ZORV-LESSON:" + l.id + " -->";
  EXPECT_EQ(promote_lessons_text(upper, {l}).second, 1u);
}

TEST(LearningConcurrency, MixedWritersLoseNoSuggestion) {
  Home h;
  auto router = storage::new_db_router(h.home);
  const auto outward = default_outward_services();
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        CustomSuggestionRequest req;
        req.title = fmt::format("deploy flow {} {}", t, i);
        req.kind = retrieval::SuggestionKind::create_workflow;
        req.confidence_pct = 95;
        auto made = propose_custom_suggestion(h.home, std::nullopt, req);
        if (!made) {
          ++failures;
          continue;
        }
        (void)relevant_suggestions_for_query(h.home, std::nullopt, "deploy flow", 2, true);
        switch ((t + i) % 3) {
          case 0:
            if (!apply_suggestion(h.home, *router, made->first.id, std::nullopt, outward))
              ++failures;
            break;
          case 1:
            if (!snooze_suggestion(h.home, made->first.id, 2)) ++failures;
            break;
          default:
            if (!refresh_suggestions(h.home, std::nullopt)) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const auto file = read_store_file(suggestions_json_path(h.home));
  ASSERT_TRUE(file.text);
  auto list = parse_suggestions(*file.text);
  ASSERT_TRUE(list);
  std::size_t workflows = 0;
  for (const auto& s : *list) workflows += s.kind == retrieval::SuggestionKind::create_workflow;
  EXPECT_EQ(workflows, static_cast<std::size_t>(kThreads * kRounds));
}

TEST(LearningStores, CorruptSuggestionsAreMovedAside) {
  Home h;
  write(suggestions_json_path(h.home), "[{broken");
  CustomSuggestionRequest req;
  req.title = "Something";
  req.kind = retrieval::SuggestionKind::update_global_rule;
  ASSERT_TRUE(propose_custom_suggestion(h.home, std::nullopt, req));
  bool aside = false;
  for (const auto& e : fs::directory_iterator(h.home.root())) {
    if (e.path().filename().string().starts_with("suggestions.json.corrupt-")) {
      aside = read(e.path()) == "[{broken";
    }
  }
  EXPECT_TRUE(aside);
  EXPECT_EQ(load_suggestions(h.home).size(), 1u);
}

}  // namespace
}  // namespace zorv::learning
