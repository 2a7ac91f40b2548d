# The dashboard page is edited as src/main/dashboard.html and compiled into the agent as DASHBOARD_HTML.
#
# Included from src/main/CMakeLists.txt after corvane_core is defined: adds a build step that turns the
# page into a C++ source whenever the page (or this file, or the constants it takes values from) changes.
# Run with -P, the same file is that build step.
#
# The page takes the web application's URL and host name from src/common/constants.hpp, written in it
# as @WEB_APP_URL@ and @WEB_APP_HOST@, so the link and the pairing hint follow the agent's settings.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(_dashboard_html ${CMAKE_CURRENT_SOURCE_DIR}/dashboard.html)
  set(_dashboard_constants ${PROJECT_SOURCE_DIR}/src/common/constants.hpp)
  set(_dashboard_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/dashboard_html.cpp)
  add_custom_command(
    OUTPUT ${_dashboard_cpp}
    COMMAND ${CMAKE_COMMAND} -DPAGE=${_dashboard_html} -DCONSTANTS=${_dashboard_constants}
            -DOUTPUT=${_dashboard_cpp} -P ${CMAKE_CURRENT_LIST_FILE}
    DEPENDS ${_dashboard_html} ${_dashboard_constants} ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Embedding the dashboard page"
    VERBATIM)
  target_sources(corvane_core PRIVATE ${_dashboard_cpp})
  # The generated source only includes main/dashboard.hpp (found through the source tree's include
  # path); the server's precompiled Asio/Beast header would only slow it down.
  set_source_files_properties(${_dashboard_cpp} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  return()
endif()

# ---- build step: PAGE, CONSTANTS -> OUTPUT ----

file(READ "${PAGE}" page)
file(READ "${CONSTANTS}" constants)

foreach(name WEB_APP_URL WEB_APP_HOST)
  if(NOT constants MATCHES "std::string_view ${name} = \"([^\"]*)\";")
    message(FATAL_ERROR "${CONSTANTS} does not define ${name}")
  endif()
  string(REPLACE "@${name}@" "${CMAKE_MATCH_1}" page "${page}")
endforeach()
if(page MATCHES "@[A-Z_]+@")
  message(FATAL_ERROR "${PAGE}: unknown placeholder ${CMAKE_MATCH_0}")
endif()

# The page is kept with LF line ends in git; a checkout that turned them into CRLF gives the same result.
string(REPLACE "\r\n" "\n" page "${page}")

set(delim "corvane_page")
string(FIND "${page}" ")${delim}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${PAGE} contains the raw string delimiter )${delim}\"")
endif()

# One raw literal per line of the page, each followed by an escaped CRLF: compilers turn a line end
# inside a raw literal into LF whatever the file has, and no single literal grows past a line.
string(REPLACE "\n" ")${delim}\" \"\\r\\n\"\nR\"${delim}(" lines "${page}")
set(pieces "R\"${delim}(${lines})${delim}\"")

file(WRITE "${OUTPUT}.tmp"
"// Generated from src/main/dashboard.html by src/main/dashboard.cmake. Edit the page, not this file.
#include \"main/dashboard.hpp\"

namespace corvane {
namespace {

constexpr char PAGE[] =
${pieces};

}  // namespace

const std::string_view DASHBOARD_HTML{PAGE, sizeof(PAGE) - 1};

}  // namespace corvane
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
