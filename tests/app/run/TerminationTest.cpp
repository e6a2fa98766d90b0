// The program under termination signals and beside another copy of itself:
// a real process (the helper window, which closes on SIGTERM as the program
// does) in a folder of its own, a real server on loopback, the log on disk.
#include "tests/app/AppTesting.h"
#include "tests/app/ProgramRun.h"
#include "tests/support/FakeSmtpServer.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The helper window, started in a folder; its output goes to a file elsewhere.
class Helper {
public:
  Helper(const std::string& folder, const std::string& output)
      : pid_(StartRunHelper(folder, output)) {}
  ~Helper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  void Signal(int number) const { ::kill(pid_, number); }
  // True when it exited with code 0 within the limit.
  bool ExitedCleanly(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

private:
  pid_t pid_ = -1;
};

// The log's lines after the header, each without its time text.
Lines LogBody(const std::string& path) {
  Lines lines;
  const std::string log = ReadFile(path);
  for (std::size_t at = 0, end; (end = log.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string line = log.substr(at, end - at);
    if (at > 0) lines.push_back(line.substr(std::min(line.find(": "), line.size())));
  }
  return WithoutCheckAndMessageIds(lines);
}

// Waits until the log holds `count` "Success" lines.
bool WaitForSuccesses(const std::string& log, std::size_t count) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    const Lines lines = LogBody(log);
    if (static_cast<std::size_t>(std::count(lines.begin(), lines.end(), ": Success")) >= count)
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Waits until the run has ended: its summary is the last line a run writes
// (the helper stays up after it).
bool WaitForRunEnd(const std::string& log) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    const std::string text = ReadFile(log);
    for (const char* summary : {": Run finished: ", ": Run stopped: "}) {
      const std::size_t at = text.find(summary);
      if (at != std::string::npos && text.find("\r\n", at) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string ControlText(int port) {
  return "127.0.0.1\r\n" + std::to_string(port) +
         "\r\ntester.localhost\r\nFarn Sender\r\nsender@example.org\r\nReport\r\n"
         "ann@example.org\r\nbob@example.org\r\n";
}

const Lines TwoMails = {": Connected", ": Sending message...", ": Success", ": Sending message...",
                        ": Success"};

TEST(TerminationTest, ASignalEndsTheProgramWhenTheServerRefusesQuit) {
  struct Case {
    const char* reply;
    const char* shown; // nullptr: any text
  };
  const Case cases[] = {
      {"500 Not now\r\n", "500 Not now"},
      {"340 Go on\r\n", "340 Go on"},
      {"99999 Far too big\r\n", nullptr}, // a number that fits no reply code
  };
  for (const auto& [reply, shown] : cases) {
    SCOPED_TRACE(reply);
    FakeSmtpServer server({.Replies = {{"QUIT", reply}}});
    TempDir dir, outputDir;
    dir.Write("Farnpost.IN", ControlText(server.Port()));
    Helper helper(dir.Path(), outputDir.File("helper.out"));
    ASSERT_TRUE(WaitForSuccesses(dir.File("Farnpost.OUT"), 2));

    helper.Signal(SIGTERM);
    ASSERT_TRUE(helper.ExitedCleanly(20s));

    Lines log = LogBody(dir.File("Farnpost.OUT"));
    ASSERT_EQ(log.size(), TwoMails.size() + 3);
    EXPECT_EQ(Lines(log.begin(), log.begin() + 5), TwoMails);
    EXPECT_EQ(log[5], ": Disconnected");
    EXPECT_EQ(log[6].rfind(": Error while closing: ", 0), 0u) << log[6];
    EXPECT_EQ(log[7], ": ***** END OF LOG-FILE *****");
    if (shown) {
      EXPECT_EQ(log[6], std::string(": Error while closing: ") + shown);
      EXPECT_NE(ReadFile(outputDir.File("helper.out")).find(shown), std::string::npos);
    }
  }
}

TEST(TerminationTest, EachTerminationSignalEndsARunWaitingForTheServer) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    FakeSmtpServer server({.FaultAt = ".", .FaultKind = FakeSmtpServer::Fault::Silent});
    TempDir dir, outputDir;
    dir.Write("Farnpost.IN", ControlText(server.Port()));
    Helper helper(dir.Path(), outputDir.File("helper.out"));
    // The run waits for the answer to the first mail's end of data.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (server.Deliveries().empty() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server.Deliveries().size(), 1u);

    helper.Signal(signal);
    ASSERT_TRUE(helper.ExitedCleanly(20s));

    EXPECT_EQ(LogBody(dir.File("Farnpost.OUT")),
              (Lines{": Connected", ": Sending message...",
                     ": ---Failure Sending Mail to ann@example.org!---",
                     ": Reason: The run was stopped while this mail was being sent",
                     ": ---Failure Sending Mail to bob@example.org!---",
                     ": Reason: The run was stopped before this mail was sent", ": Disconnected",
                     ": ***** END OF LOG-FILE *****"}));
    EXPECT_EQ(server.Connections(), 1);
  }
}

// A small file system of its own, so that the log's disk can be filled.
class SmallDisk {
public:
  explicit SmallDisk(const std::string& path) : path_(path) {
    mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }

private:
  std::string path_;
  bool mounted_ = false;
};

// Appends to the file until the disk is full.
void FillUp(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  EXPECT_EQ(errno, ENOSPC);
  ::close(fd);
}

TEST(TerminationTest, ASignalEndsTheProgramWhenTheLogDiskIsFull) {
  TempDir dir, outputDir;
  SmallDisk disk(dir.Path());
  if (!disk.Mounted())
    GTEST_SKIP() << "mounting a small tmpfs needs root (or CAP_SYS_ADMIN): "
                 << std::strerror(errno);
  FakeSmtpServer server({});
  dir.Write("Farnpost.IN", ControlText(server.Port()));
  Helper helper(dir.Path(), outputDir.File("helper.out"));
  const std::string log = dir.File("Farnpost.OUT");
  ASSERT_TRUE(WaitForSuccesses(log, 2));
  // Fill the log's own last block too, so that no further line fits.
  FillUp(log);
  FillUp(dir.File("filler"));
  const std::string before = ReadFile(log);

  helper.Signal(SIGTERM);
  ASSERT_TRUE(helper.ExitedCleanly(20s));

  // The journal gives its room on the same disk back as it closes, so a
  // last line may fit after all; what was there stays, and only whole lines
  // are added.
  const std::string after = ReadFile(log);
  ASSERT_GE(after.size(), before.size());
  EXPECT_EQ(after.compare(0, before.size(), before), 0);
  const std::string added = after.substr(before.size());
  EXPECT_TRUE(added.empty() ||
              (added.rfind("\r\n") == added.size() - 2 && added.find('\0') == std::string::npos))
      << added;
  // A line that did not fit is said to have failed, and why.
  const std::string output = ReadFile(outputDir.File("helper.out"));
  if (!after.ends_with(": ***** END OF LOG-FILE *****\r\n")) {
    EXPECT_NE(output.find(std::strerror(ENOSPC)), std::string::npos) << output;
    EXPECT_NE(output.find("writing to Output File"), std::string::npos) << output;
  }
  // The server was still told goodbye.
  const Lines commands = server.Commands();
  EXPECT_EQ(commands.back(), "QUIT");
}

// A second Farnpost in the folder, here the window of this test, while the
// helper's run owns the log.
class TwoProgramsTest : public AppTest {};

TEST_F(TwoProgramsTest, ASecondRunInTheFolderIsRefusedAndDestroysNothing) {
  FakeSmtpServer server({});
  TempDir outputDir;
  dir.Write("Farnpost.IN", ControlText(server.Port()));
  Helper helper(dir.Path(), outputDir.File("helper.out"));
  const std::string log = dir.File("Farnpost.OUT");
  // The helper's run must be over, or its last lines would come after the copy.
  ASSERT_TRUE(WaitForRunEnd(log));
  const std::string helperLog = ReadFile(log);

  Start();
  EXPECT_EQ(
      dialogs.Texts("Information"),
      Lines{"Farnpost.OUT is in use by another Farnpost run in this folder. Nothing was sent."});
  EXPECT_EQ(ReadFile(log), helperLog);
  EXPECT_EQ(server.Messages().size(), 2u);

  helper.Signal(SIGTERM);
  ASSERT_TRUE(helper.ExitedCleanly(20s));
  EXPECT_EQ(LogBody(log),
            (Lines{": Connected", ": Sending message...", ": Success", ": Sending message...",
                   ": Success", ": Disconnected", ": ***** END OF LOG-FILE *****"}));

  // With the helper gone, the folder is free for the next run, which
  // continues the log: the helper's run stays in it.
  dialogs.Calls.clear();
  dialogs.ChooseAnswer = "Send all";
  Start();
  ASSERT_TRUE(Close());
  const Lines twice = {": Connected",
                       ": Sending message...",
                       ": Success",
                       ": Sending message...",
                       ": Success",
                       ": Disconnected",
                       ": ***** END OF LOG-FILE *****"};
  Lines both = twice;
  both.push_back(""); // the header line of the second run, its time text taken off
  both.insert(both.end(), twice.begin(), twice.end());
  EXPECT_EQ(LogBody(log), both);
  EXPECT_EQ(server.Messages().size(), 4u);
  EXPECT_EQ(dialogs.Texts("Information"), Lines{});
}

} // namespace
