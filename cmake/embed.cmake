# Embeds the files of a folder into a target at build time.
#
#   tovrix_embed_folder(<target> <name> <folder>)
#
# generates embedded/<name>.cc and embedded/<name>.h in the current binary
# folder. The header, included as "embedded/<name>.h", declares
# `tovrix::EmbeddedFolder tovrix::embedded::<name>()`: the folder's files by
# their path relative to <folder> ("index.html", "img/logo.png"), sorted. The files are regenerated whenever a file of the
# folder changes, and a file added or removed reconfigures.
#
# Run as a script (cmake -P) this file writes the two generated files.

if(CMAKE_SCRIPT_MODE_FILE)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${FOLDER}" "${FOLDER}/*")
  list(SORT files)
  set(body "")
  set(table "")
  set(index 0)
  foreach(file IN LISTS files)
    file(READ "${FOLDER}/${file}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    # 40 bytes per source line; \xHH escapes never run into each other
    # because each is followed by a backslash or the closing quote.
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
    string(REGEX REPLACE "((\\\\x..){40})" "\\1\"\n    \"" escaped "${escaped}")
    string(HEX "${file}" name_hex)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" name_escaped "${name_hex}")
    string(APPEND body "constexpr std::string_view file${index}(\n    \"${escaped}\", ${size});\n")
    string(APPEND table "    {\"${name_escaped}\", file${index}},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  file(WRITE "${OUT_H}"
       "// Generated from ${FOLDER}; do not edit.\n#pragma once\n\n#include \"shell/embedded.h\"\n\n"
       "namespace tovrix::embedded {\nEmbeddedFolder ${NAME}();\n}\n")
  file(WRITE "${OUT_CC}"
       "// Generated from ${FOLDER}; do not edit.\n#include \"embedded/${NAME}.h\"\n\nnamespace {\n${body}\n"
       "constexpr tovrix::EmbeddedFile files[] = {\n${table}    {\"\", {}}};\n}  // namespace\n\n"
       "namespace tovrix::embedded {\nEmbeddedFolder ${NAME}() { return EmbeddedFolder(files, ${index}); }\n}\n")
  return()
endif()

set(TOVRIX_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

# A folder that the build itself fills names its files after DEPENDS, since
# they cannot be found when the build is configured.
function(tovrix_embed_folder target name folder)
  cmake_parse_arguments(arg "" "" "DEPENDS" ${ARGN})
  get_filename_component(folder "${folder}" ABSOLUTE)
  if(arg_DEPENDS)
    set(inputs ${arg_DEPENDS})
  else()
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*")
  endif()
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  set(out_cc ${out_dir}/${name}.cc)
  set(out_h ${out_dir}/${name}.h)
  add_custom_command(
    OUTPUT ${out_cc} ${out_h}
    COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DFOLDER=${folder} -DOUT_CC=${out_cc} -DOUT_H=${out_h}
            -P ${TOVRIX_EMBED_SCRIPT}
    DEPENDS ${inputs} ${TOVRIX_EMBED_SCRIPT}
    COMMENT "Embedding ${folder}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out_cc} ${out_h})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
