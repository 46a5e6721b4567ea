// The graph file: version, extensions, the graph declaration and its assignments.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "kestrova_qnf/core/allocation_budget.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/nnef_reader/parser/nnef_parser.hpp"
#include "kestrova_qnf/nnef_reader/parser/prototypes.hpp"

namespace kestrova_qnf::nnef {

// The reference points into the map entry itself: it survives later insertions into `tensors`, but
// not the removal of that entry or the end of the graph.
const TensorInfo& NNEFGraph::tensor(const std::string& name) const {
  const auto it = tensors.find(name);
  if (it == tensors.end()) throw KeyError(name);
  return it->second;
}

namespace {

// Extensions of the format that only enable what this parser refuses (fragment
// definitions, operator expressions inside them).
constexpr std::string_view kKnownExtensions[] = {"KHR_enable_fragment_definitions",
                                                 "KHR_enable_operator_expressions"};

// One item of an assignment's left side: a tensor name, or a bracketed list of names for
// a result of array type.
struct LhsItem {
  // The item's first token, which for an array is the opening bracket. Errors about the item point
  // here because an empty list `[]` has no name token to point at.
  Token at;
  bool is_array = false;
  std::vector<Token> names;
};

// Recursive-descent parser for one graph text. The read_* methods consume tokens from `lex_` in
// file order; each assignment adds one Operation to `graph_` and its result names to `types_`,
// which later assignments consult to resolve tensor references. Problems are reported through
// syntax_error at the token concerned.
class GraphParser {
 public:
  explicit GraphParser(std::string_view text) : lex_(text) {}

  // Call once per object: the finished graph is moved out at the end, and the lexer has been read
  // to its end by then.
  NNEFGraph parse() {
    read_version();
    read_extensions();
    if (lex_.peek().is_keyword("fragment")) {
      syntax_error(lex_.peek(), "fragment definitions are not supported");
    }
    read_graph_declaration();
    expect_punct(lex_, "{");
    while (!lex_.peek().is_punct("}")) {
      // Without this test, a file cut off inside the body would be reported as a malformed
      // assignment instead of a missing brace.
      if (lex_.peek().kind == TokenKind::end) syntax_error(lex_.peek(), "missing '}' at the end of the graph");
      read_assignment();
    }
    // The closing brace is kept because the two checks below concern names that never appeared as
    // results, so there is no better token to point at.
    const Token close = lex_.take();
    if (lex_.peek().kind != TokenKind::end) {
      syntax_error(lex_.peek(), fmt::format("unexpected {} after the graph", describe(lex_.peek())));
    }
    // Assignments can only be checked for absence once the whole body is read. Since
    // assign_results lets nothing but external assign an input, passing this check means each
    // declared input has its external operation.
    for (const auto& name : graph_.inputs) {
      if (!types_.count(name)) syntax_error(close, fmt::format("graph input '{}' is never assigned", name));
    }
    for (const auto& name : graph_.outputs) {
      if (!types_.count(name)) syntax_error(close, fmt::format("graph output '{}' is never assigned", name));
    }
    return std::move(graph_);
  }

 private:
  Token take_identifier(const char* what) {
    const Token t = lex_.take();
    if (t.kind != TokenKind::identifier) {
      syntax_error(t, fmt::format("expected {}, found {}", what, describe(t)));
    }
    return t;
  }

  // Accepts versions up to 1.0. The comparison works on the digits as text, so a very long number
  // cannot overflow.
  void read_version() {
    const Token kw = lex_.take();
    if (!kw.is_keyword("version")) syntax_error(kw, "a graph file must begin with 'version'");
    const Token v = lex_.take();
    const auto dot = v.text.find('.');
    // Needs digits on both sides of exactly one dot. The character test also turns away scalar
    // literals with an exponent or a sign.
    const bool well_formed = v.kind == TokenKind::scalar && dot != std::string_view::npos &&
                             dot > 0 && dot + 1 < v.text.size() &&
                             v.text.find_first_not_of("0123456789.") == std::string_view::npos &&
                             v.text.find('.', dot + 1) == std::string_view::npos;
    if (!well_formed) syntax_error(v, fmt::format("expected a version such as 1.0, found {}", describe(v)));
    const std::string_view major = v.text.substr(0, dot);
    const std::string_view minor = v.text.substr(dot + 1);
    const bool zero_minor = minor.find_first_not_of('0') == std::string_view::npos;
    // Drops leading zeros, so 01.0 counts as 1.0. For a major of 0, find_first_not_of gives npos,
    // min turns that into the size, and the result is empty rather than an out-of-range substr.
    const std::string_view major_digits = major.substr(std::min(major.find_first_not_of('0'), major.size()));
    // Examples: 10.0 fails on its two major digits, 1.1 on its non-zero minor, 2.0 on a major
    // digit above 1. 1.00 passes, and so does 0.9, whose stripped major is empty.
    const bool above = major_digits.size() > 1 || (major_digits == "1" && !zero_minor) ||
                       (major_digits.size() == 1 && major_digits[0] > '1');
    if (above) syntax_error(v, fmt::format("unsupported version {} (1.0 at most)", v.text));
    expect_punct(lex_, ";");
  }

  // Takes any number of extension statements, each with one or more comma-separated names. The
  // names are checked against the known list and then dropped; nothing in the graph records them.
  void read_extensions() {
    while (lex_.peek().is_keyword("extension")) {
      lex_.take();
      while (true) {
        const Token name = take_identifier("an extension name");
        if (std::find(std::begin(kKnownExtensions), std::end(kKnownExtensions), name.text) ==
            std::end(kKnownExtensions)) {
          syntax_error(name, fmt::format("unsupported extension '{}'", name.text));
        }
        if (!lex_.peek().is_punct(",")) break;
        lex_.take();
      }
      expect_punct(lex_, ";");
    }
  }

  // Reads a parenthesised list of at least one distinct name, keeping file order. An empty list
  // fails in take_identifier, as does a trailing comma.
  TextList read_name_list(const char* what) {
    expect_punct(lex_, "(");
    TextList names;
    std::unordered_set<std::string_view> seen;
    while (true) {
      const Token t = take_identifier(what);
      if (!seen.insert(t.text).second) syntax_error(t, fmt::format("'{}' is listed twice", t.text));
      names.emplace_back(t.text);
      if (!lex_.peek().is_punct(",")) break;
      lex_.take();
    }
    expect_punct(lex_, ")");
    return names;
  }

  void read_graph_declaration() {
    const Token kw = lex_.take();
    if (!kw.is_keyword("graph")) syntax_error(kw, fmt::format("expected 'graph', found {}", describe(kw)));
    graph_.name = std::string(take_identifier("the graph name").text);
    graph_.inputs = read_name_list("an input name");
    expect_punct(lex_, "->");
    // read_name_list would refuse `()` too, but only with a message about a missing name; looking
    // two tokens ahead allows the clearer one.
    if (lex_.peek().is_punct("(") && lex_.peek_next().is_punct(")")) {
      syntax_error(lex_.peek_next(), "the graph declares no outputs, so there is nothing to convert");
    }
    graph_.outputs = read_name_list("an output name");
    inputs_.insert(graph_.inputs.begin(), graph_.inputs.end());
  }

  LhsItem read_lhs_item() {
    LhsItem item;
    item.at = lex_.peek();
    if (lex_.peek().is_punct("[")) {
      lex_.take();
      item.is_array = true;
      // A comma is demanded before every name but the first, so `[a, b]` and `[]` are read, while
      // `[a,]` fails because a name must follow the comma.
      while (!lex_.peek().is_punct("]")) {
        if (!item.names.empty()) expect_punct(lex_, ",");
        item.names.push_back(take_identifier("a tensor name"));
      }
      lex_.take();
    } else {
      item.names.push_back(take_identifier("a tensor name"));
    }
    return item;
  }

  // Reads the results with or without parentheses around them: `(a, b)` and `a, b` give the same
  // items, and `(a)` the same as `a`. There is always at least one item, so callers may use
  // front().
  std::vector<LhsItem> read_lhs() {
    std::vector<LhsItem> items;
    if (lex_.peek().is_punct("(")) {
      lex_.take();
      items.push_back(read_lhs_item());
      while (lex_.peek().is_punct(",")) {
        lex_.take();
        items.push_back(read_lhs_item());
      }
      expect_punct(lex_, ")");
      return items;
    }
    items.push_back(read_lhs_item());
    while (lex_.peek().is_punct(",")) {
      lex_.take();
      items.push_back(read_lhs_item());
    }
    return items;
  }

  // Returns nothing when no `<` follows the operation name; the type is then settled in
  // read_assignment. `op` serves only to place the error for an operation that is not generic.
  std::optional<Prim> read_generic_argument(const Prototype& proto, const Token& op) {
    if (!lex_.peek().is_punct("<")) return std::nullopt;
    if (!proto.generic) syntax_error(op, fmt::format("operation '{}' takes no type argument", proto.name));
    lex_.take();
    const Token t = lex_.take();
    Prim p = Prim::scalar;
    if (t.is_keyword("scalar")) {
      p = Prim::scalar;
    } else if (t.is_keyword("integer")) {
      p = Prim::integer;
    } else if (t.is_keyword("logical")) {
      p = Prim::logical;
    } else {
      syntax_error(t, fmt::format("expected scalar, integer or logical, found {}", describe(t)));
    }
    expect_punct(lex_, ">");
    return p;
  }

  // Reads one whole assignment. The left side comes first in the text, but its names are
  // registered only after the arguments are read, because their types may depend on the type
  // argument.
  void read_assignment() {
    // The records of one operation: its name, parameters, results and tensor entries.
    charge_allocation(1024, [] { return std::string("an operation record"); });
    const std::vector<LhsItem> lhs = read_lhs();
    expect_punct(lex_, "=");
    const Token op = lex_.take();
    if (op.kind != TokenKind::identifier) {
      syntax_error(op, fmt::format("expected an operation name, found {}", describe(op)));
    }
    const Prototype* proto = find_prototype(op.text);
    if (!proto) syntax_error(op, fmt::format("undefined operation '{}'", op.text));
    std::optional<Prim> generic = read_generic_argument(*proto, op);

    // Arguments: positional ones (tensor parameters only) first, then named ones.
    ValueReader reader(lex_, generic, [this](std::string_view name) -> std::optional<Prim> {
      const auto it = types_.find(std::string(name));
      if (it == types_.end()) return std::nullopt;
      return it->second;
    });
    const auto& params = proto->params;
    // One slot per parameter, in declaration order; a slot still empty after the closing
    // parenthesis means the file left that parameter out.
    std::vector<std::optional<Value>> given(params.size());
    expect_punct(lex_, "(");
    bool named = false;
    std::size_t positional = 0;
    while (!lex_.peek().is_punct(")")) {
      if (named || positional > 0) expect_punct(lex_, ",");
      const Token at = lex_.peek();
      // A positional argument may itself be an identifier, so it takes the second token to tell `x
      // = ...` from a plain tensor reference `x`.
      if (at.kind == TokenKind::identifier && lex_.peek_next().is_punct("=")) {
        lex_.take();
        lex_.take();
        const auto it = std::find_if(params.begin(), params.end(),
                                     [&](const Param& p) { return p.name == at.text; });
        if (it == params.end()) {
          syntax_error(at, fmt::format("operation '{}' has no parameter '{}'", proto->name, at.text));
        }
        auto& slot = given[static_cast<std::size_t>(it - params.begin())];
        // Also catches a parameter already filled by position: with parameters a and b, `(t, a =
        // u)` puts t in slot 0 and then finds that slot taken.
        if (slot) syntax_error(at, fmt::format("parameter '{}' is given twice", at.text));
        slot = reader.read(it->type);
        named = true;
      } else {
        if (named) syntax_error(at, "a positional argument after a named one");
        if (positional >= params.size()) {
          syntax_error(at, fmt::format("too many arguments for '{}'", proto->name));
        }
        const Param& p = params[positional];
        if (!p.type.holds_tensors()) {
          syntax_error(at, fmt::format("attribute '{}' of '{}' must be given by name", p.name,
                                       proto->name));
        }
        given[positional++] = reader.read(p.type);
      }
    }
    lex_.take();
    expect_punct(lex_, ";");

    Operation operation;
    operation.name = proto->name;
    // The parsed operation is read, never added to: its records take exactly its parameters
    // (a record's own growth rule leaves room for keys that graph nodes get later).
    const auto tensor_params = static_cast<std::size_t>(std::count_if(
        params.begin(), params.end(), [](const Param& p) { return p.type.holds_tensors(); }));
    operation.inputs.reserve(tensor_params);
    operation.attribs.reserve(params.size() - tensor_params);
    operation.outputs.reserve(lhs.size());
    // Walking the declaration, not the file's argument order, is what gives both records their
    // declared order. Each slot holds a value before it is moved out: the given one, the default,
    // or the error above ends the parse.
    for (std::size_t i = 0; i < params.size(); ++i) {
      const Param& p = params[i];
      if (!given[i]) {
        if (!p.default_value) {
          syntax_error(op, fmt::format("missing argument '{}' of '{}'", p.name, proto->name));
        }
        given[i] = *p.default_value;
      }
      (p.type.holds_tensors() ? operation.inputs : operation.attribs).set(p.name, std::move(*given[i]));
    }
    if (proto->generic) {
      // A type that is still open falls back to the prototype's default. This must come before
      // assign_results, which dereferences the type for generic results.
      if (!generic) generic = proto->generic_default;
      if (!generic) syntax_error(op, fmt::format("cannot deduce the type argument of '{}'", proto->name));
      operation.dtype = prim_name(*generic);
    }
    assign_results(*proto, generic, lhs, operation);
    graph_.operations.push_back(std::move(operation));
  }

  // Matches the left side to the declared results by position, registers each name with its type
  // and fills `operation.outputs`. For a result of generic type, `generic` must already hold a
  // value.
  void assign_results(const Prototype& proto, const std::optional<Prim>& generic,
                      const std::vector<LhsItem>& lhs, Operation& operation) {
    if (lhs.size() != proto.results.size()) {
      syntax_error(lhs.front().at, fmt::format("'{}' has {} result(s), the left side names {}",
                                               proto.name, proto.results.size(), lhs.size()));
    }
    for (std::size_t i = 0; i < lhs.size(); ++i) {
      const Param& result = proto.results[i];
      const bool array = result.type.kind == Type::Kind::array;
      if (array != lhs[i].is_array) {
        syntax_error(lhs[i].at, fmt::format("result '{}' of '{}' needs {}", result.name, proto.name,
                                            array ? "a bracketed list of names" : "a single name"));
      }
      const Type& element = array ? result.type.items.front() : result.type;
      const Prim prim = element.prim == Prim::generic ? *generic : element.prim;
      // Set once and never cleared, so one integer result among several is enough.
      if (prim == Prim::integer) operation.integer_results = true;
      TextList names;
      for (const Token& t : lhs[i].names) {
        const std::string name(t.text);
        // Each name is registered as soon as it passes, so a repeat within the same left side,
        // such as `[a, a]`, is caught as well as one from an earlier assignment.
        if (types_.count(name)) syntax_error(t, fmt::format("identifier '{}' is assigned twice", name));
        const bool is_input = inputs_.count(name) > 0;
        // This test and the next tie the two together: external assigns declared inputs and
        // nothing else, and no other operation may assign one.
        if (proto.name == "external" && !is_input) {
          syntax_error(t, fmt::format("external may assign only graph inputs, not '{}'", name));
        }
        if (proto.name != "external" && is_input) {
          syntax_error(t, fmt::format("graph input '{}' must be assigned by external", name));
        }
        types_.emplace(name, prim);
        graph_.tensors[name].dtype = prim_name(prim);
        names.push_back(name);
      }
      if (array) {
        operation.outputs.set(result.name, Value(std::move(names)));
      } else {
        // An item without brackets always carries exactly one name, so front() exists here.
        operation.outputs.set(result.name, Value(std::move(names.front())));
      }
    }
  }

  Lexer lex_;
  NNEFGraph graph_;
  std::unordered_map<std::string, Prim> types_;  // every tensor assigned so far
  // The names in `graph_.inputs` again, as a set, so that checking each result name needs no scan
  // of the list.
  std::unordered_set<std::string> inputs_;
};

}  // namespace

NNEFGraph parse_graph(std::string_view text) {
  // A named local, so it lives until the parse returns and spans the allocation charge made for
  // each assignment.
  const AllocationSite site("reading", "the NNEF graph");
  return GraphParser(text).parse();
}

void infer_shapes(NNEFGraph& /*graph*/) {}

}  // namespace kestrova_qnf::nnef
