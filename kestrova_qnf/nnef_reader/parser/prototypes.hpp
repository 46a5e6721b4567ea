#pragma once
// The declarations of the NNEF standard operations: parameter and result names, types and
// defaults, and the typed value reader that both the declarations and graph files use.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_qnf/core/value.hpp"
#include "kestrova_qnf/nnef_reader/parser/lexer.hpp"

namespace kestrova_qnf::nnef {

// Array and tuple nesting a value may have. The standard operations nest two levels at
// most (a list of padding pairs); anything deeper is refused before it is read.
inline constexpr int kMaxNesting = 8;

// Primitive types; `generic` is the `?` of generic operations, `any` the element type of
// `tensor<>` (cast's input).
enum class Prim { integer, scalar, logical, string, generic, any };
const char* prim_name(Prim p);

struct Type {
  enum class Kind { primitive, tensor, array, tuple };
  Kind kind = Kind::primitive;
  Prim prim = Prim::scalar;   // primitive and tensor: the element type
  std::vector<Type> items;    // array: the element type; tuple: the item types

  // A tensor, or an array of tensors: a parameter the graph may pass tensor references to.
  bool holds_tensors() const;
  std::string text() const;  // "tensor<scalar>", "(integer,integer)[]"
};

struct Param {
  std::string name;
  Type type;
  std::optional<Value> default_value;
};

struct Prototype {
  std::string name;
  bool generic = false;
  std::optional<Prim> generic_default;  // the `= scalar` of `<? = scalar>`
  std::vector<Param> params;
  std::vector<Param> results;
};

// The standard operations, in the order of their declaration.
const std::vector<Prototype>& standard_prototypes();
// The declaration of a standard operation, or nullptr.
const Prototype* find_prototype(std::string_view name);

// Reads one value of a declared type from the token stream.
//
// The generic type of the call in progress is bound by the first value that decides it
// (an explicit `<type>` binds it before any argument); later values must agree. A tensor
// reference is looked up through `tensor_type` (absent: references are refused, as in the
// defaults of a declaration); an unknown name is an "undeclared identifier".
class ValueReader {
 public:
  using TensorTypeLookup = std::function<std::optional<Prim>(std::string_view name)>;

  ValueReader(Lexer& lexer, std::optional<Prim>& generic, TensorTypeLookup tensor_type = {})
      : lexer_(lexer), generic_(generic), tensor_type_(std::move(tensor_type)) {}

  Value read(const Type& type, int depth = 0);

 private:
  Value read_array(const Type& element, int depth);
  Value read_tuple(const Type& type, int depth);
  Value read_tensor_operand(Prim element);
  Value read_literal(Prim expected);
  // The primitive a literal token has: integer, scalar, logical or string.
  void bind(Prim declared, Prim found, const Token& at);
  Prim resolve(Prim p) const;

  Lexer& lexer_;
  std::optional<Prim>& generic_;
  TensorTypeLookup tensor_type_;
};

// Reads `expected` punctuation or fails naming what was found.
void expect_punct(Lexer& lexer, std::string_view punct);

}  // namespace kestrova_qnf::nnef
