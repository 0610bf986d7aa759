#pragma once
// Construction of the odf8 sphere from its geometry (private to the library).
#include <vector>

#include "tul/formats/dsistudio_odf8.hpp"

namespace tul::odf8 {

struct Tables {
  std::vector<SphereVertex> vertices;  // loaded coordinates
  std::vector<SphereFace> faces;
};

Tables construct_tables();

}  // namespace tul::odf8
