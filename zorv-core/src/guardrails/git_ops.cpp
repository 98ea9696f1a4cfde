#include "guardrails/git_ops.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "core/contained_path.hpp"
#include "core/isolation_marker.hpp"
#include "git_memory/sync.hpp"
#include "platform/confined_file.hpp"
#include "platform/file_status.hpp"
#include "platform/git.hpp"
#include "platform/process.hpp"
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

Result<std::optional<std::string>> needs_repository_filter(const fs::path& root,
                                                           const std::string& from,
                                                           const std::string& to) {
  const auto listing = platform::list_scoped_drivers(root, kGitRunTimeout);
  if (!listing) return fail(CoreError::io("the filter configuration could not be read"));
  const auto repository_only = platform::repository_only_filters(*listing);
  if (repository_only.empty()) return std::nullopt;
  auto diff = spawn_git(root, {"diff-tree", "-r", "-z", "--name-only", "--no-renames", from, to});
  if (!diff) return std::unexpected(diff.error());
  if (diff->exit_code != 0) return fail(CoreError::io(decode_trimmed(diff->stderr_text)));
  std::string paths = diff->stdout_text;
  if (paths.empty()) return std::nullopt;
  auto attrs =
      spawn_git(root, {"check-attr", "-z", "--stdin", "filter"}, {.stdin_text = std::move(paths)});
  if (!attrs) return std::unexpected(attrs.error());
  if (attrs->exit_code != 0) return fail(CoreError::io(decode_trimmed(attrs->stderr_text)));
  std::vector<std::string> fields;
  std::string_view rest = attrs->stdout_text;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    fields.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  for (std::size_t i = 0; i + 2 < fields.size(); i += 3) {
    if (std::find(repository_only.begin(), repository_only.end(), fields[i + 2]) !=
        repository_only.end()) {
      return fmt::format(
          "'{}' needs the filter '{}', which only the repository's own configuration defines "
          "and which never runs",
          fields[i], fields[i + 2]);
    }
  }
  return std::nullopt;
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
  if (exists->success) {
    args.push_back(exists->stdout_text);
    // The switch writes the base's files: a filter only the repository's configuration
    // defines never runs, so a file that needs one refuses the switch before it starts.
    if (auto refused = needs_repository_filter(root, "HEAD", exists->stdout_text); !refused) {
      return std::unexpected(refused.error());
    } else if (*refused) {
      return fail(
          CoreError::config(fmt::format("Failed to create branch '{}': {}", name, **refused)));
    }
  }
  // As the user's git would switch: their own filters (LFS among them) write the files.
  auto checkout = run_git_with(root, args, {.user_filters = true});
  if (!checkout) return std::unexpected(checkout.error());
  if (checkout->success) return {};
  return fail(CoreError::config(
      fmt::format("Failed to create branch '{}': {}", name, checkout->stderr_text)));
}

namespace {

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

std::string join_nul(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& path : paths) out += path + '\0';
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

// What stands in the work tree where the target has `path`: the path itself (a file, a link,
// or a folder holding files), or a file or link at a leading folder of it.
void standing_at(const fs::path& root, const std::string& path, std::vector<std::string>& out) {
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

// Whether a leading folder of `path` is a link (or no folder at all): a path through it would
// leave the work tree.
bool leads_through_link(const fs::path& root, std::string_view path) {
  for (auto slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    std::error_code ec;
    const auto st = fs::symlink_status(root / std::string(path.substr(0, slash)), ec);
    if (ec || !fs::is_directory(st) || fs::is_symlink(st)) return true;
  }
  return false;
}

// What identifies a file's bytes without reading them: its stamp (a rename keeps it, any write
// changes the size or the modification time), or a link's target.
struct Seen {
  std::optional<platform::FileStamp> stamp;
  std::string link;
  bool operator==(const Seen& other) const {
    if (stamp.has_value() != other.stamp.has_value() || link != other.link) return false;
    if (!stamp) return true;
    return stamp->device == other.stamp->device && stamp->inode == other.stamp->inode &&
           stamp->size == other.stamp->size && stamp->mode == other.stamp->mode &&
           stamp->mtime_ns == other.stamp->mtime_ns;
  }
};

std::optional<Seen> seen(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  if (fs::is_symlink(st)) {
    auto target = fs::read_symlink(path, ec);
    if (ec) return std::nullopt;
    return Seen{std::nullopt, target.native()};
  }
  auto stamp = platform::regular_file_stamp(path);
  if (!stamp) return std::nullopt;
  return Seen{stamp, {}};
}

// The path in a message of git's two-way move that names what it refused to touch.
std::optional<std::string> refused_path(std::string_view message) {
  for (const std::string_view lead : {"Entry '", "Untracked working tree file '", "Updating '"}) {
    const auto at = message.find(lead);
    if (at == std::string_view::npos) continue;
    const auto from = at + lead.size();
    const auto to = message.find('\'', from);
    if (to == std::string_view::npos) continue;
    return std::string(message.substr(from, to - from));
  }
  // Lists of files indented by a tab, as in "would be overwritten by merge:\n\tpath".
  const auto tab = message.find("\n\t");
  if (tab == std::string_view::npos) return std::nullopt;
  const auto from = tab + 2;
  const auto to = message.find('\n', from);
  return std::string(message.substr(from, to == std::string_view::npos ? to : to - from));
}

std::uint64_t object_counter = 0;

}  // namespace

RollbackSave::RollbackSave(fs::path root, std::string message, SaveTimeLimit limit)
    : root_(std::move(root)), message_(std::move(message)), limit_(limit) {}

RollbackSave::~RollbackSave() {
  std::error_code ignored;
  if (!scratch_.empty()) fs::remove(scratch_, ignored);
  if (!quarantine_.empty()) fs::remove_all(quarantine_, ignored);
  // A hold folder still holding something is a file kept aside and reported; empty, it goes.
  if (!hold_.empty() && !holds_a_file(hold_)) fs::remove_all(hold_, ignored);
  if (locked_) fs::remove(lock_, ignored);
}

Result<GitRunOutput> RollbackSave::git(const std::vector<std::string>& args, bool scratch,
                                       std::optional<std::string> input,
                                       std::optional<std::chrono::milliseconds> timeout) {
  platform::GitOptions options{.stdin_text = std::move(input), .user_filters = true};
  if (scratch) options.extra_env.emplace_back("GIT_INDEX_FILE", scratch_.native());
  if (!quarantine_.empty()) {
    options.extra_env.emplace_back("GIT_OBJECT_DIRECTORY", quarantine_.native());
    options.extra_env.emplace_back("GIT_ALTERNATE_OBJECT_DIRECTORIES", objects_.native());
  }
  const auto limit = timeout.value_or(kGitRunTimeout);
  auto out = platform::run_git(root_, args, limit, options);
  if (!out) return std::unexpected(out.error());
  if (out->timed_out) {
    return fail(CoreError::io(
        fmt::format("git {} timed out after {}s", args.front(), (limit.count() + 999) / 1000)));
  }
  return GitRunOutput{decode_trimmed(out->stdout_text), out->exit_code == 0,
                      decode_trimmed(out->stderr_text)};
}

namespace {

std::unexpected<CoreError> save_refused(std::string_view step, std::string_view why) {
  return fail(CoreError::config(fmt::format(
      "Rollback refused: uncommitted work could not be saved ({}): {}; nothing was changed", step,
      why)));
}

// Moves the objects a save wrote to a folder of its own into the repository's: loose objects
// first, then each pack before its index, since git finds a pack by its index.
Status adopt_objects(const fs::path& from, const fs::path& objects) {
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator(from, ec)) {
    const auto name = dir.path().filename().native();
    if (name.size() != 2 || !dir.is_directory(ec)) continue;
    fs::create_directories(objects / name, ec);
    if (ec) return fail(CoreError::io(ec, objects / name));
    for (const auto& file : fs::directory_iterator(dir.path(), ec)) {
      if (file.path().filename().native().starts_with("tmp_")) continue;
      const auto to = objects / name / file.path().filename();
      if (fs::exists(to, ec)) continue;
      fs::rename(file.path(), to, ec);
      if (ec) return fail(CoreError::io(ec, to));
    }
  }
  if (ec) return fail(CoreError::io(ec, from));
  if (!fs::is_directory(from / "pack", ec)) return {};
  for (const std::string_view ext : {".pack", ".rev", ".idx"}) {
    for (const auto& file : fs::directory_iterator(from / "pack", ec)) {
      const auto name = file.path().filename().native();
      if (!name.starts_with("pack-") || !name.ends_with(ext)) continue;
      fs::create_directories(objects / "pack", ec);
      const auto to = objects / "pack" / name;
      if (!fs::exists(to, ec)) fs::rename(file.path(), to, ec);
      if (ec) return fail(CoreError::io(ec, to));
    }
  }
  return {};
}

}  // namespace

Status RollbackSave::save(const std::string& target, const std::string& head) {
  head_ = head;
  const auto started = std::chrono::steady_clock::now();
  const auto failed = [](std::string_view step, const Result<GitRunOutput>& out) {
    return save_refused(step, out ? out->stderr_text : out.error().message());
  };
  auto paths =
      git({"rev-parse", "--path-format=absolute", "--git-path", "index", "--git-path", "objects"},
          false);
  if (!paths || !paths->success) return failed("index", paths);
  const auto nl = paths->stdout_text.find('\n');
  if (nl == std::string::npos) return save_refused("index", "no index path");
  index_ = paths->stdout_text.substr(0, nl);
  objects_ = paths->stdout_text.substr(nl + 1);
  lock_ = index_.native() + ".lock";
  // Held to the end, as git itself holds it while it changes the index and the tree: a git of
  // the user's started meanwhile waits for us or fails, instead of racing the move.
  auto locked = platform::create_file_exclusive(lock_, "", 0644);
  if (!locked) return save_refused("index", locked.error().message());
  if (!*locked) {
    return save_refused("index",
                        fmt::format("'{}' exists: another git process is running", lock_.native()));
  }
  locked_ = true;

  // The scratch index: a copy of the index, so the user's own stays as it is until the move;
  // the copy keeps git's view of the tree (sparse entries, stat data) as it was.
  scratch_ = index_.native() + ".zorv-rollback";
  std::error_code ec;
  fs::remove(scratch_, ec);
  if (fs::exists(index_, ec)) {
    if (auto copied = util::copy_file(index_, scratch_, false); !copied) {
      return save_refused("index", copied.error().message());
    }
    // With the index's own time: git trusts an entry whose file looks unchanged only when it
    // is older than the index, and a copy made later would pass an edit of the same size made
    // in the second the index was written as unchanged.
    const auto written = fs::last_write_time(index_, ec);
    if (!ec) fs::last_write_time(scratch_, written, ec);
    if (ec) return save_refused("index", ec.message());
  } else {
    auto read = git({"read-tree", head_}, true);
    if (!read || !read->success) return failed("read-tree", read);
  }
  // The save's objects go to a folder of their own until it is whole.
  quarantine_ = objects_.parent_path() /
                fmt::format("zorv-save-{}-{}", platform::current_pid(), ++object_counter);
  fs::remove_all(quarantine_, ec);
  fs::create_directories(quarantine_ / "pack", ec);
  if (ec) return save_refused("objects", ec.message());

  // The index as staged, before anything of the work tree is added.
  auto index_tree = git({"write-tree"}, true);
  // An index with conflicts has no tree: the work tree's copy, markers and all, is saved.
  const std::optional<std::string> staged =
      index_tree && index_tree->success && !index_tree->stdout_text.empty()
          ? std::optional(index_tree->stdout_text)
          : std::nullopt;

  // A move rewrites an assume-unchanged file that differs from the index (git's mark only
  // spares it a look, not the overwrite): in the copy the mark goes, so the edit is seen and
  // saved, and it comes back once the move is done. Skip-worktree files the move leaves alone,
  // and so does the save.
  auto listed = git({"ls-files", "-z", "-v"}, false);
  if (!listed || !listed->success) return failed("ls-files", listed);
  for (const auto& entry : split_nul(listed->stdout_text)) {
    if (entry.size() > 2 && entry[0] >= 'a' && entry[0] <= 'z' && entry[0] != 's') {
      assumed_.push_back(entry.substr(2));
    }
  }
  if (!assumed_.empty()) {
    auto unmarked =
        git({"update-index", "--no-assume-unchanged", "-z", "--stdin"}, true, join_nul(assumed_));
    if (!unmarked || !unmarked->success) return failed("update-index", unmarked);
  }

  // What the save reads decides how long it may take.
  std::uint64_t bytes = 0;
  for (const auto& args :
       {std::vector<std::string>{"ls-files", "-z", "-m"},
        std::vector<std::string>{"ls-files", "-z", "--others", "--exclude-standard", "--", ".",
                                 ":(exclude).zorv"}}) {
    auto found = git(args, true);
    if (!found || !found->success) return failed("ls-files", found);
    for (const auto& path : split_nul(found->stdout_text)) {
      if (auto stamp = platform::regular_file_stamp(root_ / path)) bytes += stamp->size;
    }
  }
  const auto budget =
      limit_.base +
      std::chrono::milliseconds(bytes * 1000 / std::max<std::uint64_t>(limit_.bytes_per_second, 1));
  const auto left = [&] {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    return std::max(budget - spent, std::chrono::milliseconds(1));
  };

  // Tracked changes everywhere, `.zorv` included, since the move reverts those too; untracked
  // files everywhere but `.zorv`, which the move leaves alone (it holds the isolated store).
  for (const auto& args : {std::vector<std::string>{"add", "-u"},
                           std::vector<std::string>{"add", "-A", "--", ".", ":(exclude).zorv"}}) {
    auto added = git(args, true, std::nullopt, left());
    if (!added || !added->success) return failed("add", added);
  }
  // A path the target tracks and the index does not is written by the move, whatever stands
  // there: an ignored file, a folder, a file where it needs a folder. It is saved too.
  auto missing = git({"diff-index", "--cached", "--name-only", "--no-renames", "--diff-filter=D",
                      "-z", target, "--"},
                     true);
  if (!missing || !missing->success) return failed("diff-index", missing);
  std::vector<std::string> overwritten;
  for (const auto& path : split_nul(missing->stdout_text)) standing_at(root_, path, overwritten);
  if (!overwritten.empty()) {
    // Forced: an ignored file is saved like any other; literal: a name is never a pattern.
    auto added =
        git({"--literal-pathspecs", "add", "-f", "--pathspec-from-file=-", "--pathspec-file-nul"},
            true, join_nul(overwritten), left());
    if (!added || !added->success) return failed("add", added);
  }
  auto tree = git({"write-tree"}, true);
  if (!tree || !tree->success || tree->stdout_text.empty()) return failed("write-tree", tree);
  saved_tree_ = tree->stdout_text;
  auto head_tree = git({"rev-parse", "--verify", "--quiet", head_ + "^{tree}"}, false);
  if (!head_tree || !head_tree->success) return failed("rev-parse", head_tree);

  // A filter only the repository's configuration defines never runs: a file it would have
  // cleaned or smudged is refused here, before its bytes are saved or the tree moves.
  const auto drivers = platform::list_scoped_drivers(root_, left());
  if (!drivers) return save_refused("config", "the filter configuration could not be read");
  const auto repository_only = platform::repository_only_filters(*drivers);
  if (!repository_only.empty()) {
    std::vector<std::string> touched;
    std::vector<std::pair<std::string, std::string>> pairs = {{head_tree->stdout_text, saved_tree_},
                                                              {saved_tree_, target}};
    if (staged) pairs.emplace_back(head_tree->stdout_text, *staged);
    for (const auto& [from, to] : pairs) {
      auto diff = git({"diff-tree", "-r", "-z", "--name-only", "--no-renames", from, to}, false);
      if (!diff || !diff->success) return failed("diff-tree", diff);
      for (auto& path : split_nul(diff->stdout_text)) touched.push_back(std::move(path));
    }
    if (!touched.empty()) {
      auto attrs = git({"check-attr", "-z", "--stdin", "filter"}, false, join_nul(touched));
      if (!attrs || !attrs->success) return failed("check-attr", attrs);
      const auto fields = split_nul(attrs->stdout_text);
      for (std::size_t i = 0; i + 2 < fields.size(); i += 3) {
        if (std::find(repository_only.begin(), repository_only.end(), fields[i + 2]) !=
            repository_only.end()) {
          return fail(CoreError::config(fmt::format(
              "Rollback refused: '{}' needs the filter '{}', which only the repository's own "
              "configuration defines and which never runs; nothing was changed",
              fields[i], fields[i + 2])));
        }
      }
    }
  }

  if (saved_tree_ == head_tree->stdout_text && (!staged || *staged == head_tree->stdout_text)) {
    fs::remove_all(quarantine_, ec);
    quarantine_.clear();
    return {};
  }
  // The commits are ours: our identity, so a repository without one configured still saves,
  // and no signing program of the repository's configuration. As `git stash` does, the work
  // tree's commit has the old HEAD as first parent and the index's as second.
  const auto commit = [&](const std::string& tree_id, std::vector<std::string> parents,
                          const std::string& message) -> Result<GitRunOutput> {
    std::vector<std::string> args = {"commit-tree", "--no-gpg-sign", "-m", message};
    for (auto& parent : parents) args.insert(args.end(), {"-p", std::move(parent)});
    args.push_back(tree_id);
    platform::GitOptions options{.user_filters = true};
    options.extra_env = platform::program_git_identity();
    options.extra_env.emplace_back("GIT_OBJECT_DIRECTORY", quarantine_.native());
    options.extra_env.emplace_back("GIT_ALTERNATE_OBJECT_DIRECTORIES", objects_.native());
    auto out = platform::run_git(root_, args, left(), options);
    if (!out) return std::unexpected(out.error());
    if (out->timed_out) return fail(CoreError::io("git commit-tree timed out"));
    return GitRunOutput{decode_trimmed(out->stdout_text), out->exit_code == 0,
                        decode_trimmed(out->stderr_text)};
  };
  std::vector<std::string> parents = {head_};
  if (staged) {
    auto index_commit = commit(*staged, {head_}, "index on " + message_);
    if (!index_commit || !index_commit->success) return failed("commit-tree", index_commit);
    parents.push_back(index_commit->stdout_text);
  }
  auto saved = commit(saved_tree_, parents, message_);
  if (!saved || !saved->success || saved->stdout_text.empty()) return failed("commit-tree", saved);
  if (auto adopted = adopt_objects(quarantine_, objects_); !adopted) {
    return save_refused("objects", adopted.error().message());
  }
  fs::remove_all(quarantine_, ec);
  quarantine_.clear();
  const auto ref = fmt::format("refs/zorv/rollback/{}-{}", util::unix_seconds_now(),
                               saved->stdout_text.substr(0, 12));
  // The empty old value: the ref must not exist yet, so no earlier save is ever overwritten.
  auto updated = git({"update-ref", "-m", message_, ref, saved->stdout_text, ""}, false);
  if (!updated) return failed("update-ref", updated);
  if (!updated->success) {
    // A rollback racing this one in the same second saved the very same commit.
    auto existing = git({"rev-parse", "--verify", "--quiet", ref}, false);
    if (!existing || !existing->success || existing->stdout_text != saved->stdout_text) {
      return failed("update-ref", updated);
    }
  }
  ref_ = ref;
  return {};
}

std::unexpected<CoreError> RollbackSave::move_failed(std::string_view why) const {
  if (!ref_) {
    return fail(CoreError::config(fmt::format(
        "Rollback stopped: the work tree could not be moved: {} (there was no uncommitted work "
        "to save)",
        why)));
  }
  return fail(CoreError::config(fmt::format(
      "Rollback stopped: the work tree could not be moved: {}; the uncommitted work is saved in "
      "{}",
      why, *ref_)));
}

Result<std::vector<std::string>> RollbackSave::move_to(const std::string& target) {
  const auto failed = [&](std::string_view step, const Result<GitRunOutput>& out) {
    return move_failed(fmt::format("{}: {}", step, out ? out->stderr_text : out.error().message()));
  };
  auto target_tree = git({"rev-parse", "--verify", "--quiet", target + "^{tree}"}, false);
  if (!target_tree || !target_tree->success) return failed("rev-parse", target_tree);
  const auto diff = [&](const std::string& filter) -> Result<std::vector<std::string>> {
    auto out = git({"diff-tree", "-r", "-z", "--name-only", "--no-renames", filter, saved_tree_,
                    target_tree->stdout_text},
                   false);
    if (!out || !out->success) return failed("diff-tree", out);
    return split_nul(out->stdout_text);
  };
  // The move may take as long as writing the target's bytes needs.
  std::uint64_t bytes = 0;
  {
    auto raw = git({"diff-tree", "-r", "-z", "--no-renames", saved_tree_, target_tree->stdout_text},
                   false);
    if (!raw || !raw->success) return failed("diff-tree", raw);
    std::string ids;
    for (const auto& field : split_nul(raw->stdout_text)) {
      // ":<mode> <mode> <old id> <new id> <status>"
      if (!field.starts_with(':')) continue;
      const auto last = field.rfind(' ');
      const auto before = field.rfind(' ', last - 1);
      if (last == std::string::npos || before == std::string::npos) continue;
      const auto id = field.substr(before + 1, last - before - 1);
      if (id.find_first_not_of('0') != std::string::npos) ids += id + '\n';
    }
    if (!ids.empty()) {
      auto sizes = git({"cat-file", "--batch-check=%(objectsize)"}, false, ids);
      if (sizes && sizes->success) {
        std::string_view rest = sizes->stdout_text;
        while (!rest.empty()) {
          const auto nl = rest.find('\n');
          bytes += std::strtoull(std::string(rest.substr(0, nl)).c_str(), nullptr, 10);
          rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        }
      }
    }
  }
  const auto move_limit =
      limit_.base +
      std::chrono::milliseconds(bytes * 1000 / std::max<std::uint64_t>(limit_.bytes_per_second, 1));
  auto moved = diff("--diff-filter=ACDMRTUXB");
  if (!moved) return std::unexpected(moved.error());
  auto added = diff("--diff-filter=A");
  if (!added) return std::unexpected(added.error());

  // Files are moved aside into `.zorv` (never part of a save or a move) before git writes the
  // target's: a write of the user's that comes after the check below lands in the file moved
  // aside, not in one git deletes, and is seen and put back.
  std::error_code ec;
  const auto project = root_ / core::kProjectFolder;
  fs::create_directory(project, ec);
  const auto project_st = fs::symlink_status(project, ec);
  const bool can_hold = fs::is_directory(project_st) && !fs::is_symlink(project_st);
  hold_ = project / fmt::format("rollback-kept-{}", util::unix_seconds_now());

  std::set<std::string> left;  // left as they are
  std::vector<std::string> kept_aside;
  std::string final_tree = target_tree->stdout_text;
  for (int attempt = 0;; ++attempt) {
    // 1. What each file looks like now, then whether it still holds the saved bytes.
    std::map<std::string, Seen> before;
    const std::set<std::string> adding(added->begin(), added->end());
    for (const auto& path : *moved) {
      // What stands where the saved tree has nothing is not the saved bytes: see step 3.
      if (left.contains(path) || adding.contains(path)) continue;
      if (auto now = seen(root_ / path)) before.emplace(path, *now);
    }
    auto dirty = git({"diff-files", "--name-only", "-z", "--no-renames"}, true);
    if (!dirty || !dirty->success) return failed("diff-files", dirty);
    const std::set<std::string> moving(moved->begin(), moved->end());
    for (auto& path : split_nul(dirty->stdout_text)) {
      if (moving.contains(path)) left.insert(std::move(path));
    }
    // 2. Aside with them; a file that changed since step 1 goes back and stays.
    std::vector<std::pair<std::string, fs::path>> held;
    for (const auto& [path, was] : before) {
      if (left.contains(path)) continue;
      const auto aside = hold_ / path;
      if (!can_hold || leads_through_link(root_, path) ||
          (fs::create_directories(aside.parent_path(), ec), ec)) {
        left.insert(path);
        continue;
      }
      fs::rename(root_ / path, aside, ec);
      if (ec) {
        left.insert(path);
        continue;
      }
      held.emplace_back(path, aside);
    }
    const auto put_back = [&](bool only_changed) {
      std::vector<std::pair<std::string, fs::path>> still;
      for (auto& [path, aside] : held) {
        const auto now = seen(aside);
        if (only_changed && now && *now == before.at(path)) {
          still.emplace_back(std::move(path), std::move(aside));
          continue;
        }
        if (!now || !(*now == before.at(path))) left.insert(path);
        std::error_code put;
        if (!fs::exists(fs::symlink_status(root_ / path, put))) {
          fs::create_directories((root_ / path).parent_path(), put);
          fs::rename(aside, root_ / path, put);
          if (!put) continue;
        }
        kept_aside.push_back(fmt::format("{} (the copy it held before is kept at {})", path,
                                         aside.lexically_relative(root_).native()));
      }
      held = std::move(still);
    };
    put_back(true);
    // 3. Something new where the target writes a file is the user's: it stays.
    for (const auto& path : *added) {
      if (left.contains(path)) continue;
      std::vector<std::string> standing;
      standing_at(root_, path, standing);
      if (!standing.empty()) left.insert(path);
    }
    // 4. The target with what stays as it was saved.
    final_tree = target_tree->stdout_text;
    if (!left.empty()) {
      const auto partial = scratch_.native() + "-target";
      const platform::GitOptions env{.extra_env = {{"GIT_INDEX_FILE", partial}}};
      auto read =
          platform::run_git(root_, {"read-tree", target_tree->stdout_text}, kGitRunTimeout, env);
      std::string info;
      const auto entries = git({"ls-tree", "-z", "-r", "--full-tree", saved_tree_, "--"}, false);
      if (!entries || !entries->success) return failed("ls-tree", entries);
      std::map<std::string, std::string> saved_entries;
      for (const auto& entry : split_nul(entries->stdout_text)) {
        const auto tab = entry.find('\t');
        if (tab != std::string::npos) saved_entries.emplace(entry.substr(tab + 1), entry);
      }
      for (const auto& path : left) {
        const auto it = saved_entries.find(path);
        info += it != saved_entries.end()
                    ? it->second + '\0'
                    : fmt::format("0 {}\t{}", std::string(40, '0'), path) + '\0';
      }
      platform::GitOptions update = env;
      update.stdin_text = info;
      auto updated = read && read->exit_code == 0
                         ? platform::run_git(root_, {"update-index", "-z", "--index-info"},
                                             kGitRunTimeout, update)
                         : read;
      auto written = updated && updated->exit_code == 0
                         ? platform::run_git(root_, {"write-tree"}, kGitRunTimeout, env)
                         : updated;
      fs::remove(partial, ec);
      if (!written || written->exit_code != 0) {
        put_back(false);
        return move_failed("the files changed since the save could not be kept out of the move");
      }
      final_tree = decode_trimmed(written->stdout_text);
    }
    // 5. The two-way move from the saved tree: git refuses to touch a file that differs from
    // what the scratch index says was saved.
    auto move =
        git({"read-tree", "-m", "-u", saved_tree_, final_tree}, true, std::nullopt, move_limit);
    if (move && move->success) {
      put_back(true);
      for (auto& [path, aside] : held) fs::remove(aside, ec);
      break;
    }
    put_back(false);
    const auto path = move ? refused_path(move->stderr_text) : std::nullopt;
    if (attempt >= 16 || !path || left.contains(*path)) return failed("read-tree", move);
    left.insert(*path);
  }

  // The index: the target's entries, with the stat data of the files just written.
  // (`--reset`: a file left as it was differs from the target, and stays so.)
  auto index = git({"read-tree", "--reset", target_tree->stdout_text}, true);
  if (!index || !index->success) return failed("read-tree", index);
  if (!assumed_.empty()) {
    auto present = git({"ls-files", "-z"}, true);
    if (!present || !present->success) return failed("ls-files", present);
    const auto listed = split_nul(present->stdout_text);
    const std::set<std::string> in_index(listed.begin(), listed.end());
    std::vector<std::string> marks;
    for (const auto& path : assumed_) {
      if (in_index.contains(path)) marks.push_back(path);
    }
    if (!marks.empty()) {
      auto marked =
          git({"update-index", "--assume-unchanged", "-z", "--stdin"}, true, join_nul(marks));
      if (!marked || !marked->success) return failed("update-index", marked);
    }
  }
  // The branch, only from where it was: a commit made meanwhile is not thrown away.
  auto branch = git({"update-ref", "-m", message_, "HEAD", target, head_}, false);
  if (!branch || !branch->success) return failed("update-ref", branch);
  fs::rename(scratch_, index_, ec);
  if (ec) return move_failed(fmt::format("the index could not be written: {}", ec.message()));
  scratch_.clear();

  std::vector<std::string> report(left.begin(), left.end());
  report.insert(report.end(), kept_aside.begin(), kept_aside.end());
  // A file git could not write or remove stays as it was; it is reported with the others.
  auto after = git({"diff-files", "--name-only", "-z", "--no-renames"}, false);
  if (after && after->success) {
    for (auto& path : split_nul(after->stdout_text)) {
      if (!left.contains(path)) report.push_back(std::move(path));
    }
  }
  return report;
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
