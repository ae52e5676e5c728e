# Third-party dependencies of the three builds, as imported targets:
#   GTest::gtest_main      GoogleTest (packaged on Linux, built from source for mingw)
#   vorla::headers         Vulkan and nlohmann-json headers without the rest of /usr/include
#   vorla::glslang         glslang's static libraries (Windows builds: from the set-up cache)
#   VORLA_UNICORN_LIBRARY  the Unicorn CPU emulator (host build), which runs the i686 code
#   VORLA_I686_CXX         the i686 cross compiler (host build), which makes that code

if(VORLA_BUILD STREQUAL "win64" OR VORLA_BUILD STREQUAL "host")
  include(GoogleTest)
  if(VORLA_WINDOWS)
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL SYSTEM)
    # Compiled like the test code (tests/CMakeLists.txt): quickly.
    foreach(target gtest gtest_main)
      target_compile_options(${target} PRIVATE -Wno-error -O1)
    endforeach()
  else()
    find_package(GTest REQUIRED)
  endif()
endif()

# The host build runs the deliverables' 32-bit code (forwarding stubs, the
# startup-movie patch) in an emulated CPU. tools/setup installs both tools;
# without them those tests would vanish without a word, so their absence is
# an error.
if(VORLA_BUILD STREQUAL "host")
  find_library(VORLA_UNICORN_LIBRARY unicorn)
  if(NOT VORLA_UNICORN_LIBRARY)
    message(FATAL_ERROR "The Unicorn CPU emulator library is missing (Debian's libunicorn-dev; "
                        "tools/setup installs it): the tests of the i686 code need it")
  endif()
  find_program(VORLA_I686_CXX i686-w64-mingw32-g++-posix)
  if(NOT VORLA_I686_CXX)
    message(FATAL_ERROR "The i686 cross compiler i686-w64-mingw32-g++-posix is missing "
                        "(tools/setup installs it): the tests of the i686 code need it")
  endif()
endif()

# The mingw builds must not see the Linux headers in /usr/include, so the
# header-only dependencies are exposed through a folder of symlinks.
set(VORLA_HEADER_SHIM ${CMAKE_BINARY_DIR}/_deps/include)
file(MAKE_DIRECTORY ${VORLA_HEADER_SHIM})
foreach(dir vulkan vk_video nlohmann)
  if(EXISTS /usr/include/${dir} AND NOT EXISTS ${VORLA_HEADER_SHIM}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${VORLA_HEADER_SHIM}/${dir} SYMBOLIC)
  endif()
endforeach()
add_library(vorla_headers INTERFACE)
target_include_directories(vorla_headers SYSTEM INTERFACE ${VORLA_HEADER_SHIM})
add_library(vorla::headers ALIAS vorla_headers)

if(VORLA_WINDOWS)
  if(DEFINED ENV{VORLA_CACHE})
    set(vorla_cache $ENV{VORLA_CACHE})
  else()
    set(vorla_cache $ENV{HOME}/.cache/vorla)
  endif()
  if(VORLA_BUILD STREQUAL "win32")
    set(vorla_triple i686-w64-mingw32)
  else()
    set(vorla_triple x86_64-w64-mingw32)
  endif()
  set(VORLA_GLSLANG_ROOT ${vorla_cache}/glslang-12.0.0-${vorla_triple}
      CACHE PATH "glslang installation for this triple (made by tools/setup)")
  if(NOT EXISTS ${VORLA_GLSLANG_ROOT}/.complete)
    message(FATAL_ERROR "glslang not found at ${VORLA_GLSLANG_ROOT}: run tools/setup")
  endif()
  add_library(vorla_glslang INTERFACE)
  target_include_directories(vorla_glslang SYSTEM INTERFACE ${VORLA_GLSLANG_ROOT}/include)
  set(glslang_libs)
  foreach(lib glslang glslang-default-resource-limits SPIRV MachineIndependent
              OSDependent GenericCodeGen OGLCompiler)
    list(APPEND glslang_libs ${VORLA_GLSLANG_ROOT}/lib/lib${lib}.a)
  endforeach()
  target_link_libraries(vorla_glslang INTERFACE ${glslang_libs})
  add_library(vorla::glslang ALIAS vorla_glslang)
endif()
