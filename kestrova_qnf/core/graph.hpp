#pragma once
// The insertion-ordered directed graph that every reader builds and every pass edits.
//
// - Nodes are keyed by unique name and kept in insertion order; adding an existing node
//   merges the given keys into its record and keeps its place.
// - At most one edge per ordered pair; in-edges and out-edges are each kept in insertion
//   order; adding an existing edge changes nothing; adding an edge to a missing endpoint
//   creates that node with an empty record.
// - Removing a node removes its edges; removing a list of nodes or edges passes over names
//   that are gone; removing a single edge or node that is not there is a GraphError.
// - Relabelling keeps each node's record and edges, puts the relabelled node at the end of
//   the node order, and changes no attribute value anywhere.
// - Topological order: Kahn's algorithm seeded with every node without producers in
//   insertion order, first-in first-out, successors visited in out-edge order; a cycle (a
//   self-loop included) is a GraphError. The order by name takes, of the nodes ready at each
//   step, the one whose name sorts first (byte-wise): it follows from the nodes and edges
//   alone, whatever the order they were added in.
// - A graph is used from one thread at a time, reads included: the topological orders keep
//   their counts in the nodes.
// - Records are live: a Record& stays valid until its node is removed. Name lists returned
//   here are snapshots, so callers may edit the graph while walking them. The names in
//   `nodes_with_data` are references to the graph's own copy of each name, which it keeps
//   until it is destroyed, so they stay valid when their node is removed or relabelled.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf {

// A hash for maps keyed by name that are looked up by string_view without building a
// std::string.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>()(s);
  }
};
template <class T>
using NameMapOf = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;

class Graph {
 public:
  using Edge = std::pair<std::string, std::string>;
  using NameMap = std::vector<std::pair<std::string, std::string>>;

  Graph() = default;
  Graph(const Graph& other);
  Graph& operator=(const Graph& other);
  Graph(Graph&& other) noexcept;
  Graph& operator=(Graph&& other) noexcept;
  ~Graph() = default;

  // ---- nodes ----
  Record& add_node(const std::string& name, const Record& attrs = {});
  Record& add_node(const std::string& name, Record&& attrs);
  bool has_node(std::string_view name) const;
  // The live record of a node; KeyError naming the node when absent.
  Record& node(std::string_view name);
  const Record& node(std::string_view name) const;
  // The live record of a node, or nullptr when absent: one look-up where a caller would
  // otherwise ask has_node and then node.
  Record* find_node(std::string_view name);
  const Record* find_node(std::string_view name) const;
  void remove_node(const std::string& name);
  void remove_nodes_from(const std::vector<std::string>& names);
  // Snapshot of the node names in insertion order.
  std::vector<std::string> nodes() const;
  // Snapshot of (name, record) pairs in insertion order; records are live, names stay
  // valid as long as the graph.
  std::vector<std::pair<const std::string&, Record*>> nodes_with_data();
  std::size_t number_of_nodes() const { return index_.size(); }
  // Changes whenever a node is added or removed (relabelling does both): records taken from
  // a snapshot are all still live while it stays the same.
  std::uint64_t version() const { return version_; }

  // ---- edges ----
  void add_edge(const std::string& u, const std::string& v);
  bool has_edge(std::string_view u, std::string_view v) const;
  void remove_edge(const std::string& u, const std::string& v);
  void remove_edges_from(const std::vector<Edge>& edges);
  // Every edge: nodes in insertion order, each node's out-edges in order. With
  // number_of_edges() and has_path(), what the tests check a graph's edges with.
  std::vector<Edge> edges() const;
  std::vector<Edge> in_edges(std::string_view v) const;
  std::vector<Edge> out_edges(std::string_view u) const;
  std::vector<std::string> predecessors(std::string_view v) const;
  std::vector<std::string> successors(std::string_view u) const;
  std::size_t in_degree(std::string_view v) const;
  std::size_t out_degree(std::string_view u) const;
  std::size_t number_of_edges() const;

  // ---- whole-graph operations ----
  // Renames nodes in place (old -> new, applied in the given order; when old and new names
  // overlap, in an order that resolves the chain). A new name that is already a node
  // receives the record's keys and the edges, and keeps its place.
  void relabel(const NameMap& mapping);
  std::vector<std::string> topological_sort() const;
  std::vector<std::string> topological_sort_by_name() const;
  bool has_path(std::string_view source, std::string_view target) const;
  std::vector<std::string> isolates() const;
  // Whether `holds` is true of the record of some node (asked in insertion order, up to the
  // first): a walk over the records without a look-up by name.
  template <class Predicate>
  bool any_record(Predicate&& holds) const {
    for (const NodeData* d = head_; d; d = d->next) {
      if (holds(d->attrs)) return true;
    }
    return false;
  }

 private:
  // A node's record, its edges as pointers to the other ends, and its links in the
  // insertion order. `name` points into names_.
  struct NodeData {
    Record attrs;
    std::vector<NodeData*> preds;  // in-edge order
    std::vector<NodeData*> succs;  // out-edge order
    const std::string* name = nullptr;
    NodeData* prev = nullptr;
    NodeData* next = nullptr;
    mutable std::size_t pending = 0;  // scratch of topological_order
  };

  NodeData& data(std::string_view name);
  const NodeData& data(std::string_view name) const;
  NodeData* find(std::string_view name);
  const NodeData* find(std::string_view name) const;
  // The node, added with an empty record at the end of the order when absent.
  NodeData& ensure(const std::string& name);
  void unlink(NodeData& d);
  void forget_snapshot();
  void relabel_one(const std::string& old_name, const std::string& new_name);
  // Kahn's algorithm: the ready nodes taken first-in first-out, or the first by name.
  template <bool ByName>
  std::vector<std::string> topological_order() const;

  // The nodes by name: open addressing with linear probing over a power-of-two table of
  // (hash, node) slots, which owns the nodes. Removal shifts the entries after a slot back,
  // so there are no tombstones.
  class NodeIndex {
   public:
    NodeData* find(std::string_view name) const;
    // Adds a node whose name is not in the index yet.
    NodeData& insert(std::unique_ptr<NodeData> node);
    // Removes (and destroys) a node of the index.
    void erase(const NodeData& node);
    std::size_t size() const { return size_; }
    void clear();
    void reserve(std::size_t n);

   private:
    struct Slot {
      std::size_t hash = 0;
      std::string_view name;           // the node's name, compared without visiting the node
      std::unique_ptr<NodeData> node;  // null: free
    };
    std::size_t slot_of(std::string_view name, std::size_t hash) const;
    void grow(std::size_t capacity);
    std::vector<Slot> slots_;
    std::size_t size_ = 0;
  };

  // Every name a node of this graph has had, never shrinking: nodes and the names handed
  // out by nodes_with_data refer to them. List elements do not move.
  std::list<std::string> names_;
  NodeIndex index_;
  NodeData* head_ = nullptr;  // insertion order, first node
  NodeData* tail_ = nullptr;  // insertion order, last node
  // The last nodes_with_data snapshot, while no node has been added or removed since: most
  // passes change no node, so the next one copies it instead of walking every node.
  std::vector<std::pair<const std::string&, Record*>> snapshot_;
  bool snapshot_valid_ = false;
  std::uint64_t version_ = 0;
};

}  // namespace kestrova_qnf
