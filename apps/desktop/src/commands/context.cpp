#include "app/service_context.hpp"
#include "commands/bodies.hpp"
#include "desktop_state.hpp"

namespace zorv::desktop::commands {

Result<app::ServiceContext*> context_of(DesktopState& state) {
  if (!state.core || !state.core->context) return fail(no_app_state());
  return state.core->context.get();
}

Result<storage::DbRouter*> router_of(DesktopState& state) {
  if (!state.core) return fail(no_app_state());
  auto router = desktop::router_of(*state.core);
  if (!router) return fail(router.error());
  return router->get();
}

}  // namespace zorv::desktop::commands
