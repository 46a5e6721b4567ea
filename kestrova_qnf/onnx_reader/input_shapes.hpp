#pragma once
// The default shape of model inputs whose shape the model leaves open (import_inputs.cpp).

#include <optional>
#include <string>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf {

class ONNXImporter;

namespace onnx_reader {

// Whether a model input of this shape (-1: an open dimension) takes the default shape: it
// has as many dimensions as the default shape and leaves one open besides the first (the
// batch, which the batch size closes).
bool takes_default_shape(const IntList& shape, const IntList& default_shape);

// The shape a model input takes that leaves more than its batch open (`model_shape`, -1 for
// an open dimension) or records no shape at all (`model_shape` absent), and so a requested
// subgraph input (`cut`): the default shape (NHWC order), laid out as [N, C, H, W] where the
// input is "nchw" or feeds a layout source of the layout rule table. ValueError naming the
// input where the model's known dimensions disagree; one warning on standard error naming
// the shape taken.
IntList substituted_shape(ONNXImporter& reader, const std::string& name,
                          const std::optional<IntList>& model_shape, const std::string& format, bool cut);

// The model inputs and requested subgraph inputs that took the default shape, in the order
// they took it.
std::vector<std::string> inputs_taking_default_shape(const ONNXImporter& reader);

// The model inputs and requested subgraph inputs that took the default shape and are among
// `operands` (tensors a node reads) or reach them (through the model's tensors, a Shape of
// the input among them), in the order they took it.
std::vector<std::string> default_shape_inputs_reaching(const ONNXImporter& reader,
                                                       const std::vector<std::string>& operands);

// Called while `e` is handled: rethrows it, unless a model input took the default shape and
// `e` is about shapes (it names a shape, channels, extents or dimensions, or calls the model
// inconsistent; of any kind, an IndexError among them); then a ValueError that says so,
// naming the inputs, and how to give the
// shape (--default-shape), in place of "the model file is inconsistent". With `operands` (the
// tensors a node that failed reads), only the inputs that took the default shape and reach
// the node through them (or are among them) count: an error of a node none of them reaches
// is rethrown as it is.
[[noreturn]] void rethrow_with_default_shape_note(const ONNXImporter& reader, const Error& e,
                                                  const std::vector<std::string>* operands = nullptr);

}  // namespace onnx_reader
}  // namespace kestrova_qnf
