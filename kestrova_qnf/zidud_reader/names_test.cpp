// Name resolution, identities and the on-demand import of producers.
#include <gtest/gtest.h>

#include "kestrova_qnf/zidud_reader/zidud_reader_test_support.hpp"

namespace kestrova_qnf::zidud_test {
namespace {

// A reader over an empty graph whose model graph a test fills by hand.
struct Bare {
  Bare() : reader(std::make_shared<const zidud_ir::GraphDef>()) {}
  ZIdudImporter reader;
};

TEST(ZIdudNames, CanonicalNames) {
  Bare r;
  Graph& g = r.reader.nxgraph;
  g.add_node("conv1", Record{{"op", "conv"}});
  g.add_node("split", Record{{"op", "slice"}});
  g.add_node("split:1", Record{{"op", "slice"}});
  g.add_node("idn", Record{{"op", "idn"}, {"x", "conv1"}});
  g.add_node("no_op_key");  // a node that so far is only the end of an edge
  r.reader.node_alias["alias"] = "conv1/read";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"conv1:0", "conv1"},        {"^conv1", "conv1"},       {"w/read", "w"},
      {"a/read/read", "a/read"},   {"^a^b", "ab"},            {"split:1", "split:1"},  // an output's own node
      {"split:2", "split:2"},      {"split:0", "split"},      {"w/read:0", "w"},  // cut first, then "/read"
      {"conv1:1", "conv1:1"},  // output 1 is never output 0
      {"idn", "conv1"},            {"idn:0", "conv1"},        {"unknown", "unknown"},
      {"alias", "conv1"},          {"no_op_key", "no_op_key"},
  };
  for (const auto& [ref, canonical] : cases) EXPECT_EQ(r.reader.gen_name(ref), canonical) << ref;
}

TEST(ZIdudNames, LookupsAndIndexChecks) {
  Bare r;
  r.reader.nxgraph.add_node("w", Record{{"op", "constant"}});
  r.reader.node_alias["v"] = "w";
  EXPECT_EQ(&r.reader.get_node_by_name("w/read"), &r.reader.nxgraph.node("w"));
  EXPECT_EQ(&r.reader.get_node_by_name("v/read"), &r.reader.nxgraph.node("w"));
  try {
    r.reader.get_node_by_name("^w");
    FAIL();
  } catch (const AssertionFailure& e) {
    EXPECT_STREQ(e.what(), "Graph doesn't contain required node: ^w");
  }
  zidud_ir::NodeDef node;
  node.set_name("n");
  node.add_input("w:0");
  EXPECT_EQ(ZIdudImporter::get_dnn_node_input(node, 0), "w:0");
  try {
    ZIdudImporter::get_dnn_node_input(node, 1);
    FAIL();
  } catch (const AssertionFailure& e) {
    EXPECT_STREQ(e.what(), "Bad index for accessing dnn node n op input 1");
  }
}

// An operator whose importer asks for its producers like every importer does.
std::shared_ptr<UserOp> consumer_plugin() {
  return importer_plugin({{"Use", [](ZIdudImporter& reader, const zidud_ir::NodeDef& n) {
                             const Record& producer = reader.get_node_from_graph(n, 0);
                             const std::string x = reader.gen_name(n.input(0));
                             reader.nxgraph.add_node(n.name(), Record{{"op", "relu"}, {"x", x},
                                                                      {"output_shape", producer.at("output_shape")}});
                             reader.nxgraph.add_edge(x, n.name());
                           }}});
}

TEST(ZIdudNames, IdentitiesCollapseToTheirSource) {
  ZIdudModelBuilder b;
  b.op("C", "Identity", {"B"}, {1, 4});  // chain A -> B -> C, imported from its end
  b.op("B", "Identity", {"A"}, {1, 4});
  b.data_input("A", {1, 4});
  b.op("use_c", "Use", {"C"}, {1, 4});
  b.const_float("w", {2}, {1, 2});
  b.op("w/read", "Identity", {"w"}, {2});  // reads itself once "/read" is dropped: no node
  b.op("use_w", "Use", {"w/read"}, {2});
  b.op("n", "IdentityN", {"A", "w", "use_c"}, {1, 4});
  b.op("use_n", "Use", {"n:2"}, {1, 4});
  b.op("use_n2", "Use", {"use_n"}, {1, 4});
  b.op("use_n1", "Use", {"n:1"}, {2});
  Imported m(b, {consumer_plugin()});
  // Consumers name the source; the identities they read through are consumed all the
  // same, so none is an output, and none is left in the graph.
  EXPECT_EQ(m.result.outputs, (TextList{"use_w", "use_n2", "use_n1"}));
  for (const char* identity : {"B", "C", "n", "n:1", "n:2"}) EXPECT_FALSE(m.graph().has_node(identity)) << identity;
  EXPECT_EQ(m.node("use_c").at("x").as_text(), "A");
  EXPECT_EQ(m.graph().predecessors("use_c"), (std::vector<std::string>{"A"}));
  EXPECT_FALSE(m.graph().has_node("w/read"));
  EXPECT_EQ(m.node("use_w").at("x").as_text(), "w");
  EXPECT_EQ(m.node("use_w").at("output_shape"), Value(IntList{2}));
  // Output k of an IdentityN is its input k.
  EXPECT_EQ(m.node("use_n").at("x").as_text(), "use_c");
  EXPECT_EQ(m.node("use_n1").at("x").as_text(), "w");
}

// "/read" is dropped only for the read of a variable: an Identity "w/read" of w. A node
// "b/read" that reads something else, or is no Identity at all, keeps its whole name, wherever
// it stands (after its consumer too, imported on demand).
TEST(ZIdudNames, ReadSuffixDroppedOnlyForTheReadOfAVariable) {
  for (const bool late : {true, false}) {
    SCOPED_TRACE(late ? "after its consumer" : "before its consumer");
    ZIdudModelBuilder b;
    b.data_input("a", {1});
    b.data_input("b", {1});
    if (late) b.op("use", "Use", {"b/read"}, {1});
    b.op("b/read", "Identity", {"a"}, {1});
    if (!late) b.op("use", "Use", {"b/read"}, {1});
    b.op("c/read", "Relu", {"b"}, {1});
    b.op("use_c", "Use", {"c/read:0"}, {1});
    b.const_float("w", {1}, {2});
    b.op("w/read", "Identity", {"w:0"}, {1});
    b.op("use_w", "Use", {"w/read"}, {1});
    Imported m(b, {consumer_plugin()});
    EXPECT_EQ(m.node("use").at("x").as_text(), "a");
    EXPECT_EQ(m.node("use_c").at("x").as_text(), "c/read");
    EXPECT_EQ(m.node("c/read").at("x").as_text(), "b");
    EXPECT_EQ(m.node("use_w").at("x").as_text(), "w");
    EXPECT_FALSE(m.graph().has_node("c"));
  }
}

TEST(ZIdudNames, OneOutputOfAMultiOutputNodeIsThatOutputsNode) {
  // A plug-in "Split2" that makes one node per output: "s" and "s:1".
  auto split = importer_plugin({{"Split2", [](ZIdudImporter& reader, const zidud_ir::NodeDef& n) {
                                   reader.nxgraph.add_node(n.name(), Record{{"op", "slice"}, {"output_shape", IntList{1, 2}}});
                                   reader.nxgraph.add_node(n.name() + ":1",
                                                           Record{{"op", "slice"}, {"output_shape", IntList{1, 3}}});
                                 }}});
  ZIdudModelBuilder b;
  b.node("s", "Split2");
  b.op("first", "Use", {"s"}, {1, 2});
  b.op("second", "Use", {"s:1"}, {1, 3});
  b.op("zeroth", "Use", {"s:0"}, {1, 2});
  Imported m(b, {split, consumer_plugin()});
  EXPECT_EQ(m.node("first").at("x").as_text(), "s");
  EXPECT_EQ(m.node("second").at("x").as_text(), "s:1");
  EXPECT_EQ(m.node("second").at("output_shape"), Value(IntList{1, 3}));
  EXPECT_EQ(m.node("zeroth").at("x").as_text(), "s");
}

// A reference to output k > 0 of a node whose importer makes no node for it is refused,
// naming the consumer, the producer and k, whichever of the two comes first in the file.
TEST(ZIdudNames, AnOutputThatTheProducerDoesNotHaveIsRefused) {
  for (const bool producer_first : {true, false}) {
    SCOPED_TRACE(producer_first);
    ZIdudModelBuilder b;
    b.data_input("x", {1, 4});
    if (producer_first) b.op("r", "Relu", {"x"}, {1, 4});
    b.op("use", "Use", {"r:1"}, {1, 4});
    if (!producer_first) b.op("r", "Relu", {"x"}, {1, 4});
    ConsoleCapture capture;
    LogCapture log;
    try {
      ZIdudImporter reader(graph_of(b), std::nullopt, {consumer_plugin()});
      reader.run();
      FAIL();
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("Use use: input 0 ('r:1') reads output 1 of the Relu node 'r', which "
                                           "has no such output here"),
                std::string::npos)
          << e.what();
    }
  }
}

// A Split whose output 0 nobody reads: the outputs read are no model output, and the part
// that nobody reads is gone.
TEST(ZIdudNames, AMultiOutputNodeIsConsumedThroughAnyOfItsOutputs) {
  ZIdudModelBuilder b;
  b.data_input("x", {1, 6});
  b.const_int("axis", {1}, {1});
  b.op("s", "Split", {"axis", "x"}, {1, 2});
  testsupport::set_attr_int(*b.graph().mutable_node()->Mutable(2), "num_split", 3);
  b.op("second", "Relu", {"s:1"}, {1, 2});
  b.op("third", "Relu", {"s:2"}, {1, 2});
  Imported m(b);
  EXPECT_EQ(m.result.outputs, (TextList{"second", "third"}));
  EXPECT_FALSE(m.graph().has_node("s"));
  EXPECT_EQ(m.node("second").at("x").as_text(), "s:1");
  EXPECT_EQ(m.node("s:2").at("begin"), Value(IntList{0, 4}));
}

TEST(ZIdudNames, ProducersAfterTheirConsumersAreImportedOnDemandThenAgain) {
  ZIdudModelBuilder b;
  b.op("use", "Use", {"k"}, {3});
  b.const_float("k", {3}, {1, 2, 3});
  b.node("nothing", "NoOp");
  Imported m(b, {consumer_plugin()});
  const Record once = m.node("k");
  EXPECT_EQ(once.at("np_tensor").as_array().to_doubles(), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(m.graph().nodes(), (std::vector<std::string>{"k", "use"}));
  // A NoOp makes no node, so nothing can consume it.
  ZIdudModelBuilder noop;
  noop.node("nothing", "NoOp");
  noop.op("use", "Use", {"nothing"}, {1});
  ConsoleCapture capture;
  LogCapture log;
  ZIdudImporter reader(graph_of(noop), std::nullopt, {consumer_plugin()});
  EXPECT_THROW(reader.run(), AssertionFailure);
}

TEST(ZIdudNames, CyclesAndOverlongReversedChainsAreRefused) {
  ZIdudModelBuilder cycle;
  cycle.op("a", "Use", {"b"}, {1});
  cycle.op("b", "Use", {"c"}, {1});
  cycle.op("c", "Use", {"a:0"}, {1});
  ConsoleCapture capture;
  LogCapture log;
  try {
    ZIdudImporter reader(graph_of(cycle), std::nullopt, {consumer_plugin()});
    reader.run();
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("cycle through node 'a'"), std::string::npos) << e.what();
  }
  // A chain listed from its end: every node needs the next one imported first.
  auto reversed = [](int n) {
    ZIdudModelBuilder b;
    for (int i = n - 1; i >= 1; --i) b.node("n" + std::to_string(i), "Custom", {"n" + std::to_string(i - 1)});
    b.data_input("n0", {1});
    return b;
  };
  ZIdudModelBuilder deep = reversed(100000);
  try {
    ZIdudImporter reader(graph_of(deep));
    reader.run();
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("more than 1000 deep"), std::string::npos) << e.what();
  }
  ZIdudModelBuilder ok = reversed(ZIdudImporter::kMaxOnDemandDepth);
  Imported m(ok);
  EXPECT_EQ(m.result.outputs, (TextList{"n999"}));
  EXPECT_EQ(m.node("n1").at("input").as_text(), "n0");
}

}  // namespace
}  // namespace kestrova_qnf::zidud_test
