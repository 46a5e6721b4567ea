// clean_filename: a SavedModel packed as a tar archive is unpacked beside the archive, and
// the directory that holds "saved_model.pb" takes the archive's place.

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/driver/file_paths.hpp"
#include "kestrova_qnf/driver/kestrova_optimizer.hpp"
#include "kestrova_qnf/driver/tar_archive.hpp"

namespace kestrova_qnf {

namespace {
// Removes every non-overlapping occurrence of `what`, left to right, in one pass.
std::string remove_all(const std::string& text, const std::string& what) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, from)) {
    out.append(text, from, at - from);
    from = at + what.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}
}  // namespace

namespace tar {

std::string target_directory(const std::string& archive_path) {
  // Only the archive's own name loses its tar suffixes: a directory whose name happens to
  // hold one stays as it is, so the archive is unpacked beside itself.
  const std::size_t slash = archive_path.rfind('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  std::string name = archive_path.substr(name_at);
  for (const char* suffix : {".tar.gz", ".tar.bz2", ".tar.xz", ".tgz", ".tar"}) {
    name = remove_all(name, suffix);
  }
  return archive_path.substr(0, name_at) + name;
}

}  // namespace tar

ModelArgument KestrovaOptimizer::clean_filename(const ModelArgument& filename) {
  if (!filename.is_path()) return filename;
  const std::string& path = filename.path();
  if (!paths::exists(path) || !paths::is_file(path) || !tar::is_tar_archive(path)) {
    return filename;
  }

  std::string target;
  {
    tar::TarArchive archive(path);
    target = tar::target_directory(path);
    // An archive named only by tar suffixes (".tar", "..tar") leaves no name of its own:
    // it would be unpacked into the directory that holds it, or the one above.
    const std::string name = target.substr(target.rfind('/') + 1);
    if (name.empty() || name == "." || name == "..") {
      throw ValueError("Refusing to unpack tar archive '" + path +
                       "': without its tar suffixes its name leaves no directory of its own "
                       "to unpack into");
    }
    print("EXTRACTING TAR FILE TO -> {}", target);
    archive.extract_all(target);
  }

  if (!paths::exists(target + "/saved_model.pb")) target = target + "/" + target + "/saved_model";
  if (!paths::exists(target + "/saved_model.pb")) {
    throw ValueError(
        "Unable to located 'saved_model.pb' file within the provided tarfile. Please manually "
        "unzip and convert using the directory that contains 'saved_model.pb'");
  }
  return ModelArgument(target);
}

}  // namespace kestrova_qnf
