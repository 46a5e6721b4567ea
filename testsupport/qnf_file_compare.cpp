#include "testsupport/qnf_file_compare.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>
#include <optional>
#include <vector>

#include "qnf_generated.h"

namespace kestrova_qnf::testsupport {

namespace {

namespace qnfx = kestrova::qnfx;

// A vector as comparable values; absent and empty stay apart.
template <class T>
std::optional<std::vector<T>> values(const flatbuffers::Vector<T>* v) {
  if (v == nullptr) return std::nullopt;
  return std::vector<T>(v->begin(), v->end());
}

std::optional<std::vector<std::string>> texts(
    const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>* v) {
  if (v == nullptr) return std::nullopt;
  std::vector<std::string> out;
  for (const auto* s : *v) out.push_back(s->str());
  return out;
}

std::string text(const flatbuffers::String* s) { return s == nullptr ? "<absent>" : s->str(); }

template <class T>
std::string shown(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : "<absent>";
}

class Differences {
 public:
  template <class T>
  void check(const std::string& where, const T& a, const T& b) {
    if (!(a == b)) out_ += fmt::format("{}: {} != {}\n", where, shown(std::optional<T>(a)), shown(std::optional<T>(b)));
  }
  template <class T>
  void check(const std::string& where, const std::optional<T>& a, const std::optional<T>& b) {
    if (a != b) out_ += fmt::format("{}: {} != {}\n", where, shown(a), shown(b));
  }
  void note(const std::string& line) { out_ += line + "\n"; }
  std::string text() const { return out_; }

 private:
  std::string out_;
};

const qnfx::Model* verified(std::span<const std::uint8_t> bytes) {
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  return qnfx::VerifyModelBuffer(verifier) ? qnfx::GetModel(bytes.data()) : nullptr;
}

void compare_tensor(Differences& d, const std::string& where, const qnfx::Tensor& a, const qnfx::Tensor& b) {
  d.check(where + " Name", text(a.Name()), text(b.Name()));
  d.check(where + " Shape", values(a.Shape()), values(b.Shape()));
  d.check(where + " DataStr", texts(a.DataStr()), texts(b.DataStr()));
  d.check(where + " DataRaw", values(a.DataRaw()), values(b.DataRaw()));
  d.check(where + " DataI8", values(a.DataI8()), values(b.DataI8()));
  d.check(where + " DataI16", values(a.DataI16()), values(b.DataI16()));
  d.check(where + " DataI32", values(a.DataI32()), values(b.DataI32()));
  // Float data bit for bit.
  auto bits = [](const flatbuffers::Vector<float>* v) -> std::optional<std::vector<std::uint32_t>> {
    if (v == nullptr) return std::nullopt;
    std::vector<std::uint32_t> out(v->size());
    std::memcpy(out.data(), v->data(), out.size() * sizeof(float));
    return out;
  };
  const auto fa = bits(a.DataF32());
  const auto fb = bits(b.DataF32());
  if (fa != fb) d.note(where + " DataF32 differs");
}

void compare_layer(Differences& d, std::size_t i, const qnfx::Layer& a, const qnfx::Layer& b) {
  const std::string where = fmt::format("layer {} ('{}')", i, text(a.Name()));
  d.check(where + " Type", static_cast<int>(a.Type()), static_cast<int>(b.Type()));
  d.check(where + " Name", text(a.Name()), text(b.Name()));
  d.check(where + " Shape", values(a.Shape()), values(b.Shape()));
  d.check(where + " Inputs", values(a.Inputs()), values(b.Inputs()));
  if (a.Type() == qnfx::Op::constant) {
    auto datatype = [](const qnfx::Layer& l) -> std::optional<int> {
      if (!l.Datatype()) return std::nullopt;
      return static_cast<int>(*l.Datatype());
    };
    d.check(where + " Datatype", datatype(a), datatype(b));
  }
  const std::size_t na = a.Params() ? a.Params()->size() : 0;
  const std::size_t nb = b.Params() ? b.Params()->size() : 0;
  d.check(where + " parameter count", na, nb);
  d.check(where + " Params present", a.Params() != nullptr, b.Params() != nullptr);
  for (std::size_t j = 0; j < std::min(na, nb); ++j) {
    compare_tensor(d, fmt::format("{} parameter {}", where, j), *a.Params()->Get(j), *b.Params()->Get(j));
  }
}

std::optional<std::string> outputs_resource(const qnfx::Model& m) {
  if (!m.Meta()) return std::nullopt;
  for (const auto* r : *m.Meta()) {
    if (r->Name() && r->Name()->str() == "outputs") return text(r->Meta());
  }
  return std::nullopt;
}

}  // namespace

std::string qnf_differences(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
  const qnfx::Model* a = verified(first);
  const qnfx::Model* b = verified(second);
  if (!a || !b) return "a file fails the QNF verifier\n";
  Differences d;
  const std::size_t na = a->Layers() ? a->Layers()->size() : 0;
  const std::size_t nb = b->Layers() ? b->Layers()->size() : 0;
  d.check("layer count", na, nb);
  for (std::size_t i = 0; i < std::min(na, nb); ++i) compare_layer(d, i, *a->Layers()->Get(i), *b->Layers()->Get(i));
  d.check("Model.Inputs", values(a->Inputs()), values(b->Inputs()));
  d.check("Model.Outputs", values(a->Outputs()), values(b->Outputs()));
  d.check("outputs resource", outputs_resource(*a), outputs_resource(*b));
  return d.text();
}

}  // namespace kestrova_qnf::testsupport
