#pragma once
// Steps shared by the ONNX reader's clean-up passes: record lookups, the NCHW/NHWC
// permutations, and moving a consumer from one producer to another with its operand
// references and its edge.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_qnf/conversion_rules/nhwc_layout.hpp"
#include "kestrova_qnf/core/graph.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf::onnx_cleanup {

// Output axis i of a transpose takes input axis axes[i] (the shared axis map's).
inline const IntList& kToNhwc = nhwc_layout::AxisMap::to_nhwc();
inline const IntList& kToNchw = nhwc_layout::AxisMap::to_nchw();

// The text under `key` (KeyError when absent, TypeError when not a text).
const std::string& text_of(const Record& node, std::string_view key);
// Whether the node's `op` is the text `op` (the record vocabulary's; named here for the
// clean-up steps that call it unqualified).
using model_graph::op_is;
// The node's layout: its `format`, or "none" when it has none.
std::string layout_of(const Record& node);
// Whether the node holds a four-dimensional tensor: an `output_shape` of four entries and
// no `base_shape` (a tensor of five dimensions held as four under the five-dimension rule
// is not one).
bool is_four_dimensional(const Record& node);
// Whether the node's op works element by element on operands that broadcast against each
// other (`x`, and `y` for two operands): its result does not depend on the order of the axes
// as long as every operand is laid out alike (a broadcast row of the layout rule table,
// conversion_rules/nhwc_layout.hpp).
bool is_elementwise(const Record& node);
// Whether the NCHW conversion can lay the node out as NHWC: its op has an ONNX row in the
// layout rule table (element-wise operations, the window and normalisation layers, and the
// operations whose axis-valued keys the conversion renumbers: softmax, mean reduction,
// concat, slice, pad, resize, a reshape that keeps the channels, quantize and dequantize,
// constants). Matrix products, GRUs, transposes and model inputs keep the order their
// producers give.
bool is_convertible(const Record& node);

// [list[axes[0]], list[axes[1]], ...]; ValueError unless axes is a permutation of the
// list's positions.
IntList permuted(const IntList& list, const IntList& axes);
// Whether `axes` holds each of 0 .. n-1 exactly once.
bool is_permutation(const IntList& axes, std::size_t n);

using model_graph::reads_operand;
// Removes the edge producer -> consumer once the consumer no longer names the producer (a
// node that reads one producer under two roles has one edge, which stays until both roles
// have moved).
void drop_edge_if_unread(Graph& graph, const std::string& producer, const std::string& consumer);
// Feeds `consumer` from `to` instead of `from`: every operand reference to `from` (each
// operand key and each entry of `values`) names `to`, the edge from -> consumer goes and
// to -> consumer comes.
void move_consumer(Graph& graph, const std::string& consumer, const std::string& from,
                   const std::string& to);
// move_consumer for every consumer of `from`, in its out-edge order.
void move_consumers(Graph& graph, const std::string& from, const std::string& to);

bool contains(const std::vector<std::string>& names, std::string_view name);
// Replaces the first entry equal to `from` by `to`; whether there was one.
bool replace_first(std::vector<std::string>& names, const std::string& from,
                   const std::string& to);

// A copy of the constant `source` (a node of its own, without edges, named after `dequant`)
// carrying the grid of the dequant node `dequant`: the same stored integers read on that
// grid, for a dequant whose grid is not the one the constant is already read on. Returns its
// name.
std::string constant_on_grid(Graph& graph, const std::string& source, const std::string& dequant);

// Makes the dequant node `dequant` read the constant `source` on its own grid, decided from the
// graph whatever the order of its nodes, and returns the name it reads: `source` itself where it
// is stored on that grid, or where it has no grid and every dequant node that reads it is on
// that one grid (it then takes the grid); else a copy on the dequant node's grid
// (constant_on_grid). A constant without a grid that dequant nodes read on several grids keeps
// none of its own (the model delivers its integers as they are): each of those dequant nodes
// is moved onto a copy on its grid at once.
std::string read_constant_on_grid(Graph& graph, const std::string& source, const std::string& dequant);

}  // namespace kestrova_qnf::onnx_cleanup
