// SLICE and STRIDED_SLICE: "slice" nodes with bounds worked out from constant operands, and
// the cut of constant data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <numeric>

#include "kestrova_qnf/tflite_reader/importers/shape_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

using ::testing::ElementsAre;

// Cases fill these fields by position, so {0, 0, 2} shrinks axis 1 and {0, 0, 0, 0, 2} sets bit 1
// of new_axis; reordering the fields would silently change what the cases test. Bit k of a mask
// belongs to axis k.
struct Masks {
  std::int32_t begin = 0, end = 0, shrink = 0, ellipsis = 0, new_axis = 0;
  bool offset = false;  // the end operand counts from the begin
};

// x (an input, or with `constant` an int32 constant holding 0, 1, 2, ...) sliced by int32
// constants; SLICE takes the first two operand lists, STRIDED_SLICE all three.
ModelBytes slice_model(BuiltinOperator code, const std::vector<std::int32_t>& shape,
                       const std::vector<std::vector<std::int32_t>>& operands, Masks masks = {},
                       bool constant = false) {
  TFLiteModelBuilder b;
  int x = -1;
  if (constant) {
    // The value count is the product of the extents, and each value equals its flat index. An
    // expected list therefore names the entries taken: in shape {2, 3}, row 1 holds 3, 4, 5.
    std::vector<std::int32_t> values(static_cast<std::size_t>(
        std::accumulate(shape.begin(), shape.end(), 1, std::multiplies<>())));
    std::iota(values.begin(), values.end(), 0);
    x = b.constant<std::int32_t>("x", shape, values);
  } else {
    x = b.input("x", TensorType::FLOAT32, shape);
  }
  // The importers read their operands by position, data at 0 and the bound lists from 1 on, so x
  // must come first.
  std::vector<int> inputs{x};
  // One name per operand list; a fourth list would read past this array.
  const char* names[] = {"begin", "end", "strides"};
  for (std::size_t i = 0; i < operands.size(); ++i) {
    inputs.push_back(int_constant(b, names[i], operands[i]));
  }
  // y is declared with shape {1} in every case, so an expected shape such as {1, 9, 9, 3} has to
  // come from the bounds the importer works out. The quantization is what the quant_scale checks
  // look for.
  const int y = b.tensor("y", TensorType::FLOAT32, {1}, Quant::per_tensor(0.5f, 1));
  // Only STRIDED_SLICE gets an options table; with SLICE the masks passed in have no effect.
  if (code == BuiltinOperator::STRIDED_SLICE) {
    ts::StridedSliceOptionsT o;
    o.begin_mask = masks.begin;
    o.end_mask = masks.end;
    o.shrink_axis_mask = masks.shrink;
    o.ellipsis_mask = masks.ellipsis;
    o.new_axis_mask = masks.new_axis;
    o.offset = masks.offset;
    b.op(code, inputs, {y}, o);
  } else {
    b.op(code, inputs, {y});
  }
  b.output(y);
  return b.finish();
}

// The operands as stored in the model, followed by what the nodes must hold: begin and end after
// negative, masked and clamped bounds are resolved, and out as the shape of y once shrunk axes are
// gone. Strides left empty are not compared.
struct SliceCase {
  std::vector<std::int32_t> shape;
  std::vector<std::vector<std::int32_t>> operands;
  Masks masks;
  IntList begin, end, out;
  IntList strides = {};
};

// A shrink mask keeps the slice at the input's rank, under its own name, and a reshape named
// after the output drops the shrunk axes.
void check_slice(BuiltinOperator code, const SliceCase& c) {
  SCOPED_TRACE(::testing::PrintToString(c.shape) + " " + ::testing::PrintToString(c.operands));
  Walk w(slice_model(code, c.shape, c.operands, c.masks));
  w.walk();
  // Any set bit counts here, while the importer ignores bits past the listed entries. A case whose
  // shrink mask has only such bits would look for a reshape that is never made.
  const bool shrinks = c.masks.shrink != 0;
  const std::string slice = shrinks ? "y_ks_slice" : "y";
  EXPECT_EQ(w.node(slice).at("op"), Value("slice"));
  // The node lists every input axis, including those that the operands leave out and those that
  // shrink.
  EXPECT_EQ(w.ints(slice, "axes").size(), c.shape.size());
  EXPECT_EQ(w.ints(slice, "begin"), c.begin);
  EXPECT_EQ(w.ints(slice, "end"), c.end);
  if (!c.strides.empty()) {
    EXPECT_EQ(w.ints(slice, "strides"), c.strides);
  }
  EXPECT_EQ(w.shape("y"), c.out);
  if (shrinks) {
    EXPECT_EQ(w.node("y").at("op"), Value("reshape"));
    EXPECT_EQ(w.node("y").at("input"), Value(slice));
    EXPECT_THAT(w.graph().predecessors("y"), ElementsAre(slice));
    EXPECT_THAT(w.graph().predecessors(slice), ElementsAre("x"));
    // The slice's shape: one entry per input axis, 1 where the axis shrinks.
    IntList kept;
    const IntList slice_shape = w.shape(slice);
    // Stops here on a wrong rank, as the loop below pairs slice axes with mask bits by index.
    ASSERT_EQ(slice_shape.size(), c.shape.size());
    for (std::size_t k = 0; k < slice_shape.size(); ++k) {
      if ((c.masks.shrink >> k) & 1) {
        EXPECT_EQ(slice_shape[k], 1) << k;
      } else {
        kept.push_back(slice_shape[k]);
      }
    }
    // Dropping the shrunk axes must give exactly the shape of y: {1, 10, 10, 3} cut to {1, 1, 10,
    // 3} with shrink mask 2 leaves {1, 10, 3}.
    EXPECT_EQ(kept, c.out);
    // When the cut is split in two, the slice and the reshape both have to carry quantization, not
    // just the node named after the output.
    EXPECT_TRUE(w.node(slice).contains("quant_scale"));
    EXPECT_TRUE(w.node("y").contains("quant_scale"));
  }
}

// Expects the import to fail with the given kind of error. The data is always a model input here,
// never a constant, which is what makes a negative stride an error. An empty message means that
// only the kind is compared.
void check_error(BuiltinOperator code, const std::vector<std::int32_t>& shape,
                 const std::vector<std::vector<std::int32_t>>& operands, Masks masks,
                 const std::string& kind, const std::string& message = "") {
  SCOPED_TRACE(::testing::PrintToString(shape) + " " + ::testing::PrintToString(operands));
  Walk w(slice_model(code, shape, operands, masks));
  const auto [k, m] = w.error();
  EXPECT_EQ(k, kind) << m;
  if (!message.empty()) {
    EXPECT_EQ(m, message);
  }
  // Operands are checked before any node is added, so a refused operator must leave nothing
  // behind.
  EXPECT_TRUE(w.unchanged());
}

// A begin of -3 on extent 10 becomes 7, and size 2 then ends at 9. On an axis of unknown extent a
// negative size gives end -1 and extent -1. A begin equal to the extent is allowed with size 0 and
// yields an empty cut.
TEST(SliceImportTest, BeginAndSizeGiveTheBounds) {
  for (const SliceCase& c : std::vector<SliceCase>{
           {{1, 10, 10, 4}, {{0, 1, 1, 0}, {1, -1, -1, 3}}, {}, {0, 1, 1, 0}, {1, 10, 10, 3},
            {1, 9, 9, 3}},
           {{1, 10}, {{0, -3}, {1, 2}}, {}, {0, 7}, {1, 9}, {1, 2}},
           {{10}, {{4}, {-2}}, {}, {4}, {10}, {6}},  // any negative size runs to the end
           {{-1, 4}, {{0, 1}, {-1, 2}}, {}, {0, 1}, {-1, 3}, {-1, 2}},  // unknown extent
           {{10}, {{10}, {0}}, {}, {10}, {10}, {0}},
       }) {
    check_slice(BuiltinOperator::SLICE, c);
  }
}

TEST(SliceImportTest, NodeKeysAndConstant) {
  Walk w(slice_model(BuiltinOperator::SLICE, {2, 3}, {{1, 0}, {1, 2}}, {}, true));
  w.walk();
  // The keys are compared in order. SLICE passes no strides, so that key is absent, and np_tensor
  // comes last because the constant was cut at import.
  EXPECT_EQ(w.node("y").keys(),
            (std::vector<std::string>{"op", "input", "axes", "begin", "end", "datatype",
                                      "output_shape", "quant_scale", "zero_point", "quant_axis",
                                      "np_tensor"}));
  EXPECT_EQ(w.ints("y", "axes"), (IntList{0, 1}));
  EXPECT_EQ(w.array("y").shape(), (Shape{1, 2}));
  // Begin {1, 0} and size {1, 2} give end {2, 2}: row 1, columns 0 and 1 of the values 0 to 5.
  EXPECT_EQ(w.array("y").to_ints(), (std::vector<std::int64_t>{3, 4}));
  // The cut must own its data rather than be a view of x.
  EXPECT_FALSE(w.array("y").shares_storage_with(w.array("x")));
  // The edge from x stays although the result is already folded.
  EXPECT_THAT(w.graph().predecessors("y"), ElementsAre("x"));
}

TEST(SliceImportTest, BoundsOutsideTheInputAreRefused) {
  const auto code = BuiltinOperator::SLICE;
  // Past the end of the axis: the shape and a constant's cut would disagree.
  check_error(code, {10}, {{8}, {5}}, {}, "ValueError",
              "SLICE y: begin 8 and size 5 leave axis 0 of extent 10");
  // -11 + 10 is -1, still before the first entry.
  check_error(code, {10}, {{-11}, {1}}, {}, "ValueError");
  // A negative size sets the end to 10, which alone would pass; the begin of 11 has to be refused
  // by itself.
  check_error(code, {10}, {{11}, {-1}}, {}, "ValueError");
  // Begin is counted before size, and the size operand is reported as the "end" node.
  check_error(code, {2, 3}, {{0}, {1, 1}}, {}, "AssertionFailure",
              "The begin node does not have a valid shape: SLICE (operator 0, output 'y') "
              "holds 1 entries where 2 are needed");
  check_error(code, {2, 3}, {{0, 0}, {1, 1, 1}}, {}, "AssertionFailure",
              "The end node does not have a valid shape: SLICE (operator 0, output 'y') "
              "holds 3 entries where 2 are needed");
  // A begin that is no constant.
  TFLiteModelBuilder b;
  // Built by hand because slice_model stores every bound operand as a constant.
  const int x = b.input("x", TensorType::FLOAT32, {4});
  const int begin = b.input("begin", TensorType::INT32, {1});
  const int size = int_constant(b, "size", {2});
  const int y = b.tensor("y", TensorType::FLOAT32, {2});
  b.op(BuiltinOperator::SLICE, {x, begin, size}, {y});
  b.output(y);
  Walk w(b);
  EXPECT_EQ(w.error(), std::make_pair(std::string("ValueError"),
                                      std::string("SLICE (operator 0, output 'y'): 'begin' is not a constant "
                                                  "of the model (it is a model input or computed), but the "
                                                  "operator needs its values when the model is converted")));
  EXPECT_TRUE(w.unchanged());
}

// Bounds resolve in the order mask, negative, clamp: an end of -12 on extent 10 becomes -2 and
// then 0. Extents round up, so 0 to 10 by 3 gives 4 entries. An offset end is added to the raw
// begin first: -4 with 2 gives -2, so the cut runs from 6 to 8.
TEST(StridedSliceImportTest, BoundsMasksAndStrides) {
  const std::vector<std::int32_t> image{1, 10, 10, 3};
  // Mask 9 sets bits 0 and 3, so the stored 5, 7 and 0 entries on those axes are ignored. A shrunk
  // axis ignores its stored end too: begin -1 on extent 5 gives 4 to 5 although the end operand
  // says 0. With an unknown extent, non-negative unmasked bounds still give a size (0 to 2 is 2),
  // while a masked end leaves it at -1.
  for (const SliceCase& c : std::vector<SliceCase>{
           {image, {{0, 2, 2, 0}, {1, 8, 8, 3}, {1, 2, 2, 1}}, {}, {0, 2, 2, 0}, {1, 8, 8, 3},
            {1, 3, 3, 3}, {1, 2, 2, 1}},
           // Masked bounds take the whole axis, whatever the stored entry.
           {image, {{5, 2, 2, 7}, {0, 8, 8, 0}, {1, 2, 2, 1}}, {9, 9}, {0, 2, 2, 0},
            {1, 8, 8, 3}, {1, 3, 3, 3}},
           {{10}, {{-1}, {10}, {1}}, {}, {9}, {10}, {1}},
           {{10}, {{0}, {-1}, {1}}, {}, {0}, {9}, {9}},
           {{10}, {{0}, {100}, {1}}, {}, {0}, {10}, {10}},
           // Bounds are clamped to the axis, so an empty cut has extent 0.
           {{10}, {{0}, {-12}, {1}}, {}, {0}, {0}, {0}},
           {{10}, {{12}, {10}, {1}}, {}, {10}, {10}, {0}},
           {{10}, {{7}, {12}, {1}}, {}, {7}, {10}, {3}},
           {{10}, {{0}, {10}, {3}}, {}, {0}, {10}, {4}},
           // Dimensions past the listed entries are taken whole.
           {{4, 5, 6}, {{1}, {3}, {1}}, {}, {1, 0, 0}, {3, 5, 6}, {2, 5, 6}, {1, 1, 1}},
           // A mask bit past the listed entries changes nothing.
           {{4}, {{1}, {3}, {1}}, {2, 2}, {1}, {3}, {2}},
           // A shrunk axis takes the entry at its begin and leaves the output.
           {image, {{0, 3, 0, 0}, {1, 4, 10, 3}, {1, 1, 1, 1}}, {0, 0, 2}, {0, 3, 0, 0},
            {1, 4, 10, 3}, {1, 10, 3}},
           {{5, 4}, {{-1, 0}, {0, 4}, {1, 1}}, {0, 0, 1}, {4, 0}, {5, 4}, {4}},
           // With the offset flag the end operand counts from the begin.
           {image, {{0, 2, 2, 0}, {1, 6, 6, 3}, {1, 2, 2, 1}}, {.offset = true}, {0, 2, 2, 0},
            {1, 8, 8, 3}, {1, 3, 3, 3}, {1, 2, 2, 1}},
           {{10}, {{-4}, {2}, {1}}, {.offset = true}, {6}, {8}, {2}},
           // Unknown extents.
           {{-1, 4}, {{0, 1}, {2, 3}, {1, 1}}, {}, {0, 1}, {2, 3}, {2, 2}},
           {{-1, 4}, {{0, 1}, {2, 3}, {1, 1}}, {0, 1}, {0, 1}, {-1, 3}, {-1, 2}},
       }) {
    check_slice(BuiltinOperator::STRIDED_SLICE, c);
  }
}

TEST(StridedSliceImportTest, ConstantDataIsCut) {
  // Shape and values of the folded array, with shrunk axes already removed.
  struct Case {
    std::vector<std::int32_t> shape;
    std::vector<std::vector<std::int32_t>> operands;
    Masks masks;
    Shape out;
    std::vector<std::int64_t> values;
  };
  // Going down, an end of -1 means before entry 0 and is passed to the cut as no end, so -1 to -7
  // by -1 on extent 6 takes all six entries. From 4 to 1 by -2 gives ceil(3 / 2) = 2 entries, 4
  // and 2. A stride of 100 is clamped to the extent 6 and still takes one entry.
  for (const Case& c : std::vector<Case>{
           {{6}, {{1}, {6}, {2}}, {}, {3}, {1, 3, 5}},
           {{6}, {{0}, {6}, {100}}, {}, {1}, {0}},
           // Negative strides run downward (constant data only).
           {{6}, {{0}, {0}, {-1}}, {1, 1}, {6}, {5, 4, 3, 2, 1, 0}},
           {{6}, {{4}, {1}, {-2}}, {}, {2}, {4, 2}},
           {{6}, {{-1}, {-7}, {-1}}, {}, {6}, {5, 4, 3, 2, 1, 0}},
           {{6}, {{1}, {4}, {-1}}, {}, {0}, {}},
           {{2, 3}, {{1, 0}, {2, 3}, {1, 1}}, {0, 0, 1}, {3}, {3, 4, 5}},
           {{2, 3}, {{0, 1}, {2, 3}, {1, 1}}, {0, 0, 2}, {2}, {1, 4}},
           {{6}, {{1}, {3}, {1}}, {.offset = true}, {3}, {1, 2, 3}},
           {{6}, {{-3}, {2}, {1}}, {.offset = true}, {2}, {3, 4}},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.operands));
    Walk w(slice_model(BuiltinOperator::STRIDED_SLICE, c.shape, c.operands, c.masks, true));
    w.walk();
    EXPECT_EQ(w.array("y").shape(), c.out);
    // The shape recorded for the node and the shape of the cut array are computed separately and
    // must agree.
    EXPECT_EQ(w.shape("y"), IntList(c.out.begin(), c.out.end()));
    EXPECT_EQ(w.array("y").to_ints(), c.values);
    EXPECT_EQ(w.array("x").get_int(0), 0);
  }
  Walk w(slice_model(BuiltinOperator::STRIDED_SLICE, {6}, {{1}, {6}, {2}}, {}, true));
  w.walk();
  // Unlike SLICE, the node has strides, placed between end and datatype.
  EXPECT_EQ(w.node("y").keys(),
            (std::vector<std::string>{"op", "input", "axes", "begin", "end", "strides",
                                      "datatype", "output_shape", "quant_scale", "zero_point",
                                      "quant_axis", "np_tensor"}));
}

TEST(StridedSliceImportTest, WhatCannotBeRepresentedIsRefused) {
  const auto code = BuiltinOperator::STRIDED_SLICE;
  // The stride is checked before it is used as a divisor for the extent.
  check_error(code, {10}, {{0}, {10}, {0}}, {}, "ValueError", "STRIDED_SLICE (operator 0, output 'y'): stride 0 on axis 0");
  check_error(code, {10}, {{0}, {10}, {-1}}, {}, "ValueError",
              "STRIDED_SLICE (operator 0, output 'y'): a negative stride on axis 0 is supported only for constant data, "
              "which the reader slices itself; 'x' is computed or a model input");
  const std::string unsupported =
      " is not supported; the converter slices without inserting or standing in for axes";
  check_error(code, {4, 5}, {{0, 0}, {1, 1}, {1, 1}}, {0, 0, 0, 1}, "ValueError",
              "STRIDED_SLICE (operator 0, output 'y'): ellipsis_mask 1 (bit 0 set)" + unsupported);
  // Bits are tested one listed axis at a time, so the message names the lowest set bit as well as
  // the whole mask.
  check_error(code, {4, 5}, {{0, 0}, {1, 1}, {1, 1}}, {0, 0, 0, 0, 2}, "ValueError",
              "STRIDED_SLICE (operator 0, output 'y'): new_axis_mask 2 (bit 1 set)" + unsupported);
  // A new axis makes the bound operands longer than the input's rank: the mask is named.
  check_error(code, {4, 5}, {{0, 0, 0}, {1, 1, 1}, {1, 1, 1}}, {0, 0, 0, 0, 2}, "ValueError",
              "STRIDED_SLICE (operator 0, output 'y'): new_axis_mask 2 (bit 1 set)" + unsupported);
  // A shrunk axis needs an existing entry and is not clamped: 5 is past the last index 4, and -6 +
  // 5 is -1.
  check_error(code, {5}, {{5}, {6}, {1}}, {0, 0, 1}, "IndexError");
  check_error(code, {5}, {{-6}, {6}, {1}}, {0, 0, 1}, "IndexError");
  // Only more begins than axes are refused; fewer are allowed, and the remaining axes are taken
  // whole.
  check_error(code, {5}, {{0, 0}, {1, 1}, {1, 1}}, {}, "AssertionFailure",
              "The begin node does not have a valid shape: STRIDED_SLICE (operator 0, output "
              "'y') holds 2 entries where 1 are needed");
  // Ends and strides are measured against the number of begins, not against the rank.
  check_error(code, {5, 5}, {{0, 0}, {1}, {1, 1}}, {}, "AssertionFailure",
              "The end node does not have a valid shape: STRIDED_SLICE (operator 0, output "
              "'y') holds 1 entries where 2 are needed");
  check_error(code, {5, 5}, {{0, 0}, {1, 1}, {1}}, {}, "AssertionFailure",
              "The strides node does not have a valid shape: STRIDED_SLICE (operator 0, "
              "output 'y') holds 1 entries where 2 are needed");
}

TEST(SliceImportTest, ExtremeOperandsEndCleanly) {
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
  // int64 operands at the ends of their range: no wrapped arithmetic, no shift past 31 bits.
  struct Case {
    // For SLICE the end list holds the sizes and strides is unused. The one begin_mask value
    // serves as both begin and end mask, and an empty kind means that the import must succeed.
    BuiltinOperator code;
    std::int32_t rank;
    std::vector<std::int64_t> begin, end, strides;
    std::int32_t begin_mask;
    std::string kind;
    IntList out;
  };
  // The lowest stride cannot be negated, so the highest value stands in for its size, and 5 down
  // to -1 gives one entry. A begin of highest clamps to 6 and an end of lowest to 0, leaving
  // nothing. With 33 axes and every mask bit set, axis 32 has no bit and uses its stored bounds 0
  // to 1.
  for (const Case& c : std::vector<Case>{
           {BuiltinOperator::STRIDED_SLICE, 1, {0}, {0}, {lowest}, 1 | 2, "", {1}},
           {BuiltinOperator::STRIDED_SLICE, 1, {highest}, {lowest}, {highest}, 0, "", {0}},
           {BuiltinOperator::STRIDED_SLICE, 33, std::vector<std::int64_t>(33, 0),
            std::vector<std::int64_t>(33, 1), std::vector<std::int64_t>(33, 1), -1, "",
            IntList(33, 1)},
           {BuiltinOperator::SLICE, 1, {highest}, {5}, {}, 0, "ValueError", {}},
           {BuiltinOperator::SLICE, 1, {lowest}, {5}, {}, 0, "ValueError", {}},
       }) {
    TFLiteModelBuilder b;
    const auto n = static_cast<std::int32_t>(c.begin.size());
    // The negative stride needs constant data; the 33-axis case only checks shapes, so an input
    // will do.
    const int x = c.rank == 1 ? b.constant<std::int32_t>("x", {6}, {0, 1, 2, 3, 4, 5})
                              : b.input("x", TensorType::FLOAT32, std::vector<std::int32_t>(33, 1));
    std::vector<int> inputs{x, b.constant<std::int64_t>("begin", {n}, c.begin),
                            b.constant<std::int64_t>("end", {n}, c.end)};
    const int y = b.tensor("y", TensorType::INT32, {1});
    if (c.code == BuiltinOperator::SLICE) {
      b.op(c.code, inputs, {y});
    } else {
      inputs.push_back(b.constant<std::int64_t>("strides", {n}, c.strides));
      ts::StridedSliceOptionsT o;
      o.begin_mask = o.end_mask = c.begin_mask;
      b.op(c.code, inputs, {y}, o);
    }
    b.output(y);
    Walk w(b);
    const auto [kind, message] = w.error();
    // Success and failure go through the same call, so an unexpected error shows its message here.
    EXPECT_EQ(kind, c.kind) << message;
    if (c.kind.empty()) {
      EXPECT_EQ(w.shape("y"), c.out);
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
