#pragma once
// Which local user holds the client's end of an accepted loopback connection. Every user of a shared
// computer (a terminal server, fast user switching) reaches the same 127.0.0.1 ports, so the server
// serves only the clients of the user it runs as. Free of Asio: the platform lookups are tested on
// their own (tests/windows under Wine for the Windows one).
#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace corvane {

// An accepted IPv4 connection seen from the server: addresses in host byte order.
struct LoopbackConnection {
  std::uint32_t client_address = 0;
  std::uint16_t client_port = 0;
  std::uint32_t server_address = 0;
  std::uint16_t server_port = 0;
};

// A local user as the platform names one: the uid in decimal on Linux, the bytes of the user's SID on
// Windows. Two names are the same user exactly when they are equal.
using LocalUser = std::string;

// The platform's lookups (linux/client_owner.cpp, windows/client_owner.cpp); safe on any thread.
// The owner of the socket at the client's end of `connection`; an error when it cannot be told (the
// client has gone, or its process may not be looked into).
result<LocalUser> client_user(const LoopbackConnection& connection);
// The user this process runs as, found once.
const result<LocalUser>& agent_user();
// Opens ahead what the lookups keep (Linux: the socket they ask the kernel through), so that they
// work when the process runs out of descriptors later. Called before the listeners accept.
void prepare_client_lookups();

// Served only when both users are known and the same: an owner that cannot be told is another user.
bool is_own_user(const result<LocalUser>& client, const result<LocalUser>& agent);

// client_user compared with agent_user.
inline bool client_is_own_user(const LoopbackConnection& connection) {
  return is_own_user(client_user(connection), agent_user());
}

}  // namespace corvane
