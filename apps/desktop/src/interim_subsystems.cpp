// Stand-ins: fresh-home behaviour of the subsystems that the desktop shell reaches through
// `Subsystems` but that are not part of the program yet. Each entry goes when its subsystem
// lands; the entries of the subsystems already in the program are set by core_wiring.cpp.
#include "subsystems.hpp"

namespace zorv::desktop {

Subsystems interim_subsystems(const HomeLayout& /*home*/) {
  Subsystems s;
  return s;
}

}  // namespace zorv::desktop
