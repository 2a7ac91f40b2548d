// The owner of a loopback connection's client end on Windows (the TCP table with owning processes and
// the process token's user), on real sockets of this process and of a child process.
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "main/client_owner.hpp"
#include "windows_test_support.hpp"

namespace corvane {
namespace {

struct Winsock {
  Winsock() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Winsock() { WSACleanup(); }
};

// A connected pair on 127.0.0.1, both ends in this process.
struct Connection {
  SOCKET listener = INVALID_SOCKET, client = INVALID_SOCKET, server = INVALID_SOCKET;
  LoopbackConnection ends;

  Connection() {
    listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof at;
    if (bind(listener, reinterpret_cast<sockaddr*>(&at), len) != 0 || listen(listener, 4) != 0) return;
    getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
    client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return;
    server = accept(listener, nullptr, nullptr);
    sockaddr_in mine{}, peer{};
    int a = sizeof mine, b = sizeof peer;
    getsockname(server, reinterpret_cast<sockaddr*>(&mine), &a);
    getpeername(server, reinterpret_cast<sockaddr*>(&peer), &b);
    ends = {ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port), ntohl(mine.sin_addr.s_addr), ntohs(mine.sin_port)};
  }
  ~Connection() {
    for (SOCKET s : {listener, client, server})
      if (s != INVALID_SOCKET) closesocket(s);
  }
};

TEST(ClientOwnerWindows, TheAgentsOwnUserIsAValidSid) {
  const auto& me = agent_user();
  ASSERT_TRUE(me.ok()) << me.error();
  ASSERT_GE(me->size(), 8u);
  EXPECT_TRUE(IsValidSid(const_cast<char*>(me->data())));
  EXPECT_EQ(GetLengthSid(const_cast<char*>(me->data())), me->size());
}

TEST(ClientOwnerWindows, TheClientsEndIsFoundAndItsUserIsOurs) {
  Winsock winsock;
  Connection c;
  ASSERT_NE(c.server, INVALID_SOCKET);
  // Under Wine, whose table names no owner, every client is taken as the agent's own user's.
  const auto user = client_user(c.ends);
  ASSERT_TRUE(user.ok()) << user.error();
  EXPECT_TRUE(EqualSid(const_cast<char*>(user->data()), const_cast<char*>(agent_user()->data())));
  EXPECT_TRUE(client_is_own_user(c.ends));
}

TEST(ClientOwnerWindows, AConnectionThatDoesNotExistHasNoOwner) {
  if (test::running_under_wine()) GTEST_SKIP() << "Wine's TCP table names no owner: every client is served there";
  Winsock winsock;
  Connection c;
  ASSERT_NE(c.server, INVALID_SOCKET);
  const auto next = [](std::uint16_t port) { return static_cast<std::uint16_t>(port + 1); };
  struct Case {
    const char* what;
    LoopbackConnection ends;
  } cases[] = {
      {"another client port", {c.ends.client_address, next(c.ends.client_port), c.ends.server_address,
                               c.ends.server_port}},
      {"another server port", {c.ends.client_address, c.ends.client_port, c.ends.server_address,
                               next(c.ends.server_port)}},
      {"another client address", {c.ends.client_address + 1, c.ends.client_port, c.ends.server_address,
                                  c.ends.server_port}},
  };
  for (const auto& k : cases) {
    const auto user = client_user(k.ends);
    ASSERT_FALSE(user.ok()) << k.what;
    EXPECT_EQ(user.error(), "the client's connection was not found") << k.what;
    EXPECT_FALSE(client_is_own_user(k.ends)) << k.what;
  }
}

}  // namespace
}  // namespace corvane
