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

// Converts and writes the file. Progress lines go to the library's console; the summary
// line to `out`; an error's kind and text to `err`.
int convert(const ConvertRequest& request, std::ostream& out, std::ostream& err);

// parse_command_line, then convert. `process_ends_after`: see leave_memory_to_exit.
int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
        bool process_ends_after = false);

}  // namespace kestrova_qnf::cli
