#pragma once
// Converted models checked on their numbers: a model is converted in this process as
// qnf-convert converts it, the written file is evaluated with the reference evaluator
// (qnf_evaluator.hpp) on the inputs of a reference case, and its outputs are compared with
// the case's outputs.
//
// Reference cases are read from folders laid out as the ONNX test corpus lays them out
// (test_data_set_K/input_J.pb and output_J.pb, TensorProto). Where the converter changed
// the layout of a model input or output (an NCHW tensor delivered as NHWC), the reference
// values are re-laid by the layout the converter reports for that tensor, never by
// guessing from its shape. A tensor of five or more dimensions whose first extent is 1, which
// the file holds without that extent (the ONNX reader's five-dimension rule), is compared in
// the file's shape.

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_qnf/core/ndarray.hpp"
#include "testsupport/qnf_evaluator.hpp"

namespace kestrova_qnf::testsupport {

struct NamedArray {
  std::string name;
  NdArray array;
};

// One test_data_set folder.
struct ReferenceCase {
  std::vector<NamedArray> inputs;
  std::vector<NamedArray> outputs;
};

// The array a TensorProto holds (raw or typed data; float, double, integer and bool types).
NdArray array_from_tensor_proto(const onnx::TensorProto& tensor);
// The TensorProto of an array (raw data), named.
onnx::TensorProto tensor_proto_from_array(const std::string& name, const NdArray& array);
// input_*.pb and output_*.pb of one test_data_set folder, in index order.
ReferenceCase read_reference_case(const std::filesystem::path& test_data_set);
// Every test_data_set_* folder beside a model file, in name order.
std::vector<std::filesystem::path> reference_case_folders(const std::filesystem::path& model_dir);

// How a model input or output of the written file relates to the source model's tensor.
enum class Layout {
  as_is,         // same shape, same element order
  nhwc_of_nchw,  // the source's NCHW tensor, transposed to NHWC
};

struct ConvertedModel {
  bool converted = false;
  std::string error;  // "<Kind>: <text>" when not converted
  std::vector<std::uint8_t> file;
  // By the file's input and output layer names.
  std::map<std::string, Layout> input_layouts;
  std::map<std::string, Layout> output_layouts;
  std::string warnings;  // the conversion's warnings (standard error in qnf-convert)
  // With note_steps: the rows of the pass pipeline that changed the graph, in order.
  std::vector<std::string> steps_changed;
};

// Converts `model` with qnf-convert's options (`args` as on its command line, without the
// model path and -o) in this process. Progress lines are swallowed, warnings kept. The
// layouts are the reader's (DriverInterface::orig_input_layouts, orig_output_layouts): which
// inputs and outputs hold the source's NCHW tensor in NHWC order. With `note_steps`, each
// row of the pass pipeline is watched and those that changed the graph are noted.
ConvertedModel convert_model(const std::string& model, const std::vector<std::string>& args = {},
                             bool note_steps = false);

// The pass keys a user may skip, each once, in pipeline order: every skip key of the pass
// pipeline but the required ones (required_passes()) and conv_mul4, which is skipped unless
// a skip list leaves it out.
std::vector<std::string> skippable_pass_keys();

// `args` with `key` added to the skip list: to the --skip-optimizations list `args` holds,
// or a new list "conv_mul4,<key>" (conv_mul4 stays skipped, as by default).
std::vector<std::string> args_skipping(std::vector<std::string> args, const std::string& key);

// The options that must leave the numbers of a conversion with `args` as they are, each
// with its label: each of skippable_pass_keys() that `args` does not skip already, skipped
// (args_skipping; "without <key>"), and, unless `args` runs it already, conv_mul4 run
// ("with conv_mul4": out of the --skip-optimizations list `args` gives, or an empty list).
struct PassVariant {
  std::string label;
  std::vector<std::string> args;
};
std::vector<PassVariant> pass_variants(const std::vector<std::string>& args);

// `model` converted once with each of pass_variants(args), each file evaluated on the same
// seeded inputs as `converted` (the conversion with `args`) on its planned memory (where it
// has a plan), three runs in a row where the file holds a variable (a state carried from run
// to run). Returns "" when every file
// converts and computes `converted`'s outputs (within one step of an output's grid), else
// one line per variant that does not, naming it. `prepare` is
// called on each evaluator before it runs (handlers of layers of type none); where
// `converted`'s file cannot be evaluated, each other file must be refused the same way.
std::string differences_with_each_pass_skipped(const std::string& model, const std::vector<std::string>& args,
                                               const ConvertedModel& converted,
                                               const std::function<void(QnfEvaluator&)>& prepare = {});

struct Tolerance {
  double absolute = 1e-4;
  double relative = 1e-3;
  // On an output the file quantises: this many of its quantisation steps.
  double quantised_steps = 1.0;
  // Whether a shape that differs only in extents of 1 ([3] for [1, 3]) is a difference too.
  bool exact_shape = false;
};

// Evaluates the file on the case's inputs and compares every output. Inputs and outputs
// are matched by name (an output whose name the file does not hold is matched by its
// position among the outputs, and the mismatch of names is reported); a caller whose
// reference is laid out otherwise sets the layouts of `converted` first. Returns ""
// when every output matches, else one line per difference, naming the output, the worst
// element, its two values, and the first layer whose value is not finite when there is one.
std::string compare_with_reference(const ConvertedModel& converted, const ReferenceCase& reference,
                                   const Tolerance& tolerance = {});

// Seeded values in [lo, hi) for every input of a file, in its stored shape (unknown
// dimensions taken as 1).
std::map<std::string, NdArray> seeded_inputs(const QnfEvaluator& model, std::uint64_t seed,
                                             float lo = -1, float hi = 1);

// The same comparison on outputs already evaluated (for sources not read from folders).
std::string compare_arrays(const std::string& what, const NdArray& actual, const NdArray& expected,
                           const Tolerance& tolerance, std::optional<double> quant_step = {});

}  // namespace kestrova_qnf::testsupport
