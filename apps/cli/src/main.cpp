#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli.hpp"

int main(int argc, char** argv) {
  // Standard output belongs to the protocol and the command's result: logs go to stderr.
  spdlog::set_default_logger(spdlog::stderr_color_mt("zorv"));
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  const int code = zorv::cli::run(args, std::cin, std::cout, std::cerr);
  std::cout.flush();
  return code;
}
