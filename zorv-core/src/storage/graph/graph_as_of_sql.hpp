#pragma once

// The graph's visibility and order, spelled once for every read of it: ranking reads only part
// of the graph and must see exactly the rows, in exactly the order, a whole read would.
//
// Visibility compares times as times, like the prune: stamps of one second with and without a
// fraction do not order as text ("10:15:30.5Z" < "10:15:30Z"). ?1 is the valid time, ?2 the
// known time. Newest write first; rows written at one instant in the order they were stored.
#define ZORV_GRAPH_AS_OF                                           \
  "julianday(valid_from) <= julianday(?1) "                        \
  "AND (valid_to IS NULL OR julianday(valid_to) > julianday(?1)) " \
  "AND julianday(recorded_at) <= julianday(?2)"
#define ZORV_GRAPH_ORDER " ORDER BY julianday(recorded_at) DESC, recorded_at DESC, rowid"
