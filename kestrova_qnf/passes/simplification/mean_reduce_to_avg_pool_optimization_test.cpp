// mean_reduce_to_avg_pool_optimization: a spatial mean becomes an average pool and a reshape.

#include "kestrova_qnf/passes/simplification/simplify_test_support.hpp"

namespace kestrova_qnf::simplify_test {
namespace {

using K = GraphPasses;

class MeanToAvgPool : public SimplifyTest {
 protected:
  // The defaults meet the shape and axes conditions of the pass; a test overrides one of them to
  // break a single condition. The mean alone has no reader, so a test that expects the rewrite
  // must also add a consumer.
  void mean(const IntList& out_shape = {1, 256}, const IntList& axes = {1, 2}) {
    external("t", {1, 7, 7, 256});
    node("gap", {{"op", "mean_reduce"},
                 {"input", "t"},
                 {"axes", axes},
                 {"keep_dims", false},
                 {"output_shape", out_shape}});
  }
  // Reads the mean through operand "A", which the rewiring has to rename along with the edge.
  void consumer(const std::string& name) {
    node(name, {{"op", "dense"}, {"A", "gap"}, {"output_shape", IntList{1, 10}}});
  }
};

TEST_F(MeanToAvgPool, SpatialMeanBecomesPoolAndReshape) {
  mean();
  for (const char* c : {"fc1", "fc2", "fc3"}) consumer(c);
  run(&K::mean_reduce_to_avg_pool_optimization);
  EXPECT_EQ(op("gap"), "avg_pool");
  EXPECT_FALSE(at("gap").contains("axes"));
  // The window comes from the input's height and width, here 7 x 7, so it fits at one position and
  // averages all 49 values of a channel.
  EXPECT_EQ(at("gap").at("size").to_int_list(), (IntList{1, 7, 7, 1}));
  EXPECT_EQ(at("gap").at("stride").to_int_list(), (IntList{1, 1, 1, 1}));
  EXPECT_EQ(at("gap").at("dilation").to_int_list(), (IntList{1, 1, 1, 1}));
  EXPECT_EQ(shape("gap"), (IntList{1, 1, 1, 256}));
  EXPECT_FALSE(at("gap").contains("head"));
  // Only "axes" is erased from the record; other keys of the mean stay on the pool.
  EXPECT_TRUE(at("gap").contains("keep_dims"));

  const std::string r = "gap_ks_avg_reshape";
  // Comparing the whole record also shows that no datatype or quantisation key appears when the
  // pool has none. The shape takes entries 0 and 3 of [1, 1, 1, 256].
  EXPECT_EQ(at(r), (Record{{"op", "reshape"}, {"input", "gap"}, {"output_shape", IntList{1, 256}}}));
  EXPECT_EQ(g().nodes().back(), r);
  EXPECT_EQ(g().out_edges("gap"), (Edges{{"gap", r}}));
  EXPECT_EQ(g().out_edges(r), (Edges{{r, "fc1"}, {r, "fc2"}, {r, "fc3"}}));
  for (const char* c : {"fc1", "fc2", "fc3"}) EXPECT_EQ(at(c).at("A").as_text(), r);
}

TEST_F(MeanToAvgPool, QuantisedPoolPassesItsParametersToTheReshape) {
  mean();
  consumer("fc");
  const NdArray scale = f32({0.1f});
  const NdArray zero = NdArray::from_ints(dtypes::int64, {3});
  for (auto& [k, v] : Record{{"datatype", dtypes::int8}, {"quant_scale", scale},
                             {"zero_point", zero}, {"quant_axis", 0}}) {
    // The keys are set on the mean before the pass runs. They stay on the node as it turns into a
    // pool, and the reshape then copies them from there.
    graph_.node("gap").set(k, v);
  }
  run(&K::mean_reduce_to_avg_pool_optimization);
  const Record& r = at("gap_ks_avg_reshape");
  EXPECT_EQ(r.at("datatype").as_dtype(), dtypes::int8);
  EXPECT_EQ(r.at("quant_scale"), Value(scale));
  EXPECT_EQ(r.at("zero_point"), Value(zero));
  EXPECT_EQ(r.at("quant_axis").as_int(), 0);
}

TEST_F(MeanToAvgPool, MeanWithoutConsumersWarns) {
  mean();
  ConsoleCapture console;
  run(&K::mean_reduce_to_avg_pool_optimization);
  EXPECT_EQ(console.text(), "");
  EXPECT_EQ(console.warnings_text(),
            "WARNING: Unable to change mean_reduce gap to avg_pool for an output layer.\n");
  EXPECT_EQ(op("gap"), "mean_reduce");
  EXPECT_FALSE(has("gap_ks_avg_reshape"));
}

// A mean that is a model output and read by other layers as well stays a mean: the pool
// under its name would deliver [1, 1, 1, 256] for the model's [1, 256].
TEST_F(MeanToAvgPool, MeanThatIsAModelOutputStaysWithItsShape) {
  mean();
  consumer("fc");
  // "gap" has a reader here, so its out-degree of 1 would allow the rewrite; being listed as an
  // output is what stops it.
  outputs_ = {"gap", "fc"};
  ConsoleCapture console;
  run(&K::mean_reduce_to_avg_pool_optimization);
  EXPECT_EQ(op("gap"), "mean_reduce");
  EXPECT_EQ(shape("gap"), (IntList{1, 256}));
  EXPECT_EQ(at("fc").at("A").as_text(), "gap");
  EXPECT_FALSE(has("gap_ks_avg_reshape"));
  EXPECT_EQ(console.warnings_text(),
            "WARNING: Unable to change mean_reduce gap to avg_pool for an output layer.\n");
}

TEST_F(MeanToAvgPool, OtherMeansAreLeftAloneSilently) {
  struct Case {
    IntList out_shape, axes;
  };
  // In turn: the right axes in another order, since the lists are compared entry by entry; one
  // axis too many; and a result that keeps four axes instead of two. The pass skips all three
  // before its output check, so it prints no warning although "gap" has no consumer.
  const Case cases[] = {{{1, 256}, {2, 1}}, {{1, 256}, {1, 2, 3}}, {{1, 1, 1, 256}, {1, 2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.axes));
    reset();
    mean(c.out_shape, c.axes);
    ConsoleCapture console;
    run(&K::mean_reduce_to_avg_pool_optimization);
    EXPECT_EQ(console.text(), "");
    EXPECT_EQ(op("gap"), "mean_reduce");
  }
}

TEST_F(MeanToAvgPool, TakenReshapeNameIsNotReused) {
  mean();
  consumer("fc");
  // An unrelated input already holds the name the reshape would take, so the new node gets the
  // suffix _1 and the consumer must follow that name.
  external("gap_ks_avg_reshape", {3});
  run(&K::mean_reduce_to_avg_pool_optimization);
  EXPECT_EQ(op("gap_ks_avg_reshape"), "external");
  EXPECT_EQ(op("gap_ks_avg_reshape_1"), "reshape");
  EXPECT_EQ(at("fc").at("A").as_text(), "gap_ks_avg_reshape_1");
}

}  // namespace
}  // namespace kestrova_qnf::simplify_test
