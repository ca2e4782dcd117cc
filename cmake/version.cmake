# The build's version is one fact. project(VERSION) states it; the
# configuration the program embeds (config/quarn.conf.json "version") and the
# bundle's Info.plist (made here from config/Info.plist.in) must say the same,
# letter for letter. A build whose pieces disagree would install as one
# version and come up as another, so configure refuses it.
#
#   quarn_version_mismatch(OUT VERSION CONF_TEXT PLIST_TEXT)
#       OUT: the reason the three disagree, or empty when they agree. Usable
#       in script mode (tests/updater/version_check_test.cmake).
#   quarn_check_version()
#       Run after project(): writes ${CMAKE_BINARY_DIR}/Info.plist and stops
#       the configure step when the versions differ.

# The <string> after <key>KEY</key> in a property list's text (empty: none).
function(quarn_plist_string out text key)
  string(REGEX MATCH "<key>${key}</key>[ \t\r\n]*<string>([^<]*)</string>" _m "${text}")
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

function(quarn_version_mismatch out version conf_text plist_text)
  set(_why "")
  string(JSON _conf_version ERROR_VARIABLE _err GET "${conf_text}" version)
  if(_err)
    set(_why "config/quarn.conf.json has no \"version\"")
  elseif(NOT _conf_version STREQUAL version)
    set(_why "config/quarn.conf.json says version \"${_conf_version}\" but the project is version \"${version}\"")
  else()
    foreach(_key CFBundleShortVersionString CFBundleVersion)
      quarn_plist_string(_plist_version "${plist_text}" ${_key})
      if(NOT _plist_version STREQUAL version)
        set(_why "Info.plist says ${_key} \"${_plist_version}\" but the project is version \"${version}\"")
        break()
      endif()
    endforeach()
  endif()
  set(${out} "${_why}" PARENT_SCOPE)
endfunction()

function(quarn_check_version)
  set(_conf_file ${CMAKE_SOURCE_DIR}/config/quarn.conf.json)
  set(_plist_in ${CMAKE_SOURCE_DIR}/config/Info.plist.in)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_conf_file} ${_plist_in})
  file(READ ${_conf_file} _conf)
  configure_file(${_plist_in} ${CMAKE_BINARY_DIR}/Info.plist @ONLY)
  file(READ ${CMAKE_BINARY_DIR}/Info.plist _plist)
  quarn_version_mismatch(_why "${PROJECT_VERSION}" "${_conf}" "${_plist}")
  if(_why)
    message(FATAL_ERROR "The build's versions differ: ${_why}. Make them the same version.")
  endif()
endfunction()
