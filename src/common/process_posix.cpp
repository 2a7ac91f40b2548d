#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <system_error>

#include "common/os_error.hpp"
#include "common/process.hpp"

extern char** environ;

namespace corvane {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void reset(int fd) {
    reset();
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Moves `fd` above the standard descriptors. When the agent runs with one of them closed, a pipe
// can land on 1 or 2, and the child's first dup2 would then close the other pipe's end.
int above_standard(Fd& fd) {
  if (fd.get() > STDERR_FILENO) return 0;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return errno;
  fd.reset(moved);
  return 0;
}

// Both ends close on exec, so children that other threads start at the same moment never inherit
// them (an inherited write end would keep our read from ever seeing its end).
int make_pipe(Fd& read_end, Fd& write_end) {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return errno;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  if (int err = above_standard(read_end)) return err;
  return above_standard(write_end);
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }

  // dup2 clears close-on-exec on the copies, so only the child's descriptors 1 and 2 survive exec.
  int capture(int out_fd, int err_fd) {
    if (int err = posix_spawn_file_actions_adddup2(&actions_, out_fd, STDOUT_FILENO)) return err;
    return posix_spawn_file_actions_adddup2(&actions_, err_fd, STDERR_FILENO);
  }

  // The child starts with no blocked signals and the default SIGPIPE action, whatever the calling
  // thread has blocked or the agent ignores.
  int plain_signals() {
    sigset_t none;
    sigemptyset(&none);
    sigset_t reset;
    sigemptyset(&reset);
    sigaddset(&reset, SIGPIPE);
    if (int err = posix_spawnattr_setsigmask(&attr_, &none)) return err;
    if (int err = posix_spawnattr_setsigdefault(&attr_, &reset)) return err;
    return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Reads both pipes to their ends, whichever has data first. Gives 0 or the errno of a failed poll.
int read_both(Fd& out, Fd& err, ProcessOutput& output) {
  std::array<pollfd, 2> fds{{{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&output.out, &output.err};
  std::array<char, 65536> buffer;
  int open = 2;
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (got > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll skips it from now on
        --open;
      }
    }
  }
  return 0;
}

}  // namespace

result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args) {
  Fd out_read, out_write, err_read, err_write;
  if (int err = make_pipe(out_read, out_write)) return fail(errno_text(err));
  if (int err = make_pipe(err_read, err_write)) return fail(errno_text(err));

  SpawnSetup setup;
  if (int err = setup.capture(out_write.get(), err_write.get())) return fail(errno_text(err));
  if (int err = setup.plain_signals()) return fail(errno_text(err));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (int err = posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ)) {
    return fail(errno_text(err));
  }
  // Only the child may hold the write ends now, or the reads below would never end.
  out_write.reset();
  err_write.reset();

  ProcessOutput output;
  int read_error = read_both(out_read, err_read, output);
  out_read.reset();
  err_read.reset();

  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) return fail("could not wait for " + program + ": " + errno_text(errno));
  }
  if (read_error) return fail("could not read the output of " + program + ": " + errno_text(read_error));

  if (WIFEXITED(wait_status)) {
    output.exit_code = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    output.exit_code = 128 + WTERMSIG(wait_status);
  }
  return output;
}

}  // namespace corvane
