// The graph-file parser: documents it accepts and what it makes of them, documents it
// refuses (with the line and column of the fault), and every standard operation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/core/allocation_budget.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/nnef_reader/parser/nnef_parser.hpp"
#include "kestrova_qnf/nnef_reader/parser/prototypes.hpp"

namespace kestrova_qnf::nnef {
namespace {

using ::testing::HasSubstr;

// A graph with one input x of shape [1, 3, 8, 8] and the given body after it.
std::string doc(const std::string& outputs, const std::string& body) {
  return "version 1.0;\ngraph G( x ) -> ( " + outputs + " )\n{\n  x = external(shape = [1, 3, 8, 8]);\n" +
         body + "\n}\n";
}

// Pins the records of the smallest graph: a generic operation carries its resolved type in dtype,
// here external's declared default scalar, while relu, which is not generic, leaves dtype empty
// although its result tensor is typed.
TEST(NNEFParser, MinimalDocument) {
  const NNEFGraph g = parse_graph(doc("y", "  y = relu(x);"));
  EXPECT_EQ(g.name, "G");
  EXPECT_EQ(g.inputs, TextList{"x"});
  EXPECT_EQ(g.outputs, TextList{"y"});
  ASSERT_EQ(g.operations.size(), 2u);
  const Operation& ext = g.operations[0];
  EXPECT_EQ(ext.name, "external");
  EXPECT_EQ(ext.dtype, "scalar");
  EXPECT_EQ(ext.attribs.at("shape"), Value(IntList{1, 3, 8, 8}));
  EXPECT_EQ(ext.outputs.at("output"), Value("x"));
  const Operation& relu = g.operations[1];
  EXPECT_EQ(relu.name, "relu");
  EXPECT_EQ(relu.dtype, "");
  EXPECT_EQ(relu.inputs.at("x"), Value("x"));
  EXPECT_EQ(relu.outputs.at("y"), Value("y"));
  EXPECT_EQ(g.tensor("y").dtype, "scalar");
  EXPECT_THROW(g.tensor("z"), KeyError);
}

TEST(NNEFParser, CommentsQuotesAndLineBreaksDoNotChangeTheResult) {
  const std::string plain =
      "version 1.0;\ngraph G(x) -> (y) {\n x = external(shape = [1,2]);\n"
      " y = pad(x, padding = [(0,0),(1,1)], border = 'reflect');\n}\n";
  const std::string dressed =
      "# a model\r\nversion 1.0; # trailing\r\ngraph G( x )->( y )\r\n{\r\n  x = external( shape = [ 1 , 2 ] );"
      "\r\n  # comment line\r\n  y = pad( x, padding = [ ( 0, 0 ), ( 1, 1 ) ], border = \"reflect\" );\r\n}\r\n# end";
  const NNEFGraph a = parse_graph(plain);
  // The dressed text also ends in a comment with no line break after it, which makes the lexer run
  // a comment up to the end of the text.
  const NNEFGraph b = parse_graph(dressed);
  ASSERT_EQ(a.operations.size(), b.operations.size());
  for (std::size_t i = 0; i < a.operations.size(); ++i) {
    EXPECT_EQ(a.operations[i].inputs, b.operations[i].inputs);
    EXPECT_EQ(a.operations[i].attribs, b.operations[i].attribs);
    EXPECT_EQ(a.operations[i].outputs, b.operations[i].outputs);
  }
  // A list of pairs stays a ValueList whose items are IntLists, because read_tuple compacts each
  // all-integer pair and read_array compacts only lists of plain literals.
  EXPECT_EQ(a.operations[1].attribs.at("padding"), Value(ValueList{IntList{0, 0}, IntList{1, 1}}));
  EXPECT_EQ(a.operations[1].attribs.at("value"), Value(0.0));
}

// The keys must come back in declaration order, not in the order of the call: stride is the only
// attribute written, yet it stands third.
TEST(NNEFParser, DefaultsAreFilledInDeclarationOrder) {
  const NNEFGraph g = parse_graph(doc(
      "y", "  w = variable(shape = [4, 3, 3, 3], label = 'w');\n  y = conv(x, w, stride = [2, 2]);"));
  const Operation& conv = g.operations[2];
  EXPECT_EQ(conv.inputs.keys(), (std::vector<std::string>{"input", "filter", "bias"}));
  // bias is declared tensor<scalar>, so its default belongs to the inputs, and a literal can stand
  // for a tensor there.
  EXPECT_EQ(conv.inputs.at("bias"), Value(0.0));
  EXPECT_EQ(conv.attribs.keys(),
            (std::vector<std::string>{"border", "padding", "stride", "dilation", "groups"}));
  EXPECT_EQ(conv.attribs.at("border"), Value("constant"));
  // An empty default keeps the form of its declared type: padding is a list of pairs and gives an
  // empty ValueList, dilation is an integer list and gives an empty IntList.
  EXPECT_EQ(conv.attribs.at("padding"), Value(ValueList{}));
  EXPECT_EQ(conv.attribs.at("stride"), Value(IntList{2, 2}));
  EXPECT_EQ(conv.attribs.at("dilation"), Value(IntList{}));
  EXPECT_EQ(conv.attribs.at("groups"), Value(1));
  // Tolerated defaults of the older prototype table.
  const NNEFGraph bn = parse_graph(doc(
      "y", "  m = constant(shape = [1, 3], value = [0.0]);\n"
           "  y = batch_normalization(x, m, m);"));
  EXPECT_EQ(bn.operations[2].inputs.at("offset"), Value(0.0));
  EXPECT_EQ(bn.operations[2].inputs.at("scale"), Value(1.0));
  EXPECT_EQ(bn.operations[2].attribs.at("epsilon"), Value(0.0));
}

// The external line is operation 0, so split is 1, moments 2, the three constants 3 to 5, select 6
// and concat 7.
TEST(NNEFParser, ResultsOfArraysTuplesAndGenericTypes) {
  const NNEFGraph g = parse_graph(doc(
      "a, c, m, v",
      "  [a, b, c] = split(x, axis = 1, ratios = [1, 1, 1]);\n"
      "  (m, v) = moments(x, axes = [2, 3]);\n"
      "  i = constant<integer>(shape = [2], value = [3, -7]);\n"
      "  l = constant(shape = [2], value = [true, false]);\n"
      "  k = constant(shape = [1], value = [5]);\n"
      "  s = select(l, x, x);\n"
      "  t = concat([a, b, 0.5], axis = 1);"));
  // split returns one array result, so its one output holds all three names; moments has two
  // separate results and gets one entry for each.
  EXPECT_EQ(g.operations[1].outputs.at("values"), Value(TextList{"a", "b", "c"}));
  EXPECT_EQ(g.operations[2].outputs.keys(), (std::vector<std::string>{"mean", "variance"}));
  EXPECT_EQ(g.tensor("i").dtype, "integer");
  EXPECT_EQ(g.operations[3].attribs.at("value"), Value(IntList{3, -7}));
  EXPECT_EQ(g.tensor("l").dtype, "logical");
  // Lists of logicals have no compact form and stay a ValueList.
  EXPECT_EQ(g.operations[4].attribs.at("value"), Value(ValueList{true, false}));
  EXPECT_EQ(g.tensor("k").dtype, "integer") << "the type comes from the value before the default";
  // The condition l is declared tensor<logical> and does not take part in the generic type; x
  // binds it to scalar.
  EXPECT_EQ(g.operations[6].dtype, "scalar");
  EXPECT_EQ(g.tensor("s").dtype, "scalar");
  // Tensor names and a literal may share one list; names are stored as text and 0.5 as a number.
  EXPECT_EQ(g.operations[7].inputs.at("values"), Value(ValueList{"a", "b", 0.5}));
}

// One refused document. name becomes part of the test's name, so it must be unique and hold only
// letters, digits and underscores.
struct Refused {
  const char* name;
  std::string text;
  const char* message;  // part of the error text
};

class NNEFParserRefuses : public ::testing::TestWithParam<Refused> {};

// FAIL returns from the test when parsing succeeds. An exception that is not a ValueError is not
// caught here and fails the test as well.
TEST_P(NNEFParserRefuses, WithLineAndColumn) {
  try {
    parse_graph(GetParam().text);
    FAIL() << "parsed";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().message));
    // MatchesRegex must match the whole text, so the position has to stand at its very start.
    EXPECT_THAT(e.what(), ::testing::MatchesRegex("line [0-9]+, column [0-9]+: .*"));
  }
}

// A depth of 2 gives shape = [[1]]; at the large depth the suite uses, a reader that recursed once
// per bracket could run out of stack.
std::string nested(std::size_t depth) {
  return doc("y", "  y = reshape(x, shape = " + std::string(depth, '[') + "1" + std::string(depth, ']') + ");");
}

INSTANTIATE_TEST_SUITE_P(
    , NNEFParserRefuses,
    ::testing::Values(
        Refused{"version_1_1", "version 1.1;\ngraph G(x) -> (x) { x = external(shape = [1]); }",
                "line 1, column 9: unsupported version 1.1"},
        Refused{"version_2_0", "version 2.0; graph G(x) -> (x) { x = external(shape = [1]); }",
                "unsupported version 2.0"},
        Refused{"no_version", "graph G(x) -> (x) { x = external(shape = [1]); }", "must begin with 'version'"},
        Refused{"unknown_extension",
                "version 1.0;\nextension KHR_enable_fragment_definitions, tiling;\ngraph G(x) -> (x) {}",
                "line 2, column 44: unsupported extension 'tiling'"},
        Refused{"fragment",
                "version 1.0; extension KHR_enable_fragment_definitions;\n"
                "fragment f(x: tensor<scalar>) -> (y: tensor<scalar>) { y = x; }\ngraph G(x) -> (x) {}",
                "line 2, column 1: fragment definitions are not supported"},
        Refused{"positional_attribute",
                doc("y", "  w = variable(shape = [4, 3, 3, 3], label = 'w');\n  y = conv(x, w, 0.0, 'constant');"),
                "line 6, column 23: attribute 'border' of 'conv' must be given by name"},
        Refused{"integer_for_scalar", doc("y", "  y = pad(x, padding = [(0, 0)], value = 0);"),
                "an integer where a scalar is expected (write 0.0)"},
        Refused{"assigned_twice", doc("y", "  y = relu(x);\n  y = relu(x);"),
                "line 6, column 3: identifier 'y' is assigned twice"},
        Refused{"used_before_assignment", doc("y", "  y = add(x, z);\n  z = relu(x);"),
                "line 5, column 14: undeclared identifier 'z'"},
        Refused{"input_not_by_external",
                "version 1.0; graph G(x) -> (x) { x = constant(shape = [1], value = [1.0]); }",
                "graph input 'x' must be assigned by external"},
        Refused{"external_not_an_input", doc("y", "  y = external(shape = [1]);"),
                "external may assign only graph inputs, not 'y'"},
        Refused{"output_never_assigned", doc("y", ""), "graph output 'y' is never assigned"},
        Refused{"undefined_operation", doc("y", "  y = my_op(x);"), "undefined operation 'my_op'"},
        Refused{"shape_of", doc("y", "  y = shape_of(x);"), "expected an operation name, found keyword 'shape_of'"},
        Refused{"operator_expression", doc("y", "  y = x + x;"), "undefined operation 'x'"},
        Refused{"missing_argument", doc("y", "  y = transpose(x);"), "missing argument 'axes' of 'transpose'"},
        Refused{"too_many_arguments", doc("y", "  y = relu(x, x);"), "too many arguments for 'relu'"},
        Refused{"unknown_parameter", doc("y", "  y = relu(x, alpha = 1.0);"), "'relu' has no parameter 'alpha'"},
        Refused{"parameter_twice", doc("y", "  y = transpose(x, axes = [0], axes = [0]);"),
                "parameter 'axes' is given twice"},
        Refused{"positional_after_named", doc("y", "  y = add(x = x, x);"), "a positional argument after a named one"},
        Refused{"array_literal_for_tensor", doc("y", "  y = add(x, [1.0, 2.0]);"), "not allowed for a tensor parameter"},
        Refused{"type_mismatch",
                doc("y", "  i = constant<integer>(shape = [1], value = [1]);\n  y = add(x, i);"),
                "a value of type integer where scalar is expected"},
        Refused{"generic_conflict", doc("y", "  y = constant(shape = [2], value = [1, 2.5]);"),
                "a value of type scalar where integer is expected"},
        Refused{"not_generic", doc("y", "  y = relu<scalar>(x);"), "'relu' takes no type argument"},
        Refused{"question_mark_type", doc("y", "  y = copy<?>(x);"), "expected scalar, integer or logical"},
        Refused{"result_count", doc("y", "  y = moments(x, axes = [1]);"), "'moments' has 2 result(s)"},
        Refused{"array_result_needs_brackets", doc("y", "  y = split(x, axis = 1, ratios = [1]);"),
                "needs a bracketed list of names"},
        Refused{"trailing_text", doc("y", "  y = relu(x);") + "graph H(x) -> (x) {}", "after the graph"},
        Refused{"unterminated_string", doc("y", "  y = pad(x, padding = [], border = 'constant);"),
                "unterminated string"},
        Refused{"stray_character", doc("y", "  y = relu(x) $;"), "unexpected character '$'"},
        Refused{"integer_overflow", doc("y", "  y = reshape(x, shape = [99999999999999999999]);"),
                "out of range"},
        Refused{"scalar_overflow", doc("y", "  y = pad(x, padding = [], value = 1e999);"), "out of range"},
        Refused{"deep_nesting", nested(100000), "expected integer, found '['"},
        Refused{"deep_tuple_nesting",
                doc("y", "  y = pad(x, padding = [" + std::string(100000, '(') + "]);"),
                "expected integer, found '('"},
        Refused{"long_token", doc("y", "  y = relu(" + std::string(70000, 'a') + ");"), "token too long"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

TEST(NNEFParser, ListsAndOperationsCountAgainstTheConversionBudget) {
  std::string values = "0.5";
  for (int i = 1; i < 4096; ++i) values += ", 0.5";
  const std::string big_list = doc("y", "  y = constant(shape = [4096], value = [" + values + "]);");
  std::string many_ops;
  for (int i = 0; i < 512; ++i) many_ops += "  r" + std::to_string(i) + " = relu(x);\n";
  many_ops += "  y = relu(x);";
  EXPECT_NO_THROW(parse_graph(big_list)) << "no budget, no limit";
  // 128 KiB is 131072 bytes, which is 32 bytes for each of the 4096 list items, or 255 for each of
  // the 514 operations of the other text, so the charges have to add up past that.
  const auto budget = std::make_shared<AllocationBudget>(std::uint64_t{128} << 10, 0);
  // The scope puts the budget in force for the rest of the test, so the parse without a budget has
  // to come before it.
  const BudgetScope scope(budget);
  for (const std::string& text : {big_list, doc("y", many_ops)}) {
    try {
      parse_graph(text);
      FAIL();
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr("while reading the NNEF graph"));
    }
  }
}

// One call of every standard operation, with only the parameters that have no default:
// each parses, and its record holds every parameter (defaults filled) and every result.
TEST(NNEFParser, EveryStandardOperationParses) {
  const auto& prototypes = standard_prototypes();
  // The count guards the declaration table: an operation added or lost changes it, and this number
  // must then be changed as well.
  ASSERT_EQ(prototypes.size(), 119u);
  for (const Prototype& proto : prototypes) {
    std::string args;
    // Picks an argument for a declared type. The order of the tests matters: arrays of tensors and
    // of tuples are caught before the plain arrays, whose test looks only at the primitive type of
    // the item.
    auto argument = [](const Type& t) -> std::string {
      if (t.kind == Type::Kind::tensor) {
        // Generic and untyped tensors fall to xs, which agrees with the <scalar> type argument
        // used below.
        return t.prim == Prim::integer ? "xi" : t.prim == Prim::logical ? "xl" : "xs";
      }
      if (t.kind == Type::Kind::array && t.items[0].kind == Type::Kind::tensor) return "[xs, xs]";
      if (t.kind == Type::Kind::array && t.items[0].kind == Type::Kind::tuple) return "[(0, 0)]";
      if (t.kind == Type::Kind::array) return t.items[0].prim == Prim::integer ? "[1]" : "[1.0]";
      switch (t.prim) {
        case Prim::integer: return "1";
        case Prim::logical: return "true";
        case Prim::string: return "'w'";
        default: return "1.0";
      }
    };
    for (const Param& p : proto.params) {
      // Parameters with a default are left out, so the size check below sees whether the parser
      // filled them in.
      if (p.default_value) continue;
      if (!args.empty()) args += ", ";
      args += p.name + " = " + argument(p.type);
    }
    std::string lhs;
    std::string first;
    for (const Param& r : proto.results) {
      if (!lhs.empty()) lhs += ", ";
      const std::string name = "r_" + r.name;
      // An array result needs a bracketed name list: split gives [r_values], while moments gives
      // r_mean, r_variance.
      lhs += r.type.kind == Type::Kind::array ? "[" + name + "]" : name;
      if (first.empty()) first = name;
    }
    const bool external = proto.name == "external";
    // external may assign only graph inputs, and a graph input must be assigned by external, so
    // r_output is an input in that one case.
    const std::string inputs = external ? "xs, xi, xl, r_output" : "xs, xi, xl";
    std::string text = "version 1.0;\ngraph G(" + inputs + ") -> (xs" + ") {\n"
                       "  xs = external(shape = [1, 2, 4, 4]);\n"
                       "  xi = external<integer>(shape = [1, 2, 4, 4]);\n"
                       "  xl = external<logical>(shape = [1, 2, 4, 4]);\n";
    const std::string type_argument = proto.generic ? "<scalar>" : "";
    text += "  " + lhs + " = " + proto.name + type_argument + "(" + args + ");\n}\n";
    SCOPED_TRACE(text);
    const NNEFGraph g = parse_graph(text);
    const Operation& op = g.operations.back();
    EXPECT_EQ(op.name, proto.name);
    // Inputs and attributes split the parameters between them, so the two sizes must add up; conv
    // gives 3 + 5 = 8.
    EXPECT_EQ(op.inputs.size() + op.attribs.size(), proto.params.size());
    EXPECT_EQ(op.outputs.size(), proto.results.size());
    EXPECT_TRUE(g.tensors.count(first));
  }
}

}  // namespace
}  // namespace kestrova_qnf::nnef
