// guardrail_verify without a check command on a repository of 500 tracked files (20 of them
// changed), next to the raw git commands it issues for the same answer: the changed-file list
// and the diff, each unstaged and staged. Target: verification within 1.5x of raw git.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "guardrails/guardrail_verify.hpp"
#include "platform/process.hpp"

namespace {

using zorv::bench::die;
namespace fs = std::filesystem;

// Runs one git command in root, passing args after fixed options. Identity and signing are set on
// each call, so the commit works whatever the user's own git configuration says. args must not be
// empty, since the failure message reads its first element.
void git(const fs::path& root, std::vector<std::string> args) {
  zorv::platform::ProcessRequest req;
  req.argv = {"git",
              "-c",
              "user.name=bench",
              "-c",
              "user.email=b@example.org",
              "-c",
              "commit.gpgsign=false",
              "-C",
              root.string()};
  req.argv.insert(req.argv.end(), args.begin(), args.end());
  req.inherit_env = {"PATH", "HOME"};
  auto out = zorv::platform::run_process(req);
  if (!out || out->exit_code != 0) die("git " + args.front());
}

// The members are initialised before the constructor body runs, so root exists by the time the
// first git call uses it.
struct Repo {
  fs::path root = zorv::bench::make_temp_dir();
  fs::path home = zorv::bench::make_temp_dir();
  Repo() {
    git(root, {"init", "-q", "-b", "main"});
    // Integer division puts 50 files in each of ten folders: file 137 becomes src/m2/f137.rs.
    for (int i = 0; i < 500; ++i) {
      const auto path =
          root / ("src/m" + std::to_string(i / 50)) / ("f" + std::to_string(i) + ".rs");
      fs::create_directories(path.parent_path());
      // The temporary stream closes at the end of the statement, so the content is on disk before
      // git add reads it.
      std::ofstream(path) << "fn f" << i << "() -> u32 {\n    " << i << "\n}\n";
    }
    git(root, {"add", "-A"});
    git(root, {"commit", "-qm", "files"});
    git(root, {"checkout", "-q", "-b", "feature/f-1"});
    // Steps of 25 touch files 0, 25, up to 475, two per folder. Only the number in the body
    // changes (f25 goes from 25 to 26), and nothing is staged, so the --cached diffs come back
    // empty.
    for (int i = 0; i < 500; i += 25) {
      std::ofstream(root / ("src/m" + std::to_string(i / 50)) / ("f" + std::to_string(i) + ".rs"))
          << "fn f" << i << "() -> u32 {\n    " << i + 1 << "\n}\n";
    }
  }
  ~Repo() {
    // The error_code overloads keep a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove_all(home, ec);
  }
};

// Built on the first call and then shared by both benchmarks. Each calls it before its timed loop,
// so the set-up is not measured.
Repo& repo() {
  static Repo r;
  return r;
}

void BM_GuardrailVerify(benchmark::State& state) {
  auto& r = repo();
  zorv::core::HomeLayout home(r.home);
  zorv::storage::DbRouter router(home);
  zorv::guardrails::GuardrailVerifyRequest req;
  req.agent_id = "bench";
  req.project_root = r.root;
  req.git_branch = "feature/f-1";
  for (auto _ : state) {
    auto result = zorv::guardrails::run_guardrail_verify(home, router, req);
    if (!result) die(result.error().message());
    benchmark::DoNotOptimize(result->violations.size());
  }
}
BENCHMARK(BM_GuardrailVerify)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The four commands run one after another, so one iteration's time is the sum of four git
// processes.
void BM_RawGit(benchmark::State& state) {
  auto& r = repo();
  const std::vector<std::vector<std::string>> commands = {
      {"diff", "--name-only"},
      {"diff", "--cached", "--name-only"},
      {"diff", "--no-ext-diff", "--no-textconv", "--unified=1"},
      {"diff", "--cached", "--no-ext-diff", "--no-textconv", "--unified=1"}};
  for (auto _ : state) {
    for (const auto& args : commands) {
      zorv::platform::ProcessRequest req;
      req.argv = {"git", "-C", r.root.string()};
      req.argv.insert(req.argv.end(), args.begin(), args.end());
      req.inherit_env = {"PATH", "HOME"};
      auto out = zorv::platform::run_process(req);
      if (!out) die("git");
      benchmark::DoNotOptimize(out->stdout_text.size());
    }
  }
}
BENCHMARK(BM_RawGit)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
