# Build-wide flags and the helpers every area uses to declare its targets.
#
#   vorla_library(name [PORTABLE] [NO_UNITY] SOURCES ... [LIBS ...])
#       A static library. PORTABLE ones include no Windows header and are
#       built in every build; the others only in the Windows builds. Its
#       sources are compiled together in units of a few files (VorlaUnity):
#       the runtime's files include the same heavy headers, whose
#       parsing was most of their compile time. NO_UNITY keeps the files
#       apart, for a library whose files must not see each other.
#   vorla_test(name [PORTABLE] [DESKTOP_INPUT] [ISOLATED] [LOW_IMAGE_BASE] [NO_UNITY] [SHARDS n]
#              SOURCES ... [LIBS ...] [ENV ...] [PROPERTIES ...])
#       A GoogleTest executable; PORTABLE tests also run in the host build.
#       In the win64 and host builds a program's sources are compiled
#       together as one unit (they share the parsing of their headers and
#       GoogleTest's instantiations); NO_UNITY keeps them apart, for a
#       program whose files define the same file-private names.
#       LOW_IMAGE_BASE loads the Windows test program at a fixed base below
#       4 GiB, so that its functions fit the game's 4-byte pointers.
#   vorla_i686_code(name ENTRY symbol SOURCES ... [ASSEMBLY ...] [DEPENDS ...])
#       Host build: C++ and assembly compiled by the i686 cross compiler, with
#       the deliverables' stack flags, into a bare program, kept as its image
#       from the text section on (name.bin: code, then data; linked at
#       0x6E000000, clear of the game images fixtures lay out) and its symbols
#       (name.sym) for the emulated CPU; `name` is the target that makes them
#       and VORLA_I686_<name>_BIN / _SYMBOLS name the two files.
#   vorla_fuzz_target(name SOURCES ... [LIBS ...] [SMOKE_SECONDS n])
#       A libFuzzer target, built in the fuzz build, with a short smoke run
#       registered as a test. The run starts from the seeds in
#       tests/fuzz_seeds/<name> when there are any (tools/fuzz-seeds writes
#       them).

include(VorlaUnity)

set(VORLA_WINDOWS OFF)
if(VORLA_BUILD STREQUAL "win32" OR VORLA_BUILD STREQUAL "win64")
  set(VORLA_WINDOWS ON)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Compiles that use the test programs' precompiled header are cached only
  # when ccache takes the header's macros and time stamps on trust: no source
  # reads __DATE__ or __TIME__, and the header is rebuilt whenever the
  # compiler or its headers change.
  # The cache finds a result from the source's text and the headers the
  # compiler listed the last time (depend mode): a miss costs the compile
  # alone, where looking the unit up by its preprocessed text cost a
  # quarter more. The headers' digests are kept by inode, so the
  # precompiled headers (100-150 MB each) are read once per build, not once
  # per unit.
  set(vorla_launcher env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_DEPEND=1 CCACHE_INODECACHE=1 ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${vorla_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${vorla_launcher})
endif()

add_compile_options(-Wall -Wextra)

# Test seams (`..._for_testing`, injectable clocks, fixture tables) are
# compiled into every build but the deliverables; tools/check-test-seams
# proves that the win32 libraries carry none.
if(NOT VORLA_BUILD STREQUAL "win32")
  add_compile_definitions(VORLA_TEST_SEAMS=1)
endif()
if(VORLA_WERROR)
  add_compile_options(-Werror)
endif()

# The game calls into the deliverables on a stack aligned to 4 bytes only:
# a function that needs more realigns its own frame, and no other keeps
# more than 4 (keeping 16 for its calls would make nearly every function
# realign). The i686 code the emulator tests run is built the same way.
set(VORLA_I686_STACK_FLAGS -mincoming-stack-boundary=2 -mpreferred-stack-boundary=2)
if(VORLA_BUILD STREQUAL "win32")
  add_compile_options(${VORLA_I686_STACK_FLAGS})
endif()

if(VORLA_WINDOWS)
  # Each DLL stands alone: no libgcc, libstdc++ or winpthread DLL at run time.
  add_link_options(-static -static-libgcc -static-libstdc++)
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                          _WIN32_WINNT=0x0A00 __USE_MINGW_ANSI_STDIO=1)
elseif(VORLA_BUILD STREQUAL "host")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(VORLA_BUILD STREQUAL "fuzz")
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VORLA_BUILD STREQUAL "host" OR VORLA_BUILD STREQUAL "fuzz")
  # Line tables are all a sanitizer's or a fuzzer's report needs to name
  # the file and line of every frame; full debug information cost about a
  # seventh of these builds' compile time. Given after the build type's -g,
  # this level wins.
  add_compile_options(-g1)
endif()

# Precompiled headers (cmake/precompiled) in the win64 build: most of a
# unit's compile time there went to parsing the platform's, GoogleTest's and
# the standard library's headers. Each is compiled once per build by its owner
# target and reused by every target compiled with the same options: the
# runtime's libraries (portable or Windows) and the test programs. The other
# builds have none: the deliverables' build keeps its units as they ship, and
# in the host and fuzz builds the sanitizers' code generation outweighs the
# parsing (a precompiled header saved nothing there).
set(VORLA_PRECOMPILED OFF)
if(VORLA_BUILD STREQUAL "win64")
  set(VORLA_PRECOMPILED ON)
  # Code that comes from a precompiled header loses its system-header status
  # in GCC 12, which then reports its known false positives from inside the
  # standard library's inline functions. The deliverables' and the host
  # builds compile without precompiled headers and keep these warnings.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
  endif()
endif()

# The owners of the runtime's two precompiled headers.
function(vorla_precompiled_headers)
  if(NOT VORLA_PRECOMPILED)
    return()
  endif()
  set(variants portable)
  if(VORLA_WINDOWS)
    list(APPEND variants windows)
  endif()
  foreach(variant IN LISTS variants)
    add_library(vorla_precompiled_${variant} OBJECT ${PROJECT_SOURCE_DIR}/cmake/precompiled/anchor.cpp)
    target_include_directories(vorla_precompiled_${variant} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(vorla_precompiled_${variant} PRIVATE vorla::headers)
    # Named as the compiler finds it through the checkout's include folder:
    # the header CMake generates around it then reads the same in every
    # checkout, and the compiler cache, which keys on that text, shares
    # the precompiled header (and so every unit that uses it) between them.
    target_precompile_headers(vorla_precompiled_${variant} PRIVATE
      "\"cmake/precompiled/runtime_${variant}.h\"")
  endforeach()
endfunction()

function(vorla_library name)
  cmake_parse_arguments(ARG "PORTABLE;NO_UNITY" "" "SOURCES;LIBS;PUBLIC_LIBS" ${ARGN})
  if(NOT ARG_PORTABLE AND NOT VORLA_WINDOWS)
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  if(NOT ARG_NO_UNITY)
    vorla_unity(${name})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} PUBLIC ${ARG_PUBLIC_LIBS})
  if(VORLA_PRECOMPILED)
    if(ARG_PORTABLE)
      target_precompile_headers(${name} REUSE_FROM vorla_precompiled_portable)
    else()
      target_precompile_headers(${name} REUSE_FROM vorla_precompiled_windows)
    endif()
  endif()
endfunction()

# Test executables run under wine64 in the win64 build, natively in the host build.
# A program's cases run together in one process per ctest entry
# (tools/run-cases): a process under Wine and a Vulkan device cost more than
# most cases. The entry is named after the program; with SHARDS n the
# program's suites are spread over n entries `name.shard1` ... that may run
# in parallel. A failed entry names its failed cases, and
#   VORLA_CASE_FILTER=Suite.Case ctest -R '^name$'
# runs one of them alone, as tools/test does with every failed case.
# ISOLATED: every case runs in a process of its own, as a ctest entry of its
# own (for cases that end the process or leave process-wide state behind that
# nothing can reset); the program's header says why.
# DESKTOP_INPUT: the cases show windows and rely on the foreground window and
# the key state; they run one at a time on a Wine seat of their own, where no
# other test program's window can take the foreground from them.
set(VORLA_CASE_RESULTS ${CMAKE_BINARY_DIR}/Testing/cases)
function(vorla_test name)
  cmake_parse_arguments(ARG "PORTABLE;DESKTOP_INPUT;ISOLATED;LOW_IMAGE_BASE;NO_UNITY" "SHARDS"
                        "SOURCES;LIBS;ENV;PROPERTIES" ${ARGN})
  if(ARG_DESKTOP_INPUT)
    list(APPEND ARG_ENV "VORLA_WINE_SEAT=desktop-input")
    list(APPEND ARG_PROPERTIES RESOURCE_LOCK desktop_input)
  endif()
  if(VORLA_BUILD STREQUAL "win32" OR VORLA_BUILD STREQUAL "fuzz")
    return()
  endif()
  if(NOT ARG_PORTABLE AND NOT VORLA_WINDOWS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vorla_test_support vorla_test_case_reset vorla_log
                        GTest::gtest_main)
  # Test programs are compiled with the options of the support library and
  # share its precompiled header; the Windows ones share the one that adds
  # the platform's header.
  if(VORLA_PRECOMPILED)
    if(ARG_PORTABLE)
      target_precompile_headers(${name} REUSE_FROM vorla_test_support)
    else()
      target_precompile_headers(${name} REUSE_FROM vorla_precompiled_tests_windows)
    endif()
  endif()
  if((VORLA_BUILD STREQUAL "win64" OR VORLA_BUILD STREQUAL "host") AND NOT ARG_NO_UNITY)
    vorla_unity(${name})
  endif()
  if(VORLA_WINDOWS)
    # Each test program links the whole runtime statically; its debug
    # sections would make it ten times the size of its code, and some
    # hundreds of them filled the disk of a clean build.
    target_link_options(${name} PRIVATE -Wl,--strip-debug)
  endif()
  if(ARG_LOW_IMAGE_BASE AND VORLA_WINDOWS)
    target_link_options(${name} PRIVATE
      -Wl,--image-base,0x10000000,--disable-dynamicbase,--disable-high-entropy-va)
  endif()
  if(ARG_ISOLATED)
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "${ARG_ENV}" TIMEOUT 300 ${ARG_PROPERTIES})
    return()
  endif()
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  foreach(shard RANGE 1 ${ARG_SHARDS})
    set(entry ${name})
    if(ARG_SHARDS GREATER 1)
      set(entry ${name}.shard${shard})
    endif()
    add_test(NAME ${entry}
             COMMAND ${PROJECT_SOURCE_DIR}/tools/run-cases ${VORLA_CASE_RESULTS} ${entry}
                     ${shard} ${ARG_SHARDS} -- ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
    set_tests_properties(${entry} PROPERTIES ENVIRONMENT "${ARG_ENV}" TIMEOUT 900 ${ARG_PROPERTIES})
  endforeach()
endfunction()

function(vorla_i686_code name)
  cmake_parse_arguments(ARG "" "ENTRY" "SOURCES;ASSEMBLY;DEPENDS" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set(objects)
  set(commands COMMAND ${CMAKE_COMMAND} -E make_directory ${dir})
  foreach(source ${ARG_SOURCES})
    get_filename_component(stem ${source} NAME_WE)
    list(APPEND commands COMMAND ${VORLA_I686_CXX} -std=c++20 -O2 ${VORLA_I686_STACK_FLAGS}
                         -I${PROJECT_SOURCE_DIR} -c ${source} -o ${dir}/${stem}.o)
    list(APPEND objects ${dir}/${stem}.o)
  endforeach()
  foreach(source ${ARG_ASSEMBLY})
    get_filename_component(stem ${source} NAME_WE)
    list(APPEND commands COMMAND i686-w64-mingw32-as ${source} -o ${dir}/${stem}.o)
    list(APPEND objects ${dir}/${stem}.o)
  endforeach()
  add_custom_command(
    OUTPUT ${dir}/${name}.bin ${dir}/${name}.sym
    ${commands}
    COMMAND i686-w64-mingw32-ld -nostdlib --image-base 0x6E000000 -e ${ARG_ENTRY} ${objects} -o ${dir}/${name}.exe
    COMMAND i686-w64-mingw32-objcopy -O binary --set-section-flags .bss=alloc,load,contents
            ${dir}/${name}.exe ${dir}/${name}.bin
    COMMAND i686-w64-mingw32-nm ${dir}/${name}.exe > ${dir}/${name}.sym
    DEPENDS ${ARG_SOURCES} ${ARG_ASSEMBLY} ${ARG_DEPENDS})
  add_custom_target(${name} DEPENDS ${dir}/${name}.bin ${dir}/${name}.sym)
  set(VORLA_I686_${name}_BIN ${dir}/${name}.bin PARENT_SCOPE)
  set(VORLA_I686_${name}_SYMBOLS ${dir}/${name}.sym PARENT_SCOPE)
endfunction()

function(vorla_fuzz_target name)
  cmake_parse_arguments(ARG "" "SMOKE_SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT VORLA_BUILD STREQUAL "fuzz")
    return()
  endif()
  if(NOT ARG_SMOKE_SECONDS)
    set(ARG_SMOKE_SECONDS 10)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  # The seeds are read, never written: new inputs stay in memory.
  file(GLOB seeds CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/fuzz_seeds/${name}/*)
  set(seed_inputs)
  if(seeds)
    list(JOIN seeds "," seed_list)
    set(seed_inputs -seed_inputs=${seed_list})
  endif()
  add_test(NAME ${name}.smoke
           COMMAND ${name} -max_total_time=${ARG_SMOKE_SECONDS} -rss_limit_mb=2048
                   -print_final_stats=1 ${seed_inputs})
  set_tests_properties(${name}.smoke PROPERTIES TIMEOUT 600)
endfunction()
