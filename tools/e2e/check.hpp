#pragma once
// The end-to-end check: random networks (onnx_generator.hpp) written in each model format
// (forms.hpp), converted as qnf-convert converts them (options included), each written file
// evaluated by the test evaluator and compared with what ONNX Runtime computes on the ONNX
// form of the same network.
//
// - The oracle: scripts/onnx_reference.js with onnxruntime-node (graph optimisations off),
//   spawned once per batch as a fixed command on the check's own scratch folder; it shares
//   no code with the converter or the evaluator.
// - The comparison, output by output: the same names (or those --output-names and
//   --input-names ask for), the shape (re-laid where the converter says the file holds the
//   NCHW tensor in NHWC), the element type (or the one --output-type asks for), and the
//   values: float within a relative 1e-4, a quantised output (or a float one that the
//   network dequantises from a grid) within one step of its grid (a constant's stored
//   integers dequantised exactly), other integers exactly.
//   Options that change what is asked (cuts, requantised filters: option_draws.hpp) change
//   the reference: ONNX Runtime computes what they ask of the network.
// - A conversion error counts as a refusal only when a row of the README's tables under
//   "What it does not do here" (for the format, or for every format) names it: the row's
//   kind and the quoted first words of its message ("…" for a name or number). A row that
//   quotes no words names nothing; any other error is a failure. A model written in a form the
//   converter must refuse (WrittenModel::must_refuse), or converted with options that leave an
//   output without the name of its own it needs (own_name_refusal), fails where it converts;
//   that refusal fails where no output needs one.
// - A failure is shrunk (model outputs and nodes dropped, nodes cut off into model inputs,
//   while the same kind of failure holds) and written with its reference into the findings
//   folder, with the one-line command that replays it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "kestrova_qnf/core/ndarray.hpp"
#include "testsupport/numeric/numeric_check.hpp"
#include "tools/e2e/forms.hpp"
#include "tools/e2e/network.hpp"
#include "tools/e2e/option_draws.hpp"

namespace kestrova_qnf::e2e {

struct CheckSettings {
  std::filesystem::path node = "node";         // the Node.js program
  std::filesystem::path oracle_script;          // scripts/onnx_reference.js
  std::filesystem::path onnxruntime;            // folder of onnxruntime-node (npm --prefix)
  std::filesystem::path readme;                 // README.md: the refusal tables
  std::filesystem::path scratch;                // the check's own folder (emptied first)
  std::filesystem::path findings;               // where failures are written
  std::string program = "e2e_check";            // how the rerun commands name this program
  std::vector<std::string> forms;               // formats to check (all when empty)
  std::size_t batch = 100;                      // networks per ONNX Runtime run
  bool shrink = true;
  std::size_t shrink_limit = 10;  // failures shrunk in one run (the others are written whole)
  bool layers = false;            // a replay that fails prints what each layer of the file holds
};

struct CheckTotals {
  std::size_t passed = 0, refused = 0, skipped = 0, failed = 0;
};

// Checks the networks of seeds [first, first + count) in every chosen format; prints one
// line per failure (and its shrunk model) and the totals per format.
CheckTotals check_seeds(const CheckSettings& settings, std::uint64_t first, std::uint64_t count, std::ostream& out);

// Replays a finding folder written by a failure (no ONNX Runtime needed: its outputs are
// stored there). Returns "" when the file now computes the stored outputs (or is refused by
// a listed form), else what differs.
std::string replay(const CheckSettings& settings, const std::filesystem::path& folder);

// The refusal rule on its own: whether `error` ("<Kind>: <text>") is a form that a row of the
// README `readme_text` names for the format under `heading` (or for every format): the row's
// kind, and one of its quotes opening the text. Returns the row's "What" cell, or nothing.
std::optional<std::string> listed_refusal(const std::string& readme_text, const std::string& heading,
                                          const std::string& error, const Network& network);

// Whether a refusal `error` ("<Kind>: <text>") names the node a model must be refused for
// (WrittenModel::refusal_opens and refusal_holds): its text opens with `opens` (the operator
// and the node; any opening where it is "") and holds each of `holds` (what of the node it
// refuses).
bool names_the_refused_node(const std::string& error, const std::string& opens, const std::vector<std::string>& holds);

// Whether the form's model of `drawn` is refused without the node `node` (the node, the nodes that
// read what it computes, and the model outputs among those left out, written into `dir`): where it
// is, a refusal that does not name the node drawn to be refused (WrittenModel::refused_node) has a
// cause that comes first, and counts. False where nothing else is left.
bool refused_without(const ModelForm& form, const Network& drawn, const std::string& node,
                     const std::filesystem::path& dir);

// The form drawn to convert that a refusal `error` names (Network::must_convert,
// WrittenModel::must_convert), as "'<name>', <the form>, which must convert"; "" where it names
// none. A name counts quoted whole, or as the front of a name a writer made of it ('<name>/...')
// or the converter made of it ('<name>_ks_...', a layer of its own for the node), or as the node a
// shape propagation error names unquoted.
// Such a refusal fails, whatever row of the README its words match.
std::string names_a_form_that_must_convert(const std::string& error, const Network& network,
                                          const WrittenModel& written);

// The failure of a refusal `error` under --input-type that calls an int8 or uint8 model input
// plain integers where DequantizeLinears or QLinear operators of one grid read it, directly or
// through nodes that only move it (stored_input_grid): the converter makes such an input a
// quantised input on that grid. "" otherwise (and where `options` ask no --input-type).
std::string stored_input_refused_as_plain(const std::string& error, const Network& network,
                                          const std::vector<std::string>& options);

// Whether the draws give the model a cause of refusal besides its forms drawn to convert, so that
// its refusal may name one of them: the form written must be refused (`must_refuse`: a default
// shape a node cannot take, an int64 output the file cannot deliver, an output without the name
// of its own it needs), the ONNX form leaves open a dimension besides the batch of an input of
// another rank than 4 (which no option closes), or the QNF form's file holds a layer its reader
// does not read back (`row`, the README row the refusal matches).
bool another_cause_of_refusal(const Network& network, const std::string& form, const std::string& must_refuse,
                              const std::optional<std::string>& row);

// The tolerance of a float output of the reference network: one step of the grid it was
// dequantised from (through operations that move no value by more than their operand), plus
// one step of a coarser grid in front of a requantisation; 0 (compared relatively) where it
// was dequantised from none, or from a constant's stored integers (exact values).
double float_output_step(const Network& reference, const std::string& output);

// The first element of `actual` outside the tolerance around `expected`, in words naming `what`
// ("" where there is none): within one step of a grid where `step` > 0 (and the rounding of
// float32 arithmetic on values of that size), else within a relative 1e-4; NaN only where NaN is
// expected, and equal values (infinities of one sign too) are equal. With `log_of_float32`
// (log_result), a value whose reference lies below log(FLT_MIN) within the Log of two steps of
// 2^-149 about the reference's operand, and where the reference is -inf (its operand given as 0)
// any value below log(FLT_MIN).
std::string first_difference(const std::string& what, const NdArray& actual, const NdArray& expected, double step,
                             bool log_of_float32 = false);

// Whether a float output of the reference network is the Log of a value (through operations that
// move values and compute none): where the reference's Log lies below log(FLT_MIN), its float32
// operand lay below float32's normal range, which holds it to a step of 2^-149 alone, and the
// output is compared within the Log of that step.
bool log_result(const Network& reference, const std::string& output);

// ---- two orders of one network's nodes ----
// About one conversion in three is made again from the model the form writes with the network's
// nodes in another order (other_order), and the two files must be one (names, shapes, types,
// grids, layouts, the same values and the layers taken by name). Such a comparison proves that it
// compares the two orders: each conversion carries the order of the nodes it was written from,
// which must be the network's own and the other; and where the two written models hold the same
// bytes (the form writes both orders alike), the form must write the reordered network so too.

// The share of conversions whose form writes the network's nodes in another order as well.
constexpr double kOtherOrderShare = 0.35;

// The network in another order of its nodes, where the draw for it and the form asks one (seeded
// by the network's seed and the form, so that a shrunk network keeps the draw).
std::optional<Network> other_order(const Network& net, const ModelForm& form);

// The two files of one model in two orders must compute the same values: an output's values (its
// stored integers, where it has a grid) are compared within this relative tolerance, none.
constexpr double kOrderValueTolerance = 0.0;

// The names of a network's nodes in its order: the order a written model was written in.
std::vector<std::string> node_order(const Network& net);

// A digest of the files a form wrote for a model (the file or folder `path`, with what the form
// wrote beside a file in its folder: the QNF form's ONNX source).
std::uint64_t written_digest(const WrittenModel& written);

// A written model converted: the order of the nodes of the network it was written from, the digest
// of the files the conversion was given (read in the same step), and the conversion.
struct ConvertedOrder {
  WrittenModel written;
  std::vector<std::string> nodes;
  std::uint64_t digest = 0;
  testsupport::ConvertedModel converted;
};
ConvertedOrder convert_written(const Network& written_from, const WrittenModel& written,
                               const std::vector<std::string>& options, bool note_steps = false);

// Why a comparison of `first` (the request's network converted) with `second` (what was converted
// as the network in the order `other`) would not compare two orders: the same files, where the
// form writes `other` otherwise (written into `dir` to see). "" where it compares them.
std::string blind_order_comparison(const ModelForm& form, const FormRequest& request, const ConvertedOrder& first,
                                   const Network& other, const ConvertedOrder& second,
                                   const std::filesystem::path& dir);

// The request's network in the order `other`, written by the form into `dir`/other_order,
// converted and compared with `own` on the reference's inputs.
struct OrderComparison {
  bool written_apart = false;  // the two written models differ (else the form writes both orders alike)
  bool files_compared = false;  // both converted, and their ports, values and layers were compared
  std::string kind;            // of a failure: its kind, kept while the model is shrunk
  std::string failure;         // what differs, or why the comparison is blind; "" where the files agree
};
OrderComparison compare_orders(const ModelForm& form, const FormRequest& request, const ConvertedOrder& own,
                               const Network& other, const testsupport::ReferenceCase& ref,
                               const std::filesystem::path& dir);

// What a run counts of one form's two-order comparisons: the models checked (not skipped), those
// checked in another order too, of those the ones whose written models differ, and the ones whose
// two files were compared (both converted).
struct OrderTotals {
  std::size_t checked = 0, reordered = 0, written_apart = 0, files_compared = 0;
};
// A run of at least this many models of a form checked must have compared that form's two orders.
constexpr std::size_t kOrderCoverageModels = 100;
// Why a run's totals show the form's two-order comparison left out ("" where they do not): over
// kOrderCoverageModels models checked or more, none checked in another order, none written in
// another order, or none whose two files were compared.
std::string order_comparison_left_out(const OrderTotals& totals);

}  // namespace kestrova_qnf::e2e
