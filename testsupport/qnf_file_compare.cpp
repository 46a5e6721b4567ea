/*
 * Both buffers are verified, walked in parallel and reduced to plain values whose mismatches
 * become lines of text. qnf_differences pairs the layers by position or by name and passes each
 * pair to compare_layer, which checks the layer's fields and then its parameters. Parameter 0 of a
 * constant or variable goes through compare_data, which undoes panel storage first, and other
 * parameters go through compare_tensor. A single Differences object is passed by reference through
 * these calls and collects the lines in the order the checks run, so an empty result means no
 * check failed.
 */
#include "testsupport/qnf_file_compare.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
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

// The strings are copied out so that two files compare by content, not by the offsets at which
// each one stores its strings.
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

// Collects mismatches without stopping at the first, so one run reports everything that differs.
// For two optionals overload resolution picks the second check, being the more specialised, and an
// absent value then prints as "<absent>" while an empty list prints as "[]".
class Differences {
 public:
  template <class T>
  void check(const std::string& where, const T& a, const T& b) {
    // Wrapping the plain values in optionals lets both overloads print through shown.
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

// The root is handed out only once the verifier accepts the buffer, because the generated
// accessors follow stored offsets without checking them. The returned pointer refers into the
// caller's bytes, so these must outlive it.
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
    // Copying the bits into integers makes a NaN equal to the same NaN and keeps 0.0 apart from
    // -0.0, which a comparison of floats would not do.
    std::memcpy(out.data(), v->data(), out.size() * sizeof(float));
    return out;
  };
  const auto fa = bits(a.DataF32());
  const auto fb = bits(b.DataF32());
  // Only the fact of a difference is noted here, not the values, unlike the integer fields above.
  if (fa != fb) d.note(where + " DataF32 differs");
}

// The numbers a data tensor holds, with the name of the field that holds them, in the plain
// row-major order of its layer's Shape: data stored in panels (PanelSize p, a filter
// [kh, kw, in, out] stored as [out / p, kh·kw·in, p]) is put back. Nothing when the tensor
// holds no single numeric field.
struct Numbers {
  std::string field;
  std::vector<double> values;
  bool operator==(const Numbers&) const = default;
};

template <class T>
void append(std::vector<double>& out, const flatbuffers::Vector<T>* v) {
  // A double represents every float and every integer of up to 32 bits exactly, so widening cannot
  // make two different values equal.
  for (const auto x : *v) out.push_back(static_cast<double>(x));
}

// Gathers the one numeric field that is present and reorders it if the layer uses panels. When the
// panel size does not fit the layer's Shape, `problem` is filled in and the numbers come back in
// stored order; otherwise `problem` is left untouched.
std::optional<Numbers> numbers(const qnfx::Tensor& t, const qnfx::Layer& layer, std::string* problem) {
  Numbers n;
  int fields = 0;
  if (t.DataRaw()) { n.field = "DataRaw"; append(n.values, t.DataRaw()); ++fields; }
  if (t.DataI8()) { n.field = "DataI8"; append(n.values, t.DataI8()); ++fields; }
  if (t.DataI16()) { n.field = "DataI16"; append(n.values, t.DataI16()); ++fields; }
  if (t.DataI32()) { n.field = "DataI32"; append(n.values, t.DataI32()); ++fields; }
  if (t.DataF32()) { n.field = "DataF32"; append(n.values, t.DataF32()); ++fields; }
  // Presence is what counts, not length: an empty but present vector is a field. With none or
  // several present there is no single list to compare, and compare_data falls back to
  // compare_tensor.
  if (fields != 1) return std::nullopt;
  const auto panel = layer.PanelSize();
  // Without a panel size the stored order is already the plain one.
  if (!panel || *panel == 0) return n;
  const auto* shape = layer.Shape();
  // The panel must divide the last axis and the four extents must multiply to the number of
  // values, or the index formula below would read the wrong elements. A last axis of 6 with a
  // panel of 4 leaves 2 over and is reported as a problem.
  if (shape == nullptr || shape->size() != 4 || *panel < 0 || shape->Get(3) % *panel != 0 ||
      static_cast<std::size_t>(shape->Get(0)) * shape->Get(1) * shape->Get(2) * shape->Get(3) != n.values.size()) {
    *problem = fmt::format("PanelSize {} does not cut the last axis of the layer's Shape", *panel);
    return n;
  }
  const std::size_t p = static_cast<std::size_t>(*panel);
  const std::size_t out = static_cast<std::size_t>(shape->Get(3));
  const std::size_t rows = n.values.size() / out;
  std::vector<double> plain(n.values.size());
  for (std::size_t r = 0; r < rows; ++r) {
    // Column o lies in panel o / p at offset o % p, and each panel holds all rows before the next
    // panel starts. With p = 4, out = 8 and rows = 3, row 1 column 5 is read from (1 * 3 + 1) * 4
    // + 1 = 17 and written to 1 * 8 + 5 = 13.
    for (std::size_t o = 0; o < out; ++o) plain[r * out + o] = n.values[((o / p) * rows + r) * p + o % p];
  }
  n.values = std::move(plain);
  return n;
}

// The numbers of a constant's or a variable's data, whatever their layout.
void compare_data(Differences& d, const std::string& where, const qnfx::Layer& la, const qnfx::Layer& lb,
                  const qnfx::Tensor& a, const qnfx::Tensor& b) {
  d.check(where + " Name", text(a.Name()), text(b.Name()));
  d.check(where + " Shape", values(a.Shape()), values(b.Shape()));
  std::string problem_a, problem_b;
  const auto na = numbers(a, la, &problem_a);
  const auto nb = numbers(b, lb, &problem_b);
  if (!problem_a.empty()) d.note(where + " of the first file: " + problem_a);
  if (!problem_b.empty()) d.note(where + " of the second file: " + problem_b);
  if (!na || !nb) {
    compare_tensor(d, where, a, b);
    return;
  }
  // A different field is noted but the numbers are still compared, so 1, 2, 3 held in DataI8 and
  // in DataI32 gives this one line only.
  d.check(where + " data field", na->field, nb->field);
  if (na->values.size() != nb->values.size()) {
    d.note(fmt::format("{} holds {} numbers in one file and {} in the other", where, na->values.size(),
                       nb->values.size()));
    return;
  }
  for (std::size_t k = 0; k < na->values.size(); ++k) {
    // Values are compared as numbers here, so 0.0 equals -0.0, whereas compare_tensor looks at the
    // bits. The first mismatch ends the loop, which keeps the report of a large tensor to one
    // line.
    if (na->values[k] != nb->values[k]) {
      d.note(fmt::format("{} differs first at element {} (in plain order): {} != {}", where, k, na->values[k],
                         nb->values[k]));
      return;
    }
  }
}

// The layers that `indices` name in `m`, by name ("<none>" for an index of no layer); nothing
// for an absent list.
std::optional<std::vector<std::string>> layer_names(const qnfx::Model& m, const flatbuffers::Vector<std::uint32_t>* indices) {
  if (indices == nullptr) return std::nullopt;
  std::vector<std::string> out;
  for (const auto i : *indices) {
    const bool known = m.Layers() != nullptr && i < m.Layers()->size();
    out.push_back(known ? text(m.Layers()->Get(i)->Name()) : "<none>");
  }
  return out;
}

// Operand lists as indices, or, where the layer order may differ, as the names of the layers.
struct Files {
  // References into the two verified buffers; layer_names needs the whole model to turn an operand
  // index into a name.
  const qnfx::Model& a;
  const qnfx::Model& b;
  LayerOrder order;
};

// `i` is the position in the first file, and the label uses the first file's name, also when the
// layers were paired by name.
void compare_layer(Differences& d, const Files& files, std::size_t i, const qnfx::Layer& a, const qnfx::Layer& b) {
  const std::string where = fmt::format("layer {} ('{}')", i, text(a.Name()));
  d.check(where + " Type", static_cast<int>(a.Type()), static_cast<int>(b.Type()));
  d.check(where + " Name", text(a.Name()), text(b.Name()));
  d.check(where + " Shape", values(a.Shape()), values(b.Shape()));
  if (files.order == LayerOrder::same) {
    d.check(where + " Inputs", values(a.Inputs()), values(b.Inputs()));
  } else {
    d.check(where + " Inputs", layer_names(files.a, a.Inputs()), layer_names(files.b, b.Inputs()));
  }
  const bool data_layer = a.Type() == qnfx::Op::constant || a.Type() == qnfx::Op::variable;
  // A constant's Datatype is its data's type; on another layer no Datatype means float32.
  auto datatype = [&](const qnfx::Layer& l) -> std::optional<int> {
    if (!l.Datatype()) {
      if (a.Type() == qnfx::Op::constant) return std::nullopt;
      return static_cast<int>(qnfx::Datatype::F32);
    }
    return static_cast<int>(*l.Datatype());
  };
  d.check(where + " Datatype", datatype(a), datatype(b));
  // The quantisation grid changes the numbers.
  d.check(where + " Scale", values(a.Scale()), values(b.Scale()));
  d.check(where + " Zero", values(a.Zero()), values(b.Zero()));
  // Converted to an optional int so that a missing axis stays distinct from axis 0.
  auto axis = [](const qnfx::Layer& l) -> std::optional<int> {
    if (!l.Axis()) return std::nullopt;
    return *l.Axis();
  };
  d.check(where + " Axis", axis(a), axis(b));
  const std::size_t na = a.Params() ? a.Params()->size() : 0;
  const std::size_t nb = b.Params() ? b.Params()->size() : 0;
  d.check(where + " parameter count", na, nb);
  // An absent list and an empty one both count 0 above, so presence is checked separately.
  d.check(where + " Params present", a.Params() != nullptr, b.Params() != nullptr);
  // Only the parameters both layers have are compared; a surplus shows in the count alone.
  for (std::size_t j = 0; j < std::min(na, nb); ++j) {
    const std::string param = fmt::format("{} parameter {}", where, j);
    if (data_layer && j == 0) {
      compare_data(d, param, a, b, *a.Params()->Get(j), *b.Params()->Get(j));
    } else {
      compare_tensor(d, param, *a.Params()->Get(j), *b.Params()->Get(j));
    }
  }
}

// Takes the first metadata entry named "outputs". An entry without text yields the string
// "<absent>", which stays distinct from having no such entry.
std::optional<std::string> outputs_resource(const qnfx::Model& m) {
  if (!m.Meta()) return std::nullopt;
  for (const auto* r : *m.Meta()) {
    if (r->Name() && r->Name()->str() == "outputs") return text(r->Meta());
  }
  return std::nullopt;
}

// Names as compared: in their order, or (OutputOrder::any) sorted; the lines of a text likewise.
std::optional<std::vector<std::string>> in_order(std::optional<std::vector<std::string>> names, OutputOrder order) {
  // Sorting works on the by-value copy and keeps duplicates, so a, a, b still differs from a, b.
  if (names && order == OutputOrder::any) std::sort(names->begin(), names->end());
  return names;
}
// Splitting and rejoining ends every line with a newline, so under OutputOrder::any "b\na" and
// "a\nb\n" both become "a\nb\n". Under OutputOrder::same the text is compared unchanged.
std::optional<std::string> in_order(std::optional<std::string> text, OutputOrder order) {
  if (!text || order == OutputOrder::same) return text;
  std::vector<std::string> lines;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

}  // namespace

std::string qnf_differences(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                            LayerOrder order, OutputOrder outputs) {
  const qnfx::Model* a = verified(first);
  const qnfx::Model* b = verified(second);
  // Nothing can be read from a rejected buffer, so the comparison ends here with a non-empty
  // result, which a caller expecting no differences sees as a failure.
  if (!a || !b) return "a file fails the QNF verifier\n";
  const Files files{*a, *b, order};
  Differences d;
  const std::size_t na = a->Layers() ? a->Layers()->size() : 0;
  const std::size_t nb = b->Layers() ? b->Layers()->size() : 0;
  d.check("layer count", na, nb);
  if (order == LayerOrder::same) {
    // After a count mismatch the shared leading layers are still compared, which helps to show
    // where the files part.
    for (std::size_t i = 0; i < std::min(na, nb); ++i) {
      compare_layer(d, files, i, *a->Layers()->Get(i), *b->Layers()->Get(i));
    }
    d.check("Model.Inputs", values(a->Inputs()), values(b->Inputs()));
    d.check("Model.Outputs", values(a->Outputs()), values(b->Outputs()));
  } else {
    // Each layer of the first file beside the layer of its name in the second.
    std::map<std::string, const qnfx::Layer*> by_name;
    // emplace keeps the first layer of a repeated name, and layers without a name share the key
    // "<absent>".
    for (std::size_t j = 0; j < nb; ++j) by_name.emplace(text(b->Layers()->Get(j)->Name()), b->Layers()->Get(j));
    for (std::size_t i = 0; i < na; ++i) {
      const qnfx::Layer& layer = *a->Layers()->Get(i);
      const auto other = by_name.find(text(layer.Name()));
      if (other == by_name.end()) {
        d.note(fmt::format("layer {} ('{}') of the first file has no layer of its name in the second", i,
                           text(layer.Name())));
        continue;
      }
      compare_layer(d, files, i, layer, *other->second);
    }
    // Indices mean different layers once the order may differ, so the lists are translated to
    // names, each through its own model.
    d.check("Model.Inputs", layer_names(*a, a->Inputs()), layer_names(*b, b->Inputs()));
    d.check("Model.Outputs", in_order(layer_names(*a, a->Outputs()), outputs),
            in_order(layer_names(*b, b->Outputs()), outputs));
  }
  d.check("outputs resource", in_order(outputs_resource(*a), outputs), in_order(outputs_resource(*b), outputs));
  return d.text();
}

}  // namespace kestrova_qnf::testsupport
