// The model's declared inputs become "external" nodes.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <unordered_set>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/onnx_reader/importer_template.hpp"

namespace kestrova_qnf {

void ONNXImporter::import_inputs() {
  // A graph input that is also an initializer is a weight with a default value (models of
  // IR version 3 and older list every weight as an input): import_constants makes it the
  // constant it is, so it is no input of the converted model.
  std::unordered_set<std::string_view> initializers;
  for (const auto& t : onnx_graph->initializer()) initializers.insert(t.name());
  std::unordered_set<std::string> listed(input_names.begin(), input_names.end());

  for (const auto& in : onnx_graph->input()) {
    const std::string& name = in.name();
    if (!import_nxgraph.has_node(name)) continue;
    // A name already listed (a requested subgraph input that is a model input, or an input
    // the model lists twice) is one input of the converted model.
    if (!initializers.count(name) && listed.insert(name).second) input_names.push_back(name);
    const auto& tensor_type = in.type().tensor_type();
    const DType datatype = onnx_type(tensor_type.elem_type());
    IntList shape;
    for (const auto& dim : tensor_type.shape().dim()) {
      shape.push_back(!dim.dim_param().empty() ? -1 : dim.dim_value());
    }
    const std::string format = shape.size() == 4 ? input_format : "none";
    if (shape.size() == default_shape.size() &&
        std::find(shape.begin() + (shape.empty() ? 0 : 1), shape.end(), -1) != shape.end()) {
      print_line(fmt::format(
          "The ONNX model does not have a definitive input shape for input {}, using default "
          "shape provided of [{}].",
          name, fmt::join(default_shape, ",")));
      shape = default_shape_for(format);
    }
    nxgraph.add_node(name, Record{{"op", "external"},
                                  {"datatype", datatype},
                                  {"format", format},
                                  {"output_shape", shape}});
  }
}

}  // namespace kestrova_qnf
