// The steps the operator importers share: node fields, attribute walks and the
// five-dimension rule with its variant hooks.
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

TEST(ONNXFiveDimRule, PlainFormAndVariantHooks) {
  ONNXImporter reader(std::make_shared<const std::vector<std::uint8_t>>());
  const auto add = [&](const std::string& name, IntList shape) {
    reader.nxgraph.add_node(name, Record{{"op", "concat"}, {"axis", 2}, {"output_shape", shape}});
  };
  add("four", {2, 3, 4, 5});
  EXPECT_FALSE(apply_five_dim_rule(reader, "four"));
  EXPECT_FALSE(reader.nxgraph.node("four").contains("base_shape"));

  // A variant that keeps the join axis: base_axis, and the axis one lower.
  const FiveDimVariant concat{
      [](const Record& r) { return r.at("axis").as_int() != 0; },
      [](Record& r) {
        r.set("base_axis", r.at("axis"));
        r.set("axis", r.at("axis").as_int() - 1);
      }};
  add("five", {1, 2, 6, 4, 5});
  EXPECT_TRUE(apply_five_dim_rule(reader, "five", concat));
  const Record& five = reader.nxgraph.node("five");
  EXPECT_EQ(five.at("base_shape").as_int_list(), (IntList{1, 2, 6, 4, 5}));
  EXPECT_EQ(five.at("output_shape").as_int_list(), (IntList{2, 6, 4, 5}));
  EXPECT_EQ(five.at("base_axis").as_int(), 2);
  EXPECT_EQ(five.at("axis").as_int(), 1);

  add("refused", {1, 2, 6, 4, 5});
  reader.nxgraph.node("refused").set("axis", 0);
  add("leading", {2, 1, 6, 4, 5});
  for (const char* name : {"refused", "leading"}) {
    try {
      apply_five_dim_rule(reader, name, concat);
      ADD_FAILURE() << name;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), ONNXImporter::fill(ONNXImporter::kFiveDimMessage, name));
    }
    EXPECT_FALSE(reader.nxgraph.node(name).contains("base_shape"));
  }
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
