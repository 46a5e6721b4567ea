// Options that change what a conversion is asked for; option_draws.hpp says what is drawn.
#include "tools/e2e/option_draws.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <sstream>

#include "testsupport/seeded_values.hpp"
#include "tools/e2e/form_support.hpp"

namespace kestrova_qnf::e2e {

namespace {

// ---- the options as words ----

bool takes_value(const std::string& flag) {
  return flag != "--quant-channel" && flag != "--quant-tensor" && flag != "--force-quant-tensor";
}

bool has_option(const std::vector<std::string>& options, const std::string& flag) {
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (options[i] == flag) return true;
    if (takes_value(options[i])) ++i;
  }
  return false;
}

void remove_option(std::vector<std::string>& options, const std::string& flag) {
  for (std::size_t i = 0; i < options.size();) {
    const std::size_t words = takes_value(options[i]) && i + 1 < options.size() ? 2 : 1;
    if (options[i] == flag) {
      options.erase(options.begin() + static_cast<std::ptrdiff_t>(i),
                    options.begin() + static_cast<std::ptrdiff_t>(i + words));
    } else {
      i += words;
    }
  }
}

void set_option(std::vector<std::string>& options, const std::string& flag, const std::string& value) {
  remove_option(options, flag);
  options.push_back(flag);
  if (takes_value(flag)) options.push_back(value);
}

void set_names(std::vector<std::string>& options, const std::string& flag, const std::vector<std::string>& names) {
  if (names.empty()) {
    remove_option(options, flag);
  } else {
    set_option(options, flag, fmt::format("{}", fmt::join(names, ",")));
  }
}

bool listed(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// ---- the network ----

const Node* maker(const Network& net, const std::string& name) {
  for (const Node& n : net.nodes) {
    if (listed(n.outputs, name)) return &n;
  }
  return nullptr;
}

// The model inputs a tensor is computed from.
std::set<std::string> sources(const Network& net, const std::string& name) {
  std::set<std::string> out, seen{name};
  std::vector<std::string> work{name};
  while (!work.empty()) {
    const std::string t = work.back();
    work.pop_back();
    if (listed(net.inputs, t)) out.insert(t);
    if (const Node* n = maker(net, t)) {
      for (const auto& i : n->inputs) {
        if (!i.empty() && seen.insert(i).second) work.push_back(i);
      }
    }
  }
  return out;
}

// The tensors `outputs` are computed from (themselves included).
std::set<std::string> needed_by(const Network& net, const std::vector<std::string>& outputs) {
  std::set<std::string> needed(outputs.begin(), outputs.end());
  for (auto it = net.nodes.rbegin(); it != net.nodes.rend(); ++it) {
    if (std::none_of(it->outputs.begin(), it->outputs.end(), [&](const std::string& o) { return needed.count(o); })) {
      continue;
    }
    for (const auto& i : it->inputs) {
      if (!i.empty()) needed.insert(i);
    }
  }
  return needed;
}

// The outputs of the file the request asks for: the cut outputs, else the model's.
std::vector<std::string> requested_outputs(const Network& net) {
  const auto cut = option_names(net.options, "--subgraph-outputs");
  return cut.empty() ? net.outputs : cut;
}

// Operations through which a 4-D input keeps its layout on the way to a window, and the
// windows that read their first operand as N, C, H, W (the README's rule for an input that
// takes the default shape laid out as NCHW).
bool carries_layout(const std::string& op) {
  static const std::set<std::string> ops{"Add",      "Sub",     "Mul",  "Div",       "Pow",       "Exp",
                                         "Log",      "Relu",    "Sigmoid", "Tanh",   "LeakyRelu", "Clip",
                                         "QuantizeLinear", "DequantizeLinear", "Softmax", "ReduceMean",
                                         "Slice",    "Identity", "Concat", "Pad"};
  return ops.count(op) > 0;
}
bool window_op(const std::string& op) {
  static const std::set<std::string> ops{"Conv",          "ConvTranspose", "AveragePool",        "GlobalAveragePool",
                                         "MaxPool",       "GlobalMaxPool", "BatchNormalization", "Resize"};
  return ops.count(op) > 0;
}

bool reaches_window(const Network& net, const std::string& input) {
  if (net.windows_behind_shapes.count(input)) return true;
  std::set<std::string> seen{input};
  std::vector<std::string> work{input};
  while (!work.empty()) {
    const std::string t = work.back();
    work.pop_back();
    for (const Node* r : net.readers(t)) {
      if (window_op(r->op)) {
        if (r->inputs.at(0) == t) return true;
        continue;
      }
      if (!carries_layout(r->op)) continue;
      for (const auto& o : r->outputs) {
        if (seen.insert(o).second) work.push_back(o);
      }
    }
  }
  return false;
}

// Where a converter folds a tensor into the layers around it: a result a QuantizeLinear
// reads, a window or product result a Relu or Clip reads, a Pad a window reads.
bool inside_a_pattern(const Network& net, const std::string& t) {
  const Node* m = maker(net, t);
  for (const Node* r : net.readers(t)) {
    if (r->op == "QuantizeLinear") return true;
    if ((r->op == "Relu" || r->op == "Clip") && m &&
        (m->op == "Conv" || m->op == "Gemm" || m->op == "MatMul" || m->op == "Add" || m->op == "ConvTranspose")) {
      return true;
    }
    if (m && m->op == "Pad" && window_op(r->op)) return true;
  }
  return false;
}

// The --default-shape (N,H,W,C) that gives an open 4-D input the extents `dims` (in the
// network's order: N,C,H,W where it reaches a window), and the one that gives it its shape.
std::string default_shape_text(const Network& cut, const std::string& input, const Dims& dims) {
  const Dims given = reaches_window(cut, input) ? Dims{dims[0], dims[2], dims[3], dims[1]} : dims;
  return fmt::format("{}", fmt::join(given, ","));
}
std::string default_shape_for(const Network& cut, const std::string& input) {
  return default_shape_text(cut, input, cut.tensor(input).shape);
}

// The extents a --default-shape gives an open 4-D input, in the network's order (the
// option's N,H,W,C read back as default_shape_text writes it); nothing for text of other than
// four sizes.
std::optional<Dims> default_shape_dims(const Network& cut, const std::string& input, const std::string& text) {
  Dims given;
  std::istringstream list(text);
  for (std::string size; std::getline(list, size, ',');) given.push_back(std::stoll(size));
  if (given.size() != 4) return std::nullopt;
  if (reaches_window(cut, input)) return Dims{given[0], given[3], given[1], given[2]};
  return given;
}

// Which nodes that read the 4-D input, directly or through operations that keep its
// extents (the unary element-wise ones, Softmax, Identity, QuantizeLinear, DequantizeLinear
// and BatchNormalization, and Add, Sub, Mul, Div or Pow beside an operand not computed from
// the input) or a Flatten, cannot take it with the extents `given` (the network's order) where
// the network gives it others, if any: an Add, Sub, Mul, Div or Pow beside an operand not computed from
// the input that does not broadcast with them, a Concat beside such an operand of other
// extents off the join axis, a Conv or BatchNormalization of other channels, a MatMul or Gemm
// of another inner extent (its right operand not computed from the input), a Reshape to a
// target of fixed sizes (no 0 or -1) of another element count. The converter must refuse such
// a default shape, naming the input. The kinds found: operands that do not fit together (the
// element-wise operations and Concat), or what a node asks of its input (the others).
struct Misfits {
  bool operands = false;
  bool node = false;
  bool any() const { return operands || node; }
};
Misfits default_shape_misfits(const Network& cut, const std::string& input, const Dims& given) {
  Misfits found;
  static const std::set<std::string> same_extents{"Relu",     "LeakyRelu", "Sigmoid", "Tanh",           "Exp",
                                                  "Log",      "Clip",      "Identity", "Softmax",       "QuantizeLinear",
                                                  "DequantizeLinear"};
  const auto independent = [&](const std::string& t) { return t != input && !sources(cut, t).count(input); };
  std::vector<std::pair<std::string, Dims>> work{{input, given}};
  std::set<std::string> seen{input};
  while (!work.empty()) {
    const auto [t, dims] = work.back();
    work.pop_back();
    const Dims& shape = cut.tensor(t).shape;
    const auto carry = [&](const std::string& out, const Dims& d) {
      if (seen.insert(out).second) work.emplace_back(out, d);
    };
    for (const Node* r : cut.readers(t)) {
      const std::string& op = r->op;
      if (same_extents.count(op) && r->inputs.at(0) == t) {
        carry(r->outputs.at(0), dims);
      } else if ((op == "Add" || op == "Sub" || op == "Mul" || op == "Div" || op == "Pow") && r->inputs.size() == 2) {
        const std::string& other = r->inputs[0] == t ? r->inputs[1] : r->inputs[0];
        if (!independent(other)) continue;
        const Dims& o = cut.tensor(other).shape;
        Dims out = dims.size() >= o.size() ? dims : o;
        for (std::size_t j = 0; j < o.size() && j < dims.size(); ++j) {
          const std::int64_t a = dims[dims.size() - 1 - j], b = o[o.size() - 1 - j];
          if (a != b && a != 1 && b != 1) found.operands = true;
          out[out.size() - 1 - j] = a == 1 ? b : a;
        }
        carry(r->outputs.at(0), out);
      } else if (op == "Concat" && dims.size() == 4) {
        const std::int64_t axis = r->attribute("axis") ? r->attribute("axis")->ints.at(0) : 0;
        const auto at = static_cast<std::size_t>(axis < 0 ? axis + 4 : axis);
        for (const auto& other : r->inputs) {
          if (!independent(other) || cut.tensor(other).shape.size() != 4) continue;
          for (std::size_t k = 0; k < 4; ++k) {
            if (k != at && dims[k] != cut.tensor(other).shape[k]) found.operands = true;
          }
        }
      } else if ((op == "Conv" || op == "BatchNormalization") && r->inputs.at(0) == t && dims.size() == 4) {
        if (dims[1] != shape[1]) found.node = true;
        if (op == "BatchNormalization") carry(r->outputs.at(0), dims);
      } else if (op == "MatMul" && r->inputs.at(0) == t && independent(r->inputs.at(1))) {
        if (dims.back() != shape.back()) found.node = true;
      } else if (op == "Gemm" && r->inputs.at(0) == t && independent(r->inputs.at(1)) && dims.size() == 2) {
        const std::size_t inner = r->attribute("transA") && r->attribute("transA")->ints.at(0) != 0 ? 0 : 1;
        if (dims[inner] != shape[inner]) found.node = true;
      } else if (op == "Flatten" && r->inputs.at(0) == t) {
        std::int64_t axis = r->attribute("axis") ? r->attribute("axis")->ints.at(0) : 1;
        if (axis < 0) axis += static_cast<std::int64_t>(dims.size());
        const auto split = dims.begin() + axis;
        carry(r->outputs.at(0), Dims{element_count(Dims(dims.begin(), split)), element_count(Dims(split, dims.end()))});
      } else if (op == "Reshape" && r->inputs.at(0) == t) {
        const std::vector<double>& target = cut.tensor(r->inputs.at(1)).values;
        const bool fixed = !target.empty() && std::none_of(target.begin(), target.end(), [](double v) { return v <= 0; });
        if (fixed && element_count(dims) != element_count(shape)) found.node = true;
      }
    }
  }
  return found;
}

// Whether a model input that the ONNX form leaves open takes the default shape: no shape
// recorded, or an open dimension besides the batch (an open batch alone the batch size closes).
bool takes_default_shape(const RecordedShape& recorded) {
  return !recorded.has_shape ||
         std::any_of(recorded.dims.begin() + (recorded.dims.empty() ? 0 : 1), recorded.dims.end(),
                     [](const std::string& d) { return !d.empty(); });
}

// ---- filters that --quant-channel and --quant-tensor requantise ----

// The int8 filter of a quantised convolution, as the converter holds it: a Conv of one group
// and more than one output channel whose input a DequantizeLinear of one scale makes (a
// convolution of an input quantised per channel has no grid for its int32 bias and stays a
// float layer between its DequantizeLinear and QuantizeLinear nodes, its filter dequantised),
// whose filter is an int8 constant read through a DequantizeLinear of one scale or one per
// output channel (axis 0) that convs alone read, each as its filter, and whose result one
// QuantizeLinear alone reads and is no output (a Relu or Clip between them, or a second
// reader, leaves the conv a float layer too). A filter the model also delivers as an output is
// read by the conv through a copy laid out for it, which the options requantise; the output
// keeps the model's values. A filter several convs read is requantised once for all of them
// (where the converter folds each: convs_requantised), the bias of each onto its own grid. The
// int32 bias follows its conv's filter in a copy of its own wherever another node reads it too
// (the model's outputs, an Identity, a Reshape, a second conv): every other reader keeps the
// model's values.
struct QuantisedConv {
  const Node* conv;
  const Node* filter;  // the DequantizeLinear of the filter
  const Node* bias;    // the DequantizeLinear of an int32 bias of one entry per channel, or none
};

std::optional<QuantisedConv> quantised_conv(const Network& net, const Node& n) {
  if (n.op != "Conv" || (n.attribute("group") && n.attribute("group")->ints.at(0) != 1)) return std::nullopt;
  const Node* in = maker(net, n.inputs.at(0));
  const Node* f = maker(net, n.inputs.at(1));
  if (!in || in->op != "DequantizeLinear" || !f || f->op != "DequantizeLinear") return std::nullopt;
  if (net.tensor(in->inputs.at(1)).values.size() != 1) return std::nullopt;
  const Tensor& stored = net.tensor(f->inputs.at(0));
  if (net.tensor(f->inputs.at(1)).values.size() > 1) {
    const std::int64_t axis = f->attribute("axis") ? f->attribute("axis")->ints.at(0) : 1;  // ONNX's default
    if (axis != 0 && axis != -static_cast<std::int64_t>(stored.shape.size())) return std::nullopt;
  }
  if (!stored.constant || stored.type != ElemType::int8 || stored.shape.empty() || stored.shape[0] < 2) {
    return std::nullopt;
  }
  if (net.readers(stored.name).size() != 1) return std::nullopt;
  for (const Node* r : net.readers(f->outputs[0])) {
    if (r->op != "Conv" || r->inputs.at(0) == f->outputs[0] || r->inputs.at(1) != f->outputs[0]) return std::nullopt;
  }
  const std::string& y = n.outputs[0];
  const auto readers = net.readers(y);
  if (listed(net.outputs, y) || readers.size() != 1 || readers[0]->op != "QuantizeLinear") return std::nullopt;
  QuantisedConv q{&n, f, nullptr};
  if (n.inputs.size() > 2 && !n.inputs[2].empty()) {
    const Node* b = maker(net, n.inputs[2]);
    if (!b || b->op != "DequantizeLinear") return std::nullopt;
    const Tensor& bq = net.tensor(b->inputs.at(0));
    if (!bq.constant || bq.type != ElemType::int32 || net.readers(bq.name).size() != 1 ||
        static_cast<std::int64_t>(bq.values.size()) != stored.shape[0]) {
      return std::nullopt;
    }
    q.bias = b;
  }
  return q;
}

std::size_t grid_size(const Network& net, const Node& dq) { return net.tensor(dq.inputs.at(1)).values.size(); }

std::vector<double> zero_points(const Network& net, const Node& dq) {
  const std::size_t n = grid_size(net, dq);
  if (dq.inputs.size() > 2 && !dq.inputs[2].empty()) return net.tensor(dq.inputs[2]).values;
  return std::vector<double>(n, 0.0);
}

// Replaces a DequantizeLinear's grid (its stored constant, scales and zero points; one scale
// per entry of axis 0, or one). Below operator set 13 a DequantizeLinear has one scale: a grid
// of several becomes the float constant of the real values (each float32(stored - zero) times
// the float32 scale, rounded once to float32, as ONNX Runtime dequantises), so that the other
// operators keep the meaning of the network's set.
void regrid(Network& net, const std::string& dq, std::vector<double> stored, std::vector<double> scales,
            std::optional<std::vector<double>> zeros, ElemType zero_type) {
  const auto at = std::find_if(net.nodes.begin(), net.nodes.end(), [&](const Node& n) { return n.name == dq; });
  Node& node = *at;
  const std::string base = node.outputs[0];
  const Dims grid = scales.size() > 1 ? Dims{static_cast<std::int64_t>(scales.size())} : Dims{};
  if (!grid.empty() && net.opset < 13) {
    Tensor& real = net.tensors.at(base);
    const std::size_t inner = stored.size() / scales.size();
    real.values.resize(stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
      const std::size_t c = i / inner;
      const auto difference = static_cast<float>(stored[i] - (zeros ? (*zeros)[c] : 0.0));
      real.values[i] = static_cast<float>(difference * static_cast<float>(scales[c]));
    }
    real.constant = true;
    real.type = ElemType::float32;
    net.nodes.erase(at);
    return;
  }
  const auto constant = [&](const std::string& name, Dims dims, std::vector<double> values, ElemType type) {
    Tensor& t = net.tensors[name];
    t.name = name;
    t.type = type;
    t.shape = std::move(dims);
    t.values = std::move(values);
    t.constant = true;
    return name;
  };
  Tensor& q = net.tensors.at(node.inputs[0]);
  q.values = std::move(stored);
  node.inputs.resize(1);
  node.inputs.push_back(constant(base + "_requantised_scale", grid, std::move(scales), ElemType::float32));
  if (zeros) node.inputs.push_back(constant(base + "_requantised_zero", grid, std::move(*zeros), zero_type));
  if (grid.empty()) {
    node.attributes.erase("axis");
  } else {
    node.attributes["axis"] = Attribute::integer(0);
  }
}

// --quant-channel: each output channel of the int8 filter stretched about its zero point to
// the int8 range, its scale shrunk by the same factor (as float32), the int32 bias following
// (a channel of zeros keeps its scale where the bias adds to it).
void stretch_per_channel(Network& net, const QuantisedConv& q) {
  const Tensor& w = net.tensor(q.filter->inputs[0]);
  const std::vector<double> scales = net.tensor(q.filter->inputs[1]).values;
  const std::vector<double> zeros = zero_points(net, *q.filter);
  const auto channels = static_cast<std::size_t>(w.shape[0]);
  const std::size_t inner = w.values.size() / channels;
  const auto zero = [&](std::size_t c) { return zeros.size() == 1 ? zeros[0] : zeros[c]; };
  const auto scale = [&](std::size_t c) { return scales.size() == 1 ? scales[0] : scales[c]; };
  std::vector<double> k(channels, 0.0);
  for (std::size_t c = 0; c < channels; ++c) {
    const double z = zero(c);
    double lo = 0, hi = 0;
    for (std::size_t i = 0; i < inner; ++i) {
      const double d = w.values[c * inner + i] - z;
      lo = i == 0 ? d : std::min(lo, d);
      hi = i == 0 ? d : std::max(hi, d);
    }
    const double below = std::min(127.0, 128.0 + z), above = std::min(127.0, 127.0 - z);
    if (lo < 0) k[c] = below / -lo;
    if (hi > 0) k[c] = k[c] > 0 ? std::min(k[c], above / hi) : above / hi;
  }
  std::vector<double> bias;
  if (q.bias) {
    bias = net.tensor(q.bias->inputs[0]).values;
    for (std::size_t c = 0; c < channels; ++c) {
      if (k[c] == 0.0 && bias[c] != 0.0) k[c] = 1.0;
    }
  }
  std::vector<double> stored(w.values.size()), new_scales(channels), new_zeros(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    const double z = zero(c);
    for (std::size_t i = 0; i < inner; ++i) {
      stored[c * inner + i] = std::clamp(z + std::nearbyint((w.values[c * inner + i] - z) * k[c]), -128.0, 127.0);
    }
    const float kf = static_cast<float>(k[c]);
    new_scales[c] = kf == 0.0f ? 0.0 : static_cast<float>(scale(c) / static_cast<double>(kf));
    new_zeros[c] = z;
  }
  // (By the names: regrid may take the filter's node away.)
  const std::string filter = q.filter->name;
  const std::optional<std::pair<std::string, std::string>> bias_node =
      q.bias ? std::optional(std::pair{q.bias->name, q.bias->inputs[1]}) : std::nullopt;
  regrid(net, filter, std::move(stored), std::move(new_scales), std::move(new_zeros), ElemType::int8);
  if (!bias_node) return;
  const std::vector<double> bias_scales = net.tensor(bias_node->second).values;
  std::vector<double> scaled(channels), scales_b(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    const double kf = static_cast<double>(static_cast<float>(k[c]));
    const double s = bias_scales.size() == 1 ? bias_scales[0] : bias_scales[c];
    scales_b[c] = kf == 0.0 ? 0.0 : static_cast<float>(s / kf);
    scaled[c] = std::clamp(std::nearbyint(bias[c] * kf), -2147483648.0, 2147483647.0);
  }
  regrid(net, bias_node->first, std::move(scaled), std::move(scales_b), std::nullopt, ElemType::int32);
}

// --quant-tensor: the filter of one scale per channel requantised onto its largest scale
// (float32 arithmetic, half to even), zero point 0; the bias onto the scale of that channel.
// Nothing where a requantised weight would leave the int8 range (refused by the converter).
bool onto_one_scale(Network& net, const QuantisedConv& q, bool apply) {
  const Tensor& w = net.tensor(q.filter->inputs[0]);
  const std::vector<double> scales = net.tensor(q.filter->inputs[1]).values;
  const std::vector<double> zeros = zero_points(net, *q.filter);
  const auto channels = static_cast<std::size_t>(w.shape[0]);
  if (scales.size() != channels || zeros.size() != channels) return false;
  const std::size_t inner = w.values.size() / channels;
  std::size_t max_channel = 0;
  for (std::size_t c = 0; c < channels; ++c) {
    if (scales[c] > scales[max_channel]) max_channel = c;
  }
  const float s_max = static_cast<float>(scales[max_channel]);
  std::vector<double> stored(w.values.size());
  for (std::size_t c = 0; c < channels; ++c) {
    const float f = static_cast<float>(scales[c]) / s_max;
    for (std::size_t i = 0; i < inner; ++i) {
      const float centred = static_cast<float>(w.values[c * inner + i]) - static_cast<float>(zeros[c]);
      const double v = std::nearbyint(static_cast<double>(centred * f));
      if (v < -128 || v > 127) return false;
      stored[c * inner + i] = v;
    }
  }
  if (!apply) return true;
  const std::string filter = q.filter->name;
  const std::optional<std::pair<std::string, std::string>> bias_node =
      q.bias ? std::optional(std::pair{q.bias->name, q.bias->inputs[1]}) : std::nullopt;
  const std::vector<double> b = q.bias ? net.tensor(q.bias->inputs[0]).values : std::vector<double>{};
  regrid(net, filter, std::move(stored), {s_max}, std::vector<double>{0.0}, ElemType::int8);
  if (!bias_node) return true;
  const std::vector<double> bias_scales = net.tensor(bias_node->second).values;
  const float bs_max = static_cast<float>(bias_scales.size() == 1 ? bias_scales[0] : bias_scales[max_channel]);
  std::vector<double> requantised(b.size());
  for (std::size_t c = 0; c < b.size(); ++c) {
    const float f = static_cast<float>(bias_scales.size() == 1 ? bias_scales[0] : bias_scales[c]) / bs_max;
    requantised[c] = std::clamp(std::nearbyint(static_cast<double>(static_cast<float>(b[c]) * f)), -2147483648.0,
                                2147483647.0);
  }
  regrid(net, bias_node->first, std::move(requantised), {bs_max}, std::nullopt, ElemType::int32);
  return true;
}

// The convolutions each option requantises.
std::vector<std::string> convs_requantised(const Network& net, bool per_channel) {
  std::vector<std::string> out;
  for (const Node& n : net.nodes) {
    const auto q = quantised_conv(net, n);
    if (!q || !values_reach_an_output(net, n.outputs[0])) continue;
    // A float conv that reads the filter too keeps it as it is, unless the model delivers the
    // filter as an output: each conv then reads a copy laid out for it (the folded convs one).
    const auto sharing = net.readers(q->filter->outputs[0]);
    if (!listed(net.outputs, q->filter->outputs[0]) &&
        std::any_of(sharing.begin(), sharing.end(), [&](const Node* r) { return !quantised_conv(net, *r); })) {
      continue;
    }
    const std::size_t grid = grid_size(net, *q->filter);
    if (per_channel ? grid == 1 : grid > 1) {
      Network copy = net;
      if (per_channel || onto_one_scale(copy, *q, false)) out.push_back(n.name);
    }
  }
  return out;
}

// Whether a conv whose filter --quant-channel (`per_channel`) or --quant-tensor requantises has
// an int32 bias that another node reads too, or that the model delivers.
bool biases_read_elsewhere(const Network& net, bool per_channel) {
  for (const auto& name : convs_requantised(net, per_channel)) {
    const Node& conv = *maker(net, name);
    if (conv.inputs.size() < 3 || conv.inputs[2].empty()) continue;
    if (listed(net.outputs, conv.inputs[2]) || net.readers(conv.inputs[2]).size() > 1) return true;
  }
  return false;
}

// The float model input that nodes only moving values (Transpose, Reshape, Identity, Squeeze,
// Unsqueeze, Flatten; one or more) make `output` of, or "".
std::string moved_model_input(const Network& net, const std::string& output) {
  static const std::set<std::string> kMoves = {"Transpose", "Reshape", "Identity", "Squeeze", "Unsqueeze", "Flatten"};
  std::string t = output;
  bool moved = false;
  for (const Node* m = maker(net, t); m && kMoves.count(m->op); m = maker(net, t)) {
    t = m->inputs.at(0);
    moved = true;
  }
  return moved && listed(net.inputs, t) && net.tensor(t).type == ElemType::float32 ? t : "";
}

// ---- the draws ----

class Draw {
 public:
  explicit Draw(Network& net) : net_(net), rng_(net.seed * 0xD1B54A32D192ED03ull + 0x0C7105ull) {}

  void run() {
    const bool integers = std::any_of(net_.inputs.begin(), net_.inputs.end(),
                                      [&](const std::string& i) { return net_.tensor(i).type == ElemType::int32; });
    if (chance(0.16)) cut_outputs();
    if (chance(0.13)) cut_inputs();
    if (chance(0.15)) names();
    if (!integers && !has_option(net_.options, "--subgraph-inputs") && chance(0.15)) open_shape();
    if (!integers) quant_options();
    if (!integers && chance(0.6)) typed_input_as_output();
    // (Not in networks kept to what NNEF and the ZIdud IR write: those forms skip the repeat.)
    const bool portable = net_.summary.find("portable") != std::string::npos;
    if (!portable && !has_option(net_.options, "--subgraph-outputs") && !has_option(net_.options, "--output-names") &&
        chance(0.12)) {
      list_twice();
    }
    bias_copy_name();
    stored_input_type();
    moved_inputs_must_convert();
  }

 private:
  Network& net_;
  testsupport::SeededValues rng_;
  // (Draws added later take a stream of their own, so that the draws above stay those of the
  // same seed.)
  testsupport::SeededValues later_rng_{net_.seed * 0x9E3779B97F4A7C15ull + 0x5EEDull};

  // --input-type int8, uint8 or float32 now and then where the model inputs that are not float
  // are int8 or uint8 inputs on a stored grid (stored_input_grid: read by DequantizeLinears or
  // QLinear operators of one grid, directly or through moves), each of whose values reach an
  // output, and every float input takes a type (inputs_take_a_type's rule for those): the file's
  // input is then fed the same integers, those moved by 128, or their real values
  // (file_input_values), ONNX Runtime the model's integers.
  void stored_input_type() {
    if (has_option(net_.options, "--input-type") || has_option(net_.options, "--subgraph-inputs") ||
        has_option(net_.options, "--copy-layers")) {
      return;
    }
    const Network cut = cut_network(net_);
    bool stored = false;
    for (const auto& i : cut.inputs) {
      const ElemType type = cut.tensor(i).type;
      if (type == ElemType::int8 || type == ElemType::uint8) {
        if (!stored_input_grid(cut, i) || !values_reach_an_output(cut, i)) return;
        stored = true;
        continue;
      }
      if (type != ElemType::float32) return;
      for (const Node* q : input_quantizers(cut, i)) {
        if (cut.tensor(q->inputs.at(1)).values.size() != 1) return;
      }
    }
    if (!stored || later_rng_.uniform(0, 1) >= 0.5) return;
    static const std::vector<std::string> kTypes{"int8", "uint8", "float32"};
    set_option(net_.options, "--input-type", kTypes[static_cast<std::size_t>(later_rng_.integer(0, 2))]);
  }

  bool chance(double p) { return rng_.uniform(0, 1) < p; }
  std::int64_t integer(std::int64_t lo, std::int64_t hi) { return rng_.integer(lo, hi); }
  template <class T>
  const T& one_of(const std::vector<T>& v) {
    return v[static_cast<std::size_t>(integer(0, static_cast<std::int64_t>(v.size()) - 1))];
  }

  // Computed tensors a cut may name: from a model input, of a type and rank a model output
  // or input takes, and written under their name by every form (no Unsqueeze that a stack
  // holds, no constant).
  std::vector<std::string> cut_points(bool as_input) const {
    std::vector<std::string> out;
    for (const Node& n : net_.nodes) {
      if (stacked_unsqueeze(net_, n)) continue;
      for (const auto& o : n.outputs) {
        const Tensor& t = net_.tensor(o);
        if (t.shape.size() > 4 || sources(net_, o).empty()) continue;
        if (t.type != ElemType::float32 && t.type != ElemType::int32) continue;
        if (as_input && (t.shape.empty() || listed(net_.outputs, o))) continue;
        out.push_back(o);
      }
    }
    return out;
  }

  void cut_outputs() {
    const std::vector<std::string> points = cut_points(false);
    if (points.empty()) return;
    std::vector<std::string> inner, at_output, in_pattern, partial;
    for (const auto& p : points) {
      if (listed(net_.outputs, p)) {
        at_output.push_back(p);
        continue;
      }
      inner.push_back(p);
      if (inside_a_pattern(net_, p)) in_pattern.push_back(p);
      if (net_.inputs.size() > 1 && sources(net_, p).size() < net_.inputs.size()) partial.push_back(p);
    }
    std::vector<std::string> cut;
    const auto add = [&](const std::vector<std::string>& from) {
      if (from.empty()) return;
      const std::string& t = one_of(from);
      if (!listed(cut, t)) cut.push_back(t);
    };
    // A cut that leaves a model input unneeded most often where there is one.
    if (!partial.empty() && chance(0.6)) add(partial);
    else if (!in_pattern.empty() && chance(0.5)) add(in_pattern);
    else if (!inner.empty()) add(inner);
    if (chance(0.25) || cut.empty()) add(at_output);
    if (chance(0.2)) add(inner.empty() ? points : inner);
    if (cut.empty()) return;
    for (std::size_t i = cut.size(); i-- > 1;) std::swap(cut[i], cut[static_cast<std::size_t>(integer(0, static_cast<std::int64_t>(i)))]);
    set_names(net_.options, "--subgraph-outputs", cut);
  }

  void cut_inputs() {
    const std::vector<std::string> outputs = requested_outputs(net_);
    const std::set<std::string> needed = needed_by(net_, outputs);
    std::vector<std::string> candidates;
    for (const auto& p : cut_points(true)) {
      // Upstream of a requested output, and not one itself.
      if (needed.count(p) && !listed(outputs, p)) candidates.push_back(p);
    }
    if (candidates.empty()) return;
    // Now and then one output of a node of several (a Split's), which stands in for that
    // output alone.
    std::vector<std::string> of_several;
    for (const auto& p : candidates) {
      const Node* n = maker(net_, p);
      if (n && n->outputs.size() > 1) of_several.push_back(p);
    }
    std::vector<std::string> cut{!of_several.empty() && chance(0.5) ? one_of(of_several) : one_of(candidates)};
    if (chance(0.2)) {
      const std::string& second = one_of(candidates);
      // Not one computed from the first (the first would cut it off).
      if (!listed(cut, second) && !needed_by(net_, {second}).count(cut[0]) && !needed_by(net_, {cut[0]}).count(second)) {
        cut.push_back(second);
      }
    }
    set_names(net_.options, "--subgraph-inputs", cut);
    // Now and then a cut input of a four-dimensional tensor whose shape the ONNX form does
    // not record: the default shape gives it, as it gives an open model input.
    if (cut.size() == 1 && net_.tensor(cut[0]).shape.size() == 4 && chance(0.3)) {
      net_.recorded_shapes[cut[0]] = RecordedShape{false, {}};
      set_option(net_.options, "--default-shape", default_shape_for(cut_network(net_), cut[0]));
    }
  }

  void names() {
    const bool cut_outputs = has_option(net_.options, "--subgraph-outputs");
    if (!cut_outputs) {
      // One tensor listed twice among the outputs; a model input listed as an output.
      if (chance(0.35)) {
        const std::string again = one_of(net_.outputs);
        net_.outputs.insert(net_.outputs.begin() + integer(0, static_cast<std::int64_t>(net_.outputs.size())), again);
      }
      if (!has_option(net_.options, "--subgraph-inputs") && chance(0.3)) {
        std::vector<std::string> inputs;
        for (const auto& i : net_.inputs) {
          if (net_.tensor(i).shape.size() <= 4 && !listed(net_.outputs, i)) inputs.push_back(i);
        }
        if (!inputs.empty()) {
          net_.outputs.insert(net_.outputs.begin() + integer(0, static_cast<std::int64_t>(net_.outputs.size())),
                              one_of(inputs));
        }
      }
    }
    const Network cut = cut_network(net_);
    std::vector<std::string> outputs;
    // Now and then the model's own names (said: they change nothing).
    const bool own = chance(0.1) && !has_duplicates(cut.outputs);
    for (std::size_t k = 0; k < cut.outputs.size(); ++k) outputs.push_back(own ? cut.outputs[k] : fmt::format("y{}", k));
    set_names(net_.options, "--output-names", outputs);
    if (chance(0.4)) {
      std::vector<std::string> inputs;
      for (std::size_t k = 0; k < cut.inputs.size(); ++k) inputs.push_back(fmt::format("in{}", k));
      set_names(net_.options, "--input-names", inputs);
    }
  }

  // Where --quant-channel or --quant-tensor requantises a conv whose int32 bias is read
  // elsewhere too (the pass gives that conv a copy of its own, '<bias>_of_<filter>'), where convs
  // share a float filter (the conv after the first reads a copy, '<filter>_copy1') and where a
  // Concat joins more than 16 operands (made of chunks, '<concat>_split_0'), now and then an output
  // or input asked to be named so: the converter's own node takes a free name once the names asked
  // for are known.
  void bias_copy_name() {
    const Network cut = cut_network(net_);
    std::vector<std::string> copies;
    for (const auto& [flag, per_channel] : {std::pair{"--quant-channel", true}, std::pair{"--quant-tensor", false}}) {
      if (!has_option(net_.options, flag)) continue;
      for (const auto& name : convs_requantised(cut, per_channel)) {
        const Node& conv = *maker(cut, name);
        if (conv.inputs.size() < 3 || conv.inputs[2].empty()) continue;
        if (listed(cut.outputs, conv.inputs[2]) || cut.readers(conv.inputs[2]).size() > 1) {
          // (The converter names the copy after the stored constants: those the DequantizeLinears read.)
          const Node* bias = maker(cut, conv.inputs[2]);
          const Node* filter = maker(cut, conv.inputs[1]);
          if (bias && filter) copies.push_back(bias->inputs.at(0) + "_of_" + filter->inputs.at(0));
        }
      }
    }
    for (const Node& n : cut.nodes) {
      // (Where convs alone read the filter: another reader keeps it shared.)
      const auto readers = n.op == "Conv" ? cut.readers(n.inputs.at(1)) : std::vector<const Node*>{};
      const bool shared = readers.size() > 1 && cut.tensor(n.inputs.at(1)).constant &&
                          std::all_of(readers.begin(), readers.end(), [](const Node* r) { return r->op == "Conv"; });
      if (shared && !listed(copies, n.inputs.at(1) + "_copy1")) copies.push_back(n.inputs.at(1) + "_copy1");
      if (n.op == "Concat" && n.inputs.size() > 16) copies.push_back(n.name + "_split_0");
    }
    if (copies.empty() || !chance(0.5)) return;
    const std::string copy = one_of(copies);
    const bool input = has_option(net_.options, "--input-names") && chance(0.3);
    const char* flag = input ? "--input-names" : "--output-names";
    const auto& listed_tensors = input ? cut.inputs : cut.outputs;
    auto names = option_names(net_.options, flag);
    if (names.empty()) {
      for (std::size_t k = 0; k < listed_tensors.size(); ++k) names.push_back(fmt::format("y{}", k));
    }
    if (listed(names, copy) || names.empty()) return;
    names[static_cast<std::size_t>(integer(0, static_cast<std::int64_t>(names.size()) - 1))] = copy;
    set_names(net_.options, flag, names);
  }

  // One output listed twice without names asked: most often a quantised result that a pass
  // hands over from the node it folds (a pool's, a mean's, an Exp's QuantizeLinear), which
  // must be handed over in both places.
  void list_twice() {
    std::vector<std::string> handed_over;  // (model outputs or not)
    for (const Node& q : net_.nodes) {
      if (q.op != "QuantizeLinear") continue;
      const Node* m = maker(net_, q.inputs.at(0));
      if (m && (m->op == "MaxPool" || m->op == "AveragePool" || m->op == "GlobalAveragePool" ||
                m->op == "ReduceMean" || m->op == "Exp")) {
        handed_over.push_back(q.outputs.at(0));
      }
    }
    const std::string again = !handed_over.empty() && chance(0.8) ? one_of(handed_over) : one_of(net_.outputs);
    for (int k = listed(net_.outputs, again) ? 1 : 2; k > 0; --k) {
      net_.outputs.insert(net_.outputs.begin() + integer(0, static_cast<std::int64_t>(net_.outputs.size())), again);
    }
  }

  // (--output-type and int64 outputs are not drawn together: the type of such an output is
  // int64_delivery's to say.)
  static bool int64_outputs(const Network& net) {
    return std::any_of(net.outputs.begin(), net.outputs.end(),
                       [&](const std::string& o) { return net.tensor(o).type == ElemType::int64; });
  }

  static bool has_duplicates(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return std::adjacent_find(v.begin(), v.end()) != v.end();
  }

  void quant_options() {
    const Network cut = cut_network(net_);
    const bool qdq = std::any_of(cut.nodes.begin(), cut.nodes.end(), [](const Node& n) {
      return n.op == "QuantizeLinear" || n.op == "DequantizeLinear";
    });
    const bool channel = !convs_requantised(cut, true).empty();
    const bool tensor = !convs_requantised(cut, false).empty();
    // (The TFLite form writes a quantised conv of one input channel on stored integers, as TFLite
    // int8 models hold it, only without these options: they are left out of most networks that
    // hold one.)
    // (Most often where a conv's int32 bias that an option requantises is read elsewhere too.)
    const bool bias_read_elsewhere = biases_read_elsewhere(cut, true) || biases_read_elsewhere(cut, false);
    if (one_channel_conv(cut) && !bias_read_elsewhere && chance(0.7)) {
      // none
    } else if (channel ? chance(bias_read_elsewhere ? 0.85 : 0.7) : chance(0.02)) {
      set_option(net_.options, "--quant-channel", "");
    } else if (tensor ? chance(shares_a_filter(cut) ? 0.85 : 0.6) : chance(0.01)) {
      set_option(net_.options, "--quant-tensor", "");
      keep_filters_shared(cut);
    }
    if (qdq && chance(0.1)) set_option(net_.options, "--activation-datatype", "uint8");
    const bool int8_transposed_filter = std::any_of(cut.nodes.begin(), cut.nodes.end(), [&](const Node& n) {
      if (n.op != "ConvTranspose") return false;
      const Node* f = maker(cut, n.inputs.at(1));
      return f && f->op == "DequantizeLinear" && cut.tensor(f->inputs.at(0)).type == ElemType::int8;
    });
    if (int8_transposed_filter ? chance(0.7) : chance(0.01)) {
      set_option(net_.options, "--transpose-conv-filter-datatype", "uint8");
    }
    // An input delivered as an output through moves: most often both types and names asked.
    const bool moved_input = std::any_of(cut.outputs.begin(), cut.outputs.end(), [&](const std::string& o) {
      const std::string i = moved_model_input(cut, o);
      return !i.empty() && !input_quantizers(cut, i).empty();
    });
    if (qdq && moved_input && chance(0.8)) {
      moved_input_typed(cut);
      return;
    }
    if (qdq && chance(0.12)) output_type(cut);
    if (qdq && (chance(0.15) ||
                ((input_quantised_beside_another_reader(cut) || input_quantised_through_a_chain(cut)) && chance(0.4)))) {
      input_type(cut);
    }
  }

  // Whether a quantised conv (one the converter folds) reads an input of one channel.
  static bool one_channel_conv(const Network& cut) {
    return std::any_of(cut.nodes.begin(), cut.nodes.end(), [&](const Node& n) {
      return quantised_conv(cut, n) && cut.tensor(n.inputs[0]).shape.at(1) == 1;
    });
  }

  // Whether convs share a filter that --quant-tensor requantises.
  static bool shares_a_filter(const Network& cut) {
    const auto convs = convs_requantised(cut, false);
    return std::any_of(convs.begin(), convs.end(), [&](const std::string& name) {
      return cut.readers(maker(cut, name)->inputs.at(1)).size() > 1;
    });
  }

  // Where convs share such a filter: most often with the filter copies not made
  // (--skip-optimizations shared_const_split beside what is skipped already), so that the pass
  // meets one filter for all of them.
  void keep_filters_shared(const Network& cut) {
    if (!shares_a_filter(cut) || !chance(0.7)) return;
    // (Without the option the converter skips conv_mul4.)
    std::vector<std::string> skipped = has_option(net_.options, "--skip-optimizations")
                                           ? option_names(net_.options, "--skip-optimizations")
                                           : std::vector<std::string>{"conv_mul4"};
    if (!listed(skipped, "shared_const_split")) skipped.push_back("shared_const_split");
    set_names(net_.options, "--skip-optimizations", skipped);
  }

  void output_type(const Network& cut) {
    if (int64_outputs(cut)) return;
    bool quantised = false, all_dequantised = true;
    for (const auto& o : cut.outputs) {
      const Tensor& t = cut.tensor(o);
      if (t.type == ElemType::int8 || t.type == ElemType::uint8) quantised = true;
      if (t.type != ElemType::float32) continue;
      const Node* m = maker(cut, o);
      if (!m || m->op != "DequantizeLinear" || cut.tensor(m->inputs[0]).constant) all_dequantised = false;
    }
    // Float outputs onto their grids where each is dequantised (now and then where one is
    // not: refused as the README lists), quantised ones to float or the other integer type.
    if (all_dequantised || chance(0.1)) {
      set_option(net_.options, "--output-type", chance(0.5) ? "int8" : "uint8");
    } else if (quantised || chance(0.2)) {
      set_option(net_.options, "--output-type", chance(0.7) ? "float32" : chance(0.5) ? "int8" : "uint8");
    }
  }

  // --input-type int8 or uint8 where every input takes it, then --output-type int8 or uint8 (the
  // outputs that moves make of a model input on the input's grid) where every float output is
  // on a grid, now and then where one is not (refused as the README lists), and most often
  // --output-names: the output must then be the input's integers on that grid, as the input
  // listed directly is (moved_inputs_must_convert).
  // (In networks without cuts or a recorded shape, the outputs now and then kept to those on
  // grids, so that --output-type is drawn where it converts.)
  void moved_input_typed(const Network& cut) {
    input_type(cut);
    if (!has_option(net_.options, "--input-type") || int64_outputs(cut)) return;
    const auto on_grid = [&](const Network& n, const std::string& o) {
      const Tensor& t = n.tensor(o);
      if (t.type != ElemType::float32 || !moved_model_input(n, o).empty() || listed(n.inputs, o)) return true;
      const Node* m = maker(n, o);
      return m && m->op == "DequantizeLinear" && !n.tensor(m->inputs[0]).constant &&
             n.tensor(m->inputs[0]).type != ElemType::int32;
    };
    bool on_grids = std::all_of(cut.outputs.begin(), cut.outputs.end(), [&](const std::string& o) { return on_grid(cut, o); });
    if (!on_grids && chance(0.6) && net_.recorded_shapes.empty() && !has_option(net_.options, "--subgraph-outputs") &&
        !has_option(net_.options, "--subgraph-inputs") && !has_option(net_.options, "--output-names")) {
      std::vector<std::string> kept;
      for (const auto& o : net_.outputs) {
        if (on_grid(net_, o)) kept.push_back(o);
      }
      if (!kept.empty()) {
        const Network before = net_;
        net_.outputs = kept;
        net_ = pruned(std::move(net_));
        keep_options_meaningful(before, net_);
        on_grids = true;
      }
    }
    if (on_grids || chance(0.1)) set_option(net_.options, "--output-type", chance(0.5) ? "int8" : "uint8");
    const Network now = cut_network(net_);
    if (!has_option(net_.options, "--output-names") && !has_duplicates(now.outputs) && chance(0.7)) {
      std::vector<std::string> names;
      for (std::size_t k = 0; k < now.outputs.size(); ++k) names.push_back(fmt::format("y{}", k));
      set_names(net_.options, "--output-names", names);
    }
  }

  // An output that moves make of a model input on the grid --input-type gives it: under
  // --output-type int8 or uint8 it is the input's integers moved, which must convert.
  void moved_inputs_must_convert() {
    const auto type = option_value(net_.options, "--output-type");
    if ((type != std::optional<std::string>("int8") && type != std::optional<std::string>("uint8")) ||
        has_option(net_.options, "--subgraph-outputs") || has_option(net_.options, "--subgraph-inputs")) {
      return;
    }
    for (const auto& o : net_.outputs) {
      const std::string input = moved_model_input(net_, o);
      if (!input.empty() && input_grid(net_, input)) {
        net_.must_convert[o] = kOutputMovedFromATypedInput;
      }
    }
  }

  // Whether every input takes --input-type: each a float input whose QuantizeLinears are of one
  // scale (it takes the grid input_quantizer names; its other readers read it dequantised), or
  // that no QuantizeLinear reads (it takes a grid of 1/128).
  static bool inputs_take_a_type(const Network& cut) {
    for (const auto& i : cut.inputs) {
      if (cut.tensor(i).type != ElemType::float32) return false;
      for (const Node* q : input_quantizers(cut, i)) {
        if (cut.tensor(q->inputs.at(1)).values.size() != 1) return false;
      }
    }
    return true;
  }

  // Whether an input is read by a QuantizeLinear and by another node (what --input-type must give
  // the quantize's grid, whatever their order).
  static bool input_quantised_beside_another_reader(const Network& cut) {
    return std::any_of(cut.inputs.begin(), cut.inputs.end(), [&](const std::string& i) {
      const auto readers = cut.readers(i);
      return readers.size() > 1 &&
             std::any_of(readers.begin(), readers.end(), [](const Node* r) { return r->op == "QuantizeLinear"; });
    });
  }

  // Whether an input reaches a QuantizeLinear through a chain of nodes that only move its values
  // (Transpose, Reshape, Flatten, Squeeze, Unsqueeze, Identity; each read by the next alone): the
  // grid --input-type gives it is input_quantizer's rule there.
  static bool input_quantised_through_a_chain(const Network& cut) {
    static const std::set<std::string> moves{"Transpose", "Reshape", "Flatten", "Squeeze", "Unsqueeze", "Identity"};
    return std::any_of(cut.inputs.begin(), cut.inputs.end(), [&](const std::string& i) {
      for (const Node* r : cut.readers(i)) {
        for (const Node* n = r; n && moves.count(n->op);) {
          const auto next = cut.readers(n->outputs.at(0));
          if (next.size() != 1) break;
          if (next[0]->op == "QuantizeLinear") return true;
          n = next[0];
        }
      }
      return false;
    });
  }

  // A model input listed as an output in a QDQ network without cuts, under --input-type, or
  // --output-type, or both (of one type: the output is the input itself; of two: it needs a
  // layer and a name of its own), most often with --output-names (now and then giving it the
  // input's own name: refused as without).
  void typed_input_as_output() {
    const bool qdq = std::any_of(net_.nodes.begin(), net_.nodes.end(), [](const Node& n) { return n.op == "QuantizeLinear"; });
    if (!qdq || has_option(net_.options, "--subgraph-outputs") || has_option(net_.options, "--subgraph-inputs") ||
        has_option(net_.options, "--input-names") || !inputs_take_a_type(net_) || int64_outputs(net_)) {
      return;
    }
    std::vector<std::string> inputs;
    for (const auto& i : net_.inputs) {
      if (net_.tensor(i).shape.size() <= 4) inputs.push_back(i);
    }
    if (inputs.empty()) return;
    const auto already = std::find_if(net_.outputs.begin(), net_.outputs.end(), [&](const std::string& o) { return listed(inputs, o); });
    // Lists `t` among the outputs at a random place (named there where the outputs are named).
    const auto list_output = [&](const std::string& t) {
      const auto at = integer(0, static_cast<std::int64_t>(net_.outputs.size()));
      net_.outputs.insert(net_.outputs.begin() + at, t);
      auto names = option_names(net_.options, "--output-names");
      if (!names.empty()) {
        names.insert(names.begin() + at, fmt::format("y{}", net_.outputs.size() - 1));
        set_names(net_.options, "--output-names", names);
      }
    };
    std::string input;
    if (already != net_.outputs.end()) {
      input = *already;
    } else {
      input = one_of(inputs);
      list_output(input);
    }
    // The input's QuantizeLinear (whose grid the input takes: input_quantizer), and the type it
    // stores ("" where none reads it).
    const Node* quantizer = input_quantizer(net_, input);
    const std::string stored = !quantizer                                                       ? ""
                               : net_.tensor(quantizer->outputs.at(0)).type == ElemType::uint8 ? "uint8"
                                                                                                 : "int8";
    // Now and then the DequantizeLinear of that QuantizeLinear as an output too: the same values
    // on the input's grid, delivered under a name of its own, not handed to the input.
    bool dequantised_input_listed = false;
    if (chance(0.5) && quantizer) {
      for (const Node* dq : net_.readers(quantizer->outputs.at(0))) {
        const std::string& t = dq->outputs.at(0);
        if (dq->op != "DequantizeLinear" || listed(net_.outputs, t)) continue;
        list_output(t);
        dequantised_input_listed = true;
        break;
      }
    }
    // In half of the networks whose input a QuantizeLinear reads: the input and the output of
    // one type (most often the one the QuantizeLinear does not store: the input changes type,
    // and the output of that type on its grid is the input again), the outputs kept to those
    // on grids where they can be.
    const bool again = !stored.empty() && chance(0.5);
    // The other outputs: --output-type int8 or uint8 where each is quantised or dequantised (now
    // and then the outputs kept to those, where one is: the others dropped).
    const auto on_grid = [&](const std::string& o) {
      const Node* m = maker(net_, o);
      if (o == input || (m && m->op == "QuantizeLinear") || !moved_model_input(net_, o).empty()) return true;
      // (A DequantizeLinear of int32 values, a bias, has no grid int8 or uint8 holds.)
      return m && m->op == "DequantizeLinear" && net_.tensor(m->inputs.at(0)).type != ElemType::int32;
    };
    bool on_grids = std::all_of(net_.outputs.begin(), net_.outputs.end(), on_grid);
    // (Not where an input's shape is open: its default shape was drawn for the whole network.)
    if (!on_grids && (again || chance(0.5)) && net_.recorded_shapes.empty()) {
      std::vector<std::string> kept;
      for (const auto& o : net_.outputs) {
        if (on_grid(o)) kept.push_back(o);
      }
      if (std::any_of(kept.begin(), kept.end(), [&](const std::string& o) { return o != input; })) {
        const Network before = net_;
        net_.outputs = kept;
        net_ = pruned(std::move(net_));
        keep_options_meaningful(before, net_);
        on_grids = true;
      }
    }
    const std::string unstored = stored == "int8" ? "uint8" : "int8";
    const std::string type = stored.empty() ? (chance(0.5) ? "int8" : "uint8") : chance(0.67) ? unstored : stored;
    const std::string other = type == "int8" ? "uint8" : "int8";
    remove_option(net_.options, "--input-type");
    remove_option(net_.options, "--output-type");
    // (One type, one grid, in three of seven networks on grids, where drawn so above, and in half
    // of those that list the input's DequantizeLinear too, an output of its own.)
    const auto kind = again || (dequantised_input_listed && chance(0.5)) ? 3 : integer(0, on_grids ? 6 : 2);
    switch (kind > 4 ? 3 : kind) {
      case 0: set_option(net_.options, "--input-type", type); break;
      case 1: set_option(net_.options, "--output-type", "float32"); break;
      case 2:
        set_option(net_.options, "--input-type", type);
        set_option(net_.options, "--output-type", "float32");
        break;
      case 3:  // one type, one grid: the output is the input itself
        set_option(net_.options, "--input-type", type);
        set_option(net_.options, "--output-type", type);
        break;
      default:
        set_option(net_.options, "--input-type", type);
        set_option(net_.options, "--output-type", other);
        break;
    }
    // (Names of their own less often where the input delivers the output: one type, one grid.)
    if (chance(kind == 3 || kind > 4 ? 0.25 : 0.5)) {
      std::vector<std::string> names;
      for (std::size_t k = 0; k < net_.outputs.size(); ++k) {
        names.push_back(net_.outputs[k] == input && chance(0.15) ? input : fmt::format("y{}", k));
      }
      set_names(net_.options, "--output-names", names);
    } else {
      remove_option(net_.options, "--output-names");
    }
  }

  // (An input that is an output too among them.)
  void input_type(const Network& cut) {
    if (inputs_take_a_type(cut)) set_option(net_.options, "--input-type", chance(0.5) ? "int8" : "uint8");
  }

  // A --default-shape that gives the 4-D input one extent the ONNX form leaves open (besides
  // the batch) one larger than the network's, where a node reading the input cannot take it
  // (default_shape_misfits): the conversion must be refused naming the input. An extent that
  // operands alone do not take together is chosen first, then one they and other nodes do not
  // take, then one only other nodes do not; nothing where no open extent meets such a node.
  struct Misfit {
    int rank = 0;  // 3: operands alone do not fit, 2: operands and nodes, 1: nodes alone; 0: none
    std::string text;
  };
  Misfit misfit_default_shape(const Network& cut, const std::string& input, const RecordedShape& recorded) {
    std::vector<std::size_t> axes;
    for (std::size_t k = 1; k < 4; ++k) {
      if (!recorded.has_shape || !recorded.dims.at(k).empty()) axes.push_back(k);
    }
    if (axes.empty()) return {};
    const auto first = static_cast<std::size_t>(integer(0, static_cast<std::int64_t>(axes.size()) - 1));
    Misfit best;
    for (std::size_t i = 0; i < axes.size(); ++i) {
      Dims given = cut.tensor(input).shape;
      ++given[axes[(first + i) % axes.size()]];
      const Misfits m = default_shape_misfits(cut, input, given);
      const int rank = m.operands ? (m.node ? 2 : 3) : m.node ? 1 : 0;
      if (rank > best.rank) best = {rank, default_shape_text(cut, input, given)};
    }
    return best;
  }

  // Adds y = Add or Mul(input, c) as a model output, c a constant of the input's extent on one
  // axis (above 1) that the ONNX form leaves open and no node reading the input takes
  // otherwise, and of 1 on the others: a default shape that changes that extent meets c alone.
  // Only where the request names no outputs (a cut, --output-names) and adds none of its own.
  bool meet_an_operand(const std::string& input, const RecordedShape& recorded) {
    if (has_option(net_.options, "--subgraph-outputs") || has_option(net_.options, "--output-names") ||
        has_option(net_.options, "--input-names")) {
      return false;
    }
    const Network cut = cut_network(net_);
    const Tensor x = net_.tensor(input);
    std::vector<std::size_t> axes;
    for (std::size_t k = 1; k < 4; ++k) {
      if (recorded.has_shape && recorded.dims.at(k).empty()) continue;
      if (x.shape[k] < 2) continue;
      Dims given = x.shape;
      ++given[k];
      if (!default_shape_misfits(cut, input, given).any()) axes.push_back(k);
    }
    if (axes.empty()) return false;
    const std::size_t k = one_of(axes);
    const auto fresh = [&](const std::string& base) {
      std::string name = base;
      while (net_.tensors.count(name) > 0) name += "_";
      return name;
    };
    Tensor c;
    c.name = fresh(input + "_extent");
    c.shape = {1, 1, 1, 1};
    c.shape[k] = x.shape[k];
    c.constant = true;
    for (std::int64_t i = 0; i < x.shape[k]; ++i) c.values.push_back(rng_.uniform(0.5f, 1.5f));
    c.lo = 0.5;
    c.hi = 1.5;
    const bool mul = chance(0.5);
    Tensor y;
    y.name = fresh(input + "_beside_extent");
    y.shape = x.shape;
    y.lo = mul ? std::min(x.lo * 1.5, x.lo * 0.5) : x.lo + 0.5;
    y.hi = mul ? std::max(x.hi * 1.5, x.hi * 0.5) : x.hi + 1.5;
    // First, so that the conversion meets it before any other node.
    net_.nodes.insert(net_.nodes.begin(), Node{mul ? "Mul" : "Add", y.name, {input, c.name}, {y.name}, {}});
    net_.outputs.push_back(y.name);
    net_.tensors[c.name] = std::move(c);
    net_.tensors[y.name] = std::move(y);
    return true;
  }

  void open_shape() {
    const Network cut = cut_network(net_);
    std::vector<std::string> four, other;
    for (const auto& i : cut.inputs) {
      const Tensor& t = net_.tensor(i);
      if (t.type != ElemType::float32) continue;
      if (t.shape.size() == 4) four.push_back(i);
      else if (!t.shape.empty()) other.push_back(i);
    }
    if (!four.empty() && (other.empty() || chance(0.85))) {
      const auto at = static_cast<std::size_t>(integer(0, static_cast<std::int64_t>(four.size()) - 1));
      const std::string& input = four[at];
      RecordedShape shape{true, {"", "", "", ""}};
      const auto kind = integer(0, 9);
      if (kind <= 2) {
        shape.has_shape = false;  // no shape field: the rank is not recorded either
      } else if (kind <= 4) {
        shape.dims = {"N", "?", chance(0.5) ? "height" : "?", "width"};
      } else if (kind <= 7) {
        shape.dims = {chance(0.5) ? "batch" : "", "", "h", "w"};
      } else {
        shape.dims = {"N", "", "", ""};  // the batch alone: the batch size closes it
      }
      if (kind <= 7 && chance(0.6)) {
        // Of the 4-D inputs (the one drawn first), the one where a default shape that does not
        // fit meets operands alone, or else other nodes too, or else other nodes alone.
        Misfit best;
        std::string open;
        for (std::size_t i = 0; i < four.size(); ++i) {
          const std::string& candidate = four[(at + i) % four.size()];
          Misfit m = misfit_default_shape(cut, candidate, shape);
          if (m.rank > best.rank) {
            best = std::move(m);
            open = candidate;
          }
        }
        // Where no operand meets an extent the default shape would change, now and then one is
        // added: the input drawn beside a constant of that extent.
        if (best.rank < 3 && chance(0.5) && meet_an_operand(input, shape)) {
          best = misfit_default_shape(cut_network(net_), input, shape);
          open = input;
        }
        if (best.rank > 0) {
          net_.recorded_shapes[open] = shape;
          set_option(net_.options, "--default-shape", best.text);
          return;
        }
      }
      net_.recorded_shapes[input] = shape;
      if (kind <= 7 || chance(0.5)) set_option(net_.options, "--default-shape", default_shape_for(cut, input));
      return;
    }
    if (other.empty()) return;
    const std::string& input = one_of(other);
    const Dims& s = net_.tensor(input).shape;
    RecordedShape shape{true, std::vector<std::string>(s.size(), "")};
    if (s[0] == 1 && (s.size() == 1 || chance(0.6))) {
      shape.dims[0] = "N";  // the batch alone, of extent 1: the batch size closes it
    } else if (s.size() > 1) {
      shape.dims.back() = "?";  // another dimension open: refused naming the input
      if (chance(0.5)) set_option(net_.options, "--default-shape", "1,4,4,3");
    } else {
      return;  // a batch other than 1 that the batch size would close to 1
    }
    net_.recorded_shapes[input] = shape;
  }
};

}  // namespace

bool values_reach_an_output(const Network& net, const std::string& tensor) {
  std::vector<std::string> pending{tensor};
  std::set<std::string> seen;
  while (!pending.empty()) {
    const std::string t = pending.back();
    pending.pop_back();
    if (!seen.insert(t).second) continue;
    if (listed(net.outputs, t)) return true;
    for (const Node* r : net.readers(t)) {
      if (r->op == "Shape") continue;
      pending.insert(pending.end(), r->outputs.begin(), r->outputs.end());
    }
  }
  return false;
}

// ---- the options ----

std::optional<std::string> option_value(const std::vector<std::string>& options, const std::string& flag) {
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (options[i] == flag) return takes_value(flag) && i + 1 < options.size() ? options[i + 1] : std::string();
    if (takes_value(options[i])) ++i;
  }
  return std::nullopt;
}

std::vector<std::string> option_names(const std::vector<std::string>& options, const std::string& flag) {
  std::vector<std::string> out;
  const auto v = option_value(options, flag);
  if (!v || v->empty()) return out;
  std::istringstream list(*v);
  for (std::string n; std::getline(list, n, ',');) out.push_back(n);
  return out;
}

void draw_request_options(Network& network) { Draw(network).run(); }

// ---- what the request asks ----

Network cut_network(const Network& net) {
  const auto outs = option_names(net.options, "--subgraph-outputs");
  const auto ins = option_names(net.options, "--subgraph-inputs");
  if (outs.empty() && ins.empty()) return net;
  // The nodes that compute the cut inputs go; the cut inputs come first, then the model inputs
  // in their order, as the converter keeps them: every one where no input is cut (a model
  // input the cut outputs do not need stays an input of the file), and otherwise those the cut
  // outputs still read past the cut inputs (cut inputs name the file's inputs anew).
  Network cut = net;
  if (!outs.empty()) cut.outputs = outs;
  const std::vector<std::string> model_inputs = cut.inputs;
  // A node of several outputs stays for those not cut (pruned where nothing needs them): a cut
  // one is renamed away, unread.
  for (Node& n : cut.nodes) {
    if (n.outputs.size() < 2) continue;
    for (auto& o : n.outputs) {
      if (!listed(ins, o)) continue;
      Tensor away = cut.tensor(o);
      away.name = o + "_cut";
      o = away.name;
      cut.tensors.emplace(away.name, std::move(away));
    }
  }
  cut.nodes.erase(std::remove_if(cut.nodes.begin(), cut.nodes.end(),
                                 [&](const Node& n) {
                                   return std::any_of(n.outputs.begin(), n.outputs.end(),
                                                      [&](const std::string& o) { return listed(ins, o); });
                                 }),
                  cut.nodes.end());
  cut.inputs = ins;
  // A Shape reads its operand's extents alone, which the converter computes: where inputs are cut,
  // it is the constant of those extents, and a model input that only Shapes read goes.
  if (!ins.empty()) {
    // (The layout an input takes the default shape in follows the network as written, the
    // nodes behind the Shapes included.)
    const Network written = pruned(cut);
    for (const std::vector<std::string>* names : {&ins, &model_inputs}) {
      for (const auto& name : *names) {
        if (written.tensors.count(name) && reaches_window(written, name)) cut.windows_behind_shapes.insert(name);
      }
    }
    for (auto n = cut.nodes.begin(); n != cut.nodes.end();) {
      if (n->op != "Shape") {
        ++n;
        continue;
      }
      Tensor& extents = cut.tensors.at(n->outputs.at(0));
      const Dims& operand = cut.tensor(n->inputs.at(0)).shape;
      extents.values.assign(operand.begin(), operand.end());
      extents.constant = true;
      n = cut.nodes.erase(n);
    }
  }
  cut = pruned(std::move(cut));
  const std::set<std::string> needed = needed_by(cut, cut.outputs);
  for (const auto& i : model_inputs) {
    if ((needed.count(i) || ins.empty()) && !listed(cut.inputs, i)) {
      cut.inputs.push_back(i);
      cut.tensors.emplace(i, net.tensor(i));  // (pruning drops an input nothing reads)
    } else if (!listed(cut.inputs, i)) {
      cut.tensors.erase(i);
      cut.recorded_shapes.erase(i);
    }
  }
  return cut;
}

std::optional<std::string> unfit_default_shape_input(const Network& net) {
  const Network cut = cut_network(net);
  const std::string text = option_value(net.options, "--default-shape").value_or("1,224,224,3");
  for (const auto& [name, recorded] : net.recorded_shapes) {
    if (!listed(cut.inputs, name) || cut.tensor(name).shape.size() != 4 || !takes_default_shape(recorded)) continue;
    const auto given = default_shape_dims(cut, name, text);
    if (given && default_shape_misfits(cut, name, *given).any()) return name;
  }
  return std::nullopt;
}

std::vector<std::string> with_fitting_default_shape(const Network& net, std::vector<std::string> options) {
  if (const auto input = unfit_default_shape_input(net)) {
    set_option(options, "--default-shape", default_shape_for(cut_network(net), *input));
  }
  return options;
}

std::vector<std::string> requantised_convs(const Network& net, const std::string& flag) {
  if (!has_option(net.options, flag)) return {};
  return convs_requantised(cut_network(net), flag == "--quant-channel");
}

namespace {
// A conv's filter (operand 1) or bias (operand 2) that the model also delivers as an output, or
// that other nodes read too: the conv reads a copy of the stored constant through a
// DequantizeLinear of its own (placed right before the conv), so that requantising it leaves the
// other readers' values as they are, and each conv's bias follows its own copy.
void give_conv_its_own(Network& net, const std::string& conv_name, std::size_t operand) {
  const auto conv = std::find_if(net.nodes.begin(), net.nodes.end(), [&](const Node& n) { return n.name == conv_name; });
  if (conv->inputs.size() <= operand || conv->inputs[operand].empty()) return;
  const Node* dq = maker(net, conv->inputs[operand]);
  if (!listed(net.outputs, dq->outputs[0]) && net.readers(dq->outputs[0]).size() < 2) return;
  const auto fresh = [&](const std::string& base) {
    std::string name = base + "_conv";
    while (net.tensors.count(name) > 0) name += "_";
    return name;
  };
  Node copy = *dq;
  copy.name = fresh(dq->name);
  copy.inputs[0] = fresh(dq->inputs[0]);
  copy.outputs = {fresh(dq->outputs[0])};
  Tensor stored = net.tensor(dq->inputs[0]);
  stored.name = copy.inputs[0];
  Tensor result = net.tensor(dq->outputs[0]);
  result.name = copy.outputs[0];
  net.tensors[stored.name] = std::move(stored);
  net.tensors[result.name] = std::move(result);
  conv->inputs[operand] = copy.outputs[0];
  net.nodes.insert(conv, std::move(copy));
}
}  // namespace

std::string copy_run_name(int run, const std::string& tensor) { return fmt::format("copyrun{}__{}", run, tensor); }

namespace {

// The network run kCopyRuns times, carrying the targets of --copy-layers (reference_network).
Network run_copies(const Network& net) {
  std::map<std::string, std::string> source_of;  // target -> source
  for (std::size_t k = 0; k + 1 < net.options.size(); ++k) {
    if (net.options[k] != "--copy-layers") continue;
    const std::string& pair = net.options[k + 1];
    const auto colon = pair.find(':');
    if (colon == std::string::npos) continue;
    const std::string target = pair.substr(colon + 1);
    if (!net.tensors.count(target) || !net.tensor(target).constant) continue;
    // (A pair of two types is drawn to be refused: the model computes without it.)
    const std::string source = pair.substr(0, colon);
    if (net.tensors.count(source) && net.tensor(source).type != net.tensor(target).type) continue;
    source_of[target] = source;
  }
  if (source_of.empty()) return net;
  Network out = net;
  out.nodes.clear();
  out.outputs.clear();
  std::map<std::string, Tensor> delivered;  // the targets delivered as outputs, run by run
  for (int run = 1; run <= kCopyRuns; ++run) {
    const bool last = run == kCopyRuns;
    const auto named = [&](int r, const std::string& t) {
      if (t.empty() || r == kCopyRuns || listed(net.inputs, t) || (net.tensor(t).constant && !source_of.count(t))) {
        return t;
      }
      return copy_run_name(r, t);
    };
    const auto read = [&](const std::string& t) {
      const auto target = source_of.find(t);
      if (target == source_of.end()) return named(run, t);
      if (run > 1) return named(run - 1, target->second);
      // The first run reads zeros.
      const std::string zeros = copy_run_name(0, t);
      Tensor z = net.tensor(t);
      z.name = zeros;
      std::fill(z.values.begin(), z.values.end(), 0.0);
      out.tensors[zeros] = std::move(z);
      return zeros;
    };
    for (const Node& n : net.nodes) {
      Node copy = n;
      if (!last) copy.name = copy_run_name(run, n.name);
      for (auto& i : copy.inputs) i = read(i);
      for (auto& o : copy.outputs) {
        o = named(run, o);
        if (!last && !o.empty()) {
          Tensor t = net.tensor(n.outputs[static_cast<std::size_t>(&o - copy.outputs.data())]);
          t.name = o;
          out.tensors[o] = std::move(t);
        }
      }
      out.nodes.push_back(std::move(copy));
    }
    // (An output that is the same tensor in every run, a constant or a model input, stands once,
    // in the last run.)
    // (A target delivered as an output gives the state that run's layers read, through an
    // Identity of the output's name in that run.)
    for (const auto& o : net.outputs) {
      if (source_of.count(o)) {
        const std::string t = named(run, o);
        out.nodes.push_back({"Identity", copy_run_name(run, o + "_state"), {read(o)}, {t}, {}});
        Tensor state = net.tensor(o);
        state.name = t;
        state.constant = false;
        state.values.clear();
        delivered[t] = std::move(state);
        out.outputs.push_back(t);
        continue;
      }
      const std::string t = named(run, o);
      if (last || t != o) out.outputs.push_back(t);
    }
  }
  for (const auto& [target, source] : source_of) out.tensors.erase(target);
  for (auto& [name, t] : delivered) out.tensors[name] = std::move(t);
  return out;
}

}  // namespace

Network reference_network(const Network& net, bool requantised) {
  Network ref = cut_network(net);
  if (!requantised) return run_copies(ref);
  for (const auto& [flag, per_channel] : {std::pair{"--quant-channel", true}, std::pair{"--quant-tensor", false}}) {
    if (!has_option(net.options, flag)) continue;
    for (const auto& name : convs_requantised(ref, per_channel)) {
      give_conv_its_own(ref, name, 1);
      give_conv_its_own(ref, name, 2);
      const Node& conv = *std::find_if(ref.nodes.begin(), ref.nodes.end(), [&](const Node& n) { return n.name == name; });
      const QuantisedConv q = *quantised_conv(ref, conv);
      if (per_channel) {
        stretch_per_channel(ref, q);
      } else {
        onto_one_scale(ref, q, true);
      }
    }
  }
  return run_copies(ref);
}

bool named_by_cut(const Network& net, const std::string& tensor) {
  return listed(option_names(net.options, "--subgraph-outputs"), tensor) ||
         listed(option_names(net.options, "--subgraph-inputs"), tensor);
}

std::vector<std::string> recorded_cut_inputs(const Network& net) {
  std::vector<std::string> out;
  for (const auto& name : option_names(net.options, "--subgraph-inputs")) {
    if (!net.tensors.count(name)) continue;
    const auto recorded = net.recorded_shapes.find(name);
    if (recorded == net.recorded_shapes.end() || recorded->second.has_shape) out.push_back(name);
  }
  return out;
}

FormRequest form_request(const Network& net, const ModelForm& form) {
  const std::string name = form.name();
  FormRequest r{net, net.options, "",
                name == "onnx" || name == "qnf" || (name == "tflite" && tflite_holds_requantised_convs(net))};
  // --copy-layers names the ONNX form's constant: the TFLite, NNEF and ZIdud writers give each
  // constant a name of their own (after its values, or its reader), which the option cannot name.
  if (name != "onnx" && name != "qnf" && has_option(net.options, "--copy-layers")) {
    r.skip = "--copy-layers names a constant as the ONNX form names it, which this form's writer names otherwise";
    return r;
  }
  // A recurrent layer: the TFLite and NNEF writers write none (ONNX's GRU has no operator of theirs).
  if ((name == "tflite" || name == "nnef") &&
      std::any_of(net.nodes.begin(), net.nodes.end(), [](const Node& n) { return n.op == "GRU"; })) {
    r.skip = "a GRU, which this form's writer does not write (no operator of the format computes it)";
    return r;
  }
  if (name == "onnx" || name == "tflite") return r;
  remove_option(r.options, "--subgraph-outputs");
  remove_option(r.options, "--subgraph-inputs");
  if (name == "qnf") return r;  // the file of the ONNX form, converted with the cut
  // The NNEF and ZIdud routes refuse cuts by name: they convert the cut network itself.
  r.network = cut_network(net);
  r.network.options = r.options;
  // An NNEF graph declares each of its results once (a name twice is a syntax error).
  std::vector<std::string> outs = r.network.outputs;
  std::sort(outs.begin(), outs.end());
  if (std::adjacent_find(outs.begin(), outs.end()) != outs.end()) r.skip = "an output listed twice";
  if (name == "zidud") {
    // The IR's outputs are the nodes nothing reads, in an order of the reader's: one tensor
    // cannot be two of them, nor a model input one, and other names have no order to follow.
    for (const auto& o : outs) {
      if (listed(r.network.inputs, o)) r.skip = "a model input listed as an output";
    }
    remove_option(r.options, "--output-names");
    remove_option(r.options, "--input-names");
    r.network.options = r.options;
  }
  return r;
}

WrittenModel write_request(const ModelForm& form, const FormRequest& request, const std::filesystem::path& dir) {
  WrittenModel written = form.write(request.network, dir);
  // A node drawn to be refused that the request's cut keeps (the QNF form's model is a file the
  // ONNX form converted already).
  if (written.must_refuse.empty() && form.name() != "qnf" && !request.network.must_refuse.empty()) {
    const Network cut = cut_network(request.network);
    for (const Node& n : cut.nodes) {
      if (const auto it = request.network.must_refuse.find(n.name); it != request.network.must_refuse.end()) {
        written.must_refuse = it->second;
        if (const auto words = request.network.refusal_holds.find(n.name); words != request.network.refusal_holds.end()) {
          written.refusal_holds = words->second;
          written.refused_node = n.name;
        }
        break;
      }
    }
  }
  // An int64 output the file cannot deliver must be refused naming it (one it may deliver, where
  // it is refused, named).
  if (form.name() == "onnx" || form.name() == "tflite" || form.name() == "nnef") {
    const Network cut = cut_network(request.network);
    for (const auto& o : cut.outputs) {
      const auto delivery = int64_delivery(cut, o);
      if (!delivery || delivery->refusal.empty() || !written.must_name_tensor.empty()) continue;
      written.must_name_tensor = o;
      if (delivery->type.empty() && written.must_refuse.empty()) written.must_refuse = delivery->refusal;
    }
  }
  // The ONNX form leaves the input open: a default shape a node reading it cannot take is
  // refused naming the input.
  if (form.name() == "onnx") {
    if (const auto input = unfit_default_shape_input(request.network)) {
      written.must_refuse = fmt::format("--default-shape {} gives '{}' extents a node reading it cannot take",
                                        option_value(request.options, "--default-shape").value_or("(none)"), *input);
      written.must_name = *input;
    }
  }
  // The TFLite form holds every 4-D tensor NHWC, the cut ones included.
  if (form.name() == "tflite") {
    for (const auto& name : option_names(request.options, "--subgraph-inputs")) {
      if (request.network.tensor(name).shape.size() == 4) written.nhwc_inputs.insert(name);
    }
    for (const auto& name : option_names(request.options, "--subgraph-outputs")) {
      if (request.network.tensor(name).shape.size() == 4) written.nhwc_outputs.insert(name);
    }
  }
  return written;
}

BoundaryRequest boundary_request(const std::vector<std::string>& options, const std::vector<std::string>& inputs,
                                 const std::vector<std::string>& outputs) {
  BoundaryRequest b;
  const auto in_names = option_names(options, "--input-names");
  for (std::size_t k = 0; k < inputs.size(); ++k) b.input_names[inputs[k]] = k < in_names.size() ? in_names[k] : inputs[k];
  const auto out_names = option_names(options, "--output-names");
  for (std::size_t k = 0; k < outputs.size(); ++k) b.output_names.push_back(k < out_names.size() ? out_names[k] : outputs[k]);
  const auto type_of = [&](const char* flag) {
    const auto v = option_value(options, flag);
    return v && *v != "none" ? *v : std::string();
  };
  b.input_type = type_of("--input-type");
  b.output_type = type_of("--output-type");
  b.uint8_activations = option_value(options, "--activation-datatype") == std::optional<std::string>("uint8");
  return b;
}

std::vector<const Node*> input_quantizers(const Network& net, const std::string& input) {
  // Nodes that move their data operand's values and compute none.
  static const std::set<std::string> kMoves = {"Identity", "Reshape", "Flatten", "Squeeze", "Unsqueeze", "Transpose"};
  std::vector<const Node*> out;
  std::vector<std::string> pending{input};
  while (!pending.empty()) {
    const std::string t = pending.back();
    pending.pop_back();
    for (const Node* r : net.readers(t)) {
      if (r->inputs.empty() || r->inputs[0] != t) continue;
      if (kMoves.count(r->op)) {
        pending.push_back(r->outputs.at(0));
      } else if (r->op == "QuantizeLinear" && values_reach_an_output(net, r->outputs.at(0))) {
        // (A QuantizeLinear whose values reach no output, such as one only a Shape reads behind,
        // is no node of the converted graph.)
        out.push_back(r);
      }
    }
  }
  return out;
}

const Node* input_quantizer(const Network& net, const std::string& input) {
  const Node* taken = nullptr;
  double widest = 0;
  for (const Node* q : input_quantizers(net, input)) {
    const auto& scales = net.tensor(q->inputs.at(1)).values;
    const double scale = *std::max_element(scales.begin(), scales.end());
    if (!taken || scale > widest || (scale == widest && q->outputs.at(0) < taken->outputs.at(0))) {
      taken = q;
      widest = scale;
    }
  }
  return taken;
}

std::optional<OutputGrid> input_grid(const Network& net, const std::string& input) {
  const auto type = option_value(net.options, "--input-type");
  if (!listed(net.inputs, input) || (type != std::optional<std::string>("int8") && type != std::optional<std::string>("uint8"))) {
    return std::nullopt;
  }
  // An int8 or uint8 input on a stored grid: that grid, its zero point moved by 128 where the
  // other integer type is asked.
  if (const ElemType held = net.tensor(input).type; held == ElemType::int8 || held == ElemType::uint8) {
    auto g = stored_input_grid(net, input);
    if (!g) return std::nullopt;
    const double shift = *type == g->type ? 0.0 : *type == "uint8" ? 128.0 : -128.0;
    for (auto& z : g->zero) z += shift;
    g->type = *type;
    return g;
  }
  OutputGrid g{{1.0 / 128}, {*type == "int8" ? 0.0 : 128.0}, std::nullopt, *type};
  // The grid of the QuantizeLinear input_quantizer names, whatever the order of the readers (the
  // other readers read the input dequantised); without one, the fixed grid.
  if (const Node* q = input_quantizer(net, input)) {
    const bool has_zero = q->inputs.size() > 2 && !q->inputs[2].empty();
    g.scale = {net.tensor(q->inputs.at(1)).values.at(0)};
    g.zero = {has_zero ? net.tensor(q->inputs[2]).values.at(0) : 0.0};
    g.type = !has_zero || net.tensor(q->inputs[2]).type == ElemType::uint8 ? "uint8" : "int8";
  }
  return g;
}

NdArray on_input_grid(const Network& net, const std::string& input, NdArray values) {
  const auto g = input_grid(net, input);
  if (!g) return values;
  const double scale = g->scale[0], zero = g->zero[0];
  const double qmin = g->type == "uint8" ? 0 : -128, qmax = g->type == "uint8" ? 255 : 127;
  std::vector<double> v = values.to_doubles();
  for (auto& x : v) {
    const double q = std::clamp(std::nearbyint(x / scale) + zero, qmin, qmax);
    x = static_cast<float>(static_cast<float>(scale) * static_cast<float>(q - zero));
  }
  return NdArray::from_doubles(dtypes::float32, v, values.shape());
}

std::optional<OutputGrid> stored_input_grid(const Network& net, const std::string& input) {
  const ElemType type = net.tensor(input).type;
  if (!listed(net.inputs, input) || (type != ElemType::int8 && type != ElemType::uint8)) return std::nullopt;
  static const std::set<std::string> kMoves = {"Identity", "Reshape", "Flatten", "Squeeze",
                                               "Unsqueeze", "Transpose", "Slice", "Concat"};
  // The axis of `t` that the axis `a` of a grid of several scales stands on in the input, back
  // through the moves that keep it whole; nothing through another move.
  const auto input_axis = [&](std::string t, std::int64_t a) -> std::optional<std::int64_t> {
    while (t != input) {
      const Node* m = maker(net, t);
      if (!m) return std::nullopt;
      const auto rank = static_cast<std::int64_t>(net.tensor(t).shape.size());
      if (m->op == "Transpose") {
        Dims perm;
        if (const auto* given = m->attribute("perm")) {
          perm = given->ints;
        } else {
          for (auto d = rank; d-- > 0;) perm.push_back(d);
        }
        a = perm.at(static_cast<std::size_t>(a));
      } else if (m->op == "Unsqueeze") {
        Dims axes;
        if (const auto* given = m->attribute("axes")) {
          axes = given->ints;
        } else if (m->inputs.size() > 1) {
          for (const double v : net.tensor(m->inputs[1]).values) axes.push_back(static_cast<std::int64_t>(v));
        }
        std::int64_t before = 0;
        for (std::int64_t x : axes) {
          if (x < 0) x += rank;
          if (x == a) return std::nullopt;
          if (x < a) ++before;
        }
        a -= before;
      } else if (m->op != "Identity" && m->op != "Slice" && m->op != "Concat") {
        return std::nullopt;
      }
      t = m->inputs.at(0);
    }
    return a;
  };
  std::optional<OutputGrid> shared;
  std::vector<std::string> pending{input};
  std::set<std::string> seen;
  while (!pending.empty()) {
    const std::string t = pending.back();
    pending.pop_back();
    if (!seen.insert(t).second) continue;
    // (The input itself may be an output too: it delivers its values on its grid.)
    if (t != input && listed(net.outputs, t)) return std::nullopt;
    for (const Node* r : net.readers(t)) {
      for (std::size_t k = 1; k < r->inputs.size(); ++k) {
        if (r->inputs[k] == t && r->op != "Concat") return std::nullopt;
      }
      if (r->inputs.empty() || r->inputs[0] != t) return std::nullopt;
      if (kMoves.count(r->op)) {
        if (r->op == "Concat" && std::any_of(r->inputs.begin(), r->inputs.end(), [&](const std::string& i) { return i != t; })) {
          return std::nullopt;
        }
        pending.push_back(r->outputs.at(0));
        continue;
      }
      const bool qlinear = r->op.rfind("QLinear", 0) == 0;
      if ((r->op != "DequantizeLinear" && !qlinear) || r->inputs.size() < 2) return std::nullopt;
      OutputGrid g;
      g.scale = net.tensor(r->inputs[1]).values;
      const bool has_zero = r->inputs.size() > 2 && !r->inputs[2].empty();
      g.zero = has_zero ? net.tensor(r->inputs[2]).values : std::vector<double>(g.scale.size(), 0.0);
      g.type = type == ElemType::int8 ? "int8" : "uint8";
      if (g.scale.empty() || g.zero.size() != g.scale.size()) return std::nullopt;
      if (net.tensor(r->inputs[1]).shape.size() == 1) {
        if (qlinear) return std::nullopt;
        const auto rank = static_cast<std::int64_t>(net.tensor(t).shape.size());
        std::int64_t a = r->attribute("axis") ? r->attribute("axis")->ints.at(0) : 1;
        if (a < 0) a += rank;
        g.axis = input_axis(t, a);
        if (!g.axis) return std::nullopt;
      }
      if (shared && (shared->scale != g.scale || shared->zero != g.zero || shared->axis != g.axis)) return std::nullopt;
      shared = std::move(g);
    }
  }
  return shared;
}

NdArray file_input_values(const Network& net, const std::string& input, const NdArray& given, const std::string& asked) {
  if (asked.empty() || (given.dtype() != dtypes::int8 && given.dtype() != dtypes::uint8)) return given;
  const auto g = stored_input_grid(net, input);
  if (!g) return given;
  std::vector<double> v = given.to_doubles();
  if (asked == "float32") {
    const Dims& shape = net.tensor(input).shape;
    std::int64_t inner = 1, extent = 1;
    if (g->axis) {
      extent = shape.at(static_cast<std::size_t>(*g->axis));
      for (auto d = static_cast<std::size_t>(*g->axis) + 1; d < shape.size(); ++d) inner *= shape[d];
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
      const auto c = static_cast<std::size_t>((static_cast<std::int64_t>(i) / inner) % extent);
      v[i] = static_cast<float>(static_cast<float>(g->scale.at(c)) * static_cast<float>(v[i] - g->zero.at(c)));
    }
    return NdArray::from_doubles(dtypes::float32, v, given.shape());
  }
  if (asked != "int8" && asked != "uint8") return given;
  const double shift = asked == g->type ? 0.0 : asked == "uint8" ? 128.0 : -128.0;
  for (auto& x : v) x += shift;
  return NdArray::from_doubles(asked == "int8" ? dtypes::int8 : dtypes::uint8, v, given.shape());
}

std::optional<OutputGrid> output_grid(const Network& net, const std::string& output) {
  if (listed(net.inputs, output)) {
    // (An int8 or uint8 input on a stored grid holds it whatever --input-type asks.)
    if (auto g = input_grid(net, output)) return g;
    const ElemType held = net.tensor(output).type;
    return held == ElemType::int8 || held == ElemType::uint8 ? stored_input_grid(net, output) : std::nullopt;
  }
  const Node* m = maker(net, output);
  // A constant of stored integers: the grid of the DequantizeLinears that read it where they share
  // one; one that several grids read has none of its own (the model delivers its integers).
  if (!m && net.tensor(output).constant) {
    std::optional<OutputGrid> shared;
    for (const Node* r : net.readers(output)) {
      if (r->op != "DequantizeLinear" || r->inputs.at(0) != output) continue;
      auto g = output_grid(net, r->outputs.at(0));
      if (!g || (shared && (shared->scale != g->scale || shared->zero != g->zero || shared->axis != g->axis))) {
        return std::nullopt;
      }
      shared = std::move(g);
    }
    return shared;
  }
  // Through nodes that move values without computing (each carries the axis of several scales
  // along where it keeps it whole), and a Clip of stored integers, to the QuantizeLinear
  // that stores them or the DequantizeLinear that makes them float.
  static const std::set<std::string> kMoves = {"Transpose", "Reshape", "Identity", "Squeeze", "Unsqueeze", "Flatten"};
  std::vector<const Node*> moves;  // from the output back
  while (m && (kMoves.count(m->op) || (m->op == "Clip" && net.tensor(m->inputs.at(0)).type != ElemType::float32))) {
    if (m->op != "Clip") moves.push_back(m);
    m = maker(net, m->inputs.at(0));
  }
  // A model input moved: the grid --input-type gives the input, which the moves pass on.
  if (const std::string input = moved_model_input(net, output); !input.empty()) return input_grid(net, input);
  if (!m || (m->op != "QuantizeLinear" && m->op != "DequantizeLinear")) return std::nullopt;
  OutputGrid g;
  const Tensor& scale = net.tensor(m->inputs.at(1));
  g.scale = scale.values;
  const bool has_zero = m->inputs.size() > 2 && !m->inputs[2].empty();
  g.zero = has_zero ? net.tensor(m->inputs[2]).values : std::vector<double>(g.scale.size(), 0.0);
  const ElemType type = has_zero ? net.tensor(m->inputs[2]).type
                        : m->op == "DequantizeLinear" ? net.tensor(m->inputs[0]).type
                                                      : ElemType::uint8;
  g.type = type == ElemType::int8 ? "int8" : "uint8";
  if (scale.shape.size() == 1) {
    const std::size_t rank = net.tensor(m->inputs[0]).shape.size();
    const std::int64_t axis = m->attribute("axis") ? m->attribute("axis")->ints.at(0) : 1;
    g.axis = axis < 0 ? axis + static_cast<std::int64_t>(rank) : axis;
  }
  if (g.scale.size() > 1) {
    // The axis of several scales moves with each transpose, and with each other move that keeps
    // it whole (the same extent behind the same number of entries); a move that splits or merges
    // it leaves the output no grid.
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
      if ((*it)->op != "Transpose") {
        const Dims& from = net.tensor((*it)->inputs.at(0)).shape;
        const Dims& to = net.tensor((*it)->outputs.at(0)).shape;
        const auto in_front = [](const Dims& d, std::size_t n) {
          std::int64_t p = 1;
          for (std::size_t k = 0; k < n; ++k) p *= d[k];
          return p;
        };
        const auto a = static_cast<std::size_t>(*g.axis);
        if (a >= from.size()) return std::nullopt;  // (shapes the network does not record)
        std::optional<std::int64_t> kept;
        for (std::size_t j = 0; j < to.size(); ++j) {
          if (to[j] == from.at(a) && in_front(to, j) == in_front(from, a)) kept = static_cast<std::int64_t>(j);
        }
        if (!kept) return std::nullopt;
        g.axis = kept;
        continue;
      }
      Dims perm;
      if (const auto* given = (*it)->attribute("perm")) {
        perm = given->ints;
      } else {  // (none given: the axes reversed)
        for (auto d = static_cast<std::int64_t>(net.tensor((*it)->inputs[0]).shape.size()); d-- > 0;) perm.push_back(d);
      }
      g.axis = std::find(perm.begin(), perm.end(), *g.axis) - perm.begin();
    }
  }
  return g;
}

std::string own_name_refusal(const Network& net, const std::vector<std::string>& options) {
  const auto type_asked = [&](const char* flag) {
    const auto v = option_value(options, flag);
    return v && *v != "none" ? *v : std::string();
  };
  const std::string input_type = type_asked("--input-type"), output_type = type_asked("--output-type");
  const auto names = option_names(options, "--output-names");
  const auto input_names = option_names(options, "--input-names");
  for (std::size_t k = 0; k < net.outputs.size(); ++k) {
    const std::string& o = net.outputs[k];
    if (!listed(net.inputs, o)) continue;
    // A float input, or an int8 or uint8 one (which the model holds on the grid its readers give
    // it, or as plain integers): the type each role takes.
    const ElemType type = net.tensor(o).type;
    const bool integers = type == ElemType::int8 || type == ElemType::uint8;
    if (!integers && type != ElemType::float32) continue;
    const std::string own = elem_type_name(type);
    // An input that --input-names renames leaves the output its name.
    const auto at = static_cast<std::size_t>(std::find(net.inputs.begin(), net.inputs.end(), o) - net.inputs.begin());
    if (at < input_names.size() && input_names[at] != o) continue;
    const std::string held = integers ? (input_type.empty() ? own : input_type)
                             : input_type == "int8" || input_type == "uint8" ? input_type
                                                                              : "float32";
    const std::string delivered = output_type.empty() ? own : output_type;
    // The input itself, of one type on one grid; but the real values of stored integers stay two
    // tensors, the input's and the output's.
    if (held == delivered && !(integers && held == "float32")) continue;
    // (A float input has no grid to store it on: refused as the README lists.)
    if (!integers && held == "float32") continue;
    if (k < names.size() && names[k] != o) continue;
    return fmt::format("the model output '{}' is the model input of that name, which {} makes {}, where the output is "
                       "{}: it needs a layer of its own, and {}",
                       o, input_type.empty() ? "the model" : "--input-type", held, delivered,
                       k < names.size() ? "--output-names gives it the input's name" : "no --output-names names it");
  }
  return "";
}

std::optional<Int64Delivery> int64_delivery(const Network& net, const std::string& output) {
  const Tensor& t = net.tensor(output);
  if (t.type != ElemType::int64) return std::nullopt;
  if (listed(net.inputs, output)) {
    return Int64Delivery{"int64", fmt::format("the model input '{}' of int64 values is also a model output", output)};
  }
  std::vector<double> values = t.values;
  if (!t.constant) {
    const Node* m = maker(net, output);
    if (!m || m->op != "Shape") {
      return Int64Delivery{"", fmt::format("the model output '{}' holds int64 values the model does not fix", output)};
    }
    const Dims& s = net.tensor(m->inputs.at(0)).shape;
    values.assign(s.begin(), s.end());
  }
  for (const double v : values) {
    if (v < -2147483648.0 || v > 2147483647.0) {
      return Int64Delivery{"", fmt::format("the model output '{}' holds the int64 value {}, which int32 does not hold",
                                           output, v)};
    }
  }
  return Int64Delivery{"int32", ""};
}

std::vector<std::string> drawn_features(const Network& net) {
  std::vector<std::string> out;
  // The forms drawn to convert or to be refused that the network keeps.
  std::set<std::string> forms;
  for (const auto* drawn : {&net.must_convert, &net.must_refuse}) {
    for (const auto& [name, form] : *drawn) {
      if (net.tensors.count(name)) forms.insert(form);
    }
  }
  out.insert(out.end(), forms.begin(), forms.end());
  // The draws of docs/e2e-check.md's table that the network holds (listed_draws).
  for (const auto& draw : held_draws(net)) out.push_back("drawn: " + draw);
  const auto outs = option_names(net.options, "--subgraph-outputs");
  if (!outs.empty()) {
    out.push_back("--subgraph-outputs");
    if (std::any_of(outs.begin(), outs.end(), [&](const std::string& o) { return listed(net.outputs, o); })) {
      out.push_back("--subgraph-outputs at a model output");
    }
    if (std::any_of(outs.begin(), outs.end(), [&](const std::string& o) {
          return net.tensors.count(o) && inside_a_pattern(net, o);
        })) {
      out.push_back("--subgraph-outputs inside a folded pattern");
    }
    const std::set<std::string> needed = needed_by(net, outs);
    if (std::any_of(net.inputs.begin(), net.inputs.end(), [&](const std::string& i) { return !needed.count(i); })) {
      out.push_back("--subgraph-outputs leaving a model input unneeded");
    }
  }
  if (has_option(net.options, "--subgraph-inputs")) {
    out.push_back("--subgraph-inputs");
    if (recorded_cut_inputs(net).empty()) out.push_back("--subgraph-inputs without a recorded shape");
    for (const auto& name : option_names(net.options, "--subgraph-inputs")) {
      const Node* n = maker(net, name);
      if (n && n->outputs.size() > 1) {
        out.push_back("--subgraph-inputs at one output of several");
        break;
      }
    }
  }
  if (has_option(net.options, "--output-names")) out.push_back("--output-names");
  if (has_option(net.options, "--input-names")) out.push_back("--input-names");
  if (const auto type = option_value(net.options, "--input-type")) {
    for (const auto& i : net.inputs) {
      if (net.tensors.count(i) && stored_input_grid(net, i)) {
        out.push_back("--input-type " + *type + " of an int8 or uint8 input on a DequantizeLinear's grid");
        break;
      }
    }
  }
  std::vector<std::string> sorted = net.outputs;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) out.push_back("an output listed twice");
  if (std::any_of(net.outputs.begin(), net.outputs.end(), [&](const std::string& o) { return listed(net.inputs, o); })) {
    out.push_back("a model input as an output");
    if (has_option(net.options, "--input-type") || has_option(net.options, "--output-type")) {
      out.push_back(own_name_refusal(cut_network(net), net.options).empty()
                        ? "a model input as an output, under a type option, converting"
                        : "a model input as an output, under a type option, refused for want of a name");
    }
  }
  const auto unfit = unfit_default_shape_input(net);
  for (const auto& [name, shape] : net.recorded_shapes) {
    if (!listed(net.inputs, name)) continue;
    if (unfit == name) out.push_back("a default shape a node reading the input cannot take");
    if (!shape.has_shape) {
      out.push_back("an input without a recorded shape");
    } else if (shape.dims.size() != 4) {
      out.push_back("an input of other than four dimensions with an open one");
    } else {
      const bool batch_only = std::all_of(shape.dims.begin() + 1, shape.dims.end(), [](const std::string& d) { return d.empty(); });
      out.push_back(batch_only ? "an input with an open batch" : "an input with open dimensions");
    }
  }
  for (const char* flag : {"--default-shape", "--quant-channel", "--quant-tensor", "--activation-datatype",
                           "--transpose-conv-filter-datatype", "--input-type", "--output-type"}) {
    if (has_option(net.options, flag)) out.push_back(flag);
  }
  // The forms of the requests that one tensor plays two roles in, or that a format holds in a
  // way of its own.
  const Network cut = cut_network(net);
  for (const auto& [flag, per_channel] : {std::pair{"--quant-channel", true}, std::pair{"--quant-tensor", false}}) {
    if (has_option(net.options, flag) && biases_read_elsewhere(cut, per_channel)) {
      out.push_back(fmt::format("a bias {} requantises that another node reads too", flag));
    }
  }
  for (const auto& o : cut.outputs) {
    if (const auto delivery = int64_delivery(cut, o)) {
      out.push_back(delivery->type.empty() ? "an int64 output to be refused" : "an int64 output delivered as " + delivery->type);
    }
  }
  bool rank0_read = false, no_axes = false, fused = false, qlinear = false, qlinear_rank0 = false;
  for (const Node& n : cut.nodes) {
    if (n.op == "QLinearAdd" || n.op == "QLinearMul") {
      qlinear = true;
      if (cut.tensor(n.inputs.at(0)).shape.empty() || cut.tensor(n.inputs.at(3)).shape.empty()) qlinear_rank0 = true;
    }
    // (A computed one, or a constant an operation reads as its data.)
    const Tensor& first = cut.tensor(n.inputs.at(0));
    if (first.shape.empty() && first.type == ElemType::float32 &&
        (!first.constant || n.op == "Relu" || n.op == "Unsqueeze")) {
      rank0_read = true;
    }
    if (n.attribute("noop_with_empty_axes")) no_axes = true;
    if (n.op == "Tanh" || n.op == "Neg" ||
        (n.op == "Clip" && n.inputs.size() > 1 && cut.tensor(n.inputs[1]).values == std::vector<double>{-1.0})) {
      fused = true;
    }
  }
  if (rank0_read) out.push_back("a tensor of rank 0 read by a node");
  if (no_axes) out.push_back("a reduction over no axes");
  if (fused) out.push_back("a Tanh, a Clip to [-1, 1] or the sign bit");
  if (qlinear) out.push_back("a QLinearAdd or QLinearMul");
  if (qlinear_rank0) out.push_back("a QLinearAdd or QLinearMul of an operand of rank 0");
  return out;
}

// ---- shrinking ----

void keep_options_meaningful(const Network& before, Network& after) {
  // Cuts at tensors that are gone, or no longer computed, are dropped.
  for (const char* flag : {"--subgraph-outputs", "--subgraph-inputs"}) {
    std::vector<std::string> kept;
    for (const auto& name : option_names(after.options, flag)) {
      if (after.tensors.count(name) && maker(after, name) && !sources(after, name).empty()) kept.push_back(name);
    }
    set_names(after.options, flag, kept);
  }
  // A copy whose source or target the network no longer holds goes too (a shrinking step, or a node
  // left out to see whether the model is refused without it, dropped the node that makes it).
  {
    const auto held = [&](const std::string& t) {
      return after.tensors.count(t) && (listed(after.inputs, t) || after.tensor(t).constant || maker(after, t));
    };
    for (std::size_t k = 0; k + 1 < after.options.size();) {
      const std::string& pair = after.options[k + 1];
      const auto colon = pair.find(':');
      if (after.options[k] == "--copy-layers" && colon != std::string::npos &&
          (!held(pair.substr(0, colon)) || !held(pair.substr(colon + 1)))) {
        after.options.erase(after.options.begin() + static_cast<std::ptrdiff_t>(k),
                            after.options.begin() + static_cast<std::ptrdiff_t>(k + 2));
      } else {
        k += after.options[k] == "--copy-layers" ? 2 : 1;
      }
    }
  }
  // A cut input that no requested output needs any more goes too.
  {
    const std::set<std::string> needed = needed_by(after, requested_outputs(after));
    std::vector<std::string> kept;
    for (const auto& name : option_names(after.options, "--subgraph-inputs")) {
      if (needed.count(name) && !listed(requested_outputs(after), name)) kept.push_back(name);
    }
    set_names(after.options, "--subgraph-inputs", kept);
  }
  for (auto it = after.recorded_shapes.begin(); it != after.recorded_shapes.end();) {
    const bool kept = listed(after.inputs, it->first) || listed(option_names(after.options, "--subgraph-inputs"), it->first);
    it = kept ? std::next(it) : after.recorded_shapes.erase(it);
  }
  // Names follow the outputs and inputs that stay: where one went, its name goes; a new one
  // gets a name of its own (a shrinking step takes one away, replaces one or adds one).
  const Network was = cut_network(before), is = cut_network(after);
  const auto follow = [&](const char* flag, const std::vector<std::string>& old_list,
                          const std::vector<std::string>& new_list, const char* prefix) {
    auto names = option_names(after.options, flag);
    if (names.empty()) return;
    std::size_t at = 0;
    while (at < old_list.size() && at < new_list.size() && old_list[at] == new_list[at]) ++at;
    if (names.size() != old_list.size() || new_list.empty()) {
      remove_option(after.options, flag);
    } else if (new_list.size() + 1 == old_list.size()) {
      names.erase(names.begin() + static_cast<std::ptrdiff_t>(at));
      set_names(after.options, flag, names);
    } else if (new_list.size() == old_list.size() + 1) {
      std::string fresh;
      for (std::size_t k = names.size();; ++k) {
        fresh = fmt::format("{}{}", prefix, k);
        if (!listed(names, fresh)) break;
      }
      names.insert(names.begin() + static_cast<std::ptrdiff_t>(at), fresh);
      set_names(after.options, flag, names);
    } else if (new_list.size() != old_list.size()) {
      remove_option(after.options, flag);
    }
  };
  follow("--output-names", was.outputs, is.outputs, "y");
  follow("--input-names", was.inputs, is.inputs, "in");
  // The default shape follows the open input it closes (one drawn not to fit stays as drawn).
  if (has_option(after.options, "--default-shape")) {
    const auto unfit = unfit_default_shape_input(before);
    for (const auto& [name, shape] : after.recorded_shapes) {
      const bool four = is.tensors.count(name) && is.tensor(name).shape.size() == 4;
      if (four && takes_default_shape(shape) && unfit != name) {
        set_option(after.options, "--default-shape", default_shape_for(is, name));
      }
    }
  }
}

std::vector<Network> with_fewer_options(const Network& net) {
  std::vector<Network> out;
  for (const char* flag : {"--subgraph-outputs", "--subgraph-inputs"}) {
    const auto names = option_names(net.options, flag);
    for (std::size_t k = 0; names.size() > 1 && k < names.size(); ++k) {
      Network n = net;
      auto fewer = names;
      fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(k));
      set_names(n.options, flag, fewer);
      keep_options_meaningful(net, n);
      out.push_back(std::move(n));
    }
  }
  for (const char* flag : {"--subgraph-outputs", "--subgraph-inputs", "--output-names", "--input-names",
                           "--default-shape", "--quant-channel", "--quant-tensor", "--activation-datatype",
                           "--transpose-conv-filter-datatype", "--input-type", "--output-type", "--panel-shuffle",
                           "--skip-optimizations"}) {
    if (!has_option(net.options, flag)) continue;
    Network n = net;
    remove_option(n.options, flag);
    if (std::string(flag) == "--subgraph-inputs") {
      for (const auto& name : option_names(net.options, flag)) n.recorded_shapes.erase(name);
    }
    keep_options_meaningful(net, n);
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace kestrova_qnf::e2e
