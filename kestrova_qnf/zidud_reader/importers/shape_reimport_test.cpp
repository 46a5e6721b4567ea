// An IR node imported twice (on demand, then by the walk) leaves the graph as one import
// does, also where its importer removes constants, derives node names or folds nodes away.
#include <gtest/gtest.h>

#include <functional>

#include "kestrova_qnf/zidud_reader/importers/shape_test_support.hpp"

namespace kestrova_qnf::zidud_test {
namespace {

// Builds a small model per case, imports one IR node by name, takes the graph content, imports the
// same node again and expects equal content. The cases differ in what a second import could
// disturb: derived names that are already taken, operand constants that the first import removed,
// and nodes computed from a Shape.
TEST(ZIdudShapeReimport, ASecondImportChangesNothing) {
  struct Case {
    const char* node;
    std::function<void(ZIdudModelBuilder&)> build;
  };
  const std::vector<Case> cases = {
      {"p",
       [](ZIdudModelBuilder& b) {
         tensor(b, "x", {2, 3});
         tensor(b, "p_x_reshaped", {1});  // a taken name
         b.op("keep", "Squeeze", {"p_x_reshaped"}, {1});
         set_attr_int(b.node("p", "Pack", {"x", "x", "x"}), "N", 3);
       }},
      {"s",
       [](ZIdudModelBuilder& b) {
         tensor(b, "v", {1, 6});
         ints(b, "axis", {1});
         set_attr_int(b.node("s", "Split", {"axis", "v"}), "num_split", 3);
       }},
      {"u",
       [](ZIdudModelBuilder& b) {
         tensor(b, "v", {2, 6});
         set_attr_int(b.node("u", "Unpack", {"v"}), "num", 2);
       }},
      {"ss",
       [](ZIdudModelBuilder& b) {
         tensor(b, "x", {4, 5});
         // Nothing else consumes b, e and st, so the StridedSlice import removes them. The second
         // import has to read them again and must leave none behind.
         ints(b, "b", {0, 1});
         ints(b, "e", {0, 2});
         ints(b, "st", {1, 1});
         // The importer first asks for this name for its slice, so both imports have to settle on
         // the same other name.
         tensor(b, "ss_slice", {1});
         b.op("keep", "Squeeze", {"ss_slice"}, {1});
         set_attr_int(b.node("ss", "StridedSlice", {"x", "b", "e", "st"}), "shrink_axis_mask", 2);
       }},
      {"t",
       [](ZIdudModelBuilder& b) {
         tensor(b, "x", {1, 2, 3});
         ints(b, "perm", {2, 0, 1});
         b.node("t", "Transpose", {"x", "perm"});
       }},
      {"f",
       [](ZIdudModelBuilder& b) {
         tensor(b, "x", {1, 2, 3});
         b.op("shape", "Shape", {"x"}, {3});
         ints(b, "v", {2});
         b.node("f", "Fill", {"shape", "v"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    ZIdudModelBuilder b;
    c.build(b);
    Direct d(b);
    // Importing keep first gives the taken name a consumer in the graph before the node under test
    // derives its own names.
    for (const auto& node : b.graph().node()) {
      if (node.name() == "keep") d.import("keep");
    }
    d.import(c.node);
    const GraphContent once = content(d.graph());
    d.import(c.node);
    EXPECT_EQ(content(d.graph()), once);
  }
}

}  // namespace
}  // namespace kestrova_qnf::zidud_test
