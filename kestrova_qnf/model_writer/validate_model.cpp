// The writer's last check of the graph before anything is written: every quantisation
// scale must be finite and not negative.

#include <cmath>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"

namespace kestrova_qnf {

void KestrovaExporter::validate_model() const {
  for (const auto& node_name : graph.kx_nx_graph.nodes()) {
    const Value* scale = graph.kx_nx_graph.node(node_name).get("quant_scale");
    if (!scale) continue;
    const DoubleList values =
        scale->is_number() || scale->is_bool() ? DoubleList{scale->to_double()} : scale->to_double_list();
    for (double v : values) {
      if (!std::isfinite(v)) throw ValueError("Model contains NaN/Inf scale values");
    }
    for (double v : values) {
      if (v < 0) throw ValueError("Model contains negative scale values");
    }
  }
}

}  // namespace kestrova_qnf
