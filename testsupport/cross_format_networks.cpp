// The networks that the cross-format tests build as ONNX models, NNEF folders and ZIdud
// models with the same weights.
#include "testsupport/onnx_fixture.hpp"

namespace kestrova_qnf::testsupport {

std::vector<OnnxFixture> cross_format_fixtures() { return {}; }

}  // namespace kestrova_qnf::testsupport
