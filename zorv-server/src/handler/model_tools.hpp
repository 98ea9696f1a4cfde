#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "record_kit/record.hpp"

// The parameter record of the model switch tool; the records of model status and the
// installed models are the models module's.

namespace zorv::handler {

struct ToolSwitchModelParams {
  std::string action;
  std::optional<std::string> path;
};

}  // namespace zorv::handler

namespace zorv::record_kit {

ZORV_RECORD(handler::ToolSwitchModelParams, "ToolSwitchModelParams",
            required("action", &R::action,
                     "Action: \"activate\", \"deactivate\", \"unload\", or \"delete\"."),
            path_field(optional("path", &R::path,
                                "Required for \"activate\" or \"delete\": local folder path of the "
                                "model.")));

}  // namespace zorv::record_kit
