// Gather, on models run through the reader.
#include <gtest/gtest.h>

#include <array>

#include <limits>
#include <tuple>

#include "kestrova_qnf/onnx_reader/importers/layout_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

using namespace layout_test;

// Builds a model of one Gather, y, over x and the int64 initializer i. The flag data_constant
// chooses the path through import_Gather: constant data is folded, while a graph input becomes a
// slice. An empty indices_shape makes the index a scalar.
ModelBytes gather_model(const Ints& data_shape, bool data_constant, const Ints& indices,
                        const Ints& indices_shape, std::int64_t axis) {
  ONNXModelBuilder b;
  if (data_constant) {
    // The entries count up from 0, so each expected value is also the flat position it was taken
    // from.
    b.initializer(counting("x", data_shape));
  } else {
    b.input("x", TP::FLOAT, dims_of(data_shape));
  }
  b.initializer(tensor<std::int64_t>("i", indices_shape, indices));
  b.node("Gather", {"x", "i"}, {"y"}, {attribute("axis", axis)});
  b.output("y");
  return b.finish();
}

TEST(ONNXGather, ConstantData) {
  struct Case {
    Ints shape, indices, indices_shape;
    std::int64_t axis;
    Ints out;
    std::vector<double> values;
  };
  // The indices' shape replaces the axis. Shape {2, 3} holds rows 0 1 2 and 3 4 5, so picking 0
  // and 2 on axis 1 gives 0, 2, 3, 5. The last case has 2-D indices, which turn a 1-D tensor into
  // {2, 2} and may repeat an entry.
  const std::vector<Case> cases = {
      {{3, 2}, {2}, {1}, 0, {1, 2}, {4, 5}},
      {{2, 3}, {0, 2}, {2}, 1, {2, 2}, {0, 2, 3, 5}},
      {{2, 3}, {-1}, {1}, -1, {2, 1}, {2, 5}},
      {{4}, {3, 0, 1, 1}, {2, 2}, 0, {2, 2}, {3, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.indices));
    AsImported m(gather_model(c.shape, true, c.indices, c.indices_shape, c.axis));
    const Record& y = m.node("y");
    EXPECT_EQ(y.at("op").as_text(), "constant");
    EXPECT_EQ(y.at("format").as_text(), "none");
    EXPECT_EQ(y.at("output_shape").as_int_list(), c.out);
    EXPECT_EQ(y.at("np_tensor").as_array().shape(), c.out);
    EXPECT_EQ(values_of(y), c.values);
    // The folded result holds its own values, so no edge from x remains.
    EXPECT_EQ(m.graph().in_degree("y"), 0u);
  }
  // An index outside the axis names the node and the data, whichever side it leaves by.
  EXPECT_EQ(import_error<IndexError>(gather_model({3, 2}, true, {3}, {1}, 0)),
            "Gather node 'y_node' (output 'y'): index 3 is out of range for axis 0 of size 3 of its input 'x' of shape [3, 2]");
  // The first index is valid, so this also shows that the check goes past it. The message quotes
  // -3 as the model gives it, not counted back from the end.
  EXPECT_EQ(import_error<IndexError>(gather_model({3, 2}, true, {0, -3}, {2}, 1)),
            "Gather node 'y_node' (output 'y'): index -3 is out of range for axis 1 of size 2 of its input 'x' of shape [3, 2]");
}

// One entry of a computed tensor: a slice of the axis. A 1-D index of one entry keeps the
// axis with extent 1 (the slice is the result); a scalar index drops it (a reshape behind the
// slice).
TEST(ONNXGather, OneEntryOfAComputedTensor) {
  struct Case {
    Ints index_shape;
    // Here picked is the index after counting back from the end: -1 on an axis of extent 4 is 3,
    // cut as begin 3 and end 4.
    std::int64_t index, axis, picked;
    Ints slice_shape, out;
  };
  const std::vector<Case> cases = {
      {{1}, 2, 0, 2, {1, 16}, {1, 16}},  {{1}, -1, 0, 3, {1, 16}, {1, 16}},
      {{}, 2, 0, 2, {1, 16}, {16}},      {{}, -1, 0, 3, {1, 16}, {16}},
      {{1}, 2, 1, 2, {4, 1}, {4, 1}},    {{}, 2, 1, 2, {4, 1}, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.index_shape) + " " + std::to_string(c.index) + " axis " +
                 std::to_string(c.axis));
    AsImported m(gather_model({4, 16}, false, {c.index}, c.index_shape, c.axis));
    const bool scalar = c.index_shape.empty();
    // The node that gives the final result must carry the name y. With a scalar index that is the
    // reshape, so the slice takes a helper name.
    const std::string slice = scalar ? "y_slice" : "y";
    const Record& s = m.node(slice);
    EXPECT_EQ(s.at("op").as_text(), "slice");
    EXPECT_EQ(s.at("axes").as_int_list(), (Ints{0, 1}));
    // Both axes start out whole, and only the gathered one is narrowed, to a single entry.
    Ints begin{0, 0}, end{4, 16};
    begin[static_cast<std::size_t>(c.axis)] = c.picked;
    end[static_cast<std::size_t>(c.axis)] = c.picked + 1;
    EXPECT_EQ(s.at("begin").as_int_list(), begin);
    EXPECT_EQ(s.at("end").as_int_list(), end);
    EXPECT_EQ(s.at("output_shape").as_int_list(), c.slice_shape);
    EXPECT_EQ(m.graph().predecessors(slice), (std::vector<std::string>{"x"}));
    const Record& y = m.node("y");
    EXPECT_EQ(y.at("output_shape").as_int_list(), c.out);
    if (scalar) {
      EXPECT_EQ(y.at("op").as_text(), "reshape");
      EXPECT_EQ(y.at("input").as_text(), "y_slice");
      EXPECT_EQ(m.graph().predecessors("y"), (std::vector<std::string>{"y_slice"}));
    } else {
      EXPECT_FALSE(m.graph().has_node("y_slice"));
    }
  }
  {
    // A scalar index that an Identity passes on is a scalar index.
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {4, 16});
    b.initializer(tensor<std::int64_t>("k", {}, {2}));
    // The rank must be followed back through the Identity to k. Judged by a held shape of [1], the
    // index would keep the axis and give {1, 16} instead of {16}.
    b.node("Identity", {"k"}, {"i"});
    b.node("Gather", {"x", "i"}, {"y"});
    b.output("y");
    AsImported m(b.finish());
    EXPECT_EQ(m.node("y").at("output_shape").as_int_list(), (Ints{16}));
    EXPECT_EQ(m.node("y").at("op").as_text(), "reshape");
  }
  // Index 4 is one past the last entry of an extent of 4, refused for the 1-D and the scalar form
  // alike.
  import_error<IndexError>(gather_model({4, 16}, false, {4}, {1}, 0));
  import_error<IndexError>(gather_model({4, 16}, false, {4}, {}, 0));
  // More than one entry is refused by name.
  EXPECT_EQ(import_error<ValueError>(gather_model({4, 16}, false, {0, 1}, {2}, 0)),
            "Gather node 'y_node' (output 'y'): it picks 2 entries ([2]) of axis 0 of a computed tensor; the "
            "converter imports the pick of one entry only");
  {
    // Indices from a computed tensor.
    ONNXModelBuilder b;
    // The data is constant on purpose: the indices are checked before the importer looks at the
    // data, so constant data does not avoid the refusal.
    b.initializer(counting("x", {4}));
    b.input("i", TP::INT64, {1});
    b.node("Gather", {"x", "i"}, {"y"});
    b.output("y");
    EXPECT_EQ(import_error<ValueError>(b.finish()),
              "Gather node 'y_node' (output 'y'): its indices 'i' are computed by the model, not a constant");
  }
}

// The slice beside the reshape takes a free name when the model has a tensor y_slice.
TEST(ONNXGather, HelperNameOfTheModelIsNotTaken) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {4, 16});
  b.initializer(tensor<std::int64_t>("i", {}, {1}));
  b.node("Gather", {"x", "i"}, {"y"});
  // The Relu comes after the Gather, so its output y_slice has no node yet when the helper name is
  // chosen. The choice must therefore also look at the model's tensor names, not just at the nodes
  // added so far.
  b.node("Relu", {"y"}, {"y_slice"});
  b.output("y_slice");
  AsImported m(b.finish());
  EXPECT_EQ(m.node("y_slice").at("op").as_text(), "relu");
  // The reshape must read from the renamed slice; an input of y_slice would point at the Relu,
  // which itself depends on y.
  EXPECT_EQ(m.node("y").at("input").as_text(), "y_slice_1");
  EXPECT_EQ(m.node("y_slice_1").at("op").as_text(), "slice");
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
