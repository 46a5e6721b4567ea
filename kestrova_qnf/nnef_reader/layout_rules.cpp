/*
 * Rewrites the layout-dependent entries of node records in place when a graph goes from NCHW to
 * NHWC. Lists of operation names decide which size and stride entries convert_layout_keys
 * reorders, while the choice of operands for convert_binary_constant is left to its caller.
 * Nothing here marks a record as converted, so each one must pass through only once.
 */
#include "kestrova_qnf/nnef_reader/layout_rules.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "kestrova_qnf/core/convert_format.hpp"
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
constexpr std::array<std::string_view, 4> kBinaryOps = {"add", "mul", "sub", "div"};

// For example, [1, 3, 8, 9] becomes [1, 8, 9, 3].
IntList to_nhwc(const IntList& list) { return convert_format(list, "nchw", "nhwc"); }

// A four-entry list under `key` reordered; other lengths are left alone.
void convert_four_entry_list(Record& node, std::string_view key) {
  const IntList list = node.at(key).to_int_list();
  if (list.size() == 4) node.set(key, to_nhwc(list));
}

}  // namespace

bool converts_size(const std::string& op) { return listed(kSizeOps, op); }
bool converts_stride(const std::string& op) { return listed(kStrideOps, op); }
bool converts_constant_operands(const std::string& op) { return listed(kBinaryOps, op); }

void convert_layout_keys(const std::string& op, Record& node) {
  if (op == "concat") {
    const std::int64_t axis = node.at("axis").to_int();
    // Channels move from position 1 to the end, and the two spatial axes each move down by one: 2
    // becomes 1 and 3 becomes 2. The batch axis 0 stays.
    if (axis == 1) {
      node.set("axis", 3);
    } else if (axis > 0) {
      node.set("axis", axis - 1);
    }
  }
  // This copies output_shape without reordering it, so the caller must have converted output_shape
  // beforehand.
  if (node.contains("shape")) node.set("shape", node.at("output_shape"));
  if (converts_size(op)) convert_four_entry_list(node, "size");
  if (converts_stride(op)) convert_four_entry_list(node, "stride");
  // The length of begin decides for both lists, so end must have four entries whenever begin has.
  if (op == "slice" && node.at("begin").to_int_list().size() == 4) {
    node.set("begin", to_nhwc(node.at("begin").to_int_list()));
    node.set("end", to_nhwc(node.at("end").to_int_list()));
  }
}

void convert_binary_constant(Record& constant) {
  constant.set("output_shape", to_nhwc(constant.at("output_shape").to_int_list()));
  // The array's axes [N, C, H, W] become [H, W, N, C], which for N = 1 holds the elements
  // in NHWC order. Its `shape` keeps the graph file's value.
  constant.set("np_tensor", transpose(constant.at("np_tensor").as_array(), {2, 3, 0, 1}));
}

}  // namespace kestrova_qnf::nnef_reader
