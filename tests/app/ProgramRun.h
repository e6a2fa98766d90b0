// A program run to its end with its standard output and error in files, for
// the tests that start farnpost-batch as a user would.
#pragma once

#include <string>
#include <vector>

struct ProgramOutcome {
  int Status = -1; // the exit status; -1 when killed by a signal or never ended
  std::string Out;
  std::string Err;
};

// Runs argv (argv[0] a path) in the current folder, its input /dev/null;
// ends it and fails the test when it runs longer than a minute.
ProgramOutcome RunProgram(const std::vector<std::string>& argv);

// farnpost-batch with these options.
ProgramOutcome RunBatch(std::vector<std::string> options);

// The lines of a text, without their line ends.
std::vector<std::string> TextLines(const std::string& text);
