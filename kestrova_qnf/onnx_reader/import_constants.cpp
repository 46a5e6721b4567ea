// The model's initializers become "constant" nodes carrying their arrays.
#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/core/allocation_budget.hpp"
#include "kestrova_qnf/onnx_reader/importer_table.hpp"

namespace kestrova_qnf {

void ONNXImporter::import_constants() {
  for (const auto& t : onnx_graph->initializer()) {
    const std::string& name = t.name();
    if (!import_nxgraph.has_node(name)) continue;
    const AllocationSite site("importing", "initializer", name);
    const NdArray array = tensor_array(t, name);
    const DType datatype = array.dtype();
    Record& record = nxgraph.add_node(name, Record{{"op", "constant"},
                                                   {"datatype", datatype},
                                                   {"format", "none"},
                                                   {"output_shape", IntList(array.shape())},
                                                   {"np_tensor", array}});
    onnx_reader::hold_result(record, name);
    // An initializer a copy writes into is the model's state, which no importer computes with.
    hold_as_state(name, record);
  }
}

}  // namespace kestrova_qnf
