#pragma once
// The QNF reader: reads a QNF runtime model file, as the model writer produces it, back
// into the model graph, one node per stored layer, so that a converted model can be
// converted again.
//
// The file is read once into memory and verified whole before any access (qnf_schema.hpp);
// constant payloads are views of that buffer. create_nodes() walks the stored layers in
// order, records each layer's name under its index in layer_names, and hands the layer to
// the importer of its layer-type code (op_dict; a code outside the table ends the read with
// a ValueError naming the layer and its type; there is no fallback). Importers are free functions listed
// in per-family tables (importer_table.hpp). GRU, image-standardisation, SVM and final
// layers make no node; a later layer that reads one of them is refused.
//
// run() returns the graph with the model's input and output node names, taken from the
// Model table's Inputs and Outputs; the graph is moved into the result.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrova_qnf/core/graph.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/value.hpp"
#include "kestrova_qnf/qnf_reader/qnf_schema.hpp"

namespace kestrova_qnf {

class QNFImporter {
 public:
  // Reads the whole file (FileNotFoundError when nothing is at the path; ValueError for a
  // file that is not a regular file or whose FlatBuffers structure is malformed).
  explicit QNFImporter(const std::string& filename);

  // create_nodes(), then (graph, input node names, output node names). ValueError when a
  // layer carries quantisation parameters, which the reader does not restore, or when the
  // Model table's Inputs or Outputs are absent or name a layer without node. What the
  // file holds that the graph does not carry (not_carried_over) is said in one warning on
  // standard error.
  ReaderResult run();
  // What a conversion of this file does not carry over into the file it writes: labels,
  // the model name, the image normalisation, output aliases, the layers that make no node
  // (by type). Each as a phrase for the warning; empty when nothing is lost.
  std::vector<std::string> not_carried_over() const;
  // The walk over the stored layers.
  void create_nodes();

  // ---- steps shared by the importers ----
  // The node name of the layer whose index is entry j of the layer's Inputs.
  const std::string& operand(const qnf_reader::LayerView& layer, std::size_t j) const;
  // The node name of the layer at `index`, read by `layer`: KeyError carrying the index
  // when no layer of that index has been read yet; ValueError when that layer makes no
  // node.
  const std::string& layer_node(const qnf_reader::LayerView& layer, std::int64_t index) const;
  // Adds the layer's node with `keys` and the element type of the layer's Datatype (but
  // float32, and a constant's, which its data holds), then one edge from each operand in
  // order. A Datatype code the format does not name is a ValueError naming the layer.
  void add_layer_node(const qnf_reader::LayerView& layer, const Record& keys,
                      const std::vector<std::string>& operands);
  // What keeps the file's bytes alive (constant payloads view them).
  const std::shared_ptr<const void>& bytes_owner() const { return bytes_owner_; }
  // Notes a layer whose quantisation parameters are lost on reading; run() refuses the file
  // once the walk is done.
  void note_quantized_data(const qnf_reader::LayerView& layer);

  // ---- reader state ----
  // Layer-type code -> op name; the importer of op X is import_X.
  std::map<std::int64_t, std::string> op_dict;
  // Layer index -> layer name, for every layer read so far (the current one included).
  std::vector<std::string> layer_names;
  Graph nx_graph;
  const qnf_reader::qnfx::Model* model = nullptr;

 private:
  std::string model_path_;
  std::shared_ptr<const void> bytes_owner_;
  std::span<const std::uint8_t> bytes_;
  // Per layer read so far: the op name of a layer that makes no node, else null.
  std::vector<const std::string*> skipped_;
  // Layer name -> index, to refuse a name given to two layers.
  std::unordered_map<std::string, std::uint32_t> index_of_name_;
  std::optional<std::string> quantized_data_;  // the first such layer, described

  std::vector<std::string> model_names(const flatbuffers::Vector<std::uint32_t>* indices,
                                       const char* kind) const;
};

}  // namespace kestrova_qnf
