// The TFLite form of a network: NHWC as TFLite models are, QDQ as QUANTIZE and DEQUANTIZE.
//
// - Every 4-D tensor of the network (NCHW) is held NHWC; model inputs and outputs of four
//   dimensions are given and compared so. A node that TFLite computes on NHWC tensors with
//   its axes renamed (windows, element-wise, concat, split, slice, mean keeping its axes,
//   softmax, transpose, pad) reads and writes the held tensors; a node whose meaning depends
//   on the element order (reshape, flatten, squeeze, unsqueeze, a mean or pick that drops an
//   axis, a product over the last axis) reads a TRANSPOSE of its operand back to NCHW and
//   its 4-D result is transposed to NHWC after it, as exporters write such models. A Concat
//   of Unsqueezes that stacks tensors along a new axis is a PACK.
// - A QuantizeLinear is a QUANTIZE to a tensor carrying the grid (per channel along the held
//   channel axis), a DequantizeLinear of it a DEQUANTIZE; a DequantizeLinear of int8 or
//   uint8 data is that data as a constant carrying its grid (per channel along the axis
//   that the consumer's layout gives it) read by a DEQUANTIZE, of int32 data (a bias) its
//   real values. Constants of equal type, shape, grid and values are one tensor, as
//   converters write them: a CONV_2D and a TRANSPOSE_CONV whose filters hold the same
//   values in TFLite's layout read one tensor.
// - Windows: SAME or VALID where those give the node's padding, else an explicit PAD (PADV2
//   with the lowest float in front of a MAX_POOL_2D) and VALID. A TRANSPOSE_CONV takes the
//   network's padding where SAME gives it, or at the bottom and right (VALID).
// - An activation whose operand only it reads is fused into the operator in front of it where
//   that operator carries one: a RELU or RELU6 in some networks (seeded), a TANH, RELU_N1_TO_1
//   or SIGN_BIT (a Relu of the Sign of a Neg) most of the time; but where a cut
//   (--subgraph-outputs, --subgraph-inputs) names the operand, which stays a tensor of its own.
//   Otherwise it is an operator of its own (RELU_N1_TO_1 and SIGN have no importer: their
//   refusal is the README's); but a NEG the request keeps without its SIGN throws
//   NotExpressible (the converter writes a negation as a layer of type none).
// - An operator on int8 operands of one scale (each a DequantizeLinear of a QuantizeLinear's
//   result, or an int8 constant beside an element-wise one) whose result one fused activation
//   or none and then a QuantizeLinear to int8 of one scale alone read is most often written as
//   TFLite int8 models hold it: ADD, SUB, MUL, DIV, CONCATENATION, MAX_POOL_2D,
//   AVERAGE_POOL_2D (SAME or unpadded), FULLY_CONNECTED, CONV_2D, DEPTHWISE_CONV_2D or
//   TRANSPOSE_CONV (weights int8 of zero points 0, one scale or one per output channel, along
//   the layout's axis; an int32 bias on the input scale times the weight's) on the stored
//   integers, the activation fused; a conv of one input channel as a DEPTHWISE_CONV_2D of
//   depth multiplier `out`. Where --quant-channel or --quant-tensor is asked, the weighted ones
//   are exactly the convolutions those requantise (as CONV_2D), where each has that form (the
//   reference then requantises them: tflite_holds_requantised_convs), and none otherwise. An
//   int32 bias such an operator reads that the model delivers is that output itself, its stored
//   integers (WrittenModel::stored_outputs; its real values where --output-type is asked);
//   other readers read a DEQUANTIZE of that very tensor.
// - A float model input that one QuantizeLinear of one scale alone reads is, where --input-type
//   asks integers (and, where the input is an output too, --output-type the same type), the
//   model's input of the stored integers, as integer TFLite models take them.
// - A dilated convolution of stride 1 is most often SPACE_TO_BATCH_ND, the conv and
//   BATCH_TO_SPACE_ND, as TFLite exporters write it; now and then left open (the batched
//   result a model output too, or read by a RELU; closed or not), a model the converter must
//   refuse by name (WrittenModel::must_refuse). Where a Slice of the height and width alone
//   (unit steps) is all that reads the conv's result, and that result is no model output and
//   named by no cut, the slice folds into the crops (what the end padding grew by, plus what
//   the slice cuts: crops that may pass the pads), the BATCH_TO_SPACE_ND writes the Slice's
//   result and no slice is written; that form is batched more often, and left open less. A
//   ConvTranspose whose pads are those of a SAME conv from its output back to its input is a
//   SAME TRANSPOSE_CONV.
// - Now and then (seeded), as exporters write them: a nearest Resize by 2 that reads entry
//   i / 2 as the concatenations and reshapes of an upsampling without a resize operator; a
//   Sigmoid between a DequantizeLinear and a QuantizeLinear, each of one scale and both
//   integer tensors of one type, as one LOGISTIC of the stored integers (the DequantizeLinear
//   left out where only such LOGISTICs read it). A Pow of a constant is its values. A
//   reduction over no axes is a MEAN (the input itself, whatever the kind); a Shape a SHAPE
//   of int64 elements. On a stream of their own: PACK, EXPAND_DIMS and SQUEEZE axes now and then
//   counted from the end (negative); a copy of a tensor of rank 0 (an Identity) as a RESHAPE by a
//   shape tensor of shape [0] (with an options table or without) or by new_shape [] alone, a
//   TRANSPOSE by a permutation of shape [0], or a PAD by paddings of shape [0, 2] (a form that
//   must convert: WrittenModel::must_convert). An Expand of a stored int8 or uint8 scalar that
//   DequantizeLinears of one grid read is a FILL of that value on that grid; a Pad of the
//   reflect or edge mode a MIRROR_PAD (the model must be refused). A Pad's fill is a PADV2's
//   third operand, now and then a PAD's (the kernel runs both alike, filling with operand 2 where
//   there is one, else with 0), and a Pad of zeros a PAD, now and then a PADV2 of two operands
//   (WrittenModel::draws). Float64 tensors are FLOAT64 ones (a DOUBLE initializer under its own
//   name, which a refusal of a value beyond float32's range names), a Cast a CAST (of a constant
//   that element-wise nodes read, as each lays it out).
// - What TFLite has no form for here throws NotExpressible (the network is skipped for
//   TFLite): grouped convolutions that are not depthwise, dilated or grouped transposed
//   convolutions, top-left padding of a transposed convolution that SAME does not give,
//   pooling with ceil_mode, an average that leaves out padding SAME does not
//   give, Resize rules without a TFLite flag, a Clip of stored integers, Softmax over
//   several axes. Operators that TFLite has but the converter does not import (LOG,
//   BATCH_MATMUL, REDUCE_MAX, REDUCE_MIN, SUM) are written all the same: their refusal is
//   the README's.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "testsupport/seeded_values.hpp"
#include "testsupport/tflite_model_builder.hpp"
#include "tools/e2e/form_support.hpp"
#include "tools/e2e/onnx_generator.hpp"
#include "tools/e2e/option_draws.hpp"

namespace kestrova_qnf::e2e {

namespace {

namespace fs = std::filesystem;
namespace ts = tflite_schema;
using testsupport::Quant;
using testsupport::TFLiteModelBuilder;
using ts::BuiltinOperator;
using ts::TensorType;

std::vector<std::int32_t> int32s(const Dims& v) { return {v.begin(), v.end()}; }

TensorType tflite_type(ElemType type) {
  switch (type) {
    case ElemType::float32: return TensorType::FLOAT32;
    case ElemType::int8: return TensorType::INT8;
    case ElemType::uint8: return TensorType::UINT8;
    case ElemType::int32: return TensorType::INT32;
    case ElemType::int64: return TensorType::INT64;
    case ElemType::float64: return TensorType::FLOAT64;
  }
  return TensorType::FLOAT32;
}

template <class T>
std::vector<std::uint8_t> bytes_of(const std::vector<double>& values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  for (std::size_t i = 0; i < values.size(); ++i) {
    const T v = static_cast<T>(values[i]);
    std::memcpy(out.data() + i * sizeof(T), &v, sizeof(T));
  }
  return out;
}

std::vector<std::uint8_t> bytes_of(ElemType type, const std::vector<double>& values) {
  switch (type) {
    case ElemType::float32: return bytes_of<float>(values);
    case ElemType::int8: return bytes_of<std::int8_t>(values);
    case ElemType::uint8: return bytes_of<std::uint8_t>(values);
    case ElemType::int32: return bytes_of<std::int32_t>(values);
    case ElemType::int64: return bytes_of<std::int64_t>(values);
    case ElemType::float64: return bytes_of<double>(values);
  }
  return {};
}

// A grid: one scale and zero point, or one per entry of `axis`.
struct Grid {
  std::vector<double> scales, zeros;
  std::optional<std::int64_t> axis;

  Quant quant(std::optional<std::int64_t> held) const {
    std::vector<float> s(scales.begin(), scales.end());
    std::vector<std::int64_t> z;
    for (const double v : zeros) z.push_back(static_cast<std::int64_t>(v));
    if (!axis) return Quant::per_tensor(s.at(0), z.at(0));
    return Quant::per_channel(s, z, static_cast<std::int32_t>(held.value()));
  }
};

// The value of a constant or of a DequantizeLinear of one, with the layout a reader asks.
struct ConstantValue {
  ElemType type = ElemType::float32;
  Dims dims;
  std::vector<double> values;  // stored values (integers on `grid` when there is one)
  std::optional<Grid> grid;
};

// The layout a consumer reads a constant in: left-padded with 1s to `rank` dimensions, then
// permuted by `perm` (none: as it is).
struct Layout {
  std::size_t rank = 0;
  Dims perm;
};

bool fusable(BuiltinOperator op) {
  switch (op) {
    case BuiltinOperator::CONV_2D:
    case BuiltinOperator::DEPTHWISE_CONV_2D:
    case BuiltinOperator::TRANSPOSE_CONV:
    case BuiltinOperator::FULLY_CONNECTED:
    case BuiltinOperator::ADD:
    case BuiltinOperator::SUB:
    case BuiltinOperator::MUL:
    case BuiltinOperator::DIV:
    case BuiltinOperator::AVERAGE_POOL_2D:
    case BuiltinOperator::MAX_POOL_2D:
    case BuiltinOperator::CONCATENATION:
      return true;
    default:
      return false;
  }
}

// Sets the fused activation of an operator's options; false when it has one already.
bool set_fused_activation(ts::BuiltinOptionsUnion& o, ts::ActivationFunctionType f) {
  auto set = [&](auto* options) {
    if (!options || options->fused_activation_function != ts::ActivationFunctionType::NONE) return false;
    options->fused_activation_function = f;
    return true;
  };
  switch (o.type) {
    case ts::BuiltinOptions::Conv2DOptions: return set(o.AsConv2DOptions());
    case ts::BuiltinOptions::DepthwiseConv2DOptions: return set(o.AsDepthwiseConv2DOptions());
    case ts::BuiltinOptions::TransposeConvOptions: return set(o.AsTransposeConvOptions());
    case ts::BuiltinOptions::FullyConnectedOptions: return set(o.AsFullyConnectedOptions());
    case ts::BuiltinOptions::AddOptions: return set(o.AsAddOptions());
    case ts::BuiltinOptions::SubOptions: return set(o.AsSubOptions());
    case ts::BuiltinOptions::MulOptions: return set(o.AsMulOptions());
    case ts::BuiltinOptions::DivOptions: return set(o.AsDivOptions());
    case ts::BuiltinOptions::Pool2DOptions: return set(o.AsPool2DOptions());
    case ts::BuiltinOptions::ConcatenationOptions: return set(o.AsConcatenationOptions());
    default: return false;
  }
}

class Writer {
 public:
  explicit Writer(const Network& net) : net_(net), rng_(net.seed ^ 0x7F11E5EEDull), more_(net.seed ^ 0x3A7E5EEDull) {
    fuse_ = rng_.uniform(0, 1) < 0.6f;
  }

  WrittenModel write(const fs::path& dir) {
    WrittenModel written;
    for (const auto& name : net_.inputs) {
      const Tensor& t = net_.tensor(name);
      if (const Node* q = integer_input_quantizer(name)) {
        // The model takes the stored integers, under the input's name.
        const std::string& stored = q->outputs[0];
        held_[name] = held_[stored] =
            b_.input(name, tflite_type(tensor(stored).type), int32s(nhwc_dims(t.shape)), quant_of(stored, true));
      } else {
        held_[name] = b_.input(name, tflite_type(t.type), int32s(nhwc_dims(t.shape)));
      }
      if (t.shape.size() == 4) written.nhwc_inputs.insert(name);
    }
    for (const Node& n : net_.nodes) {
      if (integer_logistic_quantizer(n) && node_draws(net_, n.name, 0x7F11E5EEDull).uniform(0, 1) < 0.8f) {
        integer_logistics_.insert(n.name);
      }
    }
    plan_int8_ops();
    for (const Node& n : net_.nodes) {
      rng_ = node_draws(net_, n.name, 0x7F11E5EEDull);
      more_ = node_draws(net_, n.name, 0x3A7E5EEDull);
      if (!subsumed_.count(n.name)) node(n);
    }
    for (const auto& name : net_.outputs) {
      b_.output(output_tensor(name));
      if (net_.tensor(name).shape.size() == 4) written.nhwc_outputs.insert(name);
    }
    for (const int t : extra_outputs_) b_.output(t);
    written.stored_outputs = stored_outputs_;
    written.must_refuse = must_refuse_;
    written.must_convert = must_convert_;
    written.draws = draws_;
    written.path = dir / "model.tflite";
    // The constants shared by value under the names their readers give them (stored_tensor).
    for (const auto& [t, name] : constant_names_) b_.tensors()[static_cast<std::size_t>(t)].name = name;
    for (const auto& [real, stored] : dequantized_constants_) {
      if (const auto it = constant_names_.find(stored); it != constant_names_.end()) {
        b_.tensors()[static_cast<std::size_t>(real)].name = it->second + "/dequantized";
      }
    }
    const ModelBytes bytes = b_.finish();
    std::ofstream out(written.path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    if (!out) throw std::runtime_error("cannot write " + written.path.string());
    return written;
  }

 private:
  const Network& net_;
  testsupport::SeededValues rng_;
  // The draws of the forms written on their own stream (negative axes, the forms of a copy of a
  // scalar): rng_'s draws stay as they were.
  testsupport::SeededValues more_;
  bool fuse_ = false;
  TFLiteModelBuilder b_;
  std::map<std::string, int> held_;  // network tensor -> its tensor, 4-D ones NHWC
  std::map<std::string, int> nchw_;  // 4-D network tensor -> a tensor of it in NCHW order
  std::map<std::string, int> constants_;   // type, shape, grid and values -> tensor
  std::map<int, int> dequantized_;         // stored constant -> its DEQUANTIZE
  std::map<int, int> producer_;            // tensor -> the operator that writes it
  // Operators written on stored int8 integers (plan_int8_ops), by name: the integers of the
  // QuantizeLinear that alone reads the result (through the activation fused), and the nodes
  // each stands for (that activation and that QuantizeLinear; a DequantizeLinear of an operand
  // only such operators read is not written either: subsumed_). The int32 biases they read.
  struct Int8Op {
    std::string result;
    ts::ActivationFunctionType activation = ts::ActivationFunctionType::NONE;
    std::vector<std::string> nodes;
    bool one_channel = false;  // a conv of one input channel, held as a depthwise conv
  };
  std::map<std::string, Int8Op> int8_ops_;
  std::set<std::string> int8_biases_;
  std::set<std::string> stored_outputs_;  // WrittenModel::stored_outputs
  std::set<std::string> subsumed_;
  // The tensors made besides the network's, per name they are made from (fresh): each named after
  // the node that makes it, whatever the order of the nodes.
  std::map<std::string, int> made_;
  // A constant several readers share by value (stored_tensor) is named after the hint of its
  // readers that sorts first, and its values; its DEQUANTIZE after it (named when the model is
  // finished, whatever reader came first).
  std::map<int, std::string> constant_names_;  // stored constant -> its name
  std::map<int, int> dequantized_constants_;   // DEQUANTIZE of a shared constant -> the constant
  // Outputs the network does not have (a form the converter must refuse: must_refuse_ says
  // which).
  std::vector<int> extra_outputs_;
  std::string must_refuse_;
  std::map<std::string, std::string> must_convert_;  // WrittenModel::must_convert
  std::set<std::string> draws_;                      // WrittenModel::draws
  // Sigmoids written as one LOGISTIC of stored integers (integer_logistic_quantizer).
  std::set<std::string> integer_logistics_;

  const Tensor& tensor(const std::string& name) const { return net_.tensor(name); }
  std::size_t rank(const std::string& name) const { return tensor(name).shape.size(); }

  template <class Options>
  int op(BuiltinOperator code, std::vector<std::int32_t> inputs, std::vector<std::int32_t> outputs, Options o) {
    const int k = b_.op(code, std::move(inputs), outputs, std::move(o));
    for (const int t : outputs) producer_[t] = k;
    return k;
  }
  int op(BuiltinOperator code, std::vector<std::int32_t> inputs, std::vector<std::int32_t> outputs) {
    const int k = b_.op(code, std::move(inputs), outputs);
    for (const int t : outputs) producer_[t] = k;
    return k;
  }

  // A name made from `base` (a network tensor's name and a word): counted per base, so that the
  // nodes that make tensors of their own name them alike in any order.
  std::string fresh(const std::string& base) { return fmt::format("{}/{}", base, made_[base]++); }

  // ---- constants ----

  const Node* producer(const std::string& name) const {
    for (const Node& n : net_.nodes) {
      if (std::find(n.outputs.begin(), n.outputs.end(), name) != n.outputs.end()) return &n;
    }
    return nullptr;
  }

  // The grid of a QuantizeLinear or DequantizeLinear node.
  Grid grid_of(const Node& n) const {
    Grid g;
    g.scales = tensor(n.inputs.at(1)).values;
    g.zeros = n.inputs.size() > 2 && !n.inputs[2].empty() ? tensor(n.inputs[2]).values
                                                          : std::vector<double>(g.scales.size(), 0.0);
    if (!tensor(n.inputs.at(1)).shape.empty()) {
      const Attribute* axis = n.attribute("axis");
      g.axis = normalised_axis(axis ? axis->ints.at(0) : 1, rank(n.inputs[0]));
    }
    return g;
  }

  bool constant_valued(const std::string& name) const {
    if (tensor(name).constant) return true;
    const Node* p = producer(name);
    return p && p->op == "DequantizeLinear" && tensor(p->inputs[0]).constant;
  }

  ConstantValue value_of(const std::string& name) const {
    const Tensor& t = tensor(name);
    if (t.constant) return {t.type, t.shape, t.values, std::nullopt};
    // A weight the network computes otherwise (a smaller network of the shrinking may keep
    // a node's weight operand but not the DequantizeLinear of constants that made it).
    if (!constant_valued(name)) throw NotExpressible(fmt::format("'{}': a weight that is no constant", name));
    const Node& dq = *producer(name);
    const Tensor& q = tensor(dq.inputs[0]);
    const Grid g = grid_of(dq);
    if (q.type == ElemType::int8 || q.type == ElemType::uint8) return {q.type, q.shape, q.values, g};
    // An int32 bias: its real values, as a DequantizeLinear computes them in float.
    std::vector<double> real(q.values.size());
    const std::int64_t inner = g.axis ? element_count(Dims(q.shape.begin() + *g.axis + 1, q.shape.end())) : 1;
    for (std::size_t i = 0; i < real.size(); ++i) {
      const std::size_t c = g.axis ? (i / static_cast<std::size_t>(inner)) % g.scales.size() : 0;
      const float diff = static_cast<float>(q.values[i] - g.zeros[c]);
      real[i] = static_cast<double>(diff * static_cast<float>(g.scales[c]));
    }
    return {ElemType::float32, q.shape, real, std::nullopt};
  }

  // The tensor holding `v` as stored (one per type, shape, grid and values), named after the hint
  // (the hint itself where `exact`).
  int stored_tensor(const ConstantValue& v, const std::string& name_hint, bool exact = false) {
    std::string key = fmt::format("{}|{}|", static_cast<int>(v.type), v.dims);
    if (v.grid) key += fmt::format("{}|{}|{}|", v.grid->scales, v.grid->zeros, v.grid->axis.value_or(-1));
    key += fmt::format("{}", v.values);
    if (exact) key = name_hint + "|" + key;
    // (Named after the first hint in the order of names and the values: the same name whichever
    // reader comes first.)
    const std::string name =
        exact ? name_hint : fmt::format("{}/{:08x}", name_hint, testsupport::text_hash(key) & 0xFFFFFFFFu);
    if (const auto it = constants_.find(key); it != constants_.end()) {
      if (!exact && name < constant_names_.at(it->second)) constant_names_[it->second] = name;
      return it->second;
    }
    const std::optional<Quant> quant = v.grid ? std::optional<Quant>(v.grid->quant(v.grid->axis)) : std::nullopt;
    const int t = b_.constant_bytes(name, tflite_type(v.type), int32s(v.dims), bytes_of(v.type, v.values), quant);
    constants_[key] = t;
    if (!exact) constant_names_[t] = name;
    return t;
  }

  // A tensor holding the real values of `v`: a grid makes it a DEQUANTIZE (one per stored
  // tensor) of the stored integers.
  int constant_tensor(const ConstantValue& v, const std::string& name_hint) {
    // (A FLOAT64 constant under the network's name of it: the refusal of a value beyond float32's
    // range names the tensor.)
    const int stored = stored_tensor(v, name_hint, v.type == ElemType::float64);
    if (!v.grid) return stored;
    if (const auto it = dequantized_.find(stored); it != dequantized_.end()) return it->second;
    const int real = b_.tensor(*b_.tensors()[static_cast<std::size_t>(stored)].name + "/dequantized",
                               TensorType::FLOAT32, int32s(v.dims));
    op(BuiltinOperator::DEQUANTIZE, {stored}, {real}, ts::DequantizeOptionsT());
    dequantized_[stored] = real;
    dequantized_constants_[real] = stored;
    return real;
  }

  // The value of a constant or a DequantizeLinear of one as a reader lays it out.
  ConstantValue laid_out(const std::string& name, const Layout& layout) const {
    ConstantValue v = value_of(name);
    if (layout.rank > v.dims.size()) {
      const std::size_t added = layout.rank - v.dims.size();
      v.dims.insert(v.dims.begin(), added, 1);
      if (v.grid && v.grid->axis) *v.grid->axis += static_cast<std::int64_t>(added);
    }
    if (!layout.perm.empty()) {
      v.values = transposed(v.values, v.dims, layout.perm);
      v.dims = permuted(v.dims, layout.perm);
      if (v.grid && v.grid->axis) {
        const auto at = std::find(layout.perm.begin(), layout.perm.end(), *v.grid->axis);
        v.grid->axis = at - layout.perm.begin();
      }
    }
    return v;
  }

  int constant_operand(const std::string& name, const Layout& layout) {
    return constant_tensor(laid_out(name, layout), name);
  }
  // A constant in the layout the format holds a tensor of its rank in.
  Layout held_layout(const std::string& name) const {
    return rank(name) == 4 ? Layout{4, kToNhwc} : Layout{};
  }

  int float_constant(const std::string& hint, const Dims& dims, const std::vector<double>& values) {
    return constant_tensor({ElemType::float32, dims, values, std::nullopt}, hint);
  }
  int int32_constant(const std::string& hint, const Dims& dims, const Dims& values) {
    return constant_tensor({ElemType::int32, dims, std::vector<double>(values.begin(), values.end()), std::nullopt},
                           hint);
  }

  // ---- computed tensors ----

  std::optional<Quant> quant_of(const std::string& name, bool held_order) const {
    const Node* p = producer(name);
    if (p && p->op == "Expand") {
      if (const auto g = fill_grid(*p)) return g->quant(std::nullopt);
    }
    if (!p || p->op != "QuantizeLinear") return std::nullopt;
    const Grid g = grid_of(*p);
    std::optional<std::int64_t> axis = g.axis;
    if (axis && held_order) axis = held_axis(*axis, rank(name));
    return g.quant(axis);
  }

  // The tensor of a network tensor as the format holds it.
  int held(const std::string& name) {
    if (const auto it = held_.find(name); it != held_.end()) return it->second;
    if (int8_biases_.count(name)) return dequantized_bias(name);
    if (constant_valued(name)) return constant_operand(name, held_layout(name));
    throw std::logic_error("tflite form: no tensor '" + name + "' yet");
  }

  // The tensor of a model output: a constant the network delivers is a tensor of its own,
  // under its name (readers share constants by value, under names of their own).
  int output_tensor(const std::string& name) {
    // An int32 bias an int8 operator reads is that model's output itself, as stored (but where
    // --output-type asks the outputs in another type: its real values then).
    if (int8_biases_.count(name) && !option_value(net_.options, "--output-type")) {
      stored_outputs_.insert(name);
      return stored_bias(name);
    }
    if (!tensor(name).constant) return held(name);
    if (const auto it = held_.find(name); it != held_.end()) return it->second;
    const ConstantValue v = laid_out(name, held_layout(name));
    return held_[name] = b_.constant_bytes(name, tflite_type(v.type), int32s(v.dims), bytes_of(v.type, v.values));
  }

  // A 4-D network tensor in the network's own (NCHW) element order.
  int nchw(const std::string& name) {
    if (rank(name) != 4) return held(name);
    if (constant_valued(name)) return constant_operand(name, {});
    if (const auto it = nchw_.find(name); it != nchw_.end()) return it->second;
    const Tensor& t = tensor(name);
    const int copy = b_.tensor(name + "/nchw", tflite_type(t.type), int32s(t.shape), quant_of(name, false));
    op(BuiltinOperator::TRANSPOSE, {held(name), int32_constant("perm", {4}, kToNchw)}, {copy},
       ts::TransposeOptionsT());
    nchw_[name] = copy;
    return copy;
  }

  // The tensor a node writes a network tensor to, held.
  int result(const std::string& name) {
    const Tensor& t = tensor(name);
    const int r = b_.tensor(name, tflite_type(t.type), int32s(nhwc_dims(t.shape)), quant_of(name, true));
    held_[name] = r;
    return r;
  }

  // A node that computes `name` in the network's element order writes the returned tensor;
  // finish_nchw then gives a 4-D one its held form.
  int result_nchw(const std::string& name) {
    if (rank(name) != 4) return result(name);
    const Tensor& t = tensor(name);
    const int r = b_.tensor(name + "/nchw", tflite_type(t.type), int32s(t.shape), quant_of(name, false));
    nchw_[name] = r;
    return r;
  }
  // A tensor named by --subgraph-inputs is read through its held form alone: its readers
  // then depend on the cut point, not on what computed it.
  void finish_nchw(const std::string& name) {
    if (rank(name) != 4) return;
    op(BuiltinOperator::TRANSPOSE, {nchw_.at(name), int32_constant("perm", {4}, kToNhwc)}, {result(name)},
       ts::TransposeOptionsT());
    const auto cut = option_names(net_.options, "--subgraph-inputs");
    if (std::find(cut.begin(), cut.end(), name) != cut.end()) nchw_.erase(name);
  }

  ts::CastOptionsT cast_options(const std::string& from, const std::string& to) const {
    ts::CastOptionsT o;
    o.in_data_type = tflite_type(tensor(from).type);
    o.out_data_type = tflite_type(tensor(to).type);
    return o;
  }

  // A Cast of a constant (a float initializer cast to DOUBLE), which exporters write as a CAST of
  // the stored values: written where an element-wise node reads it, of the constant as that node
  // lays it out.
  bool cast_of_a_constant(const std::string& name) const {
    const Node* p = producer(name);
    return p && p->op == "Cast" && constant_valued(p->inputs[0]);
  }
  int cast_constant_operand(const std::string& name, const Layout& layout) {
    const std::string& source = producer(name)->inputs[0];
    const int c = constant_operand(source, layout);
    const int r = b_.tensor(fresh(name), tflite_type(tensor(name).type), int32s(laid_out(source, layout).dims));
    op(BuiltinOperator::CAST, {c}, {r}, cast_options(source, name));
    return r;
  }

  // A binary operand as the node's held result broadcasts it.
  int broadcast_operand(const Node& n, const std::string& name, std::size_t out_rank) {
    if (cast_of_a_constant(name) && !held_.count(name)) {
      const Dims& d = tensor(name).shape;
      return cast_constant_operand(name, out_rank != 4 || element_count(d) == 1 ? Layout{} : Layout{4, kToNhwc});
    }
    if (constant_valued(name)) {
      const Dims& d = tensor(name).shape;
      if (out_rank != 4 || element_count(d) == 1) return constant_operand(name, {});
      return constant_operand(name, {4, kToNhwc});
    }
    if (out_rank == 4 && rank(name) != 4) cannot(n, "a computed operand of fewer dimensions against a 4-D one");
    return held(name);
  }

  // A PAD of the held 4-D operand by `pads` ([top, left, bottom, right]), filled with `value`, for
  // the node that computes `out`.
  int padded(const std::string& x, const Dims& pads, std::optional<float> value, const std::string& out) {
    const Tensor& t = tensor(x);
    Dims shape = nhwc_dims(t.shape);
    shape[1] += pads[0] + pads[2];
    shape[2] += pads[1] + pads[3];
    const int p = b_.tensor(fresh(out + "/padded"), tflite_type(t.type), int32s(shape), quant_of(x, true));
    const int amounts = int32_constant("paddings", {4, 2}, {0, 0, pads[0], pads[2], pads[1], pads[3], 0, 0});
    if (value) {
      op(BuiltinOperator::PADV2, {held(x), amounts, float_constant("pad_value", {}, {*value})}, {p},
         ts::PadV2OptionsT());
    } else {
      op(BuiltinOperator::PAD, {held(x), amounts}, {p}, ts::PadOptionsT());
    }
    return p;
  }

  // ---- the nodes ----

  void node(const Node& n) {
    const std::string& out = n.outputs.front();
    if (const auto it = int8_ops_.find(n.name); it != int8_ops_.end()) return int8_op(n, it->second);
    if (n.op == "DequantizeLinear" && constant_valued(out)) {
      // Read as a constant; a model output gets a DEQUANTIZE of its own under its name (of the
      // very tensor an int8 operator reads, for its int32 bias).
      if (std::find(net_.outputs.begin(), net_.outputs.end(), out) == net_.outputs.end()) return;
      if (int8_biases_.count(out)) {
        // Delivered as stored (output_tensor), or as the real values of that very tensor.
        if (option_value(net_.options, "--output-type")) dequantized_bias(out, result(out));
        return;
      }
      const ConstantValue v = laid_out(out, held_layout(out));
      if (!v.grid) {
        op(BuiltinOperator::ADD, {constant_tensor(v, out), float_constant("zero", {}, {0.0})}, {result(out)},
           ts::AddOptionsT());
        return;
      }
      op(BuiltinOperator::DEQUANTIZE, {stored_tensor(v, out)}, {result(out)}, ts::DequantizeOptionsT());
      return;
    }
    if (integer_logistics_.count(n.name)) return integer_logistic(n);
    // Read by LOGISTICs of stored integers alone: not written.
    if (n.op == "DequantizeLinear" && read_by_integer_logistics_alone(out)) return;
    // Written by a LOGISTIC of stored integers.
    if (n.op == "QuantizeLinear" && held_.count(out)) return;
    if (n.op == "PRelu") {
      const int slopes = constant_operand(n.inputs[1], rank(out) == 4 ? Layout{4, kToNhwc} : Layout{});
      op(BuiltinOperator::PRELU, {held(n.inputs[0]), slopes}, {result(out)});
      return;
    }
    if (n.op == "Conv") return conv(n);
    if (n.op == "ConvTranspose") return conv_transpose(n);
    if (n.op == "MaxPool" || n.op == "AveragePool") return pool(n);
    if (n.op == "GlobalAveragePool") {
      ts::ReducerOptionsT o;
      o.keep_dims = true;
      op(BuiltinOperator::MEAN, {held(n.inputs[0]), int32_constant("axes", {2}, {1, 2})}, {result(out)}, o);
      return;
    }
    if (n.op == "GlobalMaxPool") {
      const Dims& s = tensor(n.inputs[0]).shape;
      ts::Pool2DOptionsT o;
      o.padding = ts::Padding::VALID;
      o.stride_h = o.stride_w = 1;
      o.filter_height = static_cast<std::int32_t>(s[2]);
      o.filter_width = static_cast<std::int32_t>(s[3]);
      op(BuiltinOperator::MAX_POOL_2D, {held(n.inputs[0])}, {result(out)}, o);
      return;
    }
    if (n.op == "BatchNormalization") return batch_norm(n);
    if (n.op == "Resize") return resize(n);
    if (n.op == "Pad") return pad(n);
    if (n.op == "Relu" || n.op == "Clip" || n.op == "Tanh" || n.op == "Neg" || n.op == "Sign") return activation(n);
    if (n.op == "Shape") {
      ts::ShapeOptionsT o;
      o.out_type = TensorType::INT64;
      op(BuiltinOperator::SHAPE, {nchw(n.inputs[0])}, {result(out)}, o);
      return;
    }
    const std::map<std::string, BuiltinOperator> unary{{"Sigmoid", BuiltinOperator::LOGISTIC},
                                                      {"Tanh", BuiltinOperator::TANH},
                                                      {"Exp", BuiltinOperator::EXP},
                                                      {"Log", BuiltinOperator::LOG}};
    if (const auto u = unary.find(n.op); u != unary.end()) {
      if (u->second == BuiltinOperator::EXP) {
        op(u->second, {held(n.inputs[0])}, {result(out)}, ts::ExpOptionsT());
      } else {
        op(u->second, {held(n.inputs[0])}, {result(out)});
      }
      return;
    }
    if (n.op == "LeakyRelu") {
      ts::LeakyReluOptionsT o;
      o.alpha = n.attribute("alpha")->reals.at(0);
      op(BuiltinOperator::LEAKY_RELU, {held(n.inputs[0])}, {result(out)}, o);
      return;
    }
    if (n.op == "Identity") {
      if (tensor(out).shape.empty()) return scalar_copy(n);
      ts::ReshapeOptionsT o;
      o.new_shape = int32s(nhwc_dims(tensor(out).shape));
      op(BuiltinOperator::RESHAPE, {held(n.inputs[0])}, {result(out)}, o);
      return;
    }
    if (n.op == "Add" || n.op == "Sub" || n.op == "Mul" || n.op == "Div") return binary(n);
    if (n.op == "Cast") {
      // (A Cast of a constant that element-wise nodes alone read is written where each reads it.)
      const auto readers = net_.readers(out);
      if (cast_of_a_constant(out) && !readers.empty() && !is_output(out) &&
          std::all_of(readers.begin(), readers.end(), [](const Node* r) {
            return r->op == "Add" || r->op == "Sub" || r->op == "Mul" || r->op == "Div";
          })) {
        return;
      }
      op(BuiltinOperator::CAST, {held(n.inputs[0])}, {result(out)}, cast_options(n.inputs[0], out));
      return;
    }
    if (n.op == "Pow") return power(n);
    if (n.op == "Softmax") return softmax(n);
    if (n.op == "ReduceMean" || n.op == "ReduceMax" || n.op == "ReduceMin" || n.op == "ReduceSum") return reduce(n);
    if (n.op == "Gemm") return gemm(n);
    if (n.op == "MatMul") return matmul(n);
    if (n.op == "Reshape" || n.op == "Flatten" || n.op == "Squeeze" || n.op == "Unsqueeze") return reshape(n);
    if (n.op == "Transpose") {
      const Dims perm = held_perm(n.attribute("perm")->ints);
      op(BuiltinOperator::TRANSPOSE,
         {held(n.inputs[0]), int32_constant("perm", {static_cast<std::int64_t>(perm.size())}, perm)}, {result(out)},
         ts::TransposeOptionsT());
      return;
    }
    if (stacked_unsqueeze(net_, n)) return;  // its Concat is a PACK
    if (const auto stacked = stacked_operands(net_, n)) {
      std::vector<std::int32_t> parts;
      for (const auto& i : *stacked) parts.push_back(nchw(i));
      ts::PackOptionsT o;
      o.values_count = static_cast<std::int32_t>(parts.size());
      o.axis = static_cast<std::int32_t>(written_axis(normalised_axis(n.attribute("axis")->ints.at(0), rank(out)), rank(out)));
      op(BuiltinOperator::PACK, parts, {result_nchw(out)}, o);
      finish_nchw(out);
      return;
    }
    if (n.op == "Concat") {
      std::vector<std::int32_t> parts;
      for (const auto& i : n.inputs) parts.push_back(held(i));
      ts::ConcatenationOptionsT o;
      o.axis = static_cast<std::int32_t>(held_axis(n.attribute("axis")->ints.at(0), rank(out)));
      op(BuiltinOperator::CONCATENATION, parts, {result(out)}, o);
      return;
    }
    if (n.op == "Split") return split(n);
    if (n.op == "Slice") return slice(n);
    if (n.op == "Gather") return gather(n);
    if (n.op == "Expand") return expand(n);
    if (n.op == "QuantizeLinear") {
      op(BuiltinOperator::QUANTIZE, {held(n.inputs[0])}, {result(out)}, ts::QuantizeOptionsT());
      return;
    }
    if (n.op == "DequantizeLinear") {
      const Node* q = producer(n.inputs[0]);
      if (q && q->op == "Expand" && fill_grid(*q)) {
        op(BuiltinOperator::DEQUANTIZE, {held(n.inputs[0])}, {result(out)}, ts::DequantizeOptionsT());
        return;
      }
      if (!q || q->op != "QuantizeLinear") cannot(n, "a DequantizeLinear of stored integers another node computes");
      if (grid_of(*q).scales != grid_of(n).scales || grid_of(*q).zeros != grid_of(n).zeros) {
        cannot(n, "a DequantizeLinear on another grid than its QuantizeLinear's");
      }
      op(BuiltinOperator::DEQUANTIZE, {held(n.inputs[0])}, {result(out)}, ts::DequantizeOptionsT());
      return;
    }
    cannot(n, "no TFLite operator of this kind here");
  }

  // The QuantizeLinear that alone reads a Sigmoid of a DequantizeLinear of a QuantizeLinear's
  // integers, where both grids have one scale, both integer tensors one type, and neither
  // float tensor between is a model output or named by a cut: TFLite holds that as one
  // LOGISTIC from the stored integers to the stored integers, as integer models hold it.
  const Node* integer_logistic_quantizer(const Node& n) const {
    if (n.op != "Sigmoid") return nullptr;
    const Node* dq = producer(n.inputs[0]);
    const Node* q = dq && dq->op == "DequantizeLinear" ? producer(dq->inputs[0]) : nullptr;
    const auto readers = net_.readers(n.outputs[0]);
    if (!q || q->op != "QuantizeLinear" || readers.size() != 1 || readers[0]->op != "QuantizeLinear") return nullptr;
    const Node& quantizer = *readers[0];
    if (grid_of(*dq).axis || grid_of(quantizer).axis || tensor(q->outputs[0]).type != tensor(quantizer.outputs[0]).type) {
      return nullptr;
    }
    for (const std::string& t : {n.inputs[0], n.outputs[0]}) {
      if (std::find(net_.outputs.begin(), net_.outputs.end(), t) != net_.outputs.end() || named_by_cut(net_, t)) {
        return nullptr;
      }
    }
    return &quantizer;
  }

  // The QuantizeLinear of one scale that alone reads a float model input, where the request asks
  // the inputs in integers (--input-type int8 or uint8) and no cut, and (where the
  // input is a model output too) --output-type asks that type of the outputs: the model then
  // takes the stored integers, as integer TFLite models do (and the converter delivers such an
  // output by the input itself).
  const Node* integer_input_quantizer(const std::string& name) const {
    const auto type = option_value(net_.options, "--input-type");
    if (type != std::optional<std::string>("int8") && type != std::optional<std::string>("uint8")) return nullptr;
    if (is_output(name) && option_value(net_.options, "--output-type") != type) return nullptr;
    // (A cut may leave the QuantizeLinear out of the request: the input then takes another grid.)
    if (option_value(net_.options, "--subgraph-inputs") || option_value(net_.options, "--subgraph-outputs")) {
      return nullptr;
    }
    const auto readers = net_.readers(name);
    if (readers.size() != 1 || readers[0]->op != "QuantizeLinear" || grid_of(*readers[0]).axis) return nullptr;
    const std::string& stored = readers[0]->outputs[0];
    if (is_output(stored) || named_by_cut(net_, stored)) return nullptr;
    return readers[0];
  }

  void integer_logistic(const Node& n) {
    const std::string& integers = producer(n.inputs[0])->inputs[0];
    op(BuiltinOperator::LOGISTIC, {held(integers)}, {result(integer_logistic_quantizer(n)->outputs[0])});
  }

  bool read_by_integer_logistics_alone(const std::string& name) const {
    const auto readers = net_.readers(name);
    return !readers.empty() && std::find(net_.outputs.begin(), net_.outputs.end(), name) == net_.outputs.end() &&
           !named_by_cut(net_, name) &&
           std::all_of(readers.begin(), readers.end(), [&](const Node* r) { return integer_logistics_.count(r->name) > 0; });
  }

  // ---- operators on stored int8 integers, fused activations ----

  bool same_grid(const Node& a, const Node& b) const {
    const Grid ga = grid_of(a), gb = grid_of(b);
    return ga.scales == gb.scales && ga.zeros == gb.zeros && ga.axis == gb.axis;
  }

  bool is_output(const std::string& name) const {
    return std::find(net_.outputs.begin(), net_.outputs.end(), name) != net_.outputs.end();
  }

  // The one node that reads `name`, where nothing else does and `name` is no model output and
  // named by no cut (a tensor an operator may leave inside itself), or none.
  const Node* sole_reader(const std::string& name) const {
    const auto readers = net_.readers(name);
    if (readers.size() != 1 || is_output(name) || named_by_cut(net_, name)) return nullptr;
    return readers[0];
  }

  // An activation that the operator in front of it may carry fused: its code and the nodes it
  // spans (the sign bit: Neg, Sign, Relu), or nothing.
  struct FusedActivation {
    ts::ActivationFunctionType code = ts::ActivationFunctionType::NONE;
    std::vector<const Node*> nodes;
  };
  std::optional<FusedActivation> fusable_activation(const Node& n) const {
    using A = ts::ActivationFunctionType;
    if (n.op == "Relu") return FusedActivation{A::RELU, {&n}};
    if (n.op == "Tanh") return FusedActivation{A::TANH, {&n}};
    if (n.op == "Clip") {
      if (tensor(n.inputs[0]).type != ElemType::float32) return std::nullopt;
      const auto bound = [&](std::size_t i) {
        return i < n.inputs.size() && !n.inputs[i].empty() && tensor(n.inputs[i]).constant
                   ? std::optional<double>(tensor(n.inputs[i]).values.at(0))
                   : std::nullopt;
      };
      if (bound(1) == 0.0 && bound(2) == 6.0) return FusedActivation{A::RELU6, {&n}};
      if (bound(1) == -1.0 && bound(2) == 1.0) return FusedActivation{A::RELU_N1_TO_1, {&n}};
      return std::nullopt;
    }
    if (n.op == "Neg") {
      const Node* sign = sole_reader(n.outputs[0]);
      const Node* relu = sign && sign->op == "Sign" ? sole_reader(sign->outputs[0]) : nullptr;
      if (relu && relu->op == "Relu") return FusedActivation{A::SIGN_BIT, {&n, sign, relu}};
    }
    return std::nullopt;
  }

  // The stored int8 integers of one scale that a DequantizeLinear of a QuantizeLinear's result
  // reads on that QuantizeLinear's grid (neither named by a cut), or nothing.
  std::optional<std::string> stored_int8(const std::string& name) const {
    const Node* dq = producer(name);
    const Node* q = dq && dq->op == "DequantizeLinear" ? producer(dq->inputs[0]) : nullptr;
    if (!q || q->op != "QuantizeLinear" || tensor(q->outputs[0]).type != ElemType::int8 || !same_grid(*q, *dq) ||
        grid_of(*q).axis || named_by_cut(net_, q->outputs[0]) || named_by_cut(net_, name)) {
      return std::nullopt;
    }
    return q->outputs[0];
  }

  // The DequantizeLinear of an int8 constant (its grid), or nothing.
  std::optional<Grid> int8_constant_grid(const std::string& name) const {
    const Node* dq = producer(name);
    if (!dq || dq->op != "DequantizeLinear" || !tensor(dq->inputs[0]).constant ||
        tensor(dq->inputs[0]).type != ElemType::int8) {
      return std::nullopt;
    }
    return grid_of(*dq);
  }

  // An int8 weight as TFLite int8 models hold one: zero points 0, one scale or one per entry of
  // the axis `axis` (the output channels).
  std::optional<Grid> int8_weight(const std::string& name, std::int64_t axis) const {
    const auto g = int8_constant_grid(name);
    if (!g || std::any_of(g->zeros.begin(), g->zeros.end(), [](double z) { return z != 0; }) || (g->axis && *g->axis != axis)) {
      return std::nullopt;
    }
    return g;
  }

  // Whether operand `at` of `n` is no bias, or an int32 bias of `outputs` entries on the input
  // scale times the weight's, zero points 0.
  bool int32_bias_fits(const Node& n, std::size_t at, double input_scale, const Grid& gw, std::int64_t outputs) const {
    if (n.inputs.size() <= at || n.inputs[at].empty()) return true;
    const Node* dqb = producer(n.inputs[at]);
    if (!dqb || dqb->op != "DequantizeLinear" || !tensor(dqb->inputs[0]).constant ||
        tensor(dqb->inputs[0]).type != ElemType::int32 ||
        static_cast<std::int64_t>(tensor(dqb->inputs[0]).values.size()) != outputs) {
      return false;
    }
    const Grid gb = grid_of(*dqb);
    if (gb.scales.size() != gw.scales.size()) return false;
    for (std::size_t c = 0; c < gb.scales.size(); ++c) {
      if (gb.zeros[c] != 0 || static_cast<float>(gb.scales[c]) != static_cast<float>(input_scale * gw.scales[c])) {
        return false;
      }
    }
    return true;
  }

  std::optional<Int8Op> quantised_result(const std::string& y) const {
    Int8Op r;
    const Node* next = sole_reader(y);
    if (!next) return std::nullopt;
    if (next->op != "QuantizeLinear") {
      const auto fused = fusable_activation(*next);
      if (!fused) return std::nullopt;
      r.activation = fused->code;
      for (const Node* a : fused->nodes) r.nodes.push_back(a->name);
      next = sole_reader(fused->nodes.back()->outputs[0]);
      if (!next || next->op != "QuantizeLinear") return std::nullopt;
    }
    if (tensor(next->outputs[0]).type != ElemType::int8 || grid_of(*next).axis || named_by_cut(net_, next->outputs[0])) {
      return std::nullopt;
    }
    r.nodes.push_back(next->name);
    r.result = next->outputs[0];
    return r;
  }

  // Whether a window's padding is none or TensorFlow's SAME.
  bool same_or_none(const Dims& p, const Dims& in, const Dims& out, const Dims& kernel, const Dims& strides) const {
    if (std::all_of(p.begin(), p.end(), [](std::int64_t v) { return v == 0; })) return true;
    return same_pads({in[2], in[3]}, {out[2], out[3]}, kernel, strides, {1, 1}) == p;
  }

  // The form of an operator on stored int8 integers, as TFLite int8 models hold it, or nothing:
  // an element-wise ADD, SUB, MUL or DIV of int8 operands of its result's shape (or of int8
  // constants), a CONCATENATION, a MAX_POOL_2D or AVERAGE_POOL_2D (SAME or unpadded), a
  // FULLY_CONNECTED, CONV_2D, DEPTHWISE_CONV_2D or TRANSPOSE_CONV (SAME or unpadded; weights
  // int8 of zero points 0, one scale or one per output channel; an int32 bias on the input scale
  // times the weight's, or none); its operands int8 of one scale (stored_int8), its result read
  // alone, through one fused activation or none, by a QuantizeLinear to int8 of one scale.
  std::optional<Int8Op> int8_op_form(const Node& n) const {
    static const std::set<std::string> ops{"Add",         "Sub",  "Mul",  "Div",          "Concat", "MaxPool",
                                           "AveragePool", "Gemm", "Conv", "ConvTranspose"};
    if (!ops.count(n.op) || n.outputs.size() != 1 || stacked_operands(net_, n)) return std::nullopt;
    auto form = quantised_result(n.outputs[0]);
    if (!form) return std::nullopt;
    const Dims& y = tensor(n.outputs[0]).shape;
    const auto input = stored_int8(n.inputs[0]);
    const double input_scale = input ? grid_of(*producer(n.inputs[0])).scales.at(0) : 0;
    if (n.op == "Add" || n.op == "Sub" || n.op == "Mul" || n.op == "Div") {
      bool computed = false;
      for (const auto& i : n.inputs) {
        if (stored_int8(i) && tensor(i).shape == y) {
          computed = true;
        } else {
          const auto g = int8_constant_grid(i);
          if (!g || g->axis) return std::nullopt;
        }
      }
      if (!computed) return std::nullopt;
      return form;
    }
    if (n.op == "Concat") {
      for (const auto& i : n.inputs) {
        if (!stored_int8(i)) return std::nullopt;
      }
      return form;
    }
    if (!input) return std::nullopt;
    const Dims& x = tensor(n.inputs[0]).shape;
    if (n.op == "MaxPool" || n.op == "AveragePool") {
      if (int_attr(n, "ceil_mode", 0) != 0) return std::nullopt;
      const Dims p = window_pads(n, tensor(n.inputs[0]), tensor(n.outputs[0]));
      const bool padded = std::any_of(p.begin(), p.end(), [](std::int64_t v) { return v != 0; });
      if (padded && n.op == "AveragePool" && int_attr(n, "count_include_pad", 0) != 0) return std::nullopt;
      if (!same_or_none(p, x, y, n.attribute("kernel_shape")->ints, ints_attr(n, "strides", {1, 1}))) return std::nullopt;
      return form;
    }
    if (n.op == "Gemm") {
      if (x.size() != 2 || int_attr(n, "transA", 0) != 0) return std::nullopt;
      for (const char* factor : {"alpha", "beta"}) {
        if (n.attribute(factor) && n.attribute(factor)->reals.at(0) != 1.0f) return std::nullopt;
      }
      const bool trans_b = int_attr(n, "transB", 0) != 0;
      const auto gw = int8_weight(n.inputs[1], trans_b ? 0 : 1);
      if (!gw || !int32_bias_fits(n, 2, input_scale, *gw, y[1])) return std::nullopt;
      if (n.inputs.size() > 2 && !n.inputs[2].empty() && tensor(n.inputs[2]).shape != Dims{y[1]}) return std::nullopt;
      return form;
    }
    if (ints_attr(n, "dilations", {1, 1}) != Dims{1, 1}) return std::nullopt;
    const Tensor& w = tensor(n.inputs[1]);
    const std::int64_t group = int_attr(n, "group", 1);
    if (n.op == "Conv") {
      const bool depthwise = group > 1 && group == x[1] && w.shape[1] == 1;
      if (group > 1 && !depthwise) return std::nullopt;
      const auto gw = int8_weight(n.inputs[1], 0);
      if (!gw || !int32_bias_fits(n, 2, input_scale, *gw, w.shape[0])) return std::nullopt;
      if (!same_or_none(window_pads(n, tensor(n.inputs[0]), tensor(n.outputs[0])), x, y,
                        n.attribute("kernel_shape")->ints, ints_attr(n, "strides", {1, 1}))) {
        return std::nullopt;
      }
      form->one_channel = group == 1 && x[1] == 1 && w.shape[0] >= 2;
      return form;
    }
    // ConvTranspose: its padding as conv_transpose() writes it (SAME, or at the bottom and right).
    if (group != 1 || n.attribute("output_padding")) return std::nullopt;
    const auto gw = int8_weight(n.inputs[1], 1);
    if (!gw || !int32_bias_fits(n, 2, input_scale, *gw, w.shape[1])) return std::nullopt;
    const Dims p = ints_attr(n, "pads", {0, 0, 0, 0});
    const auto same =
        same_pads({y[2], y[3]}, {x[2], x[3]}, n.attribute("kernel_shape")->ints, ints_attr(n, "strides", {1, 1}), {1, 1});
    if (!(same && *same == p) && (p[0] != 0 || p[1] != 0)) return std::nullopt;
    return form;
  }

  bool requantising() const {
    return option_value(net_.options, "--quant-channel") || option_value(net_.options, "--quant-tensor");
  }

  // The convolutions --quant-channel or --quant-tensor requantise, where each has the form of an
  // int8 operator without an activation (tflite_holds_requantised_convs); none otherwise.
  std::set<std::string> requantised_int8_convs() const {
    std::set<std::string> out;
    for (const char* flag : {"--quant-channel", "--quant-tensor"}) {
      for (const auto& name : requantised_convs(net_, flag)) {
        const auto conv = std::find_if(net_.nodes.begin(), net_.nodes.end(), [&](const Node& n) { return n.name == name; });
        if (conv == net_.nodes.end()) return {};
        const auto form = int8_op_form(*conv);
        if (!form || form->activation != ts::ActivationFunctionType::NONE) return {};
        out.insert(name);
      }
    }
    return out;
  }

 public:
  bool holds_requantised_convs() const { return requantising() && !requantised_int8_convs().empty(); }

 private:
  // Chooses the operators written on stored integers (most of those that can be), and the nodes
  // they stand for. Where --quant-channel or --quant-tensor is asked, the weighted ones are
  // exactly the convolutions those requantise (written as CONV_2D), where each has that form,
  // and none otherwise: the reference requantises those alone.
  void plan_int8_ops() {
    const std::set<std::string> requantised = requantising() ? requantised_int8_convs() : std::set<std::string>{};
    for (const Node& n : net_.nodes) {
      auto form = int8_op_form(n);
      if (!form) continue;
      const bool weighted = n.op == "Conv" || n.op == "ConvTranspose" || n.op == "Gemm";
      if (requantising() && weighted) {
        if (!requantised.count(n.name)) continue;
        form->one_channel = false;
      } else if (node_draws(net_, n.name, 0x1E7A11ull).uniform(0, 1) >= 0.85f) {
        continue;
      }
      for (const auto& s : form->nodes) subsumed_.insert(s);
      if (weighted && n.inputs.size() > 2 && !n.inputs[2].empty()) int8_biases_.insert(n.inputs[2]);
      int8_ops_[n.name] = std::move(*form);
    }
    // A DequantizeLinear of stored integers that only they read (and that is no output) is not written.
    for (const Node& n : net_.nodes) {
      const std::string& x = n.outputs[0];
      if (n.op != "DequantizeLinear" || is_output(x) || constant_valued(x)) continue;
      const auto readers = net_.readers(x);
      if (!readers.empty() &&
          std::all_of(readers.begin(), readers.end(), [&](const Node* r) { return int8_ops_.count(r->name) > 0; })) {
        subsumed_.insert(n.name);
      }
    }
  }

  // An int32 bias as stored (the tensor an int8 operator reads; of the bias's own name where the
  // model delivers it).
  int stored_bias(const std::string& name) {
    const Node& dq = *producer(name);
    const Tensor& stored = tensor(dq.inputs[0]);
    return stored_tensor({ElemType::int32, stored.shape, stored.values, grid_of(dq)}, name, is_output(name));
  }

  // The real values of an int32 bias an int8 operator reads: a DEQUANTIZE of that very tensor,
  // so that another reader reads what the operator reads.
  int dequantized_bias(const std::string& name, std::optional<int> to = std::nullopt) {
    const int stored = stored_bias(name);
    if (!to) {
      if (const auto it = dequantized_.find(stored); it != dequantized_.end()) return it->second;
      to = b_.tensor(fresh(name + "/dequantized"), TensorType::FLOAT32, int32s(tensor(name).shape));
      dequantized_[stored] = *to;
    }
    op(BuiltinOperator::DEQUANTIZE, {stored}, {*to}, ts::DequantizeOptionsT());
    return *to;
  }

  template <class Options>
  Options fused(Options o, ts::ActivationFunctionType a) {
    o.fused_activation_function = a;
    return o;
  }

  void int8_op(const Node& n, const Int8Op& form) {
    const std::string& y = n.outputs[0];
    const int out = result(form.result);
    const auto operand = [&](const std::string& i) {
      if (const auto s = stored_int8(i)) return held(*s);
      // An int8 constant, laid out as a binary operand is.
      const Dims& d = tensor(i).shape;
      const Layout layout = rank(y) != 4 || element_count(d) == 1 ? Layout{} : Layout{4, kToNhwc};
      return stored_tensor(laid_out(i, layout), i);
    };
    const auto bias = [&](std::size_t at) {
      return n.inputs.size() > at && !n.inputs[at].empty() ? stored_bias(n.inputs[at]) : -1;
    };
    const ts::ActivationFunctionType a = form.activation;
    if (n.op == "Add" || n.op == "Sub" || n.op == "Mul" || n.op == "Div") {
      const std::vector<std::int32_t> operands{operand(n.inputs[0]), operand(n.inputs[1])};
      if (n.op == "Add") op(BuiltinOperator::ADD, operands, {out}, fused(ts::AddOptionsT(), a));
      if (n.op == "Sub") op(BuiltinOperator::SUB, operands, {out}, fused(ts::SubOptionsT(), a));
      if (n.op == "Mul") op(BuiltinOperator::MUL, operands, {out}, fused(ts::MulOptionsT(), a));
      if (n.op == "Div") op(BuiltinOperator::DIV, operands, {out}, fused(ts::DivOptionsT(), a));
      return;
    }
    if (n.op == "Concat") {
      std::vector<std::int32_t> parts;
      for (const auto& i : n.inputs) parts.push_back(operand(i));
      ts::ConcatenationOptionsT o = fused(ts::ConcatenationOptionsT(), a);
      o.axis = static_cast<std::int32_t>(held_axis(n.attribute("axis")->ints.at(0), rank(y)));
      return void(op(BuiltinOperator::CONCATENATION, parts, {out}, o));
    }
    const Tensor& x = tensor(n.inputs[0]);
    const int in = operand(n.inputs[0]);
    const Dims s = ints_attr(n, "strides", {1, 1});
    const auto padding = [&](const Dims& p) {
      return std::all_of(p.begin(), p.end(), [](std::int64_t v) { return v == 0; }) ? ts::Padding::VALID
                                                                                   : ts::Padding::SAME;
    };
    if (n.op == "MaxPool" || n.op == "AveragePool") {
      const Dims k = n.attribute("kernel_shape")->ints;
      ts::Pool2DOptionsT o = fused(ts::Pool2DOptionsT(), a);
      o.padding = padding(window_pads(n, x, tensor(y)));
      o.stride_h = static_cast<std::int32_t>(s[0]);
      o.stride_w = static_cast<std::int32_t>(s[1]);
      o.filter_height = static_cast<std::int32_t>(k[0]);
      o.filter_width = static_cast<std::int32_t>(k[1]);
      return void(op(n.op == "MaxPool" ? BuiltinOperator::MAX_POOL_2D : BuiltinOperator::AVERAGE_POOL_2D, {in}, {out}, o));
    }
    if (n.op == "Gemm") {
      const bool trans_b = int_attr(n, "transB", 0) != 0;
      const int weights = stored_tensor(laid_out(n.inputs[1], {2, trans_b ? Dims{} : Dims{1, 0}}), n.inputs[1]);
      return void(op(BuiltinOperator::FULLY_CONNECTED, {in, weights, bias(2)}, {out}, fused(ts::FullyConnectedOptionsT(), a)));
    }
    const Tensor& w = tensor(n.inputs[1]);
    if (n.op == "ConvTranspose") {
      const Dims p = ints_attr(n, "pads", {0, 0, 0, 0});
      const auto same = same_pads({tensor(y).shape[2], tensor(y).shape[3]}, {x.shape[2], x.shape[3]},
                                  n.attribute("kernel_shape")->ints, s, {1, 1});
      ts::TransposeConvOptionsT o = fused(ts::TransposeConvOptionsT(), a);
      o.padding = same && *same == p ? ts::Padding::SAME : ts::Padding::VALID;
      o.stride_h = static_cast<std::int32_t>(s[0]);
      o.stride_w = static_cast<std::int32_t>(s[1]);
      const int shape = int32_constant("output_shape", {4}, nhwc_dims(tensor(y).shape));
      const int filter = stored_tensor(laid_out(n.inputs[1], {4, {1, 2, 3, 0}}), n.inputs[1]);
      std::vector<std::int32_t> inputs{shape, filter, in};
      if (n.inputs.size() > 2 && !n.inputs[2].empty()) inputs.push_back(bias(2));
      return void(op(BuiltinOperator::TRANSPOSE_CONV, inputs, {out}, o));
    }
    const Dims p = window_pads(n, x, tensor(y));
    const std::int64_t group = int_attr(n, "group", 1);
    if (form.one_channel || group > 1) {
      // A depthwise conv: a conv of one input channel by each of its filters, or one group per channel.
      ts::DepthwiseConv2DOptionsT o = fused(ts::DepthwiseConv2DOptionsT(), a);
      o.padding = padding(p);
      o.stride_h = static_cast<std::int32_t>(s[0]);
      o.stride_w = static_cast<std::int32_t>(s[1]);
      o.depth_multiplier = static_cast<std::int32_t>(w.shape[0] / group);
      const int filter = stored_tensor(laid_out(n.inputs[1], {4, {1, 2, 3, 0}}), n.inputs[1]);
      return void(op(BuiltinOperator::DEPTHWISE_CONV_2D, {in, filter, bias(2)}, {out}, o));
    }
    ts::Conv2DOptionsT o = fused(ts::Conv2DOptionsT(), a);
    o.padding = padding(p);
    o.stride_h = static_cast<std::int32_t>(s[0]);
    o.stride_w = static_cast<std::int32_t>(s[1]);
    const int filter = stored_tensor(laid_out(n.inputs[1], {4, kToNhwc}), n.inputs[1]);
    op(BuiltinOperator::CONV_2D, {in, filter, bias(2)}, {out}, o);
  }

  void conv(const Node& n) {
    const Tensor& x = tensor(n.inputs[0]);
    const Tensor& y = tensor(n.outputs[0]);
    const Tensor& w = tensor(n.inputs[1]);
    if (!constant_valued(n.inputs[1])) cannot(n, "a filter the model computes");
    const std::int64_t group = int_attr(n, "group", 1);
    const Dims k = n.attribute("kernel_shape")->ints;
    const Dims s = ints_attr(n, "strides", {1, 1}), d = ints_attr(n, "dilations", {1, 1});
    const Dims p = window_pads(n, x, y);
    const bool depthwise = group > 1 && group == x.shape[1] && w.shape[1] == 1;
    if (group > 1 && !depthwise) cannot(n, "a grouped convolution that is not depthwise");
    const int filter = constant_operand(n.inputs[1], {4, depthwise ? Dims{1, 2, 3, 0} : kToNhwc});
    const int bias = n.inputs.size() > 2 && !n.inputs[2].empty() ? constant_operand(n.inputs[2], {}) : -1;
    // The batched form's conv: undilated, VALID, stride 1.
    const auto batched_conv = [&](int from, int to) {
      if (depthwise) {
        ts::DepthwiseConv2DOptionsT o;
        o.padding = ts::Padding::VALID;
        o.stride_h = o.stride_w = 1;
        o.depth_multiplier = static_cast<std::int32_t>(w.shape[0] / group);
        op(BuiltinOperator::DEPTHWISE_CONV_2D, {from, filter, bias}, {to}, o);
      } else {
        ts::Conv2DOptionsT o;
        o.padding = ts::Padding::VALID;
        o.stride_h = o.stride_w = 1;
        op(BuiltinOperator::CONV_2D, {from, filter, bias}, {to}, o);
      }
    };
    // (Most often where a slice of the result folds into the crops: the form whose crops pass the pads.)
    if (s == Dims{1, 1} && (d[0] > 1 || d[1] > 1) &&
        rng_.uniform(0, 1) < (folded_slice(n) ? 0.9f : 0.7f) && space_to_batch_conv(n, p, k, d, batched_conv)) {
      return;
    }
    int input = held(n.inputs[0]);
    ts::Padding padding = ts::Padding::VALID;
    if (std::any_of(p.begin(), p.end(), [](std::int64_t v) { return v != 0; })) {
      const auto same = same_pads({x.shape[2], x.shape[3]}, {y.shape[2], y.shape[3]}, k, s, d);
      if (same && *same == p) {
        padding = ts::Padding::SAME;
      } else {
        input = padded(n.inputs[0], p, std::nullopt, n.outputs[0]);
      }
    }
    const auto window = [&](auto o) {
      o.padding = padding;
      o.stride_h = static_cast<std::int32_t>(s[0]);
      o.stride_w = static_cast<std::int32_t>(s[1]);
      o.dilation_h_factor = static_cast<std::int32_t>(d[0]);
      o.dilation_w_factor = static_cast<std::int32_t>(d[1]);
      return o;
    };
    if (depthwise) {
      ts::DepthwiseConv2DOptionsT o = window(ts::DepthwiseConv2DOptionsT());
      o.depth_multiplier = static_cast<std::int32_t>(w.shape[0] / group);
      op(BuiltinOperator::DEPTHWISE_CONV_2D, {input, filter, bias}, {result(n.outputs[0])}, o);
      return;
    }
    op(BuiltinOperator::CONV_2D, {input, filter, bias}, {result(n.outputs[0])}, window(ts::Conv2DOptionsT()));
  }

  void conv_transpose(const Node& n) {
    if (!constant_valued(n.inputs[1])) cannot(n, "a filter the model computes");
    const Dims d = ints_attr(n, "dilations", {1, 1});
    if (int_attr(n, "group", 1) != 1 || d != Dims{1, 1}) cannot(n, "a grouped or dilated transposed convolution");
    const Dims p = ints_attr(n, "pads", {0, 0, 0, 0});
    const Dims s = ints_attr(n, "strides", {1, 1});
    const std::string& out = n.outputs[0];
    const Dims& xs = tensor(n.inputs[0]).shape;
    const Dims& ys = tensor(out).shape;
    // TRANSPOSE_CONV SAME pads as a SAME CONV_2D from its output shape back to its input
    // would (the transposed convolution is that conv's gradient): half in front, rounded
    // down, the rest behind. VALID crops the full result at its bottom and right only.
    const auto same = same_pads({ys[2], ys[3]}, {xs[2], xs[3]}, n.attribute("kernel_shape")->ints, s, {1, 1});
    const bool zero = std::all_of(p.begin(), p.end(), [](std::int64_t v) { return v == 0; });
    const bool is_same = same && *same == p && (!zero || rng_.uniform(0, 1) < 0.5f);
    if (!is_same && (p[0] != 0 || p[1] != 0)) {
      cannot(n, "padding at the top or left of a transposed convolution that SAME does not give");
    }
    ts::TransposeConvOptionsT o;
    o.padding = is_same ? ts::Padding::SAME : ts::Padding::VALID;
    o.stride_h = static_cast<std::int32_t>(s[0]);
    o.stride_w = static_cast<std::int32_t>(s[1]);
    const int shape = int32_constant("output_shape", {4}, nhwc_dims(tensor(out).shape));
    const int filter = constant_operand(n.inputs[1], {4, {1, 2, 3, 0}});
    std::vector<std::int32_t> inputs{shape, filter, held(n.inputs[0])};
    if (n.inputs.size() > 2 && !n.inputs[2].empty()) inputs.push_back(constant_operand(n.inputs[2], {}));
    op(BuiltinOperator::TRANSPOSE_CONV, inputs, {result(out)}, o);
  }

  // The Slice of a conv's height and width alone (unit steps, every batch entry and channel kept)
  // that alone reads the conv's result, where that result is no model output and no cut names
  // it: the batched form folds it into the BATCH_TO_SPACE_ND's crops. The slice node and its
  // cut on the held tensor.
  std::optional<std::pair<const Node*, HeldSlice>> folded_slice(const Node& conv) const {
    const Node* slice = sole_reader(conv.outputs[0]);
    if (slice == nullptr || slice->op != "Slice" || slice->inputs[0] != conv.outputs[0]) return std::nullopt;
    for (std::size_t i = 1; i < slice->inputs.size(); ++i) {
      if (!slice->inputs[i].empty() && !tensor(slice->inputs[i]).constant) return std::nullopt;
    }
    const HeldSlice h = held_slice(net_, *slice);
    const Dims held = nhwc_dims(tensor(conv.outputs[0]).shape);
    for (const std::size_t a : {0, 3}) {
      if (h.begin[a] != 0 || h.end[a] != held[a]) return std::nullopt;
    }
    for (const std::size_t a : {1, 2}) {
      if (h.end[a] <= h.begin[a]) return std::nullopt;
    }
    if (!h.unit_steps()) return std::nullopt;
    return std::pair{slice, h};
  }

  // A dilated convolution of stride 1 as TFLite exporters write one: SPACE_TO_BATCH_ND (the
  // dilation as the block; the conv's own padding, the end one grown to a multiple of the
  // block), the conv undilated and VALID over the batched tensor (`conv` writes it), and
  // BATCH_TO_SPACE_ND (cropping what the end padding grew by, and what a Slice of the result
  // cuts where one folds into it: folded_slice; the crops then write the Slice's result, and
  // the Slice is not written again). In two models in five (one in seven where a Slice folds)
  // the batched result is left open in a way the converter must refuse by name: read by another
  // operator too, or a model output too, or (a second SPACE_TO_BATCH_ND and conv of the same
  // input) not closed at all, its result a model output or read by another operator. False where
  // the batched form does not give the node's shape.
  bool space_to_batch_conv(const Node& n, const Dims& p, const Dims& k, const Dims& d,
                           const std::function<void(int, int)>& conv) {
    const std::string& x = n.inputs[0];
    const auto slice = folded_slice(n);
    const std::string& out = slice ? slice->first->outputs[0] : n.outputs[0];
    const Dims xs = nhwc_dims(tensor(x).shape), ys = nhwc_dims(tensor(n.outputs[0]).shape);
    Dims paddings, crops, batched_in{xs[0] * d[0] * d[1], 0, 0, xs[3]}, batched_out{xs[0] * d[0] * d[1], 0, 0, ys[3]};
    for (std::size_t a = 0; a < 2; ++a) {
      const std::int64_t full = xs[a + 1] + p[a] + p[a + 2];
      const std::int64_t grown = (d[a] - full % d[a]) % d[a];
      paddings.insert(paddings.end(), {p[a], p[a + 2] + grown});
      const std::int64_t front = slice ? slice->second.begin[a + 1] : 0;
      const std::int64_t back = slice ? ys[a + 1] - slice->second.end[a + 1] : 0;
      crops.insert(crops.end(), {front, grown + back});
      batched_in[a + 1] = (full + grown) / d[a];
      batched_out[a + 1] = batched_in[a + 1] - k[a] + 1;
      if (batched_out[a + 1] < 1 || d[a] * batched_out[a + 1] - grown != ys[a + 1]) return false;
    }
    const int block = int32_constant("block_shape", {2}, {d[0], d[1]});
    const int pad_amounts = int32_constant("paddings", {2, 2}, paddings);
    const auto batched = [&](const std::string& base, const Dims& dims, const std::string& of) {
      return b_.tensor(fresh(base), tflite_type(tensor(of).type), int32s(dims), quant_of(of, true));
    };
    const auto open = [&](bool closed) {
      const int in = batched(out + "/batched_input", batched_in, x);
      op(BuiltinOperator::SPACE_TO_BATCH_ND, {held(x), block, pad_amounts}, {in}, ts::SpaceToBatchNDOptionsT());
      const int result_of_conv = batched(out + "/batched", batched_out, out);
      conv(in, result_of_conv);
      if (closed) {
        op(BuiltinOperator::BATCH_TO_SPACE_ND, {result_of_conv, block, int32_constant("crops", {2, 2}, crops)},
           {result(out)}, ts::BatchToSpaceNDOptionsT());
      }
      return result_of_conv;
    };
    const int batched_result = open(true);
    if (slice) subsumed_.insert(slice->first->name);
    // A cut leaves out the extra outputs that would open the pair: only uncut models open it.
    const bool cut =
        option_value(net_.options, "--subgraph-outputs") || option_value(net_.options, "--subgraph-inputs");
    if (rng_.uniform(0, 1) >= (slice ? 0.15f : 0.4f) || cut) return true;
    const auto kind = rng_.integer(0, 3);
    const int left_open = kind < 2 ? batched_result : open(false);
    if (kind % 2 == 0) {
      extra_outputs_.push_back(left_open);
      must_refuse_ = fmt::format("the batched result of the dilated convolution of '{}' is a model output", n.name);
    } else {
      const int read = b_.tensor(fresh(out + "/batched_relu"), TensorType::FLOAT32, int32s(batched_out));
      op(BuiltinOperator::RELU, {left_open}, {read});
      extra_outputs_.push_back(read);
      must_refuse_ = fmt::format("the batched result of the dilated convolution of '{}' is read by a RELU", n.name);
    }
    if (kind >= 2) must_refuse_ += ", and no BATCH_TO_SPACE_ND closes it";
    return true;
  }

  void pool(const Node& n) {
    const Tensor& x = tensor(n.inputs[0]);
    const Tensor& y = tensor(n.outputs[0]);
    if (int_attr(n, "ceil_mode", 0) != 0) cannot(n, "ceil_mode (TFLite pooling rounds down)");
    const Dims k = n.attribute("kernel_shape")->ints;
    const Dims s = ints_attr(n, "strides", {1, 1});
    const Dims p = window_pads(n, x, y);
    const bool max = n.op == "MaxPool";
    int input = held(n.inputs[0]);
    ts::Padding padding = ts::Padding::VALID;
    if (std::any_of(p.begin(), p.end(), [](std::int64_t v) { return v != 0; })) {
      const auto same = same_pads({x.shape[2], x.shape[3]}, {y.shape[2], y.shape[3]}, k, s, {1, 1});
      const bool counts_padding = !max && int_attr(n, "count_include_pad", 0) != 0;
      if (same && *same == p && !counts_padding) {
        padding = ts::Padding::SAME;
      } else if (max) {
        input = padded(n.inputs[0], p, std::numeric_limits<float>::lowest(), n.outputs[0]);
      } else if (counts_padding) {
        input = padded(n.inputs[0], p, std::nullopt, n.outputs[0]);
      } else {
        cannot(n, "an average that leaves out padding SAME does not give");
      }
    }
    ts::Pool2DOptionsT o;
    o.padding = padding;
    o.stride_h = static_cast<std::int32_t>(s[0]);
    o.stride_w = static_cast<std::int32_t>(s[1]);
    o.filter_height = static_cast<std::int32_t>(k[0]);
    o.filter_width = static_cast<std::int32_t>(k[1]);
    op(max ? BuiltinOperator::MAX_POOL_2D : BuiltinOperator::AVERAGE_POOL_2D, {input}, {result(n.outputs[0])}, o);
  }

  // x · scale + offset with the folded statistics, per channel (axis 1 of the network).
  void batch_norm(const Node& n) {
    const Tensor& x = tensor(n.inputs[0]);
    for (std::size_t i = 1; i < 5; ++i) {
      if (!tensor(n.inputs[i]).constant) cannot(n, "statistics the model computes");
    }
    const auto& gamma = tensor(n.inputs[1]).values;
    const auto& beta = tensor(n.inputs[2]).values;
    const auto& mean = tensor(n.inputs[3]).values;
    const auto& var = tensor(n.inputs[4]).values;
    const double eps = n.attribute("epsilon") ? n.attribute("epsilon")->reals.at(0) : 1e-5;
    std::vector<double> scale, offset;
    for (std::size_t c = 0; c < gamma.size(); ++c) {
      const double sc = gamma[c] / std::sqrt(var[c] + eps);
      scale.push_back(static_cast<float>(sc));
      offset.push_back(static_cast<float>(beta[c] - mean[c] * sc));
    }
    const std::int64_t c = x.shape[1];
    const Dims dims = x.shape.size() == 3 ? Dims{c, 1} : Dims{c};
    const std::string& out = n.outputs[0];
    const int scaled = b_.tensor(fresh(out + "/scaled"), TensorType::FLOAT32, int32s(nhwc_dims(x.shape)));
    op(BuiltinOperator::MUL, {held(n.inputs[0]), float_constant(n.name + "_scale", dims, scale)}, {scaled},
       ts::MulOptionsT());
    op(BuiltinOperator::ADD, {scaled, float_constant(n.name + "_offset", dims, offset)}, {result(out)},
       ts::AddOptionsT());
  }

  void resize(const Node& n) {
    const Attribute* mode = n.attribute("mode");
    const Attribute* transform = n.attribute("coordinate_transformation_mode");
    const Attribute* nearest = n.attribute("nearest_mode");
    const std::string m = mode ? mode->text : "nearest";
    const std::string ct = transform ? transform->text : "half_pixel";
    const std::string nm = nearest ? nearest->text : "round_prefer_floor";
    bool half_pixel = false;
    if (m == "linear" && (ct == "asymmetric" || ct == "half_pixel")) {
      half_pixel = ct == "half_pixel";
    } else if (m == "nearest" && ct == "asymmetric" && nm == "floor") {
      half_pixel = false;
    } else if (m == "nearest" && ct == "half_pixel" && (nm == "round_prefer_floor" || nm == "round_prefer_ceil")) {
      half_pixel = true;
    } else {
      cannot(n, "a resize rule TFLite's align_corners and half_pixel_centers do not give");
    }
    const Dims& y = tensor(n.outputs[0]).shape;
    const Dims& xs = tensor(n.inputs[0]).shape;
    // Every nearest rule above reads entry i / 2 (rounded down) at a scale of 2.
    if (m == "nearest" && y[2] == 2 * xs[2] && y[3] == 2 * xs[3] && rng_.uniform(0, 1) < 0.75f) {
      return upsampled_by_concats(n.inputs[0], n.outputs[0]);
    }
    const int size = int32_constant("size", {2}, {y[2], y[3]});
    if (m == "linear") {
      ts::ResizeBilinearOptionsT o;
      o.half_pixel_centers = half_pixel;
      op(BuiltinOperator::RESIZE_BILINEAR, {held(n.inputs[0]), size}, {result(n.outputs[0])}, o);
    } else {
      ts::ResizeNearestNeighborOptionsT o;
      o.half_pixel_centers = half_pixel;
      op(BuiltinOperator::RESIZE_NEAREST_NEIGHBOR, {held(n.inputs[0]), size}, {result(n.outputs[0])}, o);
    }
  }

  // A nearest-neighbour upsampling by 2 as exporters write it without a resize operator: the
  // held tensor [N, H, W, C] joined to itself along the channels, that along the width, and
  // reshaped to [N, 2H, 2W, C]; or with the copies on axes of their own: reshaped to
  // [N, H, W, 1, C], joined along axis 3, reshaped to [N, H, 1, W, 2, C], joined along axis 2
  // and reshaped to [N, 2H, 2W, C].
  void upsampled_by_concats(const std::string& x, const std::string& out) {
    const Dims s = nhwc_dims(tensor(x).shape);
    const std::int64_t n = s[0], h = s[1], w = s[2], c = s[3];
    const auto copies = [&](const Dims& dims) {
      return b_.tensor(fresh(out + "/copies"), tflite_type(tensor(x).type), int32s(dims), quant_of(x, true));
    };
    const auto joined = [&](int from, std::int64_t axis, const Dims& dims) {
      ts::ConcatenationOptionsT o;
      o.axis = static_cast<std::int32_t>(axis);
      const int to = copies(dims);
      op(BuiltinOperator::CONCATENATION, {from, from}, {to}, o);
      return to;
    };
    const auto reshaped_to = [&](int from, const Dims& dims, int to) {
      ts::ReshapeOptionsT o;
      o.new_shape = int32s(dims);
      op(BuiltinOperator::RESHAPE, {from, int32_constant("shape", {static_cast<std::int64_t>(dims.size())}, dims)}, {to},
         o);
      return to;
    };
    const Dims upsampled{n, 2 * h, 2 * w, c};
    if (rng_.uniform(0, 1) < 0.5f) {
      const int twice = joined(held(x), 3, {n, h, w, 2 * c});
      reshaped_to(joined(twice, 2, {n, h, 2 * w, 2 * c}), upsampled, result(out));
      return;
    }
    const int apart = reshaped_to(held(x), {n, h, w, 1, c}, copies({n, h, w, 1, c}));
    const int across = joined(apart, 3, {n, h, w, 2, c});
    const int down = reshaped_to(across, {n, h, 1, w, 2, c}, copies({n, h, 1, w, 2, c}));
    reshaped_to(joined(down, 2, {n, h, 2, w, 2, c}), upsampled, result(out));
  }

  void pad(const Node& n) {
    const double value = n.inputs.size() > 2 && !n.inputs[2].empty() ? tensor(n.inputs[2]).values.at(0) : 0.0;
    const auto r = static_cast<std::int64_t>(rank(n.inputs[0]));
    const int paddings =
        int32_constant("paddings", {r, 2}, held_pad_amounts(int64_values(tensor(n.inputs[1])), rank(n.inputs[0])));
    // The reflect mode as a MIRROR_PAD (the edge mode too: no pad layer computes either, the
    // conversion must be refused, and the values are never compared).
    if (const Attribute* mode = n.attribute("mode"); mode && mode->text != "constant") {
      op(BuiltinOperator::MIRROR_PAD, {held(n.inputs[0]), paddings}, {result(n.outputs[0])}, ts::MirrorPadOptionsT());
      return;
    }
    // The TFLite kernel runs PAD and PADV2 alike, filling with operand 2 where there is one, else
    // with 0: a fill is now and then a PAD of three operands, a Pad of zeros now and then a PADV2 of
    // two (a draw of the node's own).
    const bool other_code = node_draws(net_, n.name, 0x9AD5ull).uniform(0, 1) < (value != 0 ? 0.35f : 0.3f);
    if (value != 0) {
      // (The fill of the data's type: an int32 pad fills with an int32 value.)
      const std::vector<std::int32_t> operands{held(n.inputs[0]), paddings, constant_operand(n.inputs[2], {})};
      if (other_code) {
        op(BuiltinOperator::PAD, operands, {result(n.outputs[0])}, ts::PadOptionsT());
        drawn("a PAD of three operands");
      } else {
        op(BuiltinOperator::PADV2, operands, {result(n.outputs[0])}, ts::PadV2OptionsT());
      }
    } else if (other_code) {
      op(BuiltinOperator::PADV2, {held(n.inputs[0]), paddings}, {result(n.outputs[0])}, ts::PadV2OptionsT());
      drawn("a PADV2 of two operands");
    } else {
      op(BuiltinOperator::PAD, {held(n.inputs[0]), paddings}, {result(n.outputs[0])}, ts::PadOptionsT());
    }
  }

  // Records that the model holds the draw of docs/e2e-check.md's table `key` (WrittenModel::draws).
  void drawn(const std::string& key) {
    if (!is_listed_draw(key)) throw std::logic_error("no listed draw '" + key + "'");
    draws_.insert(key);
  }

  // An activation: fused into the operator in front of it where that operator carries one and
  // only this node reads its result (RELU and RELU6 in some networks, the others most of the
  // time), else an operator of its own (RELU_N1_TO_1 and SIGN have no importer: their refusal
  // is the README's). A NEG that the request keeps without a SIGN behind it (no SIGN reads it,
  // or --subgraph-outputs names its result) is not written: the converter writes a negation as
  // a layer of type none, which computes only by the runtime's own handling.
  void activation(const Node& n) {
    const std::string& x = n.inputs[0];
    if (const auto f = fusable_activation(n); f && fused_into_producer(n, *f)) return;
    if (n.op == "Neg") {
      const auto readers = net_.readers(n.outputs[0]);
      const auto cut = option_names(net_.options, "--subgraph-outputs");
      if (std::none_of(readers.begin(), readers.end(), [](const Node* r) { return r->op == "Sign"; }) ||
          std::find(cut.begin(), cut.end(), n.outputs[0]) != cut.end()) {
        cannot(n, "a NEG without the SIGN behind it (the converter writes it as a layer of type none)");
      }
    }
    if (n.op == "Clip") {
      const auto f = fusable_activation(n);
      if (tensor(x).type != ElemType::float32) cannot(n, "a Clip of stored integers (no TFLite clamp keeps the grid)");
      if (!f) cannot(n, "a Clip to other bounds than 0 and 6, or -1 and 1");
      op(f->code == ts::ActivationFunctionType::RELU6 ? BuiltinOperator::RELU6 : BuiltinOperator::RELU_N1_TO_1, {held(x)},
         {result(n.outputs[0])});
      return;
    }
    const std::map<std::string, BuiltinOperator> own{{"Relu", BuiltinOperator::RELU},
                                                    {"Tanh", BuiltinOperator::TANH},
                                                    {"Neg", BuiltinOperator::NEG},
                                                    {"Sign", BuiltinOperator::SIGN}};
    op(own.at(n.op), {held(x)}, {result(n.outputs[0])});
  }

  bool fused_into_producer(const Node& n, const FusedActivation& f) {
    const std::string& x = n.inputs[0];
    const bool alone = net_.readers(x).size() == 1 &&
                       std::find(net_.outputs.begin(), net_.outputs.end(), x) == net_.outputs.end() &&
                       !named_by_cut(net_, x) && held_.count(x) > 0 && !nchw_.count(x);
    if (!alone || tensor(x).type != ElemType::float32) return false;
    const bool plain = f.code == ts::ActivationFunctionType::RELU || f.code == ts::ActivationFunctionType::RELU6;
    if (!(plain ? fuse_ : rng_.uniform(0, 1) < 0.85f)) return false;
    const int t = held_.at(x);
    const auto p = producer_.find(t);
    if (p == producer_.end()) return false;
    auto& spec = b_.operators()[static_cast<std::size_t>(p->second)];
    const auto code_of = b_.operator_codes()[spec.opcode_index].builtin_code;
    if (!code_of || !fusable(static_cast<BuiltinOperator>(*code_of)) || !set_fused_activation(spec.options, f.code)) {
      return false;
    }
    const std::string& last = f.nodes.back()->outputs[0];
    b_.tensors()[static_cast<std::size_t>(t)].name = last;
    held_[last] = t;
    for (const Node* a : f.nodes) subsumed_.insert(a->name);
    return true;
  }

  void binary(const Node& n) {
    const std::string& out = n.outputs[0];
    const std::size_t r = rank(out);
    const int a = broadcast_operand(n, n.inputs[0], r);
    const int bb = broadcast_operand(n, n.inputs[1], r);
    if (n.op == "Add") op(BuiltinOperator::ADD, {a, bb}, {result(out)}, ts::AddOptionsT());
    if (n.op == "Sub") op(BuiltinOperator::SUB, {a, bb}, {result(out)}, ts::SubOptionsT());
    if (n.op == "Mul") op(BuiltinOperator::MUL, {a, bb}, {result(out)}, ts::MulOptionsT());
    if (n.op == "Div") op(BuiltinOperator::DIV, {a, bb}, {result(out)}, ts::DivOptionsT());
  }

  // x², x³ as products, x^0.5 as SQRT (TFLite's POW has no importer; exporters write these).
  void power(const Node& n) {
    const Tensor& e = tensor(n.inputs[1]);
    if (!e.constant || e.values.size() != 1) cannot(n, "an exponent the model computes or of several values");
    const double exponent = e.values[0];
    const std::string& out = n.outputs[0];
    // A product keeps its operand's shape: an exponent of shape [1] beside a base of rank 0
    // widens the power's result to [1], which x times x does not.
    if (tensor(out).shape != tensor(n.inputs[0]).shape) cannot(n, "an exponent that widens the base's shape");
    if (constant_valued(n.inputs[0])) {
      // A power of a constant: its values, as exporters fold constant arithmetic (an ADD of 0
      // makes them the tensor of the node's name).
      ConstantValue v = laid_out(n.inputs[0], held_layout(n.inputs[0]));
      if (v.grid) cannot(n, "a power of stored integers");
      for (auto& e : v.values) e = std::pow(static_cast<float>(e), static_cast<float>(exponent));
      op(BuiltinOperator::ADD, {float_constant(out + "_value", v.dims, v.values), float_constant("zero", {}, {0.0})},
         {result(out)}, ts::AddOptionsT());
      return;
    }
    const int x = held(n.inputs[0]);
    if (exponent == 0.5) {
      op(BuiltinOperator::SQRT, {x}, {result(out)});
    } else if (exponent == 2) {
      op(BuiltinOperator::MUL, {x, x}, {result(out)}, ts::MulOptionsT());
    } else if (exponent == 3) {
      const int square = b_.tensor(fresh(out + "/square"), TensorType::FLOAT32, int32s(nhwc_dims(tensor(out).shape)));
      op(BuiltinOperator::MUL, {x, x}, {square}, ts::MulOptionsT());
      op(BuiltinOperator::MUL, {square, x}, {result(out)}, ts::MulOptionsT());
    } else {
      cannot(n, fmt::format("the exponent {}", exponent));
    }
  }

  void softmax(const Node& n) {
    const std::string& x = n.inputs[0];
    const std::string& out = n.outputs[0];
    const std::size_t r = rank(x);
    ts::SoftmaxOptionsT o;
    o.beta = 1.0f;
    const std::int64_t at = held_axis(softmax_axis(net_, n), r);
    if (at == static_cast<std::int64_t>(r) - 1) {
      op(BuiltinOperator::SOFTMAX, {held(x)}, {result(out)}, o);
      return;
    }
    // The axis moved last and back.
    const Dims swap = moved_last(at, r);
    const Dims moved = permuted(nhwc_dims(tensor(x).shape), swap);
    const int perm = int32_constant("perm", {static_cast<std::int64_t>(r)}, swap);
    const int t1 = b_.tensor(fresh(out + "/moved"), TensorType::FLOAT32, int32s(moved));
    const int t2 = b_.tensor(fresh(out + "/normalised"), TensorType::FLOAT32, int32s(moved));
    op(BuiltinOperator::TRANSPOSE, {held(x), perm}, {t1}, ts::TransposeOptionsT());
    op(BuiltinOperator::SOFTMAX, {t1}, {t2}, o);
    op(BuiltinOperator::TRANSPOSE, {t2, perm}, {result(out)}, ts::TransposeOptionsT());
  }

  // MEAN, REDUCE_MAX, REDUCE_MIN or SUM (the converter imports MEAN alone: the others are
  // refused as operators without importer).
  void reduce(const Node& n) {
    const std::string& x = n.inputs[0];
    const std::string& out = n.outputs[0];
    const std::size_t r = rank(x);
    const bool keep = int_attr(n, "keepdims", 1) != 0;
    const std::map<std::string, BuiltinOperator> kinds{{"ReduceMean", BuiltinOperator::MEAN},
                                                       {"ReduceMax", BuiltinOperator::REDUCE_MAX},
                                                       {"ReduceMin", BuiltinOperator::REDUCE_MIN},
                                                       {"ReduceSum", BuiltinOperator::SUM}};
    // (A reduction over no axes is its input, whatever its kind: MEAN, which the converter imports.)
    const bool no_axes = n.attribute("axes") && n.attribute("axes")->ints.empty();
    const BuiltinOperator kind = no_axes ? BuiltinOperator::MEAN : kinds.at(n.op);
    ts::ReducerOptionsT o;
    o.keep_dims = keep;
    // On the held tensor where the axes stay, else on the network's element order.
    const Dims axes = mean_axes(n, r, r == 4 && keep);
    if (r == 4 && keep) {
      op(kind, {held(x), int32_constant("axes", {static_cast<std::int64_t>(axes.size())}, axes)},
         {result(out)}, o);
      return;
    }
    op(kind, {nchw(x), int32_constant("axes", {static_cast<std::int64_t>(axes.size())}, axes)},
       {result_nchw(out)}, o);
    finish_nchw(out);
  }

  // A bias of `units` entries as FULLY_CONNECTED reads it.
  int dense_bias(const Node& n, const std::string& name, std::int64_t units) {
    const ConstantValue v = value_of(name);
    if (v.grid) cannot(n, "a bias of 8-bit integers");
    if (v.dims == Dims{units}) return constant_operand(name, {});
    // [1, units] or one value for all.
    std::vector<double> values = v.values;
    if (values.size() == 1) values.assign(static_cast<std::size_t>(units), v.values[0]);
    if (static_cast<std::int64_t>(values.size()) != units) cannot(n, "a bias of another shape than the units");
    return float_constant(name, {units}, values);
  }

  void gemm(const Node& n) {
    if (!constant_valued(n.inputs[1])) cannot(n, "a weight the model computes");
    if (int_attr(n, "transA", 0) != 0) cannot(n, "transA");
    const bool trans_b = int_attr(n, "transB", 0) != 0;
    const std::string& out = n.outputs[0];
    const std::int64_t units = tensor(out).shape[1];
    std::vector<std::int32_t> inputs{held(n.inputs[0]), constant_operand(n.inputs[1], {2, trans_b ? Dims{} : Dims{1, 0}})};
    if (n.inputs.size() > 2 && !n.inputs[2].empty()) {
      if (!constant_valued(n.inputs[2])) cannot(n, "a bias the model computes");
      inputs.push_back(dense_bias(n, n.inputs[2], units));
    }
    op(BuiltinOperator::FULLY_CONNECTED, inputs, {result(out)}, ts::FullyConnectedOptionsT());
  }

  void matmul(const Node& n) {
    const std::string& x = n.inputs[0];
    const std::string& out = n.outputs[0];
    if (!constant_valued(n.inputs[1])) {
      // A product of two computed matrices: BATCH_MATMUL.
      if (rank(x) != 2 || rank(n.inputs[1]) != 2) cannot(n, "a product of computed tensors of other than two dimensions");
      op(BuiltinOperator::BATCH_MATMUL, {held(x), held(n.inputs[1])}, {result(out)}, ts::BatchMatMulOptionsT());
      return;
    }
    if (rank(n.inputs[1]) != 2) cannot(n, "a constant operand of other than two dimensions");
    const int weights = constant_operand(n.inputs[1], {2, {1, 0}});
    if (rank(x) == 2) {
      op(BuiltinOperator::FULLY_CONNECTED, {held(x), weights}, {result(out)}, ts::FullyConnectedOptionsT());
      return;
    }
    // Rows of the last axis, in the network's order, through a FULLY_CONNECTED and back.
    const Dims& s = tensor(x).shape;
    const std::int64_t k = s.back(), units = tensor(out).shape.back();
    const std::int64_t rows = element_count(s) / k;
    const int flat = b_.tensor(fresh(out + "/rows"), TensorType::FLOAT32, int32s({rows, k}));
    ts::ReshapeOptionsT o1;
    o1.new_shape = {static_cast<std::int32_t>(rows), static_cast<std::int32_t>(k)};
    op(BuiltinOperator::RESHAPE, {nchw(x), int32_constant("shape", {2}, {rows, k})}, {flat}, o1);
    const int product = b_.tensor(fresh(out + "/product"), TensorType::FLOAT32, int32s({rows, units}));
    op(BuiltinOperator::FULLY_CONNECTED, {flat, weights}, {product}, ts::FullyConnectedOptionsT());
    reshaped(product, out);
  }

  // An axis of a tensor of rank `rank` as the model writes it: now and then counted from the
  // end (a negative axis), as exporters write some.
  std::int64_t written_axis(std::int64_t axis, std::size_t rank) {
    return more_.uniform(0, 1) < 0.35f ? axis - static_cast<std::int64_t>(rank) : axis;
  }

  // A copy of a tensor of rank 0 in one of the forms exporters give it: a RESHAPE by a shape
  // tensor of shape [0] (with new_shape [] or without), or by new_shape [] alone, a TRANSPOSE by
  // a permutation of shape [0], a PAD by paddings of shape [0, 2].
  void scalar_copy(const Node& n) {
    const int x = held(n.inputs[0]);
    const int out = result(n.outputs[0]);
    must_convert_[n.outputs[0]] = "a copy of a tensor of rank 0 as exporters write it";
    switch (more_.integer(0, 4)) {
      case 0: op(BuiltinOperator::RESHAPE, {x, int32_constant("shape", {0}, {})}, {out}); return;
      case 1: op(BuiltinOperator::RESHAPE, {x, int32_constant("shape", {0}, {})}, {out}, ts::ReshapeOptionsT()); return;
      case 2: op(BuiltinOperator::TRANSPOSE, {x, int32_constant("perm", {0}, {})}, {out}, ts::TransposeOptionsT()); return;
      case 3: op(BuiltinOperator::PAD, {x, int32_constant("paddings", {0, 2}, {})}, {out}, ts::PadOptionsT()); return;
      default: op(BuiltinOperator::RESHAPE, {x}, {out}, ts::ReshapeOptionsT()); return;
    }
  }

  // A RESHAPE of `from` to the network's tensor `out`, in the network's element order.
  void reshaped(int from, const std::string& out) {
    const Dims& shape = tensor(out).shape;
    ts::ReshapeOptionsT o;
    o.new_shape = int32s(shape);
    op(BuiltinOperator::RESHAPE, {from, int32_constant("shape", {static_cast<std::int64_t>(shape.size())}, shape)},
       {result_nchw(out)}, o);
    finish_nchw(out);
  }

  // Reshape, Flatten, Squeeze and Unsqueeze on the network's element order.
  void reshape(const Node& n) {
    const std::string& x = n.inputs[0];
    const std::string& out = n.outputs[0];
    const Dims& shape = tensor(out).shape;
    const bool squeeze_kind = n.op == "Squeeze" || n.op == "Unsqueeze";
    if (squeeze_kind && rng_.uniform(0, 1) < 0.6f) {
      const std::size_t r = n.op == "Squeeze" ? rank(x) : shape.size();
      Dims axes;
      for (const auto a : n.attribute("axes")->ints) axes.push_back(written_axis(normalised_axis(a, r), r));
      if (n.op == "Squeeze") {
        ts::SqueezeOptionsT o;
        o.squeeze_dims = int32s(axes);
        op(BuiltinOperator::SQUEEZE, {nchw(x)}, {result_nchw(out)}, o);
      } else {
        if (axes.size() != 1) cannot(n, "an Unsqueeze of several axes");
        op(BuiltinOperator::EXPAND_DIMS, {nchw(x), int32_constant("axis", {}, axes)}, {result_nchw(out)},
           ts::ExpandDimsOptionsT());
      }
      finish_nchw(out);
      return;
    }
    reshaped(nchw(x), out);
  }

  void split(const Node& n) {
    const std::string& x = n.inputs[0];
    const std::size_t r = rank(x);
    const std::int64_t axis = normalised_axis(n.attribute("axis")->ints.at(0), r);
    Dims sizes;
    for (const auto& o : n.outputs) sizes.push_back(tensor(o).shape[static_cast<std::size_t>(axis)]);
    std::vector<std::int32_t> outs;
    for (const auto& o : n.outputs) outs.push_back(result(o));
    const int held_axis_tensor = int32_constant("axis", {}, {held_axis(axis, r)});
    const bool equal = std::all_of(sizes.begin(), sizes.end(), [&](std::int64_t v) { return v == sizes[0]; });
    if (equal && rng_.uniform(0, 1) < 0.5f) {
      ts::SplitOptionsT o;
      o.num_splits = static_cast<std::int32_t>(sizes.size());
      op(BuiltinOperator::SPLIT, {held_axis_tensor, held(x)}, outs, o);
      return;
    }
    ts::SplitVOptionsT o;
    o.num_splits = static_cast<std::int32_t>(sizes.size());
    op(BuiltinOperator::SPLIT_V,
       {held(x), int32_constant("size_splits", {static_cast<std::int64_t>(sizes.size())}, sizes), held_axis_tensor},
       outs, o);
  }

  void slice(const Node& n) {
    const std::string& x = n.inputs[0];
    const HeldSlice h = held_slice(net_, n);
    const auto rk = static_cast<std::int64_t>(rank(x));
    if (h.unit_steps() && rng_.uniform(0, 1) < 0.5f) {
      op(BuiltinOperator::SLICE,
         {held(x), int32_constant("begin", {rk}, h.begin), int32_constant("size", {rk}, h.size())},
         {result(n.outputs[0])}, ts::SliceOptionsT());
      return;
    }
    op(BuiltinOperator::STRIDED_SLICE,
       {held(x), int32_constant("begin", {rk}, h.begin), int32_constant("end", {rk}, h.end),
        int32_constant("strides", {rk}, h.stride)},
       {result(n.outputs[0])}, ts::StridedSliceOptionsT());
  }

  // The pick of one entry of an axis: a SLICE of it, reshaped where the axis goes.
  void gather(const Node& n) {
    const std::string& x = n.inputs[0];
    const std::string& out = n.outputs[0];
    const Pick pick = gather_pick(net_, n);
    const auto rk = static_cast<std::int64_t>(rank(x));
    const auto slice_of = [&](int from, int to) {
      op(BuiltinOperator::SLICE, {from, int32_constant("begin", {rk}, pick.begin), int32_constant("size", {rk}, pick.size)},
         {to}, ts::SliceOptionsT());
    };
    if (pick.kept) return slice_of(held(x), result(out));
    const int slice = b_.tensor(fresh(out + "/picked"), tflite_type(tensor(x).type), int32s(pick.sliced), quant_of(x, false));
    slice_of(nchw(x), slice);
    if (tensor(out).shape.empty()) {
      // One value: the squeeze of the one-entry slice.
      op(BuiltinOperator::SQUEEZE, {slice}, {result(out)}, ts::SqueezeOptionsT());
      return;
    }
    reshaped(slice, out);
  }

  // Expand as the sum with zeros of the target shape (BROADCAST_TO has no importer).
  // The grid of an Expand of a stored int8 or uint8 scalar constant that DequantizeLinears of one
  // grid alone read: a FILL of that value on that grid (as TFLite models hold a quantised fill).
  std::optional<Grid> fill_grid(const Node& n) const {
    const Tensor& x = tensor(n.inputs[0]);
    const bool stored = x.type == ElemType::int8 || x.type == ElemType::uint8;
    if (n.op != "Expand" || !x.constant || !x.shape.empty() || !stored) return std::nullopt;
    std::optional<Grid> g;
    const auto readers = net_.readers(n.outputs[0]);
    for (const Node* r : readers) {
      if (r->op != "DequantizeLinear" || r->inputs.size() < 3) return std::nullopt;
      const Grid rg = grid_of(*r);
      if (rg.axis || (g && (g->scales != rg.scales || g->zeros != rg.zeros))) return std::nullopt;
      g = rg;
    }
    return is_output(n.outputs[0]) ? std::nullopt : g;
  }

  void expand(const Node& n) {
    const std::string& x = n.inputs[0];
    const std::string& out = n.outputs[0];
    const Dims& shape = tensor(out).shape;
    if (const auto g = fill_grid(n)) {
      // The dims as a constant, or the SHAPE the network computes them by.
      const std::string& dims = n.inputs[1];
      const auto rank_of = static_cast<std::int64_t>(shape.size());
      const int d = tensor(dims).constant ? int32_constant("dims", {rank_of}, nhwc_dims(shape)) : held(dims);
      const Tensor& v = tensor(x);
      const int value = b_.constant_bytes(fresh(out + "/value"), tflite_type(v.type), {}, bytes_of(v.type, v.values),
                                          g->quant(std::nullopt));
      op(BuiltinOperator::FILL, {d, value}, {result(out)}, ts::FillOptionsT());
      return;
    }
    const std::vector<double> zeros(static_cast<std::size_t>(element_count(shape)), 0.0);
    if (shape.size() == 4 && rank(x) == 4) {
      op(BuiltinOperator::ADD, {held(x), float_constant("zeros", nhwc_dims(shape), zeros)}, {result(out)},
         ts::AddOptionsT());
      return;
    }
    op(BuiltinOperator::ADD, {nchw(x), float_constant("zeros", shape, zeros)}, {result_nchw(out)}, ts::AddOptionsT());
    finish_nchw(out);
  }
};

}  // namespace

std::unique_ptr<ModelForm> make_tflite_form() { return std::make_unique<WriterForm<Writer>>("tflite", "TFLite:"); }

bool tflite_holds_requantised_convs(const Network& network) { return Writer(network).holds_requantised_convs(); }

}  // namespace kestrova_qnf::e2e
