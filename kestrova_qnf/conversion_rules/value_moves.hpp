#pragma once
// The graph operations that move values without computing new ones, and where each of them puts
// an axis of its operand: the one list from which the rules that follow a tensor's grid through
// such nodes are built (the ONNX reader's stored integers, the boundary types of the passes).
//
// A node that moves values gives each entry of its result the value of an entry of an operand
// (or a pad's fill). Stored integers moved so stay the integers they were, on the grid they were
// stored on: a layer on that grid computes the same integers from their real values (a max of
// real values on one grid is the max of the integers, as the scale is positive).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_qnf/core/graph.hpp"
#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf::value_moves {

// Which moves a rule counts.
enum class Set {
  // reshape and transpose: every value of the operand once, in another shape or order (what
  // the readers make of Identity, Reshape, Flatten, Squeeze, Unsqueeze and Transpose, and the
  // layout transposes they add).
  reorders,
  // the reorders, slice, pad (its fill a stored value on the grid) and max pooling, and, where
  // the node carries no grid of its own (one with a grid stores its result on it: it
  // requantises), concat, a mul by a constant of ones (what the ONNX reader makes of Expand)
  // and a nearest resize.
  stored_integers,
};

// The operands whose values `node` moves, in the order it reads them (a concat's `values`,
// one name as often as it is listed; the `x` of a mul by ones), when it is a move of `set`;
// empty otherwise.
std::vector<std::string> moved_operands(const Graph& graph, const Record& node, Set set);

// The nodes that move (Set::reorders) the float result of a dequant into `node`, the dequant's
// side first, and that dequant: what a model output that only reorders a dequant's result is
// made of, which holds the dequant's stored integers moved, on their grid (the passes give
// such an output the type --output-type asks on that grid; the readers keep the nodes for it
// where they compute their values at import). Nothing where `node` is the dequant itself, or
// a node on the way is no such move (one operand, float32 or untyped).
struct MovedDequant {
  std::vector<std::string> moves;
  std::string dequant;
};
std::optional<MovedDequant> moved_dequant(const Graph& graph, const std::string& node);

// The axis of `node`'s result that holds axis `axis` of its operand `operand` whole: every entry
// of it, in order, and no entry of another index along it (a reshape that keeps the extent and
// the entries in front of it, a transpose, and the axes that a slice, pad, pool, resize or
// concat leaves as they are, or a mul by ones keeps). Nothing where the node splits, merges,
// cuts, reverses, pads, pools, resizes or joins along it. Axes count the shapes as the records
// hold them (output_shape).
std::optional<std::int64_t> result_axis(const Graph& graph, const Record& node, const std::string& operand,
                                        std::int64_t axis);
// The reverse: the axis of `operand` whose entries axis `axis` of the result holds whole.
std::optional<std::int64_t> operand_axis(const Graph& graph, const Record& node, const std::string& operand,
                                         std::int64_t axis);

}  // namespace kestrova_qnf::value_moves
