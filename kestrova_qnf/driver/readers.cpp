/*
 * Fills the table of reader factories that the driver draws on, one callable per model format. The
 * TFLite, QNF and NNEF readers are linked in and built directly, while the ONNX and ZIdud readers
 * come from shared libraries that are opened at the first call of their factory. Each factory
 * hands back a ReaderPtr, so the caller does not see which way was taken.
 */
#include "kestrova_qnf/driver/readers.hpp"

#include "kestrova_qnf/core/on_demand_library.hpp"
#include "kestrova_qnf/nnef_reader/nnef_importer.hpp"
#include "kestrova_qnf/qnf_reader/qnf_importer.hpp"

namespace kestrova_qnf {

namespace {
// The entry point `entry` of the reader module `file_name` of this build, loaded on first use.
template <class Make>
Make* reader_entry(const char* feature, const char* file_name, const char* entry) {
  // The returned pointer is kept by the callers long after this local object is gone, so it relies
  // on the library staying loaded.
  const OnDemandLibrary module(feature, library_of_this_build(file_name));
  Make* make = nullptr;
  module.bind(make, entry);
  return make;
}
}  // namespace

ReaderFactories ReaderFactories::built_in() {
  ReaderFactories f;
  f.tflite = [](TFLiteModelInput model, std::optional<SubgraphNames> subgraph_names) -> ReaderPtr {
    return std::make_unique<ReaderAdapter<TFLiteImporter>>(std::move(model), Value("none"),
                                                           Value(1), std::move(subgraph_names));
  };
  f.qnf = [](const std::string& path) -> ReaderPtr {
    return std::make_unique<ReaderAdapter<QNFImporter>>(path);
  };
  f.onnx = [](const std::string& path, const std::string& input_format, const IntList& default_shape,
              std::optional<SubgraphNames> subgraph_names, DType model_input_type) -> ReaderPtr {
    // A function-local static is bound once, even with several threads. If the binding throws, the
    // static stays unset and the next call tries again.
    static MakeONNXReader* const make = reader_entry<MakeONNXReader>(
        "Reading ONNX models", "libkestrova_qnf_onnx_reader.so", "kq_make_onnx_reader");
    return ReaderPtr(
        make(path, input_format, default_shape, std::move(subgraph_names), model_input_type));
  };
  f.zidud = [](const std::string& prefix, const IntList& default_shape,
               const UserOps& user_ops) -> ReaderPtr {
    static MakeZIdudReader* const make = reader_entry<MakeZIdudReader>(
        "Reading ZIdud models", "libkestrova_qnf_zidud_reader.so", "kq_make_zidud_reader");
    return ReaderPtr(make(prefix, default_shape, user_ops));
  };
  f.nnef = [](const std::string& path, const std::string& nnef_format,
               const UserOps& user_ops) -> ReaderPtr {
    return std::make_unique<ReaderAdapter<NNEFImporter>>(path, nnef_format, user_ops);
  };
  // The tensorflow member is left empty on purpose of the table's rule: load_reader then throws
  // ModuleNotFoundError for it.
  return f;
}

}  // namespace kestrova_qnf
