// clean_filename: a SavedModel packed as a tar archive is unpacked into a private temporary
// directory, and the directory in it that holds "saved_model.pb" takes the archive's place.
// Nothing is written beside the archive.

#include <filesystem>
#include <typeinfo>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/driver/archive_route.hpp"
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

namespace {

// A member name as a path below the unpack folder ("./a//b/" -> "a/b"); empty for a name
// that the unpacking refuses (absolute, or with a ".." component).
std::string below_root(const std::string& name) {
  if (name.empty() || name.front() == '/') return {};
  const std::filesystem::path normal = std::filesystem::path(name).lexically_normal();
  std::string text;
  for (const auto& part : normal) {
    if (part == "..") return {};
    if (part.empty() || part == ".") continue;
    text += (text.empty() ? "" : "/") + part.string();
  }
  return text;
}

// What the members say of one path: whether the unpacked tree has something there (the
// path itself or a member below it), and whether that is a regular file of its own.
struct Presence {
  bool present = false;
  bool regular_file = false;
};
Presence presence_of(const std::vector<tar::MemberName>& members, const std::string& path) {
  Presence p;
  for (const tar::MemberName& m : members) {
    const std::string name = below_root(m.name);
    if (name == path) {
      p.present = true;
      p.regular_file = m.regular_file;  // a later member of the same name replaces an earlier
    } else if (name.size() > path.size() && name.compare(0, path.size() + 1, path + "/") == 0) {
      p.present = true;
      p.regular_file = false;
    }
  }
  return p;
}

// The refusal of an archive that holds no "saved_model.pb" where clean_filename looks for one.
[[noreturn]] void refuse_missing_saved_model(const std::string& path) {
  throw ValueError(
      "Unable to locate 'saved_model.pb' file within the provided tarfile '" + path +
      "'. Please manually unzip and convert using the directory that contains "
      "'saved_model.pb'");
}

// Whether the member names alone tell what unpacking `members` makes: every name stays below
// the unpack folder within the longest name unpacked, no member is a link (which may put a
// file where no member names one), and the walk read them all within the limits of what is
// unpacked (beyond them the unpacking refuses the archive by its own message).
bool names_tell_the_tree(const std::vector<tar::MemberName>& members) {
  // A name the unpacking refuses: empty, absolute, or with a ".." component.
  const auto refused = [](const std::string& name) {
    if (name.empty() || name.front() == '/') return true;
    for (const auto& part : std::filesystem::path(name)) {
      if (part == "..") return true;
    }
    return false;
  };
  if (members.size() > tar::kMaxMembers) return false;
  std::uint64_t total = 0;
  for (const tar::MemberName& m : members) {
    if (m.link || refused(m.name) || m.name.size() > tar::kMaxMemberNameBytes) return false;
    if (m.size > tar::kMaxUnpackedBytes - total) return false;
    total += m.size;
  }
  return true;
}

}  // namespace

void refuse_archive_route_before_unpacking(const ModelArgument& filename, const RouteOptions& options,
                                           const DriverEnvironment& environment) {
  if (!filename.is_path()) return;
  const std::string& path = filename.path();
  if (!paths::exists(path) || !paths::is_file(path) || !tar::is_tar_archive(path)) return;
  // The routes an unpacked SavedModel takes: the Keras route needs TensorFlow from the
  // environment; the SavedModel route runs the probes' and converters' of ModelUtils, and
  // the built-in ones need TensorFlow from this build (after the calibration data, when
  // quantising). A substitute ModelUtils may do otherwise: then only unpacking tells.
  const bool keras_fails = !environment.frameworks.available(Framework::tensorflow);
  const ModelUtils* utils = environment.utils.get();
  const bool built_in_utils = utils != nullptr && typeid(*utils) == typeid(ModelUtils);
  const bool saved_model_fails = built_in_utils && !options.quantize &&
                                 !installed_frameworks().available(Framework::tensorflow);

  // Where clean_filename looks for "saved_model.pb": at the top, else below the folder the
  // archive was made from.
  const std::filesystem::path stored =
      std::filesystem::path(tar::target_directory(path)).relative_path().lexically_normal();
  const std::string stored_folder =
      stored.empty() || *stored.begin() == ".." ? std::string() : below_root((stored / "saved_model").string());
  const std::vector<tar::MemberName> members = tar::member_names(
      path,
      [&](const std::vector<tar::MemberName>& so_far) {
        // Both routes fail alike once "saved_model.pb" is at the top: no further name matters.
        if (!(keras_fails && saved_model_fails)) return false;
        const tar::MemberName& last = so_far.back();
        return last.regular_file && below_root(last.name) == "saved_model.pb";
      },
      tar::kMaxMembers + 1);

  // An archive whose names put "saved_model.pb" in neither place holds no SavedModel that
  // clean_filename would find: refused as it would refuse it, with nothing unpacked (a packed
  // NNEF folder, or a SavedModel folder archived under a name of its own: "m/saved_model.pb").
  const Presence top = presence_of(members, "saved_model.pb");
  const Presence below =
      stored_folder.empty() ? Presence{} : presence_of(members, stored_folder + "/saved_model.pb");
  if (!top.present && !below.present && names_tell_the_tree(members)) refuse_missing_saved_model(path);
  if (!keras_fails && !saved_model_fails) return;

  // A link may put a file where no member names it: only unpacking tells then (unless both
  // routes fail alike, whatever the links make).
  if (!(keras_fails && saved_model_fails)) {
    for (const tar::MemberName& m : members) {
      if (m.link) return;
    }
  }
  std::string folder;
  if (top.present) {
    if (!top.regular_file) return;
  } else if (below.present && below.regular_file) {
    folder = stored_folder + "/";
  } else {
    return;
  }
  // Rule 2 (Keras SavedModel) before rule 3 (SavedModel), as the route choice asks them.
  const bool keras = presence_of(members, folder + "fingerprint.pb").present &&
                     presence_of(members, folder + "keras_metadata.pb").present;
  if (keras ? keras_fails : saved_model_fails) raise_missing_framework(Framework::tensorflow);
}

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
  if (!paths::exists(target + "/saved_model.pb")) refuse_missing_saved_model(path);
  return {ModelArgument(target), std::move(unpacked)};
}

}  // namespace kestrova_qnf
