#pragma once
// Numbers, shapes and message patterns as messages show them: the core
// fills its messages exactly as the container library fills its own.
#include "tul/message.hpp"

namespace orvane {

using tul::format_debug_number;
using tul::format_fixed;
using tul::format_message_number;
using tul::format_message;
using tul::format_number;
using tul::format_shape;

}  // namespace orvane
