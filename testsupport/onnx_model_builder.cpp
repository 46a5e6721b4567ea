/*
 * Assembles an ONNX model in memory, one protobuf message at a time, and serialises it to bytes.
 * The free functions make detached tensors and attributes, and the builder moves these into the
 * graph of the one ModelProto it owns. Graph entries are appended in call order, and the
 * references handed back point into that same model, so edits made through them show up in the
 * bytes. Names, shapes and data sizes are stored as given, without a consistency check.
 */
#include "testsupport/onnx_model_builder.hpp"

namespace kestrova_qnf::testsupport {

onnx::TensorProto tensor_bytes(std::string name, int data_type, std::vector<std::int64_t> dims,
                               const std::vector<std::uint8_t>& bytes) {
  onnx::TensorProto t;
  t.set_name(std::move(name));
  t.set_data_type(data_type);
  for (const auto d : dims) t.add_dims(d);
  // Goes through a string built from an iterator range, so zero bytes in the data are kept. The
  // byte count is not compared with dims or data_type.
  t.set_raw_data(std::string(bytes.begin(), bytes.end()));
  return t;
}

namespace {
onnx::AttributeProto named(std::string name, onnx::AttributeProto::AttributeType type) {
  onnx::AttributeProto a;
  a.set_name(std::move(name));
  a.set_type(type);
  return a;
}
}  // namespace

onnx::AttributeProto attribute(std::string name, std::int64_t value) {
  auto a = named(std::move(name), onnx::AttributeProto::INT);
  a.set_i(value);
  return a;
}

// Without this overload a plain literal such as attribute("axis", 1) would be ambiguous, because
// int converts equally well to int64 and to float.
onnx::AttributeProto attribute(std::string name, int value) {
  return attribute(std::move(name), static_cast<std::int64_t>(value));
}

onnx::AttributeProto attribute(std::string name, float value) {
  auto a = named(std::move(name), onnx::AttributeProto::FLOAT);
  a.set_f(value);
  return a;
}

onnx::AttributeProto attribute(std::string name, const char* value) {
  return attribute(std::move(name), std::string(value));
}

onnx::AttributeProto attribute(std::string name, std::string value) {
  auto a = named(std::move(name), onnx::AttributeProto::STRING);
  a.set_s(std::move(value));
  return a;
}

onnx::AttributeProto attribute(std::string name, std::vector<std::int64_t> values) {
  auto a = named(std::move(name), onnx::AttributeProto::INTS);
  for (const auto v : values) a.add_ints(v);
  return a;
}

onnx::AttributeProto attribute(std::string name, std::vector<float> values) {
  auto a = named(std::move(name), onnx::AttributeProto::FLOATS);
  for (const auto v : values) a.add_floats(v);
  return a;
}

onnx::AttributeProto attribute(std::string name, onnx::TensorProto value) {
  auto a = named(std::move(name), onnx::AttributeProto::TENSOR);
  *a.mutable_t() = std::move(value);
  return a;
}

ONNXModelBuilder::ONNXModelBuilder() {
  model_.set_ir_version(8);
  model_.set_producer_name("kestrova_qnf testsupport");
  auto* opset = model_.add_opset_import();
  opset->set_domain("");
  opset->set_version(13);
  model_.mutable_graph()->set_name("test");
}

namespace {
void set_type(onnx::ValueInfoProto& v, int elem_type, const std::vector<Dim>& dims,
              bool with_shape) {
  auto* t = v.mutable_type()->mutable_tensor_type();
  t->set_elem_type(elem_type);
  // Returning before mutable_shape() leaves the shape field absent, which is not the same as a
  // shape of no dimensions (a scalar).
  if (!with_shape) return;
  auto* shape = t->mutable_shape();
  for (const auto& d : dims) {
    auto* dim = shape->add_dim();
    // A Dim::unset() passes both tests, so it still adds a dimension and counts towards the rank,
    // but carries neither size nor name.
    if (d.value) dim->set_dim_value(*d.value);
    if (!d.param.empty()) dim->set_dim_param(d.param);
  }
}
}  // namespace

onnx::ValueInfoProto& ONNXModelBuilder::input(std::string name, int elem_type,
                                              std::vector<Dim> dims) {
  auto* v = graph().add_input();
  v->set_name(std::move(name));
  set_type(*v, elem_type, dims, true);
  return *v;
}

onnx::ValueInfoProto& ONNXModelBuilder::output(std::string name, int elem_type,
                                               std::vector<Dim> dims) {
  auto* v = graph().add_output();
  v->set_name(std::move(name));
  // Empty dims record no shape here, while input() and value_info() record a rank 0 shape for
  // them.
  set_type(*v, elem_type, dims, !dims.empty());
  return *v;
}

onnx::ValueInfoProto& ONNXModelBuilder::value_info(std::string name, int elem_type,
                                                   std::vector<Dim> dims) {
  auto* v = graph().add_value_info();
  v->set_name(std::move(name));
  set_type(*v, elem_type, dims, true);
  return *v;
}

onnx::TensorProto& ONNXModelBuilder::initializer(onnx::TensorProto tensor) {
  auto* t = graph().add_initializer();
  *t = std::move(tensor);
  return *t;
}

onnx::NodeProto& ONNXModelBuilder::node(std::string op_type, std::vector<std::string> inputs,
                                        std::vector<std::string> outputs,
                                        std::vector<onnx::AttributeProto> attributes,
                                        std::string domain) {
  auto* n = graph().add_node();
  n->set_op_type(std::move(op_type));
  // Has to run before the loop below moves the output strings away. A node whose first output is
  // "sum" is named "sum_node"; one without outputs gets no name.
  if (!outputs.empty()) n->set_name(outputs.front() + "_node");
  for (auto& s : inputs) n->add_input(std::move(s));
  for (auto& s : outputs) n->add_output(std::move(s));
  for (auto& a : attributes) *n->add_attribute() = std::move(a);
  if (!domain.empty()) n->set_domain(std::move(domain));
  return *n;
}

ModelBytes ONNXModelBuilder::finish() const {
  std::string bytes;
  model_.SerializeToString(&bytes);
  return std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
}

}  // namespace kestrova_qnf::testsupport
