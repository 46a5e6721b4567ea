// Files that are not sound QNF buffers end in clear errors, never in a read outside the
// buffer: the verifier runs over the whole file before any access.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/qnf_reader/qnf_test_support.hpp"

namespace kestrova_qnf::qnf_test {
namespace {

using ::testing::HasSubstr;

// A small valid file: an input, a constant and a conv reading both, with a distinctive
// conv Shape to find in the bytes.
Model small_model() {
  return {.layers = std::vector<Layer>{
              {.type = 1, .name = "in", .shape = Ints{1, 2, 2, 1}},
              {.type = 2, .name = "w", .shape = Ints{1, 1, 1, 1},
               .params = std::vector<Param>{f32_param("data", {0.5f})}},
              {.type = 60, .name = "conv", .shape = Ints{0x1234567, 0x7654321},
               .inputs = std::vector<std::uint32_t>{0, 1},
               .params = std::vector<Param>{shape_param("strides", {1, 1, 1, 1})}}},
          .inputs = std::vector<std::uint32_t>{0},
          .outputs = std::vector<std::uint32_t>{2}};
}

// The conversion's outcome for bytes: "ok", or the error's kind and text.
std::string outcome(const std::vector<std::uint8_t>& bytes) {
  try {
    reader_of(bytes)->run();
    return "ok";
  } catch (const Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
}

TEST(QNFMalformedFiles, TruncatedFilesAreRefusedAtEveryLength) {
  const std::vector<std::uint8_t> whole = buffer(small_model());
  ASSERT_EQ(outcome(whole), "ok");
  for (std::size_t n = 0; n < whole.size(); ++n) {
    const std::string text = outcome({whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)});
    EXPECT_THAT(text, HasSubstr("ValueError: The file is not a valid QNF model")) << n << " bytes";
  }
}

TEST(QNFMalformedFiles, AVectorReachingPastTheEndIsRefused) {
  std::vector<std::uint8_t> bytes = buffer(small_model());
  const std::int32_t marker[] = {0x1234567, 0x7654321};
  auto at = std::search(bytes.begin(), bytes.end(), reinterpret_cast<const std::uint8_t*>(marker),
                        reinterpret_cast<const std::uint8_t*>(marker) + sizeof(marker));
  ASSERT_NE(at, bytes.end());
  const std::uint32_t huge = 0x10000000;  // the length word in front of the elements
  std::memcpy(&*(at - 4), &huge, 4);
  EXPECT_THAT(outcome(bytes), HasSubstr("ValueError: The file is not a valid QNF model"));
}

TEST(QNFMalformedFiles, RandomBytesAreRefused) {
  std::mt19937 random(22);
  for (int i = 0; i < 200; ++i) {
    std::vector<std::uint8_t> bytes(random() % 256);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    // A root offset inside the buffer, so the verifier has a table to look at.
    if (bytes.size() >= 8) {
      const std::uint32_t root = 8 + static_cast<std::uint32_t>(random() % (bytes.size() - 7));
      std::memcpy(bytes.data(), &root, 4);
    }
    const std::string text = outcome(bytes);
    EXPECT_TRUE(text.rfind("ValueError: ", 0) == 0 || text.rfind("IndexError: ", 0) == 0 ||
                text.rfind("KeyError: ", 0) == 0 || text == "ok")
        << text;
  }
}

TEST(QNFMalformedFiles, MissingFieldsThatALayerNeedsAreNamed) {
  struct Case {
    const char* name;
    Model model;
    const char* message;
  };
  Model no_params = small_model();
  (*no_params.layers)[1].params.reset();
  Model no_inputs = small_model();
  (*no_inputs.layers)[2].inputs.reset();
  Model no_layers = small_model();
  no_layers.layers.reset();
  Model no_outputs = small_model();
  no_outputs.outputs = std::vector<std::uint32_t>{};
  const std::vector<Case> cases = {
      {"a constant without Params(0)", no_params,
       "IndexError: The QNF layer 1 ('w') has no parameter at position 0 (its Params hold 0)"},
      {"a conv without Inputs", no_inputs, "IndexError: The QNF layer 2 ('conv') has no operand at position 0"},
      {"a model without layer list", no_layers, "ValueError: The QNF model has no layer list"},
      // An output list that is there but empty: a file that computes nothing.
      {"a model with an empty output list", no_outputs, "has no outputs, so there is nothing to convert"},
      {"a model of no layers", Model{}, "has no outputs, so there is nothing to convert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(outcome(buffer(c.model)), HasSubstr(c.message));
  }
}

TEST(QNFMalformedFiles, OnlyRegularFilesAreRead) {
  EXPECT_THROW(QNFImporter("/nonexistent/model.qnf"), FileNotFoundError);
  EXPECT_THROW(QNFImporter(std::filesystem::temp_directory_path().string()), ValueError);
}

}  // namespace
}  // namespace kestrova_qnf::qnf_test
