// Layers without operands: model inputs ("external"), constants and variables.
//
// A constant or variable takes its array from its first parameter, in the data field the
// writer chose for its element type, shaped like that parameter (the array's own shape as
// written), else like the layer, when the element count agrees. Quantisation parameters are
// not restored: a constant or variable that carries them is noted, and the read refused
// once the walk is done.
#include "kestrova_qnf/qnf_reader/handlers/handlers.hpp"

namespace kestrova_qnf::qnf_reader {

namespace {

void import_external(QNFImporter& reader, const LayerView& layer) {
  const IntList shape = layer.Shape();
  reader.add_layer_node(layer, Record{{"op", "external"}, {"shape", shape}, {"output_shape", shape}},
                        {});
}

void import_data_layer(QNFImporter& reader, const LayerView& layer, const char* op) {
  const IntList shape = layer.Shape();
  const ParamView data = layer.Params(0);
  const IntList stored_shape = data.has_Shape() ? data.Shape() : IntList{};
  const NdArray array =
      data.data(reader.bytes_owner(), {data.has_Shape() ? &stored_shape : nullptr, &shape});
  if (layer.carries_quantization()) reader.note_quantized_data(layer);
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

HandlerTable source_handlers() {
  return {{"external", &import_external},
          {"constant", &import_constant},
          {"variable", &import_variable}};
}

}  // namespace kestrova_qnf::qnf_reader
