#pragma once
// Types shared by the writer, its encoders and plug-in handlers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kestrova_qnf/core/graph.hpp"
#include "qnf_generated.h"

namespace kestrova_qnf {

namespace qnfx = kestrova::qnfx;

using StringOffset = flatbuffers::Offset<flatbuffers::String>;
using Int32VectorOffset = flatbuffers::Offset<flatbuffers::Vector<std::int32_t>>;
using UInt32VectorOffset = flatbuffers::Offset<flatbuffers::Vector<std::uint32_t>>;
using TensorOffset = flatbuffers::Offset<qnfx::Tensor>;
using ParamsOffset = flatbuffers::Offset<flatbuffers::Vector<TensorOffset>>;
using LayerOffset = flatbuffers::Offset<qnfx::Layer>;

// The alternative model input or output name handed to an encoder; absent for every other
// node. A layer takes it as its Name only when it is given and not empty.
using AltName = std::optional<std::string>;

// Key (graph node name, extra constant name, SVM layer name) -> layer index, the position
// of the layer in Model.Layers. Lookups of missing keys raise KeyError naming the key.
class LayersMap {
 public:
  std::uint32_t at(std::string_view key) const;
  bool contains(std::string_view key) const { return map_.find(key) != map_.end(); }
  void set(const std::string& key, std::uint32_t index) { map_[key] = index; }
  std::size_t size() const { return map_.size(); }
  void reserve(std::size_t n) { map_.reserve(n); }

 private:
  NameMapOf<std::uint32_t> map_;
};

// The running layer index of one run(): yields 0, 1, 2 and so on.
class LayerCounter {
 public:
  std::uint32_t next() { return next_++; }

 private:
  std::uint32_t next_ = 0;
};

}  // namespace kestrova_qnf
