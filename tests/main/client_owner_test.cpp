// Who holds the client's end of a loopback connection: the decision, the table a client of another
// user is served with, and the Linux lookup against real sockets (one made under another uid).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "main/client_owner.hpp"
#include "main/router.hpp"
#include "main/routes.hpp"
#include "support/block_on.hpp"

namespace corvane {
namespace {

constexpr std::string_view REFUSAL = R"({"error":"this print agent belongs to another user of this computer"})";

TEST(ClientOwner, OnlyAKnownSameUserIsServed) {
  const result<LocalUser> me = LocalUser("1000");
  struct Case {
    const char* what;
    result<LocalUser> client;
    result<LocalUser> agent;
    bool served;
  } cases[] = {
      {"same user", LocalUser("1000"), me, true},
      {"another user", LocalUser("1001"), me, false},
      {"a longer name that starts alike", LocalUser("10000"), me, false},
      {"the client's owner cannot be told", fail("the client's process: access denied"), me, false},
      {"the agent's own user cannot be told", LocalUser("1000"), fail("token: access denied"), false},
      {"neither can be told", fail("gone"), fail("token"), false},
      {"two empty names", LocalUser(""), LocalUser(""), false},
      // A SID's bytes hold zeros; the whole of them is compared.
      {"SIDs that differ after a zero byte", LocalUser(std::string("\x01\x05\0\0\x15", 5)),
       LocalUser(std::string("\x01\x05\0\0\x16", 5)), false},
      {"equal SIDs", LocalUser(std::string("\x01\x05\0\0\x15", 5)), LocalUser(std::string("\x01\x05\0\0\x15", 5)),
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_user(c.client, c.agent), c.served) << c.what;
}

Response serve(const Router& router, std::string method, std::string target,
               std::vector<std::pair<std::string, std::string>> extra = {}) {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.headers = {{"host", "127.0.0.1:9110"}, {"origin", "http://localhost:3000"}};
  for (auto& h : extra) req.headers.push_back(std::move(h));
  return block_on(router.serve(std::move(req)));
}

TEST(ClientOwner, AnotherUsersClientIsRefusedOnEveryRouteWithTheCrossOriginHeaders) {
  const Router other = Router::for_other_user();
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {
      {"GET", "/"},           {"GET", "/v1/health"},         {"HEAD", "/v1/health"},
      {"GET", "/v1/printers"}, {"POST", "/v1/print"},         {"GET", "/v1/jobs"},
      {"POST", "/v1/jobs/Labels-1/reprint"}, {"POST", "/v1/pair"}, {"GET", "/v1/pairing"},
      {"GET", "/no/such/path"}, {"DELETE", "/v1/health"},
  };
  for (const auto& c : cases) {
    const Response r = serve(other, c.method, c.target, {{"content-type", "application/json"}});
    EXPECT_EQ(r.status, 403u) << c.method << " " << c.target;
    EXPECT_EQ(r.body, REFUSAL) << c.method << " " << c.target;
    const auto* origin = r.header("access-control-allow-origin");
    ASSERT_NE(origin, nullptr) << c.method << " " << c.target;
    EXPECT_EQ(*origin, "http://localhost:3000");
  }
  // The preflight passes as for anyone, so that the web application can read the refusal.
  const Response preflight = serve(other, "OPTIONS", "/v1/print", {{"access-control-request-method", "POST"}});
  EXPECT_EQ(preflight.status, 200u);
  EXPECT_EQ(preflight.body, "");
  ASSERT_NE(preflight.header("access-control-allow-methods"), nullptr);
  // The agent's own table is not the refusing one.
  const Router own = build_router();
  EXPECT_EQ(serve(own, "GET", "/v1/health").status, 200u);
}

// A connected pair on 127.0.0.1, the client's socket made with `client_fsuid` as the file-system uid
// (the uid the kernel records as a socket's owner), when given.
struct Connection {
  int listener = -1, client = -1, server = -1;
  LoopbackConnection ends;

  explicit Connection(int client_fsuid = -1) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(listener, 4) != 0) return;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
    const int before = client_fsuid >= 0 ? setfsuid(static_cast<uid_t>(client_fsuid)) : -1;
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (before >= 0) setfsuid(static_cast<uid_t>(before));
    if (::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return;
    server = ::accept(listener, nullptr, nullptr);
    sockaddr_in mine{}, peer{};
    socklen_t a = sizeof mine, b = sizeof peer;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&mine), &a);
    ::getpeername(server, reinterpret_cast<sockaddr*>(&peer), &b);
    ends = {ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port), ntohl(mine.sin_addr.s_addr), ntohs(mine.sin_port)};
  }
  ~Connection() {
    for (int fd : {listener, client, server})
      if (fd >= 0) ::close(fd);
  }
};

TEST(ClientOwnerLinux, TheClientsSocketIsFoundByItsFourTuple) {
  Connection c;
  ASSERT_GE(c.server, 0);
  const auto user = client_user(c.ends);
  ASSERT_TRUE(user.ok()) << user.error();
  EXPECT_EQ(*user, std::to_string(::geteuid()));
  EXPECT_TRUE(client_is_own_user(c.ends));
}

TEST(ClientOwnerLinux, AConnectionThatDoesNotExistHasNoOwner) {
  Connection c;
  ASSERT_GE(c.server, 0);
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
    EXPECT_FALSE(client_user(k.ends).ok()) << k.what;
    EXPECT_FALSE(client_is_own_user(k.ends)) << k.what;
  }
}

TEST(ClientOwnerLinux, AListenerOnTheClientsPortIsNoClient) {
  // Asked for a connection that does not exist, the kernel may answer with a listening socket on the
  // client's port (destination port 0), owned by whoever listens there.
  Connection c;
  ASSERT_GE(c.server, 0);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), len), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
  const LoopbackConnection from_listener{INADDR_LOOPBACK, ntohs(at.sin_port), c.ends.server_address,
                                         c.ends.server_port};
  const auto user = client_user(from_listener);
  const bool own = client_is_own_user(from_listener);
  ::close(listener);
  EXPECT_FALSE(user.ok()) << *user;
  EXPECT_FALSE(own);
}

TEST(ClientOwnerLinux, AClientThatHasClosedItsSocketHasNoOwner) {
  // Closed at once after sending, the client's end lingers without its program; the kernel would name
  // root as its owner, so a root agent would take it for its own user.
  Connection c;
  ASSERT_GE(c.server, 0);
  ::close(c.client);
  c.client = -1;
  const auto user = client_user(c.ends);
  EXPECT_FALSE(user.ok()) << *user;
  EXPECT_FALSE(client_is_own_user(c.ends));
}

TEST(ClientOwnerLinux, LookupsWorkWhenTheProcessHasRunOutOfDescriptors) {
  // As when accept has just been given a descriptor that an idle connection gave up.
  prepare_client_lookups();
  Connection c;
  ASSERT_GE(c.server, 0);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
  const auto user = client_user(c.ends);
  for (int fd : filler) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_TRUE(user.ok()) << user.error();
  EXPECT_EQ(*user, std::to_string(::geteuid()));
}

TEST(ClientOwnerLinux, AClientOfAnotherUidIsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a socket as another uid needs root";
  Connection c(4242);
  ASSERT_GE(c.server, 0);
  const auto user = client_user(c.ends);
  ASSERT_TRUE(user.ok()) << user.error();
  EXPECT_EQ(*user, "4242");
  EXPECT_FALSE(client_is_own_user(c.ends));
}

}  // namespace
}  // namespace corvane
