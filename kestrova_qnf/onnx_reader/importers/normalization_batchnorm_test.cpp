// BatchNormalization, on models run through the reader.
#include <gtest/gtest.h>

#include <map>

#include "kestrova_qnf/onnx_reader/importers/compute_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

// ONNX normalises along the channels, axis 1; the layer along the last axis. A 3-D
// [N, C, L] input is read through a transpose that puts its channels last and one that
// puts them back; a 2-D input has its channels last already; other ranks, statistics the
// model computes and the training mode are refused by name.
TEST(ONNXBatchNormalization, ChannelsOfEveryRankAndRefusals) {
  // The mean comes as an initializer or, with computed_mean, as a model input that has no value at
  // import. The parameters take shape[1] entries, the channel count, whichever rank x has.
  const auto model = [](const Ints& shape, bool computed_mean, std::vector<onnx::AttributeProto> attrs) {
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, dims_of(shape));
    for (const char* p : {"scale", "offset", "var"}) b.initializer(counting(p, {shape[1]}));
    if (computed_mean) {
      b.input("mean", TP::FLOAT, {shape[1]});
    } else {
      b.initializer(counting("mean", {shape[1]}));
    }
    b.node("BatchNormalization", {"x", "scale", "offset", "mean", "var"}, {"y"}, attrs);
    b.output("y");
    return b.finish();
  };
  {
    // Swapping the last two axes of [2, 4, 6] gives [2, 6, 4], so the four channels end up last,
    // where the layer normalises. The second transpose restores [2, 4, 6] and takes the name y, so
    // that whatever reads the model's output finds the result in the model's own layout.
    AsImported m(model({2, 4, 6}, false, {}));
    EXPECT_EQ(m.node("y_ks_channels_last").at("op").as_text(), "transpose");
    EXPECT_EQ(m.node("y_ks_channels_last").at("axes").as_int_list(), (IntList{0, 2, 1}));
    EXPECT_EQ(m.node("y_ks_channels_last").at("output_shape").as_int_list(), (IntList{2, 6, 4}));
    const Record& bn = m.node("y_ks_batch_norm");
    EXPECT_EQ(bn.at("op").as_text(), "batch_normalization");
    EXPECT_EQ(bn.at("input").as_text(), "y_ks_channels_last");
    EXPECT_EQ(bn.at("format").as_text(), "none");
    EXPECT_EQ(m.node("y").at("op").as_text(), "transpose");
    EXPECT_EQ(m.node("y").at("input").as_text(), "y_ks_batch_norm");
    EXPECT_EQ(m.node("y").at("output_shape").as_int_list(), (IntList{2, 4, 6}));
  }
  {
    // In [2, 4] axis 1 is also the last axis. No transpose is needed, so the layer itself takes
    // the name y and reads x directly.
    AsImported m(model({2, 4}, false, {}));
    EXPECT_EQ(m.node("y").at("op").as_text(), "batch_normalization");
    EXPECT_EQ(m.node("y").at("input").as_text(), "x");
    EXPECT_EQ(m.node("y").at("format").as_text(), "none");
  }
  // The whole text is compared here, since it has to give the rank, the shape and the ranks that
  // are accepted.
  EXPECT_EQ(import_error<ValueError>(model({2, 4, 3, 3, 3}, false, {})),
            "BatchNormalization node 'y_node' (output 'y'): its input has 5 dimensions ([2, 4, 3, 3, 3]); the "
            "converter normalises tensors of 2, 3 or 4 dimensions");
  // Rank 4 is accepted, so the computed mean is the one reason left for the refusal.
  EXPECT_EQ(import_error<ValueError>(model({1, 4, 3, 3}, true, {})),
            "BatchNormalization node 'y_node' (output 'y'): its mean 'mean' is not a constant");
  // Only the quoted attribute name is looked for, which leaves the rest of the wording free to
  // change. The rank and the parameters are valid here, so training_mode alone causes the error.
  EXPECT_NE(import_error<ValueError>(model({1, 4, 3, 3}, false, {attribute("training_mode", 1)}))
                .find("\"training_mode\""),
            std::string::npos);
}

// The layer reads its epsilon as an operand, so the importer turns the attribute into a constant
// node named after the output. The cases check that constant, the layer's complete record and the
// order of its inputs, then what happens when the name is taken or a parameter is left out.
TEST(ONNXBatchNormalization, EpsilonConstantAndOperands) {
  struct Case {
    const char* what;
    std::vector<onnx::AttributeProto> attrs;
    // The value expected in the constant, compared exactly as a float.
    float epsilon;
    // The element type of x. The epsilon stays float32 whichever type this is.
    int type;
  };
  // The default of 1e-05 must appear when the attribute is absent. Momentum must leave no trace in
  // the record compared below, and int8 data must not pull the epsilon into its own type.
  const std::vector<Case> cases = {
      {"default", {}, 1e-05f, TP::FLOAT},
      {"given, other attributes passed over",
       {attribute("momentum", 0.5f), attribute("epsilon", 0.001f)},
       0.001f,
       TP::FLOAT},
      {"int8 data, float32 epsilon", {}, 1e-05f, TP::INT8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    b.input("x", c.type, {1, 4, 8, 8});
    for (const char* p : {"scale", "offset", "mean", "var"}) b.initializer(counting(p, {4}));
    b.node("BatchNormalization", {"x", "scale", "offset", "mean", "var"}, {"y"}, c.attrs);
    b.output("y");
    AsImported m(b.finish(), nchw());
    const Record& eps = m.node("y_bn_epsilon_ks");
    EXPECT_EQ(eps.at("op").as_text(), "constant");
    EXPECT_EQ(eps.at("datatype").as_dtype(), dtypes::float32);
    EXPECT_EQ(eps.at("output_shape").as_int_list(), (IntList{1}));
    const NdArray& value = eps.at("np_tensor").as_array();
    // This stops the test at a wrong type, because the next line reads the payload as floats.
    ASSERT_EQ(value.dtype(), dtypes::float32);
    EXPECT_EQ(value.values<float>()[0], c.epsilon);
    // The table holds just FLOAT and INT8, so anything other than FLOAT maps to int8.
    const DType type = c.type == TP::FLOAT ? dtypes::float32 : dtypes::int8;
    // The record is compared as a whole, so a key that is wrong or missing shows up as well as a
    // wrong value.
    EXPECT_EQ(m.node("y"), (Record{{"op", "batch_normalization"},
                                   {"input", "x"},
                                   {"scale", "scale"},
                                   {"offset", "offset"},
                                   {"mean", "mean"},
                                   {"variance", "var"},
                                   {"epsilon", "y_bn_epsilon_ks"},
                                   {"datatype", type},
                                   {"format", "nchw"},
                                   {"output_shape", IntList{1, 4, 8, 8}}}));
    // The predecessors follow the operand order of the ONNX node, with the epsilon constant last.
    EXPECT_EQ(m.graph().predecessors("y"),
              (std::vector<std::string>{"x", "scale", "offset", "mean", "var", "y_bn_epsilon_ks"}));
  }
  // A model tensor already bears the epsilon's name: the constant takes the next free one.
  ONNXModelBuilder taken;
  // The output y makes the importer want the name y_bn_epsilon_ks, which the model's input already
  // holds. The suffix _1 resolves the clash, and the input must remain an external node that the
  // layer still reads as its data.
  taken.input("y_bn_epsilon_ks", TP::FLOAT, {1, 4, 8, 8});
  for (const char* p : {"scale", "offset", "mean", "var"}) taken.initializer(counting(p, {4}));
  taken.node("BatchNormalization", {"y_bn_epsilon_ks", "scale", "offset", "mean", "var"}, {"y"});
  taken.output("y");
  AsImported t(taken.finish());
  EXPECT_EQ(t.node("y").at("epsilon").as_text(), "y_bn_epsilon_ks_1");
  EXPECT_EQ(t.node("y").at("input").as_text(), "y_bn_epsilon_ks");
  EXPECT_EQ(t.node("y_bn_epsilon_ks").at("op").as_text(), "external");

  // A parameter that no node produced, or an omitted one, is refused before anything is added.
  ONNXModelBuilder missing;
  missing.input("x", TP::FLOAT, {1, 4, 8, 8});
  for (const char* p : {"scale", "offset", "mean"}) missing.initializer(counting(p, {4}));
  // Inputs count from 0, so the empty name in the variance's place is input 4, as the message
  // says.
  missing.node("BatchNormalization", {"x", "scale", "offset", "mean", ""}, {"y"});
  missing.output("y");
  EXPECT_EQ(import_error<ValueError>(missing.finish()),
            "node 0 (BatchNormalization 'y_node'): input 4 is empty (the mark of an omitted optional "
            "input), but BatchNormalization needs it");
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
