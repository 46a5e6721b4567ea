#pragma once
// The ZIdud weights file (prefix + ".npy"): a NumPy array file holding one 0-d object array
// whose item is a dictionary, IR node name -> (weight role -> array).
//
// The file is untrusted. The array inside is stored as a pickle, a format whose loader
// would normally run whatever callables the file names. This reader runs nothing: it is a
// small stack machine that knows only the opcodes of protocols 2 to 4 that such a file
// needs, and only the few globals an array file names (the array and dtype
// reconstructors, and the two helpers that Python 3 writers use for byte strings under
// protocol 2), each modelled as a tiny constructor of our own. Any other opcode or global
// is a ValueError, as are bad memo references, containers nested deeper than
// kMaxPickleNesting, lengths beyond the file and objects that refer to themselves. Every
// object made is charged to the conversion's allocation budget.
//
// Python 2 byte strings are kept as bytes and read as Latin-1 where text is needed (dict
// keys, type codes), which gives in one pass what NumPy's second, "latin1" load gives.
// Numeric array data are views of the file's bytes where no conversion is needed (the
// arrays keep the bytes alive); Fortran-ordered or big-endian data are converted to
// row-major native order.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "kestrova_qnf/core/ndarray.hpp"

namespace kestrova_qnf::zidud {

// IR node name -> weight role ("weights", "bias", "scale", "mean", "var") -> array.
using WeightsDict = std::map<std::string, std::map<std::string, NdArray>>;

inline constexpr int kMaxPickleNesting = 32;

// Reads a weights file from its bytes; `owner` keeps them alive for the arrays that view
// them. `what` names the file in messages.
WeightsDict read_weights(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes,
                         const std::string& what = "weights file");

// Reads the weights file at `path` (a regular file; its bytes count as model input).
WeightsDict load_weights_file(const std::string& path);

}  // namespace kestrova_qnf::zidud
