#include "guardrails/git_ops.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "core/contained_path.hpp"
#include "git_memory/sync.hpp"
#include "platform/git.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/sha256.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::guardrails {

namespace fs = std::filesystem;

namespace {

Result<platform::ProcessOutput> spawn_git(const fs::path& root,
                                          const std::vector<std::string>& args) {
  auto out = platform::run_git(root, args, kGitRunTimeout);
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

}  // namespace

Result<GitRunOutput> run_git(const fs::path& root, const std::vector<std::string>& args) {
  auto out = spawn_git(root, args);
  if (!out) return std::unexpected(out.error());
  return GitRunOutput{decode_trimmed(out->stdout_text), out->exit_code == 0,
                      decode_trimmed(out->stderr_text)};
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

Status write_handoff_file(const fs::path& root, std::string_view text) {
  if (auto s = util::create_dirs(root / ".zorv"); !s) return s;
  auto path = core::resolve_contained_path(root, ".zorv/HANDOFF.md");
  if (!path) return std::unexpected(path.error());
  return util::write_file_atomic(*path, text);
}

namespace {

// SHA-256 of a file read in blocks, so a large tracked file is never held whole.
std::optional<std::string> hash_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> block(1u << 20);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto got = in.gcount();
    if (got > 0 && EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(got)) != 1) {
      return std::nullopt;
    }
  }
  if (in.bad()) return std::nullopt;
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
