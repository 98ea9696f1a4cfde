#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "diagnostics/harness_check.hpp"
#include "diagnostics/storage_rag.hpp"
#include "diagnostics/ui_bridge_port.hpp"

namespace zorv::diagnostics {

// The neighbouring services the checks call. Start-up wires the real ones as their modules
// arrive; an empty member falls back to what this build has (session-file bridge client,
// lexical reranking, the audit of the agents' files).
struct DiagnosticsServices {
  std::function<std::unique_ptr<UiBridgeClient>(const std::filesystem::path& session_file)>
      bridge_client;
  RerankFn rerank;
  HarnessAuditFn audit_harnesses;
};

}  // namespace zorv::diagnostics
