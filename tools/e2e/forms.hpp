#pragma once
// The model formats the end-to-end check writes a network in: one small interface per
// format, so that adding a format is one writer over the same description (network.hpp).
// The ONNX form is also what ONNX Runtime computes the reference on.

#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/e2e/network.hpp"

namespace kestrova_qnf::e2e {

// A model written for the converter.
struct WrittenModel {
  std::filesystem::path path;  // what the converter is given
  // Model inputs and outputs that the model holds as the NHWC order of the network's NCHW
  // tensor (the reference's values are re-laid before they are fed or compared).
  std::set<std::string> nhwc_inputs, nhwc_outputs;
  // Model outputs that the model delivers as the stored integers a DequantizeLinear of a
  // constant of the network reads (a TFLite int8 model's int32 bias): the file must deliver
  // those integers, of their type.
  std::set<std::string> stored_outputs;
  // Why the converter must refuse the model ("" when it must convert it): a form written
  // around the network that no QNF file computes (its extra outputs have no reference).
  std::string must_refuse;
  // A model input the refusal must name ("" for none): one whose default shape the request
  // gives sizes a node reading it cannot take (option_draws.hpp).
  std::string must_name;
  // A tensor a refusal must name otherwise ("" for none), unless the model is refused without it
  // too: an int64 output (int64_delivery), a logical tensor the NNEF form writes around the
  // network.
  std::string must_name_tensor;
  // Where the form wrote outputs around the network (whose refusal must name one of them:
  // must_name_tensor), the model without them: a refusal that names none of them counts where
  // this one is refused too.
  std::filesystem::path without_extra_outputs;
  // Where the converter must refuse a node of the model (must_refuse): the words its refusal
  // opens with (the operator and the node; "" for any) and words it holds (what of the node it
  // refuses, the node where the opening does not name it).
  std::string refusal_opens;
  std::vector<std::string> refusal_holds;
  // The node of the network drawn to be refused (Network::must_refuse) that the refusal must name
  // ("" for none): a refusal that does not counts where the model is refused without it too.
  std::string refused_node;
  // Nodes and tensors of the forms the writer drew to convert (a copy of a scalar in one of the
  // spellings exporters give it, ...), by the names the model gives them, with the form in a few
  // words: as Network::must_convert.
  std::map<std::string, std::string> must_convert;
  // The draws of docs/e2e-check.md's table (listed_draws) that the writer drew for this
  // model: forms of the format it writes in a way of its own (the TFLite form's PAD of three
  // operands, ...).
  std::set<std::string> draws;
  // Where the model is itself a converted file (the QNF form): the options of the conversion
  // that made it. The boundary a cut gave that file holds for it as for a conversion with them.
  std::vector<std::string> converted_with;
};

// Thrown by ModelForm::write when the format cannot express the network after all (found
// only while writing it): the network is skipped for that format.
class NotExpressible : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ModelForm {
 public:
  virtual ~ModelForm() = default;
  // "onnx", "tflite", "nnef", "zidud", "qnf": the word of --format and of the reports.
  virtual std::string name() const = 0;
  // The heading of the format's table under "What it does not do here" in the README
  // ("ONNX:", ...): its refusals are the ones that count.
  virtual std::string refusal_heading() const = 0;
  // Whether the format's reader holds a model input or output of five or more dimensions whose
  // first extent is 1 as four, without that extent (the ONNX reader's rule, the README's; and so
  // the QNF file it writes); the other readers keep such tensors as they are.
  virtual bool holds_five_dimensions_as_four() const { return false; }
  // Why this format cannot express the network ("" when it can): that network is skipped
  // for this format only.
  virtual std::string cannot_express(const Network& network) const = 0;
  // Writes the model into the empty folder `dir`.
  virtual WrittenModel write(const Network& network, const std::filesystem::path& dir) const = 0;
};

// Every format the check knows, in a fixed order.
const std::vector<std::unique_ptr<ModelForm>>& model_forms();
const ModelForm* model_form(const std::string& name);

// The ONNX model of a network (also the reference's model).
std::string onnx_model_bytes(const Network& network);

}  // namespace kestrova_qnf::e2e
