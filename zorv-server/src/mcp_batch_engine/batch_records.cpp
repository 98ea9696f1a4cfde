#include "mcp_batch_engine/batch_records.hpp"

namespace zorv::mcp_batch_engine {

Json destructive_approval_form() {
  return Json{{"$schema", "http://json-schema.org/draft-07/schema#"},
              {"properties",
               {{"approve",
                 {{"description", "Approve executing the destructive or unpinned MCP tool call"},
                  {"type", "boolean"}}},
                {"reason", {{"description", "Optional reason or note"}, {"type", "string"}}}}},
              {"required", Json::array({"approve"})},
              {"type", "object"}};
}

}  // namespace zorv::mcp_batch_engine
