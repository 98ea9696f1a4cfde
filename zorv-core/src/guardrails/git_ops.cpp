#include "guardrails/git_ops.hpp"

#include <openssl/evp.h>

#include <map>
#include <memory>

#include <fmt/format.h>

#include "core/contained_path.hpp"
#include "git_memory/sync.hpp"
#include "platform/git.hpp"
#include "util/database_files.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::guardrails {

namespace fs = std::filesystem;

namespace {

Result<platform::ProcessOutput> spawn_git(const fs::path& root,
                                          const std::vector<std::string>& args,
                                          const platform::GitOptions& options = {}) {
  auto out = platform::run_git(root, args, kGitRunTimeout, options);
  if (!out) return std::unexpected(out.error());
  if (out->timed_out) {
    return fail(
        CoreError::io(fmt::format("git timed out after {}s", kGitRunTimeout.count() / 1000)));
  }
  return out;
}

std::string decode_trimmed(const std::string& raw) {
  const auto text = util::to_valid_utf8(raw);
  return std::string(util::trim_unicode_whitespace(text));
}

Result<GitRunOutput> run_git_with(const fs::path& root, const std::vector<std::string>& args,
                                  const platform::GitOptions& options) {
  auto out = spawn_git(root, args, options);
  if (!out) return std::unexpected(out.error());
  return GitRunOutput{decode_trimmed(out->stdout_text), out->exit_code == 0,
                      decode_trimmed(out->stderr_text)};
}

}  // namespace

Result<GitRunOutput> run_git(const fs::path& root, const std::vector<std::string>& args) {
  return run_git_with(root, args, {});
}

std::optional<std::string> run_git_stdout_raw(const fs::path& root,
                                              const std::vector<std::string>& args) {
  auto out = spawn_git(root, args);
  if (!out || out->exit_code != 0) return std::nullopt;
  return util::to_valid_utf8(out->stdout_text);
}

bool has_git_entry(const fs::path& root) {
  std::error_code ec;
  (void)fs::status(root / ".git", ec);
  return !ec;
}

std::vector<std::string> list_git_branches(const fs::path& root) {
  if (!has_git_entry(root)) return {};
  auto run = run_git(root, {"branch", "-a", "--format=%(refname:short)"});
  if (!run || !run->success) return {};
  return git_memory::remote_branch_names(run->stdout_text);
}

std::optional<std::string> git_head_sha(const fs::path& root) {
  if (!has_git_entry(root)) return std::nullopt;
  auto run = run_git(root, {"rev-parse", "HEAD"});
  if (!run || !run->success || run->stdout_text.empty()) return std::nullopt;
  return run->stdout_text;
}

std::optional<std::string> git_current_branch(const fs::path& root) {
  if (!has_git_entry(root)) return std::nullopt;
  auto run = run_git(root, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!run || !run->success || run->stdout_text.empty()) return std::nullopt;
  return run->stdout_text;
}

Status create_git_branch(const fs::path& root, const std::string& name, const std::string& base) {
  // Names come from the policy file, which the agent can edit: a name git would read as an
  // option or refuse as a ref stops here, before checkout sees it.
  auto valid = run_git(root, {"check-ref-format", "--branch", name});
  if (!valid) return std::unexpected(valid.error());
  if (!valid->success || name.starts_with("-")) {
    const auto why =
        valid->stderr_text.empty() ? std::string("not a valid branch name") : valid->stderr_text;
    return fail(CoreError::config(fmt::format("Failed to create branch '{}': {}", name, why)));
  }
  auto exists =
      run_git(root, {"rev-parse", "--verify", "--quiet", "--end-of-options", base + "^{commit}"});
  if (!exists) return std::unexpected(exists.error());
  std::vector<std::string> args = {"checkout", "-b", name};
  if (exists->success) args.push_back(exists->stdout_text);
  auto checkout = run_git(root, args);
  if (!checkout) return std::unexpected(checkout.error());
  if (checkout->success) return {};
  return fail(CoreError::config(
      fmt::format("Failed to create branch '{}': {}", name, checkout->stderr_text)));
}

namespace {

std::unexpected<CoreError> save_failed(std::string_view step, const GitRunOutput& out) {
  return fail(CoreError::config(fmt::format(
      "Rollback refused: uncommitted work could not be saved ({}): {}", step, out.stderr_text)));
}

}  // namespace

Result<std::optional<std::string>> save_uncommitted_work(const fs::path& root,
                                                         const std::string& message) {
  // A copy of the index, so the user's own index, stash and work tree stay as they are until
  // the reset; the copy keeps git's view of the tree (sparse entries, stat data) as it was.
  auto index = run_git(root, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
  if (!index) return std::unexpected(index.error());
  if (!index->success || index->stdout_text.empty()) return save_failed("index", *index);
  const fs::path scratch = index->stdout_text + ".zorv-rollback";
  std::error_code ec;
  fs::remove(scratch, ec);
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } remove_scratch{scratch};
  const platform::GitOptions scratch_env{.extra_env = {{"GIT_INDEX_FILE", scratch.native()}}};
  if (fs::exists(index->stdout_text, ec)) {
    if (auto copied = util::copy_file(index->stdout_text, scratch, false); !copied) {
      return fail(copied.error());
    }
  } else {
    auto read = run_git_with(root, {"read-tree", "HEAD"}, scratch_env);
    if (!read) return std::unexpected(read.error());
    if (!read->success) return save_failed("read-tree", *read);
  }
  // Tracked changes everywhere, `.zorv` included, since the reset reverts those too; untracked
  // files everywhere but `.zorv`, which the clean leaves alone (it holds the isolated store).
  for (const auto& args : {std::vector<std::string>{"add", "-u"},
                           std::vector<std::string>{"add", "-A", "--", ".", ":(exclude).zorv"}}) {
    auto added = run_git_with(root, args, scratch_env);
    if (!added) return std::unexpected(added.error());
    if (!added->success) return save_failed("add", *added);
  }
  auto tree = run_git_with(root, {"write-tree"}, scratch_env);
  if (!tree) return std::unexpected(tree.error());
  if (!tree->success || tree->stdout_text.empty()) return save_failed("write-tree", *tree);
  auto head_tree = run_git(root, {"rev-parse", "--verify", "--quiet", "HEAD^{tree}"});
  if (!head_tree) return std::unexpected(head_tree.error());
  if (head_tree->success && head_tree->stdout_text == tree->stdout_text) return std::nullopt;
  // The commit is ours: our identity, so a repository without one configured still saves, and
  // no signing program of the repository's configuration.
  const platform::GitOptions identity{.extra_env = {{"GIT_AUTHOR_NAME", "Zorv"},
                                                    {"GIT_AUTHOR_EMAIL", "zorv@localhost"},
                                                    {"GIT_COMMITTER_NAME", "Zorv"},
                                                    {"GIT_COMMITTER_EMAIL", "zorv@localhost"}}};
  std::vector<std::string> commit_args = {"commit-tree", "--no-gpg-sign", "-m", message};
  if (head_tree->success) commit_args.insert(commit_args.end(), {"-p", "HEAD"});
  commit_args.push_back(tree->stdout_text);
  auto commit = run_git_with(root, commit_args, identity);
  if (!commit) return std::unexpected(commit.error());
  if (!commit->success || commit->stdout_text.empty()) return save_failed("commit-tree", *commit);
  const auto ref = fmt::format("refs/zorv/rollback/{}-{}", util::unix_seconds_now(),
                               commit->stdout_text.substr(0, 12));
  // The empty old value: the ref must not exist yet, so no earlier save is ever overwritten.
  auto updated = run_git(root, {"update-ref", "-m", message, ref, commit->stdout_text, ""});
  if (!updated) return std::unexpected(updated.error());
  if (!updated->success) {
    // A rollback racing this one in the same second saved the very same commit.
    auto existing = run_git(root, {"rev-parse", "--verify", "--quiet", ref});
    if (!existing) return std::unexpected(existing.error());
    if (!existing->success || existing->stdout_text != commit->stdout_text) {
      return save_failed("update-ref", *updated);
    }
  }
  return ref;
}

Status write_handoff_file(const fs::path& root, std::string_view text) {
  if (auto s = util::create_dirs(root / ".zorv"); !s) return s;
  auto path = core::resolve_contained_path(root, ".zorv/HANDOFF.md");
  if (!path) return std::unexpected(path.error());
  return util::write_file_atomic(*path, text);
}

namespace {

// SHA-256 of a file read in blocks, so a large tracked file is never held whole.
std::optional<std::string> hash_file(const fs::path& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  // A database tracked in the repository is refused by the opener, never opened.
  const auto read = util::read_file_blocks(path, [&](std::string_view block) -> Status {
    if (EVP_DigestUpdate(ctx.get(), block.data(), block.size()) != 1) {
      return fail(CoreError::io("digest failed"));
    }
    return {};
  });
  if (!read) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return std::nullopt;
  return util::to_hex(digest, len);
}

}  // namespace

Result<std::string> hash_tracked_files(const fs::path& root) {
  if (!has_git_entry(root)) return std::string("{}");
  auto listed = run_git_stdout_raw(root, {"ls-files"});
  if (!listed) return std::string("{}");
  std::map<std::string, std::string> hashes;
  std::string_view rest = *listed;
  std::size_t lines = 0;
  while (!rest.empty() && lines < kMaxFingerprintFiles) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    ++lines;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = util::trim_unicode_whitespace(line);
    if (line.empty()) continue;
    auto resolved = core::resolve_contained_path(root, fs::path(std::string(line)));
    if (!resolved) continue;
    std::error_code ec;
    if (!fs::is_regular_file(*resolved, ec)) continue;
    auto digest = hash_file(*resolved);
    if (!digest) continue;
    hashes.emplace(std::string(line), std::move(*digest));
  }
  json::Value out = json::Value::object();
  for (auto& [path, digest] : hashes) out[path] = std::move(digest);
  return json::write_compact(out);
}

}  // namespace zorv::guardrails
