// The first clean-up step: the grid of every group of tensors that nodes moving stored integers
// join, decided once from the whole graph (onnx_reader::settle_stored_grids, stored_grid.hpp),
// before any step reads a grid: the QLinear operators' reads, the DequantizeLinears and the
// model inputs among them give one grid to every tensor of a group, or leave it plain integers,
// whatever the order of the model's nodes.
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"
#include "kestrova_qnf/onnx_reader/stored_grid.hpp"

namespace kestrova_qnf {

void ONNXImporter::settle_stored_grids() { onnx_reader::settle_stored_grids(nxgraph, grid_reads, output_names); }

}  // namespace kestrova_qnf
