#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "platform/machine_info.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  // First: a stop asked for is honoured even when the parent started us with SIGINT ignored,
  // and what this program creates in the home is the owner's only.
  zorv::platform::restore_stop_signals();
  zorv::platform::restrict_new_file_modes();
  // Before any thread starts: every `zorv mcp --stdio` answers calls on a pool of threads.
  zorv::platform::limit_heap_arenas();
  // Standard output belongs to the protocol and the command's result: logs go to stderr.
  spdlog::set_default_logger(spdlog::stderr_color_mt("zorv"));
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  const int code = zorv::cli::run(args, std::cin, std::cout, std::cerr);
  std::cout.flush();
  // Output that did not arrive (a full disk, a closed pipe) is no success, whatever the
  // command did.
  if (!std::cout) {
    // The stream keeps no reason: one more byte to the same place asks the system for it.
    errno = 0;
    (void)std::fputc('\n', stdout);
    (void)std::fflush(stdout);
    const int why = errno;
    std::cerr << "zorv: could not write the output to standard output"
              << (why != 0 ? std::string(": ") + std::strerror(why) : std::string()) << "\n";
    std::cerr.flush();
    return code != 0 ? code : 1;
  }
  return code;
}
