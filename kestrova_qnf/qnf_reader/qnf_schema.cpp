#include "kestrova_qnf/qnf_reader/qnf_schema.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/model_file.hpp"

namespace kestrova_qnf::qnf_reader {

namespace {

template <class T>
std::size_t length(const flatbuffers::Vector<T>* v) {
  return v == nullptr ? 0 : v->size();
}

IntList int_list(const flatbuffers::Vector<std::int32_t>& v) {
  return IntList(v.begin(), v.end());
}

// A stored text for messages: itself when it is UTF-8, else a marker.
std::string shown(const flatbuffers::String* s) {
  if (s == nullptr) return "";
  if (!valid_utf8(s->string_view())) return "<not UTF-8>";
  return s->str();
}

// Whether `shape` holds exactly `count` elements (negative entries never do).
bool holds(const IntList& shape, std::int64_t count) {
  if (std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d < 0; })) return false;
  if (std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d == 0; })) {
    return count == 0;
  }
  std::int64_t product = 1;
  for (const std::int64_t d : shape) {
    product = checked_mul(product, d, "Constant shape");  // stops once past count
    if (product > count) return false;
  }
  return product == count;
}

}  // namespace

const qnfx::Model& verified_model(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxQNFBytes) throw ValueError("The buffer is too large to be a QNF file");
  flatbuffers::Verifier::Options opts;
  // One table per 8 bytes is more than any valid buffer can hold.
  opts.max_tables = std::max<flatbuffers::uoffset_t>(
      opts.max_tables, static_cast<flatbuffers::uoffset_t>(bytes.size() / 8));
  flatbuffers::Verifier verifier(bytes.data(), bytes.size(), opts);
  if (!verifier.VerifyBuffer<qnfx::Model>(nullptr)) {
    throw ValueError(fmt::format(
        "The file is not a valid QNF model: its FlatBuffers structure is malformed (truncated, "
        "or offsets pointing outside the {} bytes)",
        bytes.size()));
  }
  return *qnfx::GetModel(bytes.data());
}

// ---- LayerView ----

LayerView::LayerView(const qnfx::Layer& layer, std::uint32_t index) : layer_(&layer), index_(index) {
  const flatbuffers::String* name = layer.Name();
  if (name == nullptr) throw ValueError(fmt::format("Layer {} of the QNF file has no name", index));
  if (!valid_utf8(name->string_view())) {
    throw ValueError(fmt::format("The name of layer {} of the QNF file is not valid UTF-8", index));
  }
  name_ = name->str();
}

std::string LayerView::describe() const { return fmt::format("layer {} ('{}')", index_, name_); }

std::int64_t LayerView::Type() const { return static_cast<std::int64_t>(layer_->Type()); }

IntList LayerView::Shape() const {
  const auto* shape = layer_->Shape();
  if (shape == nullptr) throw ValueError("The QNF " + describe() + " has no Shape");
  return int_list(*shape);
}

std::size_t LayerView::InputsLength() const { return length(layer_->Inputs()); }

std::uint32_t LayerView::Inputs(std::size_t j) const {
  const std::size_t n = InputsLength();
  if (j >= n) {
    throw IndexError(fmt::format("The QNF {} has no operand at position {} (its Inputs hold {})",
                                 describe(), j, n));
  }
  return layer_->Inputs()->Get(static_cast<flatbuffers::uoffset_t>(j));
}

std::size_t LayerView::ParamsLength() const { return length(layer_->Params()); }

ParamView LayerView::Params(std::size_t j) const {
  const std::size_t n = ParamsLength();
  if (j >= n) {
    throw IndexError(fmt::format(
        "The QNF {} has no parameter at position {} (its Params hold {})", describe(), j, n));
  }
  return ParamView(*layer_->Params()->Get(static_cast<flatbuffers::uoffset_t>(j)), *this, j);
}

bool LayerView::carries_quantization() const {
  return length(layer_->Scale()) > 0 || length(layer_->Zero()) > 0;
}

std::optional<std::int64_t> LayerView::PanelSize() const {
  const auto panel = layer_->PanelSize();
  if (!panel) return std::nullopt;
  return static_cast<std::int64_t>(*panel);
}

std::optional<qnfx::Datatype> LayerView::Datatype() const {
  const auto datatype = layer_->Datatype();
  if (!datatype) return std::nullopt;
  return *datatype;
}

// ---- ParamView ----

ParamView::ParamView(const qnfx::Tensor& tensor, const LayerView& layer, std::size_t position)
    : tensor_(&tensor), layer_(&layer), position_(position) {}

std::string ParamView::describe() const {
  return fmt::format("parameter {} ('{}') of {}", position_, shown(tensor_->Name()),
                     layer_->describe());
}

std::string ParamView::Name() const {
  const flatbuffers::String* name = tensor_->Name();
  if (name == nullptr) return "";
  if (!valid_utf8(name->string_view())) {
    throw ValueError(fmt::format("The name of parameter {} of the QNF {} is not valid UTF-8",
                                 position_, layer_->describe()));
  }
  return name->str();
}

IntList ParamView::Shape() const {
  const auto* shape = tensor_->Shape();
  if (shape == nullptr) throw ValueError("The QNF " + describe() + " has no Shape");
  return int_list(*shape);
}

bool ParamView::has_Shape() const { return tensor_->Shape() != nullptr; }

namespace {
template <class T>
T element(const flatbuffers::Vector<T>* v, std::size_t j, const char* field, const ParamView& param) {
  if (j >= length(v)) {
    throw IndexError(fmt::format("The QNF {} holds no {} value at position {}", param.describe(),
                                 field, j));
  }
  return v->Get(static_cast<flatbuffers::uoffset_t>(j));
}
}  // namespace

double ParamView::DataF32(std::size_t j) const {
  return static_cast<double>(element(tensor_->DataF32(), j, "float32", *this));
}

std::int64_t ParamView::DataI16(std::size_t j) const {
  return element(tensor_->DataI16(), j, "int16", *this);
}

std::string ParamView::DataStr(std::size_t j) const {
  const auto* texts = tensor_->DataStr();
  if (j >= length(texts)) {
    throw IndexError(fmt::format("The QNF {} holds no text at position {}", describe(), j));
  }
  const flatbuffers::String* text = texts->Get(static_cast<flatbuffers::uoffset_t>(j));
  if (!valid_utf8(text->string_view())) {
    throw ValueError(fmt::format("Text {} of the QNF {} is not valid UTF-8", j, describe()));
  }
  return text->str();
}

Value ParamView::number() const {
  if (length(tensor_->DataF32()) > 0) return Value(DataF32(0));
  if (length(tensor_->DataI16()) > 0) return Value(DataI16(0));
  throw IndexError("The QNF " + describe() + " holds no float32 or int16 value");
}

NdArray ParamView::data(const std::shared_ptr<const void>& owner,
                        std::initializer_list<const IntList*> shapes) const {
  const void* data = nullptr;
  std::size_t count = 0;
  DType dtype;
  int fields = 0;
  auto take = [&](const auto* v, DType type) {
    if (v == nullptr) return;
    ++fields;
    data = v->data();
    count = v->size();
    dtype = type;
  };
  take(tensor_->DataRaw(), dtypes::uint8);
  take(tensor_->DataI8(), dtypes::int8);
  take(tensor_->DataI16(), dtypes::int16);
  take(tensor_->DataI32(), dtypes::int32);
  take(tensor_->DataF32(), dtypes::float32);
  if (tensor_->DataStr() != nullptr) {
    throw ValueError("The QNF " + describe() + " holds text, not numbers");
  }
  if (fields == 0) throw ValueError("The QNF " + describe() + " holds no data");
  if (fields > 1) {
    throw ValueError(fmt::format("The QNF {} holds {} data fields; constant data is one", describe(),
                                 fields));
  }
  kestrova_qnf::Shape array_shape{static_cast<std::int64_t>(count)};
  for (const IntList* shape : shapes) {
    if (shape != nullptr && holds(*shape, static_cast<std::int64_t>(count))) {
      array_shape = *shape;
      break;
    }
  }
  return NdArray::view(owner, data, count * dtype.itemsize(), dtype, array_shape);
}

}  // namespace kestrova_qnf::qnf_reader
