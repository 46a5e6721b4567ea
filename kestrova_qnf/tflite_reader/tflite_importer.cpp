#include "kestrova_qnf/tflite_reader/tflite_importer.hpp"

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {

TFLiteImporter::TFLiteImporter(TFLiteModelInput, Value, Value, std::optional<SubgraphNames>) {
  throw ValueError("The TFLite reader is not built yet");
}

ReaderResult TFLiteImporter::run() { throw ValueError("The TFLite reader is not built yet"); }

}  // namespace kestrova_qnf
