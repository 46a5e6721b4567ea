// Tensor data files: every item type decoded, every header defect refused before any
// allocation, the checks against the variable's declaration, and labels that would lead
// outside the model folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/float16.hpp"
#include "kestrova_qnf/nnef_reader/parser/nnef_parser.hpp"
#include "kestrova_qnf/nnef_reader/parser/tensor_file.hpp"
#include "testsupport/nnef_model_builder.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrova_qnf::nnef {
namespace {

using ::testing::HasSubstr;
using testsupport::NNEFTensorHeader;
using testsupport::nnef_tensor_bytes;
using testsupport::TempDir;

// The header check and the decode of the data, in the order the reader runs them.
TensorFile decode_tensor_file(const FileContents& file, const std::string& name) {
  TensorFile t = read_tensor_header(file, name);
  decode_tensor_data(file, t, name);
  return t;
}

FileContents contents(const std::string& bytes) {
  FileContents f;
  f.size = bytes.size();
  f.data = std::shared_ptr<std::byte[]>(new std::byte[bytes.size() + 1]);
  std::memcpy(f.data.get(), bytes.data(), bytes.size());
  return f;
}

template <class T>
std::string raw(const std::vector<T>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

NNEFTensorHeader header(std::vector<std::uint32_t> extents, std::uint32_t item_type,
                        std::uint32_t bits, std::uint32_t length) {
  NNEFTensorHeader h;
  h.extents = std::move(extents);
  h.item_type = item_type;
  h.bits = bits;
  h.data_length = length;
  return h;
}

struct Decoded {
  const char* name;
  NNEFTensorHeader header;
  std::string data;
  DType dtype;
  std::vector<double> values;
};

class TensorFileDecodes : public ::testing::TestWithParam<Decoded> {};

TEST_P(TensorFileDecodes, EveryItemType) {
  const Decoded& c = GetParam();
  const TensorFile t = decode_tensor_file(contents(nnef_tensor_bytes(c.header, c.data)), "t.dat");
  EXPECT_EQ(t.data.dtype(), c.dtype);
  Shape shape(c.header.extents.begin(), c.header.extents.end());
  EXPECT_EQ(t.data.shape(), shape);
  EXPECT_EQ(t.data.to_doubles(), c.values);
}

const std::vector<float> kFloats = {1.5f, -2.f, 3.f, 4.25f, 5.f, -6.f};

INSTANTIATE_TEST_SUITE_P(
    , TensorFileDecodes,
    ::testing::Values(
        Decoded{"float32_2x3", header({2, 3}, 0, 32, 24), raw(kFloats), dtypes::float32,
                {1.5, -2, 3, 4.25, 5, -6}},
        Decoded{"float16_kept", header({2}, 0, 16, 4),
                raw(std::vector<std::uint16_t>{float_to_half(0.5f), float_to_half(-3.f)}),
                dtypes::float16, {0.5, -3}},
        Decoded{"float64", header({1}, 0, 64, 8), raw(std::vector<double>{0.125}), dtypes::float64, {0.125}},
        Decoded{"rank0", header({}, 0, 32, 4), raw(std::vector<float>{7.f}), dtypes::float32, {7}},
        Decoded{"uint8", header({3}, 1, 8, 3), raw(std::vector<std::uint8_t>{0, 200, 255}), dtypes::uint8,
                {0, 200, 255}},
        Decoded{"uint64", header({1}, 1, 64, 8), raw(std::vector<std::uint64_t>{9}), dtypes::uint64, {9}},
        Decoded{"int16", header({2}, 4, 16, 4), raw(std::vector<std::int16_t>{-300, 300}), dtypes::int16,
                {-300, 300}},
        Decoded{"int32", header({2}, 4, 32, 8), raw(std::vector<std::int32_t>{-1, 1 << 20}), dtypes::int32,
                {-1, 1 << 20}},
        Decoded{"int64", header({1}, 4, 64, 8), raw(std::vector<std::int64_t>{-5}), dtypes::int64, {-5}},
        Decoded{"quantised_unsigned", header({2}, 2, 8, 2), raw(std::vector<std::uint8_t>{3, 250}),
                dtypes::uint8, {3, 250}},
        Decoded{"quantised_signed", header({2}, 3, 8, 2), raw(std::vector<std::int8_t>{-3, 100}),
                dtypes::int8, {-3, 100}},
        Decoded{"legacy_signed_int8",
                [] {
                  auto h = header({2}, 1, 8, 2);
                  h.reserved0 = 0x3f800000;  // the old header's parameter 1.0f
                  return h;
                }(),
                raw(std::vector<std::int8_t>{-1, 5}), dtypes::int8, {-1, 5}},
        // Ten packed bits in two bytes, first item in the most significant bit.
        Decoded{"bool_1bit_10_items", header({10}, 5, 1, 2), std::string("\xA5\xC0", 2), dtypes::bool_,
                {1, 0, 1, 0, 0, 1, 0, 1, 1, 1}},
        Decoded{"bool_8bit", header({3}, 5, 8, 3), std::string("\x00\x07\x01", 3), dtypes::bool_, {0, 1, 1}}),
    [](const ::testing::TestParamInfo<Decoded>& info) { return std::string(info.param.name); });

TEST(TensorFile, WideItemsAreViewsOfTheFileNotCopies) {
  const FileContents file = contents(nnef_tensor_bytes(header({2, 3}, 0, 32, 24), raw(kFloats)));
  const TensorFile t = decode_tensor_file(file, "t.dat");
  EXPECT_EQ(t.data.raw_data(), file.data.get() + kTensorFileHeaderBytes);
}

struct Malformed {
  const char* name;
  std::string bytes;
  const char* message;
};

NNEFTensorHeader with(NNEFTensorHeader h, void (*change)(NNEFTensorHeader&)) {
  change(h);
  return h;
}

const NNEFTensorHeader kGood = header({2, 3}, 0, 32, 24);

class TensorFileRefuses : public ::testing::TestWithParam<Malformed> {};

TEST_P(TensorFileRefuses, ACleanValueError) {
  try {
    decode_tensor_file(contents(GetParam().bytes), "w.dat");
    FAIL() << "decoded";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("tensor file 'w.dat': "));
    EXPECT_THAT(e.what(), HasSubstr(GetParam().message));
  }
}

INSTANTIATE_TEST_SUITE_P(
    , TensorFileRefuses,
    ::testing::Values(
        Malformed{"short_header", std::string(100, '\0'), "shorter than the 128-byte header"},
        Malformed{"bad_magic",
                  nnef_tensor_bytes(with(kGood, [](auto& h) { h.magic1 = 0xEE; }), raw(kFloats)),
                  "bad magic number"},
        Malformed{"version_2_0",
                  nnef_tensor_bytes(with(kGood, [](auto& h) { h.major = 2; }), raw(kFloats)),
                  "unsupported version 2.0"},
        Malformed{"version_1_1",
                  nnef_tensor_bytes(with(kGood, [](auto& h) { h.minor = 1; }), raw(kFloats)),
                  "unsupported version 1.1"},
        Malformed{"rank_9",
                  nnef_tensor_bytes(with(kGood, [](auto& h) { h.rank_override = 9; }), raw(kFloats)),
                  "rank 9 is above 8"},
        Malformed{"length_mismatch",
                  nnef_tensor_bytes(with(kGood, [](auto& h) { h.data_length = 20; }), raw(kFloats)),
                  "data length 20 does not match 6 items of 32 bits (24 bytes)"},
        Malformed{"size_mismatch", nnef_tensor_bytes(kGood, raw(kFloats) + "x"),
                  "153 bytes where the header announces 152"},
        Malformed{"truncated_data", nnef_tensor_bytes(kGood, raw(kFloats).substr(0, 10)),
                  "138 bytes where the header announces 152"},
        Malformed{"count_overflow",
                  nnef_tensor_bytes(header({0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 4}, 0, 32, 0), ""),
                  "the item count overflows"},
        Malformed{"float_of_8_bits", nnef_tensor_bytes(header({2}, 0, 8, 2), "ab"),
                  "8 bits per item do not suit item type 0"},
        Malformed{"bool_of_2_bits", nnef_tensor_bytes(header({4}, 5, 2, 1), "a"),
                  "2 bits per item do not suit item type 5"},
        Malformed{"integer_of_0_bits", nnef_tensor_bytes(header({4}, 4, 0, 0), ""),
                  "0 bits per item do not suit item type 4"},
        Malformed{"integer_of_65_bits", nnef_tensor_bytes(header({1}, 1, 65, 9), "123456789"),
                  "65 bits per item do not suit item type 1"},
        Malformed{"integer_of_12_bits", nnef_tensor_bytes(header({2}, 4, 12, 3), "abc"),
                  "integers of 12 bits are not supported"},
        Malformed{"vendor_type", nnef_tensor_bytes(header({2}, 0x10000, 8, 2), "ab"),
                  "vendor item type 0x10000"},
        Malformed{"legacy_quantised", nnef_tensor_bytes(header({2}, 0x10, 8, 2), "ab"),
                  "unknown item type 16"}),
    [](const ::testing::TestParamInfo<Malformed>& info) { return std::string(info.param.name); });

// ---- variables in a model folder ----

std::string graph_with_variable(const std::string& type, const std::string& shape,
                                const std::string& label) {
  return "version 1.0;\ngraph G(x) -> (y) {\n  x = external(shape = [1]);\n  w = variable" + type +
         "(shape = " + shape + ", label = '" + label + "');\n  y = copy(x);\n}\n";
}

TEST(ModelFolder, VariablesTakeTheirDataFromTheFolder) {
  TempDir dir;
  testsupport::write_nnef_folder(
      dir.path(), graph_with_variable("", "[2, 3]", "layer1/w"),
      {{"layer1/w", NdArray::from_vector<float>(kFloats, Shape{2, 3})}});
  const NNEFGraph folder = load_graph(dir.path());
  ASSERT_TRUE(folder.tensor("w").data);
  EXPECT_EQ(folder.tensor("w").data->shape(), (Shape{2, 3}));
  EXPECT_EQ(folder.tensor("w").data->to_doubles(), (std::vector<double>{1.5, -2, 3, 4.25, 5, -6}));
  // The graph file alone loads no data.
  const NNEFGraph alone = load_graph(dir / "graph.nnef");
  EXPECT_FALSE(alone.tensor("w").data);
}

struct FolderCase {
  const char* name;
  std::string type;   // the variable's type argument
  std::string shape;  // its declared shape
  NdArray data;       // what its file holds
  const char* message;
};

class ModelFolderRefuses : public ::testing::TestWithParam<FolderCase> {};

TEST_P(ModelFolderRefuses, FilesThatDoNotMatchTheirVariable) {
  const FolderCase& c = GetParam();
  TempDir dir;
  testsupport::write_nnef_folder(dir.path(), graph_with_variable(c.type, c.shape, "w"), {{"w", c.data}});
  try {
    load_graph(dir.path());
    FAIL() << "loaded";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr(c.message));
  }
}

INSTANTIATE_TEST_SUITE_P(
    , ModelFolderRefuses,
    ::testing::Values(
        FolderCase{"extents_differ", "", "[3, 2]", NdArray::from_vector<float>(kFloats, Shape{2, 3}),
                   "extents [2, 3] differ from the variable's shape [3, 2]"},
        FolderCase{"no_implicit_reshape", "", "[6]", NdArray::from_vector<float>(kFloats, Shape{2, 3}),
                   "differ from the variable's shape [6]"},
        FolderCase{"integers_for_scalar", "", "[2]", NdArray::from_vector<std::int32_t>({1, 2}),
                   "item type 4 cannot hold a variable of type scalar"},
        FolderCase{"floats_for_integer", "<integer>", "[2]", NdArray::from_vector<float>({1, 2}),
                   "item type 0 cannot hold a variable of type integer"},
        FolderCase{"bools_for_scalar", "", "[2]", NdArray::from_vector<bool>({true, false}),
                   "item type 5 cannot hold a variable of type scalar"}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

TEST(ModelFolder, AcceptedItemTypesPerVariableType) {
  TempDir dir;
  testsupport::write_nnef_folder(
      dir.path(),
      "version 1.0;\ngraph G(x) -> (x) {\n  x = external(shape = [1]);\n"
      "  a = variable<integer>(shape = [2], label = 'a');\n"
      "  b = variable<integer>(shape = [2], label = 'b');\n"
      "  c = variable<logical>(shape = [2], label = 'c');\n"
      "  d = variable(shape = [2], label = 'd');\n}\n",
      {{"a", NdArray::from_vector<std::uint8_t>({1, 2})},
       {"b", NdArray::from_vector<std::int64_t>({-1, 2})},
       {"c", NdArray::from_vector<bool>({true, false})}});
  std::ofstream(dir / "d.dat", std::ios::binary)
      << nnef_tensor_bytes(header({2}, 3, 8, 2), std::string("\xFF\x02", 2));  // quantised
  const NNEFGraph g = load_graph(dir.path());
  EXPECT_EQ(g.tensor("a").data->dtype(), dtypes::uint8);
  EXPECT_EQ(g.tensor("b").data->dtype(), dtypes::int64);
  EXPECT_EQ(g.tensor("c").data->dtype(), dtypes::bool_);
  EXPECT_EQ(g.tensor("d").data->to_doubles(), (std::vector<double>{-1, 2}));
}

TEST(ModelFolder, LabelsThatLeaveTheFolderAreRefusedBeforeAnythingIsRead) {
  TempDir outside;
  TempDir dir;
  const std::string good = testsupport::nnef_tensor_file(NdArray::from_vector<float>({1, 2}));
  outside.file("secret.dat", good);
  dir.file("w.dat", good);
  dir.file("sub/w.dat", good);
  const std::string folder = dir / "model";
  std::filesystem::create_directories(folder);
  dir.file("model/in/w.dat", good);
  std::filesystem::create_symlink(outside / "secret.dat", folder + "/out.dat");
  std::filesystem::create_symlink(outside.path(), folder + "/outdir");
  std::filesystem::create_symlink(folder + "/in/w.dat", folder + "/link.dat");
  const struct {
    std::string label;
    const char* message;  // empty: accepted
  } cases[] = {
      {"../w", "climbs out with '..'"},
      {"in/../../w", "climbs out with '..'"},
      {dir / "w", "is an absolute path"},
      {"in\\w", "holds a backslash"},
      {"in//w", "has an empty path segment"},
      {"in/", "has an empty path segment"},
      {"", "is empty"},
      {std::string("in/w\0x", 6), "holds a NUL character"},
      {"out", "leads outside the model folder"},
      {"outdir/secret", "leads outside the model folder"},
      {"in/w", ""},
      {"link", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (*c.message == '\0') {
      EXPECT_NO_THROW(read_variable_data(folder, c.label, {2}, "scalar"));
      continue;
    }
    try {
      read_variable_data(folder, c.label, {2}, "scalar");
      FAIL() << "read";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
      EXPECT_THAT(e.what(), HasSubstr("a label must name a file inside the model folder"));
    }
  }
  EXPECT_THROW(read_variable_data(folder, "missing", {2}, "scalar"), FileNotFoundError);
}

}  // namespace
}  // namespace kestrova_qnf::nnef
