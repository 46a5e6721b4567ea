/*
 * Declares the window operation importers under one common signature, so they can be called alike
 * through a table; the operation is read-only and nothing is returned, so what an importer
 * produces reaches the caller through the reader.
 */
#pragma once
// The sliding-window importers (window.cpp), listed in layer_importers() (layer.cpp).

#include "kestrova_qnf/nnef_reader/nnef_importer.hpp"
#include "kestrova_qnf/nnef_reader/parser/document.hpp"

namespace kestrova_qnf::nnef_reader {

void import_conv(NNEFImporter& reader, const nnef::Operation& op);
void import_box(NNEFImporter& reader, const nnef::Operation& op);
void import_avg_pool(NNEFImporter& reader, const nnef::Operation& op);
void import_max_pool(NNEFImporter& reader, const nnef::Operation& op);
void import_sample(NNEFImporter& reader, const nnef::Operation& op);
void import_separable_conv(NNEFImporter& reader, const nnef::Operation& op);
void import_separable_deconv(NNEFImporter& reader, const nnef::Operation& op);

}  // namespace kestrova_qnf::nnef_reader
