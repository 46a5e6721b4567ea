#include "kestrova_qnf/nnef_reader/cleanup/layout_rules.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "kestrova_qnf/conversion_rules/convert_format.hpp"
#include "kestrova_qnf/core/index.hpp"
#include "kestrova_qnf/core/ndarray.hpp"

namespace kestrova_qnf::nnef_reader {

namespace {

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& ops, const std::string& op) {
  return std::find(ops.begin(), ops.end(), op) != ops.end();
}

constexpr std::array<std::string_view, 4> kSizeOps = {"avg_pool", "local_response_normalization",
                                                      "max_pool", "max_pool_with_index"};
constexpr std::array<std::string_view, 7> kStrideOps = {"avg_pool", "conv", "deconv", "max_pool",
                                                        "max_pool_with_index", "planewise_conv",
                                                        "separable_conv"};
// Operations whose `axes` count the dimensions of their own four-dimensional shape.
constexpr std::array<std::string_view, 5> kAxesOps = {"sum_reduce", "mean_reduce", "min_reduce",
                                                      "max_reduce", "softmax"};

IntList to_nhwc(const IntList& list) { return convert_format(list, "nchw", "nhwc"); }

// A four-entry list under `key` reordered; other lengths are left alone.
void convert_four_entry_list(Record& node, std::string_view key) {
  const IntList list = node.at(key).to_int_list();
  if (list.size() == 4) node.set(key, to_nhwc(list));
}

// A slice's axes renumbered, each with its begin and end entry, the triples ordered by
// axis. `begin` and `end` must hold an entry for every axis.
void convert_slice_axes(Record& node) {
  const IntList axes = node.at("axes").to_int_list();
  const IntList begin = node.at("begin").to_int_list();
  const IntList end = node.at("end").to_int_list();
  std::vector<std::array<std::int64_t, 3>> triples;
  for (std::size_t i = 0; i < axes.size(); ++i) {
    triples.push_back({nhwc_axis(axes[i]), checked_at(begin, static_cast<std::int64_t>(i), "slice begin"),
                       checked_at(end, static_cast<std::int64_t>(i), "slice end")});
  }
  std::stable_sort(triples.begin(), triples.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
  IntList new_axes, new_begin, new_end;
  for (const auto& [a, b, e] : triples) {
    new_axes.push_back(a);
    new_begin.push_back(b);
    new_end.push_back(e);
  }
  node.set("axes", new_axes);
  node.set("begin", new_begin);
  node.set("end", new_end);
}

}  // namespace

bool converts_size(const std::string& op) { return listed(kSizeOps, op); }
bool converts_stride(const std::string& op) { return listed(kStrideOps, op); }

std::int64_t nhwc_axis(std::int64_t axis) {
  if (axis >= -4 && axis < 0) axis += 4;
  switch (axis) {
    case 1: return 3;
    case 2: return 1;
    case 3: return 2;
    default: return axis;
  }
}

void convert_layout_keys(const std::string& op, Record& node) {
  if (op == "concat" || op == "stack") node.set("axis", nhwc_axis(node.at("axis").to_int()));
  if (listed(kAxesOps, op)) {
    IntList axes = node.at("axes").to_int_list();
    for (std::int64_t& a : axes) a = nhwc_axis(a);
    if (op != "softmax") std::sort(axes.begin(), axes.end());
    node.set("axes", axes);
  }
  if (converts_size(op)) convert_four_entry_list(node, "size");
  if (converts_stride(op)) convert_four_entry_list(node, "stride");
  if (op == "slice") convert_slice_axes(node);
}

IntList stored_shape(const IntList& source, Layout layout) {
  if (layout == Layout::as_is || source.size() != 4) return source;
  return to_nhwc(source);
}

IntList stored_permutation(const IntList& perm, Layout in, Layout out) {
  // Stored axis i of a tensor held `layout` is the model's axis source_axis[i]; the model's
  // axis k is stored at stored_axis[k].
  constexpr std::array<std::int64_t, 4> kSourceAxisOfNhwc = {0, 2, 3, 1};
  constexpr std::array<std::int64_t, 4> kNhwcAxisOfSource = {0, 3, 1, 2};
  IntList q(4);
  for (std::size_t i = 0; i < 4; ++i) {
    const std::int64_t k = out == Layout::nhwc ? kSourceAxisOfNhwc[i] : static_cast<std::int64_t>(i);
    std::int64_t p = checked_at(perm, k, "transpose axes");
    if (p < 0) p += 4;
    q[i] = in == Layout::nhwc ? checked_at(IntList(kNhwcAxisOfSource.begin(), kNhwcAxisOfSource.end()), p,
                                           "transpose axes")
                              : p;
  }
  return q;
}

bool is_identity(const IntList& perm) {
  for (std::size_t i = 0; i < perm.size(); ++i) {
    if (perm[i] != static_cast<std::int64_t>(i)) return false;
  }
  return true;
}

IntList with_trailing_units(const IntList& shape, std::size_t rank) {
  IntList out = shape;
  if (out.size() < rank) out.resize(rank, 1);
  return out;
}

}  // namespace kestrova_qnf::nnef_reader
