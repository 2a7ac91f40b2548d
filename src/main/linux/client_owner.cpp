// The owner of a loopback connection's client end from the kernel's socket diagnostics: one exact
// lookup by the four-tuple over NETLINK_SOCK_DIAG, whose answer carries the socket's uid. Needs no
// privileges and no /proc walk; the kernel answers while the request is sent, so nothing here waits.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

#include "common/os_error.hpp"
#include "main/client_owner.hpp"

namespace corvane {
namespace {

// One diagnostics socket for the process, opened before the listeners accept and kept: a lookup then
// needs no descriptor of its own (it must work when the process has run out of them and an idle
// connection has just made room for a new client), and costs half as much. Lookups take turns on it
// (a few microseconds each). After anything unexpected it is closed and opened again at the next
// lookup, so that no late answer is taken for another lookup's.
class DiagSocket {
 public:
  // With the lock held.
  int get() {
    if (fd_ < 0) fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    return fd_;
  }
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::mutex lock;

 private:
  int fd_ = -1;
};

DiagSocket& diag_socket() {
  static DiagSocket* const shared = new DiagSocket;  // kept to the end: lookups may run during exit
  return *shared;
}

std::string os_failure(const char* what, int error) { return std::string(what) + ": " + errno_text(error); }

// One exact lookup; `clean` tells whether the kernel's whole answer was read.
result<LocalUser> look_up(int sock, const LoopbackConnection& connection, bool& clean) {
  clean = false;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket by its identity, not a dump
  message.header.nlmsg_seq = 1;
  inet_diag_req_v2& req = message.request;
  req.sdiag_family = AF_INET;
  req.sdiag_protocol = IPPROTO_TCP;
  req.idiag_states = ~0u;
  // The client's socket: its own end is the source, the server's end the destination.
  req.id.idiag_sport = htons(connection.client_port);
  req.id.idiag_dport = htons(connection.server_port);
  req.id.idiag_src[0] = htonl(connection.client_address);
  req.id.idiag_dst[0] = htonl(connection.server_address);
  req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return fail(os_failure("socket diagnostics", errno));
  }
  alignas(nlmsghdr) std::array<char, 1024> answer;
  const ssize_t got = ::recv(sock, answer.data(), answer.size(), MSG_DONTWAIT);
  if (got < 0) return fail(os_failure("socket diagnostics", errno));

  auto length = static_cast<unsigned>(got);
  for (auto* h = reinterpret_cast<const nlmsghdr*>(answer.data()); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      clean = true;  // the whole answer: the socket was not found
      return fail(os_failure("the client's socket", error->error < 0 ? -error->error : EPROTO));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The lookup may fall back to a listening socket on the client's port; only the connection counts.
    if (found->id.idiag_sport != req.id.idiag_sport || found->id.idiag_dport != req.id.idiag_dport ||
        found->id.idiag_src[0] != req.id.idiag_src[0] || found->id.idiag_dst[0] != req.id.idiag_dst[0]) {
      return fail("the client's socket was not found");
    }
    // A socket its program has closed (orphaned, or in TIME_WAIT) has no inode, and the kernel gives
    // root's uid for it: its owner cannot be told.
    clean = true;
    if (found->idiag_inode == 0) return fail("the client has closed its socket");
    return std::to_string(found->idiag_uid);
  }
  return fail("the client's socket was not found");
}

}  // namespace

void prepare_client_lookups() {
  auto& diag = diag_socket();
  std::lock_guard hold(diag.lock);
  diag.get();
}

result<LocalUser> client_user(const LoopbackConnection& connection) {
  auto& diag = diag_socket();
  std::lock_guard hold(diag.lock);
  const int sock = diag.get();
  if (sock < 0) return fail(os_failure("socket diagnostics", errno));
  bool clean = false;
  auto user = look_up(sock, connection, clean);
  if (!clean) diag.drop();
  return user;
}

const result<LocalUser>& agent_user() {
  // The effective uid: the one the kernel records as the owner of the sockets this process makes.
  static const result<LocalUser> user = std::to_string(::geteuid());
  return user;
}

}  // namespace corvane
