/*
 * Helpers the benchmark programs share: wall and CPU time, resident memory from getrusage and
 * /proc/self/statm, medians, reproducible random files, reading "KEY value" figures from a child's
 * output, and printing table rows. PrintRow records any missed target in a file-level flag, so
 * AllMet reflects only the rows printed before it is called.
 */
#include "bench/BenchSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <sys/resource.h>
#include <unistd.h>

namespace bench {

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Microseconds are summed before dividing, so a sum above one second still counts correctly.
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
  // The second statm field is resident pages, scaled to KiB: 300 pages of 4096 bytes give 1200
  // KiB. An unreadable file leaves resident at 0.
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Takes a copy, so sorting leaves the caller's vector alone. Empty gives 0; an even count averages
// the middle two: {1,3,5,7} gives 4.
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
  // Mixing in the size makes the same size always give the same bytes.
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
    // The last block is cut short: 1.5 MiB writes 1 MiB, then 0.5 MiB.
    out.write(reinterpret_cast<const char*>(words.data()),
              static_cast<std::streamsize>(std::min(block, size - written)));
  }
  if (!out) throw std::runtime_error("cannot write " + path);
}

double Field(const std::string& output, const std::string& key) {
  const std::size_t at = output.find(key + " ");
  if (at == std::string::npos) throw std::runtime_error("no " + key + " in:\n" + output);
  // Uses the first match of the key followed by a blank; with no number after it, strtod gives 0.
  return std::strtod(output.c_str() + at + key.size() + 1, nullptr);
}

namespace {

bool allMet = true;

} // namespace

void PrintRow(const Row& row) {
  // The flag only ever turns false; no later row resets it.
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
