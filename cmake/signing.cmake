# The one minisign key of a build: the key the desktop's updater verifies
# releases with and the key a keeper agent requires of a replacement agent.
#
#   QUARN_RELEASE_PUBKEY  the release public key, as the configuration holds
#                         it (the base64 of a minisign ".pub" file); default:
#                         "updater"."pubkey" of config/quarn.conf.json.
#   QUARN_SIGNING_KEY     the secret key file matching it (never committed).
#
# With QUARN_SIGNING_KEY set, the build trusts QUARN_RELEASE_PUBKEY and signs
# its agent with the secret key (the two are checked to match). Without it, a
# development key pair is made in the build folder (signing/dev.pub, .key) and
# the build trusts that key instead, for updates and for the agent alike: an
# unsigned development build never claims to be verified by the release key.
#
# Results:
#   QUARN_TRUSTED_PUBKEY    the trusted key in the configuration's form
#   QUARN_TRUSTED_KEY_LINE  its key line (the second line of the ".pub" file)
#   QUARN_SIGNING_SECRET    the secret key file the bundle step signs with
#   QUARN_BUILD_CONFIG      config/quarn.conf.json with "pubkey" set to the
#                           trusted key: the configuration the program embeds

find_program(QUARN_MINISIGN minisign REQUIRED)
find_program(QUARN_BASE64 base64 REQUIRED)

set(_conf_file ${CMAKE_SOURCE_DIR}/config/quarn.conf.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_conf_file})
file(READ ${_conf_file} _conf)
string(JSON _conf_key ERROR_VARIABLE _err GET "${_conf}" updater pubkey)
if(_err)
  set(_conf_key "")
endif()

set(QUARN_RELEASE_PUBKEY "${_conf_key}" CACHE STRING
  "release public key (base64 of a minisign .pub file); default: the configuration's updater pubkey")
set(QUARN_SIGNING_KEY "" CACHE FILEPATH
  "minisign secret key matching QUARN_RELEASE_PUBKEY; empty: a development key pair made in the build folder")

# quarn_minisign_key(PREFIX OUT_VAR): makes an unencrypted key pair
# PREFIX.pub / PREFIX.key unless it exists; OUT_VAR is the public key's line.
function(quarn_minisign_key prefix out_var)
  if(NOT EXISTS ${prefix}.pub OR NOT EXISTS ${prefix}.key)
    get_filename_component(dir ${prefix} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    execute_process(COMMAND ${QUARN_MINISIGN} -G -f -W -p ${prefix}.pub -s ${prefix}.key
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "minisign could not make the key pair ${prefix}: ${err}")
    endif()
  endif()
  file(STRINGS ${prefix}.pub lines)
  list(GET lines 1 key)
  string(STRIP "${key}" key)
  set(${out_var} "${key}" PARENT_SCOPE)
endfunction()

set(_signing_dir ${CMAKE_BINARY_DIR}/signing)
file(MAKE_DIRECTORY ${_signing_dir})
if(QUARN_SIGNING_KEY)
  if(NOT EXISTS "${QUARN_SIGNING_KEY}")
    message(FATAL_ERROR "QUARN_SIGNING_KEY names no file: ${QUARN_SIGNING_KEY}")
  endif()
  set(QUARN_TRUSTED_PUBKEY "${QUARN_RELEASE_PUBKEY}")
  set(QUARN_SIGNING_SECRET "${QUARN_SIGNING_KEY}")
  set(_pub_file ${_signing_dir}/release.pub)
  file(WRITE ${_signing_dir}/release.pub.b64 "${QUARN_TRUSTED_PUBKEY}")
  execute_process(COMMAND ${QUARN_BASE64} -d ${_signing_dir}/release.pub.b64
    OUTPUT_FILE ${_pub_file} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "QUARN_RELEASE_PUBKEY is not base64: ${QUARN_RELEASE_PUBKEY}")
  endif()
else()
  quarn_minisign_key(${_signing_dir}/dev _unused)
  set(_pub_file ${_signing_dir}/dev.pub)
  set(QUARN_SIGNING_SECRET ${_signing_dir}/dev.key)
  execute_process(COMMAND ${QUARN_BASE64} -w0 ${_pub_file}
    OUTPUT_VARIABLE QUARN_TRUSTED_PUBKEY RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "base64 failed on ${_pub_file}")
  endif()
endif()

file(STRINGS ${_pub_file} _pub_lines)
list(LENGTH _pub_lines _n)
if(NOT _n EQUAL 2)
  message(FATAL_ERROR "the trusted key is not a minisign public key file (two lines): ${QUARN_TRUSTED_PUBKEY}")
endif()
list(GET _pub_lines 0 _pub_comment)
list(GET _pub_lines 1 QUARN_TRUSTED_KEY_LINE)
string(STRIP "${QUARN_TRUSTED_KEY_LINE}" QUARN_TRUSTED_KEY_LINE)
if(NOT QUARN_TRUSTED_KEY_LINE MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "the trusted key has no minisign key line: ${QUARN_TRUSTED_PUBKEY}")
endif()
string(REGEX MATCH "[0-9A-F]+$" _key_id "${_pub_comment}")

# A secret key that does not match the trusted key would sign agents that no
# keeper accepts and releases that no copy installs: refuse it now.
if(QUARN_SIGNING_KEY)
  file(WRITE ${_signing_dir}/probe "probe\n")
  execute_process(COMMAND ${QUARN_MINISIGN} -S -q -s ${QUARN_SIGNING_KEY} -m ${_signing_dir}/probe
    INPUT_FILE /dev/null RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  if(rc EQUAL 0)
    execute_process(COMMAND ${QUARN_MINISIGN} -V -q -P ${QUARN_TRUSTED_KEY_LINE} -m ${_signing_dir}/probe
      RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "QUARN_SIGNING_KEY cannot sign for QUARN_RELEASE_PUBKEY (${_key_id}): another key, or one "
                        "with a password (the build signs unattended): ${err}")
  endif()
  message(STATUS "Signing key: the release key ${_key_id} (QUARN_RELEASE_PUBKEY), secret ${QUARN_SIGNING_KEY}")
else()
  message(STATUS "Signing key: the development key ${_key_id} of this build folder (${_pub_file}); "
                 "set QUARN_SIGNING_KEY to trust and sign with the release key")
endif()

# The configuration the program embeds, carrying the trusted key.
set(QUARN_BUILD_CONFIG ${CMAKE_BINARY_DIR}/config/quarn.conf.json)
string(JSON _conf ERROR_VARIABLE _err SET "${_conf}" updater pubkey "\"${QUARN_TRUSTED_PUBKEY}\"")
if(_err)
  message(FATAL_ERROR "config/quarn.conf.json has no \"updater\" object: ${_err}")
endif()
file(CONFIGURE OUTPUT ${QUARN_BUILD_CONFIG} CONTENT "${_conf}\n" @ONLY)
