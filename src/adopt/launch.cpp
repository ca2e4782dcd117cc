/*
 * Runs the launch-time adoption in order, returning early when the bundle step has started another
 * copy.
 */
#include "adopt/launch.hpp"

#include "adopt/home.hpp"
#include "adopt/relocate.hpp"
#include "adopt/web_data.hpp"

namespace quarn::adopt {

LaunchAdoption at_launch(std::string_view identifier, const std::vector<std::string>& args) {
  LaunchAdoption out;
  // Must come first: `bundle_at_launch`, `home` and `web_data_at_launch` all check `migrates()`,
  // which reads PLACE.
  locate();
  if (bundle_at_launch(identifier, args)) {
    out.handed_over = true;
    return out;
  }
  out.home_problem = home();
  web_data_at_launch(identifier);
  return out;
}

}  // namespace quarn::adopt
