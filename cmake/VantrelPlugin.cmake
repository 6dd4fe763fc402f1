# vt_add_plugin(<name> EXPORTS <file> SOURCES <start-up source...> LIBS <object libraries...>)
# Makes build/<preset>/plugins/lib<name>.so that exports exactly the names listed in <file>
# (one per line): a version script with "local: *;", hidden visibility, -Bsymbolic and a static
# C++ runtime. A test compares the dynamic symbol table with the list.
function(vt_add_plugin name)
  cmake_parse_arguments(P "" "EXPORTS;OUTPUT_DIR" "SOURCES;LIBS" ${ARGN})
  if(NOT P_OUTPUT_DIR)
    set(P_OUTPUT_DIR ${CMAKE_BINARY_DIR}/plugins)
  endif()
  file(STRINGS ${P_EXPORTS} names REGEX "^[A-Za-z_]")
  set(map "{\n  global:\n")
  foreach(n IN LISTS names)
    string(APPEND map "    ${n};\n")
  endforeach()
  string(APPEND map "  local: *;\n};\n")
  set(mapfile ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  file(WRITE ${mapfile} "${map}")
  add_library(${name} SHARED ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${P_OUTPUT_DIR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${mapfile})
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${mapfile} -Wl,-Bsymbolic -Wl,-z,defs
    -static-libstdc++ -static-libgcc)
  if(VT_SANITIZE)
    # the sanitizer runtime comes from the host executable
    target_link_options(${name} PRIVATE -Wl,-z,undefs)
  endif()
  add_test(NAME ${name}.exports
    COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:${name}> -DLIST=${P_EXPORTS}
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckExports.cmake)
endfunction()
