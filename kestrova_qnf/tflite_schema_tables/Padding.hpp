#pragma once
// The padding modes of the TFLite schema, as the integers a TFLite buffer stores.

namespace kestrova_qnf::tflite {

class Padding {
 public:
  static const int SAME;
  static const int VALID;
};

}  // namespace kestrova_qnf::tflite
