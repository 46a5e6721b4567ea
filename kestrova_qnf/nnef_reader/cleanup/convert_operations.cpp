// The post-pass that closes an import: from the NNEF layout (NCHW) to NHWC, keeping what
// every tensor holds.
//
// Every tensor of the graph is held in one of two ways: as the NNEF model defines it
// ("as is": its shape and element order), or, for a four-dimensional tensor, as the NHWC
// transposition of that NCHW tensor ("nhwc"). One walk in topological order (of the nodes
// ready at each step, the first by name, so that two orders of the model's statements give one
// file) decides how each node holds its result and makes each node read its operands the way it
// computes:
// - sources: a 4-D external is nhwc when nnef_format is "nchw" (its `output_shape`
//   reordered), else as is; constants are as is (one of [1, N] as [N], unless it is a model
//   output, which keeps its shape), and are laid out afresh for each consumer that needs
//   another form (in place while nothing else has read them, else as a copy);
// - the window layers (conv, pooling, pad, sample, separable convolutions, and batch
//   normalisation of a 4-D tensor) read nhwc and give nhwc; conv filters are laid out by
//   convert_conv (those the model computes from variables are constants by then:
//   fold_computed_filters, computed_filters.cpp). A filter role reads the constant itself,
//   laid out in place, only where nothing has read the constant before (no node visited,
//   no model output), the conv reads it in no other role (conv(w, w)), and the convs that
//   share it need one layout; otherwise it reads a copy of the model's array laid out for
//   it, one per layout, which convs of that layout share, and the constant keeps its form
//   for its other readers; readers met after an in-place layout read copies of their own. A
//   filter that is the model's state (a variable that a copy writes into) is laid out in
//   place for convs that are its only readers, and refused otherwise (check_state_filter);
// - the operations that do not depend on element order (one-operand element-wise
//   operations, reductions, softmax, slice) give their operand's form; a four-dimensional
//   element-wise operation of several operands (add, sub, mul, div, pow, min, max, prelu,
//   add_n) and a concat give nhwc when one of their computed operands is nhwc, and every
//   operand is brought to that form; an operand of fewer dimensions is first given the
//   missing trailing dimensions of extent 1, as NNEF broadcasts;
// - operations whose result depends on element order read their operands as is: reshape
//   (unless it keeps the shape, then it passes its operand's form on), linear, matmul,
//   stack, unstack and every operation this pass does not know;
// - a transpose gives its operand's form with its axes renumbered for it; where the other
//   form makes it the identity (a transpose between NCHW and NHWC that the model spells
//   out), it gives that form and is taken out after the walk.
// An operand that a node needs in another form is converted by a transpose between NHWC and
// NCHW ("<name>_nchw", "<name>_nhwc") or a reshape that adds trailing unit dimensions
// ("<name>_expanded"), each made once and shared by every consumer. Nodes whose result is
// nhwc get their `output_shape` reordered and their layout-dependent keys converted. Which
// operations follow which operand, and what becomes of their keys, is the NNEF rows of the
// layout rule table (conversion_rules/nhwc_layout.hpp); the sources, conv, batch
// normalisation, reshape, transpose, linear and matmul have visits of their own. On every
// node, "/" in text values becomes "_".
// After the walk, a copy's target that is the model's state (a variable, which the walk holds
// as is) takes NHWC where the walk holds the copy's source so, a state laid out as a conv
// filter takes its source laid out alike, and a pair held apart otherwise is refused
// (conversion_rules/state_layout.hpp).
// Precondition: none on values: every node reads each operand in the form it computes in (a
// transpose or trailing-unit reshape converts where the forms differ), so every tensor keeps
// what it holds.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "kestrova_qnf/conversion_rules/filter_layout.hpp"
#include "kestrova_qnf/conversion_rules/nhwc_layout.hpp"
#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/conversion_rules/state_layout.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/nnef_reader/cleanup/layout_rules.hpp"
#include "kestrova_qnf/nnef_reader/nnef_importer.hpp"

namespace kestrova_qnf {

namespace {

using nnef_reader::Layout;
using nhwc_layout::OpRule;

void replace_slashes(Record& node) {
  for (auto& [key, value] : node) {
    if (key == "op" || !value.is_text() || value.as_text().find('/') == std::string::npos) continue;
    std::string text = value.as_text();
    std::replace(text.begin(), text.end(), '/', '_');
    value = Value(std::move(text));
  }
}

bool contains(const TextList& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The shape without its leading entries of 1.
IntList without_leading_ones(const IntList& shape) {
  auto it = shape.begin();
  while (it != shape.end() && *it == 1) ++it;
  return IntList(it, shape.end());
}

std::size_t dimensions_above_one(const IntList& shape) {
  return static_cast<std::size_t>(std::count_if(shape.begin(), shape.end(), [](std::int64_t d) { return d != 1; }));
}

// What a consumer needs of one operand.
struct Need {
  enum Kind {
    exact,          // `layout`, `rank` dimensions (trailing units added)
    broadcast,      // the same, or (constants) a shape that numpy broadcasts alike
    element_order,  // the elements in the model's order, in any shape
    vector,         // (constants) the elements in the model's order as one dimension
  };
  Kind kind = exact;
  Layout layout = Layout::as_is;
  std::size_t rank = 0;
};

class LayoutPass {
 public:
  explicit LayoutPass(NNEFImporter& reader) : r_(reader), g_(reader.nxgraph) {}

  void run();

 private:
  using Visit = void (LayoutPass::*)(const std::string& name, Record& node);
  static const std::unordered_map<std::string_view, Visit>& visits();

  // ---- the visits ----
  void visit_external(const std::string& name, Record& node);
  void visit_constant(const std::string& name, Record& node);
  void visit_conv(const std::string& name, Record& node);
  void read_filter(const std::string& name, Record& node);
  void visit_window(const std::string& name, Record& node, std::string_view role);
  void visit_batch_normalization(const std::string& name, Record& node);
  // An operation of the layout rule table.
  void visit_by_rule(const std::string& name, Record& node, const OpRule& rule);
  void visit_concat(const std::string& name, Record& node);
  void visit_reshape(const std::string& name, Record& node);
  void visit_transpose(const std::string& name, Record& node);
  void visit_linear(const std::string& name, Record& node);
  void visit_matmul(const std::string& name, Record& node);
  void visit_in_model_order(const std::string& name, Record& node);

  void follow(const std::string& name, Record& node, const std::string& key);
  void broadcast(const std::string& name, Record& node, const std::vector<std::string_view>& roles);
  void set_layout(const std::string& name, Record& node, Layout layout);

  // ---- operands ----
  bool is_constant(const std::string& name) const { return constants_.count(name) > 0; }
  Layout layout_of(const std::string& name) const;
  // The model's shape of a tensor of the walk (none for a name the walk has not met).
  const IntList& source_shape(const std::string& name) const {
    static const IntList kNone;
    const auto it = source_shape_.find(name);
    return it == source_shape_.end() ? kNone : it->second;
  }
  // The name of a node that holds `operand` as `need` asks (the operand itself, or a node
  // made for it).
  std::string operand_in(const std::string& operand, const Need& need);
  std::string constant_in(const std::string& constant, const Need& need);
  // Makes `consumer` read `operand` as `need` asks: every reference and the edge re-pointed.
  // (`operand` is taken by value: callers pass texts of the record that this re-points.)
  std::string use(const std::string& consumer, std::string operand, const Need& need);
  std::string transposed(const std::string& operand, Layout to);
  // Adds a constant named after `base` holding `array`: a copy of a constant whose model
  // array is `source`, held as `layout`, or laid out as a conv filter by `filter_layout`
  // (not empty), read only in that form. Returns its name.
  std::string add_copy(const std::string& base, const NdArray& array, const NdArray& source, Layout layout,
                       const IntList& filter_layout);
  std::string expanded(const std::string& operand, const IntList& shape);
  // A conversion `node` of `operand` holds its values: it keeps the element type the operand
  // declares (an integer tensor's int32).
  void keep_operand_type(const std::string& operand, Record& node);

  // ---- after the walk ----
  void take_out_identity_transposes();

  NNEFImporter& r_;
  Graph& g_;
  std::unordered_map<std::string, Layout> layout_;
  std::unordered_map<std::string, IntList> source_shape_;
  std::map<std::tuple<std::string, int, std::size_t>, std::string> converted_;
  struct ConstantState {
    NdArray source;        // the model's array, in the model's shape
    Layout layout = Layout::as_is;
    IntList filter_layout;  // the permutation it is laid out by in place as a conv filter (empty: none)
    bool claimed = false;  // read by a node already visited: laid out afresh only as a copy
    std::map<std::pair<int, IntList>, std::string> copies;
    std::map<IntList, std::string> filter_copies;  // conv filter layout -> the copy laid out so
  };
  std::unordered_map<std::string, ConstantState> constants_;
  std::vector<std::string> identities_;  // transposes that became the identity
};

const std::unordered_map<std::string_view, LayoutPass::Visit>& LayoutPass::visits() {
  static const std::unordered_map<std::string_view, Visit> table{
      {"external", &LayoutPass::visit_external},
      {"constant", &LayoutPass::visit_constant},
      {"conv", &LayoutPass::visit_conv},
      {"batch_normalization", &LayoutPass::visit_batch_normalization},
      {"reshape", &LayoutPass::visit_reshape},
      {"transpose", &LayoutPass::visit_transpose},
      {"linear", &LayoutPass::visit_linear},
      {"matmul", &LayoutPass::visit_matmul},
  };
  return table;
}

void LayoutPass::run() {
  for (const std::string& name : g_.topological_sort_by_name()) {
    if (!g_.has_node(name)) continue;
    Record& node = g_.node(name);
    replace_slashes(node);
    const Value* shape = node.get("output_shape");
    source_shape_[name] = shape ? shape->to_int_list() : IntList{};
    const Value* op = node.get("op");
    const auto it = op && shape ? visits().find(op->as_text()) : visits().end();
    const OpRule* rule = op && shape ? nhwc_layout::rule_of(nhwc_layout::Reader::nnef, op->as_text()) : nullptr;
    if (it != visits().end()) {
      (this->*(it->second))(name, node);
    } else if (rule != nullptr) {
      visit_by_rule(name, node, *rule);
    } else {
      visit_in_model_order(name, node);
    }
    // Constants read by this node keep the form it reads them in.
    for (const std::string& producer : g_.predecessors(name)) {
      if (const auto c = constants_.find(producer); c != constants_.end()) c->second.claimed = true;
    }
  }
  // A copy writes its source into its target as the file holds them: a state whose source
  // the walk holds in NHWC is held in NHWC too (conversion_rules/state_layout.hpp).
  const auto nhwc = [&](const std::string& name) { return layout_of(name) == Layout::nhwc; };
  for (const std::string& state : states_to_hold_in_nhwc(g_, nhwc)) {
    const IntList shape = source_shape(state);
    const HeldInNhwc held = hold_state_in_nhwc(g_, state, r_.new_node_name(state + "_nchw"), r_.graph.outputs);
    layout_[state] = Layout::nhwc;
    for (const std::string& removed : held.removed) layout_.erase(removed);
    if (!held.back.empty()) {
      layout_[held.back] = Layout::as_is;
      source_shape_[held.back] = shape;
    }
  }
  lay_out_copy_sources(g_, nhwc);
  refuse_copy_pairs_held_apart(g_, nhwc);
  take_out_identity_transposes();
  r_.nhwc_tensors.clear();
  for (const auto& [name, layout] : layout_) {
    if (layout == Layout::nhwc && g_.has_node(name)) r_.nhwc_tensors.insert(name);
  }
}

Layout LayoutPass::layout_of(const std::string& name) const {
  const auto it = layout_.find(name);
  return it == layout_.end() ? Layout::as_is : it->second;
}

void LayoutPass::set_layout(const std::string& name, Record& node, Layout layout) {
  layout_[name] = layout;
  if (layout == Layout::nhwc) {
    node.set("output_shape", nnef_reader::stored_shape(source_shape(name), Layout::nhwc));
    if (const OpRule* rule = nhwc_layout::rule_of(nhwc_layout::Reader::nnef, node.at("op").as_text())) {
      nhwc_layout::convert_keys(*rule, node, name, nhwc_layout::AxisCheck::lenient);
    }
  }
}

// ---- sources ----

void LayoutPass::visit_external(const std::string& name, Record& node) {
  const bool nhwc = source_shape(name).size() == 4 && r_.nnef_format == "nchw";
  layout_[name] = nhwc ? Layout::nhwc : Layout::as_is;
  if (nhwc) node.set("output_shape", nnef_reader::stored_shape(source_shape(name), Layout::nhwc));
}

void LayoutPass::visit_constant(const std::string& name, Record& node) {
  layout_[name] = Layout::as_is;
  const Value* data = node.get("np_tensor");
  if (!data || !data->is_array()) return;  // no array to lay out: taken as computed
  ConstantState state;
  state.source = data->as_array();
  // A model output keeps the model's form, its shape too, and so does a layer the host asks
  // for by the model's name (a copy's source, a saved layer): a reader that wants a [1, C]
  // constant as a vector (a bias) reads a copy.
  state.claimed = kept_as_output(name, r_.graph.outputs);
  if (!state.claimed) NNEFImporter::convert_variable(node);
  constants_.emplace(name, std::move(state));
}

// ---- window layers ----

void LayoutPass::visit_conv(const std::string& name, Record& node) {
  // The filter role first: where it reads a copy, the other roles keep reading the constant.
  read_filter(name, node);
  use(name, node.at("input").as_text(), {Need::exact, Layout::nhwc, 4});
  if (const Value* bias = node.get("bias"); bias && bias->is_text()) use(name, bias->as_text(), {Need::vector});
  r_.convert_conv(name);
  layout_[name] = Layout::nhwc;
}

// Points the conv's filter role at the array convert_conv lays out for it, as the header
// says: the constant itself, or a copy of the model's array made for its layout.
void LayoutPass::read_filter(const std::string& name, Record& node) {
  const std::string filter = node.at("filter").as_text();
  // The model's state, which a copy writes: convert_conv lays it out in place for the convs
  // that read it, which must be its only readers.
  if (is_state_variable(g_, filter)) {
    check_state_filter(g_, filter, name, r_.graph.outputs,
                       [&](const std::string& reader) { return reads_as_filter_only(g_.node(reader), filter); });
    return;
  }
  const auto c = constants_.find(filter);
  const IntList& input = source_shape(node.at("input").as_text());
  if (c == constants_.end() || c->second.source.ndim() != 4 || input.size() != 4) return;  // convert_conv refuses
  ConstantState& state = c->second;
  const IntList source(state.source.shape().begin(), state.source.shape().end());
  const IntList& perm = NNEFImporter::conv_filter_permutation(name, node, {source[2], source[3], source[1], source[0]},
                                                              input[1]);
  const bool unread = !state.claimed && state.filter_layout.empty();
  if (reads_as_filter_only(node, filter) && (unread || state.filter_layout == perm)) {
    state.filter_layout = perm;
    return;
  }
  std::string& copy = state.filter_copies[perm];
  if (copy.empty()) {
    copy = add_copy(filter + "_" + name, state.source, state.source, Layout::as_is, perm);
  }
  node.set("filter", copy);
  g_.add_edge(copy, name);
  if (!model_graph::reads_operand(node, filter) && g_.has_edge(filter, name)) g_.remove_edge(filter, name);
}

void LayoutPass::visit_window(const std::string& name, Record& node, std::string_view role) {
  if (source_shape(name).size() != 4) {
    visit_in_model_order(name, node);
    return;
  }
  use(name, node.at(role).as_text(), {Need::exact, Layout::nhwc, 4});
  set_layout(name, node, Layout::nhwc);
}

// The per-channel operands are vectors along the last axis: the channels of an NHWC tensor.
void LayoutPass::visit_batch_normalization(const std::string& name, Record& node) {
  const std::size_t rank = source_shape(name).size();
  use(name, node.at("input").as_text(), {Need::exact, rank == 4 ? Layout::nhwc : Layout::as_is, rank});
  for (const char* role : {"mean", "variance", "offset", "scale"}) {
    if (const Value* operand = node.get(role); operand && operand->is_text()) {
      use(name, operand->as_text(), {Need::vector});
    }
  }
  set_layout(name, node, rank == 4 ? Layout::nhwc : Layout::as_is);
}

// ---- element-wise and shape operations ----

void LayoutPass::visit_by_rule(const std::string& name, Record& node, const OpRule& rule) {
  switch (rule.operands) {
    case nhwc_layout::Operands::window: visit_window(name, node, rule.roles.front()); break;
    case nhwc_layout::Operands::follow: follow(name, node, std::string(rule.roles.front())); break;
    case nhwc_layout::Operands::broadcast: broadcast(name, node, rule.roles); break;
    case nhwc_layout::Operands::concat: visit_concat(name, node); break;
  }
}

void LayoutPass::follow(const std::string& name, Record& node, const std::string& key) {
  const std::string operand = node.at(key).as_text();
  const std::size_t rank = source_shape(name).size();
  if (is_constant(operand) || source_shape(operand).size() != rank) {
    use(name, operand, {Need::exact, Layout::as_is, source_shape(operand).size()});
    layout_[name] = Layout::as_is;
    return;
  }
  set_layout(name, node, layout_of(operand));
}

void LayoutPass::broadcast(const std::string& name, Record& node, const std::vector<std::string_view>& roles) {
  TextList operands;
  for (const std::string_view role : roles) {
    if (role == model_graph::kValues) {
      operands = node.at(role).to_text_list();
    } else {
      operands.push_back(node.at(role).as_text());
    }
  }
  const std::size_t rank = source_shape(name).size();
  Layout layout = Layout::as_is;
  bool computed = false;
  for (const std::string& operand : operands) {
    if (is_constant(operand)) continue;
    computed = true;
    if (rank == 4 && layout_of(operand) == Layout::nhwc) layout = Layout::nhwc;
  }
  const Need need{computed ? Need::broadcast : Need::exact, layout, rank};
  for (const std::string& operand : operands) use(name, operand, need);
  set_layout(name, node, layout);
}

void LayoutPass::visit_concat(const std::string& name, Record& node) {
  const TextList operands = node.at("values").to_text_list();
  const std::size_t rank = source_shape(name).size();
  Layout layout = Layout::as_is;
  for (const std::string& operand : operands) {
    if (rank == 4 && !is_constant(operand) && layout_of(operand) == Layout::nhwc) layout = Layout::nhwc;
  }
  for (const std::string& operand : operands) use(name, operand, {Need::exact, layout, rank});
  set_layout(name, node, layout);
}

// A reshape to the operand's own shape (the pass-through of an operation without importer
// among them) passes the operand's form on; any other reads the elements in the model's
// order.
void LayoutPass::visit_reshape(const std::string& name, Record& node) {
  const std::string operand = node.at("input").as_text();
  if (!is_constant(operand) && source_shape(operand) == source_shape(name) && layout_of(operand) == Layout::nhwc) {
    const IntList stored = nnef_reader::stored_shape(source_shape(name), Layout::nhwc);
    node.set("shape", stored);
    node.set("output_shape", stored);
    layout_[name] = Layout::nhwc;
    return;
  }
  use(name, operand, {Need::element_order});
  layout_[name] = Layout::as_is;
}

void LayoutPass::visit_transpose(const std::string& name, Record& node) {
  const std::string operand = node.at("input").as_text();
  const IntList perm = node.at("axes").to_int_list();
  if (perm.size() != 4 || is_constant(operand)) {
    use(name, operand, {Need::exact, Layout::as_is, source_shape(operand).size()});
    layout_[name] = Layout::as_is;
    return;
  }
  const Layout in = layout_of(operand);
  const Layout other = in == Layout::nhwc ? Layout::as_is : Layout::nhwc;
  const IntList same = nnef_reader::stored_permutation(perm, in, in);
  const IntList swapped = nnef_reader::stored_permutation(perm, in, other);
  const bool identity_in_other = nnef_reader::is_identity(swapped) && !nnef_reader::is_identity(same);
  const Layout out = identity_in_other ? other : in;
  const IntList axes = identity_in_other ? swapped : same;
  node.set("axes", axes);
  layout_[name] = out;
  node.set("output_shape", nnef_reader::stored_shape(source_shape(name), out));
  if (nnef_reader::is_identity(axes)) identities_.push_back(name);
}

// ---- operations that read the model's element order ----

void LayoutPass::visit_linear(const std::string& name, Record& node) {
  use(name, node.at("A").as_text(), {Need::element_order});
  // The filter is a matrix [outputs, inputs], even with one output.
  const std::string filter = node.at("B").as_text();
  use(name, filter, {Need::exact, Layout::as_is, source_shape(filter).size()});
  if (const Value* bias = node.get("bias"); bias && bias->is_text()) use(name, bias->as_text(), {Need::vector});
  layout_[name] = Layout::as_is;
}

void LayoutPass::visit_matmul(const std::string& name, Record& node) {
  for (const char* role : {"A", "B"}) {
    const std::string operand = node.at(role).as_text();
    use(name, operand, {Need::exact, Layout::as_is, source_shape(operand).size()});
  }
  layout_[name] = Layout::as_is;
}

// stack, unstack and whatever this pass does not know: every operand as the model has it.
void LayoutPass::visit_in_model_order(const std::string& name, Record& /*node*/) {
  for (const std::string& producer : g_.predecessors(name)) {
    if (!source_shape_.count(producer)) continue;
    use(name, producer, {Need::exact, Layout::as_is, source_shape(producer).size()});
  }
  layout_[name] = Layout::as_is;
}

// ---- operands ----

std::string LayoutPass::use(const std::string& consumer, std::string operand, const Need& need) {
  if (!source_shape_.count(operand)) return operand;  // not a tensor of the walk
  const std::string held = operand_in(operand, need);
  if (held == operand) return operand;
  Record& record = g_.node(consumer);
  model_graph::repoint_operand_references(record, operand, held);
  g_.add_edge(held, consumer);
  if (!model_graph::reads_operand(record, operand) && g_.has_edge(operand, consumer)) {
    g_.remove_edge(operand, consumer);
  }
  return held;
}

std::string LayoutPass::operand_in(const std::string& operand, const Need& need) {
  if (is_constant(operand)) return constant_in(operand, need);
  const IntList& source = source_shape(operand);
  const Layout have = layout_of(operand);
  if (need.kind == Need::vector) return operand;
  if (need.kind == Need::element_order) {
    return have == Layout::as_is ? operand : transposed(operand, Layout::as_is);
  }
  if (source.size() == need.rank && have == need.layout) return operand;
  const auto key = std::make_tuple(operand, static_cast<int>(need.layout), need.rank);
  if (const auto it = converted_.find(key); it != converted_.end()) return it->second;
  std::string held;
  if (have == Layout::nhwc) {
    held = operand_in(transposed(operand, Layout::as_is), need);
  } else if (source.size() < need.rank) {
    held = operand_in(expanded(operand, nnef_reader::with_trailing_units(source, need.rank)), need);
  } else if (source.size() == 4 && need.layout == Layout::nhwc) {
    held = transposed(operand, Layout::nhwc);
  } else {
    throw AssertionFailure(fmt::format("The layout pass cannot give '{}' of {} dimensions {} dimensions",
                                       operand, source.size(), need.rank));
  }
  converted_.emplace(key, held);
  return held;
}

std::string LayoutPass::constant_in(const std::string& name, const Need& need) {
  ConstantState& state = constants_.at(name);
  Record& node = g_.node(name);
  const NdArray& held = node.at("np_tensor").as_array();
  const IntList held_shape(held.shape().begin(), held.shape().end());
  const IntList source(state.source.shape().begin(), state.source.shape().end());

  // The form asked for.
  Layout layout = Layout::as_is;
  IntList target;
  switch (need.kind) {
    case Need::vector: target = {checked_numel(state.source.shape())}; break;
    case Need::element_order: target = source; break;
    case Need::exact:
    case Need::broadcast:
      layout = need.layout;
      target = nnef_reader::stored_shape(nnef_reader::with_trailing_units(source, need.rank), layout);
      break;
  }
  const bool laid_out_as_filter = !state.filter_layout.empty();
  const bool same_order = !laid_out_as_filter && (state.layout == layout || dimensions_above_one(held_shape) <= 1);
  bool fits = held_shape == target;
  if (need.kind == Need::broadcast) fits = without_leading_ones(held_shape) == without_leading_ones(target);
  if (need.kind == Need::vector) fits = held_shape.size() <= 1;
  if (need.kind == Need::element_order) fits = true;
  if (same_order && fits) return name;

  NdArray array = state.source;
  if (need.kind == Need::exact || need.kind == Need::broadcast) {
    array = reshape(array, Shape(nnef_reader::with_trailing_units(source, need.rank)));
    if (layout == Layout::nhwc) array = transpose(array, {0, 2, 3, 1});
  } else if (need.kind == Need::vector) {
    array = reshape(array, Shape(target));
  }
  if (!state.claimed && !laid_out_as_filter) {
    node.set("np_tensor", array);
    node.set("shape", target);
    node.set("output_shape", target);
    state.layout = layout;
    return name;
  }
  const auto key = std::make_pair(static_cast<int>(layout), target);
  if (const auto it = state.copies.find(key); it != state.copies.end()) return it->second;
  const std::string copy =
      add_copy(name + (layout == Layout::nhwc ? "_nhwc" : "_as_read"), array, state.source, layout, {});
  constants_.at(name).copies.emplace(key, copy);
  return copy;
}

std::string LayoutPass::add_copy(const std::string& base, const NdArray& array, const NdArray& source,
                                 Layout layout, const IntList& filter_layout) {
  const std::string copy = r_.new_node_name(base);
  const IntList shape(array.shape().begin(), array.shape().end());
  g_.add_node(copy, Record{{"op", "constant"},
                           {"shape", shape},
                           {"output_shape", shape},
                           {"np_tensor", array},
                           {"np_dtype", array.dtype()}});
  source_shape_[copy] = IntList(source.shape().begin(), source.shape().end());
  layout_[copy] = Layout::as_is;
  ConstantState copied;
  copied.source = source;
  copied.layout = layout;
  copied.claimed = true;
  copied.filter_layout = filter_layout;
  constants_.emplace(copy, std::move(copied));
  return copy;
}

std::string LayoutPass::transposed(const std::string& operand, Layout to) {
  const auto key = std::make_tuple(operand, static_cast<int>(to), std::size_t{4});
  if (const auto it = converted_.find(key); it != converted_.end()) return it->second;
  const std::string name = r_.new_node_name(operand + (to == Layout::nhwc ? "_nhwc" : "_nchw"));
  const IntList& source = source_shape(operand);
  Record& node = model_graph::add_node_with_operands(
      g_, name,
      Record{{"op", "transpose"},
             {"input", operand},
             {"axes", to == Layout::nhwc ? IntList{0, 2, 3, 1} : IntList{0, 3, 1, 2}},
             {"output_shape", nnef_reader::stored_shape(source, to)}},
      {operand});
  keep_operand_type(operand, node);
  source_shape_[name] = source;
  layout_[name] = to;
  converted_.emplace(key, name);
  return name;
}

std::string LayoutPass::expanded(const std::string& operand, const IntList& shape) {
  const std::string name = r_.new_node_name(operand + "_expanded");
  Record& node = model_graph::add_node_with_operands(
      g_, name, Record{{"op", "reshape"}, {"input", operand}, {"shape", shape}, {"output_shape", shape}}, {operand});
  keep_operand_type(operand, node);
  source_shape_[name] = shape;
  layout_[name] = Layout::as_is;
  return name;
}

void LayoutPass::keep_operand_type(const std::string& operand, Record& node) {
  if (const Value* type = g_.node(operand).get("datatype")) node.set("datatype", *type);
}

// ---- after the walk ----

// A transpose that holds its operand's elements as they are leaves the graph: its consumers
// read its operand. When it is a model output, its operand takes its name instead (every
// reference to the old name re-pointed), unless that operand is itself a declared input or
// output of the graph, whose name must stay: then the transpose stays, as the identity.
void LayoutPass::take_out_identity_transposes() {
  const TextList& inputs = r_.graph.inputs;
  const TextList& outputs = r_.graph.outputs;
  for (const std::string& name : identities_) {
    const std::string operand = g_.node(name).at("input").as_text();
    const std::vector<std::string> consumers = g_.successors(name);
    if (contains(outputs, name)) {
      if (contains(inputs, operand) || contains(outputs, operand)) continue;
      g_.remove_node(name);
      g_.relabel({{operand, name}});
      for (auto& [other, record] : g_.nodes_with_data()) {
        model_graph::repoint_operand_references(*record, operand, name);
      }
      for (const std::string& consumer : consumers) g_.add_edge(name, consumer);
      continue;
    }
    for (const std::string& consumer : consumers) {
      model_graph::repoint_operand_references(g_.node(consumer), name, operand);
      g_.add_edge(operand, consumer);
    }
    g_.remove_node(name);
    layout_.erase(name);
  }
}

}  // namespace

void NNEFImporter::convert_operations() {
  converted_filters_.clear();
  fold_computed_filters();
  LayoutPass(*this).run();
}

}  // namespace kestrova_qnf
