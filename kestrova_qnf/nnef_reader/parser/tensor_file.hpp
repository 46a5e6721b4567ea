#pragma once
// NNEF tensor data files (".dat"): a 128-byte little-endian header, then the items in
// row-major order.
//
// Header: magic 0x4E 0xEF, version 1.0, data length (uint32), rank (at most 8), eight
// extents, bits per item, item type, reserved words. Every field is checked before
// anything is allocated: the version must be exactly 1.0, the bits must suit the item
// type, the data length must equal ceil(item count * bits / 8) (counts in checked
// arithmetic) and the file must hold exactly the header and that many bytes.
//
// Decoding: floats of 16, 32 and 64 bits keep their width; integers of 8, 16, 32 and 64
// bits become arrays of that width (item type 1 unsigned, 4 signed, 2 and 3 the raw
// unsigned and signed integers of quantised tensors; type 1 with a non-zero first reserved
// word is the signed integers of the older header layout); bools of 8 bits (non-zero is
// true) or 1 bit (packed, first item in the most significant bit). Other widths, and
// vendor item types, are refused. Data of 8 bits or more are views of the file's buffer.

#include <cstdint>
#include <string>

#include "kestrova_qnf/core/model_file.hpp"
#include "kestrova_qnf/core/ndarray.hpp"
#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf::nnef {

inline constexpr std::size_t kTensorFileHeaderBytes = 128;
inline constexpr std::uint32_t kMaxTensorRank = 8;

enum class ItemType : std::uint32_t {
  float_ = 0,
  unsigned_integer = 1,
  quantized_unsigned = 2,
  quantized_signed = 3,
  signed_integer = 4,
  bool_ = 5,
};

struct TensorFile {
  Shape extents;
  std::uint32_t item_type = 0;  // as read (a legacy signed file reads as signed_integer)
  std::uint32_t bits = 0;
  std::uint32_t data_length = 0;
  NdArray data;                 // empty until decoded
};

// Checks the header of a tensor data file (everything but the data); `name` names the file
// in messages. ValueError on any defect.
TensorFile read_tensor_header(const FileContents& file, const std::string& name);
// Decodes the data of a file whose header read_tensor_header accepted into header.data.
void decode_tensor_data(const FileContents& file, TensorFile& header, const std::string& name);

// The NNEF type ("scalar", "integer" or "logical") whose variables a file of this item
// type may hold.
const char* nnef_type_of(std::uint32_t item_type);

// The weight file of a variable: folder + "/" + label + ".dat", when the label is a
// relative path inside the folder. Refused with a ValueError: an empty label, an absolute
// one, a backslash, a NUL, an empty or ".." segment, and a path that leads outside the
// folder once symbolic links are resolved. A missing file is a FileNotFoundError. The
// returned path is the resolved one.
std::string variable_file_path(const std::string& folder, const std::string& label);

// Reads and checks the data of one variable: the file of variable_file_path, decoded,
// its extents equal to `shape` and its item type one that `nnef_type` accepts.
NdArray read_variable_data(const std::string& folder, const std::string& label,
                           const IntList& shape, const std::string& nnef_type);

}  // namespace kestrova_qnf::nnef
