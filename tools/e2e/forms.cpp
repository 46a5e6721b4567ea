// The formats the end-to-end check writes its networks in.
#include "tools/e2e/forms.hpp"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <limits>
#include <optional>
#include <type_traits>
#include <stdexcept>

#include "testsupport/nnef_model_builder.hpp"
#include "testsupport/onnx_model_builder.hpp"
#include "testsupport/seeded_values.hpp"
#include "tools/e2e/form_support.hpp"
#include "tools/e2e/option_draws.hpp"

namespace kestrova_qnf::e2e {

namespace fs = std::filesystem;
using testsupport::attribute;
using testsupport::Dim;
using testsupport::ONNXModelBuilder;
using TP = onnx::TensorProto;

namespace {

int onnx_type(ElemType type) {
  switch (type) {
    case ElemType::float32: return TP::FLOAT;
    case ElemType::int8: return TP::INT8;
    case ElemType::uint8: return TP::UINT8;
    case ElemType::int32: return TP::INT32;
    case ElemType::int64: return TP::INT64;
    case ElemType::float64: return TP::DOUBLE;
  }
  return TP::UNDEFINED;
}

template <class T>
std::vector<T> cast_values(const std::vector<double>& values) {
  std::vector<T> out;
  out.reserve(values.size());
  for (const double v : values) {
    // "To the end of the axis" is the largest value (a double holds it only rounded up).
    if constexpr (std::is_same_v<T, std::int64_t>) {
      if (v >= 9.2e18) {
        out.push_back(std::numeric_limits<std::int64_t>::max());
        continue;
      }
    }
    out.push_back(static_cast<T>(v));
  }
  return out;
}

TP constant_proto(const Tensor& t) {
  switch (t.type) {
    case ElemType::float32: return testsupport::tensor<float>(t.name, t.shape, cast_values<float>(t.values));
    case ElemType::int8: return testsupport::tensor<std::int8_t>(t.name, t.shape, cast_values<std::int8_t>(t.values));
    case ElemType::uint8: return testsupport::tensor<std::uint8_t>(t.name, t.shape, cast_values<std::uint8_t>(t.values));
    case ElemType::int32: return testsupport::tensor<std::int32_t>(t.name, t.shape, cast_values<std::int32_t>(t.values));
    case ElemType::int64: return testsupport::tensor<std::int64_t>(t.name, t.shape, cast_values<std::int64_t>(t.values));
    case ElemType::float64: return testsupport::tensor<double>(t.name, t.shape, t.values);
  }
  throw std::logic_error("constant of no type");
}

onnx::AttributeProto onnx_attribute(const std::string& key, const Attribute& a) {
  switch (a.kind) {
    case Attribute::Kind::integer: return attribute(key, a.ints.at(0));
    case Attribute::Kind::integers: return attribute(key, a.ints);
    case Attribute::Kind::real: return attribute(key, a.reals.at(0));
    case Attribute::Kind::reals: return attribute(key, a.reals);
    case Attribute::Kind::text: return attribute(key, a.text);
  }
  throw std::logic_error("attribute of no kind");
}

// Whether `name` is the operand a node of the network holds for its tensor attribute (a
// Constant's value, a ConstantOfShape's fill), which the ONNX form writes as that attribute.
bool tensor_attribute_operand(const Node& n, const std::string& name) {
  return (n.op == "Constant" && n.inputs.at(0) == name) || (n.op == "ConstantOfShape" && n.inputs.at(1) == name);
}

class OnnxForm final : public ModelForm {
 public:
  std::string name() const override { return "onnx"; }
  std::string refusal_heading() const override { return "ONNX:"; }
  bool holds_five_dimensions_as_four() const override { return true; }
  std::string cannot_express(const Network&) const override { return ""; }
  WrittenModel write(const Network& net, const fs::path& dir) const override {
    const fs::path path = dir / "model.onnx";
    std::ofstream out(path, std::ios::binary);
    const std::string bytes = onnx_model_bytes(net);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
    WrittenModel written;
    written.path = path;
    return written;
  }
};


// ---- NNEF: float networks, NCHW as NNEF defines it (a Pow by -0.5 as rsqrt; a constant of
// rank 0 that an operation reads as a variable of shape []; a reduction over no axes as a sum,
// mean, max or min reduce over axes [], each the input itself; an int64 constant that is an
// output as a constant or variable of integers; now and then a logical constant or variable
// written around the network as one more output, which must be refused naming it) ----

std::string ints_text(const std::vector<std::int64_t>& v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

std::string real_text(double v) {
  std::string t = fmt::format("{}", static_cast<float>(v));
  if (t.find_first_of(".en") == std::string::npos) t += ".0";
  return t;
}

class NnefForm final : public ModelForm {
 public:
  std::string name() const override { return "nnef"; }
  std::string refusal_heading() const override { return "NNEF:"; }

  std::string cannot_express(const Network& net) const override {
    if (std::string why = node_of_another_domain(net); !why.empty()) return why;
    // (NNEF's externals and the variables the form writes hold scalars: float values; but an
    // int64 constant that is an output, a constant or variable of integers.)
    for (const auto& names : {net.inputs, net.outputs}) {
      for (const auto& i : names) {
        const Tensor& t = net.tensor(i);
        const bool integer_constant = t.constant && t.type == ElemType::int64 && net.readers(i).empty();
        if (t.type != ElemType::float32 && t.type != ElemType::int32 && !integer_constant) {
          return "'" + i + "': a model input or output of " + elem_type_name(t.type);
        }
      }
    }
    for (const Node& n : net.nodes) {
      if (const std::string why = why_not(net, n); !why.empty()) return n.op + " '" + n.name + "': " + why;
    }
    return "";
  }

  WrittenModel write(const Network& net, const fs::path& dir) const override {
    Writer w{net, {}, {}, testsupport::SeededValues(net.seed ^ 0x4E4EEFull), {}};
    std::vector<std::string> inputs;
    for (const auto& i : net.inputs) {
      inputs.push_back(i);
      w.line(fmt::format("{} = external<scalar>(shape = {})", i, ints_text(net.tensor(i).shape)));
    }
    for (const auto& o : net.outputs) w.declare_output(o);
    for (const Node& n : net.nodes) {
      w.rng = node_draws(net, n.name, 0x4E4EEFull);
      w.scope = n.name;
      w.node(n);
    }
    const auto graph_text = [&](const std::vector<std::string>& outputs, const std::string& body) {
      return fmt::format("version 1.0;\n\ngraph random_{}( {} ) -> ( {} )\n{{\n{}}}\n", net.seed,
                         fmt::join(inputs, ", "), fmt::join(outputs, ", "), body);
    };
    const fs::path folder = dir / "model.nnef";
    WrittenModel written;
    written.path = folder;
    // Now and then (on a stream of its own) a logical constant or variable written around the
    // network as one more output: QNF has no element type for it, so the model must be refused
    // naming it (the model without it beside, for a refusal that names something else).
    // (Not where --output-names names the network's outputs: one more would go unnamed.)
    testsupport::SeededValues more(net.seed ^ 0x10C1CA1ull);
    if (more.uniform(0, 1) < 0.08f && !option_value(net.options, "--output-names")) {
      const std::string body = w.body;
      const auto variables = w.variables;
      const std::string name = "logical_out";
      const std::int64_t k = more.integer(0, 3);
      const Dims shape = k == 0 ? Dims{} : Dims{k};
      std::vector<double> values;
      for (std::int64_t i = 0; i < std::max<std::int64_t>(k, 1); ++i) values.push_back(more.uniform(0, 1) < 0.5f ? 1 : 0);
      if (more.uniform(0, 1) < 0.5f) {
        std::vector<std::string> words;
        for (const double v : values) words.push_back(v != 0 ? "true" : "false");
        w.line(fmt::format("{} = constant<logical>(shape = {}, value = [{}])", name, ints_text(shape), fmt::join(words, ", ")));
      } else {
        w.line(fmt::format("{} = variable<logical>(shape = {}, label = '{}')", name, ints_text(shape), name));
        w.variables.emplace_back(name, NdArray::from_doubles(dtypes::bool_, values, Shape(shape.begin(), shape.end())));
      }
      std::vector<std::string> outputs = net.outputs;
      outputs.insert(outputs.begin() + more.integer(0, static_cast<std::int64_t>(outputs.size())), name);
      testsupport::write_nnef_folder(folder.string(), graph_text(outputs, w.body), w.variables);
      written.without_extra_outputs = dir / "without" / "model.nnef";
      testsupport::write_nnef_folder(written.without_extra_outputs.string(), graph_text(net.outputs, body), variables);
      written.must_refuse = "the logical tensor '" + name + "', which a QNF file cannot hold";
      written.must_name_tensor = name;
      return written;
    }
    testsupport::write_nnef_folder(folder.string(), graph_text(net.outputs, w.body), w.variables);
    return written;
  }

 private:
  static std::string why_not(const Network& net, const Node& n) {
    static const std::set<std::string> direct{"Conv", "MaxPool", "AveragePool", "GlobalAveragePool", "GlobalMaxPool",
                                              "BatchNormalization", "Pad", "Relu", "Sigmoid", "Tanh", "Exp", "Log",
                                              "LeakyRelu", "Clip", "Add", "Sub", "Mul", "Div", "Pow", "Softmax",
                                              "ReduceMean", "ReduceMax", "ReduceMin", "ReduceSum", "Gemm", "MatMul", "Reshape", "Flatten", "Transpose",
                                              "Squeeze", "Unsqueeze", "Concat", "Slice", "Split",
                                              "Identity", "Expand", "Gather", "PRelu"};
    if (!direct.count(n.op)) return "no NNEF operation of this kind here";
    if (n.attribute("ceil_mode") && n.attribute("ceil_mode")->ints[0] != 0) return "NNEF pooling has no ceil_mode";
    for (const auto& i : n.inputs) {
      if (!i.empty() && net.tensor(i).type != ElemType::float32 && net.tensor(i).type != ElemType::int64) {
        return net.tensor(i).type == ElemType::float64 ? "an operand of float64" : "an operand of integers (quantised data or int32)";
      }
    }
    if (n.op == "MatMul") {
      if (net.tensor(n.inputs[0]).shape.size() != 2) return "a matmul of other than two dimensions";
    }
    if (n.op == "Add" || n.op == "Sub" || n.op == "Mul" || n.op == "Div" || n.op == "Pow") {
      const Tensor& a = net.tensor(n.inputs[0]);
      const Tensor& b = net.tensor(n.inputs[1]);
      // NNEF aligns operands at their first dimension: computed operands of one rank only.
      if (!a.constant && !b.constant && a.shape.size() != b.shape.size()) return "computed operands of two ranks";
    }
    if (n.op == "Clip") {
      if (net.tensor(n.inputs[1]).values != std::vector<double>{0.0} ||
          net.tensor(n.inputs[2]).values != std::vector<double>{6.0}) {
        return "a clamp to other bounds than 0 and 6";
      }
    }
    if (n.op == "BatchNormalization") {
      const auto rank = net.tensor(n.inputs[0]).shape.size();
      // The README's NNEF limits: batch_normalization of 2-D and 4-D inputs only.
      if (rank != 2 && rank != 4) return "batch_normalization of a tensor other than 2-D or 4-D does not convert";
    }
    return "";
  }

  struct Writer {
    const Network& net;
    std::string body;
    std::vector<std::pair<std::string, NdArray>> variables;
    testsupport::SeededValues rng{net.seed ^ 0x4E4EEFull};
    // The constants that are model outputs, declared under their own names, with their shapes.
    std::map<std::string, std::vector<std::int64_t>> declared;
    // The node being written, and per name and node the names made (made_name).
    std::string scope = {};
    std::map<std::string, int> made = {};

    void line(const std::string& text) { body += "    " + text + ";\n"; }
    // A name made from `base` (a constant's name and a letter) for the node being written: the
    // same whatever the order of the nodes.
    std::string made_name(const std::string& base) {
      return fmt::format("{}_{}_{}", base, scope, made[base + "/" + scope]++);
    }

    // A constant the network delivers as a model output: a variable, or now and then a
    // constant holding its values, of its own name and shape. Operands of that shape read it.
    void declare_output(const std::string& name) {
      const Tensor& t = net.tensor(name);
      if (!t.constant || !declared.emplace(name, t.shape).second) return;
      if (t.type == ElemType::int64) {
        // Integers: a constant's literals, or a variable of int64 values.
        if (rng.uniform(0, 1) < 0.5f) {
          std::vector<std::string> values;
          for (const double v : t.values) values.push_back(fmt::format("{}", static_cast<std::int64_t>(v)));
          return line(fmt::format("{} = constant<integer>(shape = {}, value = [{}])", name, ints_text(t.shape),
                                  fmt::join(values, ", ")));
        }
        line(fmt::format("{} = variable<integer>(shape = {}, label = '{}')", name, ints_text(t.shape), name));
        const std::vector<std::int64_t> values(t.values.begin(), t.values.end());
        variables.emplace_back(name, NdArray::from_vector(values, Shape(t.shape.begin(), t.shape.end())));
        return;
      }
      if (rng.uniform(0, 1) < 0.3f) {
        std::vector<std::string> values;
        for (const double v : t.values) values.push_back(real_text(v));
        return line(fmt::format("{} = constant<scalar>(shape = {}, value = [{}])", name, ints_text(t.shape),
                                fmt::join(values, ", ")));
      }
      line(fmt::format("{} = variable<scalar>(shape = {}, label = '{}')", name, ints_text(t.shape), name));
      variables.emplace_back(name, NdArray::from_doubles(dtypes::float32, t.values, t.shape));
    }

    // A constant as a variable of `dims` (its values in order), or a literal when it holds one value.
    std::string operand(const std::string& name, std::vector<std::int64_t> dims, bool literal_ok = true) {
      const Tensor& t = net.tensor(name);
      if (!t.constant) return name;
      if (const auto d = declared.find(name); d != declared.end() && d->second == dims) return name;
      if (literal_ok && t.values.size() == 1) return real_text(t.values[0]);
      const std::string id = made_name(name + "_v");
      std::vector<double> values = t.values;
      line(fmt::format("{} = variable<scalar>(shape = {}, label = '{}')", id, ints_text(dims), id));
      variables.emplace_back(id, NdArray::from_doubles(dtypes::float32, values, dims));
      return id;
    }
    std::string variable_of(const std::string& id_hint, const std::vector<double>& values,
                            const std::vector<std::int64_t>& dims) {
      const std::string id = made_name(id_hint + "_v");
      line(fmt::format("{} = variable<scalar>(shape = {}, label = '{}')", id, ints_text(dims), id));
      variables.emplace_back(id, NdArray::from_doubles(dtypes::float32, values, dims));
      return id;
    }
    std::vector<std::int64_t> ints_of(const std::string& name) const { return int64_values(net.tensor(name)); }
    // A conv filter: a variable, or now and then computed from one as models compute them
    // (scaled, reshaped from another shape, transposed from another layout, or both of the
    // last), holding the same values.
    std::string conv_filter(const std::string& name) {
      const Tensor& w = net.tensor(name);
      if (!w.constant || rng.uniform(0, 1) >= 0.6f) return operand(name, w.shape, false);
      const auto kind = rng.integer(0, 3);
      std::vector<double> values = w.values;
      const bool scaled = kind == 0 || kind == 3;
      if (scaled) {
        for (auto& v : values) v *= 2;  // exact: the conv reads it times 0.5
      }
      std::string f;
      if (kind == 1) {
        const Dims flat{w.shape[0], element_count(w.shape) / w.shape[0]};
        const std::string v = variable_of(name, values, flat);
        f = made_name(name + "_f");
        line(fmt::format("{} = reshape({}, shape = {})", f, v, ints_text(w.shape)));
      } else if (kind >= 2) {
        // Stored [kh, kw, I, O], turned to [O, I, kh, kw].
        const Dims stored = permuted(w.shape, {2, 3, 1, 0});
        const std::string v = variable_of(name, transposed(values, w.shape, {2, 3, 1, 0}), stored);
        f = made_name(name + "_f");
        line(fmt::format("{} = transpose({}, axes = [3, 2, 0, 1])", f, v));
      } else {
        f = variable_of(name, values, w.shape);
      }
      if (!scaled) return f;
      const std::string scaled_name = made_name(name + "_s");
      line(fmt::format("{} = mul({}, 0.5)", scaled_name, f));
      return scaled_name;
    }

    // A conv's bias of `o` values, [1, O] as NNEF has it: a model output of [1, O] holding
    // the same values where the network has one.
    std::string conv_bias(const std::string& name, std::int64_t o) {
      for (const auto& [id, dims] : declared) {
        if (dims == std::vector<std::int64_t>{1, o} && net.tensor(id).values == net.tensor(name).values) return id;
      }
      return operand(name, {1, o}, false);
    }

    // The constant operand of an element-wise node at the other operand's rank (leading 1s).
    // A literal (a scalar to NNEF) only where the other operand has that rank: a one-value
    // constant that gives the result its rank ([1] beside a tensor of rank 0) is a variable.
    std::string elementwise_operand(const std::string& name, std::size_t rank, const std::string& other) {
      return operand(name, padded_shape(name, rank), net.tensor(other).shape.size() == rank);
    }
    std::vector<std::int64_t> padded_shape(const std::string& name, std::size_t rank) const {
      std::vector<std::int64_t> dims = net.tensor(name).shape;
      while (dims.size() < rank) dims.insert(dims.begin(), 1);
      return dims;
    }

    // x to the power -0.5 (one exponent, x's shape kept) as rsqrt; nothing for other powers.
    std::optional<std::string> reciprocal_square_root(const Node& n) {
      if (n.op != "Pow") return std::nullopt;
      const Tensor& e = net.tensor(n.inputs[1]);
      const Tensor& x = net.tensor(n.inputs[0]);
      if (!e.constant || e.values != std::vector<double>{-0.5} || net.tensor(n.outputs[0]).shape != x.shape) {
        return std::nullopt;
      }
      return fmt::format("{} = rsqrt({})", n.outputs[0], operand(n.inputs[0], x.shape, false));
    }

    void node(const Node& n) {
      const std::string& out = n.outputs.front();
      const auto& x = n.inputs.front();
      const Tensor& in = net.tensor(x);
      const auto rank = in.shape.size();
      const auto pairs = [](const std::vector<std::int64_t>& begin, const std::vector<std::int64_t>& end) {
        std::vector<std::string> items;
        for (std::size_t i = 0; i < begin.size(); ++i) items.push_back(fmt::format("({}, {})", begin[i], end[i]));
        return fmt::format("[{}]", fmt::join(items, ", "));
      };
      const auto attr_ints = [&](const char* key, std::vector<std::int64_t> fallback) {
        const Attribute* a = n.attribute(key);
        return a ? a->ints : fallback;
      };
      const std::map<std::string, std::string> unary{{"Relu", "relu"}, {"Sigmoid", "sigmoid"}, {"Tanh", "tanh"},
                                                     {"Exp", "exp"}, {"Log", "log"}};
      const std::map<std::string, std::string> binary{{"Add", "add"}, {"Sub", "sub"}, {"Mul", "mul"},
                                                      {"Div", "div"}, {"Pow", "pow"}};
      // (A constant of rank 0 that an operation reads is a variable of shape [].)
      if (unary.count(n.op)) return line(fmt::format("{} = {}({})", out, unary.at(n.op), operand(x, in.shape, false)));
      if (const auto rsqrt = reciprocal_square_root(n)) return line(*rsqrt);
      if (binary.count(n.op)) {
        const std::size_t r = std::max(net.tensor(n.inputs[0]).shape.size(), net.tensor(n.inputs[1]).shape.size());
        // Of two constants, the first a variable: no operation of two literals.
        const std::string first = net.tensor(n.inputs[1]).constant
                                      ? operand(n.inputs[0], padded_shape(n.inputs[0], r), false)
                                      : elementwise_operand(n.inputs[0], r, n.inputs[1]);
        return line(fmt::format("{} = {}({}, {})", out, binary.at(n.op), first,
                                elementwise_operand(n.inputs[1], r, n.inputs[0])));
      }
      if (n.op == "PRelu") {
        // The slopes at x's rank (leading 1s), as NNEF aligns operands at their first axis; x
        // at the slopes' rank where theirs is higher (they widen the result).
        const std::size_t slope_rank = net.tensor(n.inputs[1]).shape.size();
        if (slope_rank <= rank) {
          return line(fmt::format("{} = prelu({}, {})", out, x, elementwise_operand(n.inputs[1], rank, x)));
        }
        line(fmt::format("{}_operand = reshape({}, shape = {})", out, x, ints_text(padded_shape(x, slope_rank))));
        return line(fmt::format("{} = prelu({}_operand, {})", out, out, operand(n.inputs[1], net.tensor(n.inputs[1]).shape, false)));
      }
      if (n.op == "LeakyRelu") {
        return line(fmt::format("{} = leaky_relu({}, alpha = {})", out, x, real_text(n.attribute("alpha")->reals[0])));
      }
      if (n.op == "Clip") return line(fmt::format("{} = clamp({}, 0.0, 6.0)", out, x));
      if (n.op == "Conv") {
        const auto p = window_pads(n, in, net.tensor(out));
        const auto s = attr_ints("strides", {1, 1});
        const auto d = attr_ints("dilations", {1, 1});
        const Tensor& w = net.tensor(n.inputs[1]);
        // A constant read as the input and the filter (conv(w, w)) is one variable.
        const bool own_filter = n.inputs[0] == n.inputs[1];
        const std::string filter = own_filter ? operand(n.inputs[1], w.shape, false) : conv_filter(n.inputs[1]);
        const std::string input = own_filter ? filter : operand(x, in.shape, false);
        const std::string bias = n.inputs.size() > 2 ? conv_bias(n.inputs[2], w.shape[0]) : std::string("0.0");
        // NNEF's groups 0 is one group per input channel: now and then written so.
        std::int64_t groups = attr_ints("group", {1})[0];
        if (groups == in.shape[1] && rng.uniform(0, 1) < 0.4f) groups = 0;
        return line(fmt::format("{} = conv({}, {}, {}, border = 'constant', padding = {}, stride = {}, "
                                "dilation = {}, groups = {})",
                                out, input, filter, bias, pairs({p[0], p[1]}, {p[2], p[3]}), ints_text(s),
                                ints_text(d), groups));
      }
      if (n.op == "MaxPool" || n.op == "AveragePool") {
        const auto p = window_pads(n, in, net.tensor(out));
        const auto k = n.attribute("kernel_shape")->ints;
        const auto s = attr_ints("strides", {1, 1});
        const bool count_pad = n.op == "AveragePool" && attr_ints("count_include_pad", {0})[0] != 0;
        return line(fmt::format("{} = {}({}, size = [1, 1, {}, {}], border = '{}', padding = {}, "
                                "stride = [1, 1, {}, {}], dilation = [1, 1, 1, 1])",
                                out, n.op == "MaxPool" ? "max_pool" : "avg_pool", x, k[0], k[1],
                                count_pad ? "constant" : "ignore", pairs({0, 0, p[0], p[1]}, {0, 0, p[2], p[3]}),
                                s[0], s[1]));
      }
      if (n.op == "GlobalAveragePool" || n.op == "GlobalMaxPool") {
        return line(fmt::format("{} = {}({}, axes = [2, 3])", out,
                                n.op == "GlobalAveragePool" ? "mean_reduce" : "max_reduce", x));
      }
      if (n.op == "BatchNormalization") {
        const std::int64_t c = in.shape[1];
        return line(fmt::format("{} = batch_normalization({}, {}, {}, {}, {}, epsilon = {})", out, x,
                                operand(n.inputs[3], {1, c}, false), operand(n.inputs[4], {1, c}, false),
                                operand(n.inputs[2], {1, c}, false), operand(n.inputs[1], {1, c}, false),
                                real_text(n.attribute("epsilon")->reals[0])));
      }
      if (n.op == "Pad") {
        const auto pads = ints_of(n.inputs[1]);
        const double value = n.inputs.size() > 2 && !n.inputs[2].empty() ? net.tensor(n.inputs[2]).values[0] : 0.0;
        // (ONNX's edge is NNEF's replicate.)
        const Attribute* mode = n.attribute("mode");
        const std::string border = !mode || mode->text == "constant" ? "constant"
                                   : mode->text == "edge"              ? "replicate"
                                                                       : mode->text;
        return line(fmt::format("{} = pad({}, padding = {}, border = '{}', value = {})", out, x,
                                pairs({pads.begin(), pads.begin() + static_cast<std::ptrdiff_t>(rank)},
                                      {pads.begin() + static_cast<std::ptrdiff_t>(rank), pads.end()}),
                                border, real_text(value)));
      }
      if (n.op == "Softmax") {
        return line(fmt::format("{} = softmax({}, axes = [{}])", out, x,
                                normalised_axis(attr_ints("axis", {-1})[0], rank)));
      }
      if (n.op == "ReduceMean" || n.op == "ReduceMax" || n.op == "ReduceMin" || n.op == "ReduceSum") {
        // NNEF's reductions keep the reduced axes; a squeeze drops them. A mean is now and
        // then the sum divided by the count.
        const std::vector<std::int64_t> axes = mean_axes(n, rank, false);
        const bool keep = attr_ints("keepdims", {1})[0] != 0;
        const std::string kept = keep ? out : out + "_kept";
        std::int64_t count = 1;
        for (const auto a : axes) count *= in.shape[static_cast<std::size_t>(a)];
        if (axes.empty()) {
          // Over no axes: the input itself, whatever the kind of the reduction.
          const std::vector<std::string> any{"sum_reduce", "mean_reduce", "max_reduce", "min_reduce"};
          line(fmt::format("{} = {}({}, axes = [])", kept, any[static_cast<std::size_t>(rng.integer(0, 3))], x));
        } else if (n.op == "ReduceMean" && rng.uniform(0, 1) < 0.4f) {
          line(fmt::format("{}_sum = sum_reduce({}, axes = {})", out, x, ints_text(axes)));
          line(fmt::format("{} = div({}_sum, {})", kept, out, real_text(static_cast<double>(count))));
        } else {
          const std::map<std::string, std::string> kinds{
              {"ReduceMean", "mean_reduce"}, {"ReduceMax", "max_reduce"}, {"ReduceMin", "min_reduce"}, {"ReduceSum", "sum_reduce"}};
          line(fmt::format("{} = {}({}, axes = {})", kept, kinds.at(n.op), x, ints_text(axes)));
        }
        if (!keep) line(fmt::format("{} = squeeze({}, axes = {})", out, kept, ints_text(axes)));
        return;
      }
      if (n.op == "Gemm") {
        const Tensor& b = net.tensor(n.inputs[1]);
        const bool trans_b = attr_ints("transB", {0})[0] != 0;
        const std::int64_t k = in.shape[1], units = trans_b ? b.shape[0] : b.shape[1];
        std::vector<double> filter = b.values;
        if (!trans_b) {
          for (std::int64_t j = 0; j < units; ++j) {
            for (std::int64_t i = 0; i < k; ++i) filter[static_cast<std::size_t>(j * k + i)] = b.values[static_cast<std::size_t>(i * units + j)];
          }
        }
        std::string bias = "0.0";
        if (n.inputs.size() > 2) {
          const Tensor& c = net.tensor(n.inputs[2]);
          bias = c.values.size() == 1 ? real_text(c.values[0]) : variable_of(n.inputs[2], c.values, {1, units});
        }
        return line(fmt::format("{} = linear({}, {}, {})", out, x, variable_of(n.inputs[1], filter, {units, k}), bias));
      }
      if (n.op == "MatMul") {
        const Tensor& b = net.tensor(n.inputs[1]);
        return line(fmt::format("{} = matmul({}, {}, transposeA = false, transposeB = false)", out, x,
                                operand(n.inputs[1], b.shape, false)));
      }
      if (n.op == "Reshape") {
        return line(fmt::format("{} = reshape({}, shape = {})", out, operand(x, in.shape, false),
                                ints_text(ints_of(n.inputs[1]))));
      }
      if (n.op == "Flatten") {
        return line(fmt::format("{} = reshape({}, shape = {})", out, x, ints_text(net.tensor(out).shape)));
      }
      if (n.op == "Transpose") return line(fmt::format("{} = transpose({}, axes = {})", out, x, ints_text(n.attribute("perm")->ints)));
      if (n.op == "Squeeze" || n.op == "Unsqueeze") {
        const std::size_t r = n.op == "Squeeze" ? rank : rank + n.attribute("axes")->ints.size();
        std::vector<std::int64_t> axes;
        for (const auto a : n.attribute("axes")->ints) axes.push_back(normalised_axis(a, r));
        return line(fmt::format("{} = {}({}, axes = {})", out, n.op == "Squeeze" ? "squeeze" : "unsqueeze",
                                operand(x, in.shape, false), ints_text(axes)));
      }
      if (n.op == "Concat") {
        return line(fmt::format("{} = concat([{}], axis = {})", out, fmt::join(n.inputs, ", "),
                                normalised_axis(n.attribute("axis")->ints[0], rank)));
      }
      if (n.op == "Slice") {
        const auto starts = ints_of(n.inputs[1]), ends = ints_of(n.inputs[2]), axes = ints_of(n.inputs[3]);
        std::vector<std::int64_t> begin, end, normalised;
        for (std::size_t i = 0; i < axes.size(); ++i) {
          const std::int64_t a = normalised_axis(axes[i], rank), extent = in.shape[static_cast<std::size_t>(a)];
          normalised.push_back(a);
          begin.push_back(starts[i] < 0 ? starts[i] + extent : starts[i]);
          end.push_back(ends[i] >= extent ? 0 : ends[i]);
        }
        std::string step;
        if (n.inputs.size() > 4) step = fmt::format(", stride = {}", ints_text(ints_of(n.inputs[4])));
        return line(fmt::format("{} = slice({}, axes = {}, begin = {}, end = {}{})", out, x, ints_text(normalised),
                                ints_text(begin), ints_text(end), step));
      }
      if (n.op == "Split") {
        const std::int64_t axis = normalised_axis(n.attribute("axis")->ints[0], rank);
        std::vector<std::int64_t> ratios;
        for (const auto& o : n.outputs) ratios.push_back(net.tensor(o).shape[static_cast<std::size_t>(axis)]);
        return line(fmt::format("[{}] = split({}, axis = {}, ratios = {})", fmt::join(n.outputs, ", "), x, axis,
                                ints_text(ratios)));
      }
      if (n.op == "Identity") {
        return line(fmt::format("{} = reshape({}, shape = {})", out, operand(x, in.shape, false), ints_text(in.shape)));
      }
      if (n.op == "Expand") {
        // The operand at the result's rank (leading 1s), plus zeros of the result's shape.
        const Dims& shape = net.tensor(out).shape;
        std::string operand = x;
        if (rank < shape.size()) {
          Dims padded(shape.size() - rank, 1);
          padded.insert(padded.end(), in.shape.begin(), in.shape.end());
          operand = out + "_operand";
          line(fmt::format("{} = reshape({}, shape = {})", operand, x, ints_text(padded)));
        }
        const std::string zeros =
            variable_of(out + "_zeros", std::vector<double>(static_cast<std::size_t>(element_count(shape)), 0.0), shape);
        return line(fmt::format("{} = add({}, {})", out, operand, zeros));
      }
      if (n.op == "Gather") {
        // One entry of an axis: a slice, squeezed where the axis goes.
        const std::int64_t axis = normalised_axis(n.attribute("axis") ? n.attribute("axis")->ints[0] : 0, rank);
        const Tensor& indices = net.tensor(n.inputs[1]);
        const std::int64_t extent = in.shape[static_cast<std::size_t>(axis)];
        std::int64_t index = static_cast<std::int64_t>(indices.values.at(0));
        if (index < 0) index += extent;
        const std::int64_t end = index + 1 == extent ? 0 : index + 1;
        if (!indices.shape.empty()) {
          return line(fmt::format("{} = slice({}, axes = [{}], begin = [{}], end = [{}])", out, x, axis, index, end));
        }
        line(fmt::format("{}_kept = slice({}, axes = [{}], begin = [{}], end = [{}])", out, x, axis, index, end));
        return line(fmt::format("{} = squeeze({}_kept, axes = [{}])", out, out, axis));
      }
      throw std::logic_error("no NNEF form of " + n.op);
    }
  };
};

}  // namespace

std::string onnx_model_bytes(const Network& net) {
  ONNXModelBuilder b;
  b.model().mutable_opset_import(0)->set_version(net.opset);
  // ONNX Runtime's own operators (QLinearAdd, QLinearMul) in its domain of version 1.
  std::set<std::string> domains;
  for (const Node& n : net.nodes) {
    if (!n.domain.empty()) domains.insert(n.domain);
  }
  for (const auto& domain : domains) {
    auto* opset = b.model().add_opset_import();
    opset->set_domain(domain);
    opset->set_version(1);
  }
  b.graph().set_name("random_" + std::to_string(net.seed));
  for (const auto& name : net.inputs) {
    const Tensor& t = net.tensor(name);
    const auto recorded = net.recorded_shapes.find(name);
    if (recorded == net.recorded_shapes.end()) {
      b.input(name, onnx_type(t.type), std::vector<Dim>(t.shape.begin(), t.shape.end()));
      continue;
    }
    // A shape recorded in part (option_draws.hpp), or none at all.
    std::vector<Dim> dims;
    for (std::size_t i = 0; i < t.shape.size(); ++i) {
      const std::string& d = i < recorded->second.dims.size() ? recorded->second.dims[i] : std::string();
      dims.push_back(d.empty() ? Dim(t.shape[i]) : d == "?" ? Dim::unset() : Dim(d.c_str()));
    }
    auto& input = b.input(name, onnx_type(t.type), dims);
    if (!recorded->second.has_shape) input.mutable_type()->mutable_tensor_type()->clear_shape();
  }
  // The element type and shape of each tensor a cut makes a model input, as exporters record
  // them (value_info); the type alone where the network asks the default shape to close it.
  const std::vector<std::string> with_shape = recorded_cut_inputs(net);
  for (const auto& name : option_names(net.options, "--subgraph-inputs")) {
    if (!net.tensors.count(name)) continue;
    const Tensor& t = net.tensor(name);
    auto* info = b.graph().add_value_info();
    info->set_name(name);
    auto* type = info->mutable_type()->mutable_tensor_type();
    type->set_elem_type(onnx_type(t.type));
    if (std::find(with_shape.begin(), with_shape.end(), name) == with_shape.end()) continue;
    auto* shape = type->mutable_shape();
    for (const auto d : t.shape) shape->add_dim()->set_dim_value(d);
  }
  // (A constant that only Constant and ConstantOfShape nodes read is their attribute alone.)
  const auto attribute_only = [&](const std::string& name) {
    const auto readers = net.readers(name);
    return !readers.empty() && std::all_of(readers.begin(), readers.end(), [&](const Node* r) {
             return tensor_attribute_operand(*r, name);
           }) && std::find(net.outputs.begin(), net.outputs.end(), name) == net.outputs.end();
  };
  for (const auto& [name, t] : net.tensors) {
    if (t.constant && !attribute_only(name)) b.initializer(constant_proto(t));
  }
  // Operands that the operator set moved from attributes to inputs (Squeeze, Unsqueeze,
  // Split and ReduceSum from set 13, the other reductions from set 18) become int64
  // initializers of their own.
  for (const Node& n : net.nodes) {
    std::vector<std::string> inputs = n.inputs;
    std::vector<onnx::AttributeProto> attributes;
    for (const auto& [key, a] : n.attributes) {
      const bool reduction = n.op == "ReduceMean" || n.op == "ReduceMax" || n.op == "ReduceMin";
      const bool as_input =
          (net.opset >= 13 && ((key == "axes" && (n.op == "Squeeze" || n.op == "Unsqueeze" || n.op == "ReduceSum")) ||
                               (key == "split" && n.op == "Split"))) ||
          (net.opset >= 18 && key == "axes" && reduction);
      if (!as_input) {
        attributes.push_back(onnx_attribute(key, a));
        continue;
      }
      const std::string operand = n.name + "_" + key;
      b.initializer(testsupport::tensor<std::int64_t>(operand, {static_cast<std::int64_t>(a.ints.size())}, a.ints));
      inputs.push_back(operand);
    }
    // The operand that the network holds for a tensor attribute: a Constant's value, the value a
    // ConstantOfShape fills with (one element).
    if (n.op == "Constant" || n.op == "ConstantOfShape") {
      const std::string& value = n.op == "Constant" ? inputs.at(0) : inputs.at(1);
      onnx::AttributeProto a;
      a.set_name("value");
      a.set_type(onnx::AttributeProto::TENSOR);
      *a.mutable_t() = constant_proto(net.tensor(value));
      if (n.op == "ConstantOfShape") {
        a.mutable_t()->clear_dims();
        a.mutable_t()->add_dims(1);
      }
      attributes.push_back(a);
      inputs.erase(std::find(inputs.begin(), inputs.end(), value));
    }
    // From set 18 a Split without its parts' extents says how many parts it makes.
    if (net.opset >= 18 && n.op == "Split" && !n.attribute("split") && !n.attribute("num_outputs")) {
      attributes.push_back(attribute("num_outputs", static_cast<std::int64_t>(n.outputs.size())));
    }
    // A PRelu whose slope widens its result reads its input expanded to that shape: ONNX's PRelu
    // broadcasts the slope to the input alone.
    if (n.op == "PRelu" && net.tensor(n.outputs[0]).shape != net.tensor(n.inputs[0]).shape) {
      const Dims& wide = net.tensor(n.outputs[0]).shape;
      const std::string shape = n.name + "_widened_shape", widened = n.name + "_widened";
      b.initializer(testsupport::tensor<std::int64_t>(shape, {static_cast<std::int64_t>(wide.size())}, wide));
      b.node("Expand", {inputs[0], shape}, {widened}, {}).set_name(widened);
      inputs[0] = widened;
    }
    auto& node = b.node(n.op, inputs, n.outputs, attributes, n.domain);
    node.set_name(n.name);
  }
  for (const auto& name : net.outputs) b.output(name, onnx_type(net.tensor(name).type));
  std::string bytes;
  b.model().SerializeToString(&bytes);
  return bytes;
}

const std::vector<std::unique_ptr<ModelForm>>& model_forms() {
  static const std::vector<std::unique_ptr<ModelForm>> all = [] {
    std::vector<std::unique_ptr<ModelForm>> v;
    v.push_back(std::make_unique<OnnxForm>());
    v.push_back(std::make_unique<NnefForm>());
    v.push_back(make_tflite_form());
    v.push_back(make_zidud_form());
    v.push_back(make_qnf_form());
    return v;
  }();
  return all;
}

const ModelForm* model_form(const std::string& name) {
  for (const auto& f : model_forms()) {
    if (f->name() == name) return f.get();
  }
  return nullptr;
}

}  // namespace kestrova_qnf::e2e
