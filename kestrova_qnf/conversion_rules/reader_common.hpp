#pragma once
// Steps that every model reader shares: the output shape of two-operand element-wise
// operations, turning a node into a constant or a model input, and pruning the imported
// graph to what the model's outputs need.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kestrova_qnf/core/dtype.hpp"
#include "kestrova_qnf/core/graph.hpp"
#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf {

// The output shape of a two-operand element-wise operation: the broadcast shape of x and
// y (numpy rules; -1, a dimension left open, takes the other operand's size unless that is
// 1); for shapes that do not broadcast, the one with more entries, or at equal length the
// one whose positive entries have the larger product (y on a tie). Always a new list.
IntList calc_binary_shape(const IntList& x, const IntList& y);

// Trims a tensor dependency graph (an edge u -> v: tensor v is computed from tensor u) to
// the requested subgraph, as the readers do before importing anything. The readers check
// the request first (check_subgraph_request, subgraph_request.hpp), which refuses every
// request that would reach the warnings below.
// - Outputs (when `trim_output_names` is not empty): every requested name must be a node,
//   else "WARNING: Provided output names do not exist in the graph, unable to trim outputs."
//   is printed and that side is left alone; otherwise `output_names` becomes a copy of the
//   requested names and only they, the tensors above them and the `model_inputs` stay: a
//   model input that nothing the requested outputs need stays an input of the converted
//   model, as it does without a request (the interface stays the model's; only a request
//   of inputs leaves one out).
// - Inputs (when `trim_input_names` is not empty), on what the output side left: every
//   requested name must be a node, else "WARNING: Provided input names do not exist in the
//   graph, unable to trim inputs." is printed and that side is left alone; otherwise
//   `input_names` becomes a copy of the requested names, and only they, the outputs and the
//   tensors the outputs are computed from by a path that does not pass through a requested
//   input stay (a skip connection across the cut, a weight shared by layers on both sides of
//   it). Everything else goes: an operator in front of the cut whose result nothing past it
//   needs, also where it feeds a branch no output needs, a branch no output needs past the
//   cut, and the model inputs that the outputs no longer read.
// Each side costs one backward search (from the requested outputs, from the outputs).
// `model_inputs` are the tensors the model receives (its declared inputs, weights left out).
void trim_import_graph(Graph& import_graph, const TextList& trim_input_names,
                       const TextList& trim_output_names, const std::vector<std::string>& model_inputs,
                       std::vector<std::string>& input_names, std::vector<std::string>& output_names);

// The keys a node keeps when it becomes a "constant" (its folded array among them) and when
// it becomes an "external" model input (which carries no array).
const std::vector<std::string_view>& constant_keys();
const std::vector<std::string_view>& model_input_keys();

// Turns node `name` into a source node of `op`: sets its op, deletes every key that is not
// in `kept` (a kept key it lacks is not added), and removes its in-edges. Its name, place in
// the node order and out-edges stay, so its consumers still read it; producers that fed only
// it are left for pruning.
void turn_into_source(Graph& graph, const std::string& name, std::string_view op,
                      const std::vector<std::string_view>& kept);

// The one step by which every reader makes a source tensor of the model (a constant, an
// initializer, a variable) the model's state where the host's copy layers write into it
// (LayersAsked in force, model_graph::layers_asked_in_force): the node `name` becomes a
// "variable" marked `constant_state` (a constant of the model, which the writer says loses
// its values; a reader that makes it the model's variable, a GRU's initial state, drops the
// mark), and its values move from `np_tensor`, where importers find values to compute with,
// to `state_values`, which none reads (the driver stores them as the variable's array, which
// the writer replaces by zeros). Every reader of the state then reads the variable, as
// it would a tensor the model computes. Returns whether `name` is a state. Each reader calls
// it on every source node it adds under a model tensor's name.
bool hold_as_state(const std::string& name, Record& node);

// Whether a reader keeps node `name` under the model's name as it keeps a model output: it is
// one of `output_names`, or a layer the host asks for by that name (LayersAsked in force). A
// step that holds the model's outputs in another form than its own (a vector for a [1, C]
// constant, say) holds such a layer as the model writes it too.
bool kept_as_output(std::string_view name, const std::vector<std::string>& output_names);

// The layers the host asks for by the model's names (LayersAsked in force: saved layers and copy
// sources; a copy's target is the model's state, which hold_as_state keeps), kept by a reader as
// it keeps the model's outputs, as the passes keep them (GraphPasses::asked_layers_kept): while
// it lives, each that names a node of `graph` and is no
// model input or output stands behind the outputs in `output_names`, so that no fold or prune of
// the reader takes it away and a fold of one hands its name to the node that takes over its
// values. When it ends, `output_names` keeps its first entries, the model's outputs, again. Every
// reader holds one over its folds and prunes (one rule for all: a name the model has is kept).
class LayersAskedKept {
 public:
  LayersAskedKept(const Graph& graph, std::vector<std::string>& output_names,
                  const std::vector<std::string>& input_names);
  ~LayersAskedKept();
  LayersAskedKept(const LayersAskedKept&) = delete;
  LayersAskedKept& operator=(const LayersAskedKept&) = delete;

 private:
  std::vector<std::string>& output_names_;
  std::size_t model_outputs_;
};

// Every node from which a path leads to one of `output_names`, those that are nodes
// included (names that are no node are passed over, though they may stand in the set).
std::unordered_set<std::string> nodes_reaching(const Graph& graph,
                                               const std::vector<std::string>& output_names);

// Removes from `graph` every node from which no path leads to one of `output_names`
// (names that are no node are passed over), but the nodes named in `kept`: the model's
// inputs, which stay inputs of the converted model even where nothing the outputs need reads
// them (the file's interface stays the model's; see note_unread_inputs).
void prune_graph(Graph& graph, const std::vector<std::string>& output_names,
                 const std::vector<std::string>& kept = {});

// The record of a one-value constant that a reader holds as [1] (as the readers hold a
// scalar, for the nodes that read it), at rank 0: its np_tensor of shape [] and its
// output_shape (and shape, where it has one) []; every other key as in `scalar`.
Record scalar_at_rank_zero(const Record& scalar);

// Model outputs that are constants held as one entry of rank 1 (as the readers hold a
// scalar, for the nodes that read it) where the model gives a tensor of rank 0
// (`model_scalar` says which, by node name): each is delivered with rank 0, as the model
// gives it. One that no node reads takes rank 0 in place; one that nodes read keeps its
// entry of rank 1 for them under a new name, and the output becomes a copy of rank 0 under
// the model's name.
void keep_scalar_outputs(Graph& graph, const std::vector<std::string>& output_names,
                         const std::function<bool(const std::string&)>& model_scalar);

// Whether a QNF file holds tensors of element type `t`: not float16, bool, strings or
// complex numbers.
bool qnf_holds_element_type(DType t);

// The model inputs of `graph` that no node reads and that are no output (in `inputs`'
// order): no layer of the converted model reads them. Each is said on standard error: the
// file keeps it as an input, on which no output depends. One whose `datatype` a QNF file
// cannot hold is refused (refuse_unread_input).
void note_unread_inputs(const Graph& graph, const std::vector<std::string>& inputs,
                        const std::vector<std::string>& outputs, bool takes_subgraph_inputs);

// The operations a QNF file has no layer type for, which the writer writes as layers of type
// none (a type that names no computation): neg, sin, cos, elu and add_n.
bool written_as_none(std::string_view op);

// One warning on standard error naming each operation of `named` (each already described, as
// "neg 'y' (operation 3)") that the file holds as a layer of type none; nothing where none
// is named. The first 20 are named, the rest counted.
void warn_layers_of_type_none(const std::vector<std::string>& named);

// The refusal of model input `name`, which nothing the outputs need reads and which the file
// cannot keep (`cause`), naming the way out: --subgraph-inputs with the model's other
// `inputs`, where the reader takes a requested subgraph (`takes_subgraph_inputs`).
[[noreturn]] void refuse_unread_input(const std::string& name, const std::string& cause,
                                      const std::vector<std::string>& inputs,
                                      bool takes_subgraph_inputs);

// The refusal of a model that holds nothing to convert: `missing` says what it lacks ("no
// graph", "no outputs", ...). ValueError "The <format> model '<model>' has <missing>, so
// there is nothing to convert" (`model` the model's path, or empty for one given as bytes).
[[noreturn]] void refuse_nothing_to_convert(std::string_view format, std::string_view model,
                                            std::string_view missing);

}  // namespace kestrova_qnf
