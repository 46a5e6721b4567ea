#pragma once
// The grid that the integers of a tensor are stored on, and when a clip of those integers is
// a relu6 of their real values. A Clip of a QuantizeLinear's output clamps the stored
// integers: its bounds are stored values, which stand for the real values
// scale * (bound - zero point). The converter has no clip layer; a relu6 layer on that grid
// computes the same integers only when the bounds stand for the real values 0 and 6.

#include <optional>
#include <string>
#include <vector>

#include "kestrova_qnf/core/graph.hpp"
#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf::onnx_reader {

// Stored integers in the ONNX reader's graph. A tensor of integers is either stored on a grid
// (quant_scale and zero_point: an integer q stands for the real value scale * (q - zero point))
// or holds plain integers. Nodes that only move values (conversion_rules/value_moves.hpp, the
// stored_integers set: reshape, transpose, slice, pad, max pool, and where they carry no grid
// of their own concat, a mul by ones and a nearest resize) hand on the integers they move:
// every tensor such nodes join (a "moved group": the moves and the tensors whose integers they
// move, followed both ways) holds integers on one grid, or plain integers throughout.
//
// The grid of a moved group is decided once, from the whole graph, whatever the order of its
// nodes (settle_stored_grids): by what stores integers on a grid (a QuantizeLinear, a QLinear
// operator's result), by the operators of quantised integers that read one of its tensors on a
// grid (a QLinear operator's operand: GridRead), and, where no such node gives one, by the
// DequantizeLinears that read its tensors:
// - A group with a grid of its own or read by a QLinear operator is on that grid: every
//   tensor of it takes the grid (an axis of one scale per index goes along with that axis). It
//   is refused, naming the nodes and the cause, where two of those give other grids, where a
//   move does not keep the axis of such a grid whole, where its integers are computed by a
//   node without a grid (plain integers, which the reader of the grid would read as stored
//   values), and where a node computes on its integers as they are (a Relu, Add, Mul, Cast or
//   Clip of the integers without a grid: a converted model computes on the real values of
//   quantised integers).
// - A group that only DequantizeLinears read on a grid is on that grid where its integers come
//   from model inputs and constants alone, no other node reads them, and the DequantizeLinears
//   agree on one grid (the axis kept whole by every move): a model input of the group becomes
//   a quantised input on it. Otherwise (integers computed by a node, or read by one that
//   computes on them, or DequantizeLinears on several grids) it holds plain integers: each
//   DequantizeLinear becomes the float arithmetic of its grid (clean_quant_dequant.cpp).
// - A constant that no move reads keeps the reader's own rules: it has no grid until the nodes
//   that read it give it one; it takes theirs where they agree, and each reads a copy on its own
//   grid where they do not (onnx_cleanup::read_constant_on_grid for the DequantizeLinears). A
//   move that the importer computed from constants is such a constant of its own: it joins no
//   group, and its result holds the integers whatever grid its readers read them on.

// An operator of quantised integers reads the tensor `operand` on `grid` (quant_scale,
// zero_point, quant_axis): the node `reader` of the graph reads it so. `placed`: the grid was
// put on the operand for this read, which had none (the first such read of a tensor without a
// grid of its own).
struct GridRead {
  std::string operand;
  std::string reader;
  Record grid;
  bool placed = false;
};

// Records that `reader` reads `operand` on `grid`, and puts the grid on the operand where it has
// none yet (what the importers and their tests see until the clean-up settles the groups; a
// constant's, and what moves of it copied, settle_stored_grids sets aside first).
void read_on_grid(Graph& graph, std::vector<GridRead>& reads, const std::string& operand,
                  const std::string& reader, Record grid);

// Decides the grid of every moved group of the graph, as above, and puts it on each of its
// tensors; a constant that operators of quantised integers read on several grids is read by
// each through a copy on its grid. Only the readers that the model outputs `outputs` need
// count. ValueError naming the nodes and the cause where a group cannot hold what its readers
// read.
void settle_stored_grids(Graph& graph, const std::vector<GridRead>& reads, const std::vector<std::string>& outputs);

// The name of the node whose grid the integers of `name` are stored on: `name` itself when it
// has an integer datatype and a grid (`quant_scale` and `zero_point`); for an integer node
// without a grid that only moves integers (value_moves::Set::stored_integers), that of the
// first tensor it moves, followed back. Nothing for a node of another type (a float tensor, a
// dequantize) and for an integer node without a grid that computes (plain integers).
std::optional<std::string> stored_grid_of(const Graph& graph, const std::string& name);

// Whether a dequantize node reads the integers of `source` as stored values on its grid, once
// the groups are settled: `source` is stored on a grid (its own or, followed back through the
// moves, that of the integers it moves), or it is a constant that no move reads (which the
// dequantize reads on its own grid, onnx_cleanup::read_constant_on_grid). Integers without a
// grid are plain integers: the nodes that compute them compute on the integers, and the
// dequantization maps the result afterwards.
bool reads_as_stored_values(const Graph& graph, const std::string& source);

// The stored values that stand for the real values 0 and 6 on the grid of `grid`, one pair per
// scale: the zero point, and the zero point plus 6 / scale rounded to the nearest integer (ties
// to even), the stored value a relu6 on that grid gives for every real value from 6 on.
struct Relu6Bounds {
  DoubleList lo, hi;
};
Relu6Bounds relu6_bounds_on(const Record& grid);

// Whether a clip between `lo` and `hi` computes a relu6: on integers stored on the grid of
// `grid`, `lo` and `hi` are relu6_bounds_on(*grid) for every scale (a relu6 layer on that grid
// then stores the same integers); without a grid (float or plain integer values), they are 0
// and 6.
bool clip_is_relu6(const Record* grid, double lo, double hi);

// "the real values [-12.8] and [-12.2]": what the stored values `lo` and `hi` stand for on the
// grid of `grid`, one entry per scale, for a message.
std::string real_values_text(const Record& grid, double lo, double hi);

}  // namespace kestrova_qnf::onnx_reader
