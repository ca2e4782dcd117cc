# Link needs of quarn_core.
# brotli: the shipped pages and the permission data are embedded compressed.
pkg_check_modules(QUARN_BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
target_link_libraries(quarn_core PUBLIC PkgConfig::QUARN_BROTLIDEC)
