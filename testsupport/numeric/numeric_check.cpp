// Converted models checked on their numbers: conversion in this process, evaluation of the
// written file, comparison with reference outputs.
#include "testsupport/numeric/numeric_check.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"
#include "kestrova_qnf/driver/kestrova_optimizer.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/required_passes.hpp"
#include "qnf_convert_cli.hpp"
#include "testsupport/driver_fingerprint.hpp"
#include "testsupport/qnf_evaluator.hpp"
#include "testsupport/seeded_values.hpp"

namespace kestrova_qnf::testsupport {

namespace fs = std::filesystem;

namespace {

using TP = onnx::TensorProto;

// Any element type outside this list throws with the tensor's name, so a reference file in such a
// type fails loudly instead of being misread.
DType dtype_of_onnx(int type, const std::string& name) {
  switch (type) {
    case TP::FLOAT: return dtypes::float32;
    case TP::DOUBLE: return dtypes::float64;
    case TP::INT8: return dtypes::int8;
    case TP::UINT8: return dtypes::uint8;
    case TP::INT16: return dtypes::int16;
    case TP::UINT16: return dtypes::uint16;
    case TP::INT32: return dtypes::int32;
    case TP::UINT32: return dtypes::uint32;
    case TP::INT64: return dtypes::int64;
    case TP::UINT64: return dtypes::uint64;
    case TP::BOOL: return dtypes::bool_;
    default: break;
  }
  throw std::runtime_error(fmt::format("tensor '{}': element type {} is not read here", name, type));
}

// The inverse of dtype_of_onnx over the same types, so an array written to a tensor and read back
// keeps its element type.
int onnx_type_of(DType t) {
  if (t == dtypes::float32) return TP::FLOAT;
  if (t == dtypes::float64) return TP::DOUBLE;
  if (t == dtypes::int8) return TP::INT8;
  if (t == dtypes::uint8) return TP::UINT8;
  if (t == dtypes::int16) return TP::INT16;
  if (t == dtypes::uint16) return TP::UINT16;
  if (t == dtypes::int32) return TP::INT32;
  if (t == dtypes::uint32) return TP::UINT32;
  if (t == dtypes::int64) return TP::INT64;
  if (t == dtypes::uint64) return TP::UINT64;
  if (t == dtypes::bool_) return TP::BOOL;
  throw std::runtime_error("no ONNX element type for " + t.name());
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string shape_text(const Shape& s) { return fmt::format("[{}]", fmt::join(s, ", ")); }

// [1, 3, 1, 2] becomes [3, 2]. The order of the remaining extents is kept, so [2, 3] and [3, 2]
// still differ.
Shape without_unit_dims(const Shape& s) {
  Shape out;
  for (const auto d : s) {
    if (d != 1) out.push_back(d);
  }
  return out;
}

// Brings a source tensor into the order the file holds: [1, 3, 4, 5] in NCHW becomes [1, 4, 5, 3].
// Arrays that are not four-dimensional have no such order and pass through.
NdArray relaid(const NdArray& a, Layout layout) {
  if (layout == Layout::as_is || a.ndim() != 4) return a;
  return transpose(a, {0, 2, 3, 1});
}

// A model tensor of five or more dimensions whose first extent is 1 as the file holds it: without
// that extent (the ONNX reader's five-dimension rule), where `held` is that shape; any other
// array as it is.
NdArray as_held(const NdArray& a, const std::vector<std::int64_t>& held) {
  // All conditions must hold before the extent is dropped: [1, 2, 3, 4, 5] against a held [2, 3,
  // 4, 5] is reshaped, while against a held [1, 2, 3, 4, 5] it is returned untouched, and a real
  // mismatch is left for the comparison to report.
  const Shape& shape = a.shape();
  if (shape.size() < 5 || shape.front() != 1 || held.size() + 1 != shape.size() ||
      !std::equal(held.begin(), held.end(), shape.begin() + 1)) {
    return a;
  }
  return reshape(a, Shape(held.begin(), held.end()));
}

// The index of `name` among `names`, or of position `fallback` when it is not there.
std::optional<std::size_t> match(const std::vector<std::string>& names, const std::string& name,
                                 std::size_t fallback) {
  // The name wins over the position, so reordered ports still pair up; the position serves for
  // ports that were renamed or have no name in the reference.
  const auto it = std::find(names.begin(), names.end(), name);
  if (it != names.end()) return static_cast<std::size_t>(it - names.begin());
  if (fallback < names.size()) return fallback;
  return std::nullopt;
}

// The driver of a conversion that notes the pipeline rows that changed anything.
class StepNotingOptimizer final : public KestrovaOptimizer {
 public:
  using KestrovaOptimizer::KestrovaOptimizer;
  std::vector<std::string> changed;

 protected:
  // The graph after one row is the graph before the next one that runs.
  void run_step(const PipelineStep& step) override {
    // Taken at the first step rather than at construction, so that it describes the state right
    // before that step.
    if (!last_) last_.emplace(*this);
    KestrovaOptimizer::run_step(step);
    DriverFingerprint after(*this);
    if (!(after == *last_)) changed.emplace_back(step.name);
    // Kept as the "before" of the next step, which saves a second fingerprint per row.
    last_ = std::move(after);
  }

 private:
  std::optional<DriverFingerprint> last_;
};

}  // namespace

// Reads the raw bytes when the tensor has them and otherwise the typed field that ONNX assigns to
// its element type. The typed path goes through doubles and checks the number of values itself.
NdArray array_from_tensor_proto(const onnx::TensorProto& t) {
  const DType type = dtype_of_onnx(t.data_type(), t.name());
  Shape shape(t.dims().begin(), t.dims().end());
  const std::int64_t count = checked_numel(shape);
  if (t.has_raw_data()) {
    const std::string& raw = t.raw_data();
    return NdArray::from_bytes(type, shape, raw.data(), raw.size());
  }
  std::vector<double> values;
  switch (t.data_type()) {
    case TP::FLOAT: values.assign(t.float_data().begin(), t.float_data().end()); break;
    case TP::DOUBLE: values.assign(t.double_data().begin(), t.double_data().end()); break;
    case TP::INT64: values.assign(t.int64_data().begin(), t.int64_data().end()); break;
    // ONNX keeps both of these types in uint64_data.
    case TP::UINT32:
    case TP::UINT64: values.assign(t.uint64_data().begin(), t.uint64_data().end()); break;
    // The narrower integers and bool share int32_data, one entry per element.
    default: values.assign(t.int32_data().begin(), t.int32_data().end()); break;
  }
  // Dims of [2, 3] need exactly 6 values; a shorter or longer field is refused before an array is
  // built from it.
  if (static_cast<std::int64_t>(values.size()) != count) {
    throw std::runtime_error(fmt::format("tensor '{}' holds {} values for {}", t.name(), values.size(),
                                         shape_text(shape)));
  }
  return NdArray::from_doubles(type, values, shape);
}

onnx::TensorProto tensor_proto_from_array(const std::string& name, const NdArray& array) {
  TP t;
  t.set_name(name);
  t.set_data_type(onnx_type_of(array.dtype()));
  for (const auto d : array.shape()) t.add_dims(d);
  const NdArray dense = array.copy();
  t.set_raw_data(std::string(static_cast<const char*>(dense.raw_data()), dense.nbytes()));
  return t;
}

// Files are numbered from 0 for each kind and reading stops at the first gap: with input_0,
// input_1 and input_3 the case has two inputs. A folder without such files gives an empty case.
ReferenceCase read_reference_case(const fs::path& folder) {
  ReferenceCase c;
  for (const char* kind : {"input", "output"}) {
    for (int k = 0;; ++k) {
      const fs::path file = folder / fmt::format("{}_{}.pb", kind, k);
      if (!fs::exists(file)) break;
      TP t;
      if (!t.ParseFromString(read_file(file))) throw std::runtime_error("cannot parse " + file.string());
      (std::string(kind) == "input" ? c.inputs : c.outputs).push_back({t.name(), array_from_tensor_proto(t)});
    }
  }
  return c;
}

// A path that is not a folder gives an empty list rather than an error, so a model without
// reference data can be told by the empty result.
std::vector<fs::path> reference_case_folders(const fs::path& model_dir) {
  std::vector<fs::path> out;
  if (!fs::is_directory(model_dir)) return out;
  for (const auto& entry : fs::directory_iterator(model_dir)) {
    if (entry.is_directory() && entry.path().filename().string().rfind("test_data_set_", 0) == 0) {
      out.push_back(entry.path());
    }
  }
  // Directory iteration has no fixed order, so sorting makes runs repeatable. The order is that of
  // text: test_data_set_10 comes before test_data_set_2.
  std::sort(out.begin(), out.end());
  return out;
}

// Sends the arguments through the real command line parser, then drives the optimizer and the
// writer in this process. Failures come back as text in the result's error, so callers must look
// at its converted flag before using the file.
ConvertedModel convert_model(const std::string& model, const std::vector<std::string>& args, bool note_steps) {
  // The output name is there for the parser; the file's bytes are taken from the writer's result
  // below.
  std::vector<std::string> words{"qnf-convert", model, "-o", "unused.qnf"};
  words.insert(words.end(), args.begin(), args.end());
  // These pointers refer into words, which must not change from here until parsing is done.
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  std::ostringstream out, err;
  ConvertedModel result;
  // Both captures have to exist before parsing and conversion start; the warnings returned at the
  // end are read from this one.
  ConsoleCapture quiet;
  LogCapture quiet_log;
  const cli::ParseOutcome parsed =
      cli::parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
  if (!parsed.request) {
    result.error = "usage: " + err.str();
    return result;
  }
  try {
    // Constructed as qnf-convert constructs it (the names asked reserved while the reader runs).
    OptimizerOptions options = cli::driver_options(*parsed.request);
    std::unique_ptr<KestrovaOptimizer> driven =
        note_steps ? std::make_unique<StepNotingOptimizer>(ModelArgument(parsed.request->model), std::move(options))
                   : std::make_unique<KestrovaOptimizer>(ModelArgument(parsed.request->model), std::move(options));
    KestrovaOptimizer& driver = *driven;
    KestrovaExporter writer(driver, parsed.request->name, parsed.request->writer);
    result.file = writer.run().to_vector();
    // The cast is valid because the same flag chose the derived type above.
    if (note_steps) result.steps_changed = static_cast<StepNotingOptimizer&>(driver).changed;
    // The reader says which inputs and outputs hold the source's NCHW tensor in NHWC order.
    auto layout_at = [](const std::vector<std::string>& layouts, std::size_t i) {
      // A layout list shorter than the list of names means that the remaining ports keep the
      // source's order.
      return i < layouts.size() && layouts[i] == kNhwcOfNchw ? Layout::nhwc_of_nchw : Layout::as_is;
    };
    for (std::size_t i = 0; i < driver.orig_inputs.size(); ++i) {
      result.input_layouts[driver.orig_inputs[i]] = layout_at(driver.orig_input_layouts, i);
    }
    for (std::size_t i = 0; i < driver.orig_outputs.size(); ++i) {
      result.output_layouts[driver.orig_outputs[i]] = layout_at(driver.orig_output_layouts, i);
    }
    // Set as the last step, so an exception anywhere above leaves the result marked as not
    // converted.
    result.converted = true;
  } catch (const Error& e) {
    result.error = std::string(e.kind()) + ": " + e.what();
  } catch (const ExitRequest& e) {
    result.error = "Conversion stopped: " + e.message();
  } catch (const std::exception& e) {
    result.error = std::string("Error: ") + e.what();
  }
  result.warnings = quiet.warnings_text();
  return result;
}

// Lists the keys in pipeline order and each one once, even where several rows share a key. Rows
// without a key cannot be skipped, required passes must not be, and conv_mul4 is handled by
// pass_variants.
std::vector<std::string> skippable_pass_keys() {
  std::vector<std::string> keys;
  for (const auto& step : GraphPasses::pipeline()) {
    if (!step.skip_key || std::string_view(step.skip_key) == "conv_mul4") continue;
    const bool required = std::any_of(required_passes().begin(), required_passes().end(),
                                      [&](const auto& r) { return std::string_view(r.skip_key) == step.skip_key; });
    if (!required && std::find(keys.begin(), keys.end(), step.skip_key) == keys.end()) keys.emplace_back(step.skip_key);
  }
  return keys;
}

// Extends a given list, so "a" with key b becomes "a,b". Without a list it starts one that also
// names conv_mul4, because a list that left it out would turn that pass on and the variant would
// differ in two passes.
std::vector<std::string> args_skipping(std::vector<std::string> args, const std::string& key) {
  const auto list = std::find(args.begin(), args.end(), "--skip-optimizations");
  if (list != args.end() && list + 1 != args.end()) {
    *(list + 1) += "," + key;
  } else {
    args.insert(args.end(), {"--skip-optimizations", "conv_mul4," + key});
  }
  return args;
}

// Builds argument lists that each differ from the given ones in a single pass, so a difference in
// the outputs points at that pass.
std::vector<PassVariant> pass_variants(const std::vector<std::string>& args) {
  const auto listed = std::find(args.begin(), args.end(), "--skip-optimizations");
  const bool has_list = listed != args.end() && listed + 1 != args.end();
  std::vector<std::string> skipped;
  if (has_list) {
    std::stringstream items(*(listed + 1));
    for (std::string item; std::getline(items, item, ',');) skipped.push_back(item);
  }
  const auto in_list = [&](const std::string& key) {
    return std::find(skipped.begin(), skipped.end(), key) != skipped.end();
  };
  std::vector<PassVariant> variants;
  for (const auto& key : skippable_pass_keys()) {
    // Skipping a key that the list already holds would repeat the original conversion.
    if (!in_list(key)) variants.push_back({"without " + key, args_skipping(args, key)});
  }
  // conv_mul4 runs where a given list leaves it out; otherwise it is turned on once.
  if (!has_list || in_list("conv_mul4")) {
    std::vector<std::string> with = args;
    if (has_list) {
      // The position is carried over as an offset, since listed points into args and not into the
      // copy. A list "conv_mul4,a" becomes "a" here.
      std::erase(skipped, "conv_mul4");
      *(with.begin() + (listed - args.begin()) + 1) = fmt::format("{}", fmt::join(skipped, ","));
    } else {
      // An explicit empty list skips nothing, conv_mul4 included.
      with.insert(with.end(), {"--skip-optimizations", ""});
    }
    variants.push_back({"with conv_mul4", std::move(with)});
  }
  return variants;
}

// Converts the model once more per variant and compares each file's outputs with those of the
// given conversion on the same inputs. An empty result means that no difference was found, or that
// the given conversion had failed and there was nothing to compare.
std::string differences_with_each_pass_skipped(const std::string& model, const std::vector<std::string>& args,
                                               const ConvertedModel& converted,
                                               const std::function<void(QnfEvaluator&)>& prepare) {
  if (!converted.converted) return "";
  // The outputs of a file on the seeded inputs, or why the evaluator refuses it, run on the
  // file's planned memory where it has a plan: of one run, or of three where the file holds a
  // variable (state carried from run to run by copies, kept in blocks of its own), each run's
  // outputs under "run K: " (K from 1).
  std::map<std::string, NdArray> inputs;
  const auto evaluate = [&](const ConvertedModel& file, std::map<std::string, EvalValue>& outputs) -> std::string {
    try {
      QnfEvaluator e(file.file);
      if (e.has_memory_plan()) e = QnfEvaluator(file.file, QnfEvaluator::Memory::planned);
      // Runs for every file evaluated, the variants included, so that all of them start from the
      // same setup.
      if (prepare) prepare(e);
      // Filled once and then shared by all later evaluations; new values per file would show up as
      // differences between the variants.
      if (inputs.empty()) inputs = seeded_inputs(e, 56);
      if (!e.holds_variables()) {
        outputs = e.run(inputs);
        return "";
      }
      outputs.clear();
      for (int run = 1; run <= 3; ++run) {
        for (auto& [name, value] : e.run(inputs)) {
          outputs.emplace(fmt::format("run {}: {}", run, name), std::move(value));
        }
      }
      return "";
    } catch (const EvaluationError& error) {
      return error.what();
    }
  };
  std::map<std::string, EvalValue> want;
  // A refusal is kept as part of the expected behaviour instead of ending the check.
  const std::string refused = evaluate(converted, want);
  std::string report;
  for (const auto& [key, variant_args] : pass_variants(args)) {
    const ConvertedModel other = convert_model(model, variant_args);
    if (!other.converted) {
      report += fmt::format("{}: {}\n", key, other.error);
      continue;
    }
    std::map<std::string, EvalValue> got;
    const std::string other_refused = evaluate(other, got);
    // The same refusal text on both sides counts as agreement; a different text, or a refusal on
    // one side alone, is reported.
    if (other_refused != refused) {
      report += fmt::format("{}: evaluation {} where it {}\n", key,
                            other_refused.empty() ? "runs" : "refused (" + other_refused + ")",
                            refused.empty() ? "runs" : "is refused (" + refused + ")");
      continue;
    }
    // Walks the outputs of the given conversion, so an output that exists in the variant alone is
    // not mentioned.
    for (const auto& [name, value] : want) {
      const auto it = got.find(name);
      if (it == got.end()) {
        report += fmt::format("{}: no output '{}'\n", key, name);
        continue;
      }
      std::optional<double> step;
      if (value.grid) step = value.grid->step();
      // Takes the coarser grid of the two: steps of 0.25 and 0.5 compare at 0.5. If neither side
      // has a grid, the step stays empty and the floating-point tolerance applies.
      if (it->second.grid && (!step || it->second.grid->step() > *step)) step = it->second.grid->step();
      report += compare_arrays(fmt::format("{}: output '{}'", key, name), it->second.real, value.real,
                               Tolerance{}, step);
    }
  }
  return report;
}

std::map<std::string, NdArray> seeded_inputs(const QnfEvaluator& model, std::uint64_t seed,
                                             float lo, float hi) {
  // One generator serves all ports in the file's order, so the values of a port depend on the seed
  // and on the ports before it.
  SeededValues values(seed);
  std::map<std::string, NdArray> feed;
  for (const auto& port : model.inputs()) {
    Shape shape(port.shape.begin(), port.shape.end());
    // An extent below 1 is replaced by 1, so a port of shape [0, 3] is fed [1, 3].
    for (auto& d : shape) d = std::max<std::int64_t>(d, 1);
    feed[port.name] = values.array(shape, lo, hi);
  }
  return feed;
}

// Returns an empty text when the arrays agree and otherwise one line ending in a newline, which
// lets callers append the results to a report.
std::string compare_arrays(const std::string& what, const NdArray& actual, const NdArray& expected,
                           const Tolerance& tolerance, std::optional<double> quant_step) {
  // Unless exact_shape is set, extents of 1 are ignored: [1, 3] matches [3], but [2, 3] does not
  // match [3, 2].
  if (actual.shape() != expected.shape() &&
      (tolerance.exact_shape || actual.size() != expected.size() ||
       without_unit_dims(actual.shape()) != without_unit_dims(expected.shape()))) {
    return fmt::format("{}: shape {} where the reference has {}\n", what, shape_text(actual.shape()),
                       shape_text(expected.shape()));
  }
  const NdArray a = astype(actual, dtypes::float64);
  const NdArray e = astype(expected, dtypes::float64);
  const double* ad = a.data<double>();
  const double* ed = e.data<double>();
  double worst = 0;
  std::int64_t worst_at = -1;
  std::int64_t wrong = 0;
  for (std::int64_t i = 0; i < a.size(); ++i) {
    // With a quantisation step the relative part plays no role. Without one, an absolute tolerance
    // of 0.001 and a relative one of 0.01 allow 0.101 around a reference value of 10.
    const double allowed = quant_step ? tolerance.quantised_steps * *quant_step + tolerance.absolute
                                      : tolerance.absolute + tolerance.relative * std::fabs(ed[i]);
    const double diff = std::fabs(ad[i] - ed[i]);
    // NaN on both sides agrees and NaN on one side is an error; the explicit tests are needed
    // because a comparison with NaN is false.
    const bool bad = std::isnan(ad[i]) != std::isnan(ed[i]) || (!std::isnan(ed[i]) && !(diff <= allowed));
    if (bad) {
      ++wrong;
      // Ranks by how far the limit is exceeded, not by the plain difference: 0.2 against an
      // allowed 0.1 is worse than 1 against 0.8. A difference that is not finite ranks highest.
      const double excess = std::isfinite(diff) ? diff / allowed : std::numeric_limits<double>::infinity();
      if (worst_at < 0 || excess > worst) {
        worst = excess;
        worst_at = i;
      }
    }
  }
  if (wrong == 0) return "";
  return fmt::format("{}: {} of {} values differ; worst at flat index {}: {} where the reference has {}{}\n",
                     what, wrong, a.size(), worst_at, ad[worst_at], ed[worst_at],
                     quant_step ? fmt::format(" (quantisation step {})", *quant_step) : std::string());
}

// Feeds the reference inputs to the converted file and compares its outputs, after bringing both
// sides into the file's layout. An empty result means agreement; a failed conversion or a refused
// evaluation is returned as text too.
std::string compare_with_reference(const ConvertedModel& converted, const ReferenceCase& reference,
                                   const Tolerance& tolerance) {
  if (!converted.converted) return "not converted: " + converted.error + "\n";
  std::string report;
  try {
    QnfEvaluator model(converted.file);
    std::vector<std::string> in_names, out_names;
    for (const auto& p : model.inputs()) in_names.push_back(p.name);
    for (const auto& p : model.outputs()) out_names.push_back(p.name);
    std::map<std::string, NdArray> feed;
    for (std::size_t k = 0; k < reference.inputs.size(); ++k) {
      const NamedArray& given = reference.inputs[k];
      const auto at = match(in_names, given.name, k);
      // Ends the comparison, since the feed would be incomplete; an output without a partner
      // further down costs one line and the rest are still compared.
      if (!at) return fmt::format("the file has no input for '{}'\n", given.name);
      const std::string& name = in_names[*at];
      const auto layout = converted.input_layouts.find(name);
      feed[name] = as_held(relaid(given.array, layout == converted.input_layouts.end() ? Layout::as_is : layout->second),
                           model.inputs()[*at].shape);
    }
    const auto outputs = model.run(feed);
    for (std::size_t k = 0; k < reference.outputs.size(); ++k) {
      const NamedArray& expected = reference.outputs[k];
      const auto at = match(out_names, expected.name, k);
      if (!at) {
        report += fmt::format("the file has no output for '{}'\n", expected.name);
        continue;
      }
      const std::string& name = out_names[*at];
      // A changed name is reported, yet the values are compared all the same. A reference without
      // a name is paired by position and not held to one.
      if (!expected.name.empty() && name != expected.name) {
        report += fmt::format("output '{}' is written as '{}'\n", expected.name, name);
      }
      const auto layout = converted.output_layouts.find(name);
      const EvalValue& got = outputs.at(name);
      const NdArray want =
          as_held(relaid(expected.array, layout == converted.output_layouts.end() ? Layout::as_is : layout->second),
                  got.real.shape());
      // A reference of stored integers (a quantised source output) is compared in stored
      // terms, one step being 1.
      if (got.grid && want.dtype().is_integer()) {
        report += compare_arrays("output '" + expected.name + "'", got.stored(), want, tolerance, 1.0);
        continue;
      }
      std::optional<double> step;
      // A floating-point reference for an output on a grid is compared in real values, with the
      // tolerance counted in steps of that grid.
      if (got.grid) step = got.grid->step();
      report += compare_arrays("output '" + expected.name + "'", got.real, want, tolerance, step);
    }
    if (!report.empty()) {
      // Looked up once something differs, to point at the layer where bad values first appear
      // instead of at the output they reached.
      if (const auto bad = model.first_non_finite()) {
        report += "first layer with a value that is not finite: " + model.describe(*bad) + "\n";
      }
    }
  } catch (const EvaluationError& e) {
    return std::string("evaluation refused: ") + e.what() + "\n";
  }
  return report;
}

}  // namespace kestrova_qnf::testsupport
