# The configure step's version check, run in script mode:
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -P version_check_test.cmake
# A table of what the project, the configuration and the Info.plist may say,
# this tree's own files, and a configure of a copy of this tree whose
# configuration names another version (with build metadata), which must stop.

cmake_minimum_required(VERSION 3.25)
include(${SOURCE_DIR}/cmake/version.cmake)

set(failures 0)
macro(expect what got want_fail)
  if(${want_fail} AND "${got}" STREQUAL "")
    message(SEND_ERROR "${what}: accepted, should be refused")
    math(EXPR failures "${failures} + 1")
  elseif(NOT ${want_fail} AND NOT "${got}" STREQUAL "")
    message(SEND_ERROR "${what}: refused (${got}), should be accepted")
    math(EXPR failures "${failures} + 1")
  endif()
endmacro()

function(plist out short long)
  set(${out} "<plist version=\"1.0\">\n<dict>\n  <key>CFBundleShortVersionString</key>\n  <string>${short}</string>\n  <key>CFBundleVersion</key>\n  <string>${long}</string>\n</dict>\n</plist>\n" PARENT_SCOPE)
endfunction()

# what | project | configuration's "version" (NONE: absent) | plist short | plist long | refused
set(cases
  "all the same|0.2.0|0.2.0|0.2.0|0.2.0|FALSE"
  "configuration with build metadata|0.2.0|0.2.0+b1|0.2.0|0.2.0|TRUE"
  "configuration with a v|0.2.0|v0.2.0|0.2.0|0.2.0|TRUE"
  "configuration one patch on|0.2.0|0.2.1|0.2.0|0.2.0|TRUE"
  "configuration without a version|0.2.0|NONE|0.2.0|0.2.0|TRUE"
  "Info.plist short version differs|0.2.0|0.2.0|0.1.9|0.2.0|TRUE"
  "Info.plist bundle version differs|0.2.0|0.2.0|0.2.0|0.2.0+b1|TRUE"
  "Info.plist without versions|0.2.0|0.2.0|||TRUE")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" f "${c}")
  list(GET f 0 what)
  list(GET f 1 project)
  list(GET f 2 conf_version)
  list(GET f 3 short)
  list(GET f 4 long)
  list(GET f 5 refused)
  if(conf_version STREQUAL "NONE")
    set(conf "{\"productName\": \"Quarn\"}")
  else()
    set(conf "{\"productName\": \"Quarn\", \"version\": \"${conf_version}\"}")
  endif()
  plist(pl "${short}" "${long}")
  quarn_version_mismatch(why "${project}" "${conf}" "${pl}")
  expect("${what}" "${why}" ${refused})
endforeach()

# This tree agrees with itself.
file(READ ${SOURCE_DIR}/CMakeLists.txt top)
string(REGEX MATCH "project\\(quarn VERSION ([0-9.]+)" _ "${top}")
set(PROJECT_VERSION ${CMAKE_MATCH_1})
file(READ ${SOURCE_DIR}/config/quarn.conf.json conf)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
configure_file(${SOURCE_DIR}/config/Info.plist.in ${WORK_DIR}/Info.plist @ONLY)
file(READ ${WORK_DIR}/Info.plist pl)
quarn_version_mismatch(why "${PROJECT_VERSION}" "${conf}" "${pl}")
expect("this tree (${PROJECT_VERSION})" "${why}" FALSE)

# A configure of this tree with the configuration at PROJECT_VERSION+b1 stops
# at the check, naming both versions.
set(copy ${WORK_DIR}/tree)
file(MAKE_DIRECTORY ${copy})
file(COPY ${SOURCE_DIR}/CMakeLists.txt ${SOURCE_DIR}/cmake ${SOURCE_DIR}/config DESTINATION ${copy})
string(JSON conf SET "${conf}" version "\"${PROJECT_VERSION}+b1\"")
file(WRITE ${copy}/config/quarn.conf.json "${conf}\n")
execute_process(COMMAND ${CMAKE_COMMAND} -G ${GENERATOR} -S ${copy} -B ${copy}/build
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(SEND_ERROR "a configure with the configuration at ${PROJECT_VERSION}+b1 went through")
  math(EXPR failures "${failures} + 1")
else()
  # CMake wraps the message: compare with the white space collapsed.
  string(REGEX REPLACE "[ \t\r\n]+" " " err "${err}")
  string(FIND "${err}" "says version \"${PROJECT_VERSION}+b1\" but the project is version \"${PROJECT_VERSION}\"" at)
  if(at EQUAL -1)
    message(SEND_ERROR "the configure stopped, but not at the version check:\n${err}")
    math(EXPR failures "${failures} + 1")
  endif()
endif()
file(REMOVE_RECURSE ${WORK_DIR})

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} version check case(s) failed")
endif()
message(STATUS "version check: all cases hold")
