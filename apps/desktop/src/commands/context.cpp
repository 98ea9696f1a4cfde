/*
 * Shortcuts from the window's state to the shared service context and its database; the core must
 * already be built.
 */
#include "app/service_context.hpp"
#include "commands/bodies.hpp"
#include "desktop_state.hpp"

namespace zorv::desktop::commands {

app::ServiceContext& context_of(const DesktopState& state) {
  return *state.core->context;
}

storage::DbRouter& router_of(const DesktopState& state) {
  return *state.core->context->db;
}

}  // namespace zorv::desktop::commands
