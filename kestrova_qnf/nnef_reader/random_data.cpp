#include "kestrova_qnf/nnef_reader/random_data.hpp"

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/random.hpp"

namespace kestrova_qnf::nnef_reader {

NdArray random_variable_data(const std::string& nnef_type, const IntList& shape) {
  if (nnef_type == "integer") return random_integers(0, 255, shape, dtypes::int32);
  if (nnef_type == "logical") return greater(random_sample(shape), NdArray::scalar(dtypes::float64, 0.5));
  if (nnef_type == "scalar") return astype(random_sample(shape), dtypes::float32);
  throw AssertionFailure("Unknown nnef dtype: " + nnef_type);
}

}  // namespace kestrova_qnf::nnef_reader
