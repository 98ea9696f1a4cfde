/*
 * Gives the memory repository tool its parameter record, the description that decodes it, and its
 * registration function.
 */
#pragma once

#include <map>
#include <string>

#include "git_memory/audit.hpp"
#include "handler/tool_router.hpp"
#include "record_kit/record.hpp"

namespace zorv::handler {

struct ToolGitOptimizeMemoryParams {
  bool apply = false;
};

// Adds tool_git_optimize_memory.
void register_memory_repo_tools(std::map<std::string, ToolRoute>& tools);

}  // namespace zorv::handler

namespace zorv::record_kit {

template <>
struct RecordInfo<handler::ToolGitOptimizeMemoryParams> {
  static constexpr std::string_view name = "ToolGitOptimizeMemoryParams";
  static constexpr std::string_view type_id = "ToolGitOptimizeMemoryParams";
  static const auto& fields() {
    using R = handler::ToolGitOptimizeMemoryParams;
    // Built once, on the first call, and thread-safely; callers may keep the returned reference,
    // since the static tuple lives until the program ends.
    static const auto f = std::tuple{defaulted(
        "apply", &R::apply, false,
        "Apply missing `.gitignore` / Git LFS rules and run safe cache pruning (default: false "
        "audit only).")};
    return f;
  }
};

}  // namespace zorv::record_kit
