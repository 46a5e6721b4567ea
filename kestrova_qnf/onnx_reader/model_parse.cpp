#include "kestrova_qnf/onnx_reader/model_parse.hpp"

#include <fmt/format.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

static_assert(kMaxModelBytes == INT_MAX, "protobuf parses messages of up to 2 GiB - 1 bytes");
// Below this, a copy of the model's bytes costs next to nothing.
constexpr std::size_t kSmallModelBytes = std::size_t{16} << 20;

// The field numbers the scan follows (onnx.proto).
constexpr std::uint64_t kModelGraph = 7;          // ModelProto.graph
constexpr std::uint64_t kGraphInitializer = 5;    // GraphProto.initializer
constexpr std::uint64_t kTensorRawData = 9;       // TensorProto.raw_data
constexpr std::uint64_t kLengthDelimited = 2;

// One field of a message: its number, wire type, where it starts and where its payload
// (the value, after the length of a length-delimited field) starts and ends.
struct Field {
  std::uint64_t number = 0;
  std::uint64_t wire_type = 0;
  const std::uint8_t* begin = nullptr;
  const std::uint8_t* payload = nullptr;
  const std::uint8_t* end = nullptr;
};

// A varint value of up to 10 bytes (the values of varint fields, which the scan skips).
bool read_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p == end) return false;
    const std::uint8_t byte = *p++;
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// A tag as protobuf reads it: at most 5 bytes, of which the low 32 bits are kept (a tag
// written `ca 80 80 80 10` is field 9, length-delimited). A longer tag is refused there.
bool read_tag(const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t& tag) {
  std::uint64_t value = 0;
  for (int i = 0; i < 5; ++i) {
    if (p == end) return false;
    const std::uint8_t byte = *p++;
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      tag = static_cast<std::uint32_t>(value);
      return true;
    }
  }
  return false;
}

// A length as protobuf reads it: at most 5 bytes, the fifth under 8, and the value no
// larger than protobuf's limit (2 GiB - 1 less its 16 bytes of slop). Anything else is
// refused there.
bool read_length(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& size) {
  constexpr std::uint64_t kMaxLength = INT_MAX - 16;
  size = 0;
  for (int i = 0; i < 5; ++i) {
    if (p == end) return false;
    const std::uint8_t byte = *p++;
    if (i == 4 && byte >= 8) return false;
    size |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return size <= kMaxLength;
  }
  return false;
}

void write_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// Calls on_field(const Field&) for each field of the message in [p, end), in wire order;
// false when a field does not lie whole inside the message, has a wire type other than
// varint, fixed 64, length-delimited or fixed 32, a tag or length protobuf would not read
// (the plain parse then refuses it), or on_field returns false.
template <class OnField>
bool for_each_field(const std::uint8_t* p, const std::uint8_t* end, OnField&& on_field) {
  while (p != end) {
    Field f;
    f.begin = p;
    std::uint32_t tag = 0;
    if (!read_tag(p, end, tag) || (tag >> 3) == 0) return false;
    f.number = tag >> 3;
    f.wire_type = tag & 7;
    std::uint64_t size = 0;
    switch (f.wire_type) {
      case 0: {
        std::uint64_t ignored = 0;
        f.payload = p;
        if (!read_varint(p, end, ignored)) return false;
        break;
      }
      case 1: size = 8; break;
      case 5: size = 4; break;
      case kLengthDelimited:
        if (!read_length(p, end, size)) return false;
        break;
      default: return false;  // groups (deprecated) and invalid wire types
    }
    if (f.wire_type != 0) {
      if (size > static_cast<std::uint64_t>(end - p)) return false;
      f.payload = p;
      p += size;
    }
    f.end = p;
    if (!on_field(f)) return false;
  }
  return true;
}

void append(std::vector<std::uint8_t>& out, const std::uint8_t* begin, const std::uint8_t* end) {
  out.insert(out.end(), begin, end);
}

// A length-delimited field `number` holding `payload`.
void append_message(std::vector<std::uint8_t>& out, std::uint64_t number,
                    const std::vector<std::uint8_t>& payload) {
  write_varint(out, (number << 3) | kLengthDelimited);
  write_varint(out, payload.size());
  append(out, payload.data(), payload.data() + payload.size());
}

struct Scan {
  const std::uint8_t* base = nullptr;
  LiftedPayloads* out = nullptr;
  std::vector<std::uint8_t> tensor;  // reused for every initializer

  // An initializer: every field but raw_data copied; the last raw_data (the one protobuf
  // keeps) recorded.
  bool initializer(const Field& outer, std::vector<std::uint8_t>& graph) {
    tensor.clear();
    LiftedPayloads::Payload payload;
    const bool ok = for_each_field(outer.payload, outer.end, [&](const Field& f) {
      if (f.number == kTensorRawData && f.wire_type == kLengthDelimited) {
        payload.offset = static_cast<std::size_t>(f.payload - base);
        payload.size = f.end - f.payload;
        out->lifted_bytes += static_cast<std::size_t>(f.end - f.begin);
      } else {
        append(tensor, f.begin, f.end);
      }
      return true;
    });
    if (!ok) return false;
    out->payloads.push_back(payload);
    append_message(graph, kGraphInitializer, tensor);
    return true;
  }

  bool graph(const Field& outer, std::vector<std::uint8_t>& model) {
    std::vector<std::uint8_t> graph_bytes;
    const bool ok = for_each_field(outer.payload, outer.end, [&](const Field& f) {
      if (f.number == kGraphInitializer && f.wire_type == kLengthDelimited) {
        return initializer(f, graph_bytes);
      }
      append(graph_bytes, f.begin, f.end);
      return true;
    });
    if (!ok) return false;
    append_message(model, kModelGraph, graph_bytes);
    return true;
  }
};

// The alignment NdArray::view needs for the elements of an ONNX data_type (complex: of
// one part); 1 for codes it does not know.
std::size_t element_alignment(std::int64_t code) {
  using TP = onnx::TensorProto;
  switch (code) {
    case TP::DOUBLE:
    case TP::INT64:
    case TP::UINT64:
    case TP::COMPLEX128: return 8;
    case TP::FLOAT:
    case TP::INT32:
    case TP::UINT32:
    case TP::COMPLEX64: return 4;
    case TP::FLOAT16:
    case TP::BFLOAT16:
    case TP::INT16:
    case TP::UINT16: return 2;
    default: return 1;
  }
}

std::shared_ptr<const onnx::ModelProto> parse_bytes(const std::uint8_t* data, std::size_t size) {
  auto model = std::make_shared<onnx::ModelProto>();
  if (!model->ParseFromArray(data, static_cast<int>(size))) {
    throw ValueError("The file is not a valid ONNX model: it does not parse as an ONNX ModelProto");
  }
  return model;
}

}  // namespace

bool lift_initializer_payloads(std::span<const std::uint8_t> bytes, LiftedPayloads& out) {
  out = LiftedPayloads{};
  Scan scan;
  scan.base = bytes.data();
  scan.out = &out;
  const std::uint8_t* begin = bytes.data();
  return for_each_field(begin, begin + bytes.size(), [&](const Field& f) {
    if (f.number == kModelGraph && f.wire_type == kLengthDelimited) return scan.graph(f, out.rest);
    append(out.rest, f.begin, f.end);
    return true;
  });
}

std::string model_too_large(std::string_view path, std::uint64_t size) {
  return fmt::format(
      "The ONNX model{} is {} bytes: protobuf reads an ONNX model of at most {} bytes (2 GiB - 1). "
      "Models of 2 GiB or more keep their weights as external data (files beside the .onnx "
      "file), which the converter does not read",
      path.empty() ? std::string() : fmt::format(" '{}'", path), size, kMaxModelBytes);
}

ParsedModel parse_model(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes,
                        bool writable) {
  if (bytes.size() > kMaxModelBytes) throw ValueError(model_too_large({}, bytes.size()));
  ParsedModel parsed;
  LiftedPayloads lifted;
  // Not worth it for a large model whose values are mostly in typed lists: the copy of the
  // rest would cost more than the payloads' strings.
  const bool worth_it = [&] {
    if (!lift_initializer_payloads(bytes, lifted)) return false;
    return lifted.rest.size() <= kSmallModelBytes || lifted.lifted_bytes >= lifted.rest.size();
  }();
  if (!worth_it) {
    parsed.model = parse_bytes(bytes.data(), bytes.size());
    return parsed;
  }
  parsed.model = parse_bytes(lifted.rest.data(), lifted.rest.size());
  std::vector<std::uint8_t>().swap(lifted.rest);  // the parse copy is done with
  const auto& initializers = parsed.model->graph().initializer();
  if (static_cast<std::size_t>(initializers.size()) != lifted.payloads.size()) {
    // protobuf kept other initializers than the scan found; nothing of this is expected
    // from a well-formed file, and the plain parse decides.
    parsed.model = parse_bytes(bytes.data(), bytes.size());
    return parsed;
  }
  auto* data = const_cast<std::uint8_t*>(bytes.data());
  // Payloads lie in increasing order; one may move back only as far as the end of the
  // previous one it kept.
  std::size_t floor = 0;
  for (int i = 0; i < initializers.size(); ++i) {
    LiftedPayloads::Payload p = lifted.payloads[static_cast<std::size_t>(i)];
    if (p.size < 0) continue;
    const auto size = static_cast<std::size_t>(p.size);
    if (writable && size > 0) {
      const std::size_t align = element_alignment(initializers.Get(i).data_type());
      const auto address = reinterpret_cast<std::uintptr_t>(data + p.offset);
      const std::size_t back = address % align;
      if (back != 0 && p.offset - floor >= back) {
        std::memmove(data + p.offset - back, data + p.offset, size);
        p.offset -= back;
      }
    }
    floor = p.offset + size;
    parsed.raw_data.emplace(&initializers.Get(i),
                            std::string_view(reinterpret_cast<const char*>(data + p.offset), size));
  }
  parsed.buffer = std::move(owner);
  return parsed;
}

}  // namespace kestrova_qnf::onnx_reader
