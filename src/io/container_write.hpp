#pragma once
// The last step of every export: a finished container is written in one
// output format into a temporary sibling of the target, which then replaces
// the target. An existing target is refused unless overwriting is allowed.
#include <filesystem>

#include "core/core_error.hpp"
#include "io/output_format.hpp"
#include "tul/container.hpp"

namespace orvane {

// ".{stem}.tmp.{pid}.{nanos}{rest}" beside the target, where rest keeps
// every extension of the target's name from its first inner dot, so the
// writers see the target's own ending.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// Writes `container` (only read) as `format` at `target`. Any entry at the
// target, a symbolic link included (dangling or not), counts as existing. A
// fixel directory needs at least one fixel. A failure removes the temporary
// output; the target is left untouched unless the failure comes after it was
// removed (directory outputs only). An I/O failure names the path of the
// stage that failed.
CoreResult<Ok> write_container_atomic(const tul::TulContainer& container, const std::filesystem::path& target,
                                      OutputFormat format, bool overwrite);

}  // namespace orvane
