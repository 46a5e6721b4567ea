#pragma once
// Small buffers for the table modules' tests, written through the modules' own builder
// functions.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_qnf/tflite_schema_tables/CustomQuantBlob.hpp"
#include "kestrova_qnf/tflite_schema_tables/TensorNameIndex.hpp"

namespace kestrova_qnf::tflite::testing {

using ByteList = std::vector<std::uint8_t>;

inline Buffer share(ByteList bytes) { return std::make_shared<const ByteList>(std::move(bytes)); }

// How a test buffer is finished.
struct Finish {
  const char* identifier = nullptr;
  bool size_prefixed = false;
};

inline ByteList finished(Builder& builder, flatbuffers::uoffset_t root, Finish how) {
  const flatbuffers::Offset<void> offset(root);
  if (how.size_prefixed) {
    builder.FinishSizePrefixed(offset, how.identifier);
  } else {
    builder.Finish(offset, how.identifier);
  }
  const std::uint8_t* data = builder.GetBufferPointer();
  return ByteList(data, data + builder.GetSize());
}

// A CustomQuantBlob table holding `custom`, or none when nullopt.
inline ByteList custom_quant_blob(const std::optional<ByteList>& custom, Finish how = {}) {
  Builder builder;
  flatbuffers::uoffset_t vector = 0;
  if (custom) {
    CustomQuantBlobStartCustomVector(builder, custom->size());
    for (auto it = custom->rbegin(); it != custom->rend(); ++it) builder.PushElement(*it);
    vector = builder.EndVector(custom->size());
  }
  CustomQuantBlobStart(builder);
  if (custom) CustomQuantBlobAddCustom(builder, vector);
  return finished(builder, CustomQuantBlobEnd(builder), how);
}

// A TensorNameIndex table; a field given as nullopt is not written.
inline ByteList tensor_name_index(const std::optional<std::string>& name,
                                  std::optional<std::uint32_t> index, Finish how = {},
                                  bool index_first = false) {
  Builder builder;
  const flatbuffers::uoffset_t text = name ? builder.CreateString(*name).o : 0;
  TensorNameIndexStart(builder);
  if (index && index_first) TensorNameIndexAddTensorIndex(builder, *index);
  if (name) TensorNameIndexAddName(builder, text);
  if (index && !index_first) TensorNameIndexAddTensorIndex(builder, *index);
  return finished(builder, TensorNameIndexEnd(builder), how);
}

// `bytes` behind `count` filler bytes.
inline ByteList behind(std::size_t count, const ByteList& bytes) {
  ByteList out(count + bytes.size(), 0xAB);
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(count));
  return out;
}

}  // namespace kestrova_qnf::tflite::testing
