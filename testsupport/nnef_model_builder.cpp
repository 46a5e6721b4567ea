/*
 * Lays out NNEF tensor files byte by byte and writes them next to a graph text. An array is turned
 * into header fields and data bytes, the fields are placed at fixed offsets in a 128-byte header,
 * and the result is stored once per variable. The header step does not check the fields against
 * the data, so a caller can build a malformed file on purpose.
 */
#include "testsupport/nnef_model_builder.hpp"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kestrova_qnf::testsupport {

namespace {
void put_u32(std::string& out, std::size_t offset, std::uint32_t v) {
  std::memcpy(out.data() + offset, &v, sizeof v);
}
}  // namespace

std::string nnef_tensor_bytes(const NNEFTensorHeader& h, const std::string& data) {
  std::string out(128, '\0');
  out[0] = static_cast<char>(h.magic0);
  out[1] = static_cast<char>(h.magic1);
  out[2] = static_cast<char>(h.major);
  out[3] = static_cast<char>(h.minor);
  put_u32(out, 4, h.data_length);
  put_u32(out, 8, h.rank_override != 0xFFFFFFFF ? h.rank_override
                                                 : static_cast<std::uint32_t>(h.extents.size()));
  // A ninth extent would land on the bits field at offset 44, so writing stops at eight, while the
  // rank above still tells the full count.
  for (std::size_t i = 0; i < h.extents.size() && i < 8; ++i) put_u32(out, 12 + 4 * i, h.extents[i]);
  put_u32(out, 44, h.bits);
  put_u32(out, 48, h.item_type);
  put_u32(out, 52, h.reserved0);
  return out + data;
}

std::string nnef_tensor_file(const NdArray& a) {
  NNEFTensorHeader h;
  for (const auto d : a.shape()) h.extents.push_back(static_cast<std::uint32_t>(d));
  std::string data;
  const DType t = a.dtype();
  if (t == dtypes::bool_) {
    h.item_type = 5;
    h.bits = 1;
    // Rounds up to whole bytes: 10 bools take 2.
    data.assign(static_cast<std::size_t>((a.size() + 7) / 8), '\0');
    const auto values = a.values<bool>();
    for (std::size_t i = 0; i < values.size(); ++i) {
      // The first value goes into the highest bit, so value 9 sets 0x40 in byte 1.
      if (values[i]) data[i / 8] = static_cast<char>(data[i / 8] | (0x80 >> (i % 8)));
    }
  } else {
    const std::string name = t.name();
    h.item_type = name.rfind("float", 0) == 0 ? 0 : name.rfind("uint", 0) == 0 ? 1 : 4;
    h.bits = static_cast<std::uint32_t>(t.itemsize() * 8);
    data.assign(reinterpret_cast<const char*>(a.raw_data()), a.nbytes());
  }
  h.data_length = static_cast<std::uint32_t>(data.size());
  return nnef_tensor_bytes(h, data);
}

void write_nnef_folder(const std::string& dir, const std::string& graph_text,
                       const std::vector<std::pair<std::string, NdArray>>& variables) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  std::ofstream(fs::path(dir) / "graph.nnef", std::ios::binary) << graph_text;
  for (const auto& [label, array] : variables) {
    const fs::path p = fs::path(dir) / (label + ".dat");
    // A label may contain slashes: "a/b" is stored as a/b.dat and needs the folder a first.
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << nnef_tensor_file(array);
    if (!out) throw std::runtime_error("cannot write " + p.string());
  }
}

}  // namespace kestrova_qnf::testsupport
