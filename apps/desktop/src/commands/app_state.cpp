/*
 * Reaches into the desktop core for its app state and its database router: an unset core becomes
 * the no_app_state error, and success yields a raw pointer the caller does not own.
 */
#include "handler/app_state.hpp"
#include "commands/bodies.hpp"
#include "desktop_state.hpp"

namespace zorv::desktop::commands {

Result<handler::ZorvAppState*> app_state_of(DesktopState& state) {
  if (!state.core || !state.core->app_state) return fail(no_app_state());
  return state.core->app_state.get();
}

Result<storage::DbRouter*> router_of(DesktopState& state) {
  if (!state.core) return fail(no_app_state());
  auto router = desktop::router_of(*state.core);
  if (!router) return fail(router.error());
  return router->get();
}

}  // namespace zorv::desktop::commands
