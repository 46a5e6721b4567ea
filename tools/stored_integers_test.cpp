// Integers that ONNX nodes move keep the grid they are stored on, decided once from the whole
// graph: a QuantizeLinear's integers moved by a Concat, an Expand or a nearest Resize and
// dequantised; an int8 or uint8 model input that DequantizeLinears or QLinear operators read
// directly and through nodes that move its integers; the type options on such an input; and a
// model output that only moves a quantised tensor's values (an Identity, a Reshape). Each model
// is converted in two orders of its nodes: the two files hold the same layers, and each computes
// the model's numbers (worked out here as numpy would, one step of the output's grid allowed),
// with its names, shapes and element types. A node that computes on stored integers as they are
// is refused naming it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "convert_test_support.hpp"
#include "testsupport/onnx_model_builder.hpp"
#include "testsupport/qnf_evaluator.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/tflite_model_builder.hpp"

namespace kestrova_qnf {
namespace {

using namespace convert_test;
using namespace testsupport;
using TP = onnx::TensorProto;
using Ints = std::vector<std::int64_t>;

NdArray values(std::vector<double> v, Shape shape) { return NdArray::from_vector(v, std::move(shape)); }

NdArray map(const NdArray& a, const std::function<double(double)>& f) {
  std::vector<double> out = a.to_doubles();
  for (double& v : out) v = f(v);
  return NdArray::from_vector(out, a.shape());
}

// `count` whole numbers from `lo` on, stepping by 7 through [lo, hi] (a spread of stored values).
std::vector<double> spread(std::size_t count, std::int64_t lo, std::int64_t hi) {
  std::vector<double> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<double>(lo + static_cast<std::int64_t>(i * 7) % (hi - lo + 1)));
  return out;
}

// A grid: one scale and zero point, or one per index of `axis`; int8, or uint8.
struct Grid {
  std::vector<float> scales;
  std::vector<std::int64_t> zeros;
  bool is_unsigned = false;
  std::int64_t axis = 1;

  double lo() const { return is_unsigned ? 0 : -128; }
  double hi() const { return is_unsigned ? 255 : 127; }
  double step() const { return static_cast<double>(*std::max_element(scales.begin(), scales.end())); }
  // The scale and zero point as arrays laid out along `axis` of a tensor of `rank` axes.
  std::pair<NdArray, NdArray> along(std::size_t rank) const {
    Shape shape(rank, 1);
    if (scales.size() > 1) shape.at(static_cast<std::size_t>(axis)) = static_cast<std::int64_t>(scales.size());
    std::vector<double> s(scales.begin(), scales.end()), z(zeros.begin(), zeros.end());
    return {NdArray::from_vector(s, shape), NdArray::from_vector(z, shape)};
  }
  // QuantizeLinear: round half to even, saturate.
  NdArray quantize(const NdArray& real) const {
    const auto [s, z] = along(real.shape().size());
    return clip(add(round_half_even(divide(real, s)), z), lo(), hi());
  }
  NdArray dequantize(const NdArray& stored) const {
    const auto [s, z] = along(stored.shape().size());
    return multiply(subtract(stored, z), s);
  }
  // Its scale and zero point initializers `s_<name>` and `z_<name>`.
  void add_to(ONNXModelBuilder& b, const std::string& name) const {
    const Ints shape = scales.size() > 1 ? Ints{static_cast<std::int64_t>(scales.size())} : Ints{};
    b.initializer(tensor<float>("s_" + name, shape, scales));
    if (is_unsigned) {
      b.initializer(tensor<std::uint8_t>("z_" + name, shape, std::vector<std::uint8_t>(zeros.begin(), zeros.end())));
    } else {
      b.initializer(tensor<std::int8_t>("z_" + name, shape, std::vector<std::int8_t>(zeros.begin(), zeros.end())));
    }
  }
  std::vector<std::string> operands(const std::string& name) const { return {"s_" + name, "z_" + name}; }
  int type() const { return is_unsigned ? TP::UINT8 : TP::INT8; }
  NdArray stored(const std::vector<double>& v, Shape shape) const {
    return astype(NdArray::from_vector(v, std::move(shape)), is_unsigned ? dtypes::uint8 : dtypes::int8);
  }
};

const Grid kQ{{0.05f}, {3}};
const Grid kX{{0.03f}, {1}};
const Grid kY{{0.02f}, {-5}};
const Grid kYu{{0.02f}, {120}, true};

// The model's nodes in another order that keeps every node behind those it reads: of the nodes
// ready to go, the last in the file first.
ModelBytes other_order(ONNXModelBuilder b) {
  auto* nodes = b.graph().mutable_node();
  std::vector<onnx::NodeProto> left(nodes->begin(), nodes->end()), order;
  std::set<std::string> made;
  for (const auto& n : left) made.insert(n.output().begin(), n.output().end());
  std::set<std::string> ready;
  while (!left.empty()) {
    for (int i = static_cast<int>(left.size()) - 1; i >= 0; --i) {
      const auto& n = left[static_cast<std::size_t>(i)];
      if (std::all_of(n.input().begin(), n.input().end(),
                      [&](const std::string& in) { return made.count(in) == 0 || ready.count(in) != 0; })) {
        order.push_back(n);
        ready.insert(n.output().begin(), n.output().end());
        left.erase(left.begin() + i);
        break;
      }
    }
  }
  nodes->Clear();
  for (auto& n : order) *nodes->Add() = std::move(n);
  return b.finish();
}

// What an output of the model gives: its values, the step of its grid (0: exact) and the file's
// element type.
struct Expected {
  NdArray values;
  double step;
  qnfx::Datatype type = qnfx::Datatype::F32;
};

// A model, the values fed to it (float inputs: real values; integer inputs: the model's stored
// integers) and what each output gives.
struct Case {
  std::string what;
  std::function<void(ONNXModelBuilder&)> build;
  std::map<std::string, NdArray> feed;
  std::function<std::map<std::string, Expected>(const std::map<std::string, NdArray>&)> expected;
  std::vector<std::string> args = {};
  // The grid of each integer model input on a grid: the file's input holds it (or real values, float).
  std::map<std::string, Grid> input_grids = {};
};

// What the file's input `port` (of element type `type`) takes for the model's `value`: real
// values where it is float; stored integers on its grid (moved by its zero point where the
// file's type differs) where it is quantised.
NdArray feed_for(const QnfEvaluator::Port& port, qnfx::Datatype type, const NdArray& value, const std::optional<Grid>& grid) {
  if (!grid) return value;
  if (type == qnfx::Datatype::F32) return grid->dequantize(astype(value, dtypes::float64));
  // The model's input is on `grid`: so is the file's.
  EXPECT_TRUE(port.grid.has_value()) << port.name;
  if (!port.grid) return value;
  const double shift = static_cast<double>(port.grid->zero.front() - grid->zeros.front());
  return astype(map(value, [&](double v) { return v + shift; }), port.grid->type == "uint8" ? dtypes::uint8 : dtypes::int8);
}

// Converts the case in both orders; the two files hold the same layers and compute the model's
// outputs.
void check_case(const Case& c) {
  SCOPED_TRACE(c.what);
  ONNXModelBuilder b;
  c.build(b);
  TempDir dir;
  const ConvertedModel first = convert_model(write_bytes(dir / "a.onnx", b.finish()), c.args);
  const ConvertedModel second = convert_model(write_bytes(dir / "b.onnx", other_order(b)), c.args);
  EXPECT_TRUE(first.converted) << first.error;
  EXPECT_TRUE(second.converted) << second.error;
  if (!first.converted || !second.converted) return;
  expect_one_file(first.file, second.file);
  const std::map<std::string, Expected> expected = c.expected(c.feed);
  for (const ConvertedModel* converted : {&first, &second}) {
    QnfEvaluator e(converted->file);
    std::map<std::string, NdArray> feed;
    const qnfx::Model* m = verified_model(converted->file);
    if (m == nullptr) continue;
    for (const auto& port : e.inputs()) {
      const auto grid = c.input_grids.find(port.name);
      const auto* layer = layer_named(*m, port.name);
      NdArray value = feed_for(port, layer != nullptr ? layer->Datatype().value_or(qnfx::Datatype::F32) : qnfx::Datatype::F32,
                               c.feed.at(port.name),
                               grid == c.input_grids.end() ? std::nullopt : std::optional<Grid>(grid->second));
      if (converted->input_layouts.at(port.name) == Layout::nhwc_of_nchw) value = transpose(value, {0, 2, 3, 1});
      feed.emplace(port.name, std::move(value));
    }
    const auto out = e.run(feed);
    std::vector<std::string> names, wanted;
    for (const auto& [name, v] : out) names.push_back(name);
    for (const auto& [name, v] : expected) wanted.push_back(name);
    EXPECT_EQ(names, wanted);
    for (const auto& [name, want] : expected) {
      if (out.count(name) == 0) continue;
      NdArray values = want.values;
      if (converted->output_layouts.at(name) == Layout::nhwc_of_nchw) values = transpose(values, {0, 2, 3, 1});
      const NdArray& got = out.at(name).real;
      // A tensor of five dimensions whose first extent is 1 is held as four.
      if (got.shape().size() + 1 == values.shape().size() && values.shape().front() == 1) {
        values = reshape(values, got.shape());
      }
      ASSERT_EQ(got.shape(), values.shape()) << name;
      const auto* layer = layer_named(*m, name);
      ASSERT_NE(layer, nullptr) << name;
      EXPECT_EQ(layer->Datatype().value_or(qnfx::Datatype::F32), want.type) << name;
      for (std::int64_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got.get_double(i), values.get_double(i), want.step * 1.0001 + 1e-6) << name << " at " << i;
      }
    }
  }
}

// ---- a QuantizeLinear's integers moved, then dequantised ----------------------------------------

// x [1, 3, 2, 2] float -> QuantizeLinear (kQ) -> `move` -> DequantizeLinear (kQ) -> y.
Case quantized_move(const std::string& what, std::function<std::string(ONNXModelBuilder&, const std::string&)> move,
                    std::function<NdArray(const NdArray&)> moved) {
  Case c;
  c.what = what;
  c.build = [move](ONNXModelBuilder& b) {
    b.input("x", TP::FLOAT, {1, 3, 2, 2});
    kQ.add_to(b, "q");
    b.node("QuantizeLinear", {"x", "s_q", "z_q"}, {"q"});
    const std::string m = move(b, "q");
    b.node("DequantizeLinear", {m, "s_q", "z_q"}, {"y"});
    b.output("y");
  };
  std::vector<double> x;
  for (int i = 0; i < 12; ++i) x.push_back(-6.5 + 1.13 * i);  // beyond the grid's range at both ends
  c.feed = {{"x", astype(values(x, {1, 3, 2, 2}), dtypes::float32)}};
  c.expected = [moved](const std::map<std::string, NdArray>& feed) {
    const NdArray x = astype(feed.at("x"), dtypes::float64);
    return std::map<std::string, Expected>{{"y", {moved(kQ.dequantize(kQ.quantize(x))), 0}}};
  };
  return c;
}

TEST(StoredIntegers, AQuantizeLinearsIntegersMovedAndDequantizedKeepItsGrid) {
  const std::vector<Case> cases = {
      quantized_move(
          "Concat(q, q)",
          [](ONNXModelBuilder& b, const std::string& q) {
            b.node("Concat", {q, q}, {"c"}, {attribute("axis", 1)});
            return std::string("c");
          },
          [](const NdArray& r) { return concatenate({r, r}, 1); }),
      quantized_move(
          "Expand",
          [](ONNXModelBuilder& b, const std::string& q) {
            b.initializer(tensor<std::int64_t>("e", {4}, {2, 3, 2, 2}));
            b.node("Expand", {q, "e"}, {"c"});
            return std::string("c");
          },
          [](const NdArray& r) { return broadcast_to(r, {2, 3, 2, 2}); }),
      quantized_move(
          "a nearest Resize",
          [](ONNXModelBuilder& b, const std::string& q) {
            b.initializer(tensor<float>("scales", {4}, {1, 1, 2, 2}));
            b.node("Resize", {q, "", "scales"}, {"c"},
                   {attribute("mode", "nearest"), attribute("coordinate_transformation_mode", "asymmetric"),
                    attribute("nearest_mode", "floor")});
            return std::string("c");
          },
          [](const NdArray& r) {
            const Ints twice = {0, 0, 1, 1};
            return take(take(r, twice, 2), twice, 3);
          }),
      quantized_move(
          "Concat(q, q) -> Reshape",
          [](ONNXModelBuilder& b, const std::string& q) {
            b.node("Concat", {q, q}, {"c"}, {attribute("axis", 1)});
            b.initializer(tensor<std::int64_t>("shape", {3}, {1, 6, 4}));
            b.node("Reshape", {"c", "shape"}, {"r"});
            return std::string("r");
          },
          [](const NdArray& r) { return reshape(concatenate({r, r}, 1), {1, 6, 4}); }),
  };
  for (const Case& c : cases) check_case(c);
}

// ---- an int8 model input read directly and through a move ---------------------------------------

const Ints kInputShape = {1, 3, 2, 2};

// x [1, 3, 2, 2] of `grid`'s type, read by DequantizeLinear y_direct and, through `move`, by
// DequantizeLinear y_moved on `moved_grid` (the same grid, its axis where the move puts it, or
// another).
Case input_read_twice(const std::string& what, const Grid& grid, const Grid& moved_grid,
                      std::function<std::string(ONNXModelBuilder&, const std::string&)> move,
                      std::function<NdArray(const NdArray&)> moved) {
  Case c;
  c.what = what;
  c.build = [=](ONNXModelBuilder& b) {
    b.input("x", grid.type(), {1, 3, 2, 2});
    grid.add_to(b, "x");
    moved_grid.add_to(b, "m");
    b.node("DequantizeLinear", {"x", "s_x", "z_x"}, {"y_direct"}, {attribute("axis", grid.axis)});
    const std::string m = move(b, "x");
    b.node("DequantizeLinear", {m, "s_m", "z_m"}, {"y_moved"}, {attribute("axis", moved_grid.axis)});
    b.output("y_direct");
    b.output("y_moved");
  };
  c.feed = {{"x", grid.stored(spread(12, static_cast<std::int64_t>(grid.lo()), static_cast<std::int64_t>(grid.hi())),
                              {1, 3, 2, 2})}};
  // On one grid the input is quantised on it; on two it holds plain integers.
  if (grid.scales == moved_grid.scales && grid.zeros == moved_grid.zeros) c.input_grids = {{"x", grid}};
  c.expected = [=](const std::map<std::string, NdArray>& feed) {
    const NdArray q = astype(feed.at("x"), dtypes::float64);
    return std::map<std::string, Expected>{{"y_direct", {grid.dequantize(q), 0}},
                                           {"y_moved", {moved_grid.dequantize(moved(q)), 0}}};
  };
  return c;
}

std::function<std::string(ONNXModelBuilder&, const std::string&)> one_node(
    std::string op, std::vector<onnx::AttributeProto> attributes = {}, std::vector<std::string> more = {}) {
  return [=](ONNXModelBuilder& b, const std::string& x) {
    std::vector<std::string> in{x};
    in.insert(in.end(), more.begin(), more.end());
    b.node(op, in, {"m"}, attributes);
    return std::string("m");
  };
}

TEST(StoredIntegers, AnIntegerInputReadDirectlyAndThroughAMoveIsDequantizedOnce) {
  const Grid per_axis{{0.03f, 0.05f, 0.07f}, {1, -2, 0}, false, 1};
  Grid per_axis_last = per_axis;
  per_axis_last.axis = 3;
  Grid per_axis_5d = per_axis;
  per_axis_5d.axis = 2;
  const Grid unsigned_grid{{0.03f}, {130}, true};
  const auto reshape_to = [](Ints shape) {
    return [shape](ONNXModelBuilder& b, const std::string& x) {
      b.initializer(tensor<std::int64_t>("shape", {static_cast<std::int64_t>(shape.size())}, shape));
      b.node("Reshape", {x, "shape"}, {"m"});
      return std::string("m");
    };
  };
  const auto unsqueeze = [](ONNXModelBuilder& b, const std::string& x) {
    b.initializer(tensor<std::int64_t>("axes", {1}, {0}));
    b.node("Unsqueeze", {x, "axes"}, {"m"});
    return std::string("m");
  };
  const auto slice = [](ONNXModelBuilder& b, const std::string& x) {
    b.initializer(tensor<std::int64_t>("starts", {1}, {1}));
    b.initializer(tensor<std::int64_t>("ends", {1}, {2}));
    b.initializer(tensor<std::int64_t>("axes", {1}, {3}));
    b.node("Slice", {x, "starts", "ends", "axes"}, {"m"});
    return std::string("m");
  };
  const auto pad = [](ONNXModelBuilder& b, const std::string& x) {
    b.initializer(tensor<std::int64_t>("pads", {8}, {0, 0, 1, 0, 0, 0, 0, 1}));
    b.initializer(tensor<std::int8_t>("fill", {}, {7}));
    b.node("Pad", {x, "pads", "fill"}, {"m"});
    return std::string("m");
  };
  const auto padded = [](const NdArray& q) {
    const NdArray rows = concatenate({NdArray::full(dtypes::float64, {1, 3, 1, 2}, 7.0), q}, 2);
    return concatenate({rows, NdArray::full(dtypes::float64, {1, 3, 3, 1}, 7.0)}, 3);
  };
  const auto same = [](const NdArray& q) { return q; };
  const std::vector<Case> cases = {
      input_read_twice("Reshape", kX, kX, reshape_to({1, 3, 4}), [](const NdArray& q) { return reshape(q, {1, 3, 4}); }),
      input_read_twice("Transpose", kX, kX, one_node("Transpose", {attribute("perm", Ints{0, 2, 3, 1})}),
                       [](const NdArray& q) { return transpose(q, {0, 2, 3, 1}); }),
      input_read_twice("Unsqueeze to 5-D", kX, kX, unsqueeze, [](const NdArray& q) { return reshape(q, {1, 1, 3, 2, 2}); }),
      input_read_twice("Slice", kX, kX, slice,
                       [](const NdArray& q) { return kestrova_qnf::slice(q, {{}, {}, {}, SliceSpec{1, 2}}); }),
      input_read_twice("Pad", kX, kX, pad, padded),
      input_read_twice("MaxPool", kX, kX, one_node("MaxPool", {attribute("kernel_shape", Ints{2, 2})}),
                       [](const NdArray& q) { return amax(q, Axes{Ints{2, 3}}, true); }),
      input_read_twice("Identity", kX, kX, one_node("Identity"), same),
      input_read_twice("Concat(x, x)", kX, kX, one_node("Concat", {attribute("axis", 2)}, {"x"}),
                       [](const NdArray& q) { return concatenate({q, q}, 2); }),
      // Two grids: plain integers, each DequantizeLinear the float arithmetic of its own.
      input_read_twice("Reshape, dequantized on another grid", kX, kY, reshape_to({1, 3, 4}),
                       [](const NdArray& q) { return reshape(q, {1, 3, 4}); }),
      input_read_twice("uint8, Reshape", unsigned_grid, unsigned_grid, reshape_to({1, 3, 4}),
                       [](const NdArray& q) { return reshape(q, {1, 3, 4}); }),
      input_read_twice("a grid per channel, Reshape", per_axis, per_axis, reshape_to({1, 3, 4}),
                       [](const NdArray& q) { return reshape(q, {1, 3, 4}); }),
      input_read_twice("a grid per channel, Transpose", per_axis, per_axis_last,
                       one_node("Transpose", {attribute("perm", Ints{0, 2, 3, 1})}),
                       [](const NdArray& q) { return transpose(q, {0, 2, 3, 1}); }),
      input_read_twice("a grid per channel, Unsqueeze to 5-D", per_axis, per_axis_5d, unsqueeze,
                       [](const NdArray& q) { return reshape(q, {1, 1, 3, 2, 2}); }),
      input_read_twice("a grid per channel, MaxPool", per_axis, per_axis,
                       one_node("MaxPool", {attribute("kernel_shape", Ints{2, 2})}),
                       [](const NdArray& q) { return amax(q, Axes{Ints{2, 3}}, true); }),
  };
  for (const Case& c : cases) check_case(c);
}

// ---- an integer model input read by a QLinear operator through a move ----------------------

double sigmoid(double v) { return 1 / (1 + std::exp(-v)); }

// x of `grid`'s type and `shape` -> `move` -> the QLinear operator `op` (reading on `grid`,
// its result on kY, or kYu of uint8) -> DequantizeLinear -> y. `more`: the operator's inputs after the
// moved operand and its grid (a second operand), with its output's; `reference`: what the
// operator computes on the real values of its moved operand.
Case qlinear_through_move(const std::string& what, const Grid& grid, const Ints& shape,
                          std::function<std::string(ONNXModelBuilder&, const std::string&)> move,
                          std::function<NdArray(const NdArray&)> moved, const std::string& op,
                          std::function<void(ONNXModelBuilder&)> more, std::vector<std::string> more_inputs,
                          std::function<NdArray(const NdArray&)> reference, std::vector<onnx::AttributeProto> attributes = {},
                          bool microsoft = true) {
  const Grid& out = grid.is_unsigned ? kYu : kY;
  Case c;
  c.what = what;
  c.build = [=](ONNXModelBuilder& b) {
    b.input("x", grid.type(), {shape.begin(), shape.end()});
    grid.add_to(b, "x");
    out.add_to(b, "y");
    if (more) more(b);
    const std::string m = move(b, "x");
    std::vector<std::string> in{m, "s_x", "z_x"};
    in.insert(in.end(), more_inputs.begin(), more_inputs.end());
    in.insert(in.end(), {"s_y", "z_y"});
    b.node(op, in, {"qy"}, attributes, microsoft ? "com.microsoft" : "");
    b.node("DequantizeLinear", {"qy", "s_y", "z_y"}, {"y"});
    b.output("y");
    if (microsoft) {
      auto* set = b.model().add_opset_import();
      set->set_domain("com.microsoft");
      set->set_version(1);
    }
  };
  std::int64_t count = 1;
  for (const auto d : shape) count *= d;
  c.feed = {{"x", grid.stored(spread(static_cast<std::size_t>(count), static_cast<std::int64_t>(grid.lo()),
                                     static_cast<std::int64_t>(grid.hi())),
                              Shape(shape.begin(), shape.end()))}};
  c.input_grids = {{"x", grid}};
  c.expected = [=](const std::map<std::string, NdArray>& feed) {
    const NdArray real = moved(grid.dequantize(astype(feed.at("x"), dtypes::float64)));
    return std::map<std::string, Expected>{{"y", {out.dequantize(out.quantize(reference(real))), out.step()}}};
  };
  return c;
}

// The int8 constant w of `shape` on the grid kW (initializers w, s_w, z_w), and its real values.
const Grid kW{{0.04f}, {2}};
NdArray add_weights(ONNXModelBuilder& b, const Ints& shape) {
  std::int64_t count = 1;
  for (const auto d : shape) count *= d;
  std::vector<std::int8_t> w;
  for (std::int64_t i = 0; i < count; ++i) w.push_back(static_cast<std::int8_t>((i * 37) % 61 - 30));
  b.initializer(tensor<std::int8_t>("w", shape, w));
  kW.add_to(b, "w");
  return kW.dequantize(astype(NdArray::from_vector(w, Shape(shape.begin(), shape.end())), dtypes::float64));
}

// A 3x3 convolution of x [1, C, H, W] by w [O, C, 3, 3], padded by 1 on every side.
NdArray conv3x3(const NdArray& x, const NdArray& w) {
  const std::int64_t c = x.shape()[1], h = x.shape()[2], wd = x.shape()[3], o = w.shape()[0];
  std::vector<double> y;
  for (std::int64_t k = 0; k < o; ++k) {
    for (std::int64_t i = 0; i < h; ++i) {
      for (std::int64_t j = 0; j < wd; ++j) {
        double sum = 0;
        for (std::int64_t ch = 0; ch < c; ++ch) {
          for (std::int64_t di = 0; di < 3; ++di) {
            for (std::int64_t dj = 0; dj < 3; ++dj) {
              const std::int64_t ii = i + di - 1, jj = j + dj - 1;
              if (ii < 0 || ii >= h || jj < 0 || jj >= wd) continue;
              sum += x.get_double((ch * h + ii) * wd + jj) * w.get_double(((k * c + ch) * 3 + di) * 3 + dj);
            }
          }
        }
        y.push_back(sum);
      }
    }
  }
  return values(y, {1, o, h, wd});
}

TEST(StoredIntegers, AnIntegerInputReadByAQLinearOperatorThroughAMoveIsOnItsGrid) {
  const Grid unsigned_grid{{0.03f}, {130}, true};
  const auto reshape_to = [](Ints shape) {
    return [shape](ONNXModelBuilder& b, const std::string& x) {
      b.initializer(tensor<std::int64_t>("shape", {static_cast<std::int64_t>(shape.size())}, shape));
      b.node("Reshape", {x, "shape"}, {"m"});
      return std::string("m");
    };
  };
  const auto transpose_by = [](Ints perm) { return one_node("Transpose", {attribute("perm", perm)}); };
  const auto as_rows = [](const NdArray& r) { return reshape(r, {1, 3, 4}); };
  const auto nchw = [](const NdArray& r) { return transpose(r, {0, 3, 1, 2}); };
  const std::vector<Case> cases = {
      qlinear_through_move("QLinearSigmoid behind a Reshape", kX, {1, 3, 2, 2}, reshape_to({1, 3, 4}), as_rows,
                           "QLinearSigmoid", {}, {}, [](const NdArray& r) { return map(r, sigmoid); }),
      qlinear_through_move("uint8, QLinearSigmoid behind a Transpose", unsigned_grid, {1, 2, 2, 3},
                           transpose_by({0, 3, 1, 2}), nchw, "QLinearSigmoid", {}, {},
                           [](const NdArray& r) { return map(r, sigmoid); }),
      qlinear_through_move("QLinearLeakyRelu behind a Reshape", kX, {1, 3, 2, 2}, reshape_to({1, 3, 4}), as_rows,
                           "QLinearLeakyRelu", {}, {},
                           [](const NdArray& r) { return map(r, [](double v) { return v < 0 ? 0.1f * v : v; }); },
                           {attribute("alpha", 0.1f)}),
      qlinear_through_move(
          "QLinearAdd behind a Reshape", kX, {1, 3, 2, 2}, reshape_to({1, 3, 4}), as_rows, "QLinearAdd",
          [](ONNXModelBuilder& b) { add_weights(b, {4}); }, {"w", "s_w", "z_w"},
          [](const NdArray& r) {
            ONNXModelBuilder unused;
            return add(r, add_weights(unused, {4}));
          }),
      qlinear_through_move(
          "QLinearMatMul behind a Transpose", kX, {4, 3}, transpose_by({1, 0}),
          [](const NdArray& r) { return transpose(r, {1, 0}); }, "QLinearMatMul",
          [](ONNXModelBuilder& b) { add_weights(b, {4, 2}); }, {"w", "s_w", "z_w"},
          [](const NdArray& r) {
            ONNXModelBuilder unused;
            return matmul(r, add_weights(unused, {4, 2}));
          },
          {}, false),
      qlinear_through_move("QLinearAveragePool behind a Transpose", kX, {1, 2, 2, 3}, transpose_by({0, 3, 1, 2}), nchw,
                           "QLinearAveragePool", {}, {},
                           [](const NdArray& r) { return mean(r, Axes{Ints{2, 3}}, true); },
                           {attribute("kernel_shape", Ints{2, 2})}),
      qlinear_through_move("QLinearGlobalAveragePool behind a Transpose", kX, {1, 2, 2, 3},
                           transpose_by({0, 3, 1, 2}), nchw, "QLinearGlobalAveragePool", {}, {},
                           [](const NdArray& r) { return mean(r, Axes{Ints{2, 3}}, true); }),
      // What exporters write for an NHWC input: a Transpose in front of the convolution.
      qlinear_through_move(
          "QLinearConv behind a Transpose of an NHWC input", kX, {1, 4, 5, 3}, transpose_by({0, 3, 1, 2}), nchw,
          "QLinearConv", [](ONNXModelBuilder& b) { add_weights(b, {2, 3, 3, 3}); }, {"w", "s_w", "z_w"},
          [](const NdArray& r) {
            ONNXModelBuilder unused;
            return conv3x3(r, add_weights(unused, {2, 3, 3, 3}));
          },
          {attribute("pads", Ints{1, 1, 1, 1})}, false),
  };
  for (const Case& c : cases) check_case(c);
}

// An int8 initializer that two QLinearAdds read on two grids holds the model's integers: each
// reads them on its own grid (through a copy of its own), whatever the order of the nodes.
TEST(StoredIntegers, AConstantThatQLinearOperatorsReadOnTwoGridsIsReadOnEach) {
  const Grid other{{0.01f}, {-7}};
  Case c;
  c.what = "w read by QLinearAdds on two grids";
  c.build = [&](ONNXModelBuilder& b) {
    b.input("x", TP::INT8, {1, 4});
    kX.add_to(b, "x");
    kY.add_to(b, "y");
    add_weights(b, {4});
    other.add_to(b, "o");
    b.node("QLinearAdd", {"x", "s_x", "z_x", "w", "s_w", "z_w", "s_y", "z_y"}, {"a"}, {}, "com.microsoft");
    b.node("QLinearAdd", {"x", "s_x", "z_x", "w", "s_o", "z_o", "s_y", "z_y"}, {"b"}, {}, "com.microsoft");
    b.node("DequantizeLinear", {"a", "s_y", "z_y"}, {"ya"});
    b.node("DequantizeLinear", {"b", "s_y", "z_y"}, {"yb"});
    b.output("ya");
    b.output("yb");
  };
  c.feed = {{"x", kX.stored({-100, -3, 20, 90}, {1, 4})}};
  c.input_grids = {{"x", kX}};
  c.expected = [&](const std::map<std::string, NdArray>& feed) {
    ONNXModelBuilder unused;
    const NdArray x = kX.dequantize(astype(feed.at("x"), dtypes::float64));
    const NdArray w = add_weights(unused, {4});
    const NdArray w_other = other.dequantize(kW.quantize(w));  // the same integers on the other grid
    return std::map<std::string, Expected>{{"ya", {kY.dequantize(kY.quantize(add(x, w))), kY.step()}},
                                           {"yb", {kY.dequantize(kY.quantize(add(x, w_other))), kY.step()}}};
  };
  check_case(c);
}

// ---- an integer input on a grid of one scale per channel, laid out NHWC ---------------------------

// x int8 [1, 3, 2, 2] on a grid of three scales along its channels -> Identity -> DequantizeLinear
// -> QuantizeLinear (uint8, one scale) -> a nearest Resize by 2: the input takes the NHWC form
// of the NCHW tensor, and its grid's axis goes with the channels.
TEST(StoredIntegers, AnIntegerInputOnAGridPerChannelKeepsItsChannelsAxisInTheNhwcForm) {
  const Grid per_axis{{0.03f, 0.05f, 0.07f}, {1, -2, 0}, false, 1};
  Case c;
  c.what = "int8 per-channel input -> Identity -> DequantizeLinear -> QuantizeLinear -> Resize";
  c.build = [=](ONNXModelBuilder& b) {
    b.input("x", per_axis.type(), {1, 3, 2, 2});
    per_axis.add_to(b, "x");
    kYu.add_to(b, "y");
    b.initializer(tensor<float>("scales", {4}, {1, 1, 2, 2}));
    b.node("Identity", {"x"}, {"i"});
    b.node("DequantizeLinear", {"i", "s_x", "z_x"}, {"d"}, {attribute("axis", 1)});
    b.node("QuantizeLinear", {"d", "s_y", "z_y"}, {"q"});
    b.node("Resize", {"q", "", "scales"}, {"y"},
           {attribute("mode", "nearest"), attribute("coordinate_transformation_mode", "asymmetric"),
            attribute("nearest_mode", "floor")});
    b.output("y");
  };
  c.feed = {{"x", per_axis.stored(spread(12, -128, 127), {1, 3, 2, 2})}};
  c.input_grids = {{"x", per_axis}};
  c.expected = [=](const std::map<std::string, NdArray>& feed) {
    const NdArray q = kYu.quantize(per_axis.dequantize(astype(feed.at("x"), dtypes::float64)));
    const Ints twice = {0, 0, 1, 1};
    return std::map<std::string, Expected>{
        {"y", {kYu.dequantize(take(take(q, twice, 2), twice, 3)), 0, qnfx::Datatype::U8}}};
  };
  check_case(c);
}

// ---- the type options on an integer input that DequantizeLinears read through a move ---------

TEST(StoredIntegers, AnIntegerInputDequantizedThroughAMoveTakesTheTypeOptions) {
  struct Move {
    const char* what;
    std::function<std::string(ONNXModelBuilder&, const std::string&)> build;
    std::function<NdArray(const NdArray&)> moved;
  };
  const std::vector<Move> moves = {
      {"Reshape",
       [](ONNXModelBuilder& b, const std::string& x) {
         b.initializer(tensor<std::int64_t>("shape", {4}, {1, 3, 1, 4}));
         b.node("Reshape", {x, "shape"}, {"m"});
         return std::string("m");
       },
       [](const NdArray& q) { return reshape(q, {1, 3, 1, 4}); }},
      {"Identity", one_node("Identity"), [](const NdArray& q) { return q; }},
      {"Transpose", one_node("Transpose", {attribute("perm", Ints{0, 2, 3, 1})}),
       [](const NdArray& q) { return transpose(q, {0, 2, 3, 1}); }},
      {"Unsqueeze",
       [](ONNXModelBuilder& b, const std::string& x) {
         b.initializer(tensor<std::int64_t>("axes", {1}, {2}));
         b.node("Unsqueeze", {x, "axes"}, {"m"});
         return std::string("m");
       },
       [](const NdArray& q) { return reshape(q, {1, 3, 1, 2, 2}); }},
      {"Slice",
       [](ONNXModelBuilder& b, const std::string& x) {
         b.initializer(tensor<std::int64_t>("starts", {1}, {1}));
         b.initializer(tensor<std::int64_t>("ends", {1}, {3}));
         b.initializer(tensor<std::int64_t>("axes", {1}, {1}));
         b.node("Slice", {x, "starts", "ends", "axes"}, {"m"});
         return std::string("m");
       },
       [](const NdArray& q) { return kestrova_qnf::slice(q, {{}, SliceSpec{1, 3}}); }},
      {"Flatten", one_node("Flatten"), [](const NdArray& q) { return reshape(q, {1, 12}); }},
  };
  for (const Move& move : moves) {
    for (const char* type : {"uint8", "float32", "int8"}) {
      Case c;
      c.what = fmt::format("{}, --input-type {}", move.what, type);
      c.build = [&](ONNXModelBuilder& b) {
        b.input("x", TP::INT8, {1, 3, 2, 2});
        kX.add_to(b, "x");
        const std::string m = move.build(b, "x");
        b.node("DequantizeLinear", {m, "s_x", "z_x"}, {"d"});
        b.node("Relu", {"d"}, {"r"});
        b.output("r");
      };
      c.feed = {{"x", kX.stored(spread(12, -128, 127), {1, 3, 2, 2})}};
      c.input_grids = {{"x", kX}};
      c.args = {"--input-type", type};
      c.expected = [&](const std::map<std::string, NdArray>& feed) {
        const NdArray real = kX.dequantize(move.moved(astype(feed.at("x"), dtypes::float64)));
        return std::map<std::string, Expected>{{"r", {map(real, [](double v) { return std::max(v, 0.0); }), 0}}};
      };
      check_case(c);
    }
  }
}

// ---- nodes that compute on stored integers ------------------------------------------------------

// An integer model input that a node computes on holds plain integers: the DequantizeLinear that
// reads it through a move becomes float arithmetic on them, in either order.
TEST(StoredIntegers, AnIntegerInputThatANodeComputesOnStaysPlainIntegers) {
  Case c;
  c.what = "x read by a Relu and, through a Reshape, by a DequantizeLinear";
  c.build = [](ONNXModelBuilder& b) {
    b.input("x", TP::INT8, {1, 3, 4});
    kX.add_to(b, "x");
    b.node("Relu", {"x"}, {"r"});
    b.initializer(tensor<std::int64_t>("shape", {2}, {3, 4}));
    b.node("Reshape", {"x", "shape"}, {"m"});
    b.node("DequantizeLinear", {"m", "s_x", "z_x"}, {"y"});
    b.node("DequantizeLinear", {"r", "s_x", "z_x"}, {"yr"});
    b.output("y");
    b.output("yr");
    b.model().mutable_opset_import(0)->set_version(14);
  };
  c.feed = {{"x", kX.stored(spread(12, -128, 127), {1, 3, 4})}};
  c.expected = [](const std::map<std::string, NdArray>& feed) {
    const NdArray q = astype(feed.at("x"), dtypes::float64);
    return std::map<std::string, Expected>{
        {"y", {kX.dequantize(reshape(q, {3, 4})), 0}},
        {"yr", {kX.dequantize(map(q, [](double v) { return std::max(v, 0.0); })), 0}}};
  };
  check_case(c);
}

// The same without a move, the zero point 3: the input read directly by a DequantizeLinear and
// by a Relu whose result is dequantised holds plain integers, the Relu computing on them.
TEST(StoredIntegers, AnIntegerInputReadDirectlyByANodeThatComputesStaysPlainIntegers) {
  const Grid grid{{0.02f}, {3}};
  Case c;
  c.what = "x read by a DequantizeLinear and by a Relu";
  c.build = [&](ONNXModelBuilder& b) {
    b.input("x", TP::INT8, {1, 3, 4, 4});
    grid.add_to(b, "x");
    b.node("DequantizeLinear", {"x", "s_x", "z_x"}, {"y1"});
    b.node("Relu", {"x"}, {"r"});
    b.node("DequantizeLinear", {"r", "s_x", "z_x"}, {"y2"});
    b.output("y1");
    b.output("y2");
    b.model().mutable_opset_import(0)->set_version(14);
  };
  std::vector<double> x = spread(48, -128, 127);
  for (std::size_t i = 0; i < 6; ++i) x[i] = static_cast<double>(i) - 2;  // around 0 and the zero point
  c.feed = {{"x", grid.stored(x, {1, 3, 4, 4})}};
  c.expected = [&](const std::map<std::string, NdArray>& feed) {
    const NdArray q = astype(feed.at("x"), dtypes::float64);
    return std::map<std::string, Expected>{
        {"y1", {grid.dequantize(q), 0}},
        {"y2", {grid.dequantize(map(q, [](double v) { return std::max(v, 0.0); })), 0}}};
  };
  check_case(c);
}

// Stored integers on a grid that a node computes on as they are (opset 14's Relu, Add and Mul of
// int8, a Cast), or that two readers read on two grids, or integers of two grids that a Concat
// joins: a converted model computes on the real values of a quantised tensor, so the model is
// refused naming the node and the cause, in either order.
TEST(StoredIntegers, IntegersThatNoGridHoldsAreRefusedNamingTheNode) {
  struct Refusal {
    const char* what;
    std::function<void(ONNXModelBuilder&)> build;
    std::string error;
  };
  const auto quantized = [](ONNXModelBuilder& b) {
    b.input("x", TP::FLOAT, {1, 3, 2, 2});
    kQ.add_to(b, "q");
    b.node("QuantizeLinear", {"x", "s_q", "z_q"}, {"q"});
  };
  const auto computed = [&](const char* op, std::vector<std::string> operands) {
    return [=](ONNXModelBuilder& b) {
      quantized(b);
      b.node(op, operands, {"c"});
      b.node("DequantizeLinear", {"c", "s_q", "z_q"}, {"y"});
      b.output("y");
      b.model().mutable_opset_import(0)->set_version(14);
    };
  };
  const std::string on_kq = "which are stored on a grid ('q' (quant node) stores the integers of 'q' on scale [0.05], "
                            "zero point [3])";
  const std::vector<Refusal> cases = {
      {"Relu of q", computed("Relu", {"q"}), "Node 'c' (relu node) computes on the integers of 'q' as they are, " + on_kq},
      {"Add of q and q", computed("Add", {"q", "q"}),
       "Node 'c' (add node) computes on the integers of 'q' as they are, " + on_kq},
      {"Mul of q and q", computed("Mul", {"q", "q"}),
       "Node 'c' (mul node) computes on the integers of 'q' as they are, " + on_kq},
      {"Relu of a Reshape of q",
       [&](ONNXModelBuilder& b) {
         quantized(b);
         b.initializer(tensor<std::int64_t>("shape", {2}, {3, 4}));
         b.node("Reshape", {"q", "shape"}, {"m"});
         b.node("Relu", {"m"}, {"c"});
         b.node("DequantizeLinear", {"c", "s_q", "z_q"}, {"y"});
         b.output("y");
         b.model().mutable_opset_import(0)->set_version(14);
       },
       "Node 'c' (relu node) computes on the integers of 'm' as they are, " + on_kq},
      {"Cast of q",
       [&](ONNXModelBuilder& b) {
         quantized(b);
         b.node("Cast", {"q"}, {"y"}, {attribute("to", static_cast<std::int64_t>(TP::FLOAT))});
         b.output("y");
       },
       "Node 'y' (cast node) computes on the integers of 'q' as they are, " + on_kq},
      {"Concat of two grids",
       [&](ONNXModelBuilder& b) {
         quantized(b);
         kY.add_to(b, "y");
         b.node("QuantizeLinear", {"x", "s_y", "z_y"}, {"q2"});
         b.node("Concat", {"q", "q2"}, {"c"}, {attribute("axis", 1)});
         b.node("DequantizeLinear", {"c", "s_q", "z_q"}, {"y"});
         b.output("y");
       },
       "Two grids for one tensor of stored integers: 'q2' (quant node) stores the integers of 'q2' on scale [0.02], "
       "zero point [-5], and 'q' (quant node) stores the integers of 'q' on scale [0.05], zero point [3] (nodes that "
       "move integers join 'q2' and 'q')"},
      {"a Concat of integers quantised per channel along the channels",
       [&](ONNXModelBuilder& b) {
         b.input("x", TP::FLOAT, {1, 3, 2, 2});
         const Grid per_channel{{0.03f, 0.05f, 0.07f}, {1, -2, 0}};
         per_channel.add_to(b, "q");
         b.node("QuantizeLinear", {"x", "s_q", "z_q"}, {"q"});
         b.node("Concat", {"q", "q"}, {"c"}, {attribute("axis", 1)});
         kQ.add_to(b, "d");
         b.node("DequantizeLinear", {"c", "s_d", "z_d"}, {"y"});
         b.output("y");
       },
       "Node 'c' (concat node) moves the integers of 'q' [1, 3, 2, 2] into [1, 6, 2, 2] without keeping whole the "
       "axis of their grid of 3 scales ('q' (quant node) stores the integers of 'q' on scale [0.03, 0.05, 0.07], zero "
       "point [1, -2, 0], axis 1)"},
      {"a QLinearSigmoid of an int8 Relu",
       [&](ONNXModelBuilder& b) {
         b.input("x", TP::INT8, {1, 3, 4});
         kX.add_to(b, "x");
         b.node("Relu", {"x"}, {"r"});
         b.node("QLinearSigmoid", {"r", "s_x", "z_x", "s_x", "z_x"}, {"y"}, {}, "com.microsoft");
         b.output("y");
         b.model().mutable_opset_import(0)->set_version(14);
       },
       "Plain integers read on a grid: 'y' (sigmoid node) reads the integers of 'r' on scale [0.03], zero point [1], "
       "but 'r' (relu node) computes them without a grid"},
      {"an int8 input read by two QLinearSigmoids on two grids, one through a Reshape",
       [&](ONNXModelBuilder& b) {
         b.input("x", TP::INT8, {1, 3, 4});
         kX.add_to(b, "x");
         kY.add_to(b, "y");
         b.initializer(tensor<std::int64_t>("shape", {2}, {3, 4}));
         b.node("QLinearSigmoid", {"x", "s_x", "z_x", "s_x", "z_x"}, {"a"}, {}, "com.microsoft");
         b.node("Reshape", {"x", "shape"}, {"m"});
         b.node("QLinearSigmoid", {"m", "s_y", "z_y", "s_x", "z_x"}, {"b"}, {}, "com.microsoft");
         b.output("a");
         b.output("b");
       },
       "Two grids for one tensor of stored integers: 'a' (sigmoid node) reads the integers of 'x' on scale [0.03], "
       "zero point [1], and 'b' (sigmoid node) reads the integers of 'm' on scale [0.02], zero point [-5] (nodes "
       "that move integers join 'x' and 'm')"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    c.build(b);
    TempDir dir;
    for (const ConvertedModel& converted : {convert_model(write_bytes(dir / "a.onnx", b.finish())),
                                            convert_model(write_bytes(dir / "b.onnx", other_order(b)))}) {
      EXPECT_FALSE(converted.converted);
      EXPECT_EQ(converted.error.rfind("ValueError: " + c.error, 0), 0u) << converted.error;
    }
  }
}

// ---- QLinearConcat: a grid of its own ----------------------------------------------------------

// A QLinearConcat stores its result on its own grid: each operand's integers are read on the grid
// the node gives for it and requantised, whether the operands are computed (QuantizeLinears on
// two other grids) or initializers (joined when the model is read).
TEST(StoredIntegers, AQLinearConcatStoresItsOperandsOnItsOwnGrid) {
  const Grid ga{{0.01f}, {128}, true}, gb{{0.03f}, {100}, true}, out{{0.02f}, {120}, true};
  const auto concat_model = [](ONNXModelBuilder& b, std::vector<std::string> in, const Grid& grid) {
    grid.add_to(b, "o");
    b.node("QLinearConcat", std::move(in), {"qc"}, {attribute("axis", 1)}, "com.microsoft");
    b.node("DequantizeLinear", {"qc", "s_o", "z_o"}, {"y"});
    auto* set = b.model().add_opset_import();
    set->set_domain("com.microsoft");
    set->set_version(1);
  };
  std::vector<Case> cases;
  {
    Case c;
    c.what = "QuantizeLinears on two other grids";
    c.build = [&](ONNXModelBuilder& b) {
      b.input("a", TP::FLOAT, {1, 2, 3, 3});
      b.input("b", TP::FLOAT, {1, 3, 3, 3});
      ga.add_to(b, "a");
      gb.add_to(b, "b");
      b.node("QuantizeLinear", {"a", "s_a", "z_a"}, {"qa"});
      b.node("QuantizeLinear", {"b", "s_b", "z_b"}, {"qb"});
      concat_model(b, {"s_o", "z_o", "qa", "s_a", "z_a", "qb", "s_b", "z_b"}, out);
      b.output("y");
    };
    std::vector<double> a, bv;
    for (int i = 0; i < 18; ++i) a.push_back(-1.37 + 0.163 * i);
    for (int i = 0; i < 27; ++i) bv.push_back(3.1 - 0.29 * i);
    c.feed = {{"a", astype(values(a, {1, 2, 3, 3}), dtypes::float32)},
              {"b", astype(values(bv, {1, 3, 3, 3}), dtypes::float32)}};
    c.expected = [&](const std::map<std::string, NdArray>& feed) {
      const NdArray ra = ga.dequantize(ga.quantize(astype(feed.at("a"), dtypes::float64)));
      const NdArray rb = gb.dequantize(gb.quantize(astype(feed.at("b"), dtypes::float64)));
      return std::map<std::string, Expected>{{"y", {out.dequantize(out.quantize(concatenate({ra, rb}, 1))), out.step()}}};
    };
    cases.push_back(c);
  }
  // Initializers: a on (0.05, 10), b on (0.03, -7), the result on (0.1, 3), plus x.
  const Grid ia{{0.05f}, {10}}, ib{{0.03f}, {-7}}, io{{0.1f}, {3}};
  const std::vector<double> a_int = {-20, 50, 100, -100}, b_int = {30, -60, 127, -128};
  for (const bool both : {false, true}) {
    Case c;
    c.what = both ? "two int8 initializers" : "one int8 initializer";
    c.build = [&, both](ONNXModelBuilder& b) {
      b.input("x", TP::FLOAT, {1, both ? 2 : 1, 2, 2});
      ia.add_to(b, "a");
      ib.add_to(b, "b");
      b.initializer(tensor<std::int8_t>("a", {1, 1, 2, 2}, {-20, 50, 100, -100}));
      b.initializer(tensor<std::int8_t>("b", {1, 1, 2, 2}, {30, -60, 127, -128}));
      std::vector<std::string> in{"s_o", "z_o", "a", "s_a", "z_a"};
      if (both) in.insert(in.end(), {"b", "s_b", "z_b"});
      concat_model(b, in, io);
      b.node("Add", {"y", "x"}, {"sum"});
      b.output("sum");
    };
    const Shape shape{1, both ? 2 : 1, 2, 2};
    c.feed = {{"x", astype(values(std::vector<double>(both ? 8 : 4, 0.25), shape), dtypes::float32)}};
    c.expected = [&, both, shape](const std::map<std::string, NdArray>&) {
      NdArray real = ia.dequantize(values(a_int, {1, 1, 2, 2}));
      if (both) real = concatenate({real, ib.dequantize(values(b_int, {1, 1, 2, 2}))}, 1);
      // Every value lies off the middle between two steps of the result's grid: exact.
      return std::map<std::string, Expected>{{"sum", {map(io.dequantize(io.quantize(real)), [](double v) { return v + 0.25; }), 1e-6}}};
    };
    cases.push_back(c);
  }
  for (const Case& c : cases) check_case(c);
}

// ---- initializers: no grid until their readers give one ---------------------------------------

// An int8 initializer moved by a Reshape into a QLinear operator's operand takes the grid of that
// read, one scale per output channel or column included: the Reshape of a constant is a constant
// of its own. Read through a Reshape on two grids, each reader reads it on its own, as read
// directly.
TEST(StoredIntegers, AnInitializerReadThroughAReshapeTakesTheGridOfItsReaders) {
  const Grid wg{{0.01f, 0.02f}, {0, 0}, false, 0};
  const std::vector<std::int8_t> flat = {12, -40, 7, 55, -3, -60};
  const auto flat_weights = [&](ONNXModelBuilder& b, const Ints& shape, bool microsoft) {
    b.initializer(tensor<std::int8_t>("wf", {6}, flat));
    b.initializer(tensor<std::int64_t>("ws", {static_cast<std::int64_t>(shape.size())}, shape));
    b.node("Reshape", {"wf", "ws"}, {"w"});
    wg.add_to(b, "w");
    if (microsoft) {
      auto* set = b.model().add_opset_import();
      set->set_domain("com.microsoft");
      set->set_version(1);
    }
  };
  // The real values of the flat filter as [rows, columns] with a scale per row (`per_row`) or column.
  const auto real_weights = [&](std::int64_t rows, std::int64_t cols, bool per_row) {
    std::vector<double> w;
    for (std::int64_t i = 0; i < rows; ++i) {
      for (std::int64_t j = 0; j < cols; ++j) {
        w.push_back(flat[static_cast<std::size_t>(i * cols + j)] * static_cast<double>(wg.scales[static_cast<std::size_t>(per_row ? i : j)]));
      }
    }
    return values(w, {rows, cols});
  };
  const Grid yg{{0.05f}, {-2}};
  std::vector<Case> cases;
  {
    Case c;
    c.what = "QLinearConv of a filter stored flat [6], reshaped to [2, 3, 1, 1], a scale per output channel";
    c.build = [&](ONNXModelBuilder& b) {
      b.input("x", TP::INT8, {1, 3, 2, 4});
      kX.add_to(b, "x");
      yg.add_to(b, "y");
      flat_weights(b, {2, 3, 1, 1}, false);
      b.node("QLinearConv", {"x", "s_x", "z_x", "w", "s_w", "z_w", "s_y", "z_y"}, {"q"},
             {attribute("kernel_shape", Ints{1, 1})});
      b.node("DequantizeLinear", {"q", "s_y", "z_y"}, {"y"});
      b.output("y");
    };
    c.feed = {{"x", kX.stored(spread(24, -128, 127), {1, 3, 2, 4})}};
    c.input_grids = {{"x", kX}};
    c.expected = [&](const std::map<std::string, NdArray>& feed) {
      const NdArray x = kX.dequantize(astype(feed.at("x"), dtypes::float64));
      // A 1x1 convolution: [2, 3] by [3, 8] (the pixels).
      const NdArray y = reshape(matmul(real_weights(2, 3, true), reshape(x, {3, 8})), {1, 2, 2, 4});
      return std::map<std::string, Expected>{{"y", {yg.dequantize(yg.quantize(y)), yg.step()}}};
    };
    cases.push_back(c);
  }
  for (const bool gemm : {false, true}) {
    Case c;
    c.what = gemm ? "QGemm (transB) of a flat B reshaped to [2, 3], a scale per column"
                  : "QLinearMatMul of a flat B reshaped to [3, 2], a scale per column";
    c.build = [&, gemm](ONNXModelBuilder& b) {
      b.input("x", TP::INT8, {4, 3});
      kX.add_to(b, "x");
      yg.add_to(b, "y");
      flat_weights(b, gemm ? Ints{2, 3} : Ints{3, 2}, gemm);
      if (gemm) {
        b.node("QGemm", {"x", "s_x", "z_x", "w", "s_w", "z_w", "", "s_y", "z_y"}, {"q"}, {attribute("transB", 1)},
               "com.microsoft");
      } else {
        b.node("QLinearMatMul", {"x", "s_x", "z_x", "w", "s_w", "z_w", "s_y", "z_y"}, {"q"});
      }
      b.node("DequantizeLinear", {"q", "s_y", "z_y"}, {"y"});
      b.output("y");
    };
    c.feed = {{"x", kX.stored(spread(12, -128, 127), {4, 3})}};
    c.input_grids = {{"x", kX}};
    c.expected = [&, gemm](const std::map<std::string, NdArray>& feed) {
      const NdArray x = kX.dequantize(astype(feed.at("x"), dtypes::float64));
      const NdArray w = gemm ? transpose(real_weights(2, 3, true), {1, 0}) : real_weights(3, 2, false);
      return std::map<std::string, Expected>{{"y", {yg.dequantize(yg.quantize(matmul(x, w))), yg.step()}}};
    };
    cases.push_back(c);
  }
  // uint8 w read by QLinearSigmoids on two grids, directly or stored as [12] and reshaped to [1, 3, 4].
  const Grid g1{{0.25f}, {160}, true}, g2{{0.1f}, {100}, true}, sg{{1.0f / 256}, {0}, true};
  const std::vector<std::uint8_t> w_int = {178, 46, 88, 223, 61, 160, 0, 255, 17, 99, 140, 200};
  for (const bool reshaped : {false, true}) {
    Case c;
    c.what = reshaped ? "QLinearSigmoids on two grids through a Reshape" : "QLinearSigmoids on two grids";
    c.build = [&, reshaped](ONNXModelBuilder& b) {
      b.input("x", TP::FLOAT, {1, 3, 4});
      b.initializer(tensor<std::uint8_t>("w", reshaped ? Ints{12} : Ints{1, 3, 4}, w_int));
      g1.add_to(b, "g1");
      g2.add_to(b, "g2");
      sg.add_to(b, "y");
      std::string w = "w";
      if (reshaped) {
        b.initializer(tensor<std::int64_t>("shape", {3}, {1, 3, 4}));
        b.node("Reshape", {"w", "shape"}, {"wr"});
        w = "wr";
      }
      b.node("QLinearSigmoid", {w, "s_g1", "z_g1", "s_y", "z_y"}, {"q1"}, {}, "com.microsoft");
      b.node("QLinearSigmoid", {w, "s_g2", "z_g2", "s_y", "z_y"}, {"q2"}, {}, "com.microsoft");
      b.node("DequantizeLinear", {"q1", "s_y", "z_y"}, {"d1"});
      b.node("DequantizeLinear", {"q2", "s_y", "z_y"}, {"d2"});
      b.node("Add", {"d1", "x"}, {"y1"});
      b.node("Add", {"d2", "x"}, {"y2"});
      b.output("y1");
      b.output("y2");
      auto* set = b.model().add_opset_import();
      set->set_domain("com.microsoft");
      set->set_version(1);
    };
    c.feed = {{"x", astype(values(std::vector<double>(12, 0.5), {1, 3, 4}), dtypes::float32)}};
    c.expected = [&](const std::map<std::string, NdArray>&) {
      const NdArray q = values(std::vector<double>(w_int.begin(), w_int.end()), {1, 3, 4});
      const auto through = [&](const Grid& g) {
        return map(sg.dequantize(sg.quantize(map(g.dequantize(q), sigmoid))), [](double v) { return v + 0.5; });
      };
      return std::map<std::string, Expected>{{"y1", {through(g1), sg.step()}}, {"y2", {through(g2), sg.step()}}};
    };
    cases.push_back(c);
  }
  for (const Case& c : cases) check_case(c);
}

// A uint8 initializer delivered as the output y through an Identity and read by a QLinearSigmoid on
// (0.25, 160): the Identity moves the integers, so y holds them on that grid as the initializer
// does, whatever the order of the two nodes; --output-type float32 delivers their real values.
TEST(StoredIntegers, AnInitializerDeliveredThroughAnIdentityTakesTheGridOfItsReaders) {
  const Grid g{{0.25f}, {160}, true}, sg{{1.0f / 256}, {0}, true};
  const std::vector<std::uint8_t> w_int = {178, 46, 88, 223, 61, 160, 0, 255, 17, 99, 140, 200};
  for (const bool as_float : {false, true}) {
    Case c;
    c.what = as_float ? "--output-type float32" : "no option";
    c.build = [&](ONNXModelBuilder& b) {
      b.input("x", TP::FLOAT, {1, 3, 2, 2});
      b.initializer(tensor<std::uint8_t>("w", {1, 3, 2, 2}, w_int));
      g.add_to(b, "w");
      sg.add_to(b, "y");
      b.node("Identity", {"w"}, {"y"});
      b.node("QLinearSigmoid", {"w", "s_w", "z_w", "s_y", "z_y"}, {"q"}, {}, "com.microsoft");
      b.node("DequantizeLinear", {"q", "s_y", "z_y"}, {"d"});
      b.node("Add", {"d", "x"}, {"o"});
      b.output("y", TP::UINT8, {1, 3, 2, 2});
      b.output("o");
      auto* set = b.model().add_opset_import();
      set->set_domain("com.microsoft");
      set->set_version(1);
    };
    if (as_float) c.args = {"--output-type", "float32"};
    std::vector<double> x;
    for (int i = 0; i < 12; ++i) x.push_back(-0.3 + 0.05 * i);
    c.feed = {{"x", astype(values(x, {1, 3, 2, 2}), dtypes::float32)}};
    c.expected = [&, as_float](const std::map<std::string, NdArray>& feed) {
      const NdArray q = values(std::vector<double>(w_int.begin(), w_int.end()), {1, 3, 2, 2});
      const NdArray o = add(sg.dequantize(sg.quantize(map(g.dequantize(q), sigmoid))), astype(feed.at("x"), dtypes::float64));
      return std::map<std::string, Expected>{{"y", {g.dequantize(q), 0, as_float ? qnfx::Datatype::F32 : qnfx::Datatype::U8}},
                                             {"o", {o, sg.step()}}};
    };
    check_case(c);
  }
}

// ---- a model output that moves a quantised tensor's values ------------------------------------

// The float input x [1, 2, 3], read by a QuantizeLinear onto kI whose result a DequantizeLinear
// gives as the output d, and delivered as an output itself: listed directly, through an
// Identity (what exporters write), or through a Reshape to its own shape. Under --input-type
// int8 --output-type int8 --output-names a,b the input takes kI and delivers the output a on
// it: one file for every spelling. TFLite lists it directly or through a RESHAPE.
const Grid kI{{0.04f}, {-3}};

ModelBytes input_as_output_onnx(const std::string& spelling) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 2, 3});
  kI.add_to(b, "i");
  std::string out = "x";
  if (spelling == "Identity") {
    b.node("Identity", {"x"}, {"xo"});
    out = "xo";
  } else if (spelling == "Reshape") {
    b.initializer(tensor<std::int64_t>("shape", {3}, {1, 2, 3}));
    b.node("Reshape", {"x", "shape"}, {"xo"});
    out = "xo";
  }
  b.node("QuantizeLinear", {"x", "s_i", "z_i"}, {"q"});
  b.node("DequantizeLinear", {"q", "s_i", "z_i"}, {"d"});
  b.output(out);
  b.output("d");
  return b.finish();
}

ModelBytes input_as_output_tflite(const std::string& spelling) {
  namespace ts = tflite_schema;
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 2, 3});
  int out = x;
  if (spelling == "RESHAPE") {
    out = b.tensor("xo", TensorType::FLOAT32, {1, 2, 3});
    b.op(BuiltinOperator::RESHAPE, {x, b.constant<std::int32_t>("shape", {3}, {1, 2, 3})}, {out}, ts::ReshapeOptionsT());
  }
  const int q = b.tensor("q", TensorType::INT8, {1, 2, 3}, Quant::per_tensor(kI.scales.front(), kI.zeros.front()));
  const int d = b.tensor("d", TensorType::FLOAT32, {1, 2, 3});
  b.op(BuiltinOperator::QUANTIZE, {x}, {q});
  b.op(BuiltinOperator::DEQUANTIZE, {q}, {d});
  b.output(out);
  b.output(d);
  return b.finish();
}

TEST(StoredIntegers, AnInputDeliveredAsAnOutputGivesOneFileWhateverTheSpelling) {
  struct Form {
    const char* file;
    std::vector<std::string> spellings;
    std::function<ModelBytes(const std::string&)> build;
  };
  const std::vector<double> stored = {-128, -3, 0, 17, 90, 127};
  for (const Form& form : {Form{"m.onnx", {"directly", "Identity", "Reshape"}, input_as_output_onnx},
                           Form{"m.tflite", {"directly", "RESHAPE"}, input_as_output_tflite}}) {
    std::vector<std::uint8_t> direct;
    for (const std::string& spelling : form.spellings) {
      SCOPED_TRACE(std::string(form.file) + ", " + spelling);
      TempDir dir;
      const ConvertedModel converted =
          convert_each_pass_skipped(write_bytes(dir / form.file, form.build(spelling)),
                                    {"--input-type", "int8", "--output-type", "int8", "--output-names", "a,b"});
      ASSERT_TRUE(converted.converted) << converted.error;
      QnfEvaluator e(converted.file);
      ASSERT_EQ(e.inputs().size(), 1u);
      ASSERT_TRUE(e.inputs().front().grid.has_value());
      EXPECT_EQ(e.inputs().front().grid->scale, std::vector<double>{static_cast<double>(kI.scales.front())});
      EXPECT_EQ(e.inputs().front().grid->zero, kI.zeros);
      const auto out = e.run({{"x", kI.stored(stored, {1, 2, 3})}});
      const NdArray real = kI.dequantize(values(stored, {1, 2, 3}));
      const qnfx::Model* m = verified_model(converted.file);
      ASSERT_NE(m, nullptr);
      for (const char* name : {"a", "b"}) {
        ASSERT_EQ(out.count(name), 1u) << name;
        EXPECT_EQ(out.at(name).real.shape(), (Shape{1, 2, 3})) << name;
        ASSERT_TRUE(out.at(name).grid.has_value()) << name;
        EXPECT_EQ(out.at(name).grid->type, "int8") << name;
        for (std::int64_t i = 0; i < real.size(); ++i) {
          EXPECT_NEAR(out.at(name).real.get_double(i), real.get_double(i), 1e-6) << name << " at " << i;
        }
      }
      if (spelling == "directly") {
        direct = converted.file;
      } else {
        expect_one_file(direct, converted.file);
      }
    }
  }
}

// A DequantizeLinear's result delivered through an Identity (or a Reshape, a Transpose) is the
// quantised tensor's integers moved: --output-type int8 delivers them on its grid, as it does the
// DequantizeLinear's own result, also where a float node reads the moved values too.
TEST(StoredIntegers, ADequantizedOutputThroughAMoveTakesTheOutputType) {
  struct Spelling {
    const char* what;
    std::function<std::string(ONNXModelBuilder&, const std::string&)> move;
    std::function<NdArray(const NdArray&)> moved;
  };
  const std::vector<Spelling> spellings = {
      {"directly", [](ONNXModelBuilder&, const std::string& d) { return d; }, [](const NdArray& r) { return r; }},
      {"Identity", one_node("Identity"), [](const NdArray& r) { return r; }},
      {"Transpose", one_node("Transpose", {attribute("perm", Ints{0, 2, 1})}),
       [](const NdArray& r) { return transpose(r, {0, 2, 1}); }},
  };
  for (const Spelling& spelling : spellings) {
    for (const bool also_read : {false, true}) {
      Case c;
      c.what = fmt::format("{}{}", spelling.what, also_read ? ", the moved values also read by a Relu" : "");
      c.build = [&](ONNXModelBuilder& b) {
        b.input("x", TP::FLOAT, {1, 2, 3});
        kI.add_to(b, "i");
        b.node("QuantizeLinear", {"x", "s_i", "z_i"}, {"q"});
        b.node("DequantizeLinear", {"q", "s_i", "z_i"}, {"d"});
        const std::string y = spelling.move(b, "d");
        b.output(y);
        if (also_read) {
          b.node("Relu", {y}, {"relu"});
          b.node("QuantizeLinear", {"relu", "s_i", "z_i"}, {"rq"});
          b.node("DequantizeLinear", {"rq", "s_i", "z_i"}, {"r"});
          b.output("r");
        }
      };
      c.feed = {{"x", astype(values({-6.1, -0.13, 0.01, 0.61, 1.27, 9.0}, {1, 2, 3}), dtypes::float32)}};
      c.args = {"--output-type", "int8"};
      c.expected = [&](const std::map<std::string, NdArray>& feed) {
        const NdArray y = spelling.moved(kI.dequantize(kI.quantize(astype(feed.at("x"), dtypes::float64))));
        std::map<std::string, Expected> out{{std::string(spelling.what) == "directly" ? "d" : "m", {y, 0, qnfx::Datatype::I8}}};
        if (also_read) out.emplace("r", Expected{map(y, [](double v) { return std::max(v, 0.0); }), kI.step(), qnfx::Datatype::I8});
        return out;
      };
      check_case(c);
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf
