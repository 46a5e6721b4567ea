/*
 * Checks which quant_scale values the exporter's validation refuses and with which message. Each
 * table case is built into a fresh fake graph, and the error text, or an empty string when nothing
 * is thrown, is compared with the expected one.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"
#include "kestrova_qnf/model_writer/writer_test_support.hpp"

namespace kestrova_qnf {
namespace {

using namespace writer_test;

NdArray f32(std::vector<float> v) { return NdArray::from_vector(v); }

// "" when the graph passes, else the ValueError's text.
std::string validate(const std::vector<Record>& nodes) {
  FakeDriver d;
  // No edges are added, so the case with several failing nodes depends on the order in which
  // validation visits n0, n1 and n2.
  for (std::size_t i = 0; i < nodes.size(); ++i) d.node(fmt::format("n{}", i), nodes[i]);
  KestrovaExporter writer(d, "m");
  // An exception of another type is not caught here and fails the test.
  try {
    writer.validate_model();
    return "";
  } catch (const ValueError& e) {
    return e.what();
  }
}

TEST(ValidateModel, RefusesNonFiniteThenNegativeScales) {
  const float nan = NAN, inf = INFINITY;
  const std::string non_finite = "Model contains NaN/Inf scale values";
  const std::string negative = "Model contains negative scale values";
  struct Case {
    const char* what;
    std::vector<Record> nodes;
    std::string message;
  };
  // Within one node non-finite wins: {-1, NaN} and -inf give the NaN/Inf message. Across nodes the
  // earlier one wins: n1 with -1 is reported although n2 holds NaN.
  const std::vector<Case> cases = {
      {"no scales", {{{"op", "relu"}}, {{"op", "conv"}}}, ""},
      {"zero scale", {{{"quant_scale", f32({0.0f})}}}, ""},
      {"empty scale", {{{"quant_scale", f32({})}}}, ""},
      {"odd zero point", {{{"quant_scale", f32({0.5f})}, {"zero_point", "odd"}}}, ""},
      {"NaN", {{{"quant_scale", f32({0.5f, nan})}}}, non_finite},
      {"negative", {{{"quant_scale", f32({0.5f, -0.25f})}}}, negative},
      {"NaN wins over negative", {{{"quant_scale", f32({-1.0f, nan})}}}, non_finite},
      {"-inf", {{{"quant_scale", f32({-inf})}}}, non_finite},
      {"a plain number", {{{"quant_scale", -0.5}}}, negative},
      {"a list", {{{"quant_scale", DoubleList{1.0, inf}}}}, non_finite},
      {"first failing node decides",
       {{{"quant_scale", f32({1.0f})}}, {{"quant_scale", f32({-1.0f})}}, {{"quant_scale", f32({nan})}}},
       negative},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(validate(c.nodes), c.message);
  }
}

}  // namespace
}  // namespace kestrova_qnf
