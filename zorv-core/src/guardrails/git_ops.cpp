#include "guardrails/git_ops.hpp"

#include <openssl/evp.h>

#include <map>
#include <memory>

#include <fmt/format.h>

#include "core/contained_path.hpp"
#include "core/isolation_marker.hpp"
#include "git_memory/sync.hpp"
#include "platform/confined_file.hpp"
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

// The keep-in-place exclusions of the clean stop at this many bytes of patterns; past it the
// rest of the ignored files are saved before the clean removes them instead.
constexpr std::size_t kMaxKeepPatternBytes = 256 * 1024;

std::vector<std::string> split_nul(std::string_view text) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const auto end = text.find('\0');
    if (end != 0) parts.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parts;
}

// A path as an ignore pattern that matches that path alone, anchored at the root.
std::string literal_pattern(std::string_view path) {
  std::string out = "/";
  for (const char c : path) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// git's C-style quoting of a path in a message ("a\tb", "\303\251"), undone.
std::string unquote_path(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  text = text.substr(1, text.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    switch (c) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      default:
        if (c >= '0' && c <= '7' && i + 2 < text.size() && text[i + 1] >= '0' &&
            text[i + 1] <= '7' && text[i + 2] >= '0' && text[i + 2] <= '7') {
          out += static_cast<char>(((c - '0') << 6) | ((text[i + 1] - '0') << 3) |
                                   (text[i + 2] - '0'));
          i += 2;
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Whether a folder holds anything git can save (a file or a link, at any depth): an empty
// folder is no pathspec git add accepts.
bool holds_a_file(const fs::path& dir) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return true;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return true;
    if (!it->is_directory(ec) || it->is_symlink(ec)) return true;
  }
  return ec.operator bool();
}

// What stands in the work tree where the reset will write the target's `path`: the path itself
// (a file, a link, or a folder holding files), or a file or link at a leading folder of it.
void reset_overwrites(const fs::path& root, const std::string& path,
                      std::vector<std::string>& out) {
  std::size_t from = 0;
  while (true) {
    const auto slash = path.find('/', from);
    std::string prefix = path.substr(0, slash);
    std::error_code ec;
    const auto st = fs::symlink_status(root / prefix, ec);
    if (!fs::exists(st)) return;
    const bool folder = fs::is_directory(st);
    if (slash == std::string::npos) {
      if (!folder || holds_a_file(root / prefix)) out.push_back(std::move(prefix));
      return;
    }
    if (!folder) {
      out.push_back(std::move(prefix));
      return;
    }
    from = slash + 1;
  }
}

}  // namespace

RollbackSave::RollbackSave(fs::path root, std::string message)
    : root_(std::move(root)), message_(std::move(message)) {}

RollbackSave::~RollbackSave() {
  std::error_code ignored;
  if (!scratch_.empty()) fs::remove(scratch_, ignored);
}

Status RollbackSave::before_reset(const std::string& target) {
  clean_args_ = {"clean", "-fd", "-e", ".zorv", "-e", ".zorv/"};
  // A copy of the index, so the user's own index, stash and work tree stay as they are until
  // the reset; the copy keeps git's view of the tree (sparse entries, stat data) as it was.
  auto index = run_git(root_, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
  if (!index) return std::unexpected(index.error());
  if (!index->success || index->stdout_text.empty()) return save_failed("index", *index);
  scratch_ = index->stdout_text + ".zorv-rollback";
  std::error_code ec;
  fs::remove(scratch_, ec);
  const platform::GitOptions scratch_env{.extra_env = {{"GIT_INDEX_FILE", scratch_.native()}}};
  if (fs::exists(index->stdout_text, ec)) {
    if (auto copied = util::copy_file(index->stdout_text, scratch_, false); !copied) {
      return fail(copied.error());
    }
    // With the index's own time: git trusts an entry whose file looks unchanged only when it
    // is older than the index, and a copy made later would pass an edit of the same size made
    // in the second the index was written as unchanged.
    const auto written = fs::last_write_time(index->stdout_text, ec);
    if (!ec) fs::last_write_time(scratch_, written, ec);
    if (ec) return fail(CoreError::io(ec, scratch_));
  } else {
    auto read = run_git_with(root_, {"read-tree", "HEAD"}, scratch_env);
    if (!read) return std::unexpected(read.error());
    if (!read->success) return save_failed("read-tree", *read);
  }
  // The reset rewrites an assume-unchanged file that differs from the index (git's mark only
  // spares it a look, not the overwrite): in the copy the mark goes, so the edit is seen and
  // saved. Skip-worktree files the reset leaves alone, and so does the save.
  auto listed = spawn_git(root_, {"ls-files", "-z", "-v"});
  if (!listed) return std::unexpected(listed.error());
  if (listed->exit_code != 0) {
    return save_failed("ls-files", {"", false, decode_trimmed(listed->stderr_text)});
  }
  std::string assumed;
  for (const auto& entry : split_nul(listed->stdout_text)) {
    if (entry.size() > 2 && entry[0] >= 'a' && entry[0] <= 'z' && entry[0] != 's') {
      assumed += entry.substr(2) + '\0';
    }
  }
  if (!assumed.empty()) {
    auto unmarked =
        run_git_with(root_, {"update-index", "--no-assume-unchanged", "-z", "--stdin"},
                     {.extra_env = scratch_env.extra_env, .stdin_text = std::move(assumed)});
    if (!unmarked) return std::unexpected(unmarked.error());
    if (!unmarked->success) return save_failed("update-index", *unmarked);
  }
  // Tracked changes everywhere, `.zorv` included, since the reset reverts those too; untracked
  // files everywhere but `.zorv`, which the clean leaves alone (it holds the isolated store).
  for (const auto& args : {std::vector<std::string>{"add", "-u"},
                           std::vector<std::string>{"add", "-A", "--", ".", ":(exclude).zorv"}}) {
    auto added = run_git_with(root_, args, scratch_env);
    if (!added) return std::unexpected(added.error());
    if (!added->success) return save_failed("add", *added);
  }
  // A path the target tracks and the index does not is written over by the reset, whatever
  // stands there: an untracked file, an ignored one, a folder, a file where it needs a folder.
  auto missing = spawn_git(root_, {"diff-index", "--cached", "--name-only", "--no-renames",
                                   "--diff-filter=D", "-z", target, "--"});
  if (!missing) return std::unexpected(missing.error());
  if (missing->exit_code != 0) {
    return save_failed("diff-index", {"", false, decode_trimmed(missing->stderr_text)});
  }
  std::vector<std::string> overwritten;
  for (const auto& path : split_nul(missing->stdout_text)) {
    reset_overwrites(root_, path, overwritten);
  }
  if (auto added = add_forced(overwritten, "add"); !added) return added;
  // The clean keeps what is ignored now, even where the target's rules would not ignore it.
  auto ignored = spawn_git(
      root_, {"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--directory"});
  if (!ignored) return std::unexpected(ignored.error());
  if (ignored->exit_code != 0) {
    return save_failed("ls-files", {"", false, decode_trimmed(ignored->stderr_text)});
  }
  std::size_t bytes = 0;
  for (const auto& path : split_nul(ignored->stdout_text)) {
    auto pattern = literal_pattern(path);
    bytes += pattern.size() + 4;
    if (bytes > kMaxKeepPatternBytes) break;
    clean_args_.insert(clean_args_.end(), {"-e", std::move(pattern)});
  }

  auto head = run_git(root_, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"});
  if (!head) return std::unexpected(head.error());
  if (head->success && !head->stdout_text.empty()) {
    parent_ = head->stdout_text;
    auto head_tree = run_git(root_, {"rev-parse", "--verify", "--quiet", "HEAD^{tree}"});
    if (!head_tree) return std::unexpected(head_tree.error());
    if (head_tree->success) saved_tree_ = head_tree->stdout_text;
  }
  return commit_if_changed();
}

Status RollbackSave::before_clean() {
  // git's dry run of the very clean that follows: what it lists is what will be removed.
  std::vector<std::string> args = {"-c", "core.quotePath=false"};
  args.insert(args.end(), clean_args_.begin(), clean_args_.end());
  args.insert(args.begin() + 3, "-n");
  auto listed = spawn_git(root_, args, {.extra_env = {{"LC_ALL", "C"}}});
  if (!listed) return std::unexpected(listed.error());
  if (listed->exit_code != 0) {
    return save_failed("clean -n", {"", false, decode_trimmed(listed->stderr_text)});
  }
  constexpr std::string_view kRemove = "Would remove ";
  std::vector<std::string> removed;
  std::string_view rest = listed->stdout_text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.starts_with(kRemove)) continue;
    auto path = unquote_path(line.substr(kRemove.size()));
    while (path.ends_with('/')) path.pop_back();
    if (path.empty()) continue;
    std::error_code ec;
    const auto st = fs::symlink_status(root_ / path, ec);
    // What the clean is about to remove exists: a name read wrong must stop the rollback, not
    // let the file go unsaved.
    if (!fs::exists(st)) {
      return save_failed("clean -n", {"", false, fmt::format("cannot find '{}'", path)});
    }
    if (fs::is_directory(st) && !holds_a_file(root_ / path)) continue;
    removed.push_back(std::move(path));
  }
  if (auto added = add_forced(removed, "add"); !added) return added;
  return commit_if_changed();
}

Status RollbackSave::add_forced(const std::vector<std::string>& paths, std::string_view step) {
  if (paths.empty()) return {};
  std::string input;
  for (const auto& path : paths) input += path + '\0';
  // Forced: an ignored file is saved like any other; literal: a name is never a pattern.
  auto added = run_git_with(
      root_, {"add", "-f", "--pathspec-from-file=-", "--pathspec-file-nul"},
      {.extra_env = {{"GIT_INDEX_FILE", scratch_.native()}, {"GIT_LITERAL_PATHSPECS", "1"}},
       .stdin_text = std::move(input)});
  if (!added) return std::unexpected(added.error());
  if (!added->success) return save_failed(step, *added);
  return {};
}

Status RollbackSave::commit_if_changed() {
  auto tree =
      run_git_with(root_, {"write-tree"}, {.extra_env = {{"GIT_INDEX_FILE", scratch_.native()}}});
  if (!tree) return std::unexpected(tree.error());
  if (!tree->success || tree->stdout_text.empty()) return save_failed("write-tree", *tree);
  if (saved_tree_ == tree->stdout_text) return {};
  // The commit is ours: our identity, so a repository without one configured still saves, and
  // no signing program of the repository's configuration. One commit on the old HEAD holds
  // everything saved, however many steps added to it.
  std::vector<std::string> commit_args = {"commit-tree", "--no-gpg-sign", "-m", message_};
  if (parent_) commit_args.insert(commit_args.end(), {"-p", *parent_});
  commit_args.push_back(tree->stdout_text);
  auto commit = run_git_with(root_, commit_args, {.extra_env = platform::program_git_identity()});
  if (!commit) return std::unexpected(commit.error());
  if (!commit->success || commit->stdout_text.empty()) return save_failed("commit-tree", *commit);
  const auto ref = fmt::format("refs/zorv/rollback/{}-{}", util::unix_seconds_now(),
                               commit->stdout_text.substr(0, 12));
  // The empty old value: the ref must not exist yet, so no earlier save is ever overwritten.
  auto updated = run_git(root_, {"update-ref", "-m", message_, ref, commit->stdout_text, ""});
  if (!updated) return std::unexpected(updated.error());
  if (!updated->success) {
    // A rollback racing this one in the same second saved the very same commit.
    auto existing = run_git(root_, {"rev-parse", "--verify", "--quiet", ref});
    if (!existing) return std::unexpected(existing.error());
    if (!existing->success || existing->stdout_text != commit->stdout_text) {
      return save_failed("update-ref", *updated);
    }
  }
  // The earlier save's tree is part of this one: its ref has nothing of its own left.
  if (ref_ && *ref_ != ref) (void)run_git(root_, {"update-ref", "-d", *ref_, *commit_});
  ref_ = ref;
  commit_ = commit->stdout_text;
  saved_tree_ = tree->stdout_text;
  return {};
}

Status write_handoff_file(const fs::path& root, std::string_view text) {
  // Through the project's `.zorv` opened without following a link, as the handoff capsule's
  // other writer does, so a folder swapped for a link cannot take the file out of the project.
  return platform::write_file_confined(root, core::kProjectFolder, "HANDOFF.md", text);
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
