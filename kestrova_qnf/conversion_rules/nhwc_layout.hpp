#pragma once
// The layout change from the model's NCHW to the graph's NHWC, as the ONNX and the NNEF
// clean-ups both make it: the axis map of a four-dimensional tensor, and the rule table of
// the operations whose result may be held in NHWC: which operands follow the result's layout,
// which keys are reordered and which renumbered. Each reader walks its own graph (the ONNX
// clean-up puts transposes where converted nodes meet others, the NNEF clean-up decides a form
// per tensor), but both ask this table what a converted node's keys become.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf::nhwc_layout {

// How the axes of a four-dimensional tensor move between NCHW and NHWC.
class AxisMap {
 public:
  // Output axis i of a transpose takes input axis perm[i]: to_nhwc() takes an NCHW tensor
  // to NHWC, to_nchw() back.
  static const IntList& to_nhwc();
  static const IntList& to_nchw();

  // Where NCHW axis `axis` lies in NHWC (0 -> 0, 1 -> 3, 2 -> 1, 3 -> 2). A ValueError names
  // `node` when `axis` is none of 0..3.
  static std::int64_t axis(std::int64_t axis, std::string_view node);
  // The same for an axis that may count from the end (-4..-1); any other value is returned
  // as it is.
  static std::int64_t axis_or_same(std::int64_t axis);

  // Four entries, one per NCHW axis (a shape, a stride per axis), in NHWC order.
  static IntList entries(const IntList& nchw);

  // The transpose by `perm` (of four axes; negative entries count from the end) of a
  // tensor held in NCHW (`in_nhwc` false) or NHWC, as a transpose of what is held, giving
  // its result in NCHW (`out_nhwc` false) or NHWC.
  static IntList permutation(const IntList& perm, bool in_nhwc, bool out_nhwc);
};

// What becomes of a key of a node whose result the clean-up holds in NHWC.
enum class KeyRule {
  reorder,            // four entries, one per axis, in NHWC order; other lengths (an entry per
                      // spatial axis) stay as they are
  renumber,           // one axis, renumbered
  renumber_sorted,    // a list of axes, each renumbered, the list sorted
  renumber_in_order,  // a list of axes, each renumbered, their order kept
  slice_axes,         // a slice's `axes` renumbered with their `begin` and `end` entries
                      // (one per axis), the three lists ordered by axis
};

struct KeyChange {
  std::string_view key;
  KeyRule rule;
};

// How an operation's operands meet the layout of its four-dimensional result.
enum class Operands {
  window,     // its main operand is read in NHWC and the result is NHWC (windows, normalisation)
  follow,     // the result takes its one operand's form (element-wise of one operand, reductions)
  broadcast,  // element-wise of several operands: NHWC when one computed operand is, every
              // operand brought to it, one of fewer dimensions laid out as it broadcasts
  concat,     // NHWC when one computed operand is, every operand brought to it
};

// The graph whose vocabulary a rule's operation name belongs to.
enum class Reader { onnx, nnef };

struct OpRule {
  Reader reader;
  std::string_view op;
  Operands operands;
  std::vector<std::string_view> roles;  // the operand keys that follow ("values": the list)
  std::vector<KeyChange> keys;          // applied in this order
};

// The rule of `op` in `reader`'s graph, or nullptr when the clean-up keeps the op in the
// model's order.
const OpRule* rule_of(Reader reader, std::string_view op);
// Every rule of `reader`, in table order: the table's own test walks every row through it.
std::vector<const OpRule*> rules_of(Reader reader);

// How a key's axes are renumbered: strictly (a ValueError naming the node for a value that
// is no axis) or leaving such a value as it is.
enum class AxisCheck { strict, lenient };

// Applies `rule.keys` to `node` (named `name`): a key the node does not hold is passed over.
void convert_keys(const OpRule& rule, Record& node, std::string_view name, AxisCheck check);

}  // namespace kestrova_qnf::nhwc_layout
