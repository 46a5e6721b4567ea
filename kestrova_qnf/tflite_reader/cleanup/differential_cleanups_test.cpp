// The TFLite reader's clean-up steps checked against the graphs they replace, by the numbers:
// seeded random small models (a pad in front of a conv or depthwise conv, element-wise
// operators and pools with fused activations, a filter also read by an element-wise operator
// or by a second convolution, broadcast operands, tensors that are also model outputs; two
// in five models int8 throughout: int8 inputs and results each on a grid of its own, pads and
// pools on their input's grid, filters per tensor or per output channel, int32 biases on
// input scale · filter scale) go through the importers, then through the clean-up steps one at a time in the
// order clean_graph() runs them. The model outputs are evaluated before and after each step
// that changed the graph; they must agree. A mismatch names the seed, the step and shows the
// graph on both sides.
//
// Budget: KQ_DIFF_ROUNDS models (a fixed default in CI), seeds from KQ_DIFF_SEED on; both are
// printed. Every step that replaces or merges nodes must fire at least once in the run.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/tflite_reader/reader_test_support.hpp"
#include "testsupport/differential_check.hpp"
#include "testsupport/graph_values.hpp"
#include "testsupport/seeded_values.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

namespace ts = tflite_schema;
using testsupport::GraphValues;
using testsupport::SeededValues;
using Ints = std::vector<std::int32_t>;

using Step = testsupport::CleanupStep<TFLiteImporter>;

// clean_graph()'s order.
const std::vector<Step>& steps() {
  static const std::vector<Step> table = {
      {"modify_to_constants", &TFLiteImporter::modify_to_constants, false},
      {"clean_filters", &TFLiteImporter::clean_filters, true},
      {"fold_padding", &TFLiteImporter::fold_padding, true},
      {"expand_activations", &TFLiteImporter::expand_activations, true},
  };
  return table;
}


std::int64_t count_of(const Ints& shape) {
  std::int64_t n = 1;
  for (const auto d : shape) n *= d;
  return n;
}

struct Tensor {
  int index;
  Ints shape;  // NHWC
};

// An int8 grid of one scale and zero point.
struct Grid {
  float scale = 1;
  std::int64_t zero = 0;
};

struct Generator {
  explicit Generator(std::uint64_t seed) : r(seed) { quantised = chance(40); }
  SeededValues r;
  TFLiteModelBuilder b;
  bool quantised = false;
  std::map<std::string, Ints> inputs;
  std::map<std::string, Grid> input_grids;
  std::map<int, Grid> grids;                       // the grid of each int8 tensor
  std::map<int, std::vector<float>> filter_scales;  // the scales of each int8 filter
  std::vector<int> outputs;
  int serial = 0;

  std::string fresh(const std::string& stem) { return stem + std::to_string(serial++); }
  bool chance(int percent) { return r.integer(0, 99) < percent; }
  std::int32_t pick(std::int64_t lo, std::int64_t hi) { return static_cast<std::int32_t>(r.integer(lo, hi)); }

  Grid new_grid() { return {static_cast<float>(pick(1, 8)) / 32.0f, pick(-10, 10)}; }
  std::vector<std::int8_t> int8s(std::int64_t n, std::int64_t lo, std::int64_t hi) {
    std::vector<std::int8_t> v(static_cast<std::size_t>(n));
    for (auto& x : v) x = static_cast<std::int8_t>(pick(lo, hi));
    return v;
  }
  // A constant operand of an element-wise operator: float, or int8 on a grid of its own.
  int floats(const Ints& shape, float lo = -1, float hi = 1) {
    if (quantised) {
      const Grid g = new_grid();
      const int c = b.constant<std::int8_t>(fresh("c"), shape, int8s(count_of(shape), -60, 60), Quant::per_tensor(g.scale, g.zero));
      grids[c] = g;
      return c;
    }
    return b.constant<float>(fresh("c"), shape, r.uniform(static_cast<std::size_t>(count_of(shape)), lo, hi));
  }
  // A conv filter: float, or int8 with zero point 0 and one scale, or one per output channel
  // (`channel_axis`: 0 for CONV_2D's [out, kh, kw, in], 3 for a depthwise [1, kh, kw, out]).
  int filter(const Ints& shape, std::int32_t channel_axis, bool per_tensor = false) {
    if (!quantised) return floats(shape);
    const std::int32_t channels = shape[static_cast<std::size_t>(channel_axis)];
    std::vector<float> scales;
    const std::int32_t count = per_tensor || chance(50) ? 1 : channels;
    for (std::int32_t c = 0; c < count; ++c) {
      scales.push_back(static_cast<float>(pick(1, 4)) / 64.0f);
    }
    const Quant q = scales.size() == 1 ? Quant::per_tensor(scales[0], 0)
                                       : Quant::per_channel(scales, std::vector<std::int64_t>(scales.size(), 0), channel_axis);
    const int w = b.constant<std::int8_t>(fresh("w"), shape, int8s(count_of(shape), -30, 30), q);
    filter_scales[w] = scales;
    return w;
  }
  // A bias of `cout` entries for a conv of `x` by `w`: float, or int32 on input scale · filter
  // scale (per channel where the filter has a scale per channel), zero point 0.
  int bias(std::int32_t cout, int x, int w) {
    if (!quantised) return floats({cout});
    std::vector<float> scales;
    for (const float s : filter_scales.at(w)) scales.push_back(grids.at(x).scale * s);
    std::vector<std::int32_t> values(static_cast<std::size_t>(cout));
    for (auto& v : values) v = pick(-200, 200);
    return b.constant<std::int32_t>(fresh("b"), {cout}, values,
                                    Quant::per_channel(scales, std::vector<std::int64_t>(scales.size(), 0), 0));
  }
  int input(const Ints& shape) {
    const std::string name = fresh("in");
    inputs[name] = shape;
    if (!quantised) return b.input(name, TensorType::FLOAT32, shape);
    const Grid g = new_grid();
    input_grids[name] = g;
    const int x = b.input(name, TensorType::INT8, shape, Quant::per_tensor(g.scale, g.zero));
    grids[x] = g;
    return x;
  }
  // A result: float, or int8 on a grid of its own (or on `same`'s grid).
  int tensor(const Ints& shape, std::optional<int> same = std::nullopt) {
    if (!quantised) return b.tensor(fresh("t"), TensorType::FLOAT32, shape);
    const Grid g = same ? grids.at(*same) : new_grid();
    const int t = b.tensor(fresh("t"), TensorType::INT8, shape, Quant::per_tensor(g.scale, g.zero));
    grids[t] = g;
    return t;
  }
  void output(int t) {
    if (std::find(outputs.begin(), outputs.end(), t) != outputs.end()) return;
    b.output(t);
    outputs.push_back(t);
  }
  void maybe_output(int t) {
    if (chance(25)) output(t);
  }
  ts::ActivationFunctionType activation() {
    switch (pick(0, 3)) {
      case 0: return ts::ActivationFunctionType::RELU;
      case 1: return ts::ActivationFunctionType::RELU6;
      default: return ts::ActivationFunctionType::NONE;
    }
  }
  static std::int32_t out_extent(std::int32_t in, std::int32_t k, std::int32_t stride, bool same) {
    return same ? (in + stride - 1) / stride : (in - k) / stride + 1;
  }

  // A convolution (plain or depthwise) of `t` by `w`, with a bias sometimes.
  Tensor conv(const Tensor& t, int w, const Ints& w_shape, bool depthwise) {
    const bool same = chance(50);
    const std::int32_t stride = chance(70) ? 1 : 2, k = w_shape[1];
    const std::int32_t cout = depthwise ? w_shape[3] : w_shape[0];
    if (!same && (t.shape[1] < k || t.shape[2] < k)) return t;
    std::vector<std::int32_t> in{t.index, w};
    if (chance(50)) in.push_back(bias(cout, t.index, w));
    const Ints shape{1, out_extent(t.shape[1], k, stride, same), out_extent(t.shape[2], k, stride, same), cout};
    const int y = tensor(shape);
    if (depthwise) {
      ts::DepthwiseConv2DOptionsT o;
      o.padding = same ? ts::Padding::SAME : ts::Padding::VALID;
      o.stride_h = o.stride_w = stride;
      o.depth_multiplier = 1;
      o.fused_activation_function = activation();
      b.op(BuiltinOperator::DEPTHWISE_CONV_2D, in, {y}, o);
    } else {
      ts::Conv2DOptionsT o;
      o.padding = same ? ts::Padding::SAME : ts::Padding::VALID;
      o.stride_h = o.stride_w = stride;
      o.fused_activation_function = activation();
      b.op(BuiltinOperator::CONV_2D, in, {y}, o);
    }
    return {y, shape};
  }

  // A pad (zeros on height and width, or a channel pad, or a fill) in front of a conv.
  Tensor pad_conv(const Tensor& t) {
    std::vector<std::int32_t> pads{0, 0, pick(0, 2), pick(0, 2), pick(0, 2), pick(0, 2), 0, 0};
    if (chance(10)) pads[7] = 1;
    if (chance(5)) pads[0] = 1;
    const int amounts = b.constant<std::int32_t>(fresh("pads"), {4, 2}, pads);
    Ints ps = t.shape;
    for (std::size_t i = 0; i < 4; ++i) ps[i] += pads[2 * i] + pads[2 * i + 1];
    const int p = tensor(ps, t.index);
    if (chance(20)) {
      const int fill = quantised ? b.constant<std::int8_t>(fresh("fill"), {}, {static_cast<std::int8_t>(chance(50) ? grids.at(t.index).zero : 5)},
                                                         Quant::per_tensor(grids.at(t.index).scale, grids.at(t.index).zero))
                                 : b.constant<float>(fresh("fill"), {}, {0.5f});
      b.op(BuiltinOperator::PADV2, {t.index, amounts, fill}, {p});
    } else {
      b.op(BuiltinOperator::PAD, {t.index, amounts}, {p});
    }
    maybe_output(p);
    if (chance(10)) output(binary({p, ps}, false).index);
    const Tensor padded{p, ps};
    const bool depthwise = chance(30);
    const std::int32_t k = chance(50) ? 1 : 3;
    const Ints w_shape = depthwise ? Ints{1, k, k, ps[3]} : Ints{pick(1, 4), k, k, ps[3]};
    return conv(padded, filter(w_shape, depthwise ? 3 : 0), w_shape, depthwise);
  }

  // ADD, SUB or MUL with a fused activation; the other operand a constant that broadcasts,
  // one of the same shape, or `t` itself.
  Tensor binary(const Tensor& t, bool fused = true) {
    int other = t.index;
    const int form = pick(0, 3);
    if (form == 0) other = floats({t.shape[3]});
    if (form == 1) other = floats({1, 1, 1, t.shape[3]});
    if (form == 2) other = floats(t.shape);
    const int y = tensor(t.shape);
    const auto act = fused ? activation() : ts::ActivationFunctionType::NONE;
    switch (pick(0, 2)) {
      case 0: {
        ts::AddOptionsT o;
        o.fused_activation_function = act;
        b.op(BuiltinOperator::ADD, {t.index, other}, {y}, o);
        break;
      }
      case 1: {
        ts::SubOptionsT o;
        o.fused_activation_function = act;
        b.op(BuiltinOperator::SUB, {other, t.index}, {y}, o);
        break;
      }
      default: {
        ts::MulOptionsT o;
        o.fused_activation_function = act;
        b.op(BuiltinOperator::MUL, {t.index, other}, {y}, o);
        break;
      }
    }
    return {y, t.shape};
  }

  // A filter read by a conv and by an ADD (of a model input of its shape), or by two
  // convolutions (a plain one of one output channel and a depthwise one).
  Tensor shared_filter(const Tensor& t) {
    const std::int32_t c = t.shape[3];
    if (chance(50)) {
      const Ints w_shape{pick(1, 4), 1, 1, c};
      const int w = filter(w_shape, 0, true);
      const Tensor y = conv(t, w, w_shape, false);
      const int z = input(w_shape);
      const int s = tensor(w_shape);
      ts::AddOptionsT o;
      b.op(BuiltinOperator::ADD, {chance(50) ? z : w, chance(50) ? w : z}, {s}, o);
      output(s);
      if (chance(20)) output(w);
      return y;
    }
    const Ints w_shape{1, 1, 1, c};
    const int w = filter(w_shape, 3, true);
    output(conv(t, w, w_shape, false).index);
    return conv(t, w, {1, 1, 1, c}, true);
  }

  // A max or average pool with a fused activation.
  Tensor pool(const Tensor& t) {
    const std::int32_t k = 2, stride = chance(50) ? 1 : 2;
    if (t.shape[1] < k || t.shape[2] < k) return t;
    const Ints shape{1, out_extent(t.shape[1], k, stride, false), out_extent(t.shape[2], k, stride, false), t.shape[3]};
    const int y = tensor(shape, t.index);
    ts::Pool2DOptionsT o;
    o.padding = ts::Padding::VALID;
    o.stride_h = o.stride_w = stride;
    o.filter_height = o.filter_width = k;
    o.fused_activation_function = activation();
    b.op(chance(50) ? BuiltinOperator::MAX_POOL_2D : BuiltinOperator::AVERAGE_POOL_2D, {t.index}, {y}, o);
    return {y, shape};
  }

  ModelBytes model() {
    Tensor t{0, {1, pick(2, 6), pick(2, 6), pick(1, 4)}};
    t.index = input(t.shape);
    const int blocks = pick(1, 3);
    for (int i = 0; i < blocks; ++i) {
      switch (pick(0, 3)) {
        case 0: t = pad_conv(t); break;
        case 1: t = binary(t); break;
        case 2: t = shared_filter(t); break;
        default: t = pool(t); break;
      }
      maybe_output(t.index);
    }
    output(t.index);
    return b.finish();
  }
};



// `values` moved to the nearest value of `grid` (int8, ties to even).
NdArray on_grid(const NdArray& values, const Grid& grid) {
  std::vector<double> v = values.to_doubles();
  for (auto& x : v) {
    const double q = std::clamp(std::nearbyint(x / grid.scale) + static_cast<double>(grid.zero), -128.0, 127.0);
    x = (q - static_cast<double>(grid.zero)) * grid.scale;
  }
  return NdArray::from_doubles(dtypes::float64, v, values.shape());
}

std::vector<NdArray> output_values(TFLiteImporter& reader, const std::map<std::string, NdArray>& inputs,
                                   bool filters_laid_out) {
  GraphValues eval(reader.nxgraph);
  GraphValues::Reading reading;
  reading.filters = filters_laid_out ? GraphValues::Reading::Filters::laid_out : GraphValues::Reading::Filters::tflite;
  reading.fused_activations = true;
  reading.quantised = true;
  eval.read_as(reading);
  eval.feed(inputs);
  std::vector<NdArray> out;
  for (const auto& name : reader.output_names) out.push_back(astype(eval.value(name), dtypes::float64));
  return out;
}


TEST(DifferentialTFLiteCleanups, EveryStepKeepsTheModelOutputs) {
  const std::uint64_t rounds = testsupport::env_number("KQ_DIFF_ROUNDS", 500);
  const std::uint64_t first = testsupport::env_number("KQ_DIFF_SEED", 1);
  std::cout << "DifferentialTFLiteCleanups: seeds " << first << " to " << first + rounds - 1
            << " (KQ_DIFF_SEED, KQ_DIFF_ROUNDS)" << std::endl;
  testsupport::StepTally tally;
  for (std::uint64_t seed = first; seed < first + rounds; ++seed) {
    Generator gen(seed);
    const ModelBytes bytes = gen.model();
    std::map<std::string, NdArray> inputs;
    SeededValues values(seed * 7919 + 1);
    for (const auto& [name, shape] : gen.inputs) {
      inputs[name] = values.array(Shape(shape.begin(), shape.end()), -2, 2);
      if (const auto grid = gen.input_grids.find(name); grid != gen.input_grids.end()) {
        inputs[name] = on_grid(inputs[name], grid->second);
      }
    }

    ConsoleCapture quiet;
    TFLiteImporter reader(bytes);
    try {
      reader.generate_import_graph();
      reader.import_inputs();
      reader.import_constants();
      reader.import_operations();
      reader.refuse_unsupported_outputs();
    } catch (const std::exception& e) {
      if (!testsupport::is_listed_refusal(e, {"TFLite"})) {
        ADD_FAILURE() << testsupport::refusal_failure(e, seed, "the importers");
        continue;
      }
      ++tally.refused["the importers"];
      continue;
    }
    std::vector<NdArray> before;
    try {
      before = output_values(reader, inputs, false);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "seed " << seed << ": the imported graph does not evaluate: " << e.what() << "\n"
                    << testsupport::graph_text(reader.nxgraph, reader.output_names);
      continue;
    }
    // The filters are in the graph's layout once clean_filters has run.
    testsupport::check_steps<TFLiteImporter>(
        reader, steps(), seed, std::move(before),
        [&](std::size_t done) {
          bool laid_out = false;
          for (std::size_t i = 0; i < done; ++i) laid_out = laid_out || std::string_view(steps()[i].name) == "clean_filters";
          return output_values(reader, inputs, laid_out);
        },
        tally, {"TFLite"});
  }
  tally.report("DifferentialTFLiteCleanups");
  testsupport::expect_each_rewrite_fired(steps(), tally);
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
