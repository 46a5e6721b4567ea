// Seeded random networks in ONNX terms; onnx_generator.hpp says what they cover.
#include "tools/e2e/onnx_generator.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <set>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include "testsupport/numeric/numeric_check.hpp"
#include "testsupport/seeded_values.hpp"
#include "tools/e2e/form_support.hpp"
#include "tools/e2e/option_draws.hpp"

namespace kestrova_qnf::e2e {

// The draws of the table in docs/e2e-check.md, in its words (each phrase stands in the first cell
// of one row of that table as it is written here): the generator records the ones a network holds
// (Network::draws), and the rules tests see that the seeds of the CI budget draw each.
const std::vector<std::string>& listed_draws() {
  static const std::vector<std::string> draws{
      // Kinds of networks.
      "QDQ networks",
      "networks of int32 tensors",
      "inputs nothing reads",
      "kept to what NNEF and the ZIdud IR write as well",
      // Forms aimed at among the random steps, and the motif of a requantisable conv.
      "Conv → BatchNormalization",
      "Conv → Mul → Add",
      "SAME-padded ConvTranspose",
      "dilated convs of stride 1",
      "MatMul → Reshape → BatchNormalization → Reshape",
      "a QDQ conv of an int8 filter of one scale on an input of one scale with its result quantised",
      "reductions with axes of every kind",
      "concats of more than 16 operands",
      "a Conv that reads one constant as its input and its filter",
      "constants as model outputs",
      // The forms of rewrites that only some readers leave to the passes.
      "arithmetic of constants",
      "PRelu, which TFLite and NNEF carry",
      "a nearest Resize by 2",
      "a Sigmoid between a DequantizeLinear and a QuantizeLinear",
      // Forms a network ends in.
      "a quantised conv of one input channel",
      "two quantised convs reading one int8 filter",
      "a stack of fewer than four dimensions",
      // Drawn from a stream of their own.
      "whose int32 bias another node reads too",
      "an operator on int8 operands of one scale with an activation between it and the QuantizeLinear",
      "a float operator with such an activation behind it",
      "int64 tensors as model outputs",
      "a dilated conv of stride 1 whose result a Slice of its height and width cuts",
      "pools of stored integers whose results Reshapes move to QuantizeLinears",
      "tensors of rank 0 read further",
      "a ReduceSum over no axes",
      // Drawn after those.
      "a Softmax whose result a Log alone reads",
      "a pick of one entry of each axis down to rank 0",
      "a constant delivered through two or three Identities",
      "an int64 constant at or past the int32 bounds as an output",
      "a stack of 4-D tensors read by Reshapes",
      "a tensor of rank 0 through an Identity or a PRelu of one slope of rank 0",
      "a PRelu whose slopes widen its result beyond its input",
      "a Split into `num_outputs` parts that do not divide its axis",
      "a model input that a QuantizeLinear and a float node read",
      "a QLinearAdd or QLinearMul",
      // And after those.
      "a Pad that fills with a value other than 0",
      "a LeakyRelu of a whole alpha or a BatchNormalization of a whole epsilon",
      "a Pad of the reflect or edge mode",
      "an int8 or uint8 scalar expanded to a shape",
      "an int8 constant delivered as an output that DequantizeLinears on two grids read",
      "a model input of five dimensions",
      "a MatMul by a vector",
      "a 4-D model input through a Relu, an Add or a Pad whose result a Transpose and a Conv read",
      "two Convs that read one float filter",
      "a result of five or six dimensions whose first extent is 1 made inside the graph",
      "also of a 5-D tensor by a vector",
      "now and then quantised on one scale per entry of an axis",
      "a Pad filling beyond what 16 bits hold",
      // A Pad of int32 data by its fill: 7 or -300; ±100000, which a 32-bit float holds; 2^24 + 1 and
      // int32's largest, which none does.
      "a Pad of int32 data",
      "±100000",
      "2^24 + 1",
      "int32's largest",
      "a model input quantised behind a chain of Transposes, Reshapes or Identities",
      // Drawn last.
      "float64 data",
      "a DOUBLE initializer holding a value beyond float32's range",
      "a QLinearMatMul of a quantised tensor by an int8 or uint8 constant",
      "a QLinearMatMul by a vector",
      "a QLinearMatMul of an operand of five or six dimensions",
      "a MatMul by a constant that the fold into the matmul takes",
      "an int8 or uint8 model input that a DequantizeLinear reads through moves",
      "a second DequantizeLinear of the same grid reading the input directly",
      "an int8 or uint8 model input on a grid of one scale per entry of an axis",
      "a QLinear operator reading an int8 or uint8 model input through a Reshape or Transpose",
      "a Concat of a QuantizeLinear's result with itself",
      "an Expand of a QuantizeLinear's result",
      "a nearest Resize of a QuantizeLinear's result",
      "a Reshape between those and the DequantizeLinear",
      "a float model input that a QuantizeLinear reads delivered as an output through an Identity or a Reshape to its own shape",
      // Drawn after those (closing_forms).
      "an int8 model input read by a DequantizeLinear and by a Relu of its integers",
      "a QLinearConcat of computed operands",
      "a QLinearConcat of initializers",
      // Drawn after the options (copy_into_a_constant).
      "`--copy-layers` into a constant read by arithmetic of constants",
      // And after that (copy_drawn_further).
      "`--copy-layers` whose state is a model output too under `--output-names`",
      "a state held in NHWC that a Conv reads and a Flatten, a Reshape or a Transpose",
      // And after that (gru_with_a_constant_state).
      "a GRU whose initial state is a constant",
      // And last (copy_drawn_last).
      "`--copy-layers` of a next state that only the copy reads",
      "`--copy-layers` into a conv's filter",
      "`--copy-layers` of a [1, C] source",
      "`--copy-layers` of a pair of two types",
      // Forms the TFLite form writes in a way of its own (WrittenModel::draws).
      "a PAD of three operands",
      "a PADV2 of two operands",
  };
  return draws;
}

bool is_listed_draw(const std::string& key) {
  const auto& draws = listed_draws();
  return std::find(draws.begin(), draws.end(), key) != draws.end();
}

namespace {

// numpy's broadcast of two shapes (both valid by construction).
Dims broadcast(const Dims& a, const Dims& b) {
  Dims out(std::max(a.size(), b.size()), 1);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::int64_t x = i < out.size() - a.size() ? 1 : a[i - (out.size() - a.size())];
    const std::int64_t y = i < out.size() - b.size() ? 1 : b[i - (out.size() - b.size())];
    out[i] = std::max(x, y);
  }
  return out;
}

struct Interval {
  double lo, hi;
};

double largest_magnitude(const std::vector<double>& v) {
  double m = 0;
  for (const double x : v) m = std::max(m, std::fabs(x));
  return m;
}

Interval product(Interval a, Interval b) {
  const double p[4] = {a.lo * b.lo, a.lo * b.hi, a.hi * b.lo, a.hi * b.hi};
  return {*std::min_element(p, p + 4), *std::max_element(p, p + 4)};
}

// A quantised weight: the constant's name, the real values it stands for.
struct Weight {
  std::string name;
  std::vector<double> real;
  std::vector<double> scales;  // the grid's scales (empty for a float weight)
  std::optional<std::int64_t> axis;
};

// About one network in two keeps to what NNEF and the ZIdud IR write (Generator::portable_step).
constexpr double kPortableShare = 0.55;
// The share of random steps that draw one of the forms aimed at (Generator::aimed_step).
constexpr double kAimedShare = 0.12;
// The share of random steps that draw the form of a rewrite only some readers leave to the
// passes (Generator::pass_pattern_step), in portable networks and in the others.
constexpr double kPortablePassPatternShare = 0.06;
constexpr double kPassPatternShare = 0.2;

class Generator {
 public:
  explicit Generator(std::uint64_t seed)
      : rng_(seed * 0x9E3779B97F4A7C15ull + 0x1234567ull),
        own_(seed * 0xA0761D6478BD642Full + 0xED6Eull),
        later_(seed * 0x2545F4914F6CDD1Dull + 0x1A7E5ull),
        final_(seed * 0x9FB21C651E98DF25ull + 0xF1A1ull),
        closing_(seed * 0xD6E8FEB86659FD93ull + 0x1A7E57ull) {
    net_.seed = seed;
  }

  Network run() {
    net_.opset = static_cast<int>(rng_.integer(11, 17));
    if (chance(0.08)) return integer_network();
    portable_ = chance(kPortableShare);
    qdq_ = !portable_ && chance(0.5);
    if (portable_) note("kept to what NNEF and the ZIdud IR write as well", "");
    if (qdq_) note("QDQ networks", "");
    // (The requantisable conv three times as often as the others: the options that requantise a filter
    // are drawn only where one is.)
    if (!portable_ && chance(0.4)) motif_ = static_cast<Motif>(std::min<std::int64_t>(integer(1, 12), 10));
    if (motif_ != Motif::none && motif_ != Motif::pow_of_scalar && motif_ != Motif::transpose_pair &&
        motif_ != Motif::spatial_mean && motif_ != Motif::matmul_norm_of_computed) {
      qdq_ = true;
    }
    if (motif_ == Motif::per_channel_conv || motif_ == Motif::clip_of_integers ||
        motif_ == Motif::requantisable_conv) {
      net_.opset = std::max(net_.opset, 13);
    }
    const int inputs = chance(0.7) ? 1 : static_cast<int>(rng_.integer(2, 3));
    for (int i = 0; i < inputs; ++i) model_input();
    if (motif_ != Motif::none && chance(0.5)) step();
    if (motif_ == Motif::requantisable_conv) {
      drawn("a QDQ conv of an int8 filter of one scale on an input of one scale with its result quantised", [&] { motif(); });
    } else {
      motif();
    }
    const int steps = static_cast<int>(rng_.integer(1, 8));
    for (int done = 0, tries = 0; done < steps && tries < 200; ++tries) {
      if (step()) ++done;
    }
    // Every model input is read (but the one drawn below to be read by nothing).
    for (const auto& entries : input_entries_) {
      if (std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return !net_.readers(e).empty(); })) {
        continue;
      }
      for (int tries = 0; tries < 50 && net_.readers(entries.front()).empty(); ++tries) {
        forced_ = entries.front();
        step();
      }
      forced_.reset();
    }
    tail_form();
    own_forms();
    choose_outputs();
    constant_outputs();
    if (!portable_ && chance(0.04)) {
      const std::string name = fmt::format("unread{}", counter_++);
      add_tensor(name, ElemType::float32, random_shape(static_cast<int>(rng_.integer(1, 4))), -1, 1);
      net_.inputs.push_back(name);
      note("inputs nothing reads", name);
    }
    draw_options();
    net_.summary = fmt::format("{} nodes, {}", net_.nodes.size(), qdq_ ? "QDQ" : portable_ ? "float, portable" : "float");
    return pruned(std::move(net_));
  }

 private:
  testsupport::SeededValues rng_;
  // The stream of the forms drawn on their own (own_forms and the readers of a conv's bias):
  // their draws leave rng_'s as they are, so that the steps of a network that draws none stay
  // the same.
  testsupport::SeededValues own_;
  // The stream of the forms added last (LaterStream): a network that draws none of them keeps every
  // draw of rng_ and own_, and so its nodes and names.
  testsupport::SeededValues later_;
  // The stream of the forms added after those (FinalStream), for the same reason.
  testsupport::SeededValues final_;
  // And of the forms added after those (ClosingStream).
  testsupport::SeededValues closing_;
  Network net_;
  bool qdq_ = false;
  // A ConvTranspose reads the filter of a Conv whose output channels fill panels: the
  // options then lay filters out in panels most of the time (that filter must keep the
  // transposed convolution's order).
  bool shared_panel_filter_ = false;
  // A conv reads a filter or bias that a DequantizeLinear computes and stays a float layer (its
  // result feeds a float node right away): the options then turn conv_mul4 on most of the time.
  bool computed_filter_conv_ = false;
  std::vector<std::string> wanted_outputs_;  // tensors drawn to be model outputs when they were made
  // The form a network is built around (about two networks in five): forms that the passes
  // must treat with care and that random steps make too rarely (Motif says which).
  enum class Motif {
    none,
    pow_of_scalar,         // Pow of a rank-0 tensor by an exponent [1] of 2
    float_conv_computed,   // a QDQ conv with computed filter and bias, read by a float node
    per_channel_conv,      // a QDQ conv of an input quantised per channel, without a bias
    transpose_pair,        // a transpose pair that cancels, as a model output
    spatial_mean,          // a mean down to [N, C] that is a model output and read further
    clip_of_integers,      // a Clip of stored integers
    folded_output,         // a QDQ conv whose float result, or its QuantizeLinear, is an output
    weight_output,         // a dequantised filter that a float conv reads, as a model output
    matmul_norm_of_computed,  // MatMul by a computed right-hand operand, then a normalisation
    requantisable_conv,    // a QDQ conv of an int8 filter of one scale (--quant-channel, --quant-tensor)
  };
  Motif motif_ = Motif::none;
  // The network keeps to what every format writes without a quantised tensor (kPortableShare).
  bool portable_ = false;
  std::int64_t force_dilation_ = 0;  // the next conv: this dilation, stride 1, no shared filter
  bool computed_right_operand_ = false;  // the next matmul_batch_norm: a right-hand operand computed
  bool constant_right_operand_ = false;  // the next matmul_batch_norm: a constant right-hand operand
  std::string last_normalised_;          // the result of the last matmul_batch_norm (its last Reshape)
  bool one_scale_int8_weight_ = false;   // weights: int8 stored integers of one scale
  bool symmetric_weight_ = false;        // weights: zero points 0 (as TFLite int8 weights are)
  bool per_channel_int8_weight_ = false;  // weights: int8 stored integers per entry of the axis, zero points 0
  bool plain_result_ = false;    // the next result: no activation behind it, quantised in QDQ
  bool force_clip_ = false;      // the next QuantizeLinear: a Clip of its integers behind it
  std::optional<std::int64_t> force_axis_;  // the next QuantizeLinear: one scale per entry of this axis
  bool force_one_scale_ = false;  // the next QuantizeLinear: one scale
  std::optional<ElemType> force_type_;  // the next QuantizeLinear: this integer type
  bool int32_bias_ = false;       // biases: int32 where the input and the weight are quantised
  // The activations TFLite fuses into the operator in front of them (tflite_form.cpp writes each
  // as its code): Relu, Clip to [0, 6] and to [-1, 1], Tanh, and the sign bit (1 where the value
  // is negative, else 0: Relu(Sign(Neg(x)))).
  enum class Activation { relu, relu6, relu_n1_to_1, tanh, sign_bit };
  std::optional<Activation> forced_activation_;  // the next result of an activated operator: this one behind it
  std::map<std::string, std::vector<double>> bias_values_;  // an int32 bias's DequantizeLinear: its real values
  bool bias_reader_forced_ = false;  // the next int32 bias of a quantised conv: another node reads it too
  bool motif_conv_ = false;      // the conv being drawn serves the motif
  std::vector<std::string> pool_;       // float tensors a node may read
  std::vector<std::string> quantised_;  // QuantizeLinear results (may become outputs)
  std::map<std::string, double> tensor_scale_;  // DequantizeLinear results on one scale
  std::map<std::string, std::vector<std::string>> shareable_;  // generic float constants by shape
  int counter_ = 0;
  std::optional<std::string> forced_;  // the tensor the next pick returns
  std::vector<std::vector<std::string>> input_entries_;  // per model input: what nodes read for it

  // ---- the draws of docs/e2e-check.md's table (listed_draws) ----
  // Records that the network holds the listed draw `key` in the tensor `t` ("" for the whole
  // network): held while the network keeps that tensor (held_draws).
  void note(const std::string& key, const std::string& t) {
    if (!is_listed_draw(key)) throw std::logic_error("no listed draw '" + key + "'");
    net_.draws.emplace_back(key, t);
  }
  // Runs the form `make` and, where it made the form (it returns true, or returns nothing and made
  // something), records `key` for what it made last: a tensor drawn to be an output, a node's
  // result, a model input.
  template <class Make>
  bool drawn(const std::string& key, Make&& make) {
    const std::size_t nodes = net_.nodes.size(), wanted = wanted_outputs_.size(), inputs = net_.inputs.size();
    bool made = true;
    if constexpr (std::is_void_v<std::invoke_result_t<Make>>) {
      make();
    } else {
      made = make();
    }
    if (!made) return false;
    if (wanted_outputs_.size() > wanted) note(key, wanted_outputs_.back());
    else if (net_.nodes.size() > nodes) note(key, net_.nodes.back().outputs.at(0));
    else if (net_.inputs.size() > inputs) note(key, net_.inputs.back());
    return true;
  }

  // ---- randomness ----
  bool chance(double p) { return rng_.uniform(0, 1) < p; }
  std::int64_t integer(std::int64_t lo, std::int64_t hi) { return rng_.integer(lo, hi); }
  double uniform(double lo, double hi) { return rng_.uniform(static_cast<float>(lo), static_cast<float>(hi)); }
  template <class T>
  const T& one_of(const std::vector<T>& v) {
    return v[static_cast<std::size_t>(integer(0, static_cast<std::int64_t>(v.size()) - 1))];
  }
  // While one lives, the draws come from own_ (the helpers above and every step read rng_).
  class OwnStream {
   public:
    explicit OwnStream(Generator& g) : g_(g), outer_(!g.own_active_) {
      if (outer_) std::swap(g_.rng_, g_.own_);
      g_.own_active_ = true;
    }
    ~OwnStream() {
      if (!outer_) return;
      std::swap(g_.rng_, g_.own_);
      g_.own_active_ = false;
    }
    OwnStream(const OwnStream&) = delete;
    OwnStream& operator=(const OwnStream&) = delete;

   private:
    Generator& g_;
    bool outer_;
  };
  bool own_active_ = false;
  // While one lives, the draws come from the stream `other` (whichever stream they came from
  // before): later_ (LaterStream), final_ (FinalStream) or closing_ (ClosingStream).
  class SwappedStream {
   public:
    SwappedStream(Generator& g, testsupport::SeededValues Generator::*other) : g_(g), other_(other) {
      std::swap(g_.rng_, g_.*other_);
    }
    ~SwappedStream() { std::swap(g_.rng_, g_.*other_); }
    SwappedStream(const SwappedStream&) = delete;
    SwappedStream& operator=(const SwappedStream&) = delete;

   private:
    Generator& g_;
    testsupport::SeededValues Generator::*other_;
  };
  struct LaterStream : SwappedStream {
    explicit LaterStream(Generator& g) : SwappedStream(g, &Generator::later_) {}
  };
  struct FinalStream : SwappedStream {
    explicit FinalStream(Generator& g) : SwappedStream(g, &Generator::final_) {}
  };
  struct ClosingStream : SwappedStream {
    explicit ClosingStream(Generator& g) : SwappedStream(g, &Generator::closing_) {}
  };
  bool own_chance(double p) { return (own_active_ ? rng_ : own_).uniform(0, 1) < p; }

  // ---- tensors and nodes ----
  const Tensor& tensor(const std::string& n) const { return net_.tensor(n); }
  const Dims& shape(const std::string& n) const { return tensor(n).shape; }
  double magnitude(const std::string& n) const { return std::max(std::fabs(tensor(n).lo), std::fabs(tensor(n).hi)); }

  Tensor& add_tensor(const std::string& name, ElemType type, Dims dims, double lo, double hi) {
    Tensor& t = net_.tensors[name];
    t.name = name;
    t.type = type;
    t.shape = std::move(dims);
    t.lo = lo;
    t.hi = hi;
    return t;
  }

  std::string constant(Dims dims, std::vector<double> values, ElemType type = ElemType::float32) {
    const std::string name = fmt::format("c{}", counter_++);
    Tensor& t = add_tensor(name, type, std::move(dims), 0, 0);
    t.constant = true;
    t.values = std::move(values);
    if (!t.values.empty()) {
      t.lo = *std::min_element(t.values.begin(), t.values.end());
      t.hi = *std::max_element(t.values.begin(), t.values.end());
    }
    return name;
  }

  std::vector<double> randoms(std::int64_t count, double lo, double hi) {
    std::vector<double> v(static_cast<std::size_t>(count));
    for (auto& x : v) x = static_cast<float>(uniform(lo, hi));
    return v;
  }

  // The PRelu of `x` by `slope` (a result of shape `out`): its range, x where x is positive,
  // slope times x where it is negative.
  std::string prelu(const std::string& x, const std::string& slope, const Dims& out) {
    const double lo = tensor(x).lo, hi = tensor(x).hi;
    const Interval negative = product({std::min(lo, 0.0), 0.0}, {tensor(slope).lo, tensor(slope).hi});
    return node1("PRelu", {x, slope}, {}, out, {std::min(negative.lo, std::max(lo, 0.0)), std::max(negative.hi, hi)});
  }

  // A float constant in [-bound, bound); constants of one shape are sometimes shared, also
  // between operators of different kinds.
  std::string generic_constant(const Dims& dims, double bound) {
    const std::string key = fmt::format("{}", dims);
    auto& same = shareable_[key];
    if (!same.empty() && chance(0.3)) {
      const std::string& c = one_of(same);
      if (magnitude(c) <= bound) return c;
    }
    const std::string c = constant(dims, randoms(element_count(dims), -bound, bound));
    same.push_back(c);
    return c;
  }

  std::string int64s(const std::vector<std::int64_t>& v) {
    return constant({static_cast<std::int64_t>(v.size())}, std::vector<double>(v.begin(), v.end()), ElemType::int64);
  }

  std::vector<std::string> node(const std::string& op, std::vector<std::string> inputs,
                                std::map<std::string, Attribute> attributes, std::vector<Dims> shapes,
                                std::vector<Interval> bounds, ElemType type = ElemType::float32) {
    std::vector<std::string> outputs;
    for (std::size_t k = 0; k < shapes.size(); ++k) {
      const std::string name = fmt::format("t{}", counter_++);
      add_tensor(name, type, shapes[k], bounds[k].lo, bounds[k].hi);
      outputs.push_back(name);
    }
    net_.nodes.push_back(Node{op, outputs.front(), std::move(inputs), outputs, std::move(attributes)});
    return outputs;
  }

  std::string node1(const std::string& op, std::vector<std::string> inputs, std::map<std::string, Attribute> attributes,
                    Dims dims, Interval bounds, ElemType type = ElemType::float32) {
    return node(op, std::move(inputs), std::move(attributes), {std::move(dims)}, {bounds}, type).front();
  }

  // The result of an operation joins the pool: in a QDQ network quantised first, as an
  // exporter's node unit ends.
  void result(std::string t) {
    // A Relu or a Clip to 0 and 6 right behind a convolution, product, window or
    // element-wise sum, as networks put their activations (and formats fuse them).
    static const std::set<std::string> activated{"Conv", "ConvTranspose", "Gemm", "MatMul", "Add", "Sub", "Mul",
                                                 "Div", "MaxPool", "AveragePool", "Concat"};
    const Node& maker = net_.nodes.back();
    const bool plain = std::exchange(plain_result_, false);
    if (forced_activation_ && maker.outputs.size() == 1 && maker.outputs[0] == t && activated.count(maker.op)) {
      t = activation_of(t, *std::exchange(forced_activation_, std::nullopt));
    } else if (!plain && maker.outputs.size() == 1 && maker.outputs[0] == t && activated.count(maker.op) &&
               chance(0.2)) {
      const Tensor& r = tensor(t);
      const double lo = r.lo, hi = r.hi;
      const Dims dims = r.shape;
      if (portable_ || chance(0.5)) {
        t = node1("Relu", {t}, {}, dims, {std::max(lo, 0.0), std::max(hi, 0.0)});
      } else {
        const std::string low = constant({}, {0.0}), high = constant({}, {6.0});
        t = node1("Clip", {t, low, high}, {}, dims, {std::clamp(lo, 0.0, 6.0), std::clamp(hi, 0.0, 6.0)});
      }
    }
    if (qdq_ && (plain || chance(0.85))) {
      pool_.push_back(quantise(t));
    } else {
      pool_.push_back(t);
    }
  }

  // `t` through the activation `a`.
  std::string activation_of(const std::string& t, Activation a) {
    const Tensor& r = tensor(t);
    const double lo = r.lo, hi = r.hi;
    const Dims dims = r.shape;
    switch (a) {
      case Activation::relu: return node1("Relu", {t}, {}, dims, {std::max(lo, 0.0), std::max(hi, 0.0)});
      case Activation::relu6:
      case Activation::relu_n1_to_1: {
        const double low = a == Activation::relu6 ? 0 : -1, high = a == Activation::relu6 ? 6 : 1;
        const std::string bottom = constant({}, {low}), top = constant({}, {high});
        return node1("Clip", {t, bottom, top}, {}, dims, {std::clamp(lo, low, high), std::clamp(hi, low, high)});
      }
      case Activation::tanh: return node1("Tanh", {t}, {}, dims, {std::tanh(lo), std::tanh(hi)});
      case Activation::sign_bit: {
        const std::string negated = node1("Neg", {t}, {}, dims, {-hi, -lo});
        const std::string sign = node1("Sign", {negated}, {}, dims, {-1, 1});
        return node1("Relu", {sign}, {}, dims, {0, 1});
      }
    }
    return t;
  }

  Dims random_shape(int rank) {
    Dims d;
    for (int i = 0; i < rank; ++i) d.push_back(integer(1, 6));
    if (rank == 4) {
      d[0] = 1;
      d[2] = integer(1, 7);
      d[3] = integer(1, 7);
    }
    return d;
  }

  void model_input() {
    const int rank = chance(0.55) ? 4 : static_cast<int>(rng_.integer(1, 3));
    const std::string name = fmt::format("x{}", counter_++);
    const double bound = chance(0.2) ? 3 : 1;
    add_tensor(name, ElemType::float32, random_shape(rank), chance(0.15) ? 0 : -bound, bound);
    net_.inputs.push_back(name);
    std::vector<std::string> entries{qdq_ ? quantise(name) : name};
    if (qdq_ && chance(0.2)) entries.push_back(name);
    pool_.insert(pool_.end(), entries.begin(), entries.end());
    input_entries_.push_back(entries);
  }

  // A tensor of the pool that `fits`, most often a recent one; the forced one while there is
  // one (taken once).
  std::optional<std::string> pick(const std::function<bool(const Tensor&)>& fits) {
    if (forced_) {
      if (!fits(tensor(*forced_))) return std::nullopt;
      auto taken = forced_;
      forced_.reset();
      return taken;
    }
    std::vector<std::string> candidates;
    for (const auto& p : pool_) {
      if (fits(tensor(p))) candidates.push_back(p);
    }
    if (candidates.empty()) return std::nullopt;
    if (chance(0.55)) return candidates.back();
    return one_of(candidates);
  }

  // ---- quantisation ----

  // QuantizeLinear then DequantizeLinear on a grid that covers the tensor's values (most
  // often; sometimes a little less, so that the ends clamp). Returns the dequantised tensor.
  std::string quantise(const std::string& x) {
    const Tensor& t = tensor(x);
    const auto forced_type = std::exchange(force_type_, std::nullopt);
    const bool unsigned_type = forced_type ? forced_type == ElemType::uint8 : chance(0.5);
    const double qmin = unsigned_type ? 0 : -128, qmax = unsigned_type ? 255 : 127;
    double lo = std::min(t.lo, 0.0), hi = std::max(t.hi, 0.0);
    const double shrink = chance(0.25) ? uniform(0.6, 1.0) : 1.0;
    lo *= shrink;
    hi *= shrink;
    if (hi - lo < 1e-3) hi = lo + 1e-3;
    const ElemType type = unsigned_type ? ElemType::uint8 : ElemType::int8;
    std::optional<std::int64_t> axis;
    std::int64_t channels = 1;
    // (Along the channels, axis 1, unless an axis is asked.)
    const auto wanted_axis = std::exchange(force_axis_, std::nullopt);
    const auto at = static_cast<std::size_t>(wanted_axis.value_or(1));
    if (!std::exchange(force_one_scale_, false) && net_.opset >= 13 && t.shape.size() > at && t.shape[at] > 1 &&
        (wanted_axis || chance(0.15))) {
      axis = static_cast<std::int64_t>(at);
      channels = t.shape[at];
    }
    std::vector<double> scales, zeros;
    // Scales drawn off the simple ratios between neighbouring grids: on grids whose steps are
    // whole multiples of each other, sums land exactly halfway between two steps, where float32
    // and float64 round apart (a runtime's difference, not the converter's).
    for (std::int64_t c = 0; c < channels; ++c) {
      const double scale =
          static_cast<float>((hi - lo) / (qmax - qmin) * uniform(0.93, 1.07) * (axis ? uniform(0.8, 1.25) : 1.0));
      scales.push_back(scale);
      zeros.push_back(std::clamp(std::round(qmin - lo / scale), qmin, qmax));
    }
    const Dims grid_dims = axis ? Dims{channels} : Dims{};
    const std::string scale = constant(grid_dims, scales);
    const std::string zero = constant(grid_dims, zeros, type);
    std::map<std::string, Attribute> attrs;
    if (axis) attrs["axis"] = Attribute::integer(*axis);
    const double s_max = *std::max_element(scales.begin(), scales.end());
    const double z_max = *std::max_element(zeros.begin(), zeros.end());
    const double z_min = *std::min_element(zeros.begin(), zeros.end());
    const Interval real{s_max * (qmin - z_max), s_max * (qmax - z_min)};
    std::string q = node1("QuantizeLinear", {x, scale, zero}, attrs, t.shape, real, type);
    if (net_.opset >= 12 && (std::exchange(force_clip_, false) || chance(0.008))) {
      // A Clip of the stored integers, between bounds of the integer type (often 0 and 6,
      // which are not the real values 0 and 6 on the grid).
      const bool six = chance(0.5);
      const double low = six ? 0 : integer(static_cast<std::int64_t>(qmin), static_cast<std::int64_t>(qmin) + 100);
      const std::string bounds_low = constant({}, {low}, type);
      const std::string bounds_high = constant({}, {six ? 6.0 : low + static_cast<double>(integer(1, 100))}, type);
      q = node1("Clip", {q, bounds_low, bounds_high}, {}, t.shape, real, type);
    }
    quantised_.push_back(q);
    const std::string dq = node1("DequantizeLinear", {q, scale, zero}, attrs, t.shape, real);
    if (!axis) tensor_scale_[dq] = scales.front();
    return dq;
  }

  // A weight of `dims` with values in [-bound, bound): a float constant, or in a QDQ
  // network most often integers read by a DequantizeLinear (per tensor, or per entry of
  // `axis`).
  Weight weight(const Dims& dims, double bound, std::int64_t axis) {
    const bool int8_asked = one_scale_int8_weight_ || per_channel_int8_weight_;
    if (!qdq_ || (!int8_asked && chance(0.2))) {
      const std::string c = generic_constant(dims, bound);
      return {c, tensor(c).values, {}, std::nullopt};
    }
    std::vector<double> values = randoms(element_count(dims), -bound, bound);
    const bool per_axis = per_channel_int8_weight_ || (!one_scale_int8_weight_ && net_.opset >= 13 && chance(0.5));
    const bool unsigned_type = !int8_asked && chance(0.3);
    const double qmin = unsigned_type ? 0 : -128, qmax = unsigned_type ? 255 : 127;
    const std::int64_t channels = per_axis ? dims[static_cast<std::size_t>(axis)] : 1;
    std::int64_t inner = 1;
    for (std::size_t i = static_cast<std::size_t>(axis) + 1; per_axis && i < dims.size(); ++i) inner *= dims[i];
    std::vector<double> scales, zeros;
    for (std::int64_t c = 0; c < channels; ++c) {
      const double zero =
          unsigned_type ? 128 + integer(-20, 20)
          : per_channel_int8_weight_ || symmetric_weight_ || chance(0.6) ? 0
                                                                         : integer(-10, 10);
      const double room = std::min(qmax - zero, zero - qmin);
      scales.push_back(static_cast<float>(bound * uniform(0.7, 1.0) / room));
      zeros.push_back(zero);
    }
    std::vector<double> stored(values.size()), real(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      const auto c = per_axis ? (static_cast<std::int64_t>(i) / inner) % channels : 0;
      const double s = scales[static_cast<std::size_t>(c)], z = zeros[static_cast<std::size_t>(c)];
      stored[i] = std::clamp(std::round(values[i] / s) + z, qmin, qmax);
      real[i] = static_cast<float>(s) * (stored[i] - z);
    }
    const ElemType type = unsigned_type ? ElemType::uint8 : ElemType::int8;
    const std::string q = constant(dims, stored, type);
    const Dims grid_dims = per_axis ? Dims{channels} : Dims{};
    const std::string scale = constant(grid_dims, scales);
    const std::string zero = constant(grid_dims, zeros, type);
    std::map<std::string, Attribute> attrs;
    if (per_axis) attrs["axis"] = Attribute::integer(axis);
    const double lo = *std::min_element(real.begin(), real.end()), hi = *std::max_element(real.begin(), real.end());
    const std::string dq = node1("DequantizeLinear", {q, scale, zero}, attrs, dims, {lo, hi});
    return {dq, real, scales, per_axis ? std::optional<std::int64_t>(axis) : std::nullopt};
  }

  // A bias of `count` entries: float, or int32 on the input scale times the weight scales
  // when the input and the weight are quantised.
  std::pair<std::string, std::vector<double>> bias(std::int64_t count, const std::string& input, const Weight& w) {
    const auto scale = tensor_scale_.find(input);
    const bool computed = motif_conv_ && motif_ == Motif::float_conv_computed;
    if (qdq_ && !w.scales.empty() && scale != tensor_scale_.end() && (computed || int32_bias_ || chance(0.7))) {
      std::vector<double> scales, stored, real;
      for (std::int64_t c = 0; c < count; ++c) {
        const double s = static_cast<float>(scale->second * w.scales[w.axis ? static_cast<std::size_t>(c) : 0]);
        scales.push_back(s);
        stored.push_back(std::round(uniform(-0.5, 0.5) / s));
        real.push_back(static_cast<float>(s) * stored.back());
      }
      const bool per_axis = w.axis.has_value();
      const std::string q = constant({count}, stored, ElemType::int32);
      const std::string s = constant(per_axis ? Dims{count} : Dims{}, per_axis ? scales : std::vector<double>{scales[0]});
      std::map<std::string, Attribute> attrs;
      if (per_axis) attrs["axis"] = Attribute::integer(0);
      const double lo = *std::min_element(real.begin(), real.end()), hi = *std::max_element(real.begin(), real.end());
      const std::string dq = node1("DequantizeLinear", {q, s}, attrs, {count}, {lo, hi});
      bias_values_[dq] = real;
      return {dq, real};
    }
    const std::string c = generic_constant({count}, 0.5);
    return {c, tensor(c).values};
  }

  // ---- the operations ----

  // The form the network is built around, made once after the model inputs (and perhaps a
  // step); the random steps follow.
  void motif() {
    for (int tries = 0; tries < 10; ++tries) {
      if (motif_step()) return;
    }
  }

  bool motif_step() {
    switch (motif_) {
      case Motif::none: return true;
      case Motif::pow_of_scalar: {
        const auto x = scalar_tensor(true);
        if (!x) return false;
        const Interval a{tensor(*x).lo, tensor(*x).hi};
        const Interval r{a.lo <= 0 && a.hi >= 0 ? 0 : std::min(a.lo * a.lo, a.hi * a.hi),
                         std::max(a.lo * a.lo, a.hi * a.hi)};
        result(node1("Pow", {*x, constant({1}, {2.0})}, {}, {1}, r));
        return true;
      }
      case Motif::per_channel_conv: {
        const auto x = pick([](const Tensor& t) { return is4d(t) && t.shape[1] > 1; });
        if (!x) return false;
        const std::string copy = node1("Identity", {*x}, {}, shape(*x), {tensor(*x).lo, tensor(*x).hi});
        force_axis_ = 1;
        forced_ = quantise(copy);
        pool_.push_back(*forced_);
        return motif_conv();
      }
      case Motif::float_conv_computed:
      case Motif::folded_output:
      case Motif::weight_output: return motif_conv();
      case Motif::requantisable_conv: {
        one_scale_int8_weight_ = true;
        const bool made = motif_conv();
        one_scale_int8_weight_ = false;
        return made;
      }
      case Motif::transpose_pair: return transpose_pair();
      case Motif::spatial_mean: {
        const auto x = pick(is4d);
        if (!x) return false;
        const Dims& s = shape(*x);
        const Interval bounds{tensor(*x).lo, tensor(*x).hi};
        const std::string m = node1("ReduceMean", {*x},
                                    {{"axes", Attribute::integers(chance(0.3) ? Dims{-2, -1} : Dims{2, 3})},
                                     {"keepdims", Attribute::integer(0)}},
                                    {s[0], s[1]}, bounds);
        wanted_outputs_.push_back(m);
        if (qdq_) {
          plain_result_ = true;
          result(m);
        } else {
          result(node1(chance(0.5) ? "Relu" : "Sigmoid", {m}, {}, {s[0], s[1]}, {0, std::max(bounds.hi, 1.0)}));
        }
        return true;
      }
      case Motif::clip_of_integers:
        force_clip_ = true;
        plain_result_ = true;
        return unary() && !force_clip_;
      case Motif::matmul_norm_of_computed: {
        if (!three_dimensional_operand()) return false;
        computed_right_operand_ = true;
        const bool made =
            drawn("MatMul → Reshape → BatchNormalization → Reshape", [&] { return matmul_batch_norm(); });
        computed_right_operand_ = false;
        forced_.reset();
        return made;
      }
    }
    return true;
  }

  // A tensor of three dimensions for matmul_batch_norm to multiply: one the network has, or a float
  // tensor reshaped to [1, L, K] (the next pick). False where there is none.
  bool three_dimensional_operand() {
    if (pick([](const Tensor& t) { return t.shape.size() == 3 && t.shape.back() <= 64; })) return true;
    const auto x = pick([](const Tensor& t) { return !t.shape.empty() && element_count(t.shape) >= 2; });
    if (!x) return false;
    const std::int64_t v = element_count(shape(*x));
    std::int64_t k = v;
    for (std::int64_t d = 2; d <= v; ++d) {
      if (v % d == 0 && v / d <= 64) {
        k = v / d;
        break;
      }
    }
    if (k > 64) return false;
    forced_ = node1("Reshape", {*x, int64s({1, v / k, k})}, {}, {1, v / k, k}, {tensor(*x).lo, tensor(*x).hi});
    return true;
  }

  bool motif_conv() {
    motif_conv_ = true;
    const bool made = conv();
    motif_conv_ = false;
    return made;
  }

  bool step() {
    if (portable_) return portable_step();
    if (chance(kPassPatternShare) && pass_pattern_step()) return true;
    if (chance(kAimedShare) && aimed_step()) return true;
    switch (integer(0, 19)) {
      case 0: case 1: return conv();
      case 2: return conv_transpose();
      case 3: return pool();
      case 4: return global_pool();
      case 5: return batch_norm();
      case 6: return resize() || pad();
      case 7: case 8: return unary();
      case 9: case 10: return binary_constant();
      case 11: return binary_computed();
      case 12: return softmax() || reduce_mean();
      case 13: return gemm() || matmul();
      case 14: return reshape() || flatten();
      case 15: return (chance(0.3) && transpose_pair()) || transpose() || squeeze_or_unsqueeze();
      case 16: return (chance(0.5) && stack()) || (chance(0.5) && split()) || concat();
      case 17: return slice() || gather();
      case 18: return expand() || reduce_mean();
      default: return pad() || unary();
    }
  }

  static bool is4d(const Tensor& t) { return t.shape.size() == 4; }

  // A DequantizeLinear result on one scale per channel (along axis 1).
  bool dequantised_per_channel(const Tensor& t) const {
    const Node* dq = producer(t.name);
    return dq && dq->op == "DequantizeLinear" && dq->attribute("axis") && !tensor(dq->inputs[0]).constant;
  }

  bool conv() {
    // Now and then an input quantised per channel (such a conv has no grid for an int32 bias).
    const bool requantisable = one_scale_int8_weight_;  // an input on one scale, of one group
    auto x = !requantisable && chance(0.3) ? pick([&](const Tensor& t) { return is4d(t) && dequantised_per_channel(t); })
                                           : std::nullopt;
    if (!x) x = requantisable ? pick([&](const Tensor& t) { return is4d(t) && tensor_scale_.count(t.name) > 0; }) : pick(is4d);
    if (!x) return false;
    if (requantisable && tensor(*x).hi > 0 && chance(0.6)) {
      // Most often an input of one sign, as behind an activation: the rounding of the
      // requantised filter then adds up along the fan-in instead of cancelling out.
      const Tensor t = tensor(*x);
      force_one_scale_ = true;
      x = quantise(node1("Relu", {*x}, {}, t.shape, {0.0, t.hi}));
    }
    const bool per_channel_input = dequantised_per_channel(tensor(*x));
    const Dims& s = shape(*x);
    const std::int64_t c = s[1];
    // Output channels: now and then several panels of a width of 4 or 8 (filters laid out in
    // panels; one panel keeps the plain order).
    std::int64_t group = 1, out = chance(0.2) ? (chance(0.6) ? 12 : 24) : integer(requantisable ? 2 : 1, 6);
    if (portable_ || force_dilation_ || requantisable) {
      // Ungrouped (the ZIdud reader imports no grouped convolution).
    } else if (chance(0.2)) {
      group = c;
      out = c * (chance(0.8) ? 1 : 2);
    } else if (c % 2 == 0 && chance(0.15)) {
      group = 2;
      out = 2 * integer(1, 3);
    }
    // Now and then a transposed convolution reads the same filter (square, undilated), most
    // often one of output channels that fill panels.
    const bool shared = group == 1 && !portable_ && !force_dilation_ && !requantisable && chance(0.4);
    if (shared && chance(0.7)) out = 4 * integer(1, 3);
    const std::int64_t kh = integer(1, 3), kw = shared || chance(0.7) ? kh : integer(1, 3);
    const std::int64_t sh = force_dilation_ ? 1 : integer(1, 2), sw = force_dilation_ || chance(0.7) ? sh : integer(1, 2);
    const std::int64_t d = force_dilation_ ? force_dilation_ : !shared && chance(0.15) ? 2 : 1;
    const std::int64_t eh = (kh - 1) * d + 1, ew = (kw - 1) * d + 1;
    std::map<std::string, Attribute> attrs{{"kernel_shape", Attribute::integers({kh, kw})},
                                           {"strides", Attribute::integers({sh, sw})},
                                           {"dilations", Attribute::integers({d, d})},
                                           {"group", Attribute::integer(group)}};
    std::int64_t oh = 0, ow = 0;
    const double mode = uniform(0, 1);
    if (mode < 0.2 && d == 1) {
      attrs["auto_pad"] = Attribute::string(chance(0.5) ? "SAME_UPPER" : "SAME_LOWER");
      oh = (s[2] + sh - 1) / sh;
      ow = (s[3] + sw - 1) / sw;
    } else if (mode < 0.3) {
      attrs["auto_pad"] = Attribute::string("VALID");
      oh = (s[2] - eh) / sh + 1;
      ow = (s[3] - ew) / sw + 1;
      if (s[2] < eh || s[3] < ew) return false;
    } else {
      const Dims pads{integer(0, eh - 1), integer(0, ew - 1), integer(0, eh - 1), integer(0, ew - 1)};
      if (s[2] + pads[0] + pads[2] < eh || s[3] + pads[1] + pads[3] < ew) return false;
      oh = (s[2] + pads[0] + pads[2] - eh) / sh + 1;
      ow = (s[3] + pads[1] + pads[3] - ew) / sw + 1;
      attrs["pads"] = Attribute::integers(pads);
    }
    const std::int64_t fan_in = c / group * kh * kw;
    const Weight w = weight({out, c / group, kh, kw}, 1.0 / std::sqrt(static_cast<double>(fan_in)), 0);
    std::vector<std::string> inputs{*x, w.name};
    std::vector<double> b(static_cast<std::size_t>(out), 0.0);
    if (motif_conv_ && motif_ == Motif::per_channel_conv ? false
        : motif_conv_ && motif_ == Motif::float_conv_computed ? true
        : chance(per_channel_input ? 0.4 : 0.75)) {
      auto [name, values] = bias(out, *x, w);
      inputs.push_back(name);
      b = values;
      if (requantisable) bias_read_elsewhere(name);
    }
    double bound = conv_bound(w, *x, b);
    // A conv whose filter the options requantise: its result quantised on the grid of its
    // likely range (the sum of a fan-in of products of random signs grows as its square root,
    // not as the fan-in), so that one step of that grid is small beside a filter's rounding.
    if (requantisable) bound /= std::sqrt(static_cast<double>(fan_in));
    std::string y = node1("Conv", inputs, attrs, {s[0], out, oh, ow}, {-bound, bound});
    const std::size_t at = net_.nodes.size() - 1;
    const auto computed = [&](const std::string& operand) {
      const Node* n = producer(operand);
      return n && n->op == "DequantizeLinear";
    };
    const bool float_reader = motif_conv_ && (motif_ == Motif::float_conv_computed || motif_ == Motif::weight_output);
    if (qdq_ && !requantisable && (computed(w.name) || (inputs.size() > 2 && computed(inputs[2]))) &&
        (float_reader || chance(0.3))) {
      y = float_reader_of_conv(y);
      computed_filter_conv_ = true;
    }
    if (motif_conv_ && motif_ == Motif::weight_output && computed(w.name)) wanted_outputs_.push_back(w.name);
    // Now and then the filter of a conv that --quant-channel requantises a model output too (the
    // option requantises the conv's own copy; the output keeps the model's values).
    if (requantisable && chance(0.3)) wanted_outputs_.push_back(w.name);
    // The float result, or the QuantizeLinear that reads it, as a model output.
    const bool folded_output = motif_conv_ && motif_ == Motif::folded_output;
    const bool float_output = folded_output && chance(0.5);
    // (A requantisable conv's result is read by its QuantizeLinear alone: an activation in
    // between keeps the conv a float layer.)
    if (folded_output || requantisable) plain_result_ = true;
    if (float_output) wanted_outputs_.push_back(y);
    result(y);
    if (folded_output && !float_output) wanted_outputs_.push_back(quantised_.back());
    if (shared) conv_transpose_sharing_a_filter(at);
    return true;
  }

  // The largest magnitude a conv of `x` by `w` (one row of the fan-in per output channel) with
  // the bias `b` can give.
  double conv_bound(const Weight& w, const std::string& x, const std::vector<double>& b) const {
    const std::size_t fan_in = w.real.size() / b.size();
    double bound = 0;
    for (std::size_t o = 0; o < b.size(); ++o) {
      double sum = 0;
      for (std::size_t i = 0; i < fan_in; ++i) sum += std::fabs(w.real[o * fan_in + i]);
      bound = std::max(bound, sum * magnitude(x) + std::fabs(b[o]));
    }
    return bound;
  }

  // A float node right behind the conv `y` (not a QuantizeLinear), so that the conv stays a
  // float layer reading its computed filter and bias: an Add or Mul of a constant (one value or
  // one per channel; the folds into the conv's bias and filter), a Softmax, Flatten or
  // GlobalAveragePool (what conv_mul4's channel padding slices again).
  std::string float_reader_of_conv(const std::string& y) {
    const Tensor& t = tensor(y);
    const Dims s = t.shape;
    const double lo = t.lo, hi = t.hi, m = magnitude(y);
    switch (integer(0, 4)) {
      case 0: {
        const std::string c = generic_constant(chance(0.6) ? Dims{1, s[1], 1, 1} : Dims{}, 1.0);
        return node1("Add", {y, c}, {}, s, {lo - 1, hi + 1});
      }
      case 1: {
        const std::string c = constant(chance(0.5) ? Dims{1, s[1], 1, 1} : Dims{s[1], 1, 1}, randoms(s[1], -1, 1));
        return node1("Mul", {y, c}, {}, s, {-m, m});
      }
      case 2: return node1("Softmax", {y}, {{"axis", Attribute::integer(net_.opset >= 13 ? 1 : -1)}}, s, {0, 1});
      case 3:
        return node1("Flatten", {y}, {{"axis", Attribute::integer(1)}}, {s[0], s[1] * s[2] * s[3]}, {lo, hi});
      default: return node1("GlobalAveragePool", {y}, {}, {s[0], s[1], 1, 1}, {lo, hi});
    }
  }

  // The filter of a Conv ([O, I, k, k]) as a ConvTranspose from I to O channels reads the
  // same filter ([I, O, k, k]): a constant of the transposed values, or a DequantizeLinear of
  // the transposed integers on the same grid (per channel along the O axis).
  std::optional<Weight> filter_of_conv_transposed(const std::string& filter) {
    const Tensor& f = tensor(filter);
    const Dims perm{1, 0, 2, 3};
    if (f.constant) {
      const std::string c = constant(permuted(f.shape, perm), transposed(f.values, f.shape, perm));
      return Weight{c, tensor(c).values, {}, std::nullopt};
    }
    const Node* dq = producer(filter);
    if (!dq || dq->op != "DequantizeLinear" || !tensor(dq->inputs[0]).constant) return std::nullopt;
    const Tensor& q = tensor(dq->inputs[0]);
    const std::vector<double> scales = tensor(dq->inputs[1]).values, zeros = tensor(dq->inputs[2]).values;
    const std::string stored = constant(permuted(q.shape, perm), transposed(q.values, q.shape, perm), q.type);
    std::vector<double> real(q.values.size());
    const std::int64_t per_channel = element_count(q.shape) / q.shape[0];
    for (std::size_t i = 0; i < real.size(); ++i) {
      const std::size_t c = scales.size() == 1 ? 0 : i / static_cast<std::size_t>(per_channel);
      real[i] = static_cast<float>(scales[c]) * (q.values[i] - zeros[c]);
    }
    real = transposed(real, q.shape, perm);
    std::map<std::string, Attribute> attrs;
    const bool per_axis = dq->attribute("axis") != nullptr;
    if (per_axis) attrs["axis"] = Attribute::integer(1);
    const double lo = *std::min_element(real.begin(), real.end()), hi = *std::max_element(real.begin(), real.end());
    const std::string scale = dq->inputs[1], zero = dq->inputs[2];
    const Dims dims = permuted(q.shape, perm);
    const std::string out = node1("DequantizeLinear", {stored, scale, zero}, attrs, dims, {lo, hi});
    return Weight{out, real, scales, per_axis ? std::optional<std::int64_t>(1) : std::nullopt};
  }

  // A ConvTranspose reading the filter of an earlier ungrouped, undilated square Conv (a
  // filter that TFLite's CONV_2D and TRANSPOSE_CONV read as one tensor), padded at the bottom
  // and right only: the Conv of node `at`, or the last one that fits.
  bool conv_transpose_sharing_a_filter(std::optional<std::size_t> at = std::nullopt) {
    for (std::size_t i = at ? *at + 1 : net_.nodes.size(); i-- > 0;) {
      const Node* n = &net_.nodes[i];
      if (at && i != *at) break;
      if (n->op != "Conv" || n->attribute("group")->ints[0] != 1 || n->attribute("dilations")->ints[0] != 1) continue;
      const Dims f = shape(n->inputs[1]);
      const std::string filter = n->inputs[1];
      if (f[2] != f[3]) continue;
      const auto x = pick([&](const Tensor& t) {
        return is4d(t) && t.shape[1] == f[1] && t.shape[2] <= 5 && t.shape[3] <= 5;
      });
      if (!x) return false;
      const auto w = filter_of_conv_transposed(filter);
      if (!w) return false;
      const Dims& s = shape(*x);
      const std::int64_t k = f[2], stride = integer(1, 2);
      const Dims pads{0, 0, integer(0, k - 1), integer(0, k - 1)};
      const std::int64_t oh = stride * (s[2] - 1) + k - pads[2], ow = stride * (s[3] - 1) + k - pads[3];
      std::map<std::string, Attribute> attrs{{"kernel_shape", Attribute::integers({k, k})},
                                             {"strides", Attribute::integers({stride, stride})},
                                             {"pads", Attribute::integers(pads)}};
      double sum = 0;
      for (const double v : w->real) sum += std::fabs(v);
      const double bound = sum * magnitude(*x);
      result(node1("ConvTranspose", {*x, w->name}, attrs, {s[0], f[0], oh, ow}, {-bound, bound}));
      if (f[0] % 4 == 0) shared_panel_filter_ = true;
      return true;
    }
    return false;
  }

  bool conv_transpose() {
    if (chance(0.5) && conv_transpose_sharing_a_filter()) return true;
    const auto x = pick([](const Tensor& t) { return is4d(t) && t.shape[2] <= 5 && t.shape[3] <= 5; });
    if (!x) return false;
    const Dims& s = shape(*x);
    const std::int64_t out = integer(1, 4);
    const std::int64_t k = integer(1, 3), stride = integer(1, 2), d = chance(0.15) ? 2 : 1;
    const std::int64_t e = (k - 1) * d + 1;
    const Dims pads{integer(0, e - 1), integer(0, e - 1), integer(0, e - 1), integer(0, e - 1)};
    const std::int64_t op = stride > 1 && chance(0.3) ? integer(0, stride - 1) : 0;
    const std::int64_t oh = stride * (s[2] - 1) + op + e - pads[0] - pads[2];
    const std::int64_t ow = stride * (s[3] - 1) + op + e - pads[1] - pads[3];
    if (oh < 1 || ow < 1) return false;
    std::map<std::string, Attribute> attrs{{"kernel_shape", Attribute::integers({k, k})},
                                           {"strides", Attribute::integers({stride, stride})},
                                           {"dilations", Attribute::integers({d, d})},
                                           {"pads", Attribute::integers(pads)}};
    if (op > 0) attrs["output_padding"] = Attribute::integers({op, op});
    return conv_transpose_of(*x, std::move(attrs), out, k, oh, ow);
  }

  // A ConvTranspose of `x` to `out` channels with a k x k filter (a weight) and now and then a
  // bias, of output extents oh and ow, drawn with `attrs`.
  bool conv_transpose_of(const std::string& x, std::map<std::string, Attribute> attrs, std::int64_t out, std::int64_t k,
                         std::int64_t oh, std::int64_t ow) {
    const std::int64_t c = shape(x)[1];
    const Weight w = weight({c, out, k, k}, 1.0 / std::sqrt(static_cast<double>(c * k * k)), 1);
    std::vector<std::string> inputs{x, w.name};
    double bias_bound = 0;
    if (chance(0.6)) {
      const std::string b = generic_constant({out}, 0.5);
      inputs.push_back(b);
      bias_bound = magnitude(b);
    }
    double sum = 0;
    for (const double v : w.real) sum += std::fabs(v);
    const double bound = sum * magnitude(x) + bias_bound;
    result(node1("ConvTranspose", inputs, attrs, {shape(x)[0], out, oh, ow}, {-bound, bound}));
    return true;
  }

  bool pool() {
    const auto x = pick(is4d);
    if (!x) return false;
    const Dims& s = shape(*x);
    const bool max = chance(0.5);
    const std::int64_t kh = integer(1, 3), kw = chance(0.7) ? kh : integer(1, 3);
    const std::int64_t stride = integer(1, 3);
    std::map<std::string, Attribute> attrs{{"kernel_shape", Attribute::integers({kh, kw})},
                                           {"strides", Attribute::integers({stride, stride})}};
    std::int64_t oh = 0, ow = 0;
    Dims pads{0, 0, 0, 0};
    if (stride <= std::min(kh, kw) && chance(0.2)) {
      attrs["auto_pad"] = Attribute::string(chance(0.5) ? "SAME_UPPER" : "SAME_LOWER");
      oh = (s[2] + stride - 1) / stride;
      ow = (s[3] + stride - 1) / stride;
    } else {
      if (!chance(0.4)) pads = {integer(0, kh - 1), integer(0, kw - 1), integer(0, kh - 1), integer(0, kw - 1)};
      const std::int64_t ih = s[2] + pads[0] + pads[2], iw = s[3] + pads[1] + pads[3];
      if (ih < kh || iw < kw) return false;
      oh = (ih - kh) / stride + 1;
      ow = (iw - kw) / stride + 1;
      if (!portable_ && chance(0.15)) {
        // ceil_mode only where the last window starts inside the input and its padding.
        const std::int64_t ch = (ih - kh + stride - 1) / stride + 1, cw = (iw - kw + stride - 1) / stride + 1;
        if ((ch - 1) * stride < s[2] + pads[0] && (cw - 1) * stride < s[3] + pads[1]) {
          attrs["ceil_mode"] = Attribute::integer(1);
          oh = ch;
          ow = cw;
        }
      }
      attrs["pads"] = Attribute::integers(pads);
    }
    Interval bounds{tensor(*x).lo, tensor(*x).hi};
    if (!max && chance(0.3)) {
      attrs["count_include_pad"] = Attribute::integer(1);
      bounds = {std::min(bounds.lo, 0.0), std::max(bounds.hi, 0.0)};
    }
    result(node1(max ? "MaxPool" : "AveragePool", {*x}, attrs, {s[0], s[1], oh, ow}, bounds));
    return true;
  }

  bool global_pool() {
    const auto x = pick(is4d);
    if (!x) return false;
    const Dims& s = shape(*x);
    result(node1(chance(0.5) ? "GlobalAveragePool" : "GlobalMaxPool", {*x}, {}, {s[0], s[1], 1, 1},
                 {tensor(*x).lo, tensor(*x).hi}));
    return true;
  }

  bool batch_norm() {
    // (NNEF normalises 2-D and 4-D tensors only.)
    const auto x = pick([&](const Tensor& t) { return t.shape.size() >= 2 && (!portable_ || t.shape.size() != 3); });
    if (!x) return false;
    const std::int64_t c = shape(*x)[1];
    const std::string scale = constant({c}, randoms(c, 0.5, 1.5));
    const std::string b = generic_constant({c}, 0.5);
    const std::string mean = constant({c}, randoms(c, -0.5, 0.5));
    const std::string var = constant({c}, randoms(c, 0.5, 2.0));
    const double bound = 1.5 / std::sqrt(0.5) * (magnitude(*x) + 0.5) + magnitude(b);
    result(node1("BatchNormalization", {*x, scale, b, mean, var}, {{"epsilon", Attribute::real(1e-5f)}}, shape(*x),
                 {-bound, bound}));
    return true;
  }

  bool resize() {
    const auto x = pick([](const Tensor& t) { return is4d(t) && t.shape[2] <= 6 && t.shape[3] <= 6; });
    if (!x) return false;
    const Dims& s = shape(*x);
    const std::int64_t fh = integer(1, 3), fw = fh == 1 ? integer(2, 3) : (chance(0.7) ? fh : integer(1, 3));
    const bool linear = chance(0.4);
    std::map<std::string, Attribute> attrs{{"mode", Attribute::string(linear ? "linear" : "nearest")}};
    attrs["coordinate_transformation_mode"] =
        Attribute::string(one_of(std::vector<std::string>{"half_pixel", "asymmetric", "align_corners", "pytorch_half_pixel"}));
    if (!linear) {
      attrs["nearest_mode"] =
          Attribute::string(one_of(std::vector<std::string>{"round_prefer_floor", "round_prefer_ceil", "floor", "ceil"}));
    }
    const std::string roi = constant({0}, {});
    const std::string scales = constant({4}, {1, 1, static_cast<double>(fh), static_cast<double>(fw)});
    result(node1("Resize", {*x, roi, scales}, attrs, {s[0], s[1], s[2] * fh, s[3] * fw}, {tensor(*x).lo, tensor(*x).hi}));
    return true;
  }

  bool pad() {
    const auto x = pick(is4d);
    if (!x) return false;
    const Dims& s = shape(*x);
    Dims pads(8, 0);
    for (const std::size_t axis : {2u, 3u}) {
      pads[axis] = integer(0, 2);
      pads[axis + 4] = integer(0, 2);
    }
    if (chance(0.15)) pads[1] = integer(0, 1), pads[5] = integer(1, 2);
    const float value = portable_ || chance(0.5) ? 0.0f : static_cast<float>(uniform(-1, 1));
    Dims out = s;
    for (std::size_t a = 0; a < 4; ++a) out[a] += pads[a] + pads[a + 4];
    std::vector<std::string> inputs{*x, int64s(pads)};
    if (value != 0 || chance(0.5)) inputs.push_back(constant({}, {value}));
    result(node1("Pad", inputs, {{"mode", Attribute::string("constant")}}, out,
                 {std::min<double>(tensor(*x).lo, value), std::max<double>(tensor(*x).hi, value)}));
    return true;
  }

  bool unary() {
    const auto x = pick([](const Tensor&) { return true; });
    if (!x) return false;
    const Tensor& t = tensor(*x);
    const double lo = t.lo, hi = t.hi;
    // In QDQ networks an Exp now and then (a quantisation fold reads dequantize, exp, quantize).
    switch (qdq_ && chance(0.15) ? 3 : integer(0, 7)) {
      case 0: result(node1("Relu", {*x}, {}, t.shape, {std::max(lo, 0.0), std::max(hi, 0.0)})); return true;
      case 1: result(node1("Sigmoid", {*x}, {}, t.shape, {1 / (1 + std::exp(-lo)), 1 / (1 + std::exp(-hi))})); return true;
      case 2: result(node1("Tanh", {*x}, {}, t.shape, {std::tanh(lo), std::tanh(hi)})); return true;
      case 3:
        if (hi > 3) return false;
        result(node1("Exp", {*x}, {}, t.shape, {std::exp(lo), std::exp(hi)}));
        return true;
      case 4:
        if (lo < 0.05) return false;
        result(node1("Log", {*x}, {}, t.shape, {std::log(lo), std::log(hi)}));
        return true;
      case 5: {
        const float alpha = static_cast<float>(uniform(0.01, 0.3));
        result(node1("LeakyRelu", {*x}, {{"alpha", Attribute::real(alpha)}}, t.shape, {std::min(lo, lo * alpha), hi}));
        return true;
      }
      case 6: {
        if (portable_) return false;  // no Clip in the ZIdud IR
        const std::string low = constant({}, {0.0}), high = constant({}, {6.0});
        result(node1("Clip", {*x, low, high}, {}, t.shape, {std::clamp(lo, 0.0, 6.0), std::clamp(hi, 0.0, 6.0)}));
        return true;
      }
      default: result(node1("Identity", {*x}, {}, t.shape, {lo, hi})); return true;
    }
  }

  // A shape that broadcasts against `s` to `s`: a scalar, [1], the last extent, per channel,
  // the whole shape, or the shape with some extents 1.
  Dims broadcast_operand(const Dims& s) {
    switch (integer(0, 5)) {
      case 0: return {};
      case 1: return {1};
      case 2: return s.empty() ? Dims{} : Dims{s.back()};
      case 3:
        if (s.size() == 4) return chance(0.5) ? Dims{s[1], 1, 1} : Dims{1, s[1], 1, 1};
        return s;
      case 4: return s;
      default: {
        Dims d = s;
        for (auto& e : d) {
          if (chance(0.5)) e = 1;
        }
        if (chance(0.3) && !d.empty()) d.erase(d.begin());
        return d;
      }
    }
  }

  // A tensor of rank 0: one of the pool, or the mean of a tensor over all its axes.
  std::optional<std::string> scalar_tensor(bool mean_first = false) {
    if (!mean_first) {
      if (auto r0 = pick([](const Tensor& t) { return t.shape.empty(); })) return r0;
    }
    const auto v = pick([](const Tensor& t) { return !t.shape.empty(); });
    if (!v) return std::nullopt;
    Dims axes(shape(*v).size());
    std::iota(axes.begin(), axes.end(), 0);
    return node1("ReduceMean", {*v}, {{"axes", Attribute::integers(axes)}, {"keepdims", Attribute::integer(0)}}, {},
                 {tensor(*v).lo, tensor(*v).hi});
  }

  bool binary_constant() {
    auto x = pick([](const Tensor&) { return true; });
    if (!x) return false;
    const std::string op = one_of(std::vector<std::string>{"Add", "Sub", "Mul", "Div", "Pow"});
    if (op == "Pow") {
      // Often of a tensor of rank 0, whose result an exponent of shape [1] widens to [1].
      if (!forced_ && chance(0.4)) {
        if (auto r0 = scalar_tensor()) x = r0;
      }
      const Tensor& t = tensor(*x);
      const Interval a{t.lo, t.hi};
      double e = chance(0.6) ? 2 : 3;
      if (a.lo >= 0.05 && chance(0.3)) e = 0.5;
      if (magnitude(*x) > 20) return false;
      const Dims exponent = t.shape.empty() ? (chance(0.7) ? Dims{1} : Dims{}) : (chance(0.5) ? Dims{} : Dims{1});
      const std::string c = constant(exponent, {e});
      Interval r{std::pow(a.lo, e), std::pow(a.hi, e)};
      if (e == 2) r = {a.lo <= 0 && a.hi >= 0 ? 0 : std::min(a.lo * a.lo, a.hi * a.hi), std::max(a.lo * a.lo, a.hi * a.hi)};
      result(node1("Pow", {*x, c}, {}, broadcast(t.shape, exponent), r));
      return true;
    }
    const Tensor& t = tensor(*x);
    const Interval a{t.lo, t.hi};
    const Dims cd = broadcast_operand(t.shape);
    std::string c;
    if (op == "Div") {
      std::vector<double> v = randoms(element_count(cd), 0.5, 2.0);
      for (auto& e : v) e = chance(0.3) ? -e : e;
      c = constant(cd, v);
    } else {
      c = generic_constant(cd, 1.0);
    }
    const Interval b{tensor(c).lo, tensor(c).hi};
    Interval r{};
    if (op == "Add") r = {a.lo + b.lo, a.hi + b.hi};
    if (op == "Sub") r = {a.lo - b.hi, a.hi - b.lo};
    if (op == "Mul") r = product(a, b);
    if (op == "Div") r = product(a, {-2.0, 2.0});
    const bool constant_first = op != "Div" && chance(0.3);
    std::vector<std::string> inputs = constant_first ? std::vector<std::string>{c, *x} : std::vector<std::string>{*x, c};
    if (constant_first && op == "Sub") r = {b.lo - a.hi, b.hi - a.lo};
    result(node1(op, inputs, {}, broadcast(t.shape, cd), r));
    return true;
  }

  bool binary_computed() {
    const auto x = pick([](const Tensor& t) { return !t.shape.empty(); });
    if (!x) return false;
    const Tensor& t = tensor(*x);
    std::string y;
    // Another tensor of the same shape, or the mean of this one over some axes.
    const auto same = pick([&](const Tensor& o) { return o.name != *x && o.shape == t.shape; });
    if (same && chance(0.6)) {
      y = *same;
    } else {
      Dims axes, out = t.shape;
      for (std::size_t i = 0; i < t.shape.size(); ++i) {
        if (chance(0.5)) {
          axes.push_back(static_cast<std::int64_t>(i));
          out[i] = 1;
        }
      }
      if (axes.empty()) axes.push_back(0), out[0] = 1;
      y = node1("ReduceMean", {*x}, {{"axes", Attribute::integers(axes)}, {"keepdims", Attribute::integer(1)}}, out,
                {t.lo, t.hi});
    }
    const std::string op = one_of(std::vector<std::string>{"Add", "Sub", "Mul"});
    const Interval a{t.lo, t.hi}, b{tensor(y).lo, tensor(y).hi};
    Interval r = op == "Add" ? Interval{a.lo + b.lo, a.hi + b.hi}
                             : op == "Sub" ? Interval{a.lo - b.hi, a.hi - b.lo} : product(a, b);
    const bool swap = chance(0.3);
    if (swap && op == "Sub") r = {b.lo - a.hi, b.hi - a.lo};
    result(node1(op, swap ? std::vector<std::string>{y, *x} : std::vector<std::string>{*x, y}, {},
                 broadcast(t.shape, shape(y)), r));
    return true;
  }

  bool softmax() {
    const auto x = pick([](const Tensor& t) { return !t.shape.empty(); });
    if (!x) return false;
    const auto rank = static_cast<std::int64_t>(shape(*x).size());
    std::int64_t axis = net_.opset >= 13 ? integer(-rank, rank - 1) : (chance(0.5) ? -1 : rank - 1);
    if (net_.opset >= 13 && chance(0.3)) axis = -1;
    result(node1("Softmax", {*x}, {{"axis", Attribute::integer(axis)}}, shape(*x), {0, 1}));
    return true;
  }

  bool reduce_mean() {
    const auto x = pick([](const Tensor& t) { return !t.shape.empty(); });
    if (!x) return false;
    const Dims& s = shape(*x);
    Dims axes;
    // Often, of a 4-D tensor, the mean over H and W down to [N, C] (a global average pooling
    // for the converter); otherwise axes at random.
    const bool spatial = s.size() == 4 && chance(0.35);
    if (spatial) axes = chance(0.3) ? Dims{-2, -1} : Dims{2, 3};
    for (std::size_t i = 0; !spatial && i < s.size(); ++i) {
      if (chance(0.4)) axes.push_back(chance(0.3) ? static_cast<std::int64_t>(i) - static_cast<std::int64_t>(s.size())
                                                  : static_cast<std::int64_t>(i));
    }
    if (axes.empty()) axes.push_back(static_cast<std::int64_t>(s.size()) - 1);
    const bool keep = !spatial && chance(0.5);
    Dims out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const bool reduced = std::any_of(axes.begin(), axes.end(), [&](std::int64_t a) {
        return (a < 0 ? a + static_cast<std::int64_t>(s.size()) : a) == static_cast<std::int64_t>(i);
      });
      if (!reduced) out.push_back(s[i]);
      else if (keep) out.push_back(1);
    }
    std::map<std::string, Attribute> attrs{{"axes", Attribute::integers(axes)}};
    if (!keep || chance(0.5)) attrs["keepdims"] = Attribute::integer(keep ? 1 : 0);
    result(node1("ReduceMean", {*x}, attrs, out, {tensor(*x).lo, tensor(*x).hi}));
    return true;
  }

  // A 2-D tensor of the pool, or a 4-D one flattened.
  std::optional<std::string> matrix() {
    if (auto m = pick([](const Tensor& t) { return t.shape.size() == 2; })) return m;
    const auto x = pick(is4d);
    if (!x) return std::nullopt;
    const Dims& s = shape(*x);
    const std::string f = node1("Flatten", {*x}, {{"axis", Attribute::integer(1)}}, {s[0], s[1] * s[2] * s[3]},
                                {tensor(*x).lo, tensor(*x).hi});
    pool_.push_back(f);
    return f;
  }

  // Sum of |w| over the reduced axis, per output: the largest one.
  static double largest_row_sum(const std::vector<double>& w, std::int64_t k, std::int64_t n, bool transposed) {
    double bound = 0;
    for (std::int64_t j = 0; j < n; ++j) {
      double sum = 0;
      for (std::int64_t i = 0; i < k; ++i) {
        sum += std::fabs(w[static_cast<std::size_t>(transposed ? j * k + i : i * n + j)]);
      }
      bound = std::max(bound, sum);
    }
    return bound;
  }

  bool gemm() {
    const auto x = matrix();
    if (!x) return false;
    const Dims& s = shape(*x);
    if (s[1] > 200) return false;
    const std::int64_t k = s[1], n = integer(1, 6);
    const bool trans_b = chance(0.5);
    const Weight w = weight(trans_b ? Dims{n, k} : Dims{k, n}, 1.0 / std::sqrt(static_cast<double>(k)), trans_b ? 0 : 1);
    std::vector<std::string> inputs{*x, w.name};
    double bias_bound = 0;
    if (chance(0.7)) {
      if (chance(0.7)) {
        auto [name, values] = bias(n, *x, w);
        inputs.push_back(name);
        for (const double v : values) bias_bound = std::max(bias_bound, std::fabs(v));
      } else {
        inputs.push_back(generic_constant(chance(0.5) ? Dims{1, n} : Dims{}, 0.5));
        bias_bound = magnitude(inputs.back());
      }
    }
    std::map<std::string, Attribute> attrs;
    if (trans_b) attrs["transB"] = Attribute::integer(1);
    if (chance(0.3)) attrs["alpha"] = Attribute::real(1.0f), attrs["beta"] = Attribute::real(1.0f);
    const double bound = largest_row_sum(w.real, k, n, trans_b) * magnitude(*x) + bias_bound;
    result(node1("Gemm", inputs, attrs, {s[0], n}, {-bound, bound}));
    return true;
  }

  bool matmul() {
    const auto x = pick([&](const Tensor& t) {
      return !t.shape.empty() && t.shape.back() <= 64 && (!portable_ || t.shape.size() == 2);  // NNEF: 2-D matmuls
    });
    if (!x) return false;
    const Dims& s = shape(*x);
    const std::int64_t k = s.back();
    if (s.size() == 2 && chance(0.25)) {
      // A tensor times its own transpose: both operands computed.
      const std::string t = node1("Transpose", {*x}, {{"perm", Attribute::integers({1, 0})}}, {k, s[0]},
                                  {tensor(*x).lo, tensor(*x).hi});
      const double m = magnitude(*x);
      result(node1("MatMul", {*x, t}, {}, {s[0], s[0]}, {-m * m * k, m * m * k}));
      return true;
    }
    const std::int64_t n = integer(1, 6);
    const Weight w = weight({k, n}, 1.0 / std::sqrt(static_cast<double>(k)), 1);
    Dims out = s;
    if (s.size() == 1) out = {n};
    else out.back() = n;
    const double bound = largest_row_sum(w.real, k, n, false) * magnitude(*x);
    result(node1("MatMul", {*x, w.name}, {}, out, {-bound, bound}));
    return true;
  }

  bool reshape() {
    const auto x = pick([](const Tensor& t) { return !t.shape.empty(); });
    if (!x) return false;
    const Dims& s = shape(*x);
    std::int64_t left = element_count(s);
    const int rank = static_cast<int>(integer(1, 4));
    Dims out;
    for (int i = 0; i + 1 < rank; ++i) {
      std::vector<std::int64_t> divisors;
      for (std::int64_t d = 1; d <= left; ++d) {
        if (left % d == 0) divisors.push_back(d);
      }
      out.push_back(one_of(divisors));
      left /= out.back();
    }
    out.push_back(left);
    if (out == s) return false;
    Dims given = out;
    if (chance(0.3)) given[static_cast<std::size_t>(integer(0, rank - 1))] = -1;
    for (std::size_t i = 0; i < given.size() && i < s.size(); ++i) {
      if (given[i] == s[i] && given[i] != -1 && chance(0.2)) given[i] = 0;
    }
    result(node1("Reshape", {*x, int64s(given)}, {}, out, {tensor(*x).lo, tensor(*x).hi}));
    return true;
  }

  bool flatten() {
    const auto x = pick([](const Tensor& t) { return t.shape.size() >= 2; });
    if (!x) return false;
    const Dims& s = shape(*x);
    const auto rank = static_cast<std::int64_t>(s.size());
    const std::int64_t axis = integer(0, rank);
    const Dims out{element_count(Dims(s.begin(), s.begin() + axis)), element_count(Dims(s.begin() + axis, s.end()))};
    result(node1("Flatten", {*x}, {{"axis", Attribute::integer(axis)}}, out, {tensor(*x).lo, tensor(*x).hi}));
    return true;
  }

  bool transpose() {
    const auto made_by_transpose = [&](const Tensor& t) {
      return std::any_of(net_.nodes.begin(), net_.nodes.end(),
                         [&](const Node& n) { return n.op == "Transpose" && n.outputs.front() == t.name; });
    };
    auto x = chance(0.4) ? pick(made_by_transpose) : std::nullopt;
    if (!x) x = pick([](const Tensor& t) { return t.shape.size() >= 2; });
    if (!x) return false;
    const Dims& s = shape(*x);
    Dims perm(s.size());
    std::iota(perm.begin(), perm.end(), 0);
    for (std::size_t i = perm.size(); i-- > 1;) std::swap(perm[i], perm[static_cast<std::size_t>(integer(0, static_cast<std::int64_t>(i)))]);
    // Sometimes the inverse of the transpose that made the tensor: a pair that cancels.
    const auto maker = std::find_if(net_.nodes.begin(), net_.nodes.end(),
                                    [&](const Node& n) { return n.outputs.front() == *x; });
    if (maker != net_.nodes.end() && maker->op == "Transpose" && chance(0.7)) {
      const Dims& first = maker->attribute("perm")->ints;
      for (std::size_t i = 0; i < first.size(); ++i) perm[static_cast<std::size_t>(first[i])] = static_cast<std::int64_t>(i);
    }
    Dims out;
    for (const auto p : perm) out.push_back(s[static_cast<std::size_t>(p)]);
    result(node1("Transpose", {*x}, {{"perm", Attribute::integers(perm)}}, out, {tensor(*x).lo, tensor(*x).hi}));
    return true;
  }

  // A transpose and its inverse right behind it whose result is a model output, most often
  // of a model input or of a tensor that other nodes read too (the pair cancels, and the output
  // keeps its name).
  bool transpose_pair() {
    const auto input = [&](const Tensor& t) {
      return t.shape.size() >= 2 && std::find(net_.inputs.begin(), net_.inputs.end(), t.name) != net_.inputs.end();
    };
    auto x = chance(0.5) ? pick(input) : std::nullopt;
    if (!x) x = pick([](const Tensor& t) { return t.shape.size() >= 2; });
    if (!x) return false;
    const Dims s = shape(*x);
    Dims perm(s.size()), inverse(s.size());
    std::iota(perm.begin(), perm.end(), 0);
    for (std::size_t i = perm.size(); i-- > 1;) std::swap(perm[i], perm[static_cast<std::size_t>(integer(0, static_cast<std::int64_t>(i)))]);
    if (std::is_sorted(perm.begin(), perm.end())) std::swap(perm[0], perm[1]);
    for (std::size_t i = 0; i < perm.size(); ++i) inverse[static_cast<std::size_t>(perm[i])] = static_cast<std::int64_t>(i);
    const Interval bounds{tensor(*x).lo, tensor(*x).hi};
    const std::string t1 = node1("Transpose", {*x}, {{"perm", Attribute::integers(perm)}}, permuted(s, perm), bounds);
    wanted_outputs_.push_back(node1("Transpose", {t1}, {{"perm", Attribute::integers(inverse)}}, s, bounds));
    if (!input(tensor(*x)) && chance(0.3)) wanted_outputs_.push_back(*x);
    return true;
  }

  bool squeeze_or_unsqueeze() {
    const auto x = pick([](const Tensor& t) { return !t.shape.empty(); });
    if (!x) return false;
    const Dims& s = shape(*x);
    Dims ones;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == 1) ones.push_back(static_cast<std::int64_t>(i));
    }
    if (!ones.empty() && s.size() > 1 && chance(0.5)) {
      Dims axes{one_of(ones)};
      Dims out;
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (static_cast<std::int64_t>(i) != axes[0]) out.push_back(s[i]);
      }
      result(node1("Squeeze", {*x}, {{"axes", Attribute::integers(axes)}}, out, {tensor(*x).lo, tensor(*x).hi}));
      return true;
    }
    if (s.size() >= 4) return false;
    const std::int64_t axis = chance(0.4) ? 0 : integer(0, static_cast<std::int64_t>(s.size()));
    Dims out = s;
    out.insert(out.begin() + axis, 1);
    result(node1("Unsqueeze", {*x}, {{"axes", Attribute::integers({axis})}}, out, {tensor(*x).lo, tensor(*x).hi}));
    return true;
  }

  bool concat() {
    const auto x = pick([](const Tensor& t) { return !t.shape.empty(); });
    if (!x) return false;
    const Dims& s = shape(*x);
    const auto axis = integer(0, static_cast<std::int64_t>(s.size()) - 1);
    std::vector<std::string> parts{*x};
    const auto fits = [&](const Tensor& t) {
      if (t.shape.size() != s.size() || t.name == *x) return false;
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (static_cast<std::int64_t>(i) != axis && t.shape[i] != s[i]) return false;
      }
      return true;
    };
    if (const auto other = pick(fits); other && chance(0.7)) {
      parts.push_back(*other);
    } else {
      parts.push_back(chance(0.5) ? *x
                                  : node1("Relu", {*x}, {}, s, {std::max(tensor(*x).lo, 0.0), std::max(tensor(*x).hi, 0.0)}));
    }
    if (chance(0.2)) parts.push_back(*x);
    const std::int64_t written_axis = chance(0.3) ? axis - static_cast<std::int64_t>(s.size()) : axis;
    return concat_of(parts, axis, written_axis);
  }

  // The Concat of `parts` along `axis` (written as `written_axis`), a result.
  bool concat_of(const std::vector<std::string>& parts, std::int64_t axis, std::int64_t written_axis) {
    result(concat_node(parts, axis, written_axis));
    return true;
  }
  std::string concat_node(const std::vector<std::string>& parts, std::int64_t axis, std::int64_t written_axis) {
    Dims out = shape(parts.front());
    out[static_cast<std::size_t>(axis)] = 0;
    double lo = 0, hi = 0;
    for (const auto& p : parts) {
      out[static_cast<std::size_t>(axis)] += shape(p)[static_cast<std::size_t>(axis)];
      lo = std::min(lo, tensor(p).lo);
      hi = std::max(hi, tensor(p).hi);
    }
    return node1("Concat", parts, {{"axis", Attribute::integer(written_axis)}}, out, {lo, hi});
  }

  // Tensors stacked along a new axis: an Unsqueeze of each on that axis and a Concat, as
  // exporters write a stack in ONNX (formats with a stack operator write theirs). A stack of
  // 4-D tensors (5-D) is read at once: averaged over the new axis, or reshaped back to four
  // dimensions (the new axis merged with a neighbour), as exporters go on after a stack.
  // `below_four`: a stack of tensors of fewer than four dimensions.
  bool stack(bool below_four = false) {
    const auto x = !below_four && chance(0.6)
                       ? pick(is4d)
                       : pick([&](const Tensor& t) { return !t.shape.empty() && (!below_four || t.shape.size() < 4); });
    if (!x) return false;
    const Dims s = shape(*x);
    const auto r = static_cast<std::int64_t>(s.size());
    const std::vector<std::string> parts = stack_parts(*x);
    const std::int64_t axis = integer(0, r);
    const std::string joined = stacked_along(parts, axis);
    const Dims stacked = shape(joined);
    const double lo = tensor(joined).lo, hi = tensor(joined).hi;
    if (r < 4) {
      result(joined);
    } else if (chance(0.5)) {
      result(node1("ReduceMean", {joined}, {{"axes", Attribute::integers({axis})}, {"keepdims", Attribute::integer(0)}}, s,
                   {lo, hi}));
    } else {
      Dims merged = stacked;
      const auto at = static_cast<std::size_t>(axis < r ? axis : axis - 1);
      merged[at] *= merged[at + 1];
      merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(at) + 1);
      result(node1("Reshape", {joined, int64s(merged)}, {}, merged, {lo, hi}));
    }
    return true;
  }

  // `x` and one or two more tensors of its shape from the pool (or `x` again), to be stacked.
  std::vector<std::string> stack_parts(const std::string& x) {
    const Dims s = shape(x);
    std::vector<std::string> parts{x};
    const auto count = static_cast<std::size_t>(integer(2, 3));
    while (parts.size() < count) {
      const auto other = pick([&](const Tensor& t) { return t.shape == s && t.name != x; });
      parts.push_back(other && chance(0.7) ? *other : x);
    }
    return parts;
  }

  // `parts` (of one shape) stacked along a new axis `axis`: an Unsqueeze of each and a Concat.
  std::string stacked_along(const std::vector<std::string>& parts, std::int64_t axis) {
    Dims one = shape(parts.front()), stacked = one;
    one.insert(one.begin() + axis, 1);
    stacked.insert(stacked.begin() + axis, static_cast<std::int64_t>(parts.size()));
    double lo = tensor(parts.front()).lo, hi = tensor(parts.front()).hi;
    std::vector<std::string> expanded;
    for (const auto& p : parts) {
      lo = std::min(lo, tensor(p).lo);
      hi = std::max(hi, tensor(p).hi);
      expanded.push_back(node1("Unsqueeze", {p}, {{"axes", Attribute::integers({axis})}}, one, {tensor(p).lo, tensor(p).hi}));
    }
    return node1("Concat", expanded, {{"axis", Attribute::integer(axis)}}, stacked, {lo, hi});
  }

  bool split() {
    const auto x = pick([](const Tensor& t) {
      return std::any_of(t.shape.begin(), t.shape.end(), [](std::int64_t e) { return e >= 2; });
    });
    if (!x) return false;
    const Dims& s = shape(*x);
    Dims axes;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] >= 2) axes.push_back(static_cast<std::int64_t>(i));
    }
    const std::int64_t axis = one_of(axes), extent = s[static_cast<std::size_t>(axis)];
    std::map<std::string, Attribute> attrs{{"axis", Attribute::integer(axis)}};
    Dims sizes;
    if (extent % 2 == 0 && chance(0.4)) {
      sizes = {extent / 2, extent / 2};
    } else {
      const std::int64_t first = integer(1, extent - 1);
      sizes = {first, extent - first};
      attrs["split"] = Attribute::integers(sizes);
    }
    std::vector<Dims> shapes;
    std::vector<Interval> bounds;
    for (const auto part : sizes) {
      Dims d = s;
      d[static_cast<std::size_t>(axis)] = part;
      shapes.push_back(d);
      bounds.push_back({tensor(*x).lo, tensor(*x).hi});
    }
    for (const auto& o : node("Split", {*x}, attrs, shapes, bounds)) result(o);
    return true;
  }

  bool slice() {
    const auto x = pick([](const Tensor& t) {
      return std::any_of(t.shape.begin(), t.shape.end(), [](std::int64_t e) { return e >= 2; });
    });
    if (!x) return false;
    const Dims& s = shape(*x);
    Dims starts, ends, axes, steps, out = s;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] < 2 || (!axes.empty() && chance(0.5))) continue;
      const std::int64_t begin = integer(0, s[i] - 1), end = integer(begin + 1, s[i]);
      const std::int64_t step = !portable_ && end - begin >= 3 && chance(0.2) ? 2 : 1;
      axes.push_back(chance(0.2) ? static_cast<std::int64_t>(i) - static_cast<std::int64_t>(s.size())
                                 : static_cast<std::int64_t>(i));
      starts.push_back(chance(0.2) ? begin - s[i] : begin);
      ends.push_back(end == s[i] && chance(0.3) ? std::numeric_limits<std::int64_t>::max() : end);
      steps.push_back(step);
      out[i] = (end - begin + step - 1) / step;
    }
    if (axes.empty()) return false;
    std::vector<std::string> inputs{*x, int64s(starts), int64s(ends), int64s(axes)};
    if (std::any_of(steps.begin(), steps.end(), [](std::int64_t v) { return v != 1; }) || chance(0.3)) {
      inputs.push_back(int64s(steps));
    }
    result(node1("Slice", inputs, {}, out, {tensor(*x).lo, tensor(*x).hi}));
    return true;
  }

  bool gather() {
    const auto x = pick([](const Tensor& t) { return !t.shape.empty(); });
    if (!x) return false;
    const Dims& s = shape(*x);
    const auto axis = integer(0, static_cast<std::int64_t>(s.size()) - 1);
    const std::int64_t extent = s[static_cast<std::size_t>(axis)];
    std::int64_t index = integer(0, extent - 1);
    if (chance(0.2)) index -= extent;
    const bool keep = chance(0.3);
    const std::string indices = constant(keep ? Dims{1} : Dims{}, {static_cast<double>(index)}, ElemType::int64);
    Dims out = s;
    if (keep) out[static_cast<std::size_t>(axis)] = 1;
    else out.erase(out.begin() + axis);
    result(node1("Gather", {*x, indices}, {{"axis", Attribute::integer(axis)}}, out, {tensor(*x).lo, tensor(*x).hi}));
    return true;
  }

  bool expand() {
    const auto x = pick([](const Tensor& t) {
      return t.shape.size() < 4 || std::count(t.shape.begin(), t.shape.end(), 1) > 0;
    });
    if (!x) return false;
    Dims target = shape(*x);
    for (auto& e : target) {
      if (e == 1 && chance(0.6)) e = integer(2, 3);
    }
    if (target.size() < 4 && chance(0.4)) target.insert(target.begin(), integer(1, 2));
    Dims given = target;
    for (std::size_t i = 0; i < given.size(); ++i) {
      const std::size_t from_end = given.size() - i;
      if (from_end <= shape(*x).size() && chance(0.3)) given[i] = 1;  // 1 keeps the operand's extent
    }
    Dims out = broadcast(shape(*x), given);
    if (out != target) return false;
    result(node1("Expand", {*x, int64s(given)}, {}, out, {tensor(*x).lo, tensor(*x).hi}));
    return true;
  }

  // ---- forms aimed at: what the formats' writers and the passes' folds must meet ----

  // A network of what NNEF and the ZIdud IR write as well (float tensors, their operator
  // subsets): ungrouped convolutions, no Clip, Resize or ConvTranspose, pooling without
  // ceil_mode, pads of zeros, unit slice steps, 2-D matmuls, normalisations of 2-D and 4-D
  // tensors, and the reductions (ReduceMax, ReduceMin, ReduceSum) that ONNX has but its
  // reader does not import.
  bool portable_step() {
    if (chance(kPortablePassPatternShare) && pass_pattern_step()) return true;
    if (chance(0.15) && aimed_step()) return true;
    switch (integer(0, 17)) {
      case 0: case 1: return conv();
      case 2:
        return drawn("Conv → BatchNormalization", [&] { return conv_batch_norm(); }) ||
               drawn("Conv → Mul → Add", [&] { return conv_affine(); }) || conv();
      case 3: return pool();
      case 4: return global_pool();
      case 5: return batch_norm();
      case 6: return pad();
      case 7: case 8: return unary();
      case 9: case 10: return binary_constant();
      case 11: return binary_computed();
      case 12: return softmax() || reduce_mean();
      case 13: return reduction(true);
      case 14: return gemm() || matmul();
      case 15: return reshape() || flatten();
      case 16: return (chance(0.3) && transpose_pair()) || transpose() || squeeze_or_unsqueeze();
      default: return chance(0.4) ? (chance(0.5) && split()) || concat() : slice() || gather() || expand() || split();
    }
  }

  // One of the forms that random steps make too rarely, each what a pass folds or a format
  // writes in a way of its own.
  bool aimed_step() {
    switch (integer(0, 8)) {
      case 0: return drawn("Conv → BatchNormalization", [&] { return conv_batch_norm(); });
      case 1: return drawn("Conv → Mul → Add", [&] { return conv_affine(); });
      case 2: return drawn("SAME-padded ConvTranspose", [&] { return conv_transpose_same(); });
      case 3: return drawn("dilated convs of stride 1", [&] { return dilated_conv(); });
      case 4:  // (NNEF: 2-D matmuls)
        return !portable_ &&
               drawn("MatMul → Reshape → BatchNormalization → Reshape", [&] { return matmul_batch_norm(); });
      case 5: return drawn("reductions with axes of every kind", [&] { return reduction(portable_); });
      case 6: return drawn("concats of more than 16 operands", [&] { return wide_concat(); });
      case 7:
        return !qdq_ && drawn("a Conv that reads one constant as its input and its filter",
                              [&] { return conv_of_its_filter(); });
      default: return drawn("dilated convs of stride 1", [&] { return dilated_conv(); });
    }
  }

  // Float filter and bias of a conv of `out` channels from `c` (of its own: a fold writes
  // into them).
  std::pair<std::string, std::optional<std::string>> own_filter_and_bias(std::int64_t out, std::int64_t c,
                                                                          std::int64_t kh, std::int64_t kw) {
    const double bound = 1.0 / std::sqrt(static_cast<double>(c * kh * kw));
    const std::string w = constant({out, c, kh, kw}, randoms(out * c * kh * kw, -bound, bound));
    if (!chance(0.75)) return {w, std::nullopt};
    return {w, constant({out}, randoms(out, -0.5, 0.5))};
  }

  // An ungrouped Conv of a 4-D tensor whose output is square (H = W): the folds that take a
  // normalisation into a conv want one. Its float result, unquantised.
  std::optional<std::string> square_conv() {
    const auto x = pick(is4d);
    if (!x) return std::nullopt;
    const Dims s = shape(*x);
    const std::int64_t kh = integer(1, 3), stride = integer(1, 2);
    const std::int64_t top = integer(0, kh - 1), bottom = integer(0, kh - 1);
    if (s[2] + top + bottom < kh) return std::nullopt;
    const std::int64_t oh = (s[2] + top + bottom - kh) / stride + 1;
    // Width: a kernel and padding that give the same extent.
    std::vector<Dims> widths;
    for (std::int64_t kw = 1; kw <= 3; ++kw) {
      for (std::int64_t left = 0; left < kw; ++left) {
        for (std::int64_t right = 0; right < kw; ++right) {
          const std::int64_t span = s[3] + left + right;
          if (span >= kw && (span - kw) / stride + 1 == oh) widths.push_back({kw, left, right});
        }
      }
    }
    if (widths.empty()) return std::nullopt;
    const Dims w = one_of(widths);
    const std::int64_t out = chance(0.2) ? 12 : integer(1, 6);
    const auto [filter, bias] = own_filter_and_bias(out, s[1], kh, w[0]);
    std::vector<std::string> inputs{*x, filter};
    if (bias) inputs.push_back(*bias);
    std::map<std::string, Attribute> attrs{{"kernel_shape", Attribute::integers({kh, w[0]})},
                                           {"strides", Attribute::integers({stride, stride})},
                                           {"dilations", Attribute::integers({1, 1})},
                                           {"group", Attribute::integer(1)},
                                           {"pads", Attribute::integers({top, w[1], bottom, w[2]})}};
    double sum = 0;
    for (const double v : tensor(filter).values) sum = std::max(sum, std::fabs(v));
    const double bound = sum * static_cast<double>(s[1] * kh * w[0]) * magnitude(*x) + 0.5;
    return node1("Conv", inputs, attrs, {s[0], out, oh, oh}, {-bound, bound});
  }

  // Conv -> BatchNormalization, the normalisation the conv's only reader (its factor, shift,
  // mean and variance away from 1 and 0, so that a fold that drops one shows).
  bool conv_batch_norm() {
    const auto y = square_conv();
    if (!y) return false;
    result(normalisation(*y, [&] { return chance(0.5) ? 1e-5f : 1e-3f; }));
    return true;
  }

  // A BatchNormalization of `x` (of rank 2 or more) by statistics of its own (its factor, shift,
  // mean and variance away from 1 and 0), of the epsilon drawn last.
  std::string normalisation(const std::string& x, const std::function<float()>& epsilon) {
    const std::int64_t c = shape(x)[1];
    const std::string scale = constant({c}, randoms(c, 0.5, 1.5));
    const std::string b = constant({c}, randoms(c, -0.5, 0.5));
    const std::string mean = constant({c}, randoms(c, -0.5, 0.5));
    const std::string var = constant({c}, randoms(c, 0.5, 2.0));
    const double bound = 1.5 / std::sqrt(0.5) * (magnitude(x) + 0.5) + 0.5;
    return node1("BatchNormalization", {x, scale, b, mean, var}, {{"epsilon", Attribute::real(epsilon())}}, shape(x),
                 {-bound, bound});
  }

  // Conv -> Mul by one factor per channel (or one for all) -> Add of one value per channel
  // (or one): what the folds take into the conv's filter and bias.
  bool conv_affine() {
    const auto y = square_conv();
    if (!y) return false;
    const Dims s = shape(*y);
    const double m = magnitude(*y);
    const auto per_channel = [&] { return chance(0.3) ? Dims{} : chance(0.5) ? Dims{s[1], 1, 1} : Dims{1, s[1], 1, 1}; };
    std::string t = *y;
    double bound = m;
    if (chance(0.8)) {
      const Dims d = per_channel();
      t = node1("Mul", {t, constant(d, randoms(element_count(d), 0.5, 1.5))}, {}, s, {-1.5 * m, 1.5 * m});
      bound = 1.5 * m;
    }
    if (t == *y || chance(0.7)) {
      const Dims d = per_channel();
      t = node1("Add", {t, constant(d, randoms(element_count(d), -0.5, 0.5))}, {}, s, {-bound - 0.5, bound + 0.5});
    }
    result(t);
    return true;
  }

  // A ConvTranspose padded as TFLite's SAME pads a TRANSPOSE_CONV of its output size: a
  // transposed convolution computes the gradient of a convolution from its output back to
  // its input, and SAME pads that convolution by the kernel less the stride's overlap, half
  // in front (rounded down) and the rest behind. The output extent is one whose SAME
  // convolution gives back the input's (ceil(out / stride) = in), and no larger than the
  // full transposed result.
  bool conv_transpose_same() {
    const auto x = pick([](const Tensor& t) { return is4d(t) && t.shape[2] <= 5 && t.shape[3] <= 5; });
    if (!x) return false;
    const Dims& s = shape(*x);
    const std::int64_t out = integer(1, 4);
    const std::int64_t k = integer(1, 3), stride = integer(1, 2);
    const auto extent = [&](std::int64_t in) {
      const std::int64_t full = (in - 1) * stride + k;
      const std::int64_t largest = std::min(in * stride, full);
      return chance(0.6) ? largest : integer((in - 1) * stride + 1, largest);
    };
    const std::int64_t oh = extent(s[2]), ow = extent(s[3]);
    const std::int64_t th = (s[2] - 1) * stride + k - oh, tw = (s[3] - 1) * stride + k - ow;
    const Dims pads{th / 2, tw / 2, th - th / 2, tw - tw / 2};
    std::map<std::string, Attribute> attrs{{"kernel_shape", Attribute::integers({k, k})},
                                           {"strides", Attribute::integers({stride, stride})},
                                           {"pads", Attribute::integers(pads)}};
    return conv_transpose_of(*x, std::move(attrs), out, k, oh, ow);
  }

  // A dilated Conv of stride 1 (TFLite exporters write one as SPACE_TO_BATCH_ND, the conv,
  // BATCH_TO_SPACE_ND).
  bool dilated_conv() {
    force_dilation_ = chance(0.8) ? 2 : 3;
    const bool made = conv();
    force_dilation_ = 0;
    return made;
  }

  // MatMul of a [N, L, K] tensor -> Reshape to [N * L, units] -> BatchNormalization over the
  // units -> Reshape back: the fold of the normalisation into the matmul's weight; now and then
  // with a right-hand operand the network computes (the fold must leave it alone).
  bool matmul_batch_norm() {
    const auto x = pick([](const Tensor& t) { return t.shape.size() == 3 && t.shape.back() <= 64; });
    if (!x) return false;
    const Dims s = shape(*x);
    const std::int64_t k = s[2];
    std::string b;
    std::int64_t units = 0;
    double row_bound = 0;
    if (!constant_right_operand_ && (computed_right_operand_ || chance(0.2))) {
      // The tensor times its own last two axes transposed.
      b = node1("Transpose", {*x}, {{"perm", Attribute::integers({0, 2, 1})}}, {s[0], k, s[1]}, {tensor(*x).lo, tensor(*x).hi});
      units = s[1];
      row_bound = magnitude(*x) * static_cast<double>(k);
    } else {
      units = integer(1, 6);
      const double bound = 1.0 / std::sqrt(static_cast<double>(k));
      b = constant({k, units}, randoms(k * units, -bound, bound));
      row_bound = bound * static_cast<double>(k);
    }
    const double m = row_bound * magnitude(*x);
    const std::string product = node1("MatMul", {*x, b}, {}, {s[0], s[1], units}, {-m, m});
    // The rows by a Reshape, or as exporters also write it, a Flatten or (one batch) a Squeeze.
    const Dims row_shape{s[0] * s[1], units};
    const auto way = integer(0, 3);
    const std::string rows =
        way == 1   ? node1("Flatten", {product}, {{"axis", Attribute::integer(2)}}, row_shape, {-m, m})
        : way == 2 && s[0] == 1 ? node1("Squeeze", {product}, {{"axes", Attribute::integers({0})}}, row_shape, {-m, m})
                   : node1("Reshape", {product, int64s(row_shape)}, {}, row_shape, {-m, m});
    const std::string scale = constant({units}, randoms(units, 0.5, 1.5));
    const std::string shift = constant({units}, randoms(units, -0.5, 0.5));
    const std::string mean = constant({units}, randoms(units, -0.5, 0.5));
    const std::string var = constant({units}, randoms(units, 0.5, 2.0));
    const double bound = 1.5 / std::sqrt(0.5) * (m + 0.5) + 0.5;
    const std::string normalised = node1("BatchNormalization", {rows, scale, shift, mean, var},
                                         {{"epsilon", Attribute::real(1e-5f)}}, {s[0] * s[1], units}, {-bound, bound});
    last_normalised_ = node1("Reshape", {normalised, int64s({s[0], s[1], units})}, {}, {s[0], s[1], units}, {-bound, bound});
    result(last_normalised_);
    return true;
  }

  // A reduction with axes of every kind: none given (all axes), every axis, some (negative
  // ones too), the spatial axes of a 4-D tensor, one axis; keepdims given or left to its
  // default. A ReduceMean, or (`other_kinds`) a ReduceMax, ReduceMin or ReduceSum, whose axes
  // from operator set 13 on are an operand.
  bool reduction(bool other_kinds) {
    const auto x = pick([](const Tensor& t) { return !t.shape.empty(); });
    if (!x) return false;
    const Dims s = shape(*x);
    const auto rank = static_cast<std::int64_t>(s.size());
    const std::string op =
        other_kinds ? one_of(std::vector<std::string>{"ReduceMax", "ReduceMin", "ReduceSum", "ReduceMean"}) : "ReduceMean";
    std::optional<Dims> axes;
    switch (integer(0, 4)) {
      case 0: break;  // every axis, by default
      case 1: axes = Dims(static_cast<std::size_t>(rank)); std::iota(axes->begin(), axes->end(), 0); break;
      case 2:
        if (rank == 4) {
          axes = chance(0.5) ? Dims{2, 3} : Dims{-2, -1};
          break;
        }
        [[fallthrough]];
      case 3: {
        axes = Dims{};
        for (std::int64_t i = 0; i < rank; ++i) {
          if (chance(0.5)) axes->push_back(chance(0.3) ? i - rank : i);
        }
        if (axes->empty()) axes->push_back(rank - 1);
        break;
      }
      default: axes = Dims{chance(0.5) ? integer(0, rank - 1) : -1}; break;
    }
    const bool keep = chance(0.5);
    Dims out;
    std::int64_t count = 1;
    for (std::int64_t i = 0; i < rank; ++i) {
      const bool reduced = !axes || std::any_of(axes->begin(), axes->end(), [&](std::int64_t a) { return (a < 0 ? a + rank : a) == i; });
      if (reduced) count *= s[static_cast<std::size_t>(i)];
      if (!reduced) out.push_back(s[static_cast<std::size_t>(i)]);
      else if (keep) out.push_back(1);
    }
    std::map<std::string, Attribute> attrs;
    if (axes) attrs["axes"] = Attribute::integers(*axes);
    if (!keep || chance(0.5)) attrs["keepdims"] = Attribute::integer(keep ? 1 : 0);
    Interval bounds{tensor(*x).lo, tensor(*x).hi};
    if (op == "ReduceSum") bounds = {std::min(0.0, bounds.lo) * static_cast<double>(count), std::max(0.0, bounds.hi) * static_cast<double>(count)};
    if (op == "ReduceSum" && std::max(std::fabs(bounds.lo), std::fabs(bounds.hi)) > 1e3) return false;
    result(node1(op, {*x}, attrs, out, bounds));
    return true;
  }

  // A Concat of more than 16 operands (the converter splits such a concat in parts).
  bool wide_concat() {
    const auto x = pick([](const Tensor& t) { return !t.shape.empty() && element_count(t.shape) <= 64; });
    if (!x) return false;
    const Dims& s = shape(*x);
    const auto axis = integer(0, static_cast<std::int64_t>(s.size()) - 1);
    const auto count = integer(17, 20);
    std::vector<std::string> parts;
    for (std::int64_t i = 0; i < count; ++i) {
      const auto other = pick([&](const Tensor& t) {
        if (t.shape.size() != s.size()) return false;
        for (std::size_t j = 0; j < s.size(); ++j) {
          if (static_cast<std::int64_t>(j) != axis && t.shape[j] != s[j]) return false;
        }
        return true;
      });
      parts.push_back(other && chance(0.3) ? *other : *x);
    }
    return concat_of(parts, axis, axis);
  }

  // A Conv reading one constant [O, I, kh, kw] as its input (O inputs of I channels) and as
  // its filter: NNEF's conv(w, w), one variable in two roles. Stride 1, padded at random.
  bool conv_of_its_filter() {
    const std::int64_t o = integer(1, 4), i = integer(1, 3), kh = integer(1, 3), kw = chance(0.7) ? kh : integer(1, 3);
    const Dims pads{integer(0, kh - 1), integer(0, kw - 1), integer(0, kh - 1), integer(0, kw - 1)};
    const std::string w = constant({o, i, kh, kw}, randoms(o * i * kh * kw, -1, 1));
    const double bound = static_cast<double>(i * kh * kw);
    result(node1("Conv", {w, w},
                 {{"kernel_shape", Attribute::integers({kh, kw})},
                  {"strides", Attribute::integers({1, 1})},
                  {"dilations", Attribute::integers({1, 1})},
                  {"group", Attribute::integer(1)},
                  {"pads", Attribute::integers(pads)}},
                 {o, o, pads[0] + pads[2] + 1, pads[1] + pads[3] + 1}, {-bound, bound}));
    return true;
  }

  // The float constants that nodes read. (Not an empty one, such as a Resize's roi: a tensor of
  // no data, which the TFLite form cannot tell from one nothing writes.)
  std::vector<std::string> read_float_constants() const {
    std::vector<std::string> read;
    for (const auto& [name, t] : net_.tensors) {
      if (t.constant && t.type == ElemType::float32 && !net_.readers(name).empty() && element_count(t.shape) > 0) {
        read.push_back(name);
      }
    }
    return read;
  }

  // Now and then, in networks of float tensors, a constant as a model output (an initializer
  // listed among the graph's outputs): a new one that nothing reads, most often of [1, C]
  // ([1, 1] too) and of other ranks, 0 among them; one of [1, C] with the values of a conv's
  // bias [C] (the NNEF form has the conv read it as its bias); or a float constant that nodes
  // read (a filter, an operand, a scalar).
  void constant_outputs() {
    if (qdq_ || !chance(portable_ ? 0.2 : 0.06)) return;
    std::string c;
    const auto kind = integer(0, 3);
    if (kind == 2) {
      std::vector<std::string> biases;
      for (const Node& n : net_.nodes) {
        if (n.op == "Conv" && n.inputs.size() > 2 && tensor(n.inputs[2]).constant) biases.push_back(n.inputs[2]);
      }
      if (!biases.empty()) {
        const Tensor& b = tensor(one_of(biases));
        c = constant({1, b.shape[0]}, b.values);
      }
    } else if (kind == 3) {
      const std::vector<std::string> read = read_float_constants();
      if (!read.empty()) c = one_of(read);
    }
    if (c.empty()) {
      const std::int64_t k = integer(1, 6);
      const Dims d = one_of(std::vector<Dims>{{1, k}, {1, k}, {1, k}, {1, 1}, {k}, {k, 1}, {2, k}, {1, k, 1, 1}, {1, k, 2}, {}});
      c = constant(d, randoms(element_count(d), -1, 1));
    }
    // Now and then through an Identity, as exporters deliver constants.
    if (chance(0.25)) c = node1("Identity", {c}, {}, shape(c), {tensor(c).lo, tensor(c).hi});
    if (std::find(net_.outputs.begin(), net_.outputs.end(), c) != net_.outputs.end()) return;
    net_.outputs.insert(net_.outputs.begin() + integer(0, static_cast<std::int64_t>(net_.outputs.size())), c);
    note("constants as model outputs", c);
  }

  // ---- forms of the rewrites that only some readers leave to the passes ----

  // One of them: arithmetic of constants (NNEF and the ZIdud IR keep it for the constant
  // folding), a PRelu (TFLite and NNEF; most often of slopes that are all 0, a relu), a
  // nearest-neighbour upsampling by 2 (TFLite writes it now and then as concats and reshapes,
  // one resize again for the converter) and a Sigmoid between a DequantizeLinear and a
  // QuantizeLinear (TFLite writes it now and then as one LOGISTIC of stored integers, which the
  // converter computes in float between a dequant and a quant).
  // (A PRelu leaves the network to TFLite and NNEF: the ONNX reader and the ZIdud IR have none.)
  bool pass_pattern_step() {
    const double draw = uniform(0, 1);
    const auto arithmetic = [&] { return drawn("arithmetic of constants", [&] { return constant_arithmetic(); }); };
    const auto slopes = [&] { return drawn("PRelu, which TFLite and NNEF carry", [&] { return prelu(); }); };
    const auto resize = [&] { return drawn("a nearest Resize by 2", [&] { return upsample_by_two(); }); };
    const auto sigmoid = [&] {
      return drawn("a Sigmoid between a DequantizeLinear and a QuantizeLinear", [&] { return quantised_sigmoid(); });
    };
    if (portable_) return draw < 0.8 ? arithmetic() : slopes();
    if (qdq_) return draw < 0.1 ? arithmetic() : draw < 0.15 ? slopes() : draw < 0.6 ? sigmoid() : resize();
    return draw < 0.15 ? arithmetic() : draw < 0.3 ? slopes() : resize();
  }

  // x (+, -, ·) c where the network computes c from constants: a + b, a - b or a · b (now and
  // then times one more factor), a constant reshaped from a flat one, or a constant of positive
  // values to the power -0.5 (NNEF's rsqrt, the IR's Rsqrt). c has x's rank, one extent or all
  // of x's on each axis, so that every format broadcasts it alike.
  bool constant_arithmetic() {
    const auto x = pick([](const Tensor& t) { return !t.shape.empty(); });
    if (!x) return false;
    const Dims s = shape(*x);
    Dims cd = s;
    for (auto& e : cd) {
      if (chance(0.5)) e = 1;
    }
    const std::int64_t n = element_count(cd);
    const auto bounds_of = [&](const std::string& c) { return Interval{tensor(c).lo, tensor(c).hi}; };
    std::string c;
    Interval b{};
    switch (integer(0, 4)) {
      case 0:
      case 1: {
        const std::string op = one_of(std::vector<std::string>{"Add", "Sub", "Mul"});
        const std::string first = constant(cd, randoms(n, -1, 1));
        // The other operand of the same shape, or one value.
        const Dims od = chance(0.7) ? cd : chance(0.5) ? Dims{1} : Dims{};
        const std::string second = constant(od, randoms(element_count(od), -1, 1));
        const Interval p = bounds_of(first), q = bounds_of(second);
        b = op == "Add" ? Interval{p.lo + q.lo, p.hi + q.hi}
            : op == "Sub" ? Interval{p.lo - q.hi, p.hi - q.lo} : product(p, q);
        c = node1(op, {first, second}, {}, cd, b);
        if (chance(0.3)) {
          const std::string factor = constant(cd, randoms(n, 0.5, 1.5));
          b = product(b, bounds_of(factor));
          c = node1("Mul", {c, factor}, {}, cd, b);
        }
        break;
      }
      case 2: {
        const std::string flat = constant({n}, randoms(n, -1, 1));
        b = bounds_of(flat);
        c = node1("Reshape", {flat, int64s(cd)}, {}, cd, b);
        break;
      }
      default: {
        const std::string base = constant(cd, randoms(n, 0.25, 4));
        b = {1 / std::sqrt(tensor(base).hi), 1 / std::sqrt(tensor(base).lo)};
        c = node1("Pow", {base, constant({}, {-0.5})}, {}, cd, b);
        break;
      }
    }
    const std::string op = one_of(std::vector<std::string>{"Add", "Sub", "Mul"});
    const Interval a{tensor(*x).lo, tensor(*x).hi};
    const bool c_first = chance(0.3);
    Interval r = op == "Add" ? Interval{a.lo + b.lo, a.hi + b.hi} : op == "Mul" ? product(a, b)
                 : c_first ? Interval{b.lo - a.hi, b.hi - a.lo} : Interval{a.lo - b.hi, a.hi - b.lo};
    result(node1(op, c_first ? std::vector<std::string>{c, *x} : std::vector<std::string>{*x, c}, {}, s, r));
    return true;
  }

  // A PRelu of one slope per channel (axis 1 of a 4-D tensor, else the last axis) or one for
  // all: about half the time slopes that are all 0 (-0.0 among them now and then), which make
  // it a relu; else all 0 but one, or slopes of both signs and zeros.
  bool prelu() {
    const auto x = pick([](const Tensor& t) { return !t.shape.empty(); });
    if (!x) return false;
    const Dims s = shape(*x);
    const Dims sd = chance(0.2) ? Dims{1} : s.size() == 4 ? Dims{s[1], 1, 1} : Dims{s.back()};
    std::vector<double> slopes(static_cast<std::size_t>(element_count(sd)), 0.0);
    const auto nonzero = [&] { return static_cast<float>((chance(0.5) ? 1 : -1) * uniform(0.05, 0.5)); };
    if (chance(0.4)) {
      slopes[static_cast<std::size_t>(integer(0, static_cast<std::int64_t>(slopes.size()) - 1))] = nonzero();
    } else if (chance(0.2)) {
      for (auto& v : slopes) v = chance(0.25) ? 0.0 : nonzero();
    } else if (chance(0.3)) {
      for (auto& v : slopes) v = chance(0.5) ? -0.0 : 0.0;
    }
    const std::string slope = constant(sd, slopes);
    result(prelu(*x, slope, s));
    return true;
  }

  // A nearest-neighbour Resize by 2 along H and W whose rule reads entry i / 2 (rounded down)
  // for output entry i: asymmetric coordinates rounded down, or half-pixel ones rounded to the
  // nearest (no ties at a scale of 2).
  bool upsample_by_two() {
    const auto x = pick([](const Tensor& t) { return is4d(t) && t.shape[2] <= 8 && t.shape[3] <= 8; });
    if (!x) return false;
    const Dims s = shape(*x);
    const bool half_pixel = chance(0.5);
    std::map<std::string, Attribute> attrs{
        {"mode", Attribute::string("nearest")},
        {"coordinate_transformation_mode", Attribute::string(half_pixel ? "half_pixel" : "asymmetric")},
        {"nearest_mode",
         Attribute::string(half_pixel ? one_of(std::vector<std::string>{"round_prefer_floor", "round_prefer_ceil"})
                                      : "floor")}};
    const std::string roi = constant({0}, {});
    const std::string scales = constant({4}, {1, 1, 2, 2});
    result(node1("Resize", {*x, roi, scales}, attrs, {s[0], s[1], 2 * s[2], 2 * s[3]}, {tensor(*x).lo, tensor(*x).hi}));
    return true;
  }

  // A Sigmoid of a tensor dequantised from one scale, its result quantised on one scale as
  // integers of the same type.
  bool quantised_sigmoid() {
    const auto x = pick([&](const Tensor& t) { return tensor_scale_.count(t.name) > 0; });
    if (!x) return false;
    const Tensor& t = tensor(*x);
    plain_result_ = true;
    force_one_scale_ = true;
    force_type_ = tensor(producer(*x)->inputs[0]).type;
    result(node1("Sigmoid", {*x}, {}, t.shape, {1 / (1 + std::exp(-t.lo)), 1 / (1 + std::exp(-t.hi))}));
    return true;
  }

  // ---- forms a network ends in: what one format writes, or one option rewrites, in a way of its own ----

  // Drawn from a stream of their own (the steps before stay as they are): most networks of
  // operator set 13 or later that are not kept portable end in a form of int8_conv_form; a
  // portable network now and then in a stack of fewer than four dimensions (the ZIdud form's
  // Pack).
  void tail_form() {
    const float draw = testsupport::SeededValues(net_.seed ^ 0x1A78C0A7ull).uniform(0, 1);
    if (!portable_ && net_.opset >= 13 && draw < 0.7f) int8_conv_form();
    if (portable_ && draw < 0.35f) drawn("a stack of fewer than four dimensions", [&] { return stack(true); });
  }

  // A conv of one input channel (TFLite int8 models hold it as a depthwise conv), or two convs
  // reading one int8 filter (what --quant-tensor requantises once for both); in a float network
  // a quantised island.
  void int8_conv_form() {
    const bool qdq = std::exchange(qdq_, true);  // (quantised weights and biases)
    if (chance(0.6)) {
      drawn("a quantised conv of one input channel", [&] { return one_channel_int8_conv(); });
    } else {
      drawn("two quantised convs reading one int8 filter", [&] { return convs_sharing_an_int8_filter(); });
    }
    qdq_ = qdq;
  }

  // A conv of one input channel quantised to int8 on one scale (the mean over the channels
  // where the tensor has several) by an int8 filter of zero points 0, most often of one scale
  // per output channel: tflite_form.cpp writes it as TFLite int8 models hold it, a
  // DEPTHWISE_CONV_2D of the stored integers whose filter [1, kh, kw, out] is quantised along
  // its last axis.
  bool one_channel_int8_conv() {
    const auto x = pick([](const Tensor& t) { return !t.shape.empty(); });
    if (!x) return false;
    const Tensor t = tensor(*x);
    std::string one = *x;
    if (t.shape.size() != 4) {
      // (Another rank: its elements as one row of one channel.)
      const Dims s{1, 1, 1, element_count(t.shape)};
      one = node1("Reshape", {*x, int64s(s)}, {}, s, {t.lo, t.hi});
    } else if (t.shape[1] != 1) {
      Dims s = t.shape;
      s[1] = 1;
      one = node1("ReduceMean", {*x}, {{"axes", Attribute::integers({1})}, {"keepdims", Attribute::integer(1)}}, s,
                  {t.lo, t.hi});
    }
    force_type_ = ElemType::int8;
    const std::string input = quantise(one);
    const std::int64_t out = chance(0.2) ? 8 : integer(2, 6), kh = integer(1, 3), kw = chance(0.7) ? kh : integer(1, 3);
    const bool per_channel = chance(0.8);
    (per_channel ? per_channel_int8_weight_ : one_scale_int8_weight_) = true;
    const Weight w = weight({out, 1, kh, kw}, 1.0 / std::sqrt(static_cast<double>(kh * kw)), 0);
    per_channel_int8_weight_ = one_scale_int8_weight_ = false;
    folded_int8_conv(input, w, {kh, kw});
    return true;
  }

  // Two convs reading one int8 filter of one scale per output channel, each one the converter
  // folds (its input on one scale, its own int32 bias): --quant-tensor requantises the filter
  // once and the bias of each conv onto that conv's new grid.
  bool convs_sharing_an_int8_filter() {
    const auto on_one_scale = [&](const Tensor& t) { return is4d(t) && tensor_scale_.count(t.name) > 0; };
    auto x = pick(on_one_scale);
    if (!x) {
      // (A float tensor quantised.)
      x = pick(is4d);
      if (!x) return false;
      force_one_scale_ = true;
      x = quantise(*x);
    }
    const std::int64_t c = shape(*x)[1], out = integer(2, 6), k = integer(1, 3);
    per_channel_int8_weight_ = true;
    const Weight w = weight({out, c, k, k}, 1.0 / std::sqrt(static_cast<double>(c * k * k)), 0);
    per_channel_int8_weight_ = false;
    int32_bias_ = true;
    const std::string first_bias = folded_int8_conv(*x, w, {k, k});
    // The second of another tensor of as many channels where there is one; now and then of the
    // same tensor, reading the first conv's bias too (one bias that two convs read).
    const auto other = pick([&](const Tensor& t) { return on_one_scale(t) && t.shape[1] == c; });
    const bool share_bias = !first_bias.empty() && own_chance(0.3);
    folded_int8_conv(share_bias || !other ? *x : *other, w, {k, k}, share_bias ? first_bias : std::string());
    int32_bias_ = false;
    return true;
  }

  // A Conv of `x` (dequantised on one scale) by the quantised weight `w`, padded as TFLite's
  // SAME or VALID, now and then with a bias (`shared_bias`, the DequantizeLinear of another
  // conv's int32 bias, where given); its result quantised to int8 on one scale (on the grid of
  // its likely range) and read by that QuantizeLinear alone. Returns the DequantizeLinear of its
  // int32 bias ("" for none).
  std::string folded_int8_conv(const std::string& x, const Weight& w, const Dims& kernel,
                               const std::string& shared_bias = "") {
    const Dims s = shape(x);
    const std::int64_t out = shape(w.name)[0], stride = integer(1, 2);
    std::map<std::string, Attribute> attrs{{"kernel_shape", Attribute::integers(kernel)},
                                           {"strides", Attribute::integers({stride, stride})},
                                           {"dilations", Attribute::integers({1, 1})},
                                           {"group", Attribute::integer(1)}};
    std::int64_t oh = (s[2] + stride - 1) / stride, ow = (s[3] + stride - 1) / stride;
    if (s[2] < kernel[0] || s[3] < kernel[1] || chance(0.5)) {
      attrs["auto_pad"] = Attribute::string("SAME_UPPER");
    } else {
      if (chance(0.5)) attrs["auto_pad"] = Attribute::string("VALID");
      oh = (s[2] - kernel[0]) / stride + 1;
      ow = (s[3] - kernel[1]) / stride + 1;
    }
    std::vector<std::string> inputs{x, w.name};
    std::vector<double> b(static_cast<std::size_t>(out), 0.0);
    std::string int32_bias;
    if (!shared_bias.empty()) {
      inputs.push_back(shared_bias);
      b = bias_values_.at(shared_bias);
      int32_bias = shared_bias;
    } else if (int32_bias_ || chance(0.75)) {
      auto [name, values] = bias(out, x, w);
      inputs.push_back(name);
      b = values;
      if (bias_values_.count(name)) {
        int32_bias = name;
        bias_read_elsewhere(name);
      }
    }
    const double bound = conv_bound(w, x, b) / std::sqrt(static_cast<double>(element_count(shape(w.name)) / out));
    const std::string y = node1("Conv", inputs, attrs, {s[0], out, oh, ow}, {-bound, bound});
    force_type_ = ElemType::int8;
    force_one_scale_ = true;
    pool_.push_back(quantise(y));
    return int32_bias;
  }

  // ---- forms drawn from a stream of their own (own_) ----

  // Now and then another reader of a quantised conv's int32 bias (its DequantizeLinear) beside
  // the conv: the model's outputs, an Identity or a Reshape to [1, C] delivered as one, or a Mul
  // by a constant inside the network. --quant-channel and --quant-tensor requantise the bias the
  // conv reads; every other reader keeps the model's values.
  void bias_read_elsewhere(const std::string& bias) {
    if (!std::exchange(bias_reader_forced_, false) && !own_chance(0.3)) return;
    const OwnStream own(*this);
    const Tensor b = tensor(bias);
    const Interval bounds{b.lo, b.hi};
    // (The bias itself most often: TFLite int8 models deliver its stored integers.)
    switch (chance(0.3) ? 0 : integer(0, 3)) {
      case 0: wanted_outputs_.push_back(bias); break;
      case 1: wanted_outputs_.push_back(node1("Identity", {bias}, {}, b.shape, bounds)); break;
      case 2: {
        const Dims row{1, b.shape.at(0)};
        wanted_outputs_.push_back(node1("Reshape", {bias, int64s(row)}, {}, row, bounds));
        break;
      }
      default: {
        const std::string c = constant(b.shape, randoms(b.shape.at(0), 0.5, 1.5));
        const std::string scaled = node1("Mul", {bias, c}, {}, b.shape, product(bounds, {0.5, 1.5}));
        pool_.push_back(scaled);
        wanted_outputs_.push_back(scaled);
        break;
      }
    }
  }

  // Drawn once the random steps are done: in networks kept portable, tensors of rank 0 read
  // further and reductions over no axes (what NNEF and the ZIdud IR hold in ways of their own),
  // and a dilated conv that a slice crops past its pads; in the others one of: a quantised conv
  // whose int32 bias another node reads too (what --quant-channel and --quant-tensor
  // requantise), an operator on stored int8 integers with an activation fused (TFLite int8
  // models), a float operator with one of TFLite's fused activations behind it, int64 tensors as
  // model outputs, a dilated conv that a slice crops past its pads, pools whose results reshapes
  // move onto grids of several scales (what the pool quantisation may fold, or must leave) (one
  // form a network, so that a refusal one of them asks for hides no other).
  void own_forms() {
    const OwnStream own(*this);
    const auto tried = [](const std::function<bool()>& form) {
      for (int tries = 0; tries < 5 && !form(); ++tries) {
      }
    };
    const auto cropped = [&] {
      return drawn("a dilated conv of stride 1 whose result a Slice of its height and width cuts",
                   [&] { return dilated_conv_cropped_past_its_pads(); });
    };
    if (portable_) {
      if (chance(0.3)) tried([&] { return drawn("tensors of rank 0 read further", [&] { return rank0_form(); }); });
      if (net_.opset >= 13 && chance(0.15)) drawn("a ReduceSum over no axes", [&] { return reduction_over_no_axes(); });
      // (Drawn last: the networks that do not draw it keep their forms.)
      if (chance(0.15)) tried(cropped);
    } else {
      const double draw = uniform(0, 1);
      if (draw < 0.25) {
        if (net_.opset >= 13) {
          tried([&] {
            return drawn("whose int32 bias another node reads too", [&] { return conv_with_a_bias_read_elsewhere(); });
          });
        }
      } else if (draw < 0.55) {
        tried([&] {
          return drawn("an operator on int8 operands of one scale with an activation between it and the QuantizeLinear",
                       [&] { return int8_operator_form(); });
        });
      } else if (draw < 0.7) {
        tried([&] {
          return drawn("a float operator with such an activation behind it", [&] { return fused_activation_form(); });
        });
      } else if (draw < 0.85) {
        drawn("int64 tensors as model outputs", [&] { int64_output(); });
      } else if (draw < 0.92) {
        tried(cropped);
      } else {
        tried([&] {
          return drawn("pools of stored integers whose results Reshapes move to QuantizeLinears",
                       [&] { return pool_reshaped_onto_a_grid_of_several_scales(); });
        });
      }
    }
    // (Drawn after those: the networks that draw none of these keep their forms.)
    later_forms();
  }

  // Drawn on own_ after the forms above: in networks kept portable now and then one of: a
  // Softmax (over any axis) whose result a Log alone reads (the IR's Log_softmax); a pick of one
  // entry of each axis down to rank 0 (Gathers of scalar indices, the IR's StridedSlice shrinking
  // every axis) read further; a constant delivered through two or three Identities; an int64
  // constant near or beyond the int32 bounds as a model output; a stack of 4-D tensors read by
  // Reshapes alone; a tensor of rank 0 through an Identity (which the TFLite form writes as a
  // RESHAPE by an empty shape tensor, a TRANSPOSE or a PAD of nothing) or a PRelu of one slope
  // of rank 0. In any network now and then a PRelu whose slope widens its result beyond its
  // input, and a Split into parts of num_outputs (operator set 18) that do not divide its axis;
  // in QDQ networks a model input of its own that a QuantizeLinear and a float node read, in
  // either order (what --input-type must give the QuantizeLinear's grid); in networks not kept
  // portable a QLinearAdd or QLinearMul of quantised tensors, often of rank 0 (qlinear_form).
  void later_forms() {
    const auto tried = [](const std::function<bool()>& form) {
      for (int tries = 0; tries < 5 && !form(); ++tries) {
      }
    };
    if (portable_ && chance(0.5)) {
      switch (integer(0, 6)) {
        case 0:
          tried([&] { return drawn("a Softmax whose result a Log alone reads", [&] { return softmax_and_its_log(); }); });
          break;
        case 1:
          tried([&] {
            return drawn("a pick of one entry of each axis down to rank 0", [&] { return pick_down_to_rank0(); });
          });
          break;
        case 2: drawn("a constant delivered through two or three Identities", [&] { constant_through_identities(); }); break;
        case 3:
          drawn("an int64 constant at or past the int32 bounds as an output", [&] { integer_constant_output(); });
          break;
        case 4:
          tried([&] { return drawn("a stack of 4-D tensors read by Reshapes", [&] { return stack_read_by_reshapes(); }); });
          break;
        default:
          tried([&] {
            return drawn("a tensor of rank 0 through an Identity or a PRelu of one slope of rank 0",
                         [&] { return scalar_through_an_operator(); });
          });
          break;
      }
    }
    if (qdq_ && chance(0.3)) {
      drawn("a model input that a QuantizeLinear and a float node read",
            [&] { input_read_by_a_quantize_and_a_float_node(); });
    }
    if (const LaterStream later(*this); qdq_ && chance(0.15)) {
      drawn("a model input quantised behind a chain of Transposes, Reshapes or Identities",
            [&] { input_quantised_through_a_chain(); });
    }
    if (chance(0.06)) {
      tried([&] {
        return drawn("a PRelu whose slopes widen its result beyond its input", [&] { return prelu_widening_its_input(); });
      });
    }
    if (chance(0.06)) {
      tried([&] {
        return drawn("a Split into `num_outputs` parts that do not divide its axis",
                     [&] { return split_into_uneven_parts(); });
      });
    }
    if (!portable_ && chance(0.27)) tried([&] { return drawn("a QLinearAdd or QLinearMul", [&] { return qlinear_form(); }); });
    latest_forms();
  }

  // Drawn on own_ after the later forms: in networks kept portable now and then a Pad that fills
  // with a value other than 0 (the ZIdud form writes it as an attribute of one kind or another,
  // or a third operand), now and then read by a conv or a pool, and in any network a Pad of the
  // reflect or edge mode (to be refused); in portable networks a LeakyRelu of a whole alpha or a
  // BatchNormalization of a whole epsilon (the ZIdud form writes such attributes as ints); in
  // networks not kept portable an int8 or uint8 scalar expanded (TFLite's FILL) and dequantised,
  // and an int8 constant that the model delivers and that DequantizeLinears on two grids read; in
  // any network a model input of five dimensions (now and then six) whose first extent is 1, read
  // by an element-wise operator, a Concat, a Slice, a Split or a Transpose, and a 4-D model input
  // through an element-wise node read by a Transpose and a Conv. (A network that draws none of
  // these keeps its forms.)
  void latest_forms() {
    const auto tried = [](const std::function<bool()>& form) {
      for (int tries = 0; tries < 5 && !form(); ++tries) {
      }
    };
    if (portable_ && chance(0.12)) tried([&] { return pad_filling_with_a_value(); });
    if (chance(portable_ ? 0.05 : 0.02)) {
      tried([&] { return drawn("a Pad of the reflect or edge mode", [&] { return pad_of_another_mode(); }); });
    }
    if (portable_ && chance(0.25)) {
      tried([&] {
        return drawn("a LeakyRelu of a whole alpha or a BatchNormalization of a whole epsilon",
                     [&] { return whole_attribute(); });
      });
    }
    if (!portable_ && chance(0.08)) {
      tried([&] { return drawn("an int8 or uint8 scalar expanded to a shape", [&] { return quantised_fill(); }); });
    }
    if (!portable_ && chance(0.25)) {
      drawn("an int8 constant delivered as an output that DequantizeLinears on two grids read",
            [&] { int8_output_on_two_grids(); });
    }
    if (chance(0.1)) rank5_input();
    if (chance(0.12)) {
      drawn("a 4-D model input through a Relu, an Add or a Pad whose result a Transpose and a Conv read",
            [&] { read_by_a_transpose_and_a_conv(); });
    }
    if (chance(0.06)) {
      tried([&] { return drawn("two Convs that read one float filter", [&] { return convs_sharing_a_float_filter(); }); });
    }
    if (const LaterStream later(*this); chance(0.14)) {
      tried([&] {
        return drawn("a result of five or six dimensions whose first extent is 1 made inside the graph",
                     [&] { return high_rank_result(); });
      });
    }
    final_forms();
    closing_forms();
  }

  // Drawn last, on a stream of their own (FinalStream: a network that draws none of them keeps
  // every form above), in networks not kept portable: now and then a float tensor computed in
  // float64 (float64_island), a QLinearMatMul (qlinear_matmul_form), and a MatMul by a constant
  // [K, N] -> Reshape -> BatchNormalization -> Reshape, the form the fold into the matmul takes
  // (the random steps seldom find the operand of three dimensions it multiplies), stored integers
  // that nodes move, and (QDQ networks) a model input delivered as an output through a move
  // (input_delivered_through_a_move).
  void final_forms() {
    if (portable_) return;
    const FinalStream last(*this);
    const auto tried = [](const std::function<bool()>& form) {
      for (int tries = 0; tries < 5 && !form(); ++tries) {
      }
    };
    if (chance(0.12)) tried([&] { return float64_island(); });
    if (chance(0.15)) tried([&] { return qlinear_matmul_form(); });
    if (chance(0.2)) {
      tried([&] {
        return drawn("a MatMul by a constant that the fold into the matmul takes",
                     [&] { return matmul_batch_norm_of_a_constant(); });
      });
    }
    if (chance(0.22)) int8_input_through_moves();
    if (chance(0.22)) tried([&] { return quantised_integers_moved(); });
    if (qdq_ && chance(0.35)) input_delivered_through_a_move();
  }

  // Drawn after those, on a stream of their own (ClosingStream), in networks not kept portable: an
  // int8 model input that a DequantizeLinear and a node computing on its integers read
  // (int8_input_read_by_a_computing_node), and a QLinearConcat of computed operands
  // (qlinear_concat_of_computed).
  void closing_forms() {
    if (portable_) return;
    const ClosingStream last(*this);
    if (net_.opset >= 14 && chance(0.12)) int8_input_read_by_a_computing_node();
    if (chance(0.12)) {
      for (int tries = 0; tries < 5 && !qlinear_concat_of_computed(); ++tries) {
      }
    }
  }

  // An int8 model input x of its own on a grid of one scale whose zero point is not 0, read by a
  // DequantizeLinear and by a Relu of its integers (ONNX's Relu of int8, opset 14: the integers
  // below 0 made 0, which on that grid is not the Relu of the real values), the Relu's result
  // dequantised on the input's grid; either reader first, both results model outputs.
  void int8_input_read_by_a_computing_node() {
    const std::string x = fmt::format("x{}", counter_++);
    const Dims s = random_shape(static_cast<int>(integer(1, 4)));
    add_tensor(x, ElemType::int8, s, -128, 127);
    net_.inputs.push_back(x);
    const double scale = static_cast<float>(uniform(0.004, 0.02));
    const double zero = static_cast<double>(chance(0.5) ? integer(-40, -1) : integer(1, 40));
    const std::string scale_c = constant({}, {scale}), zero_c = constant({}, {zero}, ElemType::int8);
    const double top = scale * (128 + std::fabs(zero));
    const auto dequantised = [&] {
      wanted_outputs_.push_back(node1("DequantizeLinear", {x, scale_c, zero_c}, {}, s, {-top, top}));
    };
    const bool dequantised_first = chance(0.5);
    if (dequantised_first) dequantised();
    const std::string r = node1("Relu", {x}, {}, s, {0, 127}, ElemType::int8);
    wanted_outputs_.push_back(node1("DequantizeLinear", {r, scale_c, zero_c}, {}, s, {-top, top}));
    if (!dequantised_first) dequantised();
    note("an int8 model input read by a DequantizeLinear and by a Relu of its integers", x);
  }

  // A QLinearConcat (ONNX Runtime's com.microsoft operator) of two or three tensors of the pool,
  // each quantised by a QuantizeLinear on a grid of its own, along one of their axes (now and
  // then counted from the end), its result on another grid that covers them all and dequantised
  // into the model's outputs.
  bool qlinear_concat_of_computed() {
    const auto x = pick([](const Tensor& t) {
      return t.type == ElemType::float32 && !t.shape.empty() && t.shape.size() <= 4 && element_count(t.shape) <= 256;
    });
    if (!x) return false;
    const Dims sx = shape(*x);
    const ElemType type = chance(0.5) ? ElemType::uint8 : ElemType::int8;
    const auto rank = static_cast<std::int64_t>(sx.size());
    const std::int64_t axis = integer(0, rank - 1);
    const int count = chance(0.6) ? 2 : 3;
    std::vector<Quantised> operands;
    Dims out = sx;
    out[static_cast<std::size_t>(axis)] = 0;
    Interval real{0, 0};
    // Now and then some or all operands are initializers of stored integers on grids of their own.
    const bool initializers = chance(0.4);
    bool any_initializer = false;
    for (int k = 0; k < count; ++k) {
      if (initializers && (chance(0.6) || (k + 1 == count && !any_initializer))) {
        any_initializer = true;
        const double qmin = type == ElemType::uint8 ? 0 : -128, qmax = type == ElemType::uint8 ? 255 : 127;
        std::vector<double> stored;
        for (std::int64_t i = 0; i < element_count(sx); ++i) {
          stored.push_back(static_cast<double>(integer(static_cast<std::int64_t>(qmin), static_cast<std::int64_t>(qmax))));
        }
        const double m = uniform(0.2, 2);
        const auto grid = covering_grid({-m * uniform(0, 1), m}, type);
        const auto [scale, zero] = grid_constants(grid, type);
        operands.push_back({constant(sx, stored, type), scale, zero, grid_reals(grid, type)});
        out[static_cast<std::size_t>(axis)] += sx[static_cast<std::size_t>(axis)];
        real = {std::min(real.lo, operands.back().real.lo), std::max(real.hi, operands.back().real.hi)};
        continue;
      }
      const auto y = k == 0 ? x : pick([&](const Tensor& t) { return t.type == ElemType::float32 && t.shape == sx; });
      if (!y) return false;
      operands.push_back(quantised_operand(*y, type));
      out[static_cast<std::size_t>(axis)] += sx[static_cast<std::size_t>(axis)];
      real = {std::min(real.lo, operands.back().real.lo), std::max(real.hi, operands.back().real.hi)};
    }
    const auto grid = covering_grid({real.lo * uniform(0.8, 1.3), real.hi * uniform(0.8, 1.3)}, type);
    const auto [y_scale, y_zero] = grid_constants(grid, type);
    std::vector<std::string> inputs{y_scale, y_zero};
    for (const Quantised& q : operands) inputs.insert(inputs.end(), {q.q, q.scale, q.zero});
    const std::int64_t written_axis = chance(0.3) ? axis - rank : axis;
    const Interval reals = grid_reals(grid, type);
    const std::string c = node1("QLinearConcat", inputs, {{"axis", Attribute::integer(written_axis)}}, out, reals, type);
    net_.nodes.back().domain = "com.microsoft";
    note(any_initializer ? "a QLinearConcat of initializers" : "a QLinearConcat of computed operands", c);
    wanted_outputs_.push_back(node1("DequantizeLinear", {c, y_scale, y_zero}, {}, out, reals));
    return true;
  }

  // A float model input of its own (one to four dimensions) that a QuantizeLinear of one scale
  // reads, its dequantised result joining the pool, and that the model delivers as an output
  // through an Identity or a Reshape to its own shape (what exporters write for an input listed
  // as an output): under --input-type with --output-type the output is the input's integers on
  // the grid the input takes, as where the input is listed directly.
  void input_delivered_through_a_move() {
    const std::string x = fmt::format("x{}", counter_++);
    const Dims s = random_shape(static_cast<int>(integer(1, 4)));
    add_tensor(x, ElemType::float32, s, -1, 1);
    net_.inputs.push_back(x);
    force_one_scale_ = true;
    pool_.push_back(quantise(x));
    const std::string moved = chance(0.5) ? node1("Identity", {x}, {}, s, {-1, 1})
                                          : node1("Reshape", {x, int64s(s)}, {}, s, {-1, 1});
    wanted_outputs_.push_back(moved);
    note("a float model input that a QuantizeLinear reads delivered as an output through an Identity or a Reshape to "
         "its own shape",
         moved);
  }

  // ---- stored integers that nodes move ----

  // One node that only moves the values of the integers `t` (of `type`): an Identity, a Transpose
  // (the axes rotated), an Unsqueeze, a Slice of an axis, a Concat of `t` with itself and, where no
  // axis carries a grid of its own (`axis` < 0), a Reshape or a Flatten. `axis`, the axis of a grid of
  // one scale per entry, follows the node (it is never cut or joined).
  // Whether a tensor of that shape converts as a result inside the graph: one of five or more
  // dimensions only where its first extent is 1 (the README's row).
  static bool held_whole(const Dims& d) { return d.size() < 5 || d.front() == 1; }

  std::string moved_integers(const std::string& t, ElemType type, std::int64_t& axis) {
    const Dims s = shape(t);
    const auto rank = static_cast<std::int64_t>(s.size());
    const Interval r{tensor(t).lo, tensor(t).hi};
    Dims others;  // the axes a Slice or a Concat may take
    for (std::int64_t a = 0; a < rank; ++a) {
      if (a != axis) others.push_back(a);
    }
    const auto kind = integer(0, axis < 0 ? 6 : 4);
    switch (kind) {
      case 1: {
        if (rank < 2) break;
        Dims perm(s.size());
        std::iota(perm.begin(), perm.end(), 0);
        std::rotate(perm.begin(), perm.begin() + 1, perm.end());
        if (!held_whole(permuted(s, perm))) break;
        if (axis >= 0) axis = (axis - 1 + rank) % rank;
        return node1("Transpose", {t}, {{"perm", Attribute::integers(perm)}}, permuted(s, perm), r, type);
      }
      case 2: {
        if (rank >= 5) break;
        const std::int64_t at = integer(0, rank);
        Dims out = s;
        out.insert(out.begin() + at, 1);
        if (!held_whole(out)) break;
        if (axis >= at) ++axis;
        return node1("Unsqueeze", {t}, {{"axes", Attribute::integers({at})}}, out, r, type);
      }
      case 3: {
        Dims cut;
        for (const std::int64_t a : others) {
          if (s[static_cast<std::size_t>(a)] >= 2) cut.push_back(a);
        }
        if (cut.empty()) break;
        const std::int64_t a = one_of(cut), e = s[static_cast<std::size_t>(a)];
        const std::int64_t start = integer(0, e - 2), end = integer(start + 1, e);
        Dims out = s;
        out[static_cast<std::size_t>(a)] = end - start;
        return node1("Slice", {t, int64s({start}), int64s({end}), int64s({a})}, {}, out, r, type);
      }
      case 4: {
        if (others.empty() || element_count(s) > 256) break;
        const std::int64_t a = one_of(others);
        Dims out = s;
        out[static_cast<std::size_t>(a)] *= 2;
        if (!held_whole(out)) break;
        return node1("Concat", {t, t}, {{"axis", Attribute::integer(a)}}, out, r, type);
      }
      case 5: {
        Dims to(s.rbegin(), s.rend());
        if (chance(0.5) || !held_whole(to)) to = {element_count(s)};
        return node1("Reshape", {t, int64s(to)}, {}, to, r, type);
      }
      case 6: {
        const std::int64_t a = integer(0, rank);
        const Dims out{element_count(Dims(s.begin(), s.begin() + a)), element_count(Dims(s.begin() + a, s.end()))};
        return node1("Flatten", {t}, {{"axis", Attribute::integer(a)}}, out, r, type);
      }
      default: break;
    }
    return node1("Identity", {t}, {}, s, r, type);
  }

  // An int8 or uint8 model input of its own (two to four dimensions) read by a DequantizeLinear
  // through one or two nodes that only move its values (moved_integers), now and then read directly
  // too by a second DequantizeLinear of the same grid (either first), now and then on a grid of one
  // scale per entry of an axis (operator set 13 on); now and then (one scale) read instead through a
  // Reshape or a Transpose by a QLinearAdd or QLinearMul by an integer constant of rank 0 or a
  // QLinearMatMul by an integer constant [K, N], its result dequantised. Each dequantised result
  // joins the pool.
  void int8_input_through_moves() {
    const ElemType type = chance(0.5) ? ElemType::uint8 : ElemType::int8;
    const double qmin = type == ElemType::uint8 ? 0 : -128, qmax = type == ElemType::uint8 ? 255 : 127;
    const std::string x = fmt::format("x{}", counter_++);
    const Dims s = random_shape(static_cast<int>(integer(2, 4)));
    add_tensor(x, type, s, qmin, qmax);
    net_.inputs.push_back(x);
    note("an int8 or uint8 model input that a DequantizeLinear reads through moves", x);
    const bool qlinear = chance(0.3);
    const bool per_axis = !qlinear && net_.opset >= 13 && chance(0.35);
    std::int64_t axis = per_axis ? integer(0, static_cast<std::int64_t>(s.size()) - 1) : -1;
    const std::int64_t channels = per_axis ? s[static_cast<std::size_t>(axis)] : 1;
    std::vector<double> scales, zeros;
    for (std::int64_t c = 0; c < channels; ++c) {
      scales.push_back(static_cast<float>(uniform(0.002, 0.02)));
      zeros.push_back(type == ElemType::uint8 ? static_cast<double>(integer(100, 150)) : static_cast<double>(integer(-5, 5)));
    }
    const Dims grid_dims = per_axis ? Dims{channels} : Dims{};
    const std::string scale = constant(grid_dims, scales), zero = constant(grid_dims, zeros, type);
    double top = 0;
    for (std::int64_t c = 0; c < channels; ++c) {
      const auto i = static_cast<std::size_t>(c);
      top = std::max({top, std::fabs(scales[i] * (qmin - zeros[i])), std::fabs(scales[i] * (qmax - zeros[i]))});
    }
    const auto dequantised = [&](const std::string& t, std::int64_t a) {
      std::map<std::string, Attribute> attrs;
      if (a >= 0) attrs["axis"] = Attribute::integer(a);
      return node1("DequantizeLinear", {t, scale, zero}, attrs, shape(t), {-top, top});
    };
    const bool direct = chance(0.3), direct_first = chance(0.5);
    if (direct) note("a second DequantizeLinear of the same grid reading the input directly", x);
    if (per_axis) note("an int8 or uint8 model input on a grid of one scale per entry of an axis", x);
    const std::int64_t input_axis = axis;
    if (direct && direct_first) own_result(dequantised(x, input_axis), 0.5);
    if (qlinear) {
      // (A Reshape to the extents in reverse, or a Transpose rotating the axes.)
      std::string t;
      if (chance(0.5)) {
        const Dims to(s.rbegin(), s.rend());
        t = node1("Reshape", {x, int64s(to)}, {}, to, {qmin, qmax}, type);
      } else {
        Dims perm(s.size());
        std::iota(perm.begin(), perm.end(), 0);
        std::rotate(perm.begin(), perm.begin() + 1, perm.end());
        t = node1("Transpose", {x}, {{"perm", Attribute::integers(perm)}}, permuted(s, perm), {qmin, qmax}, type);
      }
      note("a QLinear operator reading an int8 or uint8 model input through a Reshape or Transpose", t);
      const Dims ts = shape(t);
      const double real = std::max(std::fabs(scales[0] * (qmin - zeros[0])), std::fabs(scales[0] * (qmax - zeros[0])));
      std::string c;
      Dims out = ts;
      double m = 0;
      if (chance(0.5)) {
        const bool add = chance(0.5);
        const auto b_grid = covering_grid({-1, 1}, type);
        const std::string b = constant({}, {static_cast<double>(integer(static_cast<std::int64_t>(qmin), static_cast<std::int64_t>(qmax)))}, type);
        const auto [b_scale, b_zero] = grid_constants(b_grid, type);
        m = add ? real + 1 : real;
        const auto grid = covering_grid({-m, m}, type);
        const auto [c_scale, c_zero] = grid_constants(grid, type);
        c = node1(add ? "QLinearAdd" : "QLinearMul", {t, scale, zero, b, b_scale, b_zero, c_scale, c_zero}, {}, out,
                  grid_reals(grid, type), type);
        net_.nodes.back().domain = "com.microsoft";
        own_result(node1("DequantizeLinear", {c, c_scale, c_zero}, {}, out, grid_reals(grid, type)), 0.5);
      } else {
        const std::int64_t k = ts.back(), n = integer(1, 4);
        const double bound = 1.0 / std::sqrt(static_cast<double>(k));
        const auto b_grid = covering_grid({-bound, bound}, type);
        std::vector<double> stored;
        for (std::int64_t i = 0; i < k * n; ++i) {
          stored.push_back(static_cast<double>(integer(static_cast<std::int64_t>(qmin), static_cast<std::int64_t>(qmax))));
        }
        const std::string b = constant({k, n}, stored, type);
        const auto [b_scale, b_zero] = grid_constants(b_grid, type);
        double column_sum = 0;
        for (std::int64_t j = 0; j < n; ++j) {
          double sum = 0;
          for (std::int64_t i = 0; i < k; ++i) {
            sum += std::fabs(b_grid.first * (stored[static_cast<std::size_t>(i * n + j)] - b_grid.second));
          }
          column_sum = std::max(column_sum, sum);
        }
        m = column_sum * real;
        const auto grid = covering_grid({-m, m}, type);
        const auto [c_scale, c_zero] = grid_constants(grid, type);
        out.back() = n;
        c = node1("QLinearMatMul", {t, scale, zero, b, b_scale, b_zero, c_scale, c_zero}, {}, out, grid_reals(grid, type),
                  type);
        own_result(node1("DequantizeLinear", {c, c_scale, c_zero}, {}, out, grid_reals(grid, type)), 0.5);
      }
    } else {
      std::string t = x;
      for (int i = 0, n = static_cast<int>(integer(1, 2)); i < n; ++i) {
        t = moved_integers(t, type, axis);
        net_.must_convert[t] = "integers of a model input that nodes move to a DequantizeLinear";
      }
      own_result(dequantised(t, axis), 0.5);
    }
    if (direct && !direct_first) own_result(dequantised(x, input_axis), 0.5);
  }

  // A tensor of the pool quantised by a QuantizeLinear (int8 or uint8, a grid covering it) whose
  // integers a Concat of them with themselves, an Expand (a new first axis of 2, or an axis of 1
  // widened) or a nearest Resize by 2 of a 4-D tensor (a float tensor reshaped to [1, 1, 1, N] where
  // the pool has none) moves, now and then a Reshape after it, read by a DequantizeLinear of that grid.
  bool quantised_integers_moved() {
    const auto way = integer(0, 2);
    std::optional<std::string> x;
    if (way == 2) {
      x = pick([](const Tensor& t) { return is4d(t) && t.type == ElemType::float32 && t.shape[2] <= 8 && t.shape[3] <= 8; });
      if (!x) {
        const auto f = pick([](const Tensor& t) {
          return t.type == ElemType::float32 && !t.shape.empty() && element_count(t.shape) <= 64;
        });
        if (!f) return false;
        const Dims to{1, 1, 1, element_count(shape(*f))};
        x = node1("Reshape", {*f, int64s(to)}, {}, to, {tensor(*f).lo, tensor(*f).hi});
      }
    } else {
      x = pick([](const Tensor& t) {
        return t.type == ElemType::float32 && !t.shape.empty() && t.shape.size() <= 4 && element_count(t.shape) <= 256;
      });
      if (!x) return false;
    }
    const ElemType type = chance(0.5) ? ElemType::uint8 : ElemType::int8;
    const Quantised q = quantised_operand(*x, type);
    const Dims s = shape(*x);
    const auto rank = static_cast<std::int64_t>(s.size());
    std::string t;
    if (way == 0) {
      const std::int64_t a = integer(0, rank - 1);
      Dims out = s;
      out[static_cast<std::size_t>(a)] *= 2;
      t = node1("Concat", {q.q, q.q}, {{"axis", Attribute::integer(chance(0.3) ? a - rank : a)}}, out, q.real, type);
      note("a Concat of a QuantizeLinear's result with itself", t);
    } else if (way == 1) {
      Dims ones;
      for (std::int64_t a = 0; a < rank; ++a) {
        if (s[static_cast<std::size_t>(a)] == 1) ones.push_back(a);
      }
      Dims out = s;
      if (!ones.empty() && chance(0.6)) {
        out[static_cast<std::size_t>(one_of(ones))] = integer(2, 3);
      } else {
        // (A tensor of five dimensions converts where its first extent is 1: the README's row.)
        out.insert(out.begin(), rank < 4 ? 2 : 1);
      }
      t = node1("Expand", {q.q, int64s(out)}, {}, out, q.real, type);
      note("an Expand of a QuantizeLinear's result", t);
    } else {
      const bool half_pixel = chance(0.5);
      std::map<std::string, Attribute> attrs{
          {"mode", Attribute::string("nearest")},
          {"coordinate_transformation_mode", Attribute::string(half_pixel ? "half_pixel" : "asymmetric")},
          {"nearest_mode", Attribute::string(half_pixel ? "round_prefer_floor" : "floor")}};
      const bool tall = s[2] > 1;
      const std::string scales = constant({4}, {1, 1, tall ? 2.0 : 1.0, 2});
      t = node1("Resize", {q.q, constant({0}, {}), scales}, attrs, {s[0], s[1], tall ? 2 * s[2] : s[2], 2 * s[3]}, q.real,
                type);
      note("a nearest Resize of a QuantizeLinear's result", t);
    }
    net_.must_convert[t] = "integers of a QuantizeLinear that a Concat, an Expand or a nearest Resize moves";
    if (chance(0.4)) {
      const Dims m = shape(t);
      const Dims to = chance(0.5) || !held_whole(Dims(m.rbegin(), m.rend())) ? Dims{element_count(m)} : Dims(m.rbegin(), m.rend());
      t = node1("Reshape", {t, int64s(to)}, {}, to, q.real, type);
      note("a Reshape between those and the DequantizeLinear", t);
    }
    own_result(node1("DequantizeLinear", {t, q.scale, q.zero}, {}, shape(t), q.real), 0.5);
    return true;
  }

  // ---- float64 data ----

  // A value of a DOUBLE initializer: a decimal float32 does not hold exactly (0.123), which it
  // holds once rounded.
  double decimal(double lo, double hi) { return std::round(uniform(lo, hi) * 1000) / 1000; }

  // Float64 data, as a model of float64 tensors holds it: a float64 model input of its own (of one
  // to four dimensions) through an Add, Sub, Mul or Div by a float64 operand of a shape that
  // broadcasts (a DOUBLE initializer of values float32 holds once rounded, beside a sum now and then
  // one too small for float32 such as 1e-300 or 1e-40; a Cast to DOUBLE of a float initializer,
  // which the converter computes; now and then a second float64 input of that shape), now and then a
  // second such step, delivered as a float64 output. (A Cast of a computed tensor has no layer: the
  // README's row.) Now and then a DOUBLE initializer holds a value beyond float32's range (1e300,
  // -3.5e38): the converter must refuse it naming the tensor and the value (Network::must_refuse).
  bool float64_island() {
    const std::string x = fmt::format("x{}", counter_++);
    const Dims s = random_shape(static_cast<int>(integer(1, 4)));
    add_tensor(x, ElemType::float64, s, -1, 1);
    net_.inputs.push_back(x);
    net_.must_convert[x] = "a float64 model input";
    std::string t = x;
    // (Half the time: a model that other draws have refused for another cause hides the refusal,
    // and the budget of the tests must still meet it in models that hold no other.)
    const bool beyond = chance(0.5);
    const auto steps = chance(0.3) ? 2 : 1;
    const auto beyond_step = integer(0, steps - 1);
    for (std::int64_t k = 0; k < steps; ++k) {
      const std::string op = one_of(std::vector<std::string>{"Add", "Sub", "Mul", "Div"});
      const bool out_of_range = beyond && k == beyond_step;
      const Dims cd = broadcast_operand(s);
      const std::int64_t n = element_count(cd);
      std::vector<double> values;
      for (std::int64_t i = 0; i < n; ++i) {
        values.push_back(op == "Div" ? decimal(0.5, 2) * (chance(0.3) ? -1 : 1) : decimal(-1, 1));
      }
      // (A value float32 rounds to 0 or to a subnormal changes no sum.)
      if ((op == "Add" || op == "Sub") && chance(0.3)) {
        values[static_cast<std::size_t>(integer(0, n - 1))] = one_of(std::vector<double>{1e-300, -1e-300, 1e-40, 2e-45});
      }
      std::string c;
      const double kind = uniform(0, 1);
      if (out_of_range) {
        values[static_cast<std::size_t>(integer(0, n - 1))] = one_of(std::vector<double>{1e300, -1e300, 3.5e38, -1e39});
        c = constant(cd, values, ElemType::float64);
      } else if (kind < 0.25) {
        // A float initializer cast to DOUBLE (the Cast of a constant, which the converter computes).
        const std::string f = constant(cd, values);
        c = node1("Cast", {f}, {{"to", Attribute::integer(11)}}, cd, {tensor(f).lo, tensor(f).hi}, ElemType::float64);
        net_.must_convert[c] = "a Cast to DOUBLE of a float initializer";
      } else if (kind < 0.4 && op != "Div") {
        // A second float64 model input.
        c = fmt::format("x{}", counter_++);
        add_tensor(c, ElemType::float64, s, -1, 1);
        net_.inputs.push_back(c);
        net_.must_convert[c] = "a float64 model input";
      } else {
        c = constant(cd, values, ElemType::float64);
      }
      const Interval a{tensor(t).lo, tensor(t).hi};
      // (An operand beyond float32's range is never compared: the model must be refused.)
      const Interval b = out_of_range ? Interval{-1, 1} : Interval{tensor(c).lo, tensor(c).hi};
      const bool c_first = op != "Div" && chance(0.3);
      const Interval r = op == "Add"   ? Interval{a.lo + b.lo, a.hi + b.hi}
                         : op == "Sub" ? (c_first ? Interval{b.lo - a.hi, b.hi - a.lo} : Interval{a.lo - b.hi, a.hi - b.lo})
                         : op == "Mul" ? product(a, b)
                                       : product(a, {-2.0, 2.0});
      t = node1(op, c_first ? std::vector<std::string>{c, t} : std::vector<std::string>{t, c}, {}, broadcast(s, shape(c)),
                r, ElemType::float64);
      if (out_of_range) {
        const double v = *std::max_element(values.begin(), values.end(),
                                           [](double p, double q) { return std::fabs(p) < std::fabs(q); });
        net_.must_refuse[t] = fmt::format("the DOUBLE initializer '{}' holding {}, beyond float32's range", c, v);
        net_.refusal_holds[t] = {"'" + c + "'", fmt::format("{}", v)};
      } else {
        net_.must_convert[t] = "an operation of float64 data";
      }
    }
    note("float64 data", t);
    if (beyond) note("a DOUBLE initializer holding a value beyond float32's range", t);
    wanted_outputs_.push_back(t);
    return true;
  }

  // Two Convs (unpadded, of stride 1) of 4-D tensors of the pool of one channel count that read one
  // float filter (the converter gives the second a copy of its own: a name it makes).
  bool convs_sharing_a_float_filter() {
    const auto x = pick(is4d);
    if (!x) return false;
    const std::int64_t c = shape(*x)[1];
    const auto y = pick([&](const Tensor& t) { return is4d(t) && t.shape[1] == c; });
    if (!y) return false;
    const std::int64_t o = integer(1, 4), k = std::min<std::int64_t>({integer(1, 2), shape(*x)[2], shape(*x)[3],
                                                                      shape(*y)[2], shape(*y)[3]});
    const std::string w = constant({o, c, k, k}, randoms(o * c * k * k, -0.5, 0.5));
    for (const auto& in : {*x, *y}) {
      const Dims& s = shape(in);
      const double bound = magnitude(in) * 0.5 * static_cast<double>(c * k * k);
      own_result(node1("Conv", {in, w}, {{"kernel_shape", Attribute::integers({k, k})}}, {s[0], o, s[2] - k + 1, s[3] - k + 1},
                       {-bound, bound}),
                 0.5);
    }
    return true;
  }

  // A Pad of a 4-D tensor of the pool on height and width (now and then on the channels too) with a
  // fill value other than 0 (now and then a whole one), its result now and then read by a conv or
  // a pool (which take in only a Pad of zeros).
  bool pad_filling_with_a_value() {
    const auto x = pick(is4d);
    if (!x) return false;
    Dims pads(8, 0);
    pads[2 + integer(0, 1)] = integer(1, 2);
    pads[6 + integer(0, 1)] = integer(0, 2);
    if (chance(0.2)) pads[5] = 1;
    // (Now and then a fill beyond what 16 bits hold, whole or not: a float pad keeps a float fill.)
    std::optional<double> wide_fill;
    {
      const LaterStream later(*this);
      if (chance(0.25)) wide_fill = one_of(std::vector<double>{40000.0, -1e9, 70000.0, -40000.5});
    }
    const bool wide = wide_fill.has_value();
    const double value = wide          ? *wide_fill
                         : chance(0.3) ? static_cast<double>(one_of(std::vector<int>{1, -1, 2}))
                                       : static_cast<float>(uniform(-1.5, 1.5));
    Dims out = shape(*x);
    for (std::size_t a = 0; a < 4; ++a) out[a] += pads[a] + pads[a + 4];
    const std::string y =
        node1("Pad", {*x, int64s(pads), constant({}, {value})}, {{"mode", Attribute::string("constant")}}, out,
              {std::min(tensor(*x).lo, value), std::max(tensor(*x).hi, value)});
    net_.must_convert[y] = wide ? fmt::format("a Pad that fills with {}", value) : "a Pad that fills with a value other than 0";
    note(wide ? "a Pad filling beyond what 16 bits hold" : "a Pad that fills with a value other than 0", y);
    // (A wide fill is delivered as it is: a sum of it and the model's values loses them to float32.)
    if (wide) {
      wanted_outputs_.push_back(y);
      return true;
    }
    forced_ = y;
    if (!(chance(0.5) && (chance(0.5) ? conv() : pool()))) pool_.push_back(y);
    forced_.reset();
    return true;
  }

  // A Pad of a 4-D tensor of the pool in the reflect or edge mode, which no pad layer computes (the
  // converter must refuse it; the TFLite form writes a MIRROR_PAD, the ZIdud form the mode REFLECT
  // or, for edge, SYMMETRIC: refused as well, their values never compared).
  bool pad_of_another_mode() {
    const auto x = pick([](const Tensor& t) { return is4d(t) && t.shape[2] >= 2 && t.shape[3] >= 2; });
    if (!x) return false;
    const Dims s = shape(*x);
    Dims pads(8, 0);
    pads[2] = integer(1, s[2] - 1);
    pads[7] = integer(0, s[3] - 1);
    const std::string mode = chance(0.6) ? "reflect" : "edge";
    Dims out = s;
    for (std::size_t a = 0; a < 4; ++a) out[a] += pads[a] + pads[a + 4];
    const std::string y = node1("Pad", {*x, int64s(pads)}, {{"mode", Attribute::string(mode)}}, out,
                                {tensor(*x).lo, tensor(*x).hi});
    net_.must_refuse[y] = "a Pad of the " + mode + " mode, which no pad layer computes";
    own_result(y, 0.3);
    return true;
  }

  // A LeakyRelu of a whole alpha (0, 1 or 2) or a BatchNormalization of a whole epsilon (1 or 2)
  // of a tensor of the pool.
  bool whole_attribute() {
    if (chance(0.5)) {
      const auto x = pick([](const Tensor& t) { return !t.shape.empty(); });
      if (!x) return false;
      const double alpha = static_cast<double>(integer(0, 2));
      const double lo = tensor(*x).lo, hi = tensor(*x).hi;
      own_result(node1("LeakyRelu", {*x}, {{"alpha", Attribute::real(static_cast<float>(alpha))}}, shape(*x),
                       {std::min({lo, lo * alpha, hi * alpha}), std::max(hi, hi * alpha)}),
                 0.5);
      return true;
    }
    const auto x = pick([](const Tensor& t) { return t.shape.size() == 2 || t.shape.size() == 4; });
    if (!x) return false;
    own_result(normalisation(*x, [&] { return static_cast<float>(integer(1, 2)); }), 0.5);
    return true;
  }

  // An int8 or uint8 scalar constant expanded to the shape of a tensor of the pool (given as a
  // constant, as the Shape of that tensor, or now and then empty: a scalar) and dequantised (what
  // TFLite models hold as a FILL of a quantised value), read by a Mul with that tensor.
  bool quantised_fill() {
    const auto x =
        pick([](const Tensor& t) { return t.type == ElemType::float32 && !t.shape.empty() && t.shape.size() <= 4; });
    if (!x) return false;
    const ElemType type = chance(0.5) ? ElemType::int8 : ElemType::uint8;
    const double qmin = type == ElemType::uint8 ? 0 : -128, qmax = type == ElemType::uint8 ? 255 : 127;
    const auto stored = static_cast<double>(integer(static_cast<std::int64_t>(qmin), static_cast<std::int64_t>(qmax)));
    const double scale = static_cast<float>(uniform(0.002, 0.02));
    const double zero = type == ElemType::uint8 ? 128 : static_cast<double>(integer(-5, 5));
    const std::string v = constant({}, {stored}, type);
    const Dims to = chance(0.2) ? Dims{} : shape(*x);
    std::string dims = int64s(to);
    if (!to.empty() && to.size() < 4 && chance(0.4)) {
      dims = node1("Shape", {*x}, {}, {static_cast<std::int64_t>(to.size())}, {0, 8}, ElemType::int64);
    }
    const std::string filled = node1("Expand", {v, dims}, {}, to, {stored, stored}, type);
    const double real = static_cast<float>(scale) * (stored - zero);
    const std::string dq =
        node1("DequantizeLinear", {filled, constant({}, {scale}), constant({}, {zero}, type)}, {}, to, {real, real});
    net_.must_convert[filled] = "an expanded quantised scalar (TFLite's FILL)";
    own_result(node1("Mul", {dq, *x}, {}, shape(*x), product({real, real}, {tensor(*x).lo, tensor(*x).hi})), 0.6);
    return true;
  }

  // An int8 constant that the model delivers as an output, read by two DequantizeLinears on grids
  // of different scales (the output has no grid of its own, whatever the order of the two), each
  // result read further.
  void int8_output_on_two_grids() {
    const std::int64_t k = integer(2, 5);
    std::vector<double> stored;
    for (std::int64_t i = 0; i < k; ++i) stored.push_back(static_cast<double>(integer(-100, 100)));
    const Dims d = chance(0.3) ? Dims{1, k} : Dims{k};
    const std::string c = constant(d, stored, ElemType::int8);
    const double first = static_cast<float>(uniform(0.005, 0.05));
    for (const double scale : {first, static_cast<double>(static_cast<float>(first * uniform(1.5, 5)))}) {
      const double zero = chance(0.7) ? 0 : static_cast<double>(integer(-5, 5));
      const double lo = *std::min_element(stored.begin(), stored.end());
      const double hi = *std::max_element(stored.begin(), stored.end());
      own_result(node1("DequantizeLinear", {c, constant({}, {scale}), constant({}, {zero}, ElemType::int8)}, {}, d,
                       {scale * (lo - zero), scale * (hi - zero)}),
                 0.5);
    }
    wanted_outputs_.push_back(c);
    net_.must_convert[c] = "an int8 constant delivered as an output that DequantizeLinears on two grids read";
  }

  // A model input of five dimensions (now and then six) whose first extent is 1, read by an Add, Sub,
  // Mul, Div or Pow (beside a constant or a second such input), in networks not kept portable now
  // and then a MatMul by a vector, a Concat, a Slice, a Split or a
  // Transpose (its first axis most often kept first); each result reshaped to four dimensions (the
  // first two merged).
  void rank5_input() {
    Dims d{1};
    for (int i = 0, n = chance(0.2) ? 5 : 4; i < n; ++i) d.push_back(integer(1, 4));
    const std::string x = high_rank_input(d);
    note("a model input of five dimensions", x);
    const auto rank = static_cast<std::int64_t>(d.size());
    std::vector<std::string> results;
    switch (!portable_ && chance(0.6) ? 5 : integer(0, 4)) {
      case 5: {
        // (A product by a vector drops the last axis: of five dimensions, a result of four whose
        // first extent is 1, which the product of the input held as four lacks.)
        const std::int64_t k = d.back();
        const std::string v = constant({k}, randoms(k, -0.5, 0.5));
        const double bound = 0.5 * static_cast<double>(k);
        results.push_back(node1("MatMul", {x, v}, {}, Dims(d.begin(), d.end() - 1), {-bound, bound}));
        note("a MatMul by a vector", results.back());
        break;
      }
      case 0: {
        const std::string op = one_of(std::vector<std::string>{"Add", "Sub", "Mul", "Div", "Pow"});
        std::string other;
        Interval r{-3, 3};
        const Dims operand = broadcast_operand(d);
        if (op == "Div") {
          other = constant(operand, randoms(element_count(operand), 0.5, 1.5));
        } else if (op == "Pow") {
          other = constant({}, {2.0});
          r = {0, 1};
        } else {
          other = chance(0.5) ? high_rank_input(d) : constant(operand, randoms(element_count(operand), -1, 1));
          if (op == "Mul") r = {-1, 1};
        }
        results.push_back(node1(op, {x, other}, {}, d, r));
        break;
      }
      case 1: {
        const std::int64_t axis = integer(1, rank - 1);
        const std::string other = chance(0.5) ? x : high_rank_input(d);
        Dims out = d;
        out[static_cast<std::size_t>(axis)] *= 2;
        const std::int64_t given = chance(0.3) ? axis - rank : axis;
        results.push_back(node1("Concat", {x, other}, {{"axis", Attribute::integer(given)}}, out, {-1, 1}));
        break;
      }
      case 2: {
        const std::int64_t axis = integer(1, rank - 1), extent = d[static_cast<std::size_t>(axis)];
        const std::int64_t start = integer(0, extent - 1), end = integer(start + 1, extent);
        Dims out = d;
        out[static_cast<std::size_t>(axis)] = end - start;
        results.push_back(node1("Slice", {x, int64s({start}), int64s({end}), int64s({axis})}, {}, out, {-1, 1}));
        break;
      }
      case 3: {
        Dims axes;
        for (std::int64_t a = 1; a < rank; ++a) {
          if (d[static_cast<std::size_t>(a)] >= 2) axes.push_back(a);
        }
        if (axes.empty()) {
          results.push_back(node1("Relu", {x}, {}, d, {0, 1}));
          break;
        }
        const std::int64_t axis = one_of(axes), extent = d[static_cast<std::size_t>(axis)];
        Dims first = d, second = d;
        first[static_cast<std::size_t>(axis)] = extent / 2;
        second[static_cast<std::size_t>(axis)] = extent - extent / 2;
        const std::map<std::string, Attribute> attrs{{"axis", Attribute::integer(axis)},
                                                     {"split", Attribute::integers({extent / 2, extent - extent / 2})}};
        for (const auto& o : node("Split", {x}, attrs, {first, second}, {{-1, 1}, {-1, 1}})) {
          results.push_back(o);
        }
        break;
      }
      default: {
        Dims perm(d.size());
        std::iota(perm.begin(), perm.end(), 0);
        for (std::size_t i = perm.size(); i-- > 2;) {
          std::swap(perm[i], perm[static_cast<std::size_t>(integer(1, static_cast<std::int64_t>(i)))]);
        }
        if (chance(0.15)) std::swap(perm[0], perm[1]);
        results.push_back(node1("Transpose", {x}, {{"perm", Attribute::integers(perm)}}, permuted(d, perm), {-1, 1}));
        break;
      }
    }
    for (const auto& r : results) {
      // (A Transpose that moves the first axis makes a tensor of five dimensions whose first extent
      // is not 1, which the converter may refuse.)
      if (shape(r).front() == 1) net_.must_convert[r] = net_.must_convert.at(x);
      reshaped_to_four(r);
    }
  }

  // A model input of `d` (five or six dimensions, the first extent 1), which must convert.
  std::string high_rank_input(const Dims& d) {
    const std::string name = fmt::format("x{}", counter_++);
    add_tensor(name, ElemType::float32, d, -1, 1);
    net_.inputs.push_back(name);
    net_.must_convert[name] = fmt::format("a model input of {} dimensions whose first extent is 1", d.size());
    return name;
  }

  // `r` read further: reshaped to four dimensions (the leading ones merged into the second; where
  // `r` is quantised along `kept`, without the leading 1 and two neighbours besides that axis
  // merged, which keeps the grid's axis whole: a reshape that merges it is refused).
  void reshaped_to_four(const std::string& r, std::optional<std::int64_t> kept = std::nullopt) {
    Dims four = shape(r);
    if (kept && four.front() == 1) {
      four.erase(four.begin());
      --*kept;
    }
    while (four.size() > 4) {
      std::size_t at = 0;
      while (kept && (static_cast<std::int64_t>(at) == *kept || static_cast<std::int64_t>(at) + 1 == *kept)) ++at;
      four[at + 1] *= four[at];
      four.erase(four.begin() + static_cast<std::ptrdiff_t>(at));
      if (kept && *kept > static_cast<std::int64_t>(at)) --*kept;
    }
    own_result(node1("Reshape", {r, int64s(four)}, {}, four, {tensor(r).lo, tensor(r).hi}), 0.5);
  }

  // ---- results of five or six dimensions inside the graph ----

  // A shape of `rank` dimensions whose first extent is 1, with extents of 1 to 3 (one of them,
  // besides the first, 1 where `one_inside`).
  Dims first_extent_one(std::size_t rank, bool one_inside = false) {
    Dims d{1};
    while (d.size() < rank) d.push_back(integer(1, 3));
    if (one_inside) d[static_cast<std::size_t>(integer(1, static_cast<std::int64_t>(rank) - 1))] = 1;
    return d;
  }

  // A result of five or six dimensions whose first extent is 1 (held as four, or as five: the
  // README's rule), or of four from such an operand (a MatMul by a vector), made by an operator of
  // the table below from a 4-D tensor of the pool or a model input of its own: each must convert. Now and then (in networks not kept portable, from
  // operator set 13) quantised on one scale per entry of an axis besides the first, its stored
  // integers now and then a model output; now and then a model output itself; read further by a
  // Reshape to four dimensions. False where the operator drawn finds no operand.
  bool high_rank_result() {
    using Make = std::optional<std::string> (Generator::*)();
    struct Maker {
      bool portable;  // NNEF and the ZIdud IR write it too
      Make make;
    };
    static const Maker makers[] = {
        {true, &Generator::high_rank_unsqueeze},  {true, &Generator::high_rank_squeeze},
        {true, &Generator::high_rank_gather},     {true, &Generator::high_rank_expand},
        {true, &Generator::high_rank_reduce_mean}, {true, &Generator::high_rank_transpose},
        {false, &Generator::high_rank_matmul},    {false, &Generator::high_rank_constant},
        {false, &Generator::high_rank_constant_of_shape},
    };
    std::vector<Make> fit;
    for (const Maker& m : makers) {
      if (m.portable || !portable_) fit.push_back(m.make);
    }
    // (A MatMul more often where it may be drawn: its product by a vector is a form of its own.)
    const auto made = !portable_ && chance(0.3) ? high_rank_matmul() : (this->*one_of(fit))();
    if (!made) return false;
    std::string r = *made;
    const Dims d = shape(r);
    net_.must_convert[r] = fmt::format("a {} result of {} dimensions whose first extent is 1", producer(r)->op, d.size());
    Dims axes;
    for (std::size_t a = 1; a < d.size(); ++a) {
      if (d[a] > 1) axes.push_back(static_cast<std::int64_t>(a));
    }
    std::optional<std::int64_t> axis;
    if (!portable_ && net_.opset >= 13 && !axes.empty() && chance(0.5)) {
      axis = one_of(axes);
      force_axis_ = axis;
      r = quantise(r);
      const std::string& stored = producer(r)->inputs.at(0);
      net_.must_convert[r] = net_.must_convert.at(*made) + ", dequantised from one scale per entry of an axis";
      note("now and then quantised on one scale per entry of an axis", r);
      if (chance(0.3)) wanted_outputs_.push_back(stored);
    }
    if (chance(0.4)) wanted_outputs_.push_back(r);
    reshaped_to_four(r, axis);
    return true;
  }

  // A 4-D tensor of the pool of batch 1 unsqueezed to five dimensions (now and then six).
  std::optional<std::string> high_rank_unsqueeze() {
    const auto x = pick([](const Tensor& t) { return is4d(t) && t.type == ElemType::float32 && t.shape[0] == 1; });
    if (!x) return std::nullopt;
    Dims axes{integer(0, 4)};
    if (chance(0.3)) axes.push_back(integer(0, 5));
    std::sort(axes.begin(), axes.end());
    axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
    Dims out = shape(*x);
    for (const auto a : axes) out.insert(out.begin() + a, 1);
    return node1("Unsqueeze", {*x}, {{"axes", Attribute::integers(axes)}}, out, {tensor(*x).lo, tensor(*x).hi});
  }

  // A model input of six dimensions squeezed of an axis of 1 besides the first.
  std::optional<std::string> high_rank_squeeze() {
    const Dims d = first_extent_one(6, true);
    Dims ones;
    for (std::size_t a = 1; a < d.size(); ++a) {
      if (d[a] == 1) ones.push_back(static_cast<std::int64_t>(a));
    }
    const std::int64_t axis = one_of(ones);
    Dims out = d;
    out.erase(out.begin() + axis);
    return node1("Squeeze", {high_rank_input(d)}, {{"axes", Attribute::integers({axis})}}, out, {-1, 1});
  }

  // One entry of an axis besides the first of a model input of six dimensions (an index of rank
  // 0: five; of shape [1]: six).
  std::optional<std::string> high_rank_gather() {
    const Dims d = first_extent_one(6);
    const std::int64_t axis = integer(1, 5), extent = d[static_cast<std::size_t>(axis)];
    const bool keep = chance(0.3);
    const std::string indices =
        constant(keep ? Dims{1} : Dims{}, {static_cast<double>(integer(0, extent - 1))}, ElemType::int64);
    Dims out = d;
    if (keep) out[static_cast<std::size_t>(axis)] = 1;
    else out.erase(out.begin() + axis);
    return node1("Gather", {high_rank_input(d), indices}, {{"axis", Attribute::integer(axis)}}, out, {-1, 1});
  }

  // A tensor of the pool of one to four dimensions expanded to five (the first extent 1).
  std::optional<std::string> high_rank_expand() {
    const auto x = pick([](const Tensor& t) {
      return t.type == ElemType::float32 && !t.shape.empty() && t.shape.size() <= 4 && t.shape[0] == 1;
    });
    if (!x) return std::nullopt;
    const Dims& s = shape(*x);
    Dims out = first_extent_one(5 - s.size());
    out.insert(out.end(), s.begin(), s.end());
    return node1("Expand", {*x, int64s(out)}, {}, out, {tensor(*x).lo, tensor(*x).hi});
  }

  // The mean of a model input of six dimensions over an axis besides the first, that axis dropped
  // (five) or kept (six).
  std::optional<std::string> high_rank_reduce_mean() {
    const Dims d = first_extent_one(6);
    const std::int64_t axis = integer(1, 5);
    const bool keep = chance(0.3);
    Dims out = d;
    if (keep) out[static_cast<std::size_t>(axis)] = 1;
    else out.erase(out.begin() + axis);
    return node1("ReduceMean", {high_rank_input(d)},
                 {{"axes", Attribute::integers({axis})}, {"keepdims", Attribute::integer(keep ? 1 : 0)}}, out, {-1, 1});
  }

  // A Transpose of a model input of five or six dimensions that moves the first axis, an axis of 1
  // taking its place (the result's first extent is 1 too).
  std::optional<std::string> high_rank_transpose() {
    const Dims d = first_extent_one(chance(0.7) ? 5 : 6, true);
    Dims perm(d.size());
    std::iota(perm.begin(), perm.end(), 0);
    for (std::size_t i = perm.size(); i-- > 1;) {
      std::swap(perm[i], perm[static_cast<std::size_t>(integer(0, static_cast<std::int64_t>(i)))]);
    }
    // (An axis of 1 besides the first in front: the first goes elsewhere.)
    std::iter_swap(perm.begin(), std::find_if(perm.begin(), perm.end(), [&](std::int64_t a) {
                     return a != 0 && d[static_cast<std::size_t>(a)] == 1;
                   }));
    return node1("Transpose", {high_rank_input(d)}, {{"perm", Attribute::integers(perm)}}, permuted(d, perm), {-1, 1});
  }

  // A model input of six dimensions times a constant [k, n] (a product over the last axis), now and
  // then one of five dimensions times a vector [k]: the product drops the last axis, a result of
  // four whose first extent is 1, which the product of the input held as four lacks.
  std::optional<std::string> high_rank_matmul() {
    if (chance(0.6)) {
      const Dims d = first_extent_one(5);
      const std::int64_t k = d.back();
      const std::string v = constant({k}, randoms(k, -0.5, 0.5));
      const double bound = 0.5 * static_cast<double>(k);
      const std::string product = node1("MatMul", {high_rank_input(d), v}, {}, Dims(d.begin(), d.end() - 1), {-bound, bound});
      note("also of a 5-D tensor by a vector", product);
      return product;
    }
    const Dims d = first_extent_one(6);
    const std::int64_t k = d.back(), n = integer(1, 4);
    Dims out = d;
    out.back() = n;
    const std::string w = constant({k, n}, randoms(k * n, -0.5, 0.5));
    const double bound = 0.5 * static_cast<double>(k);
    return node1("MatMul", {high_rank_input(d), w}, {}, out, {-bound, bound});
  }

  // A Constant node of five dimensions (the network holds its value as an operand: the ONNX form
  // writes it as the node's attribute).
  std::optional<std::string> high_rank_constant() {
    const Dims d = first_extent_one(5);
    const std::string value = constant(d, randoms(element_count(d), -1, 1));
    return node1("Constant", {value}, {}, d, {tensor(value).lo, tensor(value).hi});
  }

  // A ConstantOfShape of five dimensions (its fill held as an operand of one value, as above).
  std::optional<std::string> high_rank_constant_of_shape() {
    const Dims d = first_extent_one(5);
    const double fill = static_cast<float>(uniform(-2, 2));
    return node1("ConstantOfShape", {int64s(d), constant({1}, {fill})}, {}, d, {fill, fill});
  }

  // A 4-D model input of its own through a Relu, an Add of a constant per channel or a Pad of
  // zeros, whose result a Transpose and a Conv read (in either order).
  void read_by_a_transpose_and_a_conv() {
    const std::string x = fmt::format("x{}", counter_++);
    const Dims d{1, integer(1, 4), integer(2, 6), integer(2, 6)};
    add_tensor(x, ElemType::float32, d, -1, 1);
    net_.inputs.push_back(x);
    std::string y;
    switch (integer(0, 2)) {
      case 0: y = node1("Relu", {x}, {}, d, {0, 1}); break;
      case 1: y = node1("Add", {x, constant({d[1], 1, 1}, randoms(d[1], -0.5, 0.5))}, {}, d, {-1.5, 1.5}); break;
      default: {
        const Dims out{d[0], d[1], d[2] + 1, d[3] + 1};
        const std::string pads = int64s({0, 0, 1, 0, 0, 0, 0, 1});
        y = node1("Pad", {x, pads}, {{"mode", Attribute::string("constant")}}, out, {-1, 1});
      }
    }
    const auto transposed = [&] {
      Dims perm{0, 1, 2, 3};
      while (perm == Dims{0, 1, 2, 3}) {
        for (std::size_t i = 4; i-- > 1;) {
          std::swap(perm[i], perm[static_cast<std::size_t>(integer(0, static_cast<std::int64_t>(i)))]);
        }
      }
      own_result(node1("Transpose", {y}, {{"perm", Attribute::integers(perm)}}, permuted(shape(y), perm),
                       {tensor(y).lo, tensor(y).hi}),
                 0.5);
    };
    const bool transpose_first = chance(0.5);
    if (transpose_first) transposed();
    forced_ = y;
    if (!conv()) pool_.push_back(y);
    forced_.reset();
    if (!transpose_first) transposed();
    net_.must_convert[x] = "a 4-D input whose result a Transpose and a Conv read";
  }

  // ---- ONNX Runtime's operators on stored integers (domain com.microsoft) ----

  // The grid of `type` that covers `r` (and 0): its scale and zero point.
  std::pair<double, double> covering_grid(Interval r, ElemType type) {
    const double qmin = type == ElemType::uint8 ? 0 : -128, qmax = type == ElemType::uint8 ? 255 : 127;
    const double lo = std::min(r.lo, 0.0);
    double hi = std::max(r.hi, 0.0);
    if (hi - lo < 1e-3) hi = lo + 1e-3;
    const double scale = static_cast<float>((hi - lo) / (qmax - qmin) * uniform(0.93, 1.07));
    return {scale, std::clamp(std::round(qmin - lo / scale), qmin, qmax)};
  }

  // A grid's scale and zero point as constants of rank 0 (what ONNX Runtime's type inference
  // asks of these operators), and the real values its integers stand for.
  std::pair<std::string, std::string> grid_constants(std::pair<double, double> grid, ElemType type) {
    return {constant({}, {grid.first}), constant({}, {grid.second}, type)};
  }
  static Interval grid_reals(std::pair<double, double> grid, ElemType type) {
    const double qmin = type == ElemType::uint8 ? 0 : -128, qmax = type == ElemType::uint8 ? 255 : 127;
    return {grid.first * (qmin - grid.second), grid.first * (qmax - grid.second)};
  }

  // The stored integers of a QuantizeLinear of `x` on a grid covering it, with that grid's
  // constants and the real values they stand for.
  struct Quantised {
    std::string q, scale, zero;
    Interval real;
  };
  Quantised quantised_operand(const std::string& x, ElemType type) {
    const auto grid = covering_grid({tensor(x).lo, tensor(x).hi}, type);
    const auto [scale, zero] = grid_constants(grid, type);
    const Interval real = grid_reals(grid, type);
    return {node1("QuantizeLinear", {x, scale, zero}, {}, shape(x), real, type), scale, zero, real};
  }

  // A QLinearAdd or QLinearMul (ONNX Runtime's com.microsoft operators on int8 or uint8 integers)
  // of a tensor of the pool quantised by a QuantizeLinear (often one of rank 0) and an integer
  // constant (often of rank 0, else of a shape that broadcasts against it) or another tensor of
  // the pool so quantised, either operand first; its result, on a grid that covers it, is
  // dequantised into the pool.
  bool qlinear_form() {
    const bool scalar = chance(0.6);
    const auto x = scalar ? (chance(0.5) ? picked_scalar() : scalar_reduction())
                          : pick([](const Tensor& t) { return !t.shape.empty() && element_count(t.shape) <= 512; });
    if (!x) return false;
    const ElemType type = chance(0.5) ? ElemType::uint8 : ElemType::int8;
    const bool add = chance(0.5);
    const Quantised a = quantised_operand(*x, type);
    Quantised b;
    if (chance(0.65)) {
      const Dims d = scalar && chance(0.75) ? Dims{} : broadcast_operand(shape(*x));
      const auto grid = covering_grid({-uniform(0.2, 1.5), uniform(0.2, 1.5)}, type);
      const double qmin = type == ElemType::uint8 ? 0 : -128, qmax = type == ElemType::uint8 ? 255 : 127;
      std::vector<double> stored;
      for (std::int64_t i = 0; i < element_count(d); ++i) stored.push_back(static_cast<double>(integer(static_cast<std::int64_t>(qmin), static_cast<std::int64_t>(qmax))));
      b.q = constant(d, stored, type);
      std::tie(b.scale, b.zero) = grid_constants(grid, type);
      const double lo = *std::min_element(stored.begin(), stored.end()), hi = *std::max_element(stored.begin(), stored.end());
      b.real = {grid.first * (lo - grid.second), grid.first * (hi - grid.second)};
    } else {
      const Dims sx = shape(*x);
      const auto y = pick([&](const Tensor& t) { return t.shape == sx || t.shape.empty(); });
      if (!y) return false;
      b = quantised_operand(*y, type);
    }
    const Interval r = add ? Interval{a.real.lo + b.real.lo, a.real.hi + b.real.hi} : product(a.real, b.real);
    const auto grid = covering_grid(r, type);
    const auto [c_scale, c_zero] = grid_constants(grid, type);
    const bool swap = chance(0.3);
    const Quantised& first = swap ? b : a;
    const Quantised& second = swap ? a : b;
    const Dims out = broadcast(shape(*x), shape(b.q));
    const Interval real = grid_reals(grid, type);
    const std::string c = node1(add ? "QLinearAdd" : "QLinearMul",
                                {first.q, first.scale, first.zero, second.q, second.scale, second.zero, c_scale, c_zero},
                                {}, out, real, type);
    net_.nodes.back().domain = "com.microsoft";
    own_result(node1("DequantizeLinear", {c, c_scale, c_zero}, {}, out, real), 1.0);
    return true;
  }

  // A QLinearMatMul (ONNX's product of int8 or uint8 integers, grids of rank 0) of a tensor of the
  // pool quantised by a QuantizeLinear by an integer constant of that type, [K, N] or now and then a
  // vector [K] (the product drops the last axis), its result, on a grid that covers it, dequantised
  // into the pool; now and then of a model input of its own of five or six dimensions whose first
  // extent is 1 (x [1, 2, 2, 3, 4, 5] by [5, 3]), whose product of five dimensions or more a Reshape
  // takes to four.
  bool qlinear_matmul_form() {
    const bool high = chance(0.3);
    std::string x;
    if (high) {
      Dims d{1};
      for (int i = 0, n = chance(0.5) ? 5 : 4; i < n; ++i) d.push_back(integer(1, 4));
      x = high_rank_input(d);
    } else {
      const auto p = pick([](const Tensor& t) {
        return t.type == ElemType::float32 && !t.shape.empty() && t.shape.size() <= 4 && t.shape.back() <= 64 &&
               element_count(t.shape) <= 512;
      });
      if (!p) return false;
      x = *p;
    }
    const ElemType type = chance(0.5) ? ElemType::uint8 : ElemType::int8;
    const double qmin = type == ElemType::uint8 ? 0 : -128, qmax = type == ElemType::uint8 ? 255 : 127;
    const Quantised a = quantised_operand(x, type);
    const Dims s = shape(x);
    const std::int64_t k = s.back(), n = integer(1, 5);
    const bool vector = chance(0.3);
    const Dims bd = vector ? Dims{k} : Dims{k, n};
    const double bound = 1.0 / std::sqrt(static_cast<double>(k));
    const auto b_grid = covering_grid({-bound, bound}, type);
    std::vector<double> stored;
    for (std::int64_t i = 0; i < element_count(bd); ++i) {
      stored.push_back(static_cast<double>(integer(static_cast<std::int64_t>(qmin), static_cast<std::int64_t>(qmax))));
    }
    const std::string b = constant(bd, stored, type);
    const auto [b_scale, b_zero] = grid_constants(b_grid, type);
    // The largest magnitude of a result: of a column of B, the sum of its magnitudes, times A's.
    const std::int64_t columns = vector ? 1 : n;
    double column_sum = 0;
    for (std::int64_t j = 0; j < columns; ++j) {
      double sum = 0;
      for (std::int64_t i = 0; i < k; ++i) {
        sum += std::fabs(b_grid.first * (stored[static_cast<std::size_t>(i * columns + j)] - b_grid.second));
      }
      column_sum = std::max(column_sum, sum);
    }
    const double m = column_sum * std::max(std::fabs(a.real.lo), std::fabs(a.real.hi));
    const auto grid = covering_grid({-m, m}, type);
    const auto [c_scale, c_zero] = grid_constants(grid, type);
    Dims out = s;
    if (vector) out.pop_back();
    else out.back() = n;
    const Interval real = grid_reals(grid, type);
    const std::string c = node1("QLinearMatMul", {a.q, a.scale, a.zero, b, b_scale, b_zero, c_scale, c_zero}, {}, out,
                                real, type);
    const std::string dq = node1("DequantizeLinear", {c, c_scale, c_zero}, {}, out, real);
    net_.must_convert[c] = fmt::format("a QLinearMatMul of an operand of {} dimensions by {}", s.size(),
                                       vector ? "a vector" : "a matrix");
    note("a QLinearMatMul of a quantised tensor by an int8 or uint8 constant", dq);
    if (vector) note("a QLinearMatMul by a vector", dq);
    if (high) note("a QLinearMatMul of an operand of five or six dimensions", dq);
    if (out.size() > 4) {
      // (Of a result held as four or five: the first extent 1 kept, see reshaped_to_four.)
      if (out.front() == 1) net_.must_convert[dq] = net_.must_convert.at(c);
      reshaped_to_four(dq);
    } else {
      own_result(dq, 0.5);
    }
    return true;
  }

  // MatMul of a tensor of three dimensions (of the pool, or a tensor reshaped to [1, L, K]) by a
  // constant [K, N] -> Reshape -> BatchNormalization -> Reshape (matmul_batch_norm): the fold of the
  // normalisation into the matmul's constant. Its float result is now and then a model output too
  // (compared within float's tolerance, where a grid behind it may be coarser than what the fold
  // changes).
  bool matmul_batch_norm_of_a_constant() {
    if (!three_dimensional_operand()) return false;
    constant_right_operand_ = true;
    const bool made = matmul_batch_norm();
    constant_right_operand_ = false;
    forced_.reset();
    if (made && chance(0.5)) wanted_outputs_.push_back(last_normalised_);
    return made;
  }

  // A Softmax of a tensor of the pool over one of its axes (the last before operator set 13),
  // its result most often read by a Log alone.
  bool softmax_and_its_log() {
    const auto x = pick([](const Tensor& t) { return !t.shape.empty() && element_count(t.shape) <= 1024; });
    if (!x) return false;
    const auto rank = static_cast<std::int64_t>(shape(*x).size());
    const std::int64_t axis = net_.opset >= 13 ? integer(-rank, rank - 1) : -1;
    const std::string y = node1("Softmax", {*x}, {{"axis", Attribute::integer(axis)}}, shape(*x), {0, 1});
    if (chance(0.3)) {
      own_result(y, 0.5);
      return true;
    }
    // (The log of a probability of values within a few units of each other: far from -inf.)
    own_result(node1("Log", {y}, {}, shape(*x), {-60, 0}), 0.6);
    return true;
  }

  // One entry of each axis of a tensor of the pool picked by Gathers of scalar indices (one axis
  // each, now and then counted from the end), down to a tensor of rank 0.
  std::optional<std::string> picked_scalar() {
    const auto x = pick([](const Tensor& t) { return !t.shape.empty() && t.shape.size() <= 4; });
    if (!x) return std::nullopt;
    std::string t = *x;
    while (!shape(t).empty()) {
      const Dims s = shape(t);
      const auto axis = integer(0, static_cast<std::int64_t>(s.size()) - 1);
      const std::int64_t extent = s[static_cast<std::size_t>(axis)];
      std::int64_t index = integer(0, extent - 1);
      if (chance(0.2)) index -= extent;
      Dims out = s;
      out.erase(out.begin() + axis);
      const std::string indices = constant({}, {static_cast<double>(index)}, ElemType::int64);
      t = node1("Gather", {t, indices}, {{"axis", Attribute::integer(chance(0.2) ? axis - static_cast<std::int64_t>(s.size()) : axis)}},
                out, {tensor(t).lo, tensor(t).hi});
    }
    return t;
  }

  // A scalar picked so, read by a Relu, a product with a scalar constant, an Unsqueeze beside a
  // tensor, or stacked with another (Unsqueezes joined by a Concat: the IR's Pack).
  bool pick_down_to_rank0() {
    const auto r = picked_scalar();
    if (!r) return false;
    const Interval b{tensor(*r).lo, tensor(*r).hi};
    switch (integer(0, 3)) {
      case 0: own_result(node1("Relu", {*r}, {}, {}, {std::max(b.lo, 0.0), std::max(b.hi, 0.0)}), 0.7); return true;
      case 1: {
        const std::string c = constant({}, {uniform(0.5, 1.5)});
        own_result(node1("Mul", {*r, c}, {}, {}, product(b, {0.5, 1.5})), 0.7);
        return true;
      }
      case 2: return widened_beside(*r);
      default: {
        const auto other = picked_scalar();
        if (!other) return false;
        own_result(stacked_along({*r, *other}, 0), 0.7);
        return true;
      }
    }
  }

  // A constant delivered as a model output through two or three Identities, as exporters
  // deliver constants (a float one, now and then one that nodes read too).
  void constant_through_identities() {
    std::string c;
    if (chance(0.3)) {
      const std::vector<std::string> read = read_float_constants();
      if (!read.empty()) c = one_of(read);
    }
    if (c.empty()) {
      const std::int64_t k = integer(1, 6);
      const Dims d = one_of(std::vector<Dims>{{1, k}, {k}, {2, k}, {1, k, 1, 1}, {}});
      c = constant(d, randoms(element_count(d), -1, 1));
    }
    for (std::int64_t i = 0, n = integer(2, 3); i < n; ++i) {
      c = node1("Identity", {c}, {}, shape(c), {tensor(c).lo, tensor(c).hi});
    }
    wanted_outputs_.push_back(c);
  }

  // An int64 constant that nothing reads as a model output, of values at the int32 bounds and
  // now and then one past them (the file holds int64 values as int32 where all fit; a value
  // past them is refused naming the tensor).
  void integer_constant_output() {
    const std::int64_t k = integer(1, 3);
    const std::vector<double> near{2147483647.0, -2147483648.0, 2147483646.0, -2147483647.0, 0.0, -1.0, 100000.0};
    const std::vector<double> beyond{2147483648.0, -2147483649.0, 3e9, -3e9, 1099511627776.0};
    std::vector<double> values;
    for (std::int64_t i = 0; i < k; ++i) values.push_back(one_of(near));
    if (chance(0.4)) values[static_cast<std::size_t>(integer(0, k - 1))] = one_of(beyond);
    wanted_outputs_.push_back(constant(k == 1 && chance(0.3) ? Dims{} : Dims{k}, values, ElemType::int64));
  }

  // A stack of 4-D tensors (5-D) read by one or two Reshapes back to four dimensions (the new
  // axis merged with a neighbour).
  bool stack_read_by_reshapes() {
    const auto x = pick(is4d);
    if (!x) return false;
    const std::vector<std::string> parts = stack_parts(*x);
    const std::int64_t axis = integer(0, 4);
    const std::string joined = stacked_along(parts, axis);
    const Dims stacked = shape(joined);
    const double lo = tensor(joined).lo, hi = tensor(joined).hi;
    for (std::int64_t k = 0, n = chance(0.4) ? 2 : 1; k < n; ++k) {
      // The new axis merged with the axis in front of it or behind it.
      const bool front = axis == 4 || (axis > 0 && chance(0.5));
      const auto at = static_cast<std::size_t>(front ? axis - 1 : axis);
      Dims merged = stacked;
      merged[at] *= merged[at + 1];
      merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(at) + 1);
      own_result(node1("Reshape", {joined, int64s(merged)}, {}, merged, {lo, hi}), 0.3);
    }
    return true;
  }

  // A tensor of rank 0 (a reduction over every axis, or a pick) through an Identity, or through
  // a PRelu of one slope of rank 0.
  bool scalar_through_an_operator() {
    const auto r = chance(0.5) ? scalar_reduction() : picked_scalar();
    if (!r) return false;
    const Interval b{tensor(*r).lo, tensor(*r).hi};
    if (chance(0.6)) {
      own_result(node1("Identity", {*r}, {}, {}, b), 0.6);
      return true;
    }
    const std::string slope = constant({}, {static_cast<float>((chance(0.5) ? 1 : -1) * uniform(0.05, 0.5))});
    own_result(prelu(*r, slope, {}), 0.6);
    return true;
  }

  // A PRelu whose slope broadcasts its result beyond its input's shape (a [1, 3] input by [2, 3]
  // slopes gives [2, 3]; [2, 1, 4] by [3, 1] gives [2, 3, 4]), of fewer than four dimensions.
  bool prelu_widening_its_input() {
    const auto x = pick([](const Tensor& t) { return !t.shape.empty() && t.shape.size() < 4 && element_count(t.shape) <= 256; });
    if (!x) return false;
    const Dims s = shape(*x);
    // The slope: x's trailing extents with an extent of 1 made 2 or 3 (or an axis put in front).
    Dims sd(s.end() - static_cast<std::ptrdiff_t>(integer(std::min<std::int64_t>(1, static_cast<std::int64_t>(s.size())),
                                                        static_cast<std::int64_t>(s.size()))),
            s.end());
    std::vector<std::size_t> ones;
    for (std::size_t i = 0; i < sd.size(); ++i) {
      if (sd[i] == 1) ones.push_back(i);
    }
    if (!ones.empty() && chance(0.8)) {
      sd[one_of(ones)] = integer(2, 3);
    } else if (s.size() < 3) {
      sd = s;
      sd.insert(sd.begin(), integer(2, 3));
    } else {
      return false;
    }
    for (auto& e : sd) {
      if (e > 1 && chance(0.2)) e = 1;  // an axis the slope shares
    }
    const Dims out = broadcast(s, sd);
    if (out == s) return false;
    std::vector<double> slopes(static_cast<std::size_t>(element_count(sd)));
    for (auto& v : slopes) v = chance(0.2) ? 0.0 : static_cast<float>((chance(0.5) ? 1 : -1) * uniform(0.05, 0.5));
    const std::string slope = constant(sd, slopes);
    result(prelu(*x, slope, out));
    return true;
  }

  // A Split into num_outputs parts along an axis that number does not divide (operator set 18,
  // which gives each part the extent divided and rounded up, and the last what is left).
  bool split_into_uneven_parts() {
    const auto x = pick([](const Tensor& t) {
      return std::any_of(t.shape.begin(), t.shape.end(), [](std::int64_t e) { return e >= 3; });
    });
    if (!x) return false;
    const Dims s = shape(*x);
    Dims axes;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] >= 3) axes.push_back(static_cast<std::int64_t>(i));
    }
    const std::int64_t axis = one_of(axes), extent = s[static_cast<std::size_t>(axis)];
    // Part counts that leave a smaller last part that is not empty.
    Dims counts;
    for (std::int64_t n = 2; n < extent; ++n) {
      const std::int64_t part = (extent + n - 1) / n;
      if (extent % n != 0 && (n - 1) * part < extent) counts.push_back(n);
    }
    if (counts.empty()) return false;
    const std::int64_t n = one_of(counts), part = (extent + n - 1) / n;
    net_.opset = 18;
    std::vector<Dims> shapes;
    std::vector<Interval> bounds;
    for (std::int64_t k = 0; k < n; ++k) {
      Dims d = s;
      d[static_cast<std::size_t>(axis)] = k + 1 < n ? part : extent - (n - 1) * part;
      shapes.push_back(d);
      bounds.push_back({tensor(*x).lo, tensor(*x).hi});
    }
    const std::int64_t given = chance(0.3) ? axis - static_cast<std::int64_t>(s.size()) : axis;
    for (const auto& o : node("Split", {*x}, {{"axis", Attribute::integer(given)}, {"num_outputs", Attribute::integer(n)}},
                              shapes, bounds)) {
      result(o);
    }
    return true;
  }

  // A float model input of its own that a QuantizeLinear and a float node read, the float node
  // first or the QuantizeLinear; now and then of four dimensions, the dequantised tensor read by a
  // conv.
  void input_read_by_a_quantize_and_a_float_node() {
    const bool four = chance(0.4);
    const std::string name = fmt::format("x{}", counter_++);
    const double bound = chance(0.6) ? 2.5 : 1;
    add_tensor(name, ElemType::float32, random_shape(four ? 4 : static_cast<int>(integer(1, 3))), -bound, bound);
    net_.inputs.push_back(name);
    const auto float_node = [&] {
      const std::string op = one_of(std::vector<std::string>{"Sigmoid", "Tanh", "Relu"});
      const Interval r = op == "Relu" ? Interval{0, bound} : op == "Tanh" ? Interval{-1, 1} : Interval{0, 1};
      own_result(node1(op, {name}, {}, shape(name), r), 0.5);
    };
    const bool float_first = chance(0.5);
    if (float_first) float_node();
    force_one_scale_ = true;
    const std::string dq = quantise(name);
    if (!float_first) float_node();
    if (four && chance(0.7)) {
      forced_ = dq;
      if (!conv()) pool_.push_back(dq);
      forced_.reset();
    } else {
      pool_.push_back(dq);
    }
  }

  // A float model input of its own (two to four dimensions) quantised behind a chain of one or two
  // nodes that only move its values (a Transpose, a Reshape, an Identity), the chain now and then
  // ending in a Reshape back to the input's shape; now and then read by a QuantizeLinear of its own
  // too (another grid), now and then a model output: the grid --input-type gives such an input
  // follows input_quantizer's rule.
  void input_quantised_through_a_chain() {
    const std::string name = fmt::format("x{}", counter_++);
    const double bound = chance(0.5) ? 2 : 1;
    add_tensor(name, ElemType::float32, random_shape(static_cast<int>(integer(2, 4))), -bound, bound);
    net_.inputs.push_back(name);
    std::string t = name;
    for (int i = 0, n = static_cast<int>(integer(1, 2)); i < n; ++i) {
      const Dims s = shape(t);
      const Interval r{tensor(t).lo, tensor(t).hi};
      switch (integer(0, 2)) {
        case 0: {
          Dims perm(s.size());
          std::iota(perm.begin(), perm.end(), 0);
          std::rotate(perm.begin(), perm.begin() + 1, perm.end());
          t = node1("Transpose", {t}, {{"perm", Attribute::integers(perm)}}, permuted(s, perm), r);
          break;
        }
        case 1: {
          // (The extents in another order: the same count, another shape unless all are equal.)
          Dims to(s.rbegin(), s.rend());
          if (chance(0.5)) to = {element_count(s)};
          t = node1("Reshape", {t, int64s(to)}, {}, to, r);
          break;
        }
        default: t = node1("Identity", {t}, {}, s, r); break;
      }
    }
    if (shape(t) != shape(name) && chance(0.3)) {
      t = node1("Reshape", {t, int64s(shape(name))}, {}, shape(name), {tensor(t).lo, tensor(t).hi});
    }
    force_one_scale_ = true;
    pool_.push_back(quantise(t));
    if (chance(0.3)) {
      force_one_scale_ = true;
      pool_.push_back(quantise(name));
    }
    if (chance(0.3)) wanted_outputs_.push_back(name);
  }

  // A dilated conv of stride 1 (ungrouped or depthwise, explicit pads) whose result a Slice of its
  // height and width alone cuts (unit steps, starts and ends counted from the front), in most
  // draws deeper than the conv's padding on a side: it starts past the top or left pad, or ends
  // before the bottom or right one by more than that pad (the TFLite form writes the pair as one
  // SPACE_TO_BATCH_ND, conv and BATCH_TO_SPACE_ND whose crops pass the pads); else within the
  // pads. False where no 4-D tensor of a height or width of 2 or more is in the pool.
  bool dilated_conv_cropped_past_its_pads() {
    const auto x = pick([](const Tensor& t) { return is4d(t) && (t.shape[2] >= 2 || t.shape[3] >= 2); });
    if (!x) return false;
    const Dims s = shape(*x);
    const std::int64_t c = s[1], d = chance(0.8) ? 2 : 3;
    const bool depthwise = !portable_ && chance(0.3);
    const std::int64_t group = depthwise ? c : 1;
    const std::int64_t out = depthwise ? c * (chance(0.8) ? 1 : 2) : integer(1, 6);
    // The axis and side cut past the pad (an axis of 2 entries or more leaves room for that).
    const bool past = chance(0.85);
    Dims long_axes;
    for (const std::int64_t a : {0, 1}) {
      if (s[static_cast<std::size_t>(a) + 2] >= 2) long_axes.push_back(a);
    }
    const std::int64_t past_axis = one_of(long_axes);
    const bool past_front = chance(0.5);
    Dims k(2), pads(4), y{s[0], out, 0, 0}, starts, ends, axes;
    k[0] = chance(0.85) ? integer(2, 3) : 1;
    k[1] = chance(0.7) ? k[0] : integer(1, 3);
    for (const std::int64_t a : {0, 1}) {
      const auto i = static_cast<std::size_t>(a);
      const std::int64_t extent = s[i + 2], e = (k[i] - 1) * d + 1;
      const bool cut_past = past && a == past_axis;
      // The pad on the far side first: a cut past the near one needs extent + far - e >= 1.
      std::int64_t& near = pads[past_front ? i : i + 2];
      std::int64_t& far = pads[past_front ? i + 2 : i];
      far = integer(cut_past ? std::max<std::int64_t>(e + 1 - extent, 0) : 0, e - 1);
      near = integer(std::max<std::int64_t>(e - extent - far, 0), e - 1);
      const std::int64_t o = extent + pads[i] + pads[i + 2] - e + 1;
      y[i + 2] = o;
      std::int64_t begin = 0, end = o;
      if (cut_past && past_front) {
        begin = integer(pads[i] + 1, o - 1);
        end = integer(begin + 1, o);
      } else if (cut_past) {
        end = integer(1, o - pads[i + 2] - 1);
        begin = integer(0, end - 1);
      } else if (past ? chance(0.5) : a == 1 && axes.empty() ? true : chance(0.6)) {
        // Within the pads where the draw keeps to them, anywhere beside an axis cut past them.
        begin = integer(0, past ? o - 1 : std::min(pads[i], o - 1));
        end = integer(past ? begin + 1 : std::max(o - pads[i + 2], begin + 1), o);
      } else {
        continue;
      }
      axes.push_back(chance(0.2) ? a - 2 : a + 2);
      starts.push_back(begin);
      ends.push_back(end == o && chance(0.3) ? std::numeric_limits<std::int64_t>::max() : end);
    }
    if (axes.size() == 2 && chance(0.2)) {
      std::swap(axes[0], axes[1]);
      std::swap(starts[0], starts[1]);
      std::swap(ends[0], ends[1]);
    }
    const std::int64_t fan_in = c / group * k[0] * k[1];
    const Weight w = weight({out, c / group, k[0], k[1]}, 1.0 / std::sqrt(static_cast<double>(fan_in)), 0);
    std::vector<std::string> inputs{*x, w.name};
    std::vector<double> b(static_cast<std::size_t>(out), 0.0);
    if (chance(0.75)) {
      auto [name, values] = bias(out, *x, w);
      inputs.push_back(name);
      b = values;
    }
    const double bound = conv_bound(w, *x, b);
    const std::map<std::string, Attribute> attrs{{"kernel_shape", Attribute::integers(k)},
                                                 {"strides", Attribute::integers({1, 1})},
                                                 {"dilations", Attribute::integers({d, d})},
                                                 {"group", Attribute::integer(group)},
                                                 {"pads", Attribute::integers(pads)}};
    const std::string conv = node1("Conv", inputs, attrs, y, {-bound, bound});
    Dims cut = y;
    for (std::size_t j = 0; j < axes.size(); ++j) {
      const auto i = static_cast<std::size_t>(axes[j] < 0 ? axes[j] + 4 : axes[j]);
      cut[i] = std::min(ends[j], y[i]) - starts[j];
    }
    std::vector<std::string> slice_inputs{conv, int64s(starts), int64s(ends), int64s(axes)};
    if (chance(0.3)) slice_inputs.push_back(int64s(Dims(axes.size(), 1)));
    const std::string sliced = node1("Slice", slice_inputs, {}, cut, {-bound, bound});
    if (qdq_ && chance(0.2)) wanted_outputs_.push_back(sliced);
    result(sliced);
    return true;
  }

  // A pool of stored integers (DequantizeLinear, MaxPool or AveragePool) whose result a Reshape
  // moves to a QuantizeLinear of one scale per entry of an axis, twice: once where the reshape
  // keeps the axis of the grid whole, once where it splits or merges it (the quantisation must
  // stay where it is there).
  bool pool_reshaped_onto_a_grid_of_several_scales() {
    // (A QuantizeLinear of several scales takes an axis from operator set 13 on; the nodes drawn
    // so far mean the same there.)
    net_.opset = std::max(net_.opset, 13);
    const bool kept_first = chance(0.5);
    pool_reshaped_onto_a_grid(kept_first);
    pool_reshaped_onto_a_grid(!kept_first);
    return true;
  }

  // The extents above 1 of `dims`, in order.
  static Dims above_one(const Dims& dims) {
    Dims out;
    for (const std::int64_t d : dims) {
      if (d > 1) out.push_back(d);
    }
    return out;
  }

  // Whether a reshape of a tensor whose extents above 1 are `entries` can split or merge one.
  static bool splittable_or_mergeable(const Dims& entries) {
    if (entries.size() > 1) return true;
    for (const std::int64_t n : entries) {
      for (std::int64_t d = 2; d < n; ++d) {
        if (n % d == 0) return true;
      }
    }
    return false;
  }

  // One pool of the form above, of a 4-D tensor on stored int8 or uint8 integers of one scale
  // (one of the pool, or a model input of its own). Most often C channels pooled down to
  // [1, C, 1, 1] (a global pool, or a window whose stride leaves one place), else one channel
  // pooled to [1, 1, H, W]: results that NHWC holds in the same element order (the ONNX reader
  // and the TFLite form reach the reshape through a transpose of unit extents). Where `keep`,
  // the reshape keeps the extents above 1 as they are, with axes of 1 around them ([C], [1, C],
  // [1, 1, C], [1, H, W], ...), else it splits one ([1, C / 2, 2]) or merges H and W ([1, H * W]).
  void pool_reshaped_onto_a_grid(bool keep) {
    const bool spatial = chance(0.3);
    const auto fits = [&](const Tensor& t) {
      if (!is4d(t) || element_count(t.shape) > 1024) return false;
      const Dims& d = t.shape;
      // (What a reshape splits or merges are the extents above 1: of H and W here.)
      if (spatial) return d[1] == 1 && d[2] * d[3] >= 2 && (keep || splittable_or_mergeable(above_one({d[2], d[3]})));
      return d[1] >= 2 && (keep || splittable_or_mergeable({d[1]}));
    };
    auto x = pick([&](const Tensor& t) { return fits(t) && on_stored_grid(t); });
    if (!x) {
      auto f = pick(fits);
      if (!f) {
        // A model input of its own.
        Dims d = random_shape(4);
        d[1] = spatial ? 1 : keep ? integer(2, 8) : one_of(Dims{4, 6, 8, 9});
        if (spatial) {
          d[2] = std::max<std::int64_t>(d[2], 2);
          d[3] = std::max<std::int64_t>(d[3], 2);
        }
        f = fmt::format("x{}", counter_++);
        add_tensor(*f, ElemType::float32, d, -1, 1);
        net_.inputs.push_back(*f);
      }
      force_type_ = chance(0.5) ? ElemType::int8 : ElemType::uint8;
      force_one_scale_ = true;
      x = quantise(*f);
    }
    const Dims s = shape(*x);
    const bool max = chance(0.5);
    std::string op = max ? "MaxPool" : "AveragePool";
    std::map<std::string, Attribute> attrs;
    std::int64_t oh = 1, ow = 1;
    if (spatial) {
      // A window of 1 or 2 by 1 or 2 (1 by 1 where a larger one leaves too few places).
      std::int64_t kh = integer(1, std::min<std::int64_t>(2, s[2])), kw = integer(1, std::min<std::int64_t>(2, s[3]));
      const Dims places = above_one({s[2] - kh + 1, s[3] - kw + 1});
      if (keep ? places.empty() : !splittable_or_mergeable(places)) kh = kw = 1;
      oh = s[2] - kh + 1;
      ow = s[3] - kw + 1;
      attrs = {{"kernel_shape", Attribute::integers({kh, kw})}, {"strides", Attribute::integers({1, 1})}};
    } else if (chance(0.4)) {
      op = max ? "GlobalMaxPool" : "GlobalAveragePool";
    } else {
      // A window anywhere in the input, strided past the rest of it.
      const std::int64_t kh = integer(1, s[2]), kw = integer(1, s[3]);
      attrs = {{"kernel_shape", Attribute::integers({kh, kw})},
               {"strides", Attribute::integers({s[2] - kh + 1, s[3] - kw + 1})}};
    }
    if (!attrs.empty() && chance(0.5)) attrs["auto_pad"] = Attribute::string("VALID");
    const Interval bounds{tensor(*x).lo, tensor(*x).hi};
    const std::string p = node1(op, {*x}, attrs, {s[0], s[1], oh, ow}, bounds);
    // The extents above 1 of the pool result: as they are, or one split in two, or all merged.
    const Dims entries = above_one(shape(p));
    Dims out = entries;
    if (!keep) {
      std::vector<Dims> moved;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        for (std::int64_t d = 2; d < entries[i]; ++d) {
          if (entries[i] % d != 0) continue;
          Dims split = entries;
          split[i] = entries[i] / d;
          split.insert(split.begin() + static_cast<std::ptrdiff_t>(i) + 1, d);
          moved.push_back(split);
        }
      }
      if (entries.size() > 1) moved.push_back({element_count(entries)});
      out = one_of(moved);
    }
    // Axes of 1 around them (a result of three dimensions at most).
    if (out.size() < 3 && chance(0.6)) out.insert(out.begin(), 1);
    if (out.size() < 3 && chance(0.2)) out.insert(out.begin() + integer(0, static_cast<std::int64_t>(out.size())), 1);
    Dims grid_axes;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i] > 1) grid_axes.push_back(static_cast<std::int64_t>(i));
    }
    Dims given = out;
    if (chance(0.3)) given[static_cast<std::size_t>(integer(0, static_cast<std::int64_t>(out.size()) - 1))] = -1;
    const std::string r = node1("Reshape", {p, int64s(given)}, {}, out, bounds);
    force_axis_ = one_of(grid_axes);
    pool_.push_back(quantise(r));
  }

  // One of the activations (or none, where `none` may be): those that the converter refuses
  // (RELU_N1_TO_1, SIGN_BIT) least often.
  std::optional<Activation> drawn_activation(bool none) {
    switch (integer(none ? 0 : 1, 10)) {
      case 0: return std::nullopt;
      case 1: case 2: return Activation::relu;
      case 3: case 4: return Activation::relu6;
      case 5: return Activation::relu_n1_to_1;
      case 6: return Activation::sign_bit;
      default: return Activation::tanh;
    }
  }

  // A quantised conv whose filter --quant-channel (one scale) or --quant-tensor (one scale per
  // output channel) requantises, on an int8 input of one scale, whose int32 bias another node
  // reads too; now and then a second conv of the same input and bias, by another filter on the
  // same grid (whose stretch by --quant-channel is another) or the same one.
  bool conv_with_a_bias_read_elsewhere() {
    const auto x = int8_operand(is4d);
    if (!x) return false;
    const bool qdq = std::exchange(qdq_, true);
    const std::int64_t c = shape(*x)[1], out = integer(2, 6), k = integer(1, 3);
    const bool one_scale = chance(0.5);
    (one_scale ? one_scale_int8_weight_ : per_channel_int8_weight_) = true;
    symmetric_weight_ = true;
    const Dims dims{out, c, k, k};
    const Weight w = weight(dims, 1.0 / std::sqrt(static_cast<double>(c * k * k)), 0);
    per_channel_int8_weight_ = one_scale_int8_weight_ = symmetric_weight_ = false;
    int32_bias_ = true;
    bias_reader_forced_ = true;
    const std::string b = folded_int8_conv(*x, w, {k, k});
    bias_reader_forced_ = false;
    if (!b.empty() && chance(0.4)) folded_int8_conv(*x, one_scale ? weight_on_the_grid_of(w, dims) : w, {k, k}, b);
    int32_bias_ = false;
    qdq_ = qdq;
    return true;
  }

  // Another int8 weight of `dims` on the grid of `w` (its scale and zero point constants).
  Weight weight_on_the_grid_of(const Weight& w, const Dims& dims) {
    const Node& dq = *producer(w.name);
    const double scale = tensor(dq.inputs.at(1)).values.at(0), zero = tensor(dq.inputs.at(2)).values.at(0);
    std::vector<double> stored, real;
    for (std::int64_t i = 0; i < element_count(dims); ++i) {
      stored.push_back(static_cast<double>(integer(-127, 127)));
      real.push_back(static_cast<float>(scale) * (stored.back() - zero));
    }
    const std::string q = constant(dims, stored, ElemType::int8);
    const double lo = *std::min_element(real.begin(), real.end()), hi = *std::max_element(real.begin(), real.end());
    const std::string out = node1("DequantizeLinear", {q, dq.inputs.at(1), dq.inputs.at(2)}, {}, dims, {lo, hi});
    return Weight{out, real, w.scales, std::nullopt};
  }

  // -- tensors of rank 0 --

  // Tensors of rank 0 read further: reductions over every axis stacked along a new axis (the
  // IR's Pack) and read by a Softmax, a product, a concat or a sum; one widened by an Unsqueeze
  // (the IR's ExpandDims) beside a tensor; element-wise operations of them; and a constant of
  // rank 0 (an NNEF variable of shape []) read by an operation.
  bool rank0_form() {
    switch (integer(0, 3)) {
      case 0: return stacked_scalars();
      case 1: return widened_scalar();
      case 2: return scalar_arithmetic();
      default: return scalar_constant();
    }
  }

  // The tensor `t` of the form, now and then delivered as a model output too; it joins the pool.
  void own_result(const std::string& t, double output_share) {
    pool_.push_back(t);
    if (chance(output_share)) wanted_outputs_.push_back(t);
  }

  // A reduction over every axis of a tensor of the pool without keeping them (rank 0): a mean
  // most often, else a sum, a max or a min; its axes given or left to the default.
  std::optional<std::string> scalar_reduction() {
    const auto v = pick([](const Tensor& t) { return !t.shape.empty() && element_count(t.shape) <= 256; });
    if (!v) return std::nullopt;
    const Tensor& t = tensor(*v);
    const std::string op =
        chance(0.5) ? "ReduceMean" : one_of(std::vector<std::string>{"ReduceSum", "ReduceMax", "ReduceMin"});
    Interval bounds{t.lo, t.hi};
    if (op == "ReduceSum") {
      const auto count = static_cast<double>(element_count(t.shape));
      bounds = {std::min(0.0, t.lo) * count, std::max(0.0, t.hi) * count};
      if (std::max(std::fabs(bounds.lo), std::fabs(bounds.hi)) > 1e3) return std::nullopt;
    }
    std::map<std::string, Attribute> attrs{{"keepdims", Attribute::integer(0)}};
    if (chance(0.7)) {
      Dims axes(t.shape.size());
      std::iota(axes.begin(), axes.end(), 0);
      attrs["axes"] = Attribute::integers(axes);
    }
    return node1(op, {*v}, attrs, {}, bounds);
  }

  // Two or three reductions to rank 0 stacked along a new axis (Unsqueezes joined by a Concat),
  // read by a Softmax, a product with a constant, a concat with another 1-D tensor, or a sum
  // with a constant.
  bool stacked_scalars() {
    const auto count = integer(2, 3);
    std::vector<std::string> scalars;
    for (std::int64_t i = 0; i < count; ++i) {
      const auto r = i > 0 && chance(0.15) ? std::optional(scalars.back()) : scalar_reduction();
      if (!r) return false;
      scalars.push_back(*r);
    }
    double lo = 0, hi = 0;
    std::vector<std::string> expanded;
    for (const auto& r : scalars) {
      lo = std::min(lo, tensor(r).lo);
      hi = std::max(hi, tensor(r).hi);
      expanded.push_back(node1("Unsqueeze", {r}, {{"axes", Attribute::integers({0})}}, {1}, {tensor(r).lo, tensor(r).hi}));
    }
    const std::string stack = node1("Concat", expanded, {{"axis", Attribute::integer(0)}}, {count}, {lo, hi});
    std::string out;
    switch (integer(0, 3)) {
      case 0:
        out = node1("Softmax", {stack}, {{"axis", Attribute::integer(chance(0.5) ? 0 : -1)}}, {count}, {0, 1});
        break;
      case 1: {
        const std::string c = constant({count}, randoms(count, -1.5, 1.5));
        out = node1("Mul", {stack, c}, {}, {count}, product({lo, hi}, {-1.5, 1.5}));
        break;
      }
      case 2: {
        const auto other = pick([](const Tensor& t) { return t.shape.size() == 1; });
        const std::string second = other ? *other : stack;
        out = node1("Concat", {stack, second}, {{"axis", Attribute::integer(0)}}, {count + shape(second)[0]},
                    {std::min(lo, tensor(second).lo), std::max(hi, tensor(second).hi)});
        break;
      }
      default: {
        const std::string c = constant({count}, randoms(count, -1, 1));
        out = node1("Add", {stack, c}, {}, {count}, {lo - 1, hi + 1});
        break;
      }
    }
    if (chance(0.2)) wanted_outputs_.push_back(stack);
    own_result(out, 0.6);
    return true;
  }

  // A reduction to rank 0 widened by an Unsqueeze to [1] beside a 1-D tensor of the pool, or to
  // [1, 1] (by one Unsqueeze of two axes, or two of one) beside a 2-D one, added or multiplied.
  bool widened_scalar() {
    const auto r = scalar_reduction();
    if (!r) return false;
    return widened_beside(*r);
  }

  bool widened_beside(const std::string& r) {
    const Interval b{tensor(r).lo, tensor(r).hi};
    const auto x = pick([](const Tensor& t) { return t.shape.size() == 1 || t.shape.size() == 2; });
    if (!x || shape(*x).size() == 1) {
      const std::string one = node1("Unsqueeze", {r}, {{"axes", Attribute::integers({0})}}, {1}, b);
      if (!x) {
        own_result(one, 1.0);
        return true;
      }
      return beside(*x, one);
    }
    const std::string wide =
        chance(0.5) ? node1("Unsqueeze", {r}, {{"axes", Attribute::integers({0, 1})}}, {1, 1}, b)
                    : node1("Unsqueeze", {node1("Unsqueeze", {r}, {{"axes", Attribute::integers({0})}}, {1}, b)},
                            {{"axes", Attribute::integers({0})}}, {1, 1}, b);
    return beside(*x, wide);
  }

  // x + w or x · w, w broadcast to x's shape.
  bool beside(const std::string& x, const std::string& w) {
    const Interval a{tensor(x).lo, tensor(x).hi}, b{tensor(w).lo, tensor(w).hi};
    const bool add = chance(0.5);
    const bool w_first = chance(0.3);
    own_result(node1(add ? "Add" : "Mul", w_first ? std::vector<std::string>{w, x} : std::vector<std::string>{x, w}, {},
                     shape(x), add ? Interval{a.lo + b.lo, a.hi + b.hi} : product(a, b)),
               0.6);
    return true;
  }

  // Element-wise operations of rank-0 results: a unary one, a sum, difference or product of two,
  // or of one and a scalar constant.
  bool scalar_arithmetic() {
    const auto a = scalar_reduction();
    if (!a) return false;
    const Interval x{tensor(*a).lo, tensor(*a).hi};
    std::string out;
    switch (integer(0, 2)) {
      case 0: {
        const std::string op = one_of(std::vector<std::string>{"Relu", "Sigmoid", "Tanh", "Exp"});
        if (op == "Exp" && x.hi > 3) return false;
        const Interval r = op == "Relu"      ? Interval{std::max(x.lo, 0.0), std::max(x.hi, 0.0)}
                           : op == "Sigmoid" ? Interval{1 / (1 + std::exp(-x.lo)), 1 / (1 + std::exp(-x.hi))}
                           : op == "Tanh"    ? Interval{std::tanh(x.lo), std::tanh(x.hi)}
                                             : Interval{std::exp(x.lo), std::exp(x.hi)};
        out = node1(op, {*a}, {}, {}, r);
        break;
      }
      case 1: {
        const auto second = chance(0.8) ? scalar_reduction() : a;
        if (!second) return false;
        const std::string op = one_of(std::vector<std::string>{"Add", "Sub", "Mul"});
        const Interval y{tensor(*second).lo, tensor(*second).hi};
        const Interval r = op == "Add" ? Interval{x.lo + y.lo, x.hi + y.hi}
                           : op == "Sub" ? Interval{x.lo - y.hi, x.hi - y.lo} : product(x, y);
        out = node1(op, {*a, *second}, {}, {}, r);
        break;
      }
      default: {
        const std::string c = constant({}, {uniform(0.5, 1.5) * (chance(0.5) ? 1 : -1)});
        const bool add = chance(0.5);
        const Interval y{tensor(c).lo, tensor(c).hi};
        out = node1(add ? "Add" : "Mul", chance(0.3) ? std::vector<std::string>{c, *a} : std::vector<std::string>{*a, c},
                    {}, {}, add ? Interval{x.lo + y.lo, x.hi + y.hi} : product(x, y));
        break;
      }
    }
    if (chance(0.4)) return widened_beside(out);
    own_result(out, 0.6);
    return true;
  }

  // A constant of rank 0 read by an operation: a Relu of it, or widened by an Unsqueeze beside
  // a tensor.
  bool scalar_constant() {
    const std::string c = constant({}, {uniform(-1, 1)});
    if (chance(0.4)) {
      own_result(node1("Relu", {c}, {}, {}, {std::max(tensor(c).lo, 0.0), std::max(tensor(c).hi, 0.0)}), 0.7);
      return true;
    }
    return widened_beside(c);
  }

  // A ReduceSum over no axes (an empty axes operand, noop_with_empty_axes 1): the input itself.
  // The other forms write it as a reduction over an empty list of axes, of a kind of their own.
  bool reduction_over_no_axes() {
    const auto x = pick([](const Tensor& t) { return !t.shape.empty(); });
    if (!x) return false;
    std::map<std::string, Attribute> attrs{{"axes", Attribute::integers({})},
                                           {"noop_with_empty_axes", Attribute::integer(1)}};
    if (chance(0.5)) attrs["keepdims"] = Attribute::integer(chance(0.5) ? 1 : 0);
    own_result(node1("ReduceSum", {*x}, attrs, shape(*x), {tensor(*x).lo, tensor(*x).hi}), 0.5);
    return true;
  }

  // -- operators on stored int8 integers, fused activations --

  // A DequantizeLinear result of one scale whose stored integers a QuantizeLinear writes.
  bool on_stored_grid(const Tensor& t) const {
    return tensor_scale_.count(t.name) && !tensor(producer(t.name)->inputs.at(0)).constant;
  }
  // ... as int8.
  bool on_int8_grid(const Tensor& t) const {
    return on_stored_grid(t) && tensor(producer(t.name)->inputs.at(0)).type == ElemType::int8;
  }

  // A tensor of the pool that `fits` on an int8 grid of one scale: one that is, or one quantised so.
  std::optional<std::string> int8_operand(const std::function<bool(const Tensor&)>& fits) {
    if (auto x = pick([&](const Tensor& t) { return fits(t) && on_int8_grid(t); })) return x;
    const auto x = pick(fits);
    if (!x) return std::nullopt;
    force_type_ = ElemType::int8;
    force_one_scale_ = true;
    return quantise(*x);
  }

  // The DequantizeLinear of an int8 constant of one scale (zero point 0) holding about `values`.
  std::string int8_constant(const Dims& dims, const std::vector<double>& values) {
    double largest = 1e-3;
    for (const double v : values) largest = std::max(largest, std::fabs(v));
    const double scale = static_cast<float>(largest / 127 * uniform(1.0, 1.1));
    std::vector<double> stored, real;
    for (const double v : values) {
      stored.push_back(std::clamp(std::round(v / scale), -128.0, 127.0));
      real.push_back(static_cast<float>(scale) * stored.back());
    }
    const std::string q = constant(dims, stored, ElemType::int8);
    const std::string s = constant({}, {scale});
    const std::string z = constant({}, {0.0}, ElemType::int8);
    return node1("DequantizeLinear", {q, s, z}, {}, dims, {*std::min_element(real.begin(), real.end()),
                                                            *std::max_element(real.begin(), real.end())});
  }

  // An operator on int8 operands of one scale (an element-wise one, a concat, a window, a dense
  // product, a convolution, depthwise or transposed; weights int8 of zero points 0, biases
  // int32), its result through one of the activations or none and quantised to int8 on one
  // scale by a QuantizeLinear that alone reads it: TFLite int8 models hold it as the operator on
  // stored integers with the activation fused (tflite_form.cpp), every code on every operator
  // that carries one.
  bool int8_operator_form() {
    const bool qdq = std::exchange(qdq_, true);  // (quantised weights and biases)
    const auto kind = integer(0, 10);
    const auto activation = drawn_activation(true);
    std::optional<std::string> y;
    switch (kind) {
      case 0: y = int8_binary("Add"); break;
      case 1: y = int8_binary("Sub"); break;
      case 2: y = int8_binary("Mul"); break;
      case 3: y = int8_binary("Div"); break;
      case 4: y = int8_concat(); break;
      case 5: y = int8_pool(true); break;
      case 6: y = int8_pool(false); break;
      case 7: y = int8_dense(); break;
      case 8: y = int8_conv(false); break;
      case 9: y = int8_conv(true); break;
      default: y = int8_conv_transpose(); break;
    }
    qdq_ = qdq;
    if (!y) return false;
    const std::string t = activation ? activation_of(*y, *activation) : *y;
    force_type_ = ElemType::int8;
    force_one_scale_ = true;
    pool_.push_back(quantise(t));
    return true;
  }

  // a op b of int8 operands of one shape, or of one and an int8 constant (of that shape, of one
  // value per channel, or one value; a divisor of magnitudes 0.5 to 2).
  std::optional<std::string> int8_binary(const std::string& op) {
    const auto a = int8_operand([](const Tensor& t) { return !t.shape.empty() && element_count(t.shape) <= 512; });
    if (!a) return std::nullopt;
    const Tensor ta = tensor(*a);
    std::string b;
    if (op == "Div" || chance(0.3)) {
      Dims cd = ta.shape;
      if (chance(0.3)) cd = {};
      else if (ta.shape.size() == 4 && chance(0.4)) cd = {1, ta.shape[1], 1, 1};
      std::vector<double> values = randoms(element_count(cd), op == "Div" ? 0.5 : -1, op == "Div" ? 2 : 1);
      if (op == "Div") {
        for (auto& v : values) v = chance(0.3) ? -v : v;
      }
      b = int8_constant(cd, values);
    } else {
      const auto other = int8_operand([&](const Tensor& t) { return t.shape == ta.shape && t.name != *a; });
      b = other && chance(0.8) ? *other : *a;
    }
    const Interval x{ta.lo, ta.hi}, y{tensor(b).lo, tensor(b).hi};
    const Interval r = op == "Add"   ? Interval{x.lo + y.lo, x.hi + y.hi}
                       : op == "Sub" ? Interval{x.lo - y.hi, x.hi - y.lo}
                       : op == "Mul" ? product(x, y)
                                     : product(x, {-2.0, 2.0});
    const bool swap = op != "Div" && op != "Sub" && chance(0.3);
    return node1(op, swap ? std::vector<std::string>{b, *a} : std::vector<std::string>{*a, b}, {}, ta.shape, r);
  }

  // A Concat of two or three int8 operands along one axis.
  std::optional<std::string> int8_concat() {
    const auto a = int8_operand([](const Tensor& t) { return !t.shape.empty() && element_count(t.shape) <= 512; });
    if (!a) return std::nullopt;
    const Dims s = shape(*a);
    const auto axis = integer(0, static_cast<std::int64_t>(s.size()) - 1);
    std::vector<std::string> parts{*a};
    const auto count = integer(2, 3);
    while (static_cast<std::int64_t>(parts.size()) < count) {
      const auto other = pick([&](const Tensor& t) {
        if (t.shape.size() != s.size() || t.name == *a || !on_int8_grid(t)) return false;
        for (std::size_t i = 0; i < s.size(); ++i) {
          if (static_cast<std::int64_t>(i) != axis && t.shape[i] != s[i]) return false;
        }
        return true;
      });
      parts.push_back(other && chance(0.7) ? *other : *a);
    }
    return concat_node(parts, axis, chance(0.3) ? axis - static_cast<std::int64_t>(s.size()) : axis);
  }

  // A MaxPool or AveragePool of an int8 operand, SAME (where the stride is no larger than the
  // window) or unpadded.
  std::optional<std::string> int8_pool(bool max) {
    const auto x = int8_operand(is4d);
    if (!x) return std::nullopt;
    const Dims s = shape(*x);
    const std::int64_t kh = integer(1, 3), kw = chance(0.7) ? kh : integer(1, 3), stride = integer(1, 2);
    std::map<std::string, Attribute> attrs{{"kernel_shape", Attribute::integers({kh, kw})},
                                           {"strides", Attribute::integers({stride, stride})}};
    std::int64_t oh = 0, ow = 0;
    if (stride <= std::min(kh, kw) && (chance(0.5) || s[2] < kh || s[3] < kw)) {
      attrs["auto_pad"] = Attribute::string("SAME_UPPER");
      oh = (s[2] + stride - 1) / stride;
      ow = (s[3] + stride - 1) / stride;
    } else {
      if (s[2] < kh || s[3] < kw) return std::nullopt;
      if (chance(0.5)) attrs["auto_pad"] = Attribute::string("VALID");
      oh = (s[2] - kh) / stride + 1;
      ow = (s[3] - kw) / stride + 1;
    }
    return node1(max ? "MaxPool" : "AveragePool", {*x}, attrs, {s[0], s[1], oh, ow}, {tensor(*x).lo, tensor(*x).hi});
  }

  // An int8 weight of zero points 0 (as TFLite int8 weights are): one scale per entry of `axis`
  // `per_axis` of the time from operator set 13 (whose DequantizeLinear takes an axis), else one.
  Weight symmetric_int8_weight(const Dims& dims, double bound, std::int64_t axis, double per_axis) {
    (chance(per_axis) && net_.opset >= 13 ? per_channel_int8_weight_ : one_scale_int8_weight_) = true;
    symmetric_weight_ = true;
    const Weight w = weight(dims, bound, axis);
    per_channel_int8_weight_ = one_scale_int8_weight_ = symmetric_weight_ = false;
    return w;
  }

  // `share` of the time, an int32 bias of `count` entries on the scale of `x` times those of `w`
  // as the last of `inputs`; its real values (zeros without one).
  std::vector<double> int32_bias_now_and_then(std::vector<std::string>& inputs, std::int64_t count,
                                              const std::string& x, const Weight& w, double share) {
    if (!chance(share)) return std::vector<double>(static_cast<std::size_t>(count), 0.0);
    int32_bias_ = true;
    auto [name, values] = bias(count, x, w);
    int32_bias_ = false;
    inputs.push_back(name);
    return values;
  }

  // A Gemm of a 2-D int8 operand (a 4-D one flattened and quantised where there is none) by int8
  // weights of zero points 0 (one scale, or one per unit), with an int32 bias most often.
  std::optional<std::string> int8_dense() {
    auto x = int8_operand([](const Tensor& t) { return t.shape.size() == 2 && t.shape[1] <= 64; });
    if (!x) {
      const auto f = pick([](const Tensor& t) { return is4d(t) && element_count(t.shape) / t.shape[0] <= 64; });
      if (!f) return std::nullopt;
      const Dims s = shape(*f);
      const std::string flat = node1("Flatten", {*f}, {{"axis", Attribute::integer(1)}}, {s[0], s[1] * s[2] * s[3]},
                                     {tensor(*f).lo, tensor(*f).hi});
      force_type_ = ElemType::int8;
      force_one_scale_ = true;
      x = quantise(flat);
    }
    const Dims s = shape(*x);
    const std::int64_t k = s[1], units = integer(1, 6);
    const bool trans_b = chance(0.7);
    const Weight w = symmetric_int8_weight(trans_b ? Dims{units, k} : Dims{k, units},
                                           1.0 / std::sqrt(static_cast<double>(k)), trans_b ? 0 : 1, 0.6);
    std::vector<std::string> inputs{*x, w.name};
    const double bias_bound = largest_magnitude(int32_bias_now_and_then(inputs, units, *x, w, 0.8));
    std::map<std::string, Attribute> attrs;
    if (trans_b) attrs["transB"] = Attribute::integer(1);
    const double bound = largest_row_sum(w.real, k, units, trans_b) * magnitude(*x) + bias_bound;
    return node1("Gemm", inputs, attrs, {s[0], units}, {-bound, bound});
  }

  // A Conv of a 4-D int8 operand (depthwise: one group per channel, of one or two outputs each),
  // SAME or unpadded, by int8 weights of zero points 0 (one scale per output channel most
  // often), with an int32 bias most often.
  std::optional<std::string> int8_conv(bool depthwise) {
    const auto x = int8_operand([](const Tensor& t) { return is4d(t) && element_count(t.shape) <= 1024; });
    if (!x) return std::nullopt;
    const Dims s = shape(*x);
    const std::int64_t c = s[1], group = depthwise ? c : 1;
    const std::int64_t out = depthwise ? c * integer(1, 2) : integer(1, 6);
    const std::int64_t kh = integer(1, 3), kw = chance(0.7) ? kh : integer(1, 3), stride = integer(1, 2);
    std::map<std::string, Attribute> attrs{{"kernel_shape", Attribute::integers({kh, kw})},
                                           {"strides", Attribute::integers({stride, stride})},
                                           {"dilations", Attribute::integers({1, 1})},
                                           {"group", Attribute::integer(group)}};
    std::int64_t oh = (s[2] + stride - 1) / stride, ow = (s[3] + stride - 1) / stride;
    if (s[2] < kh || s[3] < kw || chance(0.5)) {
      attrs["auto_pad"] = Attribute::string("SAME_UPPER");
    } else {
      if (chance(0.5)) attrs["auto_pad"] = Attribute::string("VALID");
      oh = (s[2] - kh) / stride + 1;
      ow = (s[3] - kw) / stride + 1;
    }
    const std::int64_t fan_in = c / group * kh * kw;
    const Weight w = symmetric_int8_weight({out, c / group, kh, kw}, 1.0 / std::sqrt(static_cast<double>(fan_in)), 0, 0.8);
    std::vector<std::string> inputs{*x, w.name};
    const std::vector<double> b = int32_bias_now_and_then(inputs, out, *x, w, 0.8);
    const double bound = conv_bound(w, *x, b) / std::sqrt(static_cast<double>(fan_in));
    return node1("Conv", inputs, attrs, {s[0], out, oh, ow}, {-bound, bound});
  }

  // A ConvTranspose of a 4-D int8 operand, padded as TFLite's SAME or not at all, by int8
  // weights of zero points 0 (one scale per output channel most often), with an int32 bias
  // most often.
  std::optional<std::string> int8_conv_transpose() {
    const auto x = int8_operand([](const Tensor& t) { return is4d(t) && t.shape[2] <= 5 && t.shape[3] <= 5; });
    if (!x) return std::nullopt;
    const Dims s = shape(*x);
    const std::int64_t c = s[1], out = integer(1, 4), k = integer(1, 3), stride = integer(1, 2);
    Dims pads{0, 0, 0, 0};
    std::int64_t oh = (s[2] - 1) * stride + k, ow = (s[3] - 1) * stride + k;
    if (chance(0.5)) {
      // SAME: the pads of a SAME conv from the output back to the input.
      const auto extent = [&](std::int64_t in) {
        const std::int64_t full = (in - 1) * stride + k, largest = std::min(in * stride, full);
        return chance(0.6) ? largest : integer((in - 1) * stride + 1, largest);
      };
      oh = extent(s[2]);
      ow = extent(s[3]);
      const std::int64_t th = (s[2] - 1) * stride + k - oh, tw = (s[3] - 1) * stride + k - ow;
      pads = {th / 2, tw / 2, th - th / 2, tw - tw / 2};
    }
    const Weight w = symmetric_int8_weight({c, out, k, k}, 1.0 / std::sqrt(static_cast<double>(c * k * k)), 1, 0.8);
    std::vector<std::string> inputs{*x, w.name};
    const double bias_bound = largest_magnitude(int32_bias_now_and_then(inputs, out, *x, w, 0.7));
    double sum = 0;
    for (const double v : w.real) sum += std::fabs(v);
    const double bound = (sum * magnitude(*x) + bias_bound) / std::sqrt(static_cast<double>(c * k));
    std::map<std::string, Attribute> attrs{{"kernel_shape", Attribute::integers({k, k})},
                                           {"strides", Attribute::integers({stride, stride})},
                                           {"pads", Attribute::integers(pads)}};
    return node1("ConvTranspose", inputs, attrs, {s[0], out, oh, ow}, {-bound, bound});
  }

  // An operator TFLite fuses an activation into (a convolution, depthwise now and then, or
  // transposed; a window; an element-wise sum, difference, product or quotient; a concat; a
  // product of matrices), one of the activations right behind it (result() puts it there).
  bool fused_activation_form() {
    forced_activation_ = drawn_activation(false);
    bool made = false;
    switch (integer(0, 6)) {
      case 0: made = conv(); break;
      case 1: made = conv_transpose(); break;
      case 2: made = pool(); break;
      case 3: made = binary_constant(); break;
      case 4: made = binary_computed(); break;
      case 5: made = concat(); break;
      default: made = gemm() || matmul(); break;
    }
    forced_activation_.reset();
    return made;
  }

  // -- int64 tensors --

  // A tensor of int64 elements as a model output: an int64 constant a node reads (a Reshape's
  // shape, a Pad's pads, a Slice's bounds, a Gather's index), one that nothing reads (now and
  // then holding a value int32 does not), the Shape of a computed tensor, or an int64 model
  // input that nothing reads.
  void int64_output() {
    switch (integer(0, 3)) {
      case 0: {
        std::vector<std::string> read;
        for (const auto& [name, t] : net_.tensors) {
          if (t.constant && t.type == ElemType::int64 && element_count(t.shape) > 0 && !net_.readers(name).empty()) {
            read.push_back(name);
          }
        }
        if (!read.empty()) {
          wanted_outputs_.push_back(one_of(read));
          return;
        }
        [[fallthrough]];
      }
      case 1: {
        const std::int64_t k = integer(1, 4);
        std::vector<double> values;
        for (std::int64_t i = 0; i < k; ++i) values.push_back(static_cast<double>(integer(-10, 100)));
        if (chance(0.25)) values[static_cast<std::size_t>(integer(0, k - 1))] = chance(0.5) ? 3e9 : -1099511627776.0;
        wanted_outputs_.push_back(constant(k == 1 && chance(0.3) ? Dims{} : Dims{k}, values, ElemType::int64));
        return;
      }
      case 2: {
        const auto x = pick([](const Tensor& t) { return !t.shape.empty(); });
        if (!x) return;
        const Dims& s = shape(*x);
        wanted_outputs_.push_back(node1("Shape", {*x}, {}, {static_cast<std::int64_t>(s.size())},
                                        {1, static_cast<double>(*std::max_element(s.begin(), s.end()))},
                                        ElemType::int64));
        return;
      }
      default: {
        const std::string name = fmt::format("i{}", counter_++);
        const std::int64_t k = integer(1, 4);
        add_tensor(name, ElemType::int64, chance(0.5) ? Dims{k} : Dims{1, k}, -100, 100);
        net_.inputs.push_back(name);
        wanted_outputs_.push_back(name);
        return;
      }
    }
  }

  // ---- integer networks ----

  // A Pad of the int32 tensor `x` (of one dimension or more) filling with a value of its own: one 16
  // bits hold, or one beyond them that a 32-bit float equals (the file stores it so), which convert,
  // or one no 32-bit float equals, which the file cannot hold: the converter must refuse it naming
  // the node and the value.
  void int32_pad(const std::string& x) {
    const Dims s = shape(x);
    if (s.empty()) return;
    Dims pads(2 * s.size(), 0), out = s;
    for (std::size_t a = 0; a < s.size(); ++a) pads[a] = integer(0, 1);
    for (std::size_t a = 0; a < s.size(); ++a) pads[a + s.size()] = integer(0, 2);
    // (One axis padded at least: a Pad of none fills nothing.)
    pads[s.size() + static_cast<std::size_t>(integer(0, static_cast<std::int64_t>(s.size()) - 1))] = integer(1, 2);
    for (std::size_t a = 0; a < s.size(); ++a) out[a] += pads[a] + pads[a + s.size()];
    const double fill = one_of(std::vector<double>{7, -300, 100000, -100000, 16777217, 2147483647});
    const std::string y = node1("Pad", {x, int64s(pads), constant({}, {fill}, ElemType::int32)},
                                {{"mode", Attribute::string("constant")}}, out,
                                {std::min(tensor(x).lo, fill), std::max(tensor(x).hi, fill)}, ElemType::int32);
    note(fill == 16777217 ? "2^24 + 1" : fill == 2147483647 ? "int32's largest" : std::fabs(fill) > 32767 ? "±100000" : "a Pad of int32 data", y);
    if (std::fabs(fill) > 32767 && static_cast<double>(static_cast<float>(fill)) != fill) {
      net_.must_refuse[y] = fmt::format("a Pad of int32 data filling {}, which neither 16 bits nor a 32-bit float hold", fill);
      net_.refusal_holds[y] = {"'" + y + "'", fmt::format("{}", fill)};
    } else {
      net_.must_convert[y] = "a Pad of int32 data filling with a value 16 bits or a 32-bit float hold";
    }
  }

  // int32 model inputs through element-wise arithmetic with int32 constants and each other
  // (Div truncates toward zero), ReduceMean (a mean in whole numbers) and Transpose: what a
  // converted file computes in integers, and must go on computing so when it is read back.
  Network integer_network() {
    note("networks of int32 tensors", "");
    std::vector<std::string> pool;
    const int inputs = chance(0.7) ? 1 : 2;
    for (int i = 0; i < inputs; ++i) {
      const std::string name = fmt::format("x{}", counter_++);
      add_tensor(name, ElemType::int32, random_shape(static_cast<int>(integer(1, 4))), -100, 100);
      net_.inputs.push_back(name);
      pool.push_back(name);
    }
    const int steps = static_cast<int>(integer(2, 6));
    for (int k = 0; k < steps + inputs; ++k) {
      // The last steps read the inputs that nothing reads yet.
      std::string x = chance(0.6) ? pool.back() : one_of(pool);
      if (k >= steps) {
        const auto unread = std::find_if(net_.inputs.begin(), net_.inputs.end(),
                                         [&](const std::string& i) { return net_.readers(i).empty(); });
        if (unread == net_.inputs.end()) break;
        x = *unread;
      }
      const Dims s = shape(x);
      const Interval a{tensor(x).lo, tensor(x).hi};
      std::string out;
      const auto kind = integer(0, 5);
      if (kind <= 2) {
        const std::string op = one_of(std::vector<std::string>{"Add", "Sub", "Mul", "Div"});
        const Dims cd = broadcast_operand(s);
        std::vector<double> v(static_cast<std::size_t>(element_count(cd)));
        for (auto& e : v) {
          if (op == "Mul") e = static_cast<double>(integer(-3, 3));
          else if (op == "Div") e = static_cast<double>(integer(1, 7) * (chance(0.3) ? -1 : 1));
          else e = static_cast<double>(integer(-20, 20));
        }
        const std::string c = constant(cd, v, ElemType::int32);
        const Interval b{tensor(c).lo, tensor(c).hi};
        Interval r = op == "Add" ? Interval{a.lo + b.lo, a.hi + b.hi}
                     : op == "Sub" ? Interval{a.lo - b.hi, a.hi - b.lo}
                     : op == "Mul" ? product(a, b)
                                   : Interval{-std::max(std::fabs(a.lo), std::fabs(a.hi)), std::max(std::fabs(a.lo), std::fabs(a.hi))};
        const bool constant_first = op != "Div" && chance(0.3);
        if (constant_first && op == "Sub") r = {b.lo - a.hi, b.hi - a.lo};
        out = node1(op, constant_first ? std::vector<std::string>{c, x} : std::vector<std::string>{x, c}, {},
                    broadcast(s, cd), r, ElemType::int32);
      } else if (kind == 3 && !s.empty()) {  // a tensor of rank 0 has no axis to reduce
        Dims axes, reduced;
        const bool keep = chance(0.5);
        for (std::size_t i = 0; i < s.size(); ++i) {
          if (chance(0.5)) axes.push_back(static_cast<std::int64_t>(i));
        }
        if (axes.empty()) axes.push_back(static_cast<std::int64_t>(s.size()) - 1);
        for (std::size_t i = 0; i < s.size(); ++i) {
          if (std::find(axes.begin(), axes.end(), static_cast<std::int64_t>(i)) == axes.end()) reduced.push_back(s[i]);
          else if (keep) reduced.push_back(1);
        }
        out = node1("ReduceMean", {x}, {{"axes", Attribute::integers(axes)}, {"keepdims", Attribute::integer(keep ? 1 : 0)}},
                    reduced, a, ElemType::int32);
      } else if (kind == 4 && s.size() >= 2) {
        Dims perm(s.size());
        std::iota(perm.begin(), perm.end(), 0);
        for (std::size_t i = perm.size(); i-- > 1;) std::swap(perm[i], perm[static_cast<std::size_t>(integer(0, static_cast<std::int64_t>(i)))]);
        out = node1("Transpose", {x}, {{"perm", Attribute::integers(perm)}}, permuted(s, perm), a, ElemType::int32);
      } else {
        // With a tensor of the same shape (or itself).
        std::string y = x;
        for (const auto& p : pool) {
          if (p != x && shape(p) == s && chance(0.5)) y = p;
        }
        const std::string op = one_of(std::vector<std::string>{"Add", "Sub", "Mul"});
        const Interval b{tensor(y).lo, tensor(y).hi};
        const Interval r = op == "Add" ? Interval{a.lo + b.lo, a.hi + b.hi}
                           : op == "Sub" ? Interval{a.lo - b.hi, a.hi - b.lo} : product(a, b);
        out = node1(op, {x, y}, {}, s, r, ElemType::int32);
      }
      // Whole numbers well inside int32.
      if (std::max(std::fabs(tensor(out).lo), std::fabs(tensor(out).hi)) > 1e6) {
        net_.nodes.pop_back();
        continue;
      }
      pool.push_back(out);
    }
    if (const LaterStream later(*this); chance(0.9)) int32_pad(pool.back());
    for (const Node& n : net_.nodes) {
      if (net_.readers(n.outputs[0]).empty()) net_.outputs.push_back(n.outputs[0]);
    }
    if (net_.outputs.empty()) {
      net_.outputs.push_back(node1("Add", {pool.front(), constant({}, {0}, ElemType::int32)}, {}, shape(pool.front()),
                                   {tensor(pool.front()).lo, tensor(pool.front()).hi}, ElemType::int32));
    }
    draw_options();
    net_.summary = fmt::format("{} nodes, integer", net_.nodes.size());
    return pruned(std::move(net_));
  }

  // ---- outputs and options ----

  const Node* producer(const std::string& name) const {
    for (const Node& n : net_.nodes) {
      if (std::find(n.outputs.begin(), n.outputs.end(), name) != n.outputs.end()) return &n;
    }
    return nullptr;
  }

  void choose_outputs() {
    std::vector<std::string> sinks, inner;
    for (const Node& n : net_.nodes) {
      for (const auto& o : n.outputs) {
        if (net_.readers(o).empty()) {
          sinks.push_back(o);
        } else if (tensor(o).type == ElemType::float32 && tensor(o).shape.size() <= 4) {
          inner.push_back(o);
        }
      }
    }
    net_.outputs = sinks;
    // A float result that a QuantizeLinear also reads (what the quantisation folds must
    // leave alone), most often where there is one.
    std::vector<std::string> quantised_results;
    for (const auto& o : inner) {
      const auto readers = net_.readers(o);
      const Node* maker = producer(o);
      if (maker && maker->op != "DequantizeLinear" &&
          std::any_of(readers.begin(), readers.end(), [](const Node* r) { return r->op == "QuantizeLinear"; })) {
        quantised_results.push_back(o);
      }
    }
    // Above all the results of the operators that the folds move onto a grid themselves.
    std::vector<std::string> folded;
    for (const auto& o : quantised_results) {
      const std::string& op = producer(o)->op;
      if (op == "Exp" || op == "ReduceMean" || op == "MaxPool" || op == "AveragePool" || op == "GlobalAveragePool" ||
          op == "GlobalMaxPool") {
        folded.push_back(o);
      }
    }
    if (!folded.empty() && chance(0.7)) {
      net_.outputs.push_back(one_of(folded));
    } else if (!quantised_results.empty() && chance(0.5)) {
      net_.outputs.push_back(one_of(quantised_results));
    } else if (!inner.empty() && chance(0.5)) {
      net_.outputs.push_back(one_of(inner));
    }
    if (!quantised_.empty() && chance(0.2)) net_.outputs.push_back(one_of(quantised_));
    // What the QDQ folds into a conv, add or sub must leave alone: its float result that a
    // QuantizeLinear reads as a model output, and such a QuantizeLinear as a model output.
    std::vector<std::string> folded_operator, quantised_operator;
    const auto folds = [&](const std::string& t) {
      const Node* maker = producer(t);
      return maker && (maker->op == "Conv" || maker->op == "ConvTranspose" || maker->op == "Add" || maker->op == "Sub");
    };
    for (const auto& o : quantised_results) {
      if (folds(o)) folded_operator.push_back(o);
    }
    for (const auto& q : quantised_) {
      if (folds(producer(q)->inputs[0])) quantised_operator.push_back(q);
    }
    if (!folded_operator.empty() && chance(0.3)) net_.outputs.push_back(one_of(folded_operator));
    if (!quantised_operator.empty() && chance(0.3)) net_.outputs.push_back(one_of(quantised_operator));
    // A mean over H and W down to [N, C] that other nodes read too.
    std::vector<std::string> read_means;
    for (const auto& o : inner) {
      if (producer(o)->op == "ReduceMean" && tensor(o).shape.size() == 2) read_means.push_back(o);
    }
    if (!read_means.empty() && chance(0.5)) net_.outputs.push_back(one_of(read_means));
    // Now and then a dequantised weight that a conv or product reads (a constant to the passes).
    std::vector<std::string> weights;
    for (const auto& o : inner) {
      const Node* maker = producer(o);
      if (maker->op != "DequantizeLinear" || !tensor(maker->inputs[0]).constant) continue;
      const auto readers = net_.readers(o);
      if (std::any_of(readers.begin(), readers.end(), [](const Node* r) {
            return r->op == "Conv" || r->op == "ConvTranspose" || r->op == "Gemm" || r->op == "MatMul";
          })) {
        weights.push_back(o);
      }
    }
    if (!weights.empty() && chance(0.15)) net_.outputs.push_back(one_of(weights));
    net_.outputs.insert(net_.outputs.end(), wanted_outputs_.begin(), wanted_outputs_.end());
    std::sort(net_.outputs.begin(), net_.outputs.end());
    net_.outputs.erase(std::unique(net_.outputs.begin(), net_.outputs.end()), net_.outputs.end());
    if (net_.outputs.empty()) {
      // Nothing computed: the input itself through an Identity.
      net_.outputs.push_back(node1("Identity", {pool_.front()}, {}, shape(pool_.front()),
                                   {tensor(pool_.front()).lo, tensor(pool_.front()).hi}));
    }
    // Outputs in an order of their own, not the order of the names.
    for (std::size_t i = net_.outputs.size(); i-- > 1;) {
      std::swap(net_.outputs[i], net_.outputs[static_cast<std::size_t>(integer(0, static_cast<std::int64_t>(i)))]);
    }
  }

  void draw_options() {
    // Panels more often where a conv filter can be laid out in them.
    const bool panels = std::any_of(net_.nodes.begin(), net_.nodes.end(), [&](const Node& n) {
      return n.op == "Conv" && shape(n.outputs[0])[1] % 4 == 0;
    });
    const auto panel_shuffle = [&] {
      net_.options.insert(net_.options.end(),
                          {"--panel-shuffle", one_of(std::vector<std::string>{"armv7", "armv8", "avx2"})});
    };
    if (computed_filter_conv_ && chance(0.5)) {
      // conv_mul4 on, every pass run.
      net_.options.insert(net_.options.end(), {"--skip-optimizations", ""});
      if (panels && chance(0.4)) panel_shuffle();
      return;
    }
    if (chance(0.45)) {
      if (panels && chance(shared_panel_filter_ ? 0.85 : 0.5)) panel_shuffle();
      return;
    }
    if (chance(0.7)) {
      if (chance(0.3)) {
        net_.options.insert(net_.options.end(), {"--skip-optimizations", ""});
      } else {
        const std::vector<std::string> keys = testsupport::skippable_pass_keys();
        std::vector<std::string> skipped;
        const auto count = integer(1, 3);
        for (std::int64_t i = 0; i < count; ++i) skipped.push_back(one_of(keys));
        if (chance(0.5)) skipped.push_back("conv_mul4");
        std::sort(skipped.begin(), skipped.end());
        skipped.erase(std::unique(skipped.begin(), skipped.end()), skipped.end());
        net_.options.insert(net_.options.end(), {"--skip-optimizations", fmt::format("{}", fmt::join(skipped, ","))});
      }
    }
    if (chance(shared_panel_filter_ ? 0.85 : panels ? 0.6 : 0.4)) panel_shuffle();
  }
};

}  // namespace

namespace {

// The float model inputs of one to four dimensions that nodes read, their shapes recorded as drawn
// (none left open), which a drawn copy multiplies by its state.
std::vector<std::string> copyable_inputs(const Network& net) {
  std::vector<std::string> inputs;
  for (const auto& i : net.inputs) {
    const Tensor& t = net.tensor(i);
    if (t.type == ElemType::float32 && !t.shape.empty() && t.shape.size() <= 4 && !net.readers(i).empty() &&
        !net.recorded_shapes.count(i)) {
      inputs.push_back(i);
    }
  }
  return inputs;
}

// A tensor of a draw made after the options: a constant where `values` holds its values.
void add_drawn_tensor(Network& net, const std::string& name, Dims shape, std::vector<double> values, double lo,
                      double hi) {
  Tensor t;
  t.name = name;
  t.shape = std::move(shape);
  t.constant = !values.empty();
  t.values = std::move(values);
  t.lo = lo;
  t.hi = hi;
  net.tensors[name] = t;
}

// Whether the options leave the network as drawn: they neither cut it, name or type its inputs or
// outputs, give a default shape nor copy layers (a draw made after them adds to what they speak of).
bool options_leave_it_as_drawn(const Network& net) {
  for (const char* flag : {"--subgraph-outputs", "--subgraph-inputs", "--output-names", "--input-names",
                           "--output-type", "--input-type", "--default-shape", "--copy-layers"}) {
    if (option_value(net.options, flag)) return false;
  }
  return true;
}

// Now and then, drawn after the options on a stream of its own (a network that draws it keeps
// every other draw): a constant c read by arithmetic of constants (z = b + c, b a constant), a
// float model input x times z, and a tensor s = Sigmoid(x) of c's shape, delivered as o = x * z + s,
// converted with `--copy-layers s:c`. The file then holds c as its state: zeros at first, s once a
// run has copied into it; the reference runs the network kCopyRuns times (reference_network). Not
// where the options cut the network, name its inputs or outputs, change their types or give a
// default shape: those speak of the network as drawn, without the new output.
void copy_into_a_constant(Network& net) {
  testsupport::SeededValues rng(net.seed * 0xC2B2AE3D27D4EB4Full + 0xC0B7ull);
  if (rng.uniform(0, 1) >= 0.12f) return;
  for (const char* flag : {"--subgraph-outputs", "--subgraph-inputs", "--output-names", "--input-names",
                           "--output-type", "--input-type", "--default-shape"}) {
    if (option_value(net.options, flag)) return;
  }
  const std::vector<std::string> inputs = copyable_inputs(net);
  if (inputs.empty()) return;
  const Tensor& x = net.tensor(inputs[static_cast<std::size_t>(rng.integer(0, static_cast<std::int64_t>(inputs.size()) - 1))]);
  const std::int64_t n = std::accumulate(x.shape.begin(), x.shape.end(), std::int64_t{1}, std::multiplies<>());
  const auto add = [&](const std::string& name, std::vector<double> values, double lo, double hi) {
    Tensor t;
    t.name = name;
    t.shape = x.shape;
    t.constant = !values.empty();
    t.values = std::move(values);
    t.lo = lo;
    t.hi = hi;
    net.tensors[name] = t;
  };
  const auto values = [&] {
    std::vector<double> v;
    for (std::int64_t i = 0; i < n; ++i) v.push_back(rng.uniform(-1, 1));
    return v;
  };
  const double m = std::max(std::fabs(x.lo), std::fabs(x.hi));
  add("copy_c", values(), -1, 1);
  add("copy_b", values(), -1, 1);
  add("copy_z", {}, -2, 2);
  add("copy_s", {}, 0, 1);
  add("copy_m", {}, -2 * m, 2 * m);
  add("copy_o", {}, -2 * m, 2 * m + 1);
  net.nodes.push_back({"Add", "copy_sum", {"copy_b", "copy_c"}, {"copy_z"}, {}});
  net.nodes.push_back({"Sigmoid", "copy_source", {x.name}, {"copy_s"}, {}});
  net.nodes.push_back({"Mul", "copy_product", {x.name, "copy_z"}, {"copy_m"}, {}});
  net.nodes.push_back({"Add", "copy_result", {"copy_m", "copy_s"}, {"copy_o"}, {}});
  net.outputs.push_back("copy_o");
  net.options.insert(net.options.end(), {"--copy-layers", "copy_s:copy_c"});
  net.must_convert["--copy-layers copy_s:copy_c"] = "a copy drawn to convert";
  net.draws.emplace_back("`--copy-layers` into a constant read by arithmetic of constants", "copy_o");
  net.summary += ", a copy into a constant";
}

// What the streams drawn after the options share: their random values and the tensors they add.
struct LateStream {
  Network& net;
  testsupport::SeededValues rng;

  bool options_leave_the_network() const { return options_leave_it_as_drawn(net); }
  std::int64_t draw(std::int64_t lo, std::int64_t hi) { return rng.integer(lo, hi); }
  bool chance(float p) { return rng.uniform(0, 1) < p; }
  std::vector<double> values(std::int64_t n, double m) {
    std::vector<double> v;
    for (std::int64_t i = 0; i < n; ++i) v.push_back(static_cast<float>(rng.uniform(static_cast<float>(-m), static_cast<float>(m))));
    return v;
  }
  void add(const std::string& name, Dims shape, std::vector<double> v, double lo, double hi,
           ElemType type = ElemType::float32) {
    add_drawn_tensor(net, name, std::move(shape), std::move(v), lo, hi);
    net.tensors[name].type = type;
  }
  static std::int64_t count(const Dims& d) {
    return std::accumulate(d.begin(), d.end(), std::int64_t{1}, std::multiplies<>());
  }
};

// Now and then, drawn after those on a stream of their own where no copy is drawn yet and the
// options neither cut the network nor name or type its inputs or outputs, nor give a default
// shape, one of two states the file carries (--copy-layers, kCopyRuns runs compared):
// - a state delivered as a model output too: a float model input x times a constant c of its
//   shape, plus s = Sigmoid(x), o = x * c + s, `--copy-layers s:c`, and c itself a model output
//   that `--output-names` names `copy_state` (each output else by its own name): each run delivers
//   the state its layers read;
// - a state held in NHWC: a model input x [1, C, H, W] of its own, s = Conv(x, w1) the source, h
//   the state [1, C, H, W] that a Conv reads (o = Conv(h, w2) + s) and a Flatten, a Reshape or a
//   Transpose (to NHWC, which the state's NHWC form makes a no-op, or of the last two axes) too,
//   whose result is a model output (now and then through a Relu).
void copy_drawn_further(Network& net) {
  LateStream late{net, testsupport::SeededValues(net.seed * 0x94D049BB133111EBull + 0x57A7Eull)};
  testsupport::SeededValues& rng = late.rng;
  const bool nhwc = rng.uniform(0, 1) < 0.5f;
  if (rng.uniform(0, 1) >= 0.12f || !late.options_leave_the_network()) return;
  const auto draw = [&](std::int64_t lo, std::int64_t hi) { return late.draw(lo, hi); };
  const auto values = [&](std::int64_t n, double m) { return late.values(n, m); };
  const auto add = [&](const std::string& name, Dims shape, std::vector<double> v, double lo, double hi) {
    late.add(name, std::move(shape), std::move(v), lo, hi);
  };
  const auto count = LateStream::count;
  if (!nhwc) {
    // (Each output named by its own name: only where none is listed twice or is a model input.)
    std::set<std::string> outs;
    for (const auto& o : net.outputs) {
      if (!outs.insert(o).second || std::find(net.inputs.begin(), net.inputs.end(), o) != net.inputs.end()) return;
    }
    const std::vector<std::string> inputs = copyable_inputs(net);
    if (inputs.empty()) return;
    const Tensor x = net.tensor(inputs[static_cast<std::size_t>(draw(0, static_cast<std::int64_t>(inputs.size()) - 1))]);
    const double m = std::max(std::fabs(x.lo), std::fabs(x.hi));
    add("state_c", x.shape, values(count(x.shape), 1), -1, 1);
    add("state_s", x.shape, {}, 0, 1);
    add("state_m", x.shape, {}, -m, m);
    add("state_o", x.shape, {}, -m, m + 1);
    net.nodes.push_back({"Sigmoid", "state_source", {x.name}, {"state_s"}, {}});
    net.nodes.push_back({"Mul", "state_product", {x.name, "state_c"}, {"state_m"}, {}});
    net.nodes.push_back({"Add", "state_result", {"state_m", "state_s"}, {"state_o"}, {}});
    net.outputs.push_back("state_o");
    std::vector<std::string> names = net.outputs;
    net.outputs.push_back("state_c");
    names.push_back("copy_state");
    net.options.insert(net.options.end(), {"--copy-layers", "state_s:state_c", "--output-names",
                                           fmt::format("{}", fmt::join(names, ","))});
    net.must_convert["--copy-layers state_s:state_c"] = "a copy drawn to convert";
    net.draws.emplace_back("`--copy-layers` whose state is a model output too under `--output-names`", "state_c");
    net.summary += ", a copy into a state delivered as an output";
    return;
  }
  const std::int64_t c = draw(1, 4), h = draw(1, 5), w = draw(1, 5);
  const Dims image{1, c, h, w};
  const auto conv = [&](const std::string& name, const std::string& in, const std::string& filter, const std::string& out) {
    const std::int64_t kernel = rng.uniform(0, 1) < 0.5f ? 1 : 3;
    const std::int64_t pad = kernel / 2;
    add(filter, {c, c, kernel, kernel}, values(c * c * kernel * kernel, 0.5), -0.5, 0.5);
    net.nodes.push_back({"Conv", name, {in, filter}, {out},
                         {{"kernel_shape", Attribute::integers({kernel, kernel})},
                          {"pads", Attribute::integers({pad, pad, pad, pad})}}});
  };
  const double s_top = 0.5 * static_cast<double>(c * 9);
  add("state_x", image, {}, -1, 1);
  net.inputs.push_back("state_x");
  add("state_h", image, values(count(image), 1), -1, 1);
  add("state_s", image, {}, -s_top, s_top);
  add("state_y", image, {}, -s_top, s_top);
  add("state_o", image, {}, -2 * s_top, 2 * s_top);
  conv("state_source", "state_x", "state_w1", "state_s");
  conv("state_conv", "state_h", "state_w2", "state_y");
  net.nodes.push_back({"Add", "state_result", {"state_y", "state_s"}, {"state_o"}, {}});
  net.outputs.push_back("state_o");
  const float move = rng.uniform(0, 1);
  if (move < 0.34f) {
    add("state_v", {1, c * h * w}, {}, -1, 1);
    net.nodes.push_back({"Flatten", "state_move", {"state_h"}, {"state_v"}, {{"axis", Attribute::integer(1)}}});
  } else if (move >= 0.67f) {
    const bool to_nhwc = rng.uniform(0, 1) < 0.5f;
    add("state_v", to_nhwc ? Dims{1, h, w, c} : Dims{1, c, w, h}, {}, -1, 1);
    net.nodes.push_back({"Transpose", "state_move", {"state_h"}, {"state_v"},
                         {{"perm", Attribute::integers(to_nhwc ? std::vector<std::int64_t>{0, 2, 3, 1}
                                                               : std::vector<std::int64_t>{0, 1, 3, 2})}}});
  } else {
    const Dims to{1, c, h * w};
    add("state_shape", {3}, {to.begin(), to.end()}, 1, static_cast<double>(c * h * w));
    net.tensors["state_shape"].type = ElemType::int64;
    add("state_v", to, {}, -1, 1);
    net.nodes.push_back({"Reshape", "state_move", {"state_h", "state_shape"}, {"state_v"}, {}});
  }
  if (rng.uniform(0, 1) < 0.4f) {
    add("state_r", net.tensor("state_v").shape, {}, 0, 1);
    net.nodes.push_back({"Relu", "state_relu", {"state_v"}, {"state_r"}, {}});
    net.outputs.push_back("state_r");
  } else {
    net.outputs.push_back("state_v");
  }
  net.options.insert(net.options.end(), {"--copy-layers", "state_s:state_h"});
  net.must_convert["--copy-layers state_s:state_h"] = "a copy drawn to convert";
  net.draws.emplace_back("a state held in NHWC that a Conv reads and a Flatten, a Reshape or a Transpose", "state_h");
  net.summary += ", a copy into a state held in NHWC";
}

// Now and then, drawn after those on a stream of its own where the options neither cut the
// network, name or type its inputs or outputs, give a default shape nor copy layers: a GRU of one
// direction over a model input x [T, 1, I] of its own (T, I and the hidden size H each 1 to 4),
// its weights W [1, 3H, I], R [1, 3H, H] and B [1, 6H] constants of small values, its initial
// state h0 [1, 1, H] a constant of values other than zeros, the reset gate applied after the
// recurrent product (linear_before_reset 1, as the ZIdud IR's CudnnRNN computes it). Its states Y
// [T, 1, 1, H] squeezed to [T, 1, H], its last state Y_h [1, 1, H], or both, are model outputs,
// each now and then through a Relu. The ZIdud form writes it as a CudnnRNN whose initial state is
// a Const (the file's variable, which each run starts from: the check runs such a file twice).
void gru_with_a_constant_state(Network& net) {
  testsupport::SeededValues rng(net.seed * 0xBF58476D1CE4E5B9ull + 0x6A7Full);
  if (rng.uniform(0, 1) >= 0.14f) return;
  if (!options_leave_it_as_drawn(net)) return;
  const std::int64_t steps = rng.integer(1, 4), features = rng.integer(1, 4), hidden = rng.integer(1, 4);
  const auto values = [&](std::int64_t n, float m) {
    std::vector<double> v;
    for (std::int64_t i = 0; i < n; ++i) v.push_back(rng.uniform(-m, m));
    return v;
  };
  const auto add = [&](const std::string& name, Dims shape, std::vector<double> v, double lo, double hi) {
    add_drawn_tensor(net, name, std::move(shape), std::move(v), lo, hi);
  };
  add("gru_x", {steps, 1, features}, {}, -1, 1);
  net.inputs.push_back("gru_x");
  add("gru_w", {1, 3 * hidden, features}, values(3 * hidden * features, 0.8f), -0.8, 0.8);
  add("gru_r", {1, 3 * hidden, hidden}, values(3 * hidden * hidden, 0.8f), -0.8, 0.8);
  add("gru_b", {1, 6 * hidden}, values(6 * hidden, 0.5f), -0.5, 0.5);
  // (Values away from 0: a state of zeros would not tell the Const's values from the default.)
  std::vector<double> h0;
  for (std::int64_t i = 0; i < hidden; ++i) h0.push_back((rng.uniform(0, 1) < 0.5f ? -1 : 1) * rng.uniform(0.2f, 1));
  add("gru_h0", {1, 1, hidden}, h0, -1, 1);
  // Every state lies in [-1, 1]: a mix of the one before and a tanh.
  add("gru_y", {steps, 1, 1, hidden}, {}, -1, 1);
  add("gru_h", {1, 1, hidden}, {}, -1, 1);
  Node gru{"GRU", "gru_layer", {"gru_x", "gru_w", "gru_r", "gru_b", "", "gru_h0"}, {"gru_y", "gru_h"},
           {{"hidden_size", Attribute::integer(hidden)}, {"linear_before_reset", Attribute::integer(1)}}};
  if (rng.uniform(0, 1) < 0.3f) gru.attributes["direction"] = Attribute::string("forward");
  net.nodes.push_back(std::move(gru));
  const std::int64_t delivered = rng.integer(0, 2);  // 0: the states, 1: the last state, 2: both
  const auto deliver = [&](const std::string& t) {
    if (rng.uniform(0, 1) >= 0.3f) return net.outputs.push_back(t);
    const std::string r = t + "_relu";
    add(r, net.tensor(t).shape, {}, 0, 1);
    net.nodes.push_back({"Relu", r, {t}, {r}, {}});
    net.outputs.push_back(r);
  };
  if (delivered != 1) {
    add("gru_states", {steps, 1, hidden}, {}, -1, 1);
    net.nodes.push_back({"Squeeze", "gru_squeeze", {"gru_y"}, {"gru_states"}, {{"axes", Attribute::integers({1})}}});
    deliver("gru_states");
  }
  if (delivered != 0) deliver("gru_h");
  // (A refusal naming the layer, its operands or its results fails.)
  for (const auto& [name, t] : net.tensors) {
    if (name.rfind("gru_", 0) == 0) net.must_convert[name] = "a GRU whose initial state is a constant";
  }
  net.must_convert["gru_layer"] = "a GRU whose initial state is a constant";
  net.draws.emplace_back("a GRU whose initial state is a constant", "gru_h0");
  net.summary += ", a GRU of a constant initial state";
}

// Now and then, drawn last on a stream of its own where the options leave the network as drawn,
// one more copy on inputs of its own (--copy-layers, kCopyRuns runs compared), of a form a reader's
// folds, the layout of a filter or the types of a pair decide:
// - a next state that only the copy reads: y = x + s a model output, n = y * 0.5 or Sigmoid(y)
//   read by nothing, `--copy-layers n:s`;
// - a conv's filter: y = Conv(x, w) (now and then depthwise, now and then a second Conv of Relu(x)
//   reading w too), the source a Reshape of Tanh(z) to w's shape, z a model input [O, C·kh·kw];
//   the filter's extents now and then the same in the file's layout [kh, kw, C, O] as in the
//   model's [O, C, kh, kw], most often not;
// - a [1, C] source: y = x * c + b (+ Sigmoid(x)), x [1, C], copying the constant b or Sigmoid(x)
//   into c;
// - a pair of two types, to be refused: y = x + DequantizeLinear(k) copied into the int8 k.
void copy_drawn_last(Network& net) {
  LateStream late{net, testsupport::SeededValues(net.seed * 0xBF58476D1CE4E5B9ull + 0x1A57ull)};
  const std::int64_t form = late.draw(0, 3);
  if (!late.chance(0.25f) || !late.options_leave_the_network()) return;
  const auto input = [&](const std::string& name, Dims shape, double m) {
    late.add(name, std::move(shape), {}, -m, m);
    net.inputs.push_back(name);
  };
  const auto small_shape = [&] {
    Dims d;
    for (std::int64_t k = 0, rank = late.draw(1, 4); k < rank; ++k) d.push_back(late.draw(1, 4));
    return d;
  };
  if (form == 0) {
    const Dims s = small_shape();
    input("last_x", s, 1);
    late.add("last_s", s, late.values(LateStream::count(s), 1), -1, 1);
    late.add("last_y", s, {}, -4, 4);
    late.add("last_n", s, {}, -2, 2);
    net.nodes.push_back({"Add", "last_sum", {"last_x", "last_s"}, {"last_y"}, {}});
    if (late.chance(0.5f)) {
      late.add("last_half", {}, {0.5}, 0.5, 0.5);
      net.nodes.push_back({"Mul", "last_next", {"last_y", "last_half"}, {"last_n"}, {}});
    } else {
      net.nodes.push_back({"Sigmoid", "last_next", {"last_y"}, {"last_n"}, {}});
    }
    net.outputs.push_back("last_y");
    net.options.insert(net.options.end(), {"--copy-layers", "last_n:last_s"});
    net.must_convert["--copy-layers " + std::string("last_n:last_s")] = "a copy drawn to convert";
    net.draws.emplace_back("`--copy-layers` of a next state that only the copy reads", "last_s");
    net.summary += ", a copy of a next state nothing else reads";
  } else if (form == 1) {
    const bool equal_extents = late.chance(0.3f), depthwise = !equal_extents && late.chance(0.3f);
    const std::int64_t c = equal_extents ? (late.chance(0.8f) ? 3 : 1) : late.draw(1, 3);
    const std::int64_t o = equal_extents || depthwise ? c : late.draw(1, 3);
    const std::int64_t k = equal_extents ? c : (late.chance(0.5f) ? 1 : 3);
    const std::int64_t in = depthwise ? 1 : c, h = late.draw(1, 5), w = late.draw(1, 5);
    const Dims filter{o, in, k, k};
    input("last_x", {1, c, h, w}, 1);
    input("last_z", {o, in * k * k}, 2);
    late.add("last_w", filter, late.values(LateStream::count(filter), 0.5), -0.5, 0.5);
    late.add("last_t", {o, in * k * k}, {}, -1, 1);
    late.add("last_shape", {4}, {filter.begin(), filter.end()}, 1, 3, ElemType::int64);
    late.add("last_src", filter, {}, -1, 1);
    net.nodes.push_back({"Tanh", "last_tanh", {"last_z"}, {"last_t"}, {}});
    net.nodes.push_back({"Reshape", "last_source", {"last_t", "last_shape"}, {"last_src"}, {}});
    const double top = static_cast<double>(in * k * k);
    std::map<std::string, Attribute> attributes{{"kernel_shape", Attribute::integers({k, k})},
                                                {"pads", Attribute::integers({k / 2, k / 2, k / 2, k / 2})}};
    if (depthwise) attributes["group"] = Attribute::integer(c);
    late.add("last_y", {1, o, h, w}, {}, -top, top);
    net.nodes.push_back({"Conv", "last_conv", {"last_x", "last_w"}, {"last_y"}, attributes});
    net.outputs.push_back("last_y");
    if (late.chance(0.35f)) {
      late.add("last_r", {1, c, h, w}, {}, 0, 1);
      late.add("last_y2", {1, o, h, w}, {}, -top, top);
      net.nodes.push_back({"Relu", "last_relu", {"last_x"}, {"last_r"}, {}});
      net.nodes.push_back({"Conv", "last_conv2", {"last_r", "last_w"}, {"last_y2"}, attributes});
      net.outputs.push_back("last_y2");
    }
    net.options.insert(net.options.end(), {"--copy-layers", "last_src:last_w"});
    net.must_convert["--copy-layers " + std::string("last_src:last_w")] = "a copy drawn to convert";
    net.draws.emplace_back("`--copy-layers` into a conv's filter", "last_w");
    net.summary += ", a copy into a conv's filter";
  } else if (form == 2) {
    const std::int64_t c = late.draw(1, 6);
    input("last_x", {1, c}, 1);
    late.add("last_c", {1, c}, late.values(c, 1), -1, 1);
    late.add("last_b", {1, c}, late.values(c, 1), -1, 1);
    late.add("last_m", {1, c}, {}, -1, 1);
    late.add("last_y", {1, c}, {}, -2, 2);
    net.nodes.push_back({"Mul", "last_product", {"last_x", "last_c"}, {"last_m"}, {}});
    net.nodes.push_back({"Add", "last_sum", {"last_m", "last_b"}, {"last_y"}, {}});
    std::string source = "last_b";
    if (late.chance(0.5f)) {
      source = "last_s";
      late.add("last_s", {1, c}, {}, 0, 1);
      late.add("last_o", {1, c}, {}, -2, 3);
      net.nodes.push_back({"Sigmoid", "last_source", {"last_x"}, {"last_s"}, {}});
      net.nodes.push_back({"Add", "last_result", {"last_y", "last_s"}, {"last_o"}, {}});
      net.outputs.push_back("last_o");
    } else {
      net.outputs.push_back("last_y");
    }
    net.options.insert(net.options.end(), {"--copy-layers", source + ":last_c"});
    net.must_convert["--copy-layers " + source + ":last_c"] = "a copy drawn to convert";
    net.draws.emplace_back("`--copy-layers` of a [1, C] source", "last_c");
    net.summary += ", a copy of a [1, C] source";
  } else {
    // (Only where nothing else is drawn to be refused: the refusal must be the pair's.)
    if (!net.must_refuse.empty()) return;
    const Dims s = small_shape();
    const std::int64_t n = LateStream::count(s);
    input("last_x", s, 1);
    std::vector<double> stored;
    for (std::int64_t i = 0; i < n; ++i) stored.push_back(static_cast<double>(late.draw(-127, 127)));
    late.add("last_k", s, stored, -127, 127, ElemType::int8);
    late.add("last_scale", {}, {0.01}, 0.01, 0.01);
    late.add("last_zero", {}, {0}, 0, 0, ElemType::int8);
    late.add("last_kd", s, {}, -1.28, 1.27);
    late.add("last_y", s, {}, -2.28, 2.27);
    net.nodes.push_back({"DequantizeLinear", "last_dequant", {"last_k", "last_scale", "last_zero"}, {"last_kd"}, {}});
    net.nodes.push_back({"Add", "last_sum", {"last_x", "last_kd"}, {"last_y"}, {}});
    net.outputs.push_back("last_y");
    net.options.insert(net.options.end(), {"--copy-layers", "last_y:last_k"});
    net.must_refuse["last_sum"] = "--copy-layers last_y:last_k, a pair of float32 and int8 values";
    net.refusal_holds["last_sum"] = {"(--copy-layers last_y:last_k) cannot be applied", "last_y holds float32",
                                     "last_k int8"};
    net.draws.emplace_back("`--copy-layers` of a pair of two types", "last_k");
    net.summary += ", a copy of a pair of two types";
  }
}
}  // namespace

Network generate_onnx_network(std::uint64_t seed) {
  Network net = Generator(seed).run();
  draw_request_options(net);
  copy_into_a_constant(net);
  copy_drawn_further(net);
  gru_with_a_constant_state(net);
  copy_drawn_last(net);
  return net;
}

}  // namespace kestrova_qnf::e2e
