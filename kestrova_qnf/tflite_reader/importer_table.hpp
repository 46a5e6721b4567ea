#pragma once
// What the importer table (importer_table.cpp) says of a builtin name beyond its importer.

#include <string_view>

namespace kestrova_qnf::tflite_reader {

// Whether the builtin name has an importer of its own: an entry of the table that is neither
// the one for the operators without importer nor CUSTOM's.
bool has_importer(std::string_view builtin_name);

}  // namespace kestrova_qnf::tflite_reader
