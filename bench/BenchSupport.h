// What the benchmark programs share: clocks and resource figures, medians,
// child processes, the capture SMTP server, and the rows of the figures table.
//
// Every program prints its figures as Markdown table rows ("| figure | ... |")
// among its other output; scripts/bench gathers those rows into one table.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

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
// A fresh folder under the system's temporary folder, removed with its contents.
class TempFolder {
public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& Path() const noexcept { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// A child process with a pipe on its standard input and one on its standard
// output. The destructor closes the input, sends SIGTERM and reaps it.
class Child {
public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of its output, without the line end; empty at the end.
  std::string ReadLine();
  // Reads its output to the end and waits for it; raises unless it exited with 0.
  std::string Finish();

private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string argv0_;
};

// Runs a program to its end and returns its output; raises on a failure.
std::string Run(const std::vector<std::string>& argv);

// The value after "KEY " in a program's output.
double Field(const std::string& output, const std::string& key);

// tests/support/smtp_sink.py on a loopback port, storing into folder.
class SmtpSink {
public:
  SmtpSink(const std::string& folder, bool discard);
  int Port() const noexcept { return port_; }
  // Mails stored so far.
  int Count() const;

private:
  std::string folder_;
  Child process_;
  int port_ = 0;
};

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
