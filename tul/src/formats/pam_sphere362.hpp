#pragma once
// The built-in 362-vertex hemisphere used as the PAM sphere when a container
// names no sphere of its own.
#include <array>
#include <cstddef>
#include <span>

#include "tul/container.hpp"

namespace tul {

inline constexpr std::size_t kPamSphere362Count = 362;

std::span<const Float3, kPamSphere362Count> pam_sphere362();

}  // namespace tul
