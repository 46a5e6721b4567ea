// The steps the operator importers share: node fields, attribute walks and the
// five-dimension rule.
#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/importer_table.hpp"
#include "kestrova_qnf/onnx_reader/reader_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

using namespace onnx_reader;

onnx::NodeProto make_node(std::vector<std::string> inputs,
                          std::vector<onnx::AttributeProto> attributes) {
  ONNXModelBuilder b;
  return b.node("Op", std::move(inputs), {"out"}, std::move(attributes));
}

TEST(ONNXNodeAccess, InputsAndOutputs) {
  const onnx::NodeProto node = make_node({"x", "", "z"}, {});
  EXPECT_EQ(input_name(node, 2), "z");
  EXPECT_EQ(output_name(node, 0), "out");
  EXPECT_THROW(input_name(node, 3), IndexError);
  EXPECT_THROW(output_name(node, 1), IndexError);
  EXPECT_TRUE(has_input(node, 0));
  EXPECT_FALSE(has_input(node, 1));  // omitted optional input
  EXPECT_FALSE(has_input(node, 3));
}

TEST(ONNXNodeAccess, AttributeWalksKeepTheLastValue) {
  const onnx::NodeProto node = make_node(
      {"x"}, {attribute("alpha", 0.1f), attribute("alpha", 0.2f), attribute("axis", 3),
              attribute("pads", std::vector<std::int64_t>{1, 2}),
              attribute("mode", "nearest"), attribute("bad", std::string("\xff", 1))});
  EXPECT_EQ(attribute_float(node, "alpha", 0.01), static_cast<double>(0.2f));
  EXPECT_EQ(attribute_float(node, "beta", 0.01), 0.01);
  EXPECT_EQ(attribute_int(node, "axis", -1), 3);
  EXPECT_EQ(attribute_int(node, "alpha", 7), 0);  // an unset field reads as 0
  EXPECT_EQ(attribute_text(node, "mode", "linear"), "nearest");
  EXPECT_THROW(attribute_text(node, "bad", ""), ValueError);
  // ints are copied over the defaults; entries not given keep theirs.
  EXPECT_EQ(attribute_ints(node, "pads", IntList{0, 0, 0, 0}), (IntList{1, 2, 0, 0}));
  EXPECT_THROW(attribute_ints(node, "pads", IntList{0}), IndexError);
  EXPECT_EQ(attribute_ints(node, "pads"), (IntList{1, 2}));
  EXPECT_EQ(attribute_ints(node, "perm"), std::nullopt);
  EXPECT_EQ(attribute_tensor(node, "value"), nullptr);
}

TEST(ONNXNodeAccess, AxesAndGeneratedNames) {
  const onnx::NodeProto node = make_node({"x"}, {});
  struct Case {
    std::int64_t axis, rank, position;  // position -1: refused
  };
  for (const auto& c : std::vector<Case>{
           {0, 4, 0}, {3, 4, 3}, {-1, 4, 3}, {-4, 4, 0}, {4, 4, -1}, {-5, 4, -1}, {0, 0, -1}}) {
    SCOPED_TRACE(std::to_string(c.axis) + " of " + std::to_string(c.rank));
    if (c.position < 0) {
      EXPECT_THROW(normalized_axis(node, c.axis, c.rank), ValueError);
    } else {
      EXPECT_EQ(normalized_axis(node, c.axis, c.rank), c.position);
    }
  }

  // A generated name passes over graph nodes and over tensors of the model still to come.
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {2});
  b.node("Relu", {"x"}, {"y_ks"});
  b.node("Relu", {"y_ks"}, {"y_ks_1"});
  b.output("y_ks_1");
  ONNXImporter reader(b.finish());
  reader.generate_import_graph();
  reader.nxgraph.add_node("z");
  const auto generated = [&](std::string_view base) {
    return model_graph::unique_node_name(reader.nxgraph, base, reader.model_tensor_names());
  };
  EXPECT_EQ(generated("y_ks"), "y_ks_2");
  EXPECT_EQ(generated("z"), "z_1");
  EXPECT_EQ(generated("w"), "w");
  // A message names the node by its name and by the tensor it computes.
  EXPECT_EQ(node_label(node), "Op node 'out_node' (output 'out')");
  onnx::NodeProto unnamed = node;
  unnamed.clear_name();
  EXPECT_EQ(node_label(unnamed), "Op node with output 'out'");
  onnx::NodeProto same = node;
  same.set_name("out");
  EXPECT_EQ(node_label(same), "Op node 'out'");
}

// A record written in the model's terms is held as four when its shape has five or more
// entries and a first extent of 1: its payload and grid axis go along; other first extents
// of such shapes are refused naming the tensor, an extent of 0 (no element) is left to the
// rule for empty tensors, and a record already held stays as it is.
TEST(ONNXFiveDimRule, HoldsAResultOrRefusesIt) {
  struct Case {
    const char* what;
    IntList shape;
    std::int64_t quant_axis;
    bool refused;
    IntList held;  // the output_shape after, when not refused
    std::int64_t held_quant_axis;
    std::size_t scales = 2;
  };
  const std::vector<Case> cases = {
      {"four dimensions", {2, 3, 4, 5}, 1, false, {2, 3, 4, 5}, 1},
      {"five, first extent 1", {1, 2, 6, 4, 5}, 2, false, {2, 6, 4, 5}, 1},
      {"six, first two extents 1", {1, 1, 2, 3, 4, 5}, 5, false, {1, 2, 3, 4, 5}, 4},
      {"a grid of one scale keeps its axis", {1, 2, 3, 4, 5}, 3, false, {2, 3, 4, 5}, 3, 1},
      {"a grid counted from the end", {1, 2, 3, 4, 5}, -1, false, {2, 3, 4, 5}, -1},
      {"first extent 2", {2, 1, 6, 4, 5}, 1, true, {}, 0},
      {"first extent 0", {0, 2, 3, 4, 5}, 1, false, {0, 2, 3, 4, 5}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Record r{{"op", "dequant"},
             {"output_shape", c.shape},
             {"quant_scale", NdArray::full(dtypes::float32, Shape{static_cast<std::int64_t>(c.scales)}, 0.5)},
             {"quant_axis", c.quant_axis},
             {"np_tensor", NdArray::zeros(dtypes::float32, Shape(c.shape.begin(), c.shape.end()))}};
    if (c.refused) {
      try {
        hold_result(r, "t");
        ADD_FAILURE() << "not refused";
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), ONNXImporter::fill(ONNXImporter::kFiveDimMessage, "t"));
      }
      EXPECT_FALSE(r.contains("base_shape"));
      continue;
    }
    hold_result(r, "t");
    EXPECT_EQ(r.at("output_shape").as_int_list(), c.held);
    EXPECT_EQ(r.at("np_tensor").as_array().shape(), Shape(c.held.begin(), c.held.end()));
    EXPECT_EQ(r.at("quant_axis").as_int(), c.held_quant_axis);
    EXPECT_EQ(r.contains("base_shape"), c.held != c.shape);
    if (r.contains("base_shape")) {
      EXPECT_EQ(shape_of(r), c.shape);
      // Held once: a second pass changes nothing.
      const Record before = r;
      EXPECT_TRUE(hold_record(r, "t"));
      EXPECT_EQ(r, before);
      // The axes of the two shapes, each way.
      for (std::int64_t a = 1; a < static_cast<std::int64_t>(c.shape.size()); ++a) {
        EXPECT_EQ(held_axis(c.shape, a), a - 1);
        EXPECT_EQ(model_axis(r, a - 1), a);
      }
      EXPECT_EQ(held_axis(c.shape, 0), std::nullopt);
      EXPECT_EQ(model_form(c.held).size(), c.held.size() < 5 ? c.held.size() : c.shape.size());
    }
  }
  EXPECT_EQ(held_entries({1, 2, 3, 4, 5}, {9, 8, 7, 6, 5}), (IntList{8, 7, 6, 5}));
  EXPECT_EQ(held_entries({2, 3, 4, 5}, {9, 8, 7, 6}), (IntList{9, 8, 7, 6}));
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
