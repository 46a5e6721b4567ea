/*
 * Checks how clean_filters lays out the filters that convolutions and transpose convolutions read,
 * and which filters it refuses. Most tests build a small graph by hand through Steps, run that one
 * step, and compare the records left in the graph with a transpose of an array rebuilt from the
 * same shape. Shape, array and quant_axis are checked together, since a reader needs all three in
 * the same axis order. The last test runs a whole import instead, to show where the error stops
 * it.
 */
#include <gtest/gtest.h>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/onnx_reader/cleanup/cleanup_test_support.hpp"
#include "kestrova_qnf/onnx_reader/reader_test_support.hpp"

namespace kestrova_qnf::onnx_cleanup_test {
namespace {

// The array and output_shape come from one shape, so a test can rebuild the untouched array later
// with counting(shape).
Record constant_filter(const Shape& shape) {
  return Record{{"op", "constant"}, {"np_tensor", counting(shape)}, {"output_shape", IntList(shape.begin(), shape.end())}};
}
// The record only names its filter; the tests pass the same name again as the last argument of
// add, which gives the edge.
Record conv(const char* op, const std::string& filter, std::int64_t groups) {
  return Record{{"op", op}, {"filter", filter}, {"groups", groups}};
}

// Element (a0, a1, a2, a3) of `array`.
double at(const NdArray& array, std::int64_t a0, std::int64_t a1, std::int64_t a2, std::int64_t a3) {
  // Row-major offset, for arrays of exactly four dimensions. With shape {2, 5, 4, 3}, element (1,
  // 2, 3, 0) is at ((1 * 5 + 2) * 4 + 3) * 3 + 0 = 93.
  const Shape& s = array.shape();
  return array.get_double(((a0 * s[1] + a1) * s[2] + a2) * s[3] + a3);
}

TEST(CleanFilters, FiltersAreLaidOutByValue) {
  struct Case {
    const char* op;
    std::int64_t groups;
    Shape shape;
    IntList laid_out;
    bool channels_in_before_out;  // height, width, then dimension 1 before dimension 0
  };
  // Only a conv of one group puts dimension 1 before dimension 0. The last case has two groups and
  // four different extents, so it is neither plain nor depthwise and any two swapped axes show in
  // its shape.
  for (const Case& c : {Case{"conv", 1, {64, 3, 7, 7}, {7, 7, 3, 64}, true},
                        Case{"conv", 32, {32, 1, 3, 3}, {3, 3, 32, 1}, false},
                        Case{"transpose_conv", 1, {16, 8, 4, 4}, {4, 4, 16, 8}, false},
                        Case{"conv", 2, {4, 3, 2, 5}, {2, 5, 4, 3}, false}}) {
    Steps s;
    s.add("w", constant_filter(c.shape));
    s.add("c", conv(c.op, "w", c.groups), {"w"});
    s.reader.clean_filters();
    const NdArray& out = s.node("w").at("np_tensor").as_array();
    // This must stop the test on a mismatch: at() computes offsets from the shape of `out`, so the
    // element checks below mean nothing under a wrong shape.
    ASSERT_EQ(shape_list(out), c.laid_out) << c.op << c.groups;
    EXPECT_EQ(s.node("w").at("output_shape"), Value(c.laid_out));
    // Every element of the stored filter (d0, d1, kh, kw) sits at its new place.
    const NdArray before = counting(c.shape);
    for (std::int64_t d0 = 0; d0 < c.shape[0]; ++d0) {
      for (std::int64_t d1 = 0; d1 < c.shape[1]; ++d1) {
        for (std::int64_t kh = 0; kh < c.shape[2]; ++kh) {
          for (std::int64_t kw = 0; kw < c.shape[3]; ++kw) {
            // For the two-group case, stored element (3, 1, 0, 4) is expected at (0, 4, 3, 1); a
            // plain conv would have it at (0, 4, 1, 3).
            const double moved = c.channels_in_before_out ? at(out, kh, kw, d1, d0) : at(out, kh, kw, d0, d1);
            ASSERT_EQ(moved, at(before, d0, d1, kh, kw));
          }
        }
      }
    }
  }
}

TEST(CleanFilters, QuantisationAxesFollowTheirAxis) {
  struct Case {
    std::int64_t groups, before, after;
  };
  // The new axis is the place of the old one in the permutation. One group uses {2, 3, 1, 0},
  // where 0 stands at place 3 and 2 at place 0; four groups use {2, 3, 0, 1}, where 0 stands at
  // place 2.
  for (const Case& c : {Case{1, 0, 3}, Case{1, 1, 2}, Case{1, 2, 0}, Case{1, 3, 1}, Case{4, 0, 2},
                        Case{4, 1, 3}}) {
    Steps s;
    Record w = constant_filter({4, 1, 3, 3});
    w.set("quant_axis", c.before);
    s.add("w", w);
    s.add("c", conv("conv", "w", c.groups), {"w"});
    s.reader.clean_filters();
    EXPECT_EQ(s.node("w").at("quant_axis"), Value(c.after)) << c.groups << " " << c.before;
  }
  // A filter without quant_axis must not gain one from the renumbering.
  Steps plain;
  plain.add("w", constant_filter({4, 1, 3, 3}));
  plain.add("c", conv("conv", "w", 1), {"w"});
  plain.reader.clean_filters();
  EXPECT_FALSE(plain.node("w").contains("quant_axis"));
}

// The conv names the dequant node, but the array lies on the constant behind it. Both shapes have
// to change together, while quant_axis moves on the dequant node that carries it, here from 0 to
// 3.
TEST(CleanFilters, ADequantFilterIsLaidOutThroughItsConstant) {
  Steps s;
  s.add("q", Record{{"op", "constant"},
                    {"np_tensor", NdArray::zeros(dtypes::int8, {64, 3, 3, 3})},
                    {"output_shape", IntList{64, 3, 3, 3}}});
  s.add("dq", Record{{"op", "dequant"}, {"x", "q"}, {"output_shape", IntList{64, 3, 3, 3}}, {"quant_axis", 0}}, {"q"});
  s.add("c", conv("conv", "dq", 1), {"dq"});
  s.reader.clean_filters();
  EXPECT_EQ(s.node("q").at("output_shape"), Value(IntList{3, 3, 3, 64}));
  EXPECT_EQ(shape_list(s.node("q").at("np_tensor").as_array()), (IntList{3, 3, 3, 64}));
  EXPECT_EQ(s.node("dq").at("output_shape"), Value(IntList{3, 3, 3, 64}));
  EXPECT_EQ(s.node("dq").at("quant_axis"), Value(3));
}

// A second pass would show in the shape: {2, 3, 1, 0} takes {8, 4, 3, 3} to {3, 3, 4, 8}, and
// applied again gives {4, 8, 3, 3}.
TEST(CleanFilters, EachFilterAndEachArrayIsLaidOutOnce) {
  Steps s;
  // One constant read by two convolutions, and one behind two dequant filter nodes and
  // read directly by a third convolution.
  s.add("w", constant_filter({8, 4, 3, 3}));
  s.add("c1", conv("conv", "w", 1), {"w"});
  s.add("c2", conv("conv", "w", 1), {"w"});
  s.add("v", constant_filter({8, 4, 3, 3}));
  // These dequant nodes start without output_shape, so the shape expected of them below has to be
  // written by the layout itself.
  s.add("d1", Record{{"op", "dequant"}, {"x", "v"}, {"quant_axis", 0}}, {"v"});
  s.add("d2", Record{{"op", "dequant"}, {"x", "v"}, {"quant_axis", 0}}, {"v"});
  s.add("c3", conv("conv", "d1", 1), {"d1"});
  s.add("c4", conv("conv", "d2", 1), {"d2"});
  s.add("c5", conv("conv", "v", 1), {"v"});
  s.reader.clean_filters();
  const NdArray expected = transpose(counting({8, 4, 3, 3}), {2, 3, 1, 0});
  EXPECT_EQ(s.node("w").at("np_tensor"), Value(expected));
  EXPECT_EQ(s.node("v").at("np_tensor"), Value(expected));
  for (const char* d : {"d1", "d2"}) {
    EXPECT_EQ(s.node(d).at("output_shape"), Value(IntList{3, 3, 4, 8})) << d;
    EXPECT_EQ(s.node(d).at("quant_axis"), Value(3)) << d;
  }
}

// The array the filter of conv layer `conv` holds (on its constant, through a dequant node).
const Value& filter_array(Steps& s, const std::string& conv) {
  // The name is read from the layer after the run, because the layer may by then read another node
  // than the one it was built with.
  const std::string filter = s.node(conv).at("filter").as_text();
  const Record& f = s.node(filter);
  const bool dequant = f.at("op") == Value("dequant");
  const Record& constant = dequant ? s.node(f.at("x").as_text()) : f;
  // A mismatch here is reported but does not stop the caller, which still gets the array to
  // compare.
  EXPECT_EQ(f.at("output_shape"), Value(shape_list(constant.at("np_tensor").as_array()))) << conv;
  return constant.at("np_tensor");
}

// A constant read by readers that need different layouts: each convolution reads the model's
// array laid out by its own permutation, and an add the model's array as it is.
TEST(CleanFilters, AConstantReadInSeveralLayoutsGivesEachItsOwn) {
  // `plain` is for a conv of one group, `grouped` for a conv of several groups and for
  // transpose_conv. Shape {4, 1, 3, 3} becomes {3, 3, 1, 4} under the first and {3, 3, 4, 1} under
  // the second.
  const IntList plain{2, 3, 1, 0}, grouped{2, 3, 0, 1};
  struct Reader {
    const char* op;  // conv, transpose_conv or add
    std::int64_t groups;
    IntList perm;  // empty for the add
    // The default of -1 skips the quant_axis check, as there is no dequant node to look at in the
    // direct cases.
    std::int64_t dequant_axis = -1;  // the dequant filter node's quant_axis after the layout
  };
  struct Case {
    const char* what;
    Shape shape;
    bool through_dequant;
    std::vector<Reader> readers;
  };
  // The two-reader cases come in both orders, so that the result cannot depend on which reader is
  // handled first. The last case repeats the plain layout after a different one.
  const std::vector<Case> cases = {
      {"1x1 conv and add", {4, 3, 1, 1}, false, {{"conv", 1, plain}, {"add", 0, {}}}},
      {"add and 1x1 conv", {4, 3, 1, 1}, false, {{"add", 0, {}}, {"conv", 1, plain}}},
      {"plain and depthwise", {4, 1, 3, 3}, false, {{"conv", 1, plain}, {"conv", 4, grouped}}},
      {"depthwise and plain", {4, 1, 3, 3}, false, {{"conv", 4, grouped}, {"conv", 1, plain}}},
      {"conv and transpose conv", {6, 4, 3, 3}, false, {{"conv", 1, plain}, {"transpose_conv", 1, grouped}}},
      {"transpose conv and conv", {6, 4, 3, 3}, false, {{"transpose_conv", 1, grouped}, {"conv", 1, plain}}},
      {"through one dequant node", {4, 1, 3, 3}, true,
       {{"conv", 1, plain, 3}, {"conv", 4, grouped, 2}, {"add", 0, {}}, {"conv", 1, plain, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Steps s;
    s.add("w", constant_filter(c.shape));
    std::string filter = "w";
    if (c.through_dequant) {
      s.add("d", Record{{"op", "dequant"}, {"x", "w"}, {"quant_axis", 0},
                        {"output_shape", IntList(c.shape.begin(), c.shape.end())}}, {"w"});
      filter = "d";
    }
    s.add("z", Record{{"op", "external"}});
    for (std::size_t i = 0; i < c.readers.size(); ++i) {
      const Reader& r = c.readers[i];
      // Numbered names keep the order by name equal to the order in the list.
      const std::string name = "r" + std::to_string(i);
      if (std::string(r.op) == "add") {
        s.add(name, Record{{"op", "add"}, {"x", "z"}, {"y", filter}}, {"z", filter});
      } else {
        s.add(name, conv(r.op, filter, r.groups), {filter});
      }
    }
    s.reader.clean_filters();
    // Rebuilt from the shape, since the array in the graph may have been laid out by now.
    const NdArray source = counting(c.shape);
    for (std::size_t i = 0; i < c.readers.size(); ++i) {
      const Reader& r = c.readers[i];
      const std::string name = "r" + std::to_string(i);
      SCOPED_TRACE(name);
      // An empty permutation marks the add, which must still find the model's own array and shape
      // behind its `y`.
      if (r.perm.empty()) {
        const Record& read = s.node(s.node(name).at("y").as_text());
        const Record& constant = c.through_dequant ? s.node(read.at("x").as_text()) : read;
        EXPECT_EQ(constant.at("np_tensor"), Value(source));
        EXPECT_EQ(read.at("output_shape"), Value(IntList(c.shape.begin(), c.shape.end())));
        continue;
      }
      EXPECT_EQ(filter_array(s, name), Value(transpose(source, r.perm)));
      const std::string read = s.node(name).at("filter").as_text();
      // The edges must follow the key: an edge left from the former filter would appear here as a
      // second producer.
      EXPECT_EQ(s.producers(name), Names{read});
      if (r.dequant_axis >= 0) {
        EXPECT_EQ(s.node(read).at("quant_axis"), Value(r.dequant_axis));
      }
    }
  }
}

// A filter whose value an importer folded (a Reshape or Transpose of a constant) becomes the
// constant it holds and is laid out like one.
TEST(CleanFilters, AFoldedFilterBecomesAConstant) {
  Steps s;
  s.add("raw", constant_filter({1, 1, 2, 2}));
  s.add("r", Record{{"op", "reshape"},
                    {"input", "raw"},
                    {"output_shape", IntList{2, 2, 1, 1}},
                    {"np_tensor", counting({2, 2, 1, 1})}},
        {"raw"});
  s.add("c", conv("conv", "r", 1), {"r"});
  s.reader.clean_filters();
  EXPECT_EQ(s.node("r").at("op"), Value("constant"));
  // The permutation applies to the folded array of `r`, not to `raw`: element (0, 1, 0, 0) moves
  // to (0, 0, 1, 0).
  EXPECT_EQ(s.node("r").at("np_tensor"), Value(transpose(counting({2, 2, 1, 1}), {2, 3, 1, 0})));
  // A constant reads nothing, so the edge from `raw` has to go too.
  EXPECT_TRUE(s.producers("r").empty());
}

TEST(CleanFilters, AFilterThatIsNoConstantIsRefused) {
  // Returns the message of the ValueError. The fallback text matches no expected message, so a run
  // that does not throw fails the comparison.
  const auto refused = [](Steps& s) {
    try {
      s.reader.clean_filters();
    } catch (const ValueError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  {
    Steps s;  // a dequant node of a computed tensor
    s.add("in", Record{{"op", "external"}});
    s.add("dq", Record{{"op", "dequant"}, {"x", "in"}, {"quant_axis", 0}}, {"in"});
    s.add("c", conv("transpose_conv", "dq", 1), {"dq"});
    // The message names the dequant node as the filter but gives the kind of the node behind it,
    // external.
    EXPECT_EQ(refused(s),
              "ConvTranspose node 'c': its filter 'dq' is computed by the model (an external node), "
              "not a constant; the converter lays out constant filters only");
  }
  {
    Steps s;  // filters laid out before the refused one (in the order of the layers' names) stay laid out
    s.add("in", Record{{"op", "external"}});
    s.add("conv_b", conv("conv", "in", 1), {"in"});
    s.add("w", constant_filter({2, 1, 1, 3}));
    s.add("conv_a", conv("conv", "w", 1), {"w"});
    EXPECT_EQ(refused(s),
              "Conv node 'conv_b': its filter 'in' is computed by the model (an external node), not a "
              "constant; the converter lays out constant filters only");
    // conv_b was added first, yet conv_a comes first by name, so its filter has already gone from
    // {2, 1, 1, 3} to {1, 3, 1, 2} when conv_b is refused.
    EXPECT_EQ(s.node("w").at("output_shape"), Value(IntList{1, 3, 1, 2}));
  }
}

TEST(CleanFilters, TheErrorEndsTheImportBeforeTheLaterSteps) {
  using namespace onnx_reader_test;
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 2, 4, 4});
  // The filter is declared as a model input, so it has no constant value to lay out.
  b.input("w", TP::FLOAT, {3, 2, 1, 1});
  b.node("Conv", {"x", "w"}, {"y"});
  b.output("y");
  ConsoleCapture printed;
  ONNXImporter reader(b.finish());
  try {
    reader.run();
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("Conv node 'y': its filter 'w'"), std::string::npos)
        << e.what();
  }
  // The first summary is printed before the clean-up fails; the second must be absent because the
  // exception ends the run.
  EXPECT_NE(printed.text().find("Imported model has"), std::string::npos);
  EXPECT_EQ(printed.text().find("Cleaned model has"), std::string::npos);
}

}  // namespace
}  // namespace kestrova_qnf::onnx_cleanup_test
