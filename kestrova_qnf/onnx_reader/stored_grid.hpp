#pragma once
// The grid that the integers of a tensor are stored on, and when a clip of those integers is
// a relu6 of their real values. A Clip of a QuantizeLinear's output clamps the stored
// integers: its bounds are stored values, which stand for the real values
// scale * (bound - zero point). The converter has no clip layer; a relu6 layer on that grid
// computes the same integers only when the bounds stand for the real values 0 and 6.

#include <optional>
#include <string>

#include "kestrova_qnf/core/graph.hpp"
#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf::onnx_reader {

// The name of the node whose grid the integers of `name` are stored on: `name` itself when it
// has an integer datatype and a grid (`quant_scale` and `zero_point`); for an integer node
// without a grid that only moves integers (a reshape, transpose, slice, pad or max pool),
// that of its `input`, followed back. Nothing for a node of another type (a float tensor, a
// dequantize) and for an integer node without a grid that computes (plain integers).
std::optional<std::string> stored_grid_of(const Graph& graph, const std::string& name);

// Whether a dequantize node with the grid of `dequant` reads the integers of `source`, which
// carry no grid of their own, as stored values on that grid (`source` may take it): `source`
// is a constant, a model input whose integers no node computes on (its readers, and those of
// the nodes that move its integers, are dequantize nodes on that one grid or nodes that move
// integers), or a node that moves the integers of a node stored on a grid. Any other integers
// without a grid (computed from plain integers, or a model input that a node computes on as it
// is) are plain integers: the nodes that compute them compute on the integers, and the
// dequantization maps the result afterwards.
bool reads_as_stored_values(const Graph& graph, const std::string& source, const Record& dequant);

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
