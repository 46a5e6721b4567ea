// kestrova_qnf.utils: the file-system probes and getters, and the converters and
// frameworks that this build does not have.

#include <gtest/gtest.h>

#include "kestrova_qnf/driver/driver_test_support.hpp"
#include "kestrova_qnf/driver/utils.hpp"

namespace kestrova_qnf::driver_test {
namespace {

// Each path is put to all five probes, so a case fails when the expected probe says no and also
// when a second probe says yes.
TEST(ModelProbes, LookAtTheFileSystem) {
  TempDir tmp;
  tmp.file("sm/saved_model.pb");
  // A directory takes the name of the file that the SavedModel probe looks for. The case expects
  // no probe to accept it, so existence alone is not enough; dir_named.nnef checks the same for
  // NNEF.
  tmp.dir("sm_file_is_dir/saved_model.pb");
  tmp.file("nnef_dir/graph.nnef");
  tmp.file("graph_only.nnef");
  tmp.dir("dir_named.nnef");
  tmp.file("ir.pb");
  tmp.file("mx-symbol.json");
  tmp.file("mx-0000.params");
  // Half of an MXNet pair: with no half-0000.params beside it, the prefix must be refused.
  tmp.file("half-symbol.json");
  tmp.file("cf.prototxt");
  tmp.file("cf.caffemodel");

  struct Case {
    std::string path;
    std::set<std::string> accepted_by;
  };
  // For ZIdud, MXNet and Caffe the path is a prefix, not a file: "ir" itself does not exist, only
  // ir.pb does.
  const std::vector<Case> cases = {
      {tmp / "sm", {"saved_model"}},
      {tmp / "sm_file_is_dir", {}},
      {tmp / "sm/saved_model.pb", {}},
      {tmp / "nnef_dir", {"nnef"}},
      {tmp / "graph_only.nnef", {"nnef"}},
      {tmp / "dir_named.nnef", {}},
      {tmp / "ir", {"zidud"}},
      {tmp / "mx", {"mxnet"}},
      {tmp / "half", {}},
      {tmp / "cf", {"caffe"}},
      {tmp / "missing", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::set<std::string> accepted_by = [&] {
      std::set<std::string> out;
      if (utils::saved_model_exists(c.path)) out.insert("saved_model");
      if (utils::nnef_model_exists(c.path)) out.insert("nnef");
      if (utils::zidud_model_exists(c.path)) out.insert("zidud");
      if (utils::mxnet_model_exists(c.path)) out.insert("mxnet");
      if (utils::caffe_model_exists(c.path)) out.insert("caffe");
      return out;
    }();
    EXPECT_EQ(accepted_by, c.accepted_by);
  }
}

TEST(ModelProbes, GettersNameTheFilesOfAModel) {
  EXPECT_EQ(utils::get_zidud_model("d/ir"), "d/ir");
  // The order is part of the result: the weights come first for MXNet, the network text first for
  // Caffe. No files are made here, as the getters only build names.
  EXPECT_EQ(utils::get_mxnet_model("d/mx"), (TextList{"d/mx-0000.params", "d/mx-symbol.json"}));
  EXPECT_EQ(utils::get_caffe_model("d/cf"), (TextList{"d/cf.prototxt", "d/cf.caffemodel"}));
}

TEST(ModelProbes, ConvertersNeedFrameworksThisBuildDoesNotHave) {
  const IntList shape{1, 224, 224, 3};
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { utils::graph_def_from_saved_model(shape, "sm", {}); }, "'tensorflow'"},
      {[&] { utils::graph_def_from_tfhub_model(shape, "sm", {}); }, "'tensorflow'"},
      {[&] { utils::convert_to_zidud(shape, "pytorch", "m.pth", ""); }, "'torch'"},
      {[&] { utils::convert_to_zidud(shape, "mxnet", "m.json", "m.params"); }, "'mxnet'"},
      {[&] { utils::convert_to_zidud(shape, "caffe", "m.prototxt", "m.caffemodel"); }, "'caffe'"},
  };
  for (const auto& [call, module] : cases) {
    SCOPED_TRACE(module);
    try {
      call();
      // Records the failure without throwing, so the loop still goes on to the remaining calls.
      ADD_FAILURE() << "no error";
    } catch (const ModuleNotFoundError& e) {
      // Searching from position 0 and expecting 0 makes this a test of the message's opening; the
      // text after the module name is left free.
      EXPECT_EQ(std::string(e.what()).rfind("No module named " + module, 0), 0u) << e.what();
      EXPECT_FALSE(e.install_hint().empty());
    }
  }
  // An unknown framework name is a bad value, not a missing module, so the error type differs.
  EXPECT_THROW(utils::convert_to_zidud(shape, "onnx", "m", ""), ValueError);
}

TEST(Frameworks, NoneIsImportableInThisBuild) {
  const Frameworks& f = installed_frameworks();
  for (Framework fw : {Framework::tensorflow, Framework::tensorflow_hub, Framework::torch,
                       Framework::mxnet, Framework::caffe}) {
    EXPECT_FALSE(f.available(fw));
    EXPECT_THROW(f.require(fw), ModuleNotFoundError);
  }
}

}  // namespace
}  // namespace kestrova_qnf::driver_test
