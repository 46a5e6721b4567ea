// fold_padding: a pad folds into the only conv that reads it when that keeps the numbers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/tflite_reader/cleanup/cleanup_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

using ::testing::ElementsAre;

TEST_F(CleanGraphTest, FoldPaddingMovesAZeroSpatialPadIntoItsOnlyConv) {
  node("in", Record{{"op", "external"}});
  // Head and tail amounts differ, so swapping them would show in the result.
  node("p", pad("in", {0, 1, 1, 0}, {0, 2, 2, 0}), {"in"});
  node("c", conv("p"), {"p"});
  reader_.output_names = {"c"};
  reader_.fold_padding();
  EXPECT_FALSE(g_.has_node("p"));
  const Record& c = g_.node("c");
  EXPECT_EQ(c.at("input"), Value("in"));
  // The pad's amounts are added to the conv's own and do not replace them: 1 + 1 = 2 at the head,
  // and 2 + 1 = 3 at the tail.
  EXPECT_EQ(c.at("head"), Value(IntList{0, 2, 2, 0}));
  EXPECT_EQ(c.at("tail"), Value(IntList{0, 3, 3, 0}));
  // Removing the pad drops its edges, so the conv needs a new edge from `in` to match its
  // repointed input.
  EXPECT_THAT(g_.predecessors("c"), ElementsAre("in"));
}

// A quantised pad's value is a stored integer: it pads with a real zero when the value is
// its zero point, as a conv pads a quantised input.
Record quantised(Record pad, std::int64_t zero_point) {
  pad.update(Record{{"datatype", dtypes::int8},
                    {"quant_scale", NdArray::from_vector(std::vector<float>{0.5f})},
                    {"zero_point", NdArray::from_ints(dtypes::int64, {zero_point})},
                    {"quant_axis", 0}});
  return pad;
}

TEST_F(CleanGraphTest, FoldPaddingTakesAQuantisedPadThatFillsWithItsZeroPoint) {
  node("in", Record{{"op", "external"}});
  // The fill value -5 equals the zero point, so it stands for (-5 - (-5)) * 0.5 = 0, the value a
  // conv pads with.
  node("p", quantised(pad("in", {0, 1, 1, 0}, {0, 1, 1, 0}, -5), -5), {"in"});
  node("c", conv("p"), {"p"});
  reader_.output_names = {"c"};
  reader_.fold_padding();
  EXPECT_FALSE(g_.has_node("p"));
  EXPECT_EQ(g_.node("c").at("head"), Value(IntList{0, 2, 2, 0}));
}

TEST_F(CleanGraphTest, FoldPaddingLeavesEveryOtherPad) {
  struct Case {
    const char* what;
    std::function<void(CleanGraphTest&)> build;
    // Names of the nodes that are still pads after the pass, in graph order.
    std::vector<std::string> pads_left;
  };
  const std::vector<Case> cases = {
      {"two consumers, both convs",
       [](CleanGraphTest& t) {
         t.node("p", pad("in", {0, 1, 1, 0}, {0, 1, 1, 0}), {"in"});
         t.node("c", conv("p"), {"p"});
         t.node("c2", conv("p"), {"p"});
       },
       {"p"}},
      {"no consumer",
       [](CleanGraphTest& t) {
         // With no consumer there is no successor to look at, so the consumer count has to be
         // tested first.
         t.node("p", pad("in", {0, 1, 1, 0}, {0, 1, 1, 0}), {"in"});
       },
       {"p"}},
      {"consumers that are not conv",
       [](CleanGraphTest& t) {
         for (const char* op : {"avg_pool", "max_pool", "transpose_conv", "pad"}) {
           const std::string p = std::string("p_") + op;
           t.node(p, pad("in", {0, 1, 1, 0}, {0, 1, 1, 0}), {"in"});
           // Only the op differs from a conv that would take the pad, so the op alone must decide.
           // With "pad", the consumer c_pad is itself a pad without a reader, hence five names
           // left from four rounds.
           Record consumer = conv(p);
           consumer.set("op", op);
           t.node(std::string("c_") + op, consumer, {p});
         }
       },
       {"p_avg_pool", "p_max_pool", "p_transpose_conv", "p_pad", "c_pad"}},
      {"pad, pad, conv: only the second folds",
       [](CleanGraphTest& t) {
         t.node("p1", pad("in", {0, 1, 1, 0}, {0, 1, 1, 0}), {"in"});
         // p2 folds and the conv then reads p1, but the same call does not fold p1 as well.
         t.node("p2", pad("p1", {0, 1, 1, 0}, {0, 1, 1, 0}), {"p1"});
         t.node("c", conv("p2"), {"p2"});
       },
       {"p1"}},
      {"a non-zero pad value (PADV2) would change the result",
       [](CleanGraphTest& t) {
         t.node("p", pad("in", {0, 1, 1, 0}, {0, 1, 1, 0}, 3.5), {"in"});
         t.node("c", conv("p"), {"p"});
       },
       {"p"}},
      {"a quantised pad whose value is not its zero point",
       [](CleanGraphTest& t) {
         // A stored 0 with zero point -128 stands for (0 + 128) * 0.5 = 64, so the zero in the
         // record is not a real zero.
         t.node("p", quantised(pad("in", {0, 1, 1, 0}, {0, 1, 1, 0}, 0), -128), {"in"});
         t.node("c", conv("p"), {"p"});
       },
       {"p"}},
      {"batch and channel padding has no place in a conv's padding",
       [](CleanGraphTest& t) {
         // In NHWC order, the head adds 2 channels and the tail adds 1 batch entry.
         t.node("p", pad("in", {0, 1, 1, 2}, {1, 1, 1, 0}), {"in"});
         t.node("c", conv("p"), {"p"});
       },
       {"p"}},
      {"a pad that is not 4-D",
       [](CleanGraphTest& t) {
         t.node("p", pad("in", {1, 1}, {1, 1}), {"in"});
         t.node("c", conv("p"), {"p"});
       },
       {"p"}},
      {"a pad that reaches the conv as its filter",
       [](CleanGraphTest& t) {
         t.node("p", pad("in", {0, 1, 1, 0}, {0, 1, 1, 0}), {"in"});
         // The pad has one consumer and that is a conv, so the count and the op both pass; only
         // the conv's input, which names `in`, rules it out.
         t.node("c", conv("in"), {"in", "p"});
       },
       {"p"}},
      {"a pad that is a model output",
       [](CleanGraphTest& t) {
         t.node("p", pad("in", {0, 1, 1, 0}, {0, 1, 1, 0}), {"in"});
         t.node("c", conv("p"), {"p"});
         t.reader_.output_names = {"p", "c"};
       },
       {"p"}},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty graph and no outputs, so the output list set by one case
    // cannot hold back a pad in another.
    g_ = Graph();
    reader_.output_names.clear();
    node("in", Record{{"op", "external"}});
    c.build(*this);
    reader_.fold_padding();
    std::vector<std::string> pads;
    for (const auto& n : g_.nodes()) {
      if (g_.node(n).at("op") == Value("pad")) pads.push_back(n);
    }
    EXPECT_EQ(pads, c.pads_left) << c.what;
  }
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
