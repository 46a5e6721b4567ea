// Model inputs become external nodes, initializers constant nodes with their arrays.
#include <gtest/gtest.h>

#include <functional>

#include "kestrova_qnf/onnx_reader/reader_test_support.hpp"
#include "kestrova_qnf/onnx_reader/tensor_proto.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

TEST(ONNXInputs, ShapeFormatAndTheDefaultShapeRule) {
  struct Case {
    const char* what;
    std::vector<Dim> dims;
    std::string input_format;
    IntList shape;  // after run(), batch 1
    std::string format;
    std::vector<std::string> warned;
    IntList base_shape = {};  // five or more dimensions whose first extent is 1, held as four
  };
  const std::string open_batch =
      "WARNING: The model leaves the batch dimension of input 'images' open; the converted model "
      "takes a batch of 1";
  const std::vector<Case> cases = {
      {"open N, H, W", {"N", "H", "W", 3}, "none", {1, 224, 224, 3}, "none",
       {"WARNING: The ONNX model does not have a definitive input shape for input images, using "
        "default shape provided of [1,224,224,3]. The input (model shape [?, ?, ?, 3]) takes "
        "[1, 224, 224, 3]; give another with --default-shape"}},
      {"open N, H, W, nchw", {"N", 3, "H", "W"}, "nchw", {1, 3, 224, 224}, "nchw",
       {"WARNING: The ONNX model does not have a definitive input shape for input images, using "
        "default shape provided of [1,224,224,3]. The input (model shape [?, 3, ?, ?]) takes "
        "[1, 3, 224, 224], the default's NHWC order laid out as NCHW; give another with "
        "--default-shape"}},
      {"open batch only", {"N", 3, 224, 224}, "nchw", {1, 3, 224, 224}, "nchw", {open_batch}},
      {"two dims", {"N", 1000}, "nchw", {1, 1000}, "none", {open_batch}},
      {"scalar", {}, "nchw", {}, "none", {}},
      {"a dim without value or name is open", {Dim::unset(), 3, 4, 5}, "nhwc", {1, 3, 4, 5}, "nhwc",
       {open_batch}},
      {"five dims", {1, 2, 3, 4, 5}, "nchw", {2, 3, 4, 5}, "none", {}, {1, 2, 3, 4, 5}},
      {"six dims, the batch open", {"N", 1, 2, 3, 4, 5}, "none", {1, 2, 3, 4, 5}, "none", {open_batch},
       {1, 1, 2, 3, 4, 5}},
      // Refused where a node reads it (the unary builder's test).
      {"five dims, the first of 2", {2, 1, 3, 4, 5}, "none", {2, 1, 3, 4, 5}, "none", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    b.input("images", TP::FLOAT, c.dims);
    b.output("images");
    ReaderOptions o;
    o.input_format = c.input_format;
    Imported m(b.finish(), o);
    Record expected{{"op", "external"}, {"datatype", dtypes::float32}, {"format", c.format}, {"output_shape", c.shape}};
    if (!c.base_shape.empty()) expected.set("base_shape", c.base_shape);
    EXPECT_EQ(m.node("images"), expected);
    // Said on standard error, never among the progress lines.
    EXPECT_EQ(m.warned, c.warned);
    EXPECT_EQ(m.messages(), std::vector<std::string>{});
  }
}

// A type that records no shape leaves the rank unknown: no scalar (whose shape has no
// dimension), but an input whose shape the model does not record. It takes the default shape
// as a cut input without a recorded shape does, laid out as NCHW where it feeds a Conv.
TEST(ONNXInputs, AnInputWithoutARecordedShapeTakesTheDefaultShape) {
  const auto model = [](bool conv) {
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {}).mutable_type()->mutable_tensor_type()->clear_shape();
    if (conv) {
      b.initializer(tensor<float>("w", {2, 3, 1, 1}, std::vector<float>(6, 0.5f)));
      b.node("Conv", {"x", "w"}, {"y"});
    } else {
      b.node("Sigmoid", {"x"}, {"s"});
      b.node("Mul", {"s", "x"}, {"y"});
    }
    b.output("y");
    return b.finish();
  };
  struct Case {
    const char* what;
    bool conv;
    std::string input_format;
    IntList shape;  // as imported, before the layout is changed
    std::string format;
    std::string warned;
  };
  const std::vector<Case> cases = {
      {"element-wise", false, "none", {1, 6, 5, 3}, "none",
       "WARNING: The ONNX model records no shape for input 'x'; it takes the default shape provided of "
       "[1,6,5,3] as [1, 6, 5, 3]; give another with --default-shape"},
      {"read by a Conv", true, "none", {1, 3, 6, 5}, "none",
       "WARNING: The ONNX model records no shape for input 'x'; it takes the default shape provided of "
       "[1,6,5,3] as [1, 3, 6, 5], the default's NHWC order laid out as NCHW; give another with "
       "--default-shape"},
      {"marked nchw", false, "nchw", {1, 3, 6, 5}, "nchw",
       "WARNING: The ONNX model records no shape for input 'x'; it takes the default shape provided of "
       "[1,6,5,3] as [1, 3, 6, 5], the default's NHWC order laid out as NCHW; give another with "
       "--default-shape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReaderOptions o;
    o.input_format = c.input_format;
    o.default_shape = IntList{1, 6, 5, 3};
    AsImported m(model(c.conv), o);
    EXPECT_EQ(m.node("x"), (Record{{"op", "external"},
                                   {"datatype", dtypes::float32},
                                   {"format", c.format},
                                   {"output_shape", c.shape}}));
    EXPECT_EQ(m.warned, std::vector<std::string>{c.warned});
  }
}

// The batch size closes an input's first dimension, and the default shape the open
// dimensions of a four-dimensional input: an open dimension of another input is refused
// naming it (a [1, T] input was read as [1, 1], a [N, T, 5] one failed when memory was
// planned, advising to check the default shape).
TEST(ONNXInputs, OpenDimensionsNothingClosesAreRefused) {
  for (const auto& [dims, shown] : std::vector<std::pair<std::vector<Dim>, std::string>>{
           {{"N", "T", 5}, "[?, ?, 5]"}, {{1, "T"}, "[1, ?]"}, {{"N", 2, 3, 4, "D"}, "[?, 2, 3, 4, ?]"}}) {
    SCOPED_TRACE(shown);
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, dims);
    b.node("Relu", {"x"}, {"y"});
    b.output("y");
    EXPECT_EQ(import_error<ValueError>(b.finish()),
              "Model input 'x' has the shape " + shown +
                  ", which leaves open dimensions besides the batch; --default-shape gives four sizes "
                  "([1,224,224,3]) and closes the open dimensions of an input of four dimensions only, so "
                  "nothing closes these: record the input's sizes in the model");
  }
}

// An input of no declared layout that feeds a layout source (Conv) is NCHW: the default
// shape, given in NHWC order, is laid out as [N, C, H, W]; the model's known dimensions must
// agree with it, and a shape error further on says where the shape came from.
TEST(ONNXInputs, AnOpenImageInputTakesTheDefaultShapeInItsLayout) {
  const auto model = [](std::vector<Dim> dims, std::int64_t flat) {
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, std::move(dims));
    b.initializer(tensor<float>("w", {2, 3, 1, 1}, std::vector<float>(6, 0.5f)));
    b.node("Relu", {"x"}, {"r"});
    b.node("Conv", {"r", "w"}, {"c"});
    if (flat == 0) {
      b.output("c");
      return b.finish();
    }
    b.node("Flatten", {"c"}, {"f"});
    b.initializer(tensor<float>("g", {flat, 4}, std::vector<float>(static_cast<std::size_t>(flat * 4), 0.25f)));
    b.node("Gemm", {"f", "g"}, {"y"});
    b.output("y");
    return b.finish();
  };
  struct Case {
    const char* what;
    std::optional<IntList> default_shape;
    IntList shape;
  };
  for (const Case& c : std::vector<Case>{{"the default", std::nullopt, {1, 224, 224, 3}},
                                         {"a given shape", IntList{1, 32, 16, 3}, {1, 32, 16, 3}}}) {
    SCOPED_TRACE(c.what);
    ReaderOptions o;
    o.default_shape = c.default_shape;
    Imported m(model({"N", 3, "H", "W"}, 0), o);
    // Laid out as NHWC by the conversion: the source's [1, 3, H, W] in NHWC order.
    EXPECT_EQ(m.node("x").at("output_shape").as_int_list(), c.shape);
    EXPECT_EQ(m.result.input_layouts, (std::vector<std::string>{kNhwcOfNchw}));
    ASSERT_EQ(m.warned.size(), 1u);
    EXPECT_NE(m.warned[0].find("the default's NHWC order laid out as NCHW"), std::string::npos) << m.warned[0];
  }

  ReaderOptions four_channels;
  four_channels.default_shape = IntList{1, 32, 32, 4};
  EXPECT_EQ(import_error<ValueError>(model({"N", 3, "H", "W"}, 0), four_channels),
            "Model input 'x' has the shape [?, 3, ?, ?] with open dimensions; the default shape "
            "[1,32,32,4] (NHWC order) gives it [1, 4, 32, 32] (laid out as NCHW), whose dimension 1 "
            "is 4 where the model gives 3. Give the input's shape with --default-shape (N,H,W,C for "
            "an image input)");

  // A head made for 32 x 32 images, under the default 224 x 224.
  const std::string error = import_error<ValueError>(model({"N", 3, "H", "W"}, 2 * 32 * 32));
  EXPECT_NE(error.find("The model leaves the shape of input 'x' open: the converter took it from "
                       "the default shape [1,224,224,3] (NHWC order); give the input's shape with "
                       "--default-shape"),
            std::string::npos)
      << error;
  EXPECT_EQ(error.find("inconsistent"), std::string::npos) << error;
  ReaderOptions fits;
  fits.default_shape = IntList{1, 32, 32, 3};
  Imported head(model({"N", 3, "H", "W"}, 2 * 32 * 32), fits);
  EXPECT_EQ(head.node("x").at("output_shape").as_int_list(), (IntList{1, 32, 32, 3}));
}

// An input that took the default shape and then meets an operand, or a node's own demand,
// it cannot take is refused at that node: the node, each operand with its shape, and the
// inputs whose shape was the default one that reach the node, with --default-shape; an input
// of the default shape that does not reach the failing node is not named.
TEST(ONNXInputs, ANodeTheDefaultShapeDoesNotFitIsRefusedNamingTheInput) {
  const auto open = [](ONNXModelBuilder& b, const std::string& name) {
    b.input(name, TP::FLOAT, {}).mutable_type()->mutable_tensor_type()->clear_shape();
  };
  const std::string note_x =
      ". The model leaves the shape of input 'x' open: the converter took it from the default shape "
      "[1,4,6,3] (NHWC order); give the input's shape with --default-shape";
  struct Case {
    const char* what;
    std::function<void(ONNXModelBuilder&)> build;  // the graph; its output is "y"
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Add of two inputs without a shape, one read through a Conv (NCHW)",
       [&](ONNXModelBuilder& b) {
         open(b, "a");
         open(b, "b");
         b.initializer(tensor<float>("w", {2, 3, 3, 3}, std::vector<float>(54, 0.5f)));
         b.node("Conv", {"a", "w"}, {"c"}, {attribute("pads", std::vector<std::int64_t>{1, 1, 1, 1})});
         b.node("Add", {"c", "b"}, {"y"});
       },
       "Add node 'y_node' (output 'y'): its operands 'c' of shape [1, 2, 4, 6] and 'b' of shape [1, 4, 6, 3] do not "
       "broadcast together. The model leaves the shape of inputs 'a', 'b' open: the converter took them from the "
       "default shape [1,4,6,3] (NHWC order), one shape for all of them; give their shape with --default-shape, or "
       "record their shapes in the model"},
      {"Mul of an input of open dimensions and a constant",
       [&](ONNXModelBuilder& b) {
         b.input("x", TP::FLOAT, {"d0", "d1", "d2", "d3"});
         b.initializer(tensor<float>("k", {2}, {1, 2}));
         b.node("Mul", {"k", "x"}, {"y"});
       },
       "Mul node 'y_node' (output 'y'): its operands 'k' of shape [2] and 'x' of shape [1, 4, 6, 3] do not broadcast "
       "together" + note_x},
      {"Sub, Div and Pow as Mul",
       [&](ONNXModelBuilder& b) {
         b.input("x", TP::FLOAT, {"d0", "d1", "d2", "d3"});
         b.initializer(tensor<float>("k", {2}, {1, 2}));
         b.node("Sub", {"k", "x"}, {"s"});
         b.node("Div", {"k", "x"}, {"d"});
         b.node("Pow", {"x", "k"}, {"p"});
         b.node("Concat", {"s", "d", "p"}, {"y"}, {attribute("axis", std::int64_t{0})});
       },
       "Sub node 's_node' (output 's'): its operands 'k' of shape [2] and 'x' of shape [1, 4, 6, 3] do not broadcast "
       "together" + note_x},
      {"Concat with a constant of other extents",
       [&](ONNXModelBuilder& b) {
         open(b, "x");
         b.initializer(tensor<float>("k", {1, 2, 5, 3}, std::vector<float>(30, 1.0f)));
         b.node("Concat", {"x", "k"}, {"y"}, {attribute("axis", std::int64_t{1})});
       },
       "Concat node 'y_node' (output 'y'): its operands 'x' of shape [1, 4, 6, 3] and 'k' of shape [1, 2, 5, 3] differ "
       "on axis 2, and it joins them along axis 1" + note_x},
      {"Split into equal parts",
       [&](ONNXModelBuilder& b) {
         open(b, "x");
         b.node("Split", {"x"}, {"y", "z"}, {attribute("axis", std::int64_t{3})});
       },
       "Split node 'y_node' (output 'y'): its input 'x' of shape [1, 4, 6, 3] has 3 entries on axis 3, which do not "
       "split into 2 equal parts" + note_x},
      {"Squeeze",
       [&](ONNXModelBuilder& b) {
         open(b, "x");
         b.initializer(tensor<std::int64_t>("axes", {1}, {2}));
         b.node("Squeeze", {"x", "axes"}, {"y"});
       },
       "Squeeze node 'y_node' (output 'y'): its input 'x' of shape [1, 4, 6, 3] has 6 entries on axis 2, which it "
       "squeezes (an axis of one entry)" + note_x},
      {"Transpose of three axes",
       [&](ONNXModelBuilder& b) {
         open(b, "x");
         b.node("Transpose", {"x"}, {"y"}, {attribute("perm", std::vector<std::int64_t>{0, 2, 1})});
       },
       "Transpose node 'y_node' (output 'y'): its perm [0, 2, 1] permutes 3 axes, and its input 'x' has the shape "
       "[1, 4, 6, 3]" + note_x},
      {"Resize of three scales (NCHW)",
       [&](ONNXModelBuilder& b) {
         open(b, "x");
         b.initializer(tensor<float>("s", {3}, {1, 2, 2}));
         b.node("Resize", {"x", "", "s"}, {"y"});
       },
       "Resize node 'y_node' (output 'y'): its scales 's' give 3 values, and its input 'x' has the shape [1, 3, 4, 6]" +
           note_x},
      {"Reshape",
       [&](ONNXModelBuilder& b) {
         open(b, "x");
         b.initializer(tensor<std::int64_t>("to", {2}, {1, 48}));
         b.node("Reshape", {"x", "to"}, {"y"});
       },
       "Reshape node 'y_node' (output 'y'): Improper Reshape of its input 'x' of shape [1, 4, 6, 3] to [1, 48]" + note_x},
      {"Reshape copying an entry past the input's rank",
       [&](ONNXModelBuilder& b) {
         open(b, "x");
         b.initializer(tensor<std::int64_t>("to", {5}, {0, 0, 0, 0, 0}));
         b.node("Reshape", {"x", "to"}, {"y"});
       },
       "Reshape node 'y': entry 4 of its target [0, 0, 0, 0, 0] copies the input's entry there, and its input 'x' of "
       "shape [1, 4, 6, 3] has 4 dimensions" + note_x},
      {"Gather of an entry past the batch",
       [&](ONNXModelBuilder& b) {
         b.input("x", TP::FLOAT, {"d0", "d1", "d2", "d3"});
         b.initializer(tensor<std::int64_t>("i", {}, {1}));
         b.node("Gather", {"x", "i"}, {"y"});
       },
       "Gather node 'y_node' (output 'y'): index 1 is out of range for axis 0 of size 1 of its input 'x' of shape [1, 4, 6, 3]" +
           note_x},
      {"Gather of an entry past the rank, from the Shape of an input without a shape",
       [&](ONNXModelBuilder& b) {
         open(b, "x");
         b.node("Shape", {"x"}, {"s"});
         b.initializer(tensor<std::int64_t>("i", {}, {4}));
         b.node("Gather", {"s", "i"}, {"y"});
       },
       "Gather node 'y_node' (output 'y'): index 4 is out of range for axis 0 of size 4 of its input 's' of shape [4]" + note_x},
      {"Gather of the Shape by a negative index past the rank",
       [&](ONNXModelBuilder& b) {
         open(b, "x");
         b.node("Relu", {"x"}, {"r"});
         b.node("Shape", {"r"}, {"s"});
         b.initializer(tensor<std::int64_t>("i", {1}, {-5}));
         b.node("Gather", {"s", "i"}, {"y"});
       },
       "Gather node 'y_node' (output 'y'): index -5 is out of range for axis 0 of size 4 of its input 's' of shape [4]" + note_x},
      {"Reshape to a Slice of the Shape",
       [&](ONNXModelBuilder& b) {
         open(b, "x");
         b.node("Shape", {"x"}, {"s"});
         b.initializer(tensor<std::int64_t>("from", {1}, {1}));
         b.initializer(tensor<std::int64_t>("to", {1}, {3}));
         b.node("Slice", {"s", "from", "to"}, {"t"});
         b.initializer(tensor<float>("k", {2, 10}, std::vector<float>(20, 1.0f)));
         b.node("Reshape", {"k", "t"}, {"y"});
       },
       "Reshape node 'y_node' (output 'y'): Improper Reshape of its input 'k' of shape [2, 10] to [4, 6]" + note_x},
      {"Pad of the amounts of three dimensions",
       [&](ONNXModelBuilder& b) {
         open(b, "x");
         b.initializer(tensor<std::int64_t>("p", {6}, {0, 1, 1, 0, 1, 1}));
         b.node("Pad", {"x", "p"}, {"y"});
       },
       "Pad node 'y_node' (output 'y'): its pads [0, 1, 1, 0, 1, 1] hold 6 entries, where its input 'x' of shape "
       "[1, 4, 6, 3] takes two for each of its 4 dimensions" + note_x},
      {"Pad of the amounts of five dimensions",
       [&](ONNXModelBuilder& b) {
         open(b, "x");
         b.initializer(tensor<std::int64_t>("p", {10}, std::vector<std::int64_t>(10, 1)));
         b.node("Pad", {"x", "p"}, {"y"});
       },
       "Pad node 'y_node' (output 'y'): pads [1, 1, 1, 1, 1, 1, 1, 1, 1, 1] hold more than two entries for each of "
       "the 4 dimensions" + note_x},
      {"Conv of another channel count (NCHW)",
       [&](ONNXModelBuilder& b) {
         open(b, "x");
         b.initializer(tensor<float>("w", {2, 4, 1, 1}, std::vector<float>(8, 0.5f)));
         b.node("Conv", {"x", "w"}, {"y"});
       },
       "Conv 'y': the input has 3 channels, but the weights expect 4" + note_x},
      {"Conv whose window the extents taken do not fit (NCHW)",
       [&](ONNXModelBuilder& b) {
         open(b, "x");
         b.initializer(tensor<float>("w", {2, 3, 5, 5}, std::vector<float>(150, 0.5f)));
         b.node("Conv", {"x", "w"}, {"y"});
       },
       "Conv node 'y_node' (output 'y'): the window does not fit the input: height extent 4 gives an output extent "
       "of 0" + note_x},
      {"Gemm of an input without a shape, which takes four dimensions",
       [&](ONNXModelBuilder& b) {
         open(b, "x");
         b.initializer(tensor<float>("g", {3, 2}, std::vector<float>(6, 0.5f)));
         b.node("Gemm", {"x", "g"}, {"y"});
       },
       "Gemm node 'y_node' (output 'y'): A [1, 4, 6, 3] and B [3, 2] must both have two dimensions" + note_x},
      {"Gemm of other channels behind a Flatten",
       [&](ONNXModelBuilder& b) {
         open(b, "x");
         b.node("Flatten", {"x"}, {"f"});
         b.initializer(tensor<float>("g", {12, 2}, std::vector<float>(24, 0.5f)));
         b.node("Gemm", {"f", "g"}, {"y"});
       },
       "Gemm 'y': the input has 72 channels, but the weights expect 12" + note_x},
      {"MatMul",
       [&](ONNXModelBuilder& b) {
         open(b, "x");
         b.initializer(tensor<float>("m", {4, 5}, std::vector<float>(20, 0.5f)));
         b.node("MatMul", {"x", "m"}, {"y"});
       },
       "MatMul 'y': the input has 3 channels, but the weights expect 4" + note_x},
      {"a Conv that no input of the default shape reaches",
       [&](ONNXModelBuilder& b) {
         open(b, "x");
         b.node("Relu", {"x"}, {"r"});
         b.output("r");
         b.input("z", TP::FLOAT, {1, 4, 5, 5});
         b.initializer(tensor<float>("w", {2, 3, 1, 1}, std::vector<float>(6, 0.5f)));
         b.node("Conv", {"z", "w"}, {"y"});
       },
       "Conv 'y': the input has 4 channels, but the weights expect 3; the model file is inconsistent"},
  };
  ReaderOptions o;
  o.default_shape = IntList{1, 4, 6, 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    c.build(b);
    b.output("y");
    EXPECT_EQ(import_error<ValueError>(b.finish(), o), c.error);
  }

  // The same Gather of the Shape of an input whose shape the model records is the model's
  // own fault: said as it is, with no word of the default shape.
  ONNXModelBuilder recorded;
  recorded.input("x", TP::FLOAT, {1, 4, 6, 3});
  recorded.node("Shape", {"x"}, {"s"});
  recorded.initializer(tensor<std::int64_t>("i", {}, {4}));
  recorded.node("Gather", {"s", "i"}, {"y"});
  recorded.output("y");
  EXPECT_EQ(import_error<IndexError>(recorded.finish(), o),
            "Gather node 'y_node' (output 'y'): index 4 is out of range for axis 0 of size 4 of its input 's' of shape [4]");

  // A Resize whose sampling no rule of the layer follows at the width taken (NCHW), where it
  // would at a narrower one.
  ONNXModelBuilder resize;
  open(resize, "x");
  resize.initializer(tensor<float>("s", {4}, {1, 1, 1, 2}));
  resize.node("Resize", {"x", "", "s"}, {"y"},
              {attribute("mode", std::string("linear")),
               attribute("coordinate_transformation_mode", std::string("align_corners"))});
  resize.output("y");
  const ModelBytes resize_model = resize.finish();
  EXPECT_NO_THROW(Imported(resize_model, o));
  ReaderOptions wide;
  wide.default_shape = IntList{1, 4, 224, 3};
  EXPECT_EQ(import_error<ValueError>(resize_model, wide),
            "Resize node 'y_node' (output 'y'): linear sampling with coordinate_transformation_mode \"align_corners\" "
            "and scales [1, 2] from the extents [4, 224] to [4, 448] reads other source entries than any rule of the "
            "layer (whose scale is in / out); the resize layer cannot compute it. The model leaves the shape of input "
            "'x' open: the converter took it from the default shape [1,4,224,3] (NHWC order); give the input's shape "
            "with --default-shape");
}

TEST(ONNXInputs, ElementTypesComeFromTheTable) {
  ONNXModelBuilder b;
  b.input("q", TP::INT8, {1, 4});
  b.input("t", TP::INT64, {2});
  b.output("q");
  b.output("t");
  Imported m(b.finish());
  EXPECT_EQ(m.node("q").at("datatype").as_dtype(), dtypes::int8);
  EXPECT_EQ(m.node("t").at("datatype").as_dtype(), dtypes::int64);

  // Inputs a converted model cannot take are refused naming the input and its type.
  for (const auto& [type, name] : std::vector<std::pair<int, std::string>>{
           {TP::BFLOAT16, "bfloat16"}, {TP::FLOAT16, "float16"}, {TP::STRING, "string"},
           {TP::COMPLEX64, "complex64"}, {0, "unknown (code 0)"}}) {
    SCOPED_TRACE(name);
    ONNXModelBuilder bad;
    bad.input("in", type, {2});
    bad.output("in");
    EXPECT_EQ(import_error<ValueError>(bad.finish()),
              "Model input 'in' holds elements of type " + name +
                  ", which a converted model cannot take as input (it takes float32, float64 and "
                  "integer tensors)");
  }
  ONNXModelBuilder untyped;  // an input whose type is no tensor type
  untyped.input("x", TP::FLOAT, {2}).clear_type();
  untyped.output("x");
  EXPECT_EQ(import_error<ValueError>(untyped.finish()),
            "Model input 'x' is not a tensor (a sequence, map or optional value), which the "
            "converter cannot take");
  ONNXModelBuilder empty;  // a dimension of 0
  empty.input("x", TP::FLOAT, {1, 0, 4});
  empty.output("x");
  EXPECT_EQ(import_error<ValueError>(empty.finish()),
            "Model input 'x' has a dimension of 0 in its shape; a converted model takes tensors of "
            "at least one element along every axis");
}

TEST(ONNXConstants, InitializersDecodeByTypeAndStorage) {
  struct Case {
    const char* what;
    onnx::TensorProto tensor;
    DType datatype;
    IntList shape;
    std::vector<double> values;
  };
  onnx::TensorProto f16_typed = tensor<std::uint16_t>("t", {2}, {0x3c00, 0xc000}, Storage::typed);
  f16_typed.set_data_type(TP::FLOAT16);
  onnx::TensorProto c64;
  c64.set_name("t");
  c64.set_data_type(TP::COMPLEX64);
  c64.add_dims(2);
  for (const float v : {1.0f, -1.0f, 2.0f, 0.5f}) c64.add_float_data(v);
  const std::vector<Case> cases = {
      {"float raw", tensor<float>("t", {2, 3}, {1, 2, 3, 4, 5, 6}), dtypes::float32, {2, 3},
       {1, 2, 3, 4, 5, 6}},
      // A scalar keeps rank 0 as the model's output (nodes that read it read it as [1]).
      {"float typed scalar", tensor<float>("t", {}, {2.5f}, Storage::typed), dtypes::float32, {},
       {2.5}},
      {"float without values or dims", tensor<float>("t", {}, {}, Storage::typed), dtypes::float32,
       {0}, {}},
      {"raw without dims", tensor<float>("t", {}, {1, 2}), dtypes::float32, {2}, {1, 2}},
      {"double typed", tensor<double>("t", {2}, {0.1, -3}, Storage::typed), dtypes::float64, {2},
       {0.1, -3}},
      {"int8 typed", tensor<std::int8_t>("t", {3}, {-128, 0, 127}, Storage::typed), dtypes::int8,
       {3}, {-128, 0, 127}},
      {"uint8 typed", tensor<std::uint8_t>("t", {2}, {200, 7}, Storage::typed), dtypes::uint8, {2},
       {200, 7}},
      {"int16 typed", tensor<std::int16_t>("t", {2}, {-300, 300}, Storage::typed), dtypes::int16,
       {2}, {-300, 300}},
      {"uint16 typed", tensor<std::uint16_t>("t", {1}, {65535}, Storage::typed), dtypes::uint16,
       {1}, {65535}},
      {"int32 raw", tensor<std::int32_t>("t", {2}, {-5, 1 << 30}), dtypes::int32, {2},
       {-5, 1 << 30}},
      {"int64 raw", tensor<std::int64_t>("t", {2}, {-1, std::int64_t{1} << 40}), dtypes::int64,
       {2}, {-1, static_cast<double>(std::int64_t{1} << 40)}},
      {"int64 typed", tensor<std::int64_t>("t", {1}, {-7}, Storage::typed), dtypes::int64, {1},
       {-7}},
      {"uint32 typed", tensor<std::uint32_t>("t", {1}, {4000000000u}, Storage::typed),
       dtypes::uint32, {1}, {4000000000.0}},
      {"uint64 typed", tensor<std::uint64_t>("t", {1}, {9}, Storage::typed), dtypes::uint64, {1},
       {9}},
      {"bool raw", tensor_bytes("t", TP::BOOL, {3}, {0, 1, 2}), dtypes::bool_, {3}, {0, 1, 1}},
      {"bool typed", tensor<bool>("t", {2}, {true, false}, Storage::typed), dtypes::bool_, {2},
       {1, 0}},
      // 16-bit floats are widened to float32 (with a warning).
      {"float16 raw", tensor_bytes("t", TP::FLOAT16, {2}, {0x00, 0x3c, 0x00, 0xc0}),
       dtypes::float32, {2}, {1, -2}},
      {"float16 typed", f16_typed, dtypes::float32, {2}, {1, -2}},
      {"bfloat16 raw", tensor_bytes("t", TP::BFLOAT16, {2}, {0x80, 0x3f, 0x20, 0xc0}),
       dtypes::float32, {2}, {1, -2.5}},
      {"four dims, first not 1", tensor<float>("t", {2, 1, 1, 1}, {1, 2}), dtypes::float32,
       {2, 1, 1, 1}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    b.initializer(c.tensor);
    b.output("t");
    AsImported m(b.finish());
    const Record& t = m.node("t");
    const bool widened = c.tensor.data_type() == TP::FLOAT16 || c.tensor.data_type() == TP::BFLOAT16;
    EXPECT_EQ(m.warned.size(), widened ? 1u : 0u);
    EXPECT_EQ(t.at("op").as_text(), "constant");
    EXPECT_EQ(t.at("datatype").as_dtype(), c.datatype);
    EXPECT_EQ(t.at("format").as_text(), "none");
    EXPECT_EQ(t.at("output_shape").as_int_list(), c.shape);
    EXPECT_FALSE(t.contains("base_shape"));
    const NdArray& a = t.at("np_tensor").as_array();
    EXPECT_EQ(a.dtype(), c.datatype);
    EXPECT_EQ(a.shape(), c.shape);
    EXPECT_EQ(a.to_doubles(), c.values);
  }

  ONNXModelBuilder b;
  b.initializer(c64);
  b.output("t");
  AsImported m(b.finish());
  const NdArray& a = m.node("t").at("np_tensor").as_array();
  ASSERT_EQ(a.dtype(), dtypes::complex64);
  EXPECT_EQ(a.values<std::complex<float>>()[1], std::complex<float>(2.0f, 0.5f));
}

TEST(ONNXConstants, FiveOrMoreDimensionsWithALeadingOneMoveIntoBaseShape) {
  struct Case {
    IntList dims, shape;
  };
  for (const auto& c : std::vector<Case>{{{1, 2, 3, 4, 5}, {2, 3, 4, 5}},
                                         {{1, 1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}}}) {
    ONNXModelBuilder b;
    b.initializer(tensor<float>("t", c.dims, std::vector<float>(120, 0.5f)));
    b.output("t");
    Imported m(b.finish());
    const Record& t = m.node("t");
    EXPECT_EQ(t.at("base_shape").as_int_list(), c.dims);
    EXPECT_EQ(t.at("output_shape").as_int_list(), c.shape);
    EXPECT_EQ(t.at("np_tensor").as_array().shape(), c.shape);
  }
  ONNXModelBuilder b;
  b.initializer(tensor<float>("w5", {2, 1, 3, 4, 5}, std::vector<float>(120, 0.5f)));
  b.output("w5");
  EXPECT_EQ(import_error<ValueError>(b.finish()),
            "Unable to handle, 5-dim layer w5, please trim the model before this node.");
}

// Payloads read from raw data are views of the parsed model where the data is aligned.
TEST(ONNXConstants, RawDataIsViewedNotCopied) {
  auto owner = std::make_shared<onnx::TensorProto>(tensor<float>("w", {64}, std::vector<float>(64, 1.5f)));
  const NdArray a = onnx_reader::decode_tensor(*owner, "w", owner);
  EXPECT_EQ(a.raw_data(), static_cast<const void*>(owner->raw_data().data()));
  EXPECT_EQ(a.to_doubles(), std::vector<double>(64, 1.5));
  // Typed values and bools are converted into arrays of their own.
  auto typed = std::make_shared<onnx::TensorProto>(tensor<float>("w", {2}, {1, 2}, Storage::typed));
  EXPECT_EQ(onnx_reader::decode_tensor(*typed, "w", typed).to_doubles(), (std::vector<double>{1, 2}));
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
