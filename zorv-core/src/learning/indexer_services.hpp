#pragma once

#include "storage/indexing/indexer.hpp"

namespace zorv::learning {

// The services every re-index of the home memory runs with: the skill catalog sync after the
// memory was written, and the page-snapshot noise filter on each memory file's text. Whoever
// re-indexes (the window's commands, start-up, the scheduler, the command line, the evolution
// pass, an applied suggestion) takes them from here, whatever its root or rebuild flag.
storage::IndexerServices memory_indexer_services();

}  // namespace zorv::learning
