# ostrand_add_bundle(<target> BUNDLE <Name.bundle> INFO <plist> [RESOURCES <dir>] SOURCES <file>...)
#
# A plug-in bundle in the build tree: lib<target>.so inside <binary dir>/<Name.bundle>/, the info
# property list copied to bundle.plist beside it, and every file under RESOURCES copied to
# <bundle>/Resources/ with its relative path. The folder is left in the cache as <TARGET>_BUNDLE
# (the target's name in upper case, "-" as "_"), for hosts and tests to find.
function(ostrand_add_bundle target)
  cmake_parse_arguments(ARG "" "BUNDLE;INFO;RESOURCES" "SOURCES" ${ARGN})
  if(NOT ARG_BUNDLE OR NOT ARG_INFO OR NOT ARG_SOURCES)
    message(FATAL_ERROR "ostrand_add_bundle(${target}): BUNDLE, INFO and SOURCES are required")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${ARG_BUNDLE})
  add_library(${target} SHARED ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${dir}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  ostrand_target(${target})

  set(staged ${dir}/bundle.plist)
  add_custom_command(OUTPUT ${dir}/bundle.plist
    COMMAND ${CMAKE_COMMAND} -E copy ${ARG_INFO} ${dir}/bundle.plist
    DEPENDS ${ARG_INFO})
  if(ARG_RESOURCES)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${ARG_RESOURCES}/*)
    foreach(file IN LISTS files)
      file(RELATIVE_PATH relative ${ARG_RESOURCES} ${file})
      add_custom_command(OUTPUT ${dir}/Resources/${relative}
        COMMAND ${CMAKE_COMMAND} -E copy ${file} ${dir}/Resources/${relative}
        DEPENDS ${file})
      list(APPEND staged ${dir}/Resources/${relative})
    endforeach()
  endif()
  add_custom_target(${target}-bundle-files ALL DEPENDS ${staged})
  add_dependencies(${target} ${target}-bundle-files)

  string(TOUPPER ${target} variable)
  string(REPLACE "-" "_" variable ${variable})
  set(${variable}_BUNDLE ${dir} CACHE INTERNAL "The ${ARG_BUNDLE} folder")
endfunction()
