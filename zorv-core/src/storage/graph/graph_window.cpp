#include "storage/graph/graph_window.hpp"

#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "storage/graph/graph_store_read.hpp"
#include "storage/graph/graph_window_sql.hpp"
#include "storage/sql_rows.hpp"
#include "storage/writer_queue.hpp"

namespace zorv::storage {

namespace {

using namespace graph_read;  // one store's read and the statements

// Both stores of a call, the first one's rows taking over the shared one's.
class Stores {
 public:
  Stores(StoreRead& primary, StoreRead* shared) : primary_(primary), shared_(shared) {}

  // The superseded ids of the combined graph.
  // One pass over each store's nodes: the ids its payloads mark superseded, and every seed.
  struct Marks {
    std::vector<std::string> primary;
    std::vector<std::string> shared;
    // Views of `held` or of the stores' kept nodes; an id both stores hold comes twice.
    std::vector<std::string_view> seeds;
    IdStore held;
  };
  Result<Marks> marked(const std::vector<std::string>& words,
                       const std::optional<std::string>& branch) {
    Marks m;
    if (auto ok = primary_.marked(words, branch, m.primary, m.seeds, m.held); !ok)
      return fail(ok.error());
    if (shared_) {
      if (auto ok = shared_->marked(words, branch, m.shared, m.seeds, m.held); !ok)
        return fail(ok.error());
    }
    return m;
  }

  Result<IdSet> superseded(Marks& marks) {
    IdSet out;
    std::vector<std::pair<std::string, std::string>> shared_edges;
    if (auto ok =
            primary_.each(kSupersedingEdges, [&](sql::RowReader& r) { out.insert(r.text(1)); });
        !ok)
      return fail(ok.error());
    for (auto& id : marks.primary) out.insert(std::move(id));
    if (!shared_) return out;

    if (auto ok = shared_->each(kSupersedingEdges,
                                [&](sql::RowReader& r) {
                                  auto id = r.text(0);
                                  shared_edges.emplace_back(std::move(id), r.text(1));
                                });
        !ok)
      return fail(ok.error());
    if (!shared_edges.empty()) {
      std::vector<std::string_view> edge_ids;
      for (const auto& [id, src] : shared_edges) edge_ids.push_back(id);
      auto taken = taken_edge_ids(edge_ids);
      if (!taken) return fail(taken.error());
      for (auto& [id, src] : shared_edges) {
        if (!taken->contains(id)) out.insert(std::move(src));
      }
    }
    auto& theirs = marks.shared;
    if (!theirs.empty()) {
      IdSet taken;
      auto ok = primary_.live_among(theirs, [&](const std::string& id) { taken.insert(id); });
      if (!ok) return fail(ok.error());
      for (auto& id : theirs) {
        if (!taken.contains(id)) out.insert(std::move(id));
      }
    }
    return out;
  }

  // The ids among `ids` that are nodes of either store.
  Result<IdSet> nodes_among(const std::vector<std::string>& ids) {
    IdSet out;
    for (StoreRead* s : {&primary_, shared_}) {
      if (!s) continue;
      auto ok = s->live_among(ids, [&](const std::string& id) { out.insert(id); });
      if (!ok) return fail(ok.error());
    }
    return out;
  }

  // Every id at the other end of an edge touching one of `ids`, over both stores' edges.
  template <class Ids>
  Status neighbours(const Ids& ids, const std::function<void(std::string)>& visit) {
    if (ids.empty()) return {};
    // Made at the first edge: a store without edges never needs it.
    std::optional<IdViews> from;
    for (StoreRead* s : {&primary_, shared_}) {
      if (!s) continue;
      // An edge is two look-ups, one per end.
      auto ok = s->each_of(
          StoreRead::Table::Edges, ids, kEdgeEndsTouching, kEdgeEndsAll,
          [&](sql::RowReader& r) {
            if (!from) from.emplace(ids.begin(), ids.end());
            auto src = r.text(0);
            auto dst = r.text(1);
            if (from->contains(src)) visit(dst);
            if (from->contains(dst)) visit(std::move(src));
          },
          2);
      if (!ok) return ok;
    }
    return {};
  }

  // The nodes with the ids and their payloads, the first store's first, each id once.
  Result<std::vector<GraphNode>> payload_nodes(const IdSet& ids) {
    std::vector<GraphNode> out;
    if (ids.empty()) return out;
    IdSet seen;
    for (StoreRead* s : {&primary_, shared_}) {
      if (!s) continue;
      const bool later = s == shared_;
      auto ok = s->each_of(StoreRead::Table::Nodes, ids, kPayloadNodes, kPayloadNodesAll,
                           [&](sql::RowReader& r) {
                             auto id = r.text(0);
                             if (!ids.contains(id) || (later && seen.contains(id))) return;
                             GraphNode n;
                             n.id = std::move(id);
                             n.kind = r.text(1);
                             n.label = r.text(2);
                             n.payload_json = r.text(3);
                             if (!later) seen.insert(n.id);
                             out.push_back(std::move(n));
                           });
      if (!ok) return fail(ok.error());
    }
    return out;
  }

  // The same without payloads, as ranking reads them: the first store's, then the shared
  // store's whose ids the first store does not hold.
  Result<WindowNodes> ranking_nodes(const IdViews& ids) {
    if (ids.empty()) return WindowNodes{};
    std::vector<WindowNodes::Part> parts;
    auto mine = primary_.ranking_nodes(ids);
    if (!mine) return fail(mine.error());
    parts.push_back(std::move(*mine));
    if (shared_) {
      auto theirs = shared_->ranking_nodes(ids);
      if (!theirs) return fail(theirs.error());
      if (!theirs->rows.empty()) {
        const auto& first = parts.front();
        IdViews taken;
        taken.reserve(first.rows.size());
        for (const auto row : first.rows) taken.insert(first.text[row].id);
        std::erase_if(theirs->rows,
                      [&](std::uint32_t row) { return taken.contains(theirs->text[row].id); });
        parts.push_back(std::move(*theirs));
      }
    }
    return WindowNodes(std::move(parts));
  }

  // The edges touching the ids, the first store's first; a shared edge whose id the first
  // store holds is left out.
  template <class Ids>
  Result<std::vector<GraphEdge>> edges(const Ids& ids) {
    std::vector<GraphEdge> out;
    if (ids.empty()) return out;
    std::size_t own = 0;
    std::optional<CoreError> bad_rel;
    for (StoreRead* s : {&primary_, shared_}) {
      if (!s) continue;
      auto ok = s->each_of(
          StoreRead::Table::Edges, ids, kEdgesTouching, kEdgesAll,
          [&](sql::RowReader& r) {
            GraphEdge e;
            e.src_id = r.text(1);
            e.dst_id = r.text(2);
            if (!ids.contains(e.src_id) && !ids.contains(e.dst_id)) return;
            e.id = r.text(0);
            const auto rel = r.text(3);
            e.weight = r.real(4);
            e.feedback_score = r.real(5);
            if (r.status()) {
              if (auto parsed = parse_rel_type(rel)) {
                e.rel_type = *parsed;
              } else if (!bad_rel) {
                bad_rel = parsed.error();
              }
            }
            out.push_back(std::move(e));
          },
          2);
      if (!ok) return fail(ok.error());
      if (s == &primary_) own = out.size();
    }
    if (bad_rel) return fail(std::move(*bad_rel));
    if (out.size() > own) {
      std::vector<std::string_view> later;
      for (std::size_t i = own; i < out.size(); ++i) later.push_back(out[i].id);
      auto taken = taken_edge_ids(later);
      if (!taken) return fail(taken.error());
      if (!taken->empty()) {
        std::size_t kept = own;
        for (std::size_t i = own; i < out.size(); ++i) {
          if (taken->contains(out[i].id)) continue;
          if (kept != i) out[kept] = std::move(out[i]);
          ++kept;
        }
        out.resize(kept);
      }
    }
    return out;
  }

 private:
  // The edge ids, from the shared store, that the first store holds as well.
  Result<IdSet> taken_edge_ids(const std::vector<std::string_view>& ids) {
    const std::unordered_set<std::string_view> asked(ids.begin(), ids.end());
    IdSet taken;
    auto ok = primary_.each_of(StoreRead::Table::Edges, ids, kEdgeIdsPresent, kEdgeIdsAll,
                               [&](sql::RowReader& r) {
                                 auto id = r.text(0);
                                 if (asked.contains(id)) taken.insert(std::move(id));
                               });
    if (!ok) return fail(ok.error());
    return taken;
  }

  StoreRead& primary_;
  StoreRead* shared_;
};

// Runs `body(Stores&)` with both stores read in one transaction each.
template <class T>
Result<T> with_stores(const SqliteStore& primary, const SqliteStore* shared,
                      const std::string& valid_at, const std::string& known_at,
                      const std::function<Result<T>(Stores&)>& body) {
  return run_read_query(primary, [&](Connection& pc) -> Result<T> {
    StoreRead p(pc, valid_at, known_at);
    if (auto ok = p.begin(); !ok) return fail(ok.error());
    if (!shared) {
      Stores stores(p, nullptr);
      return body(stores);
    }
    return run_read_query(*shared, [&](Connection& sc) -> Result<T> {
      StoreRead s(sc, valid_at, known_at);
      if (auto ok = s.begin(); !ok) return fail(ok.error());
      Stores stores(p, &s);
      return body(stores);
    });
  });
}

}  // namespace

WindowNodes::WindowNodes(std::vector<Part> parts) : parts_(std::move(parts)) {
  std::erase_if(parts_, [](const Part& p) { return p.rows.empty(); });
  for (const auto& p : parts_) size_ += p.rows.size();
}

std::vector<std::string_view> WindowNodes::ids() const {
  std::vector<std::string_view> out;
  out.reserve(size_);
  for (const auto& p : parts_) {
    for (const auto row : p.rows) out.push_back(p.text[row].id);
  }
  return out;
}

GraphNode WindowNodes::node(std::size_t i) const {
  const auto& t = (*this)[i];
  GraphNode n;
  n.id = t.id;
  n.kind = t.kind;
  n.label = t.label;
  return n;
}

Result<GraphWindow> read_graph_window(const SqliteStore& primary, const SqliteStore* shared,
                                      const std::string& valid_at, const std::string& known_at,
                                      const GraphWindowQuery& query) {
  return with_stores<GraphWindow>(
      primary, shared, valid_at, known_at, [&](Stores& stores) -> Result<GraphWindow> {
        GraphWindow out;
        auto marks = stores.marked(query.words, query.branch);
        if (!marks) return fail(marks.error());
        auto superseded = stores.superseded(*marks);
        if (!superseded) return fail(superseded.error());
        out.superseded = std::move(*superseded);

        // Any id a seed could have, found in either store; those that are no live node drop
        // out below. Starting from a few more ids than rank does only reads a little more.
        std::vector<std::string> level = query.seed_ids;
        IdViews superseded_ids(out.superseded.begin(), out.superseded.end());
        // Views of the kept nodes' ids, or of `held`'s: both outlast the walk.
        IdStore& held = marks->held;
        IdViews reached;
        reached.reserve(marks->seeds.size() + level.size());
        // The ids reached at the current hop. The node pass's seeds are nodes of a store
        // already: reached without a look-up.
        std::vector<std::string_view> fresh;
        for (const auto id : marks->seeds) {
          if (!superseded_ids.contains(id) && reached.insert(id).second) fresh.push_back(id);
        }
        for (std::size_t hop = 0;; ++hop) {
          {
            IdSet wanted;
            for (auto& id : level) {
              if (!reached.contains(id) && !superseded_ids.contains(id))
                wanted.insert(std::move(id));
            }
            std::vector<std::string> asked(std::make_move_iterator(wanted.begin()),
                                           std::make_move_iterator(wanted.end()));
            auto live = stores.nodes_among(asked);
            if (!live) return fail(live.error());
            for (auto& id : asked) {
              if (!live->contains(id)) continue;
              const auto view = held.keep(std::move(id));
              if (reached.insert(view).second) fresh.push_back(view);
            }
          }
          level.clear();
          // A node `max_hops` edges away gets rank in the last iteration and passes none on.
          if (fresh.empty() || hop >= query.max_hops) break;
          auto ok = stores.neighbours(fresh, [&](std::string id) {
            if (!reached.contains(id)) level.push_back(std::move(id));
          });
          if (!ok) return fail(ok.error());
          fresh.clear();
        }

        auto nodes = stores.ranking_nodes(reached);
        if (!nodes) return fail(nodes.error());
        auto edges = stores.edges(reached);
        if (!edges) return fail(edges.error());
        out.nodes = std::move(*nodes);
        out.edges = std::move(*edges);
        return out;
      });
}

Result<GraphSnapshot> read_graph_neighbourhood(const SqliteStore& primary,
                                               const SqliteStore* shared,
                                               const std::string& valid_at,
                                               const std::string& known_at,
                                               const std::vector<std::string>& seeds,
                                               std::size_t hops, const IdSet& superseded) {
  if (seeds.empty()) return GraphSnapshot{};
  return with_stores<GraphSnapshot>(
      primary, shared, valid_at, known_at, [&](Stores& stores) -> Result<GraphSnapshot> {
        std::vector<std::string> start;
        {
          IdSet unique;
          for (const auto& id : seeds) {
            if (!superseded.contains(id) && unique.insert(id).second) start.push_back(id);
          }
        }
        auto live = stores.nodes_among(start);
        if (!live) return fail(live.error());
        std::vector<std::string> level;
        for (auto& id : start) {
          if (live->contains(id)) level.push_back(std::move(id));
        }

        // The walk passes through ids that are no node (or superseded ones) as well.
        IdSet visited(level.begin(), level.end());
        IdSet expanded;
        for (std::size_t hop = 0; hop < hops && !level.empty(); ++hop) {
          for (const auto& id : level) expanded.insert(id);
          std::vector<std::string> next;
          auto ok = stores.neighbours(level, [&](std::string id) {
            if (visited.insert(id).second) next.push_back(std::move(id));
          });
          if (!ok) return fail(ok.error());
          level = std::move(next);
        }

        auto nodes = stores.payload_nodes(visited);
        if (!nodes) return fail(nodes.error());
        std::erase_if(*nodes, [&](const GraphNode& n) { return superseded.contains(n.id); });
        auto edges = stores.edges(expanded);
        if (!edges) return fail(edges.error());
        return GraphSnapshot{std::move(*nodes), std::move(*edges)};
      });
}

}  // namespace zorv::storage
