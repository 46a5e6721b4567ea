// The pass pipeline: fixed order, skip keys, option conditions and optimize() run-once,
// observed with a spy in place of the passes; and one pass per file, read from the sources.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/required_passes.hpp"

namespace kestrova_qnf {
namespace {

class SpyDriver : public GraphPasses {
 public:
  explicit SpyDriver(PipelineOptions options = {})
      : GraphPasses(FromReaderResult{}, ReaderResult{}, std::move(options)) {}

  std::vector<std::string> ran;
  std::string fail_at;

 protected:
  void run_step(const PipelineStep& step) override {
    ran.push_back(step.name);
    if (step.name == fail_at) throw ValueError("pass failed");
  }
};

// The rows that run with the options at their defaults (every row without a condition;
// conv_padding_slice_optimization only when the skip list is given), minus `left_out`: read
// from the real list, which is held nowhere else.
std::vector<std::string> default_run(const std::vector<std::string>& left_out, bool conv_mul4) {
  std::vector<std::string> out;
  for (const auto& step : GraphPasses::pipeline()) {
    const std::string name = step.name;
    const bool is_off = step.condition != nullptr ||
                        std::count(left_out.begin(), left_out.end(), name) > 0 ||
                        (!conv_mul4 && name == "conv_padding_slice_optimization");
    if (!is_off) out.push_back(name);
  }
  return out;
}

// Each row has a name of its own. (The rows of one skip key need not stand together: the
// run looks the key up again at each group, so matmul_dense's rows around the zero bias,
// which dense and linear layers need whatever is skipped, are decided alike.)
TEST(Pipeline, RowNamesAreUnique) {
  std::vector<std::string> names;
  for (const auto& step : GraphPasses::pipeline()) {
    EXPECT_EQ(std::count(names.begin(), names.end(), step.name), 0) << step.name;
    names.push_back(step.name);
  }
}

// Every row of the list is defined in a file named after it, and no file defines two rows:
// a newcomer finds a pass by its name.
TEST(Pipeline, EachPassIsDefinedInAFileOfItsOwnName) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> sources;  // file stem -> text, every .cpp but the tests
  for (const auto& entry : fs::recursive_directory_iterator(KQ_PASSES_SOURCE_DIR)) {
    const fs::path& path = entry.path();
    if (path.extension() != ".cpp" || path.stem().string().ends_with("_test")) continue;
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::ostringstream text;
    text << in.rdbuf();
    ASSERT_TRUE(sources.emplace(path.stem().string(), text.str()).second)
        << "two pass sources named " << path.stem();
  }
  ASSERT_FALSE(sources.empty()) << KQ_PASSES_SOURCE_DIR;
  for (const auto& step : GraphPasses::pipeline()) {
    const std::string definition = "void GraphPasses::" + std::string(step.name) + "() {";
    for (const auto& [stem, text] : sources) {
      const bool defines = text.find(definition) != std::string::npos;
      if (stem == step.name) {
        EXPECT_TRUE(defines) << stem << ".cpp does not define its pass";
      } else {
        EXPECT_FALSE(defines) << step.name << " is defined in " << stem << ".cpp";
      }
    }
    EXPECT_TRUE(sources.count(step.name)) << "no file " << step.name << ".cpp";
  }
}

// The defaults skip conv_mul4; an empty skip list runs conv_padding_slice_optimization too.
TEST(Pipeline, DefaultsSkipConvPaddingSliceAndAnEmptySkipListRunsIt) {
  SpyDriver defaults;
  defaults.optimize_network();
  EXPECT_EQ(defaults.ran, default_run({}, false));

  SpyDriver empty(PipelineOptions{.skip_optimizations = TextList{}});
  empty.optimize_network();
  EXPECT_EQ(empty.ran, default_run({}, true));
  EXPECT_EQ(empty.ran.size(), defaults.ran.size() + 1);
}

TEST(Pipeline, EachSkipKeyLeavesOutItsSteps) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"const_combine", {"const_unary_binary_optimization"}},
      {"shared_const_split",
       {"shared_filter_split_optimization", "shared_bias_split_optimization"}},
      {"prelu_relu", {"prelu_to_relu_optimization"}},
      {"relu6", {"relu6_optimization"}},
      {"rsqrt_eps", {"rsqrt_eps_optimization"}},
      {"mm_bn", {"matmul_batchnorm_folding_optimization"}},
      {"conv_mul", {"conv_mul_fold_optimization"}},
      {"conv_bias", {"conv_add_bias_optimization"}},
      {"conv_bn", {"conv_batchnorm_folding_optimization"}},
      {"conv_activ", {"conv_activation_folding_optimization"}},
      {"bn_remove", {"batchnorm_removal_optimization"}},
      {"conv_mul4", {"conv_padding_slice_optimization"}},
      // The zero bias stays: the dense and linear layers need one.
      {"matmul_dense", {"matmul_add_optimization", "matmul_activation_folding_optimization"}},
      {"pow_to_mul", {"pow_to_mult_optimization"}},
      {"quant_pool", {"quantize_pool"}},
      {"fold_pad", {"fold_padding_optimization"}},
      {"concatN", {"concat_n_split_optimization"}},
      {"sigmoid_expand", {"sigmoid_expansion_optimization"}},
      {"quantize_dequant_ops", {"quantize_dequant_ops_optimization"}},
      {"conv_mul_4", {}},  // a key that names no step changes nothing
      {"CONV_BIAS", {}},
  };
  for (const auto& [key, left_out] : cases) {
    SCOPED_TRACE(key);
    SpyDriver d(PipelineOptions{.skip_optimizations = TextList{key}});
    d.optimize_network();
    EXPECT_EQ(d.ran, default_run(left_out, true));
  }
}

// A key whose pass the file needs is refused, naming it and why, before any step runs.
TEST(Pipeline, ARequiredPassCannotBeSkipped) {
  ASSERT_EQ(required_passes().size(), 1u);
  EXPECT_STREQ(required_passes()[0].skip_key, "transpose_conv_rotate");
  SpyDriver d(PipelineOptions{.skip_optimizations = TextList{"conv_bn", "transpose_conv_rotate"}});
  try {
    d.optimize_network();
    ADD_FAILURE() << "not refused";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("skip_optimizations (--skip-optimizations) cannot skip "
                                         "transpose_conv_rotate: a transposed-convolution layer stores its kernel"),
              std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(d.ran.empty());
}

TEST(Pipeline, OptionConditions) {
  struct Case {
    const char* name;
    PipelineOptions options;
    std::vector<std::string> extra;  // steps that run beyond the defaults, in order
  };
  const std::vector<Case> cases = {
      {"panel_target", {.panel_shuffle = "avx2"}, {"panel_shuffle_optimization"}},
      {"panel_empty_text", {.panel_shuffle = ""}, {}},
      {"panel_false", {.panel_shuffle = false}, {}},
      {"uint8_activations", {.activation_datatype = "uint8"}, {"force_activations_to_uint8"}},
      {"activation_type_is_case_sensitive", {.activation_datatype = "UINT8"}, {}},
      {"tconv_filter_type",
       {.transpose_conv_filter_datatype = "int8"},
       {"adjust_transpose_conv_filter_datatype"}},
      {"input_type_None_is_not_none", {.input_type = "None"}, {"adjust_input_type"}},
      {"output_type", {.output_type = "float32"}, {"adjust_output_type"}},
      {"both_filter_quantisations",
       {.quant_tensor = true, .quant_channel = true},
       {"to_tensor_quant", "to_channel_quant"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpyDriver d(c.options);
    d.optimize_network();
    std::vector<std::string> extra;
    const auto base = default_run({}, false);
    for (const auto& name : d.ran) {
      if (std::count(base.begin(), base.end(), name) == 0) extra.push_back(name);
    }
    EXPECT_EQ(extra, c.extra);
    EXPECT_EQ(d.ran.size(), base.size() + c.extra.size());
  }
}

TEST(Pipeline, OptimizeRunsOnceAndAgainAfterAFailedRun) {
  SpyDriver d;
  d.fail_at = "relu6_optimization";
  EXPECT_THROW(d.optimize(), ValueError);
  EXPECT_FALSE(d.optimized);
  const auto full = default_run({}, false);
  const auto failed_at = std::find(full.begin(), full.end(), "relu6_optimization");
  ASSERT_NE(failed_at, full.end());
  // The steps up to the failed one ran; later steps did not.
  EXPECT_EQ(d.ran, std::vector<std::string>(full.begin(), failed_at + 1));

  d.fail_at.clear();
  d.ran.clear();
  d.optimize();  // the whole pipeline again, from step 1
  EXPECT_TRUE(d.optimized);
  EXPECT_EQ(d.ran, full);

  d.ran.clear();
  d.optimize();
  EXPECT_TRUE(d.ran.empty());

  d.optimize_network();  // a direct call runs every enabled step again
  EXPECT_EQ(d.ran, full);
}

}  // namespace
}  // namespace kestrova_qnf
