// Thread names as Windows shows them (debuggers, crash dumps): SetThreadDescription, read back with
// GetThreadDescription where the system has it.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>

#include "common/fatal.hpp"
#include "windows_test_support.hpp"

namespace corvane {
namespace {

using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

GetDescription get_thread_description() {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  FARPROC found = kernel != nullptr ? GetProcAddress(kernel, "GetThreadDescription") : nullptr;
  return reinterpret_cast<GetDescription>(reinterpret_cast<void (*)()>(found));
}

TEST(ThreadName, TheServerThreadCarriesItsNameAndTheMainThreadKeepsThePlatformsName) {
  const GetDescription get = get_thread_description();
  if (get == nullptr) GTEST_SKIP() << "this system has no GetThreadDescription to read a thread's name back";
  struct Case {
    std::string label;
    bool set_os_name;
    std::wstring os_name;  // what the system then shows
  } cases[] = {
      {"corvane-servers", true, L"corvane-servers"},
      {"main", false, L""},  // the main thread: labelled for diagnostics only
  };
  for (const auto& c : cases) {
    std::wstring shown = L"(not read)";
    std::string label;
    std::thread thread([&] {
      name_current_thread(c.label, c.set_os_name);
      label = std::string(current_thread_label());
      PWSTR description = nullptr;
      if (SUCCEEDED(get(GetCurrentThread(), &description)) && description != nullptr) {
        shown = description;
        LocalFree(description);
      }
    });
    thread.join();
    EXPECT_EQ(label, c.label);
    EXPECT_TRUE(shown == c.os_name) << c.label;
  }
}

}  // namespace
}  // namespace corvane
