#include "mcp_front/mcp_front.hpp"

#include "auth_middleware/host_check.hpp"
#include "compute/runtime_budget.hpp"
#include "handler/tool_router.hpp"
#include "mcp/streamable_http.hpp"
#include "memory_commit_engine/memory_commit.hpp"

namespace zorv::mcp_front {

Result<std::uint64_t> McpFront::delete_memory_document(const storage::StorePtr& store,
                                                       const std::string& doc_path) const {
  return memory_commit_engine::delete_memory_document(state_->context->home, *state_->context->db,
                                                      store, doc_path);
}

http::Handler McpFront::https_service(const https::McpServiceSettings& settings) const {
  mcp::ServiceOptions options;
  options.stop = settings.cancel;
  options.worker_threads = compute::tool_worker_threads();
  auto service = mcp::StreamableHttpService::create(
      [state = state_] { return handler::tool_router(state); }, std::move(options));
  return auth_middleware::require_allowed_host(
      settings.allowed_hosts, [service](http::Request request, const http::Responder& respond) {
        service->handle(std::move(request), respond);
      });
}

std::shared_ptr<McpFront> mcp_front_over(std::shared_ptr<app::ServiceContext> context,
                                         LaunchDesktop launch_desktop) {
  auto state = handler::build_mcp_state(std::move(context));
  state->launch_desktop = std::move(launch_desktop);
  return std::make_shared<McpFront>(std::move(state));
}

std::vector<records::KnownTool> known_tools() {
  return handler::known_tools();
}

}  // namespace zorv::mcp_front
