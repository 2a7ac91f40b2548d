// A small program for the CUPS printing tests: it prints through print_job, or drives the system
// spooler one step at a time, against whatever scheduler libcups finds (CUPS_SERVER).
//
//   print_probe print PRINTER COPIES [FORMAT]   payload on standard input
//       prints "ok <job identifier>" (exit 0) or "error <text>" (exit 1)
//   print_probe spool PRINTER STEP...           payload on standard input; steps: start_doc:PAGES,
//       start_page, write, end_page, end_doc, and wait:FD (until that inherited file descriptor reaches
//       its end, so a test can change the scheduler half-way). Prints one line per step ("open ok",
//       "start_doc 12", "write failed <text>", ...), stops at the first failure, and always closes
//       after a successful open.
//   print_probe session PRINTER STEP...         payload on standard input; several prints in one
//       process, as the agent makes them: print:COPIES (prints "ok <id>" or "error <text>"),
//       parallel:N (N prints of one copy at once, one line each), parallel:N:A,B,... (the same, to
//       the printers named in turn), queue:NAME (the printer of the prints that follow), server:VALUE (sets CUPS_SERVER), wait:FD (prints "waiting", then waits as above). Exit 0.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "support/block_on.hpp"
#include "printers/printers.hpp"

namespace {

int usage() {
  std::cerr << "usage: print_probe print PRINTER COPIES [FORMAT] < payload\n"
               "       print_probe spool PRINTER STEP... < payload\n";
  return 2;
}

std::mutex output;  // parallel prints write whole lines

int print(const std::string& printer, std::uint32_t copies, const std::string& format, std::string data) {
  auto printed = block_on(corvane::print_job(corvane::PrintJob{printer, format, std::move(data), copies}));
  std::lock_guard lock(output);
  if (!printed) {
    std::cout << "error " << printed.error().text << std::endl;
    return 1;
  }
  std::cout << "ok " << *printed << std::endl;
  return 0;
}

bool step(corvane::Spooler& spooler, const std::string& name, const std::string& data) {
  bool ok = false;
  if (name.rfind("start_doc:", 0) == 0) {
    auto job = spooler.start_doc(static_cast<std::uint32_t>(std::stoul(name.substr(10))));
    std::cout << "start_doc " << job << std::endl;
    return job != 0;
  } else if (name == "start_page") {
    ok = spooler.start_page();
  } else if (name == "write") {
    std::uint32_t written = 0;
    ok = spooler.write(data, written) && written == data.size();
  } else if (name == "end_page") {
    ok = spooler.end_page();
  } else if (name == "end_doc") {
    ok = spooler.end_doc();
  } else if (name.rfind("wait:", 0) == 0) {
    int fd = std::stoi(name.substr(5));
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    std::cout << "wait ok" << std::endl;
    return true;
  } else {
    std::cout << name << " unknown" << std::endl;
    return false;
  }
  std::cout << name << (ok ? " ok" : " failed " + spooler.last_error_text()) << std::endl;
  return ok;
}

int spool(const std::string& printer, const std::vector<std::string>& steps, const std::string& data) {
  auto spooler = corvane::make_system_spooler();
  if (!spooler->open(printer)) {
    std::cout << "open failed " << spooler->last_error_text() << std::endl;
    return 1;
  }
  std::cout << "open ok" << std::endl;
  bool all = true;
  for (const auto& name : steps) {
    if (!step(*spooler, name, data)) {
      all = false;
      break;
    }
  }
  spooler->close();
  std::cout << "closed" << std::endl;
  return all ? 0 : 1;
}

int session(std::string printer, const std::vector<std::string>& steps, const std::string& data) {
  for (const auto& name : steps) {
    if (name.rfind("print:", 0) == 0) {
      print(printer, static_cast<std::uint32_t>(std::stoul(name.substr(6))), "raw", data);
    } else if (name.rfind("parallel:", 0) == 0) {
      std::vector<std::string> printers;
      const auto names = name.find(':', 9);
      for (std::size_t at = names; at != std::string::npos;) {
        const auto next = name.find(',', at + 1);
        printers.push_back(name.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
        at = next;
      }
      if (printers.empty()) printers.push_back(printer);
      std::vector<std::thread> prints;
      for (unsigned long i = std::stoul(name.substr(9, names - 9)); i > 0; --i) {
        prints.emplace_back([&, to = printers[i % printers.size()]] { print(to, 1, "raw", data); });
      }
      for (auto& t : prints) t.join();
    } else if (name.rfind("queue:", 0) == 0) {
      printer = name.substr(6);
    } else if (name.rfind("server:", 0) == 0) {
      ::setenv("CUPS_SERVER", name.substr(7).c_str(), 1);
    } else if (name.rfind("wait:", 0) == 0) {
      std::cout << "waiting" << std::endl;
      int fd = std::stoi(name.substr(5));
      char buffer[64];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
    } else {
      std::cout << name << " unknown" << std::endl;
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return usage();
  std::string data((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (args[0] == "print" && (args.size() == 3 || args.size() == 4)) {
    return print(args[1], static_cast<std::uint32_t>(std::stoul(args[2])), args.size() == 4 ? args[3] : "raw",
                 std::move(data));
  }
  if (args[0] == "spool") return spool(args[1], {args.begin() + 2, args.end()}, data);
  if (args[0] == "session") return session(args[1], {args.begin() + 2, args.end()}, data);
  return usage();
}
