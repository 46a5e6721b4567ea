#pragma once
// Where qnf-convert puts its output and its memory-map picture, and how it writes them.
// Both pass the same guard and are written the same way.
//
// A regular file (or nothing) at the path is replaced atomically: the bytes go to a
// temporary file created exclusively, under a fresh name, in the same folder, which then
// takes the path's name; a replaced file's permission bits (no set-id bit) and, where the
// process may set them, its owner and group are kept, and a file this user may not write is
// refused, as `cp` does. A character device (/dev/null, /dev/stdout on a terminal) or a FIFO
// (/dev/stdout on a pipe) is written through, as `cp` does: the node stays what it is. A
// symbolic link is followed to its target; a link that leads nowhere or round in a loop, a
// directory, a block device and a socket are refused by name.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_qnf/core/ending_signals.hpp"

namespace kestrova_qnf {
class FileBytes;
}

namespace kestrova_qnf::cli {

struct OutputDestination {
  enum class Kind { replace_file, write_through };
  Kind kind = Kind::replace_file;
  std::string path;    // the file written: the output path, or its link's final target
  std::string folder;  // replace_file: the folder that receives the temporary file
  bool make_folder = false;  // replace_file: that folder is made first (in a folder that exists)
};

// What `output` names, or the reason it cannot be written (a text naming the path).
struct ResolvedOutput {
  std::optional<OutputDestination> destination;
  std::string problem;
};
ResolvedOutput resolve_output(const std::string& output);

// The picture's file: `save_map`, or "mem_map.png" in it where it names a folder (one that
// exists, or a path ending in '/'). A file's folder must exist, as the output's must; a
// folder named with a final '/' that does not exist yet is made when the picture is written,
// in a folder that must exist.
std::string picture_path(const std::string& save_map);
ResolvedOutput resolve_picture(const std::string& save_map);

// The guard of a run's destinations, checked before the model is read: the output and the
// picture are none of the model's files and can be written (resolve_output,
// resolve_picture), and the picture is not the output file. The reason and what to do.
struct DestinationRefusal {
  std::string problem;
  std::string remedy;  // "choose another output with -o", or the same for --save-map
};
std::optional<DestinationRefusal> refuse_destinations(const std::string& model, const std::string& output,
                                                      const std::optional<std::string>& save_map);

// The model's own file that `output` names (the model itself under another spelling or
// through a link, a file inside a model folder or inside the folder of an NNEF graph file
// given by itself, a file of a model path prefix such as a ZIdud IR model's .pb and .npy),
// compared by file identity; empty when it names none.
std::optional<std::string> model_file_named_by(const std::string& output,
                                               const std::string& model);

// Writes `bytes` to the destination. While a temporary file exists, SIGTERM, SIGINT,
// SIGHUP and SIGXFSZ remove it before the process ends with the signal's usual status.
// A failure removes the temporary file and throws ValueError naming the path and cause.
void write_output(const OutputDestination& destination, const FileBytes& bytes);
void write_output(const OutputDestination& destination, const std::vector<std::uint8_t>& bytes);

// The memory-map picture of one run. The writer draws it into a hidden scratch folder
// (".qnf-convert-map-*" in the nearest existing folder on the picture's way); commit() writes
// it to its destination as write_output does, once the model file is in place. The scratch
// folder is removed when the object goes away and on an ending signal, so that a failed
// conversion leaves neither picture nor folder.
class PendingPicture {
 public:
  // ValueError when the scratch folder cannot be made.
  explicit PendingPicture(const std::string& save_map);
  ~PendingPicture();
  PendingPicture(const PendingPicture&) = delete;
  PendingPicture& operator=(const PendingPicture&) = delete;

  // What the writer is given as save_map.
  const std::string& writer_path() const { return scratch_; }
  // A message of the writer's with the scratch paths replaced by the picture's own.
  std::string in_user_terms(const std::string& message) const;
  // Writes the picture, if the writer drew one, to its destination (looked at again first).
  void commit();

 private:
  std::string drawn_path() const;

  std::string save_map_;
  std::string scratch_;
  std::optional<ending_signals::RemovedOnSignal> removed_on_signal_;
};

}  // namespace kestrova_qnf::cli
