// AVERAGE_POOL_2D and MAX_POOL_2D: window geometry, keys, the fused activation after the
// reader, messages and errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/tflite_reader/importers/spatial_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct PoolSpec {
  Shape32 input{1, 8, 8, 4};
  int size_h = 2;
  int size_w = 2;
  int stride_h = 2;
  int stride_w = 2;
  int padding = 0;
  int activation = 0;
};

// x (or a constant x) -> pool -> y.
ModelBytes pool_model(BuiltinOperator code, const PoolSpec& s, bool constant_input = false) {
  TFLiteModelBuilder b;
  const int x =
      constant_input ? zeros_constant(b, "x", s.input) : b.input("x", TensorType::FLOAT32, s.input);
  const int y = b.tensor("y", TensorType::FLOAT32, {9, 9, 9, 9});  // never read
  ts::Pool2DOptionsT o;
  o.filter_height = s.size_h;
  o.filter_width = s.size_w;
  o.stride_h = s.stride_h;
  o.stride_w = s.stride_w;
  o.padding = padding_code(s.padding);
  o.fused_activation_function = activation_code(s.activation);
  b.op(code, {x}, {y}, o);
  b.output(y);
  return b.finish();
}

PoolSpec pool(Shape32 input, int size_h, int size_w, int stride_h, int stride_w, int padding) {
  PoolSpec s;
  s.input = std::move(input);
  s.size_h = size_h;
  s.size_w = size_w;
  s.stride_h = stride_h;
  s.stride_w = stride_w;
  s.padding = padding;
  return s;
}

TEST(TFLiteSpatialPool, WindowGeometry) {
  struct Case {
    std::string name;
    PoolSpec spec;
    IntList output_shape;
    IntList head;
    IntList tail;
  };
  const IntList zeros{0, 0, 0, 0};
  // clang-format off
  const std::vector<Case> cases = {
      {"same, odd total at the tail", pool({1, 112, 112, 64}, 3, 3, 2, 2, 0), {1, 56, 56, 64},
       zeros, {0, 1, 1, 0}},
      {"same, even total", pool({1, 7, 10, 1}, 3, 3, 2, 1, 0), {1, 4, 10, 1}, {0, 1, 1, 0},
       {0, 1, 1, 0}},
      {"same, negative total is no padding", pool({1, 8, 8, 1}, 2, 2, 4, 4, 0), {1, 2, 2, 1},
       zeros, zeros},
      {"valid, truncated", pool({1, 8, 7, 16}, 3, 2, 2, 2, 1), {1, 3, 3, 16}, zeros, zeros},
      {"valid, global", pool({1, 7, 7, 1280}, 7, 7, 1, 1, 1), {1, 1, 1, 1280}, zeros, zeros},
      {"height before width", pool({1, 9, 9, 2}, 3, 1, 2, 1, 1), {1, 4, 9, 2}, zeros, zeros},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Record> records;
    for (const auto code : {BuiltinOperator::AVERAGE_POOL_2D, BuiltinOperator::MAX_POOL_2D}) {
      Walk w(pool_model(code, c.spec));
      w.walk();
      EXPECT_THAT(w.printed, ElementsAre());
      EXPECT_THAT(w.graph().predecessors("y"), ElementsAre("x"));
      EXPECT_EQ(w.reader->tensor_map.at(1), "y");
      records.push_back(w.node("y"));
    }
    const auto& [avg, max] = std::tie(records[0], records[1]);
    EXPECT_EQ(avg, (Record{{"op", "avg_pool"},
                           {"input", "x"},
                           {"size", IntList{1, c.spec.size_h, c.spec.size_w, 1}},
                           {"stride", IntList{1, c.spec.stride_h, c.spec.stride_w, 1}},
                           {"head", c.head},
                           {"tail", c.tail},
                           {"activation", "linear"},
                           {"datatype", dtypes::float32},
                           {"format", "nhwc"},
                           {"output_shape", c.output_shape}}));
    Record same_as_max = avg;
    same_as_max.set("op", "max_pool");
    EXPECT_EQ(max, same_as_max);
  }
}

// A fused activation becomes a node of its own after the reader; the pool keeps the name
// with "_preact_ks" appended and its quantisation.
TEST(TFLiteSpatialPool, FusedActivationAfterTheReader) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::INT8, {1, 4, 4, 2}, Quant::per_tensor(0.5f, -1));
  const int y = b.tensor("y", TensorType::INT8, {1, 2, 2, 2}, Quant::per_tensor(0.25f, 3));
  ts::Pool2DOptionsT o;
  o.filter_height = o.filter_width = o.stride_h = o.stride_w = 2;
  o.fused_activation_function = activation_code(1);
  b.op(BuiltinOperator::AVERAGE_POOL_2D, {x}, {y}, o);
  b.output(y);
  Imported m(b.finish());
  const Record& pre = m.node("y_preact_ks");
  EXPECT_EQ(pre.at("op"), Value("avg_pool"));
  EXPECT_EQ(pre.at("activation"), Value("linear"));
  EXPECT_EQ(pre.keys().back(), "quant_axis");
  EXPECT_EQ(pre.at("quant_scale").as_array().to_doubles(), std::vector<double>{0.25});
  EXPECT_EQ(m.node("y").at("op"), Value("relu"));
  EXPECT_THAT(m.graph().predecessors("y"), ElementsAre("y_preact_ks"));
}

// A constant input is pooled at once: [1, 3, 3, 1] holding -4 ... 4, SAME windows of 2x2 by
// stride 2 (the padding after the data takes no part: the windows hold 4, 2, 2 and 1 entries),
// the fused RELU applied to the result.
TEST(TFLiteSpatialPool, AConstantInputIsPooled) {
  struct Case {
    BuiltinOperator code;
    int activation;
    std::vector<double> want;
  };
  for (const Case& c : std::vector<Case>{
           {BuiltinOperator::MAX_POOL_2D, 0, {0, 1, 3, 4}},
           {BuiltinOperator::AVERAGE_POOL_2D, 0, {-2, -0.5, 2.5, 4}},
           {BuiltinOperator::AVERAGE_POOL_2D, 1, {0, 0, 2.5, 4}},
       }) {
    SCOPED_TRACE(std::string(ts::EnumNameBuiltinOperator(c.code)) + " activation " + std::to_string(c.activation));
    TFLiteModelBuilder b;
    const int x = b.constant<float>("x", {1, 3, 3, 1}, {-4, -3, -2, -1, 0, 1, 2, 3, 4});
    const int y = b.tensor("y", TensorType::FLOAT32, {1, 2, 2, 1});
    ts::Pool2DOptionsT o;
    o.filter_height = o.filter_width = o.stride_h = o.stride_w = 2;
    o.padding = ts::Padding::SAME;
    o.fused_activation_function = activation_code(c.activation);
    b.op(c.code, {x}, {y}, o);
    b.output(y);
    Walk w(b);
    w.walk();
    EXPECT_THAT(w.printed, IsEmpty());
    EXPECT_EQ(w.array("y").dtype(), dtypes::float32);
    EXPECT_EQ(w.array("y").to_doubles(), c.want);
  }
}

TEST(TFLiteSpatialPool, MalformedOperatorsEndTheReadAndLeaveNothing) {
  struct Case {
    std::string name;
    PoolSpec spec;
    std::string kind;
    std::string message;
  };
  // clang-format off
  const std::vector<Case> cases = {
      // Option values that describe no window, or that TFLite does not define, in a table the
      // operator carries.
      {"stride 0", pool({1, 8, 8, 1}, 2, 2, 0, 2, 0), "ValueError",
       "MAX_POOL_2D (operator 0, output 'y'): its Pool2DOptions table gives stride_h 0, which describe no window"},
      {"window 0", pool({1, 8, 8, 1}, 0, 0, 1, 1, 1), "ValueError",
       "MAX_POOL_2D (operator 0, output 'y'): its Pool2DOptions table gives filter_width 0, filter_height 0, "
       "which describe no window"},
      {"padding 7", pool({1, 8, 8, 1}, 2, 2, 2, 2, 7), "ValueError",
       "MAX_POOL_2D (operator 0, output 'y'): its Pool2DOptions table holds padding 7, which TFLite does not "
       "define (it defines SAME 0, VALID 1)"},
      {"3-D input", pool({1, 8, 8}, 2, 2, 2, 2, 0), "ValueError",
       "MAX_POOL_2D (operator 0, output 'y'): its input must be a 4-D NHWC tensor, not one of shape [1, 8, 8]"},
      {"valid window larger than the input", pool({1, 3, 8, 1}, 4, 2, 2, 2, 1), "ValueError",
       "MAX_POOL_2D (operator 0, output 'y'): its 4x2 VALID window is larger than its 3x8 input"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Walk w(pool_model(BuiltinOperator::MAX_POOL_2D, c.spec));
    EXPECT_EQ(w.error(), std::make_pair(c.kind, c.message));
    EXPECT_TRUE(w.unchanged());
  }
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
