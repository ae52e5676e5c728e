# Writes the bootstrap's export table (a .def file) from the name table in
# forwarded_exports.h, so the stubs, their resolver and the exports share one
# list: stub k is exported at ordinal k + 2 under entry k's name, entry 0
# without a name; the loading exports follow at 195-198 when the splash unit
# is part of the build.
function(vorla_bootstrap_export_table out_var)
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/forwarding/forwarded_exports.h)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(STRINGS ${source} entries REGEX "^    \"[A-Za-z0-9_]*\",$")
  list(LENGTH entries count)
  if(NOT count EQUAL 193)
    message(FATAL_ERROR "forwarded_exports.h: expected 193 names, found ${count}")
  endif()

  set(lines "")
  set(index 0)
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^    \"([A-Za-z0-9_]*)\",$" "\\1" name "${entry}")
    math(EXPR ordinal "${index} + 2")
    if(name STREQUAL "")
      string(APPEND lines "  forward_winmm_export_${index} @${ordinal} NONAME\n")
    else()
      string(APPEND lines "  ${name} = forward_winmm_export_${index} @${ordinal}\n")
    endif()
    math(EXPR index "${index} + 1")
  endforeach()

  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/splash/CMakeLists.txt)
    # name, ordinal, bytes of stdcall arguments (the i686 decoration)
    foreach(export VorlaBeginLoading:195:0 VorlaEndLoading:196:0
                   VorlaGetBootstrapStatus:197:4 VorlaGetLoadingStatus:198:4)
      string(REPLACE ":" ";" fields ${export})
      list(GET fields 0 name)
      list(GET fields 1 ordinal)
      list(GET fields 2 argument_bytes)
      if(VORLA_BUILD STREQUAL "win32")
        string(APPEND lines "  ${name} = ${name}@${argument_bytes} @${ordinal}\n")
      else()
        string(APPEND lines "  ${name} @${ordinal}\n")
      endif()
    endforeach()
  endif()

  set(def ${CMAKE_CURRENT_BINARY_DIR}/winmm.def)
  file(CONFIGURE OUTPUT ${def} CONTENT "LIBRARY winmm.dll\nEXPORTS\n${lines}" @ONLY)
  set(${out_var} ${def} PARENT_SCOPE)
endfunction()
