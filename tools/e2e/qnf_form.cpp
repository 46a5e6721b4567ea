// The QNF form of a network: the file converted from its ONNX form, read back as a model.
#include <fmt/format.h>

#include <fstream>

#include "testsupport/numeric/numeric_check.hpp"
#include "tools/e2e/form_support.hpp"

namespace kestrova_qnf::e2e {

namespace {

namespace fs = std::filesystem;

// The file the ONNX form converts to (with the network's options) is the model; converting
// it again (with the same options) must compute the same outputs. Its inputs and outputs
// hold NHWC what the first conversion relaid so. A network whose ONNX form does not
// convert has no QNF form (the ONNX form's outcome says why).
class QnfForm final : public ModelForm {
 public:
  std::string name() const override { return "qnf"; }
  std::string refusal_heading() const override { return "QNF:"; }
  bool holds_five_dimensions_as_four() const override { return true; }
  std::string cannot_express(const Network&) const override { return ""; }

  WrittenModel write(const Network& net, const fs::path& dir) const override {
    const fs::path source = dir / "source.onnx";
    {
      std::ofstream out(source, std::ios::binary);
      out << onnx_model_bytes(net);
      if (!out) throw std::runtime_error("cannot write " + source.string());
    }
    const testsupport::ConvertedModel first = testsupport::convert_model(source.string(), net.options);
    if (!first.converted) {
      throw NotExpressible("the ONNX form does not convert (" + first.error.substr(0, first.error.find(':')) + ")");
    }
    WrittenModel written;
    written.path = dir / "model.qnf";
    written.converted_with = net.options;
    std::ofstream out(written.path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(first.file.data()), static_cast<std::streamsize>(first.file.size()));
    if (!out) throw std::runtime_error("cannot write " + written.path.string());
    for (const auto& [name, layout] : first.input_layouts) {
      if (layout == testsupport::Layout::nhwc_of_nchw) written.nhwc_inputs.insert(name);
    }
    for (const auto& [name, layout] : first.output_layouts) {
      if (layout == testsupport::Layout::nhwc_of_nchw) written.nhwc_outputs.insert(name);
    }
    return written;
  }
};

}  // namespace

std::unique_ptr<ModelForm> make_qnf_form() { return std::make_unique<QnfForm>(); }

}  // namespace kestrova_qnf::e2e
