// ZIdud seeds for the tensor-shape operators: IR graphs that reshape, join, split, slice,
// transpose, pad and fill tensors, one that ends in a failed shape check.
#include "fuzz/seeds.hpp"
#include "testsupport/zidud_model_builder.hpp"

namespace kestrova_qnf::fuzz {
namespace {

namespace ts = testsupport;

void int_attr(zidud_ir::NodeDef& node, const char* key, std::int64_t value) { ts::set_attr_int(node, key, value); }

// Pad, Split, Concat, Transpose, Reshape, ExpandDims, Squeeze, StridedSlice and Slice in a
// chain, with Dropout and Flatten.
std::string chain_graph() {
  ts::ZIdudModelBuilder b;
  b.data_input("image", {1, 8, 8, 4});
  b.const_int("pads", {4, 2}, {0, 0, 1, 1, 1, 1, 0, 0});
  b.op("pad", "Pad", {"image", "pads"}, {1, 10, 10, 4});
  b.const_int("split_axis", {1}, {3});
  int_attr(b.op("split", "Split", {"split_axis", "pad"}, {1, 10, 10, 2}), "num_split", 2);
  int_attr(b.op("concat", "Concat", {"split:1", "split"}, {1, 10, 10, 4}), "axis", -1);
  b.const_int("perm", {4}, {0, 3, 1, 2});
  b.op("transpose", "Transpose", {"concat", "perm"}, {1, 4, 10, 10});
  b.const_int("target", {2}, {1, 400});
  b.op("reshape", "Reshape", {"transpose", "target"}, {-1, 400});
  b.const_int("expand_axis", {1}, {-1});
  b.op("expand", "ExpandDims", {"reshape", "expand_axis"}, {1, 400, 1});
  ts::set_attr_ints(b.op("squeeze", "Squeeze", {"expand"}, {1, 400}), "squeeze_dims", {2});
  b.const_int("begin", {2}, {0, -100});
  b.const_int("end", {2}, {0, 0});
  b.const_int("strides", {2}, {1, 1});
  auto& strided = b.op("strided", "StridedSlice", {"squeeze", "begin", "end", "strides"}, {100});
  int_attr(strided, "shrink_axis_mask", 1);
  int_attr(strided, "end_mask", 2);
  b.const_int("slice_begin", {1}, {10});
  b.const_int("slice_size", {1}, {-1});
  b.op("slice", "Slice", {"strided", "slice_begin", "slice_size"}, {90});
  b.op("dropout", "Dropout", {"slice"}, {90});
  b.op("flatten", "Flatten", {"dropout"}, {1, 90});
  return b.graph_bytes();
}

// Pack and Unpack of rank 2 tensors, a Pack of rank 4 tensors read by a Reshape; Shape, a
// slice of it and Fill.
std::string pack_fill_graph() {
  ts::ZIdudModelBuilder b;
  b.data_input("x", {1, 6});
  b.data_input("y", {1, 6});
  auto& pack = b.op("pack", "Pack", {"x", "y", "x"}, {3, 1, 6});
  int_attr(pack, "N", 3);
  auto& unpack = b.op("unpack", "Unpack", {"pack"}, {1, 6});
  int_attr(unpack, "num", 3);
  int_attr(b.op("rejoin", "Concat", {"unpack", "unpack:2"}, {2, 6}), "axis", 0);
  b.data_input("image", {1, 4, 4, 2});
  auto& wide = b.op("wide", "Pack", {"image", "image"}, {1, 4, 4, 2, 2});
  int_attr(wide, "axis", 3);
  int_attr(wide, "N", 2);
  b.op("joined", "Reshape", {"wide"}, {1, 4, 4, 4});
  b.op("shape", "Shape", {"joined"}, {4});
  b.const_int("begin", {1}, {1});
  b.const_int("size", {1}, {2});
  b.op("hw", "Slice", {"shape", "begin", "size"}, {2});
  b.const_float("half", {1}, {0.5f});
  b.op("fill", "Fill", {"hw", "half"}, {4, 4});
  int_attr(b.op("filled", "Concat", {"fill", "fill"}, {8, 4}), "axis", 0);
  return b.graph_bytes();
}

// A Concat whose inputs differ outside the axis: the import ends in a shape check.
std::string failing_graph() {
  ts::ZIdudModelBuilder b;
  b.data_input("a", {1, 4, 4, 8});
  b.data_input("b", {1, 4, 5, 8});
  int_attr(b.op("join", "Concat", {"a", "b"}, {1, 4, 4, 16}), "axis", 3);
  return b.graph_bytes();
}

// Results of rank 0 (a Sum and a Max over every axis) packed into [2] and read by a
// Softmax and a Concat; a Sum over an empty axes constant; a Squeeze whose axes are spelled
// "axis" and a Mean whose keep_dims is the integer 1.
std::string rank_zero_graph() {
  ts::ZIdudModelBuilder b;
  ts::set_output_shapes(b.data_input("x", {2, 3}), {{2, 3}});
  b.const_int("all", {2}, {0, 1});
  b.op("sum", "Sum", {"x", "all"}, {});
  b.op("max", "Max", {"x", "all"}, {});
  int_attr(b.op("pack", "Pack", {"sum", "max"}, {2}), "N", 2);
  b.op("soft", "Softmax", {"pack"}, {2});
  int_attr(b.op("twice", "Concat", {"pack", "soft"}, {4}), "axis", 0);
  b.const_int("none", {0}, {});
  b.op("same", "Sum", {"x", "none"}, {2, 3});
  ts::set_output_shapes(b.data_input("image", {1, 4, 1, 3}), {{1, 4, 1, 3}});
  ts::set_attr_ints(b.op("squeezed", "Squeeze", {"image"}, {1, 4, 3}), "axis", {2});
  b.const_int("rows", {1}, {1});
  int_attr(b.op("kept", "Mean", {"squeezed", "rows"}, {1, 1, 3}), "keep_dims", 1);
  return b.graph_bytes();
}

void write_zidud_shape_seeds(const std::filesystem::path& root) {
  write_seed(root / "zidud", "seed_shape_chain.pb", chain_graph());
  write_seed(root / "zidud", "seed_shape_pack_fill.pb", pack_fill_graph());
  write_seed(root / "zidud", "seed_shape_failure.pb", failing_graph());
  write_seed(root / "zidud", "seed_shape_rank_zero.pb", rank_zero_graph());
}

KQ_FUZZ_SEEDS("zidud_shape", write_zidud_shape_seeds);

}  // namespace
}  // namespace kestrova_qnf::fuzz
