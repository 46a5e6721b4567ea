#pragma once
// An NNEF model as the parser delivers it to the reader.
//
// - Operation: one assignment of the graph body, in file order: the operation `name`, its
//   `inputs` (tensor parameters: a tensor reference is a text, a literal a number or
//   boolean, a tensor array a list), `outputs` (result name -> tensor name, or a list of
//   names for an array result) and `attribs` (every other parameter). Parameters the file
//   leaves out carry their declared default, so every parameter of the operation is
//   present, in declaration order.
// - Value forms: integer -> int, scalar -> double, logical -> bool, string -> text;
//   integer[] -> IntList, scalar[] -> DoubleList, string[] -> TextList, logical[] and
//   tensor arrays -> a list of Values; a tuple of integers (a padding pair) -> IntList,
//   other tuples -> a list of Values.
// - Tensors: every tensor the graph assigns, with its NNEF type ("scalar", "integer" or
//   "logical") and, for variables loaded from a model folder, its data.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrova_qnf/core/ndarray.hpp"
#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf::nnef {

struct Operation {
  std::string name;
  // The bound generic type ("scalar", "integer", "logical"), or empty for operations that
  // are not generic.
  std::string dtype;
  Record inputs;
  Record outputs;
  Record attribs;
  // Whether a result is of the integer type (the parser's note: it saves a look-up per
  // result for the many operations that have none).
  bool integer_results = false;
};

struct TensorInfo {
  std::string dtype;                 // "scalar", "integer" or "logical"
  std::optional<NdArray> data;       // a variable's weights, when loaded from a folder
};

struct NNEFGraph {
  std::string name;
  std::vector<Operation> operations;
  TextList inputs;
  TextList outputs;
  std::unordered_map<std::string, TensorInfo> tensors;

  // The tensor of that name; KeyError naming it when the graph has none.
  const TensorInfo& tensor(const std::string& name) const;
};

}  // namespace kestrova_qnf::nnef
