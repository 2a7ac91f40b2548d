#pragma once
// The dashboard page served at "/": one HTML document with its style and script inline, UTF-8 with
// CRLF line ends. Generated at build time from dashboard.html.
#include <string_view>

namespace corvane {

extern const std::string_view DASHBOARD_HTML;

}  // namespace corvane
