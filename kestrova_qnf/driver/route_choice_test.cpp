// The ordered rules of the route choice, with fake probes, frameworks and readers.

#include <gtest/gtest.h>

#include <functional>

#include "kestrova_qnf/driver/driver_test_support.hpp"

namespace kestrova_qnf::driver_test {
namespace {

// One row of the rule table. It fixes the probes asked as well as the route, so a rule that moves
// ahead of or behind a probe fails its row even if the route stays the same.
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
  // A refused path constructs no reader; this test also guards the front() call below.
  if (w.log->constructed.empty()) return "none";
  const ReaderCall& r = w.log->constructed.front();
  // The TFLite reader serves three routes. Given bytes, the model came out of a conversion, and a
  // recorded SavedModel conversion tells that route from the Keras one. Given a path, it is the
  // plain TFLite route and falls through to the last return.
  if (r.reader == "tflite" && r.model == "<bytes>") {
    return w.utils->conversions.empty() ? "keras" : "saved_model";
  }
  // PyTorch, MXNet and Caffe models are first converted to ZIdud and then read by the same reader,
  // so the recorded conversion has to name the framework. Without one, the model was ZIdud from
  // the start.
  if (r.reader == "zidud" && !w.utils->zidud_conversions.empty()) {
    const std::string& c = w.utils->zidud_conversions.front();
    // The framework is the word after the first "] ". In a text such as "[1, 2] mxnet m" the
    // bracket is at 5, so the word starts at 7, the next blank is at 12, and the 5 characters
    // between give "mxnet".
    const auto at = c.find("] ") + 2;
    return c.substr(at, c.find(' ', at) - at);  // the framework text
  }
  if (r.reader == "tensorflow") return "tf_1_x";
  return r.reader;
}

// Reduces the recorded calls of the fake utils to the probes' bare names, in the order they were
// asked, by cutting each text at its opening parenthesis.
std::vector<std::string> probe_names(const FakeWorld& w) {
  std::vector<std::string> out;
  for (const auto& c : w.utils->calls) {
    // The getters are recorded in the same list but run only after a route is chosen, so they are
    // left out.
    if (c.rfind("get_", 0) != 0) out.push_back(c.substr(0, c.find('(')));
  }
  return out;
}

class RouteChoice : public ::testing::TestWithParam<RouteCase> {};

// Builds the row's files, constructs a driver over the fakes, and compares the route taken and the
// probes asked with the row.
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
  // The fakes offer every framework that a row may need, so a route is not cut short by a missing
  // module and the outcome depends on the rules alone.
  w.with_tensorflow();
  w.frameworks.torch_version = "0.4.0";
  w.frameworks.mxnet = true;
  w.frameworks.caffe = true;
  w.utils->accepting = c.accepting;
  ConsoleCapture console;

  if (c.route == "none") {
    // The text must open with the general message; what follows it is checked by the
    // RouteChoiceMessages test.
    const std::string text = error_text<ValueError>([&] { w.make(path); });
    EXPECT_EQ(text.rfind("Incorrect model format or file not found (If using SavedModel, please "
                         "specify directory): ",
                         0),
              0u)
        << text;
    // A refusal has to come before any reader is constructed or run.
    EXPECT_TRUE(w.log->constructed.empty());
    EXPECT_EQ(w.log->runs, 0);
  } else {
    auto driver = w.make(path);
    EXPECT_EQ(route_of(w), c.route);
    // The run count is already 1 with no further call on the driver: constructing it does the
    // conversion.
    EXPECT_EQ(w.log->runs, 1);
    EXPECT_EQ(w.log->constructed.size(), 1u);
  }
  // Checked for refused paths too, where all five probes must have been asked before giving up.
  EXPECT_EQ(probe_names(w), c.probes);
}

// The three entries that together mark a directory as a Keras SavedModel. The row that lacks
// keras_metadata.pb must fall back to the plain SavedModel route.
const std::vector<std::string> kKerasDir{"k/fingerprint.pb", "k/keras_metadata.pb",
                                         "k/saved_model.pb"};

// The rows pin this order: the .h5 and .hdf5 suffixes, the Keras directory, the SavedModel probe,
// the hub address and the other suffixes, then the NNEF, ZIdud, MXNet and Caffe probes. Several
// rows let more than one probe say yes to show that the earlier one wins: "mxnet" accepts both
// MXNet and Caffe, takes MXNet, and caffe must not appear among the probes asked. Likewise
// h5_by_name_alone would satisfy all five probes, yet its list is empty because the suffix decides
// first.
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

// A path that no route takes: the message names the path, says what was looked for there
// and, where the path tells, what the user likely meant.
TEST(RouteChoiceMessages, EachMistakeIsNamed) {
  // This test runs the real probes and readers instead of the fakes, so each mistake has to exist
  // on disk.
  TempDir tmp;
  tmp.file("tflites/a.tflite");
  tmp.file("tflites/b.tflite");
  tmp.file("nnef/model.nnef");
  tmp.file("nnef/w.dat");
  tmp.dir("empty");
  // A .pb with a .npy of the same stem is what marks a ZIdud model inside a directory; the
  // expected advice is the shared prefix irdir/net.
  tmp.file("irdir/net.pb");
  tmp.file("irdir/net.npy");
  tmp.file("model.npy");
  // The length 8 is given because the literal holds zero bytes, at which a plain C string would
  // end. The identifier sits in bytes 4 to 7, and the zeros after it bring the file to 40 bytes.
  const std::string tflite = std::string("\x1c\0\0\0TFL3", 8) + std::string(32, '\0');
  const std::string qnf = std::string("\x1c\0\0\0QNFx", 8) + std::string(32, '\0');
  tmp.file("model.bin", tflite);
  tmp.file("model.TFLITE", tflite);
  tmp.file("notes.txt", "hello, world");
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> mentions;
  };
  // Each row lists fragments that must all occur in the message, so the wording between them can
  // change without breaking the test.
  const std::vector<Case> cases = {
      {"folder_of_tflite_files", tmp / "tflites",
       {"holds model files ('" + (tmp / "tflites/a.tflite") + "', '" + (tmp / "tflites/b.tflite") +
        "')", "give one of them"}},
      {"nnef_graph_of_another_name", tmp / "nnef",
       {"holds the NNEF graph file '" + (tmp / "nnef/model.nnef") + "' but no graph.nnef: name the model's graph "
        "file graph.nnef and give the directory"}},
      {"empty_folder", tmp / "empty", {"the directory '" + (tmp / "empty") + "' is empty"}},
      {"zidud_folder", tmp / "irdir",
       {"holds a ZIdud IR model: give its path prefix ('" + (tmp / "irdir/net") + "')"}},
      {"missing_prefix", tmp / "nothing",
       {"nothing exists at '" + (tmp / "nothing") + "', nor at '" + (tmp / "nothing") + ".pb'"}},
      {"weights_file", tmp / "model.npy",
       {"is the weights file of a ZIdud IR model: give its path prefix '" + (tmp / "model") + "'"}},
      {"tflite_named_bin", tmp / "model.bin",
       {"'" + (tmp / "model.bin") + "' holds a TFLite model", "suffix '.tflite'"}},
      {"tflite_in_capitals", tmp / "model.TFLITE",
       {"'" + (tmp / "model.TFLITE") + "' holds a TFLite model", "suffix '.tflite'"}},
      {"dash", "-", {"'-' does not stand for standard input here"}},
      {"unknown_file", tmp / "notes.txt",
       {"the file '" + (tmp / "notes.txt") + "' has no suffix of a format", "case-sensitive"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleCapture console;
    const std::string text =
        error_text<ValueError>([&] { KestrovaOptimizer d{ModelArgument(c.path)}; });
    // Whatever the mistake, the general opening stays the same, and the list of what was looked
    // for is expected in every message as well.
    EXPECT_EQ(text.rfind("Incorrect model format or file not found", 0), 0u) << text;
    for (const std::string& m : c.mentions) EXPECT_NE(text.find(m), std::string::npos) << m << "\n" << text;
    EXPECT_NE(text.find("looked for a file named *.tflite, *.onnx, *.qnf"), std::string::npos) << text;
  }

  // A file whose suffix names one format while its bytes hold another is refused by name,
  // before a reader calls it damaged.
  tmp.file("model.tflite", qnf);
  // Together with model.tflite above, each of these files has a known suffix over the bytes of
  // another format.
  tmp.file("model.qnf", tflite);
  tmp.file("model.onnx", tflite);
  // The advice follows the bytes, not the name: model.onnx with TFLite bytes is to be renamed to
  // .tflite.
  const std::vector<std::pair<std::string, std::string>> misnamed = {
      {tmp / "model.tflite", "holds a QNF model (its bytes carry the QNF identifier), not a TFLite "
                             "model: name the file with the suffix '.qnf'"},
      {tmp / "model.qnf", "holds a TFLite model (its bytes carry the TFLite identifier), not a QNF "
                          "model: name the file with the suffix '.tflite'"},
      {tmp / "model.onnx", "holds a TFLite model (its bytes carry the TFLite identifier), not an "
                           "ONNX model: name the file with the suffix '.tflite'"},
  };
  for (const auto& [path, message] : misnamed) {
    SCOPED_TRACE(path);
    // Compared as a whole, so neither the general opening nor the list of what was looked for may
    // be added to this message.
    EXPECT_EQ(error_text<ValueError>([&] { KestrovaOptimizer d{ModelArgument(path)}; }),
              "'" + path + "' " + message);
  }

  // A Keras file needs a route this build does not have: no advice to install anything.
  const std::string keras = error_text<ModuleNotFoundError>([&] { KestrovaOptimizer d{ModelArgument(tmp / "m.h5")}; });
  // No m.h5 was created, yet the error is about the missing route: the name alone chooses it,
  // before the file is looked for.
  EXPECT_NE(keras.find("not available in this build"), std::string::npos) << keras;
  EXPECT_EQ(keras.find("pip install"), std::string::npos) << keras;
}

// Options that the chosen route would drop: refused where the file would differ from what
// was asked, said on standard error where it would not.
TEST(RouteOptions, WhatARouteIgnoresIsRefusedOrSaid) {
  // The paths are not created on disk; the fake probes answer from the accepting set and the fake
  // readers take any name.
  struct Case {
    const char* name;
    std::string path;
    std::set<std::string> accepting;
    std::function<void(OptimizerOptions&)> set;
    std::string error;    // empty: the conversion goes on
    std::string warning;  // on standard error
  };
  // The pair is (inputs, outputs). The two lambdas fill one side each, as a single name on either
  // side already counts as a request.
  const auto outputs = [](OptimizerOptions& o) { o.subgraph_names = {{}, {"logits"}}; };
  const auto inputs = [](OptimizerOptions& o) { o.subgraph_names = {{"x"}, {}}; };
  const auto quantize = [](OptimizerOptions& o) { o.quantize = true; };
  // All three values differ from the defaults (no samples, 10, "unsigned"), so one warning is due
  // for each.
  const auto calibration = [](OptimizerOptions& o) {
    o.samples = Value("calib/");
    o.num_samples = 4;
    o.quant_norm = "signed";
  };
  const std::string subgraph_refused =
      "--subgraph-inputs/--subgraph-outputs cannot be applied on the ";
  // Trimming and quantising would change the resulting file, so routes that cannot do them refuse.
  // Calibration settings have no effect without quantising, so they only warn. ONNX accepts the
  // subgraph names, and untouched defaults must cause neither an error nor a warning.
  const std::vector<Case> cases = {
      {"nnef_outputs", "m", {"nnef"}, outputs, subgraph_refused + "NNEF route: its reader converts the whole model; leave them out", ""},
      {"zidud_inputs", "m", {"zidud"}, inputs, subgraph_refused + "ZIdud IR route: its reader converts the whole model; leave them out", ""},
      {"qnf_outputs", "m.qnf", {}, outputs, subgraph_refused + "QNF route: its reader converts the whole model; leave them out", ""},
      {"onnx_outputs_are_taken", "m.onnx", {}, outputs, "", ""},
      {"tflite_quantize", "m.tflite", {}, quantize,
       "quantize (--quantize) cannot be applied on the TFLite route: only the Keras, SavedModel "
       "and frozen-graph routes quantise, and this build has none of them; leave it out (the "
       "model is converted with its own element types)", ""},
      {"nnef_quantize", "m", {"nnef"}, quantize, "quantize (--quantize) cannot be applied on the NNEF route", ""},
      {"onnx_calibration", "m.onnx", {}, calibration, "",
       "WARNING: samples (--samples) is not applied on the ONNX route: it only serves the quantising TensorFlow routes\n"
       "WARNING: num_samples (--num-samples) is not applied on the ONNX route: it only serves the quantising TensorFlow routes\n"
       "WARNING: quant_norm (--quant-norm) is not applied on the ONNX route: it only serves the quantising TensorFlow routes\n"},
      {"defaults_are_not_given", "m.tflite", {}, [](OptimizerOptions&) {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case, so the run count and the list of readers start empty.
    FakeWorld w;
    w.utils->accepting = c.accepting;
    OptimizerOptions o;
    c.set(o);
    ConsoleCapture console;
    if (c.error.empty()) {
      auto d = w.make(c.path, o);
      EXPECT_EQ(w.log->runs, 1);
    } else {
      const std::string text = error_text<ValueError>([&] { w.make(c.path, o); });
      // Only the opening is compared, which lets the nnef_quantize row leave out the explanation
      // that the tflite_quantize row spells out.
      EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
      EXPECT_EQ(text.find("subgraph_names"), std::string::npos) << "names the options, not the internal key";
      // The refusal must come before the reader is constructed.
      EXPECT_TRUE(w.log->constructed.empty());
    }
    // Exact equality, for refused cases too: a row with no warning also proves that nothing was
    // said.
    EXPECT_EQ(console.warnings_text(), c.warning);
  }
}

}  // namespace
}  // namespace kestrova_qnf::driver_test
