// The differential check of the pass pipeline: seeded random small graphs, aimed at the
// patterns the rows rewrite (with variations that just break each row's precondition, among
// them an operand the model computes where a row reads a constant), run
// through the real pipeline (optimize(), the rows of GraphPasses::pipeline() with their
// skip keys and conditions) one row at a time. After every row that changed the graph, the
// model outputs are evaluated again (GraphValues, quantised nodes rounded onto their grids)
// and must equal the values of the graph as read. An error the pipeline raises is a refusal
// only where README.md's tables list it; any other fails the check.
//
// KQ_DIFF_ROUNDS sets the number of graphs (default below, for CI), KQ_DIFF_SEED the first
// seed. A mismatch names the seed, the row and the graph; rerun one graph with
// KQ_DIFF_SEED=<seed> KQ_DIFF_ROUNDS=1.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"
#include "kestrova_qnf/passes/pass_values_test_support.hpp"
#include "kestrova_qnf/passes/test_graph_builder.hpp"
#include "testsupport/differential_check.hpp"
#include "testsupport/driver_fingerprint.hpp"
#include "testsupport/graph_values.hpp"
#include "testsupport/readme_refusals.hpp"

namespace kestrova_qnf {
namespace {

using Names = std::vector<std::string>;

constexpr std::uint64_t kDefaultRounds = 1000;


// ---- random choices ----

struct Rng {
  std::mt19937_64 engine;
  explicit Rng(std::uint64_t seed) : engine(seed) {}
  std::int64_t between(std::int64_t lo, std::int64_t hi) {  // lo..hi inclusive
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(engine);
  }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(engine) < p; }
  template <class T>
  T pick(const std::vector<T>& options) {
    return options.at(static_cast<std::size_t>(between(0, static_cast<std::int64_t>(options.size()) - 1)));
  }
  // A value in [-range, range] on steps of 1/8: exact in float32, so that folds computed in
  // float32 stay exact where the graph's own arithmetic is.
  double value(double range = 2.0) {
    return static_cast<double>(between(static_cast<std::int64_t>(-range * 8), static_cast<std::int64_t>(range * 8))) / 8.0;
  }
  std::vector<float> values(std::int64_t n, double range = 2.0) {
    std::vector<float> v(static_cast<std::size_t>(n));
    for (auto& x : v) x = static_cast<float>(value(range));
    return v;
  }
};

// ---- the graph under construction ----

// A quantisation grid: element type, scales and zero points (one entry, or one per index of
// `axis`).
struct Grid {
  DType type = dtypes::int8;
  std::vector<double> scales{0.25};
  std::vector<std::int64_t> zeros{0};
  std::int64_t axis = 0;

  Record keys() const {
    return {{"datatype", type},
            {"quant_scale", NdArray::from_doubles(dtypes::float32, scales, Shape{static_cast<std::int64_t>(scales.size())})},
            {"zero_point", NdArray::from_ints(dtypes::int64, zeros)},
            {"quant_axis", axis}};
  }
  double lo() const { return type == dtypes::uint8 ? 0 : -128; }
  double hi() const { return type == dtypes::uint8 ? 255 : 127; }
};

struct Builder : optimizer_test::GraphBuilderBase<Builder> {};

// A random graph with the values of its inputs, the options it runs under, and what it
// aims at.
struct Case {
  Builder b;
  Names inputs;
  Names outputs;
  std::map<std::string, NdArray> feeds;
  PipelineOptions options;
  std::string aim;
};

// Adds nodes with fresh names; every node's output_shape is filled in by fill_shapes().
class Gen {
 public:
  explicit Gen(Rng& rng, Case& c) : r(rng), c_(c) {}
  Rng& r;

  std::string fresh(const std::string& stem) { return fmt::format("{}{}", stem, counter_++); }

  // A model input of `shape`, float or on `grid` (its values then lie on the grid).
  std::string input(const Shape& shape, const std::optional<Grid>& grid = {}) {
    const std::string name = fresh("in");
    Record rec{{"op", "external"}, {"output_shape", IntList(shape.begin(), shape.end())}};
    std::vector<double> v(static_cast<std::size_t>(checked_numel(shape)));
    if (grid) {
      rec.update(grid->keys());
      for (auto& x : v) x = grid->scales[0] * static_cast<double>(r.between(static_cast<std::int64_t>(grid->lo()), static_cast<std::int64_t>(grid->hi())) - grid->zeros[0]);
    } else {
      rec.set("datatype", dtypes::float32);
      for (auto& x : v) x = r.value(3.0);
    }
    c_.b.node(name, rec);
    c_.inputs.push_back(name);
    c_.feeds[name] = NdArray::from_doubles(dtypes::float64, v, shape);
    return name;
  }
  // `computed` is the chance, in a graph that reads operands from model inputs (computed_),
  // that this one is such an operand.
  std::string constant(const NdArray& a, Record extra = {}, double computed = 0.5) {
    // Now and then an operand that a rewrite reads among the constants is one the model
    // computes: a model input holding the same values.
    if (computed_ && !extra.contains("quant_scale") && a.dtype().is_float() && computed_->chance(computed)) {
      const std::string name = fresh("computed");
      c_.b.node(name, {{"op", "external"}, {"datatype", dtypes::float32}, {"output_shape", IntList(a.shape())}});
      c_.inputs.push_back(name);
      c_.feeds[name] = astype(a, dtypes::float64);
      return name;
    }
    const std::string name = fresh("c");
    if (!extra.contains("datatype")) extra.set("datatype", a.dtype());
    c_.b.constant(name, a, extra);
    return name;
  }
  std::string constant_f(const Shape& shape, double range = 2.0) {
    return constant(NdArray::from_vector(r.values(checked_numel(shape), range), shape));
  }
  // A float constant that the folds rewrite in place (a matmul's B, a conv's filter or bias):
  // in a graph that reads operands from model inputs, most often one of them.
  std::string weight_f(const Shape& shape, double range = 2.0) {
    return constant(NdArray::from_vector(r.values(checked_numel(shape), range), shape), {}, 0.9);
  }
  std::string layer(const std::string& stem, Record rec) {
    const std::string name = fresh(stem);
    if (!rec.contains("datatype")) rec.set("datatype", dtypes::float32);
    c_.b.node(name, rec);
    return name;
  }
  std::string unary(const std::string& op, const std::string& x, Record extra = {}) {
    Record rec{{"op", op}, {"x", x}};
    rec.update(extra);
    return layer(op, rec);
  }
  std::string binary(const std::string& op, const std::string& x, const std::string& y, Record extra = {}) {
    Record rec{{"op", op}, {"x", x}, {"y", y}};
    rec.update(extra);
    return layer(op, rec);
  }
  std::string reshape(const std::string& x, const Shape& shape, Record extra = {}) {
    Record rec{{"op", "reshape"}, {"input", x}, {"shape", IntList(shape.begin(), shape.end())},
               {"output_shape", IntList(shape.begin(), shape.end())}};
    rec.update(extra);
    return layer("reshape", rec);
  }
  void output(const std::string& name) {
    if (std::find(c_.outputs.begin(), c_.outputs.end(), name) == c_.outputs.end()) c_.outputs.push_back(name);
  }
  Shape shape_of(const std::string& name) {
    fill_shapes(c_.b.graph);
    const IntList s = c_.b.graph.node(name).at("output_shape").to_int_list();
    return Shape(s.begin(), s.end());
  }
  Record& rec(const std::string& name) { return c_.b.graph.node(name); }
  // Draws which float constants become model inputs (constant()); none when unset. A stream
  // of its own, so that a graph without such operands is the one the seed gave before.
  std::optional<Rng> computed_;
  Graph& graph() { return c_.b.graph; }

  // Sets output_shape on every node that lacks one, from the values the graph computes.
  static void fill_shapes(Graph& g) {
    testsupport::GraphValues values(g);
    for (const auto& name : g.nodes()) {
      const Record& n = g.node(name);
      if (n.at("op").as_text() == "external") {
        const IntList s = n.at("output_shape").to_int_list();
        values.feed(name, NdArray::zeros(dtypes::float64, Shape(s.begin(), s.end())));
      }
    }
    values.run();
    for (const auto& name : g.nodes()) {
      Record& n = g.node(name);
      if (!n.contains("output_shape")) {
        const Shape& s = values.at(name).shape();
        n.set("output_shape", IntList(s.begin(), s.end()));
      }
    }
  }

 private:
  Case& c_;
  int counter_ = 0;
};

Record conv_keys(std::int64_t groups, const std::string& activation, IntList head = {0, 0, 0, 0},
                 IntList tail = {0, 0, 0, 0}, std::int64_t stride = 1) {
  return {{"stride", IntList{1, stride, stride, 1}}, {"dilation", IntList{1, 1, 1, 1}}, {"head", head},
          {"tail", tail},                            {"activation", activation},          {"groups", groups},
          {"format", "nhwc"}};
}

// A random per-tensor int8 or uint8 grid.
Grid random_grid(Rng& r) {
  Grid g;
  g.type = r.chance(0.7) ? dtypes::int8 : dtypes::uint8;
  g.scales = {r.pick<double>({0.125, 0.25, 0.5, 0.0625})};
  g.zeros = {g.type == dtypes::uint8 ? r.between(100, 140) : r.between(-10, 10)};
  return g;
}

// ---- aims: one generator per family of rows ----

// A one-element constant of real value `v`: float, or (`quantised` of the time) an int8 value
// on a grid. Where `v` is not `stored`, that grid is most often one on which `v` is stored as
// the integer `stored` (a rewrite that took the stored integer for the value would see
// `stored`); otherwise its step is 0.5 and its zero point small.
std::string scalar_constant(Gen& g, float v, float stored, double quantised = 0.25) {
  if (!g.r.chance(quantised)) return g.constant(NdArray::from_vector(std::vector<float>{v}, Shape{1}));
  Grid grid;
  grid.scales = {0.5};
  grid.zeros = {g.r.chance(0.5) ? 0 : g.r.between(-2, 2)};
  if (v != stored && g.r.chance(0.8)) {
    grid.scales = {g.r.pick<double>({0.5, 0.25, 1.0})};
    grid.zeros = {static_cast<std::int64_t>(stored - std::nearbyint(v / grid.scales[0]))};
  }
  const auto q = static_cast<std::int8_t>(std::nearbyint(v / grid.scales[0]) + static_cast<double>(grid.zeros[0]));
  return g.constant(NdArray::from_vector(std::vector<std::int8_t>{q}, Shape{1}), grid.keys());
}

// An activation node behind `x`; now and then stored on an int8 grid of its own (a float
// layer's activation that rounds and clips its result).
std::string activation(Gen& g, const std::string& x) {
  Record extra;
  if (g.r.chance(0.2)) {
    Grid grid = random_grid(g.r);
    grid.scales = {g.r.pick<double>({1.0 / 64, 1.0 / 16, 0.25})};
    extra = grid.keys();
  }
  return g.unary(g.r.pick<std::string>({"relu", "relu6", "sigmoid", "tanh"}), x, extra);
}

// A batch normalisation of `x` over its last axis by `n` values each (positive variances).
std::string batch_normalization(Gen& g, const std::string& x, std::int64_t n) {
  std::vector<float> var = g.r.values(n, 2.0);
  for (auto& v : var) v = std::abs(v) + 0.5f;
  Record rec{{"op", "batch_normalization"},
             {"input", x},
             {"mean", g.constant_f({n})},
             {"variance", g.constant(NdArray::from_vector(var, Shape{n}))},
             {"scale", g.constant_f({n})},
             {"offset", g.constant_f({n})},
             {"epsilon", g.constant(NdArray::from_vector(std::vector<float>{0.25f}, Shape{1}))}};
  return g.layer("bn", rec);
}

// conv (plain or depthwise, maybe behind a pad, maybe a shared filter) followed by a short
// chain of the layers the conv folds take in: mul, add, batch normalisation, activations.
void conv_chain(Gen& g) {
  Rng& r = g.r;
  const std::int64_t h = r.pick<std::int64_t>({1, 3, 5}), w = r.chance(0.6) ? h : r.pick<std::int64_t>({1, 3, 5});
  const std::int64_t cin = r.pick<std::int64_t>({1, 2, 3});
  std::string x = g.input({1, h, w, cin});
  IntList head{0, 0, 0, 0}, tail{0, 0, 0, 0};
  if (r.chance(0.3)) {
    // A pad in front: zero fill on height and width folds into the conv; a fill other than
    // zero, a channel pad or a crop does not.
    IntList ph{0, r.between(0, 1), r.between(0, 1), 0}, pt{0, r.between(0, 1), r.between(0, 1), 0};
    if (r.chance(0.2)) pt[3] = 1;
    if (r.chance(0.2)) ph[1] = -1 * (h > 1 ? 1 : 0);
    x = g.layer("pad", {{"op", "pad"}, {"input", x}, {"head", ph}, {"tail", pt},
                        {"value", r.chance(0.8) ? 0.0 : 1.0}});
  }
  const Shape xs = g.shape_of(x);
  const bool depthwise = xs[3] > 1 && r.chance(0.25);
  // The conv pads now and then (zeros around height and width, the same on every side or
  // not), and strides by 2 now and then.
  if (r.chance(0.4)) {
    head = {0, r.between(0, 1), r.between(0, 1), 0};
    tail = r.chance(0.6) ? head : IntList{0, r.between(0, 1), r.between(0, 1), 0};
  }
  const std::int64_t stride = r.chance(0.15) ? 2 : 1;
  const std::int64_t k = xs[1] + head[1] + tail[1] >= 3 && xs[2] + head[2] + tail[2] >= 3 && r.chance(0.4) ? 3 : 1;
  const std::int64_t cout = depthwise ? xs[3] : r.pick<std::int64_t>({1, 2, 3, 5});
  const std::string filter =
      g.weight_f(depthwise ? Shape{k, k, cout, 1} : Shape{k, k, xs[3], cout});
  Value bias{};
  const int bias_kind = static_cast<int>(r.between(0, 2));
  if (bias_kind == 1) bias = g.weight_f({cout});
  if (bias_kind == 2) bias = g.constant(NdArray::zeros(dtypes::float32, {cout}));
  const std::string act = r.pick<std::string>({"linear", "linear", "linear", "relu", "relu6"});
  Record conv{{"op", "conv"}, {"input", x}, {"filter", filter}, {"bias", bias}};
  conv.update(conv_keys(depthwise ? xs[3] : 1, act, head, tail, stride));
  std::string y = g.layer("conv", conv);
  if (r.chance(0.15)) {
    // A second conv reading the same filter (and bias).
    Record other = conv;
    other.set("activation", "linear");
    g.output(g.layer("conv", other));
  }
  if (r.chance(0.15)) g.output(y);
  if (r.chance(0.1)) g.output(g.unary("tanh", y));
  if (r.chance(0.1)) {
    // The filter read as a tensor too, by an add of the same shape.
    g.output(g.binary("add", g.input(g.shape_of(filter)), filter));
  }
  const Shape ys = g.shape_of(y);
  const int steps = static_cast<int>(r.between(1, 3));
  for (int i = 0; i < steps; ++i) {
    switch (r.between(0, 9)) {
      case 0:
      case 1: {
        const Shape s = r.pick<Shape>({{cout}, {cout}, {1}, {1, 1, 1, cout}, {ys[2], cout}});
        y = r.chance(0.8) ? g.binary("mul", y, g.constant_f(s)) : g.binary("mul", g.constant_f(s), y);
        break;
      }
      case 2:
      case 3: {
        const Shape s = r.pick<Shape>({{cout}, {cout}, {1}, {1, 1, 1, cout}, {ys[1], ys[2], cout}});
        y = r.chance(0.8) ? g.binary("add", y, g.constant_f(s)) : g.binary("add", g.constant_f(s), y);
        break;
      }
      case 4:
        y = batch_normalization(g, y, r.chance(0.8) ? cout : 1);
        break;
      case 5:
        y = activation(g, y);
        break;
      case 6: {
        const std::string relu = g.unary("relu", y);
        y = g.binary("min", relu, scalar_constant(g, r.pick<float>({6.0f, 6.0f, 6.0f, 5.0f, 3.0f}), 6.0f, 0.4));
        if (r.chance(0.15)) g.output(relu);
        break;
      }
      case 7: {
        const bool zero = r.chance(0.6);
        std::vector<float> slopes = zero ? std::vector<float>(static_cast<std::size_t>(cout), 0.0f) : r.values(cout, 1.0);
        y = g.layer("prelu", {{"op", "prelu"}, {"x", y}, {"scales", g.constant(NdArray::from_vector(slopes, Shape{cout}))}});
        break;
      }
      default:
        break;
    }
  }
  g.output(y);
}

// matmul with a constant right-hand side, then an add (a bias or not), an activation, or the
// reshape -> batch normalisation -> reshape chain.
void matmul_chain(Gen& g) {
  Rng& r = g.r;
  const std::int64_t m = r.pick<std::int64_t>({1, 3, 4}), k = r.pick<std::int64_t>({1, 2, 3, 5}),
                     n = r.pick<std::int64_t>({1, 2, 3, 4});
  const int rank = static_cast<int>(r.pick<std::int64_t>({2, 2, 3}));
  const Shape as = rank == 2 ? Shape{m, k} : Shape{1, m, k};
  std::string a = g.input(as);
  const bool tb = r.chance(0.3);
  const std::string b = g.weight_f(tb ? Shape{n, k} : Shape{k, n});
  std::string y = g.layer("matmul", {{"op", "matmul"}, {"A", a}, {"B", b}, {"transposeA", false}, {"transposeB", tb}});
  if (r.chance(0.15)) {
    g.output(g.layer("matmul", {{"op", "matmul"}, {"A", a}, {"B", b}, {"transposeA", false}, {"transposeB", tb}}));
  }
  if (r.chance(0.1)) g.output(y);
  const Shape ys = g.shape_of(y);
  switch (r.between(0, 4)) {
    case 0:
    case 1: {
      // [n, 1] adds along the rows: a column, no bias (it broadcasts only where m is n or 1).
      std::vector<Shape> shapes{{n}, {n}, {1, n}, {1}, {m, n}, {m, 1}};
      if (m == n || m == 1) shapes.push_back({n, 1});
      if (rank == 3) shapes.push_back({1, 1, n});
      if (rank == 2) shapes.push_back({1, 1, n});
      const Shape s = r.pick(shapes);
      y = r.chance(0.8) ? g.binary("add", y, g.constant_f(s)) : g.binary("add", g.constant_f(s), y);
      if (r.chance(0.5)) y = activation(g, y);
      break;
    }
    case 2:
      y = activation(g, y);
      break;
    case 3: {
      // reshape -> batch normalisation over the last axis -> reshape.
      const std::int64_t total = checked_numel(ys);
      Shape first = r.chance(0.7) ? Shape{total / n, n} : Shape{1, total};
      const std::int64_t ch = first.back();
      const std::string r1 = g.reshape(y, first);
      const std::string bn = batch_normalization(g, r1, ch);
      y = g.reshape(bn, r.chance(0.7) ? ys : Shape{1, total});
      if (r.chance(0.3)) y = g.unary("relu", y);
      break;
    }
    default:
      break;
  }
  g.output(y);
}

// pad -> pad, pad -> conv, pad -> pool; quantised pads on their own grids.
void pad_chain(Gen& g) {
  Rng& r = g.r;
  const std::int64_t h = r.pick<std::int64_t>({2, 3, 5}), w = r.pick<std::int64_t>({2, 3});
  const std::int64_t c = r.pick<std::int64_t>({1, 2});
  const bool quantised = r.chance(0.5);
  const Grid in_grid = random_grid(r);
  std::string x = g.input({1, h, w, c}, quantised ? std::optional<Grid>(in_grid) : std::nullopt);
  const auto amounts = [&](bool allow_negative) {
    IntList a(4);
    for (auto& v : a) v = r.chance(0.5) ? 0 : r.between(allow_negative && r.chance(0.3) ? -1 : 0, 2);
    a[0] = 0;
    if (r.chance(0.5)) a[3] = 0;  // height and width only, as a conv pads
    return a;
  };
  const auto pad = [&](const std::string& in, bool allow_negative) {
    Record rec{{"op", "pad"}, {"input", in}, {"head", amounts(allow_negative)}, {"tail", amounts(allow_negative)}};
    if (quantised && r.chance(0.5)) {
      // No grid of its own: the pad keeps its operand's, and its fill is stored on it.
      rec.set("datatype", in_grid.type);
      rec.set("value", static_cast<double>(r.chance(0.5) ? in_grid.zeros[0] : 0));
    } else if (quantised) {
      const Grid grid = r.chance(0.5) ? in_grid : random_grid(r);
      rec.update(grid.keys());
      rec.set("value", static_cast<double>(r.chance(0.5) ? grid.zeros[0] : r.between(-3, 3)));
    } else {
      rec.set("value", r.chance(0.6) ? 0.0 : 1.5);
    }
    return g.layer("pad", rec);
  };
  std::string p = pad(x, true);
  if (quantised && r.chance(0.7)) {
    // A pad as a conv pads: height and width only, by a fill of real 0 (its zero point).
    Record& rec = g.rec(p);
    rec.set("head", IntList{0, r.between(0, 1), r.between(0, 1), 0});
    rec.set("tail", IntList{0, r.between(0, 1), 1, 0});
    rec.erase("output_shape");
    if (rec.contains("zero_point")) rec.set("value", rec.at("zero_point").as_array().get_double(0));
    Gen::fill_shapes(g.graph());
  }
  if (r.chance(0.15)) g.output(p);
  // A quantised pad goes on to a conv more often than to a second pad.
  switch (quantised ? (r.chance(0.75) ? 1 : 0) : r.between(0, 2)) {
    case 0:
      p = pad(p, true);
      break;
    case 1: {
      const Shape s = g.shape_of(p);
      if (s[1] < 1 || s[2] < 1) break;
      std::string filter;
      if (quantised) {
        // An int8 filter on its own grid (scale 0.25).
        std::vector<std::int8_t> q(static_cast<std::size_t>(s[3] * 2));
        for (auto& v : q) v = static_cast<std::int8_t>(r.between(-8, 8));
        Grid fg;
        fg.scales = {0.25};
        fg.zeros = {r.between(-3, 3)};
        fg.axis = 3;
        filter = g.constant(NdArray::from_vector(q, Shape{1, 1, s[3], 2}), fg.keys());
      } else {
        filter = g.constant_f({1, 1, s[3], 2});
      }
      Record conv{{"op", "conv"}, {"input", p}, {"filter", filter}, {"bias", Value{}}};
      conv.update(conv_keys(1, "linear"));
      if (quantised) conv.update(random_grid(r).keys());
      p = g.layer("conv", conv);
      break;
    }
    default: {
      const Shape s = g.shape_of(p);
      p = g.layer("pool", {{"op", r.chance(0.5) ? "max_pool" : "avg_pool"}, {"input", p},
                           {"size", IntList{1, std::min<std::int64_t>(2, s[1]), std::min<std::int64_t>(2, s[2]), 1}},
                           {"stride", IntList{1, 1, 1, 1}}, {"head", IntList{0, 0, 0, 0}},
                           {"tail", IntList{0, 0, 0, 0}}});
      break;
    }
  }
  g.output(p);
}

// transposes (axes of size 1 among others), reshape chains, a matmul or conv in front.
void transpose_chain(Gen& g) {
  Rng& r = g.r;
  const std::int64_t rank = r.pick<std::int64_t>({1, 2, 3, 3, 4, 4});
  Shape s(static_cast<std::size_t>(rank));
  for (auto& d : s) d = r.pick<std::int64_t>({1, 1, 2, 3, 5});
  const bool quantised = r.chance(0.25);
  const Grid in_grid = random_grid(r);
  std::string x = g.input(s, quantised ? std::optional<Grid>(in_grid) : std::nullopt);
  if (quantised && r.chance(0.4)) {
    // Two reshapes, the first storing on a grid of its own that rounds (a coarser step) or
    // clips (its zero point moved by 100) what it moves.
    Grid own = in_grid;
    if (r.chance(0.5)) {
      own.scales = {in_grid.scales[0] * 4};
    } else {
      own.zeros = {in_grid.zeros[0] + (in_grid.type == dtypes::uint8 ? -100 : 100)};
    }
    const std::string first = g.reshape(x, {checked_numel(s)}, own.keys());
    g.output(g.reshape(first, s, r.chance(0.3) ? in_grid.keys() : Record{}));
    return;
  }
  if (!quantised && rank == 2 && r.chance(0.3)) {
    x = g.layer("matmul", {{"op", "matmul"}, {"A", x}, {"B", g.constant_f({s[1], 3})}, {"transposeA", false}, {"transposeB", false}});
  }
  const int steps = static_cast<int>(r.between(1, 3));
  for (int i = 0; i < steps; ++i) {
    const Shape xs = g.shape_of(x);
    if (r.chance(0.6)) {
      IntList perm(xs.size());
      std::iota(perm.begin(), perm.end(), 0);
      if (perm.size() >= 2 && r.chance(0.5)) {
        // Two axes trade places: with an axis of size 1 and one of another size across a
        // third, one axis of size other than 1 moves and the memory order still changes.
        const auto a = static_cast<std::size_t>(r.between(0, static_cast<std::int64_t>(perm.size()) - 1));
        const auto b = static_cast<std::size_t>(r.between(0, static_cast<std::int64_t>(perm.size()) - 1));
        std::swap(perm[a], perm[b]);
      } else {
        std::shuffle(perm.begin(), perm.end(), r.engine);
      }
      x = g.layer("transpose", {{"op", "transpose"}, {"input", x}, {"axes", perm}});
    } else {
      // A reshape: the same elements, regrouped (or with axes of size 1 added or dropped).
      Shape to;
      for (const auto d : xs) {
        if (d != 1 || r.chance(0.5)) to.push_back(d);
        if (r.chance(0.2)) to.push_back(1);
      }
      if (to.empty()) to.push_back(1);
      if (to.size() >= 2 && r.chance(0.3)) {
        to[0] *= to[1];
        to.erase(to.begin() + 1);
      }
      Record grid;
      if (quantised && r.chance(0.3)) grid = (r.chance(0.5) ? in_grid : random_grid(r)).keys();
      x = g.reshape(x, to, grid);
    }
    if (r.chance(0.15)) g.output(x);
  }
  if (r.chance(0.3)) x = g.unary("relu", x);
  g.output(x);
}

// twofold upsampling written as concats and reshapes (both forms), float or on int8 grids.
void upsample_chain(Gen& g) {
  Rng& r = g.r;
  const std::int64_t h = r.pick<std::int64_t>({1, 2, 3}), w = r.pick<std::int64_t>({1, 2, 3}),
                     c = r.pick<std::int64_t>({1, 2});
  const bool quantised = r.chance(0.4);
  const Grid grid = random_grid(r);
  const std::string x = g.input({1, h, w, c}, quantised ? std::optional<Grid>(grid) : std::nullopt);
  // The concats store on the input's grid, or (breaking the rewrite's precondition) on one
  // of their own that clips.
  const auto keys = [&]() {
    if (!quantised) return Record{};
    if (r.chance(0.6)) return grid.keys();
    Grid other = grid;
    other.scales = {grid.scales[0] * 0.25};
    return other.keys();
  };
  const auto concat = [&](const std::string& v, std::int64_t axis) {
    Record rec{{"op", "concat"}, {"values", TextList{v, v}}, {"axis", axis}};
    rec.update(keys());
    return g.layer("concat", rec);
  };
  const auto reshape = [&](const std::string& v, const Shape& to) {
    return g.reshape(v, to, quantised ? grid.keys() : Record{});
  };
  std::string y;
  if (r.chance(0.5)) {
    const std::string c1 = concat(x, 3);
    const std::string c2 = concat(c1, r.chance(0.85) ? 2 : 1);
    if (r.chance(0.1)) g.output(c1);
    y = reshape(c2, r.chance(0.85) ? Shape{1, 2 * h, 2 * w, c} : Shape{1, h, 4 * w, c});
  } else {
    const std::string r1 = reshape(x, {1, h, w, 1, c});
    const std::string c1 = concat(r1, 3);
    const std::string r2 = reshape(c1, {1, h, 1, w, 2, c});
    const std::string c2 = concat(r2, 2);
    if (r.chance(0.1)) g.output(c2);
    y = reshape(c2, {1, 2 * h, 2 * w, c});
  }
  g.output(y);
}

// the element-wise rewrites: prelu with quantised slopes, relu -> min(6), max(x, c) -> rsqrt,
// pow, constant arithmetic; the one-element constants often quantised, on grids where their
// stored integer is what a rewrite looks for but their real value is not.
void elementwise(Gen& g) {
  Rng& r = g.r;
  const Shape s = r.pick<Shape>({{3}, {2, 3}, {1, 3, 1, 2}, {1, 1, 3, 3}});
  std::string x = g.input(s);
  // The pow twice as often as the others: its exponent, quantised, is read by its real value.
  const std::int64_t form = r.between(0, 6);
  switch (form == 5 ? 2 : form) {
    case 0: {
      // prelu whose slopes are stored as zeros, on a grid whose zero point is 0 or not.
      const std::int64_t n = s.back();
      Grid grid = random_grid(r);
      if (r.chance(0.5)) grid.zeros = {0};
      NdArray stored = NdArray::zeros(grid.type, {n});
      Record keys = grid.keys();
      const std::string slopes = g.constant(stored, keys);
      x = g.layer("prelu", {{"op", "prelu"}, {"x", x}, {"scales", slopes}});
      break;
    }
    case 1: {
      const float c = r.pick<float>({0.5f, 1.0f, 2.0f});
      const std::string m = g.binary("max", x, scalar_constant(g, c, c));
      if (r.chance(0.15)) g.output(m);
      // An rsqrt of its own epsilon keeps it too: max(max(t, c), e).
      Record eps;
      if (r.chance(0.3)) eps.set("epsilon", r.pick<double>({0.25, 1.5, 4.0}));
      x = g.unary("rsqrt", m, eps);
      break;
    }
    case 2:
      x = g.binary("pow", x, scalar_constant(g, r.pick<float>({2.0f, 2.0f, 3.0f, 1.0f}), 2.0f, 0.7));
      break;
    case 6: {
      // relu then min: a relu6 where the bound's real value (stored or not) is 6; the input
      // stretched to -12..12, past every bound.
      const std::string relu = g.unary("relu", g.binary("mul", x, g.constant(NdArray::from_vector(std::vector<float>{4.0f}, Shape{1}))));
      x = g.binary("min", relu, scalar_constant(g, r.pick<float>({6.0f, 5.0f, 5.0f, 3.0f}), 6.0f, 0.8));
      break;
    }
    case 3: {
      // constant arithmetic that folds into one constant, then read by the model.
      const std::string a = g.constant_f(s);
      const std::string b = g.constant_f(r.chance(0.5) ? s : Shape{1});
      const std::string folded = g.binary(r.pick<std::string>({"add", "sub", "mul"}), a, b);
      x = g.binary(r.pick<std::string>({"add", "mul"}), x, folded);
      break;
    }
    default: {
      std::vector<float> eps{0.5f};
      const std::string c1 = g.constant(NdArray::from_vector(r.values(checked_numel(s), 4.0), s));
      const std::string rs = g.layer("rsqrt", {{"op", "rsqrt"}, {"x", c1}, {"epsilon", r.pick<double>({0.0, 0.5, 2.0})}});
      x = g.binary("mul", x, rs);
      break;
    }
  }
  g.output(x);
}

// means over the spatial axes, pools between a dequant and a quant (with reshapes), an exp
// between a dequant and a quant, a quantised sigmoid.
void quantised_chain(Gen& g) {
  Rng& r = g.r;
  const std::int64_t h = r.pick<std::int64_t>({1, 2, 3}), w = r.pick<std::int64_t>({2, 3}), c = r.pick<std::int64_t>({1, 2, 3});
  const Grid in_grid = random_grid(r);
  const std::string x = g.input({1, h, w, c}, in_grid);
  const auto dequant = [&]() {
    Record rec{{"op", "dequant"}, {"x", x}, {"datatype", dtypes::float32}};
    if (r.chance(0.2)) {
      Grid other = in_grid;
      other.scales = {in_grid.scales[0] * 2};
      rec.update(other.keys());
      rec.set("datatype", dtypes::float32);
    }
    return g.layer("dequant", rec);
  };
  const auto quant = [&](const std::string& y) {
    Record rec{{"op", "quant"}, {"x", y}};
    rec.update((r.chance(0.5) ? in_grid : random_grid(r)).keys());
    return g.layer("quant", rec);
  };
  std::string y;
  switch (r.between(0, 3)) {
    case 0: {
      // dequant -> [reshape] -> pool -> [reshape] -> quant
      std::string d = dequant();
      if (r.chance(0.3)) d = g.reshape(d, {1, h, w, c});
      const bool mean = r.chance(0.4);
      std::string p;
      if (mean) {
        p = g.layer("mean", {{"op", "mean_reduce"}, {"input", d}, {"axes", r.chance(0.85) ? IntList{1, 2} : IntList{2}},
                             {"keep_dims", false}});
        const IntList axes = g.rec(p).at("axes").to_int_list();
        g.rec(p).set("output_shape", axes.size() == 2 ? IntList{1, c} : IntList{1, h, c});
      } else {
        p = g.layer("pool", {{"op", r.chance(0.5) ? "max_pool" : "avg_pool"}, {"input", d},
                             {"size", IntList{1, h, std::min<std::int64_t>(2, w), 1}}, {"stride", IntList{1, 1, 1, 1}},
                             {"head", IntList{0, 0, 0, 0}}, {"tail", IntList{0, 0, 0, 0}}});
      }
      if (r.chance(0.45)) {
        // Flat, or one row per position with the channels kept along the last axis.
        const std::int64_t n = checked_numel(g.shape_of(p));
        p = r.chance(0.5) ? g.reshape(p, {n / c, c}) : g.reshape(p, {n});
      }
      const Shape ps = g.shape_of(p);
      if (!ps.empty() && ps.back() > 1 && r.chance(0.5)) {
        // One scale per index of the last axis: the channels where a reshape kept them, else
        // an axis the pool's result has in no place of its own.
        Record rec{{"op", "quant"}, {"x", p}};
        Grid grid = random_grid(r);
        grid.scales.clear();
        for (std::int64_t k = 0; k < ps.back(); ++k) grid.scales.push_back(r.pick<double>({0.125, 0.25, 0.5}));
        grid.zeros.assign(static_cast<std::size_t>(ps.back()), grid.zeros[0]);
        grid.axis = static_cast<std::int64_t>(ps.size()) - 1;
        rec.update(grid.keys());
        y = g.layer("quant", rec);
      } else {
        y = quant(p);
      }
      if (mean && r.chance(0.5)) y = g.unary("relu", g.unary("dequant", y));
      break;
    }
    case 1: {
      const std::string d = dequant();
      if (r.chance(0.15)) g.output(d);
      y = quant(g.unary("exp", d));
      break;
    }
    case 2: {
      Record rec{{"op", "sigmoid"}, {"x", x}};
      rec.update(r.chance(0.5) ? in_grid.keys() : random_grid(r).keys());
      y = g.layer("sigmoid", rec);
      break;
    }
    default: {
      // a float mean over the spatial axes, read by a layer.
      const std::string d = dequant();
      const std::string m = g.layer("mean", {{"op", "mean_reduce"}, {"input", d}, {"axes", IntList{1, 2}},
                                             {"keep_dims", false}, {"output_shape", IntList{1, c}}});
      y = g.unary(r.pick<std::string>({"relu", "tanh"}), m);
      break;
    }
  }
  g.output(y);
}

// a concat of more than 16 operands (and fewer), some named twice; half of them quantised:
// the concat on a grid of its own (per tensor, or per index of the other axis) joining
// inputs and int8 constants on several grids and float inputs, or of an integer type
// without a grid of its own joining operands that all store on one grid.
void wide_concat(Gen& g) {
  Rng& r = g.r;
  const std::int64_t operands = r.pick<std::int64_t>({5, 16, 17, 18, 33});
  const std::int64_t axis = r.between(0, 1);
  const bool quantised = r.chance(0.5), own_grid = r.chance(0.75);
  const std::vector<Grid> grids = {random_grid(r), random_grid(r), random_grid(r)};
  // The grid of an operand: any of them under a concat of its own grid, else the first.
  const auto operand_grid = [&]() { return own_grid ? r.pick(grids) : grids[0]; };
  Names parts;
  for (std::int64_t i = 0; i < operands; ++i) {
    const Shape shape = axis == 0 ? Shape{r.pick<std::int64_t>({1, 2}), 3} : Shape{2, r.pick<std::int64_t>({1, 2})};
    if (!parts.empty() && r.chance(0.2)) {
      parts.push_back(parts[static_cast<std::size_t>(r.between(0, static_cast<std::int64_t>(parts.size()) - 1))]);
    } else if (r.chance(0.3)) {
      if (quantised && (!own_grid || r.chance(0.7))) {
        const Grid grid = operand_grid();
        std::vector<double> stored(static_cast<std::size_t>(checked_numel(shape)));
        for (auto& v : stored) v = static_cast<double>(r.between(static_cast<std::int64_t>(grid.lo()), static_cast<std::int64_t>(grid.hi())));
        parts.push_back(g.constant(NdArray::from_doubles(grid.type, stored, shape), grid.keys()));
      } else {
        parts.push_back(g.constant_f(shape));
      }
    } else if (quantised && (!own_grid || r.chance(0.8))) {
      parts.push_back(g.input(shape, operand_grid()));
    } else {
      parts.push_back(g.input(shape));
    }
  }
  Record rec{{"op", "concat"}, {"values", TextList(parts.begin(), parts.end())}, {"axis", axis}};
  if (quantised && own_grid) {
    Grid grid = r.pick(grids);
    if (r.chance(0.3)) {
      // One scale and zero point per index of the axis the operands do not join along.
      const std::int64_t extent = axis == 0 ? 3 : 2;
      grid.scales.clear();
      grid.zeros.clear();
      for (std::int64_t i = 0; i < extent; ++i) {
        grid.scales.push_back(r.pick<double>({0.125, 0.25, 0.5}));
        grid.zeros.push_back(grid.type == dtypes::uint8 ? r.between(100, 140) : r.between(-10, 10));
      }
      grid.axis = 1 - axis;
    }
    rec.update(grid.keys());
  } else if (quantised) {
    rec.set("datatype", grids[0].type);
  }
  g.output(g.layer("concat", rec));
}

// A float conv whose filter or bias other layers read too: a second conv (the split gives it
// copies of its own), an add or mul of a model input (the constant then stays shared, and no
// fold may rewrite it in place), or both; then the folds that rewrite a filter or a bias: a
// batch normalisation, a mul, an add.
void shared_constants(Gen& g) {
  Rng& r = g.r;
  const std::int64_t h = r.pick<std::int64_t>({1, 2, 3}), cin = r.pick<std::int64_t>({1, 2, 3}),
                     cout = r.pick<std::int64_t>({1, 2, 3});
  const Shape xs{1, h, h, cin};
  const std::string filter = g.weight_f({1, 1, cin, cout});
  const std::string bias = g.weight_f({cout});
  Record conv{{"op", "conv"}, {"input", g.input(xs)}, {"filter", filter}, {"bias", bias}};
  conv.update(conv_keys(1, "linear"));
  std::string y = g.layer("conv", conv);
  const bool bias_read = r.chance(0.6), filter_read = r.chance(0.3);
  if (bias_read) g.output(g.binary(r.pick<std::string>({"add", "mul"}), g.input({cout}), bias));
  if (filter_read) g.output(g.binary("add", g.input({1, 1, cin, cout}), filter));
  if ((!bias_read && !filter_read) || r.chance(0.4)) {
    Record other = conv;
    other.set("input", g.input(xs));
    g.output(g.layer("conv", other));
  }
  const int folds = static_cast<int>(r.between(1, 2));
  for (int i = 0; i < folds; ++i) {
    switch (r.between(0, 2)) {
      case 0: y = batch_normalization(g, y, cout); break;
      case 1: y = g.binary("mul", y, g.constant_f({cout})); break;
      default: y = g.binary("add", y, g.constant_f({cout})); break;
    }
  }
  g.output(y);
}

// an int8 matmul of an int8 input and an int8 constant (per tensor, or a scale per output
// column along the constant's column axis; zero points other than 0), stored on a grid of its
// own, which the pipeline makes a dense or linear layer (a linear one then a dense one) with a
// zero bias; then an add of a constant, a float tanh or sigmoid, an activation on the layer's
// grid, or a dequant.
void quantised_matmul(Gen& g) {
  Rng& r = g.r;
  const std::int64_t m = r.pick<std::int64_t>({1, 2, 3}), k = r.pick<std::int64_t>({1, 2, 3, 4}),
                     n = r.pick<std::int64_t>({1, 2, 3, 4});
  Grid in_grid;
  in_grid.scales = {0.25};
  in_grid.zeros = {r.between(-5, 5)};
  const std::string a = g.input(r.chance(0.7) ? Shape{m, k} : Shape{1, m, k}, in_grid);
  const bool tb = r.chance(0.5), per_column = n > 1 && r.chance(0.6);
  Grid weight_grid;
  weight_grid.scales.clear();
  weight_grid.zeros.clear();
  for (std::int64_t j = 0; j < (per_column ? n : 1); ++j) {
    weight_grid.scales.push_back(r.pick<double>({0.5, 0.25, 0.125}));
    weight_grid.zeros.push_back(r.between(-3, 3));
  }
  weight_grid.axis = tb ? 0 : 1;
  const Shape ws = tb ? Shape{n, k} : Shape{k, n};
  std::vector<std::int8_t> q(static_cast<std::size_t>(n * k));
  for (std::size_t i = 0; i < q.size(); ++i) {
    const std::size_t column = tb ? i / static_cast<std::size_t>(k) : i % static_cast<std::size_t>(n);
    q[i] = static_cast<std::int8_t>(weight_grid.zeros[per_column ? column : 0] + r.between(-4, 4));
  }
  const std::string b = g.constant(NdArray::from_vector(q, ws), weight_grid.keys());
  Grid out_grid;
  out_grid.scales = {r.pick<double>({0.25, 0.5, 1.0})};
  out_grid.zeros = {r.between(-5, 5)};
  Record mm{{"op", "matmul"}, {"A", a}, {"B", b}, {"transposeA", false}, {"transposeB", tb}};
  mm.update(out_grid.keys());
  std::string y = g.layer("matmul", mm);
  switch (r.between(0, 3)) {
    case 0:
      y = g.binary("add", y, g.constant_f(r.pick<Shape>({{n}, {1, n}, {1}})));
      break;
    case 1:
      y = g.unary(r.pick<std::string>({"tanh", "sigmoid"}), y);
      break;
    case 2: {
      Record act{{"op", r.pick<std::string>({"relu", "relu6", "tanh"})}, {"x", y}};
      act.update(out_grid.keys());
      y = g.layer("act", act);
      break;
    }
    default:
      y = g.layer("dequant", {{"op", "dequant"}, {"x", y}});
      break;
  }
  g.output(y);
}

// an int8 conv on int8 input: its filter quantised per tensor or per output channel, with
// zero points of 0 or others (one for the filter, or one per channel), its int32 bias on
// input scale · filter scale, its own grid and activation; now and then a second conv of an
// input on another grid reading the same filter and bias (each conv reads the bias's integers
// on its own grid); then an activation node (on the conv's grid, or a float tanh or sigmoid),
// a quantised sigmoid or a dequant. The filters' values let the requantisations (per channel,
// per tensor) be exact: each channel's values are -m, 0 or m about its zero point (stretched
// to the int8 range, each lands on a whole number), with one scale per tensor m = 1, per
// channel scales 2^-j and m a multiple of 2^j.
void quantised_conv(Gen& g) {
  Rng& r = g.r;
  const std::int64_t h = r.pick<std::int64_t>({1, 3}), w = r.pick<std::int64_t>({1, 3}),
                     cin = r.pick<std::int64_t>({1, 2, 3});
  Grid in_grid;
  in_grid.scales = {0.25};
  in_grid.zeros = {r.between(-5, 5)};
  const std::string x = g.input({1, h, w, cin}, in_grid);
  const std::int64_t k = h >= 3 && w >= 3 && r.chance(0.4) ? 3 : 1;
  const std::int64_t cout = r.pick<std::int64_t>({1, 2, 3, 4, 5, 8});
  const bool per_channel = r.chance(0.5);
  std::vector<double> scales;
  std::vector<std::int64_t> steps;
  for (std::int64_t c = 0; c < (per_channel ? cout : 1); ++c) {
    const std::int64_t j = per_channel ? r.between(0, 2) : 0;
    steps.push_back(std::int64_t{1} << j);
    scales.push_back(0.5 / static_cast<double>(steps.back()));
  }
  // Zero points: 0 (one per scale), one for the whole filter, or one per channel.
  std::vector<std::int64_t> zeros(scales.size(), 0);
  const std::int64_t zero_kind = r.between(0, 2);
  if (zero_kind == 1) zeros = {r.between(-6, 6)};
  if (zero_kind == 2) {
    for (auto& z : zeros) z = r.between(-6, 6);
  }
  const auto zero_of = [&](std::size_t c) { return zeros[zeros.size() == 1 ? 0 : c]; };
  // Each channel's values lie at -m, 0 or m about its zero point (m a multiple of its step):
  // stretched to the int8 range, each lands on a whole number.
  std::vector<std::int64_t> spans;
  for (std::int64_t c = 0; c < cout; ++c) spans.push_back(per_channel ? r.between(1, 3) * steps[static_cast<std::size_t>(c)] : 1);
  std::vector<std::int8_t> q(static_cast<std::size_t>(k * k * cin * cout));
  for (std::size_t i = 0; i < q.size(); ++i) {
    const std::size_t c = i % static_cast<std::size_t>(cout);
    q[i] = static_cast<std::int8_t>(zero_of(per_channel ? c : 0) + r.between(-1, 1) * spans[c]);
  }
  Grid filter_grid;
  filter_grid.scales = scales;
  filter_grid.zeros = zeros;
  filter_grid.axis = 3;
  const std::string filter = g.constant(NdArray::from_vector(q, Shape{k, k, cin, cout}), filter_grid.keys());
  Value bias{};
  if (r.chance(0.7)) {
    std::vector<std::int32_t> b(static_cast<std::size_t>(cout));
    for (auto& v : b) v = static_cast<std::int32_t>(r.between(-10, 10) * 4);
    Grid bias_grid;
    bias_grid.type = dtypes::int32;
    for (const double s : scales) bias_grid.scales.push_back(0.25 * s);
    bias_grid.scales.erase(bias_grid.scales.begin());
    bias_grid.zeros = std::vector<std::int64_t>(scales.size(), 0);
    bias = g.constant(NdArray::from_vector(b, Shape{cout}), bias_grid.keys());
  }
  Grid out_grid;
  out_grid.scales = {r.pick<double>({0.25, 0.5})};
  out_grid.zeros = {r.between(-5, 5)};
  Record conv{{"op", "conv"}, {"input", x}, {"filter", filter}, {"bias", bias}};
  conv.update(conv_keys(1, r.pick<std::string>({"linear", "relu", "relu6"})));
  conv.update(out_grid.keys());
  std::string y = g.layer("conv", conv);
  if (r.chance(0.2)) {
    // A second conv of an input on another grid, reading the same filter and bias.
    Grid other_grid;
    other_grid.scales = {0.5};
    other_grid.zeros = {r.between(-5, 5)};
    Record other = conv;
    other.set("input", g.input({1, h, w, cin}, other_grid));
    other.set("activation", "linear");
    g.output(g.layer("conv", other));
  }
  switch (r.between(0, 4)) {
    case 0: {
      Record act{{"op", r.pick<std::string>({"relu", "relu6"})}, {"x", y}};
      act.update(out_grid.keys());
      y = g.layer("act", act);
      break;
    }
    case 1: {
      Record sig{{"op", "sigmoid"}, {"x", y}};
      Grid sg;
      sg.scales = {1.0 / 256};
      sg.zeros = {-128};
      sig.update(sg.keys());
      y = g.layer("sigmoid", sig);
      break;
    }
    case 2:
      y = g.layer("dequant", {{"op", "dequant"}, {"x", y}});
      break;
    case 3:
      // A float tanh or sigmoid of the conv's rounded result: no layer of an integer type
      // takes it in.
      y = g.unary(r.pick<std::string>({"tanh", "sigmoid"}), y);
      break;
    default:
      break;
  }
  g.output(y);
}

struct Aim {
  const char* name;
  void (*make)(Gen&);
};
const std::vector<Aim>& aims() {
  static const std::vector<Aim> list = {
      {"conv chain", conv_chain},       {"matmul chain", matmul_chain}, {"pad chain", pad_chain},
      {"transpose chain", transpose_chain}, {"upsample chain", upsample_chain}, {"element-wise", elementwise},
      {"quantised chain", quantised_chain}, {"wide concat", wide_concat}, {"quantised conv", quantised_conv},
      {"shared constants", shared_constants}, {"quantised matmul", quantised_matmul},
  };
  return list;
}

Case make_case(std::uint64_t seed, const std::vector<Aim>& list) {
  Rng r(seed);
  Case c;
  Gen g(r, c);
  const Aim& aim = list[static_cast<std::size_t>(seed % list.size())];
  c.aim = aim.name;
  // About one graph in three reads some of its operands from model inputs where its rewrites look for
  // constants.
  Rng side(seed * 0x9E3779B97F4A7C15ULL + 0x2545F4914F6CDD1DULL);
  if (side.chance(0.3)) {
    g.computed_ = side;
    c.aim += ", computed operands";
  }
  aim.make(g);
  Gen::fill_shapes(c.b.graph);
  return c;
}

// ---- the check ----

std::string show_value(const Value& v) {
  if (v.is_array()) {
    // Small arrays (grids) with their values, larger ones by type and shape.
    const NdArray& a = v.as_array();
    if (a.size() <= 8) return fmt::format("{}({})", a.dtype().name(), fmt::join(a.to_doubles(), ","));
    return fmt::format("{}{}", a.dtype().name(), fmt::format("[{}]", fmt::join(a.shape(), ",")));
  }
  return v.repr();
}

// Nodes in order with op, operands, shape, grid and other keys; constants with their values.
std::string show_graph(const GraphPasses& d) {
  std::ostringstream out;
  out << "inputs: " << fmt::format("{}", fmt::join(d.orig_inputs, ", ")) << "; outputs: "
      << fmt::format("{}", fmt::join(d.orig_outputs, ", ")) << "\n";
  for (const auto& name : d.kx_nx_graph.topological_sort()) {
    const Record& n = d.kx_nx_graph.node(name);
    out << "  " << name << ":";
    for (const auto& [key, value] : n) out << " " << key << "=" << show_value(value);
    if (const NdArray* a = d.tensor_dict.get(name)) {
      const auto v = a->to_doubles();
      out << " values=[";
      for (std::size_t i = 0; i < v.size() && i < 24; ++i) out << (i ? "," : "") << v[i];
      out << (v.size() > 24 ? ",...]" : "]") << " (" << a->dtype().name() << ")";
    }
    out << "\n";
  }
  return out.str();
}

// Everything a row may change, to tell whether it fired.
using Fingerprint = testsupport::DriverFingerprint;

// The largest step of the grids computed nodes store on.
double largest_step(const GraphPasses& d) {
  double step = 0;
  for (const auto& name : d.kx_nx_graph.nodes()) {
    const Record& n = d.kx_nx_graph.node(name);
    const Value* s = n.get("quant_scale");
    if (!s || s->is_none() || op_is(n, "constant")) continue;
    for (const double v : quant_param_array(*s, dtypes::float64).to_doubles()) step = std::max(step, std::abs(v));
  }
  return step;
}

// One step of the grid an output was last stored on (through a dequant or a layer that only
// moves data; 0 for a float result): a result may move by a step where a fold computed in
// float32 lands on the other side of a rounding boundary.
double output_step(const GraphPasses& d, const std::string& output) {
  const Record* n = &d.kx_nx_graph.node(output);
  for (int hops = 0; hops < 16; ++hops) {
    if (const Value* s = n->get("quant_scale"); s && !s->is_none() && !op_is(*n, "dequant")) {
      double step = 0;
      for (const double v : quant_param_array(*s, dtypes::float64).to_doubles()) step = std::max(step, std::abs(v));
      return step;
    }
    const std::string op = n->at("op").as_text();
    if (op != "dequant" && op != "reshape" && op != "transpose" && op != "pad" && op != "concat") return 0;
    const Value* from = op == "dequant" ? n->get("x") : op == "concat" ? nullptr : n->get("input");
    if (op == "concat") return 0;
    if (!from || !from->is_text() || !d.kx_nx_graph.has_node(from->as_text())) return 0;
    n = &d.kx_nx_graph.node(from->as_text());
  }
  return 0;
}

// Where a quantised conv's int32 bias that it reads alone breaks the grid the layer contract
// gives it (scale input scale · filter scale, per output channel where the filter has a scale
// per channel): the conv and the two scales, or empty.
std::string bias_off_grid(const GraphPasses& d) {
  const Graph& g = d.kx_nx_graph;
  const auto scales = [](const Record& n) {
    const Value* s = n.get("quant_scale");
    return s && !s->is_none() ? quant_param_array(*s, dtypes::float64).to_doubles() : std::vector<double>{};
  };
  for (const auto& name : g.nodes()) {
    const Record& conv = g.node(name);
    if (!op_is(conv, "conv") || !conv.contains("bias") || !conv.at("bias").is_text()) continue;
    // A bias that other layers read too is split later, each conv's copy on its own grid.
    if (g.out_degree(conv.at("bias").as_text()) > 1) continue;
    const Record& bias = g.node(conv.at("bias").as_text());
    const auto type = node_datatype(bias);
    if (!type || *type != dtypes::int32) continue;
    const auto in = scales(g.node(conv.at("input").as_text()));
    const auto filter = scales(g.node(conv.at("filter").as_text()));
    const auto b = scales(bias);
    if (in.size() != 1 || filter.empty() || b.empty()) continue;
    const std::size_t n = std::max(filter.size(), b.size());
    if (filter.size() > 1 && b.size() != filter.size()) {
      return fmt::format("conv {}: {} filter scales, {} bias scales", name, filter.size(), b.size());
    }
    for (std::size_t c = 0; c < n; ++c) {
      const double want = in[0] * filter[filter.size() > 1 ? c : 0], have = b[b.size() > 1 ? c : 0];
      if (std::abs(want - have) > 1e-6 * std::abs(want)) {
        return fmt::format("conv {}: bias scale {} at channel {}, input scale times filter scale {}", name, have, c, want);
      }
    }
  }
  return {};
}

struct Tally {
  std::map<std::string, int> fired;
  std::map<std::string, int> refused;
  int invalid = 0;
};

// The real pipeline, evaluating the model outputs after each row that changed the graph.
class CheckingDriver : public GraphPasses {
 public:
  CheckingDriver(Case& c, std::uint64_t seed, Tally& tally)
      : GraphPasses(FromReaderResult{}, ReaderResult{c.b.graph, c.inputs, c.outputs, {}, {}}, c.options),
        feeds_(c.feeds), seed_(seed), aim_(c.aim), tally_(tally) {
    want_ = outputs();
    before_ = show_graph(*this);
    bias_on_grid_ = bias_off_grid(*this).empty();
    for (const auto& output : orig_outputs) read_steps_.push_back(output_step(*this, output));
  }
  bool failed = false;
  const std::string& graph_as_read() const { return before_; }

 protected:
  void run_step(const PipelineStep& step) override {
    if (failed) return;
    const Fingerprint before(*this);
    GraphPasses::run_step(step);
    if (Fingerprint(*this) == before) return;
    ++tally_.fired[step.name];
    const bool had_failure = ::testing::Test::HasFailure();
    std::vector<NdArray> got;
    try {
      got = outputs();
    } catch (const std::exception& e) {
      ADD_FAILURE() << report(step.name, std::string("the graph can no longer be evaluated: ") + e.what());
      failed = true;
      return;
    }
    if (const std::string off = bias_off_grid(*this); !off.empty() && bias_on_grid_) {
      ADD_FAILURE() << report(step.name, off);
      failed = true;
      return;
    }
    // The requantisations of filters round their values: after one of them, a result may move
    // by a step of any grid it passed through (the largest step in the graph); otherwise by one
    // step of the output's own grid, the finer of the grids it is stored on as read and now (a
    // row that moves an output onto a coarser grid, or stores a float output on one, gets no
    // wider margin for it).
    if (std::string(step.name) == "to_channel_quant" || std::string(step.name) == "to_tensor_quant") rounded_ = true;
    std::vector<double> allowed(want_.size(), 0.0);
    for (std::size_t i = 0; i < want_.size(); ++i) {
      allowed[i] = rounded_ ? largest_step(*this) : std::min(read_steps_.at(i), output_step(*this, orig_outputs.at(i)));
    }
    for (std::size_t i = 0; i < want_.size() && !failed; ++i) {
      const auto a = got[i].to_doubles(), b = want_[i].to_doubles();
      if (got[i].shape() != want_[i].shape()) {
        ADD_FAILURE() << report(step.name, fmt::format("output {} has shape [{}], was [{}]", i,
                                                       fmt::join(got[i].shape(), ","), fmt::join(want_[i].shape(), ",")));
        failed = true;
        break;
      }
      for (std::size_t j = 0; j < a.size(); ++j) {
        const double tolerance = 1e-4 * (1 + std::abs(b[j])) + 1.01 * allowed[i];
        const bool same = a[j] == b[j] || (std::isnan(a[j]) && std::isnan(b[j])) || std::abs(a[j] - b[j]) <= tolerance;
        if (!same) {
          ADD_FAILURE() << report(step.name, fmt::format("output {} ({}) at {}: {} after the row, {} before the pipeline",
                                                         i, orig_outputs.at(i), j, a[j], b[j]));
          failed = true;
          break;
        }
      }
    }
    if (!failed && !had_failure && ::testing::Test::HasFailure()) {
      ADD_FAILURE() << report(step.name, "an evaluation check failed (see above)");
      failed = true;
    }
  }

 private:
  std::vector<NdArray> outputs() const {
    const auto values = pass_values::evaluate(*this, feeds_, orig_outputs);
    std::vector<NdArray> out;
    for (const auto& name : orig_outputs) out.push_back(values.at(name));
    return out;
  }
  std::string report(const std::string& row, const std::string& what) const {
    return fmt::format("seed {} ({}), row {}: {}\ngraph as read:\n{}graph after the row:\n{}", seed_, aim_, row, what,
                       before_, show_graph(*this));
  }

  std::map<std::string, NdArray> feeds_;
  std::uint64_t seed_;
  std::string aim_;
  Tally& tally_;
  std::vector<NdArray> want_;
  std::string before_;
  bool bias_on_grid_ = true;
  bool rounded_ = false;
  std::vector<double> read_steps_;
};

// Runs the graphs of seeds first .. first + rounds - 1 under `options`; stops at the first
// mismatch.
Tally run_rounds(const PipelineOptions& options, const std::vector<Aim>& list, std::uint64_t rounds) {
  const std::uint64_t first = testsupport::env_number("KQ_DIFF_SEED", 1);
  Tally tally;
  for (std::uint64_t seed = first; seed < first + rounds; ++seed) {
    Case c;
    try {
      c = make_case(seed, list);
    } catch (const std::exception& e) {
      // The generator made operands that do not fit together (its own fault, not a row's).
      ++tally.invalid;
      if (tally.invalid <= 3) std::cout << "  seed " << seed << ": no graph: " << e.what() << "\n";
      continue;
    }
    c.options = options;
    std::unique_ptr<CheckingDriver> d;
    try {
      d = std::make_unique<CheckingDriver>(c, seed, tally);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "seed " << seed << " (" << c.aim << "): the graph as read cannot be evaluated: " << e.what();
      return tally;
    }
    try {
      d->optimize();
    } catch (const std::exception& e) {
      // A refusal README.md lists (a clear error, no file) is counted for the log; any other
      // error breaks a valid graph.
      const std::string listed = testsupport::listed_refusal(e, {});
      if (listed.empty()) {
        ADD_FAILURE() << testsupport::refusal_failure(e, seed, c.aim + ", the pipeline") << "\ngraph as read:\n"
                      << d->graph_as_read();
        return tally;
      }
      ++tally.refused[listed];
    }
    if (d->failed || ::testing::Test::HasFailure()) {
      ADD_FAILURE() << "stopped at seed " << seed << "; rerun it with KQ_DIFF_SEED=" << seed << " KQ_DIFF_ROUNDS=1";
      return tally;
    }
  }
  return tally;
}

void print_tally(const Tally& t) {
  for (const auto& [row, n] : t.fired) std::cout << "  fired " << n << "x: " << row << "\n";
  for (const auto& [why, n] : t.refused) std::cout << "  refused " << n << "x: " << why << "\n";
  if (t.invalid > 0) std::cout << "  " << t.invalid << " seeds made no valid graph\n";
}

// Rows that must fire within the default budget (a short run with KQ_DIFF_ROUNDS below it
// checks nothing of the kind).
void expect_fired(const Tally& t, const std::vector<std::string>& rows) {
  if (testsupport::env_number("KQ_DIFF_ROUNDS", kDefaultRounds) < kDefaultRounds) return;
  for (const auto& row : rows) EXPECT_GT(t.fired.count(row) ? t.fired.at(row) : 0, 0) << row << " never fired";
}

TEST(DifferentialPasses, DefaultOptions) {
  const Tally t = run_rounds({}, aims(), testsupport::env_number("KQ_DIFF_ROUNDS", kDefaultRounds));
  print_tally(t);
  if (::testing::Test::HasFailure()) return;
  // Every row that runs under the default options, except: conv_padding_slice_optimization
  // (skipped by default), the rows with a condition (OptionRows), scale_zero_to_list (the
  // graphs here write their grids as arrays already) and transpose_conv_rotation_optimization
  // (the test evaluator has no transposed convolution).
  expect_fired(t, {"const_unary_binary_optimization", "shared_filter_split_optimization",
                   "shared_bias_split_optimization", "conv_add_zero_bias", "prelu_to_relu_optimization",
                   "relu6_optimization", "rsqrt_eps_optimization", "matmul_batchnorm_folding_optimization",
                   "conv_mul_fold_optimization", "conv_add_bias_optimization",
                   "conv_batchnorm_folding_optimization", "conv_activation_folding_optimization",
                   "batchnorm_removal_optimization", "matmul_add_optimization", "matmul_add_zero_bias",
                   "linear_to_dense_optimization",
                   "matmul_activation_folding_optimization", "pow_to_mult_optimization",
                   "mean_reduce_to_avg_pool_optimization", "concat_to_resize_optimization_form1",
                   "concat_to_resize_optimization_form2", "replace_transpose_reshape_optimization",
                   "remove_additional_reshape_optimization", "quantize_pool", "fold_padding_optimization",
                   "concat_n_split_optimization", "sigmoid_expansion_optimization",
                   "quantize_dequant_ops_optimization", "clean_zero_point"});
}

}  // namespace
}  // namespace kestrova_qnf

namespace kestrova_qnf {
namespace {

// The rows that run only under an option, each set with the graphs its rows look for. Not
// run here: transpose_conv_rotation_optimization and adjust_transpose_conv_filter_datatype
// (the test evaluator has no transposed convolution).
TEST(DifferentialPasses, OptionRows) {
  struct OptionSet {
    const char* what;
    PipelineOptions options;
    std::vector<Aim> aims;
    std::vector<std::string> rows;
  };
  const std::vector<Aim> quantised{{"quantised conv", quantised_conv}};
  const std::vector<Aim> convs{{"conv chain", conv_chain}, {"quantised conv", quantised_conv}};
  PipelineOptions channel, tensor, uint8_act, boundary_u8, boundary_f32, panels, mul4;
  channel.quant_channel = true;
  tensor.quant_tensor = true;
  uint8_act.activation_datatype = "uint8";
  boundary_u8.input_type = "uint8";
  boundary_u8.output_type = "uint8";
  boundary_f32.input_type = "float32";
  boundary_f32.output_type = "float32";
  panels.panel_shuffle = Value("armv8");
  mul4.skip_optimizations = TextList{};
  const std::vector<OptionSet> sets = {
      {"quant_channel", channel, quantised, {"to_channel_quant"}},
      {"quant_tensor", tensor, quantised, {"to_tensor_quant"}},
      {"activation_datatype uint8", uint8_act, quantised, {"force_activations_to_uint8"}},
      {"input and output uint8", boundary_u8, quantised, {"adjust_input_type", "adjust_output_type"}},
      {"input and output float32", boundary_f32, quantised, {"adjust_input_type", "adjust_output_type"}},
      {"panel_shuffle armv8", panels, convs, {"panel_shuffle_optimization"}},
      {"conv_mul4 not skipped", mul4, convs, {"conv_padding_slice_optimization"}},
  };
  const std::uint64_t rounds = std::max<std::uint64_t>(1, testsupport::env_number("KQ_DIFF_ROUNDS", kDefaultRounds) / 4);
  for (const auto& set : sets) {
    SCOPED_TRACE(set.what);
    std::cout << set.what << ":\n";
    const Tally t = run_rounds(set.options, set.aims, rounds);
    print_tally(t);
    if (::testing::Test::HasFailure()) return;
    expect_fired(t, set.rows);
  }
}

}  // namespace
}  // namespace kestrova_qnf
