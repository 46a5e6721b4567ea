#pragma once
// The model graph record shared by readers, passes and the writer: the constant store,
// the driver as the writer sees it, and the vocabulary of operations and operand roles.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrova_qnf/core/allocation_budget.hpp"
#include "kestrova_qnf/core/graph.hpp"
#include "kestrova_qnf/core/ndarray.hpp"
#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf {

// Node name -> constant payload. Lookups of missing names raise KeyError naming them.
class TensorDict {
 public:
  const NdArray& at(std::string_view name) const;
  NdArray& at(std::string_view name);
  const NdArray* get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name) != nullptr; }
  void set(const std::string& name, NdArray array) { map_[name] = std::move(array); }
  bool erase(const std::string& name) { return map_.erase(name) > 0; }
  std::size_t size() const { return map_.size(); }
  void reserve(std::size_t n) { map_.reserve(n); }
  auto begin() const { return map_.begin(); }
  auto end() const { return map_.end(); }

 private:
  NameMapOf<NdArray> map_;
};

// Model file contents handed around without copying (TFLite bytes, loaded files).
using ModelBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// (requested input tensor names, requested output tensor names): the subgraph a reader
// trims the model to.
using SubgraphNames = std::pair<TextList, TextList>;

// What a reader's run() returns.
// How a model input or output of the converted graph holds the source model's tensor.
inline constexpr const char* kSourceLayout = "";          // as the source lays it out
inline constexpr const char* kNhwcOfNchw = "nhwc";        // the source's NCHW tensor in NHWC order

struct ReaderResult {
  Graph graph;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  // One entry per input and per output, in their order (kSourceLayout or kNhwcOfNchw);
  // empty when every tensor keeps the source's layout.
  std::vector<std::string> input_layouts;
  std::vector<std::string> output_layouts;
};

// The layers the host asks for by the model's names: the writer's copy layers, each a
// (source, target) pair, and its saved layers (ExporterOptions::copy_layers, save_layers).
// A copy's target is the model's state: a variable that starts as zeros, into which the copy
// layer writes its source at the end of each run and which its readers read in the next. The
// state is decided before anything folds, copies or renames it: a reader imports a source
// tensor (a constant, an initializer, a variable) that a copy writes into as a "variable"
// node under the model's name, which no importer computes with (reader_common's
// hold_as_state), lays out in place or not at all, and renames to no other tensor's name;
// the passes then hold every target as a variable (GraphPasses::hold_copy_targets). A reader
// keeps every layer the host asks for under its model's name.
struct LayersAsked {
  std::vector<TextList> copy_layers;  // {source, target} each
  TextList save_layers;

  // The copy pair that writes into `name`, or nullptr.
  const TextList* copy_into(std::string_view name) const;
  // Whether a copy writes into `name`: whether it is the model's state.
  bool is_state(std::string_view name) const { return copy_into(name) != nullptr; }
  // Whether the host asks for `name`: the source or target of a copy, or a saved layer.
  bool names(std::string_view name) const;
};

// The conversion driver as the writer sees it: the graph, the model's input and output
// names, the constant store, and optimize(), which runs the pass pipeline once.
class DriverInterface {
 public:
  virtual ~DriverInterface() = default;
  virtual void optimize() = 0;

  Graph kx_nx_graph;
  std::vector<std::string> orig_inputs;
  std::vector<std::string> orig_outputs;
  // The model's output names as the reader gave them, by position in orig_outputs: set by
  // optimize() before the passes run (empty before). The file names its outputs so unless
  // the host gives names of its own.
  std::vector<std::string> source_outputs;
  // By position in orig_inputs and orig_outputs (which passes may rename, never reorder):
  // the reader's layouts of them (ReaderResult); empty when all keep the source's layout.
  std::vector<std::string> orig_input_layouts;
  std::vector<std::string> orig_output_layouts;
  TensorDict tensor_dict;
  // The conversion's allocation budget (allocation_budget.hpp); the writer makes it
  // current while it runs. May be null.
  std::shared_ptr<AllocationBudget> budget;
  // The names the host asks the file's inputs and outputs and its extra constants to take (the
  // writer's alternative names and ext_constants), set by the writer before it calls
  // optimize(): a node that a pass adds takes none of them (model_graph::unique_node_name of
  // the driver), so that they stay free for the layers that are to carry them.
  std::unordered_set<std::string> names_asked;
  // The layers the host asks for by the model's names (LayersAsked): set by the driver from
  // its options before its reader runs, and by the writer, from its own, before it calls
  // optimize().
  LayersAsked layers_asked;
};

namespace model_graph {

// A name for a node that a reader or pass adds: `base` itself when no node of that name
// exists, else base + "_1", base + "_2", ... , the first that is free. Every generated
// name goes through here, so a new node never merges into an existing one by accident.
std::string unique_node_name(const Graph& graph, std::string_view base);
// The same, also passing over every name for which `taken` is true: names that a reader
// will still give to nodes of its own (the model's tensor names), or names planned but not
// yet added.
std::string unique_node_name(const Graph& graph, std::string_view base,
                             const std::function<bool(const std::string&)>& taken);
// The same with a set of taken names (names given to nodes that a pass adds only after its
// walk).
std::string unique_node_name(const Graph& graph, std::string_view base,
                             const std::unordered_set<std::string>& taken);
// A name for a node that a pass adds to the driver's graph: also passing over the names the
// host asks for the file's inputs and outputs (DriverInterface::names_asked), and over `taken`
// where given.
std::string unique_node_name(const DriverInterface& driver, std::string_view base,
                             const std::unordered_set<std::string>* taken = nullptr);

// Reserves `names` in this thread while it lives: every unique_node_name above passes over
// them. The driver holds the names the host asks for the file's inputs and outputs reserved
// while its reader runs, so that a node the reader makes up never takes one of them (a name
// of the model's own still refuses such a request). Scopes nest; the innermost holds. The set
// must outlive the scope; nullptr reserves none.
class ReservedNamesScope {
 public:
  explicit ReservedNamesScope(const std::unordered_set<std::string>* names);
  ~ReservedNamesScope();
  ReservedNamesScope(const ReservedNamesScope&) = delete;
  ReservedNamesScope& operator=(const ReservedNamesScope&) = delete;

 private:
  const std::unordered_set<std::string>* previous_;
};

// Holds `asked` in force in this thread while it lives: the layers the host asks for, which
// the reader running meanwhile keeps (LayersAsked). The driver holds its options' layers in
// force while its reader runs, as it reserves the names asked. Scopes nest; the innermost
// holds. `asked` must outlive the scope; nullptr holds none.
class LayersAskedScope {
 public:
  explicit LayersAskedScope(const LayersAsked* asked);
  ~LayersAskedScope();
  LayersAskedScope(const LayersAskedScope&) = delete;
  LayersAskedScope& operator=(const LayersAskedScope&) = delete;

 private:
  const LayersAsked* previous_;
};
// The layers asked in force in this thread (none outside a LayersAskedScope).
const LayersAsked& layers_asked_in_force();

// The one step by which a model input that the host's copy layers write into becomes the
// model's state: its node turns from "external" into a "variable" marked `input_state` (the
// writer names it as a model input that became the state, and makes it start as zeros), and
// it leaves the driver's inputs (orig_inputs, with its entry of orig_input_layouts): the file
// has it as state, not as an input. The passes take it so before their first row
// (GraphPasses::hold_copy_targets), the writer where no pass ran (add_copy). Returns whether
// `name` was a model input.
bool hold_input_as_state(DriverInterface& driver, const std::string& name);

// The refusal of a copy pair the file cannot carry as asked, in the one wording of the writer
// and the readers: "copy_layers (--copy-layers SRC:TGT) cannot be applied: <why>".
[[noreturn]] void refuse_copy_pair(const TextList& pair, std::string_view why);

// The order in which the writer stores the graph's layers and the memory plan gives them their
// steps: the topological order (Graph::topological_sort), each copy node (op "copy") moved
// behind every node that reads its target, directly or through reshapes (a reshape uses its
// operand's memory), a copy that reads the target as its source included, so that every layer
// of a run reads the state as the run before left it (docs/qnf-layers.md, "State"). A copy
// stays behind its source and its target. Copies that read one another's targets in a cycle
// (two that swap their states) have no such order: refused (refuse_copy_pair's wording).
TextList layer_order(const Graph& graph);
// Whether the graph holds a copy node (op "copy").
bool holds_copies(const Graph& graph);

// Keys whose text value names an operand node.
const std::vector<std::string>& role_keys();
// Whether the text under `key` names another node: a role key, or `alt_input`. Texts under
// other keys (`op`, `activation`, `format`, ...) are vocabulary even when a node happens to
// be called "relu" or "linear".
bool names_a_node(std::string_view key);
// The operand list key of concat and add_n.
inline constexpr std::string_view kValues = "values";

// Whether a record names `name` as an operand: under a key for which names_a_node holds, or
// as an entry of `values`.
bool reads_operand(const Record& consumer, const std::string& name);

// Re-points, in one consumer's record, every operand reference to `old_name` to `new_name`:
// entries of `values` and every key for which names_a_node holds whose text equals the old
// name. Edges are not touched.
void repoint_operand_references(Record& consumer, const std::string& old_name,
                                const std::string& new_name);
// Renames nodes in place (Graph::relabel: old name -> new name) and re-points every
// consumer's operand references from each old name to its new one, so that edges and
// operand attributes stay in step. Each new name must not be a node any more.
void rename_nodes(Graph& graph, const std::vector<std::pair<std::string, std::string>>& old_to_new);

// Operations the writer encodes.
const std::vector<std::string>& writer_ops();
bool is_writer_op(std::string_view op);

// Whether a conv, transpose_conv, dense or linear node has a bias: `bias` names a node
// (a text). Absent, or the number 0.0, means no bias.
bool has_bias(const Record& node);
// The bias node's name; KeyError("bias") when has_bias is false.
const std::string& bias_name(const Record& node);

// The walk of the passes that rewrite at the first match and then start a new walk from the
// first node, until a walk finds nothing. `rewrite` is offered each node in insertion order;
// it returns nullopt when the node starts no match, or, after rewriting, the names of the
// nodes whose match the rewrite may have changed. Every node before the current one did not
// match when it was offered, so the walk offers again only those names that lie before the
// current node, earliest first (and the current node while it is there), then goes on: the
// matches come in the order starting over would give, at one step per node and per name
// returned. Nodes added by a rewrite are not offered.
//
// Each rewrite must make progress (remove a node, or shrink what made the node match), so
// the walk ends on every graph.
using RestartRewrite =
    std::function<std::optional<std::vector<std::string>>(const std::string& name, Record& node)>;
void walk_with_restarts(Graph& graph, const RestartRewrite& rewrite);
// The same walk over a given order of the graph's nodes (a topological order, say) instead
// of the insertion order; the returned names go back to their place in `order`. The order
// must stay a valid visiting order while the rewrites run.
void walk_with_restarts(Graph& graph, std::vector<std::string> order,
                        const RestartRewrite& rewrite);

}  // namespace model_graph
}  // namespace kestrova_qnf
