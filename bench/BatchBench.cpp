// farnpost_bench_batch: farnpost-batch sending 1000 mails over one connection
// into Postfix's smtp-sink, against Postfix's own C load generator
// smtp-source -d (one connection, no disconnect between mails) sending as
// many mails of the same size into the same sink, in the same run.
//
// Both sides are timed from start to end as programs, start-up included;
// each is run kRepeats times, alternating, and the medians are compared.
// Needs smtp-sink and smtp-source (Debian's postfix package; scripts/bench
// installs it without configuring a mail system).
#include "bench/BenchSupport.h"
#include "tests/support/Loopback.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace bench;

constexpr int kMails = 1000;
constexpr int kRepeats = 5;
constexpr double kTarget = 1.5;

std::string Program(const std::string& name) {
  for (const char* folder : {"/usr/sbin/", "/usr/bin/", "/usr/local/sbin/"})
    if (::access((folder + name).c_str(), X_OK) == 0) return folder + name;
  throw std::runtime_error(name + " not found: install Debian's postfix package");
}

uint16_t FreePort() {
  const LoopbackListener probe = ListenOnLoopback(1);
  ::close(probe.fd);
  return probe.port;
}

void WaitUntilListening(uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    const int fd = DialLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("smtp-sink does not listen");
}

void WriteControlFile(const std::string& folder, uint16_t port, int mails) {
  std::string text = "127.0.0.1\r\n" + std::to_string(port) +
                     "\r\nbench.localhost\r\nFarn Sender\r\nsender@example.org\r\nBench\r\n";
  for (int i = 0; i < mails; ++i)
    text += "r" + std::to_string(i) + "@example.org\r\n";
  std::FILE* file = std::fopen((folder + "/Farnpost.IN").c_str(), "wb");
  if (!file) throw std::runtime_error("cannot write the control file");
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

double Timed(const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  Run(argv);
  return SecondsSince(start);
}

} // namespace

int main() {
  try {
    const std::string sinkProgram = Program("smtp-sink");
    const std::string sourceProgram = Program("smtp-source");
    const uint16_t port = FreePort();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> sinkArgs = {sinkProgram};
    // As root smtp-sink must be told whose rights to run with.
    if (::geteuid() == 0) sinkArgs.insert(sinkArgs.end(), {"-u", "nobody"});
    sinkArgs.insert(sinkArgs.end(), {address, "100"});
    ChildProcess sink(sinkArgs);
    WaitUntilListening(port);

    // The mail smtp-source sends is as long as one of Farnpost's.
    TempDir folder;
    WriteControlFile(folder.Path(), port, 1);
    Run({FARNPOST_BATCH, "--quiet", "--preview", folder.File("preview"), folder.Path()});
    const auto size = std::filesystem::file_size(folder.File("preview/001.eml"));
    WriteControlFile(folder.Path(), port, kMails);

    std::vector<double> farnpost, source;
    for (int i = 0; i < kRepeats; ++i) {
      farnpost.push_back(Timed({FARNPOST_BATCH, "--quiet", folder.Path()}));
      source.push_back(Timed({sourceProgram, "-d", "-m", std::to_string(kMails), "-s", "1", "-l",
                              std::to_string(size), "-f", "sender@example.org", "-t",
                              "r0@example.org", address}));
    }
    const double ours = Median(farnpost) / kMails * 1e6;
    const double theirs = Median(source) / kMails * 1e6;
    PrintRow({"farnpost-batch: time per mail, " + std::to_string(kMails) +
                  " mails over one connection into smtp-sink",
              Fixed(ours, 0, "µs"), Fixed(theirs, 0, "µs") + " (smtp-source -d)", ours / theirs,
              "≤ " + Fixed(kTarget, 1), ours / theirs <= kTarget});
    return AllMet() ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "farnpost_bench_batch: %s\n", error.what());
    return 1;
  }
}
