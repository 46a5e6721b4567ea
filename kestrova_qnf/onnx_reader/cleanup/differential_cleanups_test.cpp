// The ONNX reader's clean-up steps checked against the graphs they replace, by the numbers:
// seeded random small models, built around the patterns the steps look for (a pad in front
// of a conv, a clip between 0 and 6, quantize/dequantize pairs on equal and on other grids
// (per tensor, or per channel along axis 1),
// filters shared between a conv and other readers, transposes, reshapes, mean reductions
// that keep their axes), go through the importers, then through the clean-up steps one at a
// time in the order clean_graph() runs them. The model outputs are evaluated before and
// after each step that changed the graph; they must agree. A mismatch names the seed, the
// step and shows the graph on both sides.
//
// Budget: KQ_DIFF_ROUNDS models (a fixed default in CI), seeds from KQ_DIFF_SEED on (a fixed
// default); both are printed. Every step that replaces or merges nodes must fire at least
// once in the run.
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/onnx_reader/cleanup/cleanup_test_support.hpp"
#include "kestrova_qnf/onnx_reader/reader_test_support.hpp"
#include "testsupport/differential_check.hpp"
#include "testsupport/graph_values.hpp"
#include "testsupport/seeded_values.hpp"

namespace kestrova_qnf::onnx_cleanup_test {
namespace {

using namespace onnx_reader_test;
using testsupport::GraphValues;
using testsupport::SeededValues;

using Step = testsupport::CleanupStep<ONNXImporter>;

// clean_graph()'s order.
const std::vector<Step>& steps() {
  static const std::vector<Step> table = {
      {"settle_stored_grids", &ONNXImporter::settle_stored_grids, false},
      {"back_propagate_format", &ONNXImporter::back_propagate_format, false},
      {"clean_pad", &ONNXImporter::clean_pad, true},
      {"clean_clip_to_relu6", &ONNXImporter::clean_clip_to_relu6, true},
      // Not required to fire: the importers hold the chain's [N, C, H, 1, W, 1] reshape with
      // its leading 1 dropped (base_shape), so on a graph they make the step's shape test
      // never matches; the generator builds the chain all the same (Generator::upsample).
      {"clean_expand_mul_to_resize_quant", &ONNXImporter::clean_expand_mul_to_resize_quant, false},
      {"qdq_resolver", &ONNXImporter::qdq_resolver, true},
      {"clean_nchw_to_nhwc", &ONNXImporter::clean_nchw_to_nhwc, true},
      {"clean_transpose", &ONNXImporter::clean_transpose, true},
      {"clean_filters", &ONNXImporter::clean_filters, true},
      {"clean_reduce_ops", &ONNXImporter::clean_reduce_ops, true},
      {"clean_params", &ONNXImporter::clean_params, false},
      {"clean_constants", &ONNXImporter::clean_constants, false},
      {"clean_quant_dequant", &ONNXImporter::clean_quant_dequant, true},
      {"find_subgraph_inputs", &ONNXImporter::find_subgraph_inputs, false},
  };
  return table;
}


// ---- the model generator ----

struct Tensor {
  std::string name;
  Ints shape;  // NCHW
};

struct Generator {
  explicit Generator(std::uint64_t seed) : r(seed) {}
  SeededValues r;
  ONNXModelBuilder b;
  std::map<std::string, Ints> inputs;
  std::vector<std::string> outputs;
  int serial = 0;

  std::string fresh(const std::string& stem) { return stem + std::to_string(serial++); }
  bool chance(int percent) { return r.integer(0, 99) < percent; }
  std::int64_t pick(std::int64_t lo, std::int64_t hi) { return r.integer(lo, hi); }

  std::string floats(const Ints& shape, float lo = -1, float hi = 1) {
    const std::string name = fresh("c");
    b.initializer(tensor<float>(name, shape, r.uniform(static_cast<std::size_t>(count_of(shape)), lo, hi)));
    return name;
  }
  std::string input(const Ints& shape) {
    const std::string name = fresh("in");
    b.input(name, TP::FLOAT, dims_of(shape));
    inputs[name] = shape;
    return name;
  }
  void output(const std::string& name) {
    if (std::find(outputs.begin(), outputs.end(), name) != outputs.end()) return;
    b.output(name);
    outputs.push_back(name);
  }
  // Sometimes also a model output.
  void maybe_output(const std::string& name) {
    if (chance(25)) output(name);
  }
  std::string node(const std::string& op, const std::vector<std::string>& in,
                   std::vector<onnx::AttributeProto> attributes = {}) {
    const std::string out = fresh(op);
    b.node(op, in, {out}, std::move(attributes));
    return out;
  }

  // A grid: scale and zero point initializers of int8 or uint8, one entry or `channels`.
  struct Grid {
    std::string scale, zero;
    bool is_unsigned;
    std::vector<float> scales;
    std::vector<std::int64_t> zeros;
  };
  Grid grid(bool is_unsigned, std::int64_t channels = 1, std::int64_t fewest_64ths = 1) {
    Grid g{fresh("s"), fresh("z"), is_unsigned, {}, {}};
    for (std::int64_t i = 0; i < channels; ++i) {
      g.scales.push_back(static_cast<float>(pick(fewest_64ths, 8)) / 64.0f);
      g.zeros.push_back(is_unsigned ? pick(100, 150) : pick(-20, 20));
    }
    const Ints shape = channels == 1 ? Ints{} : Ints{channels};
    b.initializer(tensor<float>(g.scale, shape, g.scales));
    if (is_unsigned) {
      b.initializer(tensor<std::uint8_t>(g.zero, shape, std::vector<std::uint8_t>(g.zeros.begin(), g.zeros.end())));
    } else {
      b.initializer(tensor<std::int8_t>(g.zero, shape, std::vector<std::int8_t>(g.zeros.begin(), g.zeros.end())));
    }
    return g;
  }
  // The same grid most of the time, another one otherwise.
  Grid maybe_other(const Grid& g) { return chance(60) ? g : grid(g.is_unsigned); }
  std::string quantize(const std::string& x, const Grid& g, std::int64_t axis = 1) {
    return node("QuantizeLinear", {x, g.scale, g.zero}, {attribute("axis", axis)});
  }
  std::string dequantize(const std::string& x, const Grid& g, std::int64_t axis = 1) {
    return node("DequantizeLinear", {x, g.scale, g.zero}, {attribute("axis", axis)});
  }
  // A quantised initializer of `shape` (integers near the grid's zero point).
  std::string integers(const Ints& shape, bool is_unsigned) {
    const std::string name = fresh("q");
    std::vector<std::int64_t> v;
    for (std::int64_t i = 0; i < count_of(shape); ++i) v.push_back(pick(-30, 30) + (is_unsigned ? 128 : 0));
    if (is_unsigned) {
      b.initializer(tensor<std::uint8_t>(name, shape, std::vector<std::uint8_t>(v.begin(), v.end())));
    } else {
      b.initializer(tensor<std::int8_t>(name, shape, std::vector<std::int8_t>(v.begin(), v.end())));
    }
    return name;
  }

  std::vector<onnx::AttributeProto> conv_attributes(std::int64_t k, std::int64_t groups) {
    const std::int64_t p = k / 2;
    std::vector<onnx::AttributeProto> a{attribute("kernel_shape", std::vector<std::int64_t>{k, k}),
                                        attribute("group", groups)};
    if (chance(70)) a.push_back(attribute("pads", std::vector<std::int64_t>{p, pick(0, p), pick(0, p), p}));
    return a;
  }

  // ---- blocks: each reads the 4-D tensor `t` and gives a 4-D tensor on ----

  // A pad (zeros on height and width, or what breaks the fold: a crop, a channel pad, a fill)
  // in front of a conv (plain or depthwise).
  Tensor pad_conv(const Tensor& t) {
    Ints pads{0, 0, pick(0, 2), pick(0, 2), 0, 0, pick(0, 2), pick(0, 2)};
    if (chance(15)) pads[2] = -1;
    if (chance(10)) pads[1] = 1;
    std::vector<std::string> pad_inputs{t.name, fresh("pads")};
    b.initializer(tensor<std::int64_t>(pad_inputs[1], {8}, pads));
    if (chance(20)) {
      pad_inputs.push_back(fresh("fill"));
      b.initializer(tensor<float>(pad_inputs[2], {}, {0.5f}));
    }
    const std::string p = node("Pad", pad_inputs);
    Ints ps = t.shape;
    for (int i = 0; i < 4; ++i) ps[static_cast<std::size_t>(i)] += pads[static_cast<std::size_t>(i)] + pads[static_cast<std::size_t>(i) + 4];
    maybe_output(p);
    if (chance(10)) output(node("Relu", {p}));
    const bool depthwise = chance(30);
    const std::int64_t k = chance(50) ? 1 : 3;
    const std::int64_t cout = depthwise ? ps[1] : pick(1, 4);
    if (ps[2] < k || ps[3] < k) return {p, ps};
    std::vector<std::string> conv_inputs{p, floats({cout, depthwise ? 1 : ps[1], k, k})};
    if (chance(50)) conv_inputs.push_back(floats({cout}));
    auto attributes = conv_attributes(k, depthwise ? ps[1] : 1);
    const std::string c = node("Conv", conv_inputs, attributes);
    Ints cs{1, cout, ps[2], ps[3]};
    for (const auto& a : attributes) {
      if (a.name() != "pads") continue;
      cs[2] += a.ints(0) + a.ints(2) - (k - 1);
      cs[3] += a.ints(1) + a.ints(3) - (k - 1);
    }
    if (std::none_of(attributes.begin(), attributes.end(), [](const auto& a) { return a.name() == "pads"; })) {
      cs[2] -= k - 1;
      cs[3] -= k - 1;
    }
    return {c, cs};
  }

  // A clip, between 0 and 6 (a relu6) or other bounds; or a clip of quantised integers.
  Tensor clip(const Tensor& t) {
    if (chance(30)) return quantised_clip(t);
    const float lo = chance(90) ? 0.0f : -0.5f, hi = chance(90) ? 6.0f : 0.25f;
    const Ints bound_shape = chance(50) ? Ints{} : Ints{1};
    const std::string a = fresh("lo"), h = fresh("hi");
    b.initializer(tensor<float>(a, bound_shape, {lo}));
    b.initializer(tensor<float>(h, bound_shape, {hi}));
    const std::string scaled = node("Mul", {t.name, floats({}, 2, 8)});
    return {node("Clip", {scaled, a, h}), t.shape};
  }

  // A clip of a QuantizeLinear's integers between the stored values that stand for 0 and 6
  // on its grid (a relu6 on that grid), or now and then one step off (refused), and a
  // DequantizeLinear of the result. Scales of 4/64 and more keep 6 within the type's range.
  Tensor quantised_clip(const Tensor& t) {
    const bool is_unsigned = chance(50);
    const Grid g = grid(is_unsigned, 1, 4);
    std::int64_t lo = g.zeros[0];
    std::int64_t hi = g.zeros[0] + static_cast<std::int64_t>(std::nearbyint(6.0 / g.scales[0]));
    if (chance(10)) (chance(50) ? lo : hi) += chance(50) ? 1 : -1;
    const std::string a = fresh("lo"), h = fresh("hi");
    if (is_unsigned) {
      b.initializer(tensor<std::uint8_t>(a, {}, {static_cast<std::uint8_t>(lo)}));
      b.initializer(tensor<std::uint8_t>(h, {}, {static_cast<std::uint8_t>(hi)}));
    } else {
      b.initializer(tensor<std::int8_t>(a, {}, {static_cast<std::int8_t>(lo)}));
      b.initializer(tensor<std::int8_t>(h, {}, {static_cast<std::int8_t>(hi)}));
    }
    const std::string scaled = node("Mul", {t.name, floats({}, 2, 8)});
    const std::string clipped = node("Clip", {quantize(scaled, g), a, h});
    maybe_output(clipped);
    return {dequantize(clipped, g), t.shape};
  }

  // One filter read by a conv and by another reader: an Add of a model input of its shape, a
  // depthwise conv, or the same through a DequantizeLinear.
  Tensor shared_filter(const Tensor& t) {
    const std::int64_t c = t.shape[1];
    const int form = static_cast<int>(pick(0, 2));
    if (form == 1) {
      // W [C, 1, 3, 3]: a depthwise conv of t and a plain conv of a one-channel tensor.
      if (t.shape[2] < 3 || t.shape[3] < 3) return t;
      const std::string w = floats({c, 1, 3, 3});
      const std::string one = node("Conv", {t.name, floats({1, c, 1, 1})}, {attribute("kernel_shape", std::vector<std::int64_t>{1, 1})});
      const std::string plain = node("Conv", {one, w}, {attribute("kernel_shape", std::vector<std::int64_t>{3, 3})});
      output(plain);
      const std::string depthwise = node("Conv", {t.name, w}, {attribute("kernel_shape", std::vector<std::int64_t>{3, 3}), attribute("group", c)});
      if (chance(50)) {
        output(depthwise);
        return t;
      }
      return {depthwise, {1, c, t.shape[2] - 2, t.shape[3] - 2}};
    }
    const std::int64_t cout = pick(1, 4);
    std::string w;
    if (form == 2) {
      const bool is_unsigned = chance(50);
      const Grid g = grid(is_unsigned, chance(50) ? cout : 1);
      w = dequantize(integers({cout, c, 1, 1}, is_unsigned), g, 0);
    } else {
      w = floats({cout, c, 1, 1});
    }
    const std::string conv = node("Conv", {t.name, w}, {attribute("kernel_shape", std::vector<std::int64_t>{1, 1})});
    const std::string z = input({cout, c, 1, 1});
    output(node(chance(50) ? "Add" : "Mul", {chance(50) ? z : w, chance(50) ? w : z}));
    if (chance(20)) output(w);
    return {conv, {1, cout, t.shape[2], t.shape[3]}};
  }

  // Quantize/dequantize pairs on equal or other grids (per tensor, or one per channel along
  // axis 1) into an Add (or Sub) whose result is quantised; or one quantised initializer read
  // on two grids.
  Tensor qdq_add(const Tensor& t) {
    const bool is_unsigned = chance(50);
    const Grid g1 = grid(is_unsigned, chance(40) ? t.shape[1] : 1);
    const std::string a = dequantize(quantize(t.name, g1), maybe_other(g1));
    std::string other;
    if (chance(50)) {
      const Grid g2 = grid(is_unsigned);
      other = dequantize(quantize(node("Relu", {t.name}), g2), maybe_other(g2));
    } else {
      const Ints shape = chance(50) ? t.shape : Ints{1, t.shape[1], 1, 1};
      const std::string q = integers(shape, is_unsigned);
      const Grid g2 = grid(is_unsigned);
      other = dequantize(q, g2);
      if (chance(50)) {
        // The same initializer on another grid, into a second Add.
        const std::string again = dequantize(q, maybe_other(g2));
        const Grid g4 = grid(is_unsigned);
        output(dequantize(quantize(node("Add", {a, again}), g4), g4));
      }
    }
    const Grid g3 = grid(is_unsigned, chance(40) ? t.shape[1] : 1);
    const std::string sum = node(chance(70) ? "Add" : "Sub", {a, other});
    const std::string q = quantize(sum, g3);
    maybe_output(q);
    return {dequantize(q, maybe_other(g3)), t.shape};
  }

  // A quantised conv: input, filter (per tensor or per output channel) and bias through
  // DequantizeLinear nodes, the result quantised.
  Tensor qdq_conv(const Tensor& t) {
    const bool is_unsigned = chance(50);
    const std::int64_t c = t.shape[1], cout = pick(1, 4);
    const Grid gi = grid(is_unsigned);
    const std::string x = dequantize(quantize(t.name, gi), maybe_other(gi));
    const Grid gw = grid(false, chance(50) ? cout : 1);
    const std::string w = dequantize(integers({cout, c, 1, 1}, false), gw, 0);
    std::vector<std::string> conv_inputs{x, w};
    if (chance(60)) {
      const std::string bias = fresh("bias"), bs = fresh("bs"), bz = fresh("bz");
      std::vector<std::int32_t> values;
      std::vector<float> scales;
      for (std::int64_t i = 0; i < cout; ++i) values.push_back(static_cast<std::int32_t>(pick(-50, 50)));
      for (const float s : gw.scales) scales.push_back(s * gi.scales[0]);
      b.initializer(tensor<std::int32_t>(bias, {cout}, values));
      b.initializer(tensor<float>(bs, scales.size() == 1 ? Ints{} : Ints{cout}, scales));
      b.initializer(tensor<std::int32_t>(bz, scales.size() == 1 ? Ints{} : Ints{cout},
                                         std::vector<std::int32_t>(scales.size(), 0)));
      conv_inputs.push_back(node("DequantizeLinear", {bias, bs, bz}, {attribute("axis", std::int64_t{0})}));
    }
    const std::string conv = node("Conv", conv_inputs, {attribute("kernel_shape", std::vector<std::int64_t>{1, 1})});
    const Grid go = grid(is_unsigned);
    const std::string q = quantize(conv, go);
    maybe_output(q);
    return {dequantize(q, maybe_other(go)), {1, cout, t.shape[2], t.shape[3]}};
  }

  // A transpose and one that undoes it, or another one (the chain then ends there), with
  // a consumer of the first one sometimes.
  Tensor transposes(const Tensor& t) {
    Ints perm{0, 1, 2, 3};
    for (std::size_t i = 3; i > 0; --i) std::swap(perm[i], perm[static_cast<std::size_t>(pick(0, static_cast<std::int64_t>(i)))]);
    const std::string first = node("Transpose", {t.name}, {attribute("perm", perm)});
    Ints shape(4);
    for (std::size_t i = 0; i < 4; ++i) shape[i] = t.shape[static_cast<std::size_t>(perm[i])];
    if (chance(20)) output(node("Relu", {first}));
    maybe_output(first);
    if (chance(20)) {
      output(node("Transpose", {first}, {attribute("perm", std::vector<std::int64_t>{0, 3, 1, 2})}));
      return t;
    }
    Ints back(4);
    for (std::size_t i = 0; i < 4; ++i) back[static_cast<std::size_t>(perm[i])] = static_cast<std::int64_t>(i);
    return {node("Transpose", {first}, {attribute("perm", back)}), t.shape};
  }

  // A mean over some axes that keeps them, combined with its input again; or a reshape to
  // three dimensions, a softmax, and back.
  Tensor reduce_or_reshape(const Tensor& t) {
    if (chance(50)) {
      std::vector<std::int64_t> axes;
      for (std::int64_t a = 1; a < 4; ++a) {
        if (chance(50)) axes.push_back(a);
      }
      if (axes.empty()) axes.push_back(pick(1, 3));
      const std::string m = node("ReduceMean", {t.name}, {attribute("axes", axes), attribute("keepdims", std::int64_t{1})});
      maybe_output(m);
      return {node(chance(50) ? "Sub" : "Mul", {t.name, m}), t.shape};
    }
    const std::string shape3 = fresh("shape"), shape4 = fresh("shape");
    b.initializer(tensor<std::int64_t>(shape3, {3}, {1, t.shape[1], t.shape[2] * t.shape[3]}));
    b.initializer(tensor<std::int64_t>(shape4, {4}, t.shape));
    const std::string flat = node("Reshape", {t.name, shape3});
    const std::string soft = node("Softmax", {flat}, {attribute("axis", std::int64_t{chance(50) ? 1 : 2})});
    maybe_output(soft);
    return {node("Reshape", {soft, shape4}), t.shape};
  }

  // An element-wise operator with an operand that broadcasts: a constant of shape [W],
  // [H, W], [C, 1, 1], [1, C, 1, 1], [1] or [], or a computed [C, 1, 1] (a mean reshaped).
  Tensor broadcast(const Tensor& t) {
    const std::int64_t c = t.shape[1], h = t.shape[2], w = t.shape[3];
    std::string other;
    switch (pick(0, 6)) {
      case 0: other = floats({w}); break;
      case 1: other = floats({h, w}); break;
      case 2: other = floats({c, 1, 1}); break;
      case 3: other = floats({1, c, 1, 1}); break;
      case 4: other = floats({1}); break;
      case 5: other = floats({}); break;
      default: {
        const std::string m = node("ReduceMean", {t.name}, {attribute("axes", std::vector<std::int64_t>{2, 3}),
                                                             attribute("keepdims", std::int64_t{1})});
        const std::string shape = fresh("shape");
        b.initializer(tensor<std::int64_t>(shape, {3}, {c, 1, 1}));
        other = node("Reshape", {m, shape});
        break;
      }
    }
    const char* ops[] = {"Add", "Sub", "Mul"};
    const std::string op = ops[pick(0, 2)];
    return {chance(50) ? node(op, {t.name, other}) : node(op, {other, t.name}), t.shape};
  }

  // Down to rank 1, 2 or 3 and back: an element-wise operator with a broadcast constant, a
  // softmax or a transpose on the way.
  Tensor lower_rank(const Tensor& t) {
    const std::int64_t c = t.shape[1], hw = t.shape[2] * t.shape[3];
    const int rank = static_cast<int>(pick(1, 3));
    const Ints low = rank == 1 ? Ints{c * hw} : rank == 2 ? Ints{c, hw} : Ints{1, c, hw};
    const std::string to = fresh("shape"), back = fresh("shape");
    b.initializer(tensor<std::int64_t>(to, {static_cast<std::int64_t>(low.size())}, low));
    b.initializer(tensor<std::int64_t>(back, {4}, t.shape));
    std::string x = node("Reshape", {t.name, to});
    switch (pick(0, 2)) {
      case 0: x = node(chance(50) ? "Add" : "Mul", {x, floats({low.back()})}); break;
      case 1: x = node("Softmax", {x}, {attribute("axis", std::int64_t{-1})}); break;
      default:
        if (rank == 1) break;
        maybe_output(x);
        x = node("Transpose", {x}, {attribute("perm", rank == 2 ? std::vector<std::int64_t>{1, 0} : std::vector<std::int64_t>{0, 2, 1})});
        x = node("Relu", {x});
        x = node("Transpose", {x}, {attribute("perm", rank == 2 ? std::vector<std::int64_t>{1, 0} : std::vector<std::int64_t>{0, 2, 1})});
        break;
    }
    maybe_output(x);
    return {node("Reshape", {x, back}), t.shape};
  }

  // A max or average pool (sometimes padded), or a concat of the tensor and its Relu along
  // the channels: the tensor read by two consumers.
  Tensor pool_or_concat(const Tensor& t) {
    if (chance(40)) {
      const std::string r = node(chance(50) ? "Relu" : "Sigmoid", {t.name});
      maybe_output(r);
      return {node("Concat", {t.name, r}, {attribute("axis", std::int64_t{chance(70) ? 1 : -3})}),
              {1, 2 * t.shape[1], t.shape[2], t.shape[3]}};
    }
    const std::int64_t k = 2, stride = chance(50) ? 1 : 2;
    const bool padded = chance(30);
    const std::int64_t h = t.shape[2] + (padded ? 1 : 0), w = t.shape[3] + (padded ? 1 : 0);
    if (h < k || w < k) return t;
    std::vector<onnx::AttributeProto> a{attribute("kernel_shape", std::vector<std::int64_t>{k, k}),
                                        attribute("strides", std::vector<std::int64_t>{stride, stride})};
    if (padded) a.push_back(attribute("pads", std::vector<std::int64_t>{1, 0, 0, 1}));
    const std::string p = node(chance(50) ? "MaxPool" : "AveragePool", {t.name}, a);
    return {p, {1, t.shape[1], (h - k) / stride + 1, (w - k) / stride + 1}};
  }

  // The quantised upsampling chain: Reshape [N, C, H, 1, W, 1], DequantizeLinear, Expand to
  // [N, C, H, 2, W, 2] (or another split of the four copies), Reshape [N, C, 2H, 2W],
  // QuantizeLinear; the dequantize on the input's grid or another.
  Tensor upsample(const Tensor& t) {
    const std::int64_t n = t.shape[0], c = t.shape[1], h = t.shape[2], w = t.shape[3];
    const bool is_unsigned = chance(50);
    const Grid g1 = grid(is_unsigned);
    const std::string six = fresh("shape"), wide = fresh("shape"), four = fresh("shape");
    b.initializer(tensor<std::int64_t>(six, {6}, {n, c, h, 1, w, 1}));
    Ints expanded{n, c, h, 2, w, 2};
    if (chance(20)) expanded = chance(50) ? Ints{n, c, h, 1, w, 4} : Ints{n, c, h, 4, w, 1};
    b.initializer(tensor<std::int64_t>(wide, {6}, expanded));
    b.initializer(tensor<std::int64_t>(four, {4}, {n, c, 2 * h, 2 * w}));
    const std::string q = quantize(t.name, g1);
    const std::string d = dequantize(node("Reshape", {q, six}), maybe_other(g1));
    const std::string up = node("Reshape", {node("Expand", {d, wide}), four});
    const Grid g3 = grid(is_unsigned);
    return {dequantize(quantize(up, g3), g3), {n, c, 2 * h, 2 * w}};
  }

  // A tensor quantised along its channels (axis 1), moved by a Transpose or a Reshape (that
  // keeps the channel axis somewhere, or now and then merges it: refused by name), then
  // dequantised along the axis where the channels went; a Reshape's result is reshaped back.
  Tensor moved_grid(const Tensor& t) {
    const bool is_unsigned = chance(50);
    const Grid g = grid(is_unsigned, t.shape[1]);
    const std::string q = quantize(t.name, g);
    if (chance(50)) {
      // The batch stays first (the blocks behind read a batch of 1).
      Ints perm{0, 1, 2, 3};
      for (std::size_t i = 3; i > 1; --i) std::swap(perm[i], perm[static_cast<std::size_t>(pick(1, static_cast<std::int64_t>(i)))]);
      Ints shape(4);
      for (std::size_t i = 0; i < 4; ++i) shape[i] = t.shape[static_cast<std::size_t>(perm[i])];
      const std::int64_t axis = std::find(perm.begin(), perm.end(), 1) - perm.begin();
      const std::string moved = node("Transpose", {q}, {attribute("perm", perm)});
      maybe_output(moved);
      return {dequantize(moved, g, axis), shape};
    }
    const std::int64_t c = t.shape[1], h = t.shape[2], w = t.shape[3];
    Ints to = {c, h, w};  // the channels on axis 0
    std::int64_t axis = 0;
    bool merged = false;
    if (chance(40)) {
      to = {1, c, h * w};
      axis = 1;
    } else if (chance(15)) {
      to = {1, c * h, w};  // merged with the height (refused where c > 1), read on one scale
      merged = true;
    }
    const std::string to_name = fresh("shape"), back = fresh("shape");
    b.initializer(tensor<std::int64_t>(to_name, {static_cast<std::int64_t>(to.size())}, to));
    b.initializer(tensor<std::int64_t>(back, {4}, t.shape));
    const std::string moved = node("Reshape", {q, to_name});
    const std::string read = merged ? dequantize(moved, grid(is_unsigned)) : dequantize(moved, g, axis);
    return {node("Reshape", {read, back}), t.shape};
  }

  // A model of one to three blocks behind a Relu of an NCHW input.
  ModelBytes model() {
    Tensor t{"", {1, pick(1, 4), pick(2, 5), pick(2, 5)}};
    t.name = input(t.shape);
    t = {node("Relu", {t.name}), t.shape};
    const int blocks = static_cast<int>(pick(1, 3));
    for (int i = 0; i < blocks; ++i) {
      switch (pick(0, 11)) {
        case 11: t = moved_grid(t); break;
        case 10: t = upsample(t); break;
        case 7: t = broadcast(t); break;
        case 8: t = lower_rank(t); break;
        case 9: t = pool_or_concat(t); break;
        case 0: t = pad_conv(t); break;
        case 1: t = clip(t); break;
        case 2: t = shared_filter(t); break;
        case 3: t = qdq_add(t); break;
        case 4: t = qdq_conv(t); break;
        case 5: t = transposes(t); break;
        default: t = reduce_or_reshape(t); break;
      }
      if (t.shape.size() != 4 || t.shape[2] < 1 || t.shape[3] < 1) break;
    }
    output(t.name);
    return b.finish();
  }
};

// ---- the check ----



// The model outputs in the source's order and layout, from the graph as the reader holds it
// after step number `done` (the steps before it have run).
std::vector<NdArray> output_values(ONNXImporter& reader, const std::map<std::string, NdArray>& inputs,
                                   std::size_t done, std::size_t filters_step) {
  GraphValues eval(reader.nxgraph);
  GraphValues::Reading reading;
  reading.nchw_windows = true;
  reading.filters = done <= filters_step ? GraphValues::Reading::Filters::onnx : GraphValues::Reading::Filters::laid_out;
  reading.quantised = true;
  eval.read_as(reading);
  for (const auto& name : reader.input_names) {
    const bool relaid = reader.relaid_inputs.count(name) != 0 || reader.relaid_nodes.count(name) != 0;
    eval.feed(name, relaid ? transpose(inputs.at(name), IntList{0, 2, 3, 1}) : inputs.at(name));
  }
  std::vector<NdArray> out;
  for (std::size_t i = 0; i < reader.output_names.size(); ++i) {
    const std::string& name = reader.output_names[i];
    const bool as_source = i < reader.outputs_as_in_source.size() && reader.outputs_as_in_source[i];
    const NdArray v = astype(eval.value(name), dtypes::float64);
    out.push_back(!as_source && reader.relaid_nodes.count(name) != 0 ? transpose(v, IntList{0, 3, 1, 2}) : v);
  }
  return out;
}

// "" when `a` and `b` agree, else where they differ first.

TEST(DifferentialCleanups, EveryStepKeepsTheModelOutputs) {
  const std::uint64_t rounds = testsupport::env_number("KQ_DIFF_ROUNDS", 500);
  const std::uint64_t first = testsupport::env_number("KQ_DIFF_SEED", 1);
  std::cout << "DifferentialCleanups: seeds " << first << " to " << first + rounds - 1
            << " (KQ_DIFF_SEED, KQ_DIFF_ROUNDS)" << std::endl;
  std::size_t filters_step = 0;
  for (std::size_t i = 0; i < steps().size(); ++i) {
    if (std::string_view(steps()[i].name) == "clean_filters") filters_step = i;
  }
  testsupport::StepTally tally;
  for (std::uint64_t seed = first; seed < first + rounds; ++seed) {
    Generator gen(seed);
    const ModelBytes bytes = gen.model();
    std::map<std::string, NdArray> inputs;
    SeededValues values(seed * 7919 + 1);
    for (const auto& [name, shape] : gen.inputs) inputs[name] = values.array(Shape(shape.begin(), shape.end()), -2, 2);

    ConsoleCapture quiet;
    ONNXImporter reader(bytes, "nchw");
    for (const auto& out : reader.onnx_graph->output()) reader.output_names.push_back(out.name());
    try {
      reader.generate_import_graph();
      reader.import_inputs();
      reader.import_constants();
      reader.import_nodes();
    } catch (const std::exception& e) {
      // A bound other than 0 and 6, say: refused, no file.
      if (!testsupport::is_listed_refusal(e, {"ONNX"})) {
        ADD_FAILURE() << testsupport::refusal_failure(e, seed, "the importers");
        continue;
      }
      ++tally.refused["the importers"];
      if (std::getenv("KQ_DIFF_SHOW_REFUSALS") != nullptr) std::cout << "seed " << seed << ", the importers: " << e.what() << "\n";
      continue;
    }
    std::vector<NdArray> before;
    try {
      before = output_values(reader, inputs, 0, filters_step);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "seed " << seed << ": the imported graph does not evaluate: " << e.what() << "\n"
                    << testsupport::graph_text(reader.nxgraph, reader.output_names);
      continue;
    }
    testsupport::check_steps<ONNXImporter>(
        reader, steps(), seed, std::move(before),
        [&](std::size_t done) { return output_values(reader, inputs, done, filters_step); }, tally, {"ONNX"});
  }
  tally.report("DifferentialCleanups");
  testsupport::expect_each_rewrite_fired(steps(), tally);
}

}  // namespace
}  // namespace kestrova_qnf::onnx_cleanup_test
