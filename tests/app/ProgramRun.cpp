/*
 * Starts programs with fork and exec, their standard streams sent to files, and waits for them.
 * StartProgram does the start, and AwaitExit polls the child until it ends, until killWhen holds
 * or until the time limit passes. AwaitProgram reads the output files only after AwaitExit
 * returns, when the child has ended. RunProgram and RunBatch chain the three for a run to its end,
 * and StartRunHelper starts the helper with both streams in one file.
 */
#include "tests/app/ProgramRun.h"

#include "tests/support/TempDir.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

pid_t StartProgram(const std::vector<std::string>& argv, const std::string& outPath,
                   const std::string& errPath, const std::vector<std::string>& unset) {
  const pid_t pid = ::fork();
  // Only the child takes this branch; what it changes before execv applies to the new program
  // alone.
  if (pid == 0) {
    for (const auto& name : unset)
      ::unsetenv(name.c_str());
    const int in = ::open("/dev/null", O_RDONLY);
    const int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // The argv strings outlive the exec, so their c_str pointers can serve as the argument array.
    std::vector<char*> args;
    for (const auto& arg : argv)
      args.push_back(const_cast<char*>(arg.c_str()));
    // execv reads the arguments up to this null pointer.
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

int AwaitExit(pid_t pid, const std::function<bool()>& killWhen, std::chrono::seconds limit) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  int status = 0;
  const auto end = Clock::now() + limit;
  // With WNOHANG, waitpid returns 0 while the child runs, so the loop keeps polling.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    // After SIGKILL, the blocking waitpid reaps the child and fills status, so the signal checks
    // below see the kill.
    if (killWhen && killWhen()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    if (Clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the program did not end" << (killWhen ? " or get to its kill" : "");
      break;
    }
    // Short: a kill should land close to the moment killWhen first holds.
    std::this_thread::sleep_for(2ms);
  }
  // A plain exit here means killWhen never held while the program ran.
  if (killWhen) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the run ended before it could be killed";
  }
  // Every death by signal maps to -1, the kills above included.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ProgramOutcome AwaitProgram(pid_t pid, const std::string& outPath, const std::string& errPath,
                            const std::function<bool()>& killWhen) {
  ProgramOutcome outcome;
  outcome.Status = AwaitExit(pid, killWhen);
  outcome.Out = ReadFile(outPath);
  outcome.Err = ReadFile(errPath);
  return outcome;
}

ProgramOutcome RunProgram(const std::vector<std::string>& argv) {
  TempDir output;
  const std::string out = output.File("out"), err = output.File("err");
  return AwaitProgram(StartProgram(argv, out, err), out, err);
}

ProgramOutcome RunBatch(std::vector<std::string> options) {
  options.insert(options.begin(), FARNPOST_BATCH);
  return RunProgram(options);
}

std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

pid_t StartRunHelper(const std::string& folder, const std::string& output) {
  // With an empty output, the file goes inside the folder itself.
  const std::string path = output.empty() ? folder + "/helper.out" : output;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Both streams share one descriptor, so their lines interleave in the order they were written.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl(FARNPOST_RUN_HELPER, FARNPOST_RUN_HELPER, folder.c_str(), nullptr);
    ::_exit(127);
  }
  return pid;
}
