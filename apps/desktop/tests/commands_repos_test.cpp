/*
 * Runs the skills, memory-repository and tidy commands against real git repositories and Zorv
 * homes inside a temporary directory. A User has to be built before any Home, because it points
 * HOME at that directory, and both the commands and the git processes started here look there for
 * their configuration. Calls go through call(), with ok() and err() stating which outcome is
 * expected and handing back the value or the error text. Results are then checked on several
 * sides: the reply, the files, the remote's history, and the agent database.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "commands/frame.hpp"
#include "core/home_layout.hpp"
#include "core_wiring.hpp"
#include "desktop_state.hpp"
#include "scoped_env.hpp"
#include "storage/db_router.hpp"
#include "storage_test_support.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"
#include "ui_prefs/persistence.hpp"
#include "ui_prefs/ui_prefs.hpp"
#include "wired_home.hpp"

namespace zorv::desktop {
namespace {

namespace fs = std::filesystem;
using zorv::testing::read_file;
using zorv::testing::ScopedEnv;
using zorv::testing::TempDir;
using zorv::testing::write_file;

// Single quotes keep a path with spaces, such as "my skills", as one shell word. The path itself
// must not contain a single quote.
std::string q(const fs::path& p) {
  return "'" + p.string() + "'";
}

// Runs a shell line for the fixtures and answers its standard output.
std::string sh(const std::string& line) {
  // Error output is discarded and the exit status is not looked at, so a failing command shows up
  // as empty or short output. Callers compare the full text, including the newline that git prints
  // at the end.
  std::string out;
  FILE* pipe = ::popen((line + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  // fgets takes at most 511 characters at a time, and a longer line is simply appended over
  // several rounds.
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  ::pclose(pipe);
  return out;
}

json::Value parse(std::string_view text) {
  return json::Value::parse(text);
}

// A user whose HOME holds a git identity; its default Zorv home is `~/.zorv`.
struct User {
  // dir comes first because the other members are initialised from its path, and it is destroyed
  // last, after HOME has been released. Child processes inherit HOME, so git finds the identity
  // written by the constructor, and commits work even where the machine has none configured.
  TempDir dir;
  ScopedEnv home_env{"HOME", dir.path().c_str()};
  fs::path gemini = dir.path() / ".gemini" / "config";
  User() { write_file(dir.path() / ".gitconfig", "[user]\n\tname = t\n\temail = t@example.org\n"); }
};

// A Zorv home wired and built as start-up does, with the window's state over it.
struct Home {
  // The subsystems are wired in a local variable and then moved into the state, so all wiring has
  // to be finished before that move. The handles are kept as well, which gives the tests direct
  // access to the agent database behind the state.
  explicit Home(fs::path root) : layout(std::move(root)) {
    EXPECT_TRUE(core::init_home_layout(layout).has_value());
    Subsystems s;
    handles = build_test_core(layout);
    wire_home_subsystems(s, layout);
    wire_core_subsystems(s, handles);
    s.telemetry.prepare_agent_registry(layout);
    state =
        std::make_unique<DesktopState>(layout, std::move(s), ui_prefs::default_ui_prefs(), handles);
  }
  const storage::SqliteStore& agent_store() const {
    return *(*handles->context->db->get_agent_store("vovoreroder"))->store;
  }
  std::int64_t agent_store_int(const std::string& sql) const {
    return storage::testing::read_int(agent_store(), sql);
  }
  // The needle is pasted into a LIKE pattern, where an underscore stands for any single character:
  // "uid=1_2" would also match "uid=1x2". A count of zero is therefore slightly stricter than a
  // literal search. A needle must not contain a single quote.
  std::int64_t chunks_like(const std::string& needle) const {
    return storage::testing::read_int(
        agent_store(), "SELECT count(*) FROM chunks WHERE content LIKE '%" + needle + "%'");
  }

  // layout is initialised before the constructor body builds anything on it. On destruction the
  // state goes before this object's reference to the handles, and the layout goes last.
  core::HomeLayout layout;
  std::shared_ptr<CoreHandles> handles;
  std::unique_ptr<DesktopState> state;
};

// A call as the page makes it: the table's row checks the arguments, then its body runs.
CommandReply call(DesktopState& state, std::string_view name, std::string_view args) {
  // Looks the name up separately, so that a misspelt or unregistered command is reported as such
  // and not mistaken for an error that the command itself returned.
  EXPECT_NE(find_command(name), nullptr) << name;
  return call_command(state, name, parse(args));
}

// A failure is recorded with the command's name and error, and the caller gets a null value, so
// the test goes on instead of stopping.
json::Value ok(DesktopState& state, std::string_view name, std::string_view args = "{}") {
  auto r = call(state, name, args);
  EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error());
  return r ? *r : json::Value();
}

// The counterpart of ok(): an unexpected success is recorded with its dumped value, and the caller
// gets an empty string.
std::string err(DesktopState& state, std::string_view name, std::string_view args = "{}") {
  auto r = call(state, name, args);
  EXPECT_FALSE(r.has_value()) << name << ": " << (r ? r->dump() : "");
  return r ? std::string() : r.error();
}

// Keeps the order in which the object stores its keys, so comparisons with the result pin the
// order too.
std::vector<std::string> keys(const json::Value& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// Linking, status, push and pull of the skills repository against a bare remote; the pulled
// skill reaches the agent's registry through the refresh.
TEST(ReposCommands, SkillsRepositoryLinksPushesAndPulls) {
  User user;
  Home home(user.dir.path() / ".zorv");
  DesktopState& st = *home.state;
  const fs::path remote = user.dir.path() / "skills.git";
  const fs::path repo = user.dir.path() / "my skills";
  // The branch is named explicitly, so the "main" expected below does not depend on the default
  // branch set for git on the machine.
  ASSERT_EQ(std::system(("git init -q --bare -b main " + q(remote)).c_str()), 0);

  // A blank path has to be refused before the link is recorded, which the absent skills_repo.json
  // confirms.
  EXPECT_EQ(err(st, "connect_skills_repo_cmd", R"({"repoPath":"  "})"),
            "Invalid configuration: Skills repo folder path cannot be empty");
  EXPECT_FALSE(fs::exists(user.gemini / "skills_repo.json"));
  // With nothing linked, a pull is an error, whereas the status succeeds and explains the
  // situation in its note.
  EXPECT_EQ(err(st, "skills_repo_pull_cmd"), "Invalid configuration: No custom skills repo linked");
  const auto unlinked = ok(st, "get_skills_repo_status_cmd");
  EXPECT_EQ(unlinked["note"],
            "No custom skills repo linked yet. Point to your vovoreroder-custom-skills folder & "
            "Git remote URL.");

  write_file(repo / "skills" / "alpha" / "SKILL.md",
             "---\nname: alpha\ndescription: A\n---\nbody\n");
  // The path arrives wrapped in quotes and spaces, as a pasted path may be. The reply must hold
  // the bare path, while the space inside "my skills" stays.
  json::Value args = {{"repoPath", " \"" + repo.string() + "\" "}, {"remoteUrl", remote.string()}};
  auto linked = call(st, "connect_skills_repo_cmd", args.dump());
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(keys(*linked), (std::vector<std::string>{
                               "repo_path", "remote_url", "last_synced", "found", "git_initialized",
                               "remote_configured", "gitignore_valid", "gitattributes_valid",
                               "skills_count", "plugins_count", "git_dir_bytes", "lfs_dir_bytes",
                               "pruned_remote_refs", "pruned_lfs", "gc_ran", "applied", "note"}));
  EXPECT_EQ((*linked)["repo_path"], repo.string());
  // The folder was an ordinary directory holding one SKILL.md, so linking it has to initialise git
  // there and set the remote, as well as count the skill.
  EXPECT_EQ((*linked)["git_initialized"], true);
  EXPECT_EQ((*linked)["remote_configured"], true);
  EXPECT_EQ((*linked)["skills_count"], 1);

  const auto pushed = ok(st, "skills_repo_push_cmd", R"({"message":"first"})");
  EXPECT_EQ(pushed["action"], "push");
  EXPECT_EQ(pushed["branch"], "main");
  EXPECT_EQ(pushed["committed"], true);
  // Reads the log of the bare remote rather than that of the local folder, so the commit must
  // really have arrived there, with the given message as its subject.
  EXPECT_EQ(sh("git --git-dir=" + q(remote) + " log -1 --format=%s main"), "first\n");
  // Nothing has changed since the first push, so no commit is made, yet the command still
  // succeeds.
  const auto clean = ok(st, "skills_repo_push_cmd");
  EXPECT_EQ(clean["committed"], false);

  // Another machine adds a skill; the pull brings it into the agent's registry.
  const fs::path other = user.dir.path() / "other";
  ASSERT_EQ(std::system(("git clone -q " + q(remote) + " " + q(other)).c_str()), 0);
  write_file(other / "skills" / "beta" / "SKILL.md",
             "---\nname: beta\ndescription: B\n---\nbody\n");
  ASSERT_EQ(std::system(("git -C " + q(other) + " add -A && git -C " + q(other) +
                         " commit -qm beta && git -C " + q(other) + " push -q origin main")
                            .c_str()),
            0);
  // The repository has no local changes at this point, so the pull reports committed as false. The
  // clone above shares HOME and so commits under the same identity.
  const auto pulled = ok(st, "skills_repo_pull_cmd");
  EXPECT_EQ(pulled["action"], "pull");
  EXPECT_EQ(pulled["committed"], false);
  EXPECT_TRUE(fs::exists(repo / "skills" / "beta" / "SKILL.md"));
  // Queries the registry table directly and expects exactly one row, so a refresh that registered
  // the skill twice would fail. The listing below then checks the same skill as the page gets it,
  // sorted by name.
  EXPECT_EQ(
      home.agent_store_int("SELECT count(*) FROM agent_skill_registry WHERE skill_name = 'beta'"),
      1);
  std::vector<std::string> names;
  for (const auto& row : ok(st, "list_skills")) {
    EXPECT_EQ(row["agent_id"], "vovoreroder");
    names.push_back(row["skill_name"].get<std::string>());
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "beta"), names.end());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  // Linking again without a remote keeps the recorded one and leaves git alone.
  const auto relinked =
      ok(st, "connect_skills_repo_cmd", json::Value{{"repoPath", repo.string()}}.dump());
  EXPECT_EQ(relinked["remote_url"], remote.string());
  // The record on disk is checked besides the reply, because a reply could still name the remote
  // after the stored link had lost it.
  EXPECT_EQ(parse(read_file(user.gemini / "skills_repo.json"))["remote_url"], remote.string());
}

// The repository's script runs only when asked for; without a repository the report says so.
TEST(ReposCommands, ExternalSkillsIndexAndRunTheScriptOnlyOnExecute) {
  User user;
  Home home(user.dir.path() / ".zorv");
  DesktopState& st = *home.state;
  // A missing repository is a successful reply with found set to false and an empty skills array,
  // not an error.
  const auto none = ok(st, "sync_external_skills_cmd");
  EXPECT_EQ(none["report"]["found"], false);
  EXPECT_EQ(none["report"]["sync_output_summary"],
            "vovoreroder-custom-skills repository not found via ~/.gemini/config/skills_repo.json");
  EXPECT_EQ(none["skills"], json::Value::array());

  // Skills are found in two places: directly under skills/, and under the skills/ folder of a
  // plugin. One of each gives "1 custom skills + 1 plugin skills".
  const fs::path repo = user.dir.path() / "repo";
  write_file(repo / "skills" / "zeta" / "SKILL.md", "---\nname: zeta\ndescription: Z\n---\n");
  write_file(repo / "plugins" / "p" / "skills" / "alpha" / "SKILL.md",
             "---\nname: alpha\ndescription: A\n---\n");
  const fs::path marker = user.dir.path() / "script-ran";
  // The script leaves two traces: its printed lines, which feed the summary, and a marker file,
  // which shows that it ran whatever the report says.
  write_file(repo / "sync.sh", "echo one\necho two\ntouch " + q(marker) + "\n");
  ok(st, "connect_skills_repo_cmd", json::Value{{"repoPath", repo.string()}}.dump());

  // An explicit null for execute counts as not asked for, just like leaving it out.
  const auto indexed = ok(st, "sync_external_skills_cmd", R"({"execute":null})");
  EXPECT_EQ(keys(indexed), (std::vector<std::string>{"report", "skills"}));
  EXPECT_EQ(keys(indexed["report"]),
            (std::vector<std::string>{"repo_path", "found", "skills_indexed", "plugins_indexed",
                                      "sync_script_executed", "sync_output_summary"}));
  EXPECT_EQ(indexed["report"]["sync_output_summary"], "Indexed 1 custom skills + 1 plugin skills.");
  EXPECT_EQ(indexed["report"]["sync_script_executed"], false);
  EXPECT_FALSE(fs::exists(marker));
  ASSERT_EQ(indexed["skills"].size(), 2u);
  // "alpha" comes first although it belongs to the plugin, and the kind field is what tells it
  // from a custom skill.
  EXPECT_EQ(indexed["skills"][0]["name"], "alpha");
  EXPECT_EQ(indexed["skills"][0]["kind"], "plugin-skill");
  EXPECT_EQ(keys(indexed["skills"][0]),
            (std::vector<std::string>{"name", "description", "skill_md_path", "kind"}));

  const auto ran = ok(st, "sync_external_skills_cmd", R"({"execute":true})");
  EXPECT_EQ(ran["report"]["sync_script_executed"], true);
  // The script's output lines are joined with " | " into one line.
  EXPECT_EQ(ran["report"]["sync_output_summary"], "one | two");
  EXPECT_TRUE(fs::exists(marker));
}

// Both auto-push commands store their two preferences normalised, in the live record, the
// mirror file and the setting; without them nothing is written.
TEST(ReposCommands, AutoPushPreferencesAreStoredNormalised) {
  User user;
  Home home(user.dir.path() / ".zorv");
  DesktopState& st = *home.state;
  const fs::path mirror = home.layout.root() / "ui_prefs.json";
  // The mirror must be absent at the start, since its absence after a plain call is the evidence
  // that nothing was written.
  fs::remove(mirror);
  struct Case {
    std::string_view body;
    const char* flag_key;
    const char* freq_key;
    // Pointers to members let one loop body check different preference fields, each paired with
    // the command and the argument names that set it.
    bool ui_prefs::UiPrefs::*flag;
    std::string ui_prefs::UiPrefs::*freq;
  };
  for (const Case& c :
       {Case{"get_skills_repo_status_cmd", "skillsAutoSyncPush", "skillsAutoPushFreq",
             &ui_prefs::UiPrefs::skills_auto_sync_push, &ui_prefs::UiPrefs::skills_auto_push_freq},
        Case{"audit_or_optimize_git_memory_cmd", "autoSyncMemory", "memoryAutoPushFreq",
             &ui_prefs::UiPrefs::git_auto_sync_memory,
             &ui_prefs::UiPrefs::memory_auto_push_freq}}) {
    SCOPED_TRACE(c.flag_key);
    // A call without either preference only reports: nothing is applied, no gc runs, and the
    // mirror file is not created.
    const auto plain = ok(st, c.body);
    EXPECT_EQ(plain["applied"], false);
    EXPECT_EQ(plain["gc_ran"], false);
    EXPECT_FALSE(fs::exists(mirror));

    // The frequency is trimmed, matched without regard to case and mapped to its stored word, so "
    // 24H " becomes "daily".
    ok(st, c.body, json::Value{{c.freq_key, " 24H "}}.dump());
    EXPECT_EQ(st.ui_prefs->read().*c.freq, "daily");
    // Setting the flag alone must leave the frequency from the previous call in place, so each
    // argument updates its own field only.
    ok(st, c.body, json::Value{{c.flag_key, true}}.dump());
    EXPECT_EQ(st.ui_prefs->read().*c.flag, true);
    EXPECT_EQ(st.ui_prefs->read().*c.freq, "daily");
    // An unknown frequency is neither refused nor kept: it is stored as "manual". The flag set
    // before it stays true, both in the stored record and in the live one.
    ok(st, c.body, json::Value{{c.freq_key, "every tuesday"}}.dump());
    const auto stored = ui_prefs::load_ui_prefs(home.layout);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored).*c.flag, true);
    EXPECT_EQ((*stored).*c.freq, "manual");
    EXPECT_EQ(st.ui_prefs->read().*c.freq, "manual");
    // The mirror uses the preference names in snake case, not the argument names of the command.
    // The comparison goes through std::string because comparing flag_key with a literal directly
    // would compare pointers.
    EXPECT_EQ(parse(read_file(
                  mirror))[c.flag_key == std::string("autoSyncMemory") ? "git_auto_sync_memory"
                                                                       : "skills_auto_sync_push"],
              true);
    // The next round begins by expecting no mirror, so the one written in this round has to go.
    fs::remove(mirror);
  }
  // An optimisation of a linked folder that is gone is the plain status.
  ok(st, "connect_skills_repo_cmd",
     json::Value{{"repoPath", (user.dir.path() / "gone").string()}}.dump());
  // Only the folder is removed and the recorded link stays, so the status command still has a path
  // to look for. The optimise request then answers found and applied as false instead of failing.
  fs::remove_all(user.dir.path() / "gone");
  const auto gone = ok(st, "get_skills_repo_status_cmd", R"({"applyOptimize":true})");
  EXPECT_EQ(gone["found"], false);
  EXPECT_EQ(gone["applied"], false);
}

// Connect, push and pull of the memory repository between two homes; the pull re-indexes the
// whole memory through the page-snapshot filter.
TEST(ReposCommands, MemoryRepositoryRoundTripReindexesWithoutSnapshotNoise) {
  User user;
  const fs::path remote = user.dir.path() / "memory.git";
  ASSERT_EQ(std::system(("git init -q --bare -b main " + q(remote)).c_str()), 0);
  Home a(user.dir.path() / ".zorv");
  DesktopState& sa = *a.state;

  // A pull before any remote is connected is refused with the command that would set one up.
  EXPECT_EQ(err(sa, "sync_remote_pull_cmd"),
            "Invalid configuration: ~/.zorv/ is not initialized as a Git sync repo; run `zorv "
            "sync-remote init <url>` first");
  // A URL of spaces and a tab counts as empty and is refused before git is touched, even though
  // pullNow is set; no .git directory appears.
  EXPECT_EQ(err(sa, "sync_remote_connect", R"({"remoteUrl":" \t ","pullNow":true})"),
            "Invalid configuration: Remote URL cannot be empty");
  EXPECT_FALSE(fs::exists(a.layout.root() / ".git"));

  // The padded URL is stored trimmed. With pullNow false the connection stops after the set-up, so
  // the action is "init" and nothing is committed.
  const auto connected =
      ok(sa, "sync_remote_connect",
         json::Value{{"remoteUrl", "  " + remote.string() + " "}, {"pullNow", false}}.dump());
  EXPECT_EQ(keys(connected),
            (std::vector<std::string>{"action", "remote_url", "branch", "committed", "output"}));
  EXPECT_EQ(connected["action"], "init");
  EXPECT_EQ(connected["remote_url"], remote.string());
  EXPECT_EQ(connected["branch"], "main");
  EXPECT_EQ(connected["committed"], false);

  // One note holds both a sentence worth indexing and a page-snapshot section, so the same file
  // provides the positive and the negative check in the second home.
  write_file(a.layout.memory_dir() / "notes.md",
             "# Notes\n\nThe deploy key rotates quarterly.\n\n## Latest page snapshot\n"
             "uid=1_2 button \"OK\"\n");
  const auto pushed = ok(sa, "sync_remote_push_cmd");
  EXPECT_EQ(pushed["action"], "push");
  EXPECT_EQ(pushed["committed"], true);
  // No message was given, so the remote must show the default one.
  EXPECT_EQ(sh("git --git-dir=" + q(remote) + " log -1 --format=%s main"),
            "zorv: sync portable memory & skills\n");

  // A second machine: an unreachable remote fails the pull but stays connected.
  Home b(user.dir.path() / "second-home");
  DesktopState& sb = *b.state;
  const std::string missing = (user.dir.path() / "nowhere.git").string();
  const auto refused =
      err(sb, "sync_remote_connect", json::Value{{"remoteUrl", missing}, {"pullNow", true}}.dump());
  EXPECT_TRUE(refused.starts_with("Invalid configuration: git ")) << refused;
  // Git prints the URL that was recorded, so the failed pull has not undone the connection.
  EXPECT_EQ(sh("git -C " + q(b.layout.root()) + " remote get-url origin"), missing + "\n");

  // Connecting again with another URL replaces the unreachable remote, and with pullNow set the
  // reply describes the pull instead of the set-up.
  const auto pulled = ok(sb, "sync_remote_connect",
                         json::Value{{"remoteUrl", remote.string()}, {"pullNow", true}}.dump());
  EXPECT_EQ(pulled["action"], "pull");
  EXPECT_EQ(pulled["committed"], false);
  ASSERT_TRUE(fs::exists(b.layout.memory_dir() / "notes.md"));
  // The second home did not hold this note before, so its chunks come from the pull. Only their
  // presence is required, since the number depends on how the note is split.
  EXPECT_GT(b.chunks_like("deploy key rotates"), 0);
  EXPECT_EQ(b.chunks_like("uid=1_2"), 0);

  // A later pull re-chunks everything again, still without the noise.
  ok(sb, "sync_remote_pull_cmd");
  EXPECT_GT(b.chunks_like("deploy key rotates"), 0);
  EXPECT_EQ(b.chunks_like("uid=1_2"), 0);
}

// The tidy pass rewrites an untidy SKILL.md with a backup, counts a tidy one only as scanned,
// and answers the report in its key order.
TEST(ReposCommands, TidyMemoryCompressesSkillsAndAnswersTheReport) {
  User user;
  Home home(user.dir.path() / ".zorv");
  DesktopState& st = *home.state;
  const fs::path skills = home.layout.skills_dir();
  // The last two lines differ only in bullet sign and letter case, so they count as duplicates.
  // The first spelling is the one kept, which is why the test looks for "run TESTS" to be gone.
  const std::string untidy = "---\nname: dup\n---\n# Dup\n- Run tests\n* run TESTS\n";
  write_file(skills / "dup" / "SKILL.md", untidy);
  write_file(skills / "tidy" / "SKILL.md", "# Tidy\n- one\n");
  // This file repeats its heading and would count as untidy, but it lies under .git. The scanned
  // count of 2 shows that the pass leaves that directory out.
  write_file(skills / ".git" / "x" / "SKILL.md", "# x\n# x\n");

  const auto report = ok(st, "run_tidy_memory");
  EXPECT_EQ(keys(report), (std::vector<std::string>{
                              "agent_id", "skills_scanned", "skills_compressed", "lines_saved",
                              "duplicate_chunks_removed", "expired_edges_pruned"}));
  EXPECT_EQ(report["agent_id"], "vovoreroder");
  EXPECT_EQ(report["skills_scanned"], 2);
  EXPECT_EQ(report["skills_compressed"], 1);
  // A file that needs no change gets no backup folder, so .snapshots exists only beside a skill
  // that was rewritten.
  EXPECT_FALSE(fs::exists(skills / "tidy" / ".snapshots"));
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(skills / "dup" / ".snapshots")) {
    backups.push_back(e.path());
  }
  // One run makes exactly one backup, and it holds the original text unchanged, so the rewrite can
  // be undone.
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_file(backups[0]), untidy);
  EXPECT_EQ(read_file(skills / "dup" / "SKILL.md").find("run TESTS"), std::string::npos);
  // The pass also has to leave a "consolidate" entry in the home's telemetry file.
  EXPECT_NE(read_file(home.layout.home_telemetry_path()).find("\"consolidate\""),
            std::string::npos);
}

// With no skill registered the answer is an empty array, not null and not an error, so the page
// can go through it without a special case.
TEST(ReposCommands, ListSkillsOnAFreshAgentDatabaseIsEmpty) {
  User user;
  Home home(user.dir.path() / "fresh");
  EXPECT_EQ(ok(*home.state, "list_skills"), json::Value::array());
}

}  // namespace
}  // namespace zorv::desktop
