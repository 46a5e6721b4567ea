// The graph's sources: external inputs, constants written in the graph file, and variables
// (weights from the model folder, or random data of their type without one). Each adds one
// node named after its result and no edge; variables become "constant" nodes, and a constant
// or variable that a copy writes into the model's state (reader_common's hold_as_state).
#include <fmt/format.h>

#include <string_view>

#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/float32_range.hpp"
#include "kestrova_qnf/core/int32_range.hpp"
#include "kestrova_qnf/nnef_reader/importer_table.hpp"
#include "kestrova_qnf/nnef_reader/random_data.hpp"

namespace kestrova_qnf::nnef_reader {

namespace {

DType element_type(const std::string& nnef_type) {
  if (nnef_type == "scalar") return dtypes::float32;
  if (nnef_type == "integer") return dtypes::int32;
  if (nnef_type == "logical") return dtypes::bool_;
  throw AssertionFailure("Unknown nnef dtype: " + nnef_type);
}

// The values of a constant as numbers.
std::vector<double> constant_values(const Value& value) {
  if (!value.is_list()) return value.to_double_list();
  std::vector<double> out;
  for (const Value& v : value.as_list()) out.push_back(v.to_double());
  return out;
}

// A logical tensor that an external, constant or variable gives: QNF has no element type for
// booleans, and each input, constant or variable the model gives becomes a layer of the file.
[[noreturn]] void refuse_logical(const std::string& name, std::string_view operation) {
  throw ValueError(fmt::format("Tensor '{}' ({} node) holds logical values, which a QNF file cannot hold", name,
                               operation));
}

}  // namespace

void import_external(NNEFImporter& reader, const nnef::Operation& op) {
  const std::string& name = NNEFImporter::output_name(op);
  // An integer input is an int32 input of the file (NNEFImporter::import_operations gives
  // every integer result that type); a logical one has no type the file holds.
  if (reader.graph.tensor(name).dtype == "logical") refuse_logical(name, "external");
  const IntList shape = op.attribs.at("shape").to_int_list();
  reader.nxgraph.add_node(name, Record{{"op", "external"}, {"shape", shape}, {"output_shape", shape}});
}

void import_constant(NNEFImporter& reader, const nnef::Operation& op) {
  const std::string& name = NNEFImporter::output_name(op);
  const IntList shape = op.attribs.at("shape").to_int_list();
  const Value& value = op.attribs.at("value");
  const DType dtype = element_type(reader.graph.tensor(name).dtype);
  if (dtype == dtypes::bool_) refuse_logical(name, "constant");
  // Integers are read whole (as doubles they would round beyond 2^53): each must fit the
  // int32 the converter holds them in; within it, a double holds each exactly.
  if (dtype == dtypes::int32) refuse_values_beyond_int32(NdArray::from_vector(value.to_int_list()), name, "integer");
  const std::int64_t count = checked_numel(shape, dtype.itemsize());
  const std::vector<double> values = constant_values(value);
  NdArray array;
  if (values.size() == 1) {
    array = NdArray::full(dtype, shape, values.front());
  } else if (static_cast<std::int64_t>(values.size()) == count) {
    array = NdArray::from_doubles(dtype, values, shape);
  } else {
    throw ValueError(fmt::format("Constant '{}' has {} values for {} elements: give one value, or "
                                 "one per element",
                                 name, values.size(), count));
  }
  hold_as_state(name, reader.nxgraph.add_node(name, Record{{"op", "constant"},
                                                           {"shape", shape},
                                                           {"value", value},
                                                           {"output_shape", shape},
                                                           {"np_tensor", array},
                                                           {"np_dtype", array.dtype()}}));
}

void import_variable(NNEFImporter& reader, const nnef::Operation& op) {
  const std::string& name = NNEFImporter::output_name(op);
  const std::string& label = op.attribs.at("label").as_text();
  IntList shape = op.attribs.at("shape").to_int_list();
  const nnef::TensorInfo& tensor = reader.graph.tensor(name);
  if (tensor.dtype == "logical") refuse_logical(name, "variable");
  NdArray array;
  if (reader.with_weights) {
    if (!tensor.data) throw AttributeError(fmt::format("The variable '{}' carries no data", name));
    // 64-bit element types are narrowed to 32 bits and float16 is widened to float32
    // (exactly); every other type is kept.
    const NdArray& data = *tensor.data;
    const bool real = data.dtype() == dtypes::float16 || data.dtype() == dtypes::float32 ||
                      data.dtype() == dtypes::float64;
    if (tensor.dtype == "scalar" && !real) {
      // Only a quantised tensor file gives a scalar variable integers: what they stand for
      // is in graph.quant, which is not read.
      throw ValueError(fmt::format("The variable '{}' (label '{}') holds quantised integers ({}): their real "
                                   "values are given by graph.quant, which the converter does not read",
                                   name, label, data.dtype().name()));
    }
    // 64-bit integers are narrowed to 32 bits where every value fits, 64-bit floats to
    // float32 where it holds every value.
    const std::string about = fmt::format("label '{}'", label);
    refuse_values_beyond_int32(data, name, {}, about);
    if (data.dtype() == dtypes::float16) {
      array = astype(data, dtypes::float32);
    } else if (data.dtype() == dtypes::float64) {
      array = float64_narrowed_to_float32(data, name, about);
    } else if (data.dtype() == dtypes::int64) {
      array = astype(data, dtypes::int32);
    } else if (data.dtype() == dtypes::uint64) {
      array = astype(data, dtypes::uint32);
    } else {
      array = data;
    }
  } else {
    array = random_variable_data(tensor.dtype, shape);
  }
  // The array has the declared shape (the tensor file's extents are held to it): a variable
  // of shape [] is one value of rank 0, as a constant of shape [] is, whoever reads it.
  // One that a copy writes into is the model's state, which no step computes with or lays
  // out apart from its readers.
  hold_as_state(name, reader.nxgraph.add_node(name, Record{{"op", "constant"},
                                                           {"label", label},
                                                           {"shape", shape},
                                                           {"np_dtype", array.dtype()},
                                                           {"np_tensor", array},
                                                           {"output_shape", shape}}));
}

ImporterTable source_importers() {
  return {{"external", &import_external}, {"constant", &import_constant}, {"variable", &import_variable}};
}

}  // namespace kestrova_qnf::nnef_reader
