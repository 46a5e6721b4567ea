// Loading a model: a folder with its graph file and weight files, or a graph file alone.
#include <filesystem>

#include "kestrova_qnf/core/model_file.hpp"
#include "kestrova_qnf/nnef_reader/parser/nnef_parser.hpp"
#include "kestrova_qnf/nnef_reader/parser/tensor_file.hpp"

namespace kestrova_qnf::nnef {

NNEFGraph load_graph(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const bool folder = fs::is_directory(path, ec);
  const std::string graph_path = folder ? (fs::path(path) / "graph.nnef").string() : path;
  const FileContents file = read_model_file(graph_path, "NNEF graph", kMaxGraphFileBytes);
  const std::string_view text(reinterpret_cast<const char*>(file.data.get()), file.size);
  NNEFGraph graph = parse_graph(text);
  if (!folder) return graph;
  for (const Operation& op : graph.operations) {
    if (op.name != "variable") continue;
    const std::string& name = op.outputs.at("output").as_text();
    TensorInfo& tensor = graph.tensors[name];  // the parser typed every assigned tensor
    tensor.data = read_variable_data(path, op.attribs.at("label").as_text(),
                                     op.attribs.at("shape").as_int_list(), tensor.dtype);
  }
  return graph;
}

}  // namespace kestrova_qnf::nnef
