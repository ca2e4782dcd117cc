# Link needs of quarn_core.
# brotli: the shipped pages and the permission data are embedded compressed.
pkg_check_modules(QUARN_BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
target_link_libraries(quarn_core PUBLIC PkgConfig::QUARN_BROTLIDEC)
# The updater: libcurl (feed and download over https), libsodium (minisign
# signatures), libarchive (the release archive).
pkg_check_modules(QUARN_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(QUARN_SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(QUARN_ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
target_link_libraries(quarn_core PUBLIC PkgConfig::QUARN_CURL PkgConfig::QUARN_SODIUM PkgConfig::QUARN_ARCHIVE)

# The largest release archive the updater downloads, and what it may unpack to.
set(QUARN_UPDATE_MAX_DOWNLOAD 536870912 CACHE STRING "largest update archive downloaded, in bytes (512 MiB)")
set(QUARN_UPDATE_MAX_EXTRACTED 2147483648 CACHE STRING "largest size an update archive may unpack to, in bytes")
set(QUARN_UPDATE_MAX_ENTRIES 200000 CACHE STRING "most entries an update archive may hold")
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/updater/limits.cpp PROPERTIES COMPILE_DEFINITIONS
  "QUARN_UPDATE_MAX_DOWNLOAD=${QUARN_UPDATE_MAX_DOWNLOAD}ULL;QUARN_UPDATE_MAX_EXTRACTED=${QUARN_UPDATE_MAX_EXTRACTED}ULL;QUARN_UPDATE_MAX_ENTRIES=${QUARN_UPDATE_MAX_ENTRIES}ULL")
# The adoption of the earlier product's web data reads the web engine's
# SQLite stores (cookies, local storage) to tell an empty one from one in use.
pkg_check_modules(QUARN_SQLITE REQUIRED IMPORTED_TARGET sqlite3)
target_link_libraries(quarn_core PUBLIC PkgConfig::QUARN_SQLITE)
