// The exporter-pattern fixtures: small ONNX models in the shapes that PyTorch, tf2onnx and
// ONNX Runtime's quantisation tools write, with seeded weights and inputs.
//
// Every value comes from SeededValues seeded by the fixture's name, so a fixture's bytes
// change only when its own definition changes. Weights follow PyTorch's default
// initialisation (uniform in +-1/sqrt(fan_in)) so activations keep a sensible range.
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>

#include "testsupport/onnx_fixture.hpp"
#include "testsupport/onnx_model_builder.hpp"

namespace kestrova_qnf::testsupport {

// ---------------------------------------------------------------------------------------
// Seeded values

namespace {
// Multiplies the extents together. An empty list is a rank-0 tensor and gives 1, an extent of 0
// gives 0, and {4, 3, 3, 3} gives 108. seeded_tensor and the input generator in fixture() both
// size their draws with it.
std::size_t element_count(const std::vector<std::int64_t>& dims) {
  std::size_t n = 1;
  for (const auto d : dims) {
    // The test has to come before the cast: as a size_t, -1 would be the largest value of the type
    // and the product would ask for an absurd number of elements. A -1 is therefore fine in a
    // Reshape target, which is data, but not in the dims of a seeded tensor.
    if (d < 0) throw std::invalid_argument("negative dimension in a fixture tensor");
    n *= static_cast<std::size_t>(d);
  }
  return n;
}
}  // namespace

// Takes its numbers from the caller's stream and advances it, so the values depend on what was
// drawn before. Net::uniform uses it for weights and fixture() for FLOAT inputs.
onnx::TensorProto seeded_tensor(std::string name, std::vector<std::int64_t> dims,
                                SeededValues& values, float lo, float hi) {
  // The draw is a statement of its own because the next line moves `dims` away. C++ leaves the
  // evaluation order of function arguments open, so counting the elements inside that call could
  // read a list already moved from.
  const auto data = values.uniform(element_count(dims), lo, hi);
  return tensor<float>(std::move(name), std::move(dims), data);
}

// ---------------------------------------------------------------------------------------
// Model building helpers

namespace {

using TP = onnx::TensorProto;
using Ints = std::vector<std::int64_t>;

// The tables fill this by position, as in {"input", {1, 3, 16}, -100.0f, 100.0f, TP::INT8}, so the
// order of the members is part of how the entries read. A member added anywhere but at the end
// would shift the values of existing entries.
struct InputSpec {
  std::string name;
  std::vector<Dim> dims;  // a symbolic dim is given the size 1 in the seeded input
  // For an INT8 input the two bounds are cut to whole numbers before the draw and the results are
  // cast to int8, so they must lie within -128 and 127. The floating-point types use them as they
  // stand.
  float lo = -1.0f, hi = 1.0f;
  // FLOAT, DOUBLE (float values widened), or INT8: whole numbers in [lo, hi].
  int type = onnx::TensorProto::FLOAT;
};

// The defaults fit each other: a 3x3 window with a pad of 1 on every side and stride 1 keeps the
// spatial size, 8 + 2 - 3 + 1 = 8. An entry that changes the kernel must set the pads as well,
// since a 1x1 kernel with these pads would grow 8 to 10. Pads list the begins of the spatial axes
// first and then their ends, so {0, 1, 0, 1} pads the width alone.
struct ConvSpec {
  std::int64_t in = 0, out = 0;
  Ints kernel = {3, 3};
  Ints pads = {1, 1, 1, 1};
  Ints strides = {1, 1};
  std::int64_t group = 1;
  bool bias = true;
};

// A model under construction, with the fixture's weight stream.
class Net {
 public:
  // The weight stream is seeded apart from the input stream of fixture(), which ends in "/inputs",
  // so changing a model's weights leaves its inputs as they were. The version is written into
  // opset entry 0, which the builder must already hold at this point.
  Net(const std::string& fixture, int opset) : values_(fixture + "/weights") {
    b.model().mutable_opset_import(0)->set_version(opset);
  }

  ONNXModelBuilder b;

  // Hands out the same stream that uniform, conv, batch_norm and linear draw from. Fixture bodies
  // bind it by reference, so their own draws and those of the helpers follow one another in a
  // single sequence, and moving a draw changes the values of what comes after it.
  SeededValues& values() { return values_; }

  // Appends a second opset entry and leaves the default domain's entry 0 alone. A body that adds a
  // com.microsoft node (QLinearAdd, QLinearGlobalAveragePool, QGemm) calls this once, because a
  // model has to import each operator domain it uses and a further call would append the same
  // domain again.
  void use_microsoft_domain() {
    auto* o = b.model().add_opset_import();
    o->set_domain("com.microsoft");
    o->set_version(1);
  }

  // Initializers.
  std::string uniform(const std::string& name, Ints dims, float lo, float hi) {
    // Returning the name lets conv, batch_norm and linear create an initializer in the middle of a
    // node's input list. Elements of a braced list are evaluated from left to right, so the order
    // of the draws is fixed even there.
    b.initializer(seeded_tensor(name, std::move(dims), values_, lo, hi));
    return name;
  }
  // The caller supplies as many values as `dims` multiply to. Empty dims with one value make a
  // rank-0 scalar, which is not the same as {1}: a Gather by a scalar index drops the axis, by a
  // one-entry vector it keeps it.
  std::string floats(const std::string& name, Ints dims, const std::vector<float>& v) {
    b.initializer(tensor<float>(name, std::move(dims), v));
    return name;
  }
  std::string int64s(const std::string& name, Ints dims, const std::vector<std::int64_t>& v) {
    b.initializer(tensor<std::int64_t>(name, std::move(dims), v));
    return name;
  }
  // T picks the tensor's element type. For a zero point this matters beyond storage, because
  // QuantizeLinear takes its result type from it: a uint8 zero point gives uint8 integers, an int8
  // one gives int8.
  template <class T>
  std::string typed(const std::string& name, Ints dims, const std::vector<T>& v) {
    b.initializer(tensor<T>(name, std::move(dims), v));
    return name;
  }

  // Constant nodes, as PyTorch writes scalars and small shape operands.
  std::string constant(const std::string& out, TP value) {
    // The value is known by the node's output name, so any name on the tensor itself is dropped
    // before it goes into the attribute.
    value.clear_name();
    b.node("Constant", {}, {out}, {attribute("value", std::move(value))});
    return out;
  }
  std::string constant_i64(const std::string& out, Ints dims, const std::vector<std::int64_t>& v) {
    return constant(out, tensor<std::int64_t>("", std::move(dims), v));
  }
  std::string constant_f(const std::string& out, Ints dims, const std::vector<float>& v) {
    return constant(out, tensor<float>("", std::move(dims), v));
  }

  // Conv with PyTorch's attributes and default initialisation.
  void conv(const std::string& prefix, const std::string& x, const std::string& y, const ConvSpec& c) {
    // A kernel of a grouped Conv sees in / group channels, and the fan-in is that times the
    // window. For in 4, group 4 and 3x3 this is 1 * 9 = 9 and a bound of 1/3; with group 1 it is
    // 36 and 1/6. The division is an integer one, so `in` must be a multiple of `group`.
    const std::int64_t per_group = c.in / c.group;
    std::int64_t fan_in = per_group;
    for (const auto k : c.kernel) fan_in *= k;
    const float bound = 1.0f / std::sqrt(static_cast<float>(fan_in));
    // The ONNX filter shape is [out, in / group, kernel...]. Taking the spatial part from the
    // kernel list lets its length set the rank: {3, 3} with 4 to 8 channels gives [8, 4, 3, 3].
    Ints wdims = {c.out, per_group};
    wdims.insert(wdims.end(), c.kernel.begin(), c.kernel.end());
    std::vector<std::string> inputs = {x, uniform(prefix + ".weight", wdims, -bound, bound)};
    // The bias is drawn after the weight. Without one the node has two inputs and the stream stays
    // where it is, so switching `bias` off also changes the values of later initializers in the
    // same model.
    if (c.bias) inputs.push_back(uniform(prefix + ".bias", {c.out}, -bound, bound));
    // One entry of 1 per kernel axis, so the dilations follow the kernel's rank. Pads and strides
    // come from the spec unchanged and have to match that rank by themselves.
    const Ints dilations(c.kernel.size(), 1);
    b.node("Conv", inputs, {y},
           {attribute("dilations", dilations), attribute("group", c.group),
            attribute("kernel_shape", c.kernel), attribute("pads", c.pads),
            attribute("strides", c.strides)});
  }

  // BatchNormalization with constant statistics (inference form), gamma in [lo, hi).
  void batch_norm(const std::string& prefix, const std::string& x, const std::string& y,
                  std::int64_t channels, float gamma_lo = 0.5f, float gamma_hi = 1.5f) {
    // The inputs are in ONNX order: scale, offset, mean, variance. The variance is drawn from 0.5
    // upwards, which keeps the divisor sqrt(var + epsilon) well away from 0. Asking for a single
    // result is the inference form, in which the statistics passed in are used and not updated.
    b.node("BatchNormalization",
           {x, uniform(prefix + ".weight", {channels}, gamma_lo, gamma_hi),
            uniform(prefix + ".bias", {channels}, -0.5f, 0.5f),
            uniform(prefix + ".running_mean", {channels}, -0.5f, 0.5f),
            uniform(prefix + ".running_var", {channels}, 0.5f, 1.5f)},
           {y}, {attribute("epsilon", 1e-5f), attribute("momentum", 0.9f)});
  }

  // Gemm as nn.Linear writes it: B is [out, in] with transB=1.
  void linear(const std::string& prefix, const std::string& x, const std::string& y,
              std::int64_t in, std::int64_t out) {
    // For 64 inputs the bound is 1/8 = 0.125. With transB a [1, 64] row meets the transpose of the
    // [10, 64] weight, which gives [1, 10].
    const float bound = 1.0f / std::sqrt(static_cast<float>(in));
    b.node("Gemm",
           {x, uniform(prefix + ".weight", {out, in}, -bound, bound),
            uniform(prefix + ".bias", {out}, -bound, bound)},
           {y}, {attribute("alpha", 1.0f), attribute("beta", 1.0f), attribute("transB", 1)});
  }

 private:
  SeededValues values_;
};

// Builds a table entry without generating any data: the weights and inputs come into being when
// `model` or `inputs` is called. Each call starts new streams from the name and so repeats its
// earlier result. The lambdas hold copies of what they need, because they run long after these
// arguments are gone, and for the same reason a `body` must not refer to locals of the function
// that made it.
OnnxFixture fixture(std::string name, std::string pattern, std::vector<InputSpec> inputs,
                    int opset, std::function<void(Net&)> body) {
  OnnxFixture f;
  // `name` is copied, not moved, because both lambdas below still capture it. Besides labelling
  // the fixture it seeds both streams, so a rename changes the weights and the inputs.
  f.name = name;
  f.pattern = std::move(pattern);
  f.model = [name, inputs, opset, body] {
    Net net(name, opset);
    net.b.graph().set_name(name);
    // Graph inputs are declared before the body runs, in the order of the specs. The `inputs`
    // lambda walks the same list, which keeps tensor J of the test data matched to graph input J.
    for (const auto& in : inputs) net.b.input(in.name, in.type, in.dims);
    body(net);
    return net.b.finish();
  };
  f.inputs = [name, inputs] {
    // All inputs of a fixture share this stream in order, so resizing the first one also changes
    // the values of those behind it.
    SeededValues values(name + "/inputs");
    std::vector<TP> out;
    for (const auto& in : inputs) {
      Ints dims;
      // A named dimension holds no number and becomes 1: {"batch_size", 3, 8, 8} is filled as [1,
      // 3, 8, 8]. The model itself keeps the name.
      for (const auto& d : in.dims) dims.push_back(d.value.value_or(1));
      // Integer inputs get whole numbers with both bounds possible, so -10 to 10 has 21 different
      // values. They stand for stored integers, and any scale is applied by nodes of the model.
      if (in.type == TP::INT8) {
        std::vector<std::int8_t> data(element_count(dims));
        for (auto& e : data) {
          e = static_cast<std::int8_t>(values.integer(static_cast<std::int64_t>(in.lo),
                                                      static_cast<std::int64_t>(in.hi)));
        }
        out.push_back(tensor<std::int8_t>(in.name, dims, data));
        continue;
      }
      // The values are drawn as float32 and then widened, so a float32 copy of such an input holds
      // exactly the same numbers and adds no rounding difference to a comparison.
      if (in.type == TP::DOUBLE) {
        const std::vector<float> data = values.uniform(element_count(dims), in.lo, in.hi);
        out.push_back(tensor<double>(in.name, dims, std::vector<double>(data.begin(), data.end())));
        continue;
      }
      // Whatever is neither INT8 nor DOUBLE ends here and gets float32 data. A further element
      // type in InputSpec needs a branch of its own, or the tensor would disagree with the type
      // declared on the graph input.
      out.push_back(seeded_tensor(in.name, dims, values, in.lo, in.hi));
    }
    return out;
  };
  return f;
}

// Quantisation helpers: the int8 and int32 values of ONNX Runtime's tools.
std::vector<std::int8_t> int8_weights(SeededValues& v, std::size_t count) {
  // The range is symmetric and leaves -128 out, so the negative of a weight is representable too.
  // `count` must be the product of the dims the caller gives the tensor, for instance 4 * 27 for
  // [4, 3, 3, 3].
  std::vector<std::int8_t> out(count);
  for (auto& w : out) w = static_cast<std::int8_t>(v.integer(-127, 127));
  return out;
}

// Float biases in +-bound, quantised with scale input_scale * weight_scale[channel].
std::vector<std::int32_t> int32_bias(SeededValues& v, float bound, float input_scale,
                                     const std::vector<float>& weight_scales) {
  // One bias is drawn per entry of `weight_scales`, so that list also sets the length of the
  // result. With input scale 1/128 and weight scale 0.0016 the step is 0.0000125, and a bias of
  // 0.1 is stored as 8000. No scale may be 0, since it divides.
  std::vector<std::int32_t> out;
  for (const float ws : weight_scales) {
    const double real = v.uniform(-bound, bound);
    // The product is taken in double, so the small step is not rounded to float before the
    // division. nearbyint then follows the current rounding mode, by default to nearest with ties
    // to even.
    const double scale = static_cast<double>(input_scale) * static_cast<double>(ws);
    out.push_back(static_cast<std::int32_t>(std::nearbyint(real / scale)));
  }
  return out;
}

// Gives the bias scales that belong to int32_bias: the same input scale times each weight scale,
// here in float32 because that is how the model stores them. Both lists must be made from the same
// scales, or the stored integers would stand for other biases.
std::vector<float> products(float a, const std::vector<float>& b) {
  std::vector<float> out;
  for (const float x : b) out.push_back(a * x);
  return out;
}

// Activation grids: [-1, 0.992] for inputs in [-1, 1); 0.01 steps around 0 for results.
constexpr float kInScale = 1.0f / 128.0f;
// The middle of uint8, so 0 is exactly representable. On the input grid 0 stands for (0 - 128) /
// 128 = -1 and 255 for 127 / 128.
constexpr std::uint8_t kZero = 128;
// With the zero point 128 this grid runs from -1.28 to 1.27. Results beyond that are clamped by
// the QuantizeLinear or quantised operator that writes them.
constexpr float kOutScale = 0.01f;

// ---------------------------------------------------------------------------------------
// PyTorch patterns

std::vector<OnnxFixture> pytorch_fixtures() {
  // Entries do not depend on one another: each has its own seeds, so adding, removing or moving
  // one leaves the data of the rest unchanged. The output shapes are written by hand and must be
  // what the operators produce; most entries below owe them to the usual window arithmetic.
  std::vector<OnnxFixture> t;

  t.push_back(fixture(
      "conv_bn_relu6",
      "Conv, BatchNormalization with constant statistics and ReLU6 as Clip whose bounds are "
      "[]-shaped Constant inputs (PyTorch, opset 11 and later).",
      {{"input", {1, 3, 8, 8}, -4.0f, 4.0f}}, 13, [](Net& n) {
        n.conv("features.0", "input", "conv", {.in = 3, .out = 4});
        n.batch_norm("features.1", "conv", "bn", 4, 2.5f, 4.0f);  // both bounds clip
        // These bounds are nodes, not initializers, so they have to be added before the Clip: ONNX
        // lists nodes in an order where every value is computed before it is read.
        n.constant_f("clip_min", {}, {0.0f});
        n.constant_f("clip_max", {}, {6.0f});
        n.b.node("Clip", {"bn", "clip_min", "clip_max"}, {"output"});
        n.b.output("output", TP::FLOAT, {1, 4, 8, 8});
      }));

  t.push_back(fixture(
      "depthwise_separable",
      "A depthwise 3x3 Conv (group = channels, pad 1), Relu and a pointwise 1x1 Conv.",
      {{"input", {1, 4, 8, 8}}}, 13, [](Net& n) {
        // Four groups over four channels give a [4, 1, 3, 3] filter, one kernel per channel. The
        // default padding keeps 8x8, so the pointwise Conv and the declared output see the same
        // extents.
        n.conv("dw", "input", "dw_out", {.in = 4, .out = 4, .group = 4});
        n.b.node("Relu", {"dw_out"}, {"relu"});
        n.conv("pw", "relu", "output", {.in = 4, .out = 8, .kernel = {1, 1}, .pads = {0, 0, 0, 0}});
        n.b.output("output", TP::FLOAT, {1, 8, 8, 8});
      }));

  t.push_back(fixture(
      "residual_block",
      "A residual block: Conv, Relu, Conv, Add of the block input, Relu.",
      {{"input", {1, 4, 8, 8}}}, 13, [](Net& n) {
        n.conv("conv1", "input", "c1", {.in = 4, .out = 4});
        n.b.node("Relu", {"c1"}, {"r1"});
        n.conv("conv2", "r1", "c2", {.in = 4, .out = 4});
        // The Add needs both operands as [1, 4, 8, 8], which is why the two Convs keep the channel
        // count and the size. "input" has two readers here, the first Conv and this Add, and both
        // have to agree with whatever layout it is held in.
        n.b.node("Add", {"c2", "input"}, {"sum"});
        n.b.node("Relu", {"sum"}, {"output"});
        n.b.output("output", TP::FLOAT, {1, 4, 8, 8});
      }));

  t.push_back(fixture(
      "conv_channel_mul_add",
      "Conv followed by a Mul by a [C,1,1] constant and an Add of a [C,1,1] constant "
      "(an affine channel scale written as two broadcasts).",
      {{"input", {1, 3, 8, 8}}}, 13, [](Net& n) {
        n.conv("conv", "input", "conv_out", {.in = 3, .out = 4});
        // Broadcasting lines shapes up from the right, so [4, 1, 1] falls on C, H and W of [1, 4,
        // 8, 8] and varies along the channels. The scale stays at 0.5 or above and never wipes out
        // a channel.
        n.uniform("scale", {4, 1, 1}, 0.5f, 2.0f);
        n.uniform("shift", {4, 1, 1}, -1.0f, 1.0f);
        n.b.node("Mul", {"conv_out", "scale"}, {"scaled"});
        n.b.node("Add", {"scaled", "shift"}, {"output"});
        n.b.output("output", TP::FLOAT, {1, 4, 8, 8});
      }));

  t.push_back(fixture(
      "normalize_input_conv",
      "Input normalisation (x - mean[3,1,1]) / std[3,1,1] in front of a stride-2 Conv.",
      {{"image", {1, 3, 8, 8}, 0.0f, 1.0f}}, 13, [](Net& n) {
        // One value per image channel. For an image in [0, 1) the first channel ends up between (0
        // - 0.485) / 0.229 = -2.12 and (1 - 0.485) / 0.229 = 2.25.
        n.floats("mean", {3, 1, 1}, {0.485f, 0.456f, 0.406f});
        n.floats("std", {3, 1, 1}, {0.229f, 0.224f, 0.225f});
        n.b.node("Sub", {"image", "mean"}, {"centred"});
        n.b.node("Div", {"centred", "std"}, {"normalized"});
        // Stride 2 with the default pad halves the size: (8 + 2 - 3) / 2 rounded down is 3, plus 1
        // is 4.
        n.conv("stem", "normalized", "output", {.in = 3, .out = 4, .strides = {2, 2}});
        n.b.output("output", TP::FLOAT, {1, 4, 4, 4});
      }));

  t.push_back(fixture(
      "conv_view_gemm",
      "The x.view(x.size(0), -1) classifier head: Conv, Relu, Shape, Gather(0), Unsqueeze, "
      "Concat with [-1], Reshape and Gemm(transB=1), batch left symbolic.",
      {{"input", {"batch_size", 3, 8, 8}}}, 13, [](Net& n) {
        // The result is [N, 4, 4, 4], so a row holds 4 * 4 * 4 = 64 values, the input width given
        // to linear() below. Changing the channels or the stride means changing that number as
        // well.
        n.conv("conv", "input", "conv_out", {.in = 3, .out = 4, .strides = {2, 2}});
        n.b.node("Relu", {"conv_out"}, {"relu"});
        n.b.node("Shape", {"relu"}, {"shape"});
        // The index is a rank-0 scalar, so Gather returns the batch size as a scalar too. Concat
        // needs vectors, hence the Unsqueeze to [1]. For batch 1 the target becomes [1, -1], and
        // Reshape works the -1 out as 64.
        n.constant_i64("index0", {}, {0});
        n.b.node("Gather", {"shape", "index0"}, {"batch"}, {attribute("axis", 0)});
        n.constant_i64("axes0", {1}, {0});
        n.b.node("Unsqueeze", {"batch", "axes0"}, {"batch_1d"});
        n.constant_i64("minus_one", {1}, {-1});
        n.b.node("Concat", {"batch_1d", "minus_one"}, {"new_shape"}, {attribute("axis", 0)});
        n.b.node("Reshape", {"relu", "new_shape"}, {"flat"});
        n.linear("fc", "flat", "output", 64, 10);
        n.b.output("output", TP::FLOAT, {"batch_size", 10});
      }));

  t.push_back(fixture(
      "conv_flatten_gemm",
      "The torch.flatten(x, 1) classifier head: Conv, Relu, Flatten(axis 1) and Gemm(transB=1).",
      {{"input", {1, 3, 8, 8}}}, 13, [](Net& n) {
        n.conv("conv", "input", "conv_out", {.in = 3, .out = 4, .strides = {2, 2}});
        n.b.node("Relu", {"conv_out"}, {"relu"});
        // Flatten from axis 1 keeps the batch and joins the rest in NCHW order, [1, 4, 4, 4] to
        // [1, 64]. The Gemm weights are tied to that order, so if the Conv result is held as NHWC
        // the values must be put back first.
        n.b.node("Flatten", {"relu"}, {"flat"}, {attribute("axis", 1)});
        n.linear("fc", "flat", "output", 64, 10);
        n.b.output("output", TP::FLOAT, {1, 10});
      }));

  t.push_back(fixture(
      "maxpool_on_input",
      "MaxPool 3x3, stride 2, pad 1 applied directly to the model input.",
      {{"input", {1, 3, 8, 8}}}, 13, [](Net& n) {
        // (8 + 2 - 3) / 2 is 3.5, and ceil_mode 0 rounds it down, which gives 3 + 1 = 4 positions.
        // No Conv stands in front, so the pool itself decides how the model input is laid out.
        n.b.node("MaxPool", {"input"}, {"output"},
                 {attribute("ceil_mode", 0), attribute("kernel_shape", Ints{3, 3}),
                  attribute("pads", Ints{1, 1, 1, 1}), attribute("strides", Ints{2, 2})});
        n.b.output("output", TP::FLOAT, {1, 3, 4, 4});
      }));

  t.push_back(fixture(
      "avgpool_pad_on_input",
      "AveragePool 3x3, stride 2, pad 1 with count_include_pad 0 applied directly to the "
      "model input.",
      {{"input", {1, 3, 9, 9}}}, 13, [](Net& n) {
        // With count_include_pad 0 the divisor is the number of real cells under the window: the
        // corner window covers 4 of them and divides by 4, not 9. An odd extent of 9 gives (9 + 2
        // - 3) / 2 + 1 = 5.
        n.b.node("AveragePool", {"input"}, {"output"},
                 {attribute("ceil_mode", 0), attribute("count_include_pad", 0),
                  attribute("kernel_shape", Ints{3, 3}), attribute("pads", Ints{1, 1, 1, 1}),
                  attribute("strides", Ints{2, 2})});
        n.b.output("output", TP::FLOAT, {1, 3, 5, 5});
      }));

  t.push_back(fixture(
      "conv_global_avgpool",
      "Conv and Relu followed by GlobalAveragePool to a [N,C,1,1] tensor.",
      {{"input", {1, 3, 8, 8}}}, 13, [](Net& n) {
        n.conv("conv", "input", "conv_out", {.in = 3, .out = 8});
        n.b.node("Relu", {"conv_out"}, {"relu"});
        // GlobalAveragePool keeps its spatial axes with extent 1, so the result is [1, 8, 1, 1],
        // not [1, 8].
        n.b.node("GlobalAveragePool", {"relu"}, {"output"});
        n.b.output("output", TP::FLOAT, {1, 8, 1, 1});
      }));

  t.push_back(fixture(
      "batchnorm_on_input",
      "BatchNormalization with constant statistics applied directly to the model input.",
      {{"input", {1, 3, 8, 8}, -2.0f, 2.0f}}, 13, [](Net& n) {
        // The statistics are per channel along axis 1, so the three values have to meet C even
        // though no Conv follows that would settle the layout of the input.
        n.batch_norm("bn", "input", "output", 3);
        n.b.output("output", TP::FLOAT, {1, 3, 8, 8});
      }));

  t.push_back(fixture(
      "gemm_reshape_bn_conv",
      "A generator stem: Gemm, Reshape to [-1,4,4,4], BatchNormalization, Relu and Conv.",
      {{"z", {1, 16}}}, 13, [](Net& n) {
        // 64 values are 4 * 4 * 4, so the -1 in the Reshape target comes out as 1. The row is to
        // be read as channel, row, column, in that order, before the BatchNormalization applies
        // its four channel statistics.
        n.linear("project", "z", "projected", 16, 64);
        n.int64s("stem_shape", {4}, {-1, 4, 4, 4});
        n.b.node("Reshape", {"projected", "stem_shape"}, {"stem"});
        n.batch_norm("bn", "stem", "bn_out", 4);
        n.b.node("Relu", {"bn_out"}, {"relu"});
        n.conv("conv", "relu", "output", {.in = 4, .out = 2});
        n.b.output("output", TP::FLOAT, {1, 2, 4, 4});
      }));

  t.push_back(fixture(
      "conv_softmax_channels",
      "Softmax over the channels (axis 1) of a 4-D Conv output (opset 13).",
      {{"input", {1, 3, 8, 8}, -2.0f, 2.0f}}, 13, [](Net& n) {
        n.conv("classifier", "input", "logits",
               {.in = 3, .out = 5, .kernel = {1, 1}, .pads = {0, 0, 0, 0}});
        // Since opset 13 Softmax normalises along the single axis it names. Here the 5 class
        // values at each of the 64 positions sum to 1.
        n.b.node("Softmax", {"logits"}, {"output"}, {attribute("axis", 1)});
        n.b.output("output", TP::FLOAT, {1, 5, 8, 8});
      }));

  t.push_back(fixture(
      "conv_transpose_s2",
      "ConvTranspose with kernel 3, stride 2, pads 1 and output_padding 1 (doubles the size).",
      {{"input", {1, 4, 4, 4}}}, 13, [](Net& n) {
        // A ConvTranspose filter is [in, out / group, kh, kw], the reverse of a Conv's first two
        // axes. The bound counts the second axis times the window, 3 * 9 = 27, as PyTorch's
        // default does.
        const float bound = 1.0f / std::sqrt(3.0f * 9.0f);
        n.uniform("deconv.weight", {4, 3, 3, 3}, -bound, bound);
        n.uniform("deconv.bias", {3}, -bound, bound);
        // The size is (4 - 1) * 2 - 2 + 3 + 1 = 8. Without output_padding it would be 7, because
        // stride 2 lets two input sizes share one output size.
        n.b.node("ConvTranspose", {"input", "deconv.weight", "deconv.bias"}, {"output"},
                 {attribute("dilations", Ints{1, 1}), attribute("group", 1),
                  attribute("kernel_shape", Ints{3, 3}), attribute("output_padding", Ints{1, 1}),
                  attribute("pads", Ints{1, 1, 1, 1}), attribute("strides", Ints{2, 2})});
        n.b.output("output", TP::FLOAT, {1, 3, 8, 8});
      }));

  t.push_back(fixture(
      "conv_transpose_upsample_grouped",
      "Learnable upsampling ConvTranspose(C, C, 4, stride 2, padding 1, groups C) without bias.",
      {{"input", {1, 4, 4, 4}}}, 13, [](Net& n) {
        // With 4 groups the filter is [4, 1, 4, 4], one kernel per channel, and the bound is 1 /
        // sqrt(16) = 0.25. The size is (4 - 1) * 2 - 2 + 4 = 8.
        n.uniform("up.weight", {4, 1, 4, 4}, -0.25f, 0.25f);
        n.b.node("ConvTranspose", {"input", "up.weight"}, {"output"},
                 {attribute("dilations", Ints{1, 1}), attribute("group", 4),
                  attribute("kernel_shape", Ints{4, 4}), attribute("pads", Ints{1, 1, 1, 1}),
                  attribute("strides", Ints{2, 2})});
        n.b.output("output", TP::FLOAT, {1, 4, 8, 8});
      }));


  // Layout sources and broadcasts the NCHW-to-NHWC conversion must keep straight.
  t.push_back(fixture(
      "relu_maxpool_on_input",
      "Relu of the model input followed by MaxPool 2x2, stride 2.",
      {{"input", {1, 3, 8, 8}}}, 13, [](Net& n) {
        n.b.node("Relu", {"input"}, {"relu"});
        // Pads are left out and default to 0, so the size is (8 - 2) / 2 + 1 = 4. The Relu between
        // input and pool has no layout of its own and has to follow the pool's.
        n.b.node("MaxPool", {"relu"}, {"output"},
                 {attribute("kernel_shape", Ints{2, 2}), attribute("strides", Ints{2, 2})});
        n.b.output("output", TP::FLOAT, {1, 3, 4, 4});
      }));

  t.push_back(fixture(
      "global_maxpool_on_input",
      "GlobalMaxPool of the model input, then Flatten.",
      {{"input", {1, 5, 6, 7}}}, 13, [](Net& n) {
        // The extents 5, 6 and 7 all differ, so pooling over the wrong pair of axes changes the
        // shape of the result and not just its values.
        n.b.node("GlobalMaxPool", {"input"}, {"pooled"});
        n.b.node("Flatten", {"pooled"}, {"output"}, {attribute("axis", 1)});
        n.b.output("output", TP::FLOAT, {1, 5});
      }));

  t.push_back(fixture(
      "batchnorm1d_3d",
      "BatchNorm1d on a [N, C, L] input (normalised along axis 1), then Relu.",
      {{"input", {2, 4, 6}, -2.0f, 2.0f}}, 13, [](Net& n) {
        // On a 3-D tensor axis 1 is the middle one. The batch of 2 makes sure that the four
        // channel values are applied along that axis and not along a flattened first one.
        n.batch_norm("bn", "input", "bn_out", 4);
        n.b.node("Relu", {"bn_out"}, {"output"});
        n.b.output("output", TP::FLOAT, {2, 4, 6});
      }));

  t.push_back(fixture(
      "conv_broadcast_w_chw",
      "Conv output plus a [W] row constant, times a [C,H,W] constant.",
      {{"input", {1, 3, 6, 6}}}, 13, [](Net& n) {
        n.conv("conv", "input", "conv_out", {.in = 3, .out = 4});
        // A [6] constant lines up with the last axis, which is W in NCHW. Once the Conv result is
        // held as NHWC the last axis is C with 4 entries, so the row has to become [6, 1]; the [4,
        // 6, 6] plane likewise has to be transposed.
        n.uniform("row", {6}, -1.0f, 1.0f);
        n.uniform("plane", {4, 6, 6}, 0.5f, 1.5f);
        n.b.node("Add", {"conv_out", "row"}, {"shifted"});
        n.b.node("Mul", {"shifted", "plane"}, {"output"});
        n.b.output("output", TP::FLOAT, {1, 4, 6, 6});
      }));

  t.push_back(fixture(
      "conv_computed_broadcasts",
      "Conv output plus a computed [C,1,1] tensor (a model input through Relu), times a "
      "computed [C,H,W] tensor.",
      {{"input", {1, 3, 5, 5}}, {"bias", {4, 1, 1}}, {"gain", {4, 5, 5}, 0.5f, 1.5f}}, 13,
      [](Net& n) {
        n.conv("conv", "input", "conv_out", {.in = 3, .out = 4});
        // Passing the model inputs through Relu and Sigmoid makes both operands computed values,
        // so a broadcast across layouts cannot be settled by rewriting a constant at conversion
        // time.
        n.b.node("Relu", {"bias"}, {"bias_relu"});
        n.b.node("Add", {"conv_out", "bias_relu"}, {"shifted"});
        n.b.node("Sigmoid", {"gain"}, {"gain_s"});
        n.b.node("Mul", {"shifted", "gain_s"}, {"output"});
        n.b.output("output", TP::FLOAT, {1, 4, 5, 5});
      }));

  t.push_back(fixture(
      "gemm_reshape_conv",
      "Gemm, Reshape of its [1,64] result to [1,4,4,4] and a Conv.",
      {{"z", {1, 16}}}, 13, [](Net& n) {
        n.linear("project", "z", "projected", 16, 64);
        // Channels, height and width are all 4, so the shape alone cannot tell NCHW from NHWC. A
        // missing transpose before the Conv would pass any shape check and show up in the numbers
        // alone.
        n.int64s("shape", {4}, {1, 4, 4, 4});
        n.b.node("Reshape", {"projected", "shape"}, {"stem"});
        n.conv("conv", "stem", "output", {.in = 4, .out = 3});
        n.b.output("output", TP::FLOAT, {1, 3, 4, 4});
      }));

  t.push_back(fixture(
      "add3d_reshape_conv",
      "A 3-D Add of a [16] constant, Reshape to [1,4,4,4] and a Conv.",
      {{"input", {1, 4, 16}}}, 13, [](Net& n) {
        // The constant is added along the last axis of [1, 4, 16], before the Reshape. The 4 * 16
        // = 64 values then become [1, 4, 4, 4], where the former rows are the channels.
        n.uniform("offset", {16}, -0.5f, 0.5f);
        n.b.node("Add", {"input", "offset"}, {"sum"});
        n.int64s("shape", {4}, {1, 4, 4, 4});
        n.b.node("Reshape", {"sum", "shape"}, {"image"});
        n.conv("conv", "image", "output", {.in = 4, .out = 2});
        n.b.output("output", TP::FLOAT, {1, 2, 4, 4});
      }));

  t.push_back(fixture(
      "conv_view_softmax",
      "Conv, Reshape to [N, C, H*W] and Softmax over the channels (axis 1).",
      {{"input", {1, 3, 4, 4}, -2.0f, 2.0f}}, 13, [](Net& n) {
        n.conv("conv", "input", "conv_out", {.in = 3, .out = 5});
        // Each of the 5 rows is one channel with its 4 * 4 = 16 positions, so Softmax along axis 1
        // compares channels at a position. If the Reshape flattened an NHWC tensor as it lies, the
        // rows would mix channels.
        n.int64s("shape", {3}, {1, 5, 16});
        n.b.node("Reshape", {"conv_out", "shape"}, {"flat"});
        n.b.node("Softmax", {"flat"}, {"output"}, {attribute("axis", 1)});
        n.b.output("output", TP::FLOAT, {1, 5, 16});
      }));

  t.push_back(fixture(
      "conv_transpose_dilated",
      "ConvTranspose with kernel 3, dilations 2, stride 2 and pads 1.",
      {{"input", {1, 3, 4, 4}}}, 13, [](Net& n) {
        // The second filter axis is the 2 output channels, so the fan-in is 2 * 9 = 18. Dilation 2
        // spreads the 3 taps over 2 * (3 - 1) + 1 = 5 cells, and the size is (4 - 1) * 2 - 2 + 5 =
        // 9.
        const float bound = 1.0f / std::sqrt(2.0f * 9.0f);
        n.uniform("deconv.weight", {3, 2, 3, 3}, -bound, bound);
        n.uniform("deconv.bias", {2}, -bound, bound);
        n.b.node("ConvTranspose", {"input", "deconv.weight", "deconv.bias"}, {"output"},
                 {attribute("dilations", Ints{2, 2}), attribute("group", 1),
                  attribute("kernel_shape", Ints{3, 3}), attribute("pads", Ints{1, 1, 1, 1}),
                  attribute("strides", Ints{2, 2})});
        n.b.output("output", TP::FLOAT, {1, 2, 9, 9});
      }));

  t.push_back(fixture(
      "transpose_2d_relu",
      "Transpose of a 2-D model input [4,5] followed by Relu.",
      {{"input", {4, 5}}}, 13, [](Net& n) {
        // The extents differ, [4, 5] to [5, 4], so a Transpose dropped on the way changes the
        // shape.
        n.b.node("Transpose", {"input"}, {"swapped"}, {attribute("perm", Ints{1, 0})});
        n.b.node("Relu", {"swapped"}, {"output"});
        n.b.output("output", TP::FLOAT, {5, 4});
      }));

  t.push_back(fixture(
      "input_transpose_to_nhwc",
      "A model's own Transpose(0,2,3,1) of a 4-D input, then Sigmoid: an NHWC result.",
      {{"input", {1, 3, 4, 5}}}, 13, [](Net& n) {
        // This Transpose belongs to the model: its [1, 4, 5, 3] result is already what the source
        // calls the output. It must not be taken for a layout change of the converter and undone.
        n.b.node("Transpose", {"input"}, {"nhwc"}, {attribute("perm", Ints{0, 2, 3, 1})});
        n.b.node("Sigmoid", {"nhwc"}, {"output"});
        n.b.output("output", TP::FLOAT, {1, 4, 5, 3});
      }));

  t.push_back(fixture(
      "stack_dim1_reduce_mean",
      "torch.stack([a, b], dim=1).mean(1): Unsqueeze on axis 1, Concat into a 5-D tensor "
      "and ReduceMean over the stack axis without keepdims.",
      {{"a", {1, 3, 4, 5}}, {"b", {1, 3, 4, 5}}}, 13, [](Net& n) {
        // Opset 13 passes Unsqueeze its axes as an input, while ReduceMean still takes them as an
        // attribute. The shapes run [1, 3, 4, 5], [1, 1, 3, 4, 5], then [1, 2, 3, 4, 5] after the
        // Concat, and the mean removes the 2 again.
        n.int64s("axes", {1}, {1});
        n.b.node("Unsqueeze", {"a", "axes"}, {"a5"});
        n.b.node("Unsqueeze", {"b", "axes"}, {"b5"});
        n.b.node("Concat", {"a5", "b5"}, {"stacked"}, {attribute("axis", 1)});
        n.b.node("ReduceMean", {"stacked"}, {"output"},
                 {attribute("axes", Ints{1}), attribute("keepdims", 0)});
        n.b.output("output", TP::FLOAT, {1, 3, 4, 5});
      }));

  t.push_back(fixture(
      "conv_weight_transpose",
      "A Conv whose weight is a Transpose of a constant (a weight stored [kh, kw, in, out]).",
      {{"input", {1, 3, 6, 6}}}, 13, [](Net& n) {
        n.uniform("weight_hwio", {3, 3, 3, 4}, -0.2f, 0.2f);
        // The permutation picks the stored axes out, in, kh, kw, which turns [3, 3, 3, 4] into the
        // [4, 3, 3, 3] a Conv expects. Three of the four extents are equal, so a wrong order among
        // those shows in the values, not in the shape.
        n.b.node("Transpose", {"weight_hwio"}, {"weight"}, {attribute("perm", Ints{3, 2, 0, 1})});
        n.b.node("Conv", {"input", "weight"}, {"output"},
                 {attribute("kernel_shape", Ints{3, 3}), attribute("pads", Ints{1, 1, 1, 1})});
        n.b.output("output", TP::FLOAT, {1, 4, 6, 6});
      }));

  t.push_back(fixture(
      "conv_view_flatten_chain",
      "x.view(b, c, h * w) after a Conv: Shape, Gathers, a Mul of the spatial extents, "
      "Unsqueeze and Concat into the Reshape target.",
      {{"input", {1, 3, 4, 6}}}, 13, [](Net& n) {
        n.conv("conv", "input", "conv_out", {.in = 3, .out = 4});
        n.b.node("Shape", {"conv_out"}, {"shape"});
        for (const auto& [name, index] :
             std::vector<std::pair<std::string, std::int64_t>>{{"b", 0}, {"c", 1}, {"h", 2}, {"w", 3}}) {
          // The name decides both the index constant and the Gather's output, so "h" reads entry 2
          // through "h_index". Scalar indices give scalar extents, here b 1, c 4, h 4 and w 6.
          n.constant_i64(name + "_index", {}, {index});
          n.b.node("Gather", {"shape", name + "_index"}, {name}, {attribute("axis", 0)});
        }
        // The product 4 * 6 = 24 is still a scalar. After the Unsqueezes, Concat joins the three
        // parts to the target [1, 4, 24].
        n.b.node("Mul", {"h", "w"}, {"hw"});
        n.constant_i64("axes0", {1}, {0});
        for (const char* part : {"b", "c", "hw"}) {
          n.b.node("Unsqueeze", {part, "axes0"}, {std::string(part) + "_1d"});
        }
        n.b.node("Concat", {"b_1d", "c_1d", "hw_1d"}, {"target"}, {attribute("axis", 0)});
        n.b.node("Reshape", {"conv_out", "target"}, {"output"});
        n.b.output("output", TP::FLOAT, {1, 4, 24});
      }));


  t.push_back(fixture(
      "gemm_trans_a",
      "Gemm with transA=1: the [K,M] input is transposed before the product, plus a bias.",
      {{"input", {8, 4}}}, 13, [](Net& n) {
        // The transposed input is [4, 8] and meets the [8, 6] weight, which gives [4, 6]; the bias
        // of 6 is added to each row.
        n.uniform("weight", {8, 6}, -0.35f, 0.35f);
        n.uniform("bias", {6}, -0.35f, 0.35f);
        n.b.node("Gemm", {"input", "weight", "bias"}, {"output"},
                 {attribute("alpha", 1.0f), attribute("beta", 1.0f), attribute("transA", 1)});
        n.b.output("output", TP::FLOAT, {4, 6});
      }));

  // Resize as the exporters of different opsets write it.
  t.push_back(fixture(
      "resize10_nearest_scales",
      "Resize of opset 10 (X, scales), mode nearest, scales [1,1,2,2].",
      {{"input", {1, 2, 4, 4}}}, 10, [](Net& n) {
        // Opset 10 has two inputs, X and scales. The roi and sizes inputs came with opset 11, so
        // the same operator name has a different input list in the fixtures that follow. The
        // extents grow from 4 to 4 * 2 = 8.
        n.constant_f("scales", {4}, {1.0f, 1.0f, 2.0f, 2.0f});
        n.b.node("Resize", {"input", "scales"}, {"output"}, {attribute("mode", "nearest")});
        n.b.output("output", TP::FLOAT, {1, 2, 8, 8});
      }));

  t.push_back(fixture(
      "resize11_linear_align_corners",
      "Resize of opset 11 (X, empty roi, scales [1,1,2,2]), mode linear, align_corners.",
      {{"input", {1, 2, 4, 4}}}, 11, [](Net& n) {
        n.constant_f("roi", {0}, {});
        n.constant_f("scales", {4}, {1.0f, 1.0f, 2.0f, 2.0f});
        // With align_corners output position x reads the source at x * (4 - 1) / (8 - 1), so 0
        // falls on 0 and 7 on 3. The roi matters for tf_crop_and_resize alone, and cubic_coeff_a
        // and nearest_mode have no effect in linear mode.
        n.b.node("Resize", {"input", "roi", "scales"}, {"output"},
                 {attribute("coordinate_transformation_mode", "align_corners"),
                  attribute("cubic_coeff_a", -0.75f), attribute("mode", "linear"),
                  attribute("nearest_mode", "floor")});
        n.b.output("output", TP::FLOAT, {1, 2, 8, 8});
      }));

  t.push_back(fixture(
      "resize11_nearest_floor_sizes",
      "Resize of opset 11 (X, empty roi, empty scales, sizes 4x4 to 6x6), mode nearest, "
      "asymmetric coordinates, nearest_mode floor.",
      {{"input", {1, 2, 4, 4}}}, 11, [](Net& n) {
        n.constant_f("roi", {0}, {});
        // Scales and sizes exclude each other, so the scales are a tensor without entries and the
        // sizes decide. Asymmetric coordinates with floor read the source at floor(x * 4 / 6),
        // that is 0, 0, 1, 2, 2, 3 for the six positions.
        n.constant_f("scales", {0}, {});
        n.constant_i64("sizes", {4}, {1, 2, 6, 6});
        n.b.node("Resize", {"input", "roi", "scales", "sizes"}, {"output"},
                 {attribute("coordinate_transformation_mode", "asymmetric"),
                  attribute("cubic_coeff_a", -0.75f), attribute("mode", "nearest"),
                  attribute("nearest_mode", "floor")});
        n.b.output("output", TP::FLOAT, {1, 2, 6, 6});
      }));

  t.push_back(fixture(
      "resize13_linear_half_pixel_sizes",
      "Resize of opset 13 (X, '', '', sizes 4x4 to 8x8), mode linear, half_pixel.",
      {{"input", {1, 2, 4, 4}}}, 13, [](Net& n) {
        // Doubling with half_pixel puts position 0 at (0 + 0.5) / 2 - 0.5 = -0.25, before the
        // first sample, so the edge value is repeated there. Position 1 lies at 0.25, a blend of
        // three parts of the first sample and one of the second.
        n.int64s("sizes", {4}, {1, 2, 8, 8});
        n.b.node("Resize", {"input", "", "", "sizes"}, {"output"},
                 {attribute("coordinate_transformation_mode", "half_pixel"),
                  attribute("mode", "linear")});
        n.b.output("output", TP::FLOAT, {1, 2, 8, 8});
      }));

  t.push_back(fixture(
      "resize13_nearest_round_prefer_floor",
      "Resize of opset 13 (X, '', scales [1,1,2,1.5]), mode nearest, asymmetric coordinates, "
      "nearest_mode round_prefer_floor (ties along the height, rounding up along the width).",
      {{"input", {1, 2, 4, 4}}}, 13, [](Net& n) {
        // Along the height the source positions are 0, 0.5, 1, 1.5 and so on; the ties go down,
        // giving rows 0, 0, 1, 1, 2, 2, 3, 3. Along the width they are x / 1.5, and rounding gives
        // columns 0, 1, 1, 2, 3, 3. A plain floor would read column 0 at position 1.
        n.floats("scales", {4}, {1.0f, 1.0f, 2.0f, 1.5f});
        n.b.node("Resize", {"input", "", "scales"}, {"output"},
                 {attribute("coordinate_transformation_mode", "asymmetric"),
                  attribute("mode", "nearest"), attribute("nearest_mode", "round_prefer_floor")});
        n.b.output("output", TP::FLOAT, {1, 2, 8, 6});
      }));

  t.push_back(fixture(
      "resize13_linear_pytorch_half_pixel",
      "Resize of opset 13 (X, '', '', sizes 4x4 to 6x6), mode linear, pytorch_half_pixel "
      "(a scale of 1.5).",
      {{"input", {1, 2, 4, 4}}}, 13, [](Net& n) {
        // pytorch_half_pixel differs from half_pixel when an output extent is 1, and neither is
        // here, so the positions are those of half_pixel: the first lies at 0.5 * 4 / 6 - 0.5 =
        // -0.17.
        n.int64s("sizes", {4}, {1, 2, 6, 6});
        n.b.node("Resize", {"input", "", "", "sizes"}, {"output"},
                 {attribute("coordinate_transformation_mode", "pytorch_half_pixel"),
                  attribute("mode", "linear")});
        n.b.output("output", TP::FLOAT, {1, 2, 6, 6});
      }));

  t.push_back(fixture(
      "resize10_nearest_downsample",
      "Resize of opset 10 (X, scales [1,1,0.5,0.5]), mode nearest: shrinking rounds the "
      "source position up.",
      {{"input", {1, 2, 6, 8}}}, 10, [](Net& n) {
        n.constant_f("scales", {4}, {1.0f, 1.0f, 0.5f, 0.5f});
        n.b.node("Resize", {"input", "scales"}, {"output"}, {attribute("mode", "nearest")});
        n.b.output("output", TP::FLOAT, {1, 2, 3, 4});
      }));

  t.push_back(fixture(
      "resize10_linear_scales",
      "Resize of opset 10 (X, scales [1,1,2,1.5]), mode linear (asymmetric coordinates).",
      {{"input", {1, 2, 4, 4}}}, 10, [](Net& n) {
        // Asymmetric coordinates divide by the scale: row 1 lies at 0.5, halfway between the first
        // two rows, and column 5 at 5 / 1.5 = 3.33, past the last sample, where the edge value is
        // used.
        n.constant_f("scales", {4}, {1.0f, 1.0f, 2.0f, 1.5f});
        n.b.node("Resize", {"input", "scales"}, {"output"}, {attribute("mode", "linear")});
        n.b.output("output", TP::FLOAT, {1, 2, 8, 6});
      }));

  t.push_back(fixture(
      "resize13_nearest_half_pixel_ceil",
      "Resize of opset 13 (sizes 4x4 to 8x12), mode nearest, half_pixel, nearest_mode "
      "round_prefer_ceil (PyTorch's nearest-exact).",
      {{"input", {1, 2, 4, 4}}}, 13, [](Net& n) {
        // The factors 2 and 3 place the samples differently. Along the width positions 0, 1 and 2
        // lie at -0.33, 0 and 0.33 and all read sample 0, so each sample is repeated three times.
        n.int64s("sizes", {4}, {1, 2, 8, 12});
        n.b.node("Resize", {"input", "", "", "sizes"}, {"output"},
                 {attribute("coordinate_transformation_mode", "half_pixel"),
                  attribute("mode", "nearest"), attribute("nearest_mode", "round_prefer_ceil")});
        n.b.output("output", TP::FLOAT, {1, 2, 8, 12});
      }));

  t.push_back(fixture(
      "resize13_nearest_align_corners",
      "Resize of opset 13 (sizes 5x5 to 9x7), mode nearest, align_corners, nearest_mode "
      "round_prefer_ceil.",
      {{"input", {1, 2, 5, 5}}}, 13, [](Net& n) {
        // From 5 to 9 rows the step is 4 / 8 = 0.5, so every second row is a tie and goes up: row
        // 1 reads sample 1. From 5 to 7 columns the step is 4 / 6, and the columns read 0, 1, 1,
        // 2, 3, 3, 4.
        n.int64s("sizes", {4}, {1, 2, 9, 7});
        n.b.node("Resize", {"input", "", "", "sizes"}, {"output"},
                 {attribute("coordinate_transformation_mode", "align_corners"),
                  attribute("mode", "nearest"), attribute("nearest_mode", "round_prefer_ceil")});
        n.b.output("output", TP::FLOAT, {1, 2, 9, 7});
      }));

  t.push_back(fixture(
      "resize13_linear_downsample",
      "Resize of opset 13 (scales [1,1,0.5,0.5] of 8x8), mode linear, half_pixel: a 2x2 "
      "average, after a Conv.",
      {{"input", {1, 3, 8, 8}}}, 13, [](Net& n) {
        n.conv("conv", "input", "conv_out", {.in = 3, .out = 2});
        // Position 0 lies at (0 + 0.5) * 2 - 0.5 = 0.5, midway between samples 0 and 1, and so on
        // along both axes, so each result is the plain mean of a 2x2 block.
        n.floats("scales", {4}, {1.0f, 1.0f, 0.5f, 0.5f});
        n.b.node("Resize", {"conv_out", "", "scales"}, {"output"},
                 {attribute("coordinate_transformation_mode", "half_pixel"),
                  attribute("mode", "linear")});
        n.b.output("output", TP::FLOAT, {1, 2, 4, 4});
      }));

  t.push_back(fixture(
      "resize13_nearest_tf_half_pixel",
      "Resize of opset 13 (sizes 6x6 to 3x4), mode nearest, tf_half_pixel_for_nn, "
      "nearest_mode floor.",
      {{"input", {1, 2, 6, 6}}}, 13, [](Net& n) {
        // This mode reads at (x + 0.5) / scale without taking 0.5 off again. The rows (6 to 3) lie
        // at 1, 3 and 5; the columns (6 to 4) at 0.75, 2.25, 3.75 and 5.25, which floor to 0, 2, 3
        // and 5.
        n.int64s("sizes", {4}, {1, 2, 3, 4});
        n.b.node("Resize", {"input", "", "", "sizes"}, {"output"},
                 {attribute("coordinate_transformation_mode", "tf_half_pixel_for_nn"),
                  attribute("mode", "nearest"), attribute("nearest_mode", "floor")});
        n.b.output("output", TP::FLOAT, {1, 2, 3, 4});
      }));

  t.push_back(fixture(
      "pad2_value_conv",
      "Pad of opset 2 to 10 (pads and value 1.5 as attributes, uneven spatial padding) in "
      "front of an unpadded Conv.",
      {{"input", {1, 3, 6, 6}}}, 10, [](Net& n) {
        // ONNX lists the begin pads of all four axes, then the end pads. The height gets 1 above
        // and 2 below, the width 2 left and 1 right, so both grow from 6 to 9 and the 3x3 Conv
        // leaves 7. Exchanging begins and ends would keep the shape and shift the picture.
        n.b.node("Pad", {"input"}, {"padded"},
                 {attribute("mode", "constant"), attribute("pads", Ints{0, 0, 1, 2, 0, 0, 2, 1}),
                  attribute("value", 1.5f)});
        n.conv("conv", "padded", "output", {.in = 3, .out = 4, .pads = {0, 0, 0, 0}});
        n.b.output("output", TP::FLOAT, {1, 4, 7, 7});
      }));

  t.push_back(fixture(
      "pad11_constant_value",
      "Pad of opset 11 and later (pads and constant_value as inputs), constant mode with "
      "value -0.5.",
      {{"input", {1, 3, 6, 6}}}, 13, [](Net& n) {
        // Here the height gets 2 above and 1 below and the width 1 left and 2 right, 9 in both
        // directions. The fill is a rank-0 tensor, as the operator asks for.
        n.int64s("pads", {8}, {0, 0, 2, 1, 0, 0, 1, 2});
        n.floats("constant_value", {}, {-0.5f});
        n.b.node("Pad", {"input", "pads", "constant_value"}, {"output"},
                 {attribute("mode", "constant")});
        n.b.output("output", TP::FLOAT, {1, 3, 9, 9});
      }));

  t.push_back(fixture(
      "transpose_2d",
      "Transpose of a 2-D model input (x.t()).",
      {{"input", {6, 10}}}, 13, [](Net& n) {
        n.b.node("Transpose", {"input"}, {"output"}, {attribute("perm", Ints{1, 0})});
        n.b.output("output", TP::FLOAT, {10, 6});
      }));

  t.push_back(fixture(
      "stack_reduce_mean",
      "torch.stack([a, b]).mean(0): each input Unsqueezed on axis 0, Concat into a 5-D "
      "tensor and ReduceMean over the stack axis without keepdims.",
      {{"a", {1, 3, 4, 4}}, {"b", {1, 3, 4, 4}}}, 13, [](Net& n) {
        // Stacking on axis 0 makes the 5-D tensor [2, 1, 3, 4, 4]. Its first extent is 2 and not
        // 1, so it cannot be held without that extent, in contrast to the stack along axis 1
        // above.
        n.int64s("axes", {1}, {0});
        n.b.node("Unsqueeze", {"a", "axes"}, {"a5"});
        n.b.node("Unsqueeze", {"b", "axes"}, {"b5"});
        n.b.node("Concat", {"a5", "b5"}, {"stacked"}, {attribute("axis", 0)});
        n.b.node("ReduceMean", {"stacked"}, {"output"},
                 {attribute("axes", Ints{0}), attribute("keepdims", 0)});
        n.b.output("output", TP::FLOAT, {1, 3, 4, 4});
      }));

  t.push_back(fixture(
      "mean_unsqueeze_matmul_gemm_concat",
      "x.mean(1).unsqueeze(0): a ReduceMean without keepdims down to one entry [1], Unsqueeze "
      "to [1, 1], then read by a MatMul, a Gemm (transB) and a Concat along axis 1.",
      {{"input", {1, 6}}}, 13, [](Net& n) {
        n.b.node("ReduceMean", {"input"}, {"mean"}, {attribute("axes", Ints{1}), attribute("keepdims", 0)});
        n.int64s("axes", {1}, {0});
        // The mean is [1] and becomes the matrix [1, 1]. Its three readers depend on that rank:
        // [1, 1] by [1, 3] gives [1, 3], the Gemm with a transposed [8, 1] gives [1, 8], and the
        // Concat with [1, 2] gives [1, 3].
        n.b.node("Unsqueeze", {"mean", "axes"}, {"row"});
        n.uniform("m", {1, 3}, -1.0f, 1.0f);
        n.b.node("MatMul", {"row", "m"}, {"product"});
        n.uniform("fc.weight", {8, 1}, -1.0f, 1.0f);
        n.uniform("fc.bias", {8}, -1.0f, 1.0f);
        n.b.node("Gemm", {"row", "fc.weight", "fc.bias"}, {"fc"}, {attribute("transB", 1)});
        n.uniform("tail", {1, 2}, -1.0f, 1.0f);
        n.b.node("Concat", {"row", "tail"}, {"joined"}, {attribute("axis", 1)});
        n.b.output("product", TP::FLOAT, {1, 3});
        n.b.output("fc", TP::FLOAT, {1, 8});
        n.b.output("joined", TP::FLOAT, {1, 3});
      }));

  t.push_back(fixture(
      "conv_mean_channels_rows",
      "A Conv result [1,3,5,4] averaged over its channels and rows without keepdims "
      "(ReduceMean axes [1, 2]) to [1, 4], a model output that a MatMul also reads.",
      {{"input", {1, 2, 5, 4}}}, 13, [](Net& n) {
        n.conv("conv", "input", "conv_out", {.in = 2, .out = 3});
        // The axes are numbered for NCHW, channels and rows. If the Conv result is held as NHWC
        // the same two axes are 3 and 1, and the four columns have to remain as [1, 4] for both
        // the output and the MatMul.
        n.b.node("ReduceMean", {"conv_out"}, {"mean"},
                 {attribute("axes", Ints{1, 2}), attribute("keepdims", 0)});
        n.uniform("w", {4, 2}, -1.0f, 1.0f);
        n.b.node("MatMul", {"mean", "w"}, {"output"});
        n.b.output("mean", TP::FLOAT, {1, 4});
        n.b.output("output", TP::FLOAT, {1, 2});
      }));

  t.push_back(fixture(
      "batched_matmul_const",
      "nn.Linear on a 3-D tensor: batched MatMul by a constant [K,N] matrix and Add of a bias.",
      {{"input", {2, 5, 8}}}, 13, [](Net& n) {
        const float bound = 1.0f / std::sqrt(8.0f);
        // This weight is stored [in, out], the other way round from the Gemm weight of linear(),
        // because MatMul has no transpose flag. The last two axes multiply and the batch of 2
        // passes through.
        n.uniform("linear.weight_t", {8, 6}, -bound, bound);
        n.uniform("linear.bias", {6}, -bound, bound);
        n.b.node("MatMul", {"input", "linear.weight_t"}, {"product"});
        n.b.node("Add", {"product", "linear.bias"}, {"output"});
        n.b.output("output", TP::FLOAT, {2, 5, 6});
      }));

  t.push_back(fixture(
      "batched_matmul_weights_relu",
      "torch.bmm of a [2,3,4] input by constant [2,4,5] weights, then Relu: a MatMul whose "
      "second operand is batched.",
      {{"input", {2, 3, 4}}}, 13, [](Net& n) {
        // Each of the two batch entries has its own [4, 5] matrix, so the product cannot be
        // computed as one matrix applied to all rows.
        n.uniform("weights", {2, 4, 5}, -0.5f, 0.5f);
        n.b.node("MatMul", {"input", "weights"}, {"product"});
        n.b.node("Relu", {"product"}, {"output"});
        n.b.output("output", TP::FLOAT, {2, 3, 5});
      }));

  return t;
}

// ---------------------------------------------------------------------------------------
// tf2onnx patterns

std::vector<OnnxFixture> tf2onnx_fixtures() {
  std::vector<OnnxFixture> t;

  t.push_back(fixture(
      "nhwc_transpose_conv",
      "An NHWC model input: Transpose(0,3,1,2), Conv, Relu and Transpose(0,2,3,1) back to "
      "an NHWC output, with tf2onnx's names.",
      {{"input_1", {1, 8, 8, 3}}}, 13, [](Net& n) {
        // The tensor names hold slashes and colons, which must come through the conversion as they
        // are, because reference outputs are matched by name. The permutation takes [1, 8, 8, 3]
        // to [1, 3, 8, 8].
        n.b.node("Transpose", {"input_1"}, {"conv2d/Conv2D__6:0"}, {attribute("perm", Ints{0, 3, 1, 2})});
        n.conv("conv2d", "conv2d/Conv2D__6:0", "conv2d/BiasAdd:0", {.in = 3, .out = 4});
        n.b.node("Relu", {"conv2d/BiasAdd:0"}, {"conv2d/Relu:0"});
        n.b.node("Transpose", {"conv2d/Relu:0"}, {"Identity:0"}, {attribute("perm", Ints{0, 2, 3, 1})});
        n.b.output("Identity:0", TP::FLOAT, {1, 8, 8, 4});
      }));

  t.push_back(fixture(
      "conv1d_unsqueeze",
      "The Conv1D pattern: a 3-D input Unsqueezed to 4-D, a 1x3 Conv, a 1x2 MaxPool and a "
      "Squeeze back to 3-D.",
      {{"input", {1, 3, 16}}}, 13, [](Net& n) {
        // One axes constant serves both the Unsqueeze and the final Squeeze. [1, 3, 16] becomes
        // [1, 3, 1, 16]; the Conv pads the width alone to keep 16, the pool halves it, and
        // dropping axis 2 leaves [1, 4, 8].
        n.int64s("axes", {1}, {2});
        n.b.node("Unsqueeze", {"input", "axes"}, {"expanded"});
        n.conv("conv1d", "expanded", "conv", {.in = 3, .out = 4, .kernel = {1, 3}, .pads = {0, 1, 0, 1}});
        n.b.node("MaxPool", {"conv"}, {"pooled"},
                 {attribute("kernel_shape", Ints{1, 2}), attribute("strides", Ints{1, 2})});
        n.b.node("Squeeze", {"pooled", "axes"}, {"output"});
        n.b.output("output", TP::FLOAT, {1, 4, 8});
      }));

  return t;
}

// ---------------------------------------------------------------------------------------
// Quantised patterns (ONNX Runtime's quantisation tools: uint8 activations, int8 weights)

std::vector<OnnxFixture> quantized_fixtures() {
  std::vector<OnnxFixture> t;

  t.push_back(fixture(
      "qdq_conv",
      "A QDQ Conv: QuantizeLinear/DequantizeLinear on the uint8 activation, int8 per-channel "
      "weights and int32 bias through DequantizeLinear, Conv, then QuantizeLinear and "
      "DequantizeLinear on the result.",
      {{"input", {1, 3, 8, 8}}}, 13, [](Net& n) {
        auto& v = n.values();
        // The scales are drawn before the weights and the biases, and that order fixes the values
        // of all three. With scales up to 0.0020 the largest weight is about 127 * 0.0020 = 0.25.
        const auto w_scales = v.uniform(4, 0.0012f, 0.0020f);
        n.floats("input_scale", {}, {kInScale});
        n.typed<std::uint8_t>("input_zero_point", {}, {kZero});
        n.b.node("QuantizeLinear", {"input", "input_scale", "input_zero_point"}, {"input_q"});
        n.b.node("DequantizeLinear", {"input_q", "input_scale", "input_zero_point"}, {"input_dq"});
        n.typed<std::int8_t>("conv.weight_quantized", {4, 3, 3, 3}, int8_weights(v, 4 * 27));
        n.floats("conv.weight_scale", {4}, w_scales);
        n.typed<std::int8_t>("conv.weight_zero_point", {4}, {0, 0, 0, 0});
        n.b.node("DequantizeLinear",
                 {"conv.weight_quantized", "conv.weight_scale", "conv.weight_zero_point"},
                 {"conv.weight"}, {attribute("axis", 0)});
        // The biases are stored in steps of kInScale times the channel's weight scale, and the
        // bias scales below are formed from the same two factors with zero point 0. That is the
        // grid on which an integer Conv adds up its products, so the bias can be added there
        // without rescaling.
        n.typed<std::int32_t>("conv.bias_quantized", {4}, int32_bias(v, 0.1f, kInScale, w_scales));
        n.floats("conv.bias_scale", {4}, products(kInScale, w_scales));
        n.typed<std::int32_t>("conv.bias_zero_point", {4}, {0, 0, 0, 0});
        n.b.node("DequantizeLinear",
                 {"conv.bias_quantized", "conv.bias_scale", "conv.bias_zero_point"},
                 {"conv.bias"}, {attribute("axis", 0)});
        n.b.node("Conv", {"input_dq", "conv.weight", "conv.bias"}, {"conv_out"},
                 {attribute("dilations", Ints{1, 1}), attribute("group", 1),
                  attribute("kernel_shape", Ints{3, 3}), attribute("pads", Ints{1, 1, 1, 1}),
                  attribute("strides", Ints{1, 1})});
        n.floats("output_scale", {}, {kOutScale});
        n.typed<std::uint8_t>("output_zero_point", {}, {kZero});
        n.b.node("QuantizeLinear", {"conv_out", "output_scale", "output_zero_point"}, {"output_q"});
        n.b.node("DequantizeLinear", {"output_q", "output_scale", "output_zero_point"}, {"output"});
        n.b.output("output", TP::FLOAT, {1, 4, 8, 8});
      }));

  t.push_back(fixture(
      "qdq_clip_relu6_on_grid",
      "ReLU6 on quantised integers as ONNX Runtime's tools leave it: QuantizeLinear, Clip "
      "between the stored values that stand for 0 and 6 (uint8 zero point 100, scale 0.05: "
      "100 and 220; int8 zero point -20, scale 0.06: -20 and 80), DequantizeLinear; the int8 "
      "branch then feeds a Conv.",
      {{"input", {1, 3, 5, 5}, -2.0f, 8.0f}}, 13, [](Net& n) {
        // The input runs from -2 to 8, so both Clip bounds take effect. The uint8 grid covers -5
        // to 7.75 and the int8 grid -6.48 to 8.82, both wider than 0 to 6, so the limits come from
        // the Clip and not from the integer type. The largest inputs saturate at 255 in the first
        // branch and are then cut to 220.
        n.floats("u8_scale", {}, {0.05f});
        n.typed<std::uint8_t>("u8_zero_point", {}, {100});
        n.typed<std::uint8_t>("u8_lo", {}, {100});
        n.typed<std::uint8_t>("u8_hi", {}, {220});
        n.b.node("QuantizeLinear", {"input", "u8_scale", "u8_zero_point"}, {"u8_q"});
        n.b.node("Clip", {"u8_q", "u8_lo", "u8_hi"}, {"u8_clipped"});
        n.b.node("DequantizeLinear", {"u8_clipped", "u8_scale", "u8_zero_point"}, {"relu6_u8"});
        n.b.output("relu6_u8", TP::FLOAT, {1, 3, 5, 5});
        n.floats("i8_scale", {}, {0.06f});
        n.typed<std::int8_t>("i8_zero_point", {}, {-20});
        n.typed<std::int8_t>("i8_lo", {}, {-20});
        n.typed<std::int8_t>("i8_hi", {}, {80});
        n.b.node("QuantizeLinear", {"input", "i8_scale", "i8_zero_point"}, {"i8_q"});
        n.b.node("Clip", {"i8_q", "i8_lo", "i8_hi"}, {"i8_clipped"});
        n.b.node("DequantizeLinear", {"i8_clipped", "i8_scale", "i8_zero_point"}, {"relu6_i8"});
        n.conv("conv", "relu6_i8", "conv_out", {.in = 3, .out = 2, .kernel = {1, 1}, .pads = {0, 0, 0, 0}});
        n.b.output("conv_out", TP::FLOAT, {1, 2, 5, 5});
      }));

  t.push_back(fixture(
      "qop_conv_add",
      "QOperator form: QuantizeLinear, two QLinearConv branches with per-channel int8 "
      "weights and int32 bias, QLinearAdd (com.microsoft) and DequantizeLinear.",
      {{"input", {1, 3, 8, 8}}}, 13, [](Net& n) {
        n.use_microsoft_domain();
        auto& v = n.values();
        n.floats("input_scale", {}, {kInScale});
        n.typed<std::uint8_t>("input_zero_point", {}, {kZero});
        n.b.node("QuantizeLinear", {"input", "input_scale", "input_zero_point"}, {"input_q"});
        // Writes one QLinearConv branch with its own weights, scales and output grid, prefixed by
        // `p`, reading the quantised input they share. It expects a two-dimensional kernel, since
        // it indexes entries 0 and 1. Its draws come from the fixture's stream, so the order of
        // the two calls below matters.
        const auto qconv = [&](const std::string& p, Ints kernel, Ints pads, float bias_bound) {
          // Counts the weights of one output channel: 3 input channels times the window, 27 for
          // 3x3 and 3 for 1x1. The bound is then 0.192 or 0.577, the largest weight scale is that
          // over 127, and the four output channels need 4 * taps weights in all.
          std::int64_t taps = 3;
          for (const auto k : kernel) taps *= k;
          const float bound = 1.0f / std::sqrt(static_cast<float>(taps));
          const auto w_scales = v.uniform(4, 0.6f * bound / 127.0f, bound / 127.0f);
          n.typed<std::int8_t>(p + ".weight_quantized", {4, 3, kernel[0], kernel[1]},
                               int8_weights(v, static_cast<std::size_t>(4 * taps)));
          n.floats(p + ".weight_scale", {4}, w_scales);
          n.typed<std::int8_t>(p + ".weight_zero_point", {4}, {0, 0, 0, 0});
          n.typed<std::int32_t>(p + ".bias_quantized", {4},
                                int32_bias(v, bias_bound, kInScale, w_scales));
          n.floats(p + ".output_scale", {}, {kOutScale});
          n.typed<std::uint8_t>(p + ".output_zero_point", {}, {kZero});
          n.b.node("QLinearConv",
                   {"input_q", "input_scale", "input_zero_point", p + ".weight_quantized",
                    p + ".weight_scale", p + ".weight_zero_point", p + ".output_scale",
                    p + ".output_zero_point", p + ".bias_quantized"},
                   {p + "_q"},
                   {attribute("dilations", Ints{1, 1}), attribute("group", 1),
                    attribute("kernel_shape", kernel), attribute("pads", pads),
                    attribute("strides", Ints{1, 1})});
        };
        qconv("branch3x3", {3, 3}, {1, 1, 1, 1}, 0.1f);
        qconv("branch1x1", {1, 1}, {0, 0, 0, 0}, 0.1f);
        // The two branches reach from -1.28 to 1.27 each, so their sum can lie between -2.56 and
        // 2.54. This grid covers -1.92 to 1.905 and clamps the rest.
        n.floats("sum_scale", {}, {0.015f});
        n.typed<std::uint8_t>("sum_zero_point", {}, {kZero});
        n.b.node("QLinearAdd",
                 {"branch3x3_q", "branch3x3.output_scale", "branch3x3.output_zero_point",
                  "branch1x1_q", "branch1x1.output_scale", "branch1x1.output_zero_point",
                  "sum_scale", "sum_zero_point"},
                 {"sum_q"}, {}, "com.microsoft");
        n.b.node("DequantizeLinear", {"sum_q", "sum_scale", "sum_zero_point"}, {"output"});
        n.b.output("output", TP::FLOAT, {1, 4, 8, 8});
      }));

  t.push_back(fixture(
      "qop_matmul",
      "QOperator form: QuantizeLinear, QLinearMatMul of a uint8 [1,4,16] activation by an "
      "int8 [16,8] constant, DequantizeLinear.",
      {{"input", {1, 4, 16}}}, 13, [](Net& n) {
        auto& v = n.values();
        n.floats("input_scale", {}, {kInScale});
        n.typed<std::uint8_t>("input_zero_point", {}, {kZero});
        n.b.node("QuantizeLinear", {"input", "input_scale", "input_zero_point"}, {"input_q"});
        // Weights stop at 127 steps, so with the scale below the largest is 0.25. One scale serves
        // the whole matrix here, in contrast to the per-channel Convs above.
        n.typed<std::int8_t>("weight_quantized", {16, 8}, int8_weights(v, 16 * 8));
        n.floats("weight_scale", {}, {0.25f / 127.0f});
        n.typed<std::int8_t>("weight_zero_point", {}, {0});
        n.floats("output_scale", {}, {kOutScale});
        n.typed<std::uint8_t>("output_zero_point", {}, {kZero});
        n.b.node("QLinearMatMul",
                 {"input_q", "input_scale", "input_zero_point", "weight_quantized",
                  "weight_scale", "weight_zero_point", "output_scale", "output_zero_point"},
                 {"output_q"});
        n.b.node("DequantizeLinear", {"output_q", "output_scale", "output_zero_point"}, {"output"});
        n.b.output("output", TP::FLOAT, {1, 4, 8});
      }));

  // numpy's matmul of a vector: a one-dimensional B is one column, and the result drops
  // that axis; a one-dimensional A is one row, likewise.
  t.push_back(fixture(
      "qop_matmul_by_vector",
      "QOperator form: QuantizeLinear, QLinearMatMul of a uint8 [2,3,16] activation by an "
      "int8 vector [16] (the result [2,3]), DequantizeLinear.",
      {{"input", {2, 3, 16}}}, 13, [](Net& n) {
        auto& v = n.values();
        n.floats("input_scale", {}, {kInScale});
        n.typed<std::uint8_t>("input_zero_point", {}, {kZero});
        n.b.node("QuantizeLinear", {"input", "input_scale", "input_zero_point"}, {"input_q"});
        n.typed<std::int8_t>("weight_quantized", {16}, int8_weights(v, 16));
        n.floats("weight_scale", {}, {0.125f / 127.0f});
        // A weight zero point other than 0 means the stored integers cannot be multiplied
        // directly: 3 has to be taken off each first, so that a stored 3 counts as 0.
        n.typed<std::int8_t>("weight_zero_point", {}, {3});
        n.floats("output_scale", {}, {kOutScale});
        n.typed<std::uint8_t>("output_zero_point", {}, {kZero});
        n.b.node("QLinearMatMul",
                 {"input_q", "input_scale", "input_zero_point", "weight_quantized",
                  "weight_scale", "weight_zero_point", "output_scale", "output_zero_point"},
                 {"output_q"});
        n.b.node("DequantizeLinear", {"output_q", "output_scale", "output_zero_point"}, {"output"});
        n.b.output("output", TP::FLOAT, {2, 3});
      }));

  t.push_back(fixture(
      "qop_matmul_vector_a",
      "QOperator form: QuantizeLinear, QLinearMatMul of a uint8 vector [16] by an int8 "
      "[2,16,8] (the result [2,8]), DequantizeLinear.",
      {{"input", {16}}}, 13, [](Net& n) {
        auto& v = n.values();
        n.floats("input_scale", {}, {kInScale});
        n.typed<std::uint8_t>("input_zero_point", {}, {kZero});
        n.b.node("QuantizeLinear", {"input", "input_scale", "input_zero_point"}, {"input_q"});
        // The vector acts as a [1, 16] row against both matrices of the batch. The products are
        // [2, 1, 8], and dropping the added axis gives [2, 8].
        n.typed<std::int8_t>("weight_quantized", {2, 16, 8}, int8_weights(v, 2 * 16 * 8));
        n.floats("weight_scale", {}, {0.125f / 127.0f});
        n.typed<std::int8_t>("weight_zero_point", {}, {0});
        n.floats("output_scale", {}, {kOutScale});
        n.typed<std::uint8_t>("output_zero_point", {}, {kZero});
        n.b.node("QLinearMatMul",
                 {"input_q", "input_scale", "input_zero_point", "weight_quantized",
                  "weight_scale", "weight_zero_point", "output_scale", "output_zero_point"},
                 {"output_q"});
        n.b.node("DequantizeLinear", {"output_q", "output_scale", "output_zero_point"}, {"output"});
        n.b.output("output", TP::FLOAT, {2, 8});
      }));

  // The batched operand [1, 3, 16] is an int8 model input that the QLinearMatMul reads as
  // it is: the input holds its stored integers.
  t.push_back(fixture(
      "qop_matmul_int8_input_by_vector",
      "QOperator form: QLinearMatMul of an int8 model input [1,3,16] by an int8 vector [16] "
      "(the result [1,3]), DequantizeLinear.",
      {{"input", {1, 3, 16}, -100.0f, 100.0f, TP::INT8}}, 13, [](Net& n) {
        auto& v = n.values();
        // Input, weight and output zero points are 5, -2 and -1, so leaving out any one of the
        // corrections changes the result. Stored inputs from -100 to 100 stand for -2.1 to 1.9.
        n.floats("input_scale", {}, {0.02f});
        n.typed<std::int8_t>("input_zero_point", {}, {5});
        n.typed<std::int8_t>("weight_quantized", {16}, int8_weights(v, 16));
        n.floats("weight_scale", {}, {0.25f / 127.0f});
        n.typed<std::int8_t>("weight_zero_point", {}, {-2});
        n.floats("output_scale", {}, {0.05f});
        n.typed<std::int8_t>("output_zero_point", {}, {-1});
        n.b.node("QLinearMatMul",
                 {"input", "input_scale", "input_zero_point", "weight_quantized",
                  "weight_scale", "weight_zero_point", "output_scale", "output_zero_point"},
                 {"output_q"});
        n.b.node("DequantizeLinear", {"output_q", "output_scale", "output_zero_point"}, {"output"});
        n.b.output("output", TP::FLOAT, {1, 3});
      }));

  t.push_back(fixture(
      "qop_matmul_dot",
      "QOperator form: QuantizeLinear, QLinearMatMul of two vectors [16] (a scalar result), "
      "DequantizeLinear.",
      {{"input", {16}}}, 13, [](Net& n) {
        n.floats("input_scale", {}, {kInScale});
        n.typed<std::uint8_t>("input_zero_point", {}, {kZero});
        n.b.node("QuantizeLinear", {"input", "input_scale", "input_zero_point"}, {"input_q"});
        // These weights are written out and take nothing from the stream. They are uint8 around a
        // zero point of 128, so 0 counts as -128, 255 as 127 and 128 as nothing; both extremes and
        // the centre occur.
        n.typed<std::uint8_t>("weight_quantized", {16}, {200, 17, 90, 255, 0, 128, 64, 31, 180, 140, 99, 250, 3, 77, 128, 160});
        n.floats("weight_scale", {}, {0.0625f / 127.0f});
        n.typed<std::uint8_t>("weight_zero_point", {}, {128});
        n.floats("output_scale", {}, {kOutScale});
        n.typed<std::uint8_t>("output_zero_point", {}, {kZero});
        n.b.node("QLinearMatMul",
                 {"input_q", "input_scale", "input_zero_point", "weight_quantized",
                  "weight_scale", "weight_zero_point", "output_scale", "output_zero_point"},
                 {"output_q"});
        n.b.node("DequantizeLinear", {"output_q", "output_scale", "output_zero_point"}, {"output"});
        // Both vectors lose their axis in the product, so the result has rank 0 and the output is
        // declared without dimensions.
        n.b.output("output", TP::FLOAT, {});
      }));

  t.push_back(fixture(
      "qlinear_global_avgpool_on_input",
      "QOperator form: QuantizeLinear of the model input, QLinearGlobalAveragePool "
      "(com.microsoft) and DequantizeLinear.",
      {{"input", {1, 4, 5, 6}}}, 13, [](Net& n) {
        n.use_microsoft_domain();
        n.floats("input_scale", {}, {kInScale});
        n.typed<std::uint8_t>("input_zero_point", {}, {kZero});
        n.b.node("QuantizeLinear", {"input", "input_scale", "input_zero_point"}, {"input_q"});
        // The pool's grid is twice as fine as its input's and covers -0.5 to 0.496. The operator
        // therefore has to rescale its sum over the 30 cells and not merely divide it.
        n.floats("pool_scale", {}, {kInScale / 2.0f});
        n.typed<std::uint8_t>("pool_zero_point", {}, {kZero});
        n.b.node("QLinearGlobalAveragePool",
                 {"input_q", "input_scale", "input_zero_point", "pool_scale", "pool_zero_point"},
                 {"pool_q"}, {attribute("channels_last", 0)}, "com.microsoft");
        n.b.node("DequantizeLinear", {"pool_q", "pool_scale", "pool_zero_point"}, {"output"});
        n.b.output("output", TP::FLOAT, {1, 4, 1, 1});
      }));

  t.push_back(fixture(
      "qgemm_bias",
      "QGemm (com.microsoft) of a uint8 activation by int8 weights with transB=1, an int32 "
      "bias and a uint8 result, between QuantizeLinear and DequantizeLinear.",
      {{"input", {2, 16}}}, 13, [](Net& n) {
        n.use_microsoft_domain();
        auto& v = n.values();
        const float w_scale = 0.25f / 127.0f;
        n.floats("input_scale", {}, {kInScale});
        n.typed<std::uint8_t>("input_zero_point", {}, {kZero});
        n.b.node("QuantizeLinear", {"input", "input_scale", "input_zero_point"}, {"input_q"});
        n.typed<std::int8_t>("fc.weight_quantized", {8, 16}, int8_weights(v, 8 * 16));
        n.floats("fc.weight_scale", {}, {w_scale});
        n.typed<std::int8_t>("fc.weight_zero_point", {}, {0});
        // int32_bias makes one bias per scale, so the single weight scale is repeated eight times
        // for the eight outputs. The round brackets matter: std::vector<float>{8, w_scale} would
        // be a list of two numbers.
        n.typed<std::int32_t>("fc.bias_quantized", {8},
                              int32_bias(v, 0.25f, kInScale, std::vector<float>(8, w_scale)));
        n.floats("output_scale", {}, {kOutScale});
        n.typed<std::uint8_t>("output_zero_point", {}, {kZero});
        n.b.node("QGemm",
                 {"input_q", "input_scale", "input_zero_point", "fc.weight_quantized",
                  "fc.weight_scale", "fc.weight_zero_point", "fc.bias_quantized",
                  "output_scale", "output_zero_point"},
                 {"output_q"}, {attribute("alpha", 1.0f), attribute("transB", 1)},
                 "com.microsoft");
        n.b.node("DequantizeLinear", {"output_q", "output_scale", "output_zero_point"}, {"output"});
        n.b.output("output", TP::FLOAT, {2, 8});
      }));

  return t;
}

// Graphs where a rewrite's precondition just fails: a constant filter shared by readers of
// different layouts, dequantize nodes on another grid than their input, a Gather with a
// one-entry 1-D index, a mean over a five-dimensional tensor between convolutions.
std::vector<OnnxFixture> precondition_fixtures() {
  std::vector<OnnxFixture> t;
  t.push_back(fixture(
      "shared_filter_conv_add",
      "One [4,3,1,1] constant read as the filter of a 1x1 Conv (a per-channel Mul behind it) "
      "and as an operand of an Add.",
      {{"input", {1, 3, 5, 5}}, {"z", {4, 3, 1, 1}}}, 13, [](Net& n) {
        // The Conv wants this constant in the converter's filter layout, the Add wants it laid out
        // like `z`. Scaling the filter by the Mul behind the Conv would also change what the Add
        // reads, so either rewrite needs a copy for the Conv.
        n.uniform("w", {4, 3, 1, 1}, -0.5f, 0.5f);
        n.b.node("Conv", {"input", "w"}, {"conv"}, {attribute("kernel_shape", Ints{1, 1})});
        n.uniform("channel_scale", {1, 4, 1, 1}, 0.5f, 2.0f);
        n.b.node("Mul", {"conv", "channel_scale"}, {"conv_out"});
        n.b.node("Add", {"z", "w"}, {"sum"});
        n.b.output("conv_out", TP::FLOAT, {1, 4, 5, 5});
        n.b.output("sum", TP::FLOAT, {4, 3, 1, 1});
      }));
  // One initializer read by a Conv as its input X and as its filter W: each role its own
  // layout.
  t.push_back(fixture(
      "conv_input_is_its_filter",
      "One [2,2,2,2] initializer read by a Conv as its input and as its filter, the result "
      "added to a model input.",
      {{"z", {2, 2, 1, 1}}}, 13, [](Net& n) {
        n.uniform("w", {2, 2, 2, 2}, -1.0f, 1.0f);
        // The 2x2 window fits the 2x2 input once, so the result is [2, 2, 1, 1]: batch 2 from the
        // first role of `w` and 2 output channels from the second.
        n.b.node("Conv", {"w", "w"}, {"conv"}, {attribute("kernel_shape", Ints{2, 2})});
        n.b.node("Add", {"conv", "z"}, {"y"});
        n.b.output("y", TP::FLOAT, {2, 2, 1, 1});
      }));
  t.push_back(fixture(
      "conv_input_is_its_filter_padded",
      "One [1,1,3,3] initializer read by a padded Conv as its input and as its filter, and "
      "by a second Conv as the filter of a model input.",
      {{"x", {1, 1, 4, 4}}}, 13, [](Net& n) {
        n.uniform("w", {1, 1, 3, 3}, -1.0f, 1.0f);
        // The padding keeps the self-convolution at 3x3, while the second Conv has none and gives
        // 4 - 3 + 1 = 2. `w` thus has three uses, one as data and two as a filter.
        n.b.node("Conv", {"w", "w"}, {"self"},
                 {attribute("kernel_shape", Ints{3, 3}), attribute("pads", Ints{1, 1, 1, 1})});
        n.b.node("Conv", {"x", "w"}, {"other"}, {attribute("kernel_shape", Ints{3, 3})});
        n.b.output("self", TP::FLOAT, {1, 1, 3, 3});
        n.b.output("other", TP::FLOAT, {1, 1, 2, 2});
      }));
  t.push_back(fixture(
      "shared_filter_conv_matmul",
      "One [3,2,1,4] initializer read as the filter of a Conv (2 to 3 channels, a 1x4 window) "
      "and as the first operand of a MatMul.",
      {{"input", {1, 2, 3, 6}}, {"z", {4, 5}}}, 13, [](Net& n) {
        n.uniform("w", {3, 2, 1, 4}, -0.5f, 0.5f);
        n.b.node("Conv", {"input", "w"}, {"conv"}, {attribute("kernel_shape", Ints{1, 4})});
        // MatMul reads the last two axes, [1, 4], by [4, 5] and keeps [3, 2] as batches. The Conv
        // reads the same tensor as 3 output channels, 2 input channels and a 1x4 window, so its
        // width shrinks from 6 to 3.
        n.b.node("MatMul", {"w", "z"}, {"product"});
        n.b.output("conv", TP::FLOAT, {1, 3, 3, 3});
        n.b.output("product", TP::FLOAT, {3, 2, 1, 5});
      }));
  t.push_back(fixture(
      "shared_filter_conv_depthwise",
      "One [4,1,3,3] constant read as the filter of a plain Conv of one input channel and of "
      "a depthwise Conv (group 4).",
      {{"plain_in", {1, 1, 6, 6}}, {"depthwise_in", {1, 4, 6, 6}}}, 13, [](Net& n) {
        // The shape [4, 1, 3, 3] suits both readers: four kernels over a single channel, or one
        // kernel for each of four channels. Formats that store depthwise filters in another axis
        // order need two versions of it.
        n.uniform("w", {4, 1, 3, 3}, -0.5f, 0.5f);
        n.b.node("Conv", {"plain_in", "w"}, {"plain"}, {attribute("kernel_shape", Ints{3, 3})});
        n.b.node("Conv", {"depthwise_in", "w"}, {"depthwise"},
                 {attribute("kernel_shape", Ints{3, 3}), attribute("group", 4)});
        n.b.output("plain", TP::FLOAT, {1, 4, 4, 4});
        n.b.output("depthwise", TP::FLOAT, {1, 4, 4, 4});
      }));
  // Both node orders are built, because a converter that settles the filter's layout at its first
  // reader could pass one and fail the other. The two fixtures have different names and so
  // different weights.
  for (const bool conv_first : {true, false}) {
    t.push_back(fixture(
        conv_first ? "shared_filter_conv_then_conv_transpose" : "shared_filter_conv_transpose_then_conv",
        std::string("One [6,4,3,3] constant read as the filter of a Conv (4 to 6 channels) and of a "
                    "ConvTranspose (6 to 4 channels), the ") +
            (conv_first ? "Conv" : "ConvTranspose") + " first in node order.",
        {{"conv_in", {1, 4, 5, 5}}, {"transpose_in", {1, 6, 4, 4}}}, 13, [conv_first](Net& n) {
          // Conv reads the first axis as its 6 outputs, ConvTranspose reads it as its 6 inputs.
          // The sizes are 5 - 3 + 1 = 3 and (4 - 1) + 3 = 6. `conv_first` is captured by value
          // because the body runs after the loop has ended.
          n.uniform("w", {6, 4, 3, 3}, -0.3f, 0.3f);
          const auto conv = [&] {
            n.b.node("Conv", {"conv_in", "w"}, {"conv_out"}, {attribute("kernel_shape", Ints{3, 3})});
          };
          const auto transposed = [&] {
            n.b.node("ConvTranspose", {"transpose_in", "w"}, {"transpose_out"},
                     {attribute("kernel_shape", Ints{3, 3})});
          };
          if (conv_first) {
            conv();
            transposed();
          } else {
            transposed();
            conv();
          }
          n.b.output("conv_out", TP::FLOAT, {1, 6, 3, 3});
          n.b.output("transpose_out", TP::FLOAT, {1, 4, 6, 6});
        }));
  }
  t.push_back(fixture(
      "shared_filter_dequantized",
      "One int8 [4,1,3,3] constant through one DequantizeLinear, read as the filter of a plain "
      "Conv, of a depthwise Conv (group 4) and as an operand of an Add.",
      {{"plain_in", {1, 1, 6, 6}}, {"depthwise_in", {1, 4, 6, 6}}, {"z", {4, 1, 3, 3}}}, 13,
      [](Net& n) {
        auto& v = n.values();
        n.typed<std::int8_t>("w_quantized", {4, 1, 3, 3}, int8_weights(v, 36));
        n.floats("w_scale", {}, {0.004f});
        n.typed<std::int8_t>("w_zero_point", {}, {3});
        // The three readers share one computed tensor, not a constant of their own. Changing the
        // axis order of the integers for one Conv would change the filter of the other and the
        // operand of the Add.
        n.b.node("DequantizeLinear", {"w_quantized", "w_scale", "w_zero_point"}, {"w"});
        n.b.node("Conv", {"plain_in", "w"}, {"plain"}, {attribute("kernel_shape", Ints{3, 3})});
        n.b.node("Conv", {"depthwise_in", "w"}, {"depthwise"},
                 {attribute("kernel_shape", Ints{3, 3}), attribute("group", 4)});
        n.b.node("Add", {"z", "w"}, {"sum"});
        n.b.output("plain", TP::FLOAT, {1, 4, 4, 4});
        n.b.output("depthwise", TP::FLOAT, {1, 4, 4, 4});
        n.b.output("sum", TP::FLOAT, {4, 1, 3, 3});
      }));
  t.push_back(fixture(
      "qdq_initializer_on_two_grids",
      "One int8 initializer read by two DequantizeLinear nodes of different scales and zero "
      "points, each feeding a QDQ Add with the quantised input.",
      {{"input", {1, 4, 3, 3}}}, 13, [](Net& n) {
        auto& v = n.values();
        n.floats("input_scale", {}, {kInScale});
        n.typed<std::uint8_t>("input_zero_point", {}, {kZero});
        n.b.node("QuantizeLinear", {"input", "input_scale", "input_zero_point"}, {"input_q"});
        n.b.node("DequantizeLinear", {"input_q", "input_scale", "input_zero_point"}, {"input_dq"});
        n.typed<std::int8_t>("c_quantized", {1, 4, 3, 3}, int8_weights(v, 36));
        // The same stored integers stand for different numbers: -20 is -0.08 on the first grid and
        // 0 on the second. The initializer can therefore not carry one scale for both readers. The
        // suffix `k` starts at 1, so the outputs are out1 and out2.
        const std::vector<std::pair<float, std::int8_t>> grids = {{0.004f, 0}, {0.011f, -20}};
        for (std::size_t i = 0; i < grids.size(); ++i) {
          const std::string k = std::to_string(i + 1);
          n.floats("c_scale" + k, {}, {grids[i].first});
          n.typed<std::int8_t>("c_zero_point" + k, {}, {grids[i].second});
          n.b.node("DequantizeLinear", {"c_quantized", "c_scale" + k, "c_zero_point" + k}, {"c" + k});
          n.b.node("Add", {"input_dq", "c" + k}, {"sum" + k});
          n.floats("sum_scale" + k, {}, {0.02f});
          n.typed<std::uint8_t>("sum_zero_point" + k, {}, {kZero});
          n.b.node("QuantizeLinear", {"sum" + k, "sum_scale" + k, "sum_zero_point" + k}, {"sum_q" + k});
          n.b.node("DequantizeLinear", {"sum_q" + k, "sum_scale" + k, "sum_zero_point" + k}, {"out" + k});
          n.b.output("out" + k, TP::FLOAT, {1, 4, 3, 3});
        }
      }));
  t.push_back(fixture(
      "gather_index_rank",
      "Gather of one entry of the last axis of a MatMul result: a 1-D index [2] keeps the axis "
      "(then a Mul broadcasts it), a scalar index drops it (then a Softmax).",
      {{"input", {1, 3, 4}}}, 13, [](Net& n) {
        n.uniform("w", {4, 5}, -1.0f, 1.0f);
        n.b.node("MatMul", {"input", "w"}, {"mm"});
        // The product is [1, 3, 5]. The vector index gives [1, 3, 1], which the [1, 1, 4] row
        // widens to [1, 3, 4]; the scalar gives [1, 3]. Treating the first like the second would
        // leave [1, 3] against [1, 1, 4], where 3 and 4 do not broadcast.
        n.int64s("index_1d", {1}, {2});
        n.int64s("index_scalar", {}, {2});
        n.b.node("Gather", {"mm", "index_1d"}, {"kept"}, {attribute("axis", 2)});
        n.uniform("row", {1, 1, 4}, -1.0f, 1.0f);
        n.b.node("Mul", {"kept", "row"}, {"kept_out"});
        n.b.node("Gather", {"mm", "index_scalar"}, {"dropped"}, {attribute("axis", 2)});
        n.b.node("Softmax", {"dropped"}, {"dropped_out"}, {attribute("axis", -1)});
        n.b.output("kept_out", TP::FLOAT, {1, 3, 4});
        n.b.output("dropped_out", TP::FLOAT, {1, 3});
      }));
  t.push_back(fixture(
      "reduce_mean_5d_between_convs",
      "A Conv result reshaped to [1,2,2,5,7], a ReduceMean with keepdims 0 over axis 1 and "
      "another over axis 2, each read by a Conv.",
      {{"input", {1, 3, 5, 7}}}, 13, [](Net& n) {
        n.conv("conv", "input", "conv_out", {.in = 3, .out = 4});
        n.int64s("five_d", {5}, {1, 2, 2, 5, 7});
        n.b.node("Reshape", {"conv_out", "five_d"}, {"r"});
        // Channel 2i + j of the Conv lands at [0, i, j]. The mean over axis 1 joins channels 0
        // with 2 and 1 with 3, the mean over axis 2 joins 0 with 1 and 2 with 3. Both have the
        // shape [1, 2, 5, 7], so a mixed-up axis is visible in the values alone.
        for (const std::int64_t axis : {1, 2}) {
          const std::string k = std::to_string(axis);
          n.b.node("ReduceMean", {"r"}, {"mean" + k},
                   {attribute("axes", Ints{axis}), attribute("keepdims", std::int64_t{0})});
          n.conv("conv" + k, "mean" + k, "out" + k, {.in = 2, .out = 3});
          n.b.output("out" + k, TP::FLOAT, {1, 3, 5, 7});
        }
      }));
  t.push_back(fixture(
      "model_inputs_nothing_reads",
      "Three model inputs: 'b' read by a Relu that gives the output, 'a' read by no node and "
      "'c' read only by a Sigmoid that no output needs.",
      {{"b", {1, 3, 4, 4}}, {"a", {1, 6, 4}}, {"c", {1, 2, 4, 4}}}, 13, [](Net& n) {
        n.b.node("Relu", {"b"}, {"y"});
        // No output depends on this node, so it may be dropped together with its input. The
        // reference case still holds a tensor for all three inputs, in the order b, a, c.
        n.b.node("Sigmoid", {"c"}, {"unused"});
        n.b.output("y", TP::FLOAT, {1, 3, 4, 4});
      }));
  t.push_back(fixture(
      "dequantized_filter_conv_global_avgpool",
      "A Conv of 6 output channels whose filter is a per-channel DequantizeLinear of int8 "
      "weights, then GlobalAveragePool.",
      {{"x", {1, 4, 6, 5}}}, 13, [](Net& n) {
        auto& v = n.values();
        n.typed<std::int8_t>("w_quantized", {6, 4, 1, 2}, int8_weights(v, 48));
        // The braces around the call are not needed for the order of the draws: the weights were
        // drawn in the statement before. Six scales match the first axis of the [6, 4, 1, 2]
        // filter, whose 48 entries are 6 * 4 * 2.
        n.floats("w_scale", {6}, v.uniform(6, 0.002f, 0.02f));
        n.typed<std::int8_t>("w_zero_point", {6}, {0, 0, 0, 0, 0, 0});
        n.b.node("DequantizeLinear", {"w_quantized", "w_scale", "w_zero_point"}, {"w"},
                 {attribute("axis", 0)});
        n.b.node("Conv", {"x", "w"}, {"y"}, {attribute("kernel_shape", Ints{1, 2})});
        n.b.node("GlobalAveragePool", {"y"}, {"z"});
        n.b.output("z", TP::FLOAT, {1, 6, 1, 1});
      }));
  return t;
}

// Float layers that read dequantised integers: transposed convolutions whose filters are
// DequantizeLinear nodes, integers without a grid (an int8 model input, what a Clip or a
// Reshape makes of it) dequantised after the integer nodes, and QDQ convolutions whose
// operands' grids give no grid for an int32 bias.
std::vector<OnnxFixture> dequantized_operand_fixtures() {
  std::vector<OnnxFixture> t;
  t.push_back(fixture(
      "transpose_filters_dequantized",
      "ConvTranspose filters that are DequantizeLinear nodes of int8 constants: one per tensor "
      "read by a depthwise Conv too, one per output channel (axis 1, stride 2), and one per "
      "kernel column (axis 3) that is a model output as well.",
      {{"x", {1, 4, 3, 3}}}, 13, [](Net& n) {
        auto& v = n.values();
        // As a depthwise Conv filter this is one kernel for each of 4 channels. The ConvTranspose
        // has no group, so there it means 4 inputs and 1 output, and the size is (3 - 1) + 3 = 5.
        n.typed<std::int8_t>("w_dw_q", {4, 1, 3, 3}, int8_weights(v, 36));
        n.floats("w_dw_scale", {}, {0.004f});
        n.typed<std::int8_t>("w_dw_zero_point", {}, {3});
        n.b.node("DequantizeLinear", {"w_dw_q", "w_dw_scale", "w_dw_zero_point"}, {"w_dw"});
        n.b.node("Conv", {"x", "w_dw"}, {"depthwise"},
                 {attribute("kernel_shape", Ints{3, 3}), attribute("pads", Ints{1, 1, 1, 1}),
                  attribute("group", 4)});
        n.b.node("ConvTranspose", {"x", "w_dw"}, {"transposed"}, {attribute("kernel_shape", Ints{3, 3})});
        // Axis 1 of a ConvTranspose filter is the output channel, so three scales go with three
        // outputs, where a Conv would have them on axis 0. The size is (3 - 1) * 2 + 2 = 6 by (3 -
        // 1) * 2 + 3 = 7.
        n.typed<std::int8_t>("w_ch_q", {4, 3, 2, 3}, int8_weights(v, 72));
        n.floats("w_ch_scale", {3}, {0.003f, 0.005f, 0.002f});
        n.typed<std::int8_t>("w_ch_zero_point", {3}, {-2, 0, 5});
        n.b.node("DequantizeLinear", {"w_ch_q", "w_ch_scale", "w_ch_zero_point"}, {"w_ch"},
                 {attribute("axis", 1)});
        n.b.node("ConvTranspose", {"x", "w_ch"}, {"per_channel"},
                 {attribute("kernel_shape", Ints{2, 3}), attribute("strides", Ints{2, 2})});
        // A scale per kernel column follows neither the input nor the output channels, so it
        // cannot be stated as a per-channel filter grid. The filter is an output too and must keep
        // its own order of axes.
        n.typed<std::int8_t>("w_col_q", {4, 2, 2, 3}, int8_weights(v, 48));
        n.floats("w_col_scale", {3}, {0.002f, 0.006f, 0.004f});
        n.typed<std::int8_t>("w_col_zero_point", {3}, {1, -1, 0});
        n.b.node("DequantizeLinear", {"w_col_q", "w_col_scale", "w_col_zero_point"}, {"w_col"},
                 {attribute("axis", 3)});
        n.b.node("ConvTranspose", {"x", "w_col"}, {"per_column"},
                 {attribute("kernel_shape", Ints{2, 3}), attribute("pads", Ints{0, 1, 0, 1})});
        n.b.output("depthwise", TP::FLOAT, {1, 4, 3, 3});
        n.b.output("transposed", TP::FLOAT, {1, 1, 5, 5});
        n.b.output("per_channel", TP::FLOAT, {1, 3, 6, 7});
        n.b.output("per_column", TP::FLOAT, {1, 2, 4, 3});
        n.b.output("w_col", TP::FLOAT, {4, 2, 2, 3});
      }));
  t.push_back(fixture(
      "dequantized_plain_integers",
      "An int8 model input holding plain integers (no grid): a Clip(0, 6) of it dequantised per "
      "tensor (then doubled by a QDQ Add), and per channel before a MaxPool; a Reshape of it "
      "dequantised with a zero point of 3; the input itself dequantised too.",
      {{"q", {1, 2, 3, 4}, -10.0f, 10.0f, TP::INT8}}, 13, [](Net& n) {
        n.typed<std::int8_t>("zero", {}, {0});
        n.typed<std::int8_t>("six", {}, {6});
        // The tensor "zero" is the lower bound here and the zero point of the DequantizeLinear
        // below. The clipped integers 0 to 6 become 0 to 3 there, the Add doubles them to at most
        // 6, and on the sum's grid 6 is stored as 6 / 0.25 - 10 = 14.
        n.b.node("Clip", {"q", "zero", "six"}, {"clip"});
        n.floats("half", {}, {0.5f});
        n.b.node("DequantizeLinear", {"clip", "half", "zero"}, {"clipped"});
        n.b.node("Add", {"clipped", "clipped"}, {"sum"});
        n.floats("sum_scale", {}, {0.25f});
        n.typed<std::int8_t>("sum_zero_point", {}, {-10});
        n.b.node("QuantizeLinear", {"sum", "sum_scale", "sum_zero_point"}, {"sum_q"});
        n.b.node("DequantizeLinear", {"sum_q", "sum_scale", "sum_zero_point"}, {"doubled"});
        // The same clipped integers get a second meaning, per channel: 0 to 6 stand for -0.25 to
        // 1.25 in the first channel and for 0.75 to 5.25 in the second. The MaxPool has no
        // strides, so they are 1 and [3, 4] shrinks to [2, 3].
        n.floats("channel_scale", {2}, {0.25f, 0.75f});
        n.typed<std::int8_t>("channel_zero_point", {2}, {1, -1});
        n.b.node("DequantizeLinear", {"clip", "channel_scale", "channel_zero_point"}, {"clip_dq"},
                 {attribute("axis", 1)});
        n.b.node("MaxPool", {"clip_dq"}, {"pooled"}, {attribute("kernel_shape", Ints{2, 2})});
        n.int64s("rows", {3}, {1, 2, 12});
        n.b.node("Reshape", {"q", "rows"}, {"r"});
        n.floats("quarter", {}, {0.25f});
        n.typed<std::int8_t>("three", {}, {3});
        // After the Reshape the integers -10 to 10 stand for (-10 - 3) * 0.25 = -3.25 to 1.75.
        // Read directly with a scale of 0.1 the same integers are -1.3 to 0.7, so the input itself
        // cannot be given one grid.
        n.b.node("DequantizeLinear", {"r", "quarter", "three"}, {"reshaped"});
        n.floats("tenth", {}, {0.1f});
        n.b.node("DequantizeLinear", {"q", "tenth", "three"}, {"direct"});
        n.b.output("clipped", TP::FLOAT, {1, 2, 3, 4});
        n.b.output("doubled", TP::FLOAT, {1, 2, 3, 4});
        n.b.output("pooled", TP::FLOAT, {1, 2, 2, 3});
        n.b.output("reshaped", TP::FLOAT, {1, 2, 12});
        n.b.output("direct", TP::FLOAT, {1, 2, 3, 4});
      }));
  t.push_back(fixture(
      "qdq_conv_grids_without_bias_grid",
      "QDQ Convs without bias whose int32 bias grid (input scale x filter scale per output "
      "channel) does not exist: one reads an activation quantised per channel (axis 1), one a "
      "filter quantised per input channel (axis 1).",
      {{"x", {1, 3, 5, 5}}}, 13, [](Net& n) {
        auto& v = n.values();
        // An output channel of the Conv sums over all three input channels, whose products have
        // three different steps here, so no single step fits an int32 sum. The first channel
        // covers -0.72 to 0.81 and the third -0.512 to 0.508, so some inputs are clamped too.
        n.floats("x_scales", {3}, {0.006f, 0.009f, 0.004f});
        n.typed<std::uint8_t>("x_zero_points", {3}, {120, 131, 128});
        n.b.node("QuantizeLinear", {"x", "x_scales", "x_zero_points"}, {"x_q"}, {attribute("axis", 1)});
        n.b.node("DequantizeLinear", {"x_q", "x_scales", "x_zero_points"}, {"x_dq"}, {attribute("axis", 1)});
        n.floats("x_scale", {}, {kInScale});
        n.typed<std::uint8_t>("x_zero_point", {}, {kZero});
        n.b.node("QuantizeLinear", {"x", "x_scale", "x_zero_point"}, {"x_q1"});
        n.b.node("DequantizeLinear", {"x_q1", "x_scale", "x_zero_point"}, {"x_dq1"});
        n.typed<std::int8_t>("w_q", {4, 3, 3, 3}, int8_weights(v, 108));
        n.floats("w_scale", {}, {0.003f});
        n.typed<std::int8_t>("w_zero_point", {}, {0});
        n.b.node("DequantizeLinear", {"w_q", "w_scale", "w_zero_point"}, {"w"});
        n.floats("w_in_scales", {3}, {0.002f, 0.004f, 0.003f});
        n.typed<std::int8_t>("w_in_zero_points", {3}, {0, 0, 0});
        // The integers of `w_q` are read a second time, now with a scale per input channel. The
        // products of one output channel again have three different steps, this time because of
        // the filter.
        n.b.node("DequantizeLinear", {"w_q", "w_in_scales", "w_in_zero_points"}, {"w_in"},
                 {attribute("axis", 1)});
        const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> convs = {
            {"per_channel_input", {"x_dq", "w"}}, {"per_input_channel_filter", {"x_dq1", "w_in"}}};
        n.floats("y_scale", {}, {kOutScale});
        n.typed<std::uint8_t>("y_zero_point", {}, {kZero});
        for (const auto& [name, operands] : convs) {
          n.b.node("Conv", {operands.first, operands.second}, {name + "_conv"},
                   {attribute("kernel_shape", Ints{3, 3}), attribute("pads", Ints{1, 1, 1, 1})});
          n.b.node("QuantizeLinear", {name + "_conv", "y_scale", "y_zero_point"}, {name + "_q"});
          n.b.node("DequantizeLinear", {name + "_q", "y_scale", "y_zero_point"}, {name});
          n.b.output(name, TP::FLOAT, {1, 4, 5, 5});
        }
      }));
  t.push_back(fixture(
      "scalar_outputs",
      "Outputs of rank 0: the Gather of one entry of a vector by a scalar index, a Sub of that "
      "entry and a scalar constant, and the mean of the vector (ReduceMean, keepdims 0); a Mul "
      "of the entry and the vector.",
      {{"x", {3}}}, 13, [](Net& n) {
        n.int64s("index", {}, {1});
        // With a scalar index the picked entry has rank 0, and so have the Sub of two scalars and
        // the mean. The Mul broadcasts the entry back over the vector and is the one result of
        // rank 1.
        n.b.node("Gather", {"x", "index"}, {"picked"}, {attribute("axis", std::int64_t{0})});
        n.floats("quarter", {}, {0.25f});
        n.b.node("Sub", {"picked", "quarter"}, {"diff"});
        n.b.node("Mul", {"picked", "x"}, {"scaled"});
        n.b.node("ReduceMean", {"x"}, {"mean"},
                 {attribute("axes", Ints{0}), attribute("keepdims", std::int64_t{0})});
        n.b.output("picked", TP::FLOAT, {});
        n.b.output("diff", TP::FLOAT, {});
        n.b.output("mean", TP::FLOAT, {});
        n.b.output("scaled", TP::FLOAT, {3});
      }));
  return t;
}

// Model outputs that other nodes read too: a float result also quantised by a
// QuantizeLinear, outputs behind transposes that cancel, and initializers that are outputs.
std::vector<OnnxFixture> shared_output_fixtures() {
  std::vector<OnnxFixture> t;
  t.push_back(fixture(
      "qdq_outputs_also_quantized",
      "A QDQ input read by a Conv (QDQ int8 weights), an Add (QDQ int8 constant), an "
      "AveragePool and a MaxPool, each result a float model output that a QuantizeLinear and "
      "DequantizeLinear of a coarser grid read as well, their results model outputs too.",
      {{"x", {1, 3, 5, 5}}}, 13, [](Net& n) {
        auto& v = n.values();
        n.floats("x_scale", {}, {kInScale});
        n.typed<std::uint8_t>("x_zero_point", {}, {kZero});
        n.b.node("QuantizeLinear", {"x", "x_scale", "x_zero_point"}, {"x_q"});
        n.b.node("DequantizeLinear", {"x_q", "x_scale", "x_zero_point"}, {"x_dq"});
        n.typed<std::int8_t>("w_quantized", {4, 3, 3, 3}, int8_weights(v, 4 * 27));
        n.floats("w_scale", {}, {0.002f});
        n.typed<std::int8_t>("w_zero_point", {}, {0});
        n.b.node("DequantizeLinear", {"w_quantized", "w_scale", "w_zero_point"}, {"w"});
        n.b.node("Conv", {"x_dq", "w"}, {"conv"},
                 {attribute("kernel_shape", Ints{3, 3}), attribute("pads", Ints{1, 1, 1, 1})});
        n.typed<std::int8_t>("c_quantized", {1, 3, 5, 5}, int8_weights(v, 75));
        n.floats("c_scale", {}, {0.008f});
        n.typed<std::int8_t>("c_zero_point", {}, {5});
        n.b.node("DequantizeLinear", {"c_quantized", "c_scale", "c_zero_point"}, {"c"});
        n.b.node("Add", {"x_dq", "c"}, {"sum"});
        n.b.node("AveragePool", {"x_dq"}, {"avg"}, {attribute("kernel_shape", Ints{2, 2})});
        n.b.node("MaxPool", {"x_dq"}, {"max"}, {attribute("kernel_shape", Ints{2, 2})});
        const std::vector<std::pair<std::string, std::vector<Dim>>> results = {
            {"conv", {1, 4, 5, 5}}, {"sum", {1, 3, 5, 5}}, {"avg", {1, 3, 4, 4}}, {"max", {1, 3, 4, 4}}};
        // A grid of 0.004 steps from -0.512 to 0.508: every quantised output is rounded, and
        // clamped where the float one leaves that range.
        n.floats("out_scale", {}, {0.004f});
        n.typed<std::uint8_t>("out_zero_point", {}, {128});
        // Both forms of each result are outputs. Merging the QuantizeLinear into the layer before
        // it would round the float output as well, so the layer has to keep its float result
        // beside the quantised one.
        for (const auto& [name, dims] : results) {
          n.b.node("QuantizeLinear", {name, "out_scale", "out_zero_point"}, {name + "_q"});
          n.b.node("DequantizeLinear", {name + "_q", "out_scale", "out_zero_point"}, {name + "_dq"});
          n.b.output(name, TP::FLOAT, dims);
          n.b.output(name + "_dq", TP::FLOAT, dims);
        }
      }));
  t.push_back(fixture(
      "transpose_pair_outputs",
      "Outputs behind two Transposes that cancel: of a Softmax that is an output itself (a "
      "Relu reads the pair's result too), of a model input, and of a Conv output whose "
      "Transpose to NHWC cancels the layout the converter gives the Conv.",
      {{"x", {1, 4}}, {"image", {1, 3, 5, 5}}}, 13, [](Net& n) {
        // Swapping two axes twice is the identity, so "t" equals "s" and "u" equals "x". When the
        // pairs are removed these names must survive as outputs, although "t" then shares its
        // values with another output and "u" with a model input.
        n.b.node("Softmax", {"x"}, {"s"}, {attribute("axis", -1)});
        n.b.node("Transpose", {"s"}, {"s_t"}, {attribute("perm", Ints{1, 0})});
        n.b.node("Transpose", {"s_t"}, {"t"}, {attribute("perm", Ints{1, 0})});
        n.b.node("Relu", {"t"}, {"r"});
        n.b.node("Transpose", {"x"}, {"x_t"}, {attribute("perm", Ints{1, 0})});
        n.b.node("Transpose", {"x_t"}, {"u"}, {attribute("perm", Ints{1, 0})});
        n.conv("conv", "image", "c", {.in = 3, .out = 4});
        // Both forms of the Conv result are wanted: "c" is [1, 4, 5, 5] and "v" the same values as
        // [1, 5, 5, 4]. If the file holds the Conv as NHWC, "v" needs no Transpose, but "c" and
        // "v" are still two outputs.
        n.b.node("Transpose", {"c"}, {"v"}, {attribute("perm", Ints{0, 2, 3, 1})});
        n.b.output("s", TP::FLOAT, {1, 4});
        n.b.output("t", TP::FLOAT, {1, 4});
        n.b.output("r", TP::FLOAT, {1, 4});
        n.b.output("u", TP::FLOAT, {1, 4});
        n.b.output("c", TP::FLOAT, {1, 4, 5, 5});
        n.b.output("v", TP::FLOAT, {1, 5, 5, 4});
      }));
  t.push_back(fixture(
      "initializer_outputs",
      "Initializers that are graph outputs as well as operands of layers the converter folds: a "
      "Conv's bias (a constant Add behind the Conv), a BatchNormalization's scale and a Gemm's "
      "transposed weight.",
      {{"x", {1, 3, 5, 5}}, {"x2", {2, 4}}}, 13, [](Net& n) {
        n.conv("conv", "x", "c", {.in = 3, .out = 4});
        // One value is added to all channels, so the Add can be folded into the bias. Since
        // "conv.bias" is an output as well, the folded sum must go into a new tensor. The names
        // "conv.bias" and "bn.weight" come from the prefixes given to the helpers.
        n.floats("shift", {1}, {0.75f});
        n.b.node("Add", {"c", "shift"}, {"y"});
        n.batch_norm("bn", "x", "bn_out", 3);
        n.uniform("wg", {3, 4}, -1.0f, 1.0f);
        n.uniform("bg", {3}, -1.0f, 1.0f);
        n.b.node("Gemm", {"x2", "wg", "bg"}, {"g"}, {attribute("transB", 1)});
        n.b.output("y", TP::FLOAT, {1, 4, 5, 5});
        n.b.output("conv.bias", TP::FLOAT, {4});
        n.b.output("bn_out", TP::FLOAT, {1, 3, 5, 5});
        n.b.output("bn.weight", TP::FLOAT, {3});
        n.b.output("g", TP::FLOAT, {2, 3});
        n.b.output("wg", TP::FLOAT, {3, 4});
      }));
  return t;
}

// Layouts the ONNX reader decides: model inputs of five or six dimensions whose first extent
// is 1, held as four and five as every tensor computed from them is, and tensors that a
// Transpose and a window layer both read, which take one layout whatever the order of the
// nodes (the node-order test converts them in another order too).
std::vector<OnnxFixture> layout_fixtures() {
  std::vector<OnnxFixture> t;
  t.push_back(fixture(
      "rank5_inputs_elementwise",
      "Model inputs of shape [1, 2, 3, 4, 5] and [1, 1, 2, 3, 2, 2] read by Add, Sub, Mul, Div, Pow, Concat, a "
      "Mul by a constant row and a Relu; the first input is a model output too.",
      {{"a", {1, 2, 3, 4, 5}}, {"b", {1, 2, 3, 4, 5}, 0.5f, 1.5f}, {"c", {1, 1, 2, 3, 2, 2}}}, 13, [](Net& n) {
        n.uniform("row", {5}, -2.0f, 2.0f);
        n.b.node("Add", {"a", "b"}, {"sum"});
        n.b.node("Sub", {"a", "b"}, {"difference"});
        n.b.node("Mul", {"a", "b"}, {"product"});
        n.b.node("Div", {"a", "b"}, {"quotient"});
        // The base is "b", drawn from 0.5 to 1.5, since a negative base with a fractional exponent
        // would give NaN. The same range keeps the Div above away from 0.
        n.b.node("Pow", {"b", "a"}, {"power"});
        // Axis 2 counts the leading extent. Once the file holds the tensors without it the same
        // axis is number 1, and 3 + 3 = 6 has to appear there.
        n.b.node("Concat", {"a", "b"}, {"joined"}, {attribute("axis", 2)});
        n.b.node("Mul", {"a", "row"}, {"scaled"});
        n.b.node("Relu", {"a"}, {"rectified"});
        n.b.node("Mul", {"c", "c"}, {"square6"});
        for (const char* out : {"sum", "difference", "product", "quotient", "power", "scaled", "rectified", "a"}) {
          n.b.output(out, TP::FLOAT, {1, 2, 3, 4, 5});
        }
        n.b.output("joined", TP::FLOAT, {1, 2, 6, 4, 5});
        n.b.output("square6", TP::FLOAT, {1, 1, 2, 3, 2, 2});
      }));
  t.push_back(fixture(
      "rank5_input_shape_ops",
      "A model input of shape [1, 2, 3, 5, 2] read by Slices (one of them along the leading axis as well), a "
      "Split, Transposes, a Reshape to four dimensions, ReduceMeans that keep and drop axes, a Softmax and a "
      "Pad.",
      {{"x", {1, 2, 3, 5, 2}}}, 13, [](Net& n) {
        n.int64s("starts", {1}, {1});
        n.int64s("ends", {1}, {4});
        n.int64s("axes", {1}, {3});
        n.b.node("Slice", {"x", "starts", "ends", "axes"}, {"sliced"});
        // This Slice also names axis 0, with the range 0 to 1 that takes all of it. A tensor held
        // without its first extent has no such axis, so that entry has to vanish while the one on
        // axis 2 moves down by one.
        n.int64s("starts2", {2}, {0, 1});
        n.int64s("ends2", {2}, {1, 3});
        n.int64s("axes2", {2}, {0, 2});
        n.b.node("Slice", {"x", "starts2", "ends2", "axes2"}, {"cut"});
        n.int64s("split", {2}, {2, 3});
        n.b.node("Split", {"x", "split"}, {"part0", "part1"}, {attribute("axis", 3)});
        // Both permutations leave axis 0 in place, so they still make sense once it is left out:
        // the rest just counts one lower, {0, 1, 2, 4, 3} becoming {0, 1, 3, 2}.
        n.b.node("Transpose", {"x"}, {"swapped"}, {attribute("perm", Ints{0, 1, 2, 4, 3})});
        n.b.node("Transpose", {"x"}, {"reversed"}, {attribute("perm", Ints{0, 4, 3, 2, 1})});
        n.int64s("shape4", {4}, {1, 6, 5, 2});
        n.b.node("Reshape", {"x", "shape4"}, {"flat4"});
        // One mean keeps its axis as 1, the other drops axes 1 and 3 and leaves [1, 3, 2]. The
        // last has three dimensions in the source, so its leading 1 is a real part of the output
        // shape.
        n.b.node("ReduceMean", {"x"}, {"mean_kept"}, {attribute("axes", Ints{3}), attribute("keepdims", 1)});
        n.b.node("ReduceMean", {"x"}, {"mean_dropped"}, {attribute("axes", Ints{1, 3}), attribute("keepdims", 0)});
        n.b.node("Softmax", {"x"}, {"soft"}, {attribute("axis", 3)});
        // Five begins and then five ends: axis 3 grows by 1 on both sides, 5 to 7, and axis 4 by 1
        // in front, 2 to 3. The fill is not given, so it is 0.
        n.int64s("pads", {10}, {0, 0, 0, 1, 1, 0, 0, 0, 1, 0});
        n.b.node("Pad", {"x", "pads"}, {"padded"});
        n.b.output("sliced", TP::FLOAT, {1, 2, 3, 3, 2});
        n.b.output("cut", TP::FLOAT, {1, 2, 2, 5, 2});
        n.b.output("part0", TP::FLOAT, {1, 2, 3, 2, 2});
        n.b.output("part1", TP::FLOAT, {1, 2, 3, 3, 2});
        n.b.output("swapped", TP::FLOAT, {1, 2, 3, 2, 5});
        n.b.output("reversed", TP::FLOAT, {1, 2, 5, 3, 2});
        n.b.output("flat4", TP::FLOAT, {1, 6, 5, 2});
        n.b.output("mean_kept", TP::FLOAT, {1, 2, 3, 1, 2});
        n.b.output("mean_dropped", TP::FLOAT, {1, 3, 2});
        n.b.output("soft", TP::FLOAT, {1, 2, 3, 5, 2});
        n.b.output("padded", TP::FLOAT, {1, 2, 3, 7, 3});
      }));
  t.push_back(fixture(
      "transpose_and_window_readers",
      "A Relu, a zero Pad and an Add of a per-channel constant of one NCHW input, each read by a Transpose "
      "and by a Conv or MaxPool: the tensor and the input take one layout whatever the order of the nodes.",
      {{"x", {1, 2, 6, 3}}}, 13, [](Net& n) {
        n.b.node("Relu", {"x"}, {"p"});
        // This Transpose also swaps batch and channels, so it is no plain layout change: [1, 2, 6,
        // 3] becomes [2, 1, 3, 6]. The Conv that reads the same tensor would rather have it as
        // NHWC.
        n.b.node("Transpose", {"p"}, {"t"}, {attribute("perm", Ints{1, 0, 3, 2})});
        n.conv("conv", "p", "c", {.in = 2, .out = 4, .pads = {0, 0, 0, 0}});
        // The Pad adds 1 on each side of height and width, [1, 2, 8, 5]. It may be merged into the
        // Conv behind it, but the Transpose reads the padded tensor too and still needs it.
        n.int64s("pads", {8}, {0, 0, 1, 1, 0, 0, 1, 1});
        n.b.node("Pad", {"x", "pads"}, {"q"});
        n.b.node("Transpose", {"q"}, {"u"}, {attribute("perm", Ints{0, 2, 3, 1})});
        n.conv("conv2", "q", "d", {.in = 2, .out = 3});
        // The constant varies along the channels, so its [1, 2, 1, 1] shape has to follow
        // whichever layout "s" is given for the MaxPool and the Transpose.
        n.uniform("k", {1, 2, 1, 1}, -1.0f, 1.0f);
        n.b.node("Add", {"x", "k"}, {"s"});
        n.b.node("Transpose", {"s"}, {"v"}, {attribute("perm", Ints{0, 3, 2, 1})});
        n.b.node("MaxPool", {"s"}, {"m"}, {attribute("kernel_shape", Ints{2, 2})});
        n.b.output("t", TP::FLOAT, {2, 1, 3, 6});
        n.b.output("c", TP::FLOAT, {1, 4, 4, 1});
        n.b.output("u", TP::FLOAT, {1, 8, 5, 2});
        n.b.output("d", TP::FLOAT, {1, 3, 8, 5});
        n.b.output("v", TP::FLOAT, {1, 3, 6, 2});
        n.b.output("m", TP::FLOAT, {1, 2, 5, 2});
      }));
  t.push_back(fixture(
      "conv_read_by_output_transposes",
      "A Conv read by three Transposes to NHWC, which the layout the converter gives the Conv cancels: two are "
      "model outputs (listed in the other order than their nodes), one is read by a Relu.",
      {{"x", {1, 2, 4, 3}}}, 13, [](Net& n) {
        n.conv("conv", "x", "c", {.in = 2, .out = 3});
        n.b.node("Transpose", {"c"}, {"ta"}, {attribute("perm", Ints{0, 2, 3, 1})});
        n.b.node("Relu", {"ta"}, {"ra"});
        n.b.node("Transpose", {"c"}, {"t1"}, {attribute("perm", Ints{0, 2, 3, 1})});
        n.b.node("Transpose", {"c"}, {"t2"}, {attribute("perm", Ints{0, 2, 3, 1})});
        // The outputs are listed as t2, ra, t1, while the nodes come as ta, ra, t1, t2. Since t1
        // and t2 hold the same values, an exchange of the two would show in the names and their
        // order, not in the numbers.
        n.b.output("t2", TP::FLOAT, {1, 4, 3, 3});
        n.b.output("ra", TP::FLOAT, {1, 4, 3, 3});
        n.b.output("t1", TP::FLOAT, {1, 4, 3, 3});
      }));
  return t;
}

// float64 data that float32 holds once rounded: values above float32's largest that round to
// it, values too small for float32 (a subnormal, 0), in an initializer, a Constant, a
// ConstantOfShape and a Pad's fill, read by float64 nodes. The file stores them as float32.
std::vector<OnnxFixture> float64_fixtures() {
  std::vector<OnnxFixture> t;
  t.push_back(fixture(
      "float64_constants_within_float32",
      "A DOUBLE model input times a DOUBLE initializer holding 3.4028235e38 (above float32's largest value, which "
      "it rounds to), 1e-300 and 1e-40 among others; plus a DOUBLE Constant, times a DOUBLE ConstantOfShape, and "
      "padded with a DOUBLE fill of -3.4e38.",
      {{"x", {2, 3}, -1.0f, 1.0f, TP::DOUBLE}}, 13, [](Net& n) {
        // As float32 these become the largest finite value, -2.5, 0.1 rounded, 0, a subnormal and
        // 1e30. A range check against the float32 maximum made before rounding would refuse the
        // first. With x in [-1, 1) no product exceeds the constant's magnitude.
        n.typed<double>("c", {2, 3}, {3.4028235e38, -2.5, 0.1, 1e-300, 1e-40, 1e30});
        n.b.node("Mul", {"x", "c"}, {"scaled"});
        // The [3] constant is added to both rows of `x`. Its last entry, 2e-45, lies between the
        // two smallest positive float32 values and rounds to the lower, about 1.4e-45.
        n.constant("k", tensor<double>("", {3}, {-3.4e38, 0.3, 2e-45}));
        n.b.node("Add", {"x", "k"}, {"shifted"});
        n.int64s("shape", {2}, {2, 3});
        n.b.node("ConstantOfShape", {"shape"}, {"f"}, {attribute("value", tensor<double>("", {1}, {1e38}))});
        n.b.node("Mul", {"x", "f"}, {"stretched"});
        // One row is added above and one column on the right, so [2, 3] becomes [3, 4].
        n.int64s("pads", {4}, {1, 0, 0, 1});
        n.typed<double>("fill", {}, {-3.4e38});
        n.b.node("Pad", {"x", "pads", "fill"}, {"padded"});
        n.b.output("scaled", TP::DOUBLE, {2, 3});
        n.b.output("shifted", TP::DOUBLE, {2, 3});
        n.b.output("stretched", TP::DOUBLE, {2, 3});
        n.b.output("padded", TP::DOUBLE, {3, 4});
      }));
  return t;
}

}  // namespace

// Calls the tables in a fixed order and joins them. A new table function has to be added to this
// list, since nothing else picks it up.
std::vector<OnnxFixture> exporter_pattern_fixtures() {
  std::vector<OnnxFixture> all;
  for (auto* table : {&pytorch_fixtures, &tf2onnx_fixtures, &quantized_fixtures, &precondition_fixtures,
                      &dequantized_operand_fixtures, &shared_output_fixtures, &layout_fixtures, &float64_fixtures}) {
    auto part = table();
    // `part` is a local that is not used again, so its entries are moved, which spares copying the
    // strings and the closures with their captured specs.
    all.insert(all.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return all;
}

// Puts the cross-format fixtures behind the exporter patterns and then checks the names over both.
// The name is the folder and the seed at once, so two entries sharing one would aim at the same
// folder; the first repeat stops the call with an exception and no list is returned.
std::vector<OnnxFixture> all_onnx_fixtures() {
  auto all = exporter_pattern_fixtures();
  auto cross = cross_format_fixtures();
  all.insert(all.end(), std::make_move_iterator(cross.begin()), std::make_move_iterator(cross.end()));
  std::set<std::string> names;
  for (const auto& f : all) {
    // insert() reports false in `second` when the name is already in the set, which makes the
    // check and the recording one step.
    if (!names.insert(f.name).second)
      throw std::logic_error("ONNX fixture '" + f.name + "' is defined twice");
  }
  return all;
}

}  // namespace kestrova_qnf::testsupport
