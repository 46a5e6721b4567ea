// Matmul, conv and pool layers: their parameters are found by name. The scan walks the
// parameters in stored order and hands each recognised name to the importer; a name met
// twice takes the value of its last occurrence, and other names are skipped.
//
// conv: [input, filter] or [input, filter, bias] (exactly three inputs); "strides" and
// "dilations" keep entries 1 and 2 of their Shape (height and width of an NHWC window),
// "head" and "tail" the whole Shape, "groups" and "alt_input" element 0 of their int16
// data, "activation" element 0 of its text. pool: "ksize" and "strides" whole (both are
// required), head and tail only when not empty; "MAXIMUM" pooling makes a max_pool, any
// other an avg_pool. matmul: a parameter named "transpose_a" or "transpose_b" sets that
// flag, whatever it holds.
#include <functional>
#include <optional>
#include <utility>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/qnf_reader/importer_table.hpp"

namespace kestrova_qnf::qnf_reader {

namespace {

void scan_params(const LayerView& layer,
                 const std::function<void(const std::string& name, const ParamView& param)>& visit) {
  for (std::size_t j = 0; j < layer.ParamsLength(); ++j) {
    const ParamView param = layer.Params(j);
    visit(param.Name(), param);
  }
}

// Entries 1 and 2 of a four-entry window list (fewer when it is shorter).
IntList spatial(const IntList& window) {
  IntList out;
  for (std::size_t k = 1; k < 3 && k < window.size(); ++k) out.push_back(window[k]);
  return out;
}

void import_matmul(QNFImporter& reader, const LayerView& layer) {
  const std::string& a = reader.operand(layer, 0);
  const std::string& b = reader.operand(layer, 1);
  bool transpose_a = false;
  bool transpose_b = false;
  scan_params(layer, [&](const std::string& name, const ParamView&) {
    if (name == "transpose_a") transpose_a = true;
    if (name == "transpose_b") transpose_b = true;
  });
  reader.add_layer_node(layer,
                        Record{{"op", "matmul"},
                               {"A", a},
                               {"B", b},
                               {"transposeA", transpose_a},
                               {"transposeB", transpose_b},
                               {"output_shape", layer.Shape()}},
                        {a, b});
}

void import_conv(QNFImporter& reader, const LayerView& layer) {
  const std::string& input = reader.operand(layer, 0);
  const std::string& filter = reader.operand(layer, 1);
  std::string bias;
  if (layer.InputsLength() == 3) bias = reader.operand(layer, 2);
  Record keys{{"op", "conv"}, {"input", input}, {"filter", filter}, {"output_shape", layer.Shape()}};
  scan_params(layer, [&](const std::string& name, const ParamView& param) {
    if (name == "activation") {
      keys.set("activation", param.DataStr(0));
    } else if (name == "groups") {
      keys.set("groups", param.DataI16(0));
    } else if (name == "strides") {
      keys.set("stride", spatial(param.Shape()));
    } else if (name == "dilations") {
      keys.set("dilation", spatial(param.Shape()));
    } else if (name == "tail" || name == "head") {
      keys.set(name, param.Shape());
    } else if (name == "alt_input") {
      keys.set("alt_input", reader.layer_node(layer, param.DataI16(0)));
    }
  });
  std::vector<std::string> operands{input, filter};
  if (!bias.empty()) {
    keys.set("bias", bias);
    operands.push_back(bias);
  }
  reader.add_layer_node(layer, keys, operands);
}

void import_pool(QNFImporter& reader, const LayerView& layer) {
  const std::string& input = reader.operand(layer, 0);
  const IntList output_shape = layer.Shape();
  std::optional<IntList> size, stride;
  IntList tail, head;
  std::string pooling, alt_input;
  scan_params(layer, [&](const std::string& name, const ParamView& param) {
    if (name == "ksize") {
      size = param.Shape();
    } else if (name == "pooling") {
      pooling = param.DataStr(0);
    } else if (name == "strides") {
      stride = param.Shape();
    } else if (name == "tail") {
      tail = param.Shape();
    } else if (name == "head") {
      head = param.Shape();
    } else if (name == "alt_input") {
      alt_input = reader.layer_node(layer, param.DataI16(0));
    }
  });
  for (const auto& [window, param] : {std::pair{&size, "ksize"}, std::pair{&stride, "strides"}}) {
    if (!*window) {
      throw ValueError("The QNF " + layer.describe() + " is a pool layer without a '" + param +
                       "' parameter");
    }
  }
  Record keys{{"op", pooling == "MAXIMUM" ? "max_pool" : "avg_pool"},
              {"input", input},
              {"size", *size},
              {"stride", *stride},
              {"output_shape", output_shape}};
  if (!tail.empty()) keys.set("tail", tail);
  if (!head.empty()) keys.set("head", head);
  if (!alt_input.empty()) keys.set("alt_input", alt_input);
  reader.add_layer_node(layer, keys, {input});
}

}  // namespace

ImporterTable window_importers() {
  return {{"matmul", &import_matmul}, {"conv", &import_conv}, {"pool", &import_pool}};
}

}  // namespace kestrova_qnf::qnf_reader
