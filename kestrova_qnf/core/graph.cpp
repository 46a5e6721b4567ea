#include "kestrova_qnf/core/graph.hpp"

#include <algorithm>
#include <deque>
#include <unordered_set>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {

namespace {
void erase_first(std::vector<std::string>& v, std::string_view name) {
  auto it = std::find(v.begin(), v.end(), name);
  if (it != v.end()) v.erase(it);
}
}  // namespace

Graph::Graph(const Graph& other) { *this = other; }

Graph& Graph::operator=(const Graph& other) {
  if (this == &other) return *this;
  order_.clear();
  index_.clear();
  for (const auto& name : other.order_) {
    const NodeData& src = *other.index_.at(name);
    auto nd = std::make_unique<NodeData>();
    nd->attrs = src.attrs;
    nd->preds = src.preds;
    nd->succs = src.succs;
    nd->pos = order_.insert(order_.end(), name);
    index_.emplace(name, std::move(nd));
  }
  return *this;
}

Graph::NodeData* Graph::find(std::string_view name) {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : it->second.get();
}

const Graph::NodeData* Graph::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : it->second.get();
}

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

Record& Graph::add_node(const std::string& name, const Record& attrs) {
  if (NodeData* d = find(name)) {
    d->attrs.update(attrs);
    return d->attrs;
  }
  auto nd = std::make_unique<NodeData>();
  nd->attrs = attrs;
  nd->pos = order_.insert(order_.end(), name);
  Record& rec = nd->attrs;
  index_.emplace(name, std::move(nd));
  return rec;
}

bool Graph::has_node(std::string_view name) const { return find(name) != nullptr; }

Record& Graph::node(std::string_view name) { return data(name).attrs; }

const Record& Graph::node(std::string_view name) const { return data(name).attrs; }

void Graph::remove_node(const std::string& name) {
  auto it = index_.find(name);
  if (it == index_.end()) throw GraphError("The node " + name + " is not in the graph.");
  NodeData& d = *it->second;
  for (const auto& p : d.preds) {
    if (p != name) erase_first(data(p).succs, name);
  }
  for (const auto& s : d.succs) {
    if (s != name) erase_first(data(s).preds, name);
  }
  order_.erase(d.pos);
  index_.erase(it);
}

void Graph::remove_nodes_from(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (has_node(n)) remove_node(n);
  }
}

std::vector<std::string> Graph::nodes() const { return {order_.begin(), order_.end()}; }

std::vector<std::pair<std::string, Record*>> Graph::nodes_with_data() {
  std::vector<std::pair<std::string, Record*>> out;
  out.reserve(order_.size());
  for (const auto& n : order_) out.emplace_back(n, &index_.at(n)->attrs);
  return out;
}

void Graph::add_edge(const std::string& u, const std::string& v) {
  if (!has_node(u)) add_node(u);
  if (!has_node(v)) add_node(v);
  NodeData& du = data(u);
  NodeData& dv = data(v);
  // Search the shorter of the two lists: a constant read by many layers, or a layer with
  // many operands, must not make adding edges quadratic.
  const bool exists = du.succs.size() <= dv.preds.size()
                          ? std::find(du.succs.begin(), du.succs.end(), v) != du.succs.end()
                          : std::find(dv.preds.begin(), dv.preds.end(), u) != dv.preds.end();
  if (exists) return;
  du.succs.push_back(v);
  dv.preds.push_back(u);
}

bool Graph::has_edge(std::string_view u, std::string_view v) const {
  const NodeData* du = find(u);
  const NodeData* dv = find(v);
  if (!du || !dv) return false;
  return du->succs.size() <= dv->preds.size()
             ? std::find(du->succs.begin(), du->succs.end(), v) != du->succs.end()
             : std::find(dv->preds.begin(), dv->preds.end(), u) != dv->preds.end();
}

void Graph::remove_edge(const std::string& u, const std::string& v) {
  if (!has_edge(u, v)) throw GraphError("The edge " + u + "-" + v + " not in graph.");
  erase_first(data(u).succs, v);
  erase_first(data(v).preds, u);
}

void Graph::remove_edges_from(const std::vector<Edge>& edges) {
  for (const auto& [u, v] : edges) {
    if (has_edge(u, v)) remove_edge(u, v);
  }
}

std::vector<Graph::Edge> Graph::edges() const {
  std::vector<Edge> out;
  for (const auto& n : order_) {
    for (const auto& s : index_.at(n)->succs) out.emplace_back(n, s);
  }
  return out;
}

std::vector<Graph::Edge> Graph::in_edges(std::string_view v) const {
  std::vector<Edge> out;
  const std::string vs(v);
  for (const auto& p : data(v).preds) out.emplace_back(p, vs);
  return out;
}

std::vector<Graph::Edge> Graph::out_edges(std::string_view u) const {
  std::vector<Edge> out;
  const std::string us(u);
  for (const auto& s : data(u).succs) out.emplace_back(us, s);
  return out;
}

std::vector<std::string> Graph::predecessors(std::string_view v) const { return data(v).preds; }

std::vector<std::string> Graph::successors(std::string_view u) const { return data(u).succs; }

std::size_t Graph::in_degree(std::string_view v) const { return data(v).preds.size(); }

std::size_t Graph::out_degree(std::string_view u) const { return data(u).succs.size(); }

std::size_t Graph::number_of_edges() const {
  std::size_t n = 0;
  for (const auto& [name, d] : index_) n += d->succs.size();
  return n;
}

void Graph::relabel_one(const std::string& old_name, const std::string& new_name) {
  if (old_name == new_name) return;
  if (!has_node(old_name)) throw GraphError("Node " + old_name + " is not in the graph.");
  const Record attrs = data(old_name).attrs;
  add_node(new_name, attrs);
  std::vector<Edge> new_edges;
  for (const auto& t : data(old_name).succs) {
    new_edges.emplace_back(new_name, t == old_name ? new_name : t);
  }
  for (const auto& s : data(old_name).preds) {
    new_edges.emplace_back(s == old_name ? new_name : s, new_name);
  }
  remove_node(old_name);
  for (const auto& [u, v] : new_edges) add_edge(u, v);
}

void Graph::relabel(const NameMap& mapping) {
  std::unordered_set<std::string> olds;
  bool overlap = false;
  for (const auto& [o, n] : mapping) olds.insert(o);
  for (const auto& [o, n] : mapping) {
    if (o != n && olds.count(n)) overlap = true;
  }
  if (!overlap) {
    for (const auto& [o, n] : mapping) relabel_one(o, n);
    return;
  }
  // Chains such as a->b, b->c: rename the end of each chain first.
  Graph order;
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

std::vector<std::string> Graph::topological_sort() const {
  std::unordered_map<std::string, std::size_t> indeg;
  indeg.reserve(index_.size());
  std::deque<std::string> queue;
  for (const auto& n : order_) {
    const std::size_t d = index_.at(n)->preds.size();
    indeg[n] = d;
    if (d == 0) queue.push_back(n);
  }
  std::vector<std::string> out;
  out.reserve(index_.size());
  while (!queue.empty()) {
    std::string n = std::move(queue.front());
    queue.pop_front();
    for (const auto& s : index_.at(n)->succs) {
      if (--indeg[s] == 0) queue.push_back(s);
    }
    out.push_back(std::move(n));
  }
  if (out.size() != index_.size()) throw GraphError("Graph contains a cycle.");
  return out;
}

bool Graph::has_path(std::string_view source, std::string_view target) const {
  if (!has_node(source) || !has_node(target)) {
    throw GraphError("Either source " + std::string(source) + " or target " +
                     std::string(target) + " is not in G");
  }
  if (source == target) return true;
  std::unordered_set<std::string> seen{std::string(source)};
  std::deque<std::string> queue{std::string(source)};
  while (!queue.empty()) {
    const std::string n = queue.front();
    queue.pop_front();
    for (const auto& s : data(n).succs) {
      if (s == target) return true;
      if (seen.insert(s).second) queue.push_back(s);
    }
  }
  return false;
}

std::vector<std::string> Graph::isolates() const {
  std::vector<std::string> out;
  for (const auto& n : order_) {
    const NodeData& d = *index_.at(n);
    if (d.preds.empty() && d.succs.empty()) out.push_back(n);
  }
  return out;
}

}  // namespace kestrova_qnf
