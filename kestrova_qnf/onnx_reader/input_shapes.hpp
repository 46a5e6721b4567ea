#pragma once
// The default shape of model inputs whose shape the model leaves open (import_inputs.cpp).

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

// The imported model inputs that took the default shape, in model order.
std::vector<std::string> inputs_taking_default_shape(const ONNXImporter& reader);

// Called while `e` is handled: rethrows it, unless a model input took the default shape and
// `e` is about shapes; then a ValueError that says so and how to give the shape
// (--default-shape), in place of "the model file is inconsistent".
[[noreturn]] void rethrow_with_default_shape_note(const ONNXImporter& reader, const ValueError& e);

}  // namespace onnx_reader
}  // namespace kestrova_qnf
