// Stand-ins: fresh-home behaviour of the subsystems that the desktop shell reaches through
// `Subsystems` but that are not part of the program yet. Each entry goes when its subsystem
// lands; the entries of the subsystems already in the program are set by core_wiring.cpp.
#include "federation/manifest_pins.hpp"
#include "subsystems.hpp"

namespace zorv::desktop {

Subsystems interim_subsystems(const HomeLayout& /*home*/) {
  Subsystems s;
  s.load_manifest_pins_at_start = [](const HomeLayout&) {};

  s.sync_agent_chats = [](std::optional<std::chrono::milliseconds>) {};
  s.run_auto_evolution = [] {};
  // No push until the real one lands: staging the whole folder would publish the token, the
  // certificates and the databases along with the memory.
  s.push_memory_remote = [](std::string_view) -> Status { return {}; };
  s.push_skills_repo = [](std::string_view) -> Status { return {}; };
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
  return s;
}

}  // namespace zorv::desktop
