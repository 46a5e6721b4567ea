#pragma once
// Our NNEF parser: the calls the reader makes of it.
//
// It reads the flat syntax of graph files: a version line (1.0 at most), extension lines
// (only the format's own two, which enable what this parser refuses anyway), the graph
// declaration and its assignments of standard operations. Fragment definitions, operator
// expressions, unknown extensions and operations outside the standard library are refused;
// graph.quant is not read. Arguments are checked against the operation's declaration
// (types, names, attributes given by name, defaults filled in). Every error is a
// ValueError whose text gives the line and column.
//
// Model files are untrusted: the graph file and every weight file go through
// read_model_file (regular files only, counted as model input); tokens, nesting and file
// sizes are bounded; a variable's label becomes a file path only when it stays inside the
// model folder (tensor_file.hpp).

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/nnef_reader/parser/document.hpp"

namespace kestrova_qnf::nnef {

// A syntax error in the text of a graph file ("line L, column C: ..."); load_graph names
// the file in a ModelFileDefect.
class SyntaxError : public ValueError {
 public:
  using ValueError::ValueError;
};

// A defect of the model's files whose message names the file or folder and what is wrong
// (a syntax error in the graph file, variables without weight file): the reader passes it
// on as it is.
class ModelFileDefect : public ValueError {
 public:
  using ValueError::ValueError;
};

// Largest graph file read.
inline constexpr std::uint64_t kMaxGraphFileBytes = std::uint64_t{64} << 20;

// Parses the text of a graph file.
NNEFGraph parse_graph(std::string_view text);

// Loads a model: a folder (its graph.nnef, and each variable's data from label + ".dat"
// beside it), or a single graph file (no data loaded). A syntax error is a ModelFileDefect
// "syntax error in the graph file '<path>': line L, column C: ..."; a folder with variables
// that have no weight file is a ModelFileDefect naming the first of them (up to five) and
// how many there are.
NNEFGraph load_graph(const std::string& path);

// Kept for the reader's loading sequence. The reader reads no inferred shape, so nothing
// is inferred: this checks nothing and changes nothing.
void infer_shapes(NNEFGraph& graph);

}  // namespace kestrova_qnf::nnef
