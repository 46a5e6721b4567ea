/*
 * Decodes a tensor message in a fixed order: reject external data, resolve the element type,
 * multiply out the dims, count the values present, and only then build the array. Raw bytes take
 * precedence over the typed lists. typed_count measures the list that from_typed later reads, so
 * the count comparison in decode_tensor is what keeps the copy loops within the allocated array.
 * BFLOAT16 takes a detour: it is decoded once more as UINT16 and then widened.
 */
#include "kestrova_qnf/onnx_reader/tensor_proto.hpp"

#include <fmt/format.h>
#include <onnx/onnx_pb.h>

#include <complex>
#include <cstring>
#include <type_traits>

#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

using TP = onnx::TensorProto;

// Converts each stored value to the element's storage type T.
template <class T, class List>
NdArray from_list(const List& list, const Shape& shape, DType dtype) {
  // The loop below is bounded by the list, not by the shape, so the caller must have matched the
  // two counts first.
  NdArray out = NdArray::empty(dtype, shape);
  T* dst = static_cast<T*>(out.raw_data());
  for (int i = 0; i < list.size(); ++i) {
    if constexpr (std::is_same_v<T, bool>) {
      dst[i] = list.Get(i) != 0;
    } else {
      dst[i] = static_cast<T>(list.Get(i));
    }
  }
  return out;
}

// Complex values stored as (real, imaginary) pairs of a float list.
template <class C, class List>
NdArray from_pairs(const List& list, const Shape& shape, DType dtype) {
  NdArray out = NdArray::empty(dtype, shape);
  C* dst = static_cast<C*>(out.raw_data());
  // Values 2k and 2k+1 become element k: the list [1, 2, 3, 4] gives 1+2i and 3+4i. A leftover odd
  // value would be skipped here, which is why typed_count reports it beforehand.
  for (int i = 0; i + 1 < list.size(); i += 2) dst[i / 2] = C(list.Get(i), list.Get(i + 1));
  return out;
}

// How many values the typed list of `code` holds (complex: pairs), and whether it holds
// whole pairs.
std::int64_t typed_count(const TP& t, std::int64_t code, bool& whole) {
  // Only the complex cases can clear this. Five floats for COMPLEX64 give a count of 2 with whole
  // false; the count alone would match dims [2] and hide the extra value.
  whole = true;
  switch (code) {
    case TP::FLOAT: return t.float_data_size();
    case TP::DOUBLE: return t.double_data_size();
    case TP::COMPLEX64:
      whole = t.float_data_size() % 2 == 0;
      return t.float_data_size() / 2;
    case TP::COMPLEX128:
      whole = t.double_data_size() % 2 == 0;
      return t.double_data_size() / 2;
    case TP::INT64: return t.int64_data_size();
    case TP::UINT64:
    case TP::UINT32: return t.uint64_data_size();
    default: return t.int32_data_size();  // INT32, INT8, UINT8, INT16, UINT16, BOOL, FLOAT16
  }
}

// Each case must read the same list that typed_count measured for that code, or the checked count
// would not be the number of values written. A code without a case reaches the throw, although
// typed_count would have counted int32_data for it.
NdArray from_typed(const TP& t, std::int64_t code, const Shape& shape, DType dtype) {
  switch (code) {
    case TP::FLOAT: return from_list<float>(t.float_data(), shape, dtype);
    case TP::DOUBLE: return from_list<double>(t.double_data(), shape, dtype);
    case TP::COMPLEX64: return from_pairs<std::complex<float>>(t.float_data(), shape, dtype);
    case TP::COMPLEX128: return from_pairs<std::complex<double>>(t.double_data(), shape, dtype);
    case TP::INT64: return from_list<std::int64_t>(t.int64_data(), shape, dtype);
    case TP::UINT64: return from_list<std::uint64_t>(t.uint64_data(), shape, dtype);
    case TP::UINT32: return from_list<std::uint32_t>(t.uint64_data(), shape, dtype);
    case TP::INT32: return from_list<std::int32_t>(t.int32_data(), shape, dtype);
    case TP::INT8: return from_list<std::int8_t>(t.int32_data(), shape, dtype);
    case TP::UINT8: return from_list<std::uint8_t>(t.int32_data(), shape, dtype);
    case TP::INT16: return from_list<std::int16_t>(t.int32_data(), shape, dtype);
    case TP::UINT16:
    case TP::FLOAT16:  // the bit pattern in the low 16 bits
      return from_list<std::uint16_t>(t.int32_data(), shape, dtype);
    case TP::BOOL: return from_list<bool>(t.int32_data(), shape, dtype);
    default: break;
  }
  throw TypeError(fmt::format("no typed values for element type {}", dtype.name()));
}

}  // namespace

NdArray decode_tensor(const TP& t, std::string_view name,
                      const std::shared_ptr<const void>& owner) {
  // Passing the message's own bytes on lets both overloads share one set of checks.
  return decode_tensor(t, t.raw_data(), name, owner);
}

NdArray decode_tensor(const TP& t, std::string_view raw, std::string_view name,
                      const std::shared_ptr<const void>& owner) {
  // Checked ahead of everything else: with the data elsewhere, the message would otherwise be
  // reported as a count mismatch or, without dims, decoded as an empty array.
  if (t.data_location() == TP::EXTERNAL || t.external_data_size() > 0) {
    throw ValueError(fmt::format(
        "Tensor '{}' keeps its data outside the model file (external data), which the "
        "converter does not read; store the model with its data inside",
        name));
  }
  const std::int64_t code = t.data_type();
  if (code == TP::BFLOAT16) {
    // The upper 16 bits of a float32: widened exactly. The bits are read as uint16 values
    // from a copy, then copied out.
    TP bits_message(t);
    bits_message.set_data_type(TP::UINT16);
    // The nested call applies the dims and count checks with two-byte elements, to the raw bytes
    // when given and otherwise to the copy's int32_data.
    const NdArray bits = decode_tensor(bits_message, raw, name, owner);
    NdArray out = NdArray::empty(dtypes::float32, bits.shape());
    const auto* src = bits.data<std::uint16_t>();
    auto* dst = out.data<float>();
    for (std::int64_t i = 0; i < bits.size(); ++i) {
      // The low 16 bits become zero: 0x3F80 turns into 0x3F800000, which is 1.0f. memcpy moves the
      // bits without a numeric conversion.
      const std::uint32_t word = static_cast<std::uint32_t>(src[i]) << 16;
      std::memcpy(&dst[i], &word, sizeof word);
    }
    return out;
  }
  // Looked up before onnx_type is called, so that the error for an unlisted code can name the
  // tensor.
  const auto& known = onnx_type_map();
  if (known.find(code) == known.end()) {
    throw ValueError(fmt::format("Tensor '{}' holds elements of type {}, which the converter "
                                 "cannot import",
                                 name, onnx_type_name(code)));
  }
  const DType dtype = onnx_type(code);
  if (!dtype.is_numeric()) {
    throw TypeError(fmt::format("Tensor '{}' holds strings, which the converter cannot import",
                                name));
  }
  const auto itemsize = static_cast<std::int64_t>(dtype.itemsize());

  // The dims, and the element count they ask for, checked before any data is looked at.
  Shape shape(t.dims().begin(), t.dims().end());
  // Starts at 1, the product of no dims. A zero dim makes it 0, so an empty tensor passes when it
  // also holds no values.
  std::int64_t wanted = 1;
  for (const auto d : shape) {
    if (d < 0) {
      throw ValueError(fmt::format("Tensor '{}' has a negative dimension ({}) in its dims", name, d));
    }
    wanted = checked_mul(wanted, d, fmt::format("The element count of tensor '{}'", name));
  }
  // The product is discarded; the call is there for its overflow check, since an element count
  // that fits may still give a byte size that does not.
  checked_mul(wanted, itemsize, fmt::format("The byte size of tensor '{}'", name));

  std::int64_t count = 0;
  if (!raw.empty()) {
    const auto nbytes = static_cast<std::int64_t>(raw.size());
    // For FLOAT with dims [2, 3], 24 bytes give 6 elements and match, while 22 bytes leave a
    // remainder of 2 and are refused.
    if (nbytes % itemsize != 0) {
      throw ValueError(fmt::format(
          "Tensor '{}' has {} bytes of raw data, which do not hold whole {} elements of {} bytes",
          name, nbytes, dtype.name(), itemsize));
    }
    count = nbytes / itemsize;
  } else {
    // Empty raw data also covers tensors without elements, whose typed list then counts 0.
    bool whole = true;
    count = typed_count(t, code, whole);
    if (!whole) {
      throw ValueError(fmt::format(
          "Tensor '{}' holds an odd number of values for its complex elements", name));
    }
  }
  // Without dims there is nothing to compare against, so the data sets the length and wanted stays
  // unused.
  if (shape.empty()) {
    shape = {count};
  } else if (count != wanted) {
    throw ValueError(fmt::format(
        "Tensor '{}' holds {} values, but its dims [{}] ask for {}", name, count,
        fmt::join(t.dims(), ", "), wanted));
  }

  if (raw.empty()) return from_typed(t, code, shape, dtype);
  if (dtype.is_bool()) {
    // Any byte other than 0 is true; only 0 and 1 are valid bool storage.
    NdArray out = NdArray::empty(dtype, shape);
    auto* dst = static_cast<std::uint8_t*>(out.raw_data());
    for (std::size_t i = 0; i < raw.size(); ++i) dst[i] = raw[i] != 0 ? 1 : 0;
    return out;
  }
  // The bytes are handed over in place, so raw must point into memory that owner keeps alive.
  return NdArray::view(owner, raw.data(), raw.size(), dtype, shape);
}

}  // namespace kestrova_qnf::onnx_reader
