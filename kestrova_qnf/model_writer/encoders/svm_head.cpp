// The SVM classifier head appended after the graph's layers (the writer's svm option).
//
// The directory holds "kld.json" (a JSON object whose integer members "K", "L" and "D"
// count the classes, the support vectors and the values of each support vector) and one
// file of little-endian float32 values per parameter, named after it with ".bin". The head
// is seven constant layers holding the parameters, then the kernel, decision and
// soft-probability layers, which read the layer named "output": a model without one, or
// one whose "output" holds another number of values than a support vector (D), is refused.
//
// The files are untrusted: the sizes must be positive integers whose array sizes fit, a
// parameter file must hold exactly the values of its shape, and no more bytes are read
// than that. A head layer may not take the name of a model input or output: run() looks
// those up by name after the head, and the head's layer would take their place.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/model_writer/encoders/encoder_steps.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"

namespace kestrova_qnf {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMaxSize = std::numeric_limits<std::int32_t>::max();

// Counts of the head: K classes, L support vectors of D values, P class pairs.
struct SvmSizes {
  std::int64_t K = 0;
  std::int64_t L = 0;
  std::int64_t D = 0;
  std::int64_t P = 0;
};

// The parameter keys in the order of their layers ("svm_" + key), and their shapes.
const std::vector<std::string>& parameter_keys() {
  static const std::vector<std::string> keys = {"alpha", "a", "b", "sv", "nsv", "rho", "label"};
  return keys;
}
std::vector<Shape> parameter_shapes(const SvmSizes& s) {
  return {{s.K - 1, s.L}, {s.P, 1}, {s.P, 1}, {s.L, s.D}, {s.K, 1}, {s.P, 1}, {s.K, 1}};
}

// The layers computed from the parameters and the graph's "output", in their order.
struct ComputedLayer {
  std::string name;
  qnfx::Op op;
  Shape shape;
  TextList operands;
};
std::vector<ComputedLayer> computed_layers(const SvmSizes& s) {
  return {{"svm_kernel", qnfx::Op::svm_update_kernel, {s.K, s.L}, {"output", "svm_sv", "svm_nsv"}},
          {"svm_decision", qnfx::Op::svm_decision_stats, {s.P, 1}, {"svm_kernel", "svm_alpha", "svm_rho"}},
          {"svm_output", qnfx::Op::svm_soft_probability, {s.K, 1}, {"svm_decision", "svm_a", "svm_b"}}};
}

// Refuses a head whose layer names a model input or output.
void check_head_names(const DriverInterface& graph) {
  TextList head_names;
  for (const auto& key : parameter_keys()) head_names.push_back("svm_" + key);
  for (const auto& layer : computed_layers(SvmSizes{})) head_names.push_back(layer.name);
  for (const auto& [model_names, kind] : {std::pair{&graph.orig_inputs, "input"},
                                          std::pair{&graph.orig_outputs, "output"}}) {
    for (const auto& head_name : head_names) {
      if (std::find(model_names->begin(), model_names->end(), head_name) != model_names->end()) {
        throw ValueError(fmt::format(
            "The SVM layer {} has the name of a model {}; rename that node to add the SVM head",
            head_name, kind));
      }
    }
  }
}

// The size of a regular file; FileNotFoundError naming the path when there is none.
std::uintmax_t file_size(const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) {
    throw FileNotFoundError(fmt::format("No such file or directory: '{}'", path));
  }
  if (ec) throw ValueError(fmt::format("Unable to read {}: {}", path, ec.message()));
  if (!fs::is_regular_file(status)) throw ValueError(fmt::format("{} is not a regular file", path));
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) throw ValueError(fmt::format("Unable to read {}: {}", path, ec.message()));
  return size;
}

// The first `bytes` bytes of a file.
std::shared_ptr<std::vector<std::uint8_t>> read_bytes(const std::string& path, std::size_t bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ValueError(fmt::format("Unable to open {}", path));
  auto data = std::make_shared<std::vector<std::uint8_t>>(bytes);
  in.read(reinterpret_cast<char*>(data->data()), static_cast<std::streamsize>(bytes));
  if (static_cast<std::size_t>(in.gcount()) != bytes) {
    throw ValueError(fmt::format("{} ended after {} of {} bytes", path, in.gcount(), bytes));
  }
  return data;
}

// One size member of kld.json: a positive integer that fits a 32-bit shape entry.
std::int64_t size_member(const nlohmann::json& doc, const char* key, const std::string& path) {
  const auto it = doc.find(key);
  if (it == doc.end()) throw KeyError(key);
  if (!it->is_number_integer()) {
    throw ValueError(fmt::format("{}: \"{}\" must be a positive integer, not {}", path, key,
                                 with_article(it->type_name())));
  }
  const bool in_range = it->is_number_unsigned()
                            ? it->get<std::uint64_t>() >= 1 &&
                                  it->get<std::uint64_t>() <= static_cast<std::uint64_t>(kMaxSize)
                            : it->get<std::int64_t>() >= 1 && it->get<std::int64_t>() <= kMaxSize;
  if (!in_range) {
    throw ValueError(fmt::format("{}: \"{}\" must be a positive integer of at most {}, not {}",
                                 path, key, kMaxSize, it->dump()));
  }
  return it->get<std::int64_t>();
}

SvmSizes read_sizes(const std::string& path) {
  const auto text = read_bytes(path, file_size(path));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text->begin(), text->end());
  } catch (const nlohmann::json::parse_error& e) {
    throw ValueError(fmt::format("{} is not valid JSON: {}", path, e.what()));
  }
  if (!doc.is_object()) throw ValueError(fmt::format("{} must hold a JSON object", path));
  SvmSizes s;
  s.K = size_member(doc, "K", path);
  s.L = size_member(doc, "L", path);
  s.D = size_member(doc, "D", path);
  s.P = (s.K - 1) * s.K / 2;  // no overflow: K < 2^31
  if (s.P > kMaxSize) {
    throw ValueError(fmt::format("{}: K = {} gives {} class pairs, more than a shape can hold",
                                 path, s.K, s.P));
  }
  return s;
}

// Bytes of a float32 array of `shape`, refusing sizes that overflow or exceed the limit.
std::size_t payload_bytes(const Shape& shape, const std::string& path) {
  std::uint64_t bytes = sizeof(float);
  for (std::int64_t d : shape) {
    if (__builtin_mul_overflow(bytes, static_cast<std::uint64_t>(d), &bytes) || bytes > kMaxArrayBytes) {
      throw ValueError(fmt::format("{}: the SVM sizes give a parameter too large to write", path));
    }
  }
  return static_cast<std::size_t>(bytes);
}

// The float32 values of one parameter file, which must hold exactly `shape`'s values.
NdArray read_parameter(const std::string& path, const Shape& shape) {
  const std::size_t expected = payload_bytes(shape, path);
  const std::uintmax_t size = file_size(path);
  if (size != expected) {
    throw ValueError(fmt::format("{} holds {} bytes; a float32 array of shape [{}] needs {}", path,
                                 size, fmt::join(shape, ", "), expected));
  }
  auto data = read_bytes(path, expected);
  const void* bytes = data->data();
  return NdArray::view(std::move(data), bytes, expected, dtypes::float32, shape);
}

// The values the head's kernel reads from the layer "output": its element count, an open
// (-1) entry counted as 1 (one sample). Refuses a model without such a layer.
std::int64_t output_value_count(const DriverInterface& graph, const LayersMap& layers_map,
                                const std::optional<std::vector<std::pair<std::string, NdArray>>>& ext_constants) {
  std::optional<IntList> shape;
  if (layers_map.contains("output")) {
    if (graph.kx_nx_graph.has_node("output")) {
      if (const Value* v = graph.kx_nx_graph.node("output").get("output_shape")) shape = v->to_int_list();
    } else if (ext_constants) {
      for (const auto& [name, array] : *ext_constants) {
        if (name == "output") shape = IntList(array.shape().begin(), array.shape().end());
      }
    }
  }
  if (!shape) {
    throw ValueError(
        "The SVM head reads the layer named \"output\", and the model has no such layer; the layer "
        "the head classifies must be named \"output\" in the model");
  }
  std::int64_t count = 1;
  for (std::int64_t d : *shape) {
    if (d < -1 || __builtin_mul_overflow(count, d == -1 ? std::int64_t{1} : d, &count)) {
      throw ValueError(fmt::format("The SVM head reads the layer \"output\", whose shape [{}] holds no "
                                   "countable number of values",
                                   fmt::join(*shape, ", ")));
    }
  }
  return count;
}

}  // namespace

void KestrovaExporter::export_svm(BetterBuilder& builder, DriverInterface& graph,
                                  LayersMap& layers_map, LayerCounter& layer_index,
                                  std::vector<LayerOffset>& layers, const std::string& svm) {
  if (svm.empty()) throw IndexError("The SVM directory path is empty");
  const std::string dir = svm.back() == '/' ? svm : svm + "/";
  check_head_names(graph);
  const std::int64_t output_values = output_value_count(graph, layers_map, ext_constants);
  const SvmSizes sizes = read_sizes(dir + "kld.json");
  // The kernel compares "output" with each support vector value by value: the two lengths
  // must be one, or the runtime would read past the shorter.
  if (sizes.D != output_values) {
    throw ValueError(fmt::format(
        "The SVM support vectors hold {} values each (\"D\" in {}kld.json), but the layer \"output\" "
        "they are compared with holds {}; the head does not fit this model",
        sizes.D, dir, output_values));
  }

  auto append = [&](const std::string& layer_name, LayerOffset layer) {
    layers.push_back(layer);
    layers_map.set(layer_name, layer_index.next());
  };
  // The head's layers take no field from a node.
  const Record no_node;
  const std::vector<Shape> shapes = parameter_shapes(sizes);
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const std::string& key = parameter_keys()[i];
    const NdArray values = read_parameter(dir + key + ".bin", shapes[i]);
    const std::string layer_name = "svm_" + key;
    const StringOffset name = encoder_steps::layer_name(builder, layer_name, std::nullopt);
    const Int32VectorOffset shape = encoder_steps::int32_vector(builder, shapes[i], "SVM shape entry");
    const ParamsOffset params =
        encoder_steps::params_vector(builder, {encoder_steps::Param::as_data("data", values)});
    append(layer_name, generate_layer(builder, no_node, qnfx::Op::constant, name, shape, std::nullopt, params));
  }
  for (const auto& layer : computed_layers(sizes)) {
    const StringOffset name = encoder_steps::layer_name(builder, layer.name, std::nullopt);
    const Int32VectorOffset shape = encoder_steps::int32_vector(builder, layer.shape, "SVM shape entry");
    const UInt32VectorOffset inputs = encoder_steps::inputs_vector(builder, layers_map, layer.operands);
    append(layer.name, generate_layer(builder, no_node, layer.op, name, shape, inputs));
  }
}

}  // namespace kestrova_qnf
