/*
 * Defines the two padding codes: 0 for SAME, 1 for VALID.
 */
#include "kestrova_qnf/tflite_schema_tables/Padding.hpp"

namespace kestrova_qnf::tflite {

const int Padding::SAME = 0;
const int Padding::VALID = 1;

}  // namespace kestrova_qnf::tflite
