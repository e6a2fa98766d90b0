// The programs the tests start as a user would: a program run with its
// standard output and error in files, farnpost-batch, and the helper window
// (tests/app/RunHelper.cpp).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

struct ProgramOutcome {
  int Status = -1; // the exit status; -1 when killed by a signal or never ended
  std::string Out;
  std::string Err;
};

// Starts argv (argv[0] a path) in the current folder, its input /dev/null,
// its standard output and error written to these files (made anew); the
// variables named in `unset` are taken out of its environment. Returns its
// process id.
pid_t StartProgram(const std::vector<std::string>& argv, const std::string& outPath,
                   const std::string& errPath, const std::vector<std::string>& unset = {});

// Waits for a started program to end and returns its exit status, -1 when a
// signal ended it. With killWhen, it is killed (SIGKILL) once that holds, and
// the test fails if it ended on its own first. One that outlasts the limit is
// killed and fails the test.
int AwaitExit(pid_t pid, const std::function<bool()>& killWhen = {},
              std::chrono::seconds limit = std::chrono::seconds(60));

// AwaitExit, then the output files StartProgram was given.
ProgramOutcome AwaitProgram(pid_t pid, const std::string& outPath, const std::string& errPath,
                            const std::function<bool()>& killWhen = {});

// Runs argv as StartProgram does, with its output in a folder of its own,
// to its end.
ProgramOutcome RunProgram(const std::vector<std::string>& argv);

// farnpost-batch with these options.
ProgramOutcome RunBatch(std::vector<std::string> options);

// The lines of a text, without their line ends.
std::vector<std::string> TextLines(const std::string& text);

// Starts the helper window running the control file in the folder; its
// standard output and error go to the output file (made anew), by default
// helper.out in the folder. Returns its process id.
pid_t StartRunHelper(const std::string& folder, const std::string& output = "");
