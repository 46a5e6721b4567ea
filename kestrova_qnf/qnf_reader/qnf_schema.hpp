#pragma once
// Checked access to the content of a QNF file, over the flatc-generated accessors of
// schemas/qnf.fbs.
//
// The whole buffer passes the generated verifier before anything is read from it
// (verified_model), so every offset, table, vector and string the accessors follow lies
// inside the buffer. What the verifier cannot know -- how many operands and parameters a
// layer type needs, which fields it reads, whether a text is UTF-8 -- is checked here at
// the read: a position past the end of a vector is an IndexError, an absent field that is
// needed a ValueError, a name that is not strict UTF-8 a ValueError; every message names
// the layer (its index and name) and, for a parameter, its position and name.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kestrova_qnf/core/ndarray.hpp"
#include "kestrova_qnf/core/value.hpp"
#include "qnf_generated.h"

namespace kestrova_qnf::qnf_reader {

namespace qnfx = kestrova::qnfx;

// Largest buffer FlatBuffers can address.
inline constexpr std::uint64_t kMaxQNFBytes = FLATBUFFERS_MAX_BUFFER_SIZE - 1;

// The root Model table of `bytes` after the verifier has accepted the whole buffer; the
// file identifier (bytes 4 to 7) is not required. ValueError for a malformed buffer.
const qnfx::Model& verified_model(std::span<const std::uint8_t> bytes);

class ParamView;

// One stored layer, at its position (layer index) in Model.Layers.
class LayerView {
 public:
  // Decodes the layer's name (ValueError when it is absent or not UTF-8).
  LayerView(const qnfx::Layer& layer, std::uint32_t index);

  std::uint32_t index() const { return index_; }
  const std::string& Name() const { return name_; }
  // The layer-type code.
  std::int64_t Type() const;
  // Layer.Shape as integers (ValueError when absent).
  IntList Shape() const;
  std::size_t InputsLength() const;
  // Entry j of Layer.Inputs, a layer index (IndexError past the end).
  std::uint32_t Inputs(std::size_t j) const;
  std::size_t ParamsLength() const;
  // Parameter tensor j (IndexError past the end).
  ParamView Params(std::size_t j) const;
  // Whether the layer carries quantisation parameters (a non-empty Scale or Zero).
  bool carries_quantization() const;
  // Layer.PanelSize, when the file gives one.
  std::optional<std::int64_t> PanelSize() const;
  // Layer.Datatype, when the file gives one.
  std::optional<qnfx::Datatype> Datatype() const;

  // "layer 3 ('conv_1')", for messages.
  std::string describe() const;

 private:
  const qnfx::Layer* layer_;
  std::uint32_t index_;
  std::string name_;
};

// One parameter tensor of a layer.
class ParamView {
 public:
  ParamView(const qnfx::Tensor& tensor, const LayerView& layer, std::size_t position);

  // Tensor.Name decoded (an absent name reads as ""; ValueError when not UTF-8).
  std::string Name() const;
  // Tensor.Shape as integers (ValueError when absent).
  IntList Shape() const;
  bool has_Shape() const;
  // Element j of DataF32, DataI16 or DataStr (IndexError when the field holds no element j,
  // absent included; ValueError for a text that is not UTF-8).
  double DataF32(std::size_t j) const;
  std::int64_t DataI16(std::size_t j) const;
  std::string DataStr(std::size_t j) const;
  // Element 0 of DataF32 as a number, else element 0 of DataI16 as an integer: a single
  // value as the writer stored it (IndexError when neither holds one).
  Value number() const;
  // The one data field of a constant's tensor as an array of its element type (DataRaw
  // uint8, DataI8 int8, DataI16 int16, DataI32 int32, DataF32 float32), shaped by the first
  // of `shapes` that holds exactly the stored number of elements, else one-dimensional. A
  // view of the buffer that `owner` keeps alive (a copy only where the data is not
  // aligned). ValueError when the tensor holds no data field, text, or several data fields.
  NdArray data(const std::shared_ptr<const void>& owner,
               std::initializer_list<const IntList*> shapes) const;

  // "parameter 2 ('value') of layer 4 ('pad')", for messages.
  std::string describe() const;

 private:
  const qnfx::Tensor* tensor_;
  const LayerView* layer_;
  std::size_t position_;
};

}  // namespace kestrova_qnf::qnf_reader
