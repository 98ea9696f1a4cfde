/*
 * Tests telemetry events from creation to storage: their JSON form, the append-only log and the
 * in-process broadcast. Recording picks the home log or an isolated project's own log, removes
 * secrets, rotates a full file, appends one line and then publishes the event. Most log tests
 * therefore compare the file with what a subscriber receives, and they subscribe first because a
 * receiver gets only later events. Several tests bring in threads, a forked process or changed
 * paths to show that lines stay whole and land in the right file.
 */
#include "telemetry/telemetry_event.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "telemetry/broadcast.hpp"
#include "telemetry_test_support.hpp"

namespace zorv::telemetry {
namespace {

namespace fs = std::filesystem;
using test::read_lines;
using test::read_text;
using test::TempDir;

// Lower-case hex with the version digit 4 in the third group and 8, 9, a or b at the start of the
// fourth, which marks the variant.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// Receives everything pending without waiting.
std::vector<TelemetryEvent> drain(TelemetryReceiver& rx) {
  std::vector<TelemetryEvent> out;
  for (;;) {
    auto r = rx.try_recv();
    if (auto* e = std::get_if<TelemetryEvent>(&r)) {
      // A Lagged result only reports lost events, so the loop goes on after it. Any other result
      // that is not an event ends the drain.
      out.push_back(std::move(*e));
    } else if (!std::holds_alternative<Lagged>(r)) {
      return out;
    }
  }
}

// The ids of lines that must each be one whole event, none torn by a writer beside it.
void collect_event_ids(const std::vector<std::string>& lines, std::set<std::string>& ids) {
  // A failed ASSERT leaves only this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
  // Repeated ids collapse in the set, and callers compare its size with the number of lines to
  // find duplicates.
  for (const auto& line : lines) {
    auto e = parse_telemetry_event(line);
    ASSERT_TRUE(e) << "torn line: " << line.substr(0, 80);
    ids.insert(e->event_id);
  }
}

TEST(TelemetryEvent, NewEventHasFreshIdTimestampAndDefaults) {
  const auto e = new_telemetry_event(" ctx_retrieve ", "claude-code", "ok");
  EXPECT_TRUE(std::regex_match(e.event_id, kUuidV4)) << e.event_id;
  EXPECT_TRUE(std::regex_match(e.timestamp,
                               std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z$)")));
  // The type is kept as given, with its spaces.
  EXPECT_EQ(e.event_type, " ctx_retrieve ");
  EXPECT_FALSE(e.project_id || e.branch || e.transport || e.chat_title || e.query_preview);
  // Detail starts as an empty object, not as null.
  EXPECT_EQ(e.detail, nlohmann::json::object());
  EXPECT_NE(new_telemetry_event("a", "b", "c").event_id, e.event_id);
}

// Pins the exact text of a line. Unset optional fields are written as null and not left out, so
// the set of keys is the same whatever the event holds.
TEST(TelemetryEvent, EncodesAllKeysInFieldOrder) {
  TelemetryEvent e;
  e.event_id = "id-1";
  e.timestamp = "2025-01-02T03:04:05Z";
  e.event_type = "ctx_retrieve";
  e.agent_id = "codex";
  e.transport = "https";
  // The largest unsigned 64-bit value. It must keep its digits: going through a double would turn
  // it into 18446744073709551616.
  e.tokens_saved = 18446744073709551615ull;
  e.status = "ok";
  // Given as zeta, alpha but written as alpha, zeta: the keys inside detail are sorted, while the
  // event's own fields keep their fixed order.
  e.detail = {{"zeta", 1}, {"alpha", "x"}};
  EXPECT_EQ(*encode_telemetry_event(e),
            R"({"event_id":"id-1","timestamp":"2025-01-02T03:04:05Z","event_type":"ctx_retrieve",)"
            R"("agent_id":"codex","project_id":null,"branch":null,"transport":"https",)"
            R"("chat_title":null,"query_preview":null,"duration_ms":0,"tokens_in":0,)"
            R"("tokens_out":0,"tokens_saved":18446744073709551615,"status":"ok",)"
            R"("detail":{"alpha":"x","zeta":1}})");
  auto back = parse_telemetry_event(*encode_telemetry_event(e));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, e);
}

TEST(TelemetryEvent, ParseRules) {
  // Holds the required fields except detail, which the cases add, leave out or set to null. Detail
  // must be present, but null is accepted. Unknown keys and trailing white space are fine, while a
  // repeated key or other text after the object is an error.
  const std::string base =
      R"("timestamp":"t","event_type":"x","agent_id":"a","duration_ms":1,"tokens_in":2,)"
      R"("tokens_out":3,"tokens_saved":4,"status":"ok")";
  struct Case {
    std::string line;
    std::string error;  // empty: decodes
  };
  const Case cases[] = {
      {"{\"event_id\":\"e\"," + base + ",\"detail\":{},\"extra\":[1]}", ""},
      {"{\"event_id\":\"e\"," + base + ",\"detail\":null}  \n", ""},
      {"{\"event_id\":\"e\"," + base + "}", "missing field `detail`"},
      {"{\"event_id\":\"e\",\"event_id\":\"f\"," + base + ",\"detail\":{}}",
       "duplicate field `event_id`"},
      {"{\"event_id\":\"e\"," + base + ",\"detail\":{}} x", "parse error"},
  };
  for (const auto& c : cases) {
    auto r = parse_telemetry_event(c.line);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(r) << c.line << " -> " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.line;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
}

TEST(TelemetryEvent, ParseFieldValues) {
  // Leaves out event_id and tokens_in. The first shows that a missing id is filled in, and the
  // second is supplied by the caller through `extra`.
  auto body = [](const std::string& extra) {
    return R"({"timestamp":"t","event_type":"x","agent_id":"a","duration_ms":1,)"
           R"("tokens_out":3,"tokens_saved":4,"status":"ok","detail":[1],)" +
           extra + "}";
  };
  auto no_id = parse_telemetry_event(body(R"("tokens_in":2,"project_id":null)"));
  ASSERT_TRUE(no_id) << no_id.error().message();
  EXPECT_TRUE(std::regex_match(no_id->event_id, kUuidV4));
  EXPECT_FALSE(no_id->project_id);
  EXPECT_EQ(no_id->detail, nlohmann::json::array({1}));

  // Counts must be plain unsigned integers: no sign, fraction, exponent or quotes. The last value
  // is 2^64, one more than 64 bits can hold.
  for (const char* bad : {"-1", "1.0", "1e2", "\"2\"", "18446744073709551616"}) {
    EXPECT_FALSE(parse_telemetry_event(body(std::string("\"tokens_in\":") + bad))) << bad;
  }
  // An optional field may be null or absent, but a value of another type is still an error.
  EXPECT_FALSE(parse_telemetry_event(body(R"("tokens_in":2,"branch":5)")));
}

TEST(TelemetryEvent, ParseArrayForm) {
  // Values are matched by position, in the same order as the keys of the object form: "https" is
  // the seventh, transport, and 4 the thirteenth, tokens_saved.
  const std::string fifteen = R"(["e","t","x","a",null,null,"https",null,null,1,2,3,4,"ok",{}])";
  auto e = parse_telemetry_event(fifteen);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->transport, "https");
  EXPECT_EQ(e->tokens_saved, 4u);
  // Three values are too few. The message names the expected 15, so adding a field to the event
  // changes this test too.
  auto short_form = parse_telemetry_event(R"(["e","t","x"])");
  ASSERT_FALSE(short_form);
  EXPECT_NE(short_form.error().message().find("struct TelemetryEvent with 15 elements"),
            std::string::npos);
}

TEST(TelemetryEvent, NormalisationReplacesBlankIdsAndKeepsPaddedOnes) {
  // An id that is empty or only white space would make unrelated events look like duplicates of
  // each other, so it is replaced by a fresh one.
  for (const char* blank : {"", "   ", "\t\n"}) {
    TelemetryEvent e = new_telemetry_event("x", "a", "ok");
    e.event_id = blank;
    normalize_telemetry_event(e);
    EXPECT_TRUE(std::regex_match(e.event_id, kUuidV4)) << e.event_id;
  }
  TelemetryEvent e = new_telemetry_event("x", "a", "ok");
  // White space around a real id is not trimmed: the id is kept byte for byte.
  e.event_id = "  keep-me  ";
  normalize_telemetry_event(e);
  EXPECT_EQ(e.event_id, "  keep-me  ");
}

TEST(TelemetryLog, FirstRecordingCreatesHomeAndWritesOneLinePerEvent) {
  TempDir tmp;
  // Neither `deep` nor `home` exists yet, so the first recording has to create both.
  const core::HomeLayout home(tmp.path() / "deep" / "home");
  // Subscribed before recording, or the two events would be missed.
  auto rx = subscribe_telemetry();
  auto e = new_telemetry_event("ctx_retrieve", "claude-code", "ok");
  e.transport = "https";
  ASSERT_TRUE(record_telemetry_event(home, std::nullopt, e));
  ASSERT_TRUE(record_telemetry_event(home, std::nullopt, new_telemetry_event("b", "c", "d")));

  const auto lines = read_lines(home.home_telemetry_path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(read_text(home.home_telemetry_path()).ends_with("}\n"));
  auto first = parse_telemetry_event(lines[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->event_type, "ctx_retrieve");
  EXPECT_EQ(first->agent_id, "claude-code");
  EXPECT_EQ(first->transport, "https");
  const auto got = drain(rx);
  ASSERT_EQ(got.size(), 2u);
  // The file and the broadcast carry the same id, which lets a reader of both recognise one event.
  EXPECT_EQ(got[0].event_id, first->event_id);
}

TEST(TelemetryLog, IsolatedProjectKeepsItsEventsToItself) {
  TempDir tmp;
  const core::HomeLayout home(tmp.path() / "home");
  const fs::path isolated = tmp.path() / "secret-project";
  const fs::path plain = tmp.path() / "plain-project";
  // The marker is a folder here and a regular file in later tests: both isolate the project.
  fs::create_directories(isolated / ".zorv" / "isolated");
  fs::create_directories(plain);
  auto rx = subscribe_telemetry();

  ASSERT_TRUE(record_telemetry_event(home, isolated, new_telemetry_event("x", "a", "ok")));
  EXPECT_EQ(read_lines(isolated / ".zorv" / "telemetry.jsonl").size(), 1u);
  EXPECT_FALSE(fs::exists(home.home_telemetry_path()));
  // An isolated event is not broadcast either, so in-process subscribers do not see it.
  EXPECT_TRUE(drain(rx).empty());

  ASSERT_TRUE(record_telemetry_event(home, plain, new_telemetry_event("x", "a", "ok")));
  ASSERT_TRUE(record_telemetry_event(home, std::nullopt, new_telemetry_event("x", "a", "ok")));
  // The plain project's event and the one without a project both go to the home log, which makes
  // two lines.
  EXPECT_EQ(read_lines(home.home_telemetry_path()).size(), 2u);
  // Recording for a plain project must not create a `.zorv` folder in it.
  EXPECT_FALSE(fs::exists(plain / ".zorv"));
  EXPECT_EQ(drain(rx).size(), 2u);
}

TEST(TelemetryLog, DanglingIsolationLinkStillIsolates) {
  // Storage counts a link at `.zorv/isolated` whether or not its target exists; telemetry
  // must agree, or an isolated project's events would reach the home log.
  TempDir tmp;
  const core::HomeLayout home(tmp.path() / "home");
  const fs::path project = tmp.path() / "project";
  fs::create_directories(project / ".zorv");
  // A check that follows links, such as fs::exists, would report this marker as absent because its
  // target does not exist.
  fs::create_symlink(tmp.path() / "nowhere", project / ".zorv" / "isolated");

  ASSERT_TRUE(record_telemetry_event(home, project, new_telemetry_event("x", "a", "ok")));
  EXPECT_EQ(read_lines(project / ".zorv" / "telemetry.jsonl").size(), 1u);
  EXPECT_FALSE(fs::exists(home.home_telemetry_path()));
}

// The rotation of an isolated project's log happens in the project's folder too.
TEST(TelemetryLog, AnIsolatedProjectsFullLogRotatesInItsOwnFolder) {
  TempDir tmp;
  const core::HomeLayout home(tmp.path() / "home");
  const fs::path folder = tmp.path() / "project" / ".zorv";
  fs::create_directories(folder);
  ASSERT_TRUE(util::write_file_atomic(folder / "isolated", "nda=true\n"));
  // Exactly the limit in size: reaching it is enough for a rotation, it need not be passed.
  const std::string full(kTelemetryRotateBytes, '\n');
  ASSERT_TRUE(util::write_file_atomic(folder / "telemetry.jsonl", full));
  ASSERT_TRUE(
      record_telemetry_event(home, folder.parent_path(), new_telemetry_event("x", "a", "ok")));
  // The full file moves over unchanged, and the new event becomes the only line of the new log.
  EXPECT_EQ(read_text(folder / "telemetry.jsonl.1"), full);
  EXPECT_EQ(read_lines(folder / "telemetry.jsonl").size(), 1u);
}

// An isolated project's line goes only into the project's own `.zorv` as a real folder: a
// link there (even to a folder of the project) or at the log itself is refused, and nothing
// is written anywhere, the home log included.
TEST(TelemetryLog, AnIsolatedProjectsLinksAreNeverWrittenThrough) {
  // Each case lays out its links through `plant` in a fresh project, so no case sees the files of
  // another.
  struct Case {
    const char* name;
    void (*plant)(const fs::path& project, const fs::path& aside);
    const char* aside_file;  // what must stay absent (or unchanged) below `aside`
  };
  const Case cases[] = {
      {"folder linked inside the project",
       [](const fs::path& project, const fs::path&) {
         // The link stays inside the project, so checking only that the target lies in the project
         // would let it through. A line written through it would appear as `sub/telemetry.jsonl`.
         fs::create_directories(project / "sub");
         (void)util::write_file_atomic(project / "sub" / "isolated", "nda=true\n");
         fs::create_directory_symlink(project / "sub", project / ".zorv");
       },
       nullptr},
      {"folder linked out of the project",
       [](const fs::path& project, const fs::path& aside) {
         (void)util::write_file_atomic(aside / "isolated", "nda=true\n");
         // Here the whole folder, marker included, lies outside. The project still counts as
         // isolated, so the recording has to fail and must not fall back to the home log.
         fs::create_directory_symlink(aside, project / ".zorv");
       },
       "telemetry.jsonl"},
      {"log linked out of the project",
       [](const fs::path& project, const fs::path& aside) {
         fs::create_directories(project / ".zorv");
         (void)util::write_file_atomic(project / ".zorv" / "isolated", "nda=true\n");
         (void)util::write_file_atomic(aside / "kept.jsonl", "");
         // Only the log itself is a link, in a real `.zorv` folder. Its target exists and is
         // empty, so a line written through it would show as content.
         fs::create_symlink(aside / "kept.jsonl", project / ".zorv" / "telemetry.jsonl");
       },
       "kept.jsonl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const core::HomeLayout home(tmp.path() / "home");
    const fs::path project = tmp.path() / "project";
    const fs::path aside = tmp.path() / "aside";
    fs::create_directories(project);
    fs::create_directories(aside);
    c.plant(project, aside);
    EXPECT_FALSE(record_telemetry_event(home, project, new_telemetry_event("x", "a", "ok")));
    EXPECT_FALSE(fs::exists(project / "sub" / "telemetry.jsonl"));
    // Two outcomes pass: the file is absent, as `telemetry.jsonl` should be, or it is still empty,
    // as `kept.jsonl` was planted.
    if (c.aside_file != nullptr && fs::exists(aside / c.aside_file)) {
      EXPECT_EQ(read_text(aside / c.aside_file), "");
    }
    EXPECT_FALSE(fs::exists(home.home_telemetry_path()));
  }
}

// The project's `.zorv` is swapped for a link out of the project and back while events are
// recorded: whatever each recording finds, no line ever lands outside.
TEST(TelemetryLog, AFolderSwappedForALinkMidWayNeverTakesTheLineOut) {
  TempDir tmp;
  const core::HomeLayout home(tmp.path() / "home");
  const fs::path project = tmp.path() / "project";
  const fs::path aside = tmp.path() / "aside";
  fs::create_directories(project / ".zorv");
  (void)util::write_file_atomic(project / ".zorv" / "isolated", "nda=true\n");
  fs::create_directories(aside);
  (void)util::write_file_atomic(aside / "isolated", "nda=true\n");

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path folder = project / ".zorv";
    const fs::path parked = project / ".zorv-parked";
    // The overloads taking an error code do not throw. An exception leaving this thread would end
    // the whole test program.
    std::error_code ec;
    // One round parks the real folder, puts the link in its place, removes the link and moves the
    // folder back. fs::remove deletes the link itself and not what it points to, so `aside` stays
    // intact.
    while (!stop) {
      fs::rename(folder, parked, ec);
      fs::create_directory_symlink(aside, folder, ec);
      fs::remove(folder, ec);
      fs::rename(parked, folder, ec);
    }
  });
  int written = 0;
  for (int i = 0; i < 3000; ++i) {
    // A recording may fail when it meets the link or no folder at all, so results are counted and
    // not required.
    if (record_telemetry_event(home, project, new_telemetry_event("x", "a", "ok"))) ++written;
  }
  // Set before the join, since the swapper loops until it sees the flag.
  stop = true;
  swapper.join();
  EXPECT_FALSE(fs::exists(aside / "telemetry.jsonl"));
  // At least one recording must have succeeded, or the check on `aside` would pass without a line
  // ever having been written.
  EXPECT_GT(written, 0);
}

// A broadcast that reaches nobody is not a failure of the recording.
TEST(TelemetryLog, RecordingWithoutSubscriberSucceeds) {
  TempDir tmp;
  const core::HomeLayout home(tmp.path());
  EXPECT_TRUE(record_telemetry_event(home, std::nullopt, new_telemetry_event("x", "a", "ok")));
}

TEST(TelemetryLog, UnwritableLogIsAnErrorAndNothingIsPublished) {
  TempDir tmp;
  const core::HomeLayout home(tmp.path());
  fs::create_directories(home.home_telemetry_path());  // a folder where the file should be
  auto rx = subscribe_telemetry();
  auto r = record_telemetry_event(home, std::nullopt, new_telemetry_event("x", "a", "ok"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
  // Publishing comes after the write, so subscribers never hear of an event that the log does not
  // hold.
  EXPECT_TRUE(drain(rx).empty());
}

// Threads of this process and a second process append to the same log at once.
TEST(TelemetryLog, ConcurrentWritersLeaveOnlyWholeLines) {
  TempDir tmp;
  const core::HomeLayout home(tmp.path());
  constexpr int kThreads = 8;
  constexpr int kPerThread = 150;
  const std::string padding(600, 'p');  // long lines make torn writes likely if they could occur

  auto write_batch = [&](const std::string& writer) {
    for (int i = 0; i < kPerThread; ++i) {
      auto e = new_telemetry_event("ctx_retrieve", writer, "ok");
      e.query_preview = padding;
      // The sequence number goes into detail, so the lines of a batch differ in more than their
      // id.
      e.detail = {{"seq", i}};
      (void)record_telemetry_event(home, std::nullopt, std::move(e));
    }
  };

  // Forked before this test starts its own threads, because fork copies only the calling thread.
  // Parent and child then each run 8 writers.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child makes no test assertions and leaves with _exit, so it never goes on to run the
    // remaining tests.
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back(write_batch, "child-" + std::to_string(t));
    for (auto& th : threads) th.join();
    ::_exit(0);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back(write_batch, "parent-" + std::to_string(t));
  for (auto& th : threads) th.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::string text = read_text(home.home_telemetry_path());
  ASSERT_TRUE(text.ends_with('\n'));
  const auto lines = read_lines(home.home_telemetry_path());
  // 2 processes times 8 threads times 150 events make 2,400 lines. A lost line lowers the count,
  // and a line torn in two raises it.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * kThreads * kPerThread));
  std::set<std::string> ids;
  ASSERT_NO_FATAL_FAILURE(collect_event_ids(lines, ids));
  // Ids must also differ between the processes: random state copied by the fork must not give
  // parent and child the same ones.
  EXPECT_EQ(ids.size(), lines.size());
}

// A full log is rotated once, by one writer, before the next line; every line survives.
TEST(TelemetryLog, FullLogIsRotatedOnceKeepingOnePreviousFile) {
  TempDir tmp;
  const core::HomeLayout home(tmp.path());
  const auto log = home.home_telemetry_path();
  const auto previous = rotated_log_path(log);
  EXPECT_EQ(previous.filename(), "telemetry.jsonl.1");
  // Only one previous file is kept, so this older content must be gone after the rotation.
  ASSERT_TRUE(util::write_file_atomic(previous, "an older rotation\n"));
  std::string filler;
  // A filler line is 1,014 bytes long, line feed included, so the loop below ends at the limit or
  // less than one line above it.
  const std::string line = "{\"filler\":\"" + std::string(1000, 'f') + "\"}\n";
  while (filler.size() < kTelemetryRotateBytes) filler += line;
  ASSERT_TRUE(util::write_file_atomic(log, filler));

  constexpr int kThreads = 8;
  constexpr int kPerThread = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        (void)record_telemetry_event(home, std::nullopt, new_telemetry_event("a", "codex", "ok"));
      }
    });
  }
  for (auto& th : threads) th.join();
  // The previous file equals the filler exactly. A second rotation by another thread would have
  // replaced it with the few new lines.
  EXPECT_EQ(read_text(previous), filler);
  const auto lines = read_lines(log);
  // All 8 times 20 = 160 events are in the new log, so no writer appended to the old file after it
  // had moved.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (const auto& l : lines) EXPECT_TRUE(parse_telemetry_event(l).has_value()) << l;

  // Below the limit nothing moves.
  ASSERT_TRUE(record_telemetry_event(home, std::nullopt, new_telemetry_event("b", "codex", "ok")));
  EXPECT_EQ(read_text(previous), filler);
  EXPECT_EQ(read_lines(log).size(), lines.size() + 1);
}

// The log stays open between lines; whatever another process does to the file meanwhile, the
// next line goes to the file the path names then.
TEST(TelemetryLog, EachLineGoesToTheFileThePathNamesNow) {
  // The log is recorded to once, `meanwhile` changes the path, then a second event is recorded.
  // `kept_before` and `written` describe what that second recording must find and do.
  struct Case {
    const char* name;
    std::function<void(const core::HomeLayout&)> meanwhile;
    std::string kept_before;  // what the path's file holds ahead of the new line
    bool written = true;
  };
  const std::string replaced = "{\"replaced\":true}\n";
  const std::vector<Case> cases = {
      {"rotated by another writer",
       [](const core::HomeLayout& h) {
         // A rename does not disturb a file that is already open: a writer that trusted its open
         // file would add the next line to the rotated one.
         fs::rename(h.home_telemetry_path(), rotated_log_path(h.home_telemetry_path()));
       },
       ""},
      {"removed", [](const core::HomeLayout& h) { fs::remove(h.home_telemetry_path()); }, ""},
      {"replaced by a new file",
       [&](const core::HomeLayout& h) {
         ASSERT_TRUE(util::write_file_atomic(h.home_telemetry_path(), replaced));
       },
       replaced},
      {"emptied in place",
       [](const core::HomeLayout& h) {
         // The path still names a file, now empty. The new line has to start at its beginning,
         // without a gap where the old content was.
         ASSERT_TRUE(util::write_file_in_place(h.home_telemetry_path(), ""));
       },
       ""},
      {"home removed", [](const core::HomeLayout& h) { fs::remove_all(h.root()); }, ""},
      {"a folder put in its place",
       [](const core::HomeLayout& h) {
         // A folder cannot be opened for appending, so this is the one case in which the recording
         // must fail.
         fs::remove(h.home_telemetry_path());
         fs::create_directory(h.home_telemetry_path());
       },
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const core::HomeLayout home(tmp.path() / "home");
    // Gets the log opened by this process before the path is changed.
    ASSERT_TRUE(
        record_telemetry_event(home, std::nullopt, new_telemetry_event("a", "codex", "ok")));
    const std::string first = read_text(home.home_telemetry_path());
    c.meanwhile(home);
    // Subscribed after the first event, so anything received can only come from the second.
    auto rx = subscribe_telemetry();
    auto second = new_telemetry_event("b", "codex", "ok");
    const auto recorded = record_telemetry_event(home, std::nullopt, second);
    ASSERT_EQ(recorded.has_value(), c.written);
    if (!c.written) {
      EXPECT_TRUE(drain(rx).empty());
      continue;
    }
    // Compares the whole file and not just its end, so a lost, doubled or misplaced line shows.
    EXPECT_EQ(read_text(home.home_telemetry_path()),
              c.kept_before + *encode_telemetry_event(second) + "\n");
    if (std::string(c.name) == "rotated by another writer") {
      EXPECT_EQ(read_text(rotated_log_path(home.home_telemetry_path())), first);
    }
  }
}

// Another process rotates the log this one holds open, while both append: no line is lost
// or torn, one rotation happens, and the rotated file gains at most the line each writer had
// already aimed at it.
TEST(TelemetryLog, AnotherProcessRotatingTheHeldLogLosesNoLine) {
  TempDir tmp;
  const core::HomeLayout home(tmp.path());
  const auto log = home.home_telemetry_path();
  // Recorded before the fork, so both processes start out with the log already open and have to
  // notice the other's rotation.
  ASSERT_TRUE(record_telemetry_event(home, std::nullopt, new_telemetry_event("a", "codex", "ok")));
  // Other writers have filled it to the limit meanwhile.
  std::string filler;
  const std::string filler_line = "{\"filler\":\"" + std::string(1000, 'f') + "\"}\n";
  while (filler.size() < kTelemetryRotateBytes) filler += filler_line;
  ASSERT_TRUE(util::append_file(log, filler));
  // Taken after filling: the content that the rotated file must still begin with, the first event
  // included.
  const std::string before = read_text(log);

  constexpr int kPerWriter = 1500;
  const std::string padding(600, 'p');
  auto write_lines = [&](const std::string& writer) {
    for (int i = 0; i < kPerWriter; ++i) {
      auto e = new_telemetry_event("ctx_retrieve", writer, "ok");
      // Ids made of writer and number, such as child-17, let the end of the test look up each
      // event by name.
      e.event_id = writer + "-" + std::to_string(i);
      e.query_preview = padding;
      (void)record_telemetry_event(home, std::nullopt, std::move(e));
    }
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    write_lines("child");
    ::_exit(0);
  }
  write_lines("parent");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::string rotated = read_text(rotated_log_path(log));
  // The old content must come first and unchanged. Lines that arrived late may only follow it. A
  // second rotation would have replaced this file and fails here.
  ASSERT_TRUE(rotated.starts_with(before));
  std::vector<std::string> lines = read_lines(log);
  ASSERT_TRUE(read_text(log).ends_with('\n'));
  std::size_t late = 0;  // lines that reached the rotated file after the rotation
  for (const auto& line : read_lines(rotated_log_path(log))) {
    // Filler lines are no events and would fail to parse, so they are left out. The others join
    // the lines of the current log, since an event may be in either file.
    if (line.starts_with("{\"filler\"")) continue;
    lines.push_back(line);
    ++late;
  }
  // A writer that had opened the old file just before the rename may still finish one line there,
  // but must find the new file for its next one.
  EXPECT_LE(late, 1u + 2u);  // the first line, and one aimed by each writer
  std::set<std::string> ids;
  ASSERT_NO_FATAL_FAILURE(collect_event_ids(lines, ids));
  // Equal sizes mean that no event was written to both files, and the loop below shows that none
  // is missing.
  EXPECT_EQ(ids.size(), lines.size());
  for (const char* writer : {"parent", "child"}) {
    for (int i = 0; i < kPerWriter; ++i) {
      ASSERT_TRUE(ids.contains(std::string(writer) + "-" + std::to_string(i))) << writer << i;
    }
  }
}

TEST(TelemetryBroadcast, SlowSubscriberLosesOldestAndIsToldHowMany) {
  // Room for 4 events. Seven are sent, e0 to e6, before the subscriber reads, so the oldest 3 are
  // gone.
  TelemetryBroadcast channel(4);
  auto slow = channel.subscribe();
  EXPECT_EQ(channel.publish(new_telemetry_event("e0", "a", "ok")), 1u);
  for (int i = 1; i < 7; ++i)
    channel.publish(new_telemetry_event("e" + std::to_string(i), "a", "ok"));
  // The loss is reported first, as one result with the count 3. The events still held follow in
  // order, from e3.
  auto first = slow.try_recv();
  ASSERT_TRUE(std::holds_alternative<Lagged>(first));
  EXPECT_EQ(std::get<Lagged>(first).missed, 3u);
  std::vector<std::string> types;
  for (auto r = slow.try_recv(); std::holds_alternative<TelemetryEvent>(r); r = slow.try_recv()) {
    types.push_back(std::get<TelemetryEvent>(r).event_type);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"e3", "e4", "e5", "e6"}));
}

TEST(TelemetryBroadcast, SubscribersSeeOnlyLaterEventsAndNoSubscriberDrops) {
  TelemetryBroadcast channel;
  // With no subscriber the event is dropped and not kept for whoever subscribes next.
  EXPECT_EQ(channel.publish(new_telemetry_event("dropped", "a", "ok")), 0u);
  auto a = channel.subscribe();
  channel.publish(new_telemetry_event("one", "a", "ok"));
  auto b = channel.subscribe();
  channel.publish(new_telemetry_event("two", "a", "ok"));
  // std::get throws if the result is anything but an event, so these lines also check that nothing
  // was lost. Receiver b joined after "one" and starts at "two".
  EXPECT_EQ(std::get<TelemetryEvent>(a.try_recv()).event_type, "one");
  EXPECT_EQ(std::get<TelemetryEvent>(a.try_recv()).event_type, "two");
  EXPECT_EQ(std::get<TelemetryEvent>(b.try_recv()).event_type, "two");
  EXPECT_TRUE(std::holds_alternative<Empty>(b.try_recv()));
}

}  // namespace
}  // namespace zorv::telemetry

#include "secret_samples.hpp"

namespace zorv::telemetry {
namespace {

TEST(TelemetryLog, SecretsNeverReachTheFileOrTheBroadcast) {
  test::TempDir tmp;
  const core::HomeLayout home(tmp.path());
  auto rx = subscribe_telemetry();
  for (const auto& sample : test_samples::kSecretSamples) {
    auto e = new_telemetry_event("ctx_retrieve", "codex", "ok");
    // The same secret goes into three text fields and into a value inside detail, so cleaning only
    // one of them would not be enough.
    e.chat_title = std::string(sample.text);
    e.query_preview = std::string(sample.text);
    e.branch = std::string(sample.text);
    // "plain-value" does not look like a secret. Only its key gives it away, in mixed case, and
    // the value must still be kept out of the file.
    e.detail = {{"note", std::string(sample.text)}, {"API_Key", "plain-value"}};
    ASSERT_TRUE(record_telemetry_event(home, std::nullopt, std::move(e)));
  }
  for (const auto& sample : test_samples::kPiiSamples) {
    auto e = new_telemetry_event("ctx_retrieve", "codex", "ok");
    e.query_preview = std::string(sample.text);
    ASSERT_TRUE(record_telemetry_event(home, std::nullopt, std::move(e)));
  }
  const std::string file = test::read_text(home.home_telemetry_path());
  // The broadcast events are encoded again, so one text search covers all their fields.
  std::string published;
  for (const auto& e : drain(rx)) published += *encode_telemetry_event(e);
  for (const auto& sample : test_samples::kSecretSamples) {
    EXPECT_EQ(file.find(sample.secret), std::string::npos) << sample.kind;
    EXPECT_EQ(published.find(sample.secret), std::string::npos) << sample.kind;
  }
  // The personal-data samples went in through the query preview alone and are looked for in the
  // file.
  for (const auto& sample : test_samples::kPiiSamples) {
    EXPECT_EQ(file.find(sample.secret), std::string::npos) << sample.kind;
  }
  EXPECT_EQ(file.find("plain-value"), std::string::npos);
}

// What the context-retrieval handler records for one call.
TEST(TelemetryLog, ContextRetrievalCallIsOneLineWithAgentAndTransport) {
  test::TempDir tmp;
  const core::HomeLayout home(tmp.path());
  auto e = new_telemetry_event("ctx_retrieve", "claude-code", "ok");
  e.transport = "https";
  e.query_preview = "fix the login timeout";
  e.duration_ms = 42;
  ASSERT_TRUE(record_telemetry_event(home, std::nullopt, std::move(e)));
  // Read back from the file, so these values have passed through cleaning and encoding: an
  // ordinary query must not cost the event its other fields.
  const auto lines = test::read_lines(home.home_telemetry_path());
  ASSERT_EQ(lines.size(), 1u);
  const auto back = parse_telemetry_event(lines[0]);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->event_type, "ctx_retrieve");
  EXPECT_EQ(back->agent_id, "claude-code");
  EXPECT_EQ(back->transport, "https");
  EXPECT_EQ(back->duration_ms, 42u);
}

}  // namespace
}  // namespace zorv::telemetry
