// What the benchmark programs share: clocks and resource figures, medians,
// and the rows of the figures table. Temporary folders, child processes and
// the capture SMTP server come from tests/support, as for the tests.
//
// Every program prints its figures as Markdown table rows ("| figure | ... |")
// among its other output; scripts/bench gathers those rows into one table.
#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/SmtpSink.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Runs a program to its end and returns its output; raises on a failure.
inline std::string Run(const std::vector<std::string>& argv) {
  return ChildProcess::Run(argv);
}

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start);
// CPU time of this process (all threads, user and system).
double CpuSeconds();
// Peak resident size so far (getrusage ru_maxrss).
long PeakRssKiB();
// Resident size now.
long CurrentRssKiB();

double Median(std::vector<double> values);

// Writes size pseudo-random bytes (incompressible, reproducible) to a file.
void WriteRandomFile(const std::string& path, int64_t size);
// The value after "KEY " in a program's output.
double Field(const std::string& output, const std::string& key);

// The capture SMTP server's options for storing into folder (envelopes only
// when discard is set).
inline SinkOptions SinkInto(const std::string& folder, bool discard) {
  SinkOptions options;
  options.Folder = folder;
  options.Discard = discard;
  return options;
}

// One row of the figures table. Met is printed as "yes" or "NO".
struct Row {
  std::string figure;
  std::string farnpost;
  std::string baseline;
  double ratio;
  std::string target;
  bool met;
};
void PrintRow(const Row& row);
// True when every row printed so far met its target.
bool AllMet();

// A number with the given decimals and an optional unit after a blank.
std::string Fixed(double value, int decimals, const std::string& unit = "");

} // namespace bench
