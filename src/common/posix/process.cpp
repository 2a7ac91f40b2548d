#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string_view>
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

namespace {

// The program's path as execvp would find it, looked up before the fork: the child may then call only
// what is safe after forking a process with several threads. Empty when there is no such program.
std::string resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

// The child's side of the fork: only async-signal-safe calls. On failure its errno goes up `status`.
[[noreturn]] void become_program(const char* path, char* const* argv, int input, int out, int err, int status,
                                 std::uint64_t memory_bytes) {
  if (memory_bytes > 0) {
    struct rlimit limit {};
    limit.rlim_cur = memory_bytes;
    limit.rlim_max = memory_bytes;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) goto failed;
  }
  {
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    ::sigaction(SIGPIPE, &plain, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
  }
  if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) goto failed;
  ::execve(path, argv, environ);
failed:
  const int why = errno;
  ssize_t ignored = ::write(status, &why, sizeof why);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

result<BoundedOutput> run_bounded_process(const std::string& program, const std::vector<std::string>& args,
                                          const ProcessLimits& limits, const OutputSink& sink) {
  const std::string path = resolve_program(program);
  if (path.empty()) return fail(errno_text(ENOENT));
  Fd out_read, out_write, err_read, err_write, status_read, status_write;
  if (int err = make_pipe(out_read, out_write)) return fail(errno_text(err));
  if (int err = make_pipe(err_read, err_write)) return fail(errno_text(err));
  if (int err = make_pipe(status_read, status_write)) return fail(errno_text(err));
  Fd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (input.get() < 0) return fail(errno_text(errno));
  if (int err = above_standard(input)) return fail(errno_text(err));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(errno_text(errno));
  if (pid == 0) {
    become_program(path.c_str(), argv.data(), input.get(), out_write.get(), err_write.get(), status_write.get(),
                   limits.memory_bytes);
  }
  out_write.reset();
  err_write.reset();
  status_write.reset();
  input.reset();

  auto reap = [pid] {
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    return wait_status;
  };
  // The status pipe closes on a successful exec and carries errno otherwise.
  int exec_error = 0;
  ssize_t got_status = 0;
  do {
    got_status = ::read(status_read.get(), &exec_error, sizeof exec_error);
  } while (got_status < 0 && errno == EINTR);
  if (got_status == static_cast<ssize_t>(sizeof exec_error)) {
    reap();
    return fail(errno_text(exec_error));
  }

  BoundedOutput output;
  std::array<pollfd, 2> fds{{{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}}};
  std::array<char, 65536> buffer;
  int open = 2;
  bool killed = false;
  while (open > 0 && !killed) {
    int wait_ms = -1;
    if (limits.time.count() > 0) {
      const auto left = limits.time - std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started);
      if (left.count() <= 0) {
        output.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    const int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int why = errno;
      ::kill(pid, SIGKILL);
      reap();
      return fail("could not read the output of " + program + ": " + errno_text(why));
    }
    for (std::size_t i = 0; i < fds.size() && !killed; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (got > 0) {
        const std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
        if (i == 0) {
          if (!sink(piece)) output.stopped = killed = true;
        } else if (output.err.size() < BOUNDED_ERROR_BYTES) {
          output.err.append(piece.substr(0, BOUNDED_ERROR_BYTES - output.err.size()));
        }
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  out_read.reset();
  err_read.reset();
  // A child that closed its output may still be running: it too is held to the time limit.
  int wait_status = 0;
  bool reaped = false;
  if (!output.timed_out && !output.stopped && limits.time.count() > 0) {
    for (;;) {
      const pid_t ended = ::waitpid(pid, &wait_status, WNOHANG);
      if (ended == pid || (ended < 0 && errno != EINTR)) {
        reaped = true;
        break;
      }
      if (std::chrono::steady_clock::now() - started >= limits.time) {
        output.timed_out = true;
        break;
      }
      ::usleep(2000);
    }
  }
  if (output.timed_out || output.stopped) ::kill(pid, SIGKILL);
  if (!reaped) wait_status = reap();
  if (WIFEXITED(wait_status)) {
    output.exit_code = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    output.exit_code = 128 + WTERMSIG(wait_status);
  }
  return output;
}

}  // namespace corvane
