/*
 * Calls limit_heap_arenas() before run(), whose result becomes the exit status.
 */
#include "app.hpp"
#include "platform/machine_info.hpp"

int main(int argc, char** argv) {
  zorv::platform::limit_heap_arenas();
  return zorv::desktop::run(argc, argv);
}
