// Layers without operands: model inputs ("external"), constants and variables.
//
// A constant or variable takes its array from its first parameter, in the data field the
// writer chose for its element type, shaped like that parameter (the array's own shape as
// written), else like the layer, when the element count agrees; data stored in panels
// (PanelSize) is put back in the plain order. Quantisation parameters are not restored: a
// constant or variable that carries them is noted, and the read refused once the walk is
// done.
#include <fmt/format.h>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/qnf_reader/importer_table.hpp"

namespace kestrova_qnf::qnf_reader {

namespace {

void import_external(QNFImporter& reader, const LayerView& layer) {
  const IntList shape = layer.Shape();
  reader.add_layer_node(layer, Record{{"op", "external"}, {"shape", shape}, {"output_shape", shape}},
                        {});
}

// A conv filter [kh, kw, in, out] stored in panels of p output channels: the array
// [out / p, kh·kw·in, p] (docs/qnf-layers.md), put back in the plain order. A PanelSize on
// anything else is a ValueError naming the layer.
NdArray unpanelled(const NdArray& stored, std::int64_t p, const LayerView& layer) {
  const Shape& shape = stored.shape();
  if (shape.size() != 4 || p < 1 || shape[3] % p != 0) {
    throw ValueError(fmt::format("The QNF {} stores its data in panels of {} output channels, but its data has the "
                                 "shape {}; panels cut the last axis of a [kh, kw, in, out] filter",
                                 layer.describe(), p, Value(IntList(shape)).repr()));
  }
  const std::int64_t rows = shape[0] * shape[1] * shape[2];
  return reshape(transpose(reshape(stored, {shape[3] / p, rows, p}), {1, 0, 2}), shape);
}

void import_data_layer(QNFImporter& reader, const LayerView& layer, const char* op) {
  const IntList shape = layer.Shape();
  const ParamView data = layer.Params(0);
  const IntList stored_shape = data.has_Shape() ? data.Shape() : IntList{};
  NdArray array = data.data(reader.bytes_owner(), {data.has_Shape() ? &stored_shape : nullptr, &shape});
  // The node holds the plain order: a conversion lays the filter out in panels again only
  // when asked to.
  if (const auto panel = layer.PanelSize(); panel && *panel != 0) array = unpanelled(array, *panel, layer);
  reader.add_layer_node(layer,
                        Record{{"op", op},
                               {"shape", shape},
                               {"np_tensor", array},
                               {"output_shape", shape},
                               {"dtype", array.dtype()}},
                        {});
}

void import_constant(QNFImporter& reader, const LayerView& layer) {
  import_data_layer(reader, layer, "constant");
}

void import_variable(QNFImporter& reader, const LayerView& layer) {
  import_data_layer(reader, layer, "variable");
}

}  // namespace

ImporterTable source_importers() {
  return {{"external", &import_external},
          {"constant", &import_constant},
          {"variable", &import_variable}};
}

}  // namespace kestrova_qnf::qnf_reader
