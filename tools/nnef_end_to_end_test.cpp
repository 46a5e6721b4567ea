// NNEF models through qnf-convert: a model folder under both layouts (its variable's data
// followed into the file), and its graph file alone (random weights), each giving a file
// that passes the QNF verifier.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "convert_test_support.hpp"
#include "testsupport/nnef_model_builder.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrova_qnf {
namespace {

using ::testing::HasSubstr;

// An input, a variable with its weight file, and operations without importer, which the
// reader passes through: the second output is the variable's data.
constexpr const char* kGraph = R"(version 1.0;
graph net( input ) -> ( output, scaled )
{
  input = external(shape = [1, 3, 8, 8]);
  scale = variable(shape = [1, 3], label = 'layer/scale');
  output = tile(input, repeats = [1, 1, 1, 1]);
  scaled = tile(scale, repeats = [1, 1]);
}
)";

using namespace convert_test;

std::map<std::string, int> verified_layer_types(const std::vector<std::uint8_t>& bytes, std::size_t outputs) {
  const qnfx::Model* m = verified_model(bytes);
  if (m == nullptr) return {};
  EXPECT_EQ(m->Outputs()->size(), outputs);
  return layer_counts(*m);
}

// The variable's values come from its .dat file and reach the file as the data of the
// constant that the second output passes through, in either layout.
TEST(NNEFEndToEnd, AModelFolderConvertsUnderBothLayouts) {
  testsupport::TempDir dir;
  const std::string model = dir / "net";
  testsupport::write_nnef_folder(model, kGraph,
                                 {{"layer/scale", NdArray::from_vector<float>({0.5f, 1.f, 2.f}, Shape{1, 3})}});
  for (const char* format : {"nhwc", "nchw"}) {
    SCOPED_TRACE(format);
    const std::string output = dir / (std::string(format) + ".qnf");
    const Conversion r = qnf_convert({model, "-o", output, "--nnef-format", format});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.printed, HasSubstr("Model imported successfully"));
    EXPECT_THAT(r.printed, ::testing::Not(HasSubstr("without weights")));
    const qnfx::Model* m = verified_model(r.file);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(layer_list(*m), (std::vector<std::string>{"input input", "constant scaled", "reshape output"}));
    std::vector<std::string> outputs;
    for (const auto i : *m->Outputs()) outputs.push_back(m->Layers()->Get(i)->Name()->str());
    EXPECT_EQ(outputs, (std::vector<std::string>{"output", "scaled"}));
    EXPECT_EQ(float_data(*layer_named(*m, "scaled")), (std::vector<float>{0.5f, 1.f, 2.f}));
    // An NCHW model's input becomes an NHWC one.
    const auto* input_shape = layer_named(*m, "input")->Shape();
    ASSERT_NE(input_shape, nullptr);
    EXPECT_EQ(std::vector<int>(input_shape->begin(), input_shape->end()),
              (std::string(format) == "nhwc" ? std::vector<int>{1, 3, 8, 8} : std::vector<int>{1, 8, 8, 3}));
  }
}

TEST(NNEFEndToEnd, TheGraphFileAloneConvertsWithMadeUpWeights) {
  testsupport::TempDir dir;
  testsupport::write_nnef_folder(dir / "net", kGraph);  // no weight file needed
  const Conversion r = qnf_convert({dir / "net/graph.nnef", "-o", dir / "alone.qnf"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.printed, HasSubstr("Importing without weights (specify a directory as input-model to "
                                   "import with weights)\n"));
  EXPECT_EQ(verified_layer_types(r.file, 2).at("constant"), 1);
}

TEST(NNEFEndToEnd, ABadModelEndsWithItsReasonAndNoFile) {
  testsupport::TempDir dir;
  testsupport::write_nnef_folder(dir / "net", kGraph);  // the weight file is missing
  const Conversion r = qnf_convert({dir / "net", "-o", dir / "bad.qnf"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("failed to open " + (dir / "net") + ": No weight file for variable 'layer/scale'"));
  EXPECT_FALSE(std::filesystem::exists(dir / "bad.qnf"));
}

}  // namespace
}  // namespace kestrova_qnf
