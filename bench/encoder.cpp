// farnpost_bench_encoder: base64 throughput of TKVUUProcessor on a 64 MiB
// random file next to coreutils' "base64 -w 60" on the same file, then the
// time and peak memory of ComposeMessage for a mail with one attachment of
// 64 MiB and of 256 MiB. Each composition runs in a child process (this
// program re-run as "farnpost_bench_encoder compose FILE"), so that its peak
// resident size is its own.
#include "encoder/KVUUE.h"
#include "platform/Streams.h"
#include "smtp/KVsmtp.h"

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int kRuns = 3;

using Clock = std::chrono::steady_clock;

double Seconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double BestOf(int runs, const std::function<void()>& work) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i)
    best = std::min(best, Seconds(work));
  return best;
}

void WriteRandomFile(const std::string& path, int64_t size) {
  std::vector<uint64_t> block(kMiB / 8);
  uint64_t state = 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(size);
  std::ofstream out(path, std::ios::binary);
  for (int64_t written = 0; written < size; written += kMiB) {
    for (auto& word : block) {
      // splitmix64
      uint64_t z = (state += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word = z ^ (z >> 31);
    }
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(kMiB, size - written)));
  }
}

long MaxRssKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Child: composes one mail with the file attached and prints
// "<seconds> <peak KiB above the start> <BodyStream bytes>".
int ComposeChild(const std::string& path) {
  TKVSMTP smtp(nullptr);
  smtp.PostMessage.FromAddress = "bench@example.org";
  smtp.PostMessage.ToAddress.Add("to@example.org");
  smtp.PostMessage.Body.Add("Attached.");
  smtp.PostMessage.Attachments.Add(path);
  const long baseline = MaxRssKiB();
  const double seconds = Seconds([&] { smtp.ComposeMessage(); });
  std::printf("%.6f %ld %lld\n", seconds, MaxRssKiB() - baseline,
              static_cast<long long>(smtp.BodyStream.Size()));
  return 0;
}

struct ComposeFigures {
  double seconds = 0;
  double peakMiB = 0;
  double encodedMiB = 0;
};

ComposeFigures RunComposeChild(const std::string& self, const std::string& path) {
  ComposeFigures best;
  for (int i = 0; i < kRuns; ++i) {
    std::FILE* pipe = ::popen(("'" + self + "' compose '" + path + "'").c_str(), "r");
    double seconds = 0;
    long peakKiB = 0;
    long long bytes = 0;
    const int read = std::fscanf(pipe, "%lf %ld %lld", &seconds, &peakKiB, &bytes);
    if (::pclose(pipe) != 0 || read != 3) {
      std::fprintf(stderr, "compose child failed for %s\n", path.c_str());
      std::exit(1);
    }
    if (i == 0 || seconds < best.seconds) best.seconds = seconds;
    best.peakMiB = std::max(best.peakMiB, static_cast<double>(peakKiB) / 1024);
    best.encodedMiB = static_cast<double>(bytes) / static_cast<double>(kMiB);
  }
  return best;
}

void EncoderThroughput(const std::string& path, int64_t size) {
  TFileStream source(path);
  TMemoryStream target;
  target.Reserve(size / 45 * 62 + 64);
  TKVUUProcessor encoder(nullptr);
  encoder.SourceStream = &source;
  encoder.TargetStream = &target;
  const auto encode = [&] {
    target.SetSize(0);
    encoder.EncodeStream();
  };
  encode(); // touches the target's pages and brings the file into the cache
  const double ours = BestOf(kRuns, encode);
  const std::string command = "base64 -w 60 '" + path + "' > /dev/null";
  const double theirs = BestOf(kRuns, [&] {
    if (std::system(command.c_str()) != 0) std::exit(1);
  });
  const double mib = static_cast<double>(size) / static_cast<double>(kMiB);
  std::printf("base64 of a %.0f MiB random file (best of %d):\n", mib, kRuns);
  std::printf("  Farnpost TKVUUProcessor:   %8.1f MiB/s\n", mib / ours);
  std::printf("  coreutils base64 -w 60:    %8.1f MiB/s\n", mib / theirs);
  std::printf("  ratio Farnpost/coreutils:  %8.2f\n", theirs / ours);
}

} // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc == 3 && std::string(argv[1]) == "compose") return ComposeChild(argv[2]);

  std::string folder = (std::filesystem::temp_directory_path() / "farnpost-bench-XXXXXX").string();
  if (!::mkdtemp(folder.data())) return 1;
  const std::string small = folder + "/64MiB.bin";
  const std::string large = folder + "/256MiB.bin";
  WriteRandomFile(small, 64 * kMiB);
  WriteRandomFile(large, 256 * kMiB);

  EncoderThroughput(small, 64 * kMiB);

  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const ComposeFigures a = RunComposeChild(self, small);
  const ComposeFigures b = RunComposeChild(self, large);
  std::printf("compose of a mail with one attachment (time best of %d, peak RSS above the "
              "start of composing, worst of %d):\n",
              kRuns, kRuns);
  for (const auto& [name, f] : {std::pair{"64 MiB", a}, std::pair{"256 MiB", b}})
    std::printf("  %-7s attachment: %7.3f s  peak %7.1f MiB  encoded %7.1f MiB  peak/encoded "
                "%.2f\n",
                name, f.seconds, f.peakMiB, f.encodedMiB, f.peakMiB / f.encodedMiB);
  std::printf("  time 256 MiB / 64 MiB:    %.2f\n", b.seconds / a.seconds);

  std::filesystem::remove_all(folder);
  return 0;
}
