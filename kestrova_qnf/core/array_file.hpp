#pragma once
// NumPy's array file (.npy) up to its data: the magic "\x93NUMPY", the format version (1.0
// with a 2-byte header length, 2.0 and 3.0 with a 4-byte one, little-endian), and the header,
// a Python dictionary literal with exactly the keys descr, fortran_order and shape, padded
// with spaces and a newline so that the data begin on a 64-byte boundary. What follows the
// header (the data, or a pickle for an object array) is the reader's to interpret.
//
// The file is untrusted: only what such a header can hold is understood (texts in quotes
// without escapes, True/False, tuples of integers, which a Python 2 writer may give an "L"
// suffix); anything else, and a header that runs past the file, is a ValueError.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova_qnf::array_file {

struct Header {
  std::string descr;  // the element type ("<f4", "|O")
  bool fortran_order = false;
  std::vector<std::int64_t> shape;
};

struct Opening {
  Header header;
  std::size_t data_offset = 0;  // where the bytes after the header begin
};

// The header of the array file `bytes`. `what` names the file in messages: a ValueError
// "<what> is not a valid array file: <cause>" for a wrong magic, an unknown version, a header
// cut short or one this reader does not understand.
Opening read_header(std::span<const std::uint8_t> bytes, const std::string& what);

// The bytes of an array file in front of its data (format version 1.0): the magic, the
// version, the header length and `dictionary`, padded as NumPy pads it. A padded header
// longer than 65,535 bytes does not fit version 1.0: ValueError. The test builders write
// their weights files with it, as the reader's counterpart.
std::vector<std::uint8_t> header_bytes(std::string_view dictionary);

}  // namespace kestrova_qnf::array_file
