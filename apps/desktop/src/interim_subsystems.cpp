// Stand-ins: fresh-home behaviour of the subsystems that the desktop shell reaches through
// `Subsystems` but that are not part of the program yet. Each entry goes when its subsystem
// lands; the entries of the subsystems already in the program are set by core_wiring.cpp.
#include "subsystems.hpp"

namespace zorv::desktop {

Subsystems interim_subsystems(const HomeLayout& /*home*/) {
  Subsystems s;

  s.run_auto_evolution = [] {};
  // No push until the real one lands: staging the whole folder would publish the token, the
  // certificates and the databases along with the memory.
  s.push_memory_remote = [](std::string_view) -> Status { return {}; };
  return s;
}

}  // namespace zorv::desktop
