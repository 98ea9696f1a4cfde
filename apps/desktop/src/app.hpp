#pragma once

namespace zorv::desktop {

// The whole program: start-up, event loop, exit code.
int run(int argc, char** argv);

}  // namespace zorv::desktop
