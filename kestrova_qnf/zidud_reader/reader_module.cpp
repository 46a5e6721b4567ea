// The entry point through which the driver loads this reader the first time it reads a
// ZIdud model (see ReaderFactories::built_in).

#include "kestrova_qnf/core/reader_api.hpp"
#include "kestrova_qnf/zidud_reader/zidud_importer.hpp"

extern "C" kestrova_qnf::MakeZIdudReader kq_make_zidud_reader;

kestrova_qnf::ModelReader* kq_make_zidud_reader(const std::string& prefix,
                                                const kestrova_qnf::IntList& default_shape,
                                                const kestrova_qnf::UserOps& user_ops) {
  using namespace kestrova_qnf;
  return new ReaderAdapter<ZIdudImporter>(ZIdudModel(prefix), default_shape, user_ops);
}
