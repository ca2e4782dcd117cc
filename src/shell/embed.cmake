# (The build tool quarn_embed lives in gtk/ so that the core library, which
# takes every other source under src/, does not take its main.)
# quarn_embedded: the offline page (offline/index.html), the permission data
# (capabilities/*.json) and the configuration (config/quarn.conf.json),
# brotli-compressed into a generated source. Until those files exist in the
# tree, small stand-ins generated in the build folder take their place.
#
# quarn_embedded_library(TARGET CONFIG) makes one more such library with the
# same files and another configuration file (a second build of the program
# that differs only in its configuration links it instead of quarn_embedded;
# one program links exactly one of them).
if(TARGET quarn_embedded)
  return()
endif()

pkg_check_modules(QUARN_BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
add_executable(quarn_embed ${CMAKE_SOURCE_DIR}/src/shell/gtk/quarn_embed.cpp)
target_link_libraries(quarn_embed PRIVATE PkgConfig::QUARN_BROTLIENC)

set(_standin ${CMAKE_BINARY_DIR}/embed-standin)
set(_inputs)

file(GLOB _page CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/offline/index.html)
if(_page)
  list(APPEND _inputs "/index.html=${_page}")
else()
  file(WRITE ${_standin}/index.html [=[<!doctype html>
<html><head><meta charset="utf-8"><title>Quarn</title></head>
<body data-quarn-drag-region><p>Stand-in page: offline/index.html is not in this tree.</p></body></html>
]=])
  list(APPEND _inputs "/index.html=${_standin}/index.html")
endif()

# The diagnostics page (Help, Quarn Diagnostics), beside the offline page.
file(GLOB _diag_page CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/offline/diagnostics.html)
if(_diag_page)
  list(APPEND _inputs "/diagnostics.html=${_diag_page}")
endif()

file(GLOB _caps CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/capabilities/*.json)
if(_caps)
  foreach(f ${_caps})
    get_filename_component(n ${f} NAME)
    list(APPEND _inputs "capabilities/${n}=${f}")
  endforeach()
else()
  set(_perms "")
  foreach(c connect daemon_status dropped_paths install_count_get install_count_set
            install_service install_update login_item_enabled perf_report pick_folder
            runtime_info set_login_item sign_in start_daemon update_status)
    string(REPLACE "_" "-" d ${c})
    string(APPEND _perms "{\"identifier\":\"allow-${d}\",\"allow\":[\"${c}\"]},{\"identifier\":\"deny-${d}\",\"deny\":[\"${c}\"]},")
  endforeach()
  string(REGEX REPLACE ",$" "" _perms "${_perms}")
  file(WRITE ${_standin}/permissions.json "{\"permissions\":[${_perms}]}\n")
  file(WRITE ${_standin}/offline.json [=[{"identifier":"offline","local":true,"windows":["*"],"permissions":["allow-connect","allow-daemon-status","allow-install-service","allow-runtime-info","allow-start-daemon","shell:allow-start-dragging","shell:allow-toggle-maximize"]}
]=])
  list(APPEND _inputs "capabilities/permissions.json=${_standin}/permissions.json"
                      "capabilities/offline.json=${_standin}/offline.json")
endif()

# The menu-bar glyph.
file(GLOB _tray CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/icons/tray.png)
if(_tray)
  list(APPEND _inputs "icons/tray.png=${_tray}")
endif()

# The application icons, written into the user's icon theme with the
# desktop entry.
foreach(_icon 32x32.png 128x128.png 128x128@2x.png icon.png)
  if(EXISTS ${CMAKE_SOURCE_DIR}/icons/${_icon})
    list(APPEND _inputs "icons/${_icon}=${CMAKE_SOURCE_DIR}/icons/${_icon}")
  endif()
endforeach()

# Every file but the configuration, for quarn_embedded_library (called from
# other folders: a global property, not a variable of this one).
set_property(GLOBAL PROPERTY QUARN_EMBED_INPUTS ${_inputs})

function(quarn_embedded_library target conf)
  get_property(inputs GLOBAL PROPERTY QUARN_EMBED_INPUTS)
  list(APPEND inputs "config/quarn.conf.json=${conf}")
  set(deps)
  foreach(i ${inputs})
    string(REGEX REPLACE "^[^=]*=" "" p "${i}")
    list(APPEND deps ${p})
  endforeach()
  set(out ${CMAKE_BINARY_DIR}/generated/${target}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND quarn_embed ${out} ${inputs}
    DEPENDS quarn_embed ${deps}
    COMMENT "Embedding the offline page, capabilities and configuration (${target})"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC quarn_core)
endfunction()

# The configuration as the build made it (cmake/signing.cmake: the trusted
# update key in place), else the file of the tree.
if(DEFINED QUARN_BUILD_CONFIG AND EXISTS ${QUARN_BUILD_CONFIG})
  set(_conf ${QUARN_BUILD_CONFIG})
else()
  file(GLOB _conf CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/config/quarn.conf.json)
endif()
if(NOT _conf)
  file(WRITE ${_standin}/quarn.conf.json [=[{"productName":"Quarn","version":"0.1.24","identifier":"dev.quarn.desktop","packageName":"quarn-desktop","authors":[],"description":"","frontendDist":"../offline","windows":[],"csp":null,"icons":["icons/32x32.png","icons/128x128.png","icons/128x128@2x.png","icons/icon.icns","icons/icon.png"],"updater":{"endpoints":[],"pubkey":"","requireSignedVersion":true}}
]=])
  set(_conf ${_standin}/quarn.conf.json)
endif()
set_property(GLOBAL PROPERTY QUARN_EMBEDDED_CONFIG ${_conf})
quarn_embedded_library(quarn_embedded ${_conf})

