// The NNEF reader's layout post-pass (convert_operations) checked against the graph it
// replaces, by the numbers: seeded random small models (4-D externals read as "nchw" or as
// they are; plain, depthwise and biased convs, pools and pads; element-wise operations whose
// lower-rank operands NNEF aligns from the left, prelu; one-operand element-wise operations,
// reductions, softmax, concat, slice, reshapes that keep or change the shape, transposes
// (also the one between NCHW and NHWC spelled out), linear and matmul; tensors read by
// several consumers or also model outputs, variables read by several consumers in different
// forms, variables of two axes above 1 read by a laid-out operation and by a reshape) go
// through the importers; the model outputs are evaluated on the graph as the
// importers leave it and again after the post-pass (outputs the reader says it holds in NHWC
// order transposed back). They must agree. A mismatch names the seed and shows the model
// and both graphs.
//
// Budget: KQ_DIFF_ROUNDS models (a fixed default in CI), seeds from KQ_DIFF_SEED on; both are
// printed.
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/nnef_reader/nnef_test_support.hpp"
#include "testsupport/differential_check.hpp"
#include "testsupport/graph_values.hpp"
#include "testsupport/seeded_values.hpp"

namespace kestrova_qnf::nnef_test {
namespace {

using testsupport::GraphValues;
using testsupport::SeededValues;


std::string list(const IntList& l) { return fmt::format("[{}]", fmt::join(l, ", ")); }

struct Tensor {
  std::string name;
  IntList shape;  // the model's shape
};

struct Generator {
  explicit Generator(std::uint64_t seed) : r(seed) {}
  SeededValues r;
  std::ostringstream body;
  Variables variables;
  std::vector<std::pair<std::string, IntList>> inputs;
  std::vector<std::string> outputs;
  std::vector<Tensor> fours;     // 4-D tensors computed so far, operands for later ones
  std::vector<Tensor> channels;  // [1, C] variables, read again by later operations
  int serial = 0;

  std::string fresh(const std::string& stem) { return stem + std::to_string(serial++); }
  bool chance(int percent) { return r.integer(0, 99) < percent; }
  std::int64_t pick(std::int64_t lo, std::int64_t hi) { return r.integer(lo, hi); }

  Tensor variable(const IntList& shape) {
    const std::string name = fresh("v");
    body << "  " << name << " = variable<scalar>(shape = " << list(shape) << ", label = '" << name << "');\n";
    variables.emplace_back(name, r.array(Shape(shape.begin(), shape.end()), -1, 1));
    return {name, shape};
  }
  Tensor external(const IntList& shape) {
    const std::string name = fresh("in");
    body << "  " << name << " = external<scalar>(shape = " << list(shape) << ");\n";
    inputs.emplace_back(name, shape);
    return {name, shape};
  }
  Tensor op(const IntList& shape, const std::string& call) {
    const std::string name = fresh("t");
    body << "  " << name << " = " << call << ";\n";
    const Tensor t{name, shape};
    if (shape.size() == 4) fours.push_back(t);
    return t;
  }
  void output(const Tensor& t) {
    if (std::find(outputs.begin(), outputs.end(), t.name) == outputs.end()) outputs.push_back(t.name);
  }
  void maybe_output(const Tensor& t) {
    if (chance(20)) output(t);
  }
  // A [1, C] variable, sometimes one that an earlier operation read too.
  Tensor channel_vector(std::int64_t c) {
    for (const Tensor& v : channels) {
      if (v.shape[1] == c && chance(50)) return v;
    }
    channels.push_back(variable({1, c}));
    return channels.back();
  }
  // Another 4-D tensor of `t`'s shape, when there is one.
  const Tensor* same_shape(const Tensor& t) {
    std::vector<const Tensor*> found;
    for (const Tensor& u : fours) {
      if (u.shape == t.shape) found.push_back(&u);
    }
    return found.empty() ? nullptr : found[static_cast<std::size_t>(pick(0, static_cast<std::int64_t>(found.size()) - 1))];
  }

  Tensor conv(const Tensor& t) {
    const std::int64_t c = t.shape[1], k = chance(50) ? 1 : 3, stride = chance(70) ? 1 : 2;
    const bool depthwise = c > 1 && chance(35);
    const std::int64_t cout = depthwise ? c : pick(1, 4);
    const IntList pads{k == 3 ? pick(0, 1) : 0, k == 3 ? pick(0, 1) : 0, k == 3 ? pick(0, 1) : 0,
                       k == 3 ? pick(0, 1) : 0};
    const std::int64_t h = (t.shape[2] + pads[0] + pads[1] - k) / stride + 1;
    const std::int64_t w = (t.shape[3] + pads[2] + pads[3] - k) / stride + 1;
    if (t.shape[2] + pads[0] + pads[1] < k || t.shape[3] + pads[2] + pads[3] < k) return t;
    const Tensor filter = variable(depthwise ? IntList{c, 1, k, k} : IntList{cout, c, k, k});
    std::string call = "conv(" + t.name + ", " + filter.name;
    if (chance(50)) call += ", " + channel_vector(cout).name;
    call += fmt::format(", padding = [({}, {}), ({}, {})], stride = [{}, {}]", pads[0], pads[1], pads[2], pads[3],
                        stride, stride);
    if (depthwise) call += chance(50) ? ", groups = 0" : fmt::format(", groups = {}", c);
    return op({1, cout, h, w}, call + ")");
  }
  Tensor pool(const Tensor& t) {
    if (t.shape[2] < 2 || t.shape[3] < 2) return t;
    const std::int64_t stride = chance(50) ? 1 : 2;
    return op({1, t.shape[1], (t.shape[2] - 2) / stride + 1, (t.shape[3] - 2) / stride + 1},
              fmt::format("{}({}, size = [1, 1, 2, 2], stride = [1, 1, {}, {}], border = 'ignore', "
                          "padding = [(0, 0), (0, 0), (0, 0), (0, 0)])",
                          chance(50) ? "max_pool" : "avg_pool", t.name, stride, stride));
  }
  Tensor pad(const Tensor& t) {
    const IntList p{pick(0, 2), pick(0, 2), pick(0, 2), pick(0, 2)};
    return op({1, t.shape[1], t.shape[2] + p[0] + p[1], t.shape[3] + p[2] + p[3]},
              fmt::format("pad({}, padding = [(0, 0), (0, 0), ({}, {}), ({}, {})], border = 'constant')", t.name,
                          p[0], p[1], p[2], p[3]));
  }
  // add, sub or mul of `t` and a [1, C] or [1, C, H] variable (aligned from the left), a
  // [1, C, 1, 1] or full-shaped variable, `t` itself, another tensor of its shape or a [1, C] model input.
  Tensor binary(const Tensor& t) {
    static const char* const ops[] = {"add", "sub", "mul"};
    const std::int64_t c = t.shape[1];
    Tensor other = t;
    switch (pick(0, 6)) {
      case 0: other = channel_vector(c); break;
      case 5: other = variable({1, c, t.shape[2]}); break;
      case 1: other = variable({1, c, 1, 1}); break;
      case 2: other = variable(t.shape); break;
      case 3:
        if (const Tensor* u = same_shape(t)) other = *u;
        break;
      case 4: other = external({1, c}); break;
      default: break;
    }
    const bool swap = chance(50);
    return op(t.shape, fmt::format("{}({}, {})", ops[pick(0, 2)], swap ? other.name : t.name,
                                   swap ? t.name : other.name));
  }
  // relu, sigmoid, tanh, or prelu by per-channel slopes ([1, C] or [1, C, 1, 1]).
  Tensor unary(const Tensor& t) {
    static const char* const ops[] = {"relu", "sigmoid", "tanh"};
    if (chance(30)) {
      const Tensor slopes = chance(50) ? channel_vector(t.shape[1]) : variable({1, t.shape[1], 1, 1});
      return op(t.shape, fmt::format("prelu({}, {})", t.name, slopes.name));
    }
    return op(t.shape, fmt::format("{}({})", ops[pick(0, 2)], t.name));
  }
  // A mean over some axes, taken from `t` again.
  Tensor reduce(const Tensor& t) {
    static const std::vector<IntList> choices = {{2, 3}, {1}, {3}, {1, 2, 3}};
    const IntList axes = choices[static_cast<std::size_t>(pick(0, 3))];
    IntList shape = t.shape;
    for (const auto a : axes) shape[static_cast<std::size_t>(a)] = 1;
    const Tensor m = op(shape, fmt::format("mean_reduce({}, axes = {})", t.name, list(axes)));
    maybe_output(m);
    return op(t.shape, fmt::format("sub({}, {})", t.name, m.name));
  }
  Tensor softmax(const Tensor& t) {
    return op(t.shape, fmt::format("softmax({}, axes = [{}])", t.name, pick(1, 3)));
  }
  // `t` joined with itself, another tensor of its shape or a variable.
  Tensor concat(const Tensor& t) {
    const std::int64_t axis = pick(1, 3);
    const Tensor* u = same_shape(t);
    const Tensor other = chance(25) ? variable(t.shape) : u != nullptr ? *u : t;
    IntList shape = t.shape;
    shape[static_cast<std::size_t>(axis)] *= 2;
    return op(shape, fmt::format("concat([{}, {}], axis = {})", chance(50) ? t.name : other.name,
                                 chance(50) ? other.name : t.name, axis));
  }
  Tensor slice(const Tensor& t) {
    const std::int64_t axis = pick(1, 3), extent = t.shape[static_cast<std::size_t>(axis)];
    if (extent < 2) return t;
    const std::int64_t begin = pick(0, extent - 2), end = pick(begin + 1, extent);
    IntList shape = t.shape;
    shape[static_cast<std::size_t>(axis)] = end - begin;
    return op(shape, fmt::format("slice({}, axes = [{}], begin = [{}], end = [{}])", t.name, axis, begin, end));
  }
  // A reshape to the same shape, or to another 4-D shape of the same elements.
  Tensor reshape(const Tensor& t) {
    const std::int64_t c = t.shape[1], h = t.shape[2], w = t.shape[3];
    static const int kForms = 3;
    IntList shape;
    switch (pick(0, kForms - 1)) {
      case 0: shape = t.shape; break;
      case 1: shape = {1, h, c, w}; break;
      default: shape = {1, c * h, w, 1}; break;
    }
    return op(shape, fmt::format("reshape({}, shape = {})", t.name, list(shape)));
  }
  // The NCHW-to-NHWC transpose spelled out (and sometimes back), or another permutation.
  Tensor transpose(const Tensor& t) {
    static const std::vector<IntList> perms = {{0, 2, 3, 1}, {0, 3, 1, 2}, {0, 1, 3, 2}, {0, 3, 2, 1}};
    const IntList perm = perms[static_cast<std::size_t>(pick(0, 3))];
    IntList shape(4);
    for (std::size_t i = 0; i < 4; ++i) shape[i] = t.shape[static_cast<std::size_t>(perm[i])];
    Tensor u = op(shape, fmt::format("transpose({}, axes = {})", t.name, list(perm)));
    if (perm == IntList{0, 2, 3, 1} && chance(50)) {
      maybe_output(u);
      u = op(t.shape, fmt::format("transpose({}, axes = [0, 3, 1, 2])", u.name));
    }
    return u;
  }
  // A variable of `t`'s shape or of [1, C, H] (two axes or more above 1) read both by an
  // element-wise operation with `t` (in `t`'s layout) and by a reshape to [1, n] (in the
  // model's element order), the reshape first or second.
  Tensor shared_variable(const Tensor& t) {
    const Tensor v = chance(70) ? variable(t.shape) : variable({1, t.shape[1], t.shape[2]});
    std::int64_t n = 1;
    for (const auto d : v.shape) n *= d;
    const bool reshape_first = chance(50);
    const auto flat = [&] { output(op({1, n}, fmt::format("reshape({}, shape = [1, {}])", v.name, n))); };
    if (reshape_first) flat();
    static const char* const ops[] = {"add", "sub", "mul"};
    const bool swap = chance(50);
    const Tensor y = op(t.shape, fmt::format("{}({}, {})", ops[pick(0, 2)], swap ? v.name : t.name, swap ? t.name : v.name));
    if (!reshape_first) flat();
    return y;
  }
  // A side branch to two dimensions, a model output: linear or matmul of the flattened
  // tensor, or a per-channel mean plus a [1, C] variable that 4-D operations may read too.
  void flat_branch(const Tensor& t) {
    const std::int64_t n = t.shape[1] * t.shape[2] * t.shape[3];
    const int form = static_cast<int>(pick(0, 2));
    if (form == 2) {
      const std::int64_t c = t.shape[1];
      const Tensor m = op({1, c, 1, 1}, fmt::format("mean_reduce({}, axes = [2, 3])", t.name));
      const Tensor flat = op({1, c}, fmt::format("reshape({}, shape = [1, {}])", m.name, c));
      output(op({1, c}, fmt::format("add({}, {})", flat.name, channel_vector(c).name)));
      return;
    }
    const Tensor flat = op({1, n}, fmt::format("reshape({}, shape = [1, {}])", t.name, n));
    const std::int64_t o = pick(1, 4);
    if (form == 0) {
      const Tensor f = variable({o, n});
      output(op({1, o}, fmt::format("linear({}, {}, {})", flat.name, f.name, channel_vector(o).name)));
    } else {
      const Tensor f = variable({n, o});
      output(op({1, o}, fmt::format("matmul({}, {})", flat.name, f.name)));
    }
  }

  std::string model() {
    Tensor t = external({1, pick(1, 4), pick(2, 5), pick(2, 5)});
    fours.push_back(t);
    const int blocks = static_cast<int>(pick(2, 6));
    for (int i = 0; i < blocks; ++i) {
      switch (pick(0, 13)) {
        case 13: t = shared_variable(t); break;
        case 0: case 1: t = conv(t); break;
        case 2: t = pool(t); break;
        case 3: t = pad(t); break;
        case 4: case 5: t = binary(t); break;
        case 6: t = unary(t); break;
        case 7: t = reduce(t); break;
        case 8: t = softmax(t); break;
        case 9: t = concat(t); break;
        case 10: t = slice(t); break;
        case 11: t = chance(50) ? reshape(t) : transpose(t); break;
        default: flat_branch(t); break;
      }
      maybe_output(t);
    }
    if (chance(30)) flat_branch(t);
    output(t);
    std::string names;
    for (const auto& [name, shape] : inputs) names += (names.empty() ? "" : ", ") + name;
    std::string outs;
    for (const auto& name : outputs) outs += (outs.empty() ? "" : ", ") + name;
    return graph_text(names, outs, body.str());
  }
};

std::string graph_dump(const Graph& g) {
  std::ostringstream out;
  for (const auto& name : g.topological_sort()) {
    Record r = g.node(name);
    r.erase("np_tensor");
    out << "  " << name << ": " << r.repr() << "\n";
  }
  return out.str();
}

// The model outputs in the model's layout. `after`: the graph after the post-pass (its NHWC
// tensors fed and read back in NCHW order); else the graph the importers leave.
std::vector<NdArray> output_values(const NNEFImporter& reader, const std::map<std::string, NdArray>& inputs,
                                   bool after) {
  static const IntList kToNhwc{0, 2, 3, 1}, kToNchw{0, 3, 1, 2};
  GraphValues eval(reader.nxgraph);
  GraphValues::Reading reading;
  if (!after) {
    reading.filters = GraphValues::Reading::Filters::onnx;  // [out, in / groups, kh, kw]
    reading.nnef_windows = true;
    reading.nnef_broadcast = true;
  }
  eval.read_as(reading);
  for (const auto& [name, value] : inputs) {
    eval.feed(name, after && reader.nhwc_tensors.count(name) ? transpose(value, kToNhwc) : value);
  }
  std::vector<NdArray> out;
  for (const auto& name : reader.graph.outputs) {
    NdArray v = astype(eval.value(name), dtypes::float64);
    out.push_back(after && reader.nhwc_tensors.count(name) ? transpose(v, kToNchw) : v);
  }
  return out;
}


TEST(DifferentialNNEFCleanups, TheLayoutPassKeepsTheModelOutputs) {
  const std::uint64_t rounds = testsupport::env_number("KQ_DIFF_ROUNDS", 1000);
  const std::uint64_t first = testsupport::env_number("KQ_DIFF_SEED", 1);
  std::cout << "DifferentialNNEFCleanups: seeds " << first << " to " << first + rounds - 1
            << " (KQ_DIFF_SEED, KQ_DIFF_ROUNDS)" << std::endl;
  int checked = 0, refused = 0;
  for (std::uint64_t seed = first; seed < first + rounds; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    Generator gen(seed);
    const std::string text = gen.model();
    const std::string format = gen.chance(70) ? "nchw" : "nhwc";
    std::map<std::string, NdArray> inputs;
    SeededValues values(seed * 7919 + 1);
    for (const auto& [name, shape] : gen.inputs) inputs[name] = values.array(Shape(shape.begin(), shape.end()), -2, 2);

    const ModelFolder folder(text, gen.variables);
    ConsoleCapture quiet;
    NNEFImporter reader(folder.path, format);
    try {
      reader.import_operations();
    } catch (const ValueError& e) {
      ADD_FAILURE() << "seed " << seed << ": the importers refuse the model: " << e.what() << "\n" << text;
      continue;
    }
    const std::string before_text = graph_dump(reader.nxgraph);
    std::vector<NdArray> before;
    try {
      before = output_values(reader, inputs, false);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "seed " << seed << ": the imported graph does not evaluate: " << e.what() << "\nthe model ("
                    << format << "):\n" << text << "the graph:\n" << before_text;
      continue;
    }
    try {
      reader.convert_operations();
    } catch (const std::exception& e) {
      if (!testsupport::is_listed_refusal(e, {"NNEF"})) {
        ADD_FAILURE() << testsupport::refusal_failure(e, seed, "the layout pass") << "\nthe model (" << format << "):\n"
                      << text;
      }
      ++refused;
      continue;
    }
    ++checked;
    std::string diff;
    try {
      diff = testsupport::output_difference(before, output_values(reader, inputs, true), reader.graph.outputs);
    } catch (const std::exception& e) {
      diff = std::string("the graph does not evaluate: ") + e.what();
    }
    if (!diff.empty()) {
      ADD_FAILURE() << "seed " << seed << " (KQ_DIFF_SEED=" << seed << " KQ_DIFF_ROUNDS=1): " << diff
                    << "\nthe model (" << format << "):\n"
                    << text << "before the post-pass:\n"
                    << before_text << "after it:\n"
                    << graph_dump(reader.nxgraph);
    }
  }
  std::cout << "DifferentialNNEFCleanups: " << checked << " models checked, " << refused << " refused by the pass"
            << std::endl;
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace kestrova_qnf::nnef_test
