// The journal's promise for a power cut, where it can be seen: in the order
// of a run's system calls. A kill shows nothing of it (the kernel keeps what
// a killed process wrote); only a sync puts a record on the disk. Each
// mail's "sending" record must be synced before its end of data goes out,
// so that a mail the server may have taken is never read back as unsent.
// farnpost-batch runs under strace; what is checked is the promise, not how
// the journal writes: any write of the file that holds "sending", any
// fsync or fdatasync of that file, any send of the end-of-data line.
#include "tests/app/AppTesting.h"
#include "tests/app/ProgramRun.h"
#include "tests/support/SmtpSink.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// One system call as strace -y shows it: its name, the path of its first
// argument's file descriptor, and its data as strace quotes it.
struct Call {
  std::string Name;
  std::string Path;
  std::string Data;
};

// "123 pwrite64(3</tmp/x/Farnpost.JNL>, "mail\t1\tsending..."..., 120, 0) = 120"
// (read by hand: a line may hold a whole message).
std::vector<Call> ReadTrace(const std::string& trace) {
  std::vector<Call> calls;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t name = line.find_first_not_of("0123456789 ");
    const std::size_t open = line.find('(', name);
    if (name == std::string::npos || open == std::string::npos) continue;
    const std::size_t fd = line.find_first_not_of("0123456789", open + 1);
    if (fd == open + 1 || fd == std::string::npos || line[fd] != '<') continue;
    const std::size_t close = line.find('>', fd);
    if (close == std::string::npos) continue;
    Call call{line.substr(name, open - name), line.substr(fd + 1, close - fd - 1), {}};
    if (line.compare(close + 1, 3, ", \"") == 0) call.Data = line.substr(close + 3);
    calls.push_back(std::move(call));
  }
  return calls;
}

bool IsWrite(const std::string& name) {
  return name == "write" || name == "pwrite64" || name == "writev" || name == "pwritev" ||
         name == "pwritev2";
}

bool IsSync(const std::string& name) {
  return name == "fsync" || name == "fdatasync";
}

// The end-of-data line: alone, or at the end of the message's last piece.
bool EndsTheData(const Call& call) {
  if (call.Path.rfind("socket:", 0) != 0) return false;
  const std::string& data = call.Data;
  return data.rfind(R"(".\r\n")", 0) == 0 || data.find(R"(\r\n.\r\n")") != std::string::npos;
}

class JournalSyncTest : public AppTest {};

TEST_F(JournalSyncTest, EachSendingRecordIsOnTheDiskBeforeItsEndOfDataGoesOut) {
  if (!std::filesystem::exists("/usr/bin/strace"))
    FAIL() << "strace is missing; scripts/install-deps installs it";
  SmtpSink sink;
  const Lines recipients = {"ann@example.org", "bob@example.org", "carol@example.org"};
  Lines control = Settings("127.0.0.1", sink.Port());
  control.insert(control.end(), recipients.begin(), recipients.end());
  WriteControlFile(control);

  TempDir output;
  const std::string trace = output.File("trace");
  // LeakSanitizer's check at the end cannot attach to a traced process.
  const pid_t pid =
      StartProgram({"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "/usr/bin/strace", "-f", "-y",
                    "-s", "65536", "-o", trace, "-e",
                    "trace=write,pwrite64,writev,pwritev,pwritev2,fsync,fdatasync,sendto,sendmsg",
                    FARNPOST_BATCH, "--retries", "0"},
                   output.File("out"), output.File("err"));
  const ProgramOutcome batch = AwaitProgram(pid, output.File("out"), output.File("err"));
  if (batch.Err.find("PTRACE") != std::string::npos)
    GTEST_SKIP() << "strace cannot trace here: " << batch.Err;
  ASSERT_EQ(batch.Status, 0) << batch.Out << batch.Err;
  ASSERT_EQ(sink.Count(), 3);

  std::string journal; // the file the "sending" records went to
  int ends = 0;
  bool sending = false; // a "sending" record written since the last end of data
  bool synced = false;  // and synced after its write
  for (const Call& call : ReadTrace(ReadFile(trace))) {
    if (IsWrite(call.Name) && call.Data.find(R"(\tsending\t)") != std::string::npos) {
      if (journal.empty()) journal = call.Path;
      EXPECT_EQ(call.Path, journal);
      sending = true;
      synced = false;
    } else if (IsSync(call.Name) && !journal.empty() && call.Path == journal) {
      synced = sending;
    } else if (EndsTheData(call)) {
      ++ends;
      EXPECT_TRUE(sending) << "no \"sending\" record before the end of data of mail " << ends;
      EXPECT_TRUE(synced) << "the \"sending\" record of mail " << ends
                          << " was not synced before its end of data went out";
      sending = synced = false;
    }
  }
  EXPECT_EQ(ends, 3) << ReadFile(trace);
  EXPECT_NE(journal.find("Farnpost.JNL"), std::string::npos) << journal;
}

} // namespace
