// Prints the window commands and their arguments as the program's own table has them (one JSON
// line), so that a test that calls every command reads them from the program.
#include <cstdio>
#include <string>

#include "commands/frame.hpp"

int main() {
  const std::string text = zorv::json::write_compact(zorv::desktop::command_list_json()) + "\n";
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0
             ? 0
             : 1;
}
