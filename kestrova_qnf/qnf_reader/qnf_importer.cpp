#include "kestrova_qnf/qnf_reader/qnf_importer.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>

#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/core/allocation_budget.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/core/model_file.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/qnf_reader/importer_table.hpp"

namespace kestrova_qnf {

using qnf_reader::LayerView;

namespace {

// "layer 3 ('conv_1') of type conv2d (code 40)": the layer and its type as the format names it.
std::string described_with_type(const LayerView& layer) {
  const std::int64_t code = layer.Type();
  const std::string_view type =
      qnf_reader::qnfx::EnumNameOp(static_cast<qnf_reader::qnfx::Op>(code));
  if (type.empty()) {
    return fmt::format("{} of type code {}, which the format names no layer type", layer.describe(), code);
  }
  return fmt::format("{} of type {} (code {})", layer.describe(), type, code);
}

// The element type that a layer's Datatype names; a code the format does not name is a
// ValueError naming the layer.
DType element_type(const LayerView& layer, qnf_reader::qnfx::Datatype datatype) {
  using D = qnf_reader::qnfx::Datatype;
  switch (datatype) {
    case D::I8: return dtypes::int8;
    case D::U8: return dtypes::uint8;
    case D::I16: return dtypes::int16;
    case D::U16: return dtypes::uint16;
    case D::I32: return dtypes::int32;
    case D::U32: return dtypes::uint32;
    case D::I64: return dtypes::int64;
    case D::U64: return dtypes::uint64;
    case D::F32: return dtypes::float32;
    case D::F64: return dtypes::float64;
  }
  throw ValueError(fmt::format("The QNF {} stores its result as Datatype code {}, which the format names no "
                               "element type; the file cannot be converted again",
                               described_with_type(layer), static_cast<int>(datatype)));
}

}  // namespace

QNFImporter::QNFImporter(const std::string& filename) : op_dict(qnf_reader::layer_types()), model_path_(filename) {
  FileContents file = read_model_file(filename, "QNF model", qnf_reader::kMaxQNFBytes);
  bytes_ = file.bytes();
  bytes_owner_ = std::move(file.data);
  model = &qnf_reader::verified_model(bytes_);
}

ReaderResult QNFImporter::run() {
  create_nodes();
  if (quantized_data_) {
    throw ValueError("The QNF " + *quantized_data_ +
                     " holds quantised data; the reader does not restore quantisation "
                     "parameters, so the model cannot be converted again");
  }
  std::vector<std::string> inputs = model_names(model->Inputs(), "input");
  if (model->Outputs() != nullptr && model->Outputs()->size() == 0) {
    refuse_nothing_to_convert("QNF", model_path_, "no outputs");
  }
  std::vector<std::string> outputs = model_names(model->Outputs(), "output");
  note_unread_inputs(nx_graph, inputs, outputs, false);
  const std::vector<std::string> lost = not_carried_over();
  if (!lost.empty()) {
    print_warning(fmt::format("Converting the QNF file again does not carry over {}: the new file holds only what "
                              "this conversion's options give it",
                              fmt::join(lost, "; ")));
  }
  // The graph is handed over, not copied: nx_graph is empty afterwards.
  return ReaderResult{std::move(nx_graph), std::move(inputs), std::move(outputs), {}, {}};
}

void QNFImporter::create_nodes() {
  const auto* layers = model->Layers();
  if (layers == nullptr) throw ValueError("The QNF model has no layer list");
  const auto& importers = qnf_reader::importer_table();
  const std::uint32_t n = layers->size();
  layer_names.reserve(n);
  skipped_.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const LayerView layer(*layers->Get(i), i);
    const std::string& name = layer.Name();
    if (auto [it, fresh] = index_of_name_.emplace(name, i); !fresh) {
      throw ValueError(fmt::format(
          "Layers {} and {} of the QNF file are both named '{}'; node names must be unique",
          it->second, i, name));
    }
    layer_names.push_back(name);
    skipped_.push_back(nullptr);

    const auto code = op_dict.find(layer.Type());
    if (code == op_dict.end()) {
      throw ValueError(fmt::format("The QNF {} is a layer the reader does not read back: the file cannot be "
                                   "converted again",
                                   described_with_type(layer)));
    }
    const qnf_reader::ImporterEntry& entry = importers.at(code->second);
    if (!entry.makes_node) skipped_.back() = &code->second;
    const AllocationSite site("importing", code->second, name);
    entry.importer(*this, layer);
    if (!entry.makes_node) continue;
    // Quantised results would be computed in float by the file written again.
    if (layer.carries_quantization()) note_quantized_data(layer);
  }
}

std::vector<std::string> QNFImporter::not_carried_over() const {
  std::vector<std::string> lost;
  auto plural = [](std::size_t n, const char* what) { return fmt::format("{} {}{}", n, what, n == 1 ? "" : "s"); };
  if (const auto* labels = model->Labels(); labels != nullptr && labels->size() > 0) {
    lost.push_back("its " + plural(labels->size(), "label"));
  }
  if (const auto* name = model->Name(); name != nullptr && name->size() > 0) {
    lost.push_back(fmt::format("its model name '{}'", escape_log_text(name->string_view(), 256)));
  }
  std::size_t aliases = 0;
  bool normalisation = false;
  if (const auto* meta = model->Meta()) {
    for (const auto* resource : *meta) {
      const std::string_view rname = resource->Name() ? resource->Name()->string_view() : std::string_view();
      // "none" is what the writer stores when the host gives no normalisation.
      if (rname == "image_normalization" && resource->Meta() != nullptr &&
          resource->Meta()->string_view() != "none" && resource->Meta()->size() > 0) {
        normalisation = true;
      }
      if (rname.starts_with("alias_")) ++aliases;
    }
  }
  if (normalisation) lost.push_back("its image normalisation");
  if (aliases > 0) lost.push_back(fmt::format("{} output alias{}", aliases, aliases == 1 ? "" : "es"));
  std::map<std::string, std::size_t> skipped;
  for (const std::string* op : skipped_) {
    if (op != nullptr) ++skipped[*op];
  }
  for (const auto& [op, count] : skipped) lost.push_back(plural(count, (op + " layer").c_str()));
  return lost;
}

const std::string& QNFImporter::layer_node(const LayerView& layer, std::int64_t index) const {
  if (index < 0 || static_cast<std::uint64_t>(index) >= layer_names.size()) {
    // A layer reads only the layers stored up to it.
    throw ValueError(fmt::format("The QNF {} reads layer {}, but it may read only layers 0 to {} (those stored up to it)",
                                 layer.describe(), index, layer_names.size() - 1));
  }
  const auto i = static_cast<std::size_t>(index);
  if (skipped_[i] != nullptr) {
    throw ValueError(fmt::format(
        "The QNF {} reads layer {} ('{}'), {} layer, which the reader does not convert",
        layer.describe(), index, layer_names[i], with_article(*skipped_[i])));
  }
  return layer_names[i];
}

const std::string& QNFImporter::operand(const LayerView& layer, std::size_t j) const {
  return layer_node(layer, layer.Inputs(j));
}

void QNFImporter::add_layer_node(const LayerView& layer, const Record& keys,
                                 const std::vector<std::string>& operands) {
  // The file computes in the layer's Datatype (an int32 divide truncates), so the node keeps
  // it and the file written again does too. Float32, what a layer without one computes in,
  // stays implicit; a constant stores the element type of its data, which its array keeps.
  const auto datatype = layer.Datatype();
  if (!datatype || *datatype == qnf_reader::qnfx::Datatype::F32 || model_graph::op_is(keys, "constant")) {
    model_graph::add_node_with_operands(nx_graph, layer.Name(), keys, operands);
    return;
  }
  Record typed = keys;
  typed.set("datatype", element_type(layer, *datatype));
  model_graph::add_node_with_operands(nx_graph, layer.Name(), typed, operands);
}

void QNFImporter::note_quantized_data(const LayerView& layer) {
  if (!quantized_data_) quantized_data_ = described_with_type(layer);
}

std::vector<std::string> QNFImporter::model_names(
    const flatbuffers::Vector<std::uint32_t>* indices, const char* kind) const {
  if (indices == nullptr) {
    throw ValueError(fmt::format("The QNF model lists no {}s (Model.{}s is absent)", kind,
                                 kind == std::string_view("input") ? "Input" : "Output"));
  }
  std::vector<std::string> names;
  names.reserve(indices->size());
  for (const std::uint32_t index : *indices) {
    if (index >= layer_names.size()) {
      throw ValueError(fmt::format("Model {} {} of the QNF file is layer {}, but the file has {} layers",
                                   kind, names.size(), index, layer_names.size()));
    }
    if (skipped_[index] != nullptr || !nx_graph.has_node(layer_names[index])) {
      throw ValueError(fmt::format(
          "Model {} {} of the QNF file is layer {} ('{}'), which the reader makes no node of",
          kind, names.size(), index, layer_names[index]));
    }
    names.push_back(layer_names[index]);
  }
  return names;
}

}  // namespace kestrova_qnf
