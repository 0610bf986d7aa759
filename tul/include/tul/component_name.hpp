#pragma once
// The rule for names that the container writers turn into file names.
#include <cstddef>
#include <string_view>

#include "tul/result.hpp"

namespace tul {

// The most bytes a file system holds in one component of a path (NAME_MAX
// of Linux file systems); a ZIP member is extracted under the same limit.
inline constexpr std::size_t kMaxComponentBytes = 255;

// True when `name` can stand as one file-name component as it is: not empty,
// not "." or "..", and holding no separator, drive/stream colon, NUL byte or
// other control character (C0, DEL or C1), any of which could place the file
// outside its directory or give it a name no listing shows as it is.
bool is_plain_component_name(std::string_view name);

// Array and group names become single file-name components; a name that is
// not plain (above) is refused (InvalidArgument) before anything of it is
// written. `what` is "group" or "array"; `group` names the map the name comes
// from, for the message.
Result<Ok> check_component_name(std::string_view what, std::string_view group, std::string_view name);

}  // namespace tul
