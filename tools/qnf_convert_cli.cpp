#include "qnf_convert_cli.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <new>
#include <optional>
#include <sstream>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/float32_range.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/core/rt.hpp"
#include "kestrova_qnf/passes/required_passes.hpp"
#include "output_destination.hpp"
#include "qnf_generated.h"

namespace kestrova_qnf::cli {

namespace fs = std::filesystem;

namespace {

TextList split_list(const std::string& text) {
  TextList out;
  if (text.empty()) return out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, ',')) out.push_back(item);
  if (text.back() == ',') out.emplace_back();
  return out;
}

IntList parse_int_list(const std::string& text, const std::string& option) {
  IntList out;
  for (const auto& item : split_list(text)) {
    std::size_t used = 0;
    long long v = 0;
    try {
      v = std::stoll(item, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != item.size()) {
      throw CLI::ValidationError(option, "'" + item + "' is not an integer");
    }
    out.push_back(v);
  }
  return out;
}

TextList read_labels(const std::string& path) {
  // A directory opens as a stream that reads nothing: it would pass as an empty list.
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    throw CLI::ValidationError("--labels", path + " is a directory, not a text file");
  }
  std::ifstream in(path);
  if (!in) throw CLI::ValidationError("--labels", "cannot read " + path);
  TextList labels;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    labels.push_back(line);
  }
  if (in.bad()) throw CLI::ValidationError("--labels", "cannot read " + path);
  return labels;
}

// NAME=v1,v2,... as the file stores it: float32 values, each number rounded to the nearest
// float32 (one too small for float32 becomes a subnormal or 0, as float32 holds it). A finite
// number beyond float32's range (lies_beyond_float32, or beyond float64 even) would be stored
// as infinity: refused naming the constant and the value.
std::pair<std::string, NdArray> parse_ext_constant(const std::string& text) {
  const auto eq = text.find('=');
  if (eq == std::string::npos || eq == 0) {
    throw CLI::ValidationError("--ext-constant", "expected NAME=v1,v2,... got '" + text + "'");
  }
  if (eq + 1 == text.size()) {
    throw CLI::ValidationError("--ext-constant", "'" + text + "' gives the constant no values");
  }
  const std::string name = text.substr(0, eq);
  std::vector<double> values;
  for (const auto& item : split_list(text.substr(eq + 1))) {
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(item.c_str(), &end);
    const bool out_of_range = errno == ERANGE;
    if (end == item.c_str() || static_cast<std::size_t>(end - item.c_str()) != item.size()) {
      throw CLI::ValidationError("--ext-constant", "'" + item + "' is not a number");
    }
    // strtod gives an infinity for a number beyond float64 (and 0 or a subnormal, also with
    // ERANGE, for one too small, which stands); the texts "inf" and "nan" are no such number.
    if ((out_of_range && std::isinf(v)) || lies_beyond_float32(v)) {
      throw CLI::ValidationError(
          "--ext-constant", fmt::format("the constant {} takes the value {}, which lies beyond float32, the widest "
                                        "float type a QNF file stores data in (a float32 is at most {} in magnitude)",
                                        name, item, std::numeric_limits<float>::max()));
    }
    values.push_back(v);
  }
  return {name, NdArray::from_doubles(dtypes::float32, values)};
}

std::string default_output(const std::string& model) {
  fs::path p(model);
  if (p.has_filename() && p.filename() != "." && p.filename() != "..") {
    return p.replace_extension(".qnf").filename().string();
  }
  return "model.qnf";
}

std::string default_name(const std::string& model) {
  fs::path p(model);
  while (!p.empty() && !p.has_filename()) p = p.parent_path();
  const std::string stem = p.stem().string();
  return stem.empty() ? "model" : stem;
}

}  // namespace

namespace {

// The option texts that are read into the driver's and the writer's options after parsing.
struct OptionTexts {
  std::string output, name, skip, default_shape, panel, samples, subgraph_inputs, subgraph_outputs;
  std::string model_input_type = "float32", save_layers, labels_path, input_names, output_names;
  std::string save_map, svm;
  std::vector<std::string> copy_layers, ext_constants;
  bool no_mem_map = false, no_opt_map = false;
};

constexpr const char* kDriverGroup = "Conversion driver options";
constexpr const char* kWriterGroup = "Writer options";

// The values of the options with a closed set, as the code that reads each option takes
// them: the boundary types of adjust_input_type/adjust_output_type, the ONNX reader's input
// layouts, the one activation and transpose_conv filter type the passes carry out, the
// panel targets of panel_shuffle_optimization, the element types the ONNX reader and the
// quantising routes give a model input, and the normalisations of their calibration data.
const std::vector<std::string> kBoundaryTypes = {"none", "float32", "int8", "uint8"};
const std::vector<std::string> kOnnxInputFormats = {"none", "nchw", "nhwc"};
const std::vector<std::string> kActivationTypes = {"none", "uint8"};
const std::vector<std::string> kTransposeConvFilterTypes = {"none", "uint8"};
const std::vector<std::string> kPanelTargets = {"armv7", "armv8", "avx2"};
const std::vector<std::string> kModelInputTypes = {"float32", "int8", "uint8"};
const std::vector<std::string> kQuantNorms = {"unsigned", "signed"};

// The skip keys of the pass pipeline, in its order, each once.
std::vector<std::string> pass_skip_keys() {
  std::vector<std::string> keys;
  for (const auto& step : GraphPasses::pipeline()) {
    if (step.skip_key && std::find(keys.begin(), keys.end(), step.skip_key) == keys.end()) {
      keys.emplace_back(step.skip_key);
    }
  }
  return keys;
}

// Every comma-separated item of --skip-optimizations is a pass key ("" skips none) that may
// be skipped: a pass the file needs is refused with the reason.
CLI::Validator pass_keys_check(const std::vector<std::string>& keys) {
  return CLI::Validator(
      [keys](std::string& text) -> std::string {
        if (text.empty()) return {};
        for (const auto& item : split_list(text)) {
          if (std::find(keys.begin(), keys.end(), item) == keys.end()) {
            return fmt::format("'{}' is not a pass key; the keys are {}", item, fmt::join(keys, ","));
          }
          for (const auto& required : required_passes()) {
            if (item == required.skip_key) return fmt::format("{} cannot be skipped: {}", item, required.why);
          }
        }
        return {};
      },
      "");
}

// The keys of the passes the file needs, for --help.
std::string required_pass_keys() {
  std::vector<std::string> keys;
  for (const auto& required : required_passes()) keys.emplace_back(required.skip_key);
  return fmt::format("{}", fmt::join(keys, ", "));
}

// A driver option whose value is one of `values` (listed in --help); the value the field
// holds beforehand is shown as the default.
void add_choice(CLI::App& app, const std::string& name, std::string& value, const std::string& help,
                const std::vector<std::string>& values) {
  CLI::Option* option = app.add_option(name, value, help)->group(kDriverGroup)->check(CLI::IsMember(values));
  if (!value.empty()) option->default_str(value);
}

void add_driver_options(CLI::App& app, OptimizerOptions& d, OptionTexts& t) {
  add_choice(app, "--nnef-format", d.nnef_format, "layout of an NNEF model", {"nchw", "nhwc"});
  const std::vector<std::string> keys = pass_skip_keys();
  app.add_option("--skip-optimizations", t.skip,
                 fmt::format("comma-separated pass keys to skip (default: conv_mul4; \"\" skips none): {}; "
                             "the file needs {}, which cannot be skipped",
                             fmt::join(keys, ", "), required_pass_keys()))
      ->group(kDriverGroup)
      ->check(pass_keys_check(keys));
  add_choice(app, "--panel-shuffle", t.panel, "panel-layout target of the conv filters", kPanelTargets);
  app.add_option("--default-shape", t.default_shape,
                 "model input shape N,H,W,C, four sizes of at least 1 (default: 1,224,224,3)")
      ->group(kDriverGroup);
  app.add_flag("--quantize", d.quantize, "quantise on the TensorFlow routes")->group(kDriverGroup);
  add_choice(app, "--input-type", d.input_type, "element type of the model inputs", kBoundaryTypes);
  add_choice(app, "--output-type", d.output_type, "element type of the model outputs", kBoundaryTypes);
  app.add_option("--samples", t.samples, "calibration samples for the quantising routes")->group(kDriverGroup);
  app.add_option("--num-samples", d.num_samples, "number of calibration samples, at least 1")->group(kDriverGroup)->default_str("10");
  add_choice(app, "--model-input-type", t.model_input_type, "element type of the model input", kModelInputTypes);
  app.add_option("--subgraph-inputs", t.subgraph_inputs, "comma-separated input tensor names to trim to")->group(kDriverGroup);
  app.add_option("--subgraph-outputs", t.subgraph_outputs, "comma-separated output tensor names to trim to")->group(kDriverGroup);
  app.add_flag("--quant-tensor", d.quant_tensor, "make int8 conv filter parameters per-tensor")->group(kDriverGroup);
  app.add_flag("--quant-channel", d.quant_channel, "make int8 conv filter parameters per-channel")->group(kDriverGroup);
  app.add_flag("--force-quant-tensor", d.force_quant_tensor, "option of the per-tensor filter pass")->group(kDriverGroup);
  add_choice(app, "--quant-norm", d.quant_norm, "input normalisation of the calibration data", kQuantNorms);
  add_choice(app, "--activation-datatype", d.activation_datatype, "activation element type", kActivationTypes);
  add_choice(app, "--transpose-conv-filter-datatype", d.transpose_conv_filter_datatype,
             "element type of transpose_conv filters", kTransposeConvFilterTypes);
  add_choice(app, "--onnx-input-format", d.onnx_input_format, "layout of an ONNX model's inputs", kOnnxInputFormats);
}

void add_writer_options(CLI::App& app, ExporterOptions& w, OptionTexts& t) {
  app.add_option("--name", t.name, "model name stored in the file (default: MODEL's stem)")->group(kWriterGroup);
  app.add_flag("--no-mem-map", t.no_mem_map, "do not plan activation memory")->group(kWriterGroup);
  app.add_flag("--no-opt-map", t.no_opt_map, "plan memory without the optimised placement")->group(kWriterGroup);
  app.add_option("--save-map", t.save_map, "write the memory-map picture (PNG) there")->group(kWriterGroup);
  app.add_option("--save-layers", t.save_layers, "comma-separated nodes kept in memory at every step")->group(kWriterGroup);
  app.add_option("--copy-layers", t.copy_layers, "copy SRC's output into TGT's buffer (SRC:TGT, repeatable)")->group(kWriterGroup);
  app.add_option("--svm", t.svm, "directory of an SVM classifier head")->group(kWriterGroup);
  app.add_option("--ext-constant", t.ext_constants, "extra constant NAME=v1,v2,... (float32, repeatable)")->group(kWriterGroup);
  app.add_option("--labels", t.labels_path, "text file with one label per line")->group(kWriterGroup);
  app.add_option("--input-names", t.input_names, "comma-separated alternative input names")->group(kWriterGroup);
  app.add_option("--output-names", t.output_names, "comma-separated alternative output names")->group(kWriterGroup);
  app.add_option("--normalization", w.normalization, "image normalisation stored in the file")->group(kWriterGroup)->default_str("none");
}

// --version is answered before the positional MODEL is required.
bool answer_version(int argc, const char* const* argv, std::ostream& out) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--version") {
      out << "qnf-convert " << KQ_CONVERTER_VERSION << " (runtime " << rt::version() << ")\n";
      return true;
    }
  }
  return false;
}

void apply_driver_options(const CLI::App& app, const OptionTexts& t, OptimizerOptions& d) {
  if (app.count("--skip-optimizations")) d.skip_optimizations = split_list(t.skip);
  if (!t.panel.empty()) d.panel_shuffle = Value(t.panel);
  if (!t.default_shape.empty()) d.default_shape = parse_int_list(t.default_shape, "--default-shape");
  if (!t.samples.empty()) d.samples = Value(t.samples);
  if (!DType::try_from_name(t.model_input_type, d.model_input_type)) {
    throw CLI::ValidationError("--model-input-type", "unknown element type '" + t.model_input_type + "'");
  }
  d.subgraph_names = {split_list(t.subgraph_inputs), split_list(t.subgraph_outputs)};
}

// --copy-layers SRC:TGT pairs.
std::vector<TextList> parse_copy_layers(const std::vector<std::string>& copy_layers) {
  std::vector<TextList> pairs;
  for (const auto& c : copy_layers) {
    const auto colon = c.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == c.size()) {
      throw CLI::ValidationError("--copy-layers", "expected SRC:TGT, got '" + c + "'");
    }
    pairs.push_back({c.substr(0, colon), c.substr(colon + 1)});
  }
  return pairs;
}

// The first name that `names` holds twice.
std::optional<std::string> repeated_name(const TextList& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (std::find(names.begin() + static_cast<std::ptrdiff_t>(i) + 1, names.end(), names[i]) != names.end()) {
      return names[i];
    }
  }
  return std::nullopt;
}

// A list of names: no empty entry ("a,", ",a", "a,,b") and, where `distinct`, no name twice.
void check_name_list(const std::string& option, const std::string& text, bool distinct) {
  const TextList names = split_list(text);
  if (std::find(names.begin(), names.end(), std::string()) != names.end()) {
    throw CLI::ValidationError(option, "'" + text + "' holds an empty name");
  }
  if (const auto name = distinct ? repeated_name(names) : std::nullopt) {
    throw CLI::ValidationError(option, "'" + text + "' names " + *name + " twice");
  }
}

// What the values alone show the converter cannot honour, refused while the command line is
// read (exit 2): an option given an empty value (which would be taken as not given), the
// standard output as the destination, lists with an empty or repeated name, a default shape
// no input can take, a sample count below one, one extra constant given twice, and a
// memory-map picture without the memory plan it draws.
void check_option_values(const CLI::App& app, const OptionTexts& t, const OptimizerOptions& d) {
  // Every option with a value that names something; --skip-optimizations "" skips no pass
  // and --normalization "" stores an empty normalisation, both as documented.
  const std::vector<std::pair<const char*, const std::string*>> texts = {
      {"--output", &t.output},           {"--name", &t.name},
      {"--default-shape", &t.default_shape}, {"--samples", &t.samples},
      {"--subgraph-inputs", &t.subgraph_inputs}, {"--subgraph-outputs", &t.subgraph_outputs},
      {"--save-map", &t.save_map},       {"--save-layers", &t.save_layers},
      {"--svm", &t.svm},                 {"--labels", &t.labels_path},
      {"--input-names", &t.input_names}, {"--output-names", &t.output_names}};
  for (const auto& [option, text] : texts) {
    if (app.count(option) && text->empty()) {
      throw CLI::ValidationError(option, "the value is empty; give one, or leave the option out");
    }
  }
  if (t.output == "-") {
    throw CLI::ValidationError("--output", "'-' is not a destination: the converter writes a file, not "
                                           "the standard output; name the file");
  }
  check_name_list("--subgraph-inputs", t.subgraph_inputs, true);
  check_name_list("--subgraph-outputs", t.subgraph_outputs, true);
  check_name_list("--input-names", t.input_names, true);
  check_name_list("--output-names", t.output_names, true);
  check_name_list("--save-layers", t.save_layers, false);
  if (!t.default_shape.empty()) {
    const IntList shape = parse_int_list(t.default_shape, "--default-shape");
    if (shape.size() != 4) {
      throw CLI::ValidationError("--default-shape", fmt::format("'{}' has {} entries; an input shape is given "
                                                                "as N,H,W,C (4 entries)",
                                                                t.default_shape, shape.size()));
    }
    for (const auto d : shape) {
      if (d < 1) {
        throw CLI::ValidationError("--default-shape", fmt::format("'{}' holds {}; every entry is a size of at "
                                                                  "least 1",
                                                                  t.default_shape, d));
      }
    }
  }
  if (d.num_samples < 1) {
    throw CLI::ValidationError("--num-samples", fmt::format("'{}' is no count of samples; give 1 or more",
                                                            d.num_samples));
  }
  TextList constant_names;
  for (const auto& e : t.ext_constants) constant_names.push_back(e.substr(0, e.find('=')));
  if (const auto name = repeated_name(constant_names)) {
    throw CLI::ValidationError("--ext-constant", "the constant " + *name + " is given twice");
  }
  if (!t.save_map.empty() && t.no_mem_map) {
    throw CLI::ValidationError("--save-map", "the picture draws the memory plan, which --no-mem-map leaves "
                                             "out; leave out one of the two");
  }
}

// Options whose value leaves the written file as it would be without them: said on
// standard error, the conversion goes on.
void note_options_without_effect(const CLI::App& app, const OptionTexts& t, const OptimizerOptions& d,
                                 std::ostream& err) {
  const auto say = [&err](const std::string& text) { err << "WARNING: " << text << "\n"; };
  const OptimizerOptions defaults;
  const OptionTexts default_texts;
  // The options of a fixed set of values given their default.
  const struct {
    const char* option;
    const std::string& value;
    const std::string& default_value;
    const char* what;
  } choices[] = {
      {"--nnef-format", d.nnef_format, defaults.nnef_format, "layout"},
      {"--input-type", d.input_type, defaults.input_type, "input type"},
      {"--output-type", d.output_type, defaults.output_type, "output type"},
      {"--model-input-type", t.model_input_type, default_texts.model_input_type, "element type"},
      {"--quant-norm", d.quant_norm, defaults.quant_norm, "normalisation"},
      {"--activation-datatype", d.activation_datatype, defaults.activation_datatype, "activation type"},
      {"--transpose-conv-filter-datatype", d.transpose_conv_filter_datatype, defaults.transpose_conv_filter_datatype,
       "filter type"},
      {"--onnx-input-format", d.onnx_input_format, defaults.onnx_input_format, "input layout"},
  };
  for (const auto& choice : choices) {
    if (app.count(choice.option) && choice.value == choice.default_value) {
      say(fmt::format("{} {} is the default {}: the option changes nothing", choice.option, choice.value,
                      choice.what));
    }
  }
  if (app.count("--num-samples") && d.num_samples == defaults.num_samples) {
    say(fmt::format("--num-samples {} is the default count: the option changes nothing", d.num_samples));
  }
  if (d.force_quant_tensor && !d.quant_tensor) {
    say("--force-quant-tensor changes nothing without --quant-tensor, whose pass it steers");
  }
  if (!t.save_layers.empty() && t.no_mem_map) {
    say("--save-layers changes nothing with --no-mem-map: the layers it keeps are kept in the memory plan");
  }
}

void apply_writer_options(const OptionTexts& t, ExporterOptions& w) {
  w.mem_map = !t.no_mem_map;
  w.opt_map = !t.no_opt_map;
  if (!t.save_map.empty()) w.save_map = t.save_map;
  if (!t.save_layers.empty()) w.save_layers = split_list(t.save_layers);
  if (!t.copy_layers.empty()) w.copy_layers = parse_copy_layers(t.copy_layers);
  if (!t.svm.empty()) w.svm = t.svm;
  if (!t.ext_constants.empty()) {
    std::vector<std::pair<std::string, NdArray>> constants;
    for (const auto& e : t.ext_constants) constants.push_back(parse_ext_constant(e));
    w.ext_constants = constants;
  }
  if (!t.labels_path.empty()) w.labels = read_labels(t.labels_path);
  if (!t.input_names.empty()) w.input_names = split_list(t.input_names);
  if (!t.output_names.empty()) w.output_names = split_list(t.output_names);
}

}  // namespace

ParseOutcome parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                std::ostream& err) {
  CLI::App app{"Converts a trained model into a QNF runtime model file.", "qnf-convert"};
  app.get_formatter()->column_width(44);
  ConvertRequest req;
  OptionTexts texts;
  bool version = false;

  app.add_option("MODEL", req.model, "model file or directory to convert")->required();
  app.add_option("-o,--output", texts.output, "QNF file to write (default: MODEL's name with .qnf)");
  app.add_flag("--version", version, "print the converter and runtime versions");
  add_driver_options(app, req.driver, texts);
  add_writer_options(app, req.writer, texts);

  if (answer_version(argc, argv, out)) return {std::nullopt, kExitOk};
  try {
    app.parse(argc, argv);
    check_option_values(app, texts, req.driver);
    apply_driver_options(app, texts, req.driver);
    apply_writer_options(texts, req.writer);
    // The reader keeps the layers the writer is to copy into and from and to save, by the
    // model's names: they are known before the model is read.
    if (req.writer.copy_layers) req.driver.layers_asked.copy_layers = *req.writer.copy_layers;
    if (req.writer.save_layers) req.driver.layers_asked.save_layers = *req.writer.save_layers;
    note_options_without_effect(app, texts, req.driver, err);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return {std::nullopt, kExitOk};
  } catch (const CLI::ParseError& e) {
    err << "qnf-convert: " << e.what() << "\n" << "Run with --help for the options.\n";
    return {std::nullopt, kExitUsage};
  }
  req.output = texts.output.empty() ? default_output(req.model) : texts.output;
  req.name = texts.name.empty() ? default_name(req.model) : texts.name;
  return {std::move(req), kExitOk};
}

bool destination_is_usable(const ConvertRequest& request, std::ostream& err) {
  const auto refusal = refuse_destinations(request.model, request.output, request.writer.save_map);
  if (!refusal) return true;
  err << "qnf-convert: " << refusal->problem << "; " << refusal->remedy << "\n"
      << "Run with --help for the options.\n";
  return false;
}

namespace {

const char* datatype_name(const std::optional<kestrova::qnfx::Datatype>& datatype) {
  using kestrova::qnfx::Datatype;
  // A layer without Datatype holds float32 values.
  switch (datatype.value_or(Datatype::F32)) {
    case Datatype::I8: return "int8";
    case Datatype::U8: return "uint8";
    case Datatype::I16: return "int16";
    case Datatype::U16: return "uint16";
    case Datatype::I32: return "int32";
    case Datatype::U32: return "uint32";
    case Datatype::I64: return "int64";
    case Datatype::U64: return "uint64";
    case Datatype::F32: return "float32";
    case Datatype::F64: return "float64";
  }
  return "of an unknown type";
}

// The grid of a quantised input or output, which a user feeds or reads values on: its scale
// and zero point, or, for one of several scales, the scales and zero points along its axis
// (the first few of a long list). Empty for a layer without a grid.
std::string grid_text(const kestrova::qnfx::Layer& layer) {
  const auto* scales = layer.Scale();
  const auto* zeros = layer.Zero();
  if (scales == nullptr || scales->size() == 0) return "";
  // A float layer holds real values: a dequantisation's own parameters are no grid of its result.
  using kestrova::qnfx::Datatype;
  const Datatype type = layer.Datatype().value_or(Datatype::F32);
  if (type == Datatype::F32 || type == Datatype::F64) return "";
  const auto listed = [](const auto& values) {
    constexpr flatbuffers::uoffset_t kShown = 8;
    std::vector<std::string> items;
    for (flatbuffers::uoffset_t i = 0; i < values.size() && i < kShown; ++i) {
      items.push_back(fmt::format("{}", values.Get(i)));
    }
    if (values.size() > kShown) items.push_back(fmt::format("… ({} in all)", values.size()));
    return fmt::format("[{}]", fmt::join(items, ", "));
  };
  if (scales->size() == 1 && (zeros == nullptr || zeros->size() <= 1)) {
    return fmt::format(", scale {}, zero point {}", scales->Get(0),
                       zeros != nullptr && zeros->size() == 1 ? zeros->Get(0) : 0);
  }
  std::string text = fmt::format(", scales {}", listed(*scales));
  if (layer.Axis().has_value()) text += fmt::format(" along axis {}", *layer.Axis());
  if (zeros != nullptr && zeros->size() > 0) text += fmt::format(", zero points {}", listed(*zeros));
  return text;
}

// One line per model input and output of the written file: its name, shape and element
// type, the grid of a quantised one, and its layout where the reader laid the source's NCHW
// tensor out as NHWC.
std::string model_boundary_lines(const kestrova::qnfx::Model& model, const DriverInterface& driver) {
  std::string lines;
  const auto add = [&](const char* role, const flatbuffers::Vector<std::uint32_t>* indices,
                       const std::vector<std::string>& layouts) {
    if (indices == nullptr || model.Layers() == nullptr) return;
    for (flatbuffers::uoffset_t i = 0; i < indices->size(); ++i) {
      if (indices->Get(i) >= model.Layers()->size()) continue;
      const auto* layer = model.Layers()->Get(indices->Get(i));
      std::vector<int> shape;
      if (layer->Shape() != nullptr) shape.assign(layer->Shape()->begin(), layer->Shape()->end());
      const bool relaid = i < layouts.size() && layouts[i] == kNhwcOfNchw;
      lines += fmt::format("  {} {}: [{}] {}{}{}\n", role,
                           escape_log_text(layer->Name() ? layer->Name()->string_view() : ""),
                           fmt::join(shape, ", "), datatype_name(layer->Datatype()), grid_text(*layer),
                           relaid ? ", NHWC (source NCHW)" : "");
    }
  };
  add("input", model.Inputs(), driver.orig_input_layouts);
  add("output", model.Outputs(), driver.orig_output_layouts);
  return lines;
}

// The labels name the classes of a classifier's output, one per entry of its last axis:
// when no model output has as many, standard error says both counts (the file holds the
// labels as given).
void note_label_count(const kestrova::qnfx::Model& model, const TextList& labels, std::ostream& err) {
  if (model.Outputs() == nullptr || model.Layers() == nullptr) return;
  std::vector<std::string> outputs;
  for (const auto index : *model.Outputs()) {
    if (index >= model.Layers()->size()) continue;
    const auto* layer = model.Layers()->Get(index);
    const std::int64_t classes = layer->Shape() && layer->Shape()->size() > 0
                                     ? layer->Shape()->Get(layer->Shape()->size() - 1)
                                     : 1;
    if (classes == static_cast<std::int64_t>(labels.size())) return;
    outputs.push_back(fmt::format("{} has {}", escape_log_text(layer->Name() ? layer->Name()->str() : ""),
                                  classes));
  }
  if (outputs.empty()) return;
  err << fmt::format("WARNING: --labels gives {} labels, but the output {} classes (entries of its last "
                     "axis); the file holds the {} labels as given\n",
                     labels.size(), fmt::join(outputs, ", the output "), labels.size());
}

}  // namespace

namespace {

// The causes an error carries (std::nested_exception), one line each, outermost first.
void print_causes(const std::exception& error, std::ostream& err) {
  try {
    std::rethrow_if_nested(error);
  } catch (const Error& cause) {
    err << "  caused by " << cause.kind() << ": " << cause.what() << "\n";
    print_causes(cause, err);
  } catch (const std::exception& cause) {
    err << "  caused by: " << cause.what() << "\n";
    print_causes(cause, err);
  } catch (...) {
    err << "  caused by an error of unknown kind\n";
  }
}

}  // namespace

OptimizerOptions driver_options(const ConvertRequest& request) {
  // The names asked for the file's inputs and outputs and for its extra constants are known
  // before the model is read.
  OptimizerOptions options = request.driver;
  for (const auto* names : {&request.writer.input_names, &request.writer.output_names}) {
    if (*names) options.names_asked.insert((*names)->begin(), (*names)->end());
  }
  if (request.writer.ext_constants) {
    for (const auto& constant : *request.writer.ext_constants) options.names_asked.insert(constant.first);
  }
  return options;
}

int convert(const ConvertRequest& request, std::ostream& out, std::ostream& err) {
  try {
    const ResolvedOutput resolved = resolve_output(request.output);
    if (!resolved.destination) throw ValueError("cannot write the output: " + resolved.problem);
    std::optional<PendingPicture> picture;
    ExporterOptions writer_options = request.writer;
    if (request.writer.save_map) {
      picture.emplace(*request.writer.save_map);
      writer_options.save_map = picture->writer_path();
    }
    auto driver = std::make_unique<KestrovaOptimizer>(ModelArgument(request.model), driver_options(request));
    auto writer = std::make_unique<KestrovaExporter>(*driver, request.name, std::move(writer_options));
    std::unique_ptr<const FileBytes> written;
    try {
      written = std::make_unique<const FileBytes>(writer->run());
    } catch (const ValueError& e) {
      // The picture is drawn in a scratch folder: a failure names the user's path.
      if (picture && picture->in_user_terms(e.what()) != e.what()) throw ValueError(picture->in_user_terms(e.what()));
      throw;
    }
    const FileBytes& bytes = *written;
    flatbuffers::Verifier verifier(bytes.tables(), bytes.size());
    if (!kestrova::qnfx::VerifyModelBuffer(verifier)) {
      throw AssertionFailure("the written model does not pass the QNF verifier");
    }
    const auto* model = kestrova::qnfx::GetModel(bytes.tables());
    const std::size_t layers = model->Layers() ? model->Layers()->size() : 0;
    write_output(*resolved.destination, bytes);
    if (picture) picture->commit();
    if (request.writer.labels) note_label_count(*model, *request.writer.labels, err);
    out << fmt::format("Wrote {} ({} bytes, {} layers)", request.output, bytes.size(), layers) << "\n"
        << model_boundary_lines(*model, *driver);
    if (request.leave_memory_to_exit) {
      static_cast<void>(written.release());
      static_cast<void>(writer.release());
      static_cast<void>(driver.release());
    }
    return kExitOk;
  } catch (const Error& e) {
    err << e.kind() << ": " << e.what() << "\n";
    print_causes(e, err);
  } catch (const ExitRequest& e) {
    err << "Conversion stopped: " << e.message() << "\n";
  } catch (const std::bad_alloc&) {
    // Reported as an error of the converter's own kinds, not as the library's exception.
    err << "ValueError: the conversion ran out of memory: the model needs more memory than "
           "this machine could give\n";
  } catch (const std::exception& e) {
    err << "Error: " << e.what() << "\n";
  }
  return kExitConversionError;
}

int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
        bool process_ends_after) {
  ParseOutcome parsed = parse_command_line(argc, argv, out, err);
  if (!parsed.request) return parsed.exit_code;
  if (!destination_is_usable(*parsed.request, err)) return kExitUsage;
  parsed.request->leave_memory_to_exit = process_ends_after;
  return convert(*parsed.request, out, err);
}

}  // namespace kestrova_qnf::cli
