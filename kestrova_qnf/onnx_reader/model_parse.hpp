#pragma once
// Parsing an ONNX model without a second copy of its weights.
//
// Most of a large ONNX model is the raw_data of its initializers. protobuf would copy each
// of them into a string of its own, so a model would sit in memory twice. Instead the
// model's wire bytes are scanned for ModelProto.graph.initializer[].raw_data; the message
// is parsed from a copy of the bytes without those payloads, and the initializers' values
// are viewed where they lie in the model's buffer. Every tag, length and offset the scan
// reads is checked against the end of its message; bytes the scan does not follow (groups,
// a truncated field) leave the model to protobuf's plain parse, which then decides.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace onnx {
class ModelProto;
class TensorProto;
}  // namespace onnx

namespace kestrova_qnf::onnx_reader {

struct ParsedModel {
  std::shared_ptr<const onnx::ModelProto> model;
  // The raw_data of initializers of `model` that was left in the model's buffer, by
  // initializer message (the message itself holds none); viewed through `buffer`.
  std::unordered_map<const onnx::TensorProto*, std::string_view> raw_data;
  std::shared_ptr<const void> buffer;
};

// Parses the model held in `bytes`, which `owner` keeps alive. When `writable` is true the
// bytes may be changed: payloads are then moved a few bytes towards the start, over the
// field headers before them, so that each lies aligned for its element type and is viewed
// rather than copied. ValueError when the bytes are 2 GiB or more, or do not parse as an
// ONNX ModelProto.
ParsedModel parse_model(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes,
                        bool writable);

// The lifting step on its own, for tests: the model's bytes without the initializers'
// raw_data payloads, and where each payload lies (offset and size in `bytes`, in the order
// the initializers are listed; a size of -1 for an initializer without raw_data). false
// when the scan does not follow the bytes.
struct LiftedPayloads {
  std::vector<std::uint8_t> rest;
  struct Payload {
    std::size_t offset = 0;
    std::int64_t size = -1;
  };
  std::vector<Payload> payloads;
  std::size_t lifted_bytes = 0;
};
bool lift_initializer_payloads(std::span<const std::uint8_t> bytes, LiftedPayloads& out);

// The most bytes protobuf parses as one message (2 GiB - 1).
inline constexpr std::uint64_t kMaxModelBytes = 2147483647;
// The refusal of a model of `size` bytes, more than kMaxModelBytes: one text for a model
// file (`path`) and a model in memory (`path` empty), naming the limit and saying where such
// models keep their weights.
std::string model_too_large(std::string_view path, std::uint64_t size);

}  // namespace kestrova_qnf::onnx_reader
