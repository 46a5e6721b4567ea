// The TFLite reader's clean-up steps checked against the graphs they replace, by the numbers:
// seeded random small models (a pad in front of a conv or depthwise conv, element-wise
// operators and pools with fused activations, a filter also read by an element-wise operator
// or by a second convolution, broadcast operands, tensors that are also model outputs, some
// quantised) go through the importers, then through the clean-up steps one at a time in the
// order clean_graph() runs them. The model outputs are evaluated before and after each step
// that changed the graph; they must agree. A mismatch names the seed, the step and shows the
// graph on both sides.
//
// Budget: KQ_DIFF_ROUNDS models (a fixed default in CI), seeds from KQ_DIFF_SEED on; both are
// printed. Every step that replaces or merges nodes must fire at least once in the run.
#include <fmt/format.h>

#include <cstdlib>
#include <iostream>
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

struct Generator {
  explicit Generator(std::uint64_t seed) : r(seed) {}
  SeededValues r;
  TFLiteModelBuilder b;
  std::map<std::string, Ints> inputs;
  std::vector<int> outputs;
  int serial = 0;

  std::string fresh(const std::string& stem) { return stem + std::to_string(serial++); }
  bool chance(int percent) { return r.integer(0, 99) < percent; }
  std::int32_t pick(std::int64_t lo, std::int64_t hi) { return static_cast<std::int32_t>(r.integer(lo, hi)); }

  int floats(const Ints& shape, float lo = -1, float hi = 1) {
    return b.constant<float>(fresh("c"), shape, r.uniform(static_cast<std::size_t>(count_of(shape)), lo, hi));
  }
  int input(const Ints& shape) {
    const std::string name = fresh("in");
    inputs[name] = shape;
    return b.input(name, TensorType::FLOAT32, shape);
  }
  int tensor(const Ints& shape) { return b.tensor(fresh("t"), TensorType::FLOAT32, shape); }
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
    if (chance(50)) in.push_back(floats({cout}));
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
    const int p = tensor(ps);
    if (chance(20)) {
      b.op(BuiltinOperator::PADV2, {t.index, amounts, b.constant<float>(fresh("fill"), {}, {0.5f})}, {p});
    } else {
      b.op(BuiltinOperator::PAD, {t.index, amounts}, {p});
    }
    maybe_output(p);
    if (chance(10)) output(binary({p, ps}, false).index);
    const Tensor padded{p, ps};
    const bool depthwise = chance(30);
    const std::int32_t k = chance(50) ? 1 : 3;
    const Ints w_shape = depthwise ? Ints{1, k, k, ps[3]} : Ints{pick(1, 4), k, k, ps[3]};
    return conv(padded, floats(w_shape), w_shape, depthwise);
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
      const int w = floats(w_shape);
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
    const int w = floats(w_shape);
    output(conv(t, w, w_shape, false).index);
    return conv(t, w, {1, 1, 1, c}, true);
  }

  // A max or average pool with a fused activation.
  Tensor pool(const Tensor& t) {
    const std::int32_t k = 2, stride = chance(50) ? 1 : 2;
    if (t.shape[1] < k || t.shape[2] < k) return t;
    const Ints shape{1, out_extent(t.shape[1], k, stride, false), out_extent(t.shape[2], k, stride, false), t.shape[3]};
    const int y = tensor(shape);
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
    for (const auto& [name, shape] : gen.inputs) inputs[name] = values.array(Shape(shape.begin(), shape.end()), -2, 2);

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
