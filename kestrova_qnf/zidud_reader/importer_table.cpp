// The one table from IR operator name to importer.
#include <algorithm>
#include <string>

#include "kestrova_qnf/core/table_join.hpp"
#include "kestrova_qnf/zidud_reader/importer_table.hpp"
#include "kestrova_qnf/zidud_reader/importers/layer_steps.hpp"

namespace kestrova_qnf::zidud_reader {

// Joins the operator families' lists into one map on first call and derives the sorted name list
// from that same map, so an entry added to a family's list reaches both lookup and listing.
const std::unordered_map<std::string_view, Importer>& importer_table() {
  static const auto table = join_tables<Importer>(
      {core_importers(), elementwise_layer_importers(), weighted_layer_importers(), gru_layer_importers(),
       window_layer_importers(), matmul_layer_importers(), detection_layer_importers(), shape_importers()},
      "ZIdud importer");
  return table;
}

const std::vector<std::string_view>& zidud_operator_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& [name, importer] : importer_table()) out.push_back(name);
    // An unordered_map iterates in no set order, so the sort is what makes the list repeatable.
    std::sort(out.begin(), out.end());
    return out;
  }();
  return names;
}

}  // namespace kestrova_qnf::zidud_reader
