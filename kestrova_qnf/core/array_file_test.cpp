/*
 * Checks header_bytes and read_header against each other and against hand-built files. The first
 * test writes a header, reads it back and compares the parsed fields and the data offset; the
 * second feeds damaged files and expects a ValueError with the exact cause. file_of_version
 * supplies the bytes for the cases that header_bytes does not cover here, such as later format
 * versions and malformed dictionaries.
 */
#include "kestrova_qnf/core/array_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf::array_file {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An array file of format version `major`.0 (4-byte header length from 2.0 on) around
// `dictionary`, unpadded, followed by `data`.
Bytes file_of_version(int major, const std::string& dictionary, const std::string& data = "") {
  // Six magic bytes, then the major and the minor version, so the length field starts at offset 8.
  // The dictionary follows at offset 10 for version 1 and at offset 12 for later ones.
  Bytes out = {0x93, 'N', 'U', 'M', 'P', 'Y', static_cast<std::uint8_t>(major), 0};
  const int length_bytes = major == 1 ? 2 : 4;
  for (int k = 0; k < length_bytes; ++k) {
    // The length goes out lowest byte first: a dictionary of 300 characters gives 44, 1 in version
    // 1 and 44, 1, 0, 0 from version 2 on.
    out.push_back(static_cast<std::uint8_t>((dictionary.size() >> (8 * k)) & 0xff));
  }
  out.insert(out.end(), dictionary.begin(), dictionary.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

TEST(ArrayFile, WrittenHeadersReadBackWithTheDataAlignedTo64Bytes) {
  struct Case {
    const char* dictionary;
    Header expected;
  };
  const Case cases[] = {
      {"{'descr': '|O', 'fortran_order': False, 'shape': (), }", {"|O", false, {}}},
      {"{'descr': '<f4', 'fortran_order': True, 'shape': (2, 3), }", {"<f4", true, {2, 3}}},
      // A Python 2 writer: double quotes, "L" suffixes, no trailing comma.
      {"{\"descr\": \">i8\", \"shape\": (3L,), \"fortran_order\": False}", {">i8", false, {3}}},
      // The dictionary of a header that needs no padding to reach 64 bytes but the newline.
      {"{'descr': '<f8', 'fortran_order': False, 'shape': (123456, 7), }", {"<f8", false, {123456, 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dictionary);
    Bytes file = header_bytes(c.dictionary);
    EXPECT_EQ(file.size() % 64, 0u);
    EXPECT_EQ(file.back(), '\n');
    // One byte of data after the header: the offset read back must point at exactly this byte,
    // which is now the last one, hence size() - 1 below.
    file.push_back(42);
    const Opening read = read_header(file, "a.npy");
    EXPECT_EQ(read.header.descr, c.expected.descr);
    EXPECT_EQ(read.header.fortran_order, c.expected.fortran_order);
    EXPECT_EQ(read.header.shape, c.expected.shape);
    EXPECT_EQ(read.data_offset, file.size() - 1);
  }

  // Versions 2.0 and 3.0 give the header's length in four bytes.
  for (const int major : {2, 3}) {
    // This dictionary ends without padding or a newline, so the data must start right behind it: 6
    // magic bytes, 2 version bytes and 4 length bytes make the 12 that is added to its size below.
    const std::string dictionary = "{'descr': '<u2', 'fortran_order': False, 'shape': (5,)}";
    const Opening read = read_header(file_of_version(major, dictionary, "data"), "a.npy");
    EXPECT_EQ(read.header.descr, "<u2");
    EXPECT_EQ(read.data_offset, 12 + dictionary.size());
  }
}

TEST(ArrayFile, HeadersItCannotUnderstandAreRefusedWithTheirCause) {
  const std::string valid = "{'descr': '<f4', 'fortran_order': False, 'shape': (1,)}";
  Bytes minor_one = file_of_version(1, valid);
  // Byte 7 is the minor version; everything else in the file stays valid, so only the version can
  // cause the refusal.
  minor_one[7] = 1;
  Bytes long_claim = file_of_version(2, valid);
  // Bytes 8 to 11 hold the length, so this changes its highest byte and the claim far exceeds the
  // bytes present.
  long_claim[11] = 0x7f;  // a header of about two gigabytes
  // Eleven bytes end after three of the four length bytes, so the length itself cannot be read.
  const Bytes short_fields(long_claim.begin(), long_claim.begin() + 11);
  struct Case {
    const char* what;
    Bytes file;
    const char* cause;
  };
  const Case cases[] = {
      {"version 1.1", minor_one, "format version 1.1 is not known"},
      {"a length past the file", long_claim, "its header is cut short"},
      {"no room for the length", short_fields, "its header is cut short"},
      {"a key missing", file_of_version(1, "{'descr': '<f4', 'shape': (1,)}"), "its header misses a key"},
      {"a key repeated",
       file_of_version(1, "{'descr': '<f4', 'descr': '<f4', 'fortran_order': False, 'shape': ()}"),
       "its header holds an unexpected or repeated key"},
      {"an escaped text", file_of_version(1, "{'descr': '<f\\x34', 'fortran_order': False, 'shape': ()}"),
       "its header has an escaped text"},
      {"an unterminated text", file_of_version(1, "{'descr': '<f4"), "its header has an unterminated text"},
      {"an order of 1", file_of_version(1, "{'descr': '<f4', 'fortran_order': 1, 'shape': ()}"),
       "its header's fortran_order is not True or False"},
      {"a negative dimension", file_of_version(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (-1,)}"),
       "its header's shape holds something other than dimensions"},
      {"a dimension past 64 bits",
       file_of_version(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (99999999999999999999,)}"),
       "its header's shape holds a huge dimension"},
      {"text after the dictionary", file_of_version(1, valid + " x"), "its header has text after the dictionary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      read_header(c.file, "a.npy");
      // A non-fatal failure, so the remaining cases still run. Only ValueError is caught below;
      // another exception type would leave the loop and fail the whole test.
      ADD_FAILURE() << "not refused";
    } catch (const ValueError& e) {
      // The whole message is compared, including the file name passed to read_header, so rewording
      // a cause in the reader means changing it here too.
      EXPECT_EQ(std::string(e.what()), std::string("a.npy is not a valid array file: ") + c.cause);
    }
  }

  // Format version 1.0 holds a header of at most 65,535 bytes.
  EXPECT_THROW(header_bytes("{'descr': '" + std::string(70000, 'x') + "'}"), ValueError);
}

}  // namespace
}  // namespace kestrova_qnf::array_file
