/*
 * Keeps a directed graph whose nodes each hold a Record of attributes and are found by name
 * through a hash table. The table owns the nodes on the heap, while the chain from head_ to tail_
 * and the preds and succs lists hold plain pointers to them, so a node must leave those before the
 * table frees it. New nodes enter through ensure and single ones leave through remove_node; both
 * drop the cached snapshot. An edge is written at both of its ends, so queries may read whichever
 * side is handier. The chain keeps insertion order, which nodes() and edges() follow.
 */
#include "kestrova_qnf/core/graph.hpp"

#include <algorithm>
#include <deque>
#include <type_traits>
#include <unordered_set>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {

namespace {
// Keeps the order of the remaining entries, so the other edges of a node stay in sequence. An
// absent item changes nothing.
template <class T>
void erase_first(std::vector<T*>& v, const T* item) {
  auto it = std::find(v.begin(), v.end(), item);
  if (it != v.end()) v.erase(it);
}

template <class T>
bool contains(const std::vector<T*>& v, const T* item) {
  return std::find(v.begin(), v.end(), item) != v.end();
}
}  // namespace

Graph::Graph(const Graph& other) { *this = other; }

Graph::Graph(Graph&& other) noexcept
    : names_(std::move(other.names_)),
      index_(std::move(other.index_)),
      head_(std::exchange(other.head_, nullptr)),
      tail_(std::exchange(other.tail_, nullptr)) {
  // clear() also sets the size to 0: with a count left over an emptied table, find would skip its
  // early return and probe a table without slots.
  other.index_.clear();
  other.forget_snapshot();
}

Graph& Graph::operator=(Graph&& other) noexcept {
  if (this == &other) return *this;
  // Names handed out by this graph stay valid: both lists of names are kept.
  names_.splice(names_.end(), other.names_);
  // This frees the old nodes. Those taken over keep their heap addresses, so the chain and the
  // edge lists between them need no repair.
  index_ = std::move(other.index_);
  other.index_.clear();
  head_ = std::exchange(other.head_, nullptr);
  tail_ = std::exchange(other.tail_, nullptr);
  forget_snapshot();
  other.forget_snapshot();
  return *this;
}

Graph& Graph::operator=(const Graph& other) {
  if (this == &other) return *this;
  // names_ is not cleared, so names handed out earlier stay readable although their nodes are
  // freed here.
  index_.clear();
  head_ = tail_ = nullptr;
  forget_snapshot();
  index_.reserve(other.index_.size());
  // The nodes first, in order, then the edges between the new nodes.
  std::unordered_map<const NodeData*, NodeData*> copy_of;
  copy_of.reserve(other.index_.size());
  for (const NodeData* src = other.head_; src; src = src->next) {
    NodeData& d = ensure(*src->name);
    d.attrs = src->attrs;
    copy_of.emplace(src, &d);
  }
  for (const NodeData* src = other.head_; src; src = src->next) {
    NodeData& d = *copy_of.at(src);
    d.preds.reserve(src->preds.size());
    // Both lists are copied as they stand. Going through add_edge would fill preds in the order
    // the edges are visited and lose the source's own order.
    for (const NodeData* p : src->preds) d.preds.push_back(copy_of.at(p));
    d.succs.reserve(src->succs.size());
    for (const NodeData* s : src->succs) d.succs.push_back(copy_of.at(s));
  }
  return *this;
}

// Linear probing: starts at the hash's home slot and walks on, wrapping at the end, to the entry
// with this name or the first empty slot, where it would go. The mask needs a power-of-two table,
// and the loop ends for an absent name only because reserve keeps some slots empty.
std::size_t Graph::NodeIndex::slot_of(std::string_view name, std::size_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (!s.node || (s.hash == hash && s.name == name)) return i;
  }
}

Graph::NodeData* Graph::NodeIndex::find(std::string_view name) const {
  if (size_ == 0) return nullptr;
  return slots_[slot_of(name, std::hash<std::string_view>()(name))].node.get();
}

void Graph::NodeIndex::grow(std::size_t capacity) {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
  const std::size_t mask = capacity - 1;
  // Names in the table are distinct, so the stored hash is enough to place each entry again,
  // without comparing names.
  for (Slot& s : old) {
    if (!s.node) continue;
    std::size_t i = s.hash & mask;
    while (slots_[i].node) i = (i + 1) & mask;
    slots_[i] = std::move(s);
  }
}

// Starts at 16 slots and doubles: 12 entries fit in 16 (48 is not above 48), while a 13th makes 52
// > 48 and moves the table to 32.
void Graph::NodeIndex::reserve(std::size_t n) {
  std::size_t capacity = slots_.empty() ? 16 : slots_.size();
  while (n * 4 > capacity * 3) capacity *= 2;  // at most three quarters full
  if (capacity != slots_.size()) grow(capacity);
}

// The name must not be in the table yet, or the slot found would be the old node's and size_ would
// count it twice; ensure looks first.
Graph::NodeData& Graph::NodeIndex::insert(std::unique_ptr<NodeData> node) {
  reserve(size_ + 1);
  const std::size_t hash = std::hash<std::string_view>()(*node->name);
  Slot& s = slots_[slot_of(*node->name, hash)];
  s.hash = hash;
  s.name = *node->name;
  s.node = std::move(node);
  ++size_;
  return *s.node;
}

// Frees the node, so the reference passed in is dead after the reset; the slot is looked up before
// that. Closing the gap keeps probe runs unbroken, since a search stops at the first empty slot.
void Graph::NodeIndex::erase(const NodeData& node) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = slot_of(*node.name, std::hash<std::string_view>()(*node.name));
  slots_[hole].node.reset();
  --size_;
  // Entries after the hole that probed past it move back into it.
  for (std::size_t j = (hole + 1) & mask; slots_[j].node; j = (j + 1) & mask) {
    const std::size_t home = slots_[j].hash & mask;
    // An entry stays if its home lies after the hole, up to its own slot, counted around the end.
    // With the hole at 3, an entry in slot 5 with home 4 stays, and one with home 2 moves to 3.
    // With the hole at 14, an entry in slot 1 with home 15 stays.
    const bool stays = hole < j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (stays) continue;
    slots_[hole] = std::move(slots_[j]);
    hole = j;
  }
}

void Graph::NodeIndex::clear() {
  slots_.clear();
  size_ = 0;
}

Graph::NodeData* Graph::find(std::string_view name) { return index_.find(name); }

const Graph::NodeData* Graph::find(std::string_view name) const { return index_.find(name); }

Graph::NodeData& Graph::data(std::string_view name) {
  NodeData* d = find(name);
  if (!d) throw KeyError(std::string(name));
  return *d;
}

const Graph::NodeData& Graph::data(std::string_view name) const {
  const NodeData* d = find(name);
  if (!d) throw KeyError(std::string(name));
  return *d;
}

// Returns the node of that name, or appends a new one to the chain. The name is stored in names_
// and the node points to it; removing the node leaves that string in place, so references to it
// stay valid.
Graph::NodeData& Graph::ensure(const std::string& name) {
  if (NodeData* d = find(name)) return *d;
  auto node = std::make_unique<NodeData>();
  node->name = &names_.emplace_back(name);
  NodeData& d = index_.insert(std::move(node));
  forget_snapshot();
  d.prev = tail_;
  if (tail_) {
    tail_->next = &d;
  } else {
    head_ = &d;
  }
  tail_ = &d;
  return d;
}

// Needed whenever the set of nodes changes, as the snapshot holds pointers into them. Edge changes
// leave it valid.
void Graph::forget_snapshot() {
  ++version_;
  snapshot_.clear();
  snapshot_valid_ = false;
}

void Graph::unlink(NodeData& d) {
  forget_snapshot();
  (d.prev ? d.prev->next : head_) = d.next;
  (d.next ? d.next->prev : tail_) = d.prev;
}

Record& Graph::add_node(const std::string& name, const Record& attrs) {
  NodeData& d = ensure(name);
  d.attrs.update(attrs);
  return d.attrs;
}

Record& Graph::add_node(const std::string& name, Record&& attrs) {
  NodeData& d = ensure(name);
  if (d.attrs.empty()) {
    d.attrs = std::move(attrs);
  } else {
    d.attrs.update(std::move(attrs));
  }
  return d.attrs;
}

bool Graph::has_node(std::string_view name) const { return find(name) != nullptr; }

Record& Graph::node(std::string_view name) { return data(name).attrs; }

const Record& Graph::node(std::string_view name) const { return data(name).attrs; }

Record* Graph::find_node(std::string_view name) {
  NodeData* d = find(name);
  return d ? &d->attrs : nullptr;
}

const Record* Graph::find_node(std::string_view name) const {
  const NodeData* d = find(name);
  return d ? &d->attrs : nullptr;
}

// Detaches the node from its neighbours, then from the chain, and frees it last, since the earlier
// steps still read it. Record pointers to it end here.
void Graph::remove_node(const std::string& name) {
  NodeData* found = find(name);
  if (!found) throw GraphError("The node " + name + " is not in the graph.");
  NodeData& d = *found;
  for (NodeData* p : d.preds) {
    // A self-loop lies only in this node's own lists, which go away with it.
    if (p != &d) erase_first(p->succs, &d);
  }
  for (NodeData* s : d.succs) {
    if (s != &d) erase_first(s->preds, &d);
  }
  unlink(d);
  index_.erase(d);
}

void Graph::remove_nodes_from(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (has_node(n)) remove_node(n);
  }
}

std::vector<std::string> Graph::nodes() const {
  std::vector<std::string> out;
  out.reserve(index_.size());
  for (const NodeData* d = head_; d; d = d->next) out.push_back(*d->name);
  return out;
}

// Returns a copy of the cached list, so a caller may add or remove nodes while walking it, but
// must not use the Record pointer of a node removed meanwhile.
std::vector<std::pair<const std::string&, Record*>> Graph::nodes_with_data() {
  if (!snapshot_valid_) {
    snapshot_.reserve(index_.size());
    for (NodeData* d = head_; d; d = d->next) snapshot_.emplace_back(*d->name, &d->attrs);
    snapshot_valid_ = true;
  }
  return snapshot_;
}

// Creates missing ends, u before v, and ignores an edge that exists. The reference du survives the
// second ensure even if the table grows, because growing moves slots and not nodes.
void Graph::add_edge(const std::string& u, const std::string& v) {
  NodeData& du = ensure(u);
  NodeData& dv = ensure(v);
  // Search the shorter of the two lists: a constant read by many layers, or a layer with
  // many operands, must not make adding edges quadratic.
  const bool exists = du.succs.size() <= dv.preds.size() ? contains(du.succs, &dv)
                                                         : contains(dv.preds, &du);
  if (exists) return;
  du.succs.push_back(&dv);
  dv.preds.push_back(&du);
}

bool Graph::has_edge(std::string_view u, std::string_view v) const {
  const NodeData* du = find(u);
  const NodeData* dv = find(v);
  if (!du || !dv) return false;
  return du->succs.size() <= dv->preds.size() ? contains(du->succs, dv) : contains(dv->preds, du);
}

void Graph::remove_edge(const std::string& u, const std::string& v) {
  NodeData* du = find(u);
  NodeData* dv = find(v);
  // A missing end is reported like a missing edge, before either list is touched.
  if (!du || !dv || !contains(du->succs, dv)) {
    throw GraphError("The edge " + u + "-" + v + " not in graph.");
  }
  erase_first(du->succs, dv);
  erase_first(dv->preds, du);
}

void Graph::remove_edges_from(const std::vector<Edge>& edges) {
  for (const auto& [u, v] : edges) {
    if (has_edge(u, v)) remove_edge(u, v);
  }
}

std::vector<Graph::Edge> Graph::edges() const {
  std::vector<Edge> out;
  for (const NodeData* d = head_; d; d = d->next) {
    for (const NodeData* s : d->succs) out.emplace_back(*d->name, *s->name);
  }
  return out;
}

std::vector<Graph::Edge> Graph::in_edges(std::string_view v) const {
  const NodeData& d = data(v);
  std::vector<Edge> out;
  out.reserve(d.preds.size());
  for (const NodeData* p : d.preds) out.emplace_back(*p->name, *d.name);
  return out;
}

std::vector<Graph::Edge> Graph::out_edges(std::string_view u) const {
  const NodeData& d = data(u);
  std::vector<Edge> out;
  out.reserve(d.succs.size());
  for (const NodeData* s : d.succs) out.emplace_back(*d.name, *s->name);
  return out;
}

namespace {
template <class T>
std::vector<std::string> names_of(const std::vector<T*>& nodes) {
  std::vector<std::string> out;
  out.reserve(nodes.size());
  for (const T* n : nodes) out.push_back(*n->name);
  return out;
}
}  // namespace

std::vector<std::string> Graph::predecessors(std::string_view v) const {
  return names_of(data(v).preds);
}

std::vector<std::string> Graph::successors(std::string_view u) const {
  return names_of(data(u).succs);
}

std::size_t Graph::in_degree(std::string_view v) const { return data(v).preds.size(); }

std::size_t Graph::out_degree(std::string_view u) const { return data(u).succs.size(); }

std::size_t Graph::number_of_edges() const {
  std::size_t n = 0;
  for (const NodeData* d = head_; d; d = d->next) n += d->succs.size();
  return n;
}

// Builds the node anew under the new name: a fresh name goes to the end of the chain, and its
// edges to the end of the neighbours' lists. If the new name exists, attributes and edges are
// merged into that node.
void Graph::relabel_one(const std::string& old_name, const std::string& new_name) {
  if (old_name == new_name) return;
  const NodeData* old_node = find(old_name);
  if (!old_node) throw GraphError("Node " + old_name + " is not in the graph.");
  // Edges are noted by name before remove_node drops them. A self-loop is noted from both lists,
  // and add_edge ignores the second.
  std::vector<Edge> new_edges;
  new_edges.reserve(old_node->succs.size() + old_node->preds.size());
  for (const NodeData* t : old_node->succs) {
    new_edges.emplace_back(new_name, t == old_node ? new_name : *t->name);
  }
  for (const NodeData* s : old_node->preds) {
    new_edges.emplace_back(s == old_node ? new_name : *s->name, new_name);
  }
  const Record attrs = old_node->attrs;
  add_node(new_name, attrs);
  remove_node(old_name);
  for (const auto& [u, v] : new_edges) add_edge(u, v);
}

void Graph::relabel(const NameMap& mapping) {
  std::unordered_set<std::string> olds;
  bool overlap = false;
  for (const auto& [o, n] : mapping) olds.insert(o);
  for (const auto& [o, n] : mapping) {
    // A new name that is also an old one makes the order matter: with a->b and b->c, renaming a
    // first would merge it into b.
    if (o != n && olds.count(n)) overlap = true;
  }
  if (!overlap) {
    for (const auto& [o, n] : mapping) relabel_one(o, n);
    return;
  }
  // Chains such as a->b, b->c: rename the end of each chain first.
  Graph order;
  // An edge runs from old to new name, so the reversed sort gives c, b, a: c is no old name and is
  // passed over, b becomes c, then a becomes b. A swap such as a->b, b->a is a cycle and throws
  // before anything is renamed.
  for (const auto& [o, n] : mapping) {
    if (o != n) order.add_edge(o, n);
  }
  std::vector<std::string> topo;
  try {
    topo = order.topological_sort();
  } catch (const GraphError&) {
    throw GraphError(
        "The node label sets are overlapping and no ordering can resolve the mapping.");
  }
  std::reverse(topo.begin(), topo.end());
  for (const auto& name : topo) {
    for (const auto& [o, n] : mapping) {
      if (o == name) {
        relabel_one(o, n);
        break;
      }
    }
  }
}

// Emits a node once all its predecessors are out. For nodes z, a, m added in that order with the
// edge z->m, the queue gives z, a, m and the heap a, z, m.
template <bool ByName>
std::vector<std::string> Graph::topological_order() const {
  // The ready nodes: a queue, or a heap whose top is the first by name.
  std::conditional_t<ByName, std::vector<const NodeData*>, std::deque<const NodeData*>> ready;
  const auto later = [](const NodeData* a, const NodeData* b) { return *a->name > *b->name; };
  for (const NodeData* d = head_; d; d = d->next) {
    // The counts live in the nodes and are reset on each call, so although the method is const,
    // two sorts of one graph must not run at the same time.
    d->pending = d->preds.size();
    if (d->preds.empty()) ready.push_back(d);
  }
  if constexpr (ByName) std::make_heap(ready.begin(), ready.end(), later);
  std::vector<std::string> out;
  out.reserve(index_.size());
  while (!ready.empty()) {
    const NodeData* d;
    if constexpr (ByName) {
      std::pop_heap(ready.begin(), ready.end(), later);
      d = ready.back();
      ready.pop_back();
    } else {
      d = ready.front();
      ready.pop_front();
    }
    for (const NodeData* s : d->succs) {
      if (--s->pending != 0) continue;
      ready.push_back(s);
      if constexpr (ByName) std::push_heap(ready.begin(), ready.end(), later);
    }
    out.push_back(*d->name);
  }
  // Nodes on a cycle, or behind one, never count down to 0, so they are absent from the result.
  if (out.size() != index_.size()) throw GraphError("Graph contains a cycle.");
  return out;
}

std::vector<std::string> Graph::topological_sort() const { return topological_order<false>(); }

std::vector<std::string> Graph::topological_sort_by_name() const { return topological_order<true>(); }

// Breadth-first search along the edges. A node reaches itself without needing an edge.
bool Graph::has_path(std::string_view source, std::string_view target) const {
  const NodeData* from = find(source);
  const NodeData* to = find(target);
  if (!from || !to) {
    throw GraphError("Either source " + std::string(source) + " or target " +
                     std::string(target) + " is not in G");
  }
  if (from == to) return true;
  std::unordered_set<const NodeData*> seen{from};
  std::deque<const NodeData*> queue{from};
  while (!queue.empty()) {
    const NodeData* n = queue.front();
    queue.pop_front();
    for (const NodeData* s : n->succs) {
      if (s == to) return true;
      // Marking a node when it is queued lets it in only once, so cycles end.
      if (seen.insert(s).second) queue.push_back(s);
    }
  }
  return false;
}

std::vector<std::string> Graph::isolates() const {
  std::vector<std::string> out;
  for (const NodeData* d = head_; d; d = d->next) {
    // A self-loop fills both lists, so such a node does not count as isolated.
    if (d->preds.empty() && d->succs.empty()) out.push_back(*d->name);
  }
  return out;
}

}  // namespace kestrova_qnf
