// panel_shuffle_optimization: conv filter constants are laid out in panels for the target
// processor named by the `panel_shuffle` option: the output-channel axis is cut into
// panels of p entries, stored panel after panel, and the constant records p as `panel`.
// Precondition: the constant is a conv's four-axis filter whose output channels a panel width
// divides; the layout changes, the values (read back by `panel`) do not. Only a conv that
// reads the constant as its filter reads the panels: when anything else reads it too (a
// transposed convolution, another kind of layer, a conv through another operand, the model's
// output list), the convs get a copy of their own in panels and the others keep the plain
// array. A filter the model computes (a dequant node, a model input) is no constant: it keeps
// its layout, and a run that lays out nothing says so, naming such filters.

#include <fmt/format.h>

#include <vector>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/passes/fusion/fusion_helpers.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"

namespace kestrova_qnf {

namespace {

std::vector<std::int64_t> panel_widths(const Value& target) {
  std::vector<std::int64_t> widths{4};
  if (!target.is_text()) return widths;
  const std::string& name = target.as_text();
  if (name == "armv7") widths.insert(widths.end(), {8});
  if (name == "armv8") widths.insert(widths.end(), {8, 16});
  if (name == "avx2") widths.insert(widths.end(), {8, 16, 32});
  return widths;
}

std::string shape_text(const IntList& shape) { return Value(shape).repr(); }

// Whether `layer` is a conv that reads `constant` as its filter and through no other operand.
bool reads_only_as_conv_filter(const Record& layer, const std::string& constant) {
  const Value* filter = layer.get("filter");
  if (!op_is(layer, "conv") || !filter || !filter->is_text() || filter->as_text() != constant) return false;
  Record others = layer;
  others.erase("filter");
  return !model_graph::reads_operand(others, constant);
}

// "; the filter 'w' of conv 'c' is computed by the model (op dequant), not a constant"
// for the convs whose filter the model computes (at most three named, then how many more), or
// "" when every conv reads a constant filter. Only a constant is laid out in panels: the layer
// contract keeps the panel layout for a constant that conv layers alone read.
std::string computed_filters_text(const GraphPasses& driver) {
  const Graph& graph = driver.kx_nx_graph;
  std::vector<std::string> named;
  std::size_t count = 0;
  for (const auto& conv : graph.nodes()) {
    const Record& layer = graph.node(conv);
    const Value* filter = layer.get("filter");
    if (!op_is(layer, "conv") || !filter || !filter->is_text() || constant_array(driver, filter->as_text())) continue;
    ++count;
    if (named.size() < 3) {
      const Record* source = graph.find_node(filter->as_text());
      named.push_back(fmt::format("the filter '{}' of conv '{}' is computed by the model (op {})", filter->as_text(),
                                  conv, source && source->contains("op") ? op_of(*source) : std::string("missing")));
    }
  }
  if (named.empty()) return {};
  std::string text;
  for (std::size_t i = 0; i < named.size(); ++i) text += (i == 0 ? "; " : ", ") + named[i];
  if (count > named.size()) text += fmt::format(", and {} more convs", count - named.size());
  return text + (count == 1 ? ", not a constant" : ", not constants");
}

}  // namespace

void GraphPasses::panel_shuffle_optimization() {
  Graph& graph = kx_nx_graph;
  const std::vector<std::int64_t> widths = panel_widths(panel_shuffle);
  std::size_t laid_out = 0;
  for (auto& [constant, rec] : graph.nodes_with_data()) {
    if (!op_is(*rec, "constant")) continue;
    const auto consumers = graph.successors(constant);
    std::vector<std::string> convs;
    for (const auto& consumer : consumers) {
      if (reads_only_as_conv_filter(graph.node(consumer), constant)) convs.push_back(consumer);
    }
    if (convs.empty()) continue;
    const IntList shape = rec->at("output_shape").to_int_list();
    if (shape.size() != 4) {
      print_warning("Cannot panel optimize constant " + constant + " for layer " + graph.node(convs.front()).repr() +
                    " which has shape " + shape_text(shape));
      continue;
    }
    // The requantisation passes that run later read a quantised filter by output channel;
    // such a filter keeps the plain layout when one of them is asked for.
    if ((quant_tensor || quant_channel) && is_int8_or_uint8(*rec)) continue;
    const std::int64_t a = shape[0], b = shape[1], c = shape[2], d = shape[3];
    std::int64_t p = 0;
    for (auto it = widths.rbegin(); it != widths.rend(); ++it) {
      if (d % *it == 0) {
        p = *it;
        break;
      }
    }
    if (p == 0) continue;
    std::string laid = constant;
    if (convs.size() != consumers.size() || is_model_output(*this, constant)) {
      laid = fusion::copy_name(*this, constant, 1);
      fusion::add_constant_copy(*this, constant, laid);
      for (const auto& conv : convs) fusion::move_operand(graph, conv, "filter", constant, laid);
    }
    const NdArray panels =
        transpose(reshape(tensor_dict.at(laid), {1, a * b * c, d / p, p}), {0, 2, 1, 3});
    tensor_dict.set(laid, reshape(panels, {a, b, c, d}));
    graph.node(laid).set("panel", p);
    ++laid_out;
  }
  if (laid_out == 0) {
    // "32, 16, 8 or 4": the widths, widest first.
    std::string choices = std::to_string(widths.back());
    for (auto it = widths.rbegin() + 1; it != widths.rend(); ++it) {
      choices += (it + 1 == widths.rend() ? " or " : ", ") + std::to_string(*it);
    }
    print_warning(fmt::format("panel_shuffle (--panel-shuffle {}) changes nothing: the model has no conv filter it "
                              "lays out in panels (a filter of four axes whose last extent {} divides{}){}",
                              panel_shuffle.is_text() ? panel_shuffle.as_text() : panel_shuffle.repr(), choices,
                              quant_tensor || quant_channel
                                  ? "; an int8 or uint8 filter keeps its layout with --quant-tensor or --quant-channel"
                                  : "",
                              computed_filters_text(*this)));
  }
}

}  // namespace kestrova_qnf
