/*
 * Holds the update hooks under a lock; readers get a copy, never the stored one.
 */
#include "desktop/update_hooks.hpp"

#include "util/guarded.hpp"

namespace quarn {

namespace {
Guarded<UpdateHooks> HOOKS;
}

void set_update_hooks(UpdateHooks hooks) { HOOKS.replace(std::move(hooks)); }
UpdateHooks update_hooks() { return HOOKS.copy(); }

}  // namespace quarn
