#pragma once
// The daemon's home and what is found in it: the home directory
// (daemon/home_dir.hpp), the lock naming the process that holds it
// (daemon/lock.hpp), recognising a daemon by its command line
// (daemon/identity.hpp, sys/ps.hpp) and the text helpers they use
// (util/utf8.hpp, util/text.hpp). Include the piece you need; this header
// gathers them for code written before they were split.

#include "daemon/home_dir.hpp"
#include "daemon/identity.hpp"
#include "daemon/lock.hpp"
#include "sys/ps.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
