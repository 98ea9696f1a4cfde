// The 3-D brain view. Until the renderer is built the page runs its 2-D view: this stand-in
// answers every call the page makes and reports itself paused.
export function createBrainRenderer() {
  const noop = () => {};
  return {
    applyPrefs: noop,
    setFilter: noop,
    setWindowVisible: noop,
    setSleepStage: noop,
    setSleepPaused: noop,
    setSelectedSatellite: noop,
    updateTelemetry: noop,
    resize: noop,
    dispose: noop,
    getMetrics: () => ({ paused: true, fps: 0, drawCalls: 0, sparks: 0 }),
  };
}
