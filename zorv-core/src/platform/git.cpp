#include "platform/git.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::platform {

const std::vector<std::string>& git_env_allow_list() {
  static const std::vector<std::string> names = {
      "PATH", "HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "SSH_AUTH_SOCK", "GIT_SSH_COMMAND"};
  return names;
}

const std::vector<std::string>& git_user_env_allow_list() {
  static const std::vector<std::string> names = [] {
    auto all = git_env_allow_list();
    all.insert(all.end(), {"USER",
                           "LOGNAME",
                           "SHELL",
                           "LANG",
                           "LANGUAGE",
                           "LC_ALL",
                           "LC_CTYPE",
                           "LC_MESSAGES",
                           "TZ",
                           "TMPDIR",
                           "XDG_DATA_HOME",
                           "XDG_CACHE_HOME",
                           "XDG_STATE_HOME",
                           "GNUPGHOME",
                           "GPG_AGENT_INFO",
                           "http_proxy",
                           "https_proxy",
                           "HTTP_PROXY",
                           "HTTPS_PROXY",
                           "no_proxy",
                           "NO_PROXY",
                           "all_proxy",
                           "ALL_PROXY",
                           "GIT_CONFIG_GLOBAL",
                           "GIT_CONFIG_SYSTEM",
                           "GIT_CONFIG_NOSYSTEM"});
    return all;
  }();
  return names;
}

namespace {

// Switches that hold for every run, before the folder and the caller's arguments. The
// fsmonitor and hooks are programs named by the repository's own configuration. A git started
// inside a submodule, to check out or reset it or to look for changes in its work tree, reads
// the submodule's configuration, whose drivers were never listed: it is not started (a
// submodule whose commit moved still shows as changed).
const std::vector<std::string>& fixed_switches() {
  static const std::vector<std::string> switches = {
      "-c", "core.fsmonitor=false",    "-c", "core.hooksPath=/dev/null",
      "-c", "submodule.recurse=false", "-c", "diff.ignoreSubmodules=dirty"};
  return switches;
}

ProcessRequest git_request(const std::filesystem::path& folder,
                           const std::vector<std::string>& args, const GitOptions& options,
                           const std::optional<std::string>& hooks_path = std::nullopt) {
  ProcessRequest req;
  req.argv = {"git"};
  req.argv.insert(req.argv.end(), fixed_switches().begin(), fixed_switches().end());
  if (hooks_path) {
    const auto at = std::find(req.argv.begin(), req.argv.end(), "core.hooksPath=/dev/null");
    if (at != req.argv.end()) *at = "core.hooksPath=" + *hooks_path;
  }
  req.argv.insert(req.argv.end(), {"-C", folder.native()});
  req.argv.insert(req.argv.end(), args.begin(), args.end());
  req.inherit_env = options.user_filters ? git_user_env_allow_list() : git_env_allow_list();
  req.extra_env = {{"GIT_TERMINAL_PROMPT", "0"}};
  req.extra_env.insert(req.extra_env.end(), options.extra_env.begin(), options.extra_env.end());
  return req;
}

// One entry of a `--show-scope` listing: its scope, name and value.
struct ScopedEntry {
  std::string_view scope;
  std::string_view name;
  std::string_view value;
};

std::vector<ScopedEntry> scoped_entries(std::string_view listing) {
  std::vector<ScopedEntry> out;
  while (!listing.empty()) {
    const auto scope_end = listing.find('\0');
    if (scope_end == std::string_view::npos) break;
    const auto scope = listing.substr(0, scope_end);
    listing.remove_prefix(scope_end + 1);
    const auto end = listing.find('\0');
    const auto entry = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view{} : listing.substr(end + 1);
    const auto nl = entry.find('\n');
    out.push_back({scope, entry.substr(0, nl),
                   nl == std::string_view::npos ? std::string_view{} : entry.substr(nl + 1)});
  }
  return out;
}

bool user_scope(std::string_view scope) {
  return scope == "system" || scope == "global";
}

// The driver and key of a `filter.<driver>.<key>` name, or nothing.
std::optional<std::pair<std::string_view, std::string_view>> filter_key(std::string_view name) {
  const auto first = name.find('.');
  const auto last = name.rfind('.');
  if (first == std::string_view::npos || last <= first || name.substr(0, first) != "filter") {
    return std::nullopt;
  }
  return std::pair{name.substr(first + 1, last - first - 1), name.substr(last + 1)};
}

void mask_streams(ProcessOutput& out) {
  out.stdout_text = mask_url_userinfo(out.stdout_text);
  out.stderr_text = mask_url_userinfo(out.stderr_text);
}

// The hooks folder the user's own git would run: `core.hooksPath` of the user's global
// configuration, else of the system's, read from those files alone so that the repository's
// configuration has no say. Only an absolute folder counts: a relative one would be looked up
// inside the repository, whose programs never run. Nothing without one; the outcome of a
// failed or timed-out lookup when there is one to report.
struct HooksLookup {
  std::optional<std::string> path;
  std::optional<ProcessOutput> failure;
};

HooksLookup user_hooks_path(const std::filesystem::path& folder, const GitOptions& options,
                            std::chrono::steady_clock::time_point deadline) {
  for (const char* scope : {"--global", "--system"}) {
    auto req =
        git_request(folder, {"config", scope, "--type=path", "--get", "core.hooksPath"}, options);
    req.timeout = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline - std::chrono::steady_clock::now()),
                           std::chrono::milliseconds(1));
    auto out = run_process(req);
    if (!out) return {};
    if (out->timed_out) return {std::nullopt, std::move(*out)};
    if (out->exit_code != 0) continue;
    const std::string value(util::trim_unicode_whitespace(util::to_valid_utf8(out->stdout_text)));
    if (value.empty() || !std::filesystem::path(value).is_absolute()) return {};
    return {value, std::nullopt};
  }
  return {};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> git_driver_overrides(std::string_view listing) {
  std::vector<std::string> filters;
  std::vector<std::pair<std::string, std::string>> out;
  while (!listing.empty()) {
    const auto end = listing.find('\0');
    const std::string_view name = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view{} : listing.substr(end + 1);
    // git prints the section and the key in lower case and the subsection (the driver's
    // name, which may hold dots) as written.
    const auto first = name.find('.');
    const auto last = name.rfind('.');
    if (first == std::string_view::npos) continue;
    const auto section = name.substr(0, first);
    const auto key = name.substr(last + 1);
    if (section == "filter" && last > first) {
      std::string driver(name.substr(first + 1, last - first - 1));
      if (std::find(filters.begin(), filters.end(), driver) == filters.end()) {
        filters.push_back(std::move(driver));
      }
    } else if (section == "diff" &&
               (last > first ? key == "textconv" || key == "command" : key == "external")) {
      out.emplace_back(std::string(name), "");
    }
  }
  for (const auto& driver : filters) {
    for (const std::string_view key : {"clean", "smudge", "process"}) {
      out.emplace_back(fmt::format("filter.{}.{}", driver, key), "");
    }
    out.emplace_back(fmt::format("filter.{}.required", driver), "false");
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> git_user_driver_overrides(
    std::string_view scoped_listing) {
  const auto entries = scoped_entries(scoped_listing);
  // Drivers in the order first seen, each with the user's own values by key (the later
  // scope, global, wins over system as in git).
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> filters;
  std::set<std::string> repository;  // "<driver>.<key>" set outside the user's scopes
  std::string names;
  for (const auto& e : entries) {
    names.append(e.name).push_back('\0');
    const auto key = filter_key(e.name);
    if (!key) continue;
    auto it = std::find_if(filters.begin(), filters.end(),
                           [&](const auto& f) { return f.first == key->first; });
    if (it == filters.end()) {
      filters.emplace_back(std::string(key->first), std::map<std::string, std::string>{});
      it = std::prev(filters.end());
    }
    if (user_scope(e.scope)) {
      it->second[std::string(key->second)] = std::string(e.value);
    } else {
      repository.insert(fmt::format("{}.{}", key->first, key->second));
    }
  }
  // Diff drivers as in every other run: emptied, whoever defined them.
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& entry : git_driver_overrides(names)) {
    if (entry.first.starts_with("diff.")) out.push_back(std::move(entry));
  }
  for (const auto& [driver, user] : filters) {
    for (const std::string_view key : {"clean", "smudge", "process", "required"}) {
      const auto it = user.find(std::string(key));
      if (it != user.end()) {
        out.emplace_back(fmt::format("filter.{}.{}", driver, key), it->second);
      } else if (user.empty() || repository.contains(fmt::format("{}.{}", driver, key))) {
        // Not the user's: emptied (and not required), so git starts nothing for it; a move
        // that would need it is refused by the caller (`repository_only_filters`).
        out.emplace_back(fmt::format("filter.{}.{}", driver, key),
                         key == "required" ? "false" : "");
      }
    }
  }
  return out;
}

std::vector<std::string> repository_only_filters(std::string_view scoped_listing) {
  // "<driver>.<key>" of the commands each side sets.
  std::set<std::string> repository;
  std::set<std::string> user;
  for (const auto& e : scoped_entries(scoped_listing)) {
    const auto key = filter_key(e.name);
    if (!key || (key->second != "clean" && key->second != "smudge" && key->second != "process")) {
      continue;
    }
    (user_scope(e.scope) ? user : repository).insert(fmt::format("{}.{}", key->first, key->second));
  }
  // A driver is the repository's when it sets a command the user's configuration does not:
  // that command is emptied, and the driver then no longer does what either side defined.
  std::set<std::string> out;
  for (const auto& entry : repository) {
    if (!user.contains(entry)) out.insert(entry.substr(0, entry.rfind('.')));
  }
  return {out.begin(), out.end()};
}

namespace {

const std::vector<std::string>& scoped_listing_args() {
  static const std::vector<std::string> args = {"config", "--null", "--show-scope", "--get-regexp",
                                                "^(filter|diff)\\."};
  return args;
}

}  // namespace

std::optional<std::string> list_scoped_drivers(const std::filesystem::path& folder,
                                               std::chrono::milliseconds timeout) {
  auto req = git_request(folder, scoped_listing_args(), {.user_filters = true});
  req.timeout = timeout;
  auto out = run_process(req);
  if (!out || out->timed_out) return std::nullopt;
  if (out->exit_code == 1) return std::string();
  if (out->exit_code != 0) return std::nullopt;
  return std::move(out->stdout_text);
}

Result<ProcessOutput> run_git(const std::filesystem::path& folder,
                              const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout, const GitOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  // Drivers are looked up by the names the attributes give, and the attributes come from the
  // work tree; only the configuration says which names lead to a program, so its list of
  // drivers is what gets emptied. The entries travel in GIT_CONFIG_KEY_<n>, which, unlike
  // `-c`, takes a driver name holding "=".
  auto listing = git_request(folder,
                             options.user_filters
                                 ? scoped_listing_args()
                                 : std::vector<std::string>{"config", "--null", "--name-only",
                                                            "--get-regexp", "^(filter|diff)\\."},
                             options);
  listing.timeout = timeout;
  auto listed = run_process(listing);
  if (!listed) return listed;
  if (listed->timed_out || (listed->exit_code != 0 && listed->exit_code != 1)) {
    mask_streams(*listed);
    return listed;
  }
  const auto overrides = listed->exit_code != 0 ? std::vector<std::pair<std::string, std::string>>{}
                         : options.user_filters ? git_user_driver_overrides(listed->stdout_text)
                                                : git_driver_overrides(listed->stdout_text);
  std::optional<std::string> hooks_path;
  if (options.user_hooks) {
    auto hooks = user_hooks_path(folder, options, started + timeout);
    if (hooks.failure) {
      mask_streams(*hooks.failure);
      return std::move(*hooks.failure);
    }
    hooks_path = std::move(hooks.path);
  }

  auto req = git_request(folder, args, options, hooks_path);
  req.extra_env.emplace_back("GIT_CONFIG_COUNT", std::to_string(overrides.size()));
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    req.extra_env.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", i), overrides[i].first);
    req.extra_env.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", i), overrides[i].second);
  }
  req.stdin_text = options.stdin_text;
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  req.timeout = std::max(timeout - spent, std::chrono::milliseconds(1));
  auto out = run_process(req);
  if (!out) return out;
  mask_streams(*out);
  return out;
}

std::string mask_url_userinfo(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    const std::size_t start = scheme + 3;
    // Characters, not bytes, end the user information: a byte of a longer character may
    // carry the value of a white-space code point.
    std::size_t end = start;
    while (end < text.size() && text[end] != '/' && text[end] != '@') {
      const auto ch = util::decode_utf8(text, end);
      if (ch.valid && util::is_unicode_whitespace(ch.cp)) break;
      end += ch.len;
    }
    out.append(text.substr(pos, start - pos));
    if (end < text.size() && text[end] == '@' && end > start) {
      out += "***";
      pos = end;
    } else {
      pos = start;
    }
  }
  out.append(text.substr(pos));
  return out;
}

std::optional<std::string> run_git_capture(const std::filesystem::path& folder,
                                           const std::vector<std::string>& args,
                                           std::chrono::milliseconds timeout) {
  auto out = run_git(folder, args, timeout, {.extra_env = {{"GIT_OPTIONAL_LOCKS", "0"}}});
  if (!out || out->timed_out || out->exit_code != 0) return std::nullopt;
  const auto text = util::to_valid_utf8(out->stdout_text);
  return std::string(util::trim_unicode_whitespace(text));
}

const std::vector<std::pair<std::string, std::string>>& program_git_identity() {
  static const std::vector<std::pair<std::string, std::string>> identity = {
      {"GIT_AUTHOR_NAME", "Zorv"},
      {"GIT_AUTHOR_EMAIL", "zorv@localhost"},
      {"GIT_COMMITTER_NAME", "Zorv"},
      {"GIT_COMMITTER_EMAIL", "zorv@localhost"}};
  return identity;
}

Result<std::vector<std::pair<std::string, std::string>>> commit_identity_env(
    const std::filesystem::path& folder, std::chrono::milliseconds timeout) {
  std::vector<std::pair<std::string, std::string>> env;
  // `git var` applies the rules of `git commit`: an address guessed from a host name without a
  // domain is no identity.
  for (const auto& [variable, prefix] : {std::pair{"GIT_AUTHOR_IDENT", "GIT_AUTHOR_"},
                                         std::pair{"GIT_COMMITTER_IDENT", "GIT_COMMITTER_"}}) {
    auto out = run_git(folder, {"var", variable}, timeout);
    if (!out) return std::unexpected(out.error());
    if (!out->timed_out && out->exit_code == 0) continue;
    for (const auto& entry : program_git_identity()) {
      if (entry.first.starts_with(prefix)) env.push_back(entry);
    }
  }
  return env;
}

}  // namespace zorv::platform
