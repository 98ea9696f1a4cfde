#pragma once

namespace zorv::platform {

// The dynamic loader can load the named shared library (it is then unloaded again).
bool shared_library_loads(const char* name);

}  // namespace zorv::platform
