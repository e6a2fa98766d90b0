// The journal's promise for a power cut, where it can be seen: in the order
// of a run's system calls. A kill shows nothing of it (the kernel keeps what
// a killed process wrote); only a sync puts a record on the disk. Each
// mail's "sending" record must be synced before its end of data goes out,
// so that a mail the server may have taken is never read back as unsent;
// the sync runs while the mail's commands are on their way, so the group
// before the end goes out before the sync has ended. farnpost-batch runs
// under strace; what is checked is the promise, not how the journal writes:
// any write of the file that holds "sending", any fsync or fdatasync of
// that file, whichever thread makes it, any send of the end of data.
#include "tests/app/AppTesting.h"
#include "tests/app/ProgramRun.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/SmtpSink.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;
using S = ScriptedServer;
using namespace std::chrono_literals;

constexpr std::size_t kNever = static_cast<std::size_t>(-1);

// One system call as strace -f -y shows it: its name, the path of its first
// argument's file descriptor, its data as strace quotes it, and the lines
// of the trace at which it began and ended (a call that another thread's
// call interrupted is "<unfinished ...>" there and "<... resumed>" later).
struct Call {
  std::string Name;
  std::string Path;
  std::string Data;
  std::size_t Begin = 0;
  std::size_t End = kNever;
};

// "123 pwrite64(3</tmp/x/Farnpost.JNL>, "mail\t1\tsending..."..., 120, 0) = 120"
// (read by hand: a line may hold a whole message).
std::vector<Call> ReadTrace(const std::string& trace) {
  std::vector<Call> calls;
  std::map<std::string, std::size_t> unfinished; // by thread
  std::istringstream lines(trace);
  std::size_t number = 0;
  for (std::string line; std::getline(lines, line); ++number) {
    const std::size_t name = line.find_first_not_of("0123456789 ");
    if (name == std::string::npos) continue;
    const std::string thread = line.substr(0, line.find(' '));
    if (line.compare(name, 5, "<... ") == 0) {
      const auto pending = unfinished.find(thread);
      if (pending == unfinished.end()) continue;
      Call& call = calls[pending->second];
      call.End = number;
      const std::size_t rest = line.find("resumed>", name);
      if (call.Data.empty() && rest != std::string::npos && line.compare(rest + 8, 1, "\"") == 0)
        call.Data = line.substr(rest + 8);
      unfinished.erase(pending);
      continue;
    }
    const std::size_t open = line.find('(', name);
    if (open == std::string::npos) continue;
    const std::size_t fd = line.find_first_not_of("0123456789", open + 1);
    if (fd == open + 1 || fd == std::string::npos || line[fd] != '<') continue;
    const std::size_t close = line.find('>', fd);
    if (close == std::string::npos) continue;
    Call call{line.substr(name, open - name), line.substr(fd + 1, close - fd - 1), {}, number};
    if (line.compare(close + 1, 3, ", \"") == 0) call.Data = line.substr(close + 3);
    if (line.ends_with("<unfinished ...>"))
      unfinished[thread] = calls.size();
    else
      call.End = number;
    calls.push_back(std::move(call));
  }
  return calls;
}

bool IsWrite(const Call& call) {
  return call.Name == "write" || call.Name == "pwrite64" || call.Name == "writev" ||
         call.Name == "pwritev" || call.Name == "pwritev2";
}
bool IsSync(const Call& call) {
  return call.Name == "fsync" || call.Name == "fdatasync";
}
bool OnSocket(const Call& call) {
  return call.Path.rfind("socket:", 0) == 0;
}
bool IsSend(const Call& call) {
  return OnSocket(call) && (call.Name == "sendto" || call.Name == "sendmsg" || IsWrite(call));
}
bool IsReceive(const Call& call) {
  return OnSocket(call) &&
         (call.Name == "recvfrom" || call.Name == "recvmsg" || call.Name == "read");
}

// The end-of-data line: alone, or at the end of the message's last piece.
bool EndsTheData(const Call& call) {
  const std::string& data = call.Data;
  return IsSend(call) &&
         (data.rfind(R"(".\r\n")", 0) == 0 || data.find(R"(\r\n.\r\n")") != std::string::npos);
}
bool EndsTheChunks(const Call& call) {
  return IsSend(call) && call.Data.find(R"(BDAT 0 LAST\r\n)") != std::string::npos;
}
// The mails' ends in the trace, each checked against the journal's records
// and syncs; the first send of each after its "sending" (RSET, or the
// pipelined group), the sync that covered its "sending", and the first reply
// read after that send.
struct MailEnd {
  const Call* End = nullptr;
  const Call* First = nullptr;
  const Call* Sync = nullptr;
  const Call* Reply = nullptr;
};

// overlap: the sync is known to take long (held back on purpose), so the
// mail's first command must have gone out before it ended; a sync at the
// disk's own speed may end before the commands go, and proves nothing.
std::vector<MailEnd> CheckEnds(const std::vector<Call>& calls,
                               const std::function<bool(const Call&)>& isEnd,
                               const std::string& replyMark, bool overlap) {
  std::string journal; // the file the "sending" records went to
  for (const Call& call : calls)
    if (IsWrite(call) && call.Data.find(R"(\tsending\t)") != std::string::npos) {
      journal = call.Path;
      break;
    }
  EXPECT_NE(journal.find("Farnpost.JNL"), std::string::npos) << journal;
  const auto lastBefore = [&](std::size_t at, const std::function<bool(const Call&)>& is,
                              std::size_t after) -> const Call* {
    const Call* found = nullptr;
    for (const Call& call : calls)
      if (call.Begin < at && call.Begin > after && is(call)) found = &call;
    return found;
  };
  const auto firstAfter = [&](std::size_t at,
                              const std::function<bool(const Call&)>& is) -> const Call* {
    for (const Call& call : calls)
      if (call.Begin > at && is(call)) return &call;
    return nullptr;
  };
  const auto record = [&](const char* state) {
    const std::string mark = std::string(R"(\t)") + state + R"(\t)";
    return [&journal, mark](const Call& call) {
      return IsWrite(call) && call.Path == journal && call.Data.find(mark) != std::string::npos;
    };
  };
  const auto journalSync = [&](const Call& call) { return IsSync(call) && call.Path == journal; };

  std::vector<MailEnd> ends;
  std::size_t previous = 0; // where the last mail's end began
  for (const Call& end : calls) {
    if (!isEnd(end)) continue;
    MailEnd mail{&end};
    const int n = static_cast<int>(ends.size()) + 1;
    SCOPED_TRACE("mail " + std::to_string(n));
    const Call* sending = lastBefore(end.Begin, record("sending"), previous);
    if (sending == nullptr) {
      ADD_FAILURE() << "no \"sending\" record before the end of data";
      ends.push_back(mail);
      previous = end.Begin;
      continue;
    }
    // The first sync after the record: the one that covers it.
    mail.Sync = firstAfter(sending->End, journalSync);
    EXPECT_TRUE(mail.Sync != nullptr && mail.Sync->End < end.Begin)
        << "the \"sending\" record was not on the disk before its end of data went out";
    mail.First = firstAfter(sending->End, IsSend);
    EXPECT_TRUE(mail.First != nullptr && mail.First != &end)
        << "nothing of the mail went out between its record and its end";
    if (overlap && mail.First && mail.Sync) {
      EXPECT_LT(mail.First->Begin, mail.Sync->End)
          << "the mail's commands waited for the sync instead of going out beside it";
    }
    // The last mail's acceptance is covered by the sync this end waits for.
    if (ends.size() > 0 && mail.Sync) {
      const Call* accepted = lastBefore(sending->Begin, record("accepted"), ends.back().End->Begin);
      EXPECT_TRUE(accepted != nullptr && accepted->End < mail.Sync->Begin)
          << "the previous mail's acceptance is not covered by the sync before this end";
    }
    if (mail.First)
      mail.Reply = firstAfter(mail.First->Begin, [&](const Call& call) {
        return IsReceive(call) && call.Data.find(replyMark) != std::string::npos;
      });
    ends.push_back(mail);
    previous = end.Begin;
  }
  return ends;
}

Lines TraceOptions() {
  return {"-f",
          "-y",
          "-s",
          "65536",
          "-e",
          "trace=write,pwrite64,writev,pwritev,pwritev2,fsync,fdatasync,sendto,sendmsg,"
          "recvfrom,recvmsg,read"};
}

class JournalSyncTest : public AppTest {
protected:
  // farnpost-batch under strace, with these strace options before the
  // program, expected to end with status; its trace's calls.
  std::vector<Call> TracedRun(const Lines& straceOptions, int status = 0) {
    if (!std::filesystem::exists("/usr/bin/strace"))
      ADD_FAILURE() << "strace is missing; scripts/install-deps installs it";
    const std::string trace = output.File("trace");
    // LeakSanitizer's check at the end cannot attach to a traced process.
    Lines argv = {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "/usr/bin/strace", "-o", trace};
    argv.insert(argv.end(), straceOptions.begin(), straceOptions.end());
    argv.insert(argv.end(), {FARNPOST_BATCH, "--retries", "0"});
    const pid_t pid = StartProgram(argv, output.File("out"), output.File("err"));
    outcome = AwaitProgram(pid, output.File("out"), output.File("err"));
    if (outcome.Err.find("PTRACE") != std::string::npos) return {};
    EXPECT_EQ(outcome.Status, status) << outcome.Out << outcome.Err;
    traceText = ReadFile(trace);
    return ReadTrace(traceText);
  }

  TempDir output;
  ProgramOutcome outcome;
  std::string traceText;
};

const Lines kRecipients = {"ann@example.org", "bob@example.org", "carol@example.org"};

TEST_F(JournalSyncTest, EachSendingRecordIsOnTheDiskBeforeItsEndOfDataGoesOut) {
  SmtpSink sink;
  Lines control = Settings("127.0.0.1", sink.Port());
  control.insert(control.end(), kRecipients.begin(), kRecipients.end());
  WriteControlFile(control);

  const std::vector<Call> calls = TracedRun(TraceOptions());
  if (outcome.Err.find("PTRACE") != std::string::npos)
    GTEST_SKIP() << "strace cannot trace here: " << outcome.Err;
  ASSERT_EQ(sink.Count(), 3);
  EXPECT_EQ(CheckEnds(calls, EndsTheData, "354", false).size(), 3u) << traceText;
}

// Each path's dialogue, with its replies or the journal's sync made slow: the
// end of data waits for both, whichever comes last, and where the sync is
// slow the mail's commands go out while it runs.
enum class Slow { Replies, Sync };
enum class Path { Helo, Pipelined, Chunked };

struct OrderCase {
  const char* name;
  Path path;
  Slow slow;
  // The first mail's recipient is refused: the mail ends before its end of
  // data while the sync of its "sending" still runs, and the next mail's
  // "sending" comes during that sync, which cannot cover it.
  bool firstRefused = false;
};

const OrderCase kOrderCases[] = {
    {"HeloSlowDataReply", Path::Helo, Slow::Replies},
    {"HeloSlowSync", Path::Helo, Slow::Sync},
    {"HeloRefusedSlowSync", Path::Helo, Slow::Sync, true},
    {"PipelinedSlowReplies", Path::Pipelined, Slow::Replies},
    {"PipelinedSlowSync", Path::Pipelined, Slow::Sync},
    {"PipelinedRefusedSlowSync", Path::Pipelined, Slow::Sync, true},
    {"ChunkedSlowReplies", Path::Chunked, Slow::Replies},
    {"ChunkedSlowSync", Path::Chunked, Slow::Sync},
};

void PrintTo(const OrderCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr auto kSlow = 300ms;

// A server for three mails on one connection, the replies to each mail's
// commands held back for `pause`; with firstRefused, the first mail's
// recipient is refused (HELO and DATA paths).
std::vector<S::Step> Dialogue(Path path, std::chrono::milliseconds pause,
                              bool firstRefused = false) {
  std::vector<S::Step> steps = {S::Send("220 server.test ESMTP\r\n"), S::ExpectLine()};
  const auto add = [&steps](std::initializer_list<S::Step> more) {
    steps.insert(steps.end(), more);
  };
  switch (path) {
  case Path::Helo:
    add({S::Send("250 server.test\r\n")});
    // RSET, MAIL, the refused RCPT, and the RSET that ends the transaction.
    if (firstRefused)
      add({S::ExpectLine(), S::Send("250 reset\r\n"), S::ExpectLine(), S::Send("250 sender\r\n"),
           S::ExpectLine(), S::Send("550 5.1.1 no such user\r\n"), S::ExpectLine(),
           S::Send("250 reset\r\n")});
    for (int i = firstRefused ? 1 : 0; i < 3; ++i)
      add({S::ExpectLine(), S::Send("250 reset\r\n"), S::ExpectLine(), S::Send("250 sender\r\n"),
           S::ExpectLine(), S::Send("250 recipient\r\n"), S::ExpectLine(), S::Sleep(pause),
           S::Send("354 go ahead\r\n"), S::ReadUntil("\r\n.\r\n"), S::Send("250 queued\r\n")});
    break;
  case Path::Pipelined:
    add({S::Send("250-server.test\r\n250 PIPELINING\r\n")});
    // The mail after a refused one begins with RSET.
    if (firstRefused)
      add({S::ReadUntil("DATA\r\n"),
           S::Send("250 sender\r\n550 5.1.1 no such user\r\n554 5.5.1 no valid recipients\r\n")});
    for (int i = firstRefused ? 1 : 0; i < 3; ++i)
      add({S::ReadUntil("DATA\r\n"), S::Sleep(pause),
           S::Send(std::string(firstRefused && i == 1 ? "250 reset\r\n" : "") +
                   "250 sender\r\n250 recipient\r\n354 go ahead\r\n"),
           S::ReadUntil("\r\n.\r\n"), S::Send("250 queued\r\n")});
    break;
  case Path::Chunked:
    add({S::Send("250-server.test\r\n250-PIPELINING\r\n250 CHUNKING\r\n")});
    // The mail's chunk ends in the text's last line, a lone ".".
    for (int i = 0; i < 3; ++i)
      add({S::ReadUntil("\r\n.\r\n"), S::Sleep(pause),
           S::Send("250 sender\r\n250 recipient\r\n250 chunk\r\n"), S::ReadUntil("BDAT 0 LAST\r\n"),
           S::Send("250 queued\r\n")});
    break;
  }
  add({S::ExpectLine(), S::Send("221 bye\r\n"), S::Close()});
  return steps;
}

class SyncOrderTest : public JournalSyncTest, public testing::WithParamInterface<OrderCase> {};

TEST_P(SyncOrderTest, TheEndOfDataWaitsForTheSyncAndTheRepliesWhicheverComesLast) {
  const OrderCase& c = GetParam();
  ScriptedServer server(Dialogue(c.path, c.slow == Slow::Replies ? kSlow : 0ms, c.firstRefused));
  if (c.path != Path::Helo)
    WriteAccounts("account relay\nhost 127.0.0.1\nport " + std::to_string(server.Port()) +
                  "\nehlo on\n");
  Lines control = Settings("127.0.0.1", server.Port());
  control.insert(control.end(), kRecipients.begin(), kRecipients.end());
  WriteControlFile(control);

  Lines options = TraceOptions();
  // strace holds each sync before it begins: a disk that takes its time.
  if (c.slow == Slow::Sync)
    options.insert(options.end(),
                   {"-e", "inject=fdatasync:delay_enter=" + std::to_string(kSlow.count() * 1000)});
  const std::vector<Call> calls = TracedRun(options, c.firstRefused ? 1 : 0);
  if (outcome.Err.find("PTRACE") != std::string::npos)
    GTEST_SKIP() << "strace cannot trace here: " << outcome.Err;
  EXPECT_TRUE(server.WaitFinished());

  const bool chunked = c.path == Path::Chunked;
  const std::vector<MailEnd> ends = CheckEnds(calls, chunked ? EndsTheChunks : EndsTheData,
                                              chunked ? "250 sender" : "354", c.slow == Slow::Sync);
  ASSERT_EQ(ends.size(), c.firstRefused ? 2u : 3u) << traceText;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    SCOPED_TRACE("mail " + std::to_string(i + 1) + "\n" + traceText);
    const MailEnd& mail = ends[i];
    ASSERT_TRUE(mail.Sync && mail.Reply);
    if (chunked) {
      // The last chunk waits for the sync only, never for the group's replies.
      if (c.slow == Slow::Replies) {
        EXPECT_LT(mail.End->Begin, mail.Reply->End);
      }
      continue;
    }
    // Each order of events as the case makes it, the end after both.
    if (c.slow == Slow::Sync) {
      EXPECT_LT(mail.Reply->End, mail.Sync->End) << "the go-ahead came after the sync";
    } else {
      EXPECT_LT(mail.Sync->End, mail.Reply->End) << "the sync ended after the go-ahead";
    }
    EXPECT_LT(mail.Reply->End, mail.End->Begin);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, SyncOrderTest, testing::ValuesIn(kOrderCases),
                         [](const testing::TestParamInfo<OrderCase>& info) {
                           return std::string(info.param.name);
                         });

} // namespace
