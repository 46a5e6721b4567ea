// Shape, Fill and the value tracers.
#include <gtest/gtest.h>

#include "kestrova_qnf/zidud_reader/importers/shape.hpp"
#include "kestrova_qnf/zidud_reader/importers/shape_test_support.hpp"

namespace kestrova_qnf::zidud_test {
namespace {

using Names = std::vector<std::string>;
using zidud_reader::get_value;

TEST(ZIdudShape, AnInt32ConstantOfTheInputShape) {
  for (const IntList& in : {IntList{1, 224, 224, 3}, IntList{}}) {
    SCOPED_TRACE(Value(in).repr());
    ZIdudModelBuilder b;
    tensor(b, "x", in);
    b.node("shape/read", "Shape", {"x"});
    Direct d(b);
    d.import("shape/read");
    const IntList n{static_cast<std::int64_t>(in.size())};
    // Named exactly as the IR node: "/read" stays.
    EXPECT_EQ(d.graph().node("shape/read"), (Record{{"op", "constant"},
                                                    {"np_tensor", NdArray::from_ints(dtypes::int32, in)},
                                                    {"shape", n},
                                                    {"output_shape", n},
                                                    {"dtype", dtypes::int32}}));
    EXPECT_EQ(d.graph().node("shape/read").at("np_tensor").as_array().dtype(), dtypes::int32);
    EXPECT_EQ(d.graph().in_degree("shape/read"), 0u);
    EXPECT_EQ(d.graph().out_degree("x"), 0u);
  }
}

// A graph of records made by hand, for the tracers.
struct Traced {
  Traced() : reader(std::make_shared<const zidud_ir::GraphDef>()) {}
  void constant(const std::string& name, NdArray value) {
    reader.nxgraph.add_node(name, Record{{"op", "constant"}, {"np_tensor", std::move(value)}});
  }
  void node(const std::string& name, Record record) { reader.nxgraph.add_node(name, std::move(record)); }
  NdArray value(const std::string& name) { return get_value(reader, reader.nxgraph.node(name)); }
  ZIdudImporter reader;
};

NdArray ints_of(const IntList& values, std::optional<Shape> shape = {}) {
  return NdArray::from_ints(dtypes::int32, values, shape);
}

TEST(ZIdudTracers, ValuesBehindTheNodes) {
  Traced t;
  t.constant("shape", ints_of({1, 224, 224, 3}));
  t.constant("ones", ints_of({0, 0, 0, 1}));
  t.constant("grid", ints_of({0, 1, 2, 3, 4, 5}, Shape{2, 3}));
  t.node("reshaped", Record{{"op", "reshape"}, {"input", "shape/read"}, {"shape", IntList{2, 2}}});
  t.node("sub", Record{{"op", "sub"}, {"x", "shape"}, {"y", "ones"}});
  t.node("shape_of", Record{{"op", "shape_of"}, {"output_shape", IntList{5, 6}}});
  t.node("s1", Record{{"op", "stack"}, {"_values", TextList{"e1", "e2"}}, {"axis", 0}});
  t.node("e1", Record{{"op", "whatever"}, {"input", "ones"}});  // its input's value
  t.node("e2", Record{{"op", "constant"}, {"np_tensor", ints_of({4, 5, 6, 7})}});
  EXPECT_EQ(t.value("reshaped").to_ints(), (IntList{1, 224, 224, 3}));
  EXPECT_EQ(t.value("reshaped").shape(), Shape{4});  // the reshape's own shape is not applied
  EXPECT_EQ(t.value("sub").to_ints(), (IntList{1, 224, 224, 2}));
  EXPECT_EQ(t.value("shape_of").to_ints(), (IntList{5, 6}));
  EXPECT_EQ(t.value("s1").shape(), (Shape{2, 4}));
  EXPECT_EQ(t.value("s1").to_ints(), (IntList{0, 0, 0, 1, 4, 5, 6, 7}));
  // A concat joins its values, each in its node's shape (a reshape's value comes unreshaped).
  t.node("c22", Record{{"op", "constant"},
                       {"np_tensor", ints_of({4, 5, 6, 7}, Shape{2, 2})},
                       {"output_shape", IntList{2, 2}}});
  t.node("r22", Record{{"op", "reshape"}, {"input", "shape"}, {"output_shape", IntList{2, 2}}});
  t.node("joined", Record{{"op", "concat"}, {"values", TextList{"c22", "r22"}}, {"axis", -1}});
  EXPECT_EQ(t.value("joined").shape(), (Shape{2, 4}));
  EXPECT_EQ(t.value("joined").to_ints(), (IntList{4, 5, 1, 224, 6, 7, 224, 3}));

  struct SliceCase {
    const char* input;
    IntList axes, begin, end;
    Shape shape;
    IntList values;
  };
  const std::vector<SliceCase> slices = {
      {"shape", {0}, {1}, {3}, {2}, {224, 224}},
      {"shape", {0}, {1}, {10}, {3}, {224, 224, 3}},
      {"shape", {0}, {-1}, {4}, {1}, {3}},
      {"shape", {0}, {1}, {4}, {3}, {224, 224, 3}},  // the end of the axis is its extent
      {"shape", {0}, {1}, {0}, {0}, {}},             // an end of 0 is the position 0
      {"grid", {0, 1}, {0, 1}, {1, 3}, {1, 2}, {1, 2}},
      {"grid", {1}, {1}, {3}, {2, 2}, {1, 2, 4, 5}},
      {"grid", {1, 0}, {1, 0}, {3, 1}, {1, 2}, {1, 2}},
      {"grid", {-1, 1, 1}, {0, 2, 0}, {1, 3, 1}, {2, 1}, {2, 5}},  // first listing counts
  };
  for (const auto& c : slices) {
    SCOPED_TRACE(testing::Message() << c.input << " axes " << Value(c.axes).repr() << " begin "
                                    << Value(c.begin).repr() << " end " << Value(c.end).repr());
    t.node("cut", Record{{"op", "slice"}, {"input", c.input}, {"axes", c.axes}, {"begin", c.begin}, {"end", c.end}});
    const NdArray v = t.value("cut");
    EXPECT_EQ(v.shape(), c.shape);
    EXPECT_EQ(v.to_ints(), c.values);
  }
}

TEST(ZIdudTracers, NodesWithoutValues) {
  Traced t;
  t.constant("k", ints_of({1, 2}));
  t.node("c", Record{{"op", "relu"}, {"x", "k"}});
  t.node("short", Record{{"op", "reshape"}, {"input", "k"}, {"output_shape", IntList{3}}});
  t.node("joined", Record{{"op", "concat"}, {"values", TextList{"short"}}, {"axis", 0}});
  t.node("far", Record{{"op", "slice"}, {"input", "k"}, {"axes", IntList{5}}, {"begin", IntList{0}}, {"end", IntList{1}}});
  t.node("lost", Record{{"op", "reshape"}, {"input", "gone"}});
  EXPECT_THROW(t.value("c"), AttributeError);
  try {
    t.value("joined");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "The value of 'short' holds 2 elements, but its shape [3] holds 3");
  }
  // A stacked element that the model computes (a model input, without an `input` of its own)
  // is traced by its op, which names it, never read as a constant (a bare KeyError on
  // np_tensor); a constant without its array is said.
  t.node("x", Record{{"op", "external"}});
  t.node("dims", Record{{"op", "stack"}, {"_values", TextList{"k", "x"}}, {"axis", 0}});
  try {
    t.value("dims");
    FAIL();
  } catch (const AttributeError& e) {
    EXPECT_STREQ(e.what(), "No value tracer get_value_external: a node of op 'external' holds no constant value this "
                           "reader can read");
  }
  t.node("hollow", Record{{"op", "constant"}});
  try {
    t.value("hollow");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "A constant node holds no array (np_tensor) to trace a value from");
  }
  try {
    t.value("far");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Axes goes too high, currently not handled");
  }
  try {
    t.value("lost");
    FAIL();
  } catch (const AssertionFailure& e) {
    EXPECT_STREQ(e.what(), "Graph doesn't contain required node: gone");
  }
  // A chain longer than the tracers follow, and a loop, are errors, not a stack overflow.
  for (int i = 0; i < 2 * zidud_reader::kMaxTraceDepth; ++i) {
    t.node("r" + std::to_string(i), Record{{"op", "reshape"}, {"input", i == 0 ? "k" : "r" + std::to_string(i - 1)}});
  }
  EXPECT_EQ(t.value("r10").to_ints(), (IntList{1, 2}));
  EXPECT_THROW(t.value("r" + std::to_string(2 * zidud_reader::kMaxTraceDepth - 1)), ValueError);
  t.node("loop", Record{{"op", "reshape"}, {"input", "loop"}});
  EXPECT_THROW(t.value("loop"), ValueError);
}

// Fill folds the dims and the value into one float32 constant and removes what computed
// them, except nodes something else still consumes.
TEST(ZIdudFill, FoldsIntoAConstant) {
  ZIdudModelBuilder b;
  tensor(b, "x", {1, 2, 3, 4});
  b.op("shape", "Shape", {"x"}, {4});
  ints(b, "begin", {1});
  ints(b, "size", {-1});
  b.op("hw", "Slice", {"shape", "begin", "size"}, {3});  // [2, 3, 4]: to the end of the axis
  ints(b, "seven", {7});
  b.op("use_shape", "Squeeze", {"shape"}, {4});  // another consumer of the Shape constant
  b.op("fill", "Fill", {"hw", "seven"}, {2, 3, 4});
  set_attr_int(b.op("out", "Concat", {"fill", "fill"}, {2, 3, 8}), "axis", 2);
  Imported m(b);
  const Record& fill = m.node("fill");
  EXPECT_EQ(fill.keys(), (Names{"op", "output_shape", "shape", "dtype", "np_tensor"}));
  EXPECT_EQ(fill.at("op").as_text(), "constant");
  EXPECT_EQ(fill.at("output_shape"), Value(IntList{2, 3, 4}));
  EXPECT_EQ(fill.at("shape"), Value(IntList{2, 3, 4}));
  EXPECT_EQ(fill.at("dtype").as_dtype(), dtypes::float32);  // the array's type, not the int32 value's
  EXPECT_TRUE(array_equal(fill.at("np_tensor").as_array(), NdArray::full(dtypes::float32, {2, 3, 4}, 7.0)));
  EXPECT_EQ(fill.at("np_tensor").as_array().dtype(), dtypes::float32);
  EXPECT_EQ(m.graph().in_degree("fill"), 0u);
  EXPECT_FALSE(m.graph().has_node("hw"));
  EXPECT_FALSE(m.graph().has_node("seven"));
  EXPECT_EQ(m.graph().successors("shape"), Names{"use_shape"});  // still consumed
}

// Dims that a Pack makes of a Shape's entry and a constant, the form TensorFlow writes for a
// fill of the input's batch: [x's batch, 3].
TEST(ZIdudFill, DimsPackedFromAShapeEntry) {
  ZIdudModelBuilder b;
  tensor(b, "x", {2, 5});
  b.op("shape", "Shape", {"x"}, {2});
  ints(b, "b0", {0});
  ints(b, "b1", {1});
  set_attr_int(b.op("batch", "StridedSlice", {"shape", "b0", "b1", "b1"}, {}), "shrink_axis_mask", 1);
  b.const_int("three", {}, {3});
  set_attr_int(b.op("dims", "Pack", {"batch", "three"}, {2}), "axis", 0);
  ints(b, "seven", {7});
  b.op("fill", "Fill", {"dims", "seven"}, {2, 3});
  b.op("out", "Relu", {"fill"}, {2, 3});
  Imported m(b);
  EXPECT_EQ(m.node("fill").at("shape"), Value(IntList{2, 3}));
  EXPECT_TRUE(array_equal(m.node("fill").at("np_tensor").as_array(), NdArray::full(dtypes::float32, {2, 3}, 7.0)));
  EXPECT_FALSE(m.graph().has_node("dims"));
}

// Dims from a dims node's `_values` (which a plug-in's nodes may carry): one dimension per
// element, each the first element of its value, truncated.
TEST(ZIdudFill, DimsFromElementRecords) {
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "no elements" : "two elements");
    ZIdudModelBuilder b;
    b.const_float("d1", {1}, {2.9f});
    ints(b, "d2", {3, 9});
    b.node("dims", "MakeDims", {"d1", "d2"});
    b.const_float("value", {1}, {1.5f});
    b.node("fill", "Fill", {"dims", "value"});
    b.node("out", "Squeeze", {"fill"});
    auto op = importer_plugin({{"MakeDims", [empty](ZIdudImporter& reader, const zidud_ir::NodeDef& n) {
                                  reader.get_node_from_graph(n, 0);
                                  reader.get_node_from_graph(n, 1);
                                  reader.nxgraph.add_node(n.name(), Record{{"op", "stack"},
                                                                           {"_values", empty ? TextList{} : TextList{"d1", "d2"}},
                                                                           {"axis", 0}});
                                  reader.nxgraph.add_edge("d1", n.name());
                                  reader.nxgraph.add_edge("d2", n.name());
                                }}});
    Imported m(b, {op});
    const IntList dims = empty ? IntList{} : IntList{2, 3};
    EXPECT_EQ(m.node("fill").at("shape"), Value(dims));
    EXPECT_TRUE(array_equal(m.node("fill").at("np_tensor").as_array(), NdArray::full(dtypes::float32, dims, 1.5)));
    EXPECT_EQ(m.node("fill").at("np_tensor").as_array().ndim(), static_cast<std::int64_t>(dims.size()));
    for (const char* gone : {"dims", "d1", "d2", "value"}) EXPECT_FALSE(m.graph().has_node(gone)) << gone;
  }
}

}  // namespace
}  // namespace kestrova_qnf::zidud_test
