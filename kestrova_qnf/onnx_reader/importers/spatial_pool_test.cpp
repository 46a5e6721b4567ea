// AveragePool, MaxPool, GlobalAveragePool and GlobalMaxPool, on models run through the reader.
#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/importers/compute_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

TEST(ONNXPooling, Nodes) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 16, 32, 32});
  const std::vector<onnx::AttributeProto> attrs = {attribute("kernel_shape", Ints{3, 3}),
                                                   attribute("strides", Ints{2, 2}),
                                                   attribute("pads", Ints{0, 1, 2, 3})};
  b.node("AveragePool", {"x"}, {"avg"}, attrs);
  b.node("MaxPool", {"x"}, {"max", "indices"}, attrs);
  b.node("GlobalAveragePool", {"x"}, {"global"});
  b.output("avg");
  b.output("max");
  b.output("global");
  AsImported m(b.finish(), nchw());
  Record expected{{"op", "avg_pool"},
                  {"input", "x"},
                  {"size", IntList{3, 3}},
                  {"stride", IntList{2, 2}},
                  {"head", IntList{0, 1}},
                  {"tail", IntList{2, 3}},
                  {"datatype", dtypes::float32},
                  {"format", "nchw"},
                  {"output_shape", IntList{1, 16, 16, 17}}};
  EXPECT_EQ(m.node("avg"), expected);
  expected.set("op", "max_pool");
  EXPECT_EQ(m.node("max"), expected);
  EXPECT_FALSE(m.graph().has_node("indices"));
  EXPECT_EQ(m.node("global"), (Record{{"op", "avg_pool"},
                                      {"input", "x"},
                                      {"size", IntList{32, 32}},
                                      {"stride", IntList{1, 1}},
                                      {"head", IntList{0, 0}},
                                      {"tail", IntList{0, 0}},
                                      {"datatype", dtypes::float32},
                                      {"format", "nchw"},
                                      {"output_shape", IntList{1, 16, 1, 1}}}));
  EXPECT_EQ(m.node("x").at("output_shape").as_int_list(), (IntList{1, 16, 32, 32}));
}

// GlobalMaxPool is one max_pool window over the height and width; MaxPool's indices, which
// no layer computes, are refused by name when the outputs need them.
TEST(ONNXPooling, GlobalMaxPoolAndTheIndicesOfTheMaxima) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 16, 6, 5});
  b.node("GlobalMaxPool", {"x"}, {"y"});
  b.output("y");
  AsImported m(b.finish());
  EXPECT_EQ(m.node("y"), (Record{{"op", "max_pool"},
                                 {"input", "x"},
                                 {"size", IntList{6, 5}},
                                 {"stride", IntList{1, 1}},
                                 {"head", IntList{0, 0}},
                                 {"tail", IntList{0, 0}},
                                 {"datatype", dtypes::float32},
                                 {"format", "nchw"},
                                 {"output_shape", IntList{1, 16, 1, 1}}}));

  for (const bool as_output : {true, false}) {
    SCOPED_TRACE(as_output ? "indices as an output" : "indices read by a node");
    ONNXModelBuilder idx;
    idx.input("x", TP::FLOAT, {1, 4, 8, 8});
    idx.node("MaxPool", {"x"}, {"y", "z"}, {attribute("kernel_shape", Ints{2, 2})});
    idx.output("y");
    if (as_output) {
      idx.output("z", TP::INT64);
    } else {
      idx.node("Cast", {"z"}, {"zf"}, {attribute("to", 1)});
      idx.node("Add", {"y", "zf"}, {"sum"});
      idx.output("sum");
    }
    EXPECT_EQ(import_error<ValueError>(idx.finish()),
              "MaxPool node 'y_node' (output 'y'): the model's outputs need its second output 'z' (the indices of "
              "the maxima), which no layer computes");
  }
}

// Attributes the pooling layers cannot honour are refused where they change the result.
TEST(ONNXPooling, AttributesWithoutALayerCounterpart) {
  struct Case {
    const char* what;
    const char* op;
    std::int64_t in;
    std::vector<onnx::AttributeProto> attrs;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"ceil_mode rounds 2.5 up", "MaxPool", 7, {attribute("ceil_mode", 1)}, true},
      {"ceil_mode on an exact division", "MaxPool", 8, {attribute("ceil_mode", 1)}, false},
      {"dilations", "MaxPool", 8, {attribute("dilations", Ints{2, 2})}, true},
      {"count_include_pad with pads",
       "AveragePool",
       8,
       {attribute("count_include_pad", 1), attribute("pads", Ints{1, 1, 1, 1})},
       true},
      {"count_include_pad without pads",
       "AveragePool",
       8,
       {attribute("count_include_pad", 1)},
       false},
      {"count_include_pad on MaxPool",
       "MaxPool",
       8,
       {attribute("count_include_pad", 1), attribute("pads", Ints{1, 1, 1, 1})},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 4, c.in, c.in});
    auto attrs = c.attrs;
    attrs.push_back(attribute("kernel_shape", Ints{2, 2}));
    attrs.push_back(attribute("strides", Ints{2, 2}));
    b.node(c.op, {"x"}, {"y"}, attrs);
    b.output("y");
    if (c.refused) {
      const std::string error = import_error<ValueError>(b.finish());
      EXPECT_NE(error.find(std::string(c.op) + " node 'y_node' (output 'y')"), std::string::npos) << error;
    } else {
      AsImported m(b.finish());
      EXPECT_TRUE(m.graph().has_node("y"));
    }
  }
}

// "ceil_mode": the model's extents are rounded up, less a last window that would start in
// the end padding (ONNX leaves it out; ONNX Runtime gives these extents). Where they are the
// extents rounding down gives, the pool converts; otherwise the refusal quotes the model's
// extents, then the pooling layers'.
TEST(ONNXPooling, CeilModeIsComparedWithTheModelsOwnExtents) {
  struct Case {
    const char* what;
    std::int64_t in;
    Ints pads;
    IntList shape;            // the output, when it converts
    const char* refusal;      // else
  };
  const std::vector<Case> cases = {
      {"one element under a 2 x 2 window: ONNX gives 1, rounding down 0", 1, {0, 0, 0, 0}, {},
       "MaxPool node 'y_node' (output 'y'): \"ceil_mode\" gives output extents [1, 1] where pooling layers give "
       "[0, 0]"},
      {"5 rounded up: 3 where rounding down gives 2", 5, {0, 0, 0, 0}, {},
       "MaxPool node 'y_node' (output 'y'): \"ceil_mode\" gives output extents [3, 3] where pooling layers give "
       "[2, 2]"},
      {"the window rounding up adds would start in the end padding", 5, {1, 1, 1, 1}, {1, 4, 3, 3}, nullptr},
      {"the end padding alone is past the last window", 4, {0, 0, 1, 1}, {1, 4, 2, 2}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 4, c.in, c.in});
    b.node("MaxPool", {"x"}, {"y"},
           {attribute("kernel_shape", Ints{2, 2}), attribute("strides", Ints{2, 2}), attribute("pads", c.pads),
            attribute("ceil_mode", 1)});
    b.output("y");
    if (c.refusal != nullptr) {
      EXPECT_EQ(import_error<ValueError>(b.finish()), c.refusal);
    } else {
      AsImported m(b.finish());
      EXPECT_EQ(m.node("y").at("output_shape").as_int_list(), c.shape);
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
