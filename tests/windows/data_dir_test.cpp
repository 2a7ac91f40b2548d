// The data directory from the wide environment, and the certificate store's files on Windows: bytes
// unchanged, the key file readable by the current user only.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/windows/files.hpp"
#include "loopback_cert/store.hpp"
#include "windows_test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

fs::path temp_folder() {
  wchar_t temp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, temp);
  return fs::path(temp);
}

TEST(DataDir, FollowsAppdataElseTheTemporaryFolder) {
  struct Case {
    const wchar_t* appdata;  // nullptr: not set
    std::wstring expected;
  } cases[] = {
      {L"C:\\Users\\a\\AppData\\Roaming", L"C:\\Users\\a\\AppData\\Roaming\\Corvane"},
      {L"C:\\Users\\Zo\u00EB \u4E2D\\AppData\\Roaming", L"C:\\Users\\Zo\u00EB \u4E2D\\AppData\\Roaming\\Corvane"},
      {L"", L"Corvane"},  // relative: resolves against the working folder
      {nullptr, (temp_folder() / L"corvane").wstring()},
      // An unpaired surrogate is not Unicode: as if APPDATA were not set.
      {L"C:\\Users\\\xD800x\\AppData", (temp_folder() / L"corvane").wstring()},
  };
  for (const auto& c : cases) {
    test::ScopedEnv appdata(L"APPDATA", c.appdata);
    EXPECT_EQ(data_dir().wstring(), c.expected) << (c.appdata ? "APPDATA set" : "APPDATA not set");
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

std::vector<BYTE> current_user_sid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> info(size);
  GetTokenInformation(token, TokenUser, info.data(), size, &size);
  CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  const auto* bytes = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
}

// "" when the descriptor's DACL is protected and holds exactly one entry, allowing the current user
// full access; otherwise what is wrong.
std::string owner_only_problem(PSECURITY_DESCRIPTOR descriptor) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(descriptor, &control, &revision)) return "no control flags";
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present || dacl == nullptr)
    return "no DACL (everyone has access)";
  std::string problems;
  if (!(control & SE_DACL_PROTECTED)) problems += "DACL inherits; ";
  if (dacl->AceCount != 1) problems += std::to_string(dacl->AceCount) + " entries; ";
  void* ace = nullptr;
  if (dacl->AceCount >= 1 && GetAce(dacl, 0, &ace)) {
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) problems += "first entry does not allow; ";
    if ((allowed->Mask & FILE_ALL_ACCESS) != FILE_ALL_ACCESS) problems += "first entry is not full access; ";
    auto user = current_user_sid();
    if (!EqualSid(const_cast<DWORD*>(&allowed->SidStart), user.data())) problems += "first entry is not the user; ";
  }
  return problems;
}

std::string sddl_of(PSECURITY_DESCRIPTOR descriptor) {
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                            &text, nullptr))
    return "?";
  std::unique_ptr<void, LocalFreer> owned(text);
  std::string narrow;
  for (const wchar_t* p = text; *p; ++p) narrow += static_cast<char>(*p);  // SDDL is ASCII
  return narrow;
}

TEST(CertStore, OwnerOnlyDescriptorGrantsTheCurrentUserAloneWithoutInheritance) {
  auto sddl = owner_only_sddl();
  ASSERT_TRUE(sddl) << sddl.error();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1, &descriptor,
                                                                   nullptr));
  std::unique_ptr<void, LocalFreer> owned(descriptor);
  EXPECT_EQ(owner_only_problem(descriptor), "") << sddl_of(descriptor);
}

class CertStoreFiles : public ::testing::Test {
 protected:
  test::TempFolder temp_;
  // Neither the folder nor its parent exists yet.
  test::ScopedEnv appdata_{L"APPDATA", (temp_.path() / L"Roaming").c_str()};
  const std::string cert_ = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----";
  const std::string key_ = "-----BEGIN PRIVATE KEY-----\r\nMIGHAgEAMBMGByqGSM49\r\n-----END PRIVATE KEY-----\r\n";
};

TEST_F(CertStoreFiles, CacheCertWritesBothTextsUnchangedIntoTheDataDirectory) {
  const fs::path dir = data_dir();
  ASSERT_EQ(dir, temp_.path() / L"Roaming" / L"Corvane");
  auto written = cache_cert(dir, cert_, key_);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->first, dir / L"loopback.crt");
  EXPECT_EQ(written->second, dir / L"loopback.key");
  EXPECT_EQ(read_file(written->first), cert_);  // no final newline added, no line endings changed
  EXPECT_EQ(read_file(written->second), key_);
  EXPECT_EQ(read_cached_cert(dir), cert_);

  // A second write replaces both files whole.
  written = cache_cert(dir, "short", "k");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_file(written->first), "short");
  EXPECT_EQ(read_file(written->second), "k");
}

// The pair on disk changes as a whole: when the certificate cannot be put in place after the key was,
// the previous key comes back, and no temporary file is left.
TEST_F(CertStoreFiles, AFailedWriteKeepsThePreviousPair) {
  const fs::path dir = data_dir();
  ASSERT_TRUE(cache_cert(dir, "old cert", "old key"));
  fs::remove(dir / L"loopback.crt");
  fs::create_directories(dir / L"loopback.crt" / L"inside");  // a folder the file cannot replace
  auto written = cache_cert(dir, cert_, key_);
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().empty());
  EXPECT_EQ(read_file(dir / L"loopback.key"), "old key");
  std::vector<std::wstring> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().wstring());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"loopback.crt", L"loopback.key"}));
}

// The key file as the system reports its DACL: when first created, and when it existed before with
// wider access.
TEST_F(CertStoreFiles, KeyFileIsReadableByTheCurrentUserOnly) {
  const fs::path dir = data_dir();
  auto written = cache_cert(dir, cert_, key_);
  ASSERT_TRUE(written) << written.error();
  const fs::path key = written->second;

  auto dacl_problem = [&](std::string& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    const DWORD got = GetNamedSecurityInfoW(key.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                            &dacl, nullptr, &descriptor);
    if (got != ERROR_SUCCESS) return "GetNamedSecurityInfoW failed with " + std::to_string(got);
    std::unique_ptr<void, LocalFreer> owned(descriptor);
    sddl = sddl_of(descriptor);
    return owner_only_problem(descriptor);
  };

  std::string sddl;
  const std::string created = dacl_problem(sddl);
  if (test::running_under_wine()) {
    GTEST_SKIP() << "Wine keeps no access control lists on files: it derives them from the Unix mode bits "
                    "(the new key file reads back as "
                 << sddl << "); the descriptor that is set is checked by "
                    "CertStore.OwnerOnlyDescriptorGrantsTheCurrentUserAloneWithoutInheritance";
  }
  EXPECT_EQ(created, "") << sddl;

  // Widen the key's access to everyone, then write the pair again.
  PSECURITY_DESCRIPTOR wide = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;WD)", SDDL_REVISION_1, &wide, nullptr));
  std::unique_ptr<void, LocalFreer> owned(wide);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL wide_dacl = nullptr;
  GetSecurityDescriptorDacl(wide, &present, &wide_dacl, &defaulted);
  ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(key.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  wide_dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl_problem(sddl), "") << "the key file could not be widened for the test: " << sddl;

  written = cache_cert(dir, cert_, key_);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(dacl_problem(sddl), "") << sddl;
  EXPECT_EQ(read_file(key), key_);
}

}  // namespace
}  // namespace corvane
