// NNEF models through qnf-convert: a model folder under both layouts, and its graph file
// alone (random weights), each giving a file that passes the QNF verifier.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "qnf_convert_cli.hpp"
#include "qnf_generated.h"
#include "testsupport/nnef_model_builder.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrova_qnf {
namespace {

namespace qnfx = kestrova::qnfx;
using ::testing::HasSubstr;

// An input, a variable with its weight file, and an operation without importer, which the
// reader passes through.
constexpr const char* kGraph = R"(version 1.0;
graph net( input ) -> ( output )
{
  input = external(shape = [1, 3, 8, 8]);
  scale = variable(shape = [1, 3], label = 'layer/scale');
  output = tile(input, repeats = [1, 1, 1, 1]);
}
)";

struct Conversion {
  int status;
  std::string printed, out, err;
  std::vector<std::uint8_t> file;
};

Conversion qnf_convert(std::vector<std::string> args) {
  args.insert(args.begin(), "qnf-convert");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  ConsoleCapture printed;
  LogCapture quiet_log;
  Conversion r{cli::run(static_cast<int>(argv.size()), argv.data(), out, err), printed.text(), out.str(), err.str(), {}};
  const std::string& output = args[3];
  std::ifstream in(output, std::ios::binary);
  r.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return r;
}

std::map<std::string, int> verified_layer_types(const std::vector<std::uint8_t>& bytes) {
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  EXPECT_TRUE(qnfx::VerifyModelBuffer(verifier));
  std::map<std::string, int> types;
  const qnfx::Model* m = qnfx::GetModel(bytes.data());
  for (const auto* layer : *m->Layers()) ++types[qnfx::EnumNameOp(layer->Type())];
  EXPECT_EQ(m->Outputs()->size(), 1u);
  return types;
}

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
    const auto types = verified_layer_types(r.file);
    EXPECT_EQ(types.at("input"), 1);
    EXPECT_EQ(types.at("reshape"), 1);
  }
}

TEST(NNEFEndToEnd, TheGraphFileAloneConvertsWithMadeUpWeights) {
  testsupport::TempDir dir;
  testsupport::write_nnef_folder(dir / "net", kGraph);  // no weight file needed
  const Conversion r = qnf_convert({dir / "net/graph.nnef", "-o", dir / "alone.qnf"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.printed, HasSubstr("Importing without weights (specify a directory as input-model to "
                                   "import with weights)\n"));
  verified_layer_types(r.file);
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
