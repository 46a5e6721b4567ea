// ZIdud IR models through qnf-convert: a padded conv feeding a chain of tensor-shape
// operators, a GRU and a detection head, each giving a file that passes the QNF verifier
// with the layers, operands and data the model asks for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "convert_test_support.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/zidud_layer_models.hpp"

namespace kestrova_qnf {
namespace {

using namespace convert_test;
using Ints = std::vector<std::int64_t>;
using Names = std::vector<std::string>;

std::vector<float> as_floats(const NdArray& a) {
  const auto v = a.to_doubles();
  return {v.begin(), v.end()};
}

// The float values of the IR constant `name` of a builder's graph.
std::vector<float> ir_constant(testsupport::ZIdudModelBuilder& b, const std::string& name) {
  for (const auto& node : b.graph().node()) {
    if (node.name() != name) continue;
    const std::string& bytes = node.attr().at("value").tensor().tensor_content();
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
  }
  ADD_FAILURE() << "no IR constant " << name;
  return {};
}

// DataInput [1, 8, 8, 4] -> Pad -> Conv -> Split (2) -> Concat (swapped halves) -> Transpose
// -> Reshape: the conv takes the pad's amounts over, so no pad layer is written, and every
// other node becomes one layer with the operands and parameters of its IR node.
TEST(ZIdudEndToEnd, APaddedConvFeedingTensorShapeOperators) {
  for (const bool weights : {true, false}) {
    SCOPED_TRACE(weights ? "with weights" : "without weights");
    testsupport::TempDir dir;
    const std::string prefix = dir / "m";
    testsupport::zidud_pad_conv_chain(weights).write(prefix);
    const Conversion r = qnf_convert({prefix, "-o", prefix + ".qnf"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.printed.find("Warning! No weights were found") != std::string::npos, !weights);
    const qnfx::Model* m = verified_model(r.file);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(layer_list(*m), (Names{"input image", "constant conv_filter", "constant conv_bias", "conv2d conv",
                                     "slice split", "slice split:1", "concat concat", "shuffle transpose",
                                     "reshape flat"}));
    ASSERT_EQ(m->Outputs()->size(), 1u);
    EXPECT_EQ(m->Layers()->Get(m->Outputs()->Get(0))->Name()->str(), "flat");

    const qnfx::Layer& conv = *layer_named(*m, "conv");
    EXPECT_EQ(input_names(*m, conv), (Names{"image", "conv_filter", "conv_bias"}));
    EXPECT_EQ(param_values(conv, "head"), (Ints{0, 1, 1, 0}));
    EXPECT_EQ(param_values(conv, "tail"), (Ints{0, 1, 1, 0}));
    EXPECT_EQ(param_values(conv, "strides"), (Ints{1, 1, 1, 1}));
    if (weights) {
      EXPECT_EQ(float_data(*layer_named(*m, "conv_filter")), as_floats(testsupport::zidud_pad_conv_filter()));
      EXPECT_EQ(float_data(*layer_named(*m, "conv_bias")), as_floats(testsupport::zidud_pad_conv_bias()));
    }
    const qnfx::Layer& first = *layer_named(*m, "split");
    const qnfx::Layer& second = *layer_named(*m, "split:1");
    EXPECT_EQ(input_names(*m, first), Names{"conv"});
    EXPECT_EQ(param_values(first, "head"), (Ints{0, 0, 0, 0}));
    EXPECT_EQ(param_values(first, "tail"), (Ints{1, 8, 8, 3}));
    EXPECT_EQ(param_values(second, "head"), (Ints{0, 0, 0, 3}));
    EXPECT_EQ(param_values(second, "tail"), (Ints{1, 8, 8, 6}));
    const qnfx::Layer& concat = *layer_named(*m, "concat");
    EXPECT_EQ(input_names(*m, concat), (Names{"split:1", "split"}));
    EXPECT_EQ(param_values(*layer_named(*m, "transpose"), "axes"), (Ints{0, 3, 1, 2}));
    EXPECT_EQ(param_values(*layer_named(*m, "flat"), "shape"), (Ints{1, 384}));
  }
}

// The GRU's parameter blob, split into its six operands, reaches the file: the new gate's
// input weights transposed ([in, u]) and its two biases apart.
TEST(ZIdudEndToEnd, AGruLayerWithItsWeights) {
  testsupport::TempDir dir;
  const std::string prefix = dir / "gru";
  auto model = testsupport::zidud_gru_model();
  model.write(prefix);
  const Conversion r = qnf_convert({prefix, "-o", prefix + ".qnf"});
  ASSERT_EQ(r.status, 0) << r.err;
  const qnfx::Model* m = verified_model(r.file);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(layer_counts(*m), (std::map<std::string, int>{
                                  {"input", 1}, {"variable", 1}, {"constant", 6}, {"gru", 1}, {"tanh", 1}}));
  const qnfx::Layer& gru = *layer_named(*m, "gru");
  EXPECT_EQ(input_names(*m, gru),
            (Names{"seq", "state", "gru_w_ir", "gru_b_ir", "gru_w_h", "gru_b_wh", "gru_r_h", "gru_b_rh"}));
  ASSERT_NE(gru.Shape(), nullptr);
  EXPECT_EQ(Ints(gru.Shape()->begin(), gru.Shape()->end()), (Ints{5, 1, 4}));
  // 3 input features, 4 units: W_r, W_z, W_n [4, 3] from 0, 12, 24; R_* [4, 4] from 36;
  // the biases bW_r, bW_z, bW_n, bR_r, bR_z, bR_n [4] from 84.
  const std::vector<float> blob = ir_constant(model, "blob");
  ASSERT_EQ(blob.size(), 108u);
  std::vector<float> w_h;  // [in, u]: W_n transposed
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) w_h.push_back(blob[static_cast<std::size_t>(24 + j * 3 + i)]);
  }
  EXPECT_EQ(float_data(*layer_named(*m, "gru_w_h")), w_h);
  EXPECT_EQ(float_data(*layer_named(*m, "gru_b_wh")), std::vector<float>(blob.begin() + 92, blob.begin() + 96));
  EXPECT_EQ(float_data(*layer_named(*m, "gru_b_rh")), std::vector<float>(blob.begin() + 104, blob.end()));
  EXPECT_EQ(float_data(*layer_named(*m, "state")), std::vector<float>(4, 0.0f));
}

// The detection head's box decoding is written as layers; the outputs are the scores and
// the decoded corners.
TEST(ZIdudEndToEnd, ADetectionHeadDecodesItsBoxesInLayers) {
  testsupport::TempDir dir;
  const std::string prefix = dir / "ssd";
  testsupport::zidud_detection_model().write(prefix);
  const Conversion r = qnf_convert({prefix, "-o", prefix + ".qnf"});
  ASSERT_EQ(r.status, 0) << r.err;
  const qnfx::Model* m = verified_model(r.file);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(layer_counts(*m), (std::map<std::string, int>{{"input", 2},
                                                          {"constant", 8},
                                                          {"slice", 4},
                                                          {"sigmoid", 1},
                                                          {"multiply", 6},
                                                          {"add", 4},
                                                          {"subtract", 2},
                                                          {"exp", 2},
                                                          {"concat", 1}}));
  Names outputs;
  for (const auto i : *m->Outputs()) outputs.push_back(m->Layers()->Get(i)->Name()->str());
  EXPECT_EQ(outputs, (Names{"scores", "ssd_post_process_corner_concat"}));
  const qnfx::Layer& corners = *layer_named(*m, "ssd_post_process_corner_concat");
  EXPECT_EQ(input_names(*m, corners), (Names{"ssd_post_process_ymin", "ssd_post_process_xmin",
                                             "ssd_post_process_ymax", "ssd_post_process_xmax"}));
  ASSERT_NE(corners.Shape(), nullptr);
  EXPECT_EQ(Ints(corners.Shape()->begin(), corners.Shape()->end()), (Ints{1, 3, 4}));
  // Anchor heights 0.2, 0.1, 0.5 (entry 2 of each anchor) halve into the half-size constant.
  EXPECT_EQ(float_data(*layer_named(*m, "ssd_post_process_h_half_size")), (std::vector<float>{0.1f, 0.05f, 0.25f}));
}

}  // namespace
}  // namespace kestrova_qnf
