// farnpost_bench_runs: whole distribution runs through the main window,
// against Python's smtplib sending the same mails to the same kind of server
// in the same run.
//
//   mails  1000 recipients without attachments to the capture sink (storing
//          every mail); baseline: smtplib replays the mails the sink stored.
//   large  one mail with a 64 MiB, then one with a 256 MiB attachment, to the
//          sink with --discard; baseline: smtplib sends the same message. Also
//          the peak memory of the 256 MiB run above the idle window.
//   wait   a run whose server accepts the connection and never answers, for
//          10 s: the CPU it uses.
//   window 20,000 mails into Postfix's smtp-sink through the window shown,
//          with its list of the mailing; baseline: the same run in
//          farnpost-batch. Both timed as programs from start to end, in
//          pairs, alternating; the ratio is the median of the pairs'.
//          (FARNPOST_BENCH_WINDOW_MAILS mails, 20,000 by default.)
//
// Usage: farnpost_bench_runs [mails] [large] [wait] [window]   (all when none
// named; window needs Debian's postfix package)
// The Farnpost side of every run is this program again, as
// "farnpost_bench_runs child run FOLDER [DUMP]" or "... child wait FOLDER S",
// so that its peak resident size is its own; it runs TForm1 offscreen with
// scripted dialog answers in FOLDER, which holds the control file.
#include "app/window/Unit_SMTP.h"
#include "bench/BenchSupport.h"
#include "platform/EventLoop.h"
#include "tests/support/Loopback.h"
#include "tests/support/ScriptedDialogs.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace bench;

constexpr int kMails = 1000;
constexpr int kMailRepeats = 5;
constexpr int kLargeRepeats = 3;
constexpr int kWaitSeconds = 10;
constexpr int64_t kMiB = 1 << 20;
const std::string kSender = "sender@example.org";

// --- The Farnpost side, in a child process ------------------------------------

// Writes the message as the server stores it (dot-stuffing undone), for the
// baseline to send again.
void DumpMessage(const TKVSMTP& smtp, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  const std::string header = smtp.FinalHeader.Text() + "\r\n\r\n";
  const std::string_view body = smtp.BodyStream.View();
  const auto put = [&out](std::string_view text) {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  };
  put(header);
  // One body line at a time: a line that begins with "." was sent with one more.
  for (std::size_t from = 0; from < body.size();) {
    if (body[from] == '.') ++from;
    const std::size_t lf = body.find('\n', from);
    const std::size_t end = lf == std::string_view::npos ? body.size() : lf + 1;
    put(body.substr(from, end - from));
    from = end;
  }
  if (!out) throw std::runtime_error("cannot write " + path);
}

void ReportDialogs(const ScriptedDialogs& dialogs) {
  for (const auto& call : dialogs.Calls)
    if (call.Kind != "Confirm")
      std::fprintf(stderr, "dialog %s: %s\n", call.Kind.c_str(), call.Text.c_str());
}

bool WaitClosed(TForm1& form) {
  const auto start = Clock::now();
  while (form.isVisible()) {
    if (SecondsSince(start) > 30) return false;
    platform::WaitTurn();
  }
  return true;
}

// One run from the click to its end; prints its figures.
int ChildRun(const std::string& dump) {
  ScriptedDialogs dialogs;
  TForm1 form(dialogs);
  form.show();
  platform::ProcessMessages();
  const long idle = CurrentRssKiB();
  const double cpu = CpuSeconds();
  const auto start = Clock::now();
  form.Button1->click();
  const double seconds = SecondsSince(start);
  const long peak = PeakRssKiB();
  const TKVSMTP& smtp = *form.KVSMTP1;
  const auto message =
      static_cast<long long>(smtp.FinalHeader.Text().size() + 4 + smtp.BodyStream.View().size());
  std::printf("SECONDS %.6f CPU %.6f IDLE_KIB %ld PEAK_KIB %ld MESSAGE_BYTES %lld\n", seconds,
              CpuSeconds() - cpu, idle, peak, message);
  if (!dump.empty()) DumpMessage(smtp, dump);
  form.close();
  ReportDialogs(dialogs);
  return WaitClosed(form) ? 0 : 1;
}

// A run that waits on a silent server; after the given time prints the CPU
// it used and ends the run.
int ChildWait(int seconds) {
  ScriptedDialogs dialogs;
  TForm1 form(dialogs);
  form.show();
  platform::ProcessMessages();
  double cpu = 0;
  Clock::time_point start;
  QTimer::singleShot(seconds * 1000, Qt::PreciseTimer, &form, [&] {
    std::printf("SECONDS %.6f CPU %.6f\n", SecondsSince(start), CpuSeconds() - cpu);
    std::fflush(stdout);
    form.KVSMTP1->Cancel();
  });
  cpu = CpuSeconds();
  start = Clock::now();
  form.Button1->click();
  form.close();
  ReportDialogs(dialogs);
  return WaitClosed(form) ? 0 : 1;
}

int ChildMain(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  std::filesystem::current_path(argv[3]);
  const std::string mode = argv[2];
  if (mode == "run") return ChildRun(argc > 4 ? argv[4] : "");
  if (mode == "wait" && argc > 4) return ChildWait(std::stoi(argv[4]));
  return 2;
}

// --- The parent: runs both sides and prints the figures -------------------------

std::string self;

struct RunFigures {
  double seconds;
  double cpu;
  double idleMiB;
  double peakMiB;
  double messageBytes;
};

RunFigures RunFarnpost(const std::string& folder, const std::string& dump = "") {
  std::vector<std::string> argv = {self, "child", "run", folder};
  if (!dump.empty()) argv.push_back(dump);
  const std::string out = Run(argv);
  return {Field(out, "SECONDS"), Field(out, "CPU"), Field(out, "IDLE_KIB") / 1024,
          Field(out, "PEAK_KIB") / 1024, Field(out, "MESSAGE_BYTES")};
}

double RunBaseline(const std::string& mails, int port) {
  const std::string out = Run({FARNPOST_SYSTEM_PYTHON, FARNPOST_BASELINE_SCRIPT, "--port",
                               std::to_string(port), "--mails", mails});
  return Field(out, "SECONDS");
}

void WriteControlFile(const std::string& folder, int port, const std::string& subject,
                      const std::vector<std::string>& rest) {
  std::ofstream out(folder + "/Farnpost.IN", std::ios::binary);
  for (const std::string& line : std::vector<std::string>{
           "127.0.0.1", std::to_string(port), "bench.localhost", "Farn Sender", kSender, subject})
    out << line << "\r\n";
  for (const std::string& line : rest)
    out << line << "\r\n";
}

void Require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what);
}

std::string Folder(const TempDir& root, const std::string& name) {
  const std::string path = root.File(name);
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  return path;
}

// The SIZE line of a stored envelope.
long long StoredSize(const std::string& folder) {
  std::ifstream env(folder + "/000001.env");
  for (std::string line; std::getline(env, line);)
    if (line.rfind("SIZE ", 0) == 0) return std::stoll(line.substr(5));
  return -1;
}

void Mails(const TempDir& root) {
  std::printf("== %d mails without attachments, median of %d runs\n", kMails, kMailRepeats);
  std::vector<std::string> recipients;
  for (int i = 1; i <= kMails; ++i)
    recipients.push_back("rcpt" + std::to_string(i) + "@example.org");
  std::vector<double> ours;
  std::vector<double> theirs;
  for (int repeat = 0; repeat < kMailRepeats; ++repeat) {
    const std::string run = Folder(root, "run");
    const std::string stored = Folder(root, "stored");
    {
      SmtpSink sink(SinkInto(stored, false));
      WriteControlFile(run, sink.Port(), "Monthly report", recipients);
      ours.push_back(RunFarnpost(run).seconds);
      Require(sink.Count() == kMails, "the sink did not get every mail from Farnpost");
    }
    {
      const std::string again = Folder(root, "again");
      SmtpSink sink(SinkInto(again, false));
      theirs.push_back(RunBaseline(stored, sink.Port()));
      Require(sink.Count() == kMails, "the sink did not get every mail from smtplib");
    }
    std::printf("  run %d: Farnpost %.3f s, smtplib %.3f s\n", repeat + 1, ours.back(),
                theirs.back());
  }
  const double a = Median(ours) / kMails;
  const double b = Median(theirs) / kMails;
  PrintRow({"mails per second (1000 mails)",
            Fixed(1 / a, 0, "/s") + " (" + Fixed(a * 1000, 3, "ms/mail") + ")",
            Fixed(1 / b, 0, "/s") + " (" + Fixed(b * 1000, 3, "ms/mail") + ")", a / b,
            "time per mail <= 1.5 x", a / b <= 1.5});
}

void Large(const TempDir& root) {
  std::printf("== one mail with a large attachment, median of %d runs\n", kLargeRepeats);
  struct Size {
    int mib;
    double ours;
    double theirs;
    RunFigures figures;
  };
  std::vector<Size> sizes = {{64, 0, 0, {}}, {256, 0, 0, {}}};
  for (Size& size : sizes) {
    const std::string file = root.File("attachment-" + std::to_string(size.mib) + "MiB.bin");
    WriteRandomFile(file, size.mib * kMiB);
    const std::string replay = Folder(root, "replay");
    std::vector<double> ours;
    std::vector<double> theirs;
    std::vector<double> peaks;
    for (int repeat = 0; repeat < kLargeRepeats; ++repeat) {
      const std::string run = Folder(root, "run");
      const std::string stored = Folder(root, "stored");
      long long sent = 0;
      {
        SmtpSink sink(SinkInto(stored, true));
        WriteControlFile(run, sink.Port(), "Large attachment", {"rcpt@example.org", file});
        size.figures = RunFarnpost(run, repeat == 0 ? replay + "/000001.eml" : "");
        ours.push_back(size.figures.seconds);
        peaks.push_back(size.figures.peakMiB - size.figures.idleMiB);
        sent = StoredSize(stored);
        Require(sent > size.mib * kMiB, "the sink did not get the mail from Farnpost");
      }
      if (repeat == 0) {
        std::ofstream env(replay + "/000001.env");
        env << "MAIL " << kSender << "\nRCPT rcpt@example.org\n";
      }
      {
        const std::string again = Folder(root, "again");
        SmtpSink sink(SinkInto(again, true));
        theirs.push_back(RunBaseline(replay, sink.Port()));
        Require(StoredSize(again) == sent, "smtplib sent another message than Farnpost");
      }
      std::printf("  %3d MiB run %d: Farnpost %.3f s (peak %.1f MiB above idle %.1f MiB), "
                  "smtplib %.3f s\n",
                  size.mib, repeat + 1, ours.back(), peaks.back(), size.figures.idleMiB,
                  theirs.back());
    }
    size.ours = Median(ours);
    size.theirs = Median(theirs);
    size.figures.peakMiB = Median(peaks);
    std::filesystem::remove(file);
  }
  for (const Size& size : sizes)
    PrintRow({"one mail, " + std::to_string(size.mib) + " MiB attachment", Fixed(size.ours, 3, "s"),
              Fixed(size.theirs, 3, "s"), size.ours / size.theirs, "<= 2 x",
              size.ours / size.theirs <= 2});
  const double growth = sizes[1].ours / sizes[0].ours;
  PrintRow({"time 256 MiB / time 64 MiB", Fixed(growth, 2),
            Fixed(sizes[1].theirs / sizes[0].theirs, 2), growth, "<= 4.4", growth <= 4.4});
  const double encodedMiB = sizes[1].figures.messageBytes / kMiB;
  const double peak = sizes[1].figures.peakMiB;
  PrintRow({"peak memory of the 256 MiB run above idle", Fixed(peak, 1, "MiB"),
            Fixed(encodedMiB, 1, "MiB encoded"), peak / encodedMiB, "<= 2 x encoded",
            peak / encodedMiB <= 2});
}

// A loopback server that takes connections and never says a word.
class SilentServer {
public:
  SilentServer() {
    const LoopbackListener listener = ListenOnLoopback(4);
    fd_ = listener.fd;
    port_ = listener.port;
  }
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int Port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
};

void Wait(const TempDir& root) {
  std::printf("== a run waiting %d s on a server that never answers\n", kWaitSeconds);
  // The kernel completes the connection from the listen queue; nobody accepts it.
  SilentServer server;
  const std::string run = Folder(root, "run");
  WriteControlFile(run, server.Port(), "Waiting", {"rcpt@example.org"});
  const std::string out = Run({self, "child", "wait", run, std::to_string(kWaitSeconds)});
  const double share = Field(out, "CPU") / Field(out, "SECONDS");
  std::printf("  waited %.2f s, CPU %.3f s\n", Field(out, "SECONDS"), Field(out, "CPU"));
  PrintRow({"CPU while waiting 10 s for a silent server", Fixed(100 * share, 2, "% of a core"),
            "one core (100 %)", share, "<= 2 %", share <= 0.02});
}

std::string PostfixProgram(const std::string& name) {
  for (const char* folder : {"/usr/sbin/", "/usr/bin/", "/usr/local/sbin/"})
    if (::access((folder + name).c_str(), X_OK) == 0) return folder + name;
  throw std::runtime_error(name + " not found: install Debian's postfix package");
}

double Timed(const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  Run(argv);
  return SecondsSince(start);
}

void Window(const TempDir& root) {
  const char* count = std::getenv("FARNPOST_BENCH_WINDOW_MAILS");
  const int mails = count && std::atoi(count) > 0 ? std::atoi(count) : 20000;
  constexpr int kRepeats = 3;
  std::printf("== %d mails into smtp-sink: the window shown and farnpost-batch, %d pairs\n", mails,
              kRepeats);
  const LoopbackListener probe = ListenOnLoopback(1);
  ::close(probe.fd);
  const std::string address = "127.0.0.1:" + std::to_string(probe.port);
  std::vector<std::string> sinkArgs = {PostfixProgram("smtp-sink")};
  // As root smtp-sink must be told whose rights to run with.
  if (::geteuid() == 0) sinkArgs.insert(sinkArgs.end(), {"-u", "nobody"});
  sinkArgs.insert(sinkArgs.end(), {address, "100"});
  ChildProcess sink(sinkArgs);
  for (int i = 0; i < 500; ++i) {
    const int fd = DialLoopback(probe.port);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> recipients;
  for (int i = 1; i <= mails; ++i)
    recipients.push_back("rcpt" + std::to_string(i) + "@example.org");
  const std::string config = Folder(root, "config");
  // Each run a folder of its own: the journal would keep a second run from
  // sending the mailing again.
  const auto fresh = [&](const std::string& name) {
    const std::string run = Folder(root, name);
    WriteControlFile(run, probe.port, "Monthly report", recipients);
    return run;
  };
  std::vector<double> ours, theirs, ratios;
  for (int repeat = 0; repeat < kRepeats; ++repeat) {
    ours.push_back(Timed(
        {"/usr/bin/env", "XDG_CONFIG_HOME=" + config, self, "child", "run", fresh("window")}));
    theirs.push_back(Timed(
        {"/usr/bin/env", "XDG_CONFIG_HOME=" + config, FARNPOST_BATCH, "--quiet", fresh("batch")}));
    ratios.push_back(ours.back() / theirs.back());
    std::printf("  pair %d: window %.3f s, farnpost-batch %.3f s\n", repeat + 1, ours.back(),
                theirs.back());
  }
  const double ratio = Median(ratios);
  PrintRow({"the window shown: " + std::to_string(mails) + " mails into smtp-sink",
            Fixed(Median(ours), 3, "s"), Fixed(Median(theirs), 3, "s") + " (farnpost-batch)", ratio,
            "<= 1.1 x", ratio <= 1.1});
}

} // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "child") return ChildMain(argc, argv);
  self = std::filesystem::canonical("/proc/self/exe").string();
  std::vector<std::string> figures(argv + 1, argv + argc);
  if (figures.empty()) figures = {"mails", "large", "wait", "window"};
  try {
    TempDir root;
    for (const std::string& figure : figures) {
      if (figure == "mails")
        Mails(root);
      else if (figure == "large")
        Large(root);
      else if (figure == "wait")
        Wait(root);
      else if (figure == "window")
        Window(root);
      else
        throw std::runtime_error("unknown figure " + figure + " (mails, large, wait or window)");
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "farnpost_bench_runs: %s\n", error.what());
    return 2;
  }
  return AllMet() ? 0 : 1;
}
