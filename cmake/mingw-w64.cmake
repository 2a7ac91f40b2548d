# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (package g++-mingw-w64-x86-64-posix).
#   CORVANE_WINDOWS_PREFIX=<prefix> cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# (scripts/windows-build.sh does this). The posix thread model: the default win32 one has no
# std::mutex or std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CORVANE_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CORVANE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CORVANE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${CORVANE_MINGW_TRIPLET}-windres)

# Headers and libraries come from the MinGW sysroot and the folders below only, never from the build
# machine's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${CORVANE_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The Windows builds of the libraries (scripts/windows-deps.sh prints their prefixes, separated by
# colons), given through the environment so that CMake's own test builds, which read this file afresh,
# see them too. pkg-config reads those folders' .pc files only: the build machine's describe Linux.
if(DEFINED ENV{CORVANE_WINDOWS_PREFIX} AND NOT "$ENV{CORVANE_WINDOWS_PREFIX}" STREQUAL "")
  string(REPLACE ":" ";" _corvane_prefixes "$ENV{CORVANE_WINDOWS_PREFIX}")
  set(_corvane_pkgconfig "")
  foreach(_corvane_prefix IN LISTS _corvane_prefixes)
    list(APPEND _corvane_pkgconfig "${_corvane_prefix}/lib/pkgconfig")
  endforeach()
  list(PREPEND CMAKE_FIND_ROOT_PATH ${_corvane_prefixes})
  string(REPLACE ";" ":" _corvane_pkgconfig "${_corvane_pkgconfig}")
  set(ENV{PKG_CONFIG_LIBDIR} "${_corvane_pkgconfig}")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/${CORVANE_MINGW_TRIPLET}/lib/pkgconfig")
endif()
set(ENV{PKG_CONFIG_PATH} "")

# Boost and nlohmann_json are header-only here and the same on every platform: Debian's headers are
# offered through a folder of links to just them (all of /usr/include would bring the build machine's
# C library and OpenSSL), with nlohmann_json's CMake package beside them (it finds its headers
# relative to itself). find_package finds Boost's headers there by itself.
set(_corvane_host_headers ${CMAKE_BINARY_DIR}/host-headers)
foreach(_corvane_link include/boost include/nlohmann share/cmake/nlohmann_json/nlohmann_jsonConfig.cmake
        share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake share/cmake/nlohmann_json/nlohmann_jsonTargets.cmake)
  if(EXISTS /usr/${_corvane_link} AND NOT EXISTS ${_corvane_host_headers}/${_corvane_link})
    get_filename_component(_corvane_dir ${_corvane_host_headers}/${_corvane_link} DIRECTORY)
    file(MAKE_DIRECTORY ${_corvane_dir})
    file(CREATE_LINK /usr/${_corvane_link} ${_corvane_host_headers}/${_corvane_link} SYMBOLIC)
  endif()
endforeach()
list(APPEND CMAKE_FIND_ROOT_PATH ${_corvane_host_headers})

# Test programs run under Wine (ctest, GoogleTest's listing of the tests).
find_program(CORVANE_WINE wine)
if(CORVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVANE_WINE})
endif()

# Self-contained executables: the C++ runtime, libgcc and winpthreads linked in, so they start
# without MinGW's DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Every executable links the spooler (winspool) and the security functions (advapi32) besides the
# basic Win32 import libraries. Set as a cache entry here so that CMake's own default list does not
# replace it, and forced so that a change here reaches an existing build folder.
set(CMAKE_CXX_STANDARD_LIBRARIES "-lwinspool -ladvapi32 -lkernel32 -luser32 -lgdi32 -lshell32 -lole32 -loleaut32 -luuid"
    CACHE STRING "Libraries linked into every C++ executable" FORCE)
set(CMAKE_C_STANDARD_LIBRARIES "${CMAKE_CXX_STANDARD_LIBRARIES}" CACHE STRING "Libraries linked into every C executable" FORCE)
