#pragma once
// What the differential checks of the rewrites share (the pass pipeline's and each reader's
// clean-up steps): the budget from the environment, the comparison of the model outputs
// before and after a rewrite, the graph shown with a failure, and the run of a reader's
// clean-up steps one at a time. Only tests include it.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/graph.hpp"
#include "kestrova_qnf/core/ndarray.hpp"
#include "testsupport/readme_refusals.hpp"

namespace kestrova_qnf::testsupport {

// KQ_DIFF_ROUNDS (how many graphs) and KQ_DIFF_SEED (the first seed), or their defaults.
inline std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// Where the outputs `after` differ from `before` (shape, or a value beyond 1e-4 absolute plus
// 1e-4 relative; a NaN differs), or "" where they agree. Outputs are named by `names` where
// given, else by their position.
inline std::string output_difference(const std::vector<NdArray>& before, const std::vector<NdArray>& after,
                                      const std::vector<std::string>& names = {}) {
  if (before.size() != after.size()) return fmt::format("{} outputs where there were {}", after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    const std::string name = i < names.size() ? names[i] : std::to_string(i);
    if (before[i].shape() != after[i].shape()) {
      return fmt::format("output {}: shape [{}] where it was [{}]", name, fmt::join(after[i].shape(), ", "),
                         fmt::join(before[i].shape(), ", "));
    }
    const auto x = before[i].to_doubles(), y = after[i].to_doubles();
    for (std::size_t j = 0; j < x.size(); ++j) {
      if (!(std::fabs(x[j] - y[j]) <= 1e-4 + 1e-4 * std::fabs(x[j]))) {
        return fmt::format("output {} at flat index {}: {} where it was {}", name, j, y[j], x[j]);
      }
    }
  }
  return "";
}

// The nodes of `g` in topological order with their records (arrays of more than 16 values
// shortened), then the model outputs: shown with a failure.
inline std::string graph_text(const Graph& g, const std::vector<std::string>& outputs) {
  std::ostringstream out;
  for (const auto& name : g.topological_sort()) {
    Record shown = g.node(name);
    if (const Value* a = shown.get("np_tensor"); a && a->is_array() && a->as_array().size() > 16) {
      shown.set("np_tensor", fmt::format("<array of {} values>", a->as_array().size()));
    }
    out << "  " << name << ": " << shown.repr() << "\n";
  }
  out << "  outputs:";
  for (const auto& o : outputs) out << " " << o;
  return out.str();
}

// A snapshot of the graph and its outputs, to tell whether a step changed anything.
inline std::string graph_fingerprint(Graph& g, const std::vector<std::string>& outputs) {
  std::ostringstream out;
  for (const auto& [name, node] : g.nodes_with_data()) {
    out << name << "=" << node->repr() << "<-";
    for (const auto& p : g.predecessors(name)) out << p << ",";
    out << ";";
  }
  for (const auto& o : outputs) out << o << ";";
  return out.str();
}

// An error as the converter shows it: its kind, then its text.
inline std::string error_shown(const std::exception& e) {
  const auto* own = dynamic_cast<const Error*>(&e);
  return std::string(own ? own->kind() : "an error of no kind of the converter's") + ": " + e.what();
}

// Whether `e`, raised by a rewrite (or an importer) on a generated model, is a refusal
// README.md lists for one of `formats` (or for every format): the model is refused, nothing
// is compared. Any other error breaks a valid model; the caller fails the check with
// refusal_failure().
inline bool is_listed_refusal(const std::exception& e, const std::vector<std::string>& formats) {
  return !listed_refusal(e, formats).empty();
}
inline std::string refusal_failure(const std::exception& e, std::uint64_t seed, std::string_view where) {
  return fmt::format("seed {} (KQ_DIFF_SEED={} KQ_DIFF_ROUNDS=1), {}: ends in {}, a refusal README.md does not list",
                     seed, seed, where, error_shown(e));
}

// How often each step changed a graph or refused one, over a run.
struct StepTally {
  std::map<std::string, int> fired, refused;
  int checked = 0;

  // One line on standard output: the models checked, the steps that fired and refused.
  void report(std::string_view suite) const {
    std::cout << suite << ": " << checked << " models; steps that changed a graph:";
    for (const auto& [name, count] : fired) std::cout << " " << name << " " << count;
    std::cout << "; refusals:";
    for (const auto& [name, count] : refused) std::cout << " " << name << " " << count;
    std::cout << std::endl;
  }
};

// A reader's clean-up step: `rewrites` when it replaces or merges nodes (it must fire in a run).
template <class Reader>
struct CleanupStep {
  const char* name;
  void (Reader::*run)();
  bool rewrites;
};

// Runs `steps` on `reader` one at a time, in order, from the outputs `before` the first of
// them. After each step that changed the graph, `evaluate(steps done)` gives the outputs
// again and they must agree; a mismatch (or a graph that no longer evaluates) fails naming
// the seed and the step, with the graph before and after it. A step's error that README.md
// lists as a refusal of `formats` ends the run (no file, nothing to compare); any other
// error fails.
template <class Reader>
void check_steps(Reader& reader, const std::vector<CleanupStep<Reader>>& steps, std::uint64_t seed,
                 std::vector<NdArray> before, const std::function<std::vector<NdArray>(std::size_t)>& evaluate,
                 StepTally& tally, const std::vector<std::string>& formats) {
  ++tally.checked;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const CleanupStep<Reader>& step = steps[i];
    const std::string graph_before = graph_text(reader.nxgraph, reader.output_names);
    const std::string print_before = graph_fingerprint(reader.nxgraph, reader.output_names);
    try {
      (reader.*step.run)();
    } catch (const std::exception& e) {
      if (!is_listed_refusal(e, formats)) {
        ADD_FAILURE() << refusal_failure(e, seed, std::string("step ") + step.name) << "\nbefore the step:\n" << graph_before;
        return;
      }
      ++tally.refused[step.name];
      if (std::getenv("KQ_DIFF_SHOW_REFUSALS") != nullptr) std::cout << "seed " << seed << ", " << step.name << ": " << e.what() << "\n";
      return;
    }
    if (graph_fingerprint(reader.nxgraph, reader.output_names) == print_before) continue;
    ++tally.fired[step.name];
    std::vector<NdArray> after;
    std::string diff;
    try {
      after = evaluate(i + 1);
      diff = output_difference(before, after);
    } catch (const std::exception& e) {
      diff = std::string("the graph does not evaluate: ") + e.what();
    }
    if (!diff.empty()) {
      ADD_FAILURE() << "seed " << seed << " (KQ_DIFF_SEED=" << seed << " KQ_DIFF_ROUNDS=1), step " << step.name
                    << ": " << diff << "\nbefore the step:\n"
                    << graph_before << "\nafter it:\n"
                    << graph_text(reader.nxgraph, reader.output_names);
      return;
    }
    before = std::move(after);
  }
}

// Every step that rewrites fired at least once in the run.
template <class Reader>
void expect_each_rewrite_fired(const std::vector<CleanupStep<Reader>>& steps, const StepTally& tally) {
  for (const auto& step : steps) {
    if (!step.rewrites) continue;
    const auto it = tally.fired.find(step.name);
    EXPECT_TRUE(it != tally.fired.end() && it->second > 0) << step.name << " never changed a generated graph";
  }
}

}  // namespace kestrova_qnf::testsupport
