#include "handler/app_state.hpp"
#include "commands/bodies.hpp"
#include "desktop_state.hpp"

namespace zorv::desktop::commands {

Result<handler::ZorvAppState*> app_state_of(DesktopState& state) {
  if (!state.core || !state.core->app_state) return fail(no_app_state());
  return state.core->app_state.get();
}

Result<storage::DbRouter*> router_of(DesktopState& state) {
  auto app = app_state_of(state);
  if (!app) return fail(app.error());
  if (!(*app)->db) return fail(no_app_state());
  return (*app)->db.get();
}

}  // namespace zorv::desktop::commands
