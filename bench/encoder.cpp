// farnpost_bench_encoder: base64 throughput of TKVUUProcessor on a 64 MiB
// random file next to coreutils' "base64 -w 60" on the same file, then the
// time and peak memory of ComposeMessage for a mail with one attachment of
// 64 MiB and of 256 MiB. Each composition runs in a child process (this
// program re-run as "farnpost_bench_encoder compose FILE"), so that its peak
// resident size is its own. Times are medians of kRuns runs.
#include "bench/BenchSupport.h"
#include "encoder/KVUUE.h"
#include "platform/Streams.h"
#include "smtp/KVsmtp.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace bench;

constexpr int64_t kMiB = 1 << 20;
constexpr int kRuns = 5;

double Seconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return SecondsSince(start);
}

double MedianOf(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i)
    times.push_back(Seconds(work));
  return Median(times);
}

// Child: composes one mail with the file attached and prints
// "<seconds> <peak KiB above the start> <BodyStream bytes>".
int ComposeChild(const std::string& path) {
  TKVSMTP smtp(nullptr);
  smtp.PostMessage.FromAddress = "bench@example.org";
  smtp.PostMessage.ToAddress.Add("to@example.org");
  smtp.PostMessage.Body.Add("Attached.");
  smtp.PostMessage.Attachments.Add(path);
  const long baseline = PeakRssKiB();
  const double seconds = Seconds([&] { smtp.ComposeMessage(); });
  std::printf("%.6f %ld %lld\n", seconds, PeakRssKiB() - baseline,
              static_cast<long long>(smtp.BodyStream.Size()));
  return 0;
}

struct ComposeFigures {
  double seconds = 0;
  double peakMiB = 0;
  double encodedMiB = 0;
};

ComposeFigures RunComposeChild(const std::string& self, const std::string& path) {
  ComposeFigures figures;
  std::vector<double> times;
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
    times.push_back(seconds);
    figures.peakMiB = std::max(figures.peakMiB, static_cast<double>(peakKiB) / 1024);
    figures.encodedMiB = static_cast<double>(bytes) / static_cast<double>(kMiB);
  }
  figures.seconds = Median(times);
  return figures;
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
  const double ours = MedianOf(kRuns, encode);
  const std::string command = "base64 -w 60 '" + path + "' > /dev/null";
  const double theirs = MedianOf(kRuns, [&] {
    if (std::system(command.c_str()) != 0) std::exit(1);
  });
  const double mib = static_cast<double>(size) / static_cast<double>(kMiB);
  std::printf("base64 of a %.0f MiB random file: TKVUUProcessor %.3f s, base64 -w 60 %.3f s\n", mib,
              ours, theirs);
  PrintRow({"base64 of a 64 MiB file", Fixed(mib / ours, 0, "MiB/s"),
            Fixed(mib / theirs, 0, "MiB/s (coreutils base64 -w 60)"), ours / theirs, "time <= 1 x",
            ours <= theirs});
}

} // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc == 3 && std::string(argv[1]) == "compose") return ComposeChild(argv[2]);

  const TempDir folder;
  const std::string small = folder.File("64MiB.bin");
  const std::string large = folder.File("256MiB.bin");
  WriteRandomFile(small, 64 * kMiB);
  WriteRandomFile(large, 256 * kMiB);

  EncoderThroughput(small, 64 * kMiB);

  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const ComposeFigures a = RunComposeChild(self, small);
  const ComposeFigures b = RunComposeChild(self, large);
  for (const auto& [name, f] : {std::pair{"64 MiB", a}, std::pair{"256 MiB", b}})
    std::printf("compose with a %s attachment: %.3f s, peak %.1f MiB above the start, "
                "encoded %.1f MiB\n",
                name, f.seconds, f.peakMiB, f.encodedMiB);
  const double growth = b.seconds / a.seconds;
  PrintRow({"compose time 256 MiB / 64 MiB", Fixed(growth, 2), "4.00 (linear)", growth, "<= 4.4",
            growth <= 4.4});
  const double memory = b.peakMiB / b.encodedMiB;
  PrintRow({"compose peak memory, 256 MiB attachment", Fixed(b.peakMiB, 1, "MiB"),
            Fixed(b.encodedMiB, 1, "MiB encoded"), memory, "<= 2 x encoded", memory <= 2});
  return AllMet() ? 0 : 1;
}
