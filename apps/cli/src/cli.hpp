#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace zorv::cli {

// Exit codes: 0 done (or a diagnosis that passed or warned), 1 a failure, 2 bad usage or a
// home that cannot be opened.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Runs one command line (without the program name). `in` and `out` carry the MCP messages of
// `mcp --stdio` and the results of the other commands; `err` carries everything else.
int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err);

}  // namespace zorv::cli
