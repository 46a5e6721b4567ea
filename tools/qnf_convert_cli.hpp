#pragma once
// qnf-convert: the host program that converts one model file into a QNF file.
//
// It maps command-line options onto the driver's and the writer's constructor options,
// runs the conversion (driver construction, then the writer's run()), and writes the
// returned bytes. Exit status: 0 on success, 1 on a conversion error (its kind and text
// on standard error, no output file), 2 on a usage error.

#include <iosfwd>
#include <optional>
#include <string>

#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"
#include "kestrova_qnf/driver/kestrova_optimizer.hpp"

namespace kestrova_qnf::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitConversionError = 1;
inline constexpr int kExitUsage = 2;

struct ConvertRequest {
  std::string model;   // the model path
  std::string output;  // the QNF file to write
  std::string name;    // the model's name in the file
  OptimizerOptions driver;
  ExporterOptions writer;
  // The process ends right after the conversion: its memory is left to the system instead
  // of being freed record by record.
  bool leave_memory_to_exit = false;
};

struct ParseOutcome {
  std::optional<ConvertRequest> request;  // empty: stop with exit_code
  int exit_code = kExitOk;
};

// Parses the command line. --help and --version print and stop with 0; a usage error
// prints the reason and stops with 2.
ParseOutcome parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                std::ostream& err);

// Whether the output can be written without replacing what it must not: not one of the
// model's own files (by file identity), not a folder, a block device or a link to nothing,
// and in a folder that exists and takes new files. Says why not on `err` (a usage error).
// Checked before the model is read.
bool destination_is_usable(const ConvertRequest& request, std::ostream& err);

// The driver's options of a request: request.driver with the names asked for the file's
// inputs, outputs and extra constants reserved (OptimizerOptions::names_asked), which are
// known before the model is read. Every conversion of a request constructs its driver with these.
OptimizerOptions driver_options(const ConvertRequest& request);

// Converts and writes the file (see output_destination.hpp for how). Progress lines go to
// the library's console; the summary to `out`: the "Wrote" line, then one line per model
// input and output of the file (name, shape, element type, and "NHWC (source NCHW)" where
// the converter laid an NCHW tensor out as NHWC); an error's kind and text to `err`.
int convert(const ConvertRequest& request, std::ostream& out, std::ostream& err);

// parse_command_line, destination_is_usable, then convert. `process_ends_after`: see leave_memory_to_exit.
int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
        bool process_ends_after = false);

}  // namespace kestrova_qnf::cli
