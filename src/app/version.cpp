/*
 * Returns the version and build identifier fixed at compile time.
 */
#include "app/version.hpp"

namespace quarn {

std::string_view version() { return QUARN_VERSION; }
std::string_view build_id() { return QUARN_BUILD_ID; }

}  // namespace quarn
