// The page-wide state: one object, mutated in place. Each field has one writer, the module that
// owns it (tests/ui/page_wiring.test.mjs holds the page to that); the others read it, and change
// it only by asking its owner: `shared/views.js` the tabs, sub-tabs and the manual-navigation
// mark, `shared/prefs.js` the preferences, `shared/boot.js` the start-up record, each panel
// the fields of its own panes.

export const state = {
  bootstrap: null,
  uiPrefs: null,
  telemetry: null,
  activeTab: "brain",
  // The user picked a view before start-up finished: the saved session is not restored over it.
  userNavigatedManually: false,
  memorySubtab: "lessons",
  settingsCategory: "general",
  brainFilter: "all",
  selectedSatelliteId: null,
  logDrawerMode: "right",
  logDrawerOpen: true,
  logSource: "all",
  logPaused: false,
  lastUnifiedLogsSig: null,
  catalogTab: "projects",
  gitRemoteConfigured: false,
  skillsRepoRemoteConfigured: false,
  pendingMissingModels: [],
  wizardStep: 1,
  wizardModelMode: "instant_light",
  selectedPresetId: null,
  presetFormats: new Map(),
  probedSizes: new Map(),
  activeDownloads: new Map(),
  wizardDropPaths: [],
  detectedSources: [],
  installedModelsRep: null,
  activeVisionPath: null,
  agentSyncHealth: [],
  customAgents: [],
  sleepSnapshot: null,
  selectedDetailItem: null,
  lastTraceSnapshot: null,
  lastActivityEmitMs: 0,
  explorerShown: 0,
  startupStatus: null,
};
