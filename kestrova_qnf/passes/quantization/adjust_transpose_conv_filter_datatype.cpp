// adjust_transpose_conv_filter_datatype: int8 constant filters of transpose_conv layers
// become uint8; the stored values and the zero point move up by 128, so every weight keeps
// its real value. Only "uint8" is carried out. A model without such a filter is said: the
// option changes nothing.
// Precondition: the filter is an int8 constant whose values + 128 lie in 0..255 (otherwise the
// conversion is refused naming the filter).

#include <fmt/format.h>

#include <set>
#include <string>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"
#include "kestrova_qnf/passes/quantization/quant_helpers.hpp"

namespace kestrova_qnf {

void GraphPasses::adjust_transpose_conv_filter_datatype() {
  if (transpose_conv_filter_datatype != "uint8") {
    print_warning(fmt::format("Cannot adjust transpose convolution filter to {} currently.",
                              transpose_conv_filter_datatype));
    return;
  }
  Graph& g = kx_nx_graph;
  std::set<std::string> changed;
  for (auto& [name, node] : g.nodes_with_data()) {
    if (!op_is(*node, "transpose_conv")) continue;
    const std::string filter_name = node->at("filter").as_text();
    Record& filter = g.node(filter_name);
    if (changed.count(filter_name) > 0 || !op_is(filter, "constant") ||
        !quant::has_datatype(filter, dtypes::int8)) {
      continue;
    }
    const NdArray moved =
        add(astype(tensor_dict.at(filter_name), dtypes::int32), NdArray::scalar(dtypes::int32, 128));
    if (!moved.empty() && (amin(moved).item() < 0 || amax(moved).item() > 255)) {
      throw ValueError(fmt::format("Filter {} holds values outside the int8 range", filter_name));
    }
    const NdArray zero_point = quant::shift_zero_point(quant::param_array(filter, "zero_point"),
                                                       dtypes::int8, dtypes::uint8, filter_name);
    tensor_dict.set(filter_name, astype(moved, dtypes::uint8));
    filter.set("datatype", dtypes::uint8);
    filter.set("zero_point", zero_point);
    changed.insert(filter_name);
  }
  if (changed.empty()) {
    print_warning("transpose_conv_filter_datatype (--transpose-conv-filter-datatype uint8) changes nothing: "
                  "the model has no int8 transposed-convolution filter it applies to");
  }
}

}  // namespace kestrova_qnf
