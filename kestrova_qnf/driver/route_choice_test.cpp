// The ordered rules of the route choice, with fake probes, frameworks and readers.

#include <gtest/gtest.h>

#include "kestrova_qnf/driver/driver_test_support.hpp"

namespace kestrova_qnf::driver_test {
namespace {

struct RouteCase {
  const char* name;
  std::vector<std::string> files;   // created below the temporary directory; "d/" = directory
  std::string path;                 // below the temporary directory unless it is an address
  std::set<std::string> accepting;  // probes that say yes
  std::string route;                // the route taken, or "none"
  std::vector<std::string> probes;  // probes asked, in order
};

// Which route a construction took, told from what the fakes saw.
std::string route_of(const FakeWorld& w) {
  if (w.log->constructed.empty()) return "none";
  const ReaderCall& r = w.log->constructed.front();
  if (r.reader == "tflite" && r.model == "<bytes>") {
    return w.utils->conversions.empty() ? "keras" : "saved_model";
  }
  if (r.reader == "zidud" && !w.utils->zidud_conversions.empty()) {
    const std::string& c = w.utils->zidud_conversions.front();
    const auto at = c.find("] ") + 2;
    return c.substr(at, c.find(' ', at) - at);  // the framework text
  }
  if (r.reader == "tensorflow") return "tf_1_x";
  return r.reader;
}

std::vector<std::string> probe_names(const FakeWorld& w) {
  std::vector<std::string> out;
  for (const auto& c : w.utils->calls) {
    if (c.rfind("get_", 0) != 0) out.push_back(c.substr(0, c.find('(')));
  }
  return out;
}

class RouteChoice : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteChoice, FirstMatchingRuleDecides) {
  const RouteCase& c = GetParam();
  TempDir tmp;
  for (const auto& f : c.files) {
    if (f.back() == '/') {
      tmp.dir(f);
    } else {
      tmp.file(f);
    }
  }
  const std::string path = c.path.rfind("https://", 0) == 0 ? c.path : tmp / c.path;

  FakeWorld w;
  w.with_tensorflow();
  w.frameworks.torch_version = "0.4.0";
  w.frameworks.mxnet = true;
  w.frameworks.caffe = true;
  w.utils->accepting = c.accepting;
  ConsoleCapture console;

  if (c.route == "none") {
    EXPECT_EQ(error_text<ValueError>([&] { w.make(path); }),
              "Incorrect model format or file not found (If using SavedModel, please specify "
              "directory)");
    EXPECT_TRUE(w.log->constructed.empty());
    EXPECT_EQ(w.log->runs, 0);
  } else {
    auto driver = w.make(path);
    EXPECT_EQ(route_of(w), c.route);
    EXPECT_EQ(w.log->runs, 1);
    EXPECT_EQ(w.log->constructed.size(), 1u);
  }
  EXPECT_EQ(probe_names(w), c.probes);
}

const std::vector<std::string> kKerasDir{"k/fingerprint.pb", "k/keras_metadata.pb",
                                         "k/saved_model.pb"};

INSTANTIATE_TEST_SUITE_P(
    Rules, RouteChoice,
    ::testing::Values(
        RouteCase{"h5_by_name_alone", {}, "m.h5",
                  {"saved_model", "nnef", "zidud", "mxnet", "caffe"}, "keras", {}},
        RouteCase{"hdf5", {}, "m.hdf5", {}, "keras", {}},
        RouteCase{"keras_saved_model_dir", kKerasDir, "k", {"saved_model"}, "keras", {}},
        RouteCase{"saved_model_dir_lacking_keras_metadata",
                  {"k/fingerprint.pb", "k/saved_model.pb"}, "k", {"saved_model"},
                  "saved_model", {"saved_model"}},
        RouteCase{"hub_address", {}, "https://tfhub.dev/google/model/1", {}, "saved_model",
                  {"saved_model"}},
        RouteCase{"hub_address_ending_h5", {}, "https://tfhub.dev/google/m.h5", {}, "keras", {}},
        RouteCase{"hub_prefix_is_case_sensitive", {}, "HTTPS://tfhub.dev/m", {}, "none",
                  {"saved_model", "nnef", "zidud", "mxnet", "caffe"}},
        RouteCase{"qnf", {}, "m.qnf", {}, "qnf", {"saved_model"}},
        RouteCase{"saved_model_probe_before_qnf", {}, "m.qnf", {"saved_model"}, "saved_model",
                  {"saved_model"}},
        RouteCase{"frozen_graph", {"m.pb"}, "m.pb", {}, "tf_1_x", {"saved_model"}},
        RouteCase{"saved_model_dir_named_pb", {"d.pb/"}, "d.pb", {"saved_model"}, "saved_model",
                  {"saved_model"}},
        RouteCase{"tflite_without_file", {}, "m.tflite", {"nnef", "zidud"}, "tflite",
                  {"saved_model"}},
        RouteCase{"onnx", {}, "m.onnx", {}, "onnx", {"saved_model"}},
        RouteCase{"pth", {}, "m.pth", {}, "pytorch", {"saved_model"}},
        RouteCase{"capital_suffix_matches_nothing", {"M.TFLITE"}, "M.TFLITE", {}, "none",
                  {"saved_model", "nnef", "zidud", "mxnet", "caffe"}},
        RouteCase{"nnef_before_the_other_probes", {}, "m",
                  {"nnef", "zidud", "mxnet", "caffe"}, "nnef", {"saved_model", "nnef"}},
        RouteCase{"zidud", {}, "m", {"zidud", "mxnet"}, "zidud",
                  {"saved_model", "nnef", "zidud"}},
        RouteCase{"mxnet", {}, "m", {"mxnet", "caffe"}, "mxnet",
                  {"saved_model", "nnef", "zidud", "mxnet"}},
        RouteCase{"caffe", {}, "m", {"caffe"}, "caffe",
                  {"saved_model", "nnef", "zidud", "mxnet", "caffe"}},
        RouteCase{"existing_file_no_probe_accepts", {"m.bin"}, "m.bin", {}, "none",
                  {"saved_model", "nnef", "zidud", "mxnet", "caffe"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova_qnf::driver_test
