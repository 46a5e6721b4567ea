// The order needs that the pipeline's comments state, each held by a model that comes out
// wrong (other layers, or a failed run) when the two rows trade places. Every case runs the
// real pipeline twice: as listed, and with the two rows swapped (the same list, skip keys and
// conditions; only the two passes trade their slots).

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"
#include "kestrova_qnf/passes/test_graph_builder.hpp"

namespace kestrova_qnf {
namespace {

using Names = std::vector<std::string>;

// The base class takes the derived type as its parameter, so input, constant and node give back
// this GraphBuilder; calls can be chained, and the helpers below can return the result of their
// last call.
struct GraphBuilder : optimizer_test::GraphBuilderBase<GraphBuilder> {};

// The cases leave the shape out for one-dimensional constants, such as one entry per channel, and
// give it for filters and matrices.
NdArray f32(std::vector<float> v, std::optional<Shape> shape = {}) {
  return NdArray::from_vector(v, shape);
}

// The driver of the real pipeline, where the rows named `first` and `second` (empty: none)
// run each other's pass.
class SwappingDriver : public GraphPasses {
 public:
  // The graph is moved out of the builder into the driver, and the passes rewrite it there, so two
  // runs need two builds. An empty `first` means that no rows trade places, which is how the
  // listed run is made from the same class.
  SwappingDriver(GraphBuilder b, Names inputs, Names outputs, std::string first,
                 std::string second, PipelineOptions options = {})
      : GraphPasses(FromReaderResult{},
                    ReaderResult{std::move(b.graph), std::move(inputs), std::move(outputs), {}, {}},
                    std::move(options)),
        first_(std::move(first)),
        second_(std::move(second)) {
    if (first_.empty()) return;
    const auto& rows = pipeline();
    const auto has_row = [&](const std::string& name) {
      return std::any_of(rows.begin(), rows.end(), [&](const auto& s) { return s.name == name; });
    };
    // A row name that is misspelled here or renamed in the pipeline would never match in run_step,
    // or would match a row with no partner to run. This check turns that into a test failure that
    // shows both names, instead of a swapped run that quietly proves nothing about the order.
    EXPECT_TRUE(has_row(first_) && has_row(second_)) << first_ << " / " << second_;
  }

 protected:
  // optimize_network() tests the skip key and the condition of the listed row before it calls
  // this, so a swapped pass runs under the rules of the slot it lands in, not its own. A case that
  // swaps a row with a condition must therefore set the option that opens that row, or the pass
  // moved there would not run at all.
  void run_step(const PipelineStep& step) override {
    const std::string name = step.name;
    const std::string* other = name == first_ ? &second_ : name == second_ ? &first_ : nullptr;
    // The qualified call goes straight to the base version without virtual dispatch. Called
    // through the override, the partner row would be swapped back again and the two would call
    // each other without end.
    if (!other || first_.empty()) return GraphPasses::run_step(step);
    // The whole partner row is handed on, not just its function pointer, so the allocation site
    // that the base sets up carries the name of the pass that really runs.
    for (const auto& row : pipeline()) {
      if (row.name == *other) return GraphPasses::run_step(row);
    }
  }

 private:
  std::string first_;
  std::string second_;
};

// One model through the pipeline as listed and with two rows swapped.
struct Runs {
  // Already optimized when run_both returns.
  std::unique_ptr<SwappingDriver> listed;
  // Built but not yet run: the test calls optimize() on it, so that it can check the listed result
  // first and can expect the swapped run to throw.
  std::unique_ptr<SwappingDriver> swapped;
};

// `build` must be callable twice and give an equal, fresh graph each time; the options are copied
// into both drivers. The two runs then share no state and differ in the order of the two rows
// alone.
template <class Build>
Runs run_both(Build build, const Names& inputs, const Names& outputs, const std::string& first,
              const std::string& second, const PipelineOptions& options = {}) {
  Runs r{std::make_unique<SwappingDriver>(build(), inputs, outputs, "", "", options),
         std::make_unique<SwappingDriver>(build(), inputs, outputs, first, second, options)};
  r.listed->optimize();
  return r;
}

// The layers left (constants aside), in node order: each layer's op, then ":" and its
// activation when it carries one other than linear, then "+bias" when it names a bias.
Names layers(const GraphPasses& d) {
  // A conv with a folded relu and a bias gives "conv:relu+bias". Layer names, operands and
  // constant values are not part of the text, so a test that depends on values has to read
  // tensor_dict itself. The sequence is that of nodes(), which need not follow the data: a layer
  // added by a pass can stand behind its own consumer, and the expected lists must be written that
  // way.
  Names out;
  for (const auto& name : d.kx_nx_graph.nodes()) {
    const Record& n = d.kx_nx_graph.node(name);
    if (op_is(n, "constant")) continue;
    std::string layer = n.at("op").as_text();
    if (const Value* act = n.get("activation"); act && act->is_text() && act->as_text() != "linear") {
      layer += ":" + act->as_text();
    }
    // Only a bias given as text, the name of a constant, counts; a missing key or a value of
    // another kind leaves the layer without "+bias".
    if (const Value* bias = n.get("bias"); bias && bias->is_text()) layer += "+bias";
    out.push_back(layer);
  }
  return out;
}

// ---- small models ----

const Record kConvKeys{{"stride", IntList{1, 1}},     {"dilation", IntList{1, 1}},
                       {"head", IntList{0, 0, 0, 0}}, {"tail", IntList{0, 0, 0, 0}},
                       {"activation", "linear"},      {"datatype", dtypes::float32},
                       {"groups", 1}};

// count_up(2) is 1, 2 and count_up(2, -1) is -1, 0; n = 0 gives an empty vector.
std::vector<float> count_up(std::int64_t n, float from = 1) {
  std::vector<float> v;
  for (std::int64_t i = 0; i < n; ++i) v.push_back(from + static_cast<float>(i));
  return v;
}

// in [1, 4, 4, 1] -> conv `name` with `channels` outputs (1x1 filter `filter`, by default
// `name`_w, and a bias `bias_name`, by default `name`_b, unless `bias` is false). Constants
// and the input are made when they do not exist yet.
GraphBuilder& conv(GraphBuilder& g, const std::string& name, std::int64_t channels = 2,
                   bool bias = true, const std::string& filter = "",
                   const std::string& bias_name = "") {
  // All convs of one model read the same input node, so a second call adds a branch beside the
  // first conv, not a layer behind it.
  if (!g.graph.has_node("in")) g.input("in", {1, 4, 4, 1});
  const std::string w = filter.empty() ? name + "_w" : filter;
  // Giving two convs the same `filter` name makes them share one constant, which is what the
  // filter-copy case needs. The second call finds the node and keeps the first call's values, so
  // both calls must ask for the same number of channels.
  if (!g.graph.has_node(w)) {
    g.constant(w, f32(count_up(channels), Shape{1, 1, 1, channels}),
               {{"datatype", dtypes::float32}});
  }
  Record rec{{"op", "conv"}, {"input", "in"}, {"filter", w},
             {"output_shape", IntList{1, 4, 4, channels}}};
  rec.update(kConvKeys);
  // Without a bias the record gets no `bias` key at all, which is the state that
  // conv_add_zero_bias has to fill in. With one, two channels get -1 and 0.
  if (bias) {
    const std::string b = bias_name.empty() ? name + "_b" : bias_name;
    if (!g.graph.has_node(b)) {
      g.constant(b, f32(count_up(channels, -1)), {{"datatype", dtypes::float32}});
    }
    rec.set("bias", b);
  }
  return g.node(name, rec);
}

GraphBuilder& unary(GraphBuilder& g, const std::string& name, const std::string& op,
                    const std::string& x, IntList shape = {1, 4, 4, 2}) {
  return g.node(name, Record{{"op", op}, {"x", x}, {"output_shape", shape}});
}
GraphBuilder& binary(GraphBuilder& g, const std::string& name, const std::string& op,
                     const std::string& x, const std::string& y, IntList shape = {1, 4, 4, 2}) {
  return g.node(name, Record{{"op", op}, {"x", x}, {"y", y}, {"output_shape", shape}});
}
// The same list serves as the requested shape and as the result's shape, so it must be spelled out
// in full, with no -1 left to infer.
GraphBuilder& reshape(GraphBuilder& g, const std::string& name, const std::string& input,
                      IntList shape) {
  return g.node(name, Record{{"op", "reshape"}, {"input", input}, {"shape", shape},
                             {"output_shape", shape}});
}
// `r` is taken by value, so the record passed in stays as it was and the result can be used
// directly inside a node call.
Record with(Record r, const Record& extra) {
  r.update(extra);
  return r;
}
// An int8 grid: one scale, one zero point.
Record int8_grid(double scale, std::int64_t zero) {
  // A stored q stands for scale · (q − zero): on int8_grid(0.5, 1) the value 5 means 2.0. The
  // scale and the zero point are plain numbers here, not arrays, and it is up to
  // scale_zero_to_list to change that; the zero-bias test depends on it.
  return {{"datatype", dtypes::int8}, {"quant_scale", scale}, {"zero_point", zero}, {"quant_axis", 0}};
}
// x [1, 2, 2, 1] int8 -> conv (int8, 1x1 filter of 2 channels quantised per channel, no bias);
// the conv is `y` unless `named_c`, then `c`.
GraphBuilder int8_conv(bool named_c = false) {
  // The filter's real values are 3 · 0.25 = 0.75 and -2 · 0.125 = -0.25, with axis 3 as the output
  // channel axis. The bias is left out so that conv_add_zero_bias has to make one and derive its
  // scales. The name `c` leaves `y` free for a layer placed behind the conv.
  GraphBuilder g;
  g.node("x", with(Record{{"op", "external"}, {"output_shape", IntList{1, 2, 2, 1}}},
                   int8_grid(0.5, 1)));
  g.constant("w", NdArray::from_vector(std::vector<std::int8_t>{3, -2}, Shape{1, 1, 1, 2}),
             {{"datatype", dtypes::int8}, {"quant_scale", DoubleList{0.25, 0.125}},
              {"zero_point", IntList{0, 0}}, {"quant_axis", 3}});
  return g.node(named_c ? "c" : "y",
                with(Record{{"op", "conv"}, {"input", "x"}, {"filter", "w"}, {"groups", 1},
                            {"stride", IntList{1, 1, 1, 1}}, {"dilation", IntList{1, 1, 1, 1}},
                            {"head", IntList{0, 0, 0, 0}}, {"tail", IntList{0, 0, 0, 0}},
                            {"activation", "linear"}, {"format", "nhwc"},
                            {"output_shape", IntList{1, 2, 2, 2}}},
                     int8_grid(0.0625, -3)));
}
// in [1, 4, 4, 2] int8 -> dequant -> spatial mean [1, 2] -> reshape [2, 1] -> quant y (int8).
GraphBuilder dequant_mean_quant() {
  // The mean drops its reduced axes, so turning it into a pool leaves a reshape to [1, 2] in front
  // of `r`. That puts two reshapes between the pool and the quant until they are merged, while
  // quantize_pool accepts at most one on each side. Input and output share one grid, and the model
  // serves two cases: one delays the pool, the other delays the merging.
  GraphBuilder g;
  g.node("in", with(Record{{"op", "external"}, {"output_shape", IntList{1, 4, 4, 2}}},
                    int8_grid(0.5, 1)));
  g.node("dq", Record{{"op", "dequant"}, {"x", "in"}, {"datatype", dtypes::float32},
                      {"output_shape", IntList{1, 4, 4, 2}}});
  g.node("m", Record{{"op", "mean_reduce"}, {"input", "dq"}, {"axes", IntList{1, 2}},
                     {"keep_dims", false}, {"output_shape", IntList{1, 2}}});
  reshape(g, "r", "m", {2, 1});
  return g.node("y", with(Record{{"op", "quant"}, {"x", "r"}, {"output_shape", IntList{2, 1}}},
                          int8_grid(0.5, 1)));
}
// A batch normalisation of a 2-channel tensor (factor 2 and shift 3 on channel 0, identity
// on channel 1), with constants `name`_mean, _var, _scale, _offset, _eps.
GraphBuilder& batch_norm(GraphBuilder& g, const std::string& name, const std::string& input,
                         IntList shape = {1, 4, 4, 2}) {
  // Channel 0 has sqrt(variance + epsilon) = sqrt(3 + 1) = 2, so its factor is 4 / 2 = 2 and its
  // shift 5 − 1 · 2 = 3. Channel 1 has sqrt(0 + 1) = 1, factor 1 and shift 0. A change to one of
  // these constants, the epsilon included, changes the factor or the shift that the folds have to
  // carry.
  for (const auto& [key, v] : std::vector<std::pair<std::string, std::vector<float>>>{
           {"mean", {1, 0}}, {"var", {3, 0}}, {"scale", {4, 1}}, {"offset", {5, 0}}}) {
    g.constant(name + "_" + key, f32(v));
  }
  g.constant(name + "_eps", f32({1}));
  return g.node(name, Record{{"op", "batch_normalization"}, {"input", input},
                             {"mean", name + "_mean"}, {"variance", name + "_var"},
                             {"scale", name + "_scale"}, {"offset", name + "_offset"},
                             {"epsilon", name + "_eps"}, {"output_shape", shape}});
}
// a [1, 2] -> matmul fc with B [2, 2] (transposed when `transpose_b`).
GraphBuilder matmul(bool transpose_b = false) {
  // `transpose_b` decides what matmul_add_optimization makes of the layer: a dense layer when
  // false, a linear one when true. The linear_to_dense case needs the second kind, the other
  // matmul cases the first.
  GraphBuilder g;
  g.input("a", {1, 2}).constant("B", f32({1, 2, 3, 4}, Shape{2, 2}));
  return g.node("fc", Record{{"op", "matmul"}, {"A", "a"}, {"B", "B"}, {"transposeA", false},
                             {"transposeB", transpose_b}, {"output_shape", IntList{1, 2}}});
}
// fc -> reshape r1 -> batch normalisation -> reshape y.
GraphBuilder matmul_batch_norm() {
  // The reshapes give the normalisation a four-dimensional input and take the result back to [1,
  // 2]. The whole chain computes what one dense layer with B = [[2, 2], [6, 4]] and bias [3, 0]
  // computes, since channel 0 is doubled and shifted by 3; as listed, that one layer is what
  // remains.
  GraphBuilder g = matmul();
  g.node("r1", Record{{"op", "reshape"}, {"input", "fc"}, {"shape", IntList{1, 1, 1, 2}},
                      {"output_shape", IntList{1, 1, 1, 2}}});
  batch_norm(g, "bn", "r1", {1, 1, 1, 2});
  return g.node("y", Record{{"op", "reshape"}, {"input", "bn"}, {"shape", IntList{1, 2}},
                            {"output_shape", IntList{1, 2}}});
}
// One factor per channel: 2, 3, ...
GraphBuilder& per_channel(GraphBuilder& g, const std::string& name, std::int64_t channels = 2) {
  // Starting at 2 leaves no channel with a factor of 1. The cases use the constant both as a
  // factor and as an added term, and its length has to equal the channel count of the layer it
  // meets.
  return g.constant(name, f32(count_up(channels, 2)));
}

// The cases fill this by position, so the order of the fields matters. The last three have
// defaults; a case that needs other inputs or outputs but no options writes {} in the options slot
// to get past it.
struct OrderCase {
  const char* need;    // what the later row finds only after the earlier one
  const char* before;  // the row that must run first
  const char* after;
  // Called once per run, so it must not keep a graph between calls.
  std::function<GraphBuilder()> build;
  Names listed;   // layers written in the listed order
  Names swapped;  // layers written with the two rows swapped
  PipelineOptions options = {};
  Names inputs = {"in"};
  Names outputs = {"y"};
};

// Each stated order need, on a model whose written layers show it: as listed, the later
// row finds what the earlier one made; swapped, it does not.
TEST(PipelineOrder, EachStatedNeedChangesTheWrittenLayersWhenBroken) {
  // Both lists are taken after the whole pipeline, so they also show the work of the rows that
  // were not swapped. The "+bias" on a dense layer whose add was not taken in, for instance, comes
  // from matmul_add_zero_bias.
  const std::vector<OrderCase> cases = {
      {"the constant folding makes the constant that the bias fold adds",
       "const_unary_binary_optimization", "conv_add_bias_optimization",
       [] {
         // k is [1, 2] + [3, 4] = [4, 6]. Swapped, the bias fold runs while k is still an add of
         // its own. The constant folding does follow later, so k is gone from the swapped list
         // too, and the add left there is `y`.
         GraphBuilder g;
         conv(g, "c");
         g.constant("k1", f32({1, 2})).constant("k2", f32({3, 4}));
         binary(g, "k", "add", "k1", "k2", {2});
         return binary(g, "y", "add", "c", "k");
       },
       {"external", "conv+bias"}, {"external", "conv+bias", "add"}},
      {"the constant folding makes an rsqrt's epsilon a constant",
       "const_unary_binary_optimization", "rsqrt_eps_optimization",
       [] {
         // The epsilon is 0.5 + 0.25 = 0.75, and max(in, 0.75) under the rsqrt is the pattern that
         // is taken into one layer.
         GraphBuilder g;
         g.input("in", {1, 4});
         g.constant("e1", f32({0.5f})).constant("e2", f32({0.25f}));
         binary(g, "e", "add", "e1", "e2", {1});
         binary(g, "m", "max", "in", "e", {1, 4});
         return unary(g, "y", "rsqrt", "m", {1, 4});
       },
       {"external", "rsqrt"}, {"external", "max", "rsqrt"}},
      {"the constant folding makes the exponent a constant",
       "const_unary_binary_optimization", "pow_to_mult_optimization",
       [] {
         // The exponent is 1 + 1 = 2, a square that one multiplication can compute. Swapped, it
         // becomes a constant only after the rewrite has looked for it.
         GraphBuilder g;
         g.input("in", {1, 4});
         g.constant("e1", f32({1})).constant("e2", f32({1}));
         binary(g, "e", "add", "e1", "e2", {1});
         return binary(g, "y", "pow", "in", "e", {1, 4});
       },
       {"external", "mul"}, {"external", "pow"}},
      {"the filter copies give the mul fold a filter of the conv's own",
       "shared_filter_split_optimization", "conv_mul_fold_optimization",
       [] {
         // Multiplying the shared filter [1, 2] by [2, 3] in place would change c2 as well, so the
         // fold has to leave the mul alone until c1 has a copy. c2 is named as an output to keep
         // it in the graph.
         GraphBuilder g;
         conv(g, "c1", 2, true, "w");
         conv(g, "c2", 2, true, "w");
         per_channel(g, "f");
         return binary(g, "y", "mul", "c1", "f");
       },
       {"external", "conv+bias", "conv+bias"}, {"external", "conv+bias", "conv+bias", "mul"},
       {}, {"in"}, {"y", "c2"}},
      {"the bias copies give the bias fold a bias of the conv's own",
       "shared_bias_split_optimization", "conv_add_bias_optimization",
       [] {
         // Adding [2, 3] into the shared bias [-1, 0] would also shift c2, which is an output of
         // its own.
         GraphBuilder g;
         conv(g, "c1", 2, true, "", "b");
         conv(g, "c2", 2, true, "", "b");
         per_channel(g, "k");
         return binary(g, "y", "add", "c1", "k");
       },
       {"external", "conv+bias", "conv+bias"}, {"external", "conv+bias", "conv+bias", "add"},
       {}, {"in"}, {"y", "c2"}},
      {"the zero bias gives the bias fold a bias to add into",
       "conv_add_zero_bias", "conv_add_bias_optimization",
       [] {
         // Swapped, the conv still gets its zero bias, but after the fold has passed, so both the
         // bias and the add remain.
         GraphBuilder g;
         conv(g, "c", 2, false);
         per_channel(g, "k");
         return binary(g, "y", "add", "c", "k");
       },
       {"external", "conv+bias"}, {"external", "conv+bias", "add"}},
      {"a zero-slope prelu is a relu when the activation folding looks for one",
       "prelu_to_relu_optimization", "conv_activation_folding_optimization",
       [] {
         GraphBuilder g;
         conv(g, "c");
         g.constant("slopes", f32({0, 0}));
         return g.node("y", Record{{"op", "prelu"}, {"x", "c"}, {"scales", "slopes"},
                                   {"output_shape", IntList{1, 4, 4, 2}}});
       },
       {"external", "conv:relu+bias"}, {"external", "conv+bias", "relu"}},
      {"a zero-slope prelu is a relu when relu6_optimization looks for one",
       "prelu_to_relu_optimization", "relu6_optimization",
       [] {
         // There is no conv in this model, so no layer can take the activation in, and relu6 stays
         // visible as a layer.
         GraphBuilder g;
         g.input("in", {1, 4, 4, 2}).constant("slopes", f32({0, 0}));
         g.node("p", Record{{"op", "prelu"}, {"x", "in"}, {"scales", "slopes"},
                            {"output_shape", IntList{1, 4, 4, 2}}});
         g.constant("six", f32({6}));
         return binary(g, "y", "min", "p", "six");
       },
       {"external", "relu6"}, {"external", "relu", "min"}},
      {"a relu under min(., 6) is one relu6 when the activation folding looks for it",
       "relu6_optimization", "conv_activation_folding_optimization",
       [] {
         // Swapped, the conv takes the relu in first. No relu node is left under the min, so the
         // relu6 rewrite finds nothing to match.
         GraphBuilder g;
         conv(g, "c");
         unary(g, "r", "relu", "c");
         g.constant("six", f32({6}));
         return binary(g, "y", "min", "r", "six");
       },
       {"external", "conv:relu6+bias"}, {"external", "conv:relu+bias", "min"}},
      {"the matmul normalisation fold leaves the add that matmul_add takes as the bias",
       "matmul_batchnorm_folding_optimization", "matmul_add_optimization", matmul_batch_norm,
       {"external", "dense+bias"}, {"external", "dense+bias", "reshape", "mul", "reshape", "add"},
       {}, {"a"}},
      {"the matmul normalisation fold finds it before batchnorm_removal splits it",
       "matmul_batchnorm_folding_optimization", "batchnorm_removal_optimization",
       matmul_batch_norm, {"external", "dense+bias"},
       {"external", "dense+bias", "reshape", "mul", "reshape", "add"}, {}, {"a"}},
      {"after the mul fold, the add is the conv's only consumer",
       "conv_mul_fold_optimization", "conv_add_bias_optimization",
       [] {
         // Folded, the filter becomes [2, 6] and the bias [-1, 0] · [2, 3] + [1, 1] = [-1, 1].
         // Swapped, the mul still goes into the conv later, but the add was looked at while the
         // mul stood in between.
         GraphBuilder g;
         conv(g, "c");
         per_channel(g, "f").constant("k", f32({1, 1}));
         binary(g, "m", "mul", "c", "f");
         return binary(g, "y", "add", "m", "k");
       },
       {"external", "conv+bias"}, {"external", "conv+bias", "add"}},
      {"after the bias fold, the normalisation is the conv's only consumer",
       "conv_add_bias_optimization", "conv_batchnorm_folding_optimization",
       [] {
         // Swapped, the bias fold still takes the add afterwards; the normalisation has lost its
         // turn by then, and batchnorm_removal_optimization splits it into the mul and the add of
         // the swapped list.
         GraphBuilder g;
         conv(g, "c");
         per_channel(g, "k");
         binary(g, "a", "add", "c", "k");
         return batch_norm(g, "y", "a");
       },
       {"external", "conv+bias"}, {"external", "conv+bias", "mul", "add"}},
      {"after the bias fold, the activation is the conv's only consumer",
       "conv_add_bias_optimization", "conv_activation_folding_optimization",
       [] {
         GraphBuilder g;
         conv(g, "c");
         per_channel(g, "k");
         binary(g, "a", "add", "c", "k");
         return unary(g, "y", "relu", "a");
       },
       {"external", "conv:relu+bias"}, {"external", "conv+bias", "relu"}},
      {"after the normalisation fold, the activation is the conv's only consumer",
       "conv_batchnorm_folding_optimization", "conv_activation_folding_optimization",
       [] {
         GraphBuilder g;
         conv(g, "c");
         batch_norm(g, "bn", "c");
         return unary(g, "y", "relu", "bn");
       },
       {"external", "conv:relu+bias"}, {"external", "conv+bias", "relu"}},
      {"the conv takes its normalisation before batchnorm_removal splits it",
       "conv_batchnorm_folding_optimization", "batchnorm_removal_optimization",
       [] {
         // Swapped, the split happens after the rows of the mul and bias folds have run, so
         // nothing takes the new mul and add back into the conv.
         GraphBuilder g;
         conv(g, "c");
         return batch_norm(g, "y", "c");
       },
       {"external", "conv+bias"}, {"external", "conv+bias", "mul", "add"}},
      {"the activation is folded before the padding slice comes between",
       "conv_activation_folding_optimization", "conv_padding_slice_optimization",
       [] {
         // The empty skip list makes sure that no row is skipped by key, the padding step
         // included. The final reshape flattens 4 · 4 · 5 = 80 values. Swapped, the slice becomes
         // the conv's consumer and the relu can no longer be folded.
         GraphBuilder g;
         conv(g, "c", 5);
         unary(g, "r", "relu", "c", {1, 4, 4, 5});
         return reshape(g, "y", "r", {1, 80});
       },
       {"external", "conv:relu+bias", "reshape", "slice"},
       {"external", "conv+bias", "relu", "reshape", "slice"},
       {.skip_optimizations = TextList{}}},
      {"the bias is folded before the padding slice comes between",
       "conv_add_bias_optimization", "conv_padding_slice_optimization",
       [] {
         GraphBuilder g;
         conv(g, "c", 5);
         per_channel(g, "k", 5);
         binary(g, "s", "add", "c", "k", {1, 4, 4, 5});
         return reshape(g, "y", "s", {1, 80});
       },
       {"external", "conv+bias", "reshape", "slice"},
       {"external", "conv+bias", "add", "reshape", "slice"},
       {.skip_optimizations = TextList{}}},
      {"matmul_add makes the dense layer that gets a zero bias",
       "matmul_add_optimization", "matmul_add_zero_bias",
       [] {
         // Swapped, the zero bias is looked for while fc is still a matmul, so the dense layer
         // made right afterwards ends up without one.
         GraphBuilder g = matmul();
         return reshape(g, "y", "fc", {2, 1});
       },
       {"external", "dense+bias", "reshape"}, {"external", "dense", "reshape"}, {}, {"a"}},
      {"the activation folding finds a dense layer with its bias taken in",
       "matmul_add_optimization", "matmul_activation_folding_optimization",
       [] {
         GraphBuilder g = matmul();
         g.constant("k", f32({1, 2}));
         binary(g, "s", "add", "fc", "k", {1, 2});
         return unary(g, "y", "relu", "s", {1, 2});
       },
       {"external", "dense:relu+bias"}, {"external", "dense+bias", "relu"}, {}, {"a"}},
      {"matmul_add makes the linear layer that becomes a dense one",
       "matmul_add_optimization", "linear_to_dense_optimization",
       [] {
         // Swapped, the linear layer is made in the slot of linear_to_dense_optimization. That
         // slot also lies behind matmul_add_zero_bias, which is why the swapped layer lacks its
         // bias as well.
         GraphBuilder g = matmul(true);
         return reshape(g, "y", "fc", {2, 1});
       },
       {"external", "dense+bias", "reshape"}, {"external", "linear", "reshape"}, {}, {"a"}},
      {"the reshape merging finds the reshape that the mean to pool leaves",
       "mean_reduce_to_avg_pool_optimization", "remove_additional_reshape_optimization",
       [] {
         // The mean drops its axes, so the pool needs a reshape to [1, 2] behind it; merged with
         // `y`, one reshape to [2, 1] is enough.
         GraphBuilder g;
         g.input("in", {1, 4, 4, 2});
         g.node("m", Record{{"op", "mean_reduce"}, {"input", "in"}, {"axes", IntList{1, 2}},
                            {"keep_dims", false}, {"output_shape", IntList{1, 2}}});
         return g.node("y", Record{{"op", "reshape"}, {"input", "m"}, {"shape", IntList{2, 1}},
                                   {"output_shape", IntList{2, 1}}});
       },
       {"external", "avg_pool", "reshape"}, {"external", "avg_pool", "reshape", "reshape"}},
      {"a transpose that keeps the memory order is a reshape when the merging runs",
       "replace_transpose_reshape_optimization", "remove_additional_reshape_optimization",
       [] {
         // Swapping the axes of [1, 6] moves only an axis of length 1, so the six values keep
         // their order in memory. As a reshape, the transpose joins its two neighbours into a
         // single one from [1, 2, 3] to [3, 2].
         GraphBuilder g;
         g.input("in", {1, 2, 3});
         g.node("r0", Record{{"op", "reshape"}, {"input", "in"}, {"shape", IntList{1, 6}},
                             {"output_shape", IntList{1, 6}}});
         g.node("t", Record{{"op", "transpose"}, {"input", "r0"}, {"axes", IntList{1, 0}},
                            {"output_shape", IntList{6, 1}}});
         return g.node("y", Record{{"op", "reshape"}, {"input", "t"}, {"shape", IntList{3, 2}},
                                   {"output_shape", IntList{3, 2}}});
       },
       {"external", "reshape"}, {"external", "reshape", "reshape", "reshape"}},
      {"the mean to pool makes the pool that quantize_pool runs on the quantised tensor",
       "mean_reduce_to_avg_pool_optimization", "quantize_pool", dequant_mean_quant,
       {"external", "avg_pool", "reshape"},
       {"external", "dequant", "avg_pool", "reshape", "quant", "reshape"}},
      {"quantize_pool finds at most one reshape behind the pool once the reshapes are merged",
       "remove_additional_reshape_optimization", "quantize_pool", dequant_mean_quant,
       {"external", "avg_pool", "reshape"},
       {"external", "dequant", "avg_pool", "reshape", "quant"}},
      {"the activation folding sees the layer and its activation on one grid before the layer "
       "turns uint8",
       "conv_activation_folding_optimization", "force_activations_to_uint8",
       [] {
         // The relu has the same scale and zero point as the conv, which the int8 fold requires.
         // The uint8 option is needed in both runs: it opens the row that the activation folding
         // moves into when swapped.
         GraphBuilder g = int8_conv(true);
         return g.node("y", with(Record{{"op", "relu"}, {"x", "c"},
                                        {"output_shape", IntList{1, 2, 2, 2}}},
                                 int8_grid(0.0625, -3)));
       },
       {"external", "conv:relu+bias"}, {"external", "conv+bias", "relu"},
       {.activation_datatype = "uint8"}, {"x"}},
      {"a sigmoid taken into its layer is not expanded",
       "conv_activation_folding_optimization", "sigmoid_expansion_optimization",
       [] {
         // A float conv whose sigmoid carries quantisation keys on its float32 tensor.
         GraphBuilder g;
         // Swapped, the sigmoid is still a separate layer when the expansion runs and is written
         // out as 1 / (1 + exp(−x)), hence the mul, exp, add and div.
         conv(g, "c");
         return g.node("y", with(Record{{"op", "sigmoid"}, {"x", "c"},
                                        {"output_shape", IntList{1, 4, 4, 2}}},
                                 {{"datatype", dtypes::float32}, {"quant_scale", 0.5},
                                  {"zero_point", 0}, {"quant_axis", 0}}));
       },
       {"external", "conv:sigmoid+bias"},
       {"external", "conv+bias", "quant", "dequant", "mul", "exp", "add", "div"}},
  };
  for (const auto& c : cases) {
    // The trace puts the two row names and the stated need on a failure, which would otherwise
    // show two lists without telling which case they belong to.
    SCOPED_TRACE(std::string(c.before) + " before " + c.after + ": " + c.need);
    auto r = run_both(c.build, c.inputs, c.outputs, c.before, c.after, c.options);
    EXPECT_EQ(layers(*r.listed), c.listed);
    r.swapped->optimize();
    EXPECT_EQ(layers(*r.swapped), c.swapped);
  }
}

// scale_zero_to_list before conv_add_zero_bias: a quantised conv without a bias gets one whose
// scale is the product of the input's and the filter's scale arrays; a scale still held as a
// plain number is no array to multiply, and the run fails.
TEST(PipelineOrder, ZeroBiasOfAQuantisedConvReadsScaleArrays) {
  const auto build = [] { return int8_conv(); };
  auto r = run_both(build, {"x"}, {"y"}, "scale_zero_to_list", "conv_add_zero_bias");
  const Record& conv = r.listed->kx_nx_graph.node("y");
  const Record& bias = r.listed->kx_nx_graph.node(conv.at("bias").as_text());
  // The input scale 0.5 times the filter scales 0.25 and 0.125, one entry per output channel.
  EXPECT_EQ(bias.at("quant_scale").as_array().to_doubles(), (std::vector<double>{0.125, 0.0625}));
  EXPECT_EQ(r.listed->tensor_dict.at(conv.at("bias").as_text()).to_doubles(),
            (std::vector<double>{0, 0}));

  EXPECT_THROW(r.swapped->optimize(), TypeError);
}



// conv_mul_fold before panel_shuffle: the panels lay out the folded filter (panels of 4
// output channels for a target without wider panels). Swapped, the fold multiplies the
// panel layout channel by channel as if it were the plain one.
TEST(PipelineOrder, PanelsLayOutTheFilterThatTheMulFoldLeaves) {
  const auto build = [] {
    GraphBuilder g;
    g.input("in", {1, 4, 4, 2});
    // [1, 1, 2, 8]: input channel i, output channel o holds 1 + 8i + o.
    g.constant("w", f32(count_up(16), Shape{1, 1, 2, 8}), {{"datatype", dtypes::float32}});
    g.constant("b", f32(std::vector<float>(8, 0.0f)), {{"datatype", dtypes::float32}});
    Record rec{{"op", "conv"}, {"input", "in"}, {"filter", "w"}, {"bias", "b"},
               {"output_shape", IntList{1, 4, 4, 8}}};
    rec.update(kConvKeys);
    g.node("c", rec);
    per_channel(g, "f", 8);
    binary(g, "m", "mul", "c", "f", {1, 4, 4, 8});
    return reshape(g, "y", "m", {1, 128});
  };
  // Gives the stored order of the first conv's filter and does not undo the panels, so the
  // comparison covers the layout as well as the values.
  const auto filter = [](const GraphPasses& d) {
    for (const auto& name : d.kx_nx_graph.nodes()) {
      const Record& n = d.kx_nx_graph.node(name);
      if (op_is(n, "conv")) return d.tensor_dict.at(n.at("filter").as_text()).to_doubles();
    }
    ADD_FAILURE() << "no conv left";
    return std::vector<double>{};
  };
  // Weight (i, o) times factor 2 + o, stored in panel o / 4, row i, column o % 4.
  std::vector<double> expected(16);
  // For i = 1, o = 5 the weight 1 + 8 + 5 = 14 times the factor 7 gives 98, stored in panel 1, row
  // 1, column 1, which is index 8 + 4 + 1 = 13.
  for (int i = 0; i < 2; ++i) {
    for (int o = 0; o < 8; ++o) expected[(o / 4) * 8 + i * 4 + o % 4] = (1 + 8 * i + o) * (2.0 + o);
  }
  // The option must be set for the swapped run too, since the mul fold then sits in the row that
  // this condition guards.
  auto r = run_both(build, {"in"}, {"y"}, "conv_mul_fold_optimization",
                    "panel_shuffle_optimization", {.panel_shuffle = true});
  EXPECT_EQ(layers(*r.listed), (Names{"external", "conv+bias", "reshape"}));
  EXPECT_EQ(filter(*r.listed), expected);

  r.swapped->optimize();
  // The layers are the same in both orders, so only the weights tell the runs apart. Index 4 holds
  // weight 9 of output channel 0, whose factor is 2; read as a plain layout, it is taken for
  // channel 4 and multiplied by 6, giving 54 instead of 18.
  EXPECT_EQ(layers(*r.swapped), (Names{"external", "conv+bias", "reshape"}));
  EXPECT_NE(filter(*r.swapped), expected);
}

// clean_zero_point last: the zero point that adjust_input_type gives a float input turned
// int8 (held in the input's own type) leaves the pipeline as int32 only when the cleaning
// runs after it.
TEST(PipelineOrder, ZeroPointsWrittenByALatePassAreCleaned) {
  const auto build = [] {
    GraphBuilder g;
    g.node("in", Record{{"op", "external"}, {"datatype", dtypes::float32},
                        {"output_shape", IntList{1, 4}}});
    return unary(g, "y", "relu", "in", {1, 4});
  };
  const auto zero_type = [](const GraphPasses& d) {
    return d.kx_nx_graph.node("in").at("zero_point").as_array().dtype();
  };
  // The input type opens the row of adjust_input_type. Swapped, that pass takes the last slot, and
  // no cleaning follows the zero point it writes.
  auto r = run_both(build, {"in"}, {"y"}, "adjust_input_type", "clean_zero_point",
                    {.input_type = "int8"});
  EXPECT_EQ(zero_type(*r.listed), dtypes::int32);
  r.swapped->optimize();
  EXPECT_NE(zero_type(*r.swapped), dtypes::int32);
}

// shared_filter_split and to_tensor_quant in either order: each conv's bias is requantised to
// its filter's new scale (a copy of its own, or the one filter every conv reads), so each
// conv's bias scale is its input scale times its filter scale. (to_tensor_quant once reached
// the first conv's bias alone, which held the two rows in this order and left a filter shared
// where the filter copies were skipped.)
TEST(PipelineOrder, PerTensorRequantisationOfASharedFilterReachesEveryBiasInEitherOrder) {
  const auto build = [] {
    GraphBuilder g;
    g.node("x", with(Record{{"op", "external"}, {"output_shape", IntList{1, 2, 2, 1}}},
                     int8_grid(0.5, 1)));
    g.constant("w", NdArray::from_vector(std::vector<std::int8_t>{3, -2}, Shape{1, 1, 1, 2}),
               {{"datatype", dtypes::int8}, {"quant_scale", DoubleList{0.25, 0.125}},
                {"zero_point", IntList{0, 0}}, {"quant_axis", 3}});
    for (const std::string c : {"y1", "y2"}) {
      // The bias scales are already the input scale 0.5 times the filter scales, so the stored 40
      // and -40 stand for 5 and -2.5. Requantising may change scales and stored integers but must
      // keep these real values, which the check compares exactly.
      g.constant(c + "_b", NdArray::from_vector(std::vector<std::int32_t>{40, -40}),
                 {{"datatype", dtypes::int32}, {"quant_scale", DoubleList{0.125, 0.0625}},
                  {"zero_point", IntList{0, 0}}, {"quant_axis", 0}});
      g.node(c, with(Record{{"op", "conv"}, {"input", "x"}, {"filter", "w"}, {"bias", c + "_b"},
                            {"groups", 1}, {"stride", IntList{1, 1, 1, 1}},
                            {"dilation", IntList{1, 1, 1, 1}}, {"head", IntList{0, 0, 0, 0}},
                            {"tail", IntList{0, 0, 0, 0}}, {"activation", "linear"},
                            {"format", "nhwc"}, {"output_shape", IntList{1, 2, 2, 2}}},
                     int8_grid(0.0625, -3)));
    }
    return g;
  };
  // Per conv: its bias's scales and real values against the filter's scale times 0.5.
  const auto check = [](const GraphPasses& d) {
    bool consistent = true;
    for (const std::string c : {"y1", "y2"}) {
      const Record& conv = d.kx_nx_graph.node(c);
      const Record& filter = d.kx_nx_graph.node(conv.at("filter").as_text());
      const Record& bias = d.kx_nx_graph.node(conv.at("bias").as_text());
      const auto fs = filter.at("quant_scale").as_array().to_doubles();
      const auto bs = bias.at("quant_scale").as_array().to_doubles();
      const auto real = *real_values(bias, d.tensor_dict.at(conv.at("bias").as_text()));
      EXPECT_EQ(real.to_doubles(), (std::vector<double>{5, -2.5})) << c;
      for (std::size_t i = 0; i < bs.size(); ++i) {
        // A filter requantised per tensor has one scale, which then applies to each bias entry;
        // otherwise entry i of the bias goes with entry i of the filter.
        consistent = consistent && bs[i] == 0.5 * fs[fs.size() == 1 ? 0 : i];
      }
    }
    return consistent;
  };
  // As listed, to_tensor_quant meets a filter copy per conv; swapped, it meets one `w` that both
  // convs read. Both biases must follow in either situation, so here, unlike in the other tests,
  // the swapped run has to pass the same check.
  auto r = run_both(build, {"x"}, {"y1", "y2"}, "shared_filter_split_optimization",
                    "to_tensor_quant", {.quant_tensor = true});
  EXPECT_TRUE(check(*r.listed));
  r.swapped->optimize();
  EXPECT_TRUE(check(*r.swapped));
}

}  // namespace
}  // namespace kestrova_qnf
