// with_article: the indefinite article that messages put before an op, a type or a format.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kestrova_qnf/core/console.hpp"

namespace kestrova_qnf {
namespace {

TEST(WithArticle, AnBeforeAVowelSoundAndABeforeAnyOther) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"conv", "a conv"},         {"add", "an add"},         {"external", "an external"},
      {"identity", "an identity"}, {"output", "an output"},   {"unsqueeze", "an unsqueeze"},
      {"int8", "an int8"},        {"uint8", "a uint8"},      {"float32", "a float32"},
      {"unique", "a unique"},       {"ONNX model", "an ONNX model"}, {"NNEF graph", "an NNEF graph"},
      {"TFLite", "a TFLite"},     {"QNF model", "a QNF model"}, {"object", "an object"},
      {"", "a "},
  };
  for (const auto& [word, expected] : cases) EXPECT_EQ(with_article(word), expected) << word;
}

}  // namespace
}  // namespace kestrova_qnf
