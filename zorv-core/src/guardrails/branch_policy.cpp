/*
 * Loads and saves a project's branch and command policy, checks branch names against it, proposes
 * the next numbered branch, and decides whether a command line may run. A branch template is
 * turned into an anchored PCRE2 pattern, which both the branch guard and the name generator use,
 * so a generated number is read back by the same rule that accepts it. The command check works on
 * the argument vector: it refuses shell-like input first, then looks in the allowlist, and sends
 * git commands on to a second check of their subcommand and flags. Apart from loading and saving,
 * the functions work only on the config and arguments passed in.
 */
#include "guardrails/branch_policy.hpp"

// Must stand before the include: pcre2.h uses it to map the generic names to the 8-bit functions,
// which take the UTF-8 text used here.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <system_error>
#include <tuple>

#include "core/isolation_marker.hpp"
#include "platform/confined_file.hpp"
#include "record_kit/record.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

// The file is only ever an object, its fields checked in declaration order; the templates may
// be left out.
namespace zorv::record_kit {

template <>
struct RecordInfo<guardrails::BranchTemplates> : NamedRecord<"BranchTemplates"> {
  static constexpr bool objects_only = true;
  static constexpr bool each_field_in_order = true;
  static const auto& fields() {
    using T = guardrails::BranchTemplates;
    static const auto f =
        std::tuple{required("feature", &T::feature), required("bugfix", &T::bugfix),
                   required("hotfix", &T::hotfix)};
    return f;
  }
};

// A config may omit `namespace` and `branch_templates` only. The templates default as a whole:
// once that object is present, its three fields are all required.
template <>
struct RecordInfo<guardrails::RepoConfig> : NamedRecord<"RepoConfig"> {
  static constexpr bool objects_only = true;
  static constexpr bool each_field_in_order = true;
  static const auto& fields() {
    using C = guardrails::RepoConfig;
    static const auto f = std::tuple{
        required("protected_branches", &C::protected_branches),
        required("default_base", &C::default_base),
        required("integration_base", &C::integration_base),
        defaulted("namespace", &C::namespace_, std::string()),
        defaulted("branch_templates", &C::branch_templates, guardrails::default_branch_templates()),
        required("command_allowlist", &C::command_allowlist),
        required("protected_paths", &C::protected_paths)};
    return f;
  }
};

}  // namespace zorv::record_kit

namespace zorv::guardrails {

namespace fs = std::filesystem;

std::string_view branch_intent_name(BranchIntent intent) noexcept {
  switch (intent) {
    case BranchIntent::Feature:
      return "Feature";
    case BranchIntent::Bugfix:
      return "Bugfix";
    case BranchIntent::Hotfix:
      return "Hotfix";
  }
  // Reached only by a value outside the enumerators; it then counts as a feature.
  return "Feature";
}

std::string_view scope_lock_name(BranchIntent intent) noexcept {
  switch (intent) {
    case BranchIntent::Feature:
      return "standard";
    case BranchIntent::Bugfix:
      return "strict";
    case BranchIntent::Hotfix:
      return "emergency_minimal";
  }
  return "standard";
}

// Surrounding whitespace and ASCII case are ignored, so " Hotfix\n" gives Hotfix, while an absent
// text, an empty one or a shortened word such as "bug" gives nullopt.
std::optional<BranchIntent> parse_branch_intent(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto word = util::ascii_lower(util::trim_unicode_whitespace(*text));
  if (word == "feature") return BranchIntent::Feature;
  if (word == "bugfix") return BranchIntent::Bugfix;
  if (word == "hotfix") return BranchIntent::Hotfix;
  return std::nullopt;
}

BranchTemplates default_branch_templates() {
  return {"{ns}feature/f-{seq}", "{ns}bugfix/b-{seq}", "{ns}hotfix/h-{seq}"};
}

RepoConfig default_repo_config() {
  RepoConfig c;
  c.protected_branches = {"main", "master", "release/*"};
  c.default_base = "main";
  c.integration_base = "main";
  c.branch_templates = default_branch_templates();
  c.command_allowlist = {"cargo", "rustfmt", "cargo clippy", "npm", "pnpm", "pytest", "git"};
  c.protected_paths = {".git", ".zorv/isolated", ".env"};
  return c;
}

namespace {

fs::path config_path(const fs::path& root) {
  return root / ".zorv" / "config.json";
}

// Backslash before every ASCII character that is not a letter or digit: PCRE2 reads such a
// pair as that character, so the text matches literally; other characters stand as they are.
std::string escape_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char ch : text) {
    // std::isalnum needs a value in the unsigned char range. Bytes from 0x80 up belong to
    // multi-byte UTF-8 characters, and a backslash put between them would break the sequence.
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x80 && !std::isalnum(u)) out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

// `from` must not be empty, since an empty one is found at every position and the loop would not
// end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Skips the inserted text, so a replacement that itself contains `from` is not expanded again.
    pos += to.size();
  }
}

const std::string& template_of(const RepoConfig& config, BranchIntent intent) {
  switch (intent) {
    case BranchIntent::Bugfix:
      return config.branch_templates.bugfix;
    case BranchIntent::Hotfix:
      return config.branch_templates.hotfix;
    case BranchIntent::Feature:
      break;
  }
  return config.branch_templates.feature;
}

}  // namespace

// A file whose status cannot be read, as when there is none, gives the built-in defaults. Once the
// status is read, a failure to read, decode or parse the file is returned as an error and not
// replaced by defaults.
Result<RepoConfig> load_repo_config(const fs::path& project_root) {
  const auto path = config_path(project_root);
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return default_repo_config();
  auto text = util::read_file(path);
  if (!text) return std::unexpected(text.error());
  if (!util::is_valid_utf8(*text)) {
    return fail(CoreError::io("stream did not contain valid UTF-8", EILSEQ));
  }
  auto value = json::parse(*text);
  if (!value) return std::unexpected(value.error());
  return record_kit::decode_value<RepoConfig>(*value);
}

std::string encode_repo_config(const RepoConfig& config) {
  return json::write_pretty(record_kit::write_record_ordered(config)) + "\n";
}

Result<fs::path> save_repo_config(const RepoConfig& config, const fs::path& project_root) {
  // The project is the user's: the file goes only into its own `.zorv`, never through a link
  // out of it, as the window's own save of this file does.
  if (auto s = platform::write_file_confined(project_root, core::kProjectFolder, "config.json",
                                             encode_repo_config(config));
      !s) {
    return std::unexpected(s.error());
  }
  return config_path(project_root);
}

bool is_protected_branch(const RepoConfig& config, std::string_view branch) {
  for (const auto& entry : config.protected_branches) {
    if (!entry.empty() && entry.back() == '*') {
      if (branch.starts_with(std::string_view(entry).substr(0, entry.size() - 1))) return true;
    } else if (entry == branch) {
      return true;
    }
  }
  return false;
}

// Sole owner of the compiled pattern. It is held through a unique_ptr and not copied, because two
// copies would free the same code twice.
struct BranchPattern::Impl {
  pcre2_code* code = nullptr;
  ~Impl() {
    if (code != nullptr) pcre2_code_free(code);
  }
};

BranchPattern::BranchPattern(std::string source, std::unique_ptr<Impl> impl)
    : source_(std::move(source)), impl_(std::move(impl)) {}
BranchPattern::BranchPattern(BranchPattern&&) noexcept = default;
BranchPattern& BranchPattern::operator=(BranchPattern&&) noexcept = default;
// Defaulted here and not in the class, because destroying the unique_ptr needs the complete Impl.
BranchPattern::~BranchPattern() = default;

// Returns the digits of the first "{seq}", an empty string when the pattern matches without a
// group, and nullopt when it does not match. A name that is not valid UTF-8 makes pcre2_match
// return a negative code and so also ends as nullopt. Must not be called on a moved-from object,
// whose `impl_` is null.
std::optional<std::string> BranchPattern::first_group(std::string_view name) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  if (data == nullptr) return std::nullopt;
  const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0,
                             0, data, nullptr);
  std::optional<std::string> out;
  // The return code is one more than the highest group set, so 2 or more means that group 1 took
  // part. Its start and end offsets are the second pair, ov[2] and ov[3].
  if (rc >= 2) {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    if (ov[2] != PCRE2_UNSET) out = std::string(name.substr(ov[2], ov[3] - ov[2]));
  } else if (rc == 1) {
    out = std::string();  // matched, but the template has no "{seq}"
  }
  pcre2_match_data_free(data);
  return out;
}

bool BranchPattern::matches(std::string_view name) const {
  return first_group(name).has_value();
}

// With namespace "team/", the template "{ns}bugfix/b-{seq}" becomes `^team\/bugfix\/b\-(\d+)$`.
// The namespace goes in before escaping, so its characters match literally too.
Result<BranchPattern> branch_template_regex(const RepoConfig& config, BranchIntent intent) {
  std::string text = template_of(config, intent);
  replace_all(text, "{ns}", config.namespace_);
  std::string body;
  std::size_t start = 0;
  while (true) {
    const auto pos = text.find("{seq}", start);
    // After the last "{seq}", `pos` is npos and the length is larger than what remains; substr
    // cuts it to the end of the text, so the tail is added before the loop stops.
    body += escape_literal(std::string_view(text).substr(start, pos - start));
    if (pos == std::string::npos) break;
    body += "(\\d+)";
    // 5 is the length of "{seq}".
    start = pos + 5;
  }
  std::string source = "^" + body + "$";
  int error = 0;
  PCRE2_SIZE offset = 0;
  // UCP so that \d is any Unicode decimal digit, as the policy's patterns are specified.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                   PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (code == nullptr) {
    std::array<PCRE2_UCHAR, 256> buf{};
    pcre2_get_error_message(error, buf.data(), buf.size());
    return fail(CoreError::regex(reinterpret_cast<const char*>(buf.data())));
  }
  auto impl = std::make_unique<BranchPattern::Impl>();
  impl->code = code;
  return BranchPattern(std::move(source), std::move(impl));
}

// Protection is tested first, so a protected name is refused even if a template would match it.
// With the default config "feature/f-12" gives Feature, while "feature/f-x" fails as an invalid
// name. If several templates match, the order of kAllIntents decides.
Result<BranchIntent> guard_protected_branch(const RepoConfig& config, std::string_view branch) {
  if (is_protected_branch(config, branch)) {
    return fail(CoreError::protected_branch(std::string(branch)));
  }
  for (const auto intent : kAllIntents) {
    auto pattern = branch_template_regex(config, intent);
    if (!pattern) return std::unexpected(pattern.error());
    if (pattern->matches(branch)) return intent;
  }
  return fail(CoreError::invalid_branch_name(std::string(branch)));
}

// Takes the highest number in use plus one and leaves gaps unfilled. For the default feature
// template, "feature/f-2", "feature/f-10" and "bugfix/b-40" give "feature/f-11"; an empty list
// gives "feature/f-1". Numbers are compared as integers, so 10 ranks above 2.
Result<std::string> next_branch_name(const RepoConfig& config, BranchIntent intent,
                                     const std::vector<std::string>& existing) {
  auto pattern = branch_template_regex(config, intent);
  if (!pattern) return std::unexpected(pattern.error());
  std::uint64_t highest = 0;
  for (const auto& name : existing) {
    const auto group = pattern->first_group(name);
    if (!group || group->empty()) continue;
    std::uint64_t value = 0;
    const auto* end = group->data() + group->size();
    const auto [ptr, ec] = std::from_chars(group->data(), end, value);
    // The pattern accepts digits that from_chars does not, such as non-ASCII ones, and runs too
    // long for 64 bits. Such names are passed over and do not count towards the highest number.
    if (ec != std::errc{} || ptr != end) continue;
    highest = std::max(highest, value);
  }
  std::string out = template_of(config, intent);
  replace_all(out, "{ns}", config.namespace_);
  replace_all(out, "{seq}", std::to_string(highest + 1));
  return out;
}

namespace {

bool has_shell_syntax(std::string_view arg) {
  for (const char ch : arg) {
    if (ch == '\0' || ch == '\n' || ch == '\r' || ch == ';' || ch == '|' || ch == '&' ||
        ch == '`' || ch == '>' || ch == '<') {
      return true;
    }
  }
  // A '$' counts only when '(' or '{' follows, so an argument such as "--grep=done$" passes.
  return arg.find("$(") != std::string_view::npos || arg.find("${") != std::string_view::npos;
}

constexpr std::array<std::string_view, 13> kShells = {
    "sh",   "zsh",     "cmd",     "wsl",      "bash",       "fish",          "dash",
    "pwsh", "cmd.exe", "wsl.exe", "pwsh.exe", "powershell", "powershell.exe"};

// `npm exec -c` and `npx -c` (long form `--call`, which npm also takes abbreviated, and the
// short form inside a group of short flags such as "-yc") hand their text to a shell, so they
// are refused like the shell interpreters themselves. Everything after "--" belongs to the
// program npm starts.
bool is_npm_shell_call(std::string_view program, const std::vector<std::string>& argv) {
  if (program != "npm" && program != "npx") return false;
  // `argv` must hold at least the program name, which the caller has checked; the scan starts
  // after it.
  for (auto it = argv.begin() + 1; it != argv.end() && *it != "--"; ++it) {
    const std::string_view a = *it;
    if (!a.starts_with("--")) {
      if (a.starts_with("-") && a.find('c') != std::string_view::npos) return true;
      continue;
    }
    // Cuts out the option name between "--" and any '=': in "--call=ls" the '=' is at index 6,
    // which leaves the 4 characters "call".
    const auto name = a.substr(
        2, a.find('=') == std::string_view::npos ? std::string_view::npos : a.find('=') - 2);
    // Accepts "cal" and "call" but not "cache", which is no prefix of "call".
    if (name.size() >= 3 && std::string_view("call").starts_with(name)) return true;
  }
  return false;
}

}  // namespace

// Every test before the allowlist can only refuse, so an entry in the config cannot bring back a
// shell or an argument with shell syntax. An empty command is refused.
bool is_command_allowed(const RepoConfig& config, const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) return false;
  const auto& program = argv.front();
  // The program must be a bare name, without a path or drive, because the allowlist is compared
  // with names.
  if (program.find_first_of("/\\:") != std::string::npos) return false;
  for (const auto& arg : argv) {
    if (has_shell_syntax(arg)) return false;
  }
  const auto lower = util::ascii_lower(program);
  if (std::find(kShells.begin(), kShells.end(), lower) != kShells.end()) return false;
  if (is_npm_shell_call(lower, argv)) return false;
  // An entry can name a program or a program with its first argument. For {"cargo", "clippy",
  // "--all"} the key is "cargo clippy"; a plain "cargo" entry allows it as well. Unlike the shell
  // test, this comparison keeps the case.
  const std::string key = argv.size() == 1 ? program : program + " " + argv[1];
  const bool listed = std::any_of(config.command_allowlist.begin(), config.command_allowlist.end(),
                                  [&](const auto& e) { return e == program || e == key; });
  if (!listed) return false;
  if (lower == "git" || lower == "git.exe") {
    return classify_git_command(std::vector<std::string>(argv.begin() + 1, argv.end()));
  }
  return true;
}

// Takes the arguments after "git" and returns true for the listed reading subcommands and for the
// listing forms of `branch`. An unknown subcommand is refused.
bool classify_git_command(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  // Looks at all arguments, also those after the subcommand, so `show -c` is refused although -c
  // is a diff format there. The prefixes cover both "--git-dir=x" and "--git-dir x".
  for (const auto& a : args) {
    if (a == "-C" || a.starts_with("-c")) return false;
    for (const std::string_view p :
         {"--config-env", "--git-dir", "--work-tree", "--exec-path", "--output="}) {
      if (a.starts_with(p)) return false;
    }
    // "--output" is compared whole, with its "=" form in the list above, so that
    // "--output-indicator-new" is not caught.
    if (a == "--output" || a == "--ext-diff") return false;
  }
  // The first argument without a leading dash is taken as the subcommand. The value of a separate
  // global option would be taken for it too, and is then refused unless it is a known word. Flags
  // alone, such as "--version", are refused.
  std::size_t sub = args.size();
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].empty()) return false;
    if (!args[i].starts_with("-")) {
      sub = i;
      break;
    }
  }
  if (sub == args.size()) return false;
  const auto& word = args[sub];
  static constexpr std::array<std::string_view, 12> kReaders = {
      "log",      "diff",     "show",     "blame",    "status",    "ls-files",
      "describe", "rev-list", "cat-file", "shortlog", "rev-parse", "merge-base"};
  if (std::find(kReaders.begin(), kReaders.end(), word) != kReaders.end()) return true;
  if (word != "branch") return false;
  const auto rest_begin = args.begin() + static_cast<std::ptrdiff_t>(sub) + 1;
  const bool listing =
      std::any_of(rest_begin, args.end(), [](const auto& a) { return a == "-l" || a == "--list"; });
  static constexpr std::array<std::string_view, 14> kWriters = {"-d",
                                                                "-D",
                                                                "-m",
                                                                "-M",
                                                                "-c",
                                                                "-C",
                                                                "-f",
                                                                "-u",
                                                                "--move",
                                                                "--copy",
                                                                "--force",
                                                                "--delete",
                                                                "--unset-upstream",
                                                                "--set-upstream-to"};
  for (auto it = rest_begin; it != args.end(); ++it) {
    const auto& a = *it;
    // Tested whether or not the command is a listing, so adding --list does not let `branch -D x`
    // through.
    if (std::find(kWriters.begin(), kWriters.end(), a) != kWriters.end()) return false;
    if (a.starts_with("--set-upstream-to=")) return false;
    if (a.empty() && !listing) return false;
    // Without a list flag a plain argument names a branch to create, so `branch x` is refused,
    // while `branch`, `branch -a` and `branch --list x` pass.
    if (!a.empty() && !a.starts_with("-") && !listing) return false;
  }
  return true;
}

}  // namespace zorv::guardrails
