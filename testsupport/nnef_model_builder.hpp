#pragma once
// NNEF model folders for tests, fuzz seeds and examples: graph files as text, and tensor
// data files written from arrays or from raw header fields (for malformed files).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kestrova_qnf/core/ndarray.hpp"

namespace kestrova_qnf::testsupport {

// The header fields of a tensor data file, each written as given.
struct NNEFTensorHeader {
  std::uint8_t magic0 = 0x4E, magic1 = 0xEF;
  std::uint8_t major = 1, minor = 0;
  std::uint32_t data_length = 0;
  std::vector<std::uint32_t> extents;  // rank = its size (up to 8 written)
  std::uint32_t rank_override = 0xFFFFFFFF;  // written instead of extents.size() when set
  std::uint32_t bits = 32;
  std::uint32_t item_type = 0;
  std::uint32_t reserved0 = 0;
};
// Header + data bytes.
std::string nnef_tensor_bytes(const NNEFTensorHeader& header, const std::string& data);

// A well-formed tensor data file holding `a`: floats as item type 0 of their width, signed
// integers as 4, unsigned as 1, bools as 5 with one packed bit each.
std::string nnef_tensor_file(const NdArray& a);

// Writes graph.nnef and one label + ".dat" file per variable into `dir` (created).
void write_nnef_folder(const std::string& dir, const std::string& graph_text,
                       const std::vector<std::pair<std::string, NdArray>>& variables = {});

}  // namespace kestrova_qnf::testsupport
