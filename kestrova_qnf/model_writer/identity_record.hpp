#pragma once
// The record of a layer the writer adds to move the values of a node as they are.

#include <string>

#include "kestrova_qnf/core/model_graph.hpp"

namespace kestrova_qnf {

// The record of a layer the writer adds that moves the values of `source` (an identity copy,
// the transposition of a copy's source): `record` (its op and operands) with the source's
// shape, grid and element type (a constant's type is that of its array).
Record identity_record(const DriverInterface& driver, const std::string& source, Record record);

}  // namespace kestrova_qnf
