#pragma once
// Steps that many driver passes share: the "is a model output" guard, the fold-away
// bookkeeping (collect removals during the walk, apply them after it, hand a folded model
// output's name to the node that took over its value), operand lookups and the element-type
// tests on node records.
//
// All functions are free functions on the driver so that passes of every family (fusion,
// quantisation, simplification) can use them without touching the driver class.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrova_qnf/core/dtype.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/ndarray.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/core/value.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"

namespace kestrova_qnf {

// ---- model outputs ----

// Whether `name` is an entry of the driver's output list `orig_outputs`: a model output or,
// while the pipeline runs, a layer the host asks for by name, which every pass keeps as it
// keeps an output (GraphPasses::asked_layers_kept).
bool is_model_output(const GraphPasses& driver, std::string_view name);
// Whether `name` is among orig_outputs only as a layer the host asks for by name.
bool is_asked_layer_only(const GraphPasses& driver, std::string_view name);

// Whether a pass may rewrite the array of `constant` in place for the one node that reads it:
// no other node reads it, and it is no model output (which would deliver the rewritten array).
bool serves_one_reader_alone(const GraphPasses& driver, const std::string& constant);

// ---- graph lookups ----

// The array of the operand `name` where it is a constant: its node's op is "constant" and
// tensor_dict holds its array. nullptr for an operand the model computes (a model input, a
// dequant node, any other layer), which holds no array: a rewrite that reads an operand among
// the constants asks this first and leaves the node alone (or refuses it by name) on nullptr.
const NdArray* constant_array(const GraphPasses& driver, const std::string& name);

// op_is, op_of, output_shape_of: the record vocabulary's accessors.
using model_graph::op_is;
using model_graph::op_of;
using model_graph::output_shape_of;

// The consumer at the end of a node's only out-edge, or nullopt when the node has no
// consumer or more than one (a consumer that reads the node through two operands has one
// edge and counts once).
std::optional<std::string> only_consumer(const Graph& graph, const std::string& name);

// Of a two-operand node (keys `x` and `y`), the operand that is not `known`: `y` when `x`
// names `known`, else `x` when `y` names it. Neither: ValueError "Node <known> does not
// exist as an input to the <op> node <binary_name>" (the op is read from the record).
// Missing `x`/`y`: KeyError.
std::string other_operand(const Graph& graph, const std::string& binary_name,
                          const std::string& known);
// The same, but nullopt instead of the ValueError when neither operand names `known` (or
// the other operand is not a node name).
std::optional<std::string> find_other_operand(const Graph& graph, const std::string& binary_name,
                                              const std::string& known);

using model_graph::reads_operand;

// model_graph::repoint_operand_references (the keys that rewire_out_edges re-points).
using model_graph::repoint_operand_references;

// Renames nodes in place (old name -> new name) and re-points every consumer's operand
// references from each old name to its new one, so that edges and operand attributes stay
// in step. The output list is not changed. Each new name must not be a node any more.
void rename_nodes(GraphPasses& driver,
                  const std::vector<std::pair<std::string, std::string>>& old_to_new);

// ---- names of new nodes ----

// Names for the nodes that a pass adds after its walk: each one is free in the driver's graph,
// is none of the names asked for the file's inputs and outputs, and differs from every name
// handed out before by the same object (model_graph::unique_node_name: the base itself, else
// base_1, base_2, ...).
class PendingNames {
 public:
  explicit PendingNames(const DriverInterface& driver) : driver_(driver) {}
  std::string take(std::string_view base);

 private:
  const DriverInterface& driver_;
  std::unordered_set<std::string> taken_;
};

// ---- walks ----

// The restart walk lives in core (model_graph.hpp); the passes name it unqualified.
using model_graph::RestartRewrite;
using model_graph::walk_with_restarts;

// ---- element types of node records ----

// The element type under a node's `datatype` (a DType or its name), or nullopt when the
// node has no `datatype` or holds something that names no element type.
std::optional<DType> node_datatype(const Record& node);
// No `datatype`, or float32: a float layer for the folds.
bool is_float32_or_untyped(const Record& node);
// `datatype` present and int8 or uint8 (a node without `datatype` is never quantised).
bool is_int8_or_uint8(const Record& node);

// A quantisation parameter (`quant_scale`, `zero_point`) as an array: an array stays as it
// is (shared); a number or a list of numbers becomes a one-dimensional array of `dtype`.
NdArray quant_param_array(const Value& value, DType dtype);

// The real values (float64) of a constant's array as its node stores them: for an integer
// array whose node has `quant_scale` and `zero_point`, scale · (q − zero), one pair for the
// tensor or one per entry of `quant_axis`; any other array as it is. nullopt when the
// parameters fit neither form (a count that is not the axis extent, an axis out of range).
std::optional<NdArray> real_values(const Record& node, const NdArray& stored);

// Whether two nodes store their values on the same grid: no quantisation keys on either and
// the same element type (float32 and none count as one), or the same element type with equal
// `quant_scale` and `zero_point` (and, for more than one scale, the same `quant_axis`).
bool stores_on_same_grid(const Record& a, const Record& b);

// ---- fold-away bookkeeping ----

// Collects what one run of a folding pass changes in the node set and applies it after the
// walk, so that the walk never sees nodes disappear. Typical use, for a node `folded` whose
// value a neighbour `survivor` takes over:
//
//   FoldAway fold(*this);
//   for (...walk...) {
//     if (!fold.may_fold_into(survivor)) continue;
//     ... rewrite survivor ...
//     fold.remove_if_unused(constant_that_only_folded_used);
//     fold.fold(folded, survivor);
//   }
//   fold.apply();
class FoldAway {
 public:
  explicit FoldAway(GraphPasses& driver) : driver_(driver) {}

  // Whether a fold may hand its value to `survivor`: not when the survivor is itself a model
  // output (its output would change value, and a hand-over would leave the output list
  // naming a node that no longer exists), nor when it already takes over an output name in
  // this run.
  bool may_fold_into(const std::string& survivor) const;

  // Folds `folded` into `survivor` now: every consumer of `folded` consumes `survivor`
  // instead (rewire_out_edges), `folded` is queued for removal, relabeled_names records
  // folded -> survivor when `record_relabel` is true, and when `folded` is a model output the
  // survivor is queued to take its name after the removals.
  void fold(const std::string& folded, const std::string& survivor, bool record_relabel = true);

  // Queues a node for removal after the walk.
  void remove(const std::string& name);

  // Queues a node (typically a constant operand of a folded node) to be removed after the
  // queued removals, but only if by then it feeds no node and is not a model output: a
  // constant that other layers still read stays.
  void remove_if_unused(const std::string& name);

  // After the walk: removes the queued nodes (names that are gone are passed over), then
  // the unused candidates, then renames each survivor to the output name it took over
  // (rename_nodes). Call once.
  void apply();

 private:
  GraphPasses& driver_;
  std::vector<std::string> remove_nodes_;
  std::vector<std::string> remove_if_unused_;
  std::vector<std::pair<std::string, std::string>> relabel_nodes_;  // survivor -> output name
  std::unordered_set<std::string> survivors_;  // the survivors in relabel_nodes_
};

}  // namespace kestrova_qnf
