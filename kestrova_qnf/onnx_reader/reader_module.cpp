// The entry point through which the driver loads this reader the first time it reads an
// ONNX model (see ReaderFactories::built_in).

#include <fmt/format.h>

#include <exception>
#include <memory>

#include "kestrova_qnf/core/allocation_budget.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/reader_api.hpp"
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"

namespace kestrova_qnf {

namespace {

// A node's record but for its `format`: the layout mark of the reader's own NCHW conversion,
// which nothing after the reader reads (an input said to be "nhwc" keeps that mark where a
// Conv has it laid out as NHWC all the same).
Record without_layout_mark(const Record& record) {
  Record kept = record;
  kept.erase("format");
  return kept;
}

// Whether two readings gave the same graph (nodes, records but for their layout marks, and
// edges, each in its order), the same inputs and outputs and the same layouts: the file
// written from either is the same.
bool same_reading(const ReaderResult& a, const ReaderResult& b) {
  if (a.inputs != b.inputs || a.outputs != b.outputs || a.input_layouts != b.input_layouts ||
      a.output_layouts != b.output_layouts || a.graph.nodes() != b.graph.nodes()) {
    return false;
  }
  for (const auto& name : a.graph.nodes()) {
    if (without_layout_mark(a.graph.node(name)) != without_layout_mark(b.graph.node(name)) ||
        a.graph.out_edges(name) != b.graph.out_edges(name) || a.graph.in_edges(name) != b.graph.in_edges(name)) {
      return false;
    }
  }
  return true;
}

// The reader as the driver runs it. A layout given for the model's four-dimensional inputs
// (onnx_input_format "nchw" or "nhwc") may leave the reading as it is without one: the
// operators that read an input decide its layout (a Conv reads NCHW whatever the input is
// said to be), and an input that reaches one is taken as NCHW anyway. Which of the two
// happened shows only against the reading without the layout, so the model is read once
// more without it, quietly and on an allocation budget of its own, and a reading that
// comes out the same is said: the option changes nothing.
class ONNXReaderRun : public ModelReader {
 public:
  ONNXReaderRun(const std::string& path, const std::string& input_format, const IntList& default_shape,
                std::optional<SubgraphNames> subgraph_names, DType model_input_type)
      : reader_(path, input_format, 1, default_shape, subgraph_names, model_input_type),
        path_(path),
        input_format_(input_format),
        default_shape_(default_shape),
        subgraph_names_(std::move(subgraph_names)),
        model_input_type_(model_input_type) {}

  ReaderResult run() override {
    ReaderResult result = reader_.run();
    if (input_format_ != "none" && reads_the_same_without_format(result)) {
      print_warning(fmt::format("onnx_input_format (--onnx-input-format {}) changes nothing: the reader lays the "
                                "model's inputs out as it does without it",
                                input_format_));
    }
    return result;
  }

 private:
  bool reads_the_same_without_format(const ReaderResult& result) {
    const ConsoleCapture quiet;
    const BudgetScope own_budget(std::make_shared<AllocationBudget>());
    try {
      ONNXImporter plain(path_, "none", 1, default_shape_, subgraph_names_, model_input_type_);
      return same_reading(result, plain.run());
    } catch (const std::exception&) {
      // The model is not read without the layout: the layout is what makes it readable.
      return false;
    }
  }

  ONNXImporter reader_;
  std::string path_;
  std::string input_format_;
  IntList default_shape_;
  std::optional<SubgraphNames> subgraph_names_;
  DType model_input_type_;
};

}  // namespace

}  // namespace kestrova_qnf

extern "C" kestrova_qnf::MakeONNXReader kq_make_onnx_reader;

kestrova_qnf::ModelReader* kq_make_onnx_reader(
    const std::string& path, const std::string& input_format,
    const kestrova_qnf::IntList& default_shape,
    std::optional<kestrova_qnf::SubgraphNames> subgraph_names,
    kestrova_qnf::DType model_input_type) {
  using namespace kestrova_qnf;
  return new ONNXReaderRun(path, input_format, default_shape, std::move(subgraph_names), model_input_type);
}
