// The entry point through which the driver loads this reader the first time it reads an
// ONNX model (see ReaderFactories::built_in).

#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"
#include "kestrova_qnf/core/reader_api.hpp"

extern "C" kestrova_qnf::MakeONNXReader kq_make_onnx_reader;

kestrova_qnf::ModelReader* kq_make_onnx_reader(
    const std::string& path, const std::string& input_format,
    const kestrova_qnf::IntList& default_shape,
    std::optional<kestrova_qnf::SubgraphNames> subgraph_names,
    kestrova_qnf::DType model_input_type) {
  using namespace kestrova_qnf;
  return new ReaderAdapter<ONNXImporter>(path, input_format, 1, default_shape,
                                         std::move(subgraph_names), model_input_type);
}
