// Helpers the writers of the model forms share (form_support.hpp).
#include "tools/e2e/form_support.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace kestrova_qnf::e2e {

// Each call starts a fresh sequence, so one node's draws should come from a single returned
// object; a second call with the same three arguments begins again at the first draw.
testsupport::SeededValues node_draws(const Network& net, const std::string& name, std::uint64_t stream) {
  return testsupport::SeededValues(fmt::format("{}/{}/{}", net.seed, stream, name));
}

// Rank 0 (no dims) gives 1, and an extent of 0 gives 0. The std::int64_t start value keeps the
// product in 64 bits.
std::int64_t element_count(const Dims& dims) {
  return std::accumulate(dims.begin(), dims.end(), std::int64_t{1}, std::multiplies<>());
}

// Axis -1 of rank 4 becomes 3. The range is not checked, and callers use the result as an index.
std::int64_t normalised_axis(std::int64_t axis, std::size_t rank) {
  return axis < 0 ? axis + static_cast<std::int64_t>(rank) : axis;
}

Dims window_pads(const Node& n, const Tensor& in, const Tensor& out) {
  if (const Attribute* pads = n.attribute("pads")) return pads->ints;
  const Attribute* mode = n.attribute("auto_pad");
  if (!mode || mode->text == "VALID") return {0, 0, 0, 0};
  const auto& k = n.attribute("kernel_shape")->ints;
  const Attribute* strides = n.attribute("strides");
  const Attribute* dilations = n.attribute("dilations");
  Dims begin(2), end(2);
  for (std::size_t a = 0; a < 2; ++a) {
    const std::int64_t s = strides ? strides->ints[a] : 1, d = dilations ? dilations->ints[a] : 1;
    // The input extent the output needs, less what there is. For input 6, output 3, stride 2,
    // kernel 3, dilation 1: 2*2 + 2*1 + 1 - 6 = 1. A stride that skips trailing entries makes this
    // negative, hence the floor of 0.
    const std::int64_t total = std::max<std::int64_t>((out.shape[a + 2] - 1) * s + (k[a] - 1) * d + 1 - in.shape[a + 2], 0);
    // An odd total cannot be halved: with a total of 1, SAME_UPPER pads 0 before and 1 after, and
    // the other mode 1 before and 0 after.
    begin[a] = mode->text == "SAME_UPPER" ? total / 2 : total - total / 2;
    end[a] = total - begin[a];
  }
  return {begin[0], begin[1], end[0], end[1]};
}

std::optional<Dims> same_pads(const Dims& in_hw, const Dims& out_hw, const Dims& kernel, const Dims& strides,
                              const Dims& dilations) {
  Dims begin(2), end(2);
  for (std::size_t a = 0; a < 2; ++a) {
    // SAME gives the input extent divided by the stride, rounded up: 5 at stride 2 gives (5 + 1) /
    // 2 = 3. Any other output size has no SAME padding.
    if (out_hw[a] != (in_hw[a] + strides[a] - 1) / strides[a]) return std::nullopt;
    const std::int64_t effective = (kernel[a] - 1) * dilations[a] + 1;
    const std::int64_t total = std::max<std::int64_t>((out_hw[a] - 1) * strides[a] + effective - in_hw[a], 0);
    begin[a] = total / 2;
    end[a] = total - begin[a];
  }
  return Dims{begin[0], begin[1], end[0], end[1]};
}

std::vector<std::int64_t> int64_values(const Tensor& t) {
  std::vector<std::int64_t> out;
  for (const double v : t.values) {
    // The largest int64 rounds up to 2^63 as a double, which is out of range for the cast back, so
    // values this large are saturated instead.
    out.push_back(v >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(v));
  }
  return out;
}

namespace {

// Null for a model input or an initializer, which no node makes. The pointer is into net.nodes and
// lasts only while that vector is unchanged.
const Node* producer_of(const Network& net, const std::string& name) {
  for (const Node& n : net.nodes) {
    if (std::find(n.outputs.begin(), n.outputs.end(), name) != n.outputs.end()) return &n;
  }
  return nullptr;
}

}  // namespace

std::optional<std::vector<std::string>> stacked_operands(const Network& net, const Node& concat) {
  if (concat.op != "Concat" || concat.inputs.size() < 2) return std::nullopt;
  // The Concat's output has the same rank as the Unsqueezes' outputs, so one rank normalises both
  // axes and -1 matches 2 at rank 3.
  const std::size_t rank = net.tensor(concat.outputs[0]).shape.size();
  const std::int64_t axis = normalised_axis(concat.attribute("axis")->ints.at(0), rank);
  std::vector<std::string> stacked;
  for (const auto& in : concat.inputs) {
    const Node* u = producer_of(net, in);
    if (!u || u->op != "Unsqueeze" || u->attribute("axes")->ints.size() != 1) return std::nullopt;
    if (normalised_axis(u->attribute("axes")->ints[0], rank) != axis) return std::nullopt;
    const auto readers = net.readers(in);
    // Another reader, or a model output, would still need the unsqueezed tensor, which a format
    // that stacks does not write.
    if (readers.size() != 1 || std::find(net.outputs.begin(), net.outputs.end(), in) != net.outputs.end()) {
      return std::nullopt;
    }
    stacked.push_back(u->inputs[0]);
  }
  return stacked;
}

bool stacked_unsqueeze(const Network& net, const Node& node) {
  if (node.op != "Unsqueeze") return false;
  const auto readers = net.readers(node.outputs[0]);
  // Tests the whole Concat, not just this operand: one unsuitable operand makes the answer false
  // for all its Unsqueezes, so they and the Concat are treated alike.
  return readers.size() == 1 && stacked_operands(net, *readers[0]).has_value();
}

Dims nhwc_dims(const Dims& dims) { return dims.size() == 4 ? permuted(dims, kToNhwc) : dims; }

std::int64_t held_axis(std::int64_t axis, std::size_t rank) {
  const std::int64_t a = normalised_axis(axis, rank);
  return rank == 4 ? kNhwcAxisOfNchw[a] : a;
}

Dims held_perm(const Dims& perm) {
  if (perm.size() != 4) return perm;
  // Held output axis j is the network's output axis kNchwAxisOfNhwc[j], which reads the
  // network's input axis perm[...], held at kNhwcAxisOfNchw[...].
  Dims out(4);
  // For perm {0, 1, 3, 2}, which swaps H and W, this gives {0, 2, 1, 3}: the same swap at the held
  // positions 1 and 2.
  for (std::size_t j = 0; j < 4; ++j) out[j] = kNhwcAxisOfNchw[perm[static_cast<std::size_t>(kNchwAxisOfNhwc[j])]];
  return out;
}

Dims permuted(const Dims& dims, const Dims& perm) {
  Dims out;
  for (const auto p : perm) out.push_back(dims.at(static_cast<std::size_t>(p)));
  return out;
}

namespace {

Dims strides_of(const Dims& dims) {
  Dims s(dims.size(), 1);
  // Runs from the last axis back, as each stride needs the one after it: dims [2, 3, 4] give [12,
  // 4, 1].
  for (std::size_t i = dims.size(); i-- > 1;) s[i - 1] = s[i] * dims[i];
  return s;
}

}  // namespace

std::vector<double> transposed(const std::vector<double>& values, const Dims& dims, const Dims& perm) {
  if (static_cast<std::int64_t>(values.size()) != element_count(dims) || perm.size() != dims.size()) {
    throw std::logic_error("transposed: values, shape and permutation do not fit");
  }
  const Dims out_dims = permuted(dims, perm);
  const Dims in_strides = strides_of(dims);
  std::vector<double> out(values.size());
  Dims index(out_dims.size(), 0);
  for (std::size_t k = 0; k < out.size(); ++k) {
    std::int64_t at = 0;
    // Output axis i steps through input axis perm[i]. For dims [2, 3] and perm {1, 0}, output
    // index [1, 0] reads 1*1 + 0*3 = 1, so out[2] is values[1].
    for (std::size_t i = 0; i < index.size(); ++i) at += index[i] * in_strides[static_cast<std::size_t>(perm[i])];
    out[k] = values[static_cast<std::size_t>(at)];
    // Counts index up in row-major order of the output: the last axis moves first, and one that
    // reaches its extent returns to 0 and carries to the axis before.
    for (std::size_t i = index.size(); i-- > 0;) {
      if (++index[i] < out_dims[i]) break;
      index[i] = 0;
    }
  }
  return out;
}

std::string node_of_another_domain(const Network& net) {
  for (const Node& n : net.nodes) {
    if (!n.domain.empty()) return fmt::format("{} '{}': an operator of the {} domain", n.op, n.name, n.domain);
  }
  return "";
}

void cannot(const Node& n, const std::string& why) {
  throw NotExpressible(fmt::format("{} '{}': {}", n.op, n.name, why));
}

std::int64_t int_attr(const Node& n, const char* key, std::int64_t fallback) {
  const Attribute* a = n.attribute(key);
  return a ? a->ints.at(0) : fallback;
}

Dims ints_attr(const Node& n, const char* key, Dims fallback) {
  const Attribute* a = n.attribute(key);
  return a ? a->ints : fallback;
}

bool HeldSlice::unit_steps() const {
  return std::all_of(stride.begin(), stride.end(), [](std::int64_t v) { return v == 1; });
}

Dims HeldSlice::size() const {
  Dims out;
  // The span, not the number of entries picked: 0 to 5 at stride 2 gives 5 although three are
  // read. It is the result's size only when unit_steps() holds.
  for (std::size_t j = 0; j < begin.size(); ++j) out.push_back(end[j] - begin[j]);
  return out;
}

HeldSlice held_slice(const Network& net, const Node& n) {
  const Dims& s = net.tensor(n.inputs[0]).shape;
  const std::size_t r = s.size();
  const Dims starts = int64_values(net.tensor(n.inputs[1])), ends = int64_values(net.tensor(n.inputs[2]));
  Dims axes(r);
  std::iota(axes.begin(), axes.end(), 0);
  if (n.inputs.size() > 3 && !n.inputs[3].empty()) axes = int64_values(net.tensor(n.inputs[3]));
  Dims steps(axes.size(), 1);
  if (n.inputs.size() > 4 && !n.inputs[4].empty()) steps = int64_values(net.tensor(n.inputs[4]));
  // Axes the Slice does not name keep their full extent at step 1.
  HeldSlice out{Dims(r, 0), nhwc_dims(s), Dims(r, 1)};
  for (std::size_t i = 0; i < axes.size(); ++i) {
    const std::int64_t a = normalised_axis(axes[i], r), extent = s[static_cast<std::size_t>(a)];
    if (steps[i] < 1) cannot(n, "a backward step");
    const auto j = static_cast<std::size_t>(held_axis(a, r));
    // With extent 5, a start of -2 becomes 3 and one of -9 becomes 0; an end of the largest int64
    // becomes 5. These bounds suit forward steps only, which is why backward ones are refused
    // first.
    out.begin[j] = std::clamp(starts[i] < 0 ? starts[i] + extent : starts[i], std::int64_t{0}, extent);
    out.end[j] = std::clamp(ends[i] < 0 ? ends[i] + extent : ends[i], std::int64_t{0}, extent);
    out.stride[j] = steps[i];
  }
  return out;
}

Pick gather_pick(const Network& net, const Node& n) {
  const Tensor& indices = net.tensor(n.inputs[1]);
  if (!indices.constant || indices.values.size() != 1) {
    cannot(n, "other indices than one constant");
  }
  const Dims& s = net.tensor(n.inputs[0]).shape;
  const Attribute* axis = n.attribute("axis");
  Pick p;
  p.axis = normalised_axis(axis ? axis->ints.at(0) : 0, s.size());
  std::int64_t index = static_cast<std::int64_t>(indices.values[0]);
  if (index < 0) index += s[static_cast<std::size_t>(p.axis)];
  // A rank 0 index removes the axis from the result, while an index of shape [1] leaves it with
  // extent 1.
  p.kept = !indices.shape.empty();
  // For shape [1, 8, 5, 6], axis 1 and index -1, entry 7 goes to position 3 if the axis is kept
  // and to position 1 if not. `axis` and `sliced` stay in the network's order either way.
  const auto at = static_cast<std::size_t>(p.kept ? held_axis(p.axis, s.size()) : p.axis);
  p.begin.assign(s.size(), 0);
  p.size.assign(s.size(), -1);
  p.begin[at] = index;
  p.size[at] = 1;
  p.sliced = s;
  p.sliced[static_cast<std::size_t>(p.axis)] = 1;
  return p;
}

std::int64_t softmax_axis(const Network& net, const Node& n) {
  const std::size_t r = net.tensor(n.inputs[0]).shape.size();
  const Attribute* a = n.attribute("axis");
  // The default axis changed with operator set 13, from 1 to the last. At set 12 a rank 2 input
  // without the attribute passes the check below, and a rank 4 one is refused.
  const std::int64_t axis = normalised_axis(a ? a->ints.at(0) : (net.opset >= 13 ? -1 : 1), r);
  // Before operator set 13 the softmax spans every axis from `axis` on.
  if (net.opset < 13 && axis != static_cast<std::int64_t>(r) - 1) {
    cannot(n, "a softmax over several axes");
  }
  return axis;
}

// Swaps two axes and does not rotate them: rank 4 with `at` 1 gives {0, 3, 2, 1}. The rank must be
// at least 1.
Dims moved_last(std::int64_t at, std::size_t rank) {
  Dims swap(rank);
  std::iota(swap.begin(), swap.end(), 0);
  std::swap(swap[static_cast<std::size_t>(at)], swap.back());
  return swap;
}

Dims mean_axes(const Node& n, std::size_t rank, bool held) {
  Dims axes;
  // Only a missing attribute means every axis; one present with an empty list gives no axes, which
  // the NNEF form writes as a reduction over [].
  if (!n.attribute("axes")) {
    // None given: every axis.
    for (std::size_t a = 0; a < rank; ++a) axes.push_back(static_cast<std::int64_t>(a));
    return axes;
  }
  for (const auto a : n.attribute("axes")->ints) axes.push_back(held ? held_axis(a, rank) : normalised_axis(a, rank));
  // Mapping to held positions can break the order: {1, 2} becomes {3, 1}, sorted to {1, 3}.
  std::sort(axes.begin(), axes.end());
  return axes;
}

Dims held_pad_amounts(const Dims& pads, std::size_t rank) {
  const auto r = static_cast<std::int64_t>(rank);
  Dims amounts;
  for (std::int64_t j = 0; j < r; ++j) {
    const std::int64_t a = r == 4 ? kNchwAxisOfNhwc[j] : j;
    // `pads` lists all begins and then all ends, while the result pairs them per held axis: {0, 0,
    // 1, 2, 0, 0, 3, 4} becomes {0, 0, 1, 3, 2, 4, 0, 0}.
    amounts.push_back(pads[static_cast<std::size_t>(a)]);
    amounts.push_back(pads[static_cast<std::size_t>(a + r)]);
  }
  return amounts;
}

}  // namespace kestrova_qnf::e2e
