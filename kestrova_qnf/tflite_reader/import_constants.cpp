// Tensors whose buffer holds data become "constant" nodes over views of the model bytes (a
// "variable", the model's state, where a copy writes into one: reader_common's hold_as_state).
#include <algorithm>
#include <limits>

#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/core/float32_range.hpp"
#include "kestrova_qnf/tflite_reader/importer_table.hpp"

namespace kestrova_qnf {

namespace ts = tflite_schema;

namespace {

// The stored shape with its one -1 entry resolved for `count` elements; ValueError when the
// shape does not hold exactly `count` elements (the product is checked for overflow).
Shape resolve_shape(const std::string& name, Shape shape, std::int64_t count) {
  const auto fail = [&] {
    std::string dims;
    for (std::size_t i = 0; i < shape.size(); ++i)
      dims += (i ? ", " : "") + std::to_string(shape[i]);
    return ValueError("cannot reshape the " + std::to_string(count) +
                      " elements of constant tensor '" + name + "' into shape [" + dims + "]");
  };
  std::int64_t known = 1;
  std::size_t open = shape.size();
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const std::int64_t d = shape[i];
    if (d == -1 && open == shape.size()) {
      open = i;
    } else if (d < 0) {
      throw fail();
    } else if (d != 0 && known > std::numeric_limits<std::int64_t>::max() / d) {
      throw fail();
    } else {
      known *= d;
    }
  }
  if (open < shape.size()) {
    if (known == 0 || count % known != 0) throw fail();
    shape[open] = count / known;
  } else if (known != count) {
    throw fail();
  }
  return shape;
}

[[noreturn]] void refuse_storage(const std::string& name, const std::string& why) {
  throw ValueError("Tensor '" + name + "' " + why + "; the TFLite reader cannot load it");
}

}  // namespace

void TFLiteImporter::import_constants() {
  const auto* buffers = tflite_model->buffers();
  const std::size_t buffer_count = buffers == nullptr ? 0 : buffers->size();
  for (std::size_t i = 0; i < tensor_count(); ++i) {
    const auto index = static_cast<std::int64_t>(i);
    if (tensor_map.count(index)) continue;  // a model input
    const ts::Tensor& t = tensor(index);
    // Data kept outside the FlatBuffer (an external buffer, or a buffer with a file
    // offset) and sparse tensors are forms this reader does not load: refused by name
    // rather than read as tensors without data.
    if (t.external_buffer() != 0 && import_nxgraph.has_node(tensor_name(index))) {
      refuse_storage(tensor_name(index), "refers to external buffer " +
                                             std::to_string(t.external_buffer()) +
                                             ", whose data lies outside the model file");
    }
    if (t.sparsity() != nullptr && import_nxgraph.has_node(tensor_name(index))) {
      refuse_storage(tensor_name(index), "is stored in sparse form");
    }
    const std::uint32_t buffer_index = t.buffer();
    if (buffer_index >= buffer_count) {
      // Buffer 0 is the "no data" sentinel, also in a model that lists no buffers.
      if (buffer_index == 0) continue;
      throw IndexError("Tensor " + std::to_string(i) + " refers to buffer " +
                       std::to_string(buffer_index) + ", but the model has " +
                       std::to_string(buffer_count) + " buffers");
    }
    const ts::Buffer* buffer = buffers->Get(buffer_index);
    if (buffer->offset() > 1 && import_nxgraph.has_node(tensor_name(index))) {
      refuse_storage(tensor_name(index),
                     "keeps its data outside the FlatBuffer, at file offset " +
                         std::to_string(buffer->offset()));
    }
    const auto* data = buffer->data();
    if (data == nullptr || data->size() == 0) continue;
    const std::string& name = tensor_name(index);
    if (!import_nxgraph.has_node(name)) continue;

    const DType dtype = datatype_of(t);
    if (!dtype.is_numeric()) {
      throw ValueError("Constant tensor '" + name +
                       "' holds strings, which cannot be read as an array");
    }
    const std::size_t nbytes = data->size();
    if (nbytes % dtype.itemsize() != 0) {
      throw ValueError("Constant tensor '" + name + "': " + std::to_string(nbytes) +
                       " bytes are not a whole number of " + dtype.name() + " elements");
    }
    const auto count = static_cast<std::int64_t>(nbytes / dtype.itemsize());
    Shape shape = t.shape() == nullptr ? Shape{1} : Shape(stored_shape(t));
    // A scalar is held as one entry of rank 1 for the operators that read it (a model
    // output keeps rank 0: keep_scalar_outputs).
    if (shape.empty() && count == 1) scalar_constants_.insert(name);
    if (shape.empty()) shape = {count};
    shape = resolve_shape(name, std::move(shape), count);

    NdArray array;
    if (dtype.is_bool() &&
        std::any_of(data->begin(), data->end(), [](std::uint8_t b) { return b > 1; })) {
      // A bool element must be 0 or 1; other bytes mean true, read into a copy.
      std::vector<std::uint8_t> normalized(data->begin(), data->end());
      for (auto& b : normalized) b = b != 0;
      array = NdArray::from_bytes(dtype, shape, normalized.data(), nbytes);
    } else {
      array = NdArray::view(model_bytes_owner(), data->data(), nbytes, dtype, shape);
    }
    // A QNF file holds floats as float32: FLOAT64 values it cannot hold are refused here.
    refuse_values_beyond_float32(array, name);
    nxgraph.add_node(name, Record{{"op", "constant"},
                                  {"datatype", dtype},
                                  {"output_shape", IntList(array.shape())},
                                  {"np_tensor", array}});
    map_tensor(index, name);
    copy_quantization(t, name);
    // A tensor a copy writes into is the model's state, which no importer computes with.
    hold_as_state(name, nxgraph.node(name));
  }
}

}  // namespace kestrova_qnf
