#include "tul/message.hpp"

#include "tul/internal_failure.hpp"

namespace tul {

std::string format_message(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string text;
  text.reserve(pattern.size() + 32);
  auto next = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
      require(next != args.end(), "message pattern has more placeholders than arguments");
      text += *next++;
      ++i;
    } else {
      text += pattern[i];
    }
  }
  require(next == args.end(), "message pattern has fewer placeholders than arguments");
  return text;
}

}  // namespace tul
