// Nodes that passes add are named after the node they serve with a fixed suffix; when a node
// of that name exists already (an unrelated layer that happens to carry it), the new node
// takes the next free name (suffix "_1", "_2", ...) instead of merging into the existing
// one, which would lose that layer. A name asked for the file's inputs or outputs
// (DriverInterface::names_asked) is passed over alike.

#include <gtest/gtest.h>

#include <functional>

#include "kestrova_qnf/passes/fusion/fusion_test_graph.hpp"

namespace kestrova_qnf::fusion_test {
namespace {

NdArray i8(std::vector<std::int64_t> values) { return NdArray::from_ints(dtypes::int8, values); }

Record int8_params() {
  return {{"datatype", dtypes::int8},
          {"quant_scale", f32({0.5f})},
          {"zero_point", NdArray::from_ints(dtypes::int64, {0})},
          {"quant_axis", 0}};
}

// An unrelated relu, on an input of its own, under a name that a pass would generate.
void taken(GraphBuilder& g, const std::string& name) {
  g.input("other").unary(name, "relu", "other", Record{{"output_shape", IntList{1, 8, 8, 2}}});
}

// `rec` with int8 parameters and the shape of the inputs, added as `name`.
GraphBuilder& quantised(GraphBuilder& g, const std::string& name, Record rec) {
  rec.set("output_shape", IntList{1, 8, 8, 2});
  rec.update(int8_params());
  return g.node(name, rec);
}

// in -> out, an int8 relu and the model output, beside an unrelated node `taken_name`.
GraphBuilder quantised_output(const std::string& taken_name) {
  GraphBuilder g;
  g.input("in");
  quantised(g, "out", Record{{"op", "relu"}, {"x", "in"}});
  taken(g, taken_name);
  return g;
}

struct NameCase {
  const char* what;
  std::function<GraphBuilder()> build;
  Names inputs, outputs;
  PipelineOptions options;
  void (GraphPasses::*pass)();
  std::string taken;      // the existing node that a plain suffix would name
  std::string generated;  // the name the new node gets
  std::string op;         // the new node's op
};

TEST(GeneratedNames, NewNodesNeverMergeIntoExistingOnes) {
  PipelineOptions int8_input;
  int8_input.input_type = "int8";
  PipelineOptions uint8_input;
  uint8_input.input_type = "uint8";
  PipelineOptions float_output;
  float_output.output_type = "float32";
  PipelineOptions uint8_output;
  uint8_output.output_type = "uint8";

  const std::vector<NameCase> cases = {
      {"batch normalisation removal: the add behind bn",
       [] {
         GraphBuilder g;
         g.input("in").node("conv", Record{{"op", "conv"}, {"input", "in"}});
         g.batch_norm("bn", "conv", {1}, {3}, {2}, {0}, 1.0f);
         taken(g, "bn_add");
         return g.unary("tail", "relu", "bn");
       },
       {"in"}, {"tail"}, {}, &GraphPasses::batchnorm_removal_optimization,
       "bn_add", "bn_add_1", "add"},
      {"zero bias of a conv",
       [] {
         GraphBuilder g;
         g.input("in").constant("f", f32({1, 2}, Shape{1, 1, 2, 1}));
         taken(g, "c_zero_bias");
         return g.conv("c", "in", "f", Value(), {1, 8, 8, 1});
       },
       {"in"}, {"c"}, {}, &GraphPasses::conv_add_zero_bias, "c_zero_bias",
       "c_zero_bias_1", "constant"},
      {"zero bias of a quantised dense layer",
       [] {
         GraphBuilder g;
         g.node("in", [] {
           Record r{{"op", "external"}, {"output_shape", IntList{1, 2}}};
           r.update(int8_params());
           return r;
         }());
         g.constant("B", reshape(i8({1, 2, 3, 4}), {2, 2}), int8_params());
         Record m{{"op", "matmul"}, {"A", "in"}, {"B", "B"}, {"transposeA", false},
                  {"transposeB", false}, {"output_shape", IntList{1, 2}}};
         m.update(int8_params());
         g.node("m", m).constant("k", f32({1, 2}));
         taken(g, "m_ks_quant_dense_bias");
         return g.binary("sum", "add", "m", "k");
       },
       {"in"}, {"sum"}, {}, &GraphPasses::matmul_add_optimization,
       "m_ks_quant_dense_bias", "m_ks_quant_dense_bias_1", "constant"},
      {"matmul batch normalisation folding: the bias constant",
       [] {
         GraphBuilder g;
         g.input("in", {1, 2}).constant("B", f32({1, 2, 3, 4}, Shape{2, 2}));
         g.node("fc", Record{{"op", "matmul"}, {"A", "in"}, {"B", "B"}, {"transposeA", false},
                             {"transposeB", false}, {"output_shape", IntList{1, 2}}});
         g.node("r1", Record{{"op", "reshape"}, {"input", "fc"}, {"shape", IntList{1, 1, 1, 2}}});
         g.batch_norm("bn", "r1", {1, 0}, {3, 0}, {4, 1}, {5, 0}, 1.0f);
         g.node("r2", Record{{"op", "reshape"}, {"input", "bn"}, {"shape", IntList{1, 2}},
                             {"output_shape", IntList{1, 2}}});
         taken(g, "fc_bias");
         return g.unary("tail", "relu", "r2");
       },
       {"in"}, {"tail"}, {}, &GraphPasses::matmul_batchnorm_folding_optimization,
       "fc_bias", "fc_bias_1", "constant"},
      {"sigmoid expansion",
       [] {
         GraphBuilder g;
         g.input("in");
         quantised(g, "sig", Record{{"op", "sigmoid"}, {"x", "in"}});
         taken(g, "sig_ks_sig_expand_exp");
         return g;
       },
       {"in"}, {"sig"}, {},
       &GraphPasses::sigmoid_expansion_optimization, "sig_ks_sig_expand_exp",
       "sig_ks_sig_expand_exp_1", "exp"},
      {"dequant behind a float input that becomes int8",
       [] {
         GraphBuilder g;
         g.input("in");
         taken(g, "in_ks_post_dequant");
         return g.unary("tail", "relu", "in");
       },
       {"in"}, {"tail"}, int8_input, &GraphPasses::adjust_input_type,
       "in_ks_post_dequant", "in_ks_post_dequant_1", "dequant"},
      {"quant behind a quantised input that changes type",
       [] {
         GraphBuilder g;
         quantised(g, "in", Record{{"op", "external"}});
         taken(g, "in_ks_quant");
         return g.unary("tail", "relu", "in");
       },
       {"in"}, {"tail"}, uint8_input, &GraphPasses::adjust_input_type,
       "in_ks_quant", "in_ks_quant_1", "quant"},
      {"stored copy of a move in front of a quant that a float node reads too",
       [] {
         GraphBuilder g;
         g.input("in");
         taken(g, "t_ks_stored");
         g.node("t", Record{{"op", "transpose"}, {"input", "in"}, {"axes", IntList{0, 2, 1, 3}},
                            {"output_shape", IntList{1, 8, 8, 2}}});
         quantised(g, "q", Record{{"op", "quant"}, {"x", "t"}});
         return g.unary("tail", "relu", "t");
       },
       {"in"}, {"q", "tail"}, int8_input, &GraphPasses::adjust_input_type,
       "t_ks_stored", "t_ks_stored_1", "transpose"},
      {"dequant behind a quantised output that becomes float",
       [] { return quantised_output("out_ks_post_dequant"); },
       {"in"}, {"out"}, float_output,
       &GraphPasses::adjust_output_type, "out_ks_post_dequant", "out_ks_post_dequant_1",
       "dequant"},
      {"quant behind a quantised output that changes type",
       [] { return quantised_output("out_ks_post_quant"); },
       {"in"}, {"out"}, uint8_output, &GraphPasses::adjust_output_type,
       "out_ks_post_quant", "out_ks_post_quant_1", "quant"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReaderResult result{c.build().graph, c.inputs, c.outputs, {}, {}};
    GraphPasses d(GraphPasses::FromReaderResult{}, std::move(result), c.options);
    const Record before = d.kx_nx_graph.node(c.taken);
    (d.*c.pass)();
    // The existing layer is as it was.
    EXPECT_EQ(rec(d, c.taken), before);
    EXPECT_EQ(in_nodes(d, c.taken), Names{"other"});
    EXPECT_EQ(out_nodes(d, c.taken), Names{});
    ASSERT_TRUE(has(d, c.generated));
    EXPECT_EQ(rec(d, c.generated).at("op").as_text(), c.op);

    // The next free name asked for the boundary: the new node passes over it as well.
    ReaderResult again{c.build().graph, c.inputs, c.outputs, {}, {}};
    GraphPasses asked(GraphPasses::FromReaderResult{}, std::move(again), c.options);
    asked.names_asked = {c.generated};
    (asked.*c.pass)();
    EXPECT_FALSE(has(asked, c.generated));
    const std::string next = c.generated.substr(0, c.generated.rfind('_')) + "_2";
    ASSERT_TRUE(has(asked, next));
    EXPECT_EQ(rec(asked, next).at("op").as_text(), c.op);
  }
}

}  // namespace
}  // namespace kestrova_qnf::fusion_test
