#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace zorv::cli {

// Exit codes, as `zorv --help` documents them: 0 done (or a diagnosis that passed or warned),
// 1 a failure while running (a diagnosis that failed included), 2 a command line that does not
// parse.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Runs one command line (without the program name). `in` and `out` carry the MCP messages of
// `mcp --stdio`, the results of the other commands and the help asked for; `err` carries
// everything else.
int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err);

}  // namespace zorv::cli
