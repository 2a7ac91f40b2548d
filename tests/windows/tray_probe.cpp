// The Windows tray as the agent runs it, for the tests under Wine: the main thread runs run_tray on
// the port given. With --print PRINTER MARK, a second thread first prints into PRINTER through the
// real spooler and stays inside that job: once the page is started it creates the file MARK and then
// never returns from the write, as with a printer that takes no more data. With --not-serving FILE
// REASON, a second thread waits for FILE to exist and then reports the server side's end with REASON,
// as the agent's server thread does when its listeners end.
//   tray_probe PORT [--print PRINTER MARK | --not-serving FILE REASON]
#include <windows.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/fatal.hpp"
#include "printers/spooler.hpp"
#include "tray/tray.hpp"

namespace {

class StuckSpooler final : public corvane::Spooler {
 public:
  StuckSpooler(std::unique_ptr<corvane::Spooler> real, std::string mark) : real_(std::move(real)), mark_(std::move(mark)) {}
  bool open(const std::string& printer) override { return real_->open(printer); }
  std::uint32_t start_doc(std::uint32_t pages) override { return real_->start_doc(pages); }
  bool start_page() override { return real_->start_page(); }
  bool write(std::string_view, std::uint32_t&) override {
    HANDLE file = CreateFileA(mark_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    for (;;) Sleep(INFINITE);
  }
  bool end_page() override { return real_->end_page(); }
  bool end_doc() override { return real_->end_doc(); }
  void close() override { real_->close(); }
  std::string last_error_text() override { return real_->last_error_text(); }

 private:
  std::unique_ptr<corvane::Spooler> real_;
  std::string mark_;
};

}  // namespace

int main(int argc, char** argv) {
  corvane::install_fatal_handlers();
  corvane::name_current_thread("main", false);
  const std::string option = argc == 5 ? argv[2] : "";
  if (argc != 2 && option != "--print" && option != "--not-serving") {
    std::fputs("usage: tray_probe PORT [--print PRINTER MARK | --not-serving FILE REASON]\n", stderr);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  if (option == "--not-serving") {
    std::thread([file = std::string(argv[3]), reason = std::string(argv[4])] {
      corvane::name_current_thread("corvane-servers");
      while (GetFileAttributesA(file.c_str()) == INVALID_FILE_ATTRIBUTES) Sleep(100);
      corvane::report_not_serving(reason);
    }).detach();
  }
  if (option == "--print") {
    std::thread([printer = std::string(argv[3]), mark = std::string(argv[4])] {
      corvane::name_current_thread("printing");
      StuckSpooler spooler(corvane::make_system_spooler(), mark);
      auto printed = corvane::print_raw(spooler, printer, "^XA^FO20,20^FDtray^FS^XZ\n", 1);
      corvane::fatal("the stuck print returned: " + (printed.ok() ? printed.value() : printed.error()));
    }).detach();
  }
  corvane::run_tray(port);
}
