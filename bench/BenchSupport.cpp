#include "bench/BenchSupport.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench {

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long PeakRssKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long CurrentRssKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  if (values.size() % 2 == 1) return values[middle];
  return (values[middle - 1] + values[middle]) / 2;
}

void WriteRandomFile(const std::string& path, int64_t size) {
  constexpr int64_t block = 1 << 20;
  std::vector<uint64_t> words(block / 8);
  uint64_t state = 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(size);
  std::ofstream out(path, std::ios::binary);
  for (int64_t written = 0; written < size; written += block) {
    for (auto& word : words) {
      // splitmix64
      uint64_t z = (state += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word = z ^ (z >> 31);
    }
    out.write(reinterpret_cast<const char*>(words.data()),
              static_cast<std::streamsize>(std::min(block, size - written)));
  }
  if (!out) throw std::runtime_error("cannot write " + path);
}

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "farnpost-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Child::Child(const std::vector<std::string>& argv) {
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (auto& arg : args)
    pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  argv0_ = args.at(0);

  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const int rc = ::posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv0_);
  }
}

Child::~Child() {
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string Child::ReadLine() {
  std::string line;
  char c = 0;
  while (::read(output_, &c, 1) == 1 && c != '\n')
    line += c;
  return line;
}

std::string Child::Finish() {
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(argv0_ + " failed:\n" + output);
  return output;
}

std::string Run(const std::vector<std::string>& argv) {
  Child child(argv);
  return child.Finish();
}

double Field(const std::string& output, const std::string& key) {
  const std::size_t at = output.find(key + " ");
  if (at == std::string::npos) throw std::runtime_error("no " + key + " in:\n" + output);
  return std::strtod(output.c_str() + at + key.size() + 1, nullptr);
}

namespace {

std::vector<std::string> SinkArguments(const std::string& folder, bool discard) {
  std::vector<std::string> argv = {FARNPOST_SYSTEM_PYTHON, FARNPOST_SINK_SCRIPT, "--dir", folder};
  if (discard) argv.push_back("--discard");
  return argv;
}

bool allMet = true;

} // namespace

SmtpSink::SmtpSink(const std::string& folder, bool discard)
    : folder_(folder), process_(SinkArguments(folder, discard)) {
  const std::string line = process_.ReadLine();
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("the SMTP sink did not start");
  port_ = std::stoi(line.substr(5));
}

int SmtpSink::Count() const {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_))
    count += entry.path().extension() == ".eml";
  return count;
}

void PrintRow(const Row& row) {
  if (!row.met) allMet = false;
  std::printf("| %s | %s | %s | %s | %s | %s |\n", row.figure.c_str(), row.farnpost.c_str(),
              row.baseline.c_str(), Fixed(row.ratio, row.ratio < 0.1 ? 4 : 2).c_str(),
              row.target.c_str(), row.met ? "yes" : "NO");
  std::fflush(stdout);
}

bool AllMet() {
  return allMet;
}

std::string Fixed(double value, int decimals, const std::string& unit) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return unit.empty() ? text : std::string(text) + " " + unit;
}

} // namespace bench
