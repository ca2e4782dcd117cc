#pragma once
// The files compiled into the program (library quarn_embedded): the offline
// page, the permission data and the configuration, brotli-compressed.

#include <span>

#include "shell/context.hpp"

namespace quarn::shell {

std::span<const EmbeddedFile> embedded_files();

}  // namespace quarn::shell
