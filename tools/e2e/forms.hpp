#pragma once
// The model formats the end-to-end check writes a network in: one small interface per
// format, so that adding a format is one writer over the same description (network.hpp).
// The ONNX form is also what ONNX Runtime computes the reference on.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tools/e2e/network.hpp"

namespace kestrova_qnf::e2e {

class ModelForm {
 public:
  virtual ~ModelForm() = default;
  // "onnx", "tflite", "nnef", "zidud": the word of --format and of the reports.
  virtual std::string name() const = 0;
  // The heading of the format's table under "What it does not do here" in the README
  // ("ONNX:", ...): its refusals are the ones that count.
  virtual std::string refusal_heading() const = 0;
  // Why this format cannot express the network ("" when it can): that network is skipped
  // for this format only.
  virtual std::string cannot_express(const Network& network) const = 0;
  // Writes the model into the empty folder `dir`; returns the path to give the converter.
  virtual std::filesystem::path write(const Network& network, const std::filesystem::path& dir) const = 0;
  // Whether the model's input `name` is given to the converter as the NHWC order of the
  // network's NCHW tensor (the reference's inputs are then re-laid before they are fed).
  virtual bool input_is_nhwc_of_nchw(const Network&, const std::string&) const { return false; }
};

// Every format the check knows, in a fixed order.
const std::vector<std::unique_ptr<ModelForm>>& model_forms();
const ModelForm* model_form(const std::string& name);

// The ONNX model of a network (also the reference's model).
std::string onnx_model_bytes(const Network& network);

}  // namespace kestrova_qnf::e2e
