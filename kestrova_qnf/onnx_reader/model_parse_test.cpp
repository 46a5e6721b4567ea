// The model parse that leaves initializer payloads in the model's buffer must give every
// initializer the values protobuf's own parse of the whole file gives, for well-formed and
// malformed bytes alike.
#include "kestrova_qnf/onnx_reader/model_parse.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "kestrova_qnf/core/buffers.hpp"
#include "kestrova_qnf/onnx_reader/reader_test_support.hpp"
#include "kestrova_qnf/onnx_reader/tensor_proto.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- protobuf wire bytes by hand ----
void put_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
// `v` written in exactly `n` bytes (padded with continuation bytes of 0 bits).
Bytes padded_varint(std::uint64_t v, int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) {
    out.push_back(static_cast<std::uint8_t>((v & 0x7f) | (i + 1 < n ? 0x80 : 0)));
    v >>= 7;
  }
  return out;
}
Bytes field(std::uint64_t number, const Bytes& payload) {
  Bytes out;
  put_varint(out, number << 3 | 2);
  put_varint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
Bytes varint_field(std::uint64_t number, std::uint64_t value) {
  Bytes out;
  put_varint(out, number << 3);
  put_varint(out, value);
  return out;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes floats(std::vector<float> v) {
  Bytes out(v.size() * 4);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}
// A model of one graph of `graph_fields`, with output "w".
Bytes model_of(const Bytes& graph_fields) {
  return varint_field(1, 8) + field(7, graph_fields + field(12, field(1, text("w"))));
}

// The bytes in a buffer of their own, starting `shift` bytes past an aligned address.
struct Buffer {
  Buffer(const Bytes& bytes, std::size_t shift) : storage(allocate_buffer(bytes.size() + 16)) {
    data = reinterpret_cast<std::uint8_t*>(storage.get()) + shift;
    std::memcpy(data, bytes.data(), bytes.size());
    size = bytes.size();
  }
  std::shared_ptr<std::byte[]> storage;
  std::uint8_t* data;
  std::size_t size;
};

// An initializer's array, or the text of the error that decoding it raised.
struct Decoded {
  std::optional<NdArray> array;
  std::string error;
};
template <class Decode>
Decoded decoded(Decode&& decode) {
  try {
    return {decode(), {}};
  } catch (const std::exception& e) {
    return {std::nullopt, e.what()};
  }
}

void expect_same(const Decoded& got, const Decoded& want) {
  ASSERT_EQ(got.array.has_value(), want.array.has_value()) << got.error << " / " << want.error;
  EXPECT_EQ(got.error, want.error);
  if (!want.array) return;
  EXPECT_EQ(got.array->dtype(), want.array->dtype());
  EXPECT_EQ(got.array->shape(), want.array->shape());
  ASSERT_EQ(got.array->nbytes(), want.array->nbytes());
  EXPECT_EQ(std::memcmp(got.array->raw_data(), want.array->raw_data(), want.array->nbytes()), 0);
}

// Parses `bytes` both ways and compares: both refused, or every initializer decodes to the
// same array or the same error. Returns how many raw payloads were viewed in the buffer.
int expect_as_plain_parse(const Bytes& bytes, std::size_t shift, bool writable) {
  onnx::ModelProto plain;
  const bool plain_ok = plain.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  Buffer buffer(bytes, shift);
  std::optional<onnx_reader::ParsedModel> parsed;
  try {
    parsed = onnx_reader::parse_model(buffer.storage, {buffer.data, buffer.size}, writable);
  } catch (const ValueError& e) {
    EXPECT_FALSE(plain_ok) << e.what();
    return 0;
  }
  EXPECT_TRUE(plain_ok);
  if (!plain_ok) return 0;
  const auto& got = parsed->model->graph().initializer();
  const auto& want = plain.graph().initializer();
  EXPECT_EQ(got.size(), want.size());
  if (got.size() != want.size()) return 0;
  const auto plain_owner = std::make_shared<int>(0);
  int viewed = 0;
  for (int i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("initializer " + std::to_string(i));
    const auto kept = parsed->raw_data.find(&got.Get(i));
    const Decoded mine = decoded([&] {
      return kept == parsed->raw_data.end()
                 ? onnx_reader::decode_tensor(got.Get(i), "w", parsed->model)
                 : onnx_reader::decode_tensor(got.Get(i), kept->second, "w", parsed->buffer);
    });
    expect_same(mine, decoded([&] { return onnx_reader::decode_tensor(want.Get(i), "w", plain_owner); }));
    if (kept != parsed->raw_data.end() && mine.array && !kept->second.empty()) {
      const auto* p = static_cast<const std::uint8_t*>(mine.array->raw_data());
      if (p >= buffer.data && p < buffer.data + buffer.size) ++viewed;
    }
  }
  return viewed;
}

TEST(ONNXModelParse, InitializersHoldWhatTheLibrarysParseGivesThemAndRawDataStaysInTheBuffer) {
  ONNXModelBuilder b;
  const std::vector<std::pair<onnx::TensorProto, bool>> initializers = {
      // (initializer, whether its values are raw data viewed in the buffer)
      {tensor<float>("f32", {2, 3}, {1, 2, 3, 4, 5, 6}), true},
      {tensor<std::uint8_t>("u8", {3}, {7, 8, 9}), true},
      {tensor<double>("f64", {2}, {0.5, -1.25}), true},
      {tensor<std::int64_t>("i64", {3}, {-1, 1LL << 40, 3}), true},
      {tensor_bytes("f16", TP::FLOAT16, {2}, {0x00, 0x3c, 0x00, 0xc0}), true},
      {tensor_bytes("bf16", TP::BFLOAT16, {2}, {0x80, 0x3f, 0x00, 0x40}), false},  // widened
      {tensor_bytes("flags", TP::BOOL, {3}, {0, 1, 5}), false},  // normalised to 0/1
      {tensor<float>("typed", {2}, {1.5f, 2.5f}, Storage::typed), false},
      {tensor_bytes("complex", TP::COMPLEX64, {1}, floats({1, 2})), true},
      {tensor<std::int32_t>("i32", {1}, {42}), true},
  };
  int expected_views = 0;
  for (const auto& [t, viewed] : initializers) {
    b.initializer(t);
    b.output(t.name());
    expected_views += viewed ? 1 : 0;
  }
  const ModelBytes model = b.finish();
  // Every start address modulo 8, so each payload is found out of alignment somewhere.
  for (std::size_t shift = 0; shift < 8; ++shift) {
    SCOPED_TRACE("shift " + std::to_string(shift));
    EXPECT_EQ(expect_as_plain_parse(*model, shift, true), expected_views);
    expect_as_plain_parse(*model, shift, false);  // views where aligned, copies elsewhere
  }
}

TEST(ONNXModelParse, WireFormsTheScanMeetsGiveWhatTheLibraryGives) {
  const Bytes dims2 = varint_field(1, 2);
  const Bytes f32 = varint_field(2, TP::FLOAT);
  const Bytes name = field(8, text("w"));
  const Bytes raw = field(9, floats({1, 2}));
  struct Case {
    const char* what;
    Bytes bytes;
    bool followed;  // whether the scan follows the bytes
  };
  const std::vector<Case> cases = {
      {"a plain initializer", model_of(field(5, dims2 + f32 + name + raw)), true},
      {"raw_data twice: the last is kept",
       model_of(field(5, dims2 + f32 + field(9, floats({7, 8})) + name + raw)), true},
      {"raw_data before the other fields", model_of(field(5, raw + dims2 + f32 + name)), true},
      {"an empty raw_data beside typed values",
       model_of(field(5, dims2 + f32 + name + field(9, {}) + field(4, floats({3, 4})))), true},
      {"the graph field twice: protobuf merges the graphs",
       varint_field(1, 8) + field(7, field(5, dims2 + f32 + name + raw)) +
           field(7, field(5, dims2 + f32 + field(8, text("v")) + field(9, floats({5, 6}))) +
                        field(12, field(1, text("w")))),
       true},
      {"raw_data as a varint is no payload", model_of(field(5, dims2 + f32 + name + varint_field(9, 3))),
       true},
      {"raw bytes that do not hold whole elements",
       model_of(field(5, dims2 + f32 + name + field(9, {1, 2, 3}))), true},
      {"a group in the graph", model_of(Bytes{0x1b, 0x1c} + field(5, dims2 + f32 + name + raw)),
       false},
      {"a truncated initializer", varint_field(1, 8) + field(7, Bytes{0x2a, 0x20, 0x08}), false},
      {"a length past the end of the file", model_of(field(5, dims2 + f32 + name + raw)) + Bytes{0x3a, 0x7f},
       false},
      {"a varint that never ends", model_of(field(5, dims2 + f32 + name + raw)) + Bytes(11, 0xff),
       false},
      {"field number 0", Bytes{0x02, 0x00} + model_of(field(5, dims2 + f32 + name + raw)), false},
      // protobuf reads a tag in at most 5 bytes and keeps its low 32 bits: `ca 80 80 80 10`
      // is raw_data (field 9 with bit 32 set), and the last raw_data is the one kept.
      {"a raw_data tag with bit 32 set is raw_data, and the later one wins",
       model_of(field(5, dims2 + Bytes{0x08, 0x02} + f32 + name + field(9, floats({100, 200, 300, 400})) +
                             Bytes{0xca, 0x80, 0x80, 0x80, 0x10, 0x10} + floats({1.5f, -2, 3.25f, 4}))),
       true},
      {"a raw_data tag padded to 5 bytes",
       model_of(field(5, dims2 + f32 + name + padded_varint(0x4a, 5) + Bytes{0x08} + floats({1, 2}))), true},
      {"a raw_data length padded to 5 bytes",
       model_of(field(5, dims2 + f32 + name + Bytes{0x4a} + padded_varint(8, 5) + floats({1, 2}))), true},
      // Longer tags and lengths protobuf refuses ("Protobuf parsing failed").
      {"a raw_data tag padded to 6 bytes",
       model_of(field(5, dims2 + f32 + name + padded_varint(0x4a, 6) + Bytes{0x08} + floats({1, 2}))), false},
      {"a raw_data tag padded to 10 bytes",
       model_of(field(5, dims2 + f32 + name + padded_varint(0x4a, 10) + Bytes{0x08} + floats({1, 2}))), false},
      {"a raw_data length padded to 6 bytes",
       model_of(field(5, dims2 + f32 + name + Bytes{0x4a} + padded_varint(8, 6) + floats({1, 2}))), false},
      {"a raw_data length whose fifth byte is 8 or more",
       model_of(field(5, dims2 + f32 + name + Bytes{0x4a, 0x88, 0x80, 0x80, 0x80, 0x08} + floats({1, 2}))),
       false},
      {"an initializer tag padded to 6 bytes",
       [&] {
         const Bytes t = dims2 + f32 + name + raw;
         return model_of(padded_varint(0x2a, 6) + padded_varint(t.size(), 1) + t);
       }(),
       false},
      {"an initializer length padded to 10 bytes",
       [&] {
         const Bytes t = dims2 + f32 + name + raw;
         return model_of(Bytes{0x2a} + padded_varint(t.size(), 10) + t);
       }(),
       false},
      {"a graph tag padded to 6 bytes",
       [&] {
         const Bytes g = field(5, dims2 + f32 + name + raw) + field(12, field(1, text("w")));
         return varint_field(1, 8) + padded_varint(0x3a, 6) + padded_varint(g.size(), 1) + g;
       }(),
       false},
      {"a graph length padded to 6 bytes",
       [&] {
         const Bytes g = field(5, dims2 + f32 + name + raw) + field(12, field(1, text("w")));
         return varint_field(1, 8) + Bytes{0x3a} + padded_varint(g.size(), 6) + g;
       }(),
       false},
  };
  // Each form as it is, and ahead of 16 MiB more: once in an initializer's raw_data (the
  // scan's payloads outweigh the rest: the scanned path) and once in the model's
  // doc_string (the rest outweighs them: the plain path).
  const Bytes big(std::size_t{17} << 20, 0x41);
  const Bytes big_payload = field(7, field(5, varint_field(1, big.size()) + varint_field(2, TP::UINT8) +
                                                   field(8, text("big")) + field(9, big)));
  const Bytes big_doc = field(6, big);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    onnx_reader::LiftedPayloads lifted;
    EXPECT_EQ(onnx_reader::lift_initializer_payloads(c.bytes, lifted), c.followed);
    for (std::size_t shift : {0, 1, 3}) {
      expect_as_plain_parse(c.bytes, shift, true);
      expect_as_plain_parse(c.bytes, shift, false);
    }
    SCOPED_TRACE("after 16 MiB of payload");
    expect_as_plain_parse(big_payload + c.bytes, 1, true);
    SCOPED_TRACE("after 16 MiB of doc_string");
    expect_as_plain_parse(big_doc + c.bytes, 1, true);
  }
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
