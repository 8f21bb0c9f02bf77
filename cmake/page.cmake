# The page the window serves, assembled in <build>/app at build time:
# our own files from app/ (the markup, the style sheet and the scripts),
# the browser build of the npm package "lucide" as icons.js, and the logo
# icon.png drawn from app/icon.svg.
#
# Defines the target `page` and sets TOVRIX_PAGE_DIR (the assembled folder)
# and TOVRIX_PAGE_FILES (its files).

find_program(RSVG_CONVERT rsvg-convert)
if(NOT RSVG_CONVERT)
  message(FATAL_ERROR "rsvg-convert is missing: run scripts/setup.sh, which installs librsvg2-bin.")
endif()

set(page_source ${PROJECT_SOURCE_DIR}/app)
set(TOVRIX_PAGE_DIR ${CMAKE_BINARY_DIR}/app)
set(TOVRIX_PAGE_FILES "")

# The page's scripts are every .js file of app/: bridge.js, and ui.js with
# the modules it imports. A script added there is served without more ado.
file(GLOB page_scripts CONFIGURE_DEPENDS RELATIVE ${page_source} ${page_source}/*.js)
list(SORT page_scripts)
foreach(file index.html style.css ${page_scripts})
  add_custom_command(OUTPUT ${TOVRIX_PAGE_DIR}/${file}
                     COMMAND ${CMAKE_COMMAND} -E copy ${page_source}/${file} ${TOVRIX_PAGE_DIR}/${file}
                     DEPENDS ${page_source}/${file}
                     VERBATIM)
  list(APPEND TOVRIX_PAGE_FILES ${TOVRIX_PAGE_DIR}/${file})
endforeach()

# Like the engine, the icon library comes from node_modules (scripts/setup.sh
# runs npm ci) and is never kept in the repository.
set(icons_source ${PROJECT_SOURCE_DIR}/node_modules/lucide/dist/umd/lucide.min.js)
add_custom_command(OUTPUT ${TOVRIX_PAGE_DIR}/icons.js
                   COMMAND ${CMAKE_COMMAND} -DSOURCE=${icons_source} -DTARGET=${TOVRIX_PAGE_DIR}/icons.js
                           -P ${PROJECT_SOURCE_DIR}/cmake/copy_icons.cmake
                   DEPENDS ${PROJECT_SOURCE_DIR}/package-lock.json ${PROJECT_SOURCE_DIR}/cmake/copy_icons.cmake
                   COMMENT "Copying the icon library to app/icons.js"
                   VERBATIM)
list(APPEND TOVRIX_PAGE_FILES ${TOVRIX_PAGE_DIR}/icons.js)

add_custom_command(OUTPUT ${TOVRIX_PAGE_DIR}/icon.png
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${TOVRIX_PAGE_DIR}
                   COMMAND ${RSVG_CONVERT} --width=1024 --height=1024 --output=${TOVRIX_PAGE_DIR}/icon.png
                           ${page_source}/icon.svg
                   DEPENDS ${page_source}/icon.svg
                   COMMENT "Drawing the logo app/icon.png"
                   VERBATIM)
list(APPEND TOVRIX_PAGE_FILES ${TOVRIX_PAGE_DIR}/icon.png)

add_custom_target(page ALL DEPENDS ${TOVRIX_PAGE_FILES})
