#include "kestrova_qnf/optimizer/readers.hpp"

#include "kestrova_qnf/zidud_reader/zidud_importer.hpp"

namespace kestrova_qnf {

ReaderFactories ReaderFactories::built_in() {
  ReaderFactories f;
  f.tflite = [](TFLiteModelInput model, std::optional<SubgraphNames> subgraph_names) -> ReaderPtr {
    return std::make_unique<ReaderAdapter<TFLiteImporter>>(std::move(model), Value("none"),
                                                           Value(1), std::move(subgraph_names));
  };
  f.zidud = [](const std::string& prefix, const IntList& default_shape,
               const UserOps& user_ops) -> ReaderPtr {
    return std::make_unique<ReaderAdapter<ZIdudImporter>>(ZIdudModel(prefix), default_shape,
                                                          user_ops);
  };
  return f;
}

}  // namespace kestrova_qnf
