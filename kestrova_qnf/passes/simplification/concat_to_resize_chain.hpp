#pragma once
// The pieces that both upsampling-chain passes share: the doubling concat, the final
// shape test, and the rewrite of the chain's last reshape into a nearest-neighbour resize.

#include <optional>
#include <string>
#include <vector>

#include "kestrova_qnf/core/value.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"

namespace kestrova_qnf::simplify {

// A concat of one node with itself (`values` holds exactly two equal names) whose `axis`
// equals `axis` as stored (-1 is not 3).
bool is_doubling_concat(const Record& node, std::int64_t axis);

// The node's only consumer when it satisfies `test`.
std::optional<std::string> next_in_chain(const GraphPasses& driver, const std::string& name,
                                         bool (*test)(const Record&));

// Whether `shape` (at least four entries) is [N, 2H, 2W, C] for x_shape [N, H, W, C].
bool doubles_height_and_width(const IntList& shape, const IntList& x_shape);

// Turns `last` into a nearest-neighbour resize of `x` and removes the chain nodes between
// them, unless one of those is a model output (then nothing changes and nullopt comes back).
// Precondition: every node between stores on x's own grid (copies that requantise, and may
// clip, are not copies of x); the resize stores on `last`'s grid as the chain did.
// Returns the nodes whose match the rewrite may have changed, for walk_with_restarts.
std::optional<std::vector<std::string>> rewrite_chain_to_resize(
    GraphPasses& driver, const std::string& x, const std::vector<std::string>& between,
    const std::string& last);

}  // namespace kestrova_qnf::simplify
