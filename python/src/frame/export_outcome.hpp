#pragma once
// What a finished export tells its caller besides success: an old target
// that was replaced but could not be removed, as a RuntimeWarning naming
// the folder left behind and why. A RuntimeWarning is shown by the default
// warnings filters (a ResourceWarning is not), and a full copy of an old
// export left on disk is not something to pass over silently.
#include "export/target_replace.hpp"

namespace orvane::py {

// Call with the interpreter lock held, after the export; raises when a
// warnings filter turns the warning into an error.
void warn_of_leftovers(const Placed& placed);

}  // namespace orvane::py
