# Writes the package's copyright file: data/copyright.in with the licence
# texts of the bundled 7-Zip and Lucide as their npm packages ship them,
# in the Debian copyright format (each line indented by one space, an empty
# line as " ."). Run as:
#   cmake -DTEMPLATE=... -DSEVENZIP=<folder> -DLUCIDE=<folder> -DTOVRIX_PROJECT_URL=... -DTARGET=...
#         -P copyright.cmake
foreach(required TEMPLATE SEVENZIP LUCIDE TOVRIX_PROJECT_URL TARGET)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "copyright.cmake needs -D${required}=...")
  endif()
endforeach()

function(licence_text file out)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file} is missing: run scripts/setup.sh, which installs it with npm ci.")
  endif()
  file(READ "${file}" text)
  string(REPLACE "\r" "" text "${text}")
  # No blank at a line's end, so that a line of blanks is an empty line.
  string(REGEX REPLACE "[ \t]+\n" "\n" text "${text}")
  string(REGEX REPLACE "\n+$" "" text "${text}")
  # Twice: the first pass leaves every second of several empty lines.
  string(REPLACE "\n\n" "\n.\n" text "${text}")
  string(REPLACE "\n\n" "\n.\n" text "${text}")
  string(REPLACE "\n" "\n " text "${text}")
  set(${out} " ${text}" PARENT_SCOPE)
endfunction()

function(package_version folder out)
  file(READ "${folder}/package.json" json)
  string(JSON version GET "${json}" version)
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

licence_text("${SEVENZIP}/linux/x64/License.txt" SEVENZIP_LICENSE)
licence_text("${LUCIDE}/LICENSE" LUCIDE_LICENSE)
file(READ "${SEVENZIP}/linux/x64/License.txt" sevenzip_text)
if(NOT sevenzip_text MATCHES "unRAR license restriction")
  message(FATAL_ERROR "${SEVENZIP}/linux/x64/License.txt does not hold the unRAR licence restriction")
endif()
string(REGEX MATCH "Copyright \\(C\\) ([0-9-]+ [A-Za-z ]+)\\." found "${sevenzip_text}")
set(SEVENZIP_COPYRIGHT "${CMAKE_MATCH_1}")
file(READ "${LUCIDE}/LICENSE" lucide_text)
string(REGEX MATCHALL "Copyright \\(c\\) [^\r\n]+" found "${lucide_text}")
list(TRANSFORM found REPLACE "^Copyright \\(c\\) " "")
list(JOIN found "; " LUCIDE_COPYRIGHT)
file(STRINGS "${SEVENZIP}/linux/x64/readme.txt" banner LIMIT_COUNT 1 REGEX "^7-Zip [0-9.]+")
string(REGEX MATCH "[0-9][0-9.]+" SEVENZIP_VERSION "${banner}")
package_version("${LUCIDE}" LUCIDE_VERSION)
configure_file("${TEMPLATE}" "${TARGET}" @ONLY)
