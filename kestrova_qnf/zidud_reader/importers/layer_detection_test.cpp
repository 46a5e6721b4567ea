// TFLite_Detection_PostProcess: the decoding nodes, their values, and the model's outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "kestrova_qnf/zidud_reader/importers/layer_test_support.hpp"
#include "testsupport/graph_values.hpp"

namespace kestrova_qnf::zidud_test {
namespace {

// Builds small IR models around a detection node, imports them and checks the resulting graph.
// DetectionModel supplies the inputs, scores and anchors; a test then adds the detection node,
// alters the model if it needs to, and hands the builder to Layers, which holds either the
// imported graph or the error's kind and text. The success cases compare outputs, surviving nodes
// and decoded numbers, while the failure cases compare the whole message and check that no
// decoding node was left behind.
constexpr const char* kCorners = "ssd_post_process_corner_concat";

// boxes [1, 2, 4] (an input), scores [1, 2, 3] (a sigmoid of an input), anchors [2, 4], the
// detection node "det".
struct DetectionModel {
  ZIdudModelBuilder b;
  DetectionModel() {
    set_output_shapes(b.data_input("boxes", {1, 2, 4}), {{1, 2, 4}});
    set_output_shapes(b.data_input("logits", {1, 2, 3}), {{1, 2, 3}});
    b.node("scores", "Sigmoid", {"logits"});
    // [ya, xa, ha, wa] per anchor
    b.const_float("anchors", {2, 4}, {0.5f, 0.5f, 0.2f, 0.4f, 0.25f, 0.75f, 0.1f, 0.3f});
  }
  // Not called by the constructor, so a test can change the model first; the returned node lets it
  // alter or erase attributes afterwards.
  zidud_ir::NodeDef& detection(const std::string& scores = "scores", const std::string& name = "det") {
    auto& d = b.node(name, "TFLite_Detection_PostProcess", {"boxes", scores, "anchors"});
    // The four scales all differ, so a swap of two of them, such as h_scale and w_scale, changes
    // the decoded corners.
    set_attr_float(d, "y_scale", 10);
    set_attr_float(d, "x_scale", 8);
    set_attr_float(d, "h_scale", 3);
    set_attr_float(d, "w_scale", 7);
    return d;
  }
};

// For box 0, yc = 1.0 / 10 * 0.2 + 0.5 = 0.52 and half_h = exp(0.6 / 3) * 0.2 / 2, about 0.1221,
// so its y runs from about 0.3979 to 0.6421.
TEST(ZIdudDetection, DecodesCornersWithEachScaleOnItsAxis) {
  DetectionModel m;
  m.detection();
  Layers r(m.b);
  ASSERT_EQ(r.error_kind, "") << r.error_text;
  EXPECT_EQ(r.outputs(), (TextList{"scores", kCorners}));
  EXPECT_FALSE(r.has("det"));
  // The anchors end up inside the decoding nodes, and with no other reader their own node is
  // removed.
  EXPECT_FALSE(r.has("anchors"));
  EXPECT_TRUE(r.has("boxes") && r.has("scores"));

  // [ty, tx, th, tw] per box
  const std::vector<double> t = {1.0, -2.0, 0.6, -1.4, -3.0, 4.0, -0.9, 2.1};
  // The same numbers as the fixture's anchors constant; the two must change together.
  const std::vector<double> anchors = {0.5, 0.5, 0.2, 0.4, 0.25, 0.75, 0.1, 0.3};
  testsupport::GraphValues values(r.graph());
  // Only the boxes are fed: the corners do not depend on the logits.
  values.feed("boxes", NdArray::from_doubles(dtypes::float32, t, Shape{1, 2, 4}));
  const NdArray corners = values.value(kCorners);
  for (const auto& name : r.graph().nodes()) {  // the decoding slices cut the box axis
    const Record& n = r.graph().node(name);
    if (n.at("op") == Value("slice")) {
      EXPECT_EQ(n.at("axes"), Value(IntList{2})) << name;
    }
  }
  ASSERT_EQ(corners.shape(), (Shape{1, 2, 4}));
  for (int k = 0; k < 2; ++k) {
    const double* box = &t[static_cast<std::size_t>(4 * k)];
    const double* a = &anchors[static_cast<std::size_t>(4 * k)];
    const double yc = box[0] / 10 * a[2] + a[0];
    const double xc = box[1] / 8 * a[3] + a[1];
    const double half_h = std::exp(box[2] / 3) * a[2] / 2;  // h_scale 3
    const double half_w = std::exp(box[3] / 7) * a[3] / 2;  // w_scale 7
    const double expected[4] = {yc - half_h, xc - half_w, yc + half_h, xc + half_w};
    // The flat index 4 * k + i works because the batch size is 1; the corners come as ymin, xmin,
    // ymax, xmax.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(corners.get_double(4 * k + i), expected[i], 1e-6) << k << " " << i;
  }
}

TEST(ZIdudDetection, OutputsFollowTheDetectionNodeWhereverItStands) {
  // Not the last node, not named after its operator, scores through an identity: the
  // outputs are still its own scores and the decoded corners.
  DetectionModel m;
  // The detection node reads the identity, yet the expected output is "scores", the node behind
  // it.
  m.b.op("scores_id", "Identity", {"scores"}, {1, 2, 3});
  m.detection("scores_id", "head/detect");
  // A second branch that ends in its own unread node; stray_out must not appear among the outputs.
  m.b.data_input("stray", {1, 5});
  m.b.node("stray_out", "Relu", {"stray"});
  Layers r(m.b);
  ASSERT_EQ(r.error_kind, "") << r.error_text;
  EXPECT_EQ(r.outputs(), (TextList{"scores", kCorners}));
}

TEST(ZIdudDetection, Failures) {
  struct Case {
    const char* name;
    std::function<void(DetectionModel&)> build;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"absent h_scale", [](auto& m) { m.detection().mutable_attr()->erase("h_scale"); },
       "TFLite_Detection_PostProcess det: it gives no attribute \"h_scale\"; box decoding divides by each of "
       "y_scale, x_scale, h_scale and w_scale"},
      {"zero y_scale", [](auto& m) { set_attr_float(m.detection(), "y_scale", 0); },
       "TFLite_Detection_PostProcess det: The detection y_scale is 0: box decoding divides by it"},
      {"anchors for three boxes",
       [](auto& m) {
         // Index 3 is the fixture's anchors, added fourth; renaming it frees the name for the
         // replacement that the detection node will read.
         m.b.graph().mutable_node(3)->set_name("old");
         m.b.const_float("anchors", {3, 4}, std::vector<float>(12, 1));
         m.detection();
       },
       "TFLite_Detection_PostProcess det: Detection boxes of shape [1, 2, 4] do not match 3 anchors: [B, 3, 4] is needed"},
      {"anchors not [N, 4]",
       [](auto& m) {
         // Eight values, as many as a valid [2, 4] holds, so only the shape is at fault.
         m.b.graph().mutable_node(3)->set_name("old");
         m.b.const_float("anchors", {4, 2}, std::vector<float>(8, 1));
         m.detection();
       },
       "TFLite_Detection_PostProcess det: Detection anchors must have the shape [N, 4], not [4, 2]"},
      {"two detection heads",
       [](auto& m) {
         // The import of det already finds det2 in the model, so it fails before either head adds
         // a node.
         m.detection();
         m.detection("scores", "det2");
       },
       "The model holds more than one detection post-process (det and det2); only one can be converted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh model per case, since build changes it.
    DetectionModel m;
    c.build(m);
    Layers r(m.b);
    EXPECT_EQ(r.error_kind, "ValueError");
    EXPECT_EQ(r.error_text, c.text);
    // A refused node must leave no partial decoding in the graph, neither an early step nor the
    // final corners.
    EXPECT_FALSE(r.has("ssd_post_process_ty"));
    EXPECT_FALSE(r.has(kCorners));
  }
}

// The Relu is a second consumer of the anchors, so the clean-up after decoding has to keep their
// node, unlike in the first test.
TEST(ZIdudDetection, AnchorsThatAnotherNodeReadsStay) {
  DetectionModel m;
  m.b.node("reader", "Relu", {"anchors"});
  m.detection();
  Layers r(m.b);
  ASSERT_EQ(r.error_kind, "") << r.error_text;
  EXPECT_TRUE(r.has("anchors"));
  EXPECT_EQ(r.node("reader").at("x"), Value("anchors"));
}

}  // namespace
}  // namespace kestrova_qnf::zidud_test
