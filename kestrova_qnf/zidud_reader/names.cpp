// Name resolution and on-demand producer import.
#include <fmt/format.h>

#include "kestrova_qnf/core/allocation_budget.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/zidud_reader/importer_template.hpp"

namespace kestrova_qnf {

namespace {

constexpr std::string_view kRead = "/read";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_identity(const Record& record) {
  const Value* op = record.get("op");
  return op != nullptr && op->is_text() && op->as_text() == "idn";
}

std::string_view before_colon(std::string_view s) { return s.substr(0, s.find(':')); }

// Marks an on-demand import as under way while it lives: the IR node in the set, one more
// level of depth.
class ImportInProgress {
 public:
  ImportInProgress(std::unordered_set<const zidud_ir::NodeDef*>& set, const zidud_ir::NodeDef* node,
                   int& depth)
      : set_(set), node_(node), depth_(depth), inserted_(set.insert(node).second) {
    ++depth_;
  }
  ~ImportInProgress() {
    --depth_;
    if (inserted_) set_.erase(node_);
  }
  ImportInProgress(const ImportInProgress&) = delete;
  ImportInProgress& operator=(const ImportInProgress&) = delete;

 private:
  std::unordered_set<const zidud_ir::NodeDef*>& set_;
  const zidud_ir::NodeDef* node_;
  int& depth_;
  bool inserted_;
};

}  // namespace

std::string ZIdudImporter::gen_name(std::string_view name) const {
  std::string s(name);
  if (auto it = node_alias.find(s); it != node_alias.end()) s = it->second;
  // Output k of a node that makes one graph node per output ("split:1") is that node; any
  // other "name:k" is the node `name`. Cutting before dropping "/read" makes "w/read:0"
  // name w, the node whose record get_node_from_graph gives for it.
  if (s.find(':') != std::string::npos && !nxgraph.has_node(s)) s = std::string(before_colon(s));
  if (ends_with(s, kRead)) s.resize(s.size() - kRead.size());
  if (!s.empty() && s.front() == '^') std::erase(s, '^');
  if (nxgraph.has_node(s)) {
    const Record& record = nxgraph.node(s);
    if (is_identity(record)) s = record.at("x").as_text();
  }
  return s;
}

Record& ZIdudImporter::get_node_by_name(std::string_view node_name) {
  std::string s(node_name);
  if (ends_with(s, kRead)) s.resize(s.size() - kRead.size());
  if (auto it = node_alias.find(s); it != node_alias.end()) s = it->second;
  if (!nxgraph.has_node(s)) throw AssertionFailure("Graph doesn't contain required node: " + s);
  return nxgraph.node(s);
}

const std::string& ZIdudImporter::get_dnn_node_input(const zidud_ir::NodeDef& dnn_node,
                                                     std::int64_t idx) {
  if (idx < 0 || idx >= dnn_node.input_size()) {
    throw AssertionFailure(fmt::format("Bad index for accessing dnn node {} op input {}",
                                       dnn_node.name(), idx));
  }
  return dnn_node.input(static_cast<int>(idx));
}

const zidud_ir::NodeDef* ZIdudImporter::find_dnn_node(const std::string& name) {
  if (!dnn_index_built_) {
    for (const auto& node : graph->node()) first_dnn_node_.try_emplace(node.name(), &node);
    dnn_index_built_ = true;
  }
  auto it = first_dnn_node_.find(name);
  return it == first_dnn_node_.end() ? nullptr : it->second;
}

std::string ZIdudImporter::derived_node_name(const std::string& owner, std::string_view base) {
  auto [it, fresh] = derived_names_.try_emplace({owner, std::string(base)});
  if (!fresh) return it->second;
  it->second = model_graph::unique_node_name(nxgraph, base, [&](const std::string& name) {
    return find_dnn_node(name) != nullptr || derived_taken_.count(name) != 0;
  });
  derived_taken_.insert(it->second);
  return it->second;
}

Record* ZIdudImporter::find_record(const std::string& cleaned) {
  std::string name = cleaned;
  if (ends_with(name, kRead)) name.resize(name.size() - kRead.size());
  if (auto it = node_alias.find(name); it != node_alias.end()) name = it->second;
  return nxgraph.has_node(name) ? &nxgraph.node(name) : nullptr;
}

void ZIdudImporter::import_on_demand(const std::string& cleaned) {
  const zidud_ir::NodeDef* producer = find_dnn_node(cleaned);
  if (producer == nullptr) return;
  if (in_progress_.count(producer) != 0) {
    throw ValueError("The IR graph's producers form a cycle through node '" + cleaned + "'");
  }
  if (on_demand_depth_ >= kMaxOnDemandDepth) {
    throw ValueError(fmt::format(
        "The IR graph lists producers after their consumers in a chain more than {} deep (at "
        "node '{}')",
        kMaxOnDemandDepth, cleaned));
  }
  const ImportInProgress guard(in_progress_, producer, on_demand_depth_);
  import_own(*producer);
}

Record& ZIdudImporter::get_node_from_graph(const zidud_ir::NodeDef& dnn_node, std::int64_t idx) {
  const std::string& ref = get_dnn_node_input(dnn_node, idx);
  // The node of exactly that output, when the producer made one ("split:1").
  const bool has_output_index = ref.find(':') != std::string::npos;
  Record* record = has_output_index && nxgraph.has_node(ref) ? &nxgraph.node(ref) : nullptr;
  if (record == nullptr) {
    std::string cleaned(before_colon(ref));
    if (ends_with(cleaned, kRead)) cleaned.resize(cleaned.size() - kRead.size());
    record = find_record(cleaned);
    if (record == nullptr) {
      // Not imported yet: import the first IR node of that name with the reader's own
      // importer, then look again.
      import_on_demand(cleaned);
      if (has_output_index && nxgraph.has_node(ref)) {
        record = &nxgraph.node(ref);
      } else {
        record = &get_node_by_name(cleaned);
      }
    }
  }
  if (is_identity(*record)) record = &get_node_by_name(record->at("x").as_text());
  return *record;
}

void ZIdudImporter::import_own(const zidud_ir::NodeDef& dnn_node) {
  const AllocationSite site("importing", dnn_node.op(), dnn_node.name());
  const auto& table = zidud_reader::importer_table();
  if (auto it = table.find(dnn_node.op()); it != table.end()) {
    it->second(*this, dnn_node);
  } else {
    import_unknown(dnn_node);
  }
}

}  // namespace kestrova_qnf
