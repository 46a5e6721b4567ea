/*
 * Checks the Layer table that generate_layer finishes, and the name and operand handling of
 * encode_layer. The write_layer helper builds a small layer around a node record, so a test varies
 * little more than the node's optional keys, while the tests of names and operands call
 * encode_layer with a LayersMap from layer names to indices. Accepted layers are finished and read
 * back, and the tests distinguish a field that is absent from one that holds zero or is empty.
 * Refusals are checked by exception type and, for a KeyError, by the key it carries.
 */
#include <gtest/gtest.h>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/model_writer/encoders/encoder_steps.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"
#include "kestrova_qnf/model_writer/writer_test_support.hpp"

namespace kestrova_qnf {
namespace {

using namespace writer_test;

// Name and shape are passed as offsets rather than read from the node, so even an empty record is
// accepted. Inputs left at nullopt give no vector at all, while an empty list builds a vector of
// length 0.
ReadBack<qnfx::Layer> write_layer(const Record& node,
                                  std::optional<std::vector<std::uint32_t>> inputs = std::nullopt,
                                  bool with_params = false) {
  BetterBuilder b(0);
  // FlatBuffers does not allow a string or vector to be created while a table is open, so these
  // are built before generate_layer starts the Layer.
  const auto name = b.CreateString("L");
  const auto shape = b.CreateVector(std::vector<std::int32_t>{1, 2});
  std::optional<UInt32VectorOffset> in;
  if (inputs) in = b.CreateVector(*inputs);
  std::optional<ParamsOffset> params;
  if (with_params) params = encoder_steps::params_vector(b, {});
  return finish(b, KestrovaExporter::generate_layer(b, node, qnfx::Op::relu, name, shape, in, params));
}

TEST(GenerateLayer, QuantisedReluCarriesItsNodeFields) {
  Record node{{"op", "relu"},
              {"x", "prev"},
              {"output_shape", IntList{1, 112, 112, 32}},
              {"datatype", dtypes::int8},
              {"quant_scale", NdArray::from_vector<float>({0.02f})},
              {"zero_point", NdArray::from_vector<std::int32_t>({-128})}};
  LayersMap layers;
  // The operand x holds "prev", which this entry turns into 4, the single index expected in
  // Inputs.
  layers.set("prev", 4);
  BetterBuilder b(0);
  const auto read = finish(b, encoder_steps::encode_layer(
                                  b, layers, "r", node, std::nullopt,
                                  {qnfx::Op::relu, encoder_steps::Operands::roles({"x"}), std::nullopt}));
  const qnfx::Layer* l = read.root();
  EXPECT_EQ(l->Type(), qnfx::Op::relu);
  EXPECT_EQ(l->Name()->str(), "r");
  EXPECT_EQ(to_vector(l->Shape()), (std::vector<std::int32_t>{1, 112, 112, 32}));
  EXPECT_EQ(to_vector(l->Inputs()), (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(l->Datatype(), qnfx::Datatype::I8);
  EXPECT_EQ(to_vector(l->Scale()), (std::vector<float>{0.02f}));
  EXPECT_EQ(to_vector(l->Zero()), (std::vector<std::int32_t>{-128}));
  // Params was passed as nullopt, and the node has neither block nor quant_axis, so all three must
  // be absent rather than empty or zero.
  EXPECT_EQ(l->Params(), nullptr);
  EXPECT_FALSE(l->Block().has_value());
  EXPECT_FALSE(l->Axis().has_value());
}

// Presence decides, not value: a key on the node gives the field, whatever it holds.
TEST(GenerateLayer, FieldsFollowThePresenceOfNodeKeys) {
  const NdArray scales16 = NdArray::full(dtypes::float32, {16}, 0.5);
  const NdArray zero1 = NdArray::from_vector<std::int32_t>({0});
  struct Case {
    const char* what;
    Record keys;
    std::optional<std::uint32_t> block;
    std::optional<qnfx::Datatype> datatype;
    std::size_t scales;  // 0: neither Scale nor Zero
    std::size_t zeros;
    std::optional<std::int32_t> axis;
  };
  // Scale and Zero are written only as a pair: 16 scales without a zero point give neither, though
  // quant_axis is still stored as 3. Their lengths may differ, as 16 scales with one zero point
  // show. Block 0 and axis 0 must come back as present zeros.
  const std::vector<Case> cases = {
      {"nothing", {}, std::nullopt, std::nullopt, 0, 0, std::nullopt},
      {"block 0 and axis 0", {{"block", 0}, {"quant_axis", 0}}, 0u, std::nullopt, 0, 0, 0},
      {"datatype float64", {{"datatype", dtypes::float64}}, std::nullopt, qnfx::Datatype::F64, 0, 0, std::nullopt},
      {"scale without zero point", {{"quant_scale", scales16}, {"quant_axis", 3}}, std::nullopt, std::nullopt, 0, 0, 3},
      {"zero point without scale", {{"zero_point", zero1}}, std::nullopt, std::nullopt, 0, 0, std::nullopt},
      {"16 scales, one zero point", {{"quant_scale", scales16}, {"zero_point", zero1}}, std::nullopt, std::nullopt, 16, 1, std::nullopt},
      {"scale as a number, zero as an int list", {{"quant_scale", 0.25}, {"zero_point", IntList{3}}}, std::nullopt, std::nullopt, 1, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = write_layer(c.keys);
    const qnfx::Layer* l = read.root();
    EXPECT_EQ(l->Block(), c.block);
    EXPECT_EQ(l->Datatype(), c.datatype);
    EXPECT_EQ(l->Axis(), c.axis);
    // An absent field reaches to_vector as a null pointer and counts as size 0, so only the null
    // checks below tell it from an empty vector.
    EXPECT_EQ(to_vector(l->Scale()).size(), c.scales);
    EXPECT_EQ(to_vector(l->Zero()).size(), c.zeros);
    EXPECT_EQ(l->Scale() == nullptr, c.scales == 0);
    // Compared with the scale count, not the zero count, because the two fields appear together or
    // not at all.
    EXPECT_EQ(l->Zero() == nullptr, c.scales == 0);
    EXPECT_EQ(l->Inputs(), nullptr);
    EXPECT_EQ(l->Params(), nullptr);
  }
}

TEST(GenerateLayer, PerChannelScaleAndZeroKeepChannelOrder) {
  std::vector<float> scales;
  std::vector<std::int64_t> zeros;
  // Entry i holds 0.01 * (i + 1) and i - 16, so no two channels are alike and any reordering
  // shows; the zero points run from -16 to 15.
  for (int i = 0; i < 32; ++i) scales.push_back(0.01f * static_cast<float>(i + 1)), zeros.push_back(i - 16);
  const auto read = write_layer({{"quant_scale", NdArray::from_vector(scales)},
                                 {"zero_point", NdArray::from_vector(zeros)}});
  EXPECT_EQ(to_vector(read.root()->Scale()), scales);
  // The zero points go in as int64 and are expected back as int32.
  EXPECT_EQ(to_vector(read.root()->Zero()), (std::vector<std::int32_t>(zeros.begin(), zeros.end())));
}

TEST(GenerateLayer, BuiltEmptyVectorsArePresentAndAbsentOnesAreNot) {
  const auto read = write_layer({}, std::vector<std::uint32_t>{}, true);
  ASSERT_NE(read.root()->Inputs(), nullptr);
  EXPECT_EQ(read.root()->Inputs()->size(), 0u);
  ASSERT_NE(read.root()->Params(), nullptr);
  EXPECT_EQ(read.root()->Params()->size(), 0u);
}

TEST(GenerateLayer, FieldsThatCannotBeStoredAreRefused) {
  // Element types outside the datatype table: KeyError naming the type.
  for (DType t : {dtypes::bool_, dtypes::float16, dtypes::complex64}) {
    try {
      write_layer({{"datatype", t}});
      ADD_FAILURE() << t.name();
    } catch (const KeyError& e) {
      // The key is the element type's name, not "datatype": the lookup that fails is the one in
      // the type table.
      EXPECT_EQ(e.key(), t.name());
    }
  }
  // Values that would wrap in their 32-bit fields.
  const std::vector<Record> too_wide = {
      {{"block", -1}},
      {{"block", std::int64_t{1} << 32}},
      {{"quant_axis", std::int64_t{1} << 31}},
      {{"quant_scale", DoubleList{1.0}}, {"zero_point", NdArray::from_vector<std::int64_t>({std::int64_t{1} << 31})}},
      {{"quant_scale", DoubleList{1.0}}, {"zero_point", NdArray::from_vector<std::uint64_t>({~std::uint64_t{0}})}},
      {{"quant_scale", DoubleList{1.0}}, {"zero_point", NdArray::from_vector<float>({NAN})}},
  };
  // 2^32 is one above the largest uint32 block, and 2^31 one above the largest int32 axis or zero
  // point. A zero point without a scale is left out of the layer, so the zero-point records carry
  // both keys to have the value converted.
  for (const auto& node : too_wide) {
    SCOPED_TRACE(node.repr());
    EXPECT_THROW(write_layer(node), ValueError);
  }
}

TEST(EncoderSteps, NameOperandsAndMissingKeys) {
  Record node{{"output_shape", IntList{4}}, {"x", "a"}, {"y", "b"}, {"values", TextList{"b", "a", "b"}}};
  LayersMap layers;
  layers.set("a", 7);
  layers.set("b", 2);
  BetterBuilder b(0);
  // An empty alternative name keeps the graph name; any other replaces it.
  const auto read = finish(b, encoder_steps::encode_layer(
                                  b, layers, "graph_name", node, std::string(),
                                  {qnfx::Op::concat, encoder_steps::Operands{{"y", "x", "x"}, "values"},
                                   std::nullopt}));
  EXPECT_EQ(read.root()->Name()->str(), "graph_name");
  // The role operands come first, then the entries of the values list: y, x, x give 2, 7, 7 and b,
  // a, b give 2, 7, 2. Order and repeats are kept.
  EXPECT_EQ(to_vector(read.root()->Inputs()), (std::vector<std::uint32_t>{2, 7, 7, 2, 7, 2}));

  BetterBuilder b2(0);
  const auto renamed = finish(b2, encoder_steps::encode_layer(b2, layers, "graph_name", node, "alt",
                                                              {qnfx::Op::relu, std::nullopt, std::nullopt}));
  EXPECT_EQ(renamed.root()->Name()->str(), "alt");

  // The first record has its operand but no output_shape, and the second lacks the operand's key.
  // The third has x, but the layer it names is not in the map, so the exception carries that
  // layer's name instead of x.
  const std::vector<std::pair<Record, std::string>> failures = {
      {{{"x", "a"}}, "output_shape"},
      {{{"output_shape", IntList{1}}}, "x"},
      {{{"output_shape", IntList{1}}, {"x", "missing"}}, "missing"},
  };
  for (const auto& [bad, key] : failures) {
    BetterBuilder b3(0);
    try {
      encoder_steps::encode_layer(b3, layers, "n", bad, std::nullopt,
                                  {qnfx::Op::relu, encoder_steps::Operands::roles({"x"}), std::nullopt});
      ADD_FAILURE() << key;
    } catch (const KeyError& e) {
      EXPECT_EQ(e.key(), key);
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf
