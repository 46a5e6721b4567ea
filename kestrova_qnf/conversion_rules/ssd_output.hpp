#pragma once
// Box decoding of an SSD detection head, built from the writer's own operations (slice,
// mul, add, sub, exp, concat and constants), so that the runtime computes it as layers.
//
// Each box encoding is [ty, tx, th, tw] and each anchor [ya, xa, ha, wa] (centre, then
// size). With the scales s = [y_scale, x_scale, w_scale, h_scale] -- note w before h:
//   yc = ty / y_scale · ha + ya          xc = tx / x_scale · wa + xa
//   h/2 = exp(th / h_scale) · ha / 2     w/2 = exp(tw / w_scale) · wa / 2
// and the corners [ymin, xmin, ymax, xmax] = [yc - h/2, xc - w/2, yc + h/2, xc + w/2],
// concatenated on the last axis in the node prefix + "_corner_concat".

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "kestrova_qnf/core/graph.hpp"
#include "kestrova_qnf/core/ndarray.hpp"
#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf {

// Gives the name of a node to add from the name it is meant to have.
using NodeNamer = std::function<std::string(std::string_view)>;

// Adds the decoding nodes of `boxes` (a node whose output_shape [B, N, 4] is `boxes_shape`)
// with `anchors` ([N, 4]) and `scales` ([y, x, w, h]) to `graph`; every name is prefix +
// "_" + a part name, passed through `name`. Returns the name of the corner concat node.
// Boxes and anchors that disagree in shape, or a scale that is zero or not finite, are a
// ValueError raised before anything is added.
std::string gen_ssd_output(Graph& graph, const std::string& boxes, const IntList& boxes_shape,
                           std::string_view prefix, const NdArray& anchors,
                           const std::array<double, 4>& scales, const NodeNamer& name);

}  // namespace kestrova_qnf
