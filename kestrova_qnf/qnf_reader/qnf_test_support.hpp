#pragma once
// Test helpers of the QNF reader: QNF buffers built field by field (absent and empty
// vectors kept apart, any layer-type code, names that need not be UTF-8), and reading them
// through QNFImporter from a temporary file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_qnf/qnf_reader/qnf_importer.hpp"
#include "qnf_generated.h"
#include "testsupport/error_text.hpp"

namespace kestrova_qnf::qnf_test {

namespace qnfx = kestrova::qnfx;
using Ints = std::vector<std::int32_t>;

// One parameter tensor; each field is stored only when set.
struct Param {
  std::optional<std::string> name = std::nullopt;
  std::optional<Ints> shape = std::nullopt;
  std::optional<std::vector<std::string>> str = std::nullopt;
  std::optional<std::vector<std::uint8_t>> raw = std::nullopt;
  std::optional<std::vector<std::int8_t>> i8 = std::nullopt;
  std::optional<std::vector<std::int16_t>> i16 = std::nullopt;
  std::optional<Ints> i32 = std::nullopt;
  std::optional<std::vector<float>> f32 = std::nullopt;
};
inline Param shape_param(std::string name, Ints shape) {
  return {.name = std::move(name), .shape = std::move(shape)};
}
inline Param f32_param(std::string name, std::vector<float> values) {
  const Ints shape{static_cast<std::int32_t>(values.size())};
  return {.name = std::move(name), .shape = shape, .f32 = std::move(values)};
}
inline Param i16_param(std::string name, std::vector<std::int16_t> values) {
  const Ints shape{static_cast<std::int32_t>(values.size())};
  return {.name = std::move(name), .shape = shape, .i16 = std::move(values)};
}
inline Param str_param(std::string name, std::string text) {
  return {.name = std::move(name), .shape = Ints{1}, .str = std::vector<std::string>{std::move(text)}};
}

struct Layer {
  std::uint16_t type = 0;
  std::optional<std::string> name = std::nullopt;
  std::optional<Ints> shape = Ints{1};
  std::optional<std::vector<std::uint32_t>> inputs = std::nullopt;
  std::optional<std::vector<Param>> params = std::nullopt;
  std::optional<std::vector<float>> scale = std::nullopt;
  std::optional<Ints> zero = std::nullopt;
  std::optional<qnfx::Datatype> datatype = std::nullopt;
  std::optional<std::int32_t> panel = std::nullopt;
};

struct Model {
  std::optional<std::vector<Layer>> layers = std::vector<Layer>{};
  std::optional<std::vector<std::uint32_t>> inputs = std::vector<std::uint32_t>{};
  std::optional<std::vector<std::uint32_t>> outputs = std::vector<std::uint32_t>{};
  const char* identifier = "QNFx";  // nullptr: none
  std::optional<std::string> name = std::nullopt;
  std::optional<std::vector<std::string>> labels = std::nullopt;
  std::vector<std::pair<std::string, std::string>> resources = {};  // name, Meta text
};

inline std::vector<std::uint8_t> buffer(const Model& m) {
  flatbuffers::FlatBufferBuilder b;
  auto vec = [&](const auto& v) {
    using Offset = decltype(b.CreateVector(*v));
    return v ? b.CreateVector(*v) : Offset(0);
  };
  auto str = [&](const std::optional<std::string>& s) {
    return s ? b.CreateString(*s) : flatbuffers::Offset<flatbuffers::String>(0);
  };
  std::vector<flatbuffers::Offset<qnfx::Layer>> layers;
  for (const Layer& l : m.layers ? *m.layers : std::vector<Layer>{}) {
    std::optional<std::vector<flatbuffers::Offset<qnfx::Tensor>>> params;
    if (l.params) {
      params.emplace();
      for (const Param& p : *l.params) {
        flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>> texts = 0;
        if (p.str) texts = b.CreateVectorOfStrings(*p.str);
        params->push_back(qnfx::CreateTensor(b, str(p.name), vec(p.shape), texts, vec(p.raw),
                                             vec(p.i8), vec(p.i16), vec(p.i32), vec(p.f32)));
      }
    }
    const auto params_offset = vec(params);
    flatbuffers::Optional<qnfx::Datatype> datatype = flatbuffers::nullopt;
    if (l.datatype) datatype = *l.datatype;
    flatbuffers::Optional<std::int32_t> panel = flatbuffers::nullopt;
    if (l.panel) panel = *l.panel;
    layers.push_back(qnfx::CreateLayer(b, static_cast<qnfx::Op>(l.type), str(l.name), vec(l.shape),
                                       vec(l.inputs), params_offset, flatbuffers::nullopt, datatype,
                                       vec(l.scale), vec(l.zero), flatbuffers::nullopt, panel));
  }
  const auto layers_offset =
      m.layers ? b.CreateVector(layers) : flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<qnfx::Layer>>>(0);
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>> labels = 0;
  if (m.labels) labels = b.CreateVectorOfStrings(*m.labels);
  std::vector<flatbuffers::Offset<qnfx::Resource>> resources;
  for (const auto& [rname, meta] : m.resources) {
    resources.push_back(qnfx::CreateResource(b, b.CreateString(rname), b.CreateString(meta)));
  }
  const auto meta = m.resources.empty() ? 0 : b.CreateVector(resources);
  const auto root = qnfx::CreateModel(b, layers_offset, str(m.name), 0, flatbuffers::nullopt,
                                      flatbuffers::nullopt, labels, meta, vec(m.inputs), vec(m.outputs));
  b.Finish(root, m.identifier);
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// A file under the temporary directory, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::vector<std::uint8_t>& bytes, const std::string& suffix = ".qnf") {
    static int counter = 0;
    path_ = (std::filesystem::temp_directory_path() /
             ("kq_qnf_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + suffix))
                .string();
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A reader over bytes, ready to walk (the file stays until the reader is gone: constant
// payloads view the reader's own copy, not the file).
inline std::unique_ptr<QNFImporter> reader_of(const std::vector<std::uint8_t>& bytes) {
  const TempFile file(bytes);
  return std::make_unique<QNFImporter>(file.path());
}
inline std::unique_ptr<QNFImporter> reader_of(const Model& m) { return reader_of(buffer(m)); }

// The walk over a model: the reader after create_nodes().
inline std::unique_ptr<QNFImporter> walked(const Model& m) {
  auto reader = reader_of(m);
  reader->create_nodes();
  return reader;
}

using testsupport::error_text;

}  // namespace kestrova_qnf::qnf_test
