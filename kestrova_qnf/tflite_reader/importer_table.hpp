#pragma once
// How to add an importer: TFLite reader
// -------------------------------------
// (Every reader's how-to header has this outline; docs/architecture.md lists them.)
// 1. Write it as a free function in your family's own files under tflite_reader/importers/
//    (declare it in your family's own header there):
//        void import_RELU(TFLiteImporter& reader, const tflite_schema::Operator& op);
//    Its name is "import_" followed by the BuiltinOperator member name as the schema spells it.
// 2. List it in your family's table function, each defined in its own file:
//        importers/elementwise.cpp  elementwise_importers()
//        importers/spatial.cpp      spatial_importers()
//        importers/shape.cpp        shape_importers()
//    e.g.  return {{"RELU", &import_RELU}, {"RELU6", &import_RELU6}};
//    The reader joins the three lists and its own entries (CUSTOM and the operators reported
//    as not supported) into one table, once. A name listed twice, or a name that is not a
//    BuiltinOperator member from ADD to BATCH_MATMUL, is an AssertionFailure on first use.
//    A builtin name without an entry goes to import_unknown ("Operation %s not supported").
// 3. Build it from the shared steps, members of TFLiteImporter:
//        output_tensor(op)              output tensor 0: index, table, name (the node's name)
//        input_name / input_node(op, k) operand k through tensor_map (a ValueError naming
//                                       the operator, the input and what is wrong when it
//                                       has no node; -1 included)
//        datatype_of(*out.tensor)       element type of the output tensor
//        options<T>(op)                 the options table; its defaults when absent (a
//                                       ValueError where a value, given or default, describes
//                                       no operator, or a code is one TFLite does not define)
//        fused_activation(op, code)     activation name; a ValueError for a code without a
//                                       QNF form (describe(op), cut_advice(op))
//        add_output_node(out, keys, operands)
//                                       node + edges + tensor_map entry + quantisation copy
//        is_constant / constant_value   operands that carry np_tensor
//        report_not_implemented(op)     "Calculation not implemented for %s", the operator named
//        warn_calc(op, shape, why)      the "using tensor shape" warning, naming the operator
//                                       and the shape taken
//        input_index(op, k)             the stored index (-1: an absent optional input)
//        operand_at_model_rank(op, k)   an operand whose rank the result keeps: a scalar
//                                       constant (held as [1]) read at rank 0 (model_rank,
//                                       held_scalar; shape_ops::data_input gives its shape)
//        check_array_shape(op, shape, what)
//                                       refuses a result computed at import that no array
//                                       can address
//    window_axis(...) (conversion_rules/window.hpp), the SAME/VALID window rule;
//    shape_ops::operator_axis(...) (importers/shape.hpp), an axis the operator reads, refused
//    naming the operator when out of range; and in this header nhwc(...), the four-entry NHWC
//    window lists.
//    Read every input you need (and check what you index) before add_output_node, so that a
//    failing operator leaves the graph as it was. A fold stores its array under np_tensor of
//    the node it added; clean_graph later turns that node into a "constant".
// 4. Where the node's layout matters: nothing to add; TFLite tensors are NHWC already.
// 5. Test it on models made with testsupport/tflite_model_builder.hpp, run through the reader
//    (reader_test_support.hpp: Imported runs a model and keeps the graph and printed lines),
//    in importers/<file>_test.cpp beside the importer's own file.
// The clean-up steps that clean_graph runs after the walk live one per file under cleanup/.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/conversion_rules/window.hpp"
#include "kestrova_qnf/tflite_reader/tflite_importer.hpp"
#include "tflite_generated.h"

namespace kestrova_qnf::tflite_reader {

using Importer = void (*)(TFLiteImporter& reader, const tflite_schema::Operator& op);

struct ImporterEntry {
  std::string_view builtin_name;  // "CONV_2D"
  Importer importer;
};
using ImporterTable = std::vector<ImporterEntry>;

// One list per operator family, each defined in its own file under importers/.
ImporterTable elementwise_importers();
ImporterTable spatial_importers();
ImporterTable shape_importers();
// The reader's own entries: CUSTOM and the operators reported as not supported.
ImporterTable core_importers();

// Builtin name -> importer: the four lists above, joined and checked once.
const std::unordered_map<std::string_view, Importer>& importer_table();
// Whether the builtin name has an importer of its own: an entry of the table that is neither
// the one for the operators without importer nor CUSTOM's.
bool has_importer(std::string_view builtin_name);

// A window field in NHWC order: [outer, h, w, outer] (outer 1 for stride, dilation and size;
// 0 for head and tail).
IntList nhwc(std::int64_t h, std::int64_t w, std::int64_t outer);

}  // namespace kestrova_qnf::tflite_reader

namespace kestrova_qnf {

namespace tflite_options {

// A table of type T that holds no field: every accessor reads the schema's default. Built
// once per type and kept for the life of the program.
template <class T>
const T& defaults() {
  static const flatbuffers::DetachedBuffer buffer = [] {
    flatbuffers::FlatBufferBuilder builder(64);
    const flatbuffers::uoffset_t start = builder.StartTable();
    builder.Finish(flatbuffers::Offset<T>(builder.EndTable(start)));
    return builder.Release();
  }();
  return *flatbuffers::GetRoot<T>(buffer.data());
}

// The fields of `table` whose values describe no operator: a window stride, dilation or
// window size below 1 ("stride_w 0").
template <class T>
std::vector<std::string> unusable_fields(const T& table) {
  std::vector<std::string> fields;
  const auto check = [&](const char* name, std::int64_t value) {
    if (value < 1) fields.push_back(std::string(name) + " " + std::to_string(value));
  };
  if constexpr (requires { table.stride_w(); }) {
    check("stride_w", table.stride_w());
    check("stride_h", table.stride_h());
  }
  if constexpr (requires { table.dilation_w_factor(); }) {
    check("dilation_w_factor", table.dilation_w_factor());
    check("dilation_h_factor", table.dilation_h_factor());
  }
  if constexpr (requires { table.filter_width(); }) {
    check("filter_width", table.filter_width());
    check("filter_height", table.filter_height());
  }
  return fields;
}

// "padding 7, which TFLite does not define (it defines SAME 0, VALID 1)" when `value` is no
// member of the enumeration E, nothing otherwise.
template <class E, std::size_t N>
std::optional<std::string> undefined_code(const char* field, E value, const E (&members)[N],
                                          const char* (*name_of)(E)) {
  constexpr std::size_t count = N;
  for (std::size_t i = 0; i < count; ++i) {
    if (members[i] == value) return std::nullopt;
  }
  std::string defined;
  if (count <= 4) {
    for (std::size_t i = 0; i < count; ++i) {
      defined += (i ? ", " : "") + std::string(name_of(members[i])) + " " +
                 std::to_string(static_cast<std::int64_t>(members[i]));
    }
  } else {
    defined = "the codes " + std::to_string(static_cast<std::int64_t>(members[0])) + " to " +
              std::to_string(static_cast<std::int64_t>(members[count - 1]));
  }
  return std::string(field) + " " + std::to_string(static_cast<std::int64_t>(value)) +
         ", which TFLite does not define (it defines " + defined + ")";
}

// The enumeration fields of `table` that hold a code the format does not define, each as
// undefined_code gives it. The fused activation is not among them: fused_activation reads it.
template <class T>
std::vector<std::string> undefined_fields(const T& table) {
  namespace ts = tflite_schema;
  std::vector<std::string> fields;
  const auto add = [&](std::optional<std::string> field) {
    if (field) fields.push_back(std::move(*field));
  };
  if constexpr (requires { table.padding(); }) {
    add(undefined_code("padding", table.padding(), ts::EnumValuesPadding(), &ts::EnumNamePadding));
  }
  if constexpr (requires { table.weights_format(); }) {
    add(undefined_code("weights_format", table.weights_format(), ts::EnumValuesFullyConnectedOptionsWeightsFormat(),
                       &ts::EnumNameFullyConnectedOptionsWeightsFormat));
  }
  if constexpr (requires { table.quantized_bias_type(); }) {
    add(undefined_code("quantized_bias_type", table.quantized_bias_type(), ts::EnumValuesTensorType(),
                       &ts::EnumNameTensorType));
  }
  return fields;
}

}  // namespace tflite_options

template <class T>
const T& TFLiteImporter::options(const tflite_schema::Operator& op) const {
  constexpr auto kType = tflite_schema::BuiltinOptionsTraits<T>::enum_value;
  const char* name = tflite_schema::EnumNameBuiltinOptions(kType);
  if (op.builtin_options_type() == tflite_schema::BuiltinOptions::NONE || op.builtin_options() == nullptr) {
    // No table (the NONE tag, or a tag without its table): the format reads the defaults.
    const T& table = tflite_options::defaults<T>();
    check_default_options(op, name, tflite_options::unusable_fields(table));
    return table;
  }
  // The union tag decides: a table of another type was verified as that type, not as T.
  const T* table = op.builtin_options_as<T>();
  if (table == nullptr) wrong_options(op, name);
  check_options(op, name, tflite_options::unusable_fields(*table), tflite_options::undefined_fields(*table));
  return *table;
}

}  // namespace kestrova_qnf
