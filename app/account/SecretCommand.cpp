#include "app/account/SecretCommand.h"

#include "platform/EventLoop.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Far beyond any password or token; a program that prints without end is ended.
constexpr std::size_t kMostSecretBytes = 64 * 1024;

// The first line of a text that holds anything, without blanks around it.
std::string_view FirstLine(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r";
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t first = line.find_first_not_of(kBlanks);
    if (first != std::string_view::npos)
      return line.substr(first, line.find_last_not_of(kBlanks) + 1 - first);
  }
  return {};
}

// A line from outside for a log line: control characters made visible, cut short.
std::string Shown(std::string_view line) {
  constexpr std::size_t kMostChars = 300;
  std::string shown;
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown += escaped;
    } else {
      shown += c;
    }
    if (shown.size() >= kMostChars) {
      shown += "...";
      break;
    }
  }
  return shown;
}

// Reads what a pipe holds now, without waiting. False once it is at its end.
template <typename Take> bool Drain(int fd, Take&& take) {
  for (;;) {
    char bytes[4096];
    const ssize_t n = ::read(fd, bytes, sizeof bytes);
    if (n > 0) {
      take(std::string_view(bytes, static_cast<std::size_t>(n)));
      platform::Wipe(bytes, sizeof bytes);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Ends a process group: SIGTERM, a moment to end, then SIGKILL to whatever
// of it is left. Reaps the leader when it has not been reaped yet.
void EndGroup(pid_t leader, bool reaped, int& status) {
  ::kill(-leader, SIGTERM);
  const auto grace = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (!reaped && std::chrono::steady_clock::now() < grace) {
    const pid_t done = ::waitpid(leader, &status, WNOHANG);
    reaped = done == leader || (done < 0 && errno != EINTR);
    if (!reaped) ::usleep(5000);
  }
  ::kill(-leader, SIGKILL);
  while (!reaped) {
    const pid_t done = ::waitpid(leader, &status, 0);
    reaped = done == leader || (done < 0 && errno != EINTR);
  }
}

} // namespace

SecretRun RunForSecret(const std::vector<std::string>& argv, platform::Secret& output,
                       const std::function<bool()>& stop, std::chrono::milliseconds limit) {
  output.Clear();
  SecretRun run;
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return run;
  }
  std::vector<char*> args;
  std::vector<std::string> copies = argv;
  for (auto& arg : copies)
    args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // A group of its own, so that it and whatever it starts can be ended
  // together; with the signals a program expects (ours ignores SIGPIPE).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP})
    sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  pid_t pid = -1;
  const int started = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (started != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return run;
  }
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);

  std::string errors;
  const auto takeOutput = [&output, &run](std::string_view bytes) {
    if (run.How == SecretRun::End::TooLong) return;
    output.Append(bytes);
    if (output.Size() > kMostSecretBytes) run.How = SecretRun::End::TooLong;
  };
  const auto takeErrors = [&errors](std::string_view bytes) {
    // The first line is all that is kept.
    if (errors.size() < 4096) errors.append(bytes.substr(0, 4096 - errors.size()));
  };
  const auto deadline = limit.count() > 0 ? std::chrono::steady_clock::now() + limit
                                          : std::chrono::steady_clock::time_point::max();
  bool outOpen = true;
  bool errOpen = true;
  bool reaped = false;
  int status = 0;
  for (;;) {
    pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    ::poll(fds, 2, 10);
    if (outOpen) outOpen = Drain(out[0], takeOutput);
    if (errOpen) errOpen = Drain(err[0], takeErrors);
    if (run.How == SecretRun::End::TooLong) break;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) {
      reaped = true;
      // What it wrote before it ended; a child of its own that holds the
      // pipes open is not waited for.
      if (outOpen) Drain(out[0], takeOutput);
      if (errOpen) Drain(err[0], takeErrors);
      break;
    }
    // The window stays alive, and a close request or a signal is heard, while it runs.
    platform::ProcessMessages();
    if (stop && stop()) {
      run.How = SecretRun::End::Stopped;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      run.How = SecretRun::End::TimedOut;
      break;
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  // A line that holds the output, or a part of it, would put the secret in the log.
  const std::string_view line = FirstLine(errors);
  std::string_view secret = output.View();
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r'))
    secret.remove_suffix(1);
  if (secret.empty() ||
      (line.find(secret) == std::string_view::npos && secret.find(line) == std::string_view::npos))
    run.ErrorLine = Shown(line);
  platform::Wipe(errors.data(), errors.size());
  if (!reaped || run.How == SecretRun::End::TooLong) {
    EndGroup(pid, reaped, status);
  } else {
    // What it left running in its group does not outlive it.
    ::kill(-pid, SIGTERM);
  }
  if (run.How == SecretRun::End::NotStarted) {
    if (WIFEXITED(status)) {
      run.How = SecretRun::End::Exited;
      run.Status = WEXITSTATUS(status);
    } else {
      run.How = SecretRun::End::Signalled;
      run.Status = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    }
  }
  if (!run.Succeeded()) output.Clear();
  return run;
}
