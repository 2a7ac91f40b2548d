# Platform code sits in folders inside each subsystem's folder, named for what it needs: windows/
# (Win32), posix/ (any Unix), linux/ (Linux only), cups/ (the CUPS backend). Adds to `target` the
# sources of those folders that the build's target uses, from the folder of the calling CMakeLists.
function(corvane_platform_sources target)
  if(WIN32)
    set(folders windows)
  elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(folders posix linux cups)
  else()
    set(folders posix cups)
  endif()
  foreach(folder IN LISTS folders)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
      file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
      target_sources(${target} PRIVATE ${sources})
    endif()
  endforeach()
endfunction()
