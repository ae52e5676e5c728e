# Unity units: a target's C++ sources compiled together in units of a few
# files, which share the parsing of their common headers.
#
#   vorla_unity(target)
#       Once every directory has added its sources, the target's C++ files
#       are grouped in source order, eight to a unit, into unit files in the
#       target's build folder, which take their place among its sources.
#
# CMake's own unity build names each file by its absolute path, so a unit
# compiled in one checkout was a miss for the compiler cache in any other
# and fell back to running the preprocessor. A unit here names its files
# relative to the checkout (found through the checkout's include folder),
# so its text is the same in every checkout and the cache answers it from
# the unit's text and its headers alone. Generated sources are compiled on
# their own.

set(VORLA_UNITY_BATCH 8)

function(vorla_unity target)
  # A deferred call reads its arguments when it runs: the target's name is
  # put in now.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL vorla_unity_write [[${target}]])")
endfunction()

function(vorla_unity_write target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(members)
  set(others)
  foreach(source IN LISTS sources)
    set(member OFF)
    if(source MATCHES "\\.cpp$")
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${path} NORMALIZE inside)
      get_source_file_property(generated ${path} TARGET_DIRECTORY ${target} GENERATED)
      if(inside AND NOT generated)
        set(member ON)
      endif()
    endif()
    if(member)
      list(APPEND members ${path})
    else()
      list(APPEND others ${source})
    endif()
  endforeach()
  list(LENGTH members count)
  if(count LESS 2)
    return()
  endif()

  math(EXPR last_unit "(${count} - 1) / ${VORLA_UNITY_BATCH}")
  set(units)
  foreach(unit RANGE ${last_unit})
    math(EXPR first "${unit} * ${VORLA_UNITY_BATCH}")
    list(SUBLIST members ${first} ${VORLA_UNITY_BATCH} batch)
    set(text "")
    foreach(path IN LISTS batch)
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE name)
      string(APPEND text "#include \"${name}\"\n")
    endforeach()
    # Written only when its text changes, so that configuring again
    # rebuilds nothing.
    set(file ${binary_dir}/unity/${target}_${unit}.cpp)
    file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
    list(APPEND units ${file})
  endforeach()

  set_property(TARGET ${target} PROPERTY SOURCES ${others} ${units})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()
