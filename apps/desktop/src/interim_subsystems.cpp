// Stand-ins: fresh-home behaviour of the subsystems that the desktop shell reaches through
// `Subsystems` but that are not part of the program yet. Each entry goes when its subsystem
// lands; the entries of the subsystems already in the program are set by core_wiring.cpp.
#include <chrono>

#include "federation/manifest_pins.hpp"
#include "platform/process.hpp"
#include "subsystems.hpp"

namespace zorv::desktop {

namespace {

constexpr std::chrono::milliseconds kGitTimeLimit{120'000};

// add, commit (an empty commit is not an error), push: each a child with its own time limit.
Status git_push(const std::filesystem::path& repo, std::string_view message) {
  auto run = [&](std::vector<std::string> args) -> Result<platform::ProcessOutput> {
    platform::ProcessRequest req;
    req.argv = {"git", "-C", repo.string()};
    req.argv.insert(req.argv.end(), args.begin(), args.end());
    req.inherit_env = {"PATH", "HOME", "USER", "SSH_AUTH_SOCK", "GIT_SSH_COMMAND", "LANG"};
    req.timeout = kGitTimeLimit;
    return platform::run_process(req);
  };
  if (auto out = run({"add", "-A"}); !out) return fail(out.error());
  if (auto out = run({"commit", "-m", std::string(message)}); !out) return fail(out.error());
  auto pushed = run({"push"});
  if (!pushed) return fail(pushed.error());
  if (pushed->timed_out) return fail(CoreError::io("git push timed out"));
  if (pushed->exit_code != 0) return fail(CoreError::io(pushed->stderr_text));
  return {};
}

}  // namespace

Subsystems interim_subsystems(const HomeLayout& home) {
  Subsystems s;
  s.load_manifest_pins_at_start = [](const HomeLayout&) {};
  s.start_ui_bridge_server = [](const HomeLayout&) -> Status { return {}; };

  s.sync_agent_chats = [](std::optional<std::chrono::milliseconds>) {};
  s.run_auto_evolution = [] {};
  s.push_memory_remote = [root = home.root()](std::string_view message) {
    return git_push(root, message);
  };
  s.push_skills_repo = [skills = home.skills_dir()](std::string_view message) {
    return git_push(skills, message);
  };
  s.deduplicate_projects = [](const HomeLayout&) -> Result<std::uint64_t> { return 0; };
  s.load_manifest_pins = [](const HomeLayout& h) -> Result<ManifestPins> {
    auto entries = federation::read_manifest_pins(h);
    if (!entries) return std::unexpected(entries.error());
    ManifestPins pins;
    for (const auto& [name, pin] : entries->items()) {
      if (!pin.is_object()) continue;
      ManifestPin p;
      if (pin.contains("package_pin") && pin["package_pin"].is_string())
        p.package_pin = pin["package_pin"].get<std::string>();
      if (pin.contains("expected_manifest_sha256") && pin["expected_manifest_sha256"].is_string())
        p.expected_manifest_sha256 = pin["expected_manifest_sha256"].get<std::string>();
      pins.emplace(name, std::move(p));
    }
    return pins;
  };
  s.stop_ui_bridge_server = [] {};
  return s;
}

}  // namespace zorv::desktop
