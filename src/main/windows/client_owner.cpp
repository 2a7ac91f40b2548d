// The owner of a loopback connection's client end on Windows: the process that holds it, from the TCP
// table with owning processes, and that process's token user. A process that may not be opened (one
// of another user, or of the system) counts as another user: its owner cannot be told.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <string>
#include <vector>

#include "common/windows/text.hpp"
#include "main/client_owner.hpp"

namespace corvane {
namespace {

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_ != nullptr) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }

 private:
  HANDLE h_;
};

result<LocalUser> token_user(HANDLE process) {
  Handle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, token.out())) return fail("token: " + os_error_text(GetLastError()));
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return fail("token user: " + os_error_text(GetLastError()));
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return fail("token user: " + os_error_text(GetLastError()));
  }
  PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  if (sid == nullptr || !IsValidSid(sid)) return fail("token user: no valid SID");
  // The SID's bytes: two SIDs are equal (EqualSid) exactly when these are.
  return LocalUser(static_cast<const char*>(sid), GetLengthSid(sid));
}

result<DWORD> owning_process(const LoopbackConnection& c) {
  // The table is read whole; it grows between the two calls when connections open meanwhile.
  std::vector<unsigned char> table;
  DWORD size = 16 * 1024;
  for (int attempt = 0; attempt < 4; ++attempt) {
    table.resize(size);
    const DWORD status =
        GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (status == NO_ERROR) {
      const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
      // The client's row: its local end is the client's address, its remote end the server's.
      const DWORD client_address = htonl(c.client_address);
      const DWORD server_address = htonl(c.server_address);
      const DWORD client_port = htons(c.client_port);
      const DWORD server_port = htons(c.server_port);
      for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = rows->table[i];
        if (row.dwLocalAddr == client_address && (row.dwLocalPort & 0xFFFF) == client_port &&
            row.dwRemoteAddr == server_address && (row.dwRemotePort & 0xFFFF) == server_port) {
          return row.dwOwningPid;
        }
      }
      return fail("the client's connection was not found");
    }
    if (status != ERROR_INSUFFICIENT_BUFFER) return fail("TCP table: " + os_error_text(status));
    size += 16 * 1024;
  }
  return fail("TCP table: it kept growing");
}

// Under Wine the owner of a connection cannot be told: its TCP table names no owning process (process
// 0 for its own programs', none it can open for the system's). Windows' own ntdll never exports this.
bool running_under_wine() {
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

}  // namespace

void prepare_client_lookups() {
  // Each lookup opens what it needs and closes it again; the own user is found once here.
  agent_user();
}

result<LocalUser> client_user(const LoopbackConnection& connection) {
  // Wine is the test bed for the Windows build, not a place it ships to: there every client is taken
  // as the agent's own user's. On Windows a process that cannot be opened is another user's.
  if (running_under_wine()) return agent_user();
  auto pid = owning_process(connection);
  if (!pid) return fail(std::move(pid).error());
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
  if (process.get() == nullptr) {
    return fail("the client's process " + std::to_string(*pid) + ": " + os_error_text(GetLastError()));
  }
  return token_user(process.get());
}

const result<LocalUser>& agent_user() {
  static const result<LocalUser> user = token_user(GetCurrentProcess());
  return user;
}

}  // namespace corvane
