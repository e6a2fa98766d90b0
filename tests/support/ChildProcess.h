// A child process with a pipe on its standard input and one on its standard
// output, for servers and programs that tests and benchmarks start.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class ChildProcess {
public:
  // Starts argv[0] (a path) with the arguments; raises when it cannot start.
  explicit ChildProcess(const std::vector<std::string>& argv);
  // Closes its input, sends SIGTERM and reaps it, unless Finish has.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of its output, without the line end; empty at the end.
  std::string ReadLine();
  // Reads its output to the end and waits for it; raises unless it exited with 0.
  std::string Finish();

  // Runs a program to its end and returns its output; raises on a failure.
  static std::string Run(const std::vector<std::string>& argv);

private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string program_;
};
