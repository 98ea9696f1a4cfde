// What the Memory and Catalog tabs ask the program, one function a command: the commands'
// names and the keys they read live here, apart from the panes that draw the answers.
import { invoke } from "../shared/host.js";

// Documents the explorer asks for at a time; "Load more" asks for the next page.
export const EXPLORER_PAGE = 60;

export const activeModelStatus = () => invoke("get_active_model_status_cmd");

export const persistedMemories = (agentId, query, offset) => invoke("list_persisted_memories_cmd", {
  agentId, query, kind: null, limit: EXPLORER_PAGE, offset,
});

export const deletePersistedMemoryDoc = (agentId, docPath) => invoke("delete_persisted_memory_doc", { agentId, docPath });

export const liveTraceSnapshot = () => invoke("get_live_trace_snapshot", { limit: 40 });

export const memoryInbox = () => invoke("list_memory_inbox");

export const resolveMemoryCard = (index, decision, projectRoot) => invoke("resolve_memory_card", { index, decision, projectRoot });

export const approveAllInbox = () => invoke("approve_all_memory");

export const importChats = (paths) => invoke("run_onboarding", { fresh: false, sources: [], paths });

export const skillsList = () => invoke("list_skills");

export const skillAnalytics = () => invoke("list_skill_analytics_cmd");

export const archiveUnusedSkill = (skillName) => invoke("archive_unused_skill_cmd", { skillName });

export const lessonsAndSuggestions = (refresh) => invoke("list_lessons_and_suggestions_cmd", { refresh: Boolean(refresh) });

export const applySuggestion = (id) => invoke("apply_or_dismiss_suggestion_cmd", { id, dismiss: false });

export const snoozeSuggestion = (id) => invoke("apply_or_dismiss_suggestion_cmd", { id, dismiss: false, snoozeDays: 7 });

export const dismissSuggestion = (id) => invoke("apply_or_dismiss_suggestion_cmd", { id, dismiss: true });

export const synthesizeRuleNote = (itemKind, itemId, rawNote) => invoke("synthesize_rule_note_cmd", {
  itemKind, itemId, rawNote,
});

export const reopenGuardrail = (lessonId) => invoke("reopen_guardrail_cmd", { lessonId });

export const mineMistakes = () => invoke("run_mistake_miner_cmd", { force: false });

export const autoEvolution = (autoGitSync) => invoke("run_auto_evolution_cmd", { autoGitSync });

export const cleanNoise = () => invoke("clean_noisy_imports_cmd");

export const vectorBackfill = () => invoke("trigger_vector_backfill");

export const catalogOverview = () => invoke("get_dbms_catalog_overview_cmd");

// The rows of one catalog table, by the command its table names.
export const catalogRows = (command, args) => invoke(command, args);
