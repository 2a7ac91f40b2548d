# Where building for Windows differs by toolchain, in one place: MSVC with vcpkg
# (.github/workflows/windows.yml) and MinGW-w64 with the libraries scripts/windows-deps.sh builds
# (scripts/windows-build.sh). Both make one executable that needs only Windows' own DLLs.
if(NOT WIN32)
  return()
endif()

if(MSVC)
  # vcpkg's static triplets (x64-windows-static) build every library against the static C runtime.
  if(VCPKG_TARGET_TRIPLET MATCHES "-static$")
    set(CMAKE_MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
  endif()
elseif(MINGW)
  # Static libraries only; the C++ runtime, libgcc and winpthreads go in through -static
  # (cmake/mingw-w64.cmake). FindOpenSSL then adds what static OpenSSL needs from Windows.
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  # nghttp2 comes through pkg-config, whose target does not say that the library is static.
  set(CORVANE_NGHTTP2_STATIC ON CACHE BOOL "nghttp2 is a static library (NGHTTP2_STATICLIB)")
endif()
