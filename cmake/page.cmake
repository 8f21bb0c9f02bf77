# The page the window serves, assembled in <build>/app at build time:
# our own files from app/ (the markup, the style sheet and the scripts),
# the icons of the npm package "lucide" that the page uses as icons.js, and the logo
# icon.png drawn from app/icon.svg (256 pixels: the page shows it at 96 CSS
# pixels at most, and the window's largest icon is 256), with the window's
# smaller icons beside it.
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
# runs npm ci) and is never kept in the repository. icons.js holds Lucide's
# runtime and only the icons the page's files name (cmake/bundle_icons.py).
set(lucide_package ${PROJECT_SOURCE_DIR}/node_modules/lucide)
if(NOT EXISTS ${lucide_package}/dist/esm/lucide.mjs)
  message(FATAL_ERROR "The icon library ${lucide_package} is missing: run scripts/setup.sh, which installs it with npm ci.")
endif()
set(icon_users index.html ${page_scripts})
list(TRANSFORM icon_users PREPEND ${page_source}/)
add_custom_command(OUTPUT ${TOVRIX_PAGE_DIR}/icons.js
                   COMMAND python3 ${PROJECT_SOURCE_DIR}/cmake/bundle_icons.py ${lucide_package}
                           ${TOVRIX_PAGE_DIR}/icons.js ${icon_users}
                   DEPENDS ${PROJECT_SOURCE_DIR}/package-lock.json ${PROJECT_SOURCE_DIR}/cmake/bundle_icons.py
                           ${icon_users}
                   COMMENT "Bundling the page's icons into app/icons.js"
                   VERBATIM)
list(APPEND TOVRIX_PAGE_FILES ${TOVRIX_PAGE_DIR}/icons.js)

# Draws the logo app/icon.svg as a `size` × `size` PNG at `output`; the page
# and the installed icons (cmake/desktop.cmake) are drawn by it.
function(tovrix_draw_logo size output)
  get_filename_component(folder ${output} DIRECTORY)
  add_custom_command(OUTPUT ${output}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
                     COMMAND ${RSVG_CONVERT} --width=${size} --height=${size} --output=${output}
                             ${PROJECT_SOURCE_DIR}/app/icon.svg
                     DEPENDS ${PROJECT_SOURCE_DIR}/app/icon.svg
                     COMMENT "Drawing the ${size}×${size} logo ${output}"
                     VERBATIM)
endfunction()

# The logo, and the window's smaller icons each drawn at its own size:
# icon-16.png to icon-128.png (icon.png is the 256 one).
tovrix_draw_logo(256 ${TOVRIX_PAGE_DIR}/icon.png)
list(APPEND TOVRIX_PAGE_FILES ${TOVRIX_PAGE_DIR}/icon.png)
foreach(size 16 24 32 48 64 128)
  tovrix_draw_logo(${size} ${TOVRIX_PAGE_DIR}/icon-${size}.png)
  list(APPEND TOVRIX_PAGE_FILES ${TOVRIX_PAGE_DIR}/icon-${size}.png)
endforeach()

add_custom_target(page ALL DEPENDS ${TOVRIX_PAGE_FILES})
