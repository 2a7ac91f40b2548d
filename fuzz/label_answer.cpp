// What a network label printer answers to ~HS and ~HI, whatever it is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "printers/label_status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto read = corvane::read_label_answer(bytes);
  if (read && *read) {
    const corvane::LabelAnswer& answer = **read;
    FUZZ_CHECK(answer.dpi == 0 || answer.dpi == 152 || answer.dpi == 203 || answer.dpi == 300 || answer.dpi == 600);
    // The model goes out as JSON; any bytes must survive that.
    corvane::PrinterStatus status;
    status.model = answer.model;
    status.conditions = answer.conditions;
    (void)corvane::write_json(corvane::printer_status_json(status));
    // More bytes after a complete answer never undo it.
    std::string longer(bytes);
    longer += "\x02junk";
    const auto again = corvane::read_label_answer(longer);
    FUZZ_CHECK(again && *again && (*again)->model == answer.model);
  } else if (read) {
    // A correct beginning: a cut of it is one too.
    const auto shorter = corvane::read_label_answer(bytes.substr(0, size / 2));
    FUZZ_CHECK(shorter && !*shorter);
  }
  return 0;
}
