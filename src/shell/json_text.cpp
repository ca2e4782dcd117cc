// JSON text for values that carry texts from outside the program.
#include "shell/shell.hpp"

namespace quarn::shell {

std::string json_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace quarn::shell
