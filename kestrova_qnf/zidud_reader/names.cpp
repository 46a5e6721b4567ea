// Name resolution and on-demand producer import.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>

#include "kestrova_qnf/core/allocation_budget.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/zidud_reader/importer_table.hpp"

namespace kestrova_qnf {

namespace {

// Suffix of the node through which a variable is read: "w/read" stands for "w" unless the reader
// lists the whole name as a literal one.
constexpr std::string_view kRead = "/read";

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first because `s.size() - suffix.size()` would wrap around for a string
  // shorter than the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A node that is so far just the end of an edge has no "op", so a missing or non-text "op" counts
// as no identity instead of failing.
bool is_identity(const Record& record) {
  const Value* op = record.get("op");
  return op != nullptr && op->is_text() && op->as_text() == "idn";
}

// Marks an on-demand import as under way while it lives: the IR node in the set, one more
// level of depth.
class ImportInProgress {
 public:
  // The insertion runs in the initializer list, before the depth goes up: if it throws, the
  // destructor does not run and the depth is still right.
  ImportInProgress(std::unordered_set<const zidud_ir::NodeDef*>& set, const zidud_ir::NodeDef* node,
                   int& depth)
      : set_(set), node_(node), depth_(depth), inserted_(set.insert(node).second) {
    ++depth_;
  }
  // Runs on exceptions too, so a failed import leaves neither a stale mark nor a raised depth.
  ~ImportInProgress() {
    --depth_;
    // A guard that found the node already in the set leaves it there, since the mark belongs to
    // the outer guard.
    if (inserted_) set_.erase(node_);
  }
  // A copy would lower the depth and erase the mark a second time.
  ImportInProgress(const ImportInProgress&) = delete;
  ImportInProgress& operator=(const ImportInProgress&) = delete;

 private:
  std::unordered_set<const zidud_ir::NodeDef*>& set_;
  const zidud_ir::NodeDef* node_;
  int& depth_;
  bool inserted_;
};

// How many outputs `n` is, for a message.
std::string outputs_text(std::int64_t n) {
  // Gives "no outputs" for 0, "1 output" for 1 and "3 outputs" for 3.
  return n == 0 ? std::string("no outputs") : fmt::format("{} output{}", n, n == 1 ? "" : "s");
}

// Why the IR node `producer` has no node for its output `output`: what follows "which" in
// "reads output K of the <op> node '<name>', which ...".
std::string unmade_output_cause(const zidud_ir::NodeDef& producer, std::int64_t output) {
  // Operators with a reason of their own come first; the two general answers at the end depend on
  // the output number alone.
  const std::string& op = producer.op();
  if (op == "Unpack") {
    const std::optional<std::int64_t> num = attr_int(producer, {"num"});
    if (!num) return "has one output per element of its axis";
    return fmt::format("has {}: its \"num\" is {}{}", outputs_text(*num), *num, *num == 0 ? ", which gives no parts" : "");
  }
  if (op == "Split") {
    const std::int64_t num = attr_int(producer, {"num_split"}).value_or(0);
    return fmt::format("has {}: its \"num_split\" is {}", outputs_text(num), num);
  }
  if (op == "IdentityN") {
    // Control inputs ("^name") follow the data inputs and give no output, so the count stops at
    // the first of them: {"a", "b", "^c"} has 2 outputs.
    const auto inputs = std::find_if(producer.input().begin(), producer.input().end(),
                                     [](const std::string& in) { return !in.empty() && in.front() == '^'; }) -
                        producer.input().begin();
    return fmt::format("has {}, one per input", outputs_text(inputs));
  }
  if (op == "CudnnRNN") return "has two outputs here: its sequence (output 0) and its final state (output 1)";
  if (op == "NoOp") return "computes nothing and has no outputs";
  if (op == "TFLite_Detection_PostProcess") {
    return "has no output a node can read: its scores and its decoded boxes become the converted model's outputs";
  }
  if (op == "MaxPoolWithArgmax" && output == 1) {
    return "has no such output here: the reader makes no node for the positions of its maxima";
  }
  if (output == 0) return "has no output here: its import made no node";
  return "has no such output here (the reader makes nodes for the further outputs of Split, Unpack, IdentityN and "
         "CudnnRNN's final state only)";
}

}  // namespace

ZIdudImporter::OutputReference ZIdudImporter::output_reference(std::string_view ref,
                                                                const std::unordered_set<std::string>* literal_reads) {
  // Splits a reference into node name and output number: "split:1" gives {"split", 1}, "w/read:0"
  // gives {"w", 0}, and a plain "conv1" gives {"conv1", 0}. `literal_reads` may be null, in which
  // case a final "/read" is dropped whatever the name.
  std::string s(ref);
  std::int64_t output = 0;
  // ":K" with K in decimal names output K; any other colon (names hold none) cuts there.
  if (const std::size_t colon = s.rfind(':'); colon != std::string::npos) {
    const std::string_view digits = std::string_view(s).substr(colon + 1);
    // Nine digits at most keep the number well inside the range of `std::stoll`, so the conversion
    // cannot throw.
    const bool index = !digits.empty() && digits.size() <= 9 &&
                       std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    // `digits` is a view into `s`, so the number has to be read before `s` is shortened.
    if (index) output = std::stoll(std::string(digits));
    s.resize(s.find(':'));
  }
  // Looked up after the cut, because the set is compared with names that carry no output suffix.
  const bool kept = literal_reads != nullptr && literal_reads->count(s) != 0;
  if (ends_with(s, kRead) && !kept) s.resize(s.size() - kRead.size());
  return {std::move(s), output};
}

std::string ZIdudImporter::drop_variable_read(std::string name) const {
  // One suffix goes per call: "a/read/read" becomes "a/read".
  if (ends_with(name, kRead) && literal_reads_.count(name) == 0) name.resize(name.size() - kRead.size());
  return name;
}

std::string ZIdudImporter::output_node_name(const std::string& node, std::int64_t output) {
  // Inverse of `output_reference` for a cleaned name: ("s", 0) gives "s" and ("s", 2) gives "s:2".
  return output == 0 ? node : fmt::format("{}:{}", node, output);
}

// Gives the name under which a consumer records its input. Call it once the producer has been
// imported, for instance after `get_node_from_graph`: an identity without a record yet cannot be
// followed, and its own name would come back.
std::string ZIdudImporter::gen_name(std::string_view name) const {
  std::string s(name);
  // The alias is looked up with the whole reference and replaced before the cut, so an alias
  // target such as "conv1/read" still loses its suffix below.
  if (auto it = node_alias.find(s); it != node_alias.end()) s = it->second;
  // Output 0 of a node is the node itself; output k > 0 is the node "name:k" that the
  // producer's importer made for it (Split, Unpack, CudnnRNN's final state, IdentityN).
  // Cutting before dropping "/read" makes "w/read:0" name w, the node whose record
  // get_node_from_graph gives for it.
  auto [node, output] = output_reference(s, &literal_reads_);
  s = output_node_name(node, output);
  // A leading "^" marks a control input. Every "^" in the name then goes, so "^a^b" becomes "ab".
  if (!s.empty() && s.front() == '^') std::erase(s, '^');
  if (nxgraph.has_node(s)) {
    const Record& record = nxgraph.node(s);
    // Follows one identity, not a chain: the "x" of its record is taken as the final name.
    if (is_identity(record)) s = record.at("x").as_text();
  }
  return s;
}

std::string ZIdudImporter::graph_node_name(std::string_view node_name) const {
  // The suffix goes before the alias lookup, so "v/read" finds an alias kept for "v". Output
  // suffixes and "^" are left alone: callers pass names that `output_reference` has already cut,
  // and "^w" stays a name that no lookup finds.
  std::string s = drop_variable_read(std::string(node_name));
  if (auto it = node_alias.find(s); it != node_alias.end()) s = it->second;
  return s;
}

Record& ZIdudImporter::get_node_by_name(std::string_view node_name) {
  const std::string s = graph_node_name(node_name);
  if (!nxgraph.has_node(s)) {
    // A constant skipped for lack of values is reported with its shape and the recorded reason,
    // since the plain message would suggest that the model lacks the node.
    const auto valueless = valueless_constants_.find(s);
    if (valueless == valueless_constants_.end()) throw AssertionFailure("Graph doesn't contain required node: " + s);
    throw AssertionFailure(fmt::format(
        "Graph doesn't contain required node: {}, a Const that holds no values for its shape [{}]: {}; the nodes "
        "that read it cannot be imported",
        s, fmt::join(valueless->second.first, ", "), valueless->second.second));
  }
  return nxgraph.node(s);
}

void ZIdudImporter::note_valueless_constant(const std::string& name, const IntList& shape, const std::string& why) {
  // A constant can be imported twice, on demand and again in its turn; the later note replaces the
  // earlier one.
  valueless_constants_.insert_or_assign(name, std::pair{shape, why});
}

const std::string& ZIdudImporter::get_dnn_node_input(const zidud_ir::NodeDef& dnn_node,
                                                     std::int64_t idx) {
  // The range test precedes the narrowing to `int` below, so the cast cannot change the index.
  if (idx < 0 || idx >= dnn_node.input_size()) {
    throw AssertionFailure(fmt::format("Bad index for accessing dnn node {} op input {}",
                                       dnn_node.name(), idx));
  }
  return dnn_node.input(static_cast<int>(idx));
}

const zidud_ir::NodeDef* ZIdudImporter::find_dnn_node(const std::string& name) {
  if (!dnn_index_built_) {
    // `try_emplace` keeps the first node of a repeated name. The index is built once and holds
    // pointers into `graph`, so the graph's node list must not change after the first lookup.
    for (const auto& node : graph->node()) first_dnn_node_.try_emplace(node.name(), &node);
    dnn_index_built_ = true;
  }
  auto it = first_dnn_node_.find(name);
  return it == first_dnn_node_.end() ? nullptr : it->second;
}

std::string ZIdudImporter::derived_node_name(const std::string& owner, std::string_view base) {
  // The name is remembered per owner and base, so a second import of the same owner gets the same
  // name back instead of a fresh one beside it.
  auto [it, fresh] = derived_names_.try_emplace({owner, std::string(base)});
  if (!fresh) return it->second;
  it->second = model_graph::unique_node_name(nxgraph, base, [&](const std::string& name) {
    // A free name must also avoid IR nodes that are not imported yet and names handed out earlier
    // whose nodes may not be in the graph.
    return find_dnn_node(name) != nullptr || derived_taken_.count(name) != 0;
  });
  derived_taken_.insert(it->second);
  return it->second;
}

Record* ZIdudImporter::find_record(const std::string& cleaned) {
  const std::string name = graph_node_name(cleaned);
  // Unlike `get_node_by_name`, absence is an ordinary answer here: callers use null to decide
  // whether an import is needed.
  return nxgraph.has_node(name) ? &nxgraph.node(name) : nullptr;
}

void ZIdudImporter::import_on_demand(const std::string& cleaned) {
  const zidud_ir::NodeDef* producer = find_dnn_node(cleaned);
  // An unknown name is no error at this point; the caller looks again and `refuse_unmade_output`
  // words the failure.
  if (producer == nullptr) return;
  // Tested before the depth, so a cycle is reported as one rather than as an overlong chain.
  if (in_progress_.count(producer) != 0) {
    throw ValueError("The IR graph's producers form a cycle through node '" + cleaned + "'");
  }
  // Each level is a nested importer call on the C++ stack, so the limit turns a long reversed
  // chain into an error instead of a stack overflow.
  if (on_demand_depth_ >= kMaxOnDemandDepth) {
    throw ValueError(fmt::format(
        "The IR graph lists producers after their consumers in a chain more than {} deep (at "
        "node '{}')",
        kMaxOnDemandDepth, cleaned));
  }
  // The guard must be in place before the import starts, because the importer may come back here
  // for its own inputs.
  const ImportInProgress guard(in_progress_, producer, on_demand_depth_);
  import_own(*producer);
}

Record& ZIdudImporter::get_node_from_graph(const zidud_ir::NodeDef& dnn_node, std::int64_t idx) {
  // Returns the record a consumer reads through input `idx`, importing the producer first if it is
  // listed later. Throws rather than returning when no such record can be had.
  const std::string& ref = get_dnn_node_input(dnn_node, idx);
  const auto [cleaned, output] = output_reference(ref, &literal_reads_);
  Record* record = nullptr;
  if (output > 0) {
    // Output k > 0: the node of exactly that output, once its producer has been imported.
    const std::string name = output_node_name(cleaned, output);
    // If the producer already has its own node, importing it again would not add the missing
    // output, so the reference is refused straight away.
    if (!nxgraph.has_node(name) && find_record(cleaned) == nullptr) import_on_demand(cleaned);
    if (!nxgraph.has_node(name)) refuse_unmade_output(dnn_node, idx, cleaned, output);
    record = &nxgraph.node(name);
  } else {
    record = find_record(cleaned);
    if (record == nullptr) {
      // Not imported yet: import the first IR node of that name with the reader's own
      // importer, then look again.
      import_on_demand(cleaned);
      record = find_record(cleaned);
      if (record == nullptr) refuse_unmade_output(dnn_node, idx, cleaned, 0);
    }
  }
  // The consumer gets the record of the identity's source, matching the name that `gen_name` gives
  // for the same reference.
  if (is_identity(*record)) record = &get_node_by_name(record->at("x").as_text());
  return *record;
}

void ZIdudImporter::refuse_unmade_output(const zidud_ir::NodeDef& dnn_node, std::int64_t idx,
                                         const std::string& cleaned, std::int64_t output) {
  // Each path below throws. `idx` has already passed the range check of `get_dnn_node_input`, so
  // the input can be read directly.
  const std::string reading =
      fmt::format("{} {}: input {} ('{}')", dnn_node.op(), dnn_node.name(), idx, dnn_node.input(static_cast<int>(idx)));
  const std::string missing = graph_node_name(cleaned);
  const zidud_ir::NodeDef* producer = find_dnn_node(cleaned);
  if (producer == nullptr) {
    throw AssertionFailure(fmt::format("Graph doesn't contain required node: {}; {} {}",
                                       output_node_name(missing, output), reading,
                                       cleaned.starts_with('^') ? "is a control input (\"^\"), which carries no value"
                                                                : "names no node of the model"));
  }
  const std::string cause = fmt::format("{} reads output {} of the {} node '{}', which {}", reading, output,
                                        producer->op(), cleaned, unmade_output_cause(*producer, output));
  // A further output that the reader does not make is a `ValueError`; a missing node for output 0
  // stays an `AssertionFailure`, like other missing nodes.
  if (output > 0) throw ValueError(cause);
  // A Const that holds no values: its own failure says why.
  if (valueless_constants_.count(missing) != 0) get_node_by_name(cleaned);
  throw AssertionFailure(fmt::format("Graph doesn't contain required node: {}; {}", missing, cause));
}

void ZIdudImporter::import_own(const zidud_ir::NodeDef& dnn_node) {
  // Stays in scope for the whole import, so what the importer allocates is attributed to this
  // operator and node.
  const AllocationSite site("importing", dnn_node.op(), dnn_node.name());
  const auto& table = zidud_reader::importer_table();
  try {
    if (auto it = table.find(dnn_node.op()); it != table.end()) {
      it->second(*this, dnn_node);
      // Runs after the importer because it checks what the importer has recorded; the fallback for
      // unknown operators skips it.
      check_recorded_shapes(dnn_node);
    } else {
      import_unknown(dnn_node);
    }
  } catch (const Error&) {
    rethrow_naming_passed_through(dnn_node);
  }
}

}  // namespace kestrova_qnf
