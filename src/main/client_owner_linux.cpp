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
#include <cstring>

#include "main/client_owner.hpp"

namespace corvane {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string errno_text(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

}  // namespace

result<LocalUser> client_user(const LoopbackConnection& connection) {
  Descriptor sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (sock.get() < 0) return fail(errno_text("socket diagnostics", errno));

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
  if (::sendto(sock.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return fail(errno_text("socket diagnostics", errno));
  }
  alignas(nlmsghdr) std::array<char, 1024> answer;
  const ssize_t got = ::recv(sock.get(), answer.data(), answer.size(), MSG_DONTWAIT);
  if (got < 0) return fail(errno_text("socket diagnostics", errno));

  auto length = static_cast<unsigned>(got);
  for (auto* h = reinterpret_cast<const nlmsghdr*>(answer.data()); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      return fail(errno_text("the client's socket", error->error < 0 ? -error->error : EPROTO));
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
    if (found->idiag_inode == 0) return fail("the client has closed its socket");
    return std::to_string(found->idiag_uid);
  }
  return fail("the client's socket was not found");
}

const result<LocalUser>& agent_user() {
  // The effective uid: the one the kernel records as the owner of the sockets this process makes.
  static const result<LocalUser> user = std::to_string(::geteuid());
  return user;
}

}  // namespace corvane
