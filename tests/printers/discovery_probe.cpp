// A small program for the CUPS discovery tests: it runs the platform's discovery against whatever
// scheduler libcups finds (CUPS_SERVER) and prints what it gives.
//
//   discovery_probe list     "ok <printers as JSON>" (exit 0) or "error <text>" (exit 1)
//   discovery_probe queued   the waiting-jobs count
#include <iostream>
#include <string>

#include "printers/printers.hpp"
#include "support/block_on.hpp"

int main(int argc, char** argv) {
  const std::string command = argc == 2 ? argv[1] : "";
  if (command == "list") {
    auto listed = block_on(corvane::list_printers());
    if (!listed) {
      std::cout << "error " << listed.error() << std::endl;
      return 1;
    }
    std::cout << "ok " << corvane::write_json(corvane::printers_json(*listed)) << std::endl;
    return 0;
  }
  if (command == "queued") {
    std::cout << block_on(corvane::queued_job_count()) << std::endl;
    return 0;
  }
  std::cerr << "usage: discovery_probe list|queued\n";
  return 2;
}
