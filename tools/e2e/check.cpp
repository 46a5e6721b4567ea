// The end-to-end check: oracle runs, conversions, comparisons, the refusal rule, the
// shrinker and the findings.
#include "tools/e2e/check.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "kestrova_qnf/passes/graph_passes.hpp"
#include "qnf_generated.h"
#include "testsupport/numeric/numeric_check.hpp"
#include "testsupport/qnf_evaluator.hpp"
#include "testsupport/qnf_file_compare.hpp"
#include "testsupport/seeded_values.hpp"
#include "tools/e2e/form_support.hpp"
#include "tools/e2e/onnx_generator.hpp"
#include "tools/e2e/option_draws.hpp"

extern char** environ;

namespace kestrova_qnf::e2e {

namespace fs = std::filesystem;
namespace qnfx = kestrova::qnfx;
using testsupport::ConvertedModel;
using testsupport::Layout;
using testsupport::NamedArray;
using testsupport::ReferenceCase;

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

void fresh_folder(const fs::path& p) {
  fs::remove_all(p);
  fs::create_directories(p);
}

// ---- the refusal tables of the README ----

struct RefusalRow {
  std::string heading;  // "Every format:", "ONNX:", ...
  std::string what;
  std::string kind;                  // ValueError, AssertionFailure, ...
  std::vector<std::regex> patterns;  // from the quoted first words (a row that quotes none lists nothing)
};

std::string trimmed(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  const auto last = s.find_last_not_of(" \t\r\n");
  return first == std::string::npos ? "" : s.substr(first, last - first + 1);
}

// The quoted words of a cell as a pattern: "…" stands for any text.
std::regex quoted_pattern(const std::string& quoted) {
  static const std::string ellipsis = "\xE2\x80\xA6";
  std::string re;
  for (std::size_t i = 0; i < quoted.size();) {
    if (quoted.compare(i, ellipsis.size(), ellipsis) == 0) {
      re += "[\\s\\S]*";
      i += ellipsis.size();
      continue;
    }
    const char c = quoted[i++];
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) re += '\\';
    re += c;
  }
  return std::regex(re);
}

std::vector<RefusalRow> refusal_rows(const std::string& readme) {
  const auto begin = readme.find("<!-- refusals -->");
  const auto end = readme.find("<!-- /refusals -->");
  if (begin == std::string::npos || end == std::string::npos || end < begin) {
    throw std::runtime_error("the README has no <!-- refusals --> block");
  }
  std::vector<RefusalRow> rows;
  std::istringstream lines(readme.substr(begin, end - begin));
  std::string heading;
  for (std::string line; std::getline(lines, line);) {
    line = trimmed(line);
    if (line.empty() || line.rfind("<!--", 0) == 0) continue;
    if (line[0] != '|') {
      if (line.back() == ':') heading = line;
      continue;
    }
    std::vector<std::string> cells;
    std::string cell;
    bool quoted = false;
    for (std::size_t i = 1; i < line.size(); ++i) {
      if (line[i] == '`') quoted = !quoted;
      if (line[i] == '|' && !quoted) {
        cells.push_back(trimmed(cell));
        cell.clear();
      } else {
        cell += line[i];
      }
    }
    if (cells.size() < 2 || cells[0] == "What" || cells[0].rfind("---", 0) == 0) continue;
    RefusalRow row{heading, cells[0], cells[1].substr(0, cells[1].find(' ')), {}};
    for (std::size_t at = cells[1].find('`'); at != std::string::npos;) {
      const auto close = cells[1].find('`', at + 1);
      if (close == std::string::npos) break;
      row.patterns.push_back(quoted_pattern(cells[1].substr(at + 1, close - at - 1)));
      at = cells[1].find('`', close + 1);
    }
    if (row.kind == "the") continue;  // a warning, not a refusal
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- the reference ----

// The values fed to a model input: seeded by the network and the input's name, within the
// bounds the generator gave the input.
NdArray input_values(const Network& net, const std::string& name) {
  const Tensor& t = net.tensor(name);
  testsupport::SeededValues values(net.seed ^ testsupport::text_hash(name));
  if (t.type == ElemType::int32) {
    std::vector<std::int32_t> v(static_cast<std::size_t>(element_count(t.shape)));
    for (auto& e : v) e = static_cast<std::int32_t>(values.integer(static_cast<std::int64_t>(t.lo), static_cast<std::int64_t>(t.hi)));
    return NdArray::from_vector(v, Shape(t.shape.begin(), t.shape.end()));
  }
  if (t.type == ElemType::int64) {
    std::vector<std::int64_t> v(static_cast<std::size_t>(element_count(t.shape)));
    for (auto& e : v) e = values.integer(static_cast<std::int64_t>(t.lo), static_cast<std::int64_t>(t.hi));
    return NdArray::from_vector(v, Shape(t.shape.begin(), t.shape.end()));
  }
  if (t.type == ElemType::int8 || t.type == ElemType::uint8) {
    // (Stored integers: the bounds are those of the integers.)
    std::vector<double> v(static_cast<std::size_t>(element_count(t.shape)));
    for (auto& e : v) e = static_cast<double>(values.integer(static_cast<std::int64_t>(t.lo), static_cast<std::int64_t>(t.hi)));
    return NdArray::from_doubles(t.type == ElemType::int8 ? dtypes::int8 : dtypes::uint8, v, Shape(t.shape.begin(), t.shape.end()));
  }
  const NdArray v = on_input_grid(net, name, values.array(t.shape, static_cast<float>(t.lo), static_cast<float>(t.hi)));
  // (A float64 input, such as a shrunk network's cut through its float64 data, takes the same values.)
  return t.type == ElemType::float64 ? astype(v, dtypes::float64) : v;
}

// The reference case of a network: ONNX Runtime computes what the request asks of the
// network (option_draws.hpp: its cut, requantised filters where `requantised`), on values of
// its inputs.
void write_oracle_case(const Network& request, const fs::path& folder, bool requantised = true) {
  const Network net = reference_network(request, requantised);
  fresh_folder(folder / "test_data_set_0");
  write_text(folder / "model.onnx", onnx_model_bytes(net));
  for (std::size_t k = 0; k < net.inputs.size(); ++k) {
    const auto proto = testsupport::tensor_proto_from_array(net.inputs[k], input_values(net, net.inputs[k]));
    write_text(folder / "test_data_set_0" / fmt::format("input_{}.pb", k), proto.SerializeAsString());
  }
}

// Runs ONNX Runtime on every case folder under `root` at once (a fixed command: the
// script, the package folder and the check's own scratch folder). A case that ONNX Runtime
// refuses gets error.txt instead of outputs.
void run_oracle(const CheckSettings& s, const fs::path& root) {
  const std::string log = (s.scratch / "oracle.log").string();
  std::vector<std::string> words{s.node.string(),    s.oracle_script.string(), "--keep-going", "--ort",
                                 s.onnxruntime.string(), "--all",                root.string()};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    throw std::runtime_error(fmt::format("cannot start {} ({}); is Node.js installed (bash scripts/install-deps.sh)?",
                                         words[0], std::strerror(spawned)));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waiting for the ONNX Runtime reference failed");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(fmt::format("the ONNX Runtime reference failed (is onnxruntime-node installed in {}? "
                                         "bash scripts/install-deps.sh installs it); its log:\n{}",
                                         s.onnxruntime.string(), read_text(log)));
  }
}

// The reference of one case, or why ONNX Runtime had none.
struct Reference {
  std::optional<ReferenceCase> values;
  std::string error;
};

Reference read_reference(const fs::path& folder) {
  if (fs::exists(folder / "error.txt")) return {std::nullopt, read_text(folder / "error.txt")};
  return {testsupport::read_reference_case(folder / "test_data_set_0"), ""};
}

// ---- the comparison ----

bool is_scalar_op(const std::string& op, std::initializer_list<const char*> ops) {
  return std::any_of(ops.begin(), ops.end(), [&](const char* o) { return op == o; });
}

// Operations whose result moves by no more than the change of their operands.
bool moves_no_value_by_more_than_its_operand(const std::string& op) {
  return is_scalar_op(op, {"Reshape", "Flatten", "Transpose", "Squeeze", "Unsqueeze", "Identity", "Relu", "MaxPool",
                           "GlobalMaxPool", "Slice", "Gather", "Split", "Expand", "Clip", "LeakyRelu", "Concat",
                           "AveragePool", "GlobalAveragePool", "ReduceMean", "ReduceMax", "ReduceMin", "Sigmoid", "Tanh",
                           "Pad"});
}

// Whether the node `n` moves no value by more than the change of its operands: the operations
// above, and a Resize of the nearest mode (each value one of its operand's).
bool moves_no_value_by_more_than_its_operands(const Node& n) {
  if (n.op == "Resize") {
    const Attribute* mode = n.attribute("mode");
    return !mode || mode->text == "nearest";
  }
  return moves_no_value_by_more_than_its_operand(n.op);
}

// The step of the grid a float tensor was dequantised from, through operations that move
// no value by more than the change of their operand (0 when there is none: a constant's
// stored integers dequantised are its exact values, which the file keeps).
double dequantised_step(const Network& net, const std::string& name, int depth = 0) {
  if (depth > 64) return 0;
  for (const Node& n : net.nodes) {
    if (std::find(n.outputs.begin(), n.outputs.end(), name) == n.outputs.end()) continue;
    if (n.op == "DequantizeLinear" && net.tensor(n.inputs.at(0)).constant) return 0;
    if (n.op == "DequantizeLinear") {
      const auto& scale = net.tensor(n.inputs.at(1)).values;
      return scale.empty() ? 0 : *std::max_element(scale.begin(), scale.end());
    }
    if (!moves_no_value_by_more_than_its_operands(n)) return 0;
    double step = 0;
    for (const auto& in : n.inputs) {
      if (!in.empty() && !net.tensor(in).constant) step = std::max(step, dequantised_step(net, in, depth + 1));
    }
    return step;
  }
  return 0;
}

double quantised_steps_per_operand_step(const Network& net, const std::string& name);

// For the output of a QLinearAdd, QLinearMul or QLinearMatMul (operators on stored integers): how
// far its real value moves where an operand a QuantizeLinear computes rounds apart (by one of its
// steps, or by the steps one step of the grid its own operand was dequantised from spans): those
// steps, scaled for a product by the largest magnitude of the other operand, for a product of
// matrices by the largest sum of magnitudes of a column of the other (each entry of a row may
// round apart).
double qlinear_operand_slack(const Network& net, const Node& n) {
  if (n.inputs.size() < 6) return 0;
  const auto scale_of = [&](std::size_t at) {
    const auto& v = net.tensor(n.inputs.at(at)).values;
    return v.empty() ? 0.0 : v.front();
  };
  // The largest magnitude of the real values operand `at` may stand for.
  const auto largest = [&](std::size_t at) {
    const std::string& zero_name = n.inputs.size() > at + 2 ? n.inputs[at + 2] : std::string();
    const double zero = zero_name.empty() || net.tensor(zero_name).values.empty() ? 0 : net.tensor(zero_name).values.front();
    const Tensor& q = net.tensor(n.inputs.at(at));
    std::vector<double> stored = q.values;
    if (!q.constant) {
      const ElemType type = zero_name.empty() ? ElemType::uint8 : net.tensor(zero_name).type;
      stored = type == ElemType::int8 ? std::vector<double>{-128, 127} : std::vector<double>{0, 255};
    }
    double m = 0;
    for (const double v : stored) m = std::max(m, std::fabs(v - zero));
    return m * scale_of(at + 1);
  };
  // Of a product of matrices, the largest sum of magnitudes of the real values operand `at` holds
  // along the axis the product sums over (A's last, B's second-last or only one): for a constant of
  // stored integers its own; for a tensor the model computes, that axis' extent times its largest
  // magnitude.
  const auto largest_sum = [&](std::size_t at) {
    const Tensor& q = net.tensor(n.inputs.at(at));
    if (q.shape.empty()) return largest(at);
    const std::size_t axis = at == 0 || q.shape.size() == 1 ? q.shape.size() - 1 : q.shape.size() - 2;
    if (!q.constant) return static_cast<double>(q.shape[axis]) * largest(at);
    const std::string& zero_name = n.inputs.size() > at + 2 ? n.inputs[at + 2] : std::string();
    const double zero = zero_name.empty() || net.tensor(zero_name).values.empty() ? 0 : net.tensor(zero_name).values.front();
    std::size_t inner = 1;
    for (std::size_t d = axis + 1; d < q.shape.size(); ++d) inner *= static_cast<std::size_t>(q.shape[d]);
    const auto extent = static_cast<std::size_t>(q.shape[axis]);
    std::map<std::size_t, double> sums;  // per position of the other axes
    for (std::size_t i = 0; i < q.values.size(); ++i) {
      sums[(i / (inner * extent)) * inner + i % inner] += std::fabs(q.values[i] - zero);
    }
    double m = 0;
    for (const auto& [position, sum] : sums) m = std::max(m, sum);
    return m * scale_of(at + 1);
  };
  double slack = 0;
  for (const std::size_t at : {std::size_t{0}, std::size_t{3}}) {
    const std::string& operand = n.inputs.at(at);
    const bool quantised = std::any_of(net.nodes.begin(), net.nodes.end(), [&](const Node& q) {
      return q.op == "QuantizeLinear" && q.outputs.at(0) == operand;
    });
    if (!quantised) continue;
    const double steps = std::max(1.0, std::ceil(quantised_steps_per_operand_step(net, operand)));
    const std::size_t other = at == 0 ? 3 : 0;
    slack += steps * scale_of(at + 1) *
             (n.op == "QLinearMul" ? largest(other) : n.op == "QLinearMatMul" ? largest_sum(other) : 1.0);
  }
  return slack;
}

// For a float tensor dequantised (through operations that move no value by more than the
// change of their operand) from the output of a QuantizeLinear: the step of the grid that
// QuantizeLinear's own operand was dequantised from (0 when there is none). A value halfway
// between two steps there rounds apart in float32 and in double and moves the requantised
// value by that much, before its own rounding.
double requantised_operand_step(const Network& net, const std::string& name, int depth = 0) {
  if (depth > 64) return 0;
  for (const Node& n : net.nodes) {
    if (std::find(n.outputs.begin(), n.outputs.end(), name) == n.outputs.end()) continue;
    if (n.op == "DequantizeLinear") {
      for (const Node& q : net.nodes) {
        if (q.op == "QuantizeLinear" && std::find(q.outputs.begin(), q.outputs.end(), n.inputs.at(0)) != q.outputs.end()) {
          return dequantised_step(net, q.inputs.at(0));
        }
        if ((q.op == "QLinearAdd" || q.op == "QLinearMul" || q.op == "QLinearMatMul") &&
            q.outputs.at(0) == n.inputs.at(0)) {
          return qlinear_operand_slack(net, q);
        }
      }
      return 0;
    }
    if (!moves_no_value_by_more_than_its_operands(n)) return 0;
    double step = 0;
    for (const auto& in : n.inputs) {
      if (!in.empty() && !net.tensor(in).constant) step = std::max(step, requantised_operand_step(net, in, depth + 1));
    }
    return step;
  }
  return 0;
}


// For the output of a QuantizeLinear: how many of its own steps (its finest scale) one step of
// the grid its operand was dequantised from spans (0 when it is no such output). Two values
// that far apart round to stored integers at most its ceiling apart.
double quantised_steps_per_operand_step(const Network& net, const std::string& name) {
  for (const Node& n : net.nodes) {
    if (n.op != "QuantizeLinear" || std::find(n.outputs.begin(), n.outputs.end(), name) == n.outputs.end()) continue;
    const auto& scale = net.tensor(n.inputs.at(1)).values;
    const double operand_step = dequantised_step(net, n.inputs.at(0));
    if (scale.empty() || operand_step <= 0) return 0;
    const double finest = *std::min_element(scale.begin(), scale.end());
    return finest > 0 ? operand_step / finest : 0;
  }
  return 0;
}

std::string dims_text(const std::vector<std::int64_t>& dims) { return fmt::format("[{}]", fmt::join(dims, ", ")); }

std::vector<std::int64_t> nhwc_dims(std::vector<std::int64_t> d) {
  if (d.size() == 4) d = {d[0], d[2], d[3], d[1]};
  return d;
}

NdArray relaid(const NdArray& a, bool nhwc) { return nhwc && a.ndim() == 4 ? transpose(a, {0, 2, 3, 1}) : a; }

// The shape a file holds a model input or output of shape `dims` in: where its reader holds
// them so (`four`: ModelForm::holds_five_dimensions_as_four), one of five or more dimensions
// whose first extent is 1 without that extent (held as four, the README's rule: the model's
// [1, 2, 3, 4, 5] is the file's [2, 3, 4, 5], the same values in the same order); any other as the
// model has it. Inputs and outputs alike.
std::vector<std::int64_t> held_dims(std::vector<std::int64_t> dims, bool four) {
  if (four && dims.size() >= 5 && dims.front() == 1) dims.erase(dims.begin());
  return dims;
}

// `a` in the shape the file holds it in (held_dims), NHWC where `nhwc` (a 4-D tensor held so).
NdArray as_held(const NdArray& a, const ModelForm& form, bool nhwc) {
  const std::vector<std::int64_t> dims(a.shape().begin(), a.shape().end());
  const std::vector<std::int64_t> held = held_dims(dims, form.holds_five_dimensions_as_four());
  return relaid(held == dims ? a : reshape(a, Shape(held.begin(), held.end())), nhwc);
}

std::string qnf_type_name(const std::vector<std::uint8_t>& file, std::uint32_t layer) {
  const qnfx::Model* m = qnfx::GetModel(file.data());
  const qnfx::Layer* l = m->Layers()->Get(layer);
  if (!l->Datatype()) return "float32";
  switch (*l->Datatype()) {
    case qnfx::Datatype::I8: return "int8";
    case qnfx::Datatype::U8: return "uint8";
    case qnfx::Datatype::I16: return "int16";
    case qnfx::Datatype::U16: return "uint16";
    case qnfx::Datatype::I32: return "int32";
    case qnfx::Datatype::U32: return "uint32";
    case qnfx::Datatype::I64: return "int64";
    case qnfx::Datatype::U64: return "uint64";
    case qnfx::Datatype::F32: return "float32";
    case qnfx::Datatype::F64: return "float64";
  }
  return "?";
}

}  // namespace

std::string first_difference(const std::string& what, const NdArray& actual, const NdArray& expected, double step,
                             bool log_of_float32) {
  const std::vector<double> a = actual.to_doubles();
  const std::vector<double> e = expected.to_doubles();
  const double log_smallest_normal = std::log(static_cast<double>(std::numeric_limits<float>::min()));
  std::size_t wrong = 0, first = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // One step of the grid, and the rounding of float32 arithmetic on values of that size
    // (a value one step away, computed in float32 by one side and in double by the other,
    // lies a few units of the last place past the step).
    double allowed = step > 0 ? step * (1 + 1e-6) + 1e-6 * std::fabs(e[i]) : 1e-5 + 1e-4 * std::fabs(e[i]);
    // (Two steps: the rounding of the operand, and of the operations that gave it.)
    if (log_of_float32 && std::isfinite(e[i]) && e[i] < log_smallest_normal) {
      allowed = std::max(allowed, std::log1p(std::ldexp(1.0, -148) / std::exp(e[i])));
    }
    // (The reference's -inf is the Log of an operand its float32 arithmetic gave as 0, which it
    // may do for any value below the normal range (its kernels flush such values to 0): a value
    // whose operand lies below that range stands for it.)
    if (log_of_float32 && e[i] == -std::numeric_limits<double>::infinity() && a[i] < log_smallest_normal) {
      continue;
    }
    // (Equal values are equal, infinities of one sign too; an infinity only where one is expected.)
    const bool bad = a[i] != e[i] && (std::isnan(a[i]) != std::isnan(e[i]) || std::isinf(e[i]) ||
                                      (!std::isnan(e[i]) && !(std::fabs(a[i] - e[i]) <= allowed)));
    if (bad && wrong++ == 0) first = i;
  }
  if (wrong == 0) return "";
  return fmt::format("values of {}: {} of {} differ; first at flat index {}: {} where ONNX Runtime has {} ({})", what,
                     wrong, a.size(), first, a[first], e[first],
                     step > 0 ? fmt::format("one step is {}", step) : std::string("relative 1e-4"));
}

namespace {

// Whether the converter holds the input or output `name` as the NHWC order of the model's NCHW.
bool nhwc_layout(const std::map<std::string, Layout>& layouts, const std::string& name) {
  const auto it = layouts.find(name);
  return it != layouts.end() && it->second == Layout::nhwc_of_nchw;
}

struct Failure {
  std::string kind;  // what kind of difference: kept while the model is shrunk
  std::string text;
};

// The values a file's output should hold where the options move it onto another element
// type (option_draws.hpp): the same real values, as stored integers of the model's grid
// (`stored`) or as floats; the tolerance in the values' own units. `error` where nothing can
// hold them.
struct ExpectedOutput {
  NdArray values;
  bool stored = false;
  double step = 0;
  std::string error;
};

ExpectedOutput expected_in_type(const Network& net, const NamedArray& want, const std::string& type) {
  const std::string from = want.array.dtype().name();
  const std::vector<double> v = want.array.to_doubles();
  const Shape& shape = want.array.shape();
  const auto grid = output_grid(net, want.name);
  const auto channel_of = [&](std::size_t i) -> std::size_t {
    if (!grid || !grid->axis || grid->scale.size() == 1) return 0;
    std::int64_t inner = 1;
    for (std::size_t d = static_cast<std::size_t>(*grid->axis) + 1; d < shape.size(); ++d) inner *= shape[d];
    return static_cast<std::size_t>((static_cast<std::int64_t>(i) / inner) % shape[static_cast<std::size_t>(*grid->axis)]);
  };
  const double steps = std::max(1.0, std::ceil(quantised_steps_per_operand_step(net, want.name)));
  ExpectedOutput e;
  std::vector<double> out(v.size());
  if ((from == "int8" && type == "uint8") || (from == "uint8" && type == "int8")) {
    // The zero point moves by 128: so does every stored value.
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] + (type == "uint8" ? 128 : -128);
    e.stored = true;
    e.step = steps;
  } else if (type == "float32" && !grid && net.tensors.count(want.name) &&
             (net.tensor(want.name).constant || from == "int8" || from == "uint8")) {
    // Stored integers of no grid of their own (output_grid: a constant that DequantizeLinears read
    // on several grids, a model input of plain integers): their values.
    out = v;
  } else if (type == "float32") {
    if (!grid) return {{}, false, 0, fmt::format("no grid is known for '{}'", want.name)};
    double largest = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      const std::size_t c = channel_of(i);
      out[i] = grid->scale[c] * (v[i] - grid->zero[c]);
      largest = std::max(largest, grid->scale[c]);
    }
    e.step = steps * largest;
  } else {
    // A float output as the stored integers of the grid it was dequantised from.
    if (!grid) return {{}, false, 0, fmt::format("the model's float output '{}' has no grid to store it on", want.name)};
    const double qmin = type == "uint8" ? 0 : -128, qmax = type == "uint8" ? 255 : 127;
    const double shift = grid->type == type ? 0 : (type == "uint8" ? 128 : -128);
    double finest = grid->scale.empty() ? 0 : grid->scale[0];
    for (std::size_t i = 0; i < v.size(); ++i) {
      const std::size_t c = channel_of(i);
      out[i] = std::clamp(std::nearbyint(v[i] / grid->scale[c]) + grid->zero[c] + shift, qmin, qmax);
      finest = std::min(finest, grid->scale[c]);
    }
    e.stored = true;
    e.step = finest > 0 ? std::max(1.0, std::ceil(float_output_step(net, want.name) / finest - 1e-9)) : 1;
  }
  e.values = NdArray::from_doubles(dtypes::float64, out, shape);
  return e;
}

// The reference's runs (reference_network): one, or kCopyRuns where the outputs of the runs before
// the last stand in it under copy_run_name; each with the last run's output names, in order.
std::vector<ReferenceCase> reference_runs(const ReferenceCase& ref) {
  std::vector<ReferenceCase> runs(1, ReferenceCase{ref.inputs, {}});
  for (int run = 1; run < kCopyRuns; ++run) {
    ReferenceCase r{ref.inputs, {}};
    const std::string prefix = copy_run_name(run, "");
    for (const auto& o : ref.outputs) {
      if (o.name.rfind(prefix, 0) == 0) r.outputs.push_back({o.name.substr(prefix.size()), o.array});
    }
    if (!r.outputs.empty()) runs.insert(runs.end() - 1, std::move(r));
  }
  for (const auto& o : ref.outputs) {
    if (o.name.rfind("copyrun", 0) != 0) runs.back().outputs.push_back(o);
  }
  return runs;
}

// `net` is the network of the reference, `options` those of the conversion: the names and
// element types they ask for at the file's boundary (boundary_request) are the ones expected, and
// the shapes as the form's reader holds them (held_dims).
std::optional<Failure> compare(const Network& net, const ModelForm& form, const WrittenModel& written,
                               const ConvertedModel& c, const ReferenceCase& all_runs,
                               const std::vector<std::string>& options) {
  // The file is run on its planned memory, run after run as a runtime runs it. A file that
  // carries state (--copy-layers) is run as often as the reference, each run compared with the
  // reference's run; one that holds a variable otherwise is run twice, each run against the one
  // the reference gives.
  const std::vector<ReferenceCase> runs = reference_runs(all_runs);
  const ReferenceCase& ref = runs.back();
  try {
    testsupport::QnfEvaluator model(c.file, testsupport::QnfEvaluator::Memory::planned);
    const std::size_t file_runs = runs.size() > 1 ? runs.size() : model.holds_variables() ? 2 : 1;
    const auto layout_of = nhwc_layout;
    std::vector<std::string> ref_inputs, ref_outputs;
    for (const auto& i : ref.inputs) ref_inputs.push_back(i.name);
    for (const auto& o : ref.outputs) ref_outputs.push_back(o.name);
    const BoundaryRequest asked = boundary_request(options, ref_inputs, ref_outputs);
    const auto called = [](const std::string& name, const std::string& model_name) {
      return name == model_name ? fmt::format("'{}'", name) : fmt::format("'{}' (the model's '{}')", name, model_name);
    };
    // Inputs: the model's, by the names asked for.
    std::map<std::string, NdArray> feed;
    std::set<std::string> file_inputs;
    for (const auto& p : model.inputs()) file_inputs.insert(p.name);
    for (const auto& given : ref.inputs) {
      const std::string& name = asked.input_names.at(given.name);
      if (!file_inputs.erase(name)) {
        // Under --subgraph-inputs the file's inputs are those named and the model inputs whose
        // values an output needs: one whose values reach no output (only a Shape reads it) is
        // left out (also from a file converted so, and converted again without the cut).
        auto cut = option_names(options, "--subgraph-inputs");
        if (cut.empty()) cut = option_names(written.converted_with, "--subgraph-inputs");
        if (!cut.empty() && std::find(cut.begin(), cut.end(), given.name) == cut.end() &&
            !values_reach_an_output(net, given.name)) {
          continue;
        }
        return Failure{"inputs", fmt::format("the file has no input {} (its inputs: {})", called(name, given.name),
                                             fmt::join(file_inputs, ", "))};
      }
      // NHWC when either the model holds it so or the converter relaid it (not both); the
      // converter names the layouts by the model's names (by the file's where it reads a
      // file written with other names).
      const bool relaid_by_converter = layout_of(c.input_layouts, given.name) || layout_of(c.input_layouts, name);
      const bool nhwc = relaid_by_converter != (written.nhwc_inputs.count(given.name) > 0);
      const auto port = std::find_if(model.inputs().begin(), model.inputs().end(),
                                     [&](const auto& p) { return p.name == name; });
      // (An int8 or uint8 input on a stored grid takes what --input-type makes of its integers.)
      feed[name] = as_held(file_input_values(net, given.name, given.array, asked.input_type), form, nhwc);
      if (const Shape& fed = feed[name].shape(); port->shape != std::vector<std::int64_t>(fed.begin(), fed.end())) {
        return Failure{"shape", fmt::format("input {} has shape {} where the model's {} is held as {}{}",
                                            called(name, given.name), dims_text(port->shape),
                                            dims_text(given.array.shape()), dims_text(fed),
                                            nhwc ? " (NHWC of the model's NCHW)" : "")};
      }
      if (!asked.input_type.empty()) {
        const std::string got_type = qnf_type_name(c.file, port->layer);
        if (got_type != asked.input_type) {
          return Failure{"type", fmt::format("input {} is {} where --input-type asks {}", called(name, given.name),
                                             got_type, asked.input_type)};
        }
        // The values fed lie on the grid the input takes: the file holds each of them. (An
        // input whose values reach no output, such as one only a Shape reads, keeps no quantize
        // behind it in the file and takes the fixed grid; what it holds changes nothing.)
        // An int8 or uint8 input on a stored grid keeps that grid (its zero point moved by 128
        // under the other integer type).
        if (given.array.dtype() == dtypes::int8 || given.array.dtype() == dtypes::uint8) {
          Network typed = net;
          typed.options = options;
          const auto g = input_grid(typed, given.name);
          if (g && port->grid && (port->grid->scale.size() != g->scale.size() || port->grid->zero.size() != g->zero.size()))
            return Failure{"type", fmt::format("input {} holds {} scales where its grid has {}", called(name, given.name),
                                               port->grid->scale.size(), g->scale.size())};
          for (std::size_t k = 0; g && port->grid && k < g->scale.size(); ++k) {
            const double s = port->grid->scale[k], z = static_cast<double>(port->grid->zero[k]);
            if (std::fabs(s - g->scale[k]) > 1e-6 * g->scale[k] || z != g->zero[k]) {
              return Failure{"type", fmt::format("input {} is on a grid of scale {} and zero point {} where the model "
                                                 "stores it on scale {} and zero point {} ({} under --input-type)",
                                                 called(name, given.name), s, z, g->scale[k], g->zero[k], g->type)};
            }
          }
        } else if (port->grid && !port->grid->axis && port->grid->scale.size() == 1 &&
            values_reach_an_output(net, given.name)) {
          const double s = port->grid->scale[0], z = static_cast<double>(port->grid->zero[0]);
          const auto values = given.array.to_doubles();
          for (std::size_t i = 0; i < values.size(); ++i) {
            const double held = s * (std::nearbyint(values[i] / s + z) - z);
            if (std::fabs(held - values[i]) > 1e-6 * std::max(1.0, std::fabs(values[i]))) {
              return Failure{"values", fmt::format("input {} is {} on a grid of scale {} and zero point {}, which "
                                                   "does not hold the model's value {} (flat index {})",
                                                   called(name, given.name), got_type, s, z, values[i], i)};
            }
          }
        }
      }
    }
    if (!file_inputs.empty()) {
      return Failure{"inputs", fmt::format("the file has inputs the model lacks: {}", fmt::join(file_inputs, ", "))};
    }
    std::vector<std::string> got_names;
    for (const auto& p : model.outputs()) got_names.push_back(p.name);
    if (asked.output_names != got_names) {
      std::vector<std::string> a = asked.output_names, b = got_names;
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      if (a != b) {
        return Failure{"names", fmt::format("outputs {} where the model has {}{}", got_names, ref_outputs,
                                            asked.output_names != ref_outputs
                                                ? fmt::format(", asked to be named {}", asked.output_names)
                                                : std::string())};
      }
    }
    for (std::size_t run = 0; run < file_runs; ++run) {
    const auto values = model.run(feed);
    const std::string in_run =
        file_runs > 1 ? fmt::format(" in run {} of {} (the file carries state)", run + 1, file_runs) : "";
    const ReferenceCase& ref_run = runs[std::min(run, runs.size() - 1)];
    for (std::size_t k = 0; k < ref.outputs.size(); ++k) {
      // (An output of the same values in every run stands in the last run alone.)
      const auto in_this_run = std::find_if(ref_run.outputs.begin(), ref_run.outputs.end(),
                                            [&](const NamedArray& o) { return o.name == ref.outputs[k].name; });
      const NamedArray& want = in_this_run != ref_run.outputs.end() ? *in_this_run : ref.outputs[k];
      const std::string& name = asked.output_names[k];
      const std::string what = called(name, want.name);
      const auto port = std::find_if(model.outputs().begin(), model.outputs().end(),
                                     [&](const auto& p) { return p.name == name; });
      const bool relaid_by_converter = layout_of(c.output_layouts, want.name) || layout_of(c.output_layouts, name);
      const bool nhwc = relaid_by_converter != (written.nhwc_outputs.count(want.name) > 0);
      // (The shape the file holds the output in: held_dims, as of an input.)
      const std::vector<std::int64_t> held = held_dims(want.array.shape(), form.holds_five_dimensions_as_four());
      const std::vector<std::int64_t> want_dims = nhwc ? nhwc_dims(held) : held;
      const std::string note = nhwc ? " (NHWC of the model's NCHW)" : "";
      if (port->shape != want_dims) {
        return Failure{"shape", fmt::format("output {} has shape {}{} where ONNX Runtime gives {}{}", what,
                                            dims_text(port->shape), note, dims_text(want.array.shape()),
                                            held != std::vector<std::int64_t>(want.array.shape())
                                                ? fmt::format(", held as {}", dims_text(held))
                                                : std::string())};
      }
      const std::string got_type = qnf_type_name(c.file, port->layer);
      if (written.stored_outputs.count(want.name)) {
        // The stored integers the network dequantises, of their type, exactly.
        const auto dq = std::find_if(net.nodes.begin(), net.nodes.end(), [&](const Node& n) {
          return n.op == "DequantizeLinear" && n.outputs.at(0) == want.name;
        });
        const Tensor& stored = net.tensor(dq->inputs.at(0));
        if (got_type != elem_type_name(stored.type)) {
          return Failure{"type", fmt::format("output {} is {} where the model delivers its stored {} integers", what,
                                             got_type, elem_type_name(stored.type))};
        }
        const std::string diff = first_difference(
            what + " (stored integers)", values.at(name).stored(),
            NdArray::from_doubles(dtypes::float64, stored.values, Shape(stored.shape.begin(), stored.shape.end())), 1e-9);
        if (!diff.empty()) return Failure{"values", diff};
        continue;
      }
      const std::string model_type = want.array.dtype().name();
      // The type a file holds the model's output in (int64 values as int64_delivery says).
      const auto int64 = int64_delivery(net, want.name);
      const std::string want_type = int64 ? int64->type : model_type;
      // The element type asked for, or (--activation-datatype uint8) an int8 output moved to uint8.
      const std::string type = !asked.output_type.empty()                                          ? asked.output_type
                               : asked.uint8_activations && want_type == "int8" && got_type == "uint8" ? got_type
                                                                                                       : want_type;
      if (got_type != type) {
        return Failure{"type", fmt::format("output {} is {} where {}", what, got_type,
                                           type != want_type    ? "--output-type asks " + type
                                           : want_type != model_type ? fmt::format("the model's {} values are to be {}",
                                                                                   model_type, want_type)
                                                                : "the model gives " + want_type)};
      }
      const testsupport::EvalValue& got = values.at(name);
      if (got.real.shape() != want_dims) {
        return Failure{"shape", fmt::format("output {} evaluates to shape {} for its stored {}", what,
                                            dims_text(got.real.shape()), dims_text(want_dims))};
      }
      std::string diff;
      if (type != want_type) {
        const ExpectedOutput e = expected_in_type(net, want, type);
        if (!e.error.empty()) return Failure{"values", fmt::format("output {} is {}: {}", what, type, e.error)};
        const NdArray expected = as_held(e.values, form, nhwc);
        diff = e.stored ? first_difference(what + " (stored integers, " + type + ")", got.stored(), expected, e.step)
                        : first_difference(what + note + " (" + type + ")", got.real, expected, e.step);
      } else {
        const NdArray expected = as_held(want.array, form, nhwc);
        // Stored integers of a grid within one step, or within one step of the grid their
        // float operand was dequantised from where that one is coarser (a value halfway
        // between two steps there rounds apart in float32 and in double); other integers
        // exactly.
        const double integer_step =
            want.array.dtype().itemsize() == 1
                ? std::max(1.0, std::ceil(quantised_steps_per_operand_step(net, want.name)))
                : 1e-9;
        diff = want.array.dtype().is_integer()
                   ? first_difference(what + " (stored integers)", got.stored(), expected, integer_step)
                   : first_difference(what + note, got.real, expected, float_output_step(net, want.name),
                                      log_result(net, want.name));
      }
      if (!diff.empty()) {
        std::string text = diff + in_run;
        if (const auto bad = model.first_non_finite()) text += "; first non-finite layer: " + model.describe(*bad);
        return Failure{"values", text};
      }
    }
    }
  } catch (const testsupport::EvaluationError& e) {
    return Failure{"evaluation", std::string("the evaluator refuses the file: ") + e.what()};
  }
  return std::nullopt;
}

// ---- two orders of one network ----

std::string grid_text(const std::optional<testsupport::QuantGrid>& g) {
  if (!g) return "no grid";
  return fmt::format("{} scale {} zero point {}{}", g->type, g->scale, g->zero,
                     g->axis ? fmt::format(" along axis {}", *g->axis) : std::string());
}

std::string layout_text(const std::map<std::string, Layout>& layouts, const std::string& name) {
  return nhwc_layout(layouts, name) ? "NHWC of the model's NCHW" : "as the model has it";
}

// What differs between the files one model converts to in two orders of its nodes (`first` in
// the network's own order `own_nodes`, `second` in the other, `other_nodes`): whether it converts,
// the inputs and outputs (names, shapes, element types, grids and layouts), the values of the
// outputs on the reference's inputs, and the layers (testsupport::qnf_differences, layers taken by
// name). Nothing where they agree. The order of the outputs counts but in a format whose outputs
// are the nodes nothing reads, in the order of the graph (the ZIdud IR). Each conversion must be
// the one of its own order, and the two orders two: else the comparison would be blind.
// `files_compared` says whether both converted and every part of the two files was compared; `net`,
// the reference network, says what the files' inputs are fed (file_input_values).
std::optional<Failure> orders_differ(const Network& net, const ModelForm& form, const ConvertedOrder& first, const ConvertedOrder& second,
                                     const std::vector<std::string>& own_nodes,
                                     const std::vector<std::string>& other_nodes, const ReferenceCase& ref,
                                     const std::vector<std::string>& options, bool& files_compared) {
  files_compared = false;
  const auto order_text = [](const std::vector<std::string>& nodes) { return fmt::format("[{}]", fmt::join(nodes, ", ")); };
  if (own_nodes == other_nodes || first.nodes != own_nodes || second.nodes != other_nodes) {
    return Failure{"node order",
                   fmt::format("the two-order comparison is not handed each order's own conversion: it compares the "
                               "files converted from the nodes in the orders {} and {}, for the orders {} and {}",
                               order_text(first.nodes), order_text(second.nodes), order_text(own_nodes),
                               order_text(other_nodes))};
  }
  const WrittenModel& written = first.written;
  const ConvertedModel& a = first.converted;
  const ConvertedModel& b = second.converted;
  const auto differ = [](const std::string& what) {
    return Failure{"node order", "the model's nodes in another order give another file: " + what};
  };
  if (a.converted != b.converted) {
    return differ(a.converted ? "the model converts in its own order, and is refused in the other: " + b.error
                              : "the model is refused in its own order (" + a.error + "), and converts in the other");
  }
  if (!a.converted) return std::nullopt;
  try {
    testsupport::QnfEvaluator fa(a.file), fb(b.file);
    const auto ports = [](const std::vector<testsupport::QnfEvaluator::Port>& v) {
      std::vector<std::string> names;
      for (const auto& p : v) names.push_back(p.name);
      return names;
    };
    const auto port_text = [&](const testsupport::QnfEvaluator::Port& p, const ConvertedModel& c,
                               const std::map<std::string, Layout>& layouts, bool input) {
      return fmt::format("{} {}{}, {}", dims_text(p.shape), qnf_type_name(c.file, p.layer),
                         input ? ", " + grid_text(p.grid) : std::string(), layout_text(layouts, p.name));
    };
    std::vector<std::string> in_a = ports(fa.inputs()), in_b = ports(fb.inputs());
    std::sort(in_a.begin(), in_a.end());
    std::sort(in_b.begin(), in_b.end());
    if (in_a != in_b) return differ(fmt::format("inputs {} in one order, {} in the other", in_a, in_b));
    std::vector<std::string> out_a = ports(fa.outputs()), out_b = ports(fb.outputs());
    if (form.name() == "zidud") {
      std::sort(out_a.begin(), out_a.end());
      std::sort(out_b.begin(), out_b.end());
    }
    if (out_a != out_b) return differ(fmt::format("outputs {} in one order, {} in the other", out_a, out_b));
    for (std::size_t k = 0; k < fa.inputs().size(); ++k) {
      const auto& pa = fa.inputs()[k];
      const auto& pb = *std::find_if(fb.inputs().begin(), fb.inputs().end(),
                                     [&](const auto& p) { return p.name == pa.name; });
      const std::string ta = port_text(pa, a, a.input_layouts, true), tb = port_text(pb, b, b.input_layouts, true);
      if (ta != tb) return differ(fmt::format("input '{}': {} in one order, {} in the other", pa.name, ta, tb));
    }
    for (const auto& pa : fa.outputs()) {
      const auto& pb = *std::find_if(fb.outputs().begin(), fb.outputs().end(),
                                     [&](const auto& p) { return p.name == pa.name; });
      const std::string ta = port_text(pa, a, a.output_layouts, false), tb = port_text(pb, b, b.output_layouts, false);
      if (ta != tb) return differ(fmt::format("output '{}': {} in one order, {} in the other", pa.name, ta, tb));
    }
    // The same values fed to both, as the reference's inputs (laid out as the files hold them).
    std::vector<std::string> ref_inputs, ref_outputs;
    for (const auto& i : ref.inputs) ref_inputs.push_back(i.name);
    for (const auto& o : ref.outputs) ref_outputs.push_back(o.name);
    const BoundaryRequest asked = boundary_request(options, ref_inputs, ref_outputs);
    std::map<std::string, NdArray> feed;
    for (const auto& given : ref.inputs) {
      const std::string& name = asked.input_names.at(given.name);
      if (std::find(in_a.begin(), in_a.end(), name) == in_a.end()) continue;
      const bool relaid_by_converter = nhwc_layout(a.input_layouts, given.name) || nhwc_layout(a.input_layouts, name);
      const bool nhwc = relaid_by_converter != (written.nhwc_inputs.count(given.name) > 0);
      feed[name] = as_held(file_input_values(net, given.name, given.array, asked.input_type), form, nhwc);
    }
    const auto va = fa.run(feed);
    const auto vb = fb.run(feed);
    for (const auto& p : fa.outputs()) {
      const testsupport::EvalValue& x = va.at(p.name);
      const testsupport::EvalValue& y = vb.at(p.name);
      if (grid_text(x.grid) != grid_text(y.grid)) {
        return differ(fmt::format("output '{}': {} in one order, {} in the other", p.name, grid_text(x.grid),
                                  grid_text(y.grid)));
      }
      const std::vector<double> u = x.stored().to_doubles(), v = y.stored().to_doubles();
      if (u.size() != v.size()) {
        return differ(fmt::format("output '{}': {} values in one order, {} in the other", p.name, u.size(), v.size()));
      }
      for (std::size_t i = 0; i < u.size(); ++i) {
        const bool same = u[i] == v[i] || (std::isnan(u[i]) && std::isnan(v[i])) ||
                          std::fabs(u[i] - v[i]) <= kOrderValueTolerance * std::max(std::fabs(u[i]), std::fabs(v[i]));
        if (!same) {
          return differ(fmt::format("output '{}'{}: {} in one order, {} in the other (flat index {})", p.name,
                                    x.grid ? " (stored integers)" : "", u[i], v[i], i));
        }
      }
    }
  } catch (const testsupport::EvaluationError& e) {
    return differ(std::string("the evaluator refuses a file: ") + e.what());
  }
  // The same layers besides: each of one name, of the same kind, operands, parameters and data
  // (which convolution reads a shared filter and which its copy, which layer bears an output's
  // name), whatever order they come in.
  // (The ZIdud IR's outputs follow its graph, in any order.)
  const std::string d = testsupport::qnf_differences(
      a.file, b.file, testsupport::LayerOrder::any,
      form.name() == "zidud" ? testsupport::OutputOrder::any : testsupport::OutputOrder::same);
  files_compared = true;
  if (!d.empty()) return differ("the layers differ: " + d.substr(0, d.find('\n')));
  return std::nullopt;
}

}  // namespace

std::optional<Network> other_order(const Network& net, const ModelForm& form) {
  testsupport::SeededValues draw(fmt::format("{}/other order/{}", net.seed, form.name()));
  if (draw.uniform(0, 1) >= kOtherOrderShare) return std::nullopt;
  return in_another_order(net, draw.next());
}

std::vector<std::string> node_order(const Network& net) {
  std::vector<std::string> names;
  for (const Node& n : net.nodes) names.push_back(n.name);
  return names;
}

std::uint64_t written_digest(const WrittenModel& written) {
  // (The model's folder whole, or the files beside a model file.)
  const bool folder = fs::is_directory(written.path);
  const fs::path root = folder ? written.path : written.path.parent_path();
  std::vector<fs::path> files;
  const auto add = [&](const auto& entries) {
    for (const auto& e : entries) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
  };
  if (folder) {
    add(fs::recursive_directory_iterator(root));
  } else {
    add(fs::directory_iterator(root));
  }
  std::sort(files.begin(), files.end());
  std::uint64_t h = testsupport::text_hash("");
  for (const auto& f : files) {
    h = h * 0x100000001B3ull ^ testsupport::text_hash(fs::relative(f, root).string());
    h = h * 0x100000001B3ull ^ testsupport::text_hash(read_text(f));
  }
  return h;
}

ConvertedOrder convert_written(const Network& written_from, const WrittenModel& written,
                               const std::vector<std::string>& options, bool note_steps) {
  ConvertedOrder c{written, node_order(written_from), written_digest(written), {}};
  c.converted = testsupport::convert_model(written.path.string(), options, note_steps);
  return c;
}

std::string blind_order_comparison(const ModelForm& form, const FormRequest& request, const ConvertedOrder& first,
                                   const Network& other, const ConvertedOrder& second, const fs::path& dir) {
  if (first.digest != second.digest) return "";
  FormRequest reordered = request;
  reordered.network = other;
  fresh_folder(dir);
  if (written_digest(write_request(form, reordered, dir)) == first.digest) return "";
  return "the file converted for the other order of the nodes is the one of the network's own order, not the "
         "model the form writes for the other order: the two orders would not be compared";
}

OrderComparison compare_orders(const ModelForm& form, const FormRequest& request, const ConvertedOrder& own,
                               const Network& other, const ReferenceCase& ref, const fs::path& dir) {
  // A network handed over as the other order that keeps its own order of nodes compares nothing.
  if (std::equal(other.nodes.begin(), other.nodes.end(), request.network.nodes.begin(), request.network.nodes.end(),
                 [](const Node& a, const Node& b) { return a.name == b.name; })) {
    return {false, false, "node order",
            "the network given as the other order of the nodes keeps the network's own order: the two orders would "
            "not be compared"};
  }
  FormRequest reordered = request;
  reordered.network = other;
  fresh_folder(dir / "other_order");
  WrittenModel w;
  try {
    w = write_request(form, reordered, dir / "other_order");
  } catch (const NotExpressible& e) {
    return {false, false, "node order",
            std::string("the form writes the model in its own order of nodes, not in another: ") + e.what()};
  }
  const ConvertedOrder second = convert_written(reordered.network, w, reordered.options);
  if (std::string blind = blind_order_comparison(form, request, own, other, second, dir / "order_proof");
      !blind.empty()) {
    return {false, false, "node order", std::move(blind)};
  }
  OrderComparison result{own.digest != second.digest, false, "", ""};
  if (const auto f = orders_differ(request.network, form, own, second, node_order(request.network), node_order(other), ref,
                                   request.options, result.files_compared)) {
    result.kind = f->kind;
    result.failure = f->text;
  }
  return result;
}

std::string order_comparison_left_out(const OrderTotals& t) {
  if (t.checked < kOrderCoverageModels) return "";
  const auto none = [&](const char* what) {
    return fmt::format("of {} models checked, none {}: the two-order comparison leaves this format out", t.checked,
                       what);
  };
  if (t.reordered == 0) return none("was converted in another order of its nodes too");
  if (t.written_apart == 0) return none("was written in another order of its nodes");
  if (t.files_compared == 0) return none("had its two orders' files compared");
  return "";
}

namespace {

// Whether a conversion was made again from the model with its nodes in another order, and whether
// the form wrote that order otherwise (the written files differ) or alike.
enum class Reordering { none, written_alike, written_apart };

// Where the form writes the request's nodes in another order too (other_order): what differs
// between the file of that order and `own`, the file of the network's own (`reordered` says
// whether it does, and whether the two written models differ).
std::optional<Failure> in_the_other_order(const ModelForm& form, const FormRequest& request,
                                          const ConvertedOrder& own, const ReferenceCase& ref, const fs::path& dir,
                                          Reordering& reordered, bool& files_compared) {
  const auto other = other_order(request.network, form);
  if (!other) return std::nullopt;
  const OrderComparison compared = compare_orders(form, request, own, *other, ref, dir);
  reordered = compared.written_apart ? Reordering::written_apart : Reordering::written_alike;
  files_compared = compared.files_compared;
  if (compared.failure.empty()) return std::nullopt;
  return Failure{compared.kind, compared.failure};
}

// ---- one case ----

struct Outcome {
  enum class Kind { passed, refused, skipped, failed } kind = Kind::passed;
  std::string text;     // the refusal row, the reason of a skip, what fails
  std::string failure;  // the failure's kind
  std::string example;  // of a refusal: the seed and the error
  std::vector<std::string> steps;  // of a conversion: the pipeline rows that changed its graph
  Reordering reordered = Reordering::none;  // the model converted in another order of its nodes too
  bool order_files_compared = false;         // and the two orders' files compared whole
};

// The failure kind of a check that stops on an error of its own (no outcome of the conversion).
constexpr const char* kStopped = "check stopped";

// An error's kind, kept while a network is shrunk: its words, with each quoted name taken
// as what it names (a model input, or another tensor) and numbers left out.
std::string error_kind(const std::string& error, const Network& net) {
  std::string kind;
  for (std::size_t i = 0; i < error.size(); ++i) {
    if (error[i] == '\'') {
      const auto close = error.find('\'', i + 1);
      if (close != std::string::npos) {
        const std::string name = error.substr(i + 1, close - i - 1);
        kind += std::find(net.inputs.begin(), net.inputs.end(), name) != net.inputs.end() ? "<input>" : "<name>";
        i = close;
        continue;
      }
    }
    if (!std::isdigit(static_cast<unsigned char>(error[i]))) kind += error[i];
  }
  return "error " + kind;
}

// --quant-channel and --quant-tensor change a filter where the reference requantises one: a
// converter that says the option changes nothing where the reference requantises a filter
// (or changes one where the reference requantises none) dropped the request, or the
// reference asks for what the option does not do. Checked on the ONNX form (which holds the
// quantised convolutions) and the TFLite form (whose filters the converter reads as float
// values: the options change nothing); the QNF form's file is requantised already, and the
// NNEF and ZIdud forms are float.
std::optional<Failure> requantised_as_the_reference(const Network& drawn, const ModelForm& form,
                                                    const FormRequest& request, const ConvertedModel& c) {
  if (form.name() != "onnx" && form.name() != "tflite") return std::nullopt;
  for (const std::string flag : {"--quant-channel", "--quant-tensor"}) {
    if (!option_value(request.options, flag)) continue;
    const std::vector<std::string> convs = request.requantised ? requantised_convs(drawn, flag) : std::vector<std::string>{};
    const bool said_nothing = c.warnings.find("(" + flag + ") changes nothing") != std::string::npos;
    if (!convs.empty() && said_nothing) {
      return Failure{"requantisation", fmt::format("the converter says {} changes nothing, where the reference "
                                                   "requantises the filter of {}",
                                                   flag, fmt::join(convs, ", "))};
    }
    if (convs.empty() && !said_nothing) {
      return Failure{"requantisation",
                     fmt::format("the converter requantises a filter with {}, where the reference requantises none", flag)};
    }
  }
  return std::nullopt;
}

// Whether a refusal names `input` (none: "") as one whose default shape does not fit, with
// the option that gives another.
bool names_default_shape_input(const std::string& error, const std::string& input) {
  return input.empty() || (error.find("'" + input + "'") != std::string::npos &&
                           error.find("default shape") != std::string::npos &&
                           error.find("--default-shape") != std::string::npos);
}

// Whether `error` names a node unquoted where the converter's texts do: a shape propagation
// error ("... at node <name>") or the ONNX reader's refusal of a layer of five dimensions ("...
// 5-dim layer <name>, ..."), the name whole or as the front of a name a writer or the converter
// made of it.
bool names_unquoted_node(const std::string& error, const std::string& name) {
  for (const char* opening : {"Shape propagation failed at node ", "Unable to handle, 5-dim layer "}) {
    const std::string at = opening + name;
    const auto pos = error.find(at);
    if (pos == std::string::npos) continue;
    const std::size_t end = pos + at.size();
    if (end == error.size() || error[end] == '/' || error[end] == ':' || error[end] == ' ' || error[end] == ',' ||
        error[end] == ';' || error[end] == '\n' || error.compare(end, 4, "_ks_") == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string names_a_form_that_must_convert(const std::string& error, const Network& net, const WrittenModel& written) {
  for (const auto* forms : {&net.must_convert, &written.must_convert}) {
    for (const auto& [name, form] : *forms) {
      // (--output-type refuses an output of no grid naming it unquoted: a refusal of that output
      // alone where the draws put it on a grid; any other such output may be drawn to be refused.)
      const bool output_refused = form == kOutputMovedFromATypedInput &&
                                  error.find("cannot be applied to the model output " + name + ": it is a float result") !=
                                      std::string::npos;
      // (A layer the converter made of it takes its name and "_ks_" and what the layer does; a copy
      // drawn to convert is named by its pair, "--copy-layers source:target".)
      if (error.find("'" + name + "'") != std::string::npos || error.find("'" + name + "/") != std::string::npos ||
          error.find("(" + name + ")") != std::string::npos ||
          error.find("'" + name + "_ks_") != std::string::npos || names_unquoted_node(error, name) || output_refused) {
        return fmt::format("'{}', {}, which must convert", name, form);
      }
    }
  }
  return "";
}

bool another_cause_of_refusal(const Network& net, const std::string& form, const std::string& must_refuse,
                              const std::optional<std::string>& row) {
  if (!must_refuse.empty()) return true;
  if (form == "qnf" && row && row->rfind("QNF:", 0) == 0) return true;
  if (form != "onnx") return false;
  for (const auto& [input, recorded] : net.recorded_shapes) {
    const auto t = net.tensors.find(input);
    if (t == net.tensors.end() || t->second.shape.size() == 4) continue;
    const auto& dims = recorded.dims;
    if (!recorded.has_shape ||
        (dims.size() > 1 && std::any_of(dims.begin() + 1, dims.end(), [](const std::string& d) { return !d.empty(); }))) {
      return true;
    }
  }
  return false;
}

namespace {

// The failure of a refusal `error` that names a form drawn to convert where the draws give the
// model no other cause of refusal; "" otherwise.
std::string refused_naming_a_form_that_must_convert(const std::string& error, const Network& net,
                                                    const WrittenModel& written, const std::string& form,
                                                    const std::string& must_refuse,
                                                    const std::optional<std::string>& row) {
  const std::string named = names_a_form_that_must_convert(error, net, written);
  if (named.empty() || another_cause_of_refusal(net, form, must_refuse, row)) return "";
  return fmt::format("the conversion is refused naming {}: {}", named, error);
}

}  // namespace

std::string stored_input_refused_as_plain(const std::string& error, const Network& net,
                                          const std::vector<std::string>& options) {
  if (!option_value(options, "--input-type") || error.find("integers, with no quantisation grid") == std::string::npos) {
    return "";
  }
  const Network cut = cut_network(net);
  for (const auto& i : cut.inputs) {
    if (!stored_input_grid(cut, i)) continue;
    if (error.find("model input " + i + ":") != std::string::npos || error.find("'" + i + "'") != std::string::npos) {
      return fmt::format("the conversion is refused calling the model input '{}' plain integers, where the "
                         "DequantizeLinears that read it (directly or through nodes that move it) put it on one grid, "
                         "which makes it a quantised input on that grid: {}",
                         i, error);
    }
  }
  return "";
}

namespace {

// The failure of a refusal `error` that does not name the node it must (names_the_refused_node).
std::string unnamed_refusal(const std::string& opens, const std::vector<std::string>& holds, const std::string& error) {
  std::vector<std::string> words;
  if (!opens.empty()) words.push_back("opening with " + opens);
  for (const auto& h : holds) words.push_back(h);
  return fmt::format("the refusal does not name the node it must ({}): {}", fmt::join(words, ", "), error);
}

bool refusal_names_the_node(const std::string& error, const WrittenModel& written) {
  return e2e::names_the_refused_node(error, written.refusal_opens, written.refusal_holds);
}

// How the refusal of an output that needs a name of its own opens (own_name_refusal).
constexpr const char* kOwnNameRefusal = "ValueError: The model output ";

// Why a conversion must be refused ("" where it must convert): the form written around the
// network (WrittenModel::must_refuse), or an output the options leave without a name of its
// own (own_name_refusal).
std::string must_refuse(const WrittenModel& written, const std::string& own_name) {
  return written.must_refuse.empty() ? own_name : written.must_refuse;
}

// Whether the form's model of `drawn` converts without the model output `output` (a model input
// that nothing else reads goes with it); also where nothing else is left to convert.
bool converts_without(const ModelForm& form, const Network& drawn, const std::string& output, const fs::path& dir) {
  Network without = drawn;
  without.outputs.erase(std::remove(without.outputs.begin(), without.outputs.end(), output), without.outputs.end());
  if (without.outputs.empty()) return true;
  const auto input = std::find(without.inputs.begin(), without.inputs.end(), output);
  if (input != without.inputs.end() && without.readers(output).empty()) {
    without.inputs.erase(input);
    without.tensors.erase(output);
    without.recorded_shapes.erase(output);
  }
  without = pruned(std::move(without));
  keep_options_meaningful(drawn, without);
  const FormRequest request = form_request(without, form);
  if (!request.skip.empty()) return false;
  fresh_folder(dir);
  try {
    const WrittenModel written = write_request(form, request, dir);
    return testsupport::convert_model(written.path.string(), request.options).converted;
  } catch (const NotExpressible&) {
    return false;
  }
}

// `net` is the network drawn, with its options; each form is given what form_request says
// (the network or its cut, and the options its route takes). `written_draws`, where given, takes
// the listed draws the form's writer made (WrittenModel::draws).
Outcome check_case(const std::string& readme, const ModelForm& form, const Network& drawn, const Reference& ref,
                   const fs::path& dir, std::set<std::string>* written_draws = nullptr) {
  const FormRequest request = form_request(drawn, form);
  const Network& net = request.network;
  if (!request.skip.empty()) return {Outcome::Kind::skipped, request.skip, "", "", {}};
  if (const std::string why = form.cannot_express(net); !why.empty()) return {Outcome::Kind::skipped, why, "", "", {}};
  fresh_folder(dir);
  WrittenModel written;
  try {
    written = write_request(form, request, dir);
  } catch (const NotExpressible& e) {
    return {Outcome::Kind::skipped, e.what(), "", "", {}};
  }
  if (written_draws) *written_draws = written.draws;
  // (After the write: a network this form skips is no finding of this form, whatever the
  // reference makes of it.)
  if (!ref.values) return {Outcome::Kind::failed, "ONNX Runtime refuses the network: " + ref.error, "oracle", "", {}};
  const ConvertedOrder own = convert_written(net, written, request.options, true);
  const ConvertedModel& c = own.converted;
  Reordering reordered = Reordering::none;
  bool order_files_compared = false;
  if (const auto f = in_the_other_order(form, request, own, reference_runs(*ref.values).back(), dir, reordered,
                                        order_files_compared)) {
    return {Outcome::Kind::failed, f->text, f->kind, "", c.steps_changed, reordered, order_files_compared};
  }
  const std::string own_name = own_name_refusal(cut_network(net), request.options);
  if (!c.converted) {
    const auto row = listed_refusal(readme, form.refusal_heading(), c.error, net);
    if (std::string f = refused_naming_a_form_that_must_convert(c.error, net, written, form.name(),
                                                                must_refuse(written, own_name), row);
        !f.empty()) {
      return {Outcome::Kind::failed, std::move(f), "must convert", "", {}};
    }
    if (std::string f = stored_input_refused_as_plain(c.error, net, request.options); !f.empty()) {
      return {Outcome::Kind::failed, std::move(f), "input type", "", {}};
    }
    if (row) {
      // A refusal that does not name the input whose default shape does not fit counts where
      // the model is refused with a default shape that fits as well (another node comes first).
      if (!names_default_shape_input(c.error, written.must_name) &&
          testsupport::convert_model(written.path.string(), with_fitting_default_shape(net, request.options))
              .converted) {
        return {Outcome::Kind::failed,
                fmt::format("the refusal does not name the input '{}' whose default shape does not fit: {}",
                            written.must_name, c.error),
                "refusal naming", "", {}};
      }
      // A refusal that does not name the int64 output it must name counts where the model is
      // refused without that output as well (another node comes first).
      if (!written.must_name_tensor.empty() && c.error.find("'" + written.must_name_tensor + "'") == std::string::npos &&
          (written.without_extra_outputs.empty()
               ? converts_without(form, drawn, written.must_name_tensor, dir / "without")
               : testsupport::convert_model(written.without_extra_outputs.string(), request.options).converted)) {
        return {Outcome::Kind::failed,
                fmt::format("the refusal does not name the output '{}': {}", written.must_name_tensor, c.error),
                "refusal naming", "", {}};
      }
      // A refusal that does not name the node drawn to be refused counts where the model is refused
      // without that node as well (another node comes first).
      if (!refusal_names_the_node(c.error, written) &&
          (written.refused_node.empty() || !refused_without(form, drawn, written.refused_node, dir / "without"))) {
        return {Outcome::Kind::failed,
                unnamed_refusal(written.refusal_opens, written.refusal_holds, c.error), "refusal naming", "", {}};
      }
      if (own_name.empty() && c.error.rfind(kOwnNameRefusal, 0) == 0) {
        return {Outcome::Kind::failed, "the conversion is refused for want of an output name where no output needs "
                                       "one: " + c.error,
                error_kind(c.error, net), "", {}};
      }
      return {Outcome::Kind::refused, *row, "", fmt::format("{}: {}", net.seed, c.error), {}, reordered,
              order_files_compared};
    }
    return {Outcome::Kind::failed, "conversion ends in an error the README does not list: " + c.error,
            error_kind(c.error, net), "", {}};
  }
  if (const std::string why = must_refuse(written, own_name); !why.empty()) {
    return {Outcome::Kind::failed, "the conversion succeeds where it must be refused: " + why, "must refuse", "",
            c.steps_changed};
  }
  if (const auto f = requantised_as_the_reference(drawn, form, request, c)) {
    return {Outcome::Kind::failed, f->text, f->kind, "", c.steps_changed};
  }
  if (const auto f = compare(reference_network(drawn, request.requantised), form, written, c, *ref.values, request.options)) {
    return {Outcome::Kind::failed, f->text, f->kind, "", c.steps_changed};
  }
  return {Outcome::Kind::passed, "", "", "", c.steps_changed, reordered, order_files_compared};
}

// ---- the shrinker ----

Network without_node(const Network& net, std::size_t k) {
  Network out = net;
  out.nodes.erase(out.nodes.begin() + static_cast<std::ptrdiff_t>(k));
  return out;
}

void rename_reads(Network& net, const std::string& from, const std::string& to) {
  for (Node& n : net.nodes) std::replace(n.inputs.begin(), n.inputs.end(), from, to);
}

// Smaller networks, each one step from `net`: one output fewer; one output moved up to an
// operand of its node; one input nothing reads fewer; one node bypassed (its readers read an
// operand of the same shape and type); one node cut off (its result becomes a model input);
// one option, or one name of a cut, fewer. The options of each follow it
// (keep_options_meaningful).
std::vector<Network> smaller(const Network& net) {
  std::vector<Network> out = with_fewer_options(net);
  const std::size_t requests = out.size();
  const auto is_listed = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  if (net.outputs.size() > 1) {
    for (std::size_t k = 0; k < net.outputs.size(); ++k) {
      Network n = net;
      n.outputs.erase(n.outputs.begin() + static_cast<std::ptrdiff_t>(k));
      out.push_back(pruned(std::move(n)));
    }
  }
  // An output moved up to an operand of the node that makes it: the tail after it goes.
  for (std::size_t k = 0; k < net.outputs.size(); ++k) {
    for (const Node& n : net.nodes) {
      if (n.outputs.front() != net.outputs[k]) continue;
      for (const auto& in : n.inputs) {
        if (in.empty() || net.tensor(in).constant || is_listed(net.outputs, in) || is_listed(net.inputs, in)) continue;
        Network shorter = net;
        shorter.outputs[k] = in;
        out.push_back(pruned(std::move(shorter)));
        break;
      }
    }
  }
  for (std::size_t k = 0; k < net.inputs.size(); ++k) {
    if (!net.readers(net.inputs[k]).empty() || is_listed(net.outputs, net.inputs[k])) continue;
    Network n = net;
    n.tensors.erase(n.inputs[k]);
    n.inputs.erase(n.inputs.begin() + static_cast<std::ptrdiff_t>(k));
    out.push_back(std::move(n));
  }
  for (std::size_t k = net.nodes.size(); k-- > 0;) {
    const Node& node = net.nodes[k];
    if (node.outputs.size() != 1) continue;
    const Tensor& result = net.tensor(node.outputs[0]);
    const bool output = is_listed(net.outputs, result.name);
    for (const auto& in : node.inputs) {
      if (in.empty() || output) continue;
      const Tensor& operand = net.tensor(in);
      if (operand.constant || operand.shape != result.shape || operand.type != result.type) continue;
      Network n = without_node(net, k);
      rename_reads(n, result.name, in);
      out.push_back(pruned(std::move(n)));
      break;
    }
    if (result.type == ElemType::float32 && !result.shape.empty()) {
      Network n = without_node(net, k);
      n.inputs.push_back(result.name);
      out.push_back(pruned(std::move(n)));
    }
  }
  for (std::size_t k = requests; k < out.size(); ++k) keep_options_meaningful(net, out[k]);
  return out;
}

std::string rerun_line(const CheckSettings& s, const std::string& how) { return s.program + " " + how; }

// Shrinks a failing network while the same kind of failure holds.
Network shrink(const CheckSettings& s, const std::string& readme, const ModelForm& form, Network net,
               const std::string& failure, Outcome& outcome) {
  const fs::path root = s.scratch / "shrink";
  for (int round = 0; round < 200; ++round) {
    std::vector<Network> candidates = smaller(net);
    if (candidates.empty()) break;
    fresh_folder(root / "oracle");
    for (std::size_t k = 0; k < candidates.size(); ++k) {
      write_oracle_case(candidates[k], root / "oracle" / fmt::format("{:04}", k),
                        form_request(candidates[k], form).requantised);
    }
    run_oracle(s, root / "oracle");
    bool smaller_found = false;
    for (std::size_t k = 0; k < candidates.size() && !smaller_found; ++k) {
      const Reference ref = read_reference(root / "oracle" / fmt::format("{:04}", k));
      if (!ref.values) continue;
      Outcome o;
      try {
        o = check_case(readme, form, candidates[k], ref, root / "model");
      } catch (const std::exception& e) {
        o = {Outcome::Kind::failed, e.what(), kStopped, "", {}};
      }
      if (std::getenv("KQ_E2E_DEBUG")) {
        std::cerr << fmt::format("shrink round {} candidate {} ({} nodes): {} {}\n", round, k,
                                 candidates[k].nodes.size(), o.failure, o.text);
      }
      if (o.kind == Outcome::Kind::failed && o.failure == failure) {
        net = std::move(candidates[k]);
        outcome = std::move(o);
        smaller_found = true;
      }
    }
    if (!smaller_found) break;
  }
  return net;
}

// Writes a finding: the model in the format, its ONNX form with inputs and ONNX Runtime's
// outputs, the options and the network's description. Returns the replay command.
std::string write_finding(const CheckSettings& s, const ModelForm& form, const Network& net, const fs::path& oracle,
                          const std::string& text) {
  const fs::path dir = s.findings / fmt::format("{}-{}", form.name(), net.seed);
  fresh_folder(dir);
  fs::create_directories(dir / "model");
  const FormRequest request = form_request(net, form);
  const WrittenModel written = write_request(form, request, dir / "model");
  fs::copy(oracle, dir / "oracle", fs::copy_options::recursive);
  write_text(dir / "form.txt", form.name() + "\n");
  write_text(dir / "model_path.txt", fs::relative(written.path, dir).string() + "\n");
  // The model in the other order of its nodes, where the form writes one (the file converted
  // from it must be the same).
  if (const auto other = other_order(request.network, form)) {
    FormRequest reordered = request;
    reordered.network = *other;
    fs::create_directories(dir / "other_order");
    const WrittenModel w = write_request(form, reordered, dir / "other_order");
    write_text(dir / "other_order_path.txt", fs::relative(w.path, dir).string() + "\n");
    // Which order of the nodes each model was written in.
    write_text(dir / "own_order.txt", fmt::format("{}\n", fmt::join(node_order(request.network), "\n")));
    write_text(dir / "other_order.txt", fmt::format("{}\n", fmt::join(node_order(*other), "\n")));
  }
  // The options of the form's conversion (its route's share of the request).
  std::string options;
  for (const auto& o : request.options) options += o + "\n";
  write_text(dir / "options.txt", options);
  const auto lines = [](const std::set<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += n + "\n";
    return text;
  };
  write_text(dir / "nhwc_inputs.txt", lines(written.nhwc_inputs));
  write_text(dir / "nhwc_outputs.txt", lines(written.nhwc_outputs));
  write_text(dir / "stored_outputs.txt", lines(written.stored_outputs));
  write_text(dir / "must_refuse.txt",
             must_refuse(written, own_name_refusal(cut_network(request.network), request.options)) + "\n");
  write_text(dir / "must_name.txt", written.must_name + "\n");
  std::string must_convert;
  for (const auto* forms : {&net.must_convert, &written.must_convert}) {
    for (const auto& [name, form] : *forms) must_convert += name + "\t" + form + "\n";
  }
  write_text(dir / "must_convert.txt", must_convert);
  write_text(dir / "refused_node.txt",
             fmt::format("{}\n{}\n", written.refusal_opens, fmt::join(written.refusal_holds, "\t")));
  std::string converted_with;
  for (const auto& o : written.converted_with) converted_with += o + "\n";
  write_text(dir / "converted_with.txt", converted_with);
  write_text(dir / "network.txt", describe(net));
  write_text(dir / "failure.txt", text + "\n");
  return rerun_line(s, "--replay " + dir.string());
}

std::string options_text(const std::vector<std::string>& options) {
  std::vector<std::string> words;
  for (const auto& o : options) words.push_back(o.empty() || o.find(' ') != std::string::npos ? "'" + o + "'" : o);
  return words.empty() ? "(none)" : fmt::format("{}", fmt::join(words, " "));
}

// A network read back from an ONNX model: what the comparison and the refusal rule need
// (nodes, inputs, outputs, constants).
Network network_of_onnx(const std::string& bytes) {
  onnx::ModelProto m;
  if (!m.ParseFromString(bytes)) throw std::runtime_error("cannot parse the reference model");
  Network net;
  // The element type (the grids of the comparison read the type of a zero point, the int64
  // rule that of an output).
  const auto type_of = [](int code) {
    switch (code) {
      case onnx::TensorProto::INT8: return ElemType::int8;
      case onnx::TensorProto::UINT8: return ElemType::uint8;
      case onnx::TensorProto::INT32: return ElemType::int32;
      case onnx::TensorProto::INT64: return ElemType::int64;
      case onnx::TensorProto::DOUBLE: return ElemType::float64;
      default: return ElemType::float32;
    }
  };
  for (const auto& t : m.graph().initializer()) {
    Tensor c;
    c.name = t.name();
    c.constant = true;
    const NdArray a = testsupport::array_from_tensor_proto(t);
    c.values = a.to_doubles();
    c.shape.assign(a.shape().begin(), a.shape().end());
    c.type = type_of(t.data_type());
    net.tensors[c.name] = c;
  }
  for (const auto& i : m.graph().input()) {
    if (net.tensors.count(i.name())) continue;
    net.inputs.push_back(i.name());
    net.tensors[i.name()].name = i.name();
    net.tensors[i.name()].type = type_of(i.type().tensor_type().elem_type());
  }
  for (const auto& n : m.graph().node()) {
    Node node{n.op_type(), n.name(), {n.input().begin(), n.input().end()}, {n.output().begin(), n.output().end()}, {},
              n.domain()};
    // (The modes the tolerance reads: a nearest Resize moves values, another computes them.)
    for (const auto& a : n.attribute()) {
      if (a.type() == onnx::AttributeProto::STRING) node.attributes[a.name()] = Attribute::string(a.s());
    }
    for (const auto& o : node.outputs) net.tensors[o].name = o;
    net.nodes.push_back(std::move(node));
  }
  for (const auto& o : m.graph().output()) {
    net.outputs.push_back(o.name());
    if (!net.tensors[o.name()].constant) net.tensors[o.name()].type = type_of(o.type().tensor_type().elem_type());
  }
  return net;
}

}  // namespace

bool refused_without(const ModelForm& form, const Network& drawn, const std::string& node, const fs::path& dir) {
  Network without = drawn;
  std::set<std::string> gone;
  without.nodes.clear();
  for (const Node& n : drawn.nodes) {
    if (n.name == node || std::any_of(n.inputs.begin(), n.inputs.end(), [&](const std::string& i) { return gone.count(i) > 0; })) {
      gone.insert(n.outputs.begin(), n.outputs.end());
    } else {
      without.nodes.push_back(n);
    }
  }
  without.outputs.erase(std::remove_if(without.outputs.begin(), without.outputs.end(),
                                       [&](const std::string& o) { return gone.count(o) > 0; }),
                        without.outputs.end());
  if (without.outputs.empty()) return false;
  without = pruned(std::move(without));
  keep_options_meaningful(drawn, without);
  const FormRequest request = form_request(without, form);
  if (!request.skip.empty() || !form.cannot_express(request.network).empty()) return false;
  fresh_folder(dir);
  try {
    const WrittenModel written = write_request(form, request, dir);
    return !testsupport::convert_model(written.path.string(), request.options).converted;
  } catch (const NotExpressible&) {
    return false;
  }
}

bool names_the_refused_node(const std::string& error, const std::string& opens, const std::vector<std::string>& holds) {
  const auto colon = error.find(": ");
  const std::string text = colon == std::string::npos ? error : error.substr(colon + 2);
  return text.rfind(opens, 0) == 0 && std::all_of(holds.begin(), holds.end(), [&](const std::string& h) {
           return text.find(h) != std::string::npos;
         });
}

double float_output_step(const Network& net, const std::string& name) {
  const double step = dequantised_step(net, name);
  return step > 0 ? step + requantised_operand_step(net, name) : 0;
}

bool log_result(const Network& net, const std::string& name) {
  // (Operations that move values of their first operand and compute none.)
  static const std::set<std::string> kMoves = {"Reshape", "Flatten", "Transpose", "Squeeze", "Unsqueeze", "Identity",
                                               "Slice",   "Gather",  "Split",     "Expand"};
  std::string t = name;
  for (int depth = 0; depth < 64; ++depth) {
    const auto m = std::find_if(net.nodes.begin(), net.nodes.end(), [&](const Node& n) {
      return std::find(n.outputs.begin(), n.outputs.end(), t) != n.outputs.end();
    });
    if (m == net.nodes.end()) return false;
    if (m->op == "Log") return true;
    // (A LeakyRelu of slope 1 is its operand.)
    const Attribute* alpha = m->op == "LeakyRelu" ? m->attribute("alpha") : nullptr;
    if (!kMoves.count(m->op) && !(alpha && alpha->reals == std::vector<float>{1.0f})) return false;
    t = m->inputs.at(0);
  }
  return false;
}

std::optional<std::string> listed_refusal(const std::string& readme, const std::string& heading,
                                          const std::string& error, const Network&) {
  const auto colon = error.find(": ");
  if (colon == std::string::npos) return std::nullopt;
  const std::string kind = error.substr(0, colon);
  const std::string text = error.substr(colon + 2);
  // Rows a form never meets where the converter is sound: the ZIdud form records each result's
  // shape as the network computes it, so a recorded shape refused as inconsistent is a shape
  // the converter computed otherwise.
  static const std::map<std::string, std::vector<std::string>> kNeverMet = {
      {"ZIdud IR:", {"A result whose shape the model records otherwise"}}};
  const auto never_met = [&](const RefusalRow& row) {
    const auto it = kNeverMet.find(heading);
    return it != kNeverMet.end() && std::any_of(it->second.begin(), it->second.end(), [&](const std::string& what) {
             return row.what.rfind(what, 0) == 0;
           });
  };
  for (const RefusalRow& row : refusal_rows(readme)) {
    if (row.heading != heading && row.heading != "Every format:") continue;
    if (row.kind != kind || never_met(row)) continue;
    // The row's quoted words, where they open the message (or where the quote opens with "…").
    const bool named = std::any_of(row.patterns.begin(), row.patterns.end(),
                                   [&](const std::regex& p) { return std::regex_search(text, p, std::regex_constants::match_continuous); });
    if (named) return row.heading + " " + row.what;
  }
  return std::nullopt;
}

CheckTotals check_seeds(const CheckSettings& s, std::uint64_t first, std::uint64_t count, std::ostream& out) {
  const std::string readme = read_text(s.readme);
  refusal_rows(readme);  // the README's tables must be there
  std::vector<const ModelForm*> forms;
  for (const auto& f : model_forms()) {
    if (s.forms.empty() || std::find(s.forms.begin(), s.forms.end(), f->name()) != s.forms.end()) {
      forms.push_back(f.get());
    }
  }
  std::map<std::string, CheckTotals> totals;
  // Per form: the two-order comparisons (OrderTotals).
  std::map<std::string, OrderTotals> orders;
  std::map<std::string, std::map<std::string, std::size_t>> refusals;
  std::map<std::string, std::map<std::string, std::string>> examples;
  std::map<std::string, std::map<std::string, std::size_t>> skips;
  // Per option or request drawn (option_draws.hpp): the networks that draw it, and per format
  // the conversions that pass or are refused with it.
  std::map<std::string, std::size_t> drawn;
  std::map<std::string, std::map<std::string, std::pair<std::size_t, std::size_t>>> drawn_outcomes;
  // Per form: how many of its conversions each pipeline row changed.
  std::map<std::string, std::map<std::string, std::size_t>> steps;
  fs::create_directories(s.scratch);
  std::size_t shrunk_count = 0;
  std::size_t undrawn = 0;  // seeds whose network could not be drawn or written
  for (std::uint64_t start = first; start < first + count; start += s.batch) {
    const std::uint64_t end = std::min<std::uint64_t>(first + count, start + s.batch);
    const fs::path oracle = s.scratch / "oracle";
    fresh_folder(oracle);
    std::vector<Network> nets;
    // A network whose filters an option requantises has a second reference without them,
    // for the forms whose model holds no such filter (FormRequest::requantised).
    const auto requantises = [](const Network& net) {
      return !requantised_convs(net, "--quant-channel").empty() || !requantised_convs(net, "--quant-tensor").empty();
    };
    for (std::uint64_t seed = start; seed < end; ++seed) {
      // A seed whose network cannot be drawn or written fails alone: the others go on.
      try {
        Network net = generate_onnx_network(seed);
        write_oracle_case(net, oracle / std::to_string(seed));
        if (requantises(net)) write_oracle_case(net, oracle / fmt::format("{}-as-is", seed), false);
        nets.push_back(std::move(net));
      } catch (const std::exception& e) {
        fs::remove_all(oracle / std::to_string(seed));
        fs::remove_all(oracle / fmt::format("{}-as-is", seed));
        ++undrawn;
        out << fmt::format("FAILED seed {} (every format): the network cannot be drawn or written: {}\n", seed, e.what());
        out << fmt::format("  rerun: {}\n", rerun_line(s, fmt::format("--print {}", seed)));
      }
    }
    run_oracle(s, oracle);
    for (const Network& net : nets) {
      const Reference requantised_ref = read_reference(oracle / std::to_string(net.seed));
      const std::optional<Reference> as_is_ref =
          requantises(net) ? std::optional(read_reference(oracle / fmt::format("{}-as-is", net.seed))) : std::nullopt;
      const std::vector<std::string> features = drawn_features(net);
      for (const auto& f : features) ++drawn[f];
      for (const ModelForm* form : forms) {
        const bool as_is = as_is_ref && !form_request(net, *form).requantised;
        const fs::path ref_folder = oracle / (as_is ? fmt::format("{}-as-is", net.seed) : std::to_string(net.seed));
        const Reference& ref = as_is ? *as_is_ref : requantised_ref;
        Outcome o;
        std::set<std::string> written_draws;
        try {
          o = check_case(readme, *form, net, ref, s.scratch / "model", &written_draws);
        } catch (const std::exception& e) {
          // (An error of the check itself, such as a writer's: that seed and format fail, the run goes on.)
          o = {Outcome::Kind::failed, std::string("the check of this model stops on an error: ") + e.what(), kStopped,
               "", {}};
        }
        // (The forms a writer drew count once per model written so.)
        std::vector<std::string> form_features = features;
        for (const auto& d : written_draws) {
          form_features.push_back("drawn: " + d);
          ++drawn[form_features.back()];
        }
        for (const auto& f : form_features) {
          auto& [passed, refused] = drawn_outcomes[f][form->name()];
          if (o.kind == Outcome::Kind::passed) ++passed;
          if (o.kind == Outcome::Kind::refused) ++refused;
        }
        for (const auto& step : o.steps) ++steps[form->name()][step];
        OrderTotals& order = orders[form->name()];
        if (o.kind != Outcome::Kind::skipped) ++order.checked;
        if (o.reordered != Reordering::none) ++order.reordered;
        if (o.reordered == Reordering::written_apart) ++order.written_apart;
        if (o.order_files_compared) ++order.files_compared;
        CheckTotals& t = totals[form->name()];
        switch (o.kind) {
          case Outcome::Kind::passed: ++t.passed; continue;
          case Outcome::Kind::skipped:
            ++t.skipped;
            ++skips[form->name()][std::regex_replace(o.text, std::regex("'[^']*'"), "'…'")];
            continue;
          case Outcome::Kind::refused:
            ++t.refused;
            if (std::getenv("KQ_E2E_SHOW_REFUSALS")) out << fmt::format("refusal, format {}, seed {}\n", form->name(), o.example);
            if (refusals[form->name()][o.text]++ == 0) examples[form->name()][o.text] = o.example;
            continue;
          case Outcome::Kind::failed: ++t.failed; break;
        }
        out << fmt::format("FAILED seed {} format {} options {}: {}\n", net.seed, form->name(), options_text(net.options),
                           o.text);
        out << fmt::format("  rerun: {}\n", rerun_line(s, fmt::format("--seed {} --format {}", net.seed, form->name())));
        if (o.failure == kStopped) continue;  // no model to shrink or replay
        try {
          Network small = net;
          fs::path small_oracle = ref_folder;
          if (s.shrink && o.failure != "oracle" && shrunk_count++ < s.shrink_limit) {
            Outcome shrunk = o;
            small = shrink(s, readme, *form, net, o.failure, shrunk);
            if (describe(small) != describe(net) || small.options != net.options) {
              small_oracle = s.scratch / "shrunk";
              fresh_folder(small_oracle);
              write_oracle_case(small, small_oracle / "case", form_request(small, *form).requantised);
              run_oracle(s, small_oracle);
              small_oracle /= "case";
              o = shrunk;
            }
          }
          const std::string replay_command = write_finding(s, *form, small, small_oracle, o.text);
          out << fmt::format("  shrunk to {} nodes, options {}: {}\n", small.nodes.size(), options_text(small.options),
                             o.text);
          std::istringstream lines(describe(small));
          for (std::string line; std::getline(lines, line);) out << "    " << line << "\n";
          out << fmt::format("  replay the shrunk model: {}\n", replay_command);
        } catch (const std::exception& e) {
          out << fmt::format("  (no shrunk model: {})\n", e.what());
        }
      }
    }
  }
  CheckTotals all;
  for (const auto& [name, t] : totals) {
    // A format whose two orders the run never compared fails the run (beside its models' counts).
    const OrderTotals& order = orders[name];
    if (const std::string left_out = order_comparison_left_out(order); !left_out.empty()) {
      ++all.failed;
      out << fmt::format("FAILED format {}: {}\n", name, left_out);
    }
    out << fmt::format("{}: {} models: {} passed, {} refused as the README lists, {} skipped, {} failed\n", name,
                       t.passed + t.refused + t.skipped + t.failed, t.passed, t.refused, t.skipped, t.failed);
    out << fmt::format("  checked in another order of the nodes too: {} (written in another order: {}; alike: {}; "
                       "both converted and their files compared: {})\n",
                       order.reordered, order.written_apart, order.reordered - order.written_apart,
                       order.files_compared);
    for (const auto& [row, n] : refusals[name]) {
      out << fmt::format("  refused {} x {} (seed {})\n", n, row, examples[name][row]);
    }
    for (const auto& [why, n] : skips[name]) out << fmt::format("  skipped {} x {}\n", n, why.substr(0, 160));
    // Reach: the pipeline rows that changed the graph of a converted model, and those that never did.
    std::vector<std::string> fired, idle;
    for (const auto& step : GraphPasses::pipeline()) {
      const auto it = steps[name].find(step.name);
      if (it == steps[name].end()) idle.emplace_back(step.name);
      else fired.push_back(fmt::format("{} {}", step.name, it->second));
    }
    out << fmt::format("  pass rows that changed a converted graph: {}\n", fmt::join(fired, ", "));
    out << fmt::format("  pass rows that changed none: {}\n", fmt::join(idle, ", "));
    all.passed += t.passed;
    all.refused += t.refused;
    all.skipped += t.skipped;
    all.failed += t.failed;
  }
  if (undrawn > 0) out << fmt::format("seeds whose network could not be drawn or written: {} failed\n", undrawn);
  all.failed += undrawn;
  if (!drawn.empty()) out << "options and requests drawn (networks; per format: conversions passed / refused):\n";
  for (const auto& [feature, networks] : drawn) {
    std::vector<std::string> per_form;
    for (const auto& [form, counts] : drawn_outcomes[feature]) {
      per_form.push_back(fmt::format("{} {}/{}", form, counts.first, counts.second));
    }
    out << fmt::format("  {}: {}; {}\n", feature, networks, fmt::join(per_form, ", "));
  }
  std::vector<std::string> never;
  for (const auto& step : GraphPasses::pipeline()) {
    if (std::none_of(steps.begin(), steps.end(), [&](const auto& form) { return form.second.count(step.name) > 0; })) {
      never.emplace_back(step.name);
    }
  }
  out << fmt::format("pass rows that changed no converted graph of any form: {}\n",
                     never.empty() ? std::string("none") : fmt::format("{}", fmt::join(never, ", ")));
  return all;
}

std::string replay(const CheckSettings& s, const fs::path& folder) {
  const std::string form_name = trimmed(read_text(folder / "form.txt"));
  const ModelForm* form = model_form(form_name);
  if (!form) throw std::runtime_error("no format '" + form_name + "'");
  Network net = network_of_onnx(read_text(folder / "oracle" / "model.onnx"));
  std::istringstream options(read_text(folder / "options.txt"));
  for (std::string line; std::getline(options, line);) net.options.push_back(line);
  const fs::path model = folder / trimmed(read_text(folder / "model_path.txt"));
  const ConvertedModel c = testsupport::convert_model(model.string(), net.options);
  const std::string must_refuse = fs::exists(folder / "must_refuse.txt") ? trimmed(read_text(folder / "must_refuse.txt")) : "";
  // The layouts of the model (written beside it).
  const auto names = [&](const char* file) {
    std::set<std::string> out;
    if (!fs::exists(folder / file)) return out;
    std::istringstream lines(read_text(folder / file));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) out.insert(line);
    }
    return out;
  };
  WrittenModel written;
  written.path = model;
  written.nhwc_inputs = names("nhwc_inputs.txt");
  written.nhwc_outputs = names("nhwc_outputs.txt");
  written.stored_outputs = names("stored_outputs.txt");
  written.must_refuse = must_refuse;
  const auto reference = testsupport::read_reference_case(folder / "oracle" / "test_data_set_0");
  if (fs::exists(folder / "other_order_path.txt")) {
    const fs::path other = folder / trimmed(read_text(folder / "other_order_path.txt"));
    const auto order = [&](const char* file) {
      std::vector<std::string> nodes;
      std::istringstream lines(read_text(folder / file));
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) nodes.push_back(line);
      }
      return nodes;
    };
    const std::vector<std::string> own_nodes = order("own_order.txt"), other_nodes = order("other_order.txt");
    WrittenModel other_written = written;
    other_written.path = other;
    const ConvertedOrder first{written, own_nodes, 0, c};
    const ConvertedOrder second{other_written, other_nodes, 0,
                                testsupport::convert_model(other.string(), net.options)};
    bool files_compared = false;
    if (const auto f = orders_differ(net, *form, first, second, own_nodes, other_nodes, reference, net.options,
                                     files_compared)) {
      return f->text;
    }
  }
  if (c.converted && !must_refuse.empty()) return "the conversion succeeds where it must be refused: " + must_refuse;
  if (fs::exists(folder / "must_convert.txt")) {
    std::istringstream lines(read_text(folder / "must_convert.txt"));
    for (std::string line; std::getline(lines, line);) {
      const auto tab = line.find('\t');
      if (tab != std::string::npos) written.must_convert[line.substr(0, tab)] = line.substr(tab + 1);
    }
  }
  if (!c.converted) {
    const auto row = listed_refusal(read_text(s.readme), form->refusal_heading(), c.error, net);
    if (std::string f = refused_naming_a_form_that_must_convert(c.error, net, written, form->name(), must_refuse, row);
        !f.empty()) {
      return f;
    }
    if (std::string f = stored_input_refused_as_plain(c.error, net, net.options); !f.empty()) return f;
    if (row) {
      const std::string must_name = fs::exists(folder / "must_name.txt") ? trimmed(read_text(folder / "must_name.txt")) : "";
      if (!names_default_shape_input(c.error, must_name)) {
        return fmt::format("the refusal does not name the input '{}' whose default shape does not fit: {}", must_name,
                           c.error);
      }
      if (fs::exists(folder / "refused_node.txt")) {
        std::istringstream lines(read_text(folder / "refused_node.txt"));
        std::string opens, line;
        std::getline(lines, opens);
        std::getline(lines, line);
        std::vector<std::string> holds;
        std::istringstream words(line);
        for (std::string w; std::getline(words, w, '\t');) {
          if (!w.empty()) holds.push_back(w);
        }
        if (!names_the_refused_node(c.error, opens, holds)) return unnamed_refusal(opens, holds, c.error);
      }
      return "";
    }
    return "conversion ends in an error the README does not list: " + c.error;
  }
  if (fs::exists(folder / "converted_with.txt")) {
    std::istringstream lines(read_text(folder / "converted_with.txt"));
    for (std::string line; std::getline(lines, line);) written.converted_with.push_back(line);
  }
  const auto f = compare(net, *form, written, c, reference, net.options);
  if (f && s.layers) {
    // What each layer of the file holds on the reference's inputs, for the one who looks.
    testsupport::QnfEvaluator model(c.file);
    std::map<std::string, NdArray> feed;
    for (const auto& given : reference.inputs) {
      const auto layout = c.input_layouts.find(given.name);
      const bool relaid_by_converter = layout != c.input_layouts.end() && layout->second == Layout::nhwc_of_nchw;
      feed[given.name] = as_held(given.array, *form, relaid_by_converter != (written.nhwc_inputs.count(given.name) > 0));
    }
    model.run(feed);
    for (std::uint32_t i = 0; i < model.layer_count(); ++i) {
      const auto& v = model.value(i);
      const auto values = v.real.to_doubles();
      std::cout << fmt::format("{} {}{}: {}{}\n", model.describe(i), dims_text(v.real.shape()),
                               v.grid ? fmt::format(" {} scale {} zero {}", v.grid->type, v.grid->scale, v.grid->zero) : "",
                               std::vector<double>(values.begin(), values.begin() + std::min<std::size_t>(values.size(), 8)),
                               values.size() > 8 ? " ..." : "");
    }
  }
  return f ? f->text : "";
}

}  // namespace kestrova_qnf::e2e
