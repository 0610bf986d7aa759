#pragma once

namespace tul {
// The container library's version, written into the headers it produces.
const char* library_version();
}  // namespace tul
