/*
 * Finds without inserting, so a failed lookup leaves the map unchanged when it throws.
 */
#include "kestrova_qnf/model_writer/writer_types.hpp"

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {

std::uint32_t LayersMap::at(std::string_view key) const {
  auto it = map_.find(key);
  if (it == map_.end()) throw KeyError(std::string(key));
  return it->second;
}

}  // namespace kestrova_qnf
