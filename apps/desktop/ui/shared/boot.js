// The start-up record (`state.bootstrap`): taken at start and again after a restore, with the
// lists of it that change while the page runs (the harnesses, the projects) kept current, since
// later drawings read them from it.
import { state } from "./state.js";

export function takeBootstrap(boot) {
  state.bootstrap = boot;
}

export function keepBootList(field, list) {
  if (state.bootstrap) state.bootstrap[field] = list;
}
