// SPLIT, SPLIT_V and UNPACK: one "slice" node per output (UNPACK adds a "reshape"), and the
// parts of constant data.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/tflite_reader/importer_table.hpp"
#include "kestrova_qnf/tflite_reader/importers/shape_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

using ::testing::ElementsAre;

// x (input, or a float32 counting constant) cut by SPLIT, SPLIT_V or UNPACK into outputs
// o0, o1, ..., each quantised with its own scale (k + 1) / 8.
ModelBytes split_model(BuiltinOperator code, const std::vector<std::int32_t>& shape,
                       std::int32_t axis, int outputs, const std::vector<std::int32_t>& sizes = {},
                       bool constant = false) {
  TFLiteModelBuilder b;
  // x is created before the outputs, so x is tensor 0 and output k is tensor k + 1. The tests look
  // up tensor_map by these numbers, so a tensor added between them would shift the lookups.
  const int x = constant ? counting_constant(b, "x", shape)
                         : b.input("x", TensorType::FLOAT32, shape);
  std::vector<int> outs;
  for (int k = 0; k < outputs; ++k) {
    // The declared shape {1} differs from the shape of each part the tests expect, so the
    // output_shape checks pass only when the importer works the shape out from the cut. Eighths
    // are exact in float and double, which lets the scales be compared with ==.
    outs.push_back(b.tensor(fmt::format("o{}", k), TensorType::INT8, {1},
                            Quant::per_tensor(static_cast<float>(k + 1) / 8, k)));
    b.output(outs.back());
  }
  // The operators take their operands differently: SPLIT lists the axis before the data, SPLIT_V
  // lists data, sizes and axis, and UNPACK has its axis in the options.
  if (code == BuiltinOperator::SPLIT) {
    ts::SplitOptionsT o;
    o.num_splits = 5;  // not consulted: the outputs count
    b.op(code, {int_constant(b, "axis", {axis}), x}, outs, o);
  } else if (code == BuiltinOperator::SPLIT_V) {
    const int s = int_constant(b, "sizes", sizes);
    // The axis is a scalar here (empty shape) but a one-entry list for SPLIT, so both forms of a
    // constant axis are read.
    b.op(code, {x, s, b.constant<std::int32_t>("axis", {}, {axis})}, outs);
  } else {
    ts::UnpackOptionsT o;
    o.axis = axis;
    o.num = 7;  // not consulted either
    b.op(code, {x}, outs, o);
  }
  // Without operator outputs the model would have no output at all, so x itself becomes one.
  if (outputs == 0) b.output(x);
  return b.finish();
}

// Expected slices as parallel lists: entry k of begin, end and shape belongs to output k, so the
// three must be equally long.
struct Parts {
  std::vector<IntList> begin, end, shape;
};

// Checks the slice node of every output after walk() has run. UNPACK passes a suffix because there
// the plain output name belongs to the reshape.
void expect_parts(Walk& w, const Parts& p, const std::string& suffix = "") {
  for (std::size_t k = 0; k < p.begin.size(); ++k) {
    const std::string name = fmt::format("o{}{}", k, suffix);
    SCOPED_TRACE(name);
    const Record& node = w.node(name);
    // The comparison covers the order of the keys as well as their names. It also shuts out
    // "np_tensor", so this helper suits only data that is not constant.
    EXPECT_EQ(node.keys(),
              (std::vector<std::string>{"op", "input", "axes", "begin", "end", "datatype",
                                        "output_shape", "quant_scale", "zero_point",
                                        "quant_axis"}));
    EXPECT_EQ(node.at("op"), Value("slice"));
    EXPECT_EQ(node.at("input"), Value("x"));
    // A slice lists every dimension of the input, not just the one being cut.
    EXPECT_EQ(w.ints(name, "axes").size(), p.begin[k].size());
    EXPECT_EQ(w.ints(name, "begin"), p.begin[k]);
    EXPECT_EQ(w.ints(name, "end"), p.end[k]);
    EXPECT_EQ(w.shape(name), p.shape[k]);
    // Each output's own quantisation.
    EXPECT_EQ(node.at("quant_scale").as_array().to_doubles(),
              std::vector<double>{static_cast<double>(k + 1) / 8});
    EXPECT_THAT(w.graph().predecessors(name), ElementsAre("x"));
  }
}

TEST(SplitImportTest, EqualParts) {
  for (const std::int32_t axis : {3, -1}) {
    // Both axes name the last of four dimensions. Its extent 6 over 3 outputs gives parts of
    // length 2, starting at 0, 2 and 4.
    Walk w(split_model(BuiltinOperator::SPLIT, {1, 8, 8, 6}, axis, 3));
    w.walk();
    expect_parts(w, {{{0, 0, 0, 0}, {0, 0, 0, 2}, {0, 0, 0, 4}},
                     {{1, 8, 8, 2}, {1, 8, 8, 4}, {1, 8, 8, 6}},
                     {{1, 8, 8, 2}, {1, 8, 8, 2}, {1, 8, 8, 2}}});
    EXPECT_THAT(w.graph().successors("x"), ElementsAre("o0", "o1", "o2"));
    // The axis is read while importing, so its constant feeds no node.
    EXPECT_EQ(w.graph().out_degree("axis"), 0u);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(w.reader->tensor_map.at(k + 1), fmt::format("o{}", k));
  }
  // The part count is the number of outputs, not the count in the options.
  Walk w(split_model(BuiltinOperator::SPLIT, {6}, 0, 2));
  w.walk();
  // 6 / 2 outputs gives length 3. The 5 in the options would not even divide the extent.
  expect_parts(w, {{{0}, {3}}, {{3}, {6}}, {{3}, {3}}});
}

TEST(SplitImportTest, GivenSizes) {
  struct Case {
    std::vector<std::int32_t> shape;
    std::int32_t axis;
    std::vector<std::int32_t> sizes;
    Parts parts;
  };
  // A size of -1 becomes the extent less the sum of the others: for {2, 3, -1} on extent 10 that
  // is 10 - 5 = 5, and the running starts are 0, 2 and 5.
  for (const Case& c : std::vector<Case>{
           {{1, 10, 4}, 1, {3, -1},
            {{{0, 0, 0}, {0, 3, 0}}, {{1, 3, 4}, {1, 10, 4}}, {{1, 3, 4}, {1, 7, 4}}}},
           {{1, 10, 4}, -2, {3, -1},
            {{{0, 0, 0}, {0, 3, 0}}, {{1, 3, 4}, {1, 10, 4}}, {{1, 3, 4}, {1, 7, 4}}}},
           {{10}, 0, {2, 3, -1}, {{{0}, {2}, {5}}, {{2}, {5}, {10}}, {{2}, {3}, {5}}}},
           // -1 anywhere takes what the other sizes leave.
           {{10}, 0, {-1, 3}, {{{0}, {7}}, {{7}, {10}}, {{7}, {3}}}},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.sizes));
    // One output per size, so that the sizes and the parts match in number.
    Walk w(split_model(BuiltinOperator::SPLIT_V, c.shape, c.axis,
                       static_cast<int>(c.sizes.size()), c.sizes));
    w.walk();
    expect_parts(w, c.parts);
    EXPECT_EQ(w.graph().out_degree("sizes"), 0u);
  }
}

TEST(SplitImportTest, ConstantDataIsCutIntoParts) {
  for (const auto code : {BuiltinOperator::SPLIT, BuiltinOperator::SPLIT_V}) {
    // x holds the rows 1 2 3 4 and 5 6 7 8. Halving axis 1 takes two columns from each row, hence
    // 1, 2, 5, 6 for o0. SPLIT ignores the sizes passed here and reaches the same lengths by 4 /
    // 2.
    Walk w(split_model(code, {2, 4}, 1, 2, {2, 2}, true));
    w.walk();
    EXPECT_EQ(w.array("o0").to_ints(), (std::vector<std::int64_t>{1, 2, 5, 6}));
    EXPECT_EQ(w.array("o1").to_ints(), (std::vector<std::int64_t>{3, 4, 7, 8}));
    EXPECT_EQ(w.array("o1").shape(), (Shape{2, 2}));
    // The constant keeps the element type of the data, although the output tensor is declared
    // INT8.
    EXPECT_EQ(w.array("o1").dtype(), dtypes::float32);
    // A part holds its own copy of the values, not a view into x.
    EXPECT_FALSE(w.array("o0").shares_storage_with(w.array("x")));
  }
}

TEST(SplitImportTest, BadSplitsEndInErrorsAndAddNothing) {
  // An empty message means that only the error kind is compared.
  struct Case {
    BuiltinOperator code;
    std::vector<std::int32_t> shape;
    std::int32_t axis;
    int outputs;
    std::vector<std::int32_t> sizes;
    std::string kind, message;
  };
  const auto split = BuiltinOperator::SPLIT;
  const auto split_v = BuiltinOperator::SPLIT_V;
  // Each row trips one check. {-2, 12} sums to the extent 10 and is refused for the negative size
  // alone; the extent -1 stands for an unknown one, which leaves nothing to resolve a -1 size
  // against; and the count of outputs is compared with the count of sizes before the sizes are
  // added up.
  for (const Case& c : std::vector<Case>{
           {split, {10}, 0, 3, {}, "ValueError",
            "SPLIT (operator 0, output 'o0'): cannot split axis 0 of the input [10] into 3 equal parts, one per "
            "output"},
           {split, {10}, 1, 2, {}, "ValueError",
            "SPLIT (operator 0, output 'o0'): axis 1 is out of range for the input [10] of rank 1 (the range is "
            "[-1, 0])"},
           {split, {10}, -2, 2, {}, "ValueError", ""},
           {split_v, {10}, 0, 2, {-1, -1}, "ValueError",
            "SPLIT_V (operator 0, output 'o0'): splitting 'x' along an axis of extent 10 by sizes [-1, -1]: only "
            "one size may be -1 and no size may be below it"},
           {split_v, {10}, 0, 2, {-2, 12}, "ValueError", ""},
           // Without a -1 the sizes sum to the extent, neither more nor less.
           {split_v, {10}, 0, 2, {6, 6}, "ValueError",
            "SPLIT_V (operator 0, output 'o0'): splitting 'x' along an axis of extent 10 by sizes [6, 6]: the sizes "
            "sum to 12, but without a -1 size they must sum to the extent"},
           {split_v, {6}, 0, 2, {2, 3}, "ValueError",
            "SPLIT_V (operator 0, output 'o0'): splitting 'x' along an axis of extent 6 by sizes [2, 3]: the sizes "
            "sum to 5, but without a -1 size they must sum to the extent"},
           {split_v, {10}, 0, 2, {12, -1}, "ValueError",
            "SPLIT_V (operator 0, output 'o0'): splitting 'x' along an axis of extent 10 by sizes [12, -1]: the sizes "
            "besides the -1 sum to 12, past the extent, so the -1 size would be negative"},
           {split_v, {-1}, 0, 2, {3, -1}, "ValueError", ""},
           {split_v, {10}, 0, 3, {5, 5}, "IndexError", "SPLIT_V (operator 0, output 'o0'): it has 3 outputs but 2 sizes"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.sizes) + " " + std::to_string(c.outputs));
    Walk w(split_model(c.code, c.shape, c.axis, c.outputs, c.sizes));
    // error() runs the walk itself, so walk() is not called first.
    const auto [kind, message] = w.error();
    EXPECT_EQ(kind, c.kind) << message;
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message);
    }
    // The importers add their first node only once every part is planned, so a refused split must
    // leave nodes, edges and tensor_map as they were.
    EXPECT_TRUE(w.unchanged());
  }
  // An axis that is no constant.
  TFLiteModelBuilder b;
  // As a model input the axis has no values at import time, so reading it must fail before
  // anything is cut.
  const int axis = b.input("axis", TensorType::INT32, {1});
  const int x = b.input("x", TensorType::FLOAT32, {4});
  const int o = b.tensor("o", TensorType::FLOAT32, {4});
  b.op(BuiltinOperator::SPLIT, {axis, x}, {o});
  b.output(o);
  Walk w(b);
  EXPECT_EQ(w.error(), std::make_pair(std::string("ValueError"),
                                      std::string("SPLIT (operator 0, output 'o'): 'axis'"
                                                  " is not a constant of the model (it is a model input or computed), but the operator needs its values when the model is converted")));
  EXPECT_TRUE(w.unchanged());
}

TEST(UnpackImportTest, ASliceAndAReshapePerOutput) {
  Walk w(split_model(BuiltinOperator::UNPACK, {2, 3, 4}, 0, 2));
  w.walk();
  // The slices keep the cut axis with extent 1; the reshape then drops it, turning {1, 3, 4} into
  // {3, 4}.
  expect_parts(w, {{{0, 0, 0}, {1, 0, 0}}, {{1, 3, 4}, {2, 3, 4}}, {{1, 3, 4}, {1, 3, 4}}},
               "_ks_slice");
  for (const std::string name : {"o0", "o1"}) {
    const Record& r = w.node(name);
    EXPECT_EQ(r.keys(), (std::vector<std::string>{"op", "input", "datatype", "format",
                                                  "output_shape", "quant_scale", "zero_point",
                                                  "quant_axis"}));
    EXPECT_EQ(r.at("op"), Value("reshape"));
    EXPECT_EQ(r.at("input"), Value(name + "_ks_slice"));
    EXPECT_EQ(r.at("format"), Value("none"));
    EXPECT_EQ(w.shape(name), (IntList{3, 4}));
    // Both nodes carry the quantisation of the output, as the reshape only rearranges what the
    // slice yields.
    EXPECT_EQ(r.at("quant_scale"), w.node(name + "_ks_slice").at("quant_scale"));
    EXPECT_THAT(w.graph().predecessors(name), ElementsAre(name + "_ks_slice"));
  }
  // Later operators find their input through tensor_map, so it must name the reshape and not the
  // slice before it.
  EXPECT_EQ(w.reader->tensor_map.at(1), "o0");
  EXPECT_EQ(w.reader->tensor_map.at(2), "o1");

  // Here -1 resolves to axis 2, with extent 3 for 3 outputs. The last slice starts at entry 2, and
  // removing that axis from {1, 5, 3} leaves {1, 5}.
  Walk last(split_model(BuiltinOperator::UNPACK, {1, 5, 3}, -1, 3));
  last.walk();
  EXPECT_EQ(last.shape("o2_ks_slice"), (IntList{1, 5, 1}));
  EXPECT_EQ(last.ints("o2_ks_slice", "begin"), (IntList{0, 0, 2}));
  EXPECT_EQ(last.shape("o2"), (IntList{1, 5}));
}

TEST(UnpackImportTest, ConstantDataGoesToTheReshapes) {
  TFLiteModelBuilder b;
  const int x = b.constant<std::int32_t>("x", {2, 2}, {1, 2, 3, 4});
  const int o0 = b.tensor("o0", TensorType::INT32, {2});
  const int o1 = b.tensor("o1", TensorType::INT32, {2});
  // Default options leave the axis at 0, so each output is one row of x.
  b.op(BuiltinOperator::UNPACK, {x}, {o0, o1}, ts::UnpackOptionsT{});
  b.output(o0);
  b.output(o1);
  Walk w(b);
  w.walk();
  EXPECT_EQ(w.array("o0").to_ints(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(w.array("o1").to_ints(), (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(w.array("o1").shape(), (Shape{2}));
  // Only the reshape holds the folded values; the slice stays without them.
  EXPECT_FALSE(w.node("o0_ks_slice").contains("np_tensor"));
}

TEST(UnpackImportTest, BadUnpacksEndInErrorsAndAddNothing) {
  // 5 entries do not divide by 2; 6 / 2 = 3 divides but gives each output more than one entry; and
  // the axes 2 and -3 lie just outside the range [-2, 1] of a rank 2 input.
  for (const auto& [shape, axis, outputs, kind] :
       std::vector<std::tuple<std::vector<std::int32_t>, std::int32_t, int, std::string>>{
           {{5, 2}, 0, 2, "ValueError"},  // not equal parts
           {{6, 4}, 0, 2, "ValueError"},  // parts of more than one entry
           {{2, 2}, 2, 2, "ValueError"},
           {{2, 2}, -3, 2, "ValueError"},
       }) {
    Walk w(split_model(BuiltinOperator::UNPACK, shape, axis, outputs));
    EXPECT_EQ(w.error().first, kind) << ::testing::PrintToString(shape) << " " << axis;
    EXPECT_TRUE(w.unchanged());
  }
  Walk w(split_model(BuiltinOperator::UNPACK, {5, 2}, 0, 2));
  // UNPACK divides its axis with the same helper as SPLIT, which is why the message speaks of
  // splitting.
  EXPECT_EQ(w.error().second,
            "UNPACK (operator 0, output 'o0'): cannot split axis 0 of the input [5, 2] into 2 equal parts, one per "
            "output");
}

TEST(SplitImportTest, AnOperatorWithoutOutputsIsRefused) {
  // The walk passes such operators over; the importers refuse them when called directly.
  for (const auto& [code, name] : std::vector<std::pair<BuiltinOperator, std::string>>{
           {BuiltinOperator::SPLIT, "SPLIT"},
           {BuiltinOperator::SPLIT_V, "SPLIT_V"},
           {BuiltinOperator::UNPACK, "UNPACK"},
       }) {
    // Axis 0 and the sizes {1, 1} are valid for this shape, so the importers get as far as
    // counting the outputs.
    Walk w(split_model(code, {2, 2}, 0, 0, {1, 1}));
    const auto& op = *w.reader->tflite_graph->operators()->Get(0);
    try {
      // Calls the importer through the table, without walk(), which would skip the operator and
      // never reach the check.
      tflite_reader::importer_table().at(name)(*w.reader, op);
      ADD_FAILURE() << name;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "The " + name + " operator has no outputs");
    }
    EXPECT_TRUE(w.unchanged());
  }
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
