#pragma once
// The version of this program and the build identifier its runtime carries.

#include <string_view>

namespace quarn {

std::string_view version();   // "0.1.24"
std::string_view build_id();  // the version and the source revision, as in the runtime's BUILD

}  // namespace quarn
