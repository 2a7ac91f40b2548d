// The agent's own share of a document print, in process: a document made into label commands
// (label_commands: for a PDF, pdftoppm under its bounds and our thresholding and writing; for a PNG,
// libspng and the writer alone). Prints the median and the fastest of RUNS runs in ms.
//   documents_bench FILE pdf|png DPI zpl|epl RUNS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "documents/documents.hpp"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: documents_bench FILE pdf|png DPI zpl|epl RUNS\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string document((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto kind = std::string(argv[2]) == "pdf" ? corvane::DocumentKind::pdf : corvane::DocumentKind::png;
  corvane::LabelSettings settings;
  settings.dpi = static_cast<std::uint32_t>(std::stoul(argv[3]));
  settings.language = std::string(argv[4]) == "epl" ? corvane::LabelLanguage::epl : corvane::LabelLanguage::zpl;
  const int runs = std::stoi(argv[5]);
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto made = corvane::label_commands(kind, document, settings, 1);
    const auto end = std::chrono::steady_clock::now();
    if (!made) {
      std::fprintf(stderr, "failed: %s\n", made.error().text.c_str());
      return 1;
    }
    bytes = made.value().size();
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("median %.2f ms, fastest %.2f ms, %zu bytes of commands\n", ms[ms.size() / 2], ms.front(), bytes);
  return 0;
}
