/*
 * Adds the nodes that decode SSD box offsets against anchors into corner coordinates. The boxes
 * [B, N, 4] are sliced into four columns, which are scaled and combined with constants made from
 * the anchors to give centres and half sizes. Their differences and sums are the corners, joined
 * by a concat node whose name is returned. The shape and scale checks come before the first node,
 * so input they refuse leaves the graph as it was.
 */
#include "kestrova_qnf/conversion_rules/ssd_output.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {

namespace {

// One float32 constant of shape [1, N, 1] from one anchor column, each value mapped.
NdArray anchor_column(const NdArray& anchors, std::int64_t column, double factor) {
  const std::int64_t n = anchors.shape()[0];
  NdArray out = NdArray::empty(dtypes::float32, {1, n, 1});
  float* p = out.data<float>();
  // Flat row-major index, which holds only for four columns: column 2 of anchor 3 is element 14.
  // The product is formed in double and narrowed once.
  for (std::int64_t k = 0; k < n; ++k) p[k] = static_cast<float>(anchors.get_double(k * 4 + column) * factor);
  return out;
}

}  // namespace

std::string gen_ssd_output(Graph& graph, const std::string& boxes, const IntList& boxes_shape,
                           std::string_view prefix, const NdArray& anchors,
                           const std::array<double, 4>& scales, const NodeNamer& name) {
  const Shape& a = anchors.shape();
  if (a.size() != 2 || a[1] != 4) {
    throw ValueError(fmt::format("Detection anchors must have the shape [N, 4], not {}", Value(IntList(a)).repr()));
  }
  // N must match exactly, since a single anchor would otherwise broadcast over all boxes. The
  // batch extent is not checked and goes into the output shapes as given.
  if (boxes_shape.size() != 3 || boxes_shape[2] != 4 || boxes_shape[1] != a[0]) {
    throw ValueError(fmt::format("Detection boxes of shape {} do not match {} anchors: [B, {}, 4] is needed",
                                 Value(boxes_shape).repr(), a[0], a[0]));
  }
  static constexpr const char* kScaleNames[] = {"y_scale", "x_scale", "w_scale", "h_scale"};
  for (std::size_t i = 0; i < 4; ++i) {
    // An infinite scale is refused as well: its reciprocal is 0 and would wipe out the offsets.
    if (!std::isfinite(scales[i]) || scales[i] == 0) {
      throw ValueError(fmt::format("The detection {} is {}: box decoding divides by it", kScaleNames[i], scales[i]));
    }
  }
  // Width comes before height here, while the box columns run ty, tx, th, tw; th therefore takes
  // scales[3].
  const double y_scale = scales[0], x_scale = scales[1], w_scale = scales[2], h_scale = scales[3];
  auto node = [&](std::string_view part) { return name(std::string(prefix) + "_" + std::string(part)); };
  const IntList column_shape{boxes_shape[0], boxes_shape[1], 1};

  auto constant = [&](std::string_view part, NdArray array) {
    const std::string n = node(part);
    // Read before the array is moved into the record below.
    const IntList shape = array.shape();
    graph.add_node(n, Record{{"op", "constant"}, {"np_tensor", std::move(array)}, {"shape", shape},
                             {"dtype", dtypes::float32}, {"output_shape", shape}});
    return n;
  };
  auto binary = [&](std::string_view part, std::string_view op, const std::string& x, const std::string& y) {
    const std::string n = node(part);
    graph.add_node(n, Record{{"op", op}, {"x", x}, {"y", y}, {"output_shape", column_shape}});
    graph.add_edge(x, n);
    graph.add_edge(y, n);
    return n;
  };
  auto slice = [&](std::string_view part, std::int64_t k) {
    const std::string n = node(part);
    // A range of one keeps axis 2, so k = 2 takes [2, 3) and yields [B, N, 1], not [B, N].
    graph.add_node(n, Record{{"op", "slice"}, {"input", boxes}, {"axes", IntList{2}}, {"begin", IntList{k}},
                             {"end", IntList{k + 1}}, {"output_shape", column_shape}});
    graph.add_edge(boxes, n);
    return n;
  };
  // A centre coordinate: t / scale · size + centre.
  auto centre = [&](std::string_view axis, const std::string& t, std::int64_t centre_col, std::int64_t size_col,
                    double scale) {
    const std::string a_ = std::string(axis);
    // Division and size are folded into one constant per anchor: size 0.5 with scale 10 gives the
    // factor 0.05.
    const std::string factor = constant(a_ + "_factor", anchor_column(anchors, size_col, 1 / scale));
    const std::string anchor = constant(a_ + "_anchor", anchor_column(anchors, centre_col, 1));
    return binary(a_ + "_centre", "add", binary(a_ + "_scaled", "mul", t, factor), anchor);
  };
  // Half a box size: exp(t / scale) · size / 2.
  auto half = [&](std::string_view axis, const std::string& t, std::int64_t size_col, double scale) {
    const std::string a_ = std::string(axis);
    // The scale acts inside the exponential, so it cannot be folded into the size as for a centre.
    // One element suffices, as it broadcasts over every box.
    const std::string rate = constant(a_ + "_rate", NdArray::full(dtypes::float32, {1}, 1 / scale));
    const std::string half_size = constant(a_ + "_half_size", anchor_column(anchors, size_col, 0.5));
    const std::string scaled = binary(a_ + "_scaled", "mul", t, rate);
    const std::string e = node(a_ + "_exp");
    graph.add_node(e, Record{{"op", "exp"}, {"x", scaled}, {"output_shape", column_shape}});
    graph.add_edge(scaled, e);
    return binary(a_ + "_half", "mul", e, half_size);
  };

  const std::string ty = slice("ty", 0), tx = slice("tx", 1), th = slice("th", 2), tw = slice("tw", 3);
  // The column numbers fix the anchor layout as centre y, centre x, height, width.
  const std::string yc = centre("y", ty, 0, 2, y_scale);
  const std::string xc = centre("x", tx, 1, 3, x_scale);
  const std::string half_h = half("h", th, 2, h_scale);
  const std::string half_w = half("w", tw, 3, w_scale);
  // Braced initialisers run left to right, so the nodes are added in the order of the output
  // columns. A centre of 0.5 and a half size of 0.1 give 0.4 and 0.6.
  const TextList corners = {binary("ymin", "sub", yc, half_h), binary("xmin", "sub", xc, half_w),
                            binary("ymax", "add", yc, half_h), binary("xmax", "add", xc, half_w)};
  const std::string concat = node("corner_concat");
  graph.add_node(concat, Record{{"op", "concat"}, {"values", corners}, {"axis", 2},
                                {"output_shape", IntList{boxes_shape[0], boxes_shape[1], 4}}});
  for (const auto& c : corners) graph.add_edge(c, concat);
  return concat;
}

}  // namespace kestrova_qnf
