#pragma once
// Operations a reader meets that it has no importer for, said where the user looks.
//
// Every reader records such an operation as it meets it; record() prints one warning on
// the warning stream (standard error) naming the operation type, its node and where it
// stands in the model, and what the reader does instead. Then:
// - readers that leave such an operation out (TFLite, ONNX) ask, once their walk is done,
//   which recorded operations the model's outputs depend on, and refuse() with one
//   ValueError that names each of them and points at --subgraph-outputs, so the user can
//   convert the part of the model before them;
// - readers that bridge such an operation with a pass-through node (ZIdud, NNEF) call
//   warn_passed_through() at the end, whose last line says that the converted model does
//   not compute what the source computes.
// Names and types come from model files: they are escaped (escape_log_text) before they are
// printed.

#include <string>
#include <string_view>
#include <vector>

namespace kestrova_qnf {

struct UnsupportedOperation {
  std::string op;       // the operation type as the model names it
  std::string node;     // its node name, or the name of its first result
  std::string where;    // its place in the model: "operator 12", "node 3"
  std::vector<std::string> inputs;   // the tensors it reads
  std::vector<std::string> results;  // the tensors it would have produced
};

class UnsupportedOperations {
 public:
  // Records `operation` and prints "WARNING: <op> '<node>' (<where>) has no importer:
  // <consequence>", or <why> in place of "has no importer" for an operation that has an
  // importer but is left out all the same (a form QNF cannot express).
  void record(UnsupportedOperation operation, std::string_view consequence,
              std::string_view why = "has no importer");

  const std::vector<UnsupportedOperation>& operations() const { return operations_; }
  bool empty() const { return operations_.empty(); }

  // The recorded operations one of whose results `needed` answers true for.
  template <class Needed>
  std::vector<const UnsupportedOperation*> producing(Needed&& needed) const {
    std::vector<const UnsupportedOperation*> out;
    for (const auto& operation : operations_) {
      for (const auto& result : operation.results) {
        if (needed(result)) {
          out.push_back(&operation);
          break;
        }
      }
    }
    return out;
  }

  // The ValueError of a model whose outputs depend on `operations` (not empty): names each
  // and proposes a --subgraph-outputs cut at the `inputs` of the first that has any, or says
  // that nothing in front of them converts on its own. Readers pass the operations through
  // refuse_with_cut_points (subgraph_request.hpp), which keeps only inputs where a cut works.
  [[noreturn]] static void refuse(const std::vector<const UnsupportedOperation*>& operations);

  // When operations were passed through: one closing warning that the model does not
  // compute what the source computes, naming how many and, when given, the log's path
  // (or, when the log could not take every record, that it holds them not all).
  void warn_passed_through(std::string_view log_path = {}) const;

 private:
  std::vector<UnsupportedOperation> operations_;
};

}  // namespace kestrova_qnf
