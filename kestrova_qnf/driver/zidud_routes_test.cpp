// The routes that end in the ZIdud reader: PyTorch, ZIdud IR, MXNet and Caffe models.

#include <gtest/gtest.h>

#include "kestrova_qnf/driver/driver_test_support.hpp"

namespace kestrova_qnf::driver_test {
namespace {

// Runs the optimizer against a fake world and checks what reaches the converter, the reader and
// the console. A test sets the framework versions and the model kinds that the fake utils accept,
// calls make with a path, and then looks at the recorded conversions, the reader call or the
// exception text. zidud_world is the starting point where the frameworks must be present; tests of
// missing frameworks and of IR models start from a plain FakeWorld instead.
FakeWorld zidud_world() {
  FakeWorld w;
  w.frameworks.torch_version = "0.4.0";
  w.frameworks.mxnet = true;
  w.frameworks.caffe = true;
  return w;
}

TEST(ZIdudRoutes, FrameworkModelsAreConvertedThenRead) {
  struct Case {
    std::string path;
    // The model kinds the fake utils recognise the path as; net.pth reaches its route with none
    // set.
    std::set<std::string> accepting;
    // Reads as shape, framework name, first file, then the second file in brackets; [] is the
    // empty second file of PyTorch.
    std::string conversion;
  };
  const std::vector<Case> cases = {
      {"net.pth", {}, "[1, 8] pytorch net.pth []"},
      // The JSON symbol file goes first, the parameter file second.
      {"mx", {"mxnet"}, "[1, 8] mxnet m-symbol.json [m-0000.params]"},
      {"cf", {"caffe"}, "[1, 8] caffe m.prototxt [m.caffemodel]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FakeWorld w = zidud_world();
    w.utils->accepting = c.accepting;
    auto plugin = std::make_shared<UserOp>();
    OptimizerOptions o;
    o.default_shape = IntList{1, 8};
    o.user_ops = {plugin};
    auto d = w.make(c.path, o);
    EXPECT_EQ(w.utils->zidud_conversions, (TextList{c.conversion}));
    const ReaderCall& r = w.reader();
    EXPECT_EQ(r.reader, "zidud");
    // The reader must get the prefix that the conversion returned, not the path given to make.
    EXPECT_EQ(r.model, "converted/ir");
    EXPECT_EQ(r.args, "[1, 8]");
    // Stops the test here on a wrong count, since front() on an empty list is undefined.
    ASSERT_EQ(r.user_ops.size(), 1u);
    EXPECT_EQ(r.user_ops.front(), plugin);
  }
}

TEST(ZIdudRoutes, PyTorchMustBeExactlyVersion040) {
  // Near misses on both sides: 0.4.0.post2 begins with the wanted text and 0.4 is the beginning of
  // it, so a prefix comparison would let one of them through.
  for (const char* version : {"0.4.1", "0.4.0.post2", "1.13.1", "0.4"}) {
    SCOPED_TRACE(version);
    FakeWorld w = zidud_world();
    w.frameworks.torch_version = version;
    EXPECT_EQ(error_text<AssertionFailure>([&] { w.make("net.pth"); }),
              "ZIdud only supports PyTorch 0.4.0. Please downgrade pytorch to version 0.4.0 and "
              "torchvision to 0.2.1");
    // The refusal must come before any conversion is run or any reader constructed.
    EXPECT_TRUE(w.utils->zidud_conversions.empty());
    EXPECT_TRUE(w.log->constructed.empty());
  }
}

// No framework can be installed into this build: the hint says that the route is missing.
TEST(ZIdudRoutes, MissingFrameworksAreReportedWithTheirHints) {
  struct Case {
    std::string path;
    std::set<std::string> accepting;
    std::vector<std::string> mentions;
  };
  const std::vector<Case> cases = {
      // The model file does not exist: the framework test comes first.
      {"/nowhere/net.pth",
       {},
       {"No module named 'torch'", "torch 0.4.0", "torchvision 0.2.1",
        "the PyTorch route is not available in this build"}},
      {"mx", {"mxnet"}, {"No module named 'mxnet'", "the MXNet route is not available in this build"}},
      {"cf", {"caffe"}, {"No module named 'caffe'", "the Caffe route is not available in this build"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FakeWorld w;  // no framework
    w.utils->accepting = c.accepting;
    const std::string text = error_text<ModuleNotFoundError>([&] { w.make(c.path); });
    for (const auto& m : c.mentions) EXPECT_NE(text.find(m), std::string::npos) << text;
    EXPECT_TRUE(w.log->constructed.empty());
  }
}

TEST(ZIdudRoutes, GettersMustGiveAPair) {
  // One name and three names, the counts on either side of the pair that convert_model unpacks.
  const std::vector<std::pair<TextList, std::string>> cases = {
      {{"only"}, "not enough values to unpack (expected 2, got 1)"},
      {{"a", "b", "c"}, "too many values to unpack (expected 2)"},
  };
  for (const auto& [files, message] : cases) {
    for (const char* kind : {"mxnet", "caffe"}) {
      SCOPED_TRACE(kind);
      FakeWorld w = zidud_world();
      w.utils->accepting = {kind};
      // Both getters are given the same list, so the loop over kinds needs no case of its own.
      w.utils->mxnet_files = files;
      w.utils->caffe_files = files;
      EXPECT_EQ(error_text<ValueError>([&] { w.make("m"); }), message);
    }
  }
}

TEST(ZIdudRoutes, IRModelWithoutWeightsPrintsOneWarning) {
  TempDir tmp;
  tmp.file("with.pb");
  tmp.file("with.npy");
  tmp.file("without.pb");
  tmp.file("dir.pb");
  tmp.dir("dir.npy");  // a directory is no weights file
  // On standard error: the weights are random, the file does not compute the model, and
  // where the weights belong.
  const auto warning = [&](const std::string& name) {
    const std::string prefix = tmp / name;
    return "WARNING: No weights were found: '" + prefix +
           ".npy' is not a file. The weights are made up of random values, and the written file "
           "does not compute the model. To convert with weights, put the weights file beside "
           "the graph as " + prefix + ".npy (the model is its path prefix: " + prefix + ".pb and " +
           prefix + ".npy)\n";
  };
  // An empty text means that no warning is expected; only "with" has a regular .npy file beside
  // its graph.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"with", ""}, {"without", warning("without")}, {"dir", warning("dir")}};
  for (const auto& [name, warned] : cases) {
    SCOPED_TRACE(name);
    // No framework is set up, as reading an IR model requires none.
    FakeWorld w;
    w.utils->accepting = {"zidud"};
    ConsoleCapture console;
    auto d = w.make(tmp / name);
    // The warning must not appear in the ordinary output, only in the warnings.
    EXPECT_EQ(console.text(), "");
    EXPECT_EQ(console.warnings_text(), warned);
    // The import goes on with the same prefix whether or not weights were found.
    EXPECT_EQ(w.reader().model, tmp / name);
    EXPECT_TRUE(w.reader().user_ops.empty());
  }
}

TEST(ZIdudRoutes, TheIRPrefixComesFromTheGetter) {
  FakeWorld w;
  w.utils->accepting = {"zidud"};
  w.utils->zidud_prefix_suffix = "/graph";
  // The test creates no ir_dir/graph.npy, so the route's warning about weights is captured here.
  ConsoleCapture console;
  auto d = w.make("ir_dir");
  // The getter's result is used, suffix included: "ir_dir" with "/graph" appended.
  EXPECT_EQ(w.reader().model, "ir_dir/graph");
}

}  // namespace
}  // namespace kestrova_qnf::driver_test
