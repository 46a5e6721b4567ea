#pragma once
// Test helpers of the writer's tests: a fake driver, test-double encoders offered as a
// plug-in, and read-back of finished buffers through the generated verifier.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/plugins.hpp"
#include "kestrova_qnf/model_writer/better_builder.hpp"
#include "kestrova_qnf/model_writer/encoders/encoder_steps.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"

namespace kestrova_qnf::writer_test {

// The driver as the writer sees it; optimize() only counts its calls.
class FakeDriver : public DriverInterface {
 public:
  void optimize() override { ++optimize_calls; }
  int optimize_calls = 0;

  Record& node(const std::string& name, Record attrs) {
    return kx_nx_graph.add_node(name, attrs);
  }
  void edge(const std::string& from, const std::string& to) { kx_nx_graph.add_edge(from, to); }
};

// Options with some fields set: options([](ExporterOptions& o) { o.mem_map = false; }).
template <class F>
ExporterOptions options(F set) {
  ExporterOptions o;
  set(o);
  return o;
}

// Test-double encoders: each op maps to a layer type and is written with its operands
// under x, y and input (those the node has), no parameters.
inline LayerOffset test_encode(qnfx::Op op, BetterBuilder& builder, const LayersMap& layers,
                               const std::string& name, Record& node, const AltName& alt_name) {
  encoder_steps::Operands operands;
  for (const char* role : {"x", "y", "input"}) {
    if (node.contains(role)) operands.role_keys.emplace_back(role);
  }
  std::optional<encoder_steps::Operands> inputs;
  if (!operands.role_keys.empty()) inputs = operands;
  return encoder_steps::encode_layer(builder, layers, name, node, alt_name, {op, inputs, std::nullopt});
}

inline std::shared_ptr<UserOp> test_encoders(std::map<std::string, qnfx::Op> ops) {
  auto plugin = std::make_shared<UserOp>();
  plugin->offer("KestrovaExporter", [ops](std::any) {
    auto handler = std::make_shared<UserOpHandler>();
    for (const auto& [op, type] : ops) {
      const qnfx::Op layer_type = type;
      handler->define<EncoderSignature>(
          "export_" + op,
          [layer_type](BetterBuilder& b, DriverInterface&, const LayersMap& layers,
                       const std::string& name, Record& node, const AltName& alt) {
            return test_encode(layer_type, b, layers, name, node, alt);
          });
    }
    return handler;
  });
  return plugin;
}

// The usual test doubles: inputs, constants, relu, add.
inline std::shared_ptr<UserOp> basic_encoders() {
  return test_encoders({{"external", qnfx::Op::input},
                        {"constant", qnfx::Op::constant},
                        {"variable", qnfx::Op::variable},
                        {"relu", qnfx::Op::relu},
                        {"add", qnfx::Op::add}});
}

// A finished buffer kept alive with its verified root.
template <class T>
struct ReadBack {
  std::vector<std::uint8_t> bytes;
  const T* root() const { return flatbuffers::GetRoot<T>(bytes.data()); }
};

// Finishes `builder` with `root` (no identifier), verifies it and returns the bytes.
template <class T>
ReadBack<T> finish(BetterBuilder& builder, flatbuffers::Offset<T> root) {
  builder.Finish(root);
  ReadBack<T> out{builder.Output()};
  flatbuffers::Verifier verifier(out.bytes.data(), out.bytes.size());
  EXPECT_TRUE(verifier.VerifyBuffer<T>(nullptr));
  return out;
}

// Verifies a whole QNF file (identifier included) and returns its Model.
template <class Bytes>  // std::vector<std::uint8_t> or FileBytes
const qnfx::Model* read_model(const Bytes& bytes) {
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  EXPECT_TRUE(qnfx::VerifyModelBuffer(verifier));
  EXPECT_TRUE(qnfx::ModelBufferHasIdentifier(bytes.data()));
  return qnfx::GetModel(bytes.data());
}

// Whether a table stores a field (presence, not value).
template <class T>
bool has_field(const T* table, flatbuffers::voffset_t field) {
  return reinterpret_cast<const flatbuffers::Table*>(table)->CheckField(field);
}

template <class T>
std::vector<T> to_vector(const flatbuffers::Vector<T>* v) {
  return v ? std::vector<T>(v->begin(), v->end()) : std::vector<T>{};
}

inline std::vector<std::string> to_strings(
    const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>* v) {
  std::vector<std::string> out;
  if (v) {
    for (const auto* s : *v) out.push_back(s->str());
  }
  return out;
}

inline std::vector<std::string> layer_names(const qnfx::Model* model) {
  std::vector<std::string> out;
  for (const auto* layer : *model->Layers()) out.push_back(layer->Name()->str());
  return out;
}

}  // namespace kestrova_qnf::writer_test
