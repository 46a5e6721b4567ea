// The networks that the cross-format tests build as ONNX models, NNEF folders and ZIdud
// models with the same weights, and the three writers.
#include "testsupport/cross_format_networks.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

#include "testsupport/nnef_model_builder.hpp"
#include "testsupport/onnx_fixture.hpp"
#include "testsupport/onnx_model_builder.hpp"
#include "testsupport/zidud_model_builder.hpp"

namespace kestrova_qnf::testsupport {

namespace xf {

namespace {

// ---- the descriptions ----

std::uint64_t seed_of(std::string_view name) {
  std::uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
  for (const char c : name) {
    // Without the cast a char above 127 would be sign-extended where char is signed, and the seed
    // would differ between platforms.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001B3ull;
  }
  return h;
}

// Output extent of a window along one axis. The division rounds down, which agrees with ceil_mode
// 0 in the ONNX pools: 8 cells padded by 1 and 1, kernel 3, stride 2 give (8 + 2 - 3) / 2 + 1 = 4.
std::int64_t window_out(std::int64_t in, std::int64_t before, std::int64_t after, const Window& w) {
  return (in + before + after - w.kernel) / w.stride + 1;
}

// Builds one network layer by layer, each layer's shape from its inputs' shapes.
class NetworkBuilder {
 public:
  // The seed comes from the name, so renaming a network changes its weights and its inputs. Both
  // seed_of calls must run before the name is moved into net_.
  NetworkBuilder(std::string name, std::string pattern) : values_(seed_of(name)) {
    net_.seed = seed_of(name);
    net_.name = std::move(name);
    net_.pattern = std::move(pattern);
  }
  NetworkBuilder& without_nnef() {
    net_.has_nnef = false;
    return *this;
  }
  // write_zidud_model throws for a network marked this way, so callers have to look at has_zidud
  // first.
  NetworkBuilder& without_zidud() {
    net_.has_zidud = false;
    return *this;
  }

  // Inputs have to be declared before the layers that read them, because every layer looks up its
  // input's shape by name. Four-dimensional shapes are NCHW throughout the descriptions.
  std::string input(const std::string& name, Shape shape) {
    shapes_[name] = shape;
    net_.inputs.push_back({name, std::move(shape)});
    return name;
  }

  // Adds a convolution with stride 1 and one group. The weights are laid out [out, in, height,
  // width]; the ZIdud writer reorders them.
  std::string conv(const std::string& name, const std::string& in, std::int64_t out_channels, std::int64_t kernel,
                   Pads pads = {}) {
    const Window w{kernel, 1, pads};
    // This reference stays valid through the add() below although that inserts into shapes_,
    // because inserting into a std::map moves no existing element.
    const Shape& x = shape_of(in);
    Layer& l = add(LayerKind::conv, name, {in},
                   {x[0], out_channels, window_out(x[2], w.pads.top, w.pads.bottom, w),
                    window_out(x[3], w.pads.left, w.pads.right, w)});
    // One over the root of the number of inputs per output value, so results stay moderate
    // whatever the kernel size: 3 channels and a 3x3 kernel give 1 / sqrt(27), about 0.19.
    const float bound = 1.0f / std::sqrt(static_cast<float>(x[1] * w.kernel * w.kernel));
    l.weights = values_.array({out_channels, x[1], w.kernel, w.kernel}, -bound, bound);
    l.bias = values_.array({out_channels}, -0.5f, 0.5f);
    l.window = w;
    return name;
  }

  std::string relu(const std::string& name, const std::string& in) {
    return add(LayerKind::relu, name, {in}, shape_of(in)).name;
  }

  // Channels pass through unchanged, only height and width shrink. `kind` has to be max_pool or
  // avg_pool, which share all their fields, so the writers tell them apart by kind alone.
  std::string pool(LayerKind kind, const std::string& name, const std::string& in, std::int64_t kernel,
                   std::int64_t stride, Pads pads) {
    const Window w{kernel, stride, pads};
    const Shape& x = shape_of(in);
    Layer& l = add(kind, name, {in},
                   {x[0], x[1], window_out(x[2], w.pads.top, w.pads.bottom, w),
                    window_out(x[3], w.pads.left, w.pads.right, w)});
    l.window = w;
    return name;
  }

  std::string dense(const std::string& name, const std::string& in, std::int64_t units) {
    const Shape& x = shape_of(in);
    // All axes but the batch are flattened: a [1, 4, 4, 4] input has 64 features. The weight
    // columns follow that C, H, W order, which matters to the ZIdud writer, whose features are
    // flattened in another order.
    const std::int64_t features = checked_numel(x) / x[0];
    Layer& l = add(LayerKind::dense, name, {in}, {x[0], units});
    const float bound = 1.0f / std::sqrt(static_cast<float>(features));
    l.weights = values_.array({units, features}, -bound, bound);
    l.bias = values_.array({units}, -0.5f, 0.5f);
    return name;
  }

  std::string concat(const std::string& name, const std::vector<std::string>& ins) {
    Shape out = shape_of(ins.front());
    // The channel count restarts at 0 because `out` began as a copy of the first input's shape.
    // The other extents are taken from that first input and not compared with the rest: 4 and 3
    // channels give 7.
    out[1] = 0;
    for (const auto& in : ins) out[1] += shape_of(in)[1];
    return add(LayerKind::concat, name, ins, out).name;
  }

  std::string slice(const std::string& name, const std::string& in, std::vector<std::int64_t> axes,
                    std::vector<std::int64_t> begin, std::vector<std::int64_t> end) {
    Shape out = shape_of(in);
    for (std::size_t i = 0; i < axes.size(); ++i) {
      auto& extent = out[static_cast<std::size_t>(axes[i])];
      // An end of 0 means the end of the axis. Width 6 with begin 2 and end 0 leaves 4, and
      // channels 2 to 6 leave 4. Negative positions are not resolved here, so begin and end have
      // to count from the front.
      extent = (end[i] == 0 ? extent : end[i]) - begin[i];
    }
    Layer& l = add(LayerKind::slice, name, {in}, out);
    l.axes = std::move(axes);
    l.begin = std::move(begin);
    l.end = std::move(end);
    return name;
  }

  // An element-wise operation with a constant of `constant_shape`, values in [lo, hi).
  std::string with_constant(LayerKind kind, const std::string& name, const std::string& in,
                            const Shape& constant_shape, float lo, float hi) {
    // The result takes the input's shape, so the constant must broadcast to that shape without
    // enlarging it.
    Layer& l = add(kind, name, {in}, shape_of(in));
    l.weights = values_.array(constant_shape, lo, hi);
    return name;
  }

  // Both operands are computed tensors here, unlike in with_constant, so either may be stretched:
  // [3, 1] and [1, 4] give [3, 4].
  std::string sum(const std::string& name, const std::string& a, const std::string& b) {
    return add(LayerKind::add, name, {a, b}, broadcast_shapes(shape_of(a), shape_of(b))).name;
  }

  // `groups` must divide the channel count, since the writers split the channels with an integer
  // division. Six channels in two groups come out in the order 0, 3, 1, 4, 2, 5.
  std::string channel_shuffle(const std::string& name, const std::string& in, std::int64_t groups) {
    Layer& l = add(LayerKind::channel_shuffle, name, {in}, shape_of(in));
    l.groups = groups;
    return name;
  }

  // Output axis i takes input axis perm[i], so [1, 3, 4, 6] with {0, 1, 3, 2} becomes [1, 3, 6,
  // 4]. The perm counts NCHW axes in the description; the ZIdud writer translates it.
  std::string transpose(const std::string& name, const std::string& in, std::vector<std::int64_t> perm) {
    const Shape& x = shape_of(in);
    Shape out;
    for (const auto p : perm) out.push_back(x[static_cast<std::size_t>(p)]);
    Layer& l = add(LayerKind::transpose, name, {in}, out);
    l.perm = std::move(perm);
    return name;
  }

  // Pads height and width only. The amounts go into the window's pads, where the writers also find
  // those of conv and pool. A 4x4 map with top 1, left 2, bottom 2 and right 1 becomes 7x7.
  std::string pad(const std::string& name, const std::string& in, Pads pads, float value) {
    const Shape& x = shape_of(in);
    Layer& l = add(LayerKind::pad, name, {in},
                   {x[0], x[1], x[2] + pads.top + pads.bottom, x[3] + pads.left + pads.right});
    l.window.pads = pads;
    l.value = value;
    return name;
  }

  // The description holds no axis: the ONNX and NNEF writers set axis 1, the channels, themselves.
  // A softmax over another axis would need a new field and a change in each writer.
  std::string softmax(const std::string& name, const std::string& in) {
    return add(LayerKind::softmax, name, {in}, shape_of(in)).name;
  }

  // Expects a two-dimensional input, as the result is [x[0], n] and the constant matrix [x[1], n].
  // There is no bias.
  std::string matmul(const std::string& name, const std::string& in, std::int64_t n) {
    const Shape& x = shape_of(in);
    Layer& l = add(LayerKind::matmul, name, {in}, {x[0], n});
    const float bound = 1.0f / std::sqrt(static_cast<float>(x[1]));
    l.weights = values_.array({x[1], n}, -bound, bound);
    return name;
  }

  // Moves the network out, so a builder gives one network and must not be used afterwards.
  Network done() { return std::move(net_); }

 private:
  // Throws on a name not declared yet. This forces layers into an order where inputs come before
  // their readers, and the writers rely on it by emitting layers as they stand.
  const Shape& shape_of(const std::string& name) const {
    const auto it = shapes_.find(name);
    if (it == shapes_.end()) throw std::logic_error("network " + net_.name + ": no tensor " + name);
    return it->second;
  }
  // Registers the layer's output under the layer's own name, so a name clashing with an input or
  // an earlier layer is refused before the layer list changes. The caller fills in the remaining
  // fields through the returned reference and should do so before adding another layer, which may
  // move the elements.
  Layer& add(LayerKind kind, const std::string& name, std::vector<std::string> inputs, Shape shape) {
    if (!shapes_.emplace(name, shape).second) {
      throw std::logic_error("network " + net_.name + ": two tensors named " + name);
    }
    Layer& l = net_.layers.emplace_back();
    l.kind = kind;
    l.name = name;
    l.inputs = std::move(inputs);
    l.shape = std::move(shape);
    return l;
  }

  Network net_;
  // The one source of all constants of this network, seeded from its name.
  SeededValues values_;
  // NCHW shapes of the inputs and of the layer outputs seen so far, by tensor name.
  std::map<std::string, Shape> shapes_;
};

// Builds the networks in the order in which the fixtures list them. The layer that ends each
// network is called "y".
std::vector<Network> make_networks() {
  std::vector<Network> out;
  {
    NetworkBuilder b("classifier",
                     "conv, relu, a padded strided max pool, and a dense layer over the flattened 4x4 map");
    b.input("x", {1, 3, 8, 8});
    b.conv("conv1", "x", 4, 3, {1, 1, 1, 1});
    b.relu("relu1", "conv1");
    // The conv keeps the map at 8x8, and this pool halves it to 4x4, so the dense layer sees 4 * 4
    // * 4 = 64 features.
    b.pool(LayerKind::max_pool, "pool1", "relu1", 3, 2, {1, 1, 1, 1});
    b.dense("y", "pool1", 5);
    out.push_back(b.done());
  }
  {
    NetworkBuilder b("avg_pool_conv", "a padded average pool that leaves the padding out of the average, then a conv");
    b.input("x", {1, 3, 6, 6});
    // At a corner only 4 of the 9 cells under the kernel are real. Dividing by 9 instead of 4
    // would give a clearly different average, so the formats have to agree on leaving the padding
    // out.
    b.pool(LayerKind::avg_pool, "pool1", "x", 3, 1, {1, 1, 1, 1});
    b.conv("y", "pool1", 4, 3);
    out.push_back(b.done());
  }
  {
    NetworkBuilder b("max_pool_padding",
                     "a padded strided max pool over negative values, where a padded cell taken as 0 would win");
    b.input("x", {1, 3, 6, 6});
    // The inputs made by onnx_inputs lie in [-1, 1), so adding a constant from [-3, -2) puts each
    // value below -1. That is what makes a padded 0 show up in the maximum.
    b.with_constant(LayerKind::add_constant, "shifted", "x", {1, 3, 1, 1}, -3.0f, -2.0f);
    b.pool(LayerKind::max_pool, "y", "shifted", 3, 2, {1, 1, 1, 1});
    out.push_back(b.done());
  }
  {
    NetworkBuilder b("concat_slice", "two conv branches joined on the channels, then channels 2 to 5 sliced out");
    b.input("x", {1, 3, 6, 6});
    b.conv("branch_a", "x", 4, 3, {1, 1, 1, 1});
    b.conv("branch_b", "x", 3, 1);
    b.concat("joined", {"branch_a", "branch_b"});
    // The joined tensor has 4 + 3 = 7 channels. Channels 2 and 3 come from branch_a and 4 and 5
    // from branch_b, so the slice crosses the join and a wrong concat order would be noticed.
    b.slice("y", "joined", {1}, {2}, {6});
    out.push_back(b.done());
  }
  {
    NetworkBuilder b("channel_constants", "a conv whose result gets a per-channel [C, 1, 1] constant added, then multiplied");
    b.input("x", {1, 3, 5, 5});
    b.conv("conv1", "x", 4, 3, {1, 1, 1, 1});
    b.with_constant(LayerKind::add_constant, "shifted", "conv1", {4, 1, 1}, -1.0f, 1.0f);
    b.with_constant(LayerKind::mul_constant, "y", "shifted", {4, 1, 1}, 0.5f, 1.5f);
    out.push_back(b.done());
  }
  {
    NetworkBuilder b("channel_shuffle", "a 1x1 conv, then a channel shuffle of two groups (reshape, transpose, reshape)");
    b.input("x", {1, 4, 4, 4});
    b.conv("conv1", "x", 6, 1);
    b.channel_shuffle("y", "conv1", 2);
    out.push_back(b.done());
  }
  {
    NetworkBuilder b("transpose_hw", "a conv, height and width swapped, then a whole [1, C, W, H] constant added");
    b.input("x", {1, 2, 4, 6});
    b.conv("conv1", "x", 3, 3, {1, 1, 1, 1});
    b.transpose("swapped", "conv1", {0, 1, 3, 2});
    // This constant varies along height and width too, so the ZIdud writer has to reorder it to
    // NHWC and cannot reduce it to one value per channel.
    b.with_constant(LayerKind::add_constant, "y", "swapped", {1, 3, 6, 4}, -1.0f, 1.0f);
    out.push_back(b.done());
  }
  {
    NetworkBuilder b("pad_value", "a pad with the value 0.5 (uneven amounts) in front of an unpadded conv");
    b.input("x", {1, 2, 4, 4});
    b.pad("padded", "x", {.top = 1, .left = 2, .bottom = 2, .right = 1}, 0.5f);
    b.conv("y", "padded", 3, 3);
    // The ZIdud writer's pad takes zeros only and throws for 0.5. The pad_conv network covers
    // padding in that format.
    b.without_zidud();
    out.push_back(b.done());
  }
  {
    NetworkBuilder b("slice_to_end", "a conv, then a slice of channels and width whose ends run to the end of the axes");
    b.input("x", {1, 3, 5, 6});
    b.conv("conv1", "x", 4, 1);
    // Ends of 0 make the result [1, 3, 5, 4]: channels 1 to 3 of 4 and columns 2 to 5 of 6.
    b.slice("y", "conv1", {1, 3}, {1, 2}, {0, 0});
    b.without_zidud();
    out.push_back(b.done());
  }
  {
    NetworkBuilder b("broadcast_2d", "the sum of a [3, 1] and a [1, 4] tensor, broadcast to [3, 4]");
    b.input("a", {3, 1});
    b.input("b", {1, 4});
    b.sum("y", "a", "b");
    // The ZIdud writer throws for a sum of two computed tensors.
    b.without_zidud();
    out.push_back(b.done());
  }
  {
    NetworkBuilder b("pad_conv", "a zero pad of uneven amounts in front of an unpadded conv");
    b.input("x", {1, 3, 6, 6});
    // Four different amounts reveal a swapped side: 6x6 becomes 7x9, and the conv leaves 5x7.
    b.pad("padded", "x", {.top = 1, .left = 2, .bottom = 0, .right = 1}, 0.0f);
    b.conv("y", "padded", 4, 3);
    out.push_back(b.done());
  }
  {
    NetworkBuilder b("matmul", "a [1, 8] input times a constant [8, 5] matrix");
    b.input("x", {1, 8});
    b.matmul("y", "x", 5);
    out.push_back(b.done());
  }
  {
    NetworkBuilder b("softmax_channels", "a 1x1 conv, then a softmax over the channels");
    b.input("x", {1, 3, 4, 4});
    b.conv("conv1", "x", 5, 1);
    b.softmax("y", "conv1");
    out.push_back(b.done());
  }
  return out;
}

// Copies the elements out as a flat list; the shape has to travel separately.
std::vector<float> floats(const NdArray& a) {
  const auto v = a.values<float>();
  return {v.begin(), v.end()};
}

// Narrows to the element type the ZIdud integer constants are built from, so the values must fit
// in 32 bits.
std::vector<std::int32_t> int32s(const std::vector<std::int64_t>& v) { return {v.begin(), v.end()}; }

// A layer records only its own output shape. The writers use this map to find the NCHW shape of a
// layer's input, for instance to split its channels into groups.
std::map<std::string, Shape> tensor_shapes(const Network& net) {
  std::map<std::string, Shape> shapes;
  for (const auto& in : net.inputs) shapes[in.name] = in.shape;
  for (const auto& l : net.layers) shapes[l.name] = l.shape;
  return shapes;
}

// ---- ONNX ----

std::vector<Dim> dims(const Shape& shape) { return {shape.begin(), shape.end()}; }

// Writes one layer as one or more ONNX nodes. The last of them writes a tensor named like the
// layer, which is how later layers find it. Helper tensors get the layer's name plus a suffix, so
// they stay distinct as long as no layer bears such a name itself.
void onnx_layer(ONNXModelBuilder& b, const Layer& l, const std::map<std::string, Shape>& shapes) {
  const std::string& n = l.name;
  const std::string& in = l.inputs.front();
  const Window& w = l.window;
  // ONNX lists the begins of all axes first and then the ends, hence top, left, bottom, right and
  // not pairs per axis.
  const std::vector<std::int64_t> pads = {w.pads.top, w.pads.left, w.pads.bottom, w.pads.right};
  const std::vector<std::int64_t> kernel = {w.kernel, w.kernel};
  const std::vector<std::int64_t> strides = {w.stride, w.stride};
  // Adds the tensor to the graph and hands its name back, so a call can stand directly in a node's
  // input list.
  const auto initializer = [&](const std::string& name, const NdArray& a) {
    b.initializer(tensor<float>(name, a.shape(), floats(a)));
    return name;
  };
  const auto int64s = [&](const std::string& name, const std::vector<std::int64_t>& values) {
    b.initializer(tensor<std::int64_t>(name, {static_cast<std::int64_t>(values.size())}, values));
    return name;
  };
  switch (l.kind) {
    case LayerKind::conv:
      b.node("Conv", {in, initializer(n + ".weight", l.weights), initializer(n + ".bias", l.bias)}, {n},
             {attribute("dilations", std::vector<std::int64_t>{1, 1}), attribute("group", 1),
              attribute("kernel_shape", kernel), attribute("pads", pads), attribute("strides", strides)});
      return;
    case LayerKind::relu:
      b.node("Relu", {in}, {n});
      return;
    case LayerKind::max_pool:
      b.node("MaxPool", {in}, {n},
             {attribute("ceil_mode", 0), attribute("kernel_shape", kernel), attribute("pads", pads),
              attribute("strides", strides)});
      return;
    case LayerKind::avg_pool:
      // With count_include_pad 0 the padded cells are left out of the average, as border =
      // 'ignore' does in the NNEF form.
      b.node("AveragePool", {in}, {n},
             {attribute("ceil_mode", 0), attribute("count_include_pad", 0), attribute("kernel_shape", kernel),
              attribute("pads", pads), attribute("strides", strides)});
      return;
    case LayerKind::dense:
      b.node("Flatten", {in}, {n + "_flat"}, {attribute("axis", 1)});
      // transB is 1 because the weights are [units, features], while Gemm multiplies a [batch,
      // features] input from the left.
      b.node("Gemm", {n + "_flat", initializer(n + ".weight", l.weights), initializer(n + ".bias", l.bias)}, {n},
             {attribute("alpha", 1.0f), attribute("beta", 1.0f), attribute("transB", 1)});
      return;
    case LayerKind::concat:
      b.node("Concat", l.inputs, {n}, {attribute("axis", 1)});
      return;
    case LayerKind::slice: {
      std::vector<std::int64_t> ends = l.end;
      for (auto& e : ends) {
        // For ONNX an end of 0 would select nothing. The largest integer is clamped to the extent
        // of the axis, so it means "to the end" without knowing that extent.
        if (e == 0) e = std::numeric_limits<std::int64_t>::max();
      }
      b.node("Slice", {in, int64s(n + "_starts", l.begin), int64s(n + "_ends", ends), int64s(n + "_axes", l.axes)},
             {n});
      return;
    }
    case LayerKind::add_constant:
      // ONNX aligns shapes at the last axis, so a [C, 1, 1] constant meets the channels of an NCHW
      // tensor without a reshape.
      b.node("Add", {in, initializer(n + "_constant", l.weights)}, {n});
      return;
    case LayerKind::mul_constant:
      b.node("Mul", {in, initializer(n + "_constant", l.weights)}, {n});
      return;
    case LayerKind::add:
      b.node("Add", l.inputs, {n});
      return;
    case LayerKind::channel_shuffle: {
      const Shape& x = shapes.at(in);
      // For 6 channels in two groups on a 4x4 map this is [1, 2, 3, 4, 4]. The transpose swaps the
      // 2 and the 3, and the last reshape merges them back into 6 interleaved channels.
      b.node("Reshape", {in, int64s(n + "_grouped_shape", {x[0], l.groups, x[1] / l.groups, x[2], x[3]})},
             {n + "_grouped"});
      b.node("Transpose", {n + "_grouped"}, {n + "_swapped"},
             {attribute("perm", std::vector<std::int64_t>{0, 2, 1, 3, 4})});
      b.node("Reshape", {n + "_swapped", int64s(n + "_shape", l.shape)}, {n});
      return;
    }
    case LayerKind::transpose:
      b.node("Transpose", {in}, {n}, {attribute("perm", l.perm)});
      return;
    case LayerKind::pad:
      // The empty shape makes the pad value a scalar.
      b.initializer(tensor<float>(n + "_value", {}, {l.value}));
      // Begins of all four axes, then ends: top 1, left 2, bottom 2, right 1 give [0, 0, 1, 2, 0,
      // 0, 2, 1].
      b.node("Pad", {in, int64s(n + "_pads", {0, 0, w.pads.top, w.pads.left, 0, 0, w.pads.bottom, w.pads.right}),
                     n + "_value"},
             {n}, {attribute("mode", "constant")});
      return;
    case LayerKind::softmax:
      // The axis is spelled out because the default of Softmax differs between operator set
      // versions.
      b.node("Softmax", {in}, {n}, {attribute("axis", 1)});
      return;
    case LayerKind::matmul:
      b.node("MatMul", {in, initializer(n + ".weight", l.weights)}, {n});
      return;
  }
}

// ---- NNEF ----

std::string ints_text(const std::vector<std::int64_t>& values) { return fmt::format("[{}]", fmt::join(values, ", ")); }

// A scalar literal: shortest round-trip text, with a '.' or an exponent.
std::string scalar_text(float v) {
  // fmt prints 1.0f as "1", which NNEF would read as an integer; it becomes "1.0". Texts such as
  // "0.5" or "1e-05" stay as they are.
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// NNEF gives padding as one (before, after) pair per axis, so top 1, bottom 2, left 2, right 1
// read [(1, 2), (2, 1)].
std::string pairs_text(const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs) {
  std::vector<std::string> items;
  for (const auto& [a, b] : pairs) items.push_back(fmt::format("({}, {})", a, b));
  return fmt::format("[{}]", fmt::join(items, ", "));
}

// A constant operand of an element-wise operation with leading 1s up to four dimensions
// (NNEF broadcasts aligned at the first dimension): [C, 1, 1] becomes [1, C, 1, 1].
Shape four_dims(const Shape& shape) {
  // Shapes that already have four or more dimensions come back unchanged.
  Shape out = shape;
  while (out.size() < 4) out.insert(out.begin(), 1);
  return out;
}

// Collects the graph's statements as text and, next to them, the arrays that the text refers to by
// label. Both grow together as layers are written, so they have to be taken from the same writer.
struct NNEFWriter {
  std::string body;
  std::vector<std::pair<std::string, NdArray>> variables;

  void line(const std::string& text) { body += "    " + text + ";\n"; }

  // Declares a variable and keeps its array under the same label, the link between the text and
  // the stored data. It returns the identifier for use in the operation, whose own statement must
  // come after this one.
  std::string variable(const std::string& id, const std::string& label, const NdArray& a) {
    line(fmt::format("{} = variable<scalar>(shape = {}, label = '{}')", id, ints_text(a.shape()), label));
    variables.emplace_back(label, a);
    return id;
  }

  void layer(const Layer& l, const std::map<std::string, Shape>& shapes) {
    const std::string& n = l.name;
    const std::string& in = l.inputs.front();
    const Pads& p = l.window.pads;
    // conv takes padding for the two spatial axes only, while the pools and pad want a pair for
    // each of the four axes. Batch and channels get (0, 0) there.
    const std::string spatial_padding = pairs_text({{p.top, p.bottom}, {p.left, p.right}});
    const std::string full_padding = pairs_text({{0, 0}, {0, 0}, {p.top, p.bottom}, {p.left, p.right}});
    const std::int64_t k = l.window.kernel;
    const std::int64_t s = l.window.stride;
    switch (l.kind) {
      case LayerKind::conv: {
        const std::string filter = variable(n + "_filter", n + "/filter", l.weights);
        // The bias is stored as [1, C], with the channels on the second axis as in the tensors it
        // is added to, because NNEF aligns shapes at the first dimension.
        const std::string bias = variable(n + "_bias", n + "/bias", reshape(l.bias, {1, l.bias.size()}));
        line(fmt::format("{} = conv({}, {}, {}, border = 'constant', padding = {}, stride = [{}, {}], "
                         "dilation = [1, 1], groups = 1)",
                         n, in, filter, bias, spatial_padding, s, s));
        return;
      }
      case LayerKind::relu:
        line(fmt::format("{} = relu({})", n, in));
        return;
      case LayerKind::max_pool:
      case LayerKind::avg_pool:
        // border = 'ignore' keeps padded cells out of both the maximum and the average, so one
        // format string serves both kinds.
        line(fmt::format("{} = {}({}, size = [1, 1, {}, {}], border = 'ignore', padding = {}, "
                         "stride = [1, 1, {}, {}], dilation = [1, 1, 1, 1])",
                         n, l.kind == LayerKind::max_pool ? "max_pool" : "avg_pool", in, k, k, full_padding, s, s));
        return;
      case LayerKind::dense: {
        // The batch size stays explicit and -1 lets the remaining axes collapse into the feature
        // count.
        line(fmt::format("{}_flat = reshape({}, shape = [{}, -1])", n, in, shapes.at(in)[0]));
        const std::string weights = variable(n + "_weights", n + "/weights", l.weights);
        const std::string bias = variable(n + "_bias", n + "/bias", reshape(l.bias, {1, l.bias.size()}));
        line(fmt::format("{} = linear({}_flat, {}, {})", n, n, weights, bias));
        return;
      }
      case LayerKind::concat:
        line(fmt::format("{} = concat([{}], axis = 1)", n, fmt::join(l.inputs, ", ")));
        return;
      case LayerKind::slice:
        // NNEF itself reads an end of 0 as the end of the axis, so the description's values go out
        // unchanged, unlike in the ONNX form.
        line(fmt::format("{} = slice({}, axes = {}, begin = {}, end = {})", n, in, ints_text(l.axes),
                         ints_text(l.begin), ints_text(l.end)));
        return;
      case LayerKind::add_constant: {
        const NdArray c = reshape(l.weights, four_dims(l.weights.shape()));
        // variable() runs while the arguments are evaluated, before line() appends the sum, so the
        // declaration lands ahead of its use.
        line(fmt::format("{} = add({}, {})", n, in, variable(n + "_constant", n + "/constant", c)));
        return;
      }
      case LayerKind::mul_constant: {
        std::vector<std::string> values;
        for (const float v : floats(l.weights)) values.push_back(scalar_text(v));
        // The values stand in the text itself here, while add_constant uses a stored variable, so
        // the networks exercise both ways of giving NNEF a constant.
        line(fmt::format("{}_constant = constant<scalar>(shape = {}, value = [{}])", n,
                         ints_text(four_dims(l.weights.shape())), fmt::join(values, ", ")));
        line(fmt::format("{} = mul({}, {}_constant)", n, in, n));
        return;
      }
      case LayerKind::add:
        line(fmt::format("{} = add({}, {})", n, l.inputs[0], l.inputs[1]));
        return;
      case LayerKind::channel_shuffle: {
        const Shape& x = shapes.at(in);
        line(fmt::format("{}_grouped = reshape({}, shape = {})", n, in,
                         ints_text({x[0], l.groups, x[1] / l.groups, x[2], x[3]})));
        line(fmt::format("{}_swapped = transpose({}_grouped, axes = [0, 2, 1, 3, 4])", n, n));
        line(fmt::format("{} = reshape({}_swapped, shape = {})", n, n, ints_text(l.shape)));
        return;
      }
      case LayerKind::transpose:
        line(fmt::format("{} = transpose({}, axes = {})", n, in, ints_text(l.perm)));
        return;
      case LayerKind::pad:
        // The value goes through scalar_text so that a zero pad reads 0.0, a scalar literal.
        line(fmt::format("{} = pad({}, padding = {}, border = 'constant', value = {})", n, in, full_padding,
                         scalar_text(l.value)));
        return;
      case LayerKind::softmax:
        line(fmt::format("{} = softmax({}, axes = [1])", n, in));
        return;
      case LayerKind::matmul:
        // As with add_constant, the variable's declaration is appended before this statement
        // because arguments are evaluated first.
        line(fmt::format("{} = matmul({}, {}, transposeA = false, transposeB = false)", n, in,
                         variable(n + "_weights", n + "/weights", l.weights)));
        return;
    }
  }
};

// ---- ZIdud ----

// NCHW axis of each NHWC axis, and the reverse.
constexpr std::int64_t kNchwOfNhwc[4] = {0, 2, 3, 1};
// The two tables are inverses, kNhwcOfNchw[kNchwOfNhwc[i]] == i, and have to be changed together.
// The channels, axis 1 in NCHW, are axis 3 here.
constexpr std::int64_t kNhwcOfNchw[4] = {0, 3, 1, 2};

// Only four-dimensional shapes are reordered: [1, 3, 8, 8] becomes [1, 8, 8, 3], while the [1, 8]
// input of the matmul network stays as it is.
IntList nhwc_shape(const Shape& shape) {
  if (shape.size() != 4) return shape;
  return {shape[0], shape[2], shape[3], shape[1]};
}

// The output shape the IR records: NHWC, the batch unknown.
IntList recorded(const Shape& shape) {
  // Axis 0 is taken to be the batch in any rank, so [1, 4, 8, 8] is recorded as [-1, 8, 8, 4] and
  // [1, 5] as [-1, 5].
  IntList out = nhwc_shape(shape);
  out[0] = -1;
  return out;
}

// Begins of the four NHWC axes followed by their ends. The Pad operator's constant uses pairs per
// axis instead.
IntList nhwc_pads(const Pads& p) { return {0, p.top, p.left, 0, 0, p.bottom, p.right, 0}; }

// Writes one layer in NHWC, while the description and `shapes` remain NCHW, so each axis, shape
// and weight is translated here. As in the other writers, the final node bears the layer's name
// and its helpers are named below it with a slash.
void zidud_layer(ZIdudModelBuilder& b, const Layer& l, const std::map<std::string, Shape>& shapes) {
  const std::string& n = l.name;
  const std::string& in = l.inputs.front();
  const Window& w = l.window;
  const IntList window_strides = {1, w.stride, w.stride, 1};
  switch (l.kind) {
    case LayerKind::conv: {
      const std::int64_t in_channels = l.weights.shape()[1];
      const std::int64_t out_channels = l.weights.shape()[0];
      auto& node = b.op(n, "Conv", {in}, recorded(l.shape));
      set_attr_ints(node, "kernel_shape", {w.kernel, w.kernel, in_channels, out_channels});
      set_attr_ints(node, "strides", window_strides);
      set_attr_ints(node, "dilations", {1, 1, 1, 1});
      set_attr_ints(node, "pads", nhwc_pads(w.pads));
      set_attr_int(node, "group", 1);
      set_attr_bool(node, "use_bias", true);
      // From [out, in, height, width] to [height, width, in, out], the order kernel_shape states
      // above. A 1x1 conv from 3 to 5 channels goes from [5, 3, 1, 1] to [1, 1, 3, 5].
      b.weight(n, "weights", transpose(l.weights, {2, 3, 1, 0}));
      b.weight(n, "bias", l.bias.copy());
      return;
    }
    case LayerKind::relu:
      b.op(n, "Relu", {in}, recorded(l.shape));
      return;
    case LayerKind::max_pool:
    case LayerKind::avg_pool: {
      auto& node = b.op(n, "Pool", {in}, recorded(l.shape));
      set_attr_string(node, "pooling_type", l.kind == LayerKind::max_pool ? "MAX" : "AVG");
      set_attr_bool(node, "global_pooling", false);
      set_attr_ints(node, "kernel_shape", {1, w.kernel, w.kernel, 1});
      set_attr_ints(node, "strides", window_strides);
      set_attr_ints(node, "pads", nhwc_pads(w.pads));
      return;
    }
    case LayerKind::dense: {
      // The features come flattened in H, W, C order: the weights' rows follow them.
      const Shape& x = shapes.at(in);
      const std::int64_t units = l.weights.shape()[0];
      const std::int64_t features = l.weights.shape()[1];
      // Splits the feature axis back into C, H, W and moves it to H, W, C with the units last. In
      // the classifier [5, 64] becomes [5, 4, 4, 4], then [4, 4, 4, 5], then [64, 5]. The feature
      // at channel 1, row 0, column 0 moves from column 16 to row 1. The input must be
      // four-dimensional.
      const NdArray per_pixel = transpose(reshape(l.weights, {units, x[1], x[2], x[3]}), {2, 3, 1, 0});
      b.op(n + "/flatten", "Flatten", {in}, {-1, features});
      auto& node = b.op(n, "FullyConnected", {n + "/flatten"}, {-1, units});
      set_attr_int(node, "units", units);
      set_attr_bool(node, "use_bias", true);
      b.weight(n, "weights", reshape(per_pixel, {features, units}));
      b.weight(n, "bias", l.bias.copy());
      return;
    }
    case LayerKind::concat:
      // The channels are the last axis in NHWC, so the inputs have to be four-dimensional.
      set_attr_int(b.op(n, "Concat", l.inputs, recorded(l.shape)), "axis", 3);
      return;
    case LayerKind::slice: {
      const Shape& x = shapes.at(in);
      // Axes that the layer does not name keep begin 0 and size -1, which takes them whole.
      std::vector<std::int32_t> begin(x.size(), 0), size(x.size(), -1);
      for (std::size_t i = 0; i < l.axes.size(); ++i) {
        const auto axis = static_cast<std::size_t>(x.size() == 4 ? kNhwcOfNchw[l.axes[i]] : l.axes[i]);
        begin[axis] = static_cast<std::int32_t>(l.begin[i]);
        // This operator wants a size, not an end: channels 2 to 6 become begin 2, size 4 on axis
        // 3, and an end of 0 becomes -1, everything from begin on.
        size[axis] = l.end[i] == 0 ? -1 : static_cast<std::int32_t>(l.end[i] - l.begin[i]);
      }
      const IntList rank = {static_cast<std::int64_t>(x.size())};
      b.const_int(n + "/begin", rank, begin);
      b.const_int(n + "/size", rank, size);
      b.op(n, "Slice", {in, n + "/begin", n + "/size"}, recorded(l.shape));
      return;
    }
    case LayerKind::add_constant:
    case LayerKind::mul_constant: {
      // A per-channel constant is a vector over the last (channel) axis; a whole one is NHWC.
      const Shape c = four_dims(l.weights.shape());  // [1, C, H, W] or [1, C, 1, 1]
      // [4, 1, 1] widens to [1, 4, 1, 1] and counts as per-channel, so it is written as a vector
      // of 4. The [1, 3, 6, 4] constant does not and becomes [1, 6, 4, 3]. Such a whole constant
      // must have four dimensions of its own, because nhwc_of_nchw reorders no other rank.
      const bool per_channel = c[0] == 1 && c[2] == 1 && c[3] == 1;
      const NdArray value = per_channel ? reshape(l.weights, {c[1]}) : nhwc_of_nchw(l.weights);
      b.const_float(n + "/y", value.shape(), floats(value));
      b.op(n, l.kind == LayerKind::add_constant ? "Add" : "Mul", {in, n + "/y"}, recorded(l.shape));
      return;
    }
    case LayerKind::channel_shuffle: {
      // [N, H, W, g, C/g] -> [N, H, W, C/g, g] -> [N, H, W, C]
      const Shape& x = shapes.at(in);
      const std::int64_t per_group = x[1] / l.groups;
      // With the channels last, the split happens at the end of the shape: 6 channels in two
      // groups give [1, 4, 4, 2, 3]. Groups come before the channels within a group, as in the
      // ONNX form, or the shuffled order would differ.
      const IntList grouped = {x[0], x[2], x[3], l.groups, per_group};
      // The shape constant holds the real batch size, while the output shape recorded on the node
      // has -1 there.
      b.const_int(n + "/grouped_shape", {5}, int32s(grouped));
      b.op(n + "/grouped", "Reshape", {in, n + "/grouped_shape"}, {-1, x[2], x[3], l.groups, per_group});
      b.const_int(n + "/perm", {5}, {0, 1, 2, 4, 3});
      b.op(n + "/swapped", "Transpose", {n + "/grouped", n + "/perm"}, {-1, x[2], x[3], per_group, l.groups});
      b.const_int(n + "/shape", {4}, int32s(nhwc_shape(l.shape)));
      b.op(n, "Reshape", {n + "/swapped", n + "/shape"}, recorded(l.shape));
      return;
    }
    case LayerKind::transpose: {
      // Output axis i (NHWC) is NCHW axis kNchwOfNhwc[i], which takes input NCHW axis perm[...].
      std::vector<std::int32_t> perm;
      for (std::size_t i = 0; i < 4; ++i) {
        // Read from the inside out: NHWC output axis to NCHW, through perm, then back to NHWC. For
        // {0, 1, 3, 2} the axes 0, 1, 2, 3 yield 0, 2, 1, 3, which swaps height and width and
        // leaves the channels last.
        perm.push_back(static_cast<std::int32_t>(kNhwcOfNchw[l.perm[static_cast<std::size_t>(kNchwOfNhwc[i])]]));
      }
      b.const_int(n + "/perm", {4}, perm);
      b.op(n, "Transpose", {in, n + "/perm"}, recorded(l.shape));
      return;
    }
    case LayerKind::pad: {
      // Raises an error so that a network with another pad value cannot be written with different
      // contents from its ONNX and NNEF forms.
      if (l.value != 0) throw std::logic_error("the IR's Pad pads with zeros only");
      const Pads& p = w.pads;
      // One (before, after) row per NHWC axis: top 1, left 2, bottom 0, right 1 give the rows (0,
      // 0), (1, 0), (2, 1), (0, 0).
      b.const_int(n + "/paddings", {4, 2}, int32s({0, 0, p.top, p.bottom, p.left, p.right, 0, 0}));
      b.op(n, "Pad", {in, n + "/paddings"}, recorded(l.shape));
      return;
    }
    case LayerKind::softmax:
      // No axis is set: the channels, axis 1 in the other two forms, are the last axis in NHWC.
      b.op(n, "Softmax", {in}, recorded(l.shape));
      return;
    case LayerKind::matmul:
      // Matrix and input are two-dimensional and have no channel layout, so the weights go out as
      // they are.
      b.const_float(n + "/b", l.weights.shape(), floats(l.weights));
      b.op(n, "MatMul", {in, n + "/b"}, recorded(l.shape));
      return;
    case LayerKind::add:
      throw std::logic_error("no ZIdud form of a sum of two inputs here");
  }
}

}  // namespace

// Built on the first call and kept until the program ends, so references to its elements stay
// valid. The fixtures depend on that.
const std::vector<Network>& networks() {
  static const std::vector<Network> all = make_networks();
  return all;
}

// Also the name of the NNEF graph, so a network's name may hold only characters allowed in an
// identifier.
std::string fixture_name(const Network& network) { return "xf_" + network.name; }

// Inputs and layers go in as the description orders them, which already puts producers before
// their readers. The result holds the weights too.
ModelBytes onnx_model(const Network& net) {
  ONNXModelBuilder b;
  b.graph().set_name(net.name);
  for (const auto& in : net.inputs) b.input(in.name, onnx::TensorProto::FLOAT, dims(in.shape));
  const auto shapes = tensor_shapes(net);
  for (const auto& l : net.layers) onnx_layer(b, l, shapes);
  b.output(net.output().name, onnx::TensorProto::FLOAT, dims(net.output().shape));
  return b.finish();
}

std::vector<onnx::TensorProto> onnx_inputs(const Network& net) {
  // Changing the seed by a fixed pattern gives the inputs other values than the weights, yet the
  // same ones on every run.
  SeededValues values(net.seed ^ 0x5EED5EED5EED5EEDull);
  std::vector<onnx::TensorProto> out;
  for (const auto& in : net.inputs) {
    // The inputs keep the network's order and NCHW layout; nhwc_of_nchw converts an array for a
    // ZIdud model. The max_pool_padding network relies on the range staying below 1 in size.
    out.push_back(tensor<float>(in.name, in.shape, floats(values.array(in.shape, -1.0f, 1.0f))));
  }
  return out;
}

namespace {

// The variables of a network's NNEF form and the body of its graph.
NNEFWriter nnef_form(const Network& net) {
  if (!net.has_nnef) throw std::logic_error("network " + net.name + " has no NNEF form");
  NNEFWriter w;
  for (const auto& in : net.inputs) {
    w.line(fmt::format("{} = external<scalar>(shape = {})", in.name, ints_text(in.shape)));
  }
  const auto shapes = tensor_shapes(net);
  // NNEF needs a tensor to be defined before it is used, which the order of the layers ensures.
  for (const auto& l : net.layers) w.layer(l, shapes);
  return w;
}

// The body's lines already end in a newline, so the closing brace follows directly. Several inputs
// are joined by commas, as in "a, b" for broadcast_2d.
std::string graph_text(const Network& net, const NNEFWriter& w) {
  std::vector<std::string> inputs;
  for (const auto& in : net.inputs) inputs.push_back(in.name);
  return fmt::format("version 1.0;\n\ngraph {}( {} ) -> ( {} )\n{{\n{}}}\n", fixture_name(net), fmt::join(inputs, ", "),
                     net.output().name, w.body);
}

}  // namespace

// Gives the text alone. The arrays behind its variable labels are dropped, so only
// write_nnef_model produces a folder with the weights.
std::string nnef_graph_text(const Network& net) { return graph_text(net, nnef_form(net)); }

void write_nnef_model(const Network& net, const std::string& dir) {
  // Text and variables come from one writer, so each label in the text has its array in the
  // folder.
  const NNEFWriter w = nnef_form(net);
  write_nnef_folder(dir, graph_text(net, w), w.variables);
}

void write_zidud_model(const Network& net, const std::string& prefix) {
  if (!net.has_zidud) throw std::logic_error("network " + net.name + " has no ZIdud form");
  ZIdudModelBuilder b;
  // The inputs keep their concrete batch size, while the layers' recorded shapes have -1 there.
  for (const auto& in : net.inputs) b.data_input(in.name, nhwc_shape(in.shape));
  const auto shapes = tensor_shapes(net);
  for (const auto& l : net.layers) zidud_layer(b, l, shapes);
  b.write(prefix);
}

// Converts data between the layouts of the formats: [1, 3, 8, 8] becomes [1, 8, 8, 3]. Arrays of
// any other rank come back unchanged, in step with nhwc_shape.
NdArray nhwc_of_nchw(const NdArray& array) {
  if (array.ndim() != 4) return array;
  return transpose(array, {0, 2, 3, 1});
}

}  // namespace xf

std::vector<OnnxFixture> cross_format_fixtures() {
  std::vector<OnnxFixture> out;
  // `net` must stay a reference into the static list. The lambdas capture it by reference and run
  // after this function has returned, so a local copy would be gone by then.
  for (const xf::Network& net : xf::networks()) {
    out.push_back({xf::fixture_name(net), net.pattern, [&net] { return xf::onnx_model(net); },
                   [&net] { return xf::onnx_inputs(net); }});
  }
  return out;
}

}  // namespace kestrova_qnf::testsupport
