// An ONNX Split of operator set 18 that "num_outputs" gives its parts: each of the axis'
// extent divided by their number and rounded up, the last one the rest, also where the parts
// do not divide the axis. The file computes each part's values, in the part's shape.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convert_test_support.hpp"
#include "testsupport/onnx_model_builder.hpp"
#include "testsupport/seeded_values.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrova_qnf {
namespace {

using namespace convert_test;
using namespace testsupport;
using TP = onnx::TensorProto;

TEST(ONNXSplitParts, NumOutputsGivesPartsOfTheExtentRoundedUpAndTheRestLast) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> in;
    std::int64_t axis;
    std::vector<std::int64_t> sizes;  // the parts the model computes
  };
  const std::vector<Case> cases = {
      {"3 into 2 on the channels", {1, 3, 4, 5}, 1, {2, 1}},
      {"7 into 3", {7, 2}, 0, {3, 3, 1}},
      {"10 into 4 on the last axis", {2, 10}, -1, {3, 3, 3, 1}},
      {"6 into 3, equal parts", {1, 6}, 1, {2, 2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, std::vector<Dim>(c.in.begin(), c.in.end()));
    std::vector<std::string> parts;
    for (std::size_t k = 0; k < c.sizes.size(); ++k) parts.push_back("p" + std::to_string(k));
    b.node("Split", {"x"}, parts,
           {attribute("axis", c.axis), attribute("num_outputs", static_cast<std::int64_t>(c.sizes.size()))});
    for (const auto& p : parts) b.output(p);
    b.model().mutable_opset_import(0)->set_version(18);
    TempDir dir;
    const ConvertedModel converted = convert_each_pass_skipped(write_bytes(dir / "m.onnx", b.finish()));
    ASSERT_TRUE(converted.converted) << converted.error;
    // The reference: the slices of x along the axis.
    const NdArray x = SeededValues(5).array(Shape(c.in.begin(), c.in.end()), -2.0f, 2.0f);
    const auto axis = static_cast<std::size_t>(c.axis < 0 ? c.axis + static_cast<std::int64_t>(c.in.size()) : c.axis);
    std::vector<NamedArray> want;
    std::int64_t start = 0;
    for (std::size_t k = 0; k < c.sizes.size(); ++k) {
      std::vector<SliceSpec> cut;
      for (const std::int64_t e : c.in) cut.push_back(SliceSpec{0, e, 1});
      cut[axis] = SliceSpec{start, start + c.sizes[k], 1};
      start += c.sizes[k];
      want.push_back({parts[k], slice(x, cut).copy()});
    }
    EXPECT_EQ(compare_with_reference(converted, {{{"x", x}}, want}, {.exact_shape = true}), "");
  }
}

}  // namespace
}  // namespace kestrova_qnf
