// farnpost_bench_tls: what TLS and a login cost. farnpost-batch sends into a
// private Postfix (tests/support/private_postfix.py, discarding each mail
// once queued) over STARTTLS with a login, against the same run in plain to
// the same Postfix's plain listener:
//   - 1000 small mails over one connection (target: at most 1.2 times),
//   - one mail with a 64 MiB attachment (target: at most 1.5 times).
// Both sides are timed as programs from start to end, alternating, and the
// medians compared. Needs root (Postfix's master) and Debian's postfix and
// sasl2-bin; elsewhere it says why and measures nothing.
#include "bench/BenchSupport.h"
#include "tests/support/TestPki.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace bench;

constexpr int kMails = 1000;
constexpr int kRepeats = 3;
constexpr int64_t kLargeBytes = 64 << 20;
constexpr const char* kUser = "bench";
constexpr const char* kSecret = "bench-password-0b7e";

void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) throw std::runtime_error("cannot write " + path);
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
  ::chmod(path.c_str(), mode);
}

void WriteControlFile(const std::string& folder, int port, int mails,
                      const std::string& attachment) {
  std::string text = "127.0.0.1\r\n" + std::to_string(port) +
                     "\r\nbench.localhost\r\nFarn Sender\r\nsender@farnpost.test\r\nBench\r\n";
  for (int i = 0; i < mails; ++i) {
    text += 'r';
    text += std::to_string(i);
    text += "@farnpost.test\r\n";
    if (!attachment.empty()) text += attachment + "\r\n";
  }
  WriteText(folder + "/Farnpost.IN", text);
}

double Timed(const std::string& folder) {
  const auto start = Clock::now();
  Run({FARNPOST_BATCH, "--quiet", folder});
  return SecondsSince(start);
}

// Medians of the plain and the secured run, alternating.
std::pair<double, double> Compare(const std::string& plain, const std::string& secured) {
  std::vector<double> plainTimes, securedTimes;
  for (int i = 0; i < kRepeats; ++i) {
    plainTimes.push_back(Timed(plain));
    securedTimes.push_back(Timed(secured));
  }
  return {Median(plainTimes), Median(securedTimes)};
}

} // namespace

int main() {
  try {
    const TestPki& pki = TestPki::Get();
    TempDir work;
    const std::string logins = work.Write("logins", std::string(kUser) + ":" + kSecret + "\n");
    ChildProcess postfix({FARNPOST_SYSTEM_PYTHON,
                          std::string(FARNPOST_SOURCE_DIR) + "/tests/support/private_postfix.py",
                          "--cert", pki.Certificate("server"), "--key", pki.Key("server"),
                          "--logins", logins, "--discard"});
    const std::string line = postfix.ReadLine();
    if (line.rfind("SKIP ", 0) == 0) {
      std::printf("farnpost_bench_tls: skipped: %s\n", line.substr(5).c_str());
      return 0;
    }
    int implicit = 0, starttls = 0, plainPort = 0;
    if (std::sscanf(line.c_str(), "PORTS %d %d %d", &implicit, &starttls, &plainPort) != 3)
      throw std::runtime_error("the private Postfix did not start: " + line);

    // The programs find the test CA and the account as a user's would be found.
    std::filesystem::create_directories(work.File("config/farnpost"));
    const std::string secretFile = work.Write("secret", std::string(kSecret) + "\n");
    WriteText(work.File("config/farnpost/accounts"),
              "account bench\nhost 127.0.0.1\nport " + std::to_string(starttls) +
                  "\ntls starttls\nuser " + kUser + "\npassword-command cat '" + secretFile + "'\n",
              0600);
    ::setenv("XDG_CONFIG_HOME", work.File("config").c_str(), 1);
    ::setenv("SSL_CERT_FILE", pki.CaFile().c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

    for (const char* name : {"plain", "tls", "plain-large", "tls-large"})
      std::filesystem::create_directories(work.File(name));
    WriteControlFile(work.File("plain"), plainPort, kMails, "");
    WriteControlFile(work.File("tls"), starttls, kMails, "");
    const std::string large = work.File("large.bin");
    WriteRandomFile(large, kLargeBytes);
    WriteControlFile(work.File("plain-large"), plainPort, 1, large);
    WriteControlFile(work.File("tls-large"), starttls, 1, large);

    const auto [plainMails, tlsMails] = Compare(work.File("plain"), work.File("tls"));
    std::printf("%d mails: plain %.2f s, STARTTLS with login %.2f s (medians of %d)\n", kMails,
                plainMails, tlsMails, kRepeats);
    PrintRow({"farnpost-batch: " + std::to_string(kMails) +
                  " mails over one connection, STARTTLS with login, into Postfix",
              Fixed(tlsMails / kMails * 1e6, 0, "µs"),
              Fixed(plainMails / kMails * 1e6, 0, "µs") + " (the same run in plain)",
              tlsMails / plainMails, "≤ 1.2", tlsMails / plainMails <= 1.2});

    const auto [plainLarge, tlsLarge] = Compare(work.File("plain-large"), work.File("tls-large"));
    std::printf("64 MiB attachment: plain %.2f s, STARTTLS with login %.2f s (medians of %d)\n",
                plainLarge, tlsLarge, kRepeats);
    PrintRow({"farnpost-batch: one mail with a 64 MiB attachment, STARTTLS with login, into "
              "Postfix",
              Fixed(tlsLarge, 2, "s"), Fixed(plainLarge, 2, "s") + " (the same mail in plain)",
              tlsLarge / plainLarge, "≤ 1.5", tlsLarge / plainLarge <= 1.5});
    return AllMet() ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "farnpost_bench_tls: %s\n", error.what());
    return 1;
  }
}
