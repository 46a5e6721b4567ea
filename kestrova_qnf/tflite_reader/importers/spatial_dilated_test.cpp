// SPACE_TO_BATCH_ND, convolution, BATCH_TO_SPACE_ND: one dilated conv node whose padding
// comes from the paddings and crops (and a slice behind it where the crops cut deeper than
// the paddings); a SPACE_TO_BATCH_ND read by a pool; several readers of
// it; a BATCH_TO_SPACE_ND output that is a model output, and ones that close no pair. (The
// open forms on values and by name: tools/tflite_numeric_test.cpp.)
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/tflite_reader/importers/spatial_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

using ::testing::ElementsAre;

// x -> SPACE_TO_BATCH_ND(block, paddings) -> s -> conv -> y -> BATCH_TO_SPACE_ND(block,
// crops) -> z, the model output. Tensor indices: x 0, block 1, paddings 2, s 3, w 4, b 5,
// y 6, crops 7, z 8.
struct Dilated {
  Shape32 input{1, 32, 32, 16};
  std::vector<std::int32_t> block{2, 2};
  std::vector<std::int32_t> paddings{2, 2, 2, 2};  // h before, h after, w before, w after
  std::vector<std::int32_t> crops{0, 0, 0, 0};
  ConvSpec conv = valid_conv();
  bool constant_paddings = true;

  static ConvSpec valid_conv() {
    ConvSpec c;
    c.filter = {8, 3, 3, 16};
    c.padding = 1;
    return c;
  }

  ModelBytes model() const {
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, input);
    const int block_shape = b.constant<std::int32_t>("block", {2}, block);
    const int pads = constant_paddings ? b.constant<std::int32_t>("paddings", {2, 2}, paddings)
                                       : b.input("paddings", TensorType::INT32, {2, 2});
    const int s = b.tensor("s", TensorType::FLOAT32, {8, 18, 18, 16});
    b.op(BuiltinOperator::SPACE_TO_BATCH_ND, {x, block_shape, pads}, {s});
    const int y = add_conv(b, conv, s);
    const int c = b.constant<std::int32_t>("crops", {2, 2}, crops);
    const int z = b.tensor("z", TensorType::FLOAT32, {1, 1, 1, 8});
    b.op(BuiltinOperator::BATCH_TO_SPACE_ND, {y, block_shape, c}, {z});
    b.output(z);
    return b.finish();
  }
};

struct AbsorptionCase {
  std::string name;
  Dilated model;
  IntList output_shape;
  IntList dilation;
  IntList head;
  IntList tail;
};

Dilated dilated(Shape32 input, std::vector<std::int32_t> paddings,
                std::vector<std::int32_t> crops = {0, 0, 0, 0}) {
  Dilated d;
  d.input = std::move(input);
  d.paddings = std::move(paddings);
  d.crops = std::move(crops);
  return d;
}

TEST(TFLiteSpatialDilated, TheConvolutionAbsorbsTheWrappers) {
  Dilated same_inside = dilated({1, 32, 32, 16}, {0, 0, 0, 0});
  same_inside.conv.padding = 0;
  Dilated rectangular = dilated({1, 20, 30, 16}, {2, 2, 3, 3});
  rectangular.block = {2, 3};
  Dilated depthwise_conv = dilated({1, 32, 32, 16}, {2, 2, 2, 2});
  depthwise_conv.conv.depthwise = true;
  depthwise_conv.conv.filter = {1, 3, 3, 16};
  Dilated not_constant = dilated({1, 32, 32, 16}, {});
  not_constant.constant_paddings = false;
  // clang-format off
  const std::vector<AbsorptionCase> cases = {
      // What a converter writes for a SAME dilated convolution: the SAME padding of the
      // dilated filter, plus what makes the input a multiple of the block, cropped again.
      {"same", dilated({1, 32, 32, 16}, {2, 2, 2, 2}), {1, 32, 32, 8}, {1, 2, 2, 1},
       {0, 2, 2, 0}, {0, 2, 2, 0}},
      {"same, block remainder cropped", dilated({1, 31, 31, 16}, {2, 3, 2, 3}, {0, 1, 0, 1}),
       {1, 31, 31, 8}, {1, 2, 2, 1}, {0, 2, 2, 0}, {0, 2, 2, 0}},
      // ... and for a VALID one: no padding but the remainder.
      {"valid", dilated({1, 32, 32, 16}, {0, 0, 0, 0}), {1, 28, 28, 8}, {1, 2, 2, 1},
       {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"valid, block remainder cropped", dilated({1, 31, 31, 16}, {0, 1, 0, 1}, {0, 1, 0, 1}),
       {1, 27, 27, 8}, {1, 2, 2, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}},
      // A SAME convolution inside pads every sub-image.
      {"same inside", same_inside, {1, 32, 32, 8}, {1, 2, 2, 1}, {0, 2, 2, 0}, {0, 2, 2, 0}},
      {"height before width", rectangular, {1, 20, 30, 8}, {1, 2, 3, 1}, {0, 2, 3, 0},
       {0, 2, 3, 0}},
      {"depthwise", depthwise_conv, {1, 32, 32, 16}, {1, 2, 2, 1}, {0, 2, 2, 0},
       {0, 2, 2, 0}},
      // Paddings unknown at import: the SAME rule of the dilated filter.
      {"paddings not constant", not_constant, {1, 32, 32, 8}, {1, 2, 2, 1}, {0, 2, 2, 0},
       {0, 2, 2, 0}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Walk w(c.model.model());
    w.walk();
    EXPECT_FALSE(w.graph().has_node("s"));
    EXPECT_EQ(w.reader->tensor_map.at(3), "s");  // entries are never removed
    // z is the model output: the conv node takes its name.
    EXPECT_EQ(w.reader->tensor_map.at(6), "z");
    EXPECT_EQ(w.reader->tensor_map.at(8), "z");
    const Record& y = w.node("z");
    EXPECT_EQ(y.at("op"), Value("conv"));
    EXPECT_EQ(y.at("input"), Value("x"));
    EXPECT_THAT(w.graph().predecessors("z"), ElementsAre("x", "w", "b"));
    EXPECT_THAT(w.graph().successors("x"), ElementsAre("z"));
    EXPECT_EQ(y.at("output_shape"), Value(c.output_shape));
    EXPECT_EQ(y.at("dilation"), Value(c.dilation));
    EXPECT_EQ(y.at("stride"), Value(IntList{1, 1, 1, 1}));
    EXPECT_EQ(y.at("head"), Value(c.head));
    EXPECT_EQ(y.at("tail"), Value(c.tail));
  }
}

// Crops that cut more on a side than was padded there cut into the dilated convolution's
// result: the convolution keeps no padding on that side, under a name of its own, and a
// slice of what the crops keep takes the output's name.
TEST(TFLiteSpatialDilated, CropsBeyondThePaddingsSliceTheResult) {
  struct CropCase {
    std::string name;
    Dilated model;
    IntList whole_shape, head, tail, begin, end, output_shape;
  };
  // clang-format off
  const std::vector<CropCase> cases = {
      // A result of 28 x 28 (VALID 3 x 3, dilation 2), its first four rows cut.
      {"no paddings, four rows cut at the top", dilated({1, 32, 32, 16}, {0, 0, 0, 0}, {4, 0, 0, 0}),
       {1, 28, 28, 8}, {0, 0, 0, 0}, {0, 0, 0, 0}, {4, 0}, {28, 28}, {1, 24, 28, 8}},
      // Two rows of padding above, three cut; two columns to the right, five cut.
      {"past the paddings on one side each", dilated({1, 32, 32, 16}, {2, 2, 2, 2}, {3, 0, 0, 5}),
       {1, 30, 30, 8}, {0, 0, 2, 0}, {0, 2, 0, 0}, {1, 0}, {30, 27}, {1, 29, 27, 8}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Walk w(c.model.model());
    w.walk();
    const Record& conv = w.node("y_ks_uncropped");
    EXPECT_EQ(conv.at("op"), Value("conv"));
    EXPECT_EQ(conv.at("input"), Value("x"));
    EXPECT_EQ(conv.at("output_shape"), Value(c.whole_shape));
    EXPECT_EQ(conv.at("head"), Value(c.head));
    EXPECT_EQ(conv.at("tail"), Value(c.tail));
    EXPECT_EQ(w.reader->tensor_map.at(8), "z");
    const Record& z = w.node("z");
    EXPECT_EQ(z.at("op"), Value("slice"));
    EXPECT_THAT(w.graph().predecessors("z"), ElementsAre("y_ks_uncropped"));
    EXPECT_EQ(z.at("axes"), Value(IntList{1, 2}));
    EXPECT_EQ(z.at("begin"), Value(c.begin));
    EXPECT_EQ(z.at("end"), Value(c.end));
    EXPECT_EQ(z.at("output_shape"), Value(c.output_shape));
  }
}

// Read by anything but a convolution that the pair closes, a SPACE_TO_BATCH_ND is refused
// by name where an output needs it, before it adds a node; on a branch no output needs, it is
// left out with a warning (its readers with it) and the rest converts.
TEST(TFLiteSpatialDilated, ASpaceToBatchReadByAPoolIsRefusedOrLeftOut) {
  for (const bool needed : {true, false}) {
    SCOPED_TRACE(needed ? "the output needs it" : "a branch no output needs");
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {1, 8, 8, 4});
    const int block = b.constant<std::int32_t>("block", {2}, {2, 2});
    const int pads = b.constant<std::int32_t>("paddings", {2, 2}, {0, 0, 0, 0});
    const int s = b.tensor("s", TensorType::FLOAT32, {4, 4, 4, 4});
    b.op(BuiltinOperator::SPACE_TO_BATCH_ND, {x, block, pads}, {s});
    const int p = b.tensor("p", TensorType::FLOAT32, {4, 2, 2, 4});
    ts::Pool2DOptionsT o;
    o.filter_height = o.filter_width = o.stride_h = o.stride_w = 2;
    b.op(BuiltinOperator::MAX_POOL_2D, {s}, {p}, o);
    const int r = b.tensor("r", TensorType::FLOAT32, {1, 8, 8, 4});
    b.op(BuiltinOperator::RELU, {x}, {r});
    b.output(needed ? p : r);
    Walk w(b);
    const std::string cause =
        "converts only as the front of a dilated convolution (read by a CONV_2D or DEPTHWISE_CONV_2D of stride and "
        "dilation 1 whose batched result a BATCH_TO_SPACE_ND of the same block shape alone reads), but MAX_POOL_2D "
        "(operator 1, output 'p') reads it";
    if (needed) {
      EXPECT_EQ(w.error(), std::make_pair(std::string("ValueError"),
                                          "SPACE_TO_BATCH_ND (operator 0, output 's') " + cause +
                                              ": no QNF layer computes the batched tensor. Nothing in front of it "
                                              "can be converted on its own: it reads only model inputs and constants"));
      EXPECT_TRUE(w.unchanged());
      continue;
    }
    w.walk();
    EXPECT_FALSE(w.graph().has_node("s"));
    EXPECT_FALSE(w.graph().has_node("p"));
    EXPECT_TRUE(w.graph().has_node("r"));
    EXPECT_THAT(w.printed, ElementsAre("WARNING: SPACE_TO_BATCH_ND 's' (operator 0) " + cause +
                                       ": left out, as nothing the model's outputs need reads it"));
  }
}

// x -> SPACE_TO_BATCH_ND -> s read by two operators in turn, each followed by its own
// BATCH_TO_SPACE_ND; both results are model outputs. A pool between the pair is refused at
// the SPACE_TO_BATCH_ND, naming the pool (operator 3 when second, operator 1 when first).
TEST(TFLiteSpatialDilated, SeveralReadersOfOneSpaceToBatch) {
  for (const auto& readers : std::vector<std::vector<BuiltinOperator>>{
           {BuiltinOperator::CONV_2D, BuiltinOperator::CONV_2D},
           {BuiltinOperator::CONV_2D, BuiltinOperator::MAX_POOL_2D},
           {BuiltinOperator::MAX_POOL_2D, BuiltinOperator::CONV_2D}}) {
    SCOPED_TRACE(std::string(ts::EnumNameBuiltinOperator(readers[0])) + ", " +
                 ts::EnumNameBuiltinOperator(readers[1]));
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {1, 8, 8, 2});
    const int block = b.constant<std::int32_t>("block", {2}, {2, 2});
    const int pads = b.constant<std::int32_t>("paddings", {2, 2}, {2, 2, 2, 2});
    const int crops = b.constant<std::int32_t>("crops", {2, 2}, {0, 0, 0, 0});
    const int s = b.tensor("s", TensorType::FLOAT32, {4, 6, 6, 2});
    b.op(BuiltinOperator::SPACE_TO_BATCH_ND, {x, block, pads}, {s});
    const int w = zeros_constant(b, "w", {2, 3, 3, 2});
    for (std::size_t i = 0; i < readers.size(); ++i) {
      const std::string n = std::to_string(i);
      const int y = b.tensor("y" + n, TensorType::FLOAT32, {4, 4, 4, 2});
      if (readers[i] == BuiltinOperator::CONV_2D) {
        ConvSpec c;
        c.padding = 1;
        b.op(BuiltinOperator::CONV_2D, {s, w, -1}, {y}, conv_options<ts::Conv2DOptionsT>(c));
      } else {
        ts::Pool2DOptionsT o;
        o.filter_height = o.filter_width = o.stride_h = o.stride_w = 1;
        b.op(BuiltinOperator::MAX_POOL_2D, {s}, {y}, o);
      }
      const int z = b.tensor("z" + n, TensorType::FLOAT32, {1, 8, 8, 2});
      b.op(BuiltinOperator::BATCH_TO_SPACE_ND, {y, block, crops}, {z});
      b.output(z);
    }
    const bool pooled =
        readers[0] == BuiltinOperator::MAX_POOL_2D || readers[1] == BuiltinOperator::MAX_POOL_2D;
    if (pooled) {
      const int pool = readers[0] == BuiltinOperator::MAX_POOL_2D ? 0 : 1;
      const auto [type, message] = Walk(b).error();
      EXPECT_EQ(type, "ValueError");
      EXPECT_EQ(message.rfind("SPACE_TO_BATCH_ND (operator 0, output 's') converts only as the front of a dilated "
                              "convolution",
                              0),
                0u)
          << message;
      EXPECT_NE(message.find(fmt::format("), but MAX_POOL_2D (operator {}, output 'y{}') reads it: ", 2 * pool + 1, pool)),
                std::string::npos)
          << message;
      continue;
    }
    Imported m(b.finish());
    // The node goes once the last convolution reading it took it in.
    EXPECT_FALSE(m.graph().has_node("s"));
    for (std::size_t i = 0; i < readers.size(); ++i) {
      const Record& z = m.node(fmt::format("z{}", i));
      EXPECT_EQ(z.at("input"),
                Value(readers[i] == BuiltinOperator::CONV_2D ? std::string("x") : "s"));
      if (readers[i] == BuiltinOperator::CONV_2D) {
        EXPECT_EQ(z.at("output_shape"), Value(IntList{1, 8, 8, 2}));
        EXPECT_EQ(z.at("dilation"), Value(IntList{1, 2, 2, 1}));
      }
    }
    EXPECT_EQ(m.result.outputs, (std::vector<std::string>{"z0", "z1"}));
  }
}

// A BATCH_TO_SPACE_ND output that is a model output: the conv it maps to takes the output's
// name. A BATCH_TO_SPACE_ND that closes no dilated convolution is refused naming it: on a
// model input; behind a convolution whose data is a requested subgraph input (the pair's
// front cut off, so the convolution computes on the batched tensor). Mapped onto the tensor it
// reads, the output would carry another shape and another name.
TEST(TFLiteSpatialDilated, ABatchToSpaceOutputThatIsAModelOutput) {
  {
    // (The renamed conv of TheConvolutionAbsorbsTheWrappers.) After the reader:
    Imported m(Dilated().model());
    EXPECT_FALSE(m.graph().has_node("y"));
    EXPECT_EQ(m.node("z").at("op"), Value("conv"));
    EXPECT_EQ(m.result.outputs, std::vector<std::string>{"z"});
    EXPECT_EQ(m.graph().nodes(), (std::vector<std::string>{"x", "w", "b", "z"}));
  }
  const std::string back = "converts only as the back of a dilated convolution (behind a CONV_2D or "
                           "DEPTHWISE_CONV_2D that reads a SPACE_TO_BATCH_ND), but it reads ";
  {
    // BATCH_TO_SPACE_ND on a model input: no convolution in front of it.
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {4, 4, 4, 2});
    const int block = b.constant<std::int32_t>("block", {2}, {2, 2});
    const int crops = b.constant<std::int32_t>("crops", {2, 2}, {0, 0, 0, 0});
    const int z = b.tensor("z", TensorType::FLOAT32, {1, 8, 8, 2});
    b.op(BuiltinOperator::BATCH_TO_SPACE_ND, {x, block, crops}, {z});
    b.output(z);
    const auto [type, message] = Walk(b).error();
    EXPECT_EQ(type, "ValueError");
    EXPECT_EQ(message.rfind("BATCH_TO_SPACE_ND (operator 0, output 'z') " + back + "'x': no QNF layer computes it", 0),
              0u)
        << message;
  }
  {
    // The closed pair cut at s: the convolution reads the batched model input s.
    ConsoleCapture quiet;
    TFLiteImporter reader(Dilated().model(), Value("none"), Value(1), SubgraphNames{{"s"}, {}});
    try {
      reader.run();
      ADD_FAILURE() << "converted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("BATCH_TO_SPACE_ND (operator 2, output 'z') " + back +
                                                "CONV_2D (operator 1, output 'y'): no QNF layer computes it",
                                            0),
                0u)
          << e.what();
    }
  }
}

TEST(TFLiteSpatialDilated, MalformedWrappersEndTheRead) {
  struct ErrorCase {
    std::string name;
    Dilated model;
    std::string kind;
    std::string message;
  };
  Dilated block_zero;
  block_zero.block = {0, 2};
  Dilated uneven = dilated({1, 32, 32, 16}, {1, 0, 0, 0});
  const std::string space_to_batch = "SPACE_TO_BATCH_ND (operator 0, output 's'): ";
  const std::string batch_to_space = "BATCH_TO_SPACE_ND (operator 2, output 'z'): ";
  // clang-format off
  const std::vector<ErrorCase> cases = {
      {"block shape 0", block_zero, "ValueError", space_to_batch + "its block shape [0, 2] holds an entry below 1"},
      {"paddings leave a remainder", uneven, "ValueError",
       space_to_batch + "its paddings must make the input a multiple of its block shape"},
      {"a negative padding", dilated({1, 32, 32, 16}, {-2, 2, 0, 0}), "ValueError",
       space_to_batch + "its paddings [[-2, 2], [0, 0]] hold a negative amount"},
      {"a negative crop", dilated({1, 32, 32, 16}, {0, 0, 0, 0}, {0, 0, 0, -2}), "ValueError",
       batch_to_space + "its crops [[0, 0], [0, -2]] hold a negative amount"},
      {"a window larger than the padded input", dilated({1, 4, 4, 16}, {0, 0, 0, 0}), "ValueError",
       "CONV_2D (operator 1, output 'y'): its window of 3 dilated by 2 does not fit the height of 4 of its padded "
       "input"},
      {"crops that leave nothing", dilated({1, 32, 32, 16}, {0, 0, 0, 0}, {16, 12, 0, 0}), "ValueError",
       batch_to_space + "its crops [[16, 12], [0, 0]] leave nothing of the 28 x 28 (height x width) that the "
                        "dilated convolution in front of it computes"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Walk w(c.model.model());
    EXPECT_EQ(w.error(), std::make_pair(c.kind, c.message));
    // The space_to_batch node was made; the convolution added nothing.
    EXPECT_FALSE(w.graph().has_node("y"));
    EXPECT_TRUE(w.graph().has_node("s"));
  }

  // A block shape that is not a constant (one model input read by both ends of the pair):
  // nothing is added.
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 8, 8, 2});
  const int block = b.input("block", TensorType::INT32, {2});
  const int s = b.tensor("s", TensorType::FLOAT32, {4, 4, 4, 2});
  b.op(BuiltinOperator::SPACE_TO_BATCH_ND, {x, block, -1}, {s});
  ConvSpec conv;
  conv.padding = 1;
  conv.filter = {2, 1, 1, 2};
  const int y = add_conv(b, conv, s);
  const int z = b.tensor("z", TensorType::FLOAT32, {1, 8, 8, 2});
  b.op(BuiltinOperator::BATCH_TO_SPACE_ND, {y, block, -1}, {z});
  b.output(z);
  Walk w(b);
  EXPECT_EQ(w.error(), std::make_pair(std::string("ValueError"),
                                      std::string("SPACE_TO_BATCH_ND (operator 0, output 's'): 'block'"
                                                  " is not a constant of the model (it is a model input or computed), but the operator needs its values when the model is converted")));
  EXPECT_TRUE(w.unchanged());
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
