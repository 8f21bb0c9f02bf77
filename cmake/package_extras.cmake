# Run by CPack before it packs the staged install: the package carries the
# Files (Nautilus) extension whatever the build machine has installed, for
# nautilus-python loads it only where python3-nautilus is present (which the
# package suggests). Configured into the build tree by cmake/desktop.cmake.
set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}@CPACK_PACKAGING_INSTALL_PREFIX@/@CMAKE_INSTALL_DATADIR@/nautilus-python/extensions")
file(MAKE_DIRECTORY "${staged}")
file(COPY "@TOVRIX_DATA_DIR@/nautilus/tovrix-nautilus.py" DESTINATION "${staged}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
