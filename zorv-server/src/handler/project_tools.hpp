/*
 * Describes the arguments of the project listing and the project scan, so that the record kit can
 * decode them, and declares the function that registers both tools.
 */
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "handler/tool_router.hpp"
#include "record_kit/record.hpp"

namespace zorv::handler {

struct ToolListProjectsParams {
  std::optional<std::string> query;
};

struct ToolScanProjectsParams {
  std::vector<std::string> roots;
};

}  // namespace zorv::handler

namespace zorv::record_kit {

template <>
struct RecordInfo<handler::ToolListProjectsParams> {
  static constexpr std::string_view name = "ToolListProjectsParams";
  static constexpr std::string_view type_id = "ToolListProjectsParams";
  static const auto& fields() {
    using R = handler::ToolListProjectsParams;
    // An absent filter stays an empty optional and reaches the catalog listing as such.
    static const auto f = std::tuple{optional(
        "query", &R::query, "Optional search filter matching project name, path, or stack.")};
    return f;
  }
};

template <>
struct RecordInfo<handler::ToolScanProjectsParams> {
  static constexpr std::string_view name = "ToolScanProjectsParams";
  static constexpr std::string_view type_id = "ToolScanProjectsParams";
  static const auto& fields() {
    using R = handler::ToolScanProjectsParams;
    // The default is an empty list, which the scan handler treats as no roots given. The tuple is
    // made on the first call and lives until the program ends, so the returned reference stays
    // valid.
    static const auto f = std::tuple{
        defaulted("roots", &R::roots, std::vector<std::string>{},
                  "Optional explicit root directories; when omitted, scans all local fixed drives "
                  "(excluding cloud storage).")};
    return f;
  }
};

}  // namespace zorv::record_kit

namespace zorv::handler {

// The project catalog's listing and the project scan.
void register_project_tools(std::map<std::string, ToolRoute>& tools);

}  // namespace zorv::handler
