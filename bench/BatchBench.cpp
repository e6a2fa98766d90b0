// farnpost_bench_batch: farnpost-batch sending 1000 mails over one connection
// into Postfix's smtp-sink, against Postfix's own C load generator
// smtp-source -d (one connection, no disconnect between mails; it does not
// pipeline) sending as many mails of the same size into the same sink, in
// the same run. Three rows: the plain HELO path and the EHLO path (an
// account with "ehlo on", so PIPELINING) on loopback, and the EHLO path
// through bench/delay_proxy.py, which delays each direction by 10 ms, as a
// distant server would (FARNPOST_BENCH_RTT_MAILS mails, 1000 by default).
// A fourth row takes CHUNKING too, which smtp-sink does not offer: both
// programs send through the same proxy into a private Postfix
// (tests/support/private_postfix.py, discarding each mail once queued;
// needs root, else the row says why it is missing).
//
// Both sides are timed from start to end as programs, start-up included;
// they are run in pairs, alternating, and the ratio is the median of the
// pairs' ratios.
// Needs smtp-sink and smtp-source (Debian's postfix package; scripts/bench
// installs it without configuring a mail system).
#include "bench/BenchSupport.h"
#include "tests/support/Loopback.h"
#include "tests/support/TestPki.h"

#include <cstdio>
#include <cstdlib>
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
constexpr int kRttRepeats = 3;
constexpr double kDelayMs = 10;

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

// The private Postfix takes mail for its own domain only: mail to any other
// would be relayed, a DNS query first.
void WriteControlFile(const std::string& folder, uint16_t port, int mails,
                      const std::string& domain = "example.org") {
  std::string text = "127.0.0.1\r\n" + std::to_string(port) +
                     "\r\nbench.localhost\r\nFarn Sender\r\nsender@" + domain + "\r\nBench\r\n";
  for (int i = 0; i < mails; ++i) {
    text += 'r';
    text += std::to_string(i);
    text += '@';
    text += domain;
    text += "\r\n";
  }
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

// A configuration folder for farnpost-batch: empty, or with an account that
// makes the plain connection to 127.0.0.1:port say EHLO.
std::string ConfigFolder(TempDir& folder, const std::string& name, int port) {
  const std::string config = folder.File(name);
  std::filesystem::create_directories(config + "/farnpost");
  if (port > 0) {
    const std::string text =
        "account bench\nhost 127.0.0.1\nport " + std::to_string(port) + "\nehlo on\n";
    std::FILE* file = std::fopen((config + "/farnpost/accounts").c_str(), "wb");
    if (!file) throw std::runtime_error("cannot write the accounts file");
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
  return config;
}

struct Pairs {
  double ours = 0;   // median time per mail, µs
  double theirs = 0; // the same for smtp-source
  double ratio = 0;  // median of the pairs' ratios
};

// Farnpost and smtp-source in turn, repeats times each.
Pairs Paired(const std::vector<std::string>& farnpost, const std::vector<std::string>& source,
             int mails, int repeats) {
  std::vector<double> ours, theirs, ratios;
  for (int i = 0; i < repeats; ++i) {
    ours.push_back(Timed(farnpost));
    theirs.push_back(Timed(source));
    ratios.push_back(ours.back() / theirs.back());
  }
  return {Median(ours) / mails * 1e6, Median(theirs) / mails * 1e6, Median(ratios)};
}

std::vector<std::string> SourceArgs(const std::string& program, int mails, std::uintmax_t size,
                                    int port, const std::string& domain = "example.org") {
  return {program,
          "-d",
          "-m",
          std::to_string(mails),
          "-s",
          "1",
          "-l",
          std::to_string(size),
          "-f",
          "sender@" + domain,
          "-t",
          "r0@" + domain,
          "127.0.0.1:" + std::to_string(port)};
}

std::vector<std::string> BatchArgs(const std::string& config, const std::string& folder) {
  // The same mailing again each time: a plain re-run would send nothing.
  return {"/usr/bin/env", "XDG_CONFIG_HOME=" + config, FARNPOST_BATCH, "--quiet", "--send-again",
          folder};
}

void Print(const std::string& figure, const Pairs& pairs, double target) {
  PrintRow({figure, Fixed(pairs.ours, 0, "µs"), Fixed(pairs.theirs, 0, "µs") + " (smtp-source -d)",
            pairs.ratio, "≤ " + Fixed(target, 2), pairs.ratio <= target});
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
    const std::string plain = ConfigFolder(folder, "plain", 0);
    WriteControlFile(folder.Path(), port, 1);
    Run({"/usr/bin/env", "XDG_CONFIG_HOME=" + plain, FARNPOST_BATCH, "--quiet", "--preview",
         folder.File("preview"), folder.Path()});
    const auto size = std::filesystem::file_size(folder.File("preview/001.eml"));

    const std::string each = " mails over one connection into smtp-sink";
    WriteControlFile(folder.Path(), port, kMails);
    Print("farnpost-batch, HELO: time per mail, " + std::to_string(kMails) + each,
          Paired(BatchArgs(plain, folder.Path()), SourceArgs(sourceProgram, kMails, size, port),
                 kMails, kRepeats),
          1.5);
    const std::string ehlo = ConfigFolder(folder, "ehlo", port);
    Print("farnpost-batch, EHLO and PIPELINING: time per mail, " + std::to_string(kMails) + each,
          Paired(BatchArgs(ehlo, folder.Path()), SourceArgs(sourceProgram, kMails, size, port),
                 kMails, kRepeats),
          1.0);

    // The same through a proxy that delays each direction.
    const char* count = std::getenv("FARNPOST_BENCH_RTT_MAILS");
    const int rttMails = count && std::atoi(count) > 0 ? std::atoi(count) : kMails;
    ChildProcess proxy({"/usr/bin/python3", FARNPOST_DELAY_PROXY, "--delay-ms", Fixed(kDelayMs, 0),
                        "--to", std::to_string(port)});
    const std::string announced = proxy.ReadLine();
    if (announced.rfind("PORT ", 0) != 0) throw std::runtime_error("the delay proxy did not start");
    const int proxyPort = std::stoi(announced.substr(5));
    WriteControlFile(folder.Path(), static_cast<uint16_t>(proxyPort), rttMails);
    const std::string ehloProxy = ConfigFolder(folder, "ehlo-proxy", proxyPort);
    Print("farnpost-batch, EHLO and PIPELINING: time per mail, " + std::to_string(rttMails) +
              " mails through a " + Fixed(2 * kDelayMs, 0) + " ms round trip into smtp-sink",
          Paired(BatchArgs(ehloProxy, folder.Path()),
                 SourceArgs(sourceProgram, rttMails, size, proxyPort), rttMails, kRttRepeats),
          0.55);

    // CHUNKING: a private Postfix behind the same kind of proxy.
    const TestPki& pki = TestPki::Get();
    ChildProcess postfix({FARNPOST_SYSTEM_PYTHON,
                          std::string(FARNPOST_SOURCE_DIR) + "/tests/support/private_postfix.py",
                          "--cert", pki.Certificate("server"), "--key", pki.Key("server"),
                          "--logins", folder.Write("logins", "bench:bench-unused-7f3a\n"),
                          "--discard"});
    const std::string line = postfix.ReadLine();
    int implicit = 0, starttls = 0, plainPort = 0;
    if (line.rfind("SKIP ", 0) == 0) {
      std::printf("farnpost_bench_batch: the CHUNKING row is missing: %s\n",
                  line.substr(5).c_str());
    } else if (std::sscanf(line.c_str(), "PORTS %d %d %d", &implicit, &starttls, &plainPort) != 3) {
      throw std::runtime_error("the private Postfix did not start: " + line);
    } else {
      ChildProcess postfixProxy({"/usr/bin/python3", FARNPOST_DELAY_PROXY, "--delay-ms",
                                 Fixed(kDelayMs, 0), "--to", std::to_string(plainPort)});
      const std::string said = postfixProxy.ReadLine();
      if (said.rfind("PORT ", 0) != 0) throw std::runtime_error("the delay proxy did not start");
      const int chunkPort = std::stoi(said.substr(5));
      const std::string domain = "farnpost.test";
      WriteControlFile(folder.Path(), static_cast<uint16_t>(chunkPort), rttMails, domain);
      const std::string chunking = ConfigFolder(folder, "chunking", chunkPort);
      Print("farnpost-batch, EHLO, PIPELINING and CHUNKING: time per mail, " +
                std::to_string(rttMails) + " mails through a " + Fixed(2 * kDelayMs, 0) +
                " ms round trip into Postfix",
            Paired(BatchArgs(chunking, folder.Path()),
                   SourceArgs(sourceProgram, rttMails, size, chunkPort, domain), rttMails,
                   kRttRepeats),
            0.35);
    }
    return AllMet() ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "farnpost_bench_batch: %s\n", error.what());
    return 1;
  }
}
