// The one table from NNEF operation name to importer.
#include "kestrova_qnf/nnef_reader/importer_table.hpp"

#include "kestrova_qnf/core/table_join.hpp"
#include "kestrova_qnf/nnef_reader/parser/prototypes.hpp"

namespace kestrova_qnf::nnef_reader {

// Joins the five families' lists into one map on the first call and gives later calls a reference
// to that same static map; the predicate admits just the names that find_prototype knows.
const std::unordered_map<std::string_view, Importer>& importer_table() {
  static const auto table = join_tables<Importer>(
      {source_importers(), spatial_importers(), layer_importers(), elementwise_importers(), shape_importers()},
      [](std::string_view name) { return nnef::find_prototype(name) != nullptr; }, "NNEF importer",
      "no standard NNEF operation");
  return table;
}

}  // namespace kestrova_qnf::nnef_reader
