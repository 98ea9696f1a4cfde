/*
 * Checks the path a command takes from its name to its reply: the lookup in the table, the
 * decoding of its arguments, the dispatcher and the bodies. The table and argument tests call
 * find_command, route.check and parse_command_args directly, with no state and no body run. The
 * dispatcher test sets bodies by hand and runs each job on its own thread, so its replies are
 * collected under a lock. The last test registers the table's bodies against a home on disk and
 * runs jobs inline, so a reply is there when the call returns. Many expectations hold error texts,
 * so rewording a message breaks them.
 */
#include "commands/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "desktop_state.hpp"
#include "storage/shared_db.hpp"
#include "temp_dir.hpp"
#include "wired_home.hpp"

namespace zorv::desktop {
namespace {

// Meant for literals known to be valid JSON: the result is dereferenced without a check.
json::Value parse(std::string_view text) {
  return *json::parse(text);
}

TEST(CommandTable, HoldsEveryNameOnceSortedAndRoutedWithinTheNameLimits) {
  const auto& table = command_table();
  ASSERT_FALSE(table.empty());
  // Sorted order still allows equal neighbours, so the set below is what rules out a name that
  // appears twice.
  EXPECT_TRUE(std::ranges::is_sorted(table, {}, &CommandSpec::name));
  std::set<std::string_view> names;
  for (const auto& c : table) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_GE(c.name.size(), kMinCommandNameLen);
    EXPECT_LE(c.name.size(), kMaxCommandNameLen);
    EXPECT_NE(c.route.run, nullptr) << c.name;
    EXPECT_NE(c.route.check, nullptr) << c.name;
    // Compares addresses: the lookup must return the table's own entry, not an equal copy.
    EXPECT_EQ(find_command(c.name), &c);
  }
}

// The listed arguments are the ones the decoding reads: a call without arguments is refused for
// the first required one and accepted when none is required, every kind has its name, and the
// listing holds the table, row for row.
TEST(CommandTable, ListsTheArgumentsItsDecodingReads) {
  const json::Value listed = command_list_json();
  const auto& table = command_table();
  ASSERT_EQ(listed.size(), table.size());
  std::map<std::string, json::Value> by_name;
  std::size_t with_args = 0;
  // One index walks both lists, so the listing must follow the table's order as well as hold the
  // same commands.
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& spec = table[i];
    EXPECT_EQ(listed[i]["name"], spec.name);
    by_name[std::string(spec.name)] = listed[i]["args"];
    const auto args = spec.route.args();
    EXPECT_EQ(listed[i]["args"].size(), args.size()) << spec.name;
    // The first in declaration order, which is also the one that decoding must report when several
    // are missing.
    const auto first_required = std::ranges::find_if(args, &CommandArg::required);
    // An empty object leaves every argument out, so this one call shows whether the command needs
    // any.
    const auto checked = spec.route.check(spec.name, json::Value::object());
    if (first_required == args.end()) {
      EXPECT_TRUE(checked) << spec.name << ": " << checked.error();
    } else {
      // A check that wrongly succeeds becomes an empty string here, so it shows up as a mismatch
      // and error() is never read from a success.
      EXPECT_EQ(checked ? std::string() : checked.error(),
                missing_key_error(spec.name, first_required->key));
    }
    // Keys need to be unique only within one command, so the set starts afresh for each.
    std::set<std::string_view> keys;
    for (const auto& arg : args) EXPECT_TRUE(keys.insert(arg.key).second) << spec.name;
    with_args += args.empty() ? 0 : 1;
  }
  // Guards the loop above: if no command listed an argument, its checks on keys would pass without
  // testing anything.
  EXPECT_GT(with_args, 0u);
  // A command without arguments is listed with an empty array, not with null or a missing member.
  EXPECT_EQ(by_name["get_ui_prefs"], json::Value::array());
  EXPECT_EQ(by_name["run_onboarding"], parse(R"([
      {"key":"fresh","kind":"flag","required":true},
      {"key":"sources","kind":"choice_list","required":true},
      {"key":"paths","kind":"text_list","required":true}])"));
  EXPECT_EQ(by_name["resolve_memory_card"], parse(R"([
      {"key":"index","kind":"number","required":true},
      {"key":"decision","kind":"choice","required":true},
      {"key":"projectRoot","kind":"text","required":false}])"));
  EXPECT_EQ(
      by_name["upsert_custom_agent_cmd"],
      parse(R"([{"key":"entry","kind":"record","required":true,"record":"CustomAgentConfig"}])"));
  EXPECT_EQ(by_name["ui_bridge_reply"],
            parse(R"([{"key":"response","kind":"record","required":true,"record":""}])"));
}

TEST(CommandTable, NamesMatchExactly) {
  EXPECT_NE(find_command("set_theme"), nullptr);
  // The near misses differ in case, a trailing blank, a missing underscore, a cut end and an added
  // suffix, so a lookup that trims, folds case or matches prefixes would fail here.
  for (const char* near :
       {"Set_theme", "set_theme ", "settheme", "set_them", "set_theme_cmd", ""}) {
    EXPECT_EQ(find_command(near), nullptr) << near;
  }
}

TEST(CommandArgs, DecodesOrRejectsWithTheExactTexts) {
  struct Case {
    const char* command;
    const char* args;
    // Only the start of the message is compared, so a row that ends in a colon and a blank leaves
    // the rest of the text open.
    const char* error;  // nullptr: accepted
  };
  // The number rows probe the edges of each type: 70000 is above the u16 limit of 65535, 300 is
  // above the u8 limit of 255, and -1 cannot be a u64, while snoozeDays takes -3. The same key can
  // also differ between commands: format is required when probing a model's size and optional when
  // starting a download.
  const Case cases[] = {
      {"set_theme", R"({"theme":"dark"})", nullptr},
      {"get_ui_prefs", R"({"x":1,"theme":[],"prefs":"no"})", nullptr},
      {"reload_network", R"({"bindIp":"127.0.0.1","port":70000})",
       "invalid args `port` for command `reload_network`: invalid value: integer `70000`, "
       "expected u16"},
      {"set_resource_limits",
       R"({"cpuUsagePct":300,"ramCacheMb":0,"embedBatchSize":0,"resetAuto":false})",
       "invalid args `cpuUsagePct` for command `set_resource_limits`: invalid value: integer "
       "`300`, expected u8"},
      {"ui_bridge_reply", "{}", "command ui_bridge_reply missing required key response"},
      {"export_bundle", R"({"outputPath":"/tmp/x","passphrase":null})", nullptr},
      {"start_project_scan_cmd", "{}", nullptr},
      {"probe_catalog_model_size_cmd", R"({"modelId":"m"})",
       "command probe_catalog_model_size_cmd missing required key format"},
      {"start_model_download", R"({"modelId":"m"})", nullptr},
      {"set_theme", R"({"theme":null})", "invalid args `theme` for command `set_theme`: "},
      {"apply_or_dismiss_suggestion_cmd", R"({"id":"a","snoozeDays":-3})", nullptr},
      {"list_persisted_memories_cmd", R"({"limit":-1})",
       "invalid args `limit` for command `list_persisted_memories_cmd`: invalid value: integer "
       "`-1`, expected u64"},
      // Every enumeration and the records with a decoder are checked by the frame, so a bad
      // value is an argument error whatever body runs.
      {"resolve_memory_card", R"({"index":1,"decision":"skip"})", nullptr},
      {"resolve_memory_card", R"({"index":1,"decision":"maybe"})",
       "invalid args `decision` for command `resolve_memory_card`: unknown variant `maybe`, "
       "expected one of `this_project`, `everywhere`, `skip`"},
      {"probe_catalog_model_size_cmd", R"({"modelId":"m","format":"zip"})",
       "invalid args `format` for command `probe_catalog_model_size_cmd`: unknown variant `zip`"},
      {"run_onboarding", R"({"fresh":false,"sources":["generic-md-jsonl"],"paths":[]})", nullptr},
      {"run_onboarding", R"({"fresh":false,"sources":["skills","Skills"],"paths":[]})",
       "invalid args `sources` for command `run_onboarding`: unknown variant `Skills`"},
      {"wire_harness_toggle", R"({"target":"generic-mcp","enabled":true})", nullptr},
      {"wire_harness_toggle", R"({"target":"Codex","enabled":true})",
       "invalid args `target` for command `wire_harness_toggle`: unknown variant `Codex`"},
      {"save_ui_session_cmd", R"({"session":{"active_tab":"brain"}})", nullptr},
      {"save_ui_session_cmd", R"({"session":{"log_drawer_open":"yes"}})",
       "invalid args `session` for command `save_ui_session_cmd`: "},
      {"save_memory_scope_config_cmd", R"({"config":{}})", nullptr},
      {"save_memory_scope_config_cmd", R"({"config":{"hardware_pct":700}})",
       "invalid args `config` for command `save_memory_scope_config_cmd`: "
       "invalid value: integer `700`, expected u8"},
      {"upsert_custom_agent_cmd", R"({"entry":[]})",
       "invalid args `entry` for command `upsert_custom_agent_cmd`: "
       "invalid type: sequence, expected struct CustomAgentConfig"},
      {"upsert_custom_agent_cmd", R"({"entry":{"id":5}})",
       "invalid args `entry` for command `upsert_custom_agent_cmd`: "
       "invalid type: integer `5`, expected a string"},
      {"start_model_download", R"({"modelId":"m","format":3})",
       "invalid args `format` for command `start_model_download`: "
       "invalid type: integer `3`, expected a string"},
      // The first failing argument in table order decides.
      {"add_project_folder", R"({"privateLock":"yes"})",
       "command add_project_folder missing required key folderPath"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const CommandSpec* spec = find_command(c.command);
    ASSERT_NE(spec, nullptr);
    // Decoding alone: no body runs, so commands that would scan, download or write files can be
    // tried freely.
    auto decoded = spec->route.check(spec->name, parse(c.args));
    if (c.error == nullptr) {
      // The streamed part is evaluated only when the expectation fails, so error() is not read
      // from a successful result.
      EXPECT_TRUE(decoded.has_value()) << decoded.error();
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_TRUE(decoded.error().starts_with(c.error)) << decoded.error();
    }
  }
}

TEST(CommandArgs, TextThatIsNotAnObjectIsRefused) {
  // Empty text stands for a call without arguments, whereas the text null is refused in the loop
  // below.
  EXPECT_EQ(parse_command_args("set_theme", ""), json::Value::object());
  // When a key is repeated the last value wins.
  EXPECT_EQ(parse_command_args("set_theme", R"({"theme":"dark","theme":"light"})")->at("theme"),
            "light");
  // Broken JSON and valid JSON of another type get the same opening, so a caller sees one kind of
  // error for both.
  for (const char* text : {"{\"theme\":", "not json", "[1]", "5", "null", "\"dark\""}) {
    auto parsed = parse_command_args("set_theme", text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_TRUE(parsed.error().starts_with("invalid args for command `set_theme`: "))
        << parsed.error();
  }
}

TEST(CommandArgs, NullOptionalsCountAsAbsentAndUnknownKeysAreIgnored) {
  // Dereferenced at once, so the name has to be in the table.
  const CommandSpec& spec = *find_command("export_bundle");
  EXPECT_TRUE(
      spec.route.check(spec.name, parse(R"({"outputPath":"/o","passphrase":null,"zzz":1})")));
  // A required argument sent as null is refused, not taken as absent.
  auto refused = spec.route.check(spec.name, parse(R"({"outputPath":null})"));
  // A null gives a type error, not the missing key message that leaving outputPath out would give.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "invalid args `outputPath` for command `export_bundle`: invalid type: null, expected a "
            "string");
}

TEST(CommandDispatcher, RunsBodiesOffTheCallerAndAnswersJsonOrText) {
  // Guards replies, which the worker threads fill while this thread waits on cv.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<bool, std::string>> replies;
  std::vector<std::thread> threads;
  const SpareCore spare;
  DesktopState state(core::HomeLayout("/nonexistent-zorv-home"), Subsystems{},
                     ui_prefs::default_ui_prefs(), spare.handles);
  // One thread for each job, so replies may come in any order. The vector has no lock and relies
  // on jobs being handed over on the calling thread.
  CommandDispatcher dispatcher([&](std::function<void()> job) { threads.emplace_back(job); });
  dispatcher.set_body("list_projects",
                      [](const json::Value&) -> CommandReply { return json::Value::array(); });
  dispatcher.set_body("run_health_check", [](const json::Value&) -> CommandReply {
    return std::unexpected("disk gone");
  });
  // The table's own route: its argument record refuses the port before the body runs.
  dispatcher.set_body("reload_network", bind_command(state, *find_command("reload_network")));
  // Shared by all the calls below; it notifies while holding the lock, and the waiter then counts
  // the replies itself.
  auto reply = [&](bool ok, std::string payload) {
    std::lock_guard lock(m);
    replies.emplace_back(ok, std::move(payload));
    cv.notify_all();
  };
  // True means only that the call was taken on. Failures, refused arguments included, arrive
  // through reply with false as the flag.
  EXPECT_TRUE(dispatcher.invoke_handler("list_projects", json::Value::object(), reply));
  EXPECT_TRUE(dispatcher.invoke_handler("run_health_check", json::Value::object(), reply));
  EXPECT_TRUE(
      dispatcher.invoke_handler("reload_network", parse(R"({"bindIp":"x","port":-1})"), reply));
  // Argument text that does not parse is refused; the body does not run.
  EXPECT_TRUE(dispatcher.invoke_handler_text("list_projects", "{\"a\":", reply));
  // Unknown names, and names whose subsystem is not part of the program, are not handled.
  EXPECT_FALSE(dispatcher.invoke_handler("List_projects", json::Value::object(), reply));
  // set_theme is in the table, but no body was set for it on this dispatcher, so the table alone
  // does not make a name served.
  EXPECT_FALSE(dispatcher.invoke_handler("set_theme", parse(R"({"theme":"dark"})"), reply));
  EXPECT_EQ(command_not_found("set_themes"), "Command set_themes not found");

  std::unique_lock lock(m);
  // Four calls were taken on: two plain bodies, the refused port and the broken text. The two that
  // returned false must not reply.
  cv.wait(lock, [&] { return replies.size() == 4; });
  // Released before the joins, so a worker that still wanted the lock could not hold up its own
  // join.
  lock.unlock();
  // The jobs hold references to the locals above, and a std::thread destroyed while still joinable
  // ends the program.
  for (auto& t : threads) t.join();
  // The order of arrival is not fixed, so the replies are compared by count and not by position.
  std::multiset<std::pair<bool, std::string>> got(replies.begin(), replies.end());
  EXPECT_EQ(got.count({true, "[]"}), 1u);
  // Matched by its opening only, since the details of the parse error follow.
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const auto& r) {
                            return !r.first &&
                                   r.second.starts_with("invalid args for command `list_projects`");
                          }),
            1);
  EXPECT_EQ(got.count({false, "disk gone"}), 1u);
  EXPECT_EQ(got.count({false,
                       "invalid args `port` for command `reload_network`: invalid value: integer "
                       "`-1`, expected u16"}),
            1u);
}

// The bodies the table registers answer through the dispatcher against the state's core
// handle (and the health check's ports); a name outside the table stays unserved.
TEST(CommandBodies, RegisteredFromTheTableAndRunAgainstTheState) {
  // Declared first and so destroyed last: the folder outlives the core and the state that work in
  // it.
  zorv::testing::TempDir dir;
  const core::HomeLayout home(dir.path());
  Subsystems s;
  auto handles = build_test_core(home);
  ASSERT_NE(handles, nullptr);
  wire_home_subsystems(s, home);
  wire_core_subsystems(s, handles);
  // Replaces the wired check with one that fails. It has to come after the wiring and before s is
  // moved into the state.
  s.storage.db_health = []() -> Result<DbHealth> { return fail(CoreError::io("locked")); };
  DesktopState state(home, std::move(s), ui_prefs::default_ui_prefs(), handles);
  // Runs each job on the spot, so replies can be read without a lock as soon as invoke_handler
  // returns.
  CommandDispatcher dispatcher([](std::function<void()> job) { job(); });
  register_commands(dispatcher, state);

  std::vector<std::pair<bool, std::string>> replies;
  auto call = [&](const std::string& name, std::string_view args) {
    // Cleared on each call, so the checks that follow see only the latest command's reply.
    replies.clear();
    const bool served = dispatcher.invoke_handler(
        name, parse(args), [&](bool ok, std::string p) { replies.emplace_back(ok, std::move(p)); });
    return served;
  };
  auto shared = handles->context->db->get_shared_store();
  ASSERT_TRUE(shared);
  // Written straight to the store of the same core that the state was built on, so list_projects
  // has to read these rows back.
  ASSERT_TRUE(storage::register_project(*(*shared)->store, "p1", "/src/one", "One", true));
  ASSERT_TRUE(storage::register_project(*(*shared)->store, "p2", "/src/two", "Two", false));
  ASSERT_TRUE(call("list_projects", "{}"));
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_TRUE(replies[0].first) << replies[0].second;
  const json::Value rows = parse(replies[0].second);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : row.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"project_id", "root_path", "display_name", "isolated",
                                              "registered_at", "updated_at"}));
    // The row is recognised by its id, so the test does not depend on the order of the list: p1
    // must be isolated with root /src/one, p2 not isolated with root /src/two.
    const bool one = row["project_id"] == "p1";
    EXPECT_EQ(row["root_path"], one ? "/src/one" : "/src/two");
    EXPECT_EQ(row["display_name"], one ? "One" : "Two");
    EXPECT_EQ(row["isolated"], one);
  }
  ASSERT_TRUE(call("run_health_check", "{}"));
  ASSERT_EQ(replies.size(), 1u);
  // The command was served and its body ran; the injected failure shows only in the flag and the
  // text.
  EXPECT_FALSE(replies[0].first);
  EXPECT_NE(replies[0].second.find("locked"), std::string::npos) << replies[0].second;

  // The slot is registered before the reply comes in, and the request_id in the response is what
  // leads to it.
  auto slot = state.pending_ui_replies->register_slot("r1");
  ASSERT_TRUE(
      call("ui_bridge_reply", R"({"response":{"request_id":"r1","ok":true,"latency_ms":3}})"));
  // This answers the command itself; the response it carried goes to the slot instead.
  EXPECT_EQ(replies, (std::vector<std::pair<bool, std::string>>{{true, "null"}}));
  json::Value delivered;
  // A wait of zero is enough because the body has already run inline; the outcome must be Answered
  // at once.
  EXPECT_EQ(slot->wait(std::chrono::milliseconds(0), delivered), ReplySlot::Outcome::Answered);
  EXPECT_EQ(delivered["request_id"], "r1");

  // Every name of the table has its body; only a name outside the table is unserved.
  for (const auto& spec : command_table()) EXPECT_NE(spec.route.run, nullptr) << spec.name;
  // A near miss of set_theme, which is in the table; the added suffix leaves it unserved even with
  // all bodies registered.
  EXPECT_FALSE(call("set_theme_cmd", R"({"theme":"dark"})"));
}

}  // namespace
}  // namespace zorv::desktop
