// clean_filename: a SavedModel packed as a tar archive is unpacked into a private temporary
// directory, and the directory in it that holds "saved_model.pb" takes the archive's place.
// Nothing is written beside the archive.

#include <filesystem>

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
  // hold one stays as it is.
  const std::size_t slash = archive_path.rfind('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  std::string name = archive_path.substr(name_at);
  for (const char* suffix : {".tar.gz", ".tar.bz2", ".tar.xz", ".tgz", ".tar"}) {
    name = remove_all(name, suffix);
  }
  return archive_path.substr(0, name_at) + name;
}

}  // namespace tar

KestrovaOptimizer::CleanedModel KestrovaOptimizer::clean_filename(const ModelArgument& filename) {
  if (!filename.is_path()) return {filename, nullptr};
  const std::string& path = filename.path();
  if (!paths::exists(path) || !paths::is_file(path) || !tar::is_tar_archive(path)) {
    return {filename, nullptr};
  }

  tar::TarArchive archive(path);
  auto unpacked = std::make_shared<const paths::TemporaryDirectory>(
      "kestrova_qnf-unpack-", "the tar archive '" + path + "'");
  const std::string& root = unpacked->path();
  print("EXTRACTING TAR FILE TO -> {}", root);
  archive.extract_all(root);

  // A SavedModel archived from the directory that holds it keeps that directory's path
  // (without its suffixes) above its own "saved_model" directory.
  std::string target = root;
  if (!paths::exists(target + "/saved_model.pb")) {
    const std::filesystem::path stored =
        std::filesystem::path(tar::target_directory(path)).relative_path().lexically_normal();
    if (!stored.empty() && *stored.begin() != "..") {
      target = (std::filesystem::path(root) / stored / "saved_model").string();
    }
  }
  if (!paths::exists(target + "/saved_model.pb")) {
    throw ValueError(
        "Unable to locate 'saved_model.pb' file within the provided tarfile '" + path +
        "'. Please manually unzip and convert using the directory that contains "
        "'saved_model.pb'");
  }
  return {ModelArgument(target), std::move(unpacked)};
}

}  // namespace kestrova_qnf
