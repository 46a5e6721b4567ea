// Every warning goes to standard error and every progress line to standard output, so that
// `qnf-convert m -o x.qnf > log` leaves the warnings on the terminal. Each case makes its
// warning through the part of the converter that prints it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "convert_test_support.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "testsupport/nnef_model_builder.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/zidud_layer_models.hpp"
#include "testsupport/zidud_model_builder.hpp"

namespace kestrova_qnf::convert_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A graph with one variable, whose values are made up when the graph file comes alone.
constexpr const char* kNNEFGraph = R"(version 1.0;
graph net( input ) -> ( output, scaled )
{
  input = external(shape = [1, 3, 8, 8]);
  scale = variable(shape = [1, 3], label = 'layer/scale');
  output = tile(input, repeats = [1, 1, 1, 1]);
  scaled = tile(scale, repeats = [1, 1]);
}
)";

struct Streams {
  std::string progress;  // standard output
  std::string warnings;  // standard error
};

// A driver around a graph read by hand: an input, a relu as the output and, beside it, a
// node of `op` that nothing reads; with a conv whose filter has three axes when asked.
std::unique_ptr<GraphPasses> hand_read(const std::string& op, PipelineOptions options = {}) {
  ReaderResult r;
  r.graph.add_node("in", Record{{"op", "external"}, {"output_shape", IntList{1, 4, 4, 3}}});
  r.graph.add_node("out", Record{{"op", "relu"}, {"x", "in"}, {"output_shape", IntList{1, 4, 4, 3}}});
  r.graph.add_edge("in", "out");
  if (!op.empty()) {
    r.graph.add_node("odd", Record{{"op", op}, {"x", "in"}, {"output_shape", IntList{1, 4, 4, 3}}});
    r.graph.add_edge("in", "odd");
  }
  r.inputs = {"in"};
  r.outputs = {"out"};
  return std::make_unique<GraphPasses>(GraphPasses::FromReaderResult{}, std::move(r),
                                       std::move(options));
}

TEST(WarningStreams, EachWarningReachesStandardErrorOnly) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    std::function<Streams()> run;
    std::string warning;                 // on standard error only
    std::vector<std::string> progress;  // on standard output only
  };
  const auto convert = [&](const std::string& model, const std::string& output) {
    const Conversion r = qnf_convert({model, "-o", dir / output});
    EXPECT_EQ(r.status, 0) << r.err;
    return Streams{r.printed + r.out, r.warnings + r.err};
  };
  const std::vector<Case> cases = {
      {"zidud_prefix_without_weights",
       [&] {
         testsupport::ZIdudModelBuilder b;
         b.data_input("image", {1, 4, 4, 3});
         b.op("out", "Identity", {"image"}, {-1, 4, 4, 3});
         b.write(dir / "ir");
         return convert(dir / "ir", "ir.qnf");
       },
       "WARNING: No weights were found: '" + (dir / "ir.npy") + "' is not a file. The weights are "
       "made up of random values, and the written file does not compute the model.",
       {"Model imported successfully\n", "Wrote "}},
      {"nnef_graph_file_alone",
       [&] {
         testsupport::write_nnef_folder(dir / "net", kNNEFGraph);
         return convert(dir / "net/graph.nnef", "net.qnf");
       },
       "WARNING: Importing without weights: '" + (dir / "net/graph.nnef") + "' is a graph file "
       "alone, so the weights are made up of random values, and the written file does not "
       "compute the model.",
       {"Model imported successfully\n", "Wrote "}},
      {"writer_left_out_op",
       [&] {
         const auto d = hand_read("clip");
         ConsoleCapture console;
         KestrovaExporter writer(*d, "m");
         writer.run();
         return Streams{console.text(), console.warnings_text()};
       },
       "WARNING: unsupported op clip of node 'odd': it gets no layer\n",
       {}},
      {"panel_layout_of_a_filter_without_four_axes",
       [&] {
         PipelineOptions o;
         o.panel_shuffle = Value("avx2");
         const auto d = hand_read("", o);
         d->kx_nx_graph.add_node("w", Record{{"op", "constant"}, {"output_shape", IntList{3, 3, 16}}});
         d->kx_nx_graph.add_node("conv", Record{{"op", "conv"}, {"input", "in"}, {"filter", "w"}});
         d->kx_nx_graph.add_edge("w", "conv");
         ConsoleCapture console;
         d->panel_shuffle_optimization();
         return Streams{console.text(), console.warnings_text()};
       },
       "WARNING: Cannot panel optimize constant w for layer ",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Streams s = c.run();
    EXPECT_THAT(s.warnings, HasSubstr(c.warning));
    const std::string head = c.warning.substr(std::string("WARNING: ").size(), 24);
    EXPECT_THAT(s.progress, Not(HasSubstr(head))) << "a warning on standard output";
    for (const std::string& line : c.progress) {
      EXPECT_THAT(s.progress, HasSubstr(line));
      EXPECT_THAT(s.warnings, Not(HasSubstr(line))) << "a progress line on standard error";
    }
  }
}

// A model read without weights gets random values, the same in every conversion: two runs
// write the same bytes.
TEST(WarningStreams, AModelWithoutWeightsConvertsToTheSameBytesTwice) {
  testsupport::TempDir dir;
  testsupport::write_nnef_folder(dir / "net", kNNEFGraph);
  testsupport::zidud_classifier(false).write(dir / "ir");
  for (const std::string& model : {dir / "net/graph.nnef", dir / "ir"}) {
    SCOPED_TRACE(model);
    const Conversion first = qnf_convert({model, "-o", dir / "first.qnf"});
    const Conversion second = qnf_convert({model, "-o", dir / "second.qnf"});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    ASSERT_FALSE(first.file.empty());
    EXPECT_EQ(first.file, second.file);
    EXPECT_THAT(first.warnings, HasSubstr("random values"));
  }
}

}  // namespace
}  // namespace kestrova_qnf::convert_test
