// Filters that the model computes, brought to constants before the layout post-pass.
//
// The conv layer (and the separable forms' filter operands) take their filter as a
// constant, which the post-pass lays out for the layer. A filter that the model computes
// from variables and constants alone (a scaled variable, a reshape, transpose, slice or
// concat of them, ...)
// is a constant too: its node is computed here, in the model's NCHW terms, and becomes a
// constant holding the result, in place (its name and every other reader stay); the nodes
// that only it read leave the graph. A filter computed from a model input, or by an
// operation this step does not compute, is refused naming the operation and its filter. A
// filter that is the model's state (a variable that a copy writes into) stays as it is.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kestrova_qnf/conversion_rules/filter_layout.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/nnef_reader/cleanup/layout_rules.hpp"
#include "kestrova_qnf/nnef_reader/nnef_importer.hpp"

namespace kestrova_qnf {

namespace {

// The operand roles of a folded operation (a role may hold a list of operands: concat's
// values), and what it computes from their arrays (each already in float32, with NNEF's
// trailing unit dimensions added to the result's rank where `broadcast`), given its record.
struct FoldRule {
  std::vector<std::string_view> roles;
  bool broadcast = false;
  std::function<NdArray(const std::vector<NdArray>&, const Record&)> compute;
};

NdArray scalar(double v) { return NdArray::scalar(dtypes::float32, v); }

template <NdArray (*F)(const NdArray&, const NdArray&)>
FoldRule binary() {
  return {{"x", "y"}, true, [](const std::vector<NdArray>& a, const Record&) { return F(a[0], a[1]); }};
}

template <NdArray (*F)(const NdArray&)>
FoldRule unary() {
  return {{"x"}, false, [](const std::vector<NdArray>& a, const Record&) { return F(a[0]); }};
}

NdArray square(const NdArray& x) { return multiply(x, x); }
NdArray relu(const NdArray& x) { return maximum(x, scalar(0)); }
NdArray reciprocal_sqrt(const NdArray& x) { return divide(scalar(1), sqrt(x)); }
NdArray sigmoid(const NdArray& x) { return divide(scalar(1), add(scalar(1), exp(negative(x)))); }
NdArray relu6(const NdArray& x) { return clip(x, 0, 6); }

// The slice node's bounds are positions in their axes (the importer's).
NdArray sliced(const NdArray& x, const Record& node) {
  const IntList axes = node.at("axes").to_int_list();
  const IntList begin = node.at("begin").to_int_list();
  const IntList end = node.at("end").to_int_list();
  std::vector<SliceSpec> specs(static_cast<std::size_t>(x.ndim()));
  for (std::size_t i = 0; i < axes.size(); ++i) {
    specs.at(static_cast<std::size_t>(axes[i])) = SliceSpec{begin.at(i), end.at(i), 1};
  }
  return slice(x, specs);
}

const std::unordered_map<std::string_view, FoldRule>& fold_rules() {
  static const std::unordered_map<std::string_view, FoldRule> rules{
      {"add", binary<&add>()},
      {"sub", binary<&subtract>()},
      {"mul", binary<&multiply>()},
      {"div", binary<&divide>()},
      {"pow", binary<&power>()},
      {"neg", unary<&negative>()},
      {"abs", unary<&absolute>()},
      {"sqr", unary<&square>()},
      {"sqrt", unary<&sqrt>()},
      {"rsqrt", unary<&reciprocal_sqrt>()},
      {"exp", unary<&exp>()},
      {"log", unary<&log>()},
      {"relu", unary<&relu>()},
      {"sigmoid", unary<&sigmoid>()},
      {"tanh", unary<&tanh>()},
      {"relu6", unary<&relu6>()},  // clamp(x, 0, 6)
      // reshape, squeeze and unsqueeze: the elements in order, in the node's shape.
      {"reshape",
       {{"input"}, false,
        [](const std::vector<NdArray>& a, const Record& node) {
          return reshape(a[0], Shape(model_graph::output_shape_of(node)));
        }}},
      {"transpose",
       {{"input"}, false,
        [](const std::vector<NdArray>& a, const Record& node) {
          return transpose(a[0], node.at("axes").to_int_list());
        }}},
      {"slice", {{"input"}, false, [](const std::vector<NdArray>& a, const Record& node) { return sliced(a[0], node); }}},
      {"concat",
       {{"values"}, false,
        [](const std::vector<NdArray>& a, const Record& node) { return concatenate(a, node.at("axis").to_int()); }}},
  };
  return rules;
}

// A filter computed from the model's variables and constants, as one operation sees it.
class FilterFold {
 public:
  FilterFold(NNEFImporter& reader, std::string op, std::string node)
      : r_(reader), g_(reader.nxgraph), op_(std::move(op)), node_(std::move(node)) {}

  // Brings the filter `filter` to a constant, or refuses.
  void fold(const std::string& filter) {
    // The model's state (a variable that a copy writes into) is laid out as it is by the
    // layout post-pass, or refused there.
    if (is_constant(filter) || is_state_variable(g_, filter)) return;
    const NdArray value = astype(value_of(filter), dtypes::float32);
    const IntList shape = model_graph::output_shape_of(g_.node(filter));
    if (IntList(value.shape().begin(), value.shape().end()) != shape) {
      throw AssertionFailure(fmt::format("The filter '{}' computed for {} '{}' has the shape {}, not {}", filter, op_,
                                         node_, Value(IntList(value.shape().begin(), value.shape().end())).repr(),
                                         Value(shape).repr()));
    }
    const std::vector<std::string> operands = g_.predecessors(filter);
    for (const std::string& operand : operands) g_.remove_edge(operand, filter);
    g_.node(filter) = Record{{"op", "constant"},
                             {"shape", shape},
                             {"output_shape", shape},
                             {"np_tensor", value},
                             {"np_dtype", value.dtype()}};
    for (const std::string& operand : operands) remove_if_unread(operand);
  }

 private:
  bool is_constant(const std::string& name) const {
    const Record& node = g_.node(name);
    const Value* data = node.get("np_tensor");
    return model_graph::op_is(node, "constant") && data != nullptr && data->is_array();
  }

  [[noreturn]] void refuse(const std::string& filter, const std::string& why) const {
    throw ValueError(fmt::format("{} '{}': its filter '{}' {}; the layer takes its filter as a constant, which a "
                                 "filter computed from variables and constants alone becomes when the converter "
                                 "computes it (reshape, squeeze, unsqueeze, transpose, slice, concat and "
                                 "element-wise arithmetic)",
                                 op_, node_, filter, why));
  }

  // The filter's array, computed from the constants it is made of: a walk over its
  // producers with a stack of its own (the chain's length is the model's), each node once.
  NdArray value_of(const std::string& filter) {
    std::unordered_map<std::string, NdArray> done;
    std::vector<std::pair<std::string, bool>> stack{{filter, false}};
    std::unordered_set<std::string> entered;
    while (!stack.empty()) {
      auto [name, operands_done] = stack.back();
      stack.pop_back();
      if (done.count(name) != 0) continue;
      const Record& node = g_.node(name);
      if (is_constant(name)) {
        done.emplace(name, astype(node.at("np_tensor").as_array(), dtypes::float32));
        continue;
      }
      const std::string op = model_graph::op_of(node);
      const auto rule = fold_rules().find(op);
      if (op == "external") refuse(filter, describe_input(filter, name));
      if (rule == fold_rules().end()) {
        const std::string by = model_operation(name, op);
        refuse(filter, name == filter ? fmt::format("is computed by {}", by)
                                      : fmt::format("is computed through {} '{}'", by, name));
      }
      std::vector<std::string> operands;
      for (const std::string_view role : rule->second.roles) {
        const Value* operand = node.get(role);
        TextList names;
        if (operand != nullptr && operand->is_text()) names = {operand->as_text()};
        if (operand != nullptr && operand->is_text_list()) names = operand->as_text_list();
        const bool tensors = !names.empty() && std::all_of(names.begin(), names.end(), [&](const std::string& n) {
          return g_.has_node(n);
        });
        if (!tensors) {
          refuse(filter, fmt::format("is computed by {} '{}', whose operand '{}' is no tensor of the model", op, name,
                                     role));
        }
        operands.insert(operands.end(), names.begin(), names.end());
      }
      if (!operands_done) {
        if (!entered.insert(name).second) {
          throw AssertionFailure(fmt::format("The producers of the filter '{}' form a cycle through '{}'", filter, name));
        }
        stack.emplace_back(name, true);
        for (const std::string& operand : operands) stack.emplace_back(operand, false);
        continue;
      }
      const std::size_t rank = model_graph::output_shape_of(node).size();
      std::vector<NdArray> arrays;
      for (const std::string& operand : operands) {
        NdArray a = done.at(operand);
        if (rule->second.broadcast) {
          const IntList held(a.shape().begin(), a.shape().end());
          a = reshape(a, Shape(nnef_reader::with_trailing_units(held, rank)));
        }
        arrays.push_back(std::move(a));
      }
      done.emplace(name, astype(rule->second.compute(arrays, node), dtypes::float32));
    }
    return done.at(filter);
  }

  // The model's operation whose result `name` is (a clamp, where the graph holds relu6), or
  // the graph's `op` for a node of the reader's own.
  std::string model_operation(const std::string& name, const std::string& op) const {
    for (const nnef::Operation& operation : r_.graph.operations) {
      for (const auto& [result, value] : operation.outputs) {
        if (value.is_text() && value.as_text() == name) return operation.name;
      }
    }
    return op;
  }

  std::string describe_input(const std::string& filter, const std::string& input) const {
    if (input == filter) return "is a model input";
    return fmt::format("is computed from the model input '{}'", input);
  }

  // Removes a node that nothing reads any more and that is no declared input or output of
  // the graph, then the same for what it read.
  void remove_if_unread(const std::string& start) {
    std::vector<std::string> pending{start};
    while (!pending.empty()) {
      const std::string name = pending.back();
      pending.pop_back();
      if (!g_.has_node(name) || g_.out_degree(name) != 0) continue;
      const auto declared = [&](const TextList& names) {
        return std::find(names.begin(), names.end(), name) != names.end();
      };
      if (declared(r_.graph.inputs) || declared(r_.graph.outputs)) continue;
      const std::vector<std::string> operands = g_.predecessors(name);
      g_.remove_node(name);
      pending.insert(pending.end(), operands.begin(), operands.end());
    }
  }

  NNEFImporter& r_;
  Graph& g_;
  std::string op_;
  std::string node_;
};

}  // namespace

void NNEFImporter::fold_computed_filters() {
  static constexpr std::pair<std::string_view, std::string_view> kFilters[] = {
      {"conv", "filter"},
      {"separable_conv", "plane_filter"},
      {"separable_conv", "point_filter"},
      {"separable_deconv", "plane_filter"},
      {"separable_deconv", "point_filter"},
  };
  for (const std::string& name : nxgraph.topological_sort()) {
    if (!nxgraph.has_node(name)) continue;
    // The node's filters first: a fold changes the graph.
    std::vector<std::pair<std::string, std::string>> filters;  // (operation, filter)
    const Record& node = nxgraph.node(name);
    for (const auto& [kind, role] : kFilters) {
      if (!model_graph::op_is(node, kind)) continue;
      const Value* filter = node.get(role);
      if (filter != nullptr && filter->is_text() && nxgraph.has_node(filter->as_text())) {
        filters.emplace_back(kind, filter->as_text());
      }
    }
    for (const auto& [kind, filter] : filters) FilterFold(*this, kind, name).fold(filter);
  }
}

}  // namespace kestrova_qnf
