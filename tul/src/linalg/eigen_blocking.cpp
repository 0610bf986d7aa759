#include "tul/eigen_blocking.hpp"

#include <Eigen/Core>

namespace tul {

void fix_eigen_blocking() noexcept {
  // A function-local static: set once, before any caller goes on, however
  // many threads arrive together.
  static const bool fixed = [] {
    Eigen::setCpuCacheSizes(kEigenL1CacheBytes, kEigenL2CacheBytes, kEigenL3CacheBytes);
    return true;
  }();
  static_cast<void>(fixed);
}

}  // namespace tul
