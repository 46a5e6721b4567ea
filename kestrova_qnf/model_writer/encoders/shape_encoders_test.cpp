#include <gtest/gtest.h>

#include <limits>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/model_writer/encoders/layer_family_test_support.hpp"

namespace kestrova_qnf {
namespace {

using namespace writer_test;
using Params = std::optional<std::vector<std::string>>;

Record pad_node(Value head, Value tail) {
  return {{"op", "pad"}, {"input", "a"}, {"output_shape", IntList{1, 5, 5, 3}},
          {"head", std::move(head)}, {"tail", std::move(tail)}, {"value", 0.0}};
}

// The "fusible" marker counts by the key's presence alone and is the fourth parameter.
TEST(ShapeEncoders, PadMarksFusibleByPresence) {
  const std::vector<std::string> three = {"head shape=[0,1,1,0]", "tail shape=[0,2,2,0]",
                                          "value shape=[1] f32=[0]"};
  std::vector<std::string> four = three;
  four.push_back("fusible shape=[]");
  Record plain = pad_node(IntList{0, 1, 1, 0}, IntList{0, 2, 2, 0});
  EXPECT_EQ(params_of(encode("pad", plain).root()), Params(three));
  for (const Value& fusible : {Value(0), Value(false), Value(), Value(true)}) {
    SCOPED_TRACE(fusible.repr());
    Record node = plain;
    node.set("fusible", fusible);
    EXPECT_EQ(params_of(encode("pad", node).root()), Params(four));
  }
}

// head and tail as lists, tuples or integer arrays, of any lengths, are written as they
// stand, and the node keeps its own sequences.
TEST(ShapeEncoders, PadWritesHeadAndTailAsTheyStand) {
  struct Case {
    const char* what;
    Value head, tail;
    std::string head_param, tail_param;
  };
  const std::vector<Case> cases = {
      {"tuples", ValueList{0, 1, true, 0}, ValueList{0, 2, 2, 0}, "head shape=[0,1,1,0]",
       "tail shape=[0,2,2,0]"},
      {"arrays", NdArray::from_vector<std::int64_t>({0, 1, 1, 0}),
       NdArray::from_vector<std::int32_t>({0, 2, 2, 0}), "head shape=[0,1,1,0]", "tail shape=[0,2,2,0]"},
      {"empty", IntList{}, IntList{}, "head shape=[]", "tail shape=[]"},
      {"lengths differ", IntList{1, 2}, IntList{3}, "head shape=[1,2]", "tail shape=[3]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Record node = pad_node(c.head, c.tail);
    const Record before = node;
    const auto read = encode("pad", node);
    EXPECT_EQ(param_named(read.root(), "head"), c.head_param);
    EXPECT_EQ(param_named(read.root(), "tail"), c.tail_param);
    EXPECT_EQ(node, before);
  }
}

TEST(ShapeEncoders, PadRefusesWhatItCannotCarry) {
  Record number_head = pad_node(3, IntList{0});
  EXPECT_THROW(encode("pad", number_head), TypeError);
  Record wide_tail = pad_node(IntList{0}, IntList{1LL << 40});
  EXPECT_THROW(encode("pad", wide_tail), ValueError);
  // head, tail and value are read before the operand.
  Record no_value = pad_node(IntList{0}, IntList{0});
  no_value.erase("value");
  no_value.erase("input");
  try {
    encode("pad", no_value);
    ADD_FAILURE() << "no error";
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "value");
  }
}

// The fill travels as the node holds it, in DataI16 or DataF32; an integer beyond int16 (an
// int32 pad filling with 100000) travels as the float32 number equal to it, and one that no
// float32 equals is refused naming the value, not held as another number.
TEST(ShapeEncoders, PadFillTravelsInAFieldThatHoldsIt) {
  struct Case {
    const char* what;
    Value fill;
    std::string param;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"the integer 0", 0, "value shape=[1] i16=[0]"},
      {"int16's ends", -32768, "value shape=[1] i16=[-32768]"},
      {"a whole float beyond int16", 40000.0, "value shape=[1] f32=[40000]"},
      {"-1e9 as a float", -1e9, "value shape=[1] f32=[-1000000000]"},
      {"an integer beyond int16", 100000, "value shape=[1] f32=[100000]"},
      {"one just past int16", 32768, "value shape=[1] f32=[32768]"},
      {"-1e9 as an integer", std::int64_t{-1000000000}, "value shape=[1] f32=[-1000000000]"},
      {"2^24", std::int64_t{1} << 24, "value shape=[1] f32=[16777216]"},
      {"an int32 array of no dimensions", NdArray::full(dtypes::int32, {}, 100000), "value shape=[1] f32=[100000]"},
      {"2^24 + 1", (std::int64_t{1} << 24) + 1, ""},
      {"int32's largest", std::int64_t{2147483647}, ""},
      {"int64's largest", std::numeric_limits<std::int64_t>::max(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Record node = pad_node(IntList{0, 1, 1, 0}, IntList{0, 1, 1, 0});
    node.set("value", c.fill);
    if (!c.param.empty()) {
      EXPECT_EQ(param_named(encode("pad", node).root(), "value"), c.param);
      continue;
    }
    try {
      encode("pad", node);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), fmt::format("its fill value {} lies beyond the 16-bit integers and no 32-bit "
                                                    "float equals it, the two forms in which a pad layer holds its fill",
                                                    c.fill.to_int()));
    }
  }
}

// Without strides every step is 1, one per listed axis; lists are never checked
// against each other.
TEST(ShapeEncoders, SliceStridesDefaultToOnes) {
  struct Case {
    const char* what;
    Record keys;
    std::vector<std::string> params;
  };
  const std::vector<Case> cases = {
      {"two axes, no strides",
       {{"axes", IntList{1, 2}}, {"begin", IntList{0, 1}}, {"end", IntList{4, -1}}},
       {"axes shape=[1,2]", "head shape=[0,1]", "tail shape=[4,-1]", "strides shape=[1,1]"}},
      {"nothing sliced", {{"axes", IntList{}}, {"begin", IntList{}}, {"end", IntList{}}},
       {"axes shape=[]", "head shape=[]", "tail shape=[]", "strides shape=[]"}},
      {"strides of another length",
       {{"axes", IntList{3}}, {"begin", IntList{0}}, {"end", IntList{2}}, {"strides", IntList{2, 2}}},
       {"axes shape=[3]", "head shape=[0]", "tail shape=[2]", "strides shape=[2,2]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Record node{{"op", "slice"}, {"input", "a"}, {"output_shape", IntList{1, 4, 4, 2}}};
    node.update(c.keys);
    EXPECT_EQ(params_of(encode("slice", node).root()), Params(c.params));
  }
}

// The reshape target is output_shape, in the layer's Shape and again in its one
// parameter, whatever the node's own `shape` says.
TEST(ShapeEncoders, ReshapeCarriesOutputShapeTwice) {
  for (const IntList& target : {IntList{}, IntList{1, -1}, IntList{2, 3, 4}}) {
    SCOPED_TRACE(Value(target).repr());
    Record node{{"op", "reshape"}, {"input", "b"}, {"output_shape", target}, {"shape", IntList{24}}};
    const auto read = encode("reshape", node);
    const qnfx::Layer* l = read.root();
    ASSERT_NE(l->Params(), nullptr);
    ASSERT_EQ(l->Params()->size(), 1u);
    const qnfx::Tensor* shape = l->Params()->Get(0);
    EXPECT_EQ(to_vector(l->Shape()), std::vector<std::int32_t>(target.begin(), target.end()));
    // Present also when empty, and no data field.
    EXPECT_EQ(describe(shape), fmt::format("shape shape=[{}]", fmt::join(target, ",")));
    EXPECT_EQ(to_vector(l->Inputs()), (std::vector<std::uint32_t>{5}));
  }
}

// Resize has no defaults: each of its keys is required, read after the operand.
TEST(ShapeEncoders, ResizeRequiresEveryKey) {
  const Record full{{"op", "resize"}, {"input", "a"}, {"output_shape", IntList{1, 8, 8, 3}},
                    {"mode", 0}, {"align_corners", true}, {"half_pixel_centers", false}};
  struct Case {
    std::vector<std::string> drop;
    std::string key;
  };
  for (const auto& c : std::vector<Case>{{{"input", "mode"}, "input"},
                                         {{"mode", "align_corners"}, "mode"},
                                         {{"align_corners"}, "align_corners"},
                                         {{"half_pixel_centers"}, "half_pixel_centers"}}) {
    SCOPED_TRACE(c.key);
    Record node = full;
    for (const auto& k : c.drop) node.erase(k);
    try {
      encode("resize", node);
      ADD_FAILURE() << "no error";
    } catch (const KeyError& e) {
      EXPECT_EQ(e.key(), c.key);
    }
  }
  Record text_mode = full;
  text_mode.set("mode", "bilinear");
  EXPECT_THROW(encode("resize", text_mode), ValueError);
}

}  // namespace
}  // namespace kestrova_qnf
