// Loading a model: a folder with its graph file and weight files, or a graph file alone.
#include <fmt/format.h>

#include <filesystem>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/logger.hpp"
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
  NNEFGraph graph;
  try {
    graph = parse_graph(text);
  } catch (const SyntaxError& e) {
    throw ModelFileDefect(fmt::format("syntax error in the graph file '{}': {}", escape_log_text(graph_path, 1024),
                                      e.what()));
  }
  if (!folder) return graph;
  // Every variable of a folder takes its values from its file; those without one are named
  // together, so that a folder of missing or misnamed files is told in one go.
  constexpr std::size_t kMostNamed = 5;
  std::vector<std::string> missing;
  std::size_t variables = 0;
  std::size_t without_file = 0;
  for (const Operation& op : graph.operations) {
    if (op.name != "variable") continue;
    ++variables;
    const std::string& name = op.outputs.at("output").as_text();
    const std::string& label = op.attribs.at("label").as_text();
    TensorInfo& tensor = graph.tensors[name];  // the parser typed every assigned tensor
    try {
      tensor.data = read_variable_data(path, label, op.attribs.at("shape").as_int_list(), tensor.dtype);
    } catch (const FileNotFoundError&) {
      if (++without_file <= kMostNamed) {
        missing.push_back(fmt::format("'{}' (label '{}')", escape_log_text(name, 256), escape_log_text(label, 256)));
      }
    }
  }
  if (without_file > 0) {
    std::string names;
    for (const std::string& entry : missing) names += (names.empty() ? "" : ", ") + entry;
    if (without_file > missing.size()) names += fmt::format(" and {} more", without_file - missing.size());
    const std::string which = variables == 1          ? std::string("its variable")
                              : without_file == variables ? fmt::format("any of its {} variables", variables)
                                                          : fmt::format("{} of its {} variables", without_file, variables);
    throw ModelFileDefect(fmt::format(
        "The model folder '{}' holds no weight file for {}: {}. Each variable takes its values from the file "
        "<label>.dat in the folder (label 'conv/w': conv/w.dat); nothing is converted without them",
        escape_log_text(path, 1024), which, names));
  }
  return graph;
}

}  // namespace kestrova_qnf::nnef
