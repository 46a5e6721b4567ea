// Which errors README.md lists as refusals: by kind, by format, and by the quoted first words
// with "…" standing for a name or a number.
#include "testsupport/readme_refusals.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf::testsupport {
namespace {

TEST(ReadmeRefusals, AnErrorIsListedByItsKindFormatAndFirstWords) {
  const std::string clip =
      "Clip node 'c' (output 'y'): its bounds are min 0 and max 0.25; a converted model has no clip layer";
  const std::string memory = "Conversion needs more memory than the model can justify (the reader)";
  // Holds the error as an exception_ptr, so errors of unrelated types fit in one array and keep
  // their own type, which decides the kind, until they are rethrown.
  struct Case {
    const char* what;
    std::exception_ptr error;
    std::vector<std::string> formats;
    bool listed;
  };
  // The cases change one thing at a time: the clip text is listed for ONNX, but not for TFLite or
  // as another kind of error. The memory text needs no format named, yet has to open the message,
  // so "Then: " in front of it unlists it.
  const Case cases[] = {
      {"an ONNX refusal, for ONNX", std::make_exception_ptr(ValueError(clip)), {"ONNX"}, true},
      {"an ONNX refusal, for TFLite", std::make_exception_ptr(ValueError(clip)), {"TFLite"}, false},
      {"another kind of error with the same text", std::make_exception_ptr(AssertionFailure(clip)), {"ONNX"}, false},
      {"a refusal of every format, for none named", std::make_exception_ptr(ValueError(memory)), {}, true},
      {"the first words elsewhere in the text", std::make_exception_ptr(ValueError("Then: " + memory)), {}, false},
      {"an error that is not the converter's", std::make_exception_ptr(std::runtime_error(memory)), {}, false},
      {"a bare key", std::make_exception_ptr(KeyError("w")), {"ONNX", "TFLite", "NNEF"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      // The row's "what" is compared for emptiness alone, so rewording it in README.md does not
      // break this.
      EXPECT_EQ(!listed_refusal(e, c.formats).empty(), c.listed);
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf::testsupport
