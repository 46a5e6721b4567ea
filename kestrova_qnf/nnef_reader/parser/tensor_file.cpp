/*
 * Loads the value of a graph variable from its binary file in the model folder. A label is first
 * turned into a path that must resolve inside that folder; the file's header is then checked
 * against its own size, and its extents and item type against what the graph declares. Only then
 * is the data turned into an array. Decoding relies on the widths, extents and length the header
 * step accepted, so the two must run in that order on the same file. Except for logical items, the
 * resulting array shares the file's buffer instead of copying it.
 */
#include "kestrova_qnf/nnef_reader/parser/tensor_file.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <filesystem>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf::nnef {

static_assert(std::endian::native == std::endian::little,
              "tensor files are little-endian and read in place");

namespace fs = std::filesystem;

namespace {

// Copies through memcpy, so the offset needs no alignment. There is no bounds check: the caller
// must know that offset + 4 bytes exist.
std::uint32_t u32_at(const std::uint8_t* p, std::size_t offset) {
  std::uint32_t v = 0;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

// Text from a file, quoted for a message: printable ASCII as it is, other bytes as \xNN.
std::string quote_file_text(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // A backslash is escaped too, as \x5c, so that one in the file cannot be mistaken for the
    // start of an escape.
    if (byte >= 0x20 && byte < 0x7f && c != '\\') {
      out += c;
    } else {
      out += fmt::format("\\x{:02x}", byte);
    }
  }
  return out + "'";
}

[[noreturn]] void bad_file(const std::string& name, const std::string& what) {
  throw ValueError(fmt::format("tensor file {}: {}", quote_file_text(name), what));
}

// An item type outside the enumeration matches no case and yields false. Integer widths such as 12
// pass here, and read_tensor_header refuses them later with a message of their own.
bool bits_allowed(std::uint32_t item_type, std::uint32_t bits) {
  switch (static_cast<ItemType>(item_type)) {
    case ItemType::float_: return bits == 16 || bits == 32 || bits == 64;
    case ItemType::unsigned_integer:
    case ItemType::quantized_unsigned:
    case ItemType::quantized_signed:
    case ItemType::signed_integer: return bits >= 1 && bits <= 64;
    case ItemType::bool_: return bits == 1 || bits == 8;
  }
  return false;
}

// Any width other than 8, 16 or 32 is taken as 64, so the caller must have narrowed the widths
// first, as read_tensor_header does.
DType integer_dtype(bool is_signed, std::uint32_t bits) {
  switch (bits) {
    case 8: return is_signed ? dtypes::int8 : dtypes::uint8;
    case 16: return is_signed ? dtypes::int16 : dtypes::uint16;
    case 32: return is_signed ? dtypes::int32 : dtypes::uint32;
    default: return is_signed ? dtypes::int64 : dtypes::uint64;
  }
}

std::string shape_text(const Shape& s) { return fmt::format("[{}]", fmt::join(s, ", ")); }

}  // namespace

// Quantized items count as "scalar" although they are stored as integers. An unknown type gives
// "", which equals no type name.
const char* nnef_type_of(std::uint32_t item_type) {
  switch (static_cast<ItemType>(item_type)) {
    case ItemType::float_:
    case ItemType::quantized_unsigned:
    case ItemType::quantized_signed: return "scalar";
    case ItemType::unsigned_integer:
    case ItemType::signed_integer: return "integer";
    case ItemType::bool_: return "logical";
  }
  return "";
}

TensorFile read_tensor_header(const FileContents& file, const std::string& name) {
  const std::uint8_t* p = file.bytes().data();
  if (file.size < kTensorFileHeaderBytes) {
    bad_file(name, fmt::format("{} bytes, shorter than the {}-byte header", file.size,
                               kTensorFileHeaderBytes));
  }
  if (p[0] != 0x4E || p[1] != 0xEF) bad_file(name, "not a tensor file (bad magic number)");
  if (p[2] != 1 || p[3] != 0) bad_file(name, fmt::format("unsupported version {}.{}", p[2], p[3]));
  const std::uint32_t data_length = u32_at(p, 4);
  const std::uint32_t rank = u32_at(p, 8);
  // Extents start at byte 12 and the item width sits at byte 44, which leaves room for eight; the
  // rank bound keeps the loop below within them.
  if (rank > kMaxTensorRank) bad_file(name, fmt::format("rank {} is above {}", rank, kMaxTensorRank));
  TensorFile out;
  // Starting at 1 makes rank 0 a single item; an extent of 0 makes the count 0 and the expected
  // data empty.
  std::int64_t count = 1;
  for (std::uint32_t i = 0; i < rank; ++i) {
    const std::int64_t extent = u32_at(p, 12 + 4 * i);
    out.extents.push_back(extent);
    if (__builtin_mul_overflow(count, extent, &count)) bad_file(name, "the item count overflows");
  }
  out.bits = u32_at(p, 44);
  const std::uint32_t stored_type = u32_at(p, 48);
  const std::uint32_t reserved0 = u32_at(p, 52);
  if ((stored_type >> 16) != 0) bad_file(name, fmt::format("vendor item type 0x{:x} is not supported", stored_type));
  if (stored_type > static_cast<std::uint32_t>(ItemType::bool_)) {
    bad_file(name, fmt::format("unknown item type {}", stored_type));
  }
  if (!bits_allowed(stored_type, out.bits)) {
    bad_file(name, fmt::format("{} bits per item do not suit item type {}", out.bits, stored_type));
  }
  std::int64_t total_bits = 0;
  if (__builtin_mul_overflow(count, std::int64_t{out.bits}, &total_bits)) {
    bad_file(name, "the data size overflows");
  }
  // Rounds up to whole bytes: 10 items of 1 bit give 10 / 8 = 1 plus 1 for the remainder, so 2
  // bytes. Adding 7 before dividing could overflow.
  const std::int64_t expected_length = total_bits / 8 + (total_bits % 8 != 0 ? 1 : 0);
  if (expected_length != data_length) {
    bad_file(name, fmt::format("data length {} does not match {} items of {} bits ({} bytes)",
                               data_length, count, out.bits, expected_length));
  }
  // Summed in 64 bits, since a length near the 32-bit limit would wrap. The match is exact, so
  // trailing bytes are refused as well as missing ones.
  const std::uint64_t expected_size = kTensorFileHeaderBytes + std::uint64_t{data_length};
  if (file.size != expected_size) {
    bad_file(name, fmt::format("{} bytes where the header announces {}", file.size, expected_size));
  }

  const auto item = static_cast<ItemType>(stored_type);
  if (item != ItemType::float_ && item != ItemType::bool_ && out.bits != 8 && out.bits != 16 &&
      out.bits != 32 && out.bits != 64) {
    bad_file(name, fmt::format("integers of {} bits are not supported (8, 16, 32 or 64)", out.bits));
  }
  // The older header layout marked signed integers with a non-zero first parameter.
  out.item_type = item == ItemType::unsigned_integer && reserved0 != 0
                      ? static_cast<std::uint32_t>(ItemType::signed_integer)
                      : stored_type;
  out.data_length = data_length;
  return out;
}

void decode_tensor_data(const FileContents& file, TensorFile& t, const std::string& name) {
  const std::uint8_t* data = file.bytes().data() + kTensorFileHeaderBytes;
  if (file.size < kTensorFileHeaderBytes + std::uint64_t{t.data_length}) bad_file(name, "truncated data");
  const auto item = static_cast<ItemType>(t.item_type);
  if (item == ItemType::bool_) {
    // Logical items are copied into an array of their own, because packed bits cannot be viewed as
    // bool and a stored byte may hold values other than 0 and 1.
    NdArray a = NdArray::empty(dtypes::bool_, t.extents);
    bool* dst = a.data<bool>();
    const std::int64_t count = a.size();
    for (std::int64_t i = 0; i < count; ++i) {
      // Packed items run from the high bit down: item 10 is in byte 1, shifted right by 7 - 2 = 5.
      dst[i] = t.bits == 8 ? data[i] != 0 : ((data[i / 8] >> (7 - i % 8)) & 1) != 0;
    }
    t.data = std::move(a);
    return;
  }
  DType dtype;
  if (item == ItemType::float_) {
    dtype = t.bits == 16 ? dtypes::float16 : t.bits == 32 ? dtypes::float32 : dtypes::float64;
  } else {
    const bool is_signed = item == ItemType::signed_integer || item == ItemType::quantized_signed;
    dtype = integer_dtype(is_signed, t.bits);
  }
  // Shares ownership of the file buffer with the view; the FileContents in read_variable_data is
  // gone once that function returns.
  const std::shared_ptr<const void> owner(file.data, file.data.get());
  t.data = NdArray::view(owner, data, t.data_length, dtype, t.extents);
}

std::string variable_file_path(const std::string& folder, const std::string& label) {
  auto refuse = [&](const char* why) {
    throw ValueError(fmt::format("variable label {} {}: a label must name a file inside the model folder",
                                 quote_file_text(label), why));
  };
  if (label.empty()) refuse("is empty");
  if (label.front() == '/') refuse("is an absolute path");
  if (label.find('\\') != std::string::npos) refuse("holds a backslash");
  if (label.find('\0') != std::string::npos) refuse("holds a NUL character");
  std::size_t start = 0;
  // The `<=` lets a trailing slash produce a last, empty segment: for "a/" the second pass starts
  // at 2, the label's length, and is refused.
  while (start <= label.size()) {
    const auto slash = label.find('/', start);
    const std::size_t stop = slash == std::string::npos ? label.size() : slash;
    const std::string_view segment(label.data() + start, stop - start);
    if (segment.empty()) refuse("has an empty path segment");
    // Only a whole segment is compared, so a name like "a..b" passes.
    if (segment == "..") refuse("climbs out with '..'");
    start = stop + 1;
  }
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) throw FileNotFoundError(fmt::format("Cannot resolve the model folder '{}'", folder));
  const fs::path candidate = root / (label + ".dat");
  // canonical follows symbolic links and fails when the file does not exist, so this is also the
  // existence check.
  const fs::path resolved = fs::canonical(candidate, ec);
  if (ec) {
    throw FileNotFoundError(fmt::format("No weight file for variable {}: '{}'", quote_file_text(label),
                                        candidate.string()));
  }
  // Inside the folder, symbolic links included: the resolved path starts with the
  // resolved folder and a separator.
  const std::string r = resolved.string();
  // The separator keeps "/m/net2/w.dat" from passing as inside "/m/net". A root of "/" already
  // ends in one, and "//" would match no path.
  const std::string prefix = root.string() == "/" ? "/" : root.string() + "/";
  if (r.compare(0, prefix.size(), prefix) != 0) refuse("leads outside the model folder");
  return r;
}

NdArray read_variable_data(const std::string& folder, const std::string& label,
                           const IntList& shape, const std::string& nnef_type) {
  const std::string path = variable_file_path(folder, label);
  // The size passed is the header plus the largest 32-bit data length, the most a header can
  // announce.
  const FileContents file =
      read_model_file(path, "NNEF tensor", kTensorFileHeaderBytes + std::uint64_t{0xFFFFFFFFu});
  TensorFile t = read_tensor_header(file, label + ".dat");
  // Extents must match exactly, rank included; equal item counts are not enough, so [2, 3] does
  // not serve a variable of shape [3, 2].
  if (t.extents != shape) {
    bad_file(label + ".dat", fmt::format("extents {} differ from the variable's shape {}",
                                         shape_text(t.extents), shape_text(shape)));
  }
  if (nnef_type != nnef_type_of(t.item_type)) {
    bad_file(label + ".dat", fmt::format("item type {} cannot hold a variable of type {}",
                                         t.item_type, nnef_type));
  }
  decode_tensor_data(file, t, label + ".dat");
  // A member of a local is not moved implicitly on return, hence the explicit move.
  return std::move(t.data);
}

}  // namespace kestrova_qnf::nnef
