#pragma once
// Where qnf-convert puts its output, and how it writes it there.
//
// A regular file (or nothing) at the output path is replaced atomically: the bytes go to a
// temporary file created exclusively, under a fresh name, in the same folder, which then
// takes the output's name. A character device (/dev/null, /dev/stdout on a terminal) or a
// FIFO is written through, as `cp` does: the node stays what it is. A symbolic link is
// followed to its target; a link that leads nowhere, a directory, a block device and a
// socket are refused by name.

#include <optional>
#include <string>

namespace kestrova_qnf {
class FileBytes;
}

namespace kestrova_qnf::cli {

struct OutputDestination {
  enum class Kind { replace_file, write_through };
  Kind kind = Kind::replace_file;
  std::string path;    // the file written: the output path, or its link's final target
  std::string folder;  // replace_file: the folder that receives the temporary file
};

// What `output` names, or the reason it cannot be written (a text naming the path).
struct ResolvedOutput {
  std::optional<OutputDestination> destination;
  std::string problem;
};
ResolvedOutput resolve_output(const std::string& output);

// The model's own file that `output` names (the model itself under another spelling or
// through a link, a file inside a model folder, a file of a model path prefix such as a
// ZIdud IR model's .pb and .npy), compared by file identity; empty when it names none.
std::optional<std::string> model_file_named_by(const std::string& output,
                                               const std::string& model);

// Writes `bytes` to the destination. While a temporary file exists, SIGTERM, SIGINT,
// SIGHUP and SIGXFSZ remove it before the process ends with the signal's usual status.
// A failure removes the temporary file and throws ValueError naming the path and cause.
void write_output(const OutputDestination& destination, const FileBytes& bytes);

}  // namespace kestrova_qnf::cli
