// Refusals a user meets on every route, as qnf-convert prints them: each names the operation
// and its node (or the layer's index, name and type), and nothing is written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "convert_test_support.hpp"
#include "kestrova_qnf/qnf_reader/qnf_test_support.hpp"
#include "testsupport/example_models.hpp"
#include "testsupport/nnef_model_builder.hpp"
#include "testsupport/onnx_model_builder.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/tflite_model_builder.hpp"
#include "testsupport/zidud_model_builder.hpp"

namespace kestrova_qnf {
namespace {

using namespace convert_test;
using namespace testsupport;
namespace ts = tflite_schema;
using ::testing::HasSubstr;

// x [1, 8] -> RELU -> a -> FULLY_CONNECTED (weights conv1/w) -> logits.
ModelBytes dense_model() {
  // The tensor names matter to the cases below: one asks for "conv1/w" as an output, one misspells
  // "logits", and one expects 'logits' as the name of the QNF layer that cannot be read back.
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 8});
  const int a = b.tensor("a", TensorType::FLOAT32, {1, 8});
  b.op(BuiltinOperator::RELU, {x}, {a});
  // Weights are laid out as [output features, input features]: 4 x 8 = 32 values, matching the 8
  // features of a and the 4 of logits.
  const int w = b.constant<float>("conv1/w", {4, 8}, std::vector<float>(32, 0.25f));
  const int logits = b.tensor("logits", TensorType::FLOAT32, {1, 4});
  // The index -1 marks an optional TFLite input as absent, here the bias.
  b.op(BuiltinOperator::FULLY_CONNECTED, {a, w, -1}, {logits}, ts::FullyConnectedOptionsT());
  b.output(logits);
  return b.finish();
}

// The caller's body must assign "output", since the graph declares it as its result. Each call
// with the same dir writes to the same folder "net", so a model has to be converted before the
// next one is built.
std::string nnef_model(const TempDir& dir, const std::string& body,
                       const std::vector<std::pair<std::string, NdArray>>& variables = {}) {
  const std::string path = dir / "net";
  write_nnef_folder(path,
                    "version 1.0;\ngraph net( input ) -> ( output )\n{\n  input = external(shape = [1, 4, 8, 8]);\n" +
                        body + "\n}\n",
                    variables);
  return path;
}

TEST(Refusals, EachNamesTheOperationAndItsNode) {
  // One directory serves all cases, and the lambdas hold it by reference, so it is declared ahead
  // of the table and outlives it.
  TempDir dir;
  // The arguments come from a function so that a model is written only when its case runs. Built
  // up front, the NNEF models would overwrite each other in their shared folder. The first element
  // must be the model path, because the loop puts -o directly after it.
  struct Case {
    const char* what;
    std::function<std::vector<std::string>()> args;  // the model and the options after -o
    std::vector<std::string> named;                 // parts of the message
  };
  const std::vector<Case> cases = {
      {"NNEF conv with groups that are not depthwise",
       [&] {
         // The filter is well formed for two groups: 4 input channels / 2 groups = 2 channels per
         // filter, and 4 x 2 x 3 x 3 = 72 values. Only the grouping is left to refuse, being
         // neither one group nor one channel per group.
         return std::vector<std::string>{
             nnef_model(dir,
                        "  filter = variable(shape = [4, 2, 3, 3], label = 'filter');\n"
                        "  output = conv(input, filter, groups = 2);",
                        {{"filter", NdArray::from_vector(std::vector<float>(72, 0.5f), Shape{4, 2, 3, 3})}})};
       },
       {"AssertionFailure: conv 'output': Kestrova does not support grouped convolutions that are not "
        "depthwise."}},
      {"NNEF depthwise conv with a channel multiplier of 2",
       [&] {
         // In NNEF groups = 0 means depthwise. With 8 filters over 4 input channels the multiplier
         // is 8 / 4 = 2, the number the message has to derive.
         return std::vector<std::string>{
             nnef_model(dir,
                        "  filter = variable(shape = [8, 1, 3, 3], label = 'filter');\n"
                        "  output = conv(input, filter, groups = 0);",
                        {{"filter", NdArray::from_vector(std::vector<float>(72, 0.5f), Shape{8, 1, 3, 3})}})};
       },
       {"AssertionFailure: conv 'output': Kestrova does not support a depthwise convolution with a channel "
        "multiplier above 1: this one has a multiplier of 2 (its filter makes 2 outputs of each of the input's 4 "
        "channels, 8 in all; groups 0)"}},
      {"NNEF variables without weight file",
       [&] {
         // No variables are passed, so the graph declares 'conv/w' without data for it. The
         // expected message is split around the folder path, which depends on the temporary
         // directory.
         return std::vector<std::string>{nnef_model(dir,
                                                    "  filter = variable(shape = [4, 4, 1, 1], label = 'conv/w');\n"
                                                    "  output = conv(input, filter);")};
       },
       {"ValueError: The model folder '", "' holds no weight file for its variable: 'filter' (label 'conv/w')"}},
      {"NNEF syntax error",
       [&] { return std::vector<std::string>{nnef_model(dir, "  output = relu(input") }; },
       {"ValueError: syntax error in the graph file '", "/graph.nnef': line 6, column 1: "}},
      {"NNEF unary operation without importer",
       [&] { return std::vector<std::string>{nnef_model(dir, "  output = sin(input);")}; },
       {"ValueError: sin is not supported: sin 'output'"}},
      {"ZIdud StridedSlice with a stride of 2",
       [&] {
         ZIdudModelBuilder b;
         b.data_input("x", {1, 4, 6, 3});
         b.const_int("sb", {4}, {0, 0, 0, 0});
         b.const_int("se", {4}, {1, 4, 6, 3});
         // Begin and end span the whole input, so the stride of 2 on dimension 1 is the sole
         // obstacle. It takes 4 rows down to 2, which agrees with the declared output shape.
         b.const_int("ss", {4}, {1, 2, 1, 1});
         b.op("every_other", "StridedSlice", {"x", "sb", "se", "ss"}, {-1, 2, 6, 3});
         b.write(dir / "slice");
         return std::vector<std::string>{dir / "slice"};
       },
       {"AssertionFailure: StridedSlice every_other: Slice operation uses a stride that is not one"}},
      {"ONNX Pad of mode reflect, named by node and output",
       [&] {
         ONNXModelBuilder b;
         b.input("x", onnx::TensorProto::FLOAT, {1, 3, 8, 8});
         // ONNX lists the pads of all axes' beginnings first, then all ends: one row or column on
         // each side of the two spatial axes, so 8 x 8 would become 10 x 10.
         b.initializer(tensor<std::int64_t>("pads", {8}, {0, 0, 1, 1, 0, 0, 1, 1}));
         // The node name differs from its output name, so the message proves that it gives both.
         b.node("Pad", {"x", "pads"}, {"padded"}, {attribute("mode", "reflect")}).set_name("decoder/pad_3");
         b.output("padded");
         return std::vector<std::string>{write_bytes(dir / "pad.onnx", b.finish())};
       },
       {"ValueError: Pad node 'decoder/pad_3' (output 'padded'): Unable to support pad type reflect."}},
      {"ONNX Clip between the stored values 0 and 6 of quantised integers",
       [&] {
         ONNXModelBuilder b;
         b.input("x", onnx::TensorProto::FLOAT, {1, 4, 4, 4});
         b.initializer(tensor<float>("s", {}, {0.1f}));
         b.initializer(tensor<std::uint8_t>("z", {}, {128}));
         // The bounds have the type of q and are compared with stored integers. With scale 0.1 and
         // zero point 128, stored 0 is (0 - 128) x 0.1 = -12.8 and stored 6 is -12.2. Bounds meant
         // as the real values 0 and 6 would be stored as 128 and 60 + 128 = 188, which the message
         // offers.
         b.initializer(tensor<std::uint8_t>("lo", {}, {0}));
         b.initializer(tensor<std::uint8_t>("hi", {}, {6}));
         b.node("QuantizeLinear", {"x", "s", "z"}, {"q"});
         b.node("Clip", {"q", "lo", "hi"}, {"qc"}).set_name("clip");
         b.node("DequantizeLinear", {"qc", "s", "z"}, {"y"});
         b.output("y");
         return std::vector<std::string>{write_bytes(dir / "clip.onnx", b.finish())};
       },
       {"ValueError: Clip node 'clip' (output 'qc'): its bounds min 0 and max 6 are stored values of the "
        "integers of 'q' (scale [0.1], zero point [128]), the real values [-12.8] and [-12.2]",
        "(min [128] and max [188])"}},
      {"a QNF layer type the reader does not read back",
       [&] {
         // This case needs two conversions: the TFLite model becomes a QNF file, and that file is
         // the input under test. It has a name other than out.qnf, or the loop's check that no
         // output exists would fail on it.
         const std::string qnf = dir / "dense.qnf";
         const Conversion first = qnf_convert({write_bytes(dir / "dense.tflite", dense_model()), "-o", qnf});
         EXPECT_EQ(first.status, 0) << first.err;
         return std::vector<std::string>{qnf};
       },
       {"ValueError: The QNF layer ", "('logits') of type dense (code 51)", "cannot be converted again"}},
      {"an int8 QNF conv2d with an activation and no grid, under --activation-datatype uint8",
       [&] {
         namespace q = qnf_test;
         const q::Ints shape{1, 2, 2, 2};
         q::Model m;
         // Layers refer to each other by their position in this list: the convolution's inputs 0,
         // 1 and 2 are x, w and b, and the model's output 3 is y. No layer here has a scale or
         // zero point, so there is nothing to shift from int8 to uint8.
         m.layers = std::vector<q::Layer>{
             {.type = 1, .name = "x", .shape = shape, .params = std::vector<q::Param>{q::shape_param("shape", shape)},
              .datatype = q::qnfx::Datatype::I8},
             {.type = 2, .name = "w", .shape = q::Ints{1, 1, 2, 2},
              .params = std::vector<q::Param>{{.name = "data", .shape = q::Ints{1, 1, 2, 2},
                                               .i8 = std::vector<std::int8_t>{1, -2, 3, 4}}},
              .datatype = q::qnfx::Datatype::I8},
             {.type = 2, .name = "b", .shape = q::Ints{2},
              .params = std::vector<q::Param>{{.name = "data", .shape = q::Ints{2}, .i32 = q::Ints{0, 1}}},
              .datatype = q::qnfx::Datatype::I32},
             {.type = 60, .name = "y", .shape = shape, .inputs = std::vector<std::uint32_t>{0, 1, 2},
              .params = std::vector<q::Param>{q::str_param("activation", "relu"), q::i16_param("groups", {1}),
                                              q::shape_param("strides", {1, 1, 1, 1}),
                                              q::shape_param("dilations", {1, 1, 1, 1})},
              .datatype = q::qnfx::Datatype::I8}};
         m.inputs = std::vector<std::uint32_t>{0};
         m.outputs = std::vector<std::uint32_t>{3};
         // The options after the model path stay behind the inserted -o, giving: model, -o,
         // output, --activation-datatype, uint8.
         return std::vector<std::string>{write_bytes(dir / "int8_conv.qnf", std::make_shared<const std::vector<std::uint8_t>>(q::buffer(m))),
                                         "--activation-datatype", "uint8"};
       },
       {"ValueError: activation_datatype (--activation-datatype uint8) cannot move the int8 conv layer 'y' to "
        "uint8: it carries no quantisation grid"}},
      {"a weight as subgraph output",
       [&] {
         // The name does exist in the model, so the refusal rests on the tensor being a constant
         // and not on a failed lookup.
         return std::vector<std::string>{write_bytes(dir / "w.tflite", dense_model()), "--subgraph-outputs",
                                         "conv1/w"};
       },
       {"ValueError: Requested subgraph output 'conv1/w' is a constant and depends on no model input"}},
      {"a subgraph name the model does not have",
       [&] {
         // The option's value is a comma-separated list. Its first name is valid, so the message
         // must single out the second.
         return std::vector<std::string>{write_bytes(dir / "typo.tflite", dense_model()), "--subgraph-outputs",
                                         "logits,logit"};
       },
       {"ValueError: The requested subgraph names a tensor that the model does not have: output 'logit' "
        "(closest: 'logits')"}},
      {"an int8 CONV_2D fusing RELU_N1_TO_1, which QNF cannot clamp to [-1, 1]",
       [&] {
         TFLiteModelBuilder b;
         const int x = b.input("x", TensorType::INT8, {1, 4, 4, 2}, Quant::per_tensor(0.02f, 0));
         const int a = b.tensor("a", TensorType::INT8, {1, 4, 4, 2}, Quant::per_tensor(0.02f, 0));
         // The RELU in front makes the convolution operator 1 and gives the message a tensor, a,
         // at which the model can be cut before the refused operator.
         b.op(BuiltinOperator::RELU, {x}, {a});
         const int w = b.constant<std::int8_t>("w", {3, 1, 1, 2}, std::vector<std::int8_t>(6, 100),
                                               Quant::per_tensor(0.01f, 0));
         // With scale 0.02 and zero point 0 the int8 range reaches from -2.56 to 2.54, so the
         // clamp to [-1, 1] (stored -50 to 50) does change results and cannot be dropped as
         // redundant.
         const int y = b.tensor("y", TensorType::INT8, {1, 4, 4, 3}, Quant::per_tensor(0.02f, 0));
         ts::Conv2DOptionsT conv;
         // The strides default to 0 in this table, which describes no window. Setting them leaves
         // the activation as the one thing to refuse.
         conv.stride_h = conv.stride_w = 1;
         conv.fused_activation_function = ts::ActivationFunctionType::RELU_N1_TO_1;
         b.op(BuiltinOperator::CONV_2D, {a, w, -1}, {y}, conv);
         b.output(y);
         return std::vector<std::string>{write_bytes(dir / "clamped.tflite", b.finish())};
       },
       {"ValueError: CONV_2D (operator 1, output 'y') fuses the activation RELU_N1_TO_1 (code 2), "
        "which no QNF layer computes",
        "--subgraph-outputs a"}},
      {"a FULLY_CONNECTED given four-dimensional weights",
       [&] {
         TFLiteModelBuilder b;
         const int x = b.input("x", TensorType::FLOAT32, {1, 8});
         // The 4 x 2 x 2 x 2 = 32 values are as many as a fitting [4, 8] matrix holds, so a check
         // of the element count alone would let these weights through.
         const int w = b.constant<float>("fc/w", {4, 2, 2, 2}, std::vector<float>(32, 0.25f));
         const int y = b.tensor("y", TensorType::FLOAT32, {1, 4});
         b.op(BuiltinOperator::FULLY_CONNECTED, {x, w, -1}, {y}, ts::FullyConnectedOptionsT());
         b.output(y);
         return std::vector<std::string>{write_bytes(dir / "fc4d.tflite", b.finish())};
       },
       {"ValueError: FULLY_CONNECTED (operator 0, output 'y'): its weights 'fc/w' have the shape [4, 2, 2, 2]; a "
        "FULLY_CONNECTED takes weights of two dimensions, [output features, input features]"}},
      {"SPACE_TO_BATCH_ND, ABS, BATCH_TO_SPACE_ND with crops, RESHAPE: refused at the SPACE_TO_BATCH_ND",
       [&] {
         TFLiteModelBuilder b;
         const int x = b.input("x", TensorType::FLOAT32, {1, 4, 4, 1});
         const int block = b.constant<std::int32_t>("block", {2}, {2, 2});
         const int pads = b.constant<std::int32_t>("paddings", {2, 2}, {0, 0, 0, 0});
         // Undoing the 2 x 2 blocks turns four batches of 2 x 2 back into 4 x 4, and the crop
         // takes one row off the top: [1, 3, 4, 1], whose 12 elements the RESHAPE flattens.
         const int crops = b.constant<std::int32_t>("crops", {2, 2}, {1, 0, 0, 0});
         const int s = b.tensor("s", TensorType::FLOAT32, {4, 2, 2, 1});
         const int a = b.tensor("a", TensorType::FLOAT32, {4, 2, 2, 1});
         const int bts = b.tensor("b", TensorType::FLOAT32, {1, 3, 4, 1});
         const int flat = b.tensor("flat", TensorType::FLOAT32, {1, 12});
         b.op(BuiltinOperator::SPACE_TO_BATCH_ND, {x, block, pads}, {s});
         // An ABS stands where a dilated convolution would have to be, so the SPACE_TO_BATCH_ND
         // has nothing to merge into and the refusal names it together with its reader.
         b.op(BuiltinOperator::ABS, {s}, {a});
         b.op(BuiltinOperator::BATCH_TO_SPACE_ND, {a, block, crops}, {bts});
         ts::ReshapeOptionsT reshape;
         reshape.new_shape = {1, 12};
         b.op(BuiltinOperator::RESHAPE, {bts}, {flat}, reshape);
         b.output(flat);
         return std::vector<std::string>{write_bytes(dir / "stb.tflite", b.finish())};
       },
       {"ValueError: SPACE_TO_BATCH_ND (operator 0, output 's') converts only as the front of a dilated convolution",
        "but ABS (operator 1, output 'a') reads it: no QNF layer computes the batched tensor"}},
      {"a CONV_2D without its options table, whose defaults give a stride of 0",
       [&] {
         TFLiteModelBuilder b;
         const int x = b.input("x", TensorType::FLOAT32, {1, 4, 4, 2});
         const int w = b.constant<float>("w", {2, 1, 1, 2}, {1, 0, 0, 1});
         const int y = b.tensor("y", TensorType::FLOAT32, {1, 4, 4, 2});
         // The options argument is left out on purpose. The declared output shape is what a stride
         // of 1 would give, but the stride is not inferred from it.
         b.op(BuiltinOperator::CONV_2D, {x, w, -1}, {y});
         b.output(y);
         return std::vector<std::string>{write_bytes(dir / "conv_without_options.tflite", b.finish())};
       },
       {"ValueError: CONV_2D (operator 0, output 'y') carries no Conv2DOptions options table, and the table's "
        "defaults (stride_w 0, stride_h 0) describe no window; the model file must give the table"}},
      {"a MUL carrying an ADD's options table",
       [&] {
         TFLiteModelBuilder b;
         const int x = b.input("x", TensorType::FLOAT32, {1, 4});
         const int y = b.tensor("y", TensorType::FLOAT32, {1, 4});
         // A TFLite operator stores the type of its options table separately from its operator
         // code, so a file can pair the two wrongly, as here.
         b.op(BuiltinOperator::MUL, {x, x}, {y}, ts::AddOptionsT());
         b.output(y);
         return std::vector<std::string>{write_bytes(dir / "mul_add_options.tflite", b.finish())};
       },
       {"AttributeError: MUL (operator 0, output 'y') carries an options table of type AddOptions, where it reads "
        "one of type MulOptions"}},
      {"ZIdud Transpose whose permutation meets what a Maximum without importer was passed through as",
       [&] {
         ZIdudModelBuilder b;
         b.data_input("x", {1, 5, 5, 6});
         b.const_float("k", {5, 5, 6}, std::vector<float>(150, 0.5f));
         // The input order matters. The true result has four dimensions by broadcasting, but the
         // passed-through operator takes the shape of input 0, which is k with three. With x first
         // the permutation below would fit.
         b.op("m", "Maximum", {"k", "x"}, {-1, 5, 5, 6});
         // Valid for four dimensions, but against [5, 5, 6] the entry 3, at output dimension 1,
         // lies outside [-3, 3).
         b.const_int("perm", {4}, {0, 3, 1, 2});
         b.op("t", "Transpose", {"m", "perm"}, {-1, 6, 5, 5});
         b.write(dir / "passed_through");
         return std::vector<std::string>{dir / "passed_through"};
       },
       {"ShapePropagationError: Shape propagation failed at node t",
        "caused by AssertionFailure: Transpose t: the permutation [0, 3, 1, 2] names no dimension of the input of "
        "shape [5, 5, 6] (one in [-3, 3)) for its output dimension 1; the operator 'm' (type Maximum) passed through "
        "unchanged in front of it (its result takes the shape of its input 0, not its own) may be why"}},
      {"an ONNX model named .tflite",
       [&] {
         ONNXModelBuilder b;
         b.input("x", onnx::TensorProto::FLOAT, {1, 4});
         b.node("Relu", {"x"}, {"y"});
         b.output("y");
         // The ONNX bytes are sound and only the file name claims TFLite. The message reports the
         // failed TFLite read and adds what the content looks like.
         return std::vector<std::string>{write_bytes(dir / "relu.tflite", b.finish())};
       },
       {"ValueError: The model is not a valid TFLite model: the file lacks the TFLite identifier "
        "'TFL3' at bytes 4-7, and its bytes look like an ONNX model"}},
      {"every unsupported operator the outputs depend on, at once",
       [&] { return std::vector<std::string>{write_bytes(dir / "spectrum.tflite", spectrum_model())}; },
       {"GATHER (operator 1, 'g'), RFFT2D (operator 2, 'r'), COMPLEX_ABS (operator 3, 'm')",
        "(for the first: --subgraph-outputs a)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The model files are written here, immediately before their conversion.
    std::vector<std::string> args = c.args();
    const std::string output = dir / "out.qnf";
    // Needs at least one argument, the model path, ahead of the insertion point.
    args.insert(args.begin() + 1, {"-o", output});
    const Conversion r = qnf_convert(args);
    EXPECT_NE(r.status, 0);
    // Parts are matched separately, which lets a case skip over temporary paths and layer indexes.
    // Their order in the message is not checked.
    for (const auto& part : c.named) EXPECT_THAT(r.err, HasSubstr(part));
    // A refusal must not leave a partial file behind. All cases share this path and nothing
    // removes it between them, so a file left by one case makes the later ones fail too; look at
    // the first failure.
    EXPECT_FALSE(std::filesystem::exists(output));
  }
}

}  // namespace
}  // namespace kestrova_qnf
