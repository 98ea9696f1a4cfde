// The project scan against real git repositories in a temporary root, and the catalog's
// queries and maintenance on a real shared database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "learning/learning_service.hpp"
#include "platform/mounts.hpp"
#include "projects/catalog.hpp"
#include "projects/indexing_progress.hpp"
#include "projects/scan/deep_indexer.hpp"
#include "projects/scan/scanner.hpp"
#include "projects/scope_config.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/retrieval_services.hpp"
#include "skills_engine/retrieval_skills.hpp"
#include "storage/chunk_catalog.hpp"
#include "storage/common_ops.hpp"
#include "storage/db_router.hpp"
#include "storage/settings_store.hpp"
#include "storage/shared_db.hpp"
#include "storage/store_open.hpp"
#include "temp_dir.hpp"

namespace zorv::projects {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void git(const fs::path& dir, const std::string& args) {
  const std::string cmd =
      "git -C '" + dir.string() +
      "' -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main " + args +
      " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A repository with one commit of the given files.
void make_repo(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  fs::create_directories(dir);
  git(dir, "init -q");
  for (const auto& [name, text] : files) write(dir / name, text);
  git(dir, "add -A");
  git(dir, "commit -q -m init");
}

struct ScanFixture : ::testing::Test {
  TempDir home_dir;
  TempDir root_dir;
  core::HomeLayout home{home_dir.path()};
  storage::DbRouter router{home};

  Result<IndexingProgress> scan(ScanControl* control = nullptr) {
    return scan::run_project_scan(home, std::vector<std::string>{root_dir.path().string()}, router,
                                  control);
  }
  std::vector<ProjectCatalogEntry> catalog() {
    auto rows = list_project_catalog(home, std::nullopt);
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<ProjectCatalogEntry>{};
  }
};

TEST_F(ScanFixture, NewRepositoryIsIndexedThenCachedAndFoundByRetrieval) {
  make_repo(root_dir.path() / "My Tool", {{"README.md", "# My Tool\nA fast-path db sync helper.\n"},
                                          {"a.rs", "fn main() {}\n"}});
  auto first = scan();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->phase, "Indexed 1 repo(s), 2 file(s), 2 chunk(s)");
  EXPECT_FALSE(first->active);
  EXPECT_FALSE(first->current_repo.has_value());
  auto rows = catalog();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(std::regex_match(rows[0].project_id, std::regex("my-tool-[0-9a-f]{8}")));
  EXPECT_EQ(rows[0].index_status, "indexed");
  EXPECT_EQ(rows[0].chunk_count, 2);
  EXPECT_EQ(rows[0].active_branch, "main");
  EXPECT_EQ(rows[0].primary_stack, "Git Repo");

  auto second = scan();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->phase, "Indexed 1 repo(s), 2 file(s), 0 chunk(s)");
  rows = catalog();
  EXPECT_EQ(rows[0].index_status, "cached");
  EXPECT_EQ(rows[0].chunk_count, 2);

  auto hits = search_project_catalog_fts(home, "helper", 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].project_id, rows[0].project_id);
  EXPECT_TRUE(hits[0].summary.starts_with("My Tool (Git Repo) branch=main folders=[My Tool, "))
      << hits[0].summary;
  auto services = retrieval::default_retrieval_services(
      skills_engine::make_retrieval_skills_service(), learning::make_learning_service());
  auto matched = services.projects->search_project_catalog_fts(home, "my tool", 5);
  ASSERT_EQ(matched.size(), 1u);
  EXPECT_EQ(matched[0].display_name, "My Tool");
}

// More repositories than one window of analysis on any machine here: each window is written
// before the next is read, and the scan still registers every repository once.
TEST_F(ScanFixture, RepositoriesBeyondOneWindowAreAllRegistered) {
  constexpr int kRepos = 70;
  for (int i = 0; i < kRepos; ++i) {
    make_repo(root_dir.path() / ("repo" + std::to_string(i)),
              {{"README.md", "# Repo " + std::to_string(i) + "\nwindowed scan\n"}});
  }
  auto first = scan();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->phase, "Indexed 70 repo(s), 70 file(s), 70 chunk(s)");
  auto rows = catalog();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRepos));
  for (const auto& row : rows) {
    EXPECT_EQ(row.index_status, "indexed") << row.display_name;
    EXPECT_EQ(row.chunk_count, 1) << row.display_name;
  }
  auto second = scan();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->phase, "Indexed 70 repo(s), 70 file(s), 0 chunk(s)");
}

TEST_F(ScanFixture, ScannedChunksComeBackThroughRetrievalForTheirProject) {
  const auto repo = root_dir.path() / "repoA";
  const auto notes = repo / "notes.md";
  make_repo(repo, {{"notes.md", "Calibrate the flux capacitor before every release.\n"}});
  ASSERT_TRUE(scan());
  auto services = retrieval::default_retrieval_services(
      skills_engine::make_retrieval_skills_service(), learning::make_learning_service());
  const auto scanned_hit = [&]() -> std::optional<retrieval::CtxHit> {
    retrieval::CtxRetrieveRequest req;
    req.agent_id = "vovoreroder";
    req.query = "flux capacitor calibrate";
    req.project_root = repo;
    auto r = retrieval::retrieve_context(router, models::ModelConfig{}, req, services);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return std::nullopt;
    for (const auto& hit : r->hits) {
      if (hit.doc_path == notes.string()) return hit;
    }
    return std::nullopt;
  };
  auto hit = scanned_hit();
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->project_id, "repoA");
  const std::string catalog_id = catalog()[0].project_id;
  EXPECT_TRUE(hit->id.starts_with("proj:" + catalog_id + ":")) << hit->id;

  // A chunk an older scan stored under the catalog's id is stored again under the project's
  // key by the next scan, although the head did not move.
  const auto& shared = *router.get_shared_store().value()->store;
  auto stored = storage::get_chunk(shared, {hit->id});
  ASSERT_TRUE(stored && stored->size() == 1);
  auto legacy = (*stored)[0];
  legacy.project_id = catalog_id;
  ASSERT_TRUE(storage::upsert_chunks(shared, {legacy}, "2024-05-01T00:00:00Z"));
  ASSERT_TRUE(scan());
  hit = scanned_hit();
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->project_id, "repoA");
}

TEST_F(ScanFixture, ClonesAndWorktreesOfOneRemoteGroupAndDetachedHeadsAreKnown) {
  const fs::path remote = root_dir.path() / "remotes" / "Proj.git";
  make_repo(root_dir.path() / "seed", {{"x.md", "seed text\n"}});
  git(root_dir.path(),
      "clone -q --bare '" + (root_dir.path() / "seed").string() + "' '" + remote.string() + "'");
  fs::remove_all(root_dir.path() / "seed");
  const fs::path a = root_dir.path() / "a" / "proj";
  const fs::path b = root_dir.path() / "bb" / "proj";
  git(root_dir.path(), "clone -q '" + remote.string() + "' '" + a.string() + "'");
  git(root_dir.path(), "clone -q '" + remote.string() + "' '" + b.string() + "'");
  // The same remote, spelt with other letter case and a trailing ".git/".
  std::string upper = remote.string();
  upper.replace(upper.find("Proj.git"), 8, "PROJ.git/");
  git(b, "remote set-url origin '" + upper + "'");
  const fs::path wt = root_dir.path() / "wt" / "proj-feature";
  git(a, "worktree add -q -b feature '" + wt.string() + "'");
  make_repo(root_dir.path() / "detached", {{"d.py", "print(1)\n"}});
  git(root_dir.path() / "detached", "checkout -q --detach");

  auto repos = scan::discover_git_repos({root_dir.path()}, {}, 50);
  ASSERT_EQ(repos.size(), 2u);
  EXPECT_EQ(repos[0].display_name, "detached");
  EXPECT_EQ(repos[0].active_branch, "HEAD");
  EXPECT_EQ(repos[0].default_branch, "HEAD");
  EXPECT_EQ(repos[1].root_path, a.string());
  EXPECT_EQ(repos[1].worktrees, (std::vector<std::string>{b.string(), wt.string()}));
  EXPECT_TRUE(repos[1].identity_key.starts_with("remote:")) << repos[1].identity_key;
  EXPECT_EQ(repos[1].default_branch, "main");
}

TEST(ScanGit, CredentialsInTheRemoteNeverReachTheCatalog) {
  TempDir dir;
  make_repo(dir.path() / "r", {{"a.md", "a\n"}});
  git(dir.path() / "r", "remote add origin 'https://me:tok3n@example.invalid/r.git'");
  const auto repo = scan::detect_project_stack(dir.path() / "r");
  EXPECT_EQ(repo.remote_url, "https://***@example.invalid/r.git");
  EXPECT_EQ(repo.identity_key.find("tok3n"), std::string::npos) << repo.identity_key;
}

TEST_F(ScanFixture, ExcludedAndIsolatedRepositoriesWriteNoChunks) {
  make_repo(root_dir.path() / "secret", {{"notes.md", "private notes\n"}});
  write(root_dir.path() / "secret" / ".zorv" / "isolated", "");
  make_repo(root_dir.path() / "skipme" / "inner", {{"k.md", "skip\n"}});
  MemoryScopeConfig config;
  config.excluded_paths = {"  " + (root_dir.path() / "SKIPME").string() + " "};
  // The store creates shared.db, so the configuration can be kept there.
  ASSERT_TRUE(router.get_shared_store().has_value());
  ASSERT_TRUE(save_memory_scope_config(home, config).has_value());
  auto done = scan();
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->phase, "Indexed 1 repo(s), 1 file(s), 0 chunk(s)");
  auto rows = catalog();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].index_status, "excluded");
  EXPECT_EQ(rows[0].chunk_count, 0);
  // The summary would quote the README: an isolated project's is neither stored nor shown.
  const auto summary_of = [&](std::string_view query) {
    auto hits = search_project_catalog_fts(home, query, 5);
    return hits.empty() ? std::string("no hit") : hits[0].summary;
  };
  EXPECT_EQ(summary_of("secret"), "");
  EXPECT_EQ(summary_of("notes"), "no hit");

  // A work-locked project stays out as well, and the memorize switch is honoured.
  fs::remove(root_dir.path() / "secret" / ".zorv" / "isolated");
  ASSERT_EQ(set_project_privacy_tier(home, rows[0].project_id, "personal"), true);
  ASSERT_TRUE(scan().has_value());
  EXPECT_NE(summary_of("secret"), "");
  ASSERT_EQ(set_project_privacy_tier(home, rows[0].project_id, " Work "), true);
  EXPECT_EQ(summary_of("secret"), "");
  ASSERT_TRUE(scan().has_value());
  EXPECT_EQ(catalog()[0].index_status, "excluded");
  EXPECT_EQ(summary_of("secret"), "");
  ASSERT_EQ(set_project_privacy_tier(home, rows[0].project_id, "personal"), true);
  ASSERT_EQ(set_project_memorize(home, rows[0].project_id, false), true);
  ASSERT_TRUE(scan().has_value());
  EXPECT_EQ(catalog()[0].index_status, "excluded");
  ASSERT_EQ(set_project_memorize(home, rows[0].project_id, true), true);
  // Only a new head commit brings the files in; an unchanged head stays cached.
  write(root_dir.path() / "secret" / "notes.md", "changed notes\n");
  git(root_dir.path() / "secret", "commit -q -am change");
  auto indexed = scan();
  ASSERT_TRUE(indexed.has_value());
  EXPECT_EQ(indexed->chunks_written, 1u);
  EXPECT_EQ(catalog()[0].index_status, "indexed");
}

// A folder the window registered (its id is its root) and the scan's own id for the same root
// name one project, in either order: the row written first keeps its id and its isolation.
TEST_F(ScanFixture, AFolderRegisteredAndScannedIsOneRegistryRow) {
  const fs::path repo = root_dir.path() / "tool";
  make_repo(repo, {{"README.md", "# tool\n"}});
  auto shared = router.get_shared_store();
  ASSERT_TRUE(shared.has_value());
  const auto registry = [&] {
    auto rows = storage::list_registered_projects(*(*shared)->store);
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<storage::ProjectRegistration>{};
  };
  const std::string root = repo.string();

  // Added, then scanned: the scan keeps the window's id and its isolation.
  ASSERT_TRUE(storage::register_project(*(*shared)->store, root, root, "tool", true));
  auto scanned = scan();
  ASSERT_TRUE(scanned.has_value()) << scanned.error().message();
  EXPECT_EQ(scanned->phase, "Indexed 1 repo(s), 1 file(s), 0 chunk(s)");
  ASSERT_EQ(catalog().size(), 1u);
  EXPECT_EQ(catalog()[0].index_status, "excluded");
  auto rows = registry();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].project_id, root);
  EXPECT_TRUE(rows[0].isolated);
  ASSERT_TRUE(scan().has_value());
  EXPECT_EQ(registry().size(), 1u);

  // Scanned, then added: the scan's id stays, the window's values are stored on that row.
  {
    auto conn = storage::open_catalog_db(home);
    ASSERT_TRUE(conn && *conn);
    ASSERT_TRUE((*conn)->exec("DELETE FROM project_registry").has_value());
  }
  ASSERT_TRUE(scan().has_value());
  rows = registry();
  ASSERT_EQ(rows.size(), 1u);
  const std::string scan_id = rows[0].project_id;
  EXPECT_EQ(scan_id, catalog()[0].project_id);
  const std::string first_time = rows[0].registered_at;
  ASSERT_TRUE(storage::register_project(*(*shared)->store, root, root, "tool", true));
  rows = registry();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].project_id, scan_id);
  EXPECT_TRUE(rows[0].isolated);
  EXPECT_EQ(rows[0].registered_at, first_time);
}

// Paused once the repositories are known: a pause asked for during discovery shows at once,
// and a stop then ends the scan before it counted them.
void wait_for_paused() {
  auto held = [] {
    const auto p = indexing_progress();
    return p.paused && p.repos_total > 0;
  };
  for (int i = 0; i < 3000 && !held(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST_F(ScanFixture, PauseResumeAndStopTakeEffectBetweenRepositories) {
  for (const char* name : {"r1", "r2", "r3"}) make_repo(root_dir.path() / name, {{"a.md", name}});
  ScanControl control;
  control.pause = true;
  auto run = std::async(std::launch::async, [&] { return scan(&control); });
  wait_for_paused();
  EXPECT_EQ(indexing_progress().phase, "Paused (0/3) — click Resume or Stop");
  pause_or_resume_project_scan(control, false);
  auto resumed = run.get();
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(resumed->phase, "Indexed 3 repo(s), 3 file(s), 3 chunk(s)");

  ScanControl stopper;
  stopper.pause = true;
  auto stopped_run = std::async(std::launch::async, [&] { return scan(&stopper); });
  wait_for_paused();
  const auto stopping = cancel_project_scan(stopper);
  EXPECT_EQ(stopping.phase, "Stopping scan...");
  auto stopped = stopped_run.get();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->phase, "Stopped (0/3)");
  EXPECT_TRUE(stopped->cancelled);
  EXPECT_FALSE(stopped->active);
  EXPECT_FALSE(stopped->paused);

  ScanControl early;
  early.cancel = true;
  auto at_once = scan(&early);
  ASSERT_TRUE(at_once.has_value());
  EXPECT_EQ(at_once->phase, "Stopped");
}

// The scan's own copy lags a pause or resume asked for while it writes a repository; what it
// publishes must not undo what the window was shown, or the window's next click repeats the
// request instead of reversing it.
TEST(ProjectScan, PublishedProgressFollowsThePauseFlag) {
  struct Case {
    bool active, copy_paused, flag_paused, stopping, want_paused;
    std::string_view want_phase;
  };
  const Case cases[] = {
      {true, false, true, false, true, "Paused (1/3) — click Resume or Stop"},
      {true, true, false, false, false, "Indexing (1/3)..."},
      {true, false, false, false, false, "copy"},
      {true, false, true, true, false, "copy"},
      {false, false, true, false, false, "copy"},
  };
  for (const auto& c : cases) {
    IndexingProgress copy;
    copy.active = c.active;
    copy.paused = c.copy_paused;
    copy.repos_done = 1;
    copy.repos_total = 3;
    copy.phase = "copy";
    ScanControl control;
    control.pause = c.flag_paused;
    control.cancel = c.stopping;
    publish_scan_progress(copy, &control);
    const auto shown = indexing_progress();
    EXPECT_EQ(shown.paused, c.want_paused) << c.want_phase;
    EXPECT_EQ(shown.phase, c.want_phase);
    EXPECT_EQ(shown.repos_done, 1u);
  }
  set_indexing_progress(IndexingProgress{});
}

TEST(ProjectScan, FailingScanLeavesTheRecordInactive) {
  TempDir home_dir;
  TempDir root;
  make_repo(root.path() / "r", {{"a.md", "x"}});
  // A folder where the shared database belongs: the store cannot be opened.
  fs::create_directories(home_dir.path() / "shared.db");
  core::HomeLayout home(home_dir.path());
  storage::DbRouter router(home);
  auto result =
      scan::run_project_scan(home, std::vector<std::string>{root.path().string()}, router, nullptr);
  ASSERT_FALSE(result.has_value());
  const auto p = indexing_progress();
  EXPECT_FALSE(p.active);
  EXPECT_FALSE(p.paused);
  EXPECT_EQ(p.phase, "Scan failed: " + result.error().message());
}

TEST(ProjectScan, EmptyRootListScansNothing) {
  TempDir home_dir;
  core::HomeLayout home(home_dir.path());
  storage::DbRouter router(home);
  auto result = scan::run_project_scan(home, std::vector<std::string>{}, router, nullptr);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->phase, "Indexed 0 repo(s), 0 file(s), 0 chunk(s)");
}

TEST(RepoFileIndexing, SelectionFollowsSizeExtensionAndCountLimits) {
  TempDir dir;
  const fs::path repo = dir.path() / "repo";
  write(repo / "exact.md", std::string(262144, 'a'));
  write(repo / "over.md", std::string(262145, 'b'));
  write(repo / "Notes.TXT", "notes");
  write(repo / "config.YML", "k: v");
  write(repo / "build.gradle", "x");
  write(repo / "index.html", "x");
  write(repo / "node_modules" / "pkg" / "package.json", "{\"name\":\"p\"}");
  write(repo / ".github" / "ci.yml", "on: push");
  write(repo / "same1.md", "same text");
  write(repo / "same2.md", "same text");
  write(repo / "blank.md", "   \n");
  scan::DiscoveredRepo r;
  r.project_id = "repo-00000000";
  r.root_path = repo.string();
  r.display_name = "repo";
  r.primary_stack = "Git Repo";
  MemoryScopeConfig config;
  auto result = scan::index_repo_files(r, config);
  // exact, Notes, config, package.json, ci.yml, same1, same2, blank.
  EXPECT_EQ(result.file_count, 8u);
  std::set<std::string> kinds, ids;
  std::size_t longest = 0;
  for (const auto& c : result.chunks) {
    kinds.insert(fs::path(c.doc_path).filename().string() + ":" + c.kind);
    ids.insert(c.id);
    longest = std::max(longest, c.content.size());
    EXPECT_EQ(c.agent_id, "vovoreroder");
  }
  EXPECT_TRUE(kinds.contains("Notes.TXT:doc"));
  EXPECT_TRUE(kinds.contains("config.YML:ast"));
  EXPECT_TRUE(kinds.contains("package.json:doc"));
  EXPECT_EQ(result.chunks.size(), 7u);  // the blank file gives none
  EXPECT_EQ(ids.size(), 6u);            // the two equal texts share an id
  EXPECT_EQ(longest, 1200u);
  EXPECT_NE(result.summary.find("folders=[repo, "), std::string::npos) << result.summary;
  EXPECT_EQ(result.summary.find(".github"), std::string::npos);
  EXPECT_EQ(result.summary.find("node_modules"), std::string::npos);
  EXPECT_TRUE(result.summary.ends_with("] ")) << result.summary;

  config.memorize_code_ast = false;
  const auto docs_only = scan::index_repo_files(r, config);
  EXPECT_EQ(docs_only.file_count, 8u);
  EXPECT_EQ(docs_only.chunks.size(), 5u);

  for (int i = 0; i < 200; ++i) write(repo / "many" / ("f" + std::to_string(i) + ".md"), "x");
  EXPECT_EQ(scan::index_repo_files(r, config).file_count, 160u);

  std::atomic<bool> cancel{true};
  EXPECT_TRUE(scan::index_discovered_repos({r}, config, 2, &cancel).empty());
}

// Links are read only when they land on a regular file inside the repository: secrets of the
// user's and files of /proc must never become shared chunks.
TEST(RepoFileIndexing, LinksOutOfTheRepositoryAreNotRead) {
  TempDir dir;
  const fs::path repo = dir.path() / "repo";
  write(repo / "README.md", "# Repo\nplain text");
  write(repo / "docs" / "inner.md", "inner text");
  write(dir.path() / "netrc", "machine x login y password outsidevalue");
  fs::create_symlink(repo / "docs" / "inner.md", repo / "inner_link.md");
  fs::create_symlink("docs/inner.md", repo / "relative_link.md");
  fs::create_symlink(dir.path() / "netrc", repo / "netrc.md");
  fs::create_symlink("../netrc", repo / "up.md");
  fs::create_symlink("/proc/self/environ", repo / "environ.md");
  fs::create_symlink("/proc/self/pagemap", repo / "notes.md");
  fs::create_symlink("/etc/passwd", repo / "passwd.md");
  fs::create_symlink(repo / "docs", repo / "docs_link");
  ASSERT_EQ(::mkfifo((repo / "pipe.md").c_str(), 0600), 0);
  scan::DiscoveredRepo r;
  r.project_id = "repo-00000000";
  r.root_path = repo.string();
  r.display_name = "repo";
  r.primary_stack = "Git Repo";
  const auto result = scan::index_repo_files(r, MemoryScopeConfig{});
  std::set<std::string> read;
  for (const auto& c : result.chunks) {
    read.insert(fs::path(c.doc_path).filename().string());
    EXPECT_EQ(c.content.find("outsidevalue"), std::string::npos) << c.doc_path;
  }
  EXPECT_EQ(read,
            (std::set<std::string>{"README.md", "inner.md", "inner_link.md", "relative_link.md"}));
  EXPECT_EQ(result.file_count, 4u);
}

TEST(RepoIdentity, StackMarkersAndSubmodules) {
  TempDir dir;
  const struct {
    std::vector<std::string> files;
    std::string stack;
  } cases[] = {
      {{"package.json", "Cargo.toml"}, "Rust"},
      {{"src-tauri/x", "package.json"}, "Rust + Tauri"},
      {{"package.json", "tsconfig.json"}, "TypeScript / Node"},
      {{"package.json"}, "JavaScript / Node"},
      {{"requirements.txt"}, "Python"},
      {{"go.mod"}, "Go"},
      {{"build.gradle.kts"}, "Android / Kotlin"},
      {{"README.md"}, "Git Repo"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path folder = dir.path() / std::to_string(n++);
    for (const auto& f : c.files) write(folder / f, "x");
    EXPECT_EQ(scan::detect_stack_label(folder), c.stack) << c.files[0];
  }
  EXPECT_EQ(scan::parse_gitmodules_paths("[submodule \"x\"]\r\n\tpath=libs/x\n  url = u\n"
                                         "\tpathname = no\n\tpath =\n"),
            (std::vector<std::string>{"libs/x", ""}));
}

TEST(RepoDiscovery, IgnoreRuleAndFixedDrives) {
  const struct {
    const char* path;
    bool ignored;
  } cases[] = {
      {"/x/Node_Modules", true},
      {"/x/TARGET", true},
      {"/x/OneDrive - Company", true},
      {"/x/Google Drive (2)", true},
      {"/x/node_modules_old", false},
      {"/x/my-target", false},
      {"/proc", true},
      {"/usr", true},
      {"/lib64", true},
      {"/usr/src", false},
      {"/D/Workshop", true},
      {"/d/work/a", true},
      {"/x/.github", false},
  };
  const std::vector<std::string> excluded = {"  /D/Work ", "   "};
  for (const auto& c : cases) {
    EXPECT_EQ(scan::is_ignored_scan_dir(c.path, excluded), c.ignored) << c.path;
  }
  TempDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  EXPECT_TRUE(scan::is_ignored_scan_dir(dir.path() / "link", {}));

  const auto mounts = platform::parse_mounts(
      "/dev/sda1 / ext4 rw 0 0\nproc /proc proc rw 0 0\n/dev/sda2 /home ext4 rw 0 0\n"
      "/dev/sdb1 /mnt/My\\040Disk xfs rw 0 0\nserver:/x /net nfs4 rw 0 0\n"
      "/dev/sdc1 /mnt/My\\040Disk/inner btrfs rw 0 0\n");
  EXPECT_EQ(platform::fixed_drive_roots(mounts), (std::vector<std::string>{"/"}));
  const auto no_root = platform::parse_mounts(
      "/dev/sdb1 /mnt/My\\040Disk xfs rw 0 0\n/dev/sdc1 /mnt/My\\040Disk/inner btrfs rw 0 0\n"
      "/dev/sdd1 /data vfat rw 0 0\n");
  EXPECT_EQ(platform::fixed_drive_roots(no_root),
            (std::vector<std::string>{"/mnt/My Disk", "/data"}));
  EXPECT_EQ(platform::fixed_drive_roots(platform::parse_mounts("proc /proc proc rw 0 0\n")),
            (std::vector<std::string>{"/"}));
  EXPECT_EQ(scan::scan_thread_count(8, 95), 8u);
  EXPECT_EQ(scan::scan_thread_count(8, 50), 4u);
  EXPECT_EQ(scan::scan_thread_count(8, 5), 1u);
  EXPECT_EQ(scan::scan_thread_count(8, 100), 8u);
}

TEST(ScopeConfig, StrictReaderAndClamps) {
  const struct {
    const char* stored;
    bool defaults;
    std::uint8_t pct;
  } cases[] = {
      {"{}", true, 95},
      {"{\"hardware_pct\":5}", false, 10},
      {"{\"hardware_pct\":100}", true, 95},
      {"{\"hardware_pct\":256}", true, 95},
      {"{\"hardware_pct\":-1}", true, 95},
      {"{\"custom_roots\":null,\"memorize_code_ast\":false}", true, 95},
      {"{\"memorize_code_ast\":\"no\"}", true, 95},
      {"{\"hardware_pct\":20,\"hardware_pct\":30}", true, 95},
      {"{\"hardware_pct\":20} x", true, 95},
      {"{\"scan_fixed_drives_auto\":false,\"other\":1}", false, 95},
  };
  for (const auto& c : cases) {
    TempDir dir;
    core::HomeLayout home(dir.path());
    ASSERT_TRUE(storage::set_app_setting(home, kMemoryScopeConfigKey, c.stored).has_value());
    const auto loaded = load_memory_scope_config(home);
    EXPECT_EQ(loaded.hardware_pct, c.pct) << c.stored;
    EXPECT_EQ(loaded == MemoryScopeConfig{}, c.defaults) << c.stored;
  }
  TempDir dir;
  core::HomeLayout home(dir.path());
  MemoryScopeConfig config;
  config.hardware_pct = 0;
  config.custom_roots = {" /a "};
  auto saved = save_memory_scope_config(home, config);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->hardware_pct, 10);
  EXPECT_EQ(load_memory_scope_config(home), *saved);
  EXPECT_EQ(json::write_compact(memory_scope_config_to_json(MemoryScopeConfig{})),
            "{\"memorize_git_projects\":true,\"memorize_chat_transcripts\":true,"
            "\"memorize_skills_workflows\":true,\"memorize_docs_markdown\":true,"
            "\"memorize_code_ast\":true,\"ignore_nda_walls\":true,\"hardware_pct\":95,"
            "\"scan_fixed_drives_auto\":true,\"custom_roots\":[],\"excluded_paths\":[]}");
}

TEST(ProjectRecords, ProgressFormAndScopeDecoderTexts) {
  IndexingProgress p{true, false, false, "Indexing", 1, 3, 10, 20, 2.5, 4, 8, 50, "/r"};
  EXPECT_EQ(json::write_compact(indexing_progress_to_json(p)),
            R"({"active":true,"paused":false,"cancelled":false,"phase":"Indexing",)"
            R"("repos_done":1,"repos_total":3,"files_processed":10,"chunks_written":20,)"
            R"("chunks_per_sec":2.5,"threads_used":4,"total_cores":8,"hardware_pct":50,)"
            R"("current_repo":"/r"})");
  p.chunks_per_sec = std::nan("");
  p.current_repo.reset();
  const auto text = json::write_compact(indexing_progress_to_json(p));
  EXPECT_NE(text.find(R"("chunks_per_sec":null,)"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(R"("current_repo":null})")) << text;

  const std::pair<const char*, const char*> refused[] = {
      {"[]", "invalid type: sequence, expected struct MemoryScopeConfig"},
      {R"({"hardware_pct":256})", "invalid value: integer `256`, expected u8"},
      {R"({"custom_roots":null})", "invalid type: null, expected a sequence"},
      {R"({"memorize_code_ast":"no"})", R"(invalid type: string "no", expected a boolean)"},
  };
  for (const auto& [stored, error] : refused) {
    auto config = memory_scope_config_from_json(stored);
    ASSERT_FALSE(config) << stored;
    EXPECT_EQ(config.error().message(), std::string("JSON serialization error: ") + error);
  }
}

TEST(CatalogQueries, PiecesAndMissingDatabase) {
  EXPECT_TRUE(catalog_query_pieces("a b c").empty());
  EXPECT_EQ(catalog_query_pieces("é"), (std::vector<std::string>{"é"}));
  EXPECT_EQ(catalog_query_pieces("fast-path, db sync"),
            (std::vector<std::string>{"fast-path", "db", "sync"}));
  EXPECT_EQ(catalog_match_expression("\"x* (OR) NEAR(a_b"), "\"OR\" OR \"NEAR\" OR \"a_b\"");
  TempDir dir;
  core::HomeLayout home(dir.path());
  EXPECT_TRUE(list_project_catalog(home, std::nullopt)->empty());
  EXPECT_TRUE(search_project_catalog_fts(home, "anything", 5).empty());
  EXPECT_EQ(catalog_overview_counts(home).graph_nodes, 0);
  EXPECT_EQ(*deduplicate_projects(home), 0u);
  EXPECT_FALSE(*set_project_memorize(home, "x", true));
  EXPECT_FALSE(fs::exists(home.shared_db_path()));
}

struct CatalogRowsFixture : ::testing::Test {
  TempDir dir;
  core::HomeLayout home{dir.path()};
  void SetUp() override {
    auto conn = storage::open_shared_db_direct(home);
    ASSERT_TRUE(conn && *conn);
  }
  void insert(std::string_view id, std::string_view root, std::string_view name,
              std::optional<std::string> remote, std::optional<std::string> head,
              std::string_view branch, std::string_view worktrees = "[]",
              std::optional<std::string> indexed_at = "2026-01-01T00:00:00Z") {
    auto conn = storage::open_catalog_db(home);
    auto stmt = (*conn)->prepare(
        "INSERT INTO project_git_catalog(project_id, root_path, display_name, remote_url, "
        "head_sha, active_branch, worktrees_json, last_indexed_at, updated_at) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'old')");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->bind(1, id) && stmt->bind(2, root) && stmt->bind(3, name) &&
                stmt->bind(4, remote) && stmt->bind(5, head) && stmt->bind(6, branch) &&
                stmt->bind(7, worktrees) && stmt->bind(8, indexed_at));
    ASSERT_TRUE(stmt->run().has_value());
    auto fts = (*conn)->prepare(
        "INSERT INTO project_catalog_fts(project_id, display_name, root_path, primary_stack, "
        "active_branch, remote_url, summary) VALUES (?1, ?2, ?3, 'Go', ?4, '', 'or words')");
    ASSERT_TRUE(fts->bind(1, id) && fts->bind(2, name) && fts->bind(3, root) &&
                fts->bind(4, branch));
    ASSERT_TRUE(fts->run().has_value());
  }
};

// Retrieval reads the catalog through the shared store it holds open: the same rows in the
// same order, the same hits with the same summaries, as a connection of its own gives.
TEST_F(CatalogRowsFixture, TheSharedStoreGivesWhatAConnectionOfItsOwnGives) {
  insert("a", "/w/API", "my-api-server", std::nullopt, std::nullopt, "main");
  insert("b", "/w/abc", "abc", "https://example.com/abc.git", "f00", "dev", "[\"/w/abc2\"]");
  insert("c", "/w/élan", "élan", std::nullopt, std::nullopt, "main", "[]", std::nullopt);
  ASSERT_EQ(set_project_privacy_tier(home, "c", "work"), true);
  auto store = storage::open_store_full(home.shared_db_path(), 1);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  for (const std::optional<std::string> filter :
       {std::optional<std::string>{}, std::optional<std::string>{" Api "},
        std::optional<std::string>{"a_c"}, std::optional<std::string>{"zzz"}}) {
    auto own = list_project_catalog(home, filter);
    auto through_store = list_project_catalog(**store, filter);
    ASSERT_TRUE(own && through_store);
    EXPECT_EQ(*through_store, *own) << filter.value_or("(none)");
  }
  for (const auto& [query, limit] : std::vector<std::pair<std::string, std::int64_t>>{
           {"OR", 5}, {"OR", 2}, {"words", 0}, {"élan", 5}, {"* -", 5}}) {
    const auto own = search_project_catalog_fts(home, query, limit);
    EXPECT_EQ(search_project_catalog_fts(**store, query, limit), own) << query;
  }
  // The locked project's summary is left out both ways.
  const auto hits = search_project_catalog_fts(**store, "élan", 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].summary, "");
}

TEST_F(CatalogRowsFixture, ListFiltersAndOrders) {
  insert("a", "/w/API", "my-api-server", std::nullopt, std::nullopt, "main");
  insert("b", "/w/abc", "abc", std::nullopt, std::nullopt, "main", "not json");
  insert("c", "/w/élan", "élan", std::nullopt, std::nullopt, "main", "[]", std::nullopt);
  insert("d", "/w/Zed", "Zed", std::nullopt, std::nullopt, "main");
  auto ids = [&](std::optional<std::string> f) {
    std::vector<std::string> out;
    auto rows = list_project_catalog(home, f);
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message());
    if (!rows) return out;
    for (const auto& e : *rows) out.push_back(e.project_id);
    return out;
  };
  EXPECT_EQ(ids(std::nullopt), (std::vector<std::string>{"d", "b", "a", "c"}));
  EXPECT_EQ(ids("   "), ids(std::nullopt));
  EXPECT_EQ(ids(" Api "), (std::vector<std::string>{"a"}));
  EXPECT_EQ(ids("a_c"), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(ids("Élan").empty());
  const auto entry = (*list_project_catalog(home, "abc"))[0];
  EXPECT_TRUE(entry.worktrees.empty());
  EXPECT_EQ(entry.privacy_tier, "personal");
  const auto text = json::write_compact(project_catalog_entry_to_json(entry));
  EXPECT_NE(text.find("\"remote_url\":null"), std::string::npos);
  EXPECT_EQ(search_project_catalog_fts(home, "OR", 5).size(), 4u);
  EXPECT_EQ(search_project_catalog_fts(home, "OR", 2).size(), 2u);
  EXPECT_TRUE(search_project_catalog_fts(home, "OR", 0).empty());
}

// The listing sees rows written since the last call, a shared.db replaced by another file,
// and a shared.db gone.
TEST_F(CatalogRowsFixture, ListingFollowsTheFile) {
  auto ids = [&] {
    std::vector<std::string> out;
    auto rows = list_project_catalog(home, std::nullopt);
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message());
    if (rows) {
      for (const auto& e : *rows) out.push_back(e.project_id);
    }
    return out;
  };
  insert("a", "/w/a", "a", std::nullopt, std::nullopt, "main");
  EXPECT_EQ(ids(), (std::vector<std::string>{"a"}));
  insert("b", "/w/b", "b", std::nullopt, std::nullopt, "main");
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b"}));

  // Another home's file, moved over this one as a restore does.
  TempDir other_dir;
  const core::HomeLayout other(other_dir.path());
  {
    auto conn = storage::open_shared_db_direct(other);
    ASSERT_TRUE(conn && *conn);
    ASSERT_TRUE((*conn)->exec("PRAGMA journal_mode=DELETE"));
    ASSERT_TRUE((*conn)->exec(
        "INSERT INTO project_git_catalog(project_id, root_path, display_name, active_branch, "
        "updated_at) VALUES ('z', '/w/z', 'z', 'main', 'old')"));
  }
  fs::remove(home.shared_db_path().string() + "-wal");
  fs::remove(home.shared_db_path().string() + "-shm");
  fs::rename(other.shared_db_path(), home.shared_db_path());
  EXPECT_EQ(ids(), (std::vector<std::string>{"z"}));

  fs::remove(home.shared_db_path());
  EXPECT_TRUE(ids().empty());
  EXPECT_FALSE(fs::exists(home.shared_db_path()));
}

TEST_F(CatalogRowsFixture, DeduplicationFoldsByRemoteHeadAndPath) {
  insert("r2", "/long/path/x", "x", "https://h/Repo.git/", "c1", "main", "[\"/w1\"]");
  insert("r1", "/x", "x", "https://H/repo", "c1", "HEAD");
  insert("h1", "/a/n", "Name", std::nullopt, "ABC", "main");
  insert("h2", "/bb/n", "name", std::nullopt, "abc", "main", "[\"/a/n\",\"/w2\"]");
  insert("h3", "/ccc/n", "other", std::nullopt, "abc", "main");
  insert("p1", "/P/q", "q", std::nullopt, std::nullopt, "main");
  insert("p2", "/p/q", "q", std::nullopt, std::nullopt, "main");
  auto removed = deduplicate_projects(home);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 3u);
  std::map<std::string, std::vector<std::string>> worktrees;
  const auto rows = list_project_catalog(home, std::nullopt);
  ASSERT_TRUE(rows.has_value());
  for (const auto& e : *rows) worktrees[e.project_id] = e.worktrees;
  EXPECT_EQ(worktrees.size(), 4u);
  EXPECT_EQ(worktrees["r2"], (std::vector<std::string>{"/w1", "/x"}));
  EXPECT_EQ(worktrees["h1"], (std::vector<std::string>{"/bb/n", "/w2"}));
  EXPECT_TRUE(worktrees.contains("h3"));
  EXPECT_EQ(worktrees["p1"], (std::vector<std::string>{"/p/q"}));
  EXPECT_EQ(search_project_catalog_fts(home, "words", 10).size(), 4u);
  EXPECT_EQ(*deduplicate_projects(home), 0u);
}

TEST_F(CatalogRowsFixture, PrivacyTierMirrorsIntoTheRegistry) {
  const struct {
    const char* in;
    const char* out;
  } tiers[] = {{"work", "work_locked"},        {" LOCKED\t", "work_locked"},
               {"Work_Locked", "work_locked"}, {"work-locked", "personal"},
               {"private", "personal"},        {"", "personal"}};
  for (const auto& t : tiers) EXPECT_EQ(normalize_privacy_tier(t.in), t.out) << t.in;

  insert("a", "/w/a", "a", std::nullopt, std::nullopt, "main");
  auto isolated = [&](std::string_view id) -> std::optional<std::int64_t> {
    auto conn = storage::open_catalog_db(home);
    auto stmt = (*conn)->prepare("SELECT isolated FROM project_registry WHERE project_id = ?1");
    EXPECT_TRUE(stmt->bind(1, id).has_value());
    if (!*stmt->step()) return std::nullopt;
    return *stmt->column_int64(0);
  };
  EXPECT_TRUE(*set_project_privacy_tier(home, "a", "work"));
  EXPECT_EQ(isolated("a"), 1);
  EXPECT_EQ((*list_project_catalog(home, std::nullopt))[0].privacy_tier, "work_locked");
  EXPECT_TRUE(*set_project_privacy_tier(home, "a", "personal"));
  EXPECT_EQ(isolated("a"), 0);
  EXPECT_FALSE(*set_project_privacy_tier(home, "missing", "work"));
  EXPECT_FALSE(isolated("missing").has_value());
  EXPECT_FALSE(*set_project_memorize(home, "missing", false));

  // Another registry row holds the root: that row is marked instead.
  insert("b", "/w/b", "b", std::nullopt, std::nullopt, "main");
  {
    auto conn = storage::open_catalog_db(home);
    ASSERT_TRUE((*conn)
                    ->exec("INSERT INTO project_registry(project_id, root_path, display_name, "
                           "isolated, registered_at, updated_at) VALUES ('other', '/w/b', "
                           "'b', 0, 't', 't')")
                    .has_value());
  }
  EXPECT_TRUE(*set_project_privacy_tier(home, "b", "locked"));
  EXPECT_EQ(isolated("other"), 1);
  EXPECT_TRUE(*set_project_privacy_tier(home, "b", "personal"));
  EXPECT_EQ(isolated("other"), 0);
  EXPECT_FALSE(isolated("b").has_value());
}

}  // namespace
}  // namespace zorv::projects

namespace zorv::projects {
namespace {

// The shared store's readers keep that the catalog is empty; a row another connection writes
// (another process, or sqlite3) is found at the next search all the same.
TEST(ProjectCatalog, EmptyCatalogSearchSeesAnotherConnectionsRow) {
  TempDir dir;
  auto router = storage::new_db_router(core::HomeLayout(dir.path()));
  auto shared = router->get_shared_store();
  ASSERT_TRUE(shared) << shared.error().message();
  const auto& store = *(*shared)->store;
  // More searches than the store has readers, so every reader has looked.
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(search_project_catalog_fts(store, "alpha", 5).empty());
  {
    auto other = storage::Connection::open(store.path(), storage::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(other) << other.error().message();
    ASSERT_TRUE(other->exec(
        "INSERT INTO project_catalog_fts(project_id, display_name, root_path, primary_stack, "
        "active_branch, remote_url, summary) VALUES ('alpha-1', 'Alpha Tool', '/src/alpha', "
        "'Git Repo', 'main', '', '')"));
  }
  for (int i = 0; i < 12; ++i) {
    const auto hits = search_project_catalog_fts(store, "alpha", 5);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].project_id, "alpha-1");
  }
}

}  // namespace
}  // namespace zorv::projects
