// The reductions and batch normalisation: one record for five codes, operands in role
// order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/qnf_reader/importers/importers_test_support.hpp"

namespace kestrova_qnf::qnf_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The five handlers share import_reduction and differ in the op name alone, so one expected record
// with a changing op covers them.
TEST(QNFReductionLayers, FiveCodesOneRecord) {
  const std::vector<std::pair<std::uint16_t, const char*>> codes = {
      {70, "sum_reduce"}, {71, "min_reduce"}, {72, "max_reduce"}, {73, "mean_reduce"}, {74, "prod_reduce"}};
  for (const auto& [code, op] : codes) {
    // The axes {2, -1} would change if they were sorted or made non-negative. The second Inputs
    // entry is not read, so "b" must not turn up as a producer.
    const auto r = read_layer({.type = code, .shape = Ints{1, 3}, .inputs = U32{0, 1},
                               .params = std::vector<Param>{i16_param("keep_dims", {1}), shape_param("axes", {2, -1})}});
    EXPECT_EQ(node_of(r), (Record{{"op", op}, {"input", "a"}, {"axes", IntList{2, -1}}, {"keep_dims", 1},
                                  {"output_shape", IntList{1, 3}}}));
    EXPECT_THAT(producers(r), ElementsAre("a"));
  }
  // keep_dims sits at position 0 and axes at position 1, so a lone keep_dims leaves the axes
  // missing.
  EXPECT_THAT(read_error({.type = 73, .shape = Ints{1, 3}, .inputs = U32{0},
                          .params = std::vector<Param>{i16_param("keep_dims", {0})}}),
              HasSubstr("has no parameter at position 1"));
}

// Position j of Inputs fills role j, so {0, 1, 2, 1, 2, 1} reads as a, b, c, b, c, b. Sharing
// layers between roles is allowed.
TEST(QNFBatchNormalizationLayer, SixOperandsInRoleOrder) {
  const auto r = read_layer({.type = 102, .shape = Ints{1, 2, 2, 3}, .inputs = U32{0, 1, 2, 1, 2, 1}});
  EXPECT_EQ(node_of(r), (Record{{"op", "batch_normalization"},
                                {"input", "a"},
                                {"mean", "b"},
                                {"variance", "c"},
                                {"offset", "b"},
                                {"scale", "c"},
                                {"epsilon", "b"},
                                {"output_shape", IntList{1, 2, 2, 3}}}));
  EXPECT_THAT(producers(r), ElementsAre("a", "b", "c"));
  // Five entries satisfy the roles up to scale; the loop then fails at position 5, epsilon, before
  // a node is added.
  EXPECT_THAT(read_error({.type = 102, .shape = Ints{1}, .inputs = U32{0, 1, 2, 1, 2}}),
              HasSubstr("has no operand at position 5"));
}

}  // namespace
}  // namespace kestrova_qnf::qnf_test
