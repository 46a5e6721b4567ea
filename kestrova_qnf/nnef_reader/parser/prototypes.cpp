/*
 * Turns a built-in text of operation declarations into a lookup table, and reads values against a
 * declared type; both work on tokens from the Lexer. The text is parsed on first use and then
 * indexed by name. A ValueReader walks the declared type alongside the tokens: the type decides
 * which bracket or literal may come next, and the defaults inside the declarations are read the
 * same way. The state its methods share is the binding of the generic type ?, which the first
 * generic value sets and later ones must match.
 */
#include "kestrova_qnf/nnef_reader/parser/prototypes.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include "kestrova_qnf/core/allocation_budget.hpp"
#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf::nnef {

namespace {

// The standard operations in the format's own declaration syntax. Where the format's two
// reference prototype tables differ, batch_normalization and min_max_linear_quantize carry
// the defaults of the flat table as well (offset 0.0, scale 1.0, epsilon 0.0; signed true,
// symmetric false): files written against either table parse.
// clang-format off
constexpr std::string_view kStandardDeclarations =
    "fragment external<? = scalar>(shape: integer[]) -> (output: tensor<?>);\n"
    "fragment variable<? = scalar>(shape: integer[], label: string) -> (output: tensor<?>);\n"
    "fragment constant<? = scalar>(shape: integer[], value: ?[]) -> (output: tensor<?>);\n"
    "fragment update<?>(variable: tensor<?>, value: tensor<?>) -> (result: tensor<?>);\n"
    "fragment reshape<?>(input: tensor<?>, shape: integer[], axis_start: integer = 0, "
        "axis_count: integer = -1) -> (output: tensor<?>);\n"
    "fragment transpose<?>(input: tensor<?>, axes: integer[]) -> (output: tensor<?>);\n"
    "fragment concat<?>(values: tensor<?>[], axis: integer) -> (value: tensor<?>);\n"
    "fragment split<?>(value: tensor<?>, axis: integer, "
        "ratios: integer[]) -> (values: tensor<?>[]);\n"
    "fragment slice<?>(input: tensor<?>, axes: integer[], begin: integer[], end: integer[], "
        "stride: integer[] = []) -> (output: tensor<?>);\n"
    "fragment squeeze<?>(input: tensor<?>, axes: integer[]) -> (output: tensor<?>);\n"
    "fragment unsqueeze<?>(input: tensor<?>, axes: integer[]) -> (output: tensor<?>);\n"
    "fragment stack<?>(values: tensor<?>[], axis: integer) -> (value: tensor<?>);\n"
    "fragment unstack<?>(value: tensor<?>, axis: integer) -> (values: tensor<?>[]);\n"
    "fragment tile<?>(input: tensor<?>, repeats: integer[]) -> (output: tensor<?>);\n"
    "fragment pad(input: tensor<scalar>, padding: (integer,integer)[], "
        "border: string = 'constant', value: scalar = 0.0) -> (output: tensor<scalar>);\n"
    "fragment gather<?>(input: tensor<?>, indices: tensor<integer>, "
        "axis: integer = 0) -> (output: tensor<?>);\n"
    "fragment cast<?>(input: tensor<>) -> (output: tensor<?>);\n"
    "fragment add(x: tensor<scalar>, y: tensor<scalar>) -> (z: tensor<scalar>);\n"
    "fragment sub(x: tensor<scalar>, y: tensor<scalar>) -> (z: tensor<scalar>);\n"
    "fragment mul(x: tensor<scalar>, y: tensor<scalar>) -> (z: tensor<scalar>);\n"
    "fragment div(x: tensor<scalar>, y: tensor<scalar>) -> (z: tensor<scalar>);\n"
    "fragment pow(x: tensor<scalar>, y: tensor<scalar>) -> (z: tensor<scalar>);\n"
    "fragment exp(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment log(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment sin(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment cos(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment tan(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment sinh(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment cosh(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment tanh(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment asin(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment acos(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment atan(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment asinh(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment acosh(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment atanh(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment abs(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment sign(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment rcp(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment neg(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment copy<?>(x: tensor<?>) -> (y: tensor<?>);\n"
    "fragment lt(x: tensor<scalar>, y: tensor<scalar>) -> (z: tensor<logical>);\n"
    "fragment gt(x: tensor<scalar>, y: tensor<scalar>) -> (z: tensor<logical>);\n"
    "fragment le(x: tensor<scalar>, y: tensor<scalar>) -> (z: tensor<logical>);\n"
    "fragment ge(x: tensor<scalar>, y: tensor<scalar>) -> (z: tensor<logical>);\n"
    "fragment eq(x: tensor<scalar>, y: tensor<scalar>) -> (z: tensor<logical>);\n"
    "fragment ne(x: tensor<scalar>, y: tensor<scalar>) -> (z: tensor<logical>);\n"
    "fragment and(x: tensor<logical>, y: tensor<logical>) -> (z: tensor<logical>);\n"
    "fragment or(x: tensor<logical>, y: tensor<logical>) -> (z: tensor<logical>);\n"
    "fragment not(x: tensor<logical>) -> (y: tensor<logical>);\n"
    "fragment floor(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment ceil(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment round(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment select<?>(condition: tensor<logical>, true_value: tensor<?>, "
        "false_value: tensor<?>) -> (output: tensor<?>);\n"
    "fragment sqr(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment sqrt(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment rsqr(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment rsqrt(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment log2(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment min(x: tensor<scalar>, y: tensor<scalar>) -> (z: tensor<scalar>);\n"
    "fragment max(x: tensor<scalar>, y: tensor<scalar>) -> (z: tensor<scalar>);\n"
    "fragment clamp(x: tensor<scalar>, a: tensor<scalar>, "
        "b: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment matmul(A: tensor<scalar>, B: tensor<scalar>, transposeA: logical = false, "
        "transposeB: logical = false) -> (C: tensor<scalar>);\n"
    "fragment conv(input: tensor<scalar>, filter: tensor<scalar>, "
        "bias: tensor<scalar> = 0.0, border: string = 'constant', "
        "padding: (integer,integer)[] = [], stride: integer[] = [], dilation: integer[] = [], "
        "groups: integer = 1) -> (output: tensor<scalar>);\n"
    "fragment deconv(input: tensor<scalar>, filter: tensor<scalar>, "
        "bias: tensor<scalar> = 0.0, border: string = 'constant', "
        "padding: (integer,integer)[] = [], stride: integer[] = [], dilation: integer[] = [], "
        "output_shape: integer[] = [], groups: integer = 1) -> (output: tensor<scalar>);\n"
    "fragment box(input: tensor<scalar>, size: integer[], border: string = 'constant', "
        "padding: (integer,integer)[] = [], stride: integer[] = [], dilation: integer[] = [], "
        "normalize: logical = false) -> (output: tensor<scalar>);\n"
    "fragment debox(input: tensor<scalar>, size: integer[], border: string = 'constant', "
        "padding: (integer,integer)[] = [], stride: integer[] = [], dilation: integer[] = [], "
        "output_shape: integer[] = [], normalize: logical = false) -> (output: tensor<scalar>);\n"
    "fragment argmax_pool(input: tensor<scalar>, size: integer[], "
        "border: string = 'constant', padding: (integer,integer)[] = [], stride: integer[] = [], "
        "dilation: integer[] = []) -> (index: tensor<integer>);\n"
    "fragment sample(input: tensor<scalar>, index: tensor<integer>, size: integer[], "
        "border: string = 'constant', padding: (integer,integer)[] = [], stride: integer[] = [], "
        "dilation: integer[] = []) -> (output: tensor<scalar>);\n"
    "fragment desample(input: tensor<scalar>, index: tensor<integer>, size: integer[], "
        "border: string = 'constant', padding: (integer,integer)[] = [], stride: integer[] = [], "
        "dilation: integer[] = [], output_shape: integer[] = []) -> (output: tensor<scalar>);\n"
    "fragment nearest_downsample(input: tensor<scalar>, "
        "factor: integer[]) -> (output: tensor<scalar>);\n"
    "fragment area_downsample(input: tensor<scalar>, "
        "factor: integer[]) -> (output: tensor<scalar>);\n"
    "fragment nearest_upsample(input: tensor<scalar>, "
        "factor: integer[]) -> (output: tensor<scalar>);\n"
    "fragment multilinear_upsample(input: tensor<scalar>, factor: integer[], "
        "method: string = 'symmetric', border: string = 'replicate') -> (output: tensor<scalar>);\n"
    "fragment sum_reduce(input: tensor<scalar>, axes: integer[], "
        "normalize: logical = false) -> (output: tensor<scalar>);\n"
    "fragment max_reduce(input: tensor<scalar>, axes: integer[]) -> (output: tensor<scalar>);\n"
    "fragment min_reduce(input: tensor<scalar>, axes: integer[]) -> (output: tensor<scalar>);\n"
    "fragment argmax_reduce(input: tensor<scalar>, "
        "axes: integer[]) -> (output: tensor<integer>);\n"
    "fragment argmin_reduce(input: tensor<scalar>, "
        "axes: integer[]) -> (output: tensor<integer>);\n"
    "fragment any_reduce(input: tensor<logical>, "
        "axes: integer[]) -> (output: tensor<logical>);\n"
    "fragment all_reduce(input: tensor<logical>, "
        "axes: integer[]) -> (output: tensor<logical>);\n"
    "fragment mean_reduce(input: tensor<scalar>, "
        "axes: integer[]) -> (output: tensor<scalar>);\n"
    "fragment moments(input: tensor<scalar>, axes: integer[]) -> (mean: tensor<scalar>, "
        "variance: tensor<scalar>);\n"
    "fragment relu(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment sigmoid(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment softabs(x: tensor<scalar>, epsilon: scalar) -> (y: tensor<scalar>);\n"
    "fragment softmax(x: tensor<scalar>, axes: integer[] = [1]) -> (y: tensor<scalar>);\n"
    "fragment softplus(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment elu(x: tensor<scalar>, alpha: scalar = 1.0) -> (y: tensor<scalar>);\n"
    "fragment selu(x: tensor<scalar>, alpha: scalar = 1.67326319, "
        "lambda: scalar = 1.05070102) -> (y: tensor<scalar>);\n"
    "fragment gelu(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment silu(x: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment prelu(x: tensor<scalar>, alpha: tensor<scalar>) -> (y: tensor<scalar>);\n"
    "fragment leaky_relu(x: tensor<scalar>, alpha: scalar) -> (y: tensor<scalar>);\n"
    "fragment max_pool_with_index(input: tensor<scalar>, size: integer[], "
        "border: string = 'constant', padding: (integer,integer)[] = [], stride: integer[] = [], "
        "dilation: integer[] = []) -> (output: tensor<scalar>, index: tensor<integer>);\n"
    "fragment max_pool(input: tensor<scalar>, size: integer[], border: string = 'constant', "
        "padding: (integer,integer)[] = [], stride: integer[] = [], "
        "dilation: integer[] = []) -> (output: tensor<scalar>);\n"
    "fragment avg_pool(input: tensor<scalar>, size: integer[], border: string = 'constant', "
        "padding: (integer,integer)[] = [], stride: integer[] = [], "
        "dilation: integer[] = []) -> (output: tensor<scalar>);\n"
    "fragment rms_pool(input: tensor<scalar>, size: integer[], border: string = 'constant', "
        "padding: (integer,integer)[] = [], stride: integer[] = [], "
        "dilation: integer[] = []) -> (output: tensor<scalar>);\n"
    "fragment linear(input: tensor<scalar>, filter: tensor<scalar>, "
        "bias: tensor<scalar> = 0.0) -> (output: tensor<scalar>);\n"
    "fragment separable_conv(input: tensor<scalar>, plane_filter: tensor<scalar>, "
        "point_filter: tensor<scalar>, bias: tensor<scalar> = 0.0, border: string = 'constant', "
        "padding: (integer,integer)[] = [], stride: integer[] = [], dilation: integer[] = [], "
        "groups: integer = 1) -> (output: tensor<scalar>);\n"
    "fragment separable_deconv(input: tensor<scalar>, plane_filter: tensor<scalar>, "
        "point_filter: tensor<scalar>, bias: tensor<scalar> = 0.0, border: string = 'constant', "
        "padding: (integer,integer)[] = [], stride: integer[] = [], dilation: integer[] = [], "
        "output_shape: integer[] = [], groups: integer = 1) -> (output: tensor<scalar>);\n"
    "fragment local_response_normalization(input: tensor<scalar>, size: integer[], "
        "alpha: scalar = 1.0, beta: scalar = 0.5, "
        "bias: scalar = 1.0) -> (output: tensor<scalar>);\n"
    "fragment local_mean_normalization(input: tensor<scalar>, "
        "size: integer[]) -> (output: tensor<scalar>);\n"
    "fragment local_variance_normalization(input: tensor<scalar>, size: integer[], "
        "bias: scalar = 0.0, epsilon: scalar = 0.0) -> (output: tensor<scalar>);\n"
    "fragment local_contrast_normalization(input: tensor<scalar>, size: integer[], "
        "bias: scalar = 0.0, epsilon: scalar = 0.0) -> (output: tensor<scalar>);\n"
    "fragment l1_normalization(input: tensor<scalar>, axes: integer[], bias: scalar = 0.0, "
        "epsilon: scalar = 0.0) -> (output: tensor<scalar>);\n"
    "fragment l2_normalization(input: tensor<scalar>, axes: integer[], bias: scalar = 0.0, "
        "epsilon: scalar = 0.0) -> (output: tensor<scalar>);\n"
    "fragment batch_normalization(input: tensor<scalar>, mean: tensor<scalar>, "
        "variance: tensor<scalar>, offset: tensor<scalar> = 0.0, scale: tensor<scalar> = 1.0, "
        "epsilon: scalar = 0.0) -> (output: tensor<scalar>);\n"
    "fragment avg_roi_pool(input: tensor<scalar>, rois: tensor<scalar>, "
        "batch_index: tensor<integer>, output_size: integer[]) -> (output: tensor<scalar>);\n"
    "fragment max_roi_pool(input: tensor<scalar>, rois: tensor<scalar>, "
        "batch_index: tensor<integer>, output_size: integer[]) -> (output: tensor<scalar>);\n"
    "fragment roi_resample(input: tensor<scalar>, rois: tensor<scalar>, "
        "batch_index: tensor<integer>, output_size: integer[], "
        "method: string = 'symmetric') -> (output: tensor<scalar>);\n"
    "fragment avg_roi_align(input: tensor<scalar>, rois: tensor<scalar>, "
        "batch_index: tensor<integer>, output_size: integer[], sampling_rate: integer[], "
        "resize_method: string = 'symmetric') -> (output: tensor<scalar>);\n"
    "fragment max_roi_align(input: tensor<scalar>, rois: tensor<scalar>, "
        "batch_index: tensor<integer>, output_size: integer[], sampling_rate: integer[], "
        "resize_method: string = 'symmetric') -> (output: tensor<scalar>);\n"
    "fragment min_max_linear_quantize(x: tensor<scalar>, min: tensor<scalar>, "
        "max: tensor<scalar>, bits: integer, signed: logical = true, "
        "symmetric: logical = false) -> (y: tensor<scalar>);\n"
    "fragment zero_point_linear_quantize(x: tensor<scalar>, zero_point: tensor<integer>, "
        "scale: tensor<scalar>, bits: integer, signed: logical, "
        "symmetric: logical) -> (y: tensor<scalar>);\n"
    "fragment linear_quantize(x: tensor<scalar>, min: tensor<scalar>, max: tensor<scalar>, "
        "bits: integer) -> (y: tensor<scalar>);\n"
    "fragment logarithmic_quantize(x: tensor<scalar>, max: tensor<scalar>, "
        "bits: integer) -> (y: tensor<scalar>);\n"
    "fragment copy_n<?>(x: tensor<?>, times: integer) -> (y: tensor<?>[]);\n"
    "fragment add_n(x: tensor<scalar>[]) -> (y: tensor<scalar>);\n";
// clang-format on

}  // namespace

// Gives the name as the declaration syntax writes it, which lets Type::text rebuild a declared
// type: any gives an empty text, so tensor<> prints as tensor<> and not with a word of its own.
const char* prim_name(Prim p) {
  switch (p) {
    case Prim::integer: return "integer";
    case Prim::scalar: return "scalar";
    case Prim::logical: return "logical";
    case Prim::string: return "string";
    case Prim::generic: return "?";
    case Prim::any: return "";
  }
  return "";
}

// True when a tensor stands anywhere inside the type. An array is judged by its single element
// type, so items must not be empty for it; read_type always puts one in. tensor<scalar>[] is true,
// (integer,integer)[] is false.
bool Type::holds_tensors() const {
  switch (kind) {
    case Kind::tensor: return true;
    case Kind::array: return items.front().holds_tensors();
    case Kind::tuple:
      for (const Type& t : items) {
        if (t.holds_tensors()) return true;
      }
      return false;
    case Kind::primitive: return false;
  }
  return false;
}

// Rebuilds the declaration syntax from the inside out. pad's padding is an array whose element is
// a tuple of two integers: the tuple gives (integer,integer), and the array adds [] behind it.
std::string Type::text() const {
  switch (kind) {
    case Kind::primitive: return prim_name(prim);
    case Kind::tensor: return fmt::format("tensor<{}>", prim_name(prim));
    case Kind::array: return items.front().text() + "[]";
    case Kind::tuple: {
      std::string s = "(";
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) s += ',';
        s += items[i].text();
      }
      return s + ")";
    }
  }
  return {};
}

// The check comes before take, so the error points at the offending token and the lexer has not
// moved past it. t refers to the lexer's own slot, which take overwrites, so it must not be used
// after that.
void expect_punct(Lexer& lexer, std::string_view punct) {
  const Token& t = lexer.peek();
  if (!t.is_punct(punct)) syntax_error(t, fmt::format("expected '{}', found {}", punct, describe(t)));
  lexer.take();
}

// ---- typed values ----

Prim ValueReader::resolve(Prim p) const {
  // Replaces ? by the type bound so far. With nothing bound yet it returns generic itself, and
  // callers test for that; other types pass through unchanged.
  return p == Prim::generic && generic_ ? *generic_ : p;
}

// Checks the type of one found value against the declared one and, for ?, remembers it. Literals
// and tensor names both pass through here before they are returned, so ? keeps one meaning across
// the values read: in [1, 2.5] the 1 binds integer and 2.5 is then refused.
void ValueReader::bind(Prim declared, Prim found, const Token& at) {
  // tensor<> accepts any element type and binds nothing, so the input of cast does not decide the
  // type of its result.
  if (declared == Prim::any) return;
  const Prim want = resolve(declared);
  if (want == Prim::generic) {
    // A string may not become the meaning of ?, which stands for the element type of a tensor.
    if (found == Prim::string) syntax_error(at, "a string where a tensor value is expected");
    generic_ = found;
    return;
  }
  if (want == found) return;
  // The hint fits only a written number. The token kind tells it from a tensor name, for which
  // found can be integer too: a literal 0 gives the hint 0.0, a tensor i gets the general message
  // below.
  if (want == Prim::scalar && found == Prim::integer && at.kind == TokenKind::integer) {
    syntax_error(at, fmt::format("an integer where a scalar is expected (write {}.0)", at.text));
  }
  syntax_error(at, fmt::format("a value of type {} where {} is expected", prim_name(found),
                               prim_name(want)));
}

// Dispatches on the declared type, not on the next token, so recursion goes only as deep as the
// type does. A file with 100000 opening brackets for an integer[] fails at the second one, where a
// literal is due.
Value ValueReader::read(const Type& type, int depth) {
  if (depth > kMaxNesting) syntax_error(lexer_.peek(), "values nested too deeply");
  switch (type.kind) {
    case Type::Kind::array: return read_array(type.items.front(), depth + 1);
    case Type::Kind::tuple: return read_tuple(type, depth + 1);
    case Type::Kind::tensor: return read_tensor_operand(type.prim);
    case Type::Kind::primitive: return read_literal(type.prim);
  }
  return {};
}

// Reads a bracketed list with items of one type. Since the items of a plain list resolve to the
// same type, just one of the four vectors is filled, and that one is returned.
Value ValueReader::read_array(const Type& element, int depth) {
  const Token open = lexer_.peek();
  if (!open.is_punct("[")) {
    syntax_error(open, fmt::format("expected an array of {}, found {}", element.text(), describe(open)));
  }
  lexer_.take();
  // Lists of plain literals are read straight into their compact form.
  IntList ints;
  DoubleList doubles;
  TextList texts;
  ValueList values;
  const bool plain = element.kind == Type::Kind::primitive;
  // An empty [] skips the loop. The result still follows the declared type: an empty IntList for
  // integer[], an empty ValueList for a list of pairs or for ?[] while ? is unbound.
  if (!lexer_.peek().is_punct("]")) {
    while (true) {
      // Lists are not arrays, but a file must not make them grow past what it justifies.
      charge_allocation(sizeof(Value), [] { return std::string("a list item"); });
      if (plain) {
        Value v = read_literal(element.prim);
        // resolve must come after read_literal, because the first item may be what binds ?. For
        // value = [3, -7] with ? unbound, the 3 binds integer, so both numbers go to ints.
        switch (resolve(element.prim)) {
          case Prim::integer: ints.push_back(v.as_int()); break;
          case Prim::scalar: doubles.push_back(v.to_double()); break;
          case Prim::string: texts.push_back(v.as_text()); break;
          default: values.push_back(std::move(v)); break;
        }
      } else {
        values.push_back(read(element, depth));
      }
      // After an item comes either ] or a comma, and after a comma another item is due: [1,] for
      // an integer[] fails with "expected integer, found ']'".
      if (lexer_.peek().is_punct("]")) break;
      expect_punct(lexer_, ",");
    }
  }
  lexer_.take();
  if (plain) {
    switch (resolve(element.prim)) {
      case Prim::integer: return Value(std::move(ints));
      case Prim::scalar: return Value(std::move(doubles));
      case Prim::string: return Value(std::move(texts));
      default: break;
    }
  }
  return Value(std::move(values));
}

// Takes exactly as many items as the declared tuple has: for (integer,integer) the text (0, 0, 0)
// fails at the second comma, where ) is expected.
Value ValueReader::read_tuple(const Type& type, int depth) {
  expect_punct(lexer_, "(");
  ValueList items;
  for (std::size_t i = 0; i < type.items.size(); ++i) {
    if (i > 0) expect_punct(lexer_, ",");
    items.push_back(read(type.items[i], depth));
  }
  expect_punct(lexer_, ")");
  // An all-integer tuple becomes an IntList, so the pair (1, 1) compares equal to IntList{1, 1}; a
  // single item of another type keeps the whole tuple as a ValueList.
  bool all_ints = true;
  for (const Value& v : items) all_ints = all_ints && v.is_int();
  if (!all_ints) return Value(std::move(items));
  IntList ints;
  for (const Value& v : items) ints.push_back(v.as_int());
  return Value(std::move(ints));
}

// Reads an argument for a tensor parameter: either the name of a tensor, whose type is looked up
// and bound like that of a literal, or a literal in place of a tensor, as in bias = 0.0.
Value ValueReader::read_tensor_operand(Prim element) {
  // A copy, because t.text is still needed after take has replaced the lexer's current token.
  const Token t = lexer_.peek();
  if (t.kind == TokenKind::identifier) {
    // Without a lookup function no name can be checked, so only literals get through.
    if (!tensor_type_) syntax_error(t, "a tensor name is not allowed here");
    const std::optional<Prim> type = tensor_type_(t.text);
    // No type from the lookup means that the name has not been assigned at this point, so use
    // before assignment is refused here too.
    if (!type) syntax_error(t, fmt::format("undeclared identifier '{}'", t.text));
    bind(element, *type, t);
    lexer_.take();
    return Value(std::string(t.text));
  }
  if (t.is_punct("[") || t.is_punct("(")) {
    syntax_error(t, "an array or tuple literal is not allowed for a tensor parameter");
  }
  return read_literal(element);
}

// Reads one number, logical or string, with an optional minus for numbers. Each case binds the
// type before converting, so a wrong type is reported ahead of a value out of range.
Value ValueReader::read_literal(Prim expected) {
  const Token first = lexer_.peek();
  bool negative = false;
  // The lexer gives - as a token of its own, so -7 arrives as two tokens. Only a number may
  // follow; after this block t is that number, and errors point at it, not at the sign.
  if (first.is_punct("-")) {
    lexer_.take();
    negative = true;
    const Token& n = lexer_.peek();
    if (n.kind != TokenKind::integer && n.kind != TokenKind::scalar) {
      syntax_error(n, fmt::format("expected a number after '-', found {}", describe(n)));
    }
  }
  const Token t = lexer_.take();
  switch (t.kind) {
    case TokenKind::integer: {
      bind(expected, Prim::integer, t);
      std::int64_t v = 0;
      // from_chars reads the bare digits without needing a terminating zero byte, and reports
      // overflow through ec. The sign is applied afterwards, so the accepted values run from
      // -9223372036854775807 to 9223372036854775807.
      const auto [end, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
      if (ec != std::errc() || end != t.text.data() + t.text.size()) {
        syntax_error(t, fmt::format("integer {} is out of range", t.text));
      }
      return Value(negative ? -v : v);
    }
    case TokenKind::scalar: {
      bind(expected, Prim::scalar, t);
      // strtod needs a terminated string, and the token is a view into the middle of the text,
      // hence the copy.
      const std::string text(t.text);
      const double v = std::strtod(text.c_str(), nullptr);
      // 1e999 comes back from strtod as infinity and is refused here; a number too small to
      // represent, such as 1e-999, becomes 0 or nearly so and passes.
      if (!std::isfinite(v)) syntax_error(t, fmt::format("number {} is out of range", t.text));
      return Value(negative ? -v : v);
    }
    case TokenKind::keyword:
      if (!negative && (t.text == "true" || t.text == "false")) {
        bind(expected, Prim::logical, t);
        return Value(t.text == "true");
      }
      break;
    case TokenKind::string:
      if (!negative) {
        bind(expected, Prim::string, t);
        return Value(std::string(t.text));
      }
      break;
    case TokenKind::identifier:
      syntax_error(t, fmt::format("'{}': a tensor name where a literal is expected", t.text));
    default: break;
  }
  // Reached by punctuation, the end of the text and keywords other than true and false. With ?
  // unbound, or for tensor<>, no single type can be named, so the message asks for a literal.
  const Prim want = resolve(expected);
  syntax_error(t, fmt::format("expected {}, found {}",
                              want == Prim::generic || want == Prim::any ? std::string("a literal")
                                                                          : std::string(prim_name(want)),
                              describe(t)));
}

// ---- declarations ----

namespace {

// Type names are keywords in the lexer, so they are compared as keywords; ? is punctuation. any
// has no word and comes only from an empty tensor<>.
Prim primitive_keyword(const Token& t) {
  if (t.is_keyword("integer")) return Prim::integer;
  if (t.is_keyword("scalar")) return Prim::scalar;
  if (t.is_keyword("logical")) return Prim::logical;
  if (t.is_keyword("string")) return Prim::string;
  if (t.is_punct("?")) return Prim::generic;
  syntax_error(t, fmt::format("expected a type, found {}", describe(t)));
}

// Reads the innermost type first, then wraps it once for each [] that follows, so
// (integer,integer)[] becomes an array whose only item is the tuple.
Type read_type(Lexer& lex, int depth = 0) {
  if (depth > kMaxNesting) syntax_error(lex.peek(), "types nested too deeply");
  Type type;
  if (lex.peek().is_keyword("tensor")) {
    lex.take();
    expect_punct(lex, "<");
    type.kind = Type::Kind::tensor;
    if (lex.peek().is_punct(">")) {
      type.prim = Prim::any;
    } else {
      type.prim = primitive_keyword(lex.take());
    }
    // The > must be a token of its own. The lexer joins >= into one token, so a default needs a
    // space before its =, as in tensor<scalar> = 0.0.
    expect_punct(lex, ">");
  } else if (lex.peek().is_punct("(")) {
    lex.take();
    type.kind = Type::Kind::tuple;
    type.items.push_back(read_type(lex, depth + 1));
    while (lex.peek().is_punct(",")) {
      lex.take();
      type.items.push_back(read_type(lex, depth + 1));
    }
    expect_punct(lex, ")");
  } else {
    type.prim = primitive_keyword(lex.take());
  }
  while (lex.peek().is_punct("[")) {
    lex.take();
    expect_punct(lex, "]");
    Type array;
    array.kind = Type::Kind::array;
    // The finished type moves into the array before the array takes its place; the other way
    // round, the inner type would be lost.
    array.items.push_back(std::move(type));
    type = std::move(array);
  }
  return type;
}

std::string read_name(Lexer& lex) {
  const Token t = lex.take();
  if (t.kind != TokenKind::identifier) syntax_error(t, fmt::format("expected a name, found {}", describe(t)));
  return std::string(t.text);
}

// Reads both lists of a declaration: parameters, which may have defaults, and results, where an =
// is refused because a comma or ) is due. An empty () gives an empty list.
std::vector<Param> read_params(Lexer& lex, bool with_defaults) {
  std::vector<Param> params;
  expect_punct(lex, "(");
  while (!lex.peek().is_punct(")")) {
    if (!params.empty()) expect_punct(lex, ",");
    Param p;
    p.name = read_name(lex);
    expect_punct(lex, ":");
    p.type = read_type(lex);
    if (with_defaults && lex.peek().is_punct("=")) {
      lex.take();
      // A fresh binding for each default, so one default cannot fix ? for the next parameter.
      std::optional<Prim> no_generic;
      ValueReader reader(lex, no_generic);
      // A default gets the full type check: epsilon: scalar = 0 would be refused, while 0.0
      // passes.
      p.default_value = reader.read(p.type);
    }
    params.push_back(std::move(p));
  }
  lex.take();
  return params;
}

// Reads declarations up to the end of the text and keeps their order. Each has the form fragment
// name<? = type>(parameters) -> (results); where the part in angle brackets is optional and so is
// its default.
std::vector<Prototype> read_declarations(std::string_view text) {
  std::vector<Prototype> out;
  Lexer lex(text);
  while (lex.peek().kind != TokenKind::end) {
    if (!lex.take().is_keyword("fragment")) syntax_error(lex.peek(), "expected 'fragment'");
    Prototype proto;
    proto.name = read_name(lex);
    // <?> makes the operation generic; constant<? = scalar> also gives it a default type, while
    // reshape<?> has none.
    if (lex.peek().is_punct("<")) {
      lex.take();
      expect_punct(lex, "?");
      proto.generic = true;
      if (lex.peek().is_punct("=")) {
        lex.take();
        proto.generic_default = primitive_keyword(lex.take());
      }
      expect_punct(lex, ">");
    }
    proto.params = read_params(lex, true);
    expect_punct(lex, "->");
    proto.results = read_params(lex, false);
    expect_punct(lex, ";");
    out.push_back(std::move(proto));
  }
  return out;
}

}  // namespace

// The lambda runs on the first call, and C++ makes concurrent first calls wait for it. If it
// throws, the table stays unset and the next call tries again. The vector is const, so references
// and pointers into it stay valid until the program shuts down.
const std::vector<Prototype>& standard_prototypes() {
  static const std::vector<Prototype> table = [] {
    try {
      return read_declarations(kStandardDeclarations);
    } catch (const Error& e) {
      // The text is compiled in, so an error in it does not concern a model file; e.what() keeps
      // the line and column within the declarations.
      throw AssertionFailure(std::string("NNEF standard declarations: ") + e.what());
    }
  }();
  return table;
}

// Looks an operation up by its exact name and gives a null pointer for an unknown one, which
// callers must check. The map is built on first use, which also loads the table.
const Prototype* find_prototype(std::string_view name) {
  static const std::unordered_map<std::string_view, const Prototype*> index = [] {
    std::unordered_map<std::string_view, const Prototype*> m;
    // Keys view the names inside the table and values point at its entries, which works only
    // because the table never grows or moves. emplace keeps the first entry if a name occurs
    // twice.
    for (const Prototype& p : standard_prototypes()) m.emplace(p.name, &p);
    return m;
  }();
  const auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace kestrova_qnf::nnef
