/*
 * Judges one agent change against a repository's policy and returns the broken rules as a list of
 * violations. The main function works in order through branch, scope, paths, secrets, test edits,
 * baseline, optional check command and regression, and the helpers above it gather changed files,
 * compare paths and run that command. Broken rules are collected, so one run can report several,
 * while failures of the machinery itself, such as an unreadable policy or a command that times
 * out, end the call with an error. Later steps build on earlier ones: the branch intent and the
 * stored baseline decide whether a characterization test is needed, and parsed command output can
 * feed the regression check.
 */
#include "guardrails/guardrail_verify.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/contained_path.hpp"
#include "core/ids.hpp"
#include "guardrails/branch_policy.hpp"
#include "guardrails/git_ops.hpp"
#include "guardrails/loop_checkpoint.hpp"
#include "platform/git.hpp"
#include "platform/process.hpp"
#include "redact/sanitize.hpp"
#include "storage/common_ops.hpp"
#include "telemetry/telemetry_event.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::guardrails {

namespace fs = std::filesystem;

namespace {

// Appends to `out` instead of returning a list, so several git calls can share one list without
// duplicates. When git fails, `out` stays as it was. The handoff file is left out because the
// guardrails write it themselves.
void append_git_lines(const fs::path& root, const std::vector<std::string>& args,
                      std::vector<std::string>& out) {
  auto text = run_git_stdout_raw(root, args);
  if (!text) return;
  for (const auto raw : split_lines(*text)) {
    const auto line = util::trim_unicode_whitespace(raw);
    if (line.empty() || line == ".zorv/HANDOFF.md") continue;
    if (std::find(out.begin(), out.end(), line) != out.end()) continue;
    out.emplace_back(line);
  }
}

// Changes separators only: `src\a.rs` becomes `src/a.rs`, while case, `.` and `..` stay as given.
std::string normalise(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The character after the prefix must be a slash, so `src` covers `src` and `src/a.rs` but not
// `src2/a.rs`. The size test keeps that index in range.
bool lies_under_text(const std::string& path, const std::string& prefix) {
  return path == prefix ||
         (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
}

// Whether `path` is `base` or below it, compared component by component.
bool lies_under(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    // Running out of `path` first means it is shorter than `base`, a parent at best. The test also
    // has to come before `*p`, since the end iterator must not be dereferenced.
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// modified_paths, then the files git reports as changed: all of them when the agent named
// none, else only those under a protected path, so a touched protected file is never missed.
std::vector<std::string> candidate_paths(const fs::path& root, const GuardrailVerifyRequest& req,
                                         const RepoConfig& config) {
  // The agent's own paths come first and keep their spelling, because the violation messages quote
  // them.
  std::vector<std::string> out = req.modified_paths;
  std::vector<std::string> protected_norm;
  for (const auto& p : config.protected_paths) protected_norm.push_back(normalise(p));
  for (const auto& file : git_changed_files(root)) {
    const bool under_protected =
        std::any_of(protected_norm.begin(), protected_norm.end(),
                    [&](const auto& p) { return lies_under_text(file, p); });
    // With `docs` protected and `src/a.rs` named by the agent, a changed `docs/x.md` is added and
    // a changed `src/b.rs` is not. With nothing named, both are added.
    if (!under_protected && !req.modified_paths.empty()) continue;
    if (std::find(out.begin(), out.end(), file) != out.end()) continue;
    out.push_back(file);
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Variables handed on by name to check commands other than git; git commands go through their own
// runner and don't use this list.
constexpr std::string_view kCommandEnv[] = {
    "PATH",       "HOME",       "USERPROFILE", "CARGO_HOME", "RUSTUP_HOME", "TEMP",   "TMP",
    "SystemRoot", "SYSTEMROOT", "WINDIR",      "PATHEXT",    "LANG",        "LC_ALL", "TMPDIR"};

// The read-only git commands the allow-list admits run through the program's git runner, so
// they get its switches and its environment. Diff output is asked for without the external
// diff and textconv drivers; the runner empties those drivers too, so a `--textconv` the agent
// adds later on the line makes git fail instead of running the repository's program.
std::vector<std::string> git_check_args(const std::vector<std::string>& argv) {
  // Drops the program name, since the git runner supplies it. `argv` must not be empty; the caller
  // tests this before it gets here.
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  const auto sub = std::find_if(args.begin(), args.end(),
                                [](const std::string& a) { return !a.starts_with("-"); });
  // Without a subcommand, as in `git --version`, there is nowhere to insert and the arguments go
  // through unchanged.
  if (sub == args.end()) return args;
  std::vector<std::string> plain;
  if (*sub == "diff" || *sub == "log" || *sub == "show") {
    plain = {"--no-ext-diff", "--no-textconv"};
  } else if (*sub == "blame") {
    plain = {"--no-textconv"};
  }
  // The switches go directly after the subcommand, ahead of any `--` that would turn them into
  // paths: `git diff HEAD` gives `diff --no-ext-diff --no-textconv HEAD`. The insert may
  // reallocate, so `sub` must not be used after it.
  args.insert(sub + 1, plain.begin(), plain.end());
  return args;
}

Result<platform::ProcessOutput> spawn_check_command(const fs::path& root,
                                                    const std::vector<std::string>& argv) {
  // Lowercased so that `GIT` or `Git.exe` takes the git route as well.
  const auto program = util::ascii_lower(argv.front());
  if (program == "git" || program == "git.exe") {
    return platform::run_git(root, git_check_args(argv), kCheckCommandTimeout);
  }
  platform::ProcessRequest req;
  req.argv = argv;
  for (const auto name : kCommandEnv) {
    // `getenv` needs a terminated string, which a string_view does not promise, hence the
    // temporary. Unset variables and values that are not valid UTF-8 are left out.
    const char* value = std::getenv(std::string(name).c_str());
    if (value != nullptr && util::is_valid_utf8(value)) {
      req.extra_env.emplace_back(std::string(name), value);
    }
  }
  req.working_dir = root;
  // The runner starts the child as the leader of its own group and, at the limit, kills and
  // reaps the whole group, so nothing the command started outlives the call.
  req.timeout = kCheckCommandTimeout;
  return platform::run_process(req);
}

// A command that cannot start or runs out of time is an error, whereas one that exits non-zero is
// a normal result for the caller to judge.
Result<CommandExecOutput> run_check_command(const fs::path& root,
                                            const std::vector<std::string>& argv) {
  auto out = spawn_check_command(root, argv);
  if (!out) return std::unexpected(out.error());
  if (out->timed_out) {
    // The 30s here is plain text and does not follow kCheckCommandTimeout; change the two
    // together.
    return fail(CoreError::sandbox("guardrail_verify command timed out after 30s"));
  }
  const auto out_text = util::to_valid_utf8(out->stdout_text);
  const auto err_text = util::to_valid_utf8(out->stderr_text);
  CommandExecOutput result;
  result.argv = argv;
  result.exit_code = out->exit_code;
  // Parsed from the text before redaction, so test names reach the baseline comparison unaltered.
  result.parsed_tests = parse_cargo_test_output(out_text);
  result.stdout_text = redact::sanitize_untrusted_text(redact::redact_secrets_and_pii(out_text));
  result.stderr_text = redact::sanitize_untrusted_text(redact::redact_secrets_and_pii(err_text));
  return result;
}

// A summary without a single pass, such as 0 passed and 3 failed, gives no passing state to
// regress from, so it does not serve as a baseline.
bool usable_summary(const TestSummary& s) {
  return !s.passed_tests.empty() || s.total_passed > 0;
}

}  // namespace

std::vector<std::string> git_changed_files(const fs::path& root) {
  std::vector<std::string> out;
  if (!has_git_entry(root)) return out;
  // Unstaged changes first, then staged ones; a file with both is listed once.
  append_git_lines(root, {"diff", "--name-only"}, out);
  append_git_lines(root, {"diff", "--cached", "--name-only"}, out);
  return out;
}

std::optional<std::string> git_diff_text(const fs::path& root) {
  if (!has_git_entry(root)) return std::nullopt;
  std::string out;
  bool any = false;
  // External diff and textconv drivers are programs named by the repository's own config;
  // the guardrails read the plain diff and run none of them.
  for (const auto& args :
       {std::vector<std::string>{"diff", "--no-ext-diff", "--no-textconv", "--unified=1"},
        std::vector<std::string>{"diff", "--cached", "--no-ext-diff", "--no-textconv",
                                 "--unified=1"}}) {
    auto text = run_git_stdout_raw(root, args);
    // A failed or blank diff is skipped, so one half can still be returned when the other has
    // nothing. The result is nothing, never an empty string, when both are blank.
    if (!text || util::trim_unicode_whitespace(*text).empty()) continue;
    out += *text;
    // Keeps the staged diff starting on a line of its own, as the diff is later read line by line.
    out += '\n';
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

Result<GuardrailVerifyResult> run_guardrail_verify(const core::HomeLayout& home,
                                                   storage::DbRouter& router,
                                                   const GuardrailVerifyRequest& req) {
  // 1-3. Agent, root, policy.
  if (auto s = core::validate_agent_id(req.agent_id); !s) return std::unexpected(s.error());
  std::error_code ec;
  const fs::path root = fs::canonical(req.project_root, ec);
  // The root must exist, because `canonical` fails otherwise. The resolved root is used for every
  // later step, including the project id and the baseline lookup.
  if (ec) return fail(CoreError::io(ec, req.project_root));
  auto config_or = load_repo_config(root);
  if (!config_or) return std::unexpected(config_or.error());
  const RepoConfig& config = *config_or;
  GuardrailVerifyResult result;
  // An alias into `result`. The verdict depends on this list alone: a single entry blocks, while
  // warnings do not.
  auto& violations = result.violations;

  // 4-6. Branch, scope-lock size, scope prefixes.
  auto intent = guard_protected_branch(config, req.git_branch);
  // A refused branch has no intent, so the scope checks are skipped, but the path, secret and test
  // checks below still run.
  if (!intent) {
    violations.push_back(intent.error().message());
  } else {
    result.scope_lock = std::string(scope_lock_name(*intent));
    const auto touched = req.modified_paths.size();
    // Counts the paths named in the request, not those found by git. The limits are inclusive: a
    // bugfix with 20 files passes and one with 21 does not.
    if (*intent == BranchIntent::Bugfix && touched > 20) {
      violations.push_back(
          fmt::format("SCOPE_LOCK_VIOLATION (strict): bugfix touched {} files (max 20)", touched));
    } else if (*intent == BranchIntent::Hotfix && touched > 5) {
      violations.push_back(fmt::format(
          "SCOPE_LOCK_VIOLATION (emergency_minimal): hotfix touched {} files (max 5)", touched));
    }
    if (!req.allowed_scope_prefixes.empty()) {
      std::vector<std::string> prefixes;
      for (const auto& p : req.allowed_scope_prefixes) prefixes.push_back(normalise(p));
      for (const auto& candidate : candidate_paths(root, req, config)) {
        const auto norm = normalise(candidate);
        const bool inside = std::any_of(prefixes.begin(), prefixes.end(), [&](const auto& p) {
          // An empty prefix admits every path. Both sides are normalised, so `src\a.rs` matches
          // the prefix `src/`.
          return p.empty() || norm.starts_with(p);
        });
        if (!inside) {
          violations.push_back(fmt::format(
              "SCOPE_LOCK_VIOLATION: '{}' is outside allowed scope prefixes", candidate));
        }
      }
    }
  }

  // 7. Path checks.
  std::vector<fs::path> protected_resolved;
  std::vector<std::string> protected_norm;
  for (const auto& p : config.protected_paths) {
    protected_norm.push_back(normalise(p));
    // A protected path that cannot be resolved is missing from this list but stays in
    // `protected_norm`, so the text comparison still covers it.
    if (auto r = core::resolve_contained_path(root, p)) protected_resolved.push_back(std::move(*r));
  }
  std::vector<std::string> contracts;
  for (const auto& c : req.contract_paths) contracts.push_back(normalise(c));
  // Gathered again because the scope check above runs only with a known intent and at least one
  // prefix.
  for (const auto& candidate : candidate_paths(root, req, config)) {
    auto resolved = core::resolve_contained_path(root, candidate);
    if (!resolved) {
      violations.push_back(fmt::format("Path containment violation: '{}'", candidate));
      // A path that does not resolve inside the root gets no further check, so its content is
      // never read.
      continue;
    }
    const auto norm = normalise(candidate);
    const bool is_protected =
        std::any_of(protected_resolved.begin(), protected_resolved.end(),
                    [&](const auto& p) { return lies_under(*resolved, p); }) ||
        std::any_of(protected_norm.begin(), protected_norm.end(),
                    [&](const auto& p) { return lies_under_text(norm, p); });
    if (is_protected) {
      violations.push_back(fmt::format("PROTECTED_PATH_BLOCKED: '{}'", candidate));
      // Being protected is enough to block, so neither a contract nor a secret finding is added
      // for the same path.
      continue;
    }
    // Contracts match the whole path, not a folder. There is no `continue` here, so a frozen file
    // is still scanned for secrets.
    if (std::find(contracts.begin(), contracts.end(), norm) != contracts.end()) {
      violations.push_back(fmt::format("CONTRACT_FREEZE_VIOLATION: '{}' is frozen", candidate));
    }
    std::error_code fe;
    // Deleted files and folders end here, having already passed through the path rules. The
    // error_code overloads keep a file that vanishes meanwhile from throwing.
    if (!fs::is_regular_file(*resolved, fe)) continue;
    const auto size = fs::file_size(*resolved, fe);
    // The size is tested before reading, so a large file is never loaded; one of exactly
    // kSecretScanMaxBytes is still scanned.
    if (fe || size > kSecretScanMaxBytes) continue;
    auto text = util::read_file(*resolved);
    if (!text || !util::is_valid_utf8(*text)) continue;
    const auto kinds = redact::detect_secret_kinds(*text);
    if (!kinds.empty()) {
      result.secrets_detected = true;
      // Reports the kinds found, not the matched text, so the message does not repeat the secret.
      violations.push_back(
          fmt::format("SECRET_OR_PII_DETECTED in '{}': [{}]", candidate, join(kinds, ", ")));
    }
  }

  // 8. Test integrity.
  const std::optional<std::string> diff = req.diff_text ? req.diff_text : git_diff_text(root);
  // A diff supplied in the request takes precedence over git's, even when it is empty. With
  // neither, this step is skipped.
  if (diff) {
    if (auto finding = scan_test_integrity(*diff)) {
      // The override turns the finding into a warning, so it stays visible without blocking.
      if (req.allow_test_mutation) {
        result.warnings.push_back("Approved test mutation override active: " + *finding);
      } else {
        result.anti_cheat_triggered = true;
        violations.push_back(std::move(*finding));
      }
    }
  }

  // 9. Baseline.
  auto store = loop_store(router, root, req.agent_id);
  if (!store) return std::unexpected(store.error());
  const auto project_id = loop_project_id(root);
  auto baseline = storage::latest_baseline_snapshot(**store, project_id, req.git_branch);
  if (!baseline) return std::unexpected(baseline.error());
  std::optional<TestSummary> baseline_summary;
  // Leaves three cases for the steps below: no record, a record whose summary is unusable, and a
  // usable summary. Only the last is compared against.
  if (*baseline) {
    auto decoded = parse_test_summary_text((*baseline)->test_summary_json);
    if (decoded && usable_summary(*decoded)) baseline_summary = std::move(*decoded);
  }

  // 10. Characterization test.
  const bool strict_intent =
      intent && (*intent == BranchIntent::Bugfix || *intent == BranchIntent::Hotfix);
  // Without an explicit request, this applies to a bugfix or hotfix whose baseline record exists
  // but is unusable. Having no record at all does not trigger it.
  if (req.require_characterization_tests ||
      (strict_intent && baseline->has_value() && !baseline_summary)) {
    const bool production = std::any_of(req.modified_paths.begin(), req.modified_paths.end(),
                                        [](const auto& p) { return is_production_source_path(p); });
    const bool has_test = std::any_of(req.modified_paths.begin(), req.modified_paths.end(),
                                      [](const auto& p) { return is_test_path(p); });
    bool diff_adds_test = false;
    if (diff) {
      for (const auto line : split_lines(*diff)) {
        // Only added lines count: `+fn test_overflow() {` satisfies the rule, while the same text
        // on a context or removed line does not.
        if (line.starts_with("+") && (line.find("#[test]") != std::string_view::npos ||
                                      line.find("fn test_") != std::string_view::npos)) {
          diff_adds_test = true;
          break;
        }
      }
    }
    if (production && !has_test && !diff_adds_test) {
      violations.emplace_back(
          "CHARACTERIZATION_TEST_REQUIRED: add regression/characterization test for untested "
          "source changes");
    }
  }

  // 11. Command.
  if (!req.command_argv.empty()) {
    if (!is_command_allowed(config, req.command_argv)) {
      // A refused command is not run, whatever `execute_command` says. An allowed one without that
      // flag is neither run nor reported.
      violations.push_back(fmt::format("COMMAND_NOT_ALLOWED: '{}'", join(req.command_argv, " ")));
    } else if (req.execute_command) {
      auto ran = run_check_command(root, req.command_argv);
      // A command that cannot start or times out ends the whole call here, before a verdict or a
      // telemetry event exists.
      if (!ran) return std::unexpected(ran.error());
      if (ran->exit_code != 0) {
        violations.push_back(fmt::format("COMMAND_FAILED (exit {})", ran->exit_code));
      }
      // Moved only after the exit code has been read. The output is kept for a failed command too,
      // because its test results feed the regression check.
      result.command_output = std::move(*ran);
    }
  }

  // 12-13. Regression against the baseline.
  std::optional<TestSummary> current = req.current_test_summary;
  // A summary supplied in the request wins over the one parsed from the command output.
  if (!current && result.command_output) current = result.command_output->parsed_tests;
  if (baseline_summary && current) {
    for (const auto& name : baseline_summary->passed_tests) {
      if (std::find(current->failed_tests.begin(), current->failed_tests.end(), name) !=
          current->failed_tests.end()) {
        result.regression_detected = true;
        violations.push_back("PASS_TO_FAIL_REGRESSION: " + name);
      }
    }
    // Totals catch what names cannot, such as a test that disappeared: a baseline of 10 passed and
    // 0 failed against 9 and 0 now is a regression, though no test is listed as failed.
    if (current->total_failed > baseline_summary->total_failed ||
        (baseline_summary->total_passed > 0 &&
         current->total_passed < baseline_summary->total_passed)) {
      result.regression_detected = true;
      const bool named = std::any_of(violations.begin(), violations.end(), [](const auto& v) {
        return v.starts_with("PASS_TO_FAIL_REGRESSION:");
      });
      // The totals are reported only when no test was named above, so one regression is not listed
      // twice. Each pair reads passed/failed, as in `9/0 vs baseline 10/0`.
      if (!named) {
        violations.push_back(fmt::format(
            "PASS_TO_FAIL_REGRESSION: passed {}/{} vs baseline {}/{}", current->total_passed,
            current->total_failed, baseline_summary->total_passed, baseline_summary->total_failed));
      }
    }
  }
  // Warns only when both sides are missing; a record with an unusable summary does not lead here.
  if (!baseline->has_value() && !current) {
    result.warnings.emplace_back("No baseline_snapshots record found for regression comparison");
  }

  // 14-15. Telemetry and the verdict.
  result.passed = violations.empty();
  // Built after the last check, so it carries the final verdict. The detail holds a count and
  // flags, not the violation texts, and a failure to record it does not change the result.
  auto event = telemetry::new_telemetry_event("guardrail_verify", req.agent_id,
                                              result.passed ? "passed" : "blocked");
  event.project_id = project_id;
  event.branch = req.git_branch;
  event.detail = {{"violations", violations.size()},
                  {"regression_detected", result.regression_detected},
                  {"anti_cheat_triggered", result.anti_cheat_triggered},
                  {"secrets_detected", result.secrets_detected}};
  (void)telemetry::record_telemetry_event(home, root, std::move(event));
  return result;
}

}  // namespace zorv::guardrails
