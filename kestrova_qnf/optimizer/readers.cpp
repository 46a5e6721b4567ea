/*
 * Builds the default table of reader factories, one callable per model format, each wrapping that
 * format's importer in a ReaderAdapter and returning it as a ReaderPtr. Filling the table
 * constructs no importer; that happens when a route calls the entry, so errors from an importer's
 * constructor surface there.
 */
#include "kestrova_qnf/optimizer/readers.hpp"

#include "kestrova_qnf/nnef_reader/nnef_importer.hpp"
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"
#include "kestrova_qnf/qnf_reader/qnf_importer.hpp"
#include "kestrova_qnf/zidud_reader/zidud_importer.hpp"

namespace kestrova_qnf {

ReaderFactories ReaderFactories::built_in() {
  ReaderFactories f;
  f.tflite = [](TFLiteModelInput model, std::optional<SubgraphNames> subgraph_names) -> ReaderPtr {
    // Both by-value parameters are moved on, since the lambda has no further use for them; "none"
    // and 1 are fixed here, so callers cannot vary them.
    return std::make_unique<ReaderAdapter<TFLiteImporter>>(std::move(model), Value("none"),
                                                           Value(1), std::move(subgraph_names));
  };
  f.qnf = [](const std::string& path) -> ReaderPtr {
    return std::make_unique<ReaderAdapter<QNFImporter>>(path);
  };
  f.onnx = [](const std::string& path, const std::string& input_format, const IntList& default_shape,
              std::optional<SubgraphNames> subgraph_names, DType model_input_type) -> ReaderPtr {
    // The literal 1 sits between input_format and default_shape, so the importer's argument order
    // differs from the factory's.
    return std::make_unique<ReaderAdapter<ONNXImporter>>(path, input_format, 1, default_shape,
                                                         std::move(subgraph_names),
                                                         model_input_type);
  };
  f.zidud = [](const std::string& prefix, const IntList& default_shape,
               const UserOps& user_ops) -> ReaderPtr {
    return std::make_unique<ReaderAdapter<ZIdudImporter>>(ZIdudModel(prefix), default_shape,
                                                          user_ops);
  };
  f.nnef = [](const std::string& path, const std::string& nnef_format,
               const UserOps& user_ops) -> ReaderPtr {
    return std::make_unique<ReaderAdapter<NNEFImporter>>(path, nnef_format, user_ops);
  };
  return f;
}

}  // namespace kestrova_qnf
