# Copies the icon library's browser build into the page folder.
# Run as: cmake -DSOURCE=... -DTARGET=... -P copy_icons.cmake
if(NOT EXISTS "${SOURCE}")
  message(FATAL_ERROR "The icon library ${SOURCE} is missing: run scripts/setup.sh, which installs it with npm ci.")
endif()
file(READ "${SOURCE}" head LIMIT 200)
if(NOT head MATCHES "@license lucide v")
  message(FATAL_ERROR "${SOURCE} is not the Lucide browser build.")
endif()
get_filename_component(folder "${TARGET}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
file(COPY_FILE "${SOURCE}" "${TARGET}")
