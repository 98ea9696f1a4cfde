// The chat sync run on a real shared database, with HOME a temporary folder so that the
// agents' transcript folders and the default home `$HOME/.zorv` are the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "importers/chat_sync.hpp"
#include "importers/chat_sync_state.hpp"
#include "projects/catalog.hpp"
#include "projects/scope_config.hpp"
#include "scoped_env.hpp"
#include "storage/catalog_ops.hpp"
#include "storage/chunk_catalog.hpp"
#include "storage/db_router.hpp"
#include "temp_dir.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/sha256.hpp"

namespace zorv::importers {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void append(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::app) << text;
}

std::string user_line(std::string_view text, std::string_view ts = "2024-05-01T10:00:00Z") {
  return R"({"type":"user","message":{"role":"user","content":")" + std::string(text) +
         R"("},"timestamp":")" + std::string(ts) + "\"}\n";
}

std::string assistant_line(std::string_view text, std::optional<std::string> ts = std::nullopt) {
  std::string line =
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":")" +
      std::string(text) + "\"}]}";
  if (ts) line += R"(,"timestamp":")" + *ts + "\"";
  return line + "}\n";
}

struct ChatSyncFixture : ::testing::Test {
  testing::TempDir profile;
  testing::ScopedEnv env_home{"HOME", profile.path().c_str()};
  testing::ScopedEnv env_zorv{"ZORV_HOME", nullptr};
  core::HomeLayout home{profile.path() / ".zorv"};
  storage::DbRouter router{home};

  fs::path claude(std::string_view rel) const {
    return profile.path() / ".claude" / "projects" / rel;
  }

  ChatSyncReport sync(std::optional<std::uint64_t> budget = std::nullopt) {
    auto report = sync_agent_chats(home, router, budget);
    EXPECT_TRUE(report) << report.error().message();
    return report ? *report : ChatSyncReport{};
  }

  std::vector<storage::ChatChunkEntry> chunks() {
    auto rows = storage::list_chat_chunks(home, std::nullopt);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<storage::ChatChunkEntry>{};
  }

  std::vector<std::string> contents() {
    std::vector<std::string> out;
    for (const auto& c : chunks()) out.push_back(c.content);
    std::ranges::sort(out);
    return out;
  }

  ChatFileWatermark watermark(const fs::path& file) {
    return load_chat_sync_state(home).state.files.at(file.string());
  }
};

TEST_F(ChatSyncFixture, ImportsTurnsFromEveryAgentLayout) {
  const auto session = claude("proj-a/s1.jsonl");
  write(session, user_line("Fix the build") +
                     assistant_line("Build fixed", "2024-05-01T10:01:00Z") +
                     assistant_line("Anything else?"));
  write(profile.path() / ".codex/sessions/2024/05/01/rollout.jsonl",
        R"({"role":"user","content":"codex question"})"
        "\n"
        R"({"role":"assistant","content":"codex answer"})"
        "\n");
  write(profile.path() / ".gemini/vovoreroder/brain/c1/.system_generated/logs/transcript.jsonl",
        R"({"type":"USER_INPUT","content":"plan it"})"
        "\n"
        R"({"type":"PLANNER_RESPONSE","content":"planned"})"
        "\n");
  write(profile.path() / ".gemini/vovoreroder/brain/c1/notes.jsonl",
        R"({"role":"assistant","content":"not a transcript"})"
        "\n");

  const auto report = sync();
  EXPECT_EQ(report, (ChatSyncReport{3, 0, 4, false, false}));
  EXPECT_EQ(chat_sync_report_to_json(report),
            R"({"files_scanned":3,"files_skipped_unchanged":0,"turns_ingested":4,)"
            R"("budget_exhausted":false,"skipped_locked":false})");
  EXPECT_EQ(contents(), (std::vector<std::string>{"Assistant: Anything else?",
                                                  "User: Fix the build\nAssistant: Build fixed",
                                                  "User: codex question\nAssistant: codex answer",
                                                  "User: plan it\nAssistant: planned"}));
  for (const auto& c : chunks()) {
    if (c.content != "User: Fix the build\nAssistant: Build fixed") continue;
    const auto hash = util::sha256_hex("claude-code:s1:" + c.content);
    EXPECT_EQ(c.id, "chat:claude-code:" + hash.substr(0, 16));
    EXPECT_EQ(c.doc_path, "chat://claude-code/s1");
    EXPECT_EQ(c.agent_id, "claude-code");
    EXPECT_EQ(c.metadata_json,
              R"({"agent_id":"claude-code","conversation_id":"s1","source_type":"chat_turn",)"
              R"("timestamp":"2024-05-01T10:01:00Z"})");
  }
  // The assistant without its own time stamp takes the run's time; the watermark ends at EOF.
  EXPECT_EQ(watermark(session).last_byte_offset, fs::file_size(session));
  EXPECT_TRUE(fs::exists(last_sync_marker_path(home)));
  EXPECT_TRUE(fs::exists(home.root() / "chat_sync.lock"));
  const auto health = agent_sync_health(home);
  ASSERT_EQ(health.size(), 4U);
  EXPECT_EQ(health[0].agent_id, "claude-code");
  EXPECT_EQ(health[0].files_tracked, 1U);
  EXPECT_EQ(health[0].turns_total, 2U);
  EXPECT_TRUE(health[0].healthy);
  EXPECT_EQ(health[2].agent_id, "grok");
  EXPECT_EQ(health[2].files_tracked, 0U);

  // Nothing new: every file is passed over; deleting the state re-reads into the same rows.
  EXPECT_EQ(sync(), (ChatSyncReport{0, 3, 0, false, false}));
  fs::remove(home.root() / kChatSyncStateFile);
  EXPECT_EQ(sync().turns_ingested, 4U);
  EXPECT_EQ(chunks().size(), 4U);
  EXPECT_EQ(agent_sync_health(home)[0].turns_total, 2U);
}

TEST_F(ChatSyncFixture, ConsumesOnlyCompleteLinesAndKeepsUnansweredQuestions) {
  const auto session = claude("p/s2.jsonl");
  const std::string first = user_line("first question") + assistant_line("first answer");
  const std::string question = user_line("second question");
  write(session, first + question + R"({"role":"assistant","content":"partial)");
  EXPECT_EQ(sync(), (ChatSyncReport{1, 0, 1, false, false}));
  // The question waits for its answer: the watermark stops at its line.
  EXPECT_EQ(watermark(session).last_byte_offset, first.size());

  // Half of a line more: read again, nothing complete beyond the question.
  append(session, " still partial");
  EXPECT_EQ(sync(), (ChatSyncReport{1, 0, 0, false, false}));
  EXPECT_EQ(watermark(session).last_byte_offset, first.size());

  append(session, "\"}\n");
  EXPECT_EQ(sync().turns_ingested, 1U);
  EXPECT_EQ(watermark(session).last_byte_offset, fs::file_size(session));
  EXPECT_EQ(contents(),
            (std::vector<std::string>{"User: first question\nAssistant: first answer",
                                      "User: second question\nAssistant: partial still partial"}));

  // A line with no line feed yet at all: skipped, nothing consumed.
  const auto fresh = claude("p/s3.jsonl");
  write(fresh, user_line("no newline").substr(0, 20));
  const auto report = sync();
  EXPECT_EQ(report.files_scanned, 1U);
  EXPECT_EQ(report.files_skipped_unchanged, 2U);  // s2 unchanged, s3 incomplete
  EXPECT_EQ(load_chat_sync_state(home).state.files.count(fresh.string()), 0U);
}

TEST_F(ChatSyncFixture, PairsTurnsAsTheyCome) {
  write(claude("p/pairs.jsonl"), user_line("a1 dropped") + user_line("a2 kept") +
                                     assistant_line("b answer") + user_line("q question") +
                                     assistant_line("r1 reply") + assistant_line("r2 reply"));
  sync();
  EXPECT_EQ(contents(),
            (std::vector<std::string>{"Assistant: r2 reply", "User: a2 kept\nAssistant: b answer",
                                      "User: q question\nAssistant: r1 reply"}));
  // The same turn twice in one conversation is one chunk; in another conversation, another.
  write(claude("p/dup.jsonl"), assistant_line("same words") + assistant_line("same words"));
  write(claude("q/other.jsonl"), assistant_line("same words"));
  EXPECT_EQ(sync().turns_ingested, 3U);
  EXPECT_EQ(chunks().size(), 5U);
}

TEST_F(ChatSyncFixture, ReadsOnlyTheTailOfALargeNewTranscriptInABudgetedRun) {
  std::string body;
  int n = 0;
  while (body.size() < 300'000) body += assistant_line("turn number " + std::to_string(n++));
  const auto big = claude("p/big.jsonl");
  write(big, body);
  const auto small = claude("p/small.jsonl");
  write(small, assistant_line("small file"));
  // The big file is the newest, so it is read first however slow the machine is.
  fs::last_write_time(small, fs::last_write_time(big) - std::chrono::hours(1));
  const auto report = sync(150);
  // The window's first line is cut off and dropped even when it happens to be complete.
  const std::size_t window_start = body.size() - kTailWindowBytes;
  const std::size_t first_kept = body.find('\n', window_start) + 1;
  std::size_t expected = 0;
  for (std::size_t pos = first_kept; pos < body.size(); pos = body.find('\n', pos) + 1) ++expected;
  EXPECT_GE(report.files_scanned, 1U);
  EXPECT_EQ(watermark(big).last_byte_offset, body.size());
  // The small file may fit in the budget too; a read of the whole big file would give many more.
  EXPECT_GE(report.turns_ingested, expected);
  EXPECT_LE(report.turns_ingested, expected + 1);

  // A second budgeted call right away is not admitted; one without budget always runs.
  EXPECT_EQ(sync(150), ChatSyncReport{});
  EXPECT_EQ(sync().files_skipped_unchanged, report.files_scanned);
}

TEST_F(ChatSyncFixture, ReadsGrowthInBoundedWindowsAndPassesOverEndlessLines) {
  const auto session = claude("p/grow.jsonl");
  write(session, user_line("before growth") + assistant_line("first answer"));
  ASSERT_EQ(sync().turns_ingested, 1U);
  const auto start = fs::file_size(session);
  // A question pasted with a log longer than the line cap, then far more than one window of
  // answers: each run holds one window and moves the watermark over whole lines only.
  std::string growth = user_line("pasted " + std::string(kChatLineCapBytes + 10, 'L'));
  growth += assistant_line("answer after the long paste");
  const std::string filler(400'000, 'f');
  std::size_t answers = 1;
  while (growth.size() < 2 * kChatReadWindowBytes + 100'000) {
    growth += assistant_line("answer " + std::to_string(answers++) + " " + filler);
  }
  append(session, growth);
  const auto first = sync();
  const auto after_first = watermark(session).last_byte_offset;
  EXPECT_EQ(first.files_scanned, 1U);
  EXPECT_GT(after_first, start);
  EXPECT_LE(after_first, start + kChatReadWindowBytes);
  std::uint64_t turns = first.turns_ingested;
  for (int i = 0; i < 5 && watermark(session).last_byte_offset < fs::file_size(session); ++i) {
    turns += sync().turns_ingested;
  }
  EXPECT_EQ(watermark(session).last_byte_offset, fs::file_size(session));
  EXPECT_EQ(turns, answers);
  for (const auto& c : contents()) {
    EXPECT_EQ(c.find("pasted"), std::string::npos);
    EXPECT_LT(c.size(), 4096U);
  }
  EXPECT_EQ(std::ranges::count(contents(), "Assistant: answer after the long paste"), 1);
}

std::string cwd_line(std::string_view role, std::string_view text, const fs::path& cwd) {
  return R"({"type":")" + std::string(role) + R"(","cwd":")" + cwd.string() +
         R"(","message":{"role":")" + std::string(role) + R"(","content":")" + std::string(text) +
         "\"}}\n";
}

TEST_F(ChatSyncFixture, TurnsWrittenInProjectsKeptApartStayOutOfSharedMemory) {
  const auto isolated = profile.path() / "work" / "secret";
  write(isolated / ".zorv" / "isolated", "");
  const auto locked = profile.path() / "work" / "locked";
  const auto open = profile.path() / "work" / "open";
  for (const auto& dir : {isolated / "src", locked, open}) fs::create_directories(dir);
  {
    // A work-locked repository of the catalog.
    ASSERT_TRUE(router.get_shared_store());
    auto conn = storage::open_catalog_db(home);
    ASSERT_TRUE(conn && *conn);
    storage::CatalogRegistration reg;
    reg.project_id = "locked-0000";
    reg.root_path = locked.string();
    reg.display_name = "locked";
    reg.now = "2024-05-01T00:00:00Z";
    ASSERT_TRUE(storage::write_catalog_registration(**conn, reg));
    ASSERT_TRUE(projects::set_project_privacy_tier(home, "locked-0000", "work_locked"));
  }
  write(claude("p/mixed.jsonl"), cwd_line("user", "isolated question", isolated / "src") +
                                     cwd_line("assistant", "isolated answer", isolated / "src") +
                                     cwd_line("user", "locked question", locked / "deep" / "..") +
                                     cwd_line("assistant", "locked answer", locked) +
                                     cwd_line("user", "asked in the open", open) +
                                     cwd_line("assistant", "answered in isolation", isolated) +
                                     cwd_line("user", "open question", open) +
                                     cwd_line("assistant", "open answer", open));
  // A session record names the folder once, at the top; later reads start past it.
  const auto codex = profile.path() / ".codex/sessions/2024/rollout.jsonl";
  write(codex, R"({"type":"session_meta","payload":{"cwd":")" + isolated.string() + "\"}}\n" +
                   R"({"role":"user","content":"codex secret question"})" + "\n" +
                   R"({"role":"assistant","content":"codex secret answer"})" + "\n");
  EXPECT_EQ(sync().turns_ingested, 1U);
  append(codex, R"({"role":"assistant","content":"codex later secret"})"
                "\n");
  EXPECT_EQ(sync().turns_ingested, 0U);
  EXPECT_EQ(contents(), std::vector<std::string>{"User: open question\nAssistant: open answer"});
  EXPECT_EQ(watermark(codex).last_byte_offset, fs::file_size(codex));
}

TEST_F(ChatSyncFixture, QuietPeriodHoldsBackBudgetedCallsOnly) {
  write(claude("p/s.jsonl"), assistant_line("hello world"));
  ASSERT_EQ(sync().turns_ingested, 1U);  // saves, so the marker is fresh
  append(claude("p/s.jsonl"), assistant_line("more words"));
  EXPECT_EQ(sync(1500), ChatSyncReport{});
  // A marker written in the future does not hold calls back.
  fs::last_write_time(last_sync_marker_path(home),
                      fs::file_time_type::clock::now() + std::chrono::hours(1));
  // The table of budgeted calls knows homes by the path as given: this spelling of the same
  // home is not held back by the call just made.
  core::HomeLayout same_home(home.root() / ".");
  auto report = sync_agent_chats(same_home, router, 1500);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->turns_ingested, 1U);
}

TEST_F(ChatSyncFixture, RefusesWhileAnotherProcessHoldsTheLock) {
  write(claude("p/s.jsonl"), assistant_line("hello world"));
  fs::create_directories(home.root());
  const auto lock = home.root() / "chat_sync.lock";
  const auto ready = profile.path() / "ready";
  const auto release = profile.path() / "release";
  const std::string cmd = "flock -n '" + lock.string() + "' -c 'touch \"" + ready.string() +
                          "\"; while [ ! -e \"" + release.string() + "\" ]; do sleep 0.05; done' &";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (int i = 0; i < 200 && !fs::exists(ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(fs::exists(ready));
  ChatSyncReport refused;
  refused.skipped_locked = true;
  EXPECT_EQ(sync(), refused);
  EXPECT_FALSE(fs::exists(home.root() / kChatSyncStateFile));
  write(release, "");
  // Once released, a run in this process takes it; a second holder here is refused too.
  for (int i = 0; i < 200; ++i) {
    if (auto held = acquire_chat_sync_lock(home)) {
      EXPECT_EQ(sync(), refused);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(sync().turns_ingested, 1U);
}

TEST_F(ChatSyncFixture, LeavesAStateOfANewerParserAlone) {
  write(claude("p/s.jsonl"), assistant_line("hello world"));
  const std::string newer = R"({"parser_version":3,"files":{},"agents":{}})";
  write(home.root() / kChatSyncStateFile, newer);
  ChatSyncReport refused;
  refused.skipped_locked = true;
  EXPECT_EQ(sync(), refused);
  EXPECT_EQ(*util::read_file(home.root() / kChatSyncStateFile), newer);
  EXPECT_FALSE(fs::exists(home.shared_db_path()));
}

TEST_F(ChatSyncFixture, DoesNothingOutsideTheDefaultHomeOrWhenTurnedOff) {
  write(claude("p/s.jsonl"), assistant_line("hello world"));
  testing::TempDir elsewhere;
  core::HomeLayout other(elsewhere.path());
  storage::DbRouter other_router(other);
  auto report = sync_agent_chats(other, other_router, std::nullopt);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, ChatSyncReport{});
  EXPECT_FALSE(fs::exists(other.root() / "chat_sync.lock"));

  projects::MemoryScopeConfig scope;
  scope.memorize_chat_transcripts = false;
  fs::create_directories(home.root());
  ASSERT_TRUE(projects::save_memory_scope_config(home, scope));
  EXPECT_EQ(sync(), ChatSyncReport{});
  EXPECT_FALSE(fs::exists(home.root() / "chat_sync.lock"));
}

TEST_F(ChatSyncFixture, DiscoversCustomAgentsAndWalksSixLevels) {
  const auto logs = profile.path() / "logs";
  write(home.root() / "custom_agents.json",
        R"([{"id":"My Agent","chat_history_dir":"  )" + logs.string() +
            R"(  "},{"id":"blank","chat_history_dir":"   "},{"id":"none"},7])");
  const auto agents = discover_chat_agents(home);
  ASSERT_EQ(agents.size(), 5U);
  EXPECT_EQ(agents[0].agent_id, "vovoreroder");
  EXPECT_EQ(agents[4], (ChatAgentSource{"My Agent", logs}));

  write(claude("a/b/c/d/e/deep6.JSONL"), "");
  write(claude("a/b/c/d/e/f/deep7.jsonl"), "");
  write(claude("a/s1.json"), "");
  std::vector<std::string> names;
  for (const auto& f : list_transcript_files(agents)) names.push_back(f.path.filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"deep6.JSONL"});
}

TEST(ChatSyncState, ReadsOldStrictAndNewerFiles) {
  testing::TempDir dir;
  core::HomeLayout home(dir.path());
  auto none = load_chat_sync_state(home);
  EXPECT_FALSE(none.skip_run);
  EXPECT_EQ(none.state.parser_version, 2U);
  EXPECT_TRUE(agent_sync_health(home).empty());

  write(dir.path() / kOldChatSyncStateFile, R"({"files":{}})");
  auto old = load_chat_sync_state(home);
  EXPECT_FALSE(old.skip_run);
  ASSERT_TRUE(save_chat_sync_state(home, old.state));
  EXPECT_EQ(*util::read_file(dir.path() / kChatSyncStateFile),
            "{\n  \"parser_version\": 2,\n  \"files\": {},\n  \"agents\": {}\n}\n");
  EXPECT_TRUE(fs::exists(dir.path() / kOldChatSyncStateFile));

  struct Case {
    std::string text;
    bool skip;
  } cases[] = {
      {"{", true},
      {R"({"parser_version":1,"files":{"/a":{"last_modified_ms":5,"last_byte_offset":9}}})", false},
      {R"({"files":{"/a":{"last_modified_ms":5,"last_byte_offset":-1}}})", true},
      {R"({"files":{"/a":{"last_modified_ms":5.5,"last_byte_offset":1}}})", true},
      {R"({"agents":{"x":{"agent_id":"x","last_sync_at":null,"last_sync_epoch_ms":1,)"
       R"("files_tracked":0,"turns_total":0,"healthy":true,"extra":1}}})",
       false},
      {R"({"agents":{"x":{"agent_id":"x","last_sync_epoch_ms":1,"files_tracked":0,"turns_total":0}}})",
       true},
      {R"({"parser_version":2,"parser_version":2})", true},
      {R"({"files":{"/a":{"last_modified_ms":1,"last_byte_offset":1},)"
       R"("/a":{"last_modified_ms":2,"last_byte_offset":2}}})",
       false},
  };
  for (const auto& c : cases) {
    write(dir.path() / kChatSyncStateFile, c.text);
    EXPECT_EQ(load_chat_sync_state(home).skip_run, c.skip) << c.text;
  }
  // The last case: a repeated map key keeps its last value.
  EXPECT_EQ(load_chat_sync_state(home).state.files.at("/a").last_byte_offset, 2U);

  write(dir.path() / kChatSyncStateFile,
        R"({"parser_version":3,"agents":{"codex":{"agent_id":"codex","last_sync_epoch_ms":1,)"
        R"("files_tracked":0,"turns_total":0,"healthy":false},"claude-code":{"agent_id":)"
        R"("claude-code","last_sync_epoch_ms":1,"files_tracked":0,"turns_total":0,"healthy":)"
        R"(true},"vovoreroder":{"agent_id":"vovoreroder","last_sync_epoch_ms":1,)"
        R"("files_tracked":0,"turns_total":0,"healthy":true}}})");
  EXPECT_TRUE(load_chat_sync_state(home).skip_run);
  const auto health = agent_sync_health(home);
  ASSERT_EQ(health.size(), 3U);
  EXPECT_EQ(health[0].agent_id, "claude-code");
  EXPECT_EQ(health[2].agent_id, "vovoreroder");
  EXPECT_EQ(agent_sync_health_json({health[0]}),
            R"([{"agent_id":"claude-code","last_sync_at":null,"last_sync_epoch_ms":1,)"
            R"("files_tracked":0,"turns_total":0,"healthy":true,"last_error":null}])");
}

TEST(ChatSyncState, StoredFormAndDecoderTexts) {
  ChatSyncState state;
  state.parser_version = 2;
  state.files["/a"] = ChatFileWatermark{5, 9};
  state.agents["x"] = AgentSyncHealth{"x", "T", 7, 1, 2, true, std::nullopt};
  const auto text = json::write_compact(chat_sync_state_to_json(state));
  EXPECT_EQ(text,
            R"({"parser_version":2,"files":{"/a":{"last_modified_ms":5,"last_byte_offset":9}},)"
            R"("agents":{"x":{"agent_id":"x","last_sync_at":"T","last_sync_epoch_ms":7,)"
            R"("files_tracked":1,"turns_total":2,"healthy":true,"last_error":null}}})");
  EXPECT_EQ(parse_chat_sync_state(text), state);

  const std::pair<const char*, const char*> refused[] = {
      {"[]", "invalid type: sequence, expected struct ChatSyncState"},
      {R"({"parser_version":null})", "invalid type: null, expected u32"},
      {R"({"files":[]})", "invalid type: sequence, expected a map"},
      {R"({"files":{"/a":[5,9]}})", "invalid type: sequence, expected struct ChatFileWatermark"},
      {R"({"files":{"/a":{"last_modified_ms":5,"last_byte_offset":-1}}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"files":{"/a":{"last_modified_ms":5.5,"last_byte_offset":1}}})",
       "invalid type: floating point `5.5`, expected i64"},
      {R"({"agents":{"x":{"agent_id":"x","last_sync_epoch_ms":1,"files_tracked":1.5,)"
       R"("turns_total":0,"healthy":true}}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"agents":{"x":{"agent_id":"x","last_sync_epoch_ms":1}}})",
       "missing field `files_tracked`"},
  };
  for (const auto& [stored, error] : refused) {
    auto parsed = parse_chat_sync_state(stored);
    ASSERT_FALSE(parsed) << stored;
    EXPECT_EQ(parsed.error().message(), std::string("JSON serialization error: ") + error);
  }
}

}  // namespace
}  // namespace zorv::importers
