// The failures every element-wise importer shares: an operand without a node and an output
// type outside the type table end the import before anything is added.
#include "kestrova_qnf/tflite_reader/importers/elementwise_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

struct Member {
  BuiltinOperator code;
  int inputs;
};

const std::vector<Member> kMembers = {
    {BuiltinOperator::ADD, 2},
    {BuiltinOperator::SUB, 2},
    {BuiltinOperator::MUL, 2},
    {BuiltinOperator::DIV, 2},
    {BuiltinOperator::PRELU, 2},
    {BuiltinOperator::FLOOR, 1},
    {BuiltinOperator::L2_NORMALIZATION, 1},
    {BuiltinOperator::LOGISTIC, 1},
    {BuiltinOperator::RELU, 1},
    {BuiltinOperator::RELU6, 1},
    {BuiltinOperator::TANH, 1},
    {BuiltinOperator::EXP, 1},
    {BuiltinOperator::NEG, 1},
    {BuiltinOperator::SIN, 1},
    {BuiltinOperator::SQRT, 1},
    {BuiltinOperator::ABS, 1},
    {BuiltinOperator::COS, 1},
    {BuiltinOperator::ELU, 1},
    {BuiltinOperator::CAST, 1},
    {BuiltinOperator::SOFTMAX, 1},
    {BuiltinOperator::LEAKY_RELU, 1},
    {BuiltinOperator::QUANTIZE, 1},
    {BuiltinOperator::DEQUANTIZE, 1},
    {BuiltinOperator::HARD_SWISH, 1},
};

// The options table each member reads, where it reads one.
ts::BuiltinOptionsUnion options_of(BuiltinOperator code) {
  ts::BuiltinOptionsUnion u;
  switch (code) {
    case BuiltinOperator::ADD:
      u.Set(ts::AddOptionsT{});
      break;
    case BuiltinOperator::SUB:
      u.Set(ts::SubOptionsT{});
      break;
    case BuiltinOperator::MUL:
      u.Set(ts::MulOptionsT{});
      break;
    case BuiltinOperator::DIV:
      u.Set(ts::DivOptionsT{});
      break;
    case BuiltinOperator::SOFTMAX: {
      ts::SoftmaxOptionsT o;
      o.beta = 1.0f;
      u.Set(o);
      break;
    }
    case BuiltinOperator::LEAKY_RELU:
      u.Set(ts::LeakyReluOptionsT{});
      break;
    default:
      break;
  }
  return u;
}

// The member reads `first` as input 0 (a quantised input besides, where it has two).
ModelBytes model(const Member& m, bool first_unmapped, TensorType out_type) {
  TFLiteModelBuilder b;
  const Quant q = Quant::per_tensor(0.5f, 0);
  int first = b.input("x", TensorType::INT8, {1, 4}, q);
  // A tensor that no operator produces and that is neither input nor constant.
  if (first_unmapped) first = b.tensor("t", TensorType::INT8, {1, 4}, q);
  std::vector<std::int32_t> inputs = {first};
  if (m.inputs == 2) inputs.push_back(b.input("x2", TensorType::INT8, {1, 4}, q));
  const int y = b.tensor("y", out_type, {1, 4}, q);
  testsupport::OperatorSpec spec;
  spec.opcode_index = static_cast<std::uint32_t>(b.opcode(m.code));
  spec.inputs = inputs;
  spec.outputs = {y};
  spec.options = options_of(m.code);
  b.op(std::move(spec));
  b.output(y);
  return b.finish();
}

TEST(ElementwiseErrorsTest, EveryImporterChecksItsOperandAndTypeBeforeAddingAnything) {
  for (const Member& m : kMembers) {
    SCOPED_TRACE(ts::EnumNameBuiltinOperator(m.code));
    {
      Walked w(model(m, false, TensorType::INT8));
      EXPECT_NO_THROW(w.rethrow());
      EXPECT_TRUE(w.reader->nxgraph.has_node("y"));
    }
    {
      // Input 0 has no node.
      Walked w(model(m, true, TensorType::INT8));
      expect_missing_operand([&] { w.rethrow(); }, 1);
      EXPECT_TRUE(w.walk_added_nothing());
    }
    {
      Walked w(model(m, false, TensorType::COMPLEX128));
      try {
        w.rethrow();
        ADD_FAILURE() << "no error";
      } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "The TFLite tensor 'y' has type code 11, which is no tensor type the TFLite reader reads");
      }
      EXPECT_TRUE(w.walk_added_nothing());
    }
  }
}

TEST(ElementwiseErrorsTest, TheFamilyIsRegisteredUnderItsBuiltinNames) {
  const auto& table = tflite_reader::importer_table();
  for (const Member& m : kMembers) {
    EXPECT_EQ(table.count(ts::EnumNameBuiltinOperator(m.code)), 1u)
        << ts::EnumNameBuiltinOperator(m.code);
  }
  EXPECT_EQ(tflite_reader::elementwise_importers().size(), kMembers.size());
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
