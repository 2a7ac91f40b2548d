// The tray's platform-free part: the icon's pixels, the menu, the URLs and the menu-event handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tray/tray.hpp"

namespace corvane {
namespace {

using ::testing::ElementsAre;

struct Colour {
  int r, g, b, a;
  bool operator==(const Colour&) const = default;
};
const Colour GREEN{47, 133, 90, 255};
const Colour CREAM{251, 246, 234, 255};
const Colour DARK{23, 23, 23, 255};

Colour at(const std::array<std::uint8_t, TRAY_ICON_BYTES>& image, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * TRAY_ICON_SIDE + x) * 4;
  return {image[i], image[i + 1], image[i + 2], image[i + 3]};
}

TEST(TrayIcon, PixelsAtNamedPlaces) {
  const auto image = icon_pixels();
  struct Case {
    int x, y;
    Colour colour;
  } cases[] = {
      {0, 0, DARK},    {31, 0, DARK},   {0, 31, DARK},   {31, 31, DARK},    // corners
      {3, 16, DARK},   {28, 16, DARK},  {16, 3, DARK},   {16, 28, DARK},    // frame, just outside the square
      {4, 4, CREAM},   {27, 4, CREAM},  {4, 27, CREAM},  {27, 27, CREAM},   // the square's corners
      {28, 28, DARK},  {13, 13, CREAM}, {16, 16, GREEN}, {21, 12, GREEN},
      {10, 14, CREAM},  // on the first stroke's diagonal but above its rows
      {9, 9, CREAM},   {23, 11, CREAM},  // just beyond either end of the strokes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(at(image, c.x, c.y), c.colour) << "(" << c.x << ", " << c.y << ")";
  }
}

TEST(TrayIcon, CheckMarkRowsFrameAndAlpha) {
  const auto image = icon_pixels();
  ASSERT_EQ(image.size(), 4096u);
  for (std::size_t i = 3; i < image.size(); i += 4) ASSERT_EQ(image[i], 255) << "byte " << i;

  // The green columns of each row: the check mark of 27 pixels and nothing else.
  const std::vector<std::vector<int>> expected_rows = {
      {21, 22}, {20, 21, 22}, {13, 14, 15, 19, 20, 21}, {14, 15, 16, 18, 19, 20}, {15, 16, 17, 18, 19}, {16, 17, 18},
      {16, 17}};
  int green = 0;
  for (int y = 0; y < TRAY_ICON_SIDE; ++y) {
    std::vector<int> columns;
    for (int x = 0; x < TRAY_ICON_SIDE; ++x) {
      const Colour c = at(image, x, y);
      if (c == GREEN) columns.push_back(x);
      const bool inside = x >= 4 && x <= 27 && y >= 4 && y <= 27;
      // Four pixels of dark frame round a cream square holding the mark.
      if (!inside) {
        EXPECT_EQ(c, DARK) << "(" << x << ", " << y << ")";
      } else if (!(c == GREEN)) {
        EXPECT_EQ(c, CREAM) << "(" << x << ", " << y << ")";
      }
    }
    green += static_cast<int>(columns.size());
    if (y >= 12 && y <= 18) {
      EXPECT_EQ(columns, expected_rows[static_cast<std::size_t>(y - 12)]) << "row " << y;
    } else {
      EXPECT_TRUE(columns.empty()) << "row " << y;
    }
  }
  EXPECT_EQ(green, 27);
}

TEST(TrayMenu, TextsOrderAndFlags) {
  // U+2014, the em dash, in UTF-8 (written as bytes: a compiler's narrow character set may not be UTF-8).
  const std::string text = "Corvane \xE2\x80\x94 bridge online";
  EXPECT_EQ(TRAY_TOOLTIP, text);
  EXPECT_EQ(TRAY_STATUS_TEXT, text);
  struct Row {
    bool separator;
    std::string text;
    bool enabled;
    MenuAction action;
    bool operator==(const Row&) const = default;
  };
  std::vector<Row> rows;
  for (const auto& e : tray_menu()) rows.push_back({e.separator, std::string(e.text), e.enabled, e.action});
  EXPECT_THAT(rows, ElementsAre(Row{false, text, false, MenuAction::none},
                                Row{true, "", false, MenuAction::none},
                                Row{false, "Open console", true, MenuAction::open_console},
                                Row{false, "Open dashboard", true, MenuAction::open_dashboard},
                                Row{true, "", false, MenuAction::none},
                                Row{false, "Quit Corvane", true, MenuAction::quit}));
  // No accelerators: no mnemonic marker a menu toolkit would take for one.
  for (const auto& row : rows) {
    EXPECT_EQ(row.text.find('&'), std::string::npos) << row.text;
    EXPECT_EQ(row.text.find('_'), std::string::npos) << row.text;
  }
}

TEST(TrayMenu, Urls) {
  EXPECT_EQ(console_url(9110), "http://127.0.0.1:9110/");
  EXPECT_EQ(console_url(9200), "http://127.0.0.1:9200/");  // the port in use, not a fixed 9110
  EXPECT_EQ(console_url(65535), "http://127.0.0.1:65535/");
  EXPECT_EQ(web_app_url(), "https://app.corvane.io/app/");
}

// A handler whose actions are recorded; quit returns here, where the real one ends the process.
struct Recorder {
  std::vector<std::string> calls;
  TrayHandler handler() {
    TrayHandler h;
    h.console = 11;
    h.dashboard = 12;
    h.quit = 13;
    h.console_url = "http://127.0.0.1:9200/";
    h.dashboard_url = "https://app.corvane.io/app/";
    h.open_url = [this](const std::string& url) { calls.push_back("open " + url); };
    h.quit_process = [this] { calls.push_back("quit"); };
    return h;
  }
};

TEST(TrayHandler, HandlesEveryWaitingEventInOrderUntilQuit) {
  constexpr MenuItemId STATUS = 10;
  const std::string console = "open http://127.0.0.1:9200/";
  const std::string dashboard = "open https://app.corvane.io/app/";
  struct Case {
    std::string name;
    std::vector<MenuItemId> events;
    std::vector<std::string> calls;
    std::size_t left;  // events still queued afterwards
  } cases[] = {
      {"nothing waiting", {}, {}, 0},
      {"console", {11}, {console}, 0},
      {"dashboard", {12}, {dashboard}, 0},
      {"two in order", {12, 11}, {dashboard, console}, 0},
      {"the status line does nothing", {STATUS}, {}, 0},
      {"unknown identifiers are skipped", {STATUS, 99, 11}, {console}, 0},
      {"quit first: the second never runs", {13, 11}, {"quit"}, 1},
      {"quit after an open", {11, 13, 12}, {console, "quit"}, 1},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    MenuEventQueue queue(c.events.begin(), c.events.end());
    handle_menu_events(queue, recorder.handler());
    EXPECT_EQ(recorder.calls, c.calls) << c.name;
    EXPECT_EQ(queue.size(), c.left) << c.name;
  }
}

TEST(TrayStatus, OnlineUntilTheServerSideReportsItsEndThenWhyWithThePort) {
  EXPECT_EQ(tray_status_text(""), "Corvane \xE2\x80\x94 bridge online");
  EXPECT_EQ(tray_status_text("port 9110 is in use"), "Corvane \xE2\x80\x94 not serving: port 9110 is in use");

  // The wake-up runs on the reporting thread; the first report stays, later ones change nothing.
  std::vector<std::string> seen;
  on_tray_status_change([&seen] { seen.push_back(current_tray_status()); });
  EXPECT_EQ(current_tray_status(), "Corvane \xE2\x80\x94 bridge online");
  std::thread([] { report_not_serving("port 9111 is in use"); }).join();
  report_not_serving("port 9110 stopped: Bad file descriptor");
  EXPECT_EQ(seen, std::vector<std::string>{"Corvane \xE2\x80\x94 not serving: port 9111 is in use"});
  EXPECT_EQ(current_tray_status(), "Corvane \xE2\x80\x94 not serving: port 9111 is in use");
  on_tray_status_change(nullptr);
}

// The real quit behind a console event: the process must end with status 0 before that event is handled.
[[noreturn]] void quit_then_console() {
  TrayHandler h = Recorder().handler();
  h.open_url = [](const std::string& url) { std::fprintf(stderr, "opened %s\n", url.c_str()); };
  h.quit_process = quit_now;
  MenuEventQueue queue{13, 11};
  handle_menu_events(queue, h);
  std::fprintf(stderr, "handler returned\n");
  std::_Exit(3);
}

TEST(TrayHandlerDeathTest, QuitEndsTheProcessAtOnceWithStatusZero) {
  EXPECT_EXIT(quit_then_console(), ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace corvane
