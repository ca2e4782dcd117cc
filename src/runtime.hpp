#pragma once
// The runtime shipped in the application bundle (runtime/bundle.hpp), the
// home's `quarn` command scripts (runtime/scripts.hpp) and the system-wide
// command (runtime/system_command.hpp). Include the piece you need; this
// header gathers them for code written before they were split.

#include "runtime/bundle.hpp"
#include "runtime/scripts.hpp"
#include "runtime/system_command.hpp"
