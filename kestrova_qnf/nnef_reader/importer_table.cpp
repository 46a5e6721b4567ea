// The one table from NNEF operation name to importer.
#include "kestrova_qnf/nnef_reader/importer_table.hpp"

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/nnef_reader/parser/prototypes.hpp"

namespace kestrova_qnf::nnef_reader {

const std::unordered_map<std::string_view, Importer>& importer_table() {
  static const std::unordered_map<std::string_view, Importer> table = [] {
    std::unordered_map<std::string_view, Importer> out;
    for (const auto& list :
         {source_importers(), layer_importers(), elementwise_importers(), shape_importers()}) {
      for (const auto& [name, importer] : list) {
        if (nnef::find_prototype(name) == nullptr) {
          throw AssertionFailure("NNEF importer registered under '" + std::string(name) +
                                 "', which is no standard NNEF operation");
        }
        if (importer == nullptr || !out.emplace(name, importer).second) {
          throw AssertionFailure("NNEF importer for '" + std::string(name) +
                                 "' is registered twice or empty");
        }
      }
    }
    return out;
  }();
  return table;
}

}  // namespace kestrova_qnf::nnef_reader
