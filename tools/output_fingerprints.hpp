#pragma once
// The written file of every example model, reduced to "size:hash" (64-bit FNV-1a, hex):
// the repo's own examples and test models of each format (TFLite from memory and from a
// file, ZIdud with and without weights, an NNEF folder, a QNF file read back), converted as
// qnf-convert converts them. The output-identity test compares them with recorded values;
// `print-output-fingerprints` prints them, to record the output of a change that is meant
// to change what the converter writes.

#include <string>
#include <utility>
#include <vector>

namespace kestrova_qnf::testsupport {

// (sample name, "size:hash") in a fixed order.
std::vector<std::pair<std::string, std::string>> output_fingerprints();

}  // namespace kestrova_qnf::testsupport
