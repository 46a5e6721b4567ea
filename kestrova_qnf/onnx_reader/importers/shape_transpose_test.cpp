// Transpose, on models run through the reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/importers/layout_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

using namespace layout_test;

// With constant set, x is an initializer, whose values the importer permutes at once; otherwise it
// is a model input with a shape but no values. A perm of nullopt leaves the attribute off the
// node, so that the default order is taken.
ModelBytes transpose_model(const Ints& shape, std::optional<Ints> perm, bool constant = false) {
  ONNXModelBuilder b;
  if (constant) {
    b.initializer(counting("x", shape));
  } else {
    b.input("x", TP::FLOAT, dims_of(shape));
  }
  std::vector<onnx::AttributeProto> attrs;
  if (perm) attrs.push_back(attribute("perm", *perm));
  b.node("Transpose", {"x"}, {"y"}, attrs);
  b.output("y");
  return b.finish();
}

TEST(ONNXTranspose, ShapesAndLayouts) {
  struct Case {
    const char* what;
    Ints in;
    std::string input_format;  // of a 4-D model input
    std::optional<Ints> perm;
    Ints axes, out;
    std::string format;
  };
  // Extents and letters are both read off the input through perm. For "to nhwc", entries 0, 2, 3,
  // 1 pick the letters n, h, w, c out of "nchw" and the extents 1, 224, 224, 3. The 2-D operand
  // ends with "none" although the reader is given "nchw", because four letters cannot name two
  // axes.
  const std::vector<Case> cases = {
      {"to nhwc",
       {1, 3, 224, 224},
       "nchw",
       Ints{0, 2, 3, 1},
       {0, 2, 3, 1},
       {1, 224, 224, 3},
       "nhwc"},
      {"to nchw", {1, 8, 8, 3}, "nhwc", Ints{0, 3, 1, 2}, {0, 3, 1, 2}, {1, 3, 8, 8}, "nchw"},
      {"other letter orders",
       {1, 3, 4, 5},
       "nchw",
       Ints{0, 1, 3, 2},
       {0, 1, 3, 2},
       {1, 3, 5, 4},
       "ncwh"},
      {"no layout", {1, 3, 4, 5}, "none", Ints{0, 2, 3, 1}, {0, 2, 3, 1}, {1, 4, 5, 3}, "none"},
      {"two dimensions", {4, 6}, "nchw", Ints{1, 0}, {1, 0}, {6, 4}, "none"},
      // Without "perm" ONNX reverses the axes.
      {"no perm", {2, 3, 4}, "none", std::nullopt, {2, 1, 0}, {4, 3, 2}, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReaderOptions o;
    o.input_format = c.input_format;
    AsImported m(transpose_model(c.in, c.perm), o);
    const Record& y = m.node("y");
    EXPECT_EQ(y.at("op").as_text(), "transpose");
    EXPECT_EQ(y.at("input").as_text(), "x");
    EXPECT_EQ(y.at("axes").as_int_list(), c.axes);
    EXPECT_EQ(y.at("output_shape").as_int_list(), c.out);
    EXPECT_EQ(y.at("format").as_text(), c.format);
    // The key goes with a five-dimension result held as four, and no case here has more than four
    // axes.
    EXPECT_FALSE(y.contains("base_shape"));
    EXPECT_EQ(m.graph().predecessors("y"), (std::vector<std::string>{"x"}));
  }
}

TEST(ONNXTranspose, PermutationsThatAreNone) {
  // {0, 1} and {0, 1, 2, 3} have the wrong length and stop at the size check. The other three have
  // the right length but do not sort to 0, 1, 2: one repeats an axis, one names axis 3, and one
  // holds -1, which is not counted from the end.
  for (const Ints& perm :
       {Ints{0, 1, 1}, Ints{0, 1}, Ints{0, 1, 3}, Ints{-1, 0, 1}, Ints{0, 1, 2, 3}}) {
    SCOPED_TRACE(::testing::PrintToString(perm));
    import_error<ValueError>(transpose_model({2, 3, 4}, perm));
  }
}

TEST(ONNXTranspose, FiveDimensions) {
  {
    AsImported m(transpose_model({1, 2, 3, 4, 5}, Ints{0, 2, 1, 3, 4}));
    const Record& y = m.node("y");
    EXPECT_EQ(y.at("base_shape").as_int_list(), (Ints{1, 3, 2, 4, 5}));
    EXPECT_EQ(y.at("output_shape").as_int_list(), (Ints{3, 2, 4, 5}));
    EXPECT_EQ(y.at("base_axes").as_int_list(), (Ints{0, 2, 1, 3, 4}));
    // The held operand lacks the leading axis, so the first entry is dropped and the others go
    // down by one: 2, 1, 3, 4 become 1, 0, 2, 3.
    EXPECT_EQ(y.at("axes").as_int_list(), (Ints{1, 0, 2, 3}));
  }
  {
    // An operand held without its leading 1 is permuted with all its axes, and so are its
    // values, which keep the node's shape.
    AsImported m(transpose_model({1, 2, 3, 4, 5}, Ints{0, 1, 3, 4, 2}, true));
    const Record& y = m.node("y");
    EXPECT_EQ(y.at("base_shape").as_int_list(), (Ints{1, 2, 4, 5, 3}));
    EXPECT_EQ(y.at("output_shape").as_int_list(), (Ints{2, 4, 5, 3}));
    EXPECT_EQ(y.at("base_axes").as_int_list(), (Ints{0, 1, 3, 4, 2}));
    EXPECT_EQ(y.at("axes").as_int_list(), (Ints{0, 2, 3, 1}));
    const NdArray& folded = y.at("np_tensor").as_array();
    EXPECT_EQ(folded.shape(), (Shape{2, 4, 5, 3}));
    // y[0][a][b][c] (of the shortened shape) is x[0][0][c][a][b].
    const NdArray x = reshape(m.node("x").at("np_tensor").as_array(), {1, 2, 3, 4, 5});
    // The expected values are permuted with five axes and shortened afterwards, which checks the
    // fold against the axes the model names.
    const NdArray expected = reshape(transpose(x, {0, 1, 3, 4, 2}), {2, 4, 5, 3});
    EXPECT_TRUE(array_equal(folded, expected));
    // The values count from 0, and one step along axis 2 of x passes 4 * 5 of them.
    EXPECT_EQ(folded.get_double(1), 20);  // x[0][0][1][0][0]
  }
  // Holding as four needs a leading 1 on both operand and result. The first pair has it on the
  // result alone, the second on neither.
  for (const auto& [in, perm] : std::vector<std::pair<Ints, Ints>>{
           {{2, 1, 3, 4, 5}, {1, 0, 2, 3, 4}},  // the leading 1 of the result is no leading axis
           {{2, 3, 4, 5, 6}, {0, 1, 2, 3, 4}}}) {
    EXPECT_THAT(import_error<ValueError>(transpose_model(in, perm)),
                ::testing::StartsWith("Unable to handle, 5-dim layer y, please trim the model before this node."));
  }
}

TEST(ONNXTranspose, FoldsAndQuantisation) {
  {
    AsImported m(transpose_model({2, 3}, Ints{1, 0}, true));
    const Record& y = m.node("y");
    EXPECT_EQ(y.at("op").as_text(), "transpose");
    // The rows 0 1 2 and 3 4 5 are read by column. Folding adds the values but leaves the op and
    // the edge from x in place.
    EXPECT_EQ(values_of(y), (std::vector<double>{0, 3, 1, 4, 2, 5}));
    EXPECT_EQ(y.at("np_tensor").as_array().shape(), (Shape{3, 2}));
    EXPECT_EQ(m.graph().predecessors("y"), (std::vector<std::string>{"x"}));
  }
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 4, 2, 2});
  quantization<std::uint8_t>(b, "q", 0.25f, 128);
  b.node("QuantizeLinear", {"x", "q_scale", "q_zp"}, {"xq"});
  b.node("Transpose", {"xq"}, {"y"}, {attribute("perm", Ints{0, 2, 3, 1})});
  b.output("y");
  AsImported m(b.finish(), nchw());
  const Record& y = m.node("y");
  EXPECT_TRUE(y.at("quant_scale")
                  .as_array()
                  .shares_storage_with(m.node("xq").at("quant_scale").as_array()));
  // With a single scale there is no grid along an axis to move. A grid of one scale per channel
  // would go from axis 1 to axis 3, where perm holds 1.
  EXPECT_EQ(y.at("quant_axis").as_int(), 1);  // not renumbered
  EXPECT_EQ(y.at("format").as_text(), "nhwc");
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
