#include "kestrova_qnf/optimizer/readers.hpp"

#include "kestrova_qnf/nnef_reader/nnef_importer.hpp"

namespace kestrova_qnf {

ReaderFactories ReaderFactories::built_in() {
  ReaderFactories f;
  f.tflite = [](TFLiteModelInput model, std::optional<SubgraphNames> subgraph_names) -> ReaderPtr {
    return std::make_unique<ReaderAdapter<TFLiteImporter>>(std::move(model), Value("none"),
                                                           Value(1), std::move(subgraph_names));
  };
  f.nnef = [](const std::string& path, const std::string& nnef_format,
               const UserOps& user_ops) -> ReaderPtr {
    return std::make_unique<ReaderAdapter<NNEFImporter>>(path, nnef_format, user_ops);
  };
  return f;
}

}  // namespace kestrova_qnf
