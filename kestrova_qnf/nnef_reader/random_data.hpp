#pragma once
// Values for the variables of a model read without weights.

#include <string>

#include "kestrova_qnf/core/ndarray.hpp"
#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf::nnef_reader {

// Draws from the process-wide generator (core/random.hpp), by NNEF type: "integer" int32
// values from 0 to 254, "logical" bools (a draw from [0, 1) above 0.5), "scalar" float32
// values in [0, 1). Another type is an AssertionFailure "Unknown nnef dtype: <type>".
NdArray random_variable_data(const std::string& nnef_type, const IntList& shape);

}  // namespace kestrova_qnf::nnef_reader
