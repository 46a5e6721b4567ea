// The weight and window layer encoders, each reached through the writer's encoder table,
// written into a real builder and read back through the verifier.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/model_writer/encoders/encoder_table.hpp"
#include "kestrova_qnf/model_writer/encoders/weight_test_support.hpp"

namespace kestrova_qnf {
namespace {

using namespace writer_test;
using namespace weight_test;

// Operand layers written before the encoded node.
LayersMap operand_layers() {
  LayersMap layers;
  // The position in this list fixes a layer's number, and the expected Inputs below spell those
  // numbers out: in is 10, w 11, b 12, mean 13, eps 17, brh 24. Append new names at the end, since
  // inserting one shifts the numbers after it. The name left_out must stay absent, because several
  // cases use it as an operand that has no layer.
  const std::vector<std::string> names = {"in", "w", "b", "mean", "var", "off", "sc", "eps", "h",
                                          "wir", "bir", "wh", "bwh", "rh", "brh"};
  // Numbering starts at 10, so an operand's layer number differs from its plain index in the list;
  // in would otherwise be 0.
  for (std::size_t i = 0; i < names.size(); ++i) layers.set(names[i], static_cast<std::uint32_t>(10 + i));
  return layers;
}

// The node keys that generate_layer records, and what a layer shows for them.
Record with_node_fields(Record node) {
  // The record is taken by value, so the caller's node stays as it was and the extended copy is
  // returned. The values have to agree with kNodeFields, which spells out the same five settings
  // as text.
  node.set("block", 7);
  node.set("datatype", dtypes::int8);
  node.set("quant_scale", NdArray::from_vector<float>({0.5f}));
  node.set("zero_point", NdArray::from_vector<std::int32_t>({3}));
  node.set("quant_axis", 0);
  return node;
}
// This is the exact text describe_fields builds for a layer that carries all five settings of
// with_node_fields and no panel size. Order and spacing count, because the tests compare whole
// strings. Ops that record fewer fields spell out their own text, such as Block=7 alone for the
// GRU.
const std::string kNodeFields = "Block=7 Datatype=I8 Scale=[0.5] Zero=[3] Axis=0";

// One row of the table test: the node to encode and what must be read back from the finished
// layer.
struct EncoderCase {
  std::string what;
  Record node;
  // The alternative name replaces the graph name n when it is set and not empty: image gives a
  // layer called image, while an empty text or nullopt gives n. The constant and variable rows
  // pass alt and still expect n.
  AltName alt_name;
  std::string layer_name;
  qnfx::Op type;
  std::optional<U32s> inputs;  // absent: no Inputs field
  // Absent and empty are different results. Batch normalisation and the GRU expect no Params
  // field, while a matmul with both transposes false expects a field that is there with nothing in
  // it, written as Names{}.
  std::optional<Names> params;  // absent: no Params field; described in stored order
  // The whole describe_fields text, so a field that is written unexpectedly fails the case as
  // surely as a missing one. An empty text means that none of the fields describe_fields looks at
  // is present.
  std::string fields;
};

TEST(WeightEncoders, EachOpIsWrittenThroughTheEncoderTable) {
  const IntList nhwc{1, 112, 112, 32};
  // Several rows come in pairs that pin down a condition. Head and tail are written when the node
  // has both; with one of them missing, neither appears. A conv bias of 0.0, or one naming a node
  // without a layer, leaves two inputs, 10 and 11, instead of three. The groups value keeps its
  // kind, so the integer 32 is stored as i16:32 and the float 1.0 as f32:1. The axes are stored in
  // ascending order with duplicates kept, so 2, 1, 1 becomes 1, 1, 2 and 2, -1 becomes -1, 2.
  const std::vector<EncoderCase> cases = {
      {"model input with an alternative name",
       with_node_fields({{"op", "external"}, {"output_shape", IntList{1, 224, 224, 3}}}), "image", "image",
       qnfx::Op::input, std::nullopt, Names{"shape [1,224,224,3]"}, kNodeFields},
      {"model input, empty alternative name, no fields, a -1 dimension",
       {{"op", "external"}, {"output_shape", IntList{-1, 8}}}, "", "n", qnfx::Op::input, std::nullopt,
       Names{"shape [-1,8]"}, ""},
      {"model input without dimensions", {{"op", "external"}, {"output_shape", IntList{}}}, std::nullopt,
       "n", qnfx::Op::input, std::nullopt, Names{"shape []"}, ""},
      {"constant: array's datatype, panel, no block, graph name",
       with_node_fields({{"op", "constant"}, {"output_shape", IntList{2, 2}}, {"panel", 16}}), "alt", "n",
       qnfx::Op::constant, std::nullopt, Names{"data [2,2] i8:1,-2,3,-4"},
       "Datatype=I8 Scale=[0.5] Zero=[3] Axis=0 PanelSize=16"},
      {"variable: node's datatype, graph name",
       {{"op", "variable"}, {"output_shape", IntList{3}}, {"datatype", dtypes::uint8}, {"block", 2},
        {"panel", 4}},
       "alt", "n", qnfx::Op::variable, std::nullopt, Names{"data [3] i32:5,6,7"}, "Block=2 Datatype=U8"},
      {"conv with bias, head and tail",
       with_node_fields({{"op", "conv"}, {"output_shape", nhwc}, {"dilation", IntList{1, 1, 1, 1}},
                         {"stride", IntList{1, 2, 2, 1}}, {"groups", 32}, {"activation", "relu6"},
                         {"head", IntList{0, 1, 1, 0}}, {"tail", IntList{0, 2, 2, 0}}, {"input", "in"},
                         {"filter", "w"}, {"bias", "b"}}),
       std::nullopt, "n", qnfx::Op::conv2d, U32s{10, 11, 12},
       Names{"activation [1] str:relu6", "groups [1] i16:32", "dilations [1,1,1,1]", "strides [1,2,2,1]",
             "tail [0,2,2,0]", "head [0,1,1,0]"},
       kNodeFields},
      {"conv: bias 0.0, head without tail, no activation, float groups",
       {{"op", "conv"}, {"output_shape", nhwc}, {"dilation", IntList{1, 1, 1, 1}},
        {"stride", IntList{1, 1, 1, 1}}, {"groups", 1.0}, {"head", IntList{0, 1, 1, 0}}, {"input", "in"},
        {"filter", "w"}, {"bias", 0.0}},
       std::nullopt, "n", qnfx::Op::conv2d, U32s{10, 11},
       Names{"activation [1] str:linear", "groups [1] f32:1", "dilations [1,1,1,1]", "strides [1,1,1,1]"}, ""},
      {"conv: bias node without a layer",
       {{"op", "conv"}, {"output_shape", nhwc}, {"dilation", IntList{1, 1, 1, 1}},
        {"stride", IntList{1, 1, 1, 1}}, {"groups", 1}, {"input", "in"}, {"filter", "w"}, {"bias", "left_out"}},
       std::nullopt, "n", qnfx::Op::conv2d, U32s{10, 11},
       Names{"activation [1] str:linear", "groups [1] i16:1", "dilations [1,1,1,1]", "strides [1,1,1,1]"}, ""},
      {"transpose_conv: no dilation or groups written",
       with_node_fields({{"op", "transpose_conv"}, {"output_shape", nhwc}, {"stride", IntList{1, 2, 2, 1}},
                         {"dilation", IntList{1, 2, 2, 1}}, {"groups", 2}, {"activation", "relu"},
                         {"head", IntList{0, 1, 1, 0}}, {"tail", IntList{0, 0, 0, 0}}, {"input", "in"},
                         {"filter", "w"}, {"bias", "b"}}),
       "up", "up", qnfx::Op::deconv2d, U32s{10, 11, 12},
       Names{"activation [1] str:relu", "strides [1,2,2,1]", "tail [0,0,0,0]", "head [0,1,1,0]"}, kNodeFields},
      {"transpose_conv without bias key or activation",
       {{"op", "transpose_conv"}, {"output_shape", nhwc}, {"stride", IntList{1, 2, 2, 1}}, {"tail", IntList{0, 1, 1, 0}},
        {"input", "in"}, {"filter", "w"}},
       std::nullopt, "n", qnfx::Op::deconv2d, U32s{10, 11}, Names{"activation [1] str:linear", "strides [1,2,2,1]"},
       ""},
      {"avg_pool in the quantised domain",
       with_node_fields({{"op", "avg_pool"}, {"output_shape", nhwc}, {"size", IntList{1, 3, 3, 1}},
                         {"stride", IntList{1, 2, 2, 1}}, {"input", "in"}, {"dilation", IntList{1, 1}},
                         {"activation", "relu"}}),
       std::nullopt, "n", qnfx::Op::pool2d, U32s{10},
       Names{"pooling [1] str:AVERAGE", "strides [1,2,2,1]", "ksize [1,3,3,1]"}, kNodeFields},
      {"max_pool with head and tail",
       {{"op", "max_pool"}, {"output_shape", nhwc}, {"size", IntList{1, 3, 3, 1}}, {"stride", IntList{1, 2, 2, 1}},
        {"head", IntList{0, 1, 1, 0}}, {"tail", IntList{0, 2, 2, 0}}, {"input", "in"}},
       std::nullopt, "n", qnfx::Op::pool2d, U32s{10},
       Names{"pooling [1] str:MAXIMUM", "strides [1,2,2,1]", "ksize [1,3,3,1]", "tail [0,2,2,0]", "head [0,1,1,0]"},
       ""},
      {"dense ignores its transposes",
       with_node_fields({{"op", "dense"}, {"output_shape", IntList{1, 1000}}, {"A", "in"}, {"B", "w"},
                         {"bias", "b"}, {"activation", "relu6"}, {"transposeA", true}, {"transposeB", true}}),
       "logits", "logits", qnfx::Op::dense, U32s{10, 11, 12}, Names{"activation [1] str:relu6"}, kNodeFields},
      {"linear without activation",
       {{"op", "linear"}, {"output_shape", IntList{1, 1000}}, {"A", "in"}, {"B", "w"}, {"bias", "b"}},
       std::nullopt, "n", qnfx::Op::linear, U32s{10, 11, 12}, Names{"activation [1] str:linear"}, ""},
      {"matmul with both transposes",
       with_node_fields({{"op", "matmul"}, {"output_shape", IntList{4, 4}}, {"A", "in"}, {"B", "w"},
                         {"transposeA", true}, {"transposeB", true}}),
       std::nullopt, "n", qnfx::Op::matmul, U32s{10, 11},
       Names{"transpose_b [1] str:true", "transpose_a [1] str:true"}, kNodeFields},
      {"matmul with transposeA only",
       {{"op", "matmul"}, {"output_shape", IntList{4, 4}}, {"A", "in"}, {"B", "w"}, {"transposeA", true},
        {"transposeB", false}},
       std::nullopt, "n", qnfx::Op::matmul, U32s{10, 11}, Names{"transpose_a [1] str:true"}, ""},
      {"matmul without transposes: empty Params",
       {{"op", "matmul"}, {"output_shape", IntList{4, 4}}, {"A", "in"}, {"B", "in"}, {"transposeA", false},
        {"transposeB", false}},
       std::nullopt, "n", qnfx::Op::matmul, U32s{10, 10}, Names{}, ""},
      {"batch normalisation",
       with_node_fields({{"op", "batch_normalization"}, {"output_shape", nhwc}, {"input", "in"}, {"mean", "mean"},
                         {"variance", "var"}, {"offset", "off"}, {"scale", "sc"}, {"epsilon", "eps"}}),
       std::nullopt, "n", qnfx::Op::batchnorm, U32s{10, 13, 14, 15, 16, 17}, std::nullopt, kNodeFields},
      {"GRU records only its block",
       with_node_fields({{"op", "cudnn_gru"}, {"output_shape", IntList{1, 16}}, {"input", "in"}, {"h", "h"},
                         {"w_ir", "wir"}, {"b_ir", "bir"}, {"w_h", "wh"}, {"b_wh", "bwh"}, {"r_h", "rh"},
                         {"b_rh", "brh"}}),
       "state", "state", qnfx::Op::gru, U32s{10, 18, 19, 20, 21, 22, 23, 24}, std::nullopt, "Block=7"},
      {"max_reduce sorts its axes",
       with_node_fields({{"op", "max_reduce"}, {"output_shape", IntList{1, 32}}, {"axes", IntList{3, 1}},
                         {"input", "in"}, {"keep_dims", true}}),
       std::nullopt, "n", qnfx::Op::reduce_max, U32s{10}, Names{"keep_dims [1] i16:0", "axes [1,3]"}, kNodeFields},
      {"mean_reduce with negative axes", {{"op", "mean_reduce"}, {"output_shape", IntList{1, 1, 1, 32}}, {"axes", IntList{2, -1}}, {"input", "in"}},
       std::nullopt, "n", qnfx::Op::reduce_mean, U32s{10}, Names{"keep_dims [1] i16:0", "axes [-1,2]"}, ""},
      {"min_reduce without axes", {{"op", "min_reduce"}, {"output_shape", IntList{}}, {"axes", IntList{}}, {"input", "in"}},
       std::nullopt, "n", qnfx::Op::reduce_min, U32s{10}, Names{"keep_dims [1] i16:0", "axes []"}, ""},
      {"prod_reduce keeps duplicates", {{"op", "prod_reduce"}, {"output_shape", IntList{2}}, {"axes", IntList{2, 1, 1}}, {"input", "in"}},
       std::nullopt, "n", qnfx::Op::reduce_product, U32s{10}, Names{"keep_dims [1] i16:0", "axes [1,1,2]"}, ""},
      {"sum_reduce over an axes array", {{"op", "sum_reduce"}, {"output_shape", IntList{2}}, {"axes", NdArray::from_vector<std::int64_t>({3, 0, 2})}, {"input", "in"}},
       "total", "total", qnfx::Op::reduce_sum, U32s{10}, Names{"keep_dims [1] i16:0", "axes [0,2,3]"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDriver d;
    // The payload is stored under n, the same name that encode is given below, because constant
    // and variable take their data from the driver by node name. The constant row expects it back
    // as data [2,2] i8:1,-2,3,-4.
    d.tensor_dict.set("n", NdArray::from_vector<std::int8_t>({1, -2, 3, -4}, Shape{2, 2}));
    // The variable row gets an int32 payload while its node says uint8. The two differ on purpose:
    // the data must come back as i32:5,6,7 and the Datatype field as U8, which shows that the
    // field follows the node and not the array.
    if (c.node.at("op").as_text() == "variable") {
      d.tensor_dict.set("n", NdArray::from_vector<std::int32_t>({5, 6, 7}));
    }
    // encode takes the node by non-const reference and the reductions sort its axes in place, so
    // each case works on its own copy of the const table row.
    Record node = c.node;
    const auto read = encode(d, operand_layers(), "n", node, c.alt_name);
    const qnfx::Layer* l = read.root();
    EXPECT_EQ(l->Type(), c.type);
    EXPECT_EQ(l->Name()->str(), c.layer_name);
    // The expected shape is read from the table's node and narrowed to the 32-bit integers the
    // layer stores. A dimension of -1 passes through unchanged, as in the model input row with
    // shape -1, 8.
    EXPECT_EQ(to_vector(l->Shape()), to_int32s(c.node.at("output_shape").to_int_list()));
    // Presence is tested through the field slot, so a missing field and an empty list are told
    // apart. This has to be an ASSERT: if the field were unexpectedly absent, the comparison below
    // would read through a null pointer. A failure here ends the whole test, so later rows are not
    // run.
    ASSERT_EQ(has_field(l, qnfx::Layer::VT_INPUTS), c.inputs.has_value());
    if (c.inputs) {
      // The order is part of the check, since inputs are told apart by position. The GRU row, for
      // example, expects 10 and then 18 to 24: input, h, w_ir, b_ir, w_h, b_wh, r_h, b_rh.
      EXPECT_EQ(to_vector(l->Inputs()), *c.inputs);
    }
    ASSERT_EQ(has_field(l, qnfx::Layer::VT_PARAMS), c.params.has_value());
    if (c.params) {
      // The parameters are compared in stored order, so writing the same ones in another sequence
      // fails the case.
      EXPECT_EQ(describe_params(l), *c.params);
    }
    EXPECT_EQ(describe_fields(l), c.fields);
  }
}

// Window lists with another length than the output's rank: conv and transpose_conv write
// [1, first, second, 1], avg_pool puts a 1 before and after the list, max_pool writes it as
// it stands.
TEST(WeightEncoders, WindowListsAreWidenedByTheirOpsRule) {
  // One row sets a single window key to a list of some length and names the parameter in which its
  // widened form must appear.
  struct Case {
    std::string op;
    IntList output_shape;
    std::string key;    // the node key under test; the other window keys are full length
    IntList value;
    std::string param;  // the parameter written from it
    IntList written;
  };
  const IntList nhwc{1, 112, 112, 32};
  // What counts is the list's length against the rank of output_shape, not a fixed length of four:
  // 1, 2, 1 stays as it is for the rank 3 output 1, 8, 4. For conv, 2, 3, 4 on a rank 4 output
  // becomes 1, 2, 3, 1 and the third entry is dropped. For avg_pool nothing is dropped, so 3, 3, 3
  // becomes 1, 3, 3, 3, 1, which is longer than the rank.
  const std::vector<Case> cases = {
      {"conv", nhwc, "stride", {2, 2}, "strides", {1, 2, 2, 1}},
      {"conv", nhwc, "dilation", {2, 2}, "dilations", {1, 2, 2, 1}},
      {"conv", nhwc, "stride", {2, 3, 4}, "strides", {1, 2, 3, 1}},
      {"conv", nhwc, "stride", {1, 2, 2, 1}, "strides", {1, 2, 2, 1}},
      {"conv", {1, 8, 4}, "dilation", {1, 2, 1}, "dilations", {1, 2, 1}},
      {"transpose_conv", nhwc, "stride", {2, 2}, "strides", {1, 2, 2, 1}},
      {"transpose_conv", nhwc, "stride", {2, 3, 4}, "strides", {1, 2, 3, 1}},
      {"avg_pool", nhwc, "size", {3, 3}, "ksize", {1, 3, 3, 1}},
      {"avg_pool", nhwc, "stride", {2, 2}, "strides", {1, 2, 2, 1}},
      {"avg_pool", nhwc, "size", {3, 3, 3}, "ksize", {1, 3, 3, 3, 1}},
      {"avg_pool", {1, 8, 4}, "size", {2}, "ksize", {1, 2, 1}},
      {"avg_pool", nhwc, "size", {1, 3, 3, 1}, "ksize", {1, 3, 3, 1}},
      {"max_pool", nhwc, "size", {3, 3}, "ksize", {3, 3}},
      {"max_pool", nhwc, "stride", {2, 2}, "strides", {2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.key + " " + Value(c.value).repr());
    // A list of ones as long as the output's rank needs no widening, so the keys that are not
    // under test cannot affect the outcome.
    const IntList full(c.output_shape.size(), 1);
    // One node serves all four ops by carrying the keys of each: the convolutions read filter and
    // groups, the pools read size. It has no bias, which a convolution accepts.
    Record node{{"op", c.op}, {"output_shape", c.output_shape}, {"input", "in"}, {"filter", "w"},
                {"groups", 1}, {"dilation", full}, {"stride", full}, {"size", full}};
    node.set(c.key, c.value);
    FakeDriver d;
    const auto read = encode(d, operand_layers(), "n", node);
    // Without this flag a parameter that was never written would pass unnoticed, because the loop
    // would end without comparing anything.
    bool found = false;
    for (const auto* t : *read.root()->Params()) {
      if (t->Name()->str() != c.param) continue;
      found = true;
      // Window lists are kept in the tensor's Shape and not in a data field, which is also why the
      // other table shows them as strides [1,2,2,1] with no kind and values after the brackets.
      EXPECT_EQ(to_vector(t->Shape()), to_int32s(c.written));
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(node.at(c.key).as_int_list(), c.value);  // the node keeps its own list
  }
}

// Sorting the axes changes the caller's node, and this test fixes that side effect for both forms
// the axes can take, a list and an array. The layer that encode returns is not needed here.
TEST(WeightEncoders, ReductionsSortTheNodesAxesInPlace) {
  FakeDriver d;
  Record list_node{{"op", "sum_reduce"}, {"output_shape", IntList{1}}, {"axes", IntList{3, 1, 2}}, {"input", "in"}};
  encode(d, operand_layers(), "n", list_node);
  EXPECT_EQ(list_node.at("axes"), Value(IntList{1, 2, 3}));
  Record array_node{{"op", "prod_reduce"}, {"output_shape", IntList{1}},
                    {"axes", NdArray::from_vector<std::int32_t>({2, 0})}, {"input", "in"}};
  encode(d, operand_layers(), "n", array_node);
  // The array form stays an int32 array after sorting and does not turn into a list: 2, 0 becomes
  // 0, 2 with its type kept.
  EXPECT_EQ(array_node.at("axes"), Value(NdArray::from_vector<std::int32_t>({0, 2})));
  // The sort comes before the operand lookup, so a failed write leaves the axes sorted.
  Record failing{{"op", "max_reduce"}, {"output_shape", IntList{1}}, {"axes", IntList{1, 0}}, {"input", "left_out"}};
  EXPECT_THROW(encode(d, operand_layers(), "n", failing), KeyError);
  EXPECT_EQ(failing.at("axes"), Value(IntList{0, 1}));
}

// Missing keys and operands end the write with the first failure in reading order.
TEST(WeightEncoders, FailuresNameTheMissingKeyOrOperand) {
  // The kind must equal the error's kind exactly, while the text need only occur somewhere in its
  // message.
  struct Case {
    std::string what;
    Record node;
    std::string kind;
    std::string text;
  };
  const IntList nhwc{1, 8, 8, 4};
  // The base nodes below are complete, so each can be encoded as it stands and a case fails for
  // the one thing it changes. The rows about reading order remove or change two things at once.
  const Record conv{{"op", "conv"}, {"output_shape", nhwc}, {"dilation", IntList{1, 1}}, {"stride", IntList{1, 1}},
                    {"groups", 1}, {"input", "in"}, {"filter", "w"}};
  const Record pool{{"op", "avg_pool"}, {"output_shape", nhwc}, {"size", IntList{2, 2}}, {"stride", IntList{2, 2}},
                    {"input", "in"}};
  // Unlike conv, dense needs its bias key. A bias of 0.0 is no marker for a missing bias here but
  // is looked up as a layer name, hence the expected KeyError on '0.0'.
  const Record dense{{"op", "dense"}, {"output_shape", IntList{1, 4}}, {"A", "in"}, {"B", "w"}, {"bias", "b"}};
  const Record matmul{{"op", "matmul"}, {"output_shape", IntList{4, 4}}, {"A", "in"}, {"B", "w"},
                      {"transposeA", false}, {"transposeB", false}};
  // Both helpers take the record by value and return the changed copy, so the const base nodes can
  // be reused and calls can be nested, as in switching conv to transpose_conv and then shortening
  // its stride.
  auto without = [](Record r, std::initializer_list<const char*> keys) {
    for (const char* k : keys) r.erase(k);
    return r;
  };
  auto with = [](Record r, const char* key, Value v) {
    r.set(key, std::move(v));
    return r;
  };
  // Rows with two faults show which one is met first: output_shape before dilation, size before
  // stride, stride before input, transposeA before transposeB, and for dense output_shape before
  // the bias lookup. Reordering the reads in an encoder therefore breaks these rows. A stride of
  // one entry gives an IndexError because widening to 1, first, second, 1 needs a second entry.
  const std::vector<Case> cases = {
      {"conv without groups", without(conv, {"groups"}), "KeyError", "'groups'"},
      {"conv without output_shape or dilation", without(conv, {"output_shape", "dilation"}), "KeyError", "'output_shape'"},
      {"conv filter without a layer", with(conv, "filter", "left_out"), "KeyError", "'left_out'"},
      {"conv stride of one entry", with(conv, "stride", IntList{2}), "IndexError", "stride"},
      {"conv bias that is a list", with(conv, "bias", IntList{1}), "TypeError", "bias"},
      {"conv groups that is a list", with(conv, "groups", IntList{1, 2}), "ValueError",
       "Sequence has inconsistent or unsupported data:"},
      {"transpose_conv stride of one entry", with(with(conv, "op", "transpose_conv"), "stride", IntList{2}), "IndexError", "stride"},
      {"transpose_conv without filter", without(with(conv, "op", "transpose_conv"), {"filter"}), "KeyError", "'filter'"},
      {"pool without size or stride", without(pool, {"size", "stride"}), "KeyError", "'size'"},
      {"pool without stride or input", without(pool, {"stride", "input"}), "KeyError", "'stride'"},
      {"max_pool input without a layer", with(with(pool, "op", "max_pool"), "input", "left_out"), "KeyError", "'left_out'"},
      {"pool with a datatype outside the table", with(pool, "datatype", dtypes::float16), "KeyError", "float16"},
      {"dense without bias", without(dense, {"bias"}), "KeyError", "'bias'"},
      {"dense with bias 0.0", with(dense, "bias", 0.0), "KeyError", "'0.0'"},
      {"dense with bias 0.0, without output_shape", without(with(dense, "bias", 0.0), {"output_shape"}), "KeyError",
       "'output_shape'"},
      {"linear bias without a layer", with(with(dense, "op", "linear"), "bias", "left_out"), "KeyError", "'left_out'"},
      {"matmul without either transpose", without(matmul, {"transposeA", "transposeB"}), "KeyError", "'transposeA'"},
      {"matmul without transposeB", without(matmul, {"transposeB"}), "KeyError", "'transposeB'"},
      {"reduction without axes", {{"op", "mean_reduce"}, {"output_shape", IntList{1}}, {"input", "in"}}, "KeyError", "'axes'"},
      {"batch normalisation without epsilon",
       {{"op", "batch_normalization"}, {"output_shape", nhwc}, {"input", "in"}, {"mean", "mean"}, {"variance", "var"},
        {"offset", "off"}, {"scale", "sc"}},
       "KeyError", "'epsilon'"},
      {"GRU without r_h",
       {{"op", "cudnn_gru"}, {"output_shape", IntList{1, 4}}, {"input", "in"}, {"h", "h"}, {"w_ir", "wir"},
        {"b_ir", "bir"}, {"w_h", "wh"}, {"b_wh", "bwh"}, {"b_rh", "brh"}},
       "KeyError", "'r_h'"},
      {"model input without output_shape", {{"op", "external"}}, "KeyError", "'output_shape'"},
      {"constant without a payload", {{"op", "constant"}, {"output_shape", IntList{1}}}, "KeyError", "'n'"},
      {"variable without a payload", {{"op", "variable"}, {"output_shape", IntList{1}}}, "KeyError", "'n'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // This driver is left without a payload for n, which is what makes the constant and variable
    // rows fail with a KeyError on 'n'.
    FakeDriver d;
    Record node = c.node;
    // The lambda delays the write until expect_error is ready to catch it. A write that succeeds
    // is reported as a failure, and an exception that does not derive from Error passes through
    // and fails the test.
    expect_error([&] { encode(d, operand_layers(), "n", node); }, c.kind, c.text);
  }
}

}  // namespace
}  // namespace kestrova_qnf
