// The formats the end-to-end check writes its networks in.
#include "tools/e2e/forms.hpp"

#include <onnx/onnx_pb.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <type_traits>
#include <stdexcept>

#include "testsupport/onnx_model_builder.hpp"

namespace kestrova_qnf::e2e {

namespace fs = std::filesystem;
using testsupport::attribute;
using testsupport::Dim;
using testsupport::ONNXModelBuilder;
using TP = onnx::TensorProto;

namespace {

int onnx_type(ElemType type) {
  switch (type) {
    case ElemType::float32: return TP::FLOAT;
    case ElemType::int8: return TP::INT8;
    case ElemType::uint8: return TP::UINT8;
    case ElemType::int32: return TP::INT32;
    case ElemType::int64: return TP::INT64;
  }
  return TP::UNDEFINED;
}

template <class T>
std::vector<T> cast_values(const std::vector<double>& values) {
  std::vector<T> out;
  out.reserve(values.size());
  for (const double v : values) {
    // "To the end of the axis" is the largest value (a double holds it only rounded up).
    if constexpr (std::is_same_v<T, std::int64_t>) {
      if (v >= 9.2e18) {
        out.push_back(std::numeric_limits<std::int64_t>::max());
        continue;
      }
    }
    out.push_back(static_cast<T>(v));
  }
  return out;
}

TP constant_proto(const Tensor& t) {
  switch (t.type) {
    case ElemType::float32: return testsupport::tensor<float>(t.name, t.shape, cast_values<float>(t.values));
    case ElemType::int8: return testsupport::tensor<std::int8_t>(t.name, t.shape, cast_values<std::int8_t>(t.values));
    case ElemType::uint8: return testsupport::tensor<std::uint8_t>(t.name, t.shape, cast_values<std::uint8_t>(t.values));
    case ElemType::int32: return testsupport::tensor<std::int32_t>(t.name, t.shape, cast_values<std::int32_t>(t.values));
    case ElemType::int64: return testsupport::tensor<std::int64_t>(t.name, t.shape, cast_values<std::int64_t>(t.values));
  }
  throw std::logic_error("constant of no type");
}

onnx::AttributeProto onnx_attribute(const std::string& key, const Attribute& a) {
  switch (a.kind) {
    case Attribute::Kind::integer: return attribute(key, a.ints.at(0));
    case Attribute::Kind::integers: return attribute(key, a.ints);
    case Attribute::Kind::real: return attribute(key, a.reals.at(0));
    case Attribute::Kind::reals: return attribute(key, a.reals);
    case Attribute::Kind::text: return attribute(key, a.text);
  }
  throw std::logic_error("attribute of no kind");
}

class OnnxForm final : public ModelForm {
 public:
  std::string name() const override { return "onnx"; }
  std::string refusal_heading() const override { return "ONNX:"; }
  std::string cannot_express(const Network&) const override { return ""; }
  fs::path write(const Network& net, const fs::path& dir) const override {
    const fs::path path = dir / "model.onnx";
    std::ofstream out(path, std::ios::binary);
    const std::string bytes = onnx_model_bytes(net);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
    return path;
  }
};

}  // namespace

std::string onnx_model_bytes(const Network& net) {
  ONNXModelBuilder b;
  b.model().mutable_opset_import(0)->set_version(net.opset);
  b.graph().set_name("random_" + std::to_string(net.seed));
  for (const auto& name : net.inputs) {
    const Tensor& t = net.tensor(name);
    b.input(name, onnx_type(t.type), std::vector<Dim>(t.shape.begin(), t.shape.end()));
  }
  for (const auto& [name, t] : net.tensors) {
    if (t.constant) b.initializer(constant_proto(t));
  }
  // Operands that the operator set moved from attributes to inputs (Squeeze, Unsqueeze and
  // Split from set 13) become int64 initializers of their own.
  for (const Node& n : net.nodes) {
    std::vector<std::string> inputs = n.inputs;
    std::vector<onnx::AttributeProto> attributes;
    for (const auto& [key, a] : n.attributes) {
      const bool as_input = net.opset >= 13 && ((key == "axes" && (n.op == "Squeeze" || n.op == "Unsqueeze")) ||
                                                (key == "split" && n.op == "Split"));
      if (!as_input) {
        attributes.push_back(onnx_attribute(key, a));
        continue;
      }
      const std::string operand = n.name + "_" + key;
      b.initializer(testsupport::tensor<std::int64_t>(operand, {static_cast<std::int64_t>(a.ints.size())}, a.ints));
      inputs.push_back(operand);
    }
    auto& node = b.node(n.op, inputs, n.outputs, attributes);
    node.set_name(n.name);
  }
  for (const auto& name : net.outputs) b.output(name, onnx_type(net.tensor(name).type));
  std::string bytes;
  b.model().SerializeToString(&bytes);
  return bytes;
}

const std::vector<std::unique_ptr<ModelForm>>& model_forms() {
  static const std::vector<std::unique_ptr<ModelForm>> all = [] {
    std::vector<std::unique_ptr<ModelForm>> v;
    v.push_back(std::make_unique<OnnxForm>());
    return v;
  }();
  return all;
}

const ModelForm* model_form(const std::string& name) {
  for (const auto& f : model_forms()) {
    if (f->name() == name) return f.get();
  }
  return nullptr;
}

}  // namespace kestrova_qnf::e2e
