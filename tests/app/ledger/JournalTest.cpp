// Whole runs against a real SMTP server, with the run's journal on disk:
// farnpost-batch killed (SIGKILL) at the points a crash can take it, then
// resumed; the window resuming a killed window's run after its question;
// temporary failures tried again and final ones not; a run refused as a
// whole; and a long list spread over runs by --max. What is checked is what
// a user has: the mails the server stored, the output lines, the exit
// status, the journal Farnpost.JNL, the log and the report.
#include "tests/app/AppTesting.h"
#include "tests/app/ProgramRun.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/SmtpSink.h"
#include "tests/support/TestPki.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <thread>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kAccepted = "250 Message accepted";
const std::string kConnect = "Connection Required. Connect?";

// One mail line of the journal.
struct JournalMail {
  std::string Number;
  std::string State;
  std::string Key;
  std::string Attempt;
  std::string Time;
  std::string Recipient;
  std::string Text;
  std::string MessageId;
};

// Farnpost.JNL as read back: its lines split at the tabs, and the mail lines.
struct Journal {
  std::string Raw;
  std::vector<Lines> Records;
  std::vector<JournalMail> Mails;

  std::vector<JournalMail> Of(const std::string& recipient) const {
    std::vector<JournalMail> lines;
    for (const auto& mail : Mails)
      if (mail.Recipient == recipient) lines.push_back(mail);
    return lines;
  }
  // The state its last line gives; empty when the journal has none.
  std::string State(const std::string& recipient) const {
    const auto lines = Of(recipient);
    return lines.empty() ? "" : lines.back().State;
  }
  std::vector<std::string> States(const std::string& recipient) const {
    std::vector<std::string> states;
    for (const auto& mail : Of(recipient))
      states.push_back(mail.State);
    return states;
  }
  std::vector<Lines> RecordsOf(const std::string& kind) const {
    std::vector<Lines> found;
    for (const auto& record : Records)
      if (!record.empty() && record[0] == kind) found.push_back(record);
    return found;
  }
};

Lines Fields(const std::string& line) {
  Lines fields;
  std::size_t begin = 0;
  for (std::size_t tab; (tab = line.find('\t', begin)) != std::string::npos; begin = tab + 1)
    fields.push_back(line.substr(begin, tab - begin));
  fields.push_back(line.substr(begin));
  return fields;
}

Journal ReadJournal(const std::string& path) {
  Journal journal;
  journal.Raw = ReadFile(path);
  // A writer that was killed leaves its room written ahead: zero bytes,
  // which no record holds.
  const std::size_t room = journal.Raw.find('\0');
  if (room != std::string::npos) {
    EXPECT_EQ(journal.Raw.find_first_not_of('\0', room), std::string::npos)
        << "a record after the room";
    journal.Raw.resize(room);
  }
  for (const auto& line : TextLines(journal.Raw)) {
    journal.Records.push_back(Fields(line));
    const Lines& f = journal.Records.back();
    if (f.size() == 9 && f[0] == "mail")
      journal.Mails.push_back({f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]});
  }
  return journal;
}

// Every line of the journal whole and in its form: a crash may end the
// journal after any line, never inside one.
void ExpectWellFormed(const Journal& journal) {
  static const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4})");
  static const std::regex key("[0-9a-f]{64}");
  static const std::regex number("[1-9][0-9]*");
  static const std::regex state("pending|sending|accepted|deferred|failed|not-sent");
  ASSERT_FALSE(journal.Raw.empty());
  EXPECT_EQ(journal.Raw.back(), '\n') << "the journal ends inside a line";
  ASSERT_FALSE(journal.Records.empty());
  EXPECT_EQ(journal.Records[0], (Lines{"farnpost-journal", "1"}));
  for (std::size_t i = 1; i < journal.Records.size(); ++i) {
    const Lines& f = journal.Records[i];
    SCOPED_TRACE(journal.Raw);
    ASSERT_FALSE(f.empty());
    if (f[0] == "run") {
      ASSERT_EQ(f.size(), 4u);
      EXPECT_TRUE(std::regex_match(f[1], time)) << f[1];
      EXPECT_TRUE(f[2] == "start" || f[2] == "resume") << f[2];
      EXPECT_FALSE(f[3].empty());
    } else if (f[0] == "mail") {
      ASSERT_EQ(f.size(), 9u);
      EXPECT_THAT(f[8], MatchesRegex("|<[^<> ]+@[^<> ]+>"));
      EXPECT_TRUE(std::regex_match(f[1], number)) << f[1];
      EXPECT_TRUE(std::regex_match(f[2], state)) << f[2];
      EXPECT_TRUE(std::regex_match(f[3], key)) << f[3];
      EXPECT_TRUE(std::regex_match(f[4], number)) << f[4];
      EXPECT_TRUE(std::regex_match(f[5], time)) << f[5];
    } else if (f[0] == "end") {
      ASSERT_EQ(f.size(), 3u);
      EXPECT_TRUE(std::regex_match(f[1], time)) << f[1];
      EXPECT_THAT(f[2], MatchesRegex("finished|stopped|limit|refused"));
    } else {
      ADD_FAILURE() << "a journal line of no known kind: " << journal.Raw;
    }
  }
}

// How a run ended, by the journal's last line; empty without an end line.
std::string EndOf(const Journal& journal) {
  if (journal.Records.empty()) return "";
  const Lines& last = journal.Records.back();
  return last.size() == 3 && last[0] == "end" ? last[2] : "";
}

// The outcome texts farnpost-batch printed for a recipient, in order, each
// without its "[n/N] recipient  " and without a Message-ID.
Lines OutcomesOf(const std::string& out, const std::string& recipient) {
  static const std::regex id(R"(; Message-ID: <[^<> ]+@[^<> ]+>)");
  static const std::regex head(R"(\[\d+/\d+\] (.*?)  (.*))");
  Lines found;
  for (const auto& line : TextLines(std::regex_replace(out, id, ""))) {
    std::smatch m;
    if (std::regex_match(line, m, head) && m[1] == recipient) found.push_back(m[2]);
  }
  return found;
}

// The report's record of a mail (JSON Lines): the record that names it.
std::optional<QJsonObject> ReportRecordOf(const std::string& report, const std::string& recipient) {
  for (const auto& line : TextLines(report)) {
    const QJsonObject record = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    for (const QJsonValue& value : record)
      if (value.isString() && value.toString().toStdString().find(recipient) != std::string::npos)
        return record;
  }
  return std::nullopt;
}

// How many mails the server stored for each recipient.
std::map<std::string, int> StoredFor(const SmtpSink& sink) {
  std::map<std::string, int> stored;
  for (const auto& mail : sink.Mails())
    for (const auto& rcpt : mail.RcptTo)
      ++stored[rcpt];
  return stored;
}

int Stored(const std::map<std::string, int>& stored, const std::string& recipient) {
  const auto found = stored.find(recipient);
  return found == stored.end() ? 0 : found->second;
}

// The last line of the output: the run's summary.
std::string LastLine(const std::string& out) {
  const Lines lines = TextLines(out);
  return lines.empty() ? "" : lines.back();
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

class JournalTest : public AppTest {
protected:
  // The program's outcome, its output in the test's files (see AwaitExit).
  ProgramOutcome Await(pid_t pid, const std::function<bool()>& killWhen = {}) {
    return AwaitProgram(pid, output.File("out"), output.File("err"), killWhen);
  }

  ProgramOutcome Batch(Lines options, const std::function<bool()>& killWhen = {}) {
    options.insert(options.begin(), FARNPOST_BATCH);
    return Await(StartProgram(options, output.File("out"), output.File("err")), killWhen);
  }

  void WriteMails(const std::string& host, int port, const Lines& mails) const {
    Lines control = Settings(host, port);
    control.insert(control.end(), mails.begin(), mails.end());
    WriteControlFile(control);
  }

  Journal ReadJournal() const { return ::ReadJournal(dir.File("Farnpost.JNL")); }
  // The window's questions but the one it asks before each connection.
  std::vector<DialogCall> Questions() const {
    std::vector<DialogCall> questions;
    for (const auto& call : dialogs.Calls)
      if (call.Kind == "Choose" || (call.Kind == "Confirm" && call.Text != kConnect))
        questions.push_back(call);
    return questions;
  }
  // The window's question about the journal gets this answer (empty: its
  // default), the one before each connection OK; onQuestion runs while it
  // is asked.
  void AnswerQuestion(const std::string& answer, std::function<void()> onQuestion = {}) {
    dialogs.ChooseAnswer = answer;
    dialogs.OnDialog = [onQuestion](const DialogCall& call) {
      if (call.Kind == "Choose" && onQuestion) onQuestion();
    };
  }
  std::string Log() const { return ReadFile(dir.File("Farnpost.OUT")); }

  // The six mails, the caught one with an attachment larger than every
  // buffer between the program and the server.
  Lines SixCaughtLarge() const;

  TempDir output;
};

const Lines kSix = {"r1@example.org", "r2@example.org", "r3@example.org",
                    "r4@example.org", "r5@example.org", "r6@example.org"};
// The mail every kill case catches: the fourth.
const std::string kCaught = kSix[3];

Lines JournalTest::SixCaughtLarge() const {
  Lines mails;
  for (const auto& recipient : kSix) {
    mails.push_back(recipient);
    if (recipient == kCaught) mails.push_back(dir.Write("large.bin", std::string(8 << 20, 'L')));
  }
  return mails;
}

// Holds once the predicate has held for the whole of the time given: for a
// point that is reached at once but should be well under way at the kill.
std::function<bool()> HeldFor(std::function<bool()> ready, std::chrono::milliseconds time) {
  auto since = std::make_shared<std::optional<Clock::time_point>>();
  return [ready = std::move(ready), time, since] {
    if (!*since && ready()) *since = Clock::now();
    return since->has_value() && Clock::now() - **since >= time;
  };
}

// ---------------------------------------------------------------------------
// farnpost-batch killed, then resumed.

// Whether the recipients' last states in the journal are all "accepted".
bool AllAccepted(const Journal& journal, const Lines& recipients) {
  return std::all_of(recipients.begin(), recipients.end(), [&](const std::string& recipient) {
    return journal.State(recipient) == "accepted";
  });
}

struct KillCase {
  const char* name;
  // What the server does to the caught mail (kCaught) the first time.
  SinkOptions sink;
  Lines options;  // of the killed run and of the resumes alike
  bool largeMail; // the caught mail carries a large attachment
  // The run has got to the point of the kill; it is killed once this has
  // held for `settle`.
  std::function<bool(const SmtpSink&, const Journal&)> reached;
  std::chrono::milliseconds settle;
  int storedAtKill;        // mails the server holds when the run is killed
  std::string caughtState; // its last state in the journal after the kill;
                           // "" for any but sending and accepted
  bool unknown;            // left "sending": named by the resume, not sent
  // The server offers PIPELINING and the account says EHLO.
  bool pipelined = false;
};

const KillCase kKillCases[] = {
    // A rate of one mail a second: the kill lands in the wait before the fourth.
    {"BetweenMails",
     {},
     {"--rate", "60"},
     false,
     [](const SmtpSink& sink, const Journal& journal) {
       return sink.Count() == 3 && AllAccepted(journal, {kSix[0], kSix[1], kSix[2]});
     },
     0ms,
     3,
     "",
     false},
    // The server holds back its 354: the mail's "sending" is written (and
    // being synced) while its commands are on their way, so it is the one
    // mail whose outcome a kill leaves unknown, though it never arrived.
    {"WaitingForTheGoAhead",
     {.HoldData = {{kCaught, 1}}},
     {},
     false,
     [](const SmtpSink& sink, const Journal& journal) {
       return !sink.Commands("DATA", "").empty() && journal.State(kCaught) == "sending";
     },
     0ms,
     3,
     "sending",
     true},
    // The server takes no more of the message text after its 354.
    {"DuringData",
     {.StallData = {{kCaught, 1}}},
     {},
     true,
     [](const SmtpSink& sink, const Journal&) { return !sink.Commands("DATA", "").empty(); },
     300ms,
     3,
     "",
     false},
    // The server stored the mail and holds back its 250.
    {"RightAfterTheEndOfData",
     {.HoldReply = {{kCaught, 1}}},
     {},
     false,
     [](const SmtpSink& sink, const Journal&) { return sink.Count() == 4; },
     0ms,
     4,
     "sending",
     true},
    // 451 to the caught mail; the others go on; the run waits to try it again.
    {"DuringARetryWait",
     {.DeferRcpt = {{kCaught, 1}}},
     {"--retry-waits", "30"},
     false,
     [](const SmtpSink& sink, const Journal& journal) {
       return sink.Count() == 5 &&
              AllAccepted(journal, {kSix[0], kSix[1], kSix[2], kSix[4], kSix[5]}) &&
              journal.State(kCaught) == "deferred";
     },
     0ms,
     5,
     "deferred",
     false},
};

void PrintTo(const KillCase& c, std::ostream* os) {
  *os << c.name << (c.pipelined ? " (pipelined)" : "");
}

// Each kill case again, with every mail's commands sent in pipelined groups.
std::vector<KillCase> Pipelined(const KillCase* begin, const KillCase* end) {
  std::vector<KillCase> cases(begin, end);
  for (auto& c : cases) {
    c.sink.Pipelining = true;
    c.pipelined = true;
  }
  return cases;
}

class KillResumeTest : public JournalTest, public testing::WithParamInterface<KillCase> {};

TEST_P(KillResumeTest, AResumeSendsEveryMailOnceButTheOneCutOffAfterItsData) {
  const KillCase& c = GetParam();
  SinkOptions options = c.sink;
  options.RecordCommands = true;
  SmtpSink sink(options);
  if (c.pipelined)
    WriteAccounts("account relay\nhost 127.0.0.1\nport " + std::to_string(sink.Port()) +
                  "\nehlo on\n");
  WriteMails("127.0.0.1", sink.Port(), c.largeMail ? SixCaughtLarge() : kSix);
  Batch(c.options, HeldFor([&] { return c.reached(sink, ReadJournal()); }, c.settle));

  // The journal as the kill left it.
  const Journal killed = ReadJournal();
  ExpectWellFormed(killed);
  EXPECT_EQ(EndOf(killed), "");
  ASSERT_EQ(killed.RecordsOf("run").size(), 1u);
  EXPECT_EQ(killed.RecordsOf("run")[0][2], "start");
  const auto stored = StoredFor(sink);
  EXPECT_EQ(sink.Count(), c.storedAtKill);
  for (const auto& recipient : kSix) {
    SCOPED_TRACE(recipient + "\n" + killed.Raw);
    if (recipient == kCaught) {
      if (c.caughtState.empty())
        EXPECT_THAT(killed.State(recipient), testing::Not(MatchesRegex("sending|accepted")));
      else
        EXPECT_EQ(killed.State(recipient), c.caughtState);
    } else if (stored.count(recipient)) {
      EXPECT_EQ(killed.State(recipient), "accepted");
    } else {
      EXPECT_THAT(killed.State(recipient), testing::Not(MatchesRegex("sending|accepted")));
    }
  }

  // The resume: the accepted ones are named, the caught one is sent unless
  // its outcome is unknown, the rest are sent.
  Lines resumeOptions = c.options;
  resumeOptions.push_back("--resume");
  const ProgramOutcome resume = Batch(resumeOptions);
  EXPECT_EQ(resume.Status, c.unknown ? 1 : 0) << resume.Out << resume.Err;
  int sent = 0, before = 0;
  for (const auto& recipient : kSix) {
    SCOPED_TRACE(recipient + "\n" + resume.Out);
    if (stored.count(recipient) && recipient != kCaught) {
      ++before;
      EXPECT_THAT(OutcomesOf(resume.Out, recipient), ElementsAre("accepted before: " + kAccepted));
    } else if (recipient == kCaught && c.unknown) {
      EXPECT_THAT(OutcomesOf(resume.Out, recipient),
                  ElementsAre(MatchesRegex("unknown: cut off while it was being sent at .+; not "
                                           "sent again \\(--resend-unknown sends it\\)")));
    } else {
      ++sent;
      EXPECT_THAT(OutcomesOf(resume.Out, recipient), ElementsAre("sent"));
    }
  }
  EXPECT_EQ(LastLine(resume.Out), "6 mails: " + std::to_string(sent) + " sent, 0 failed, " +
                                      std::to_string(before) + " accepted before" +
                                      (c.unknown ? ", 1 unknown" : "") + "; log: Farnpost.OUT");
  // A mail of unknown outcome stays as the kill left it.
  for (const auto& recipient : kSix)
    EXPECT_EQ(Stored(StoredFor(sink), recipient),
              recipient == kCaught && c.unknown ? Stored(stored, recipient) : 1)
        << recipient;

  Journal resumed = ReadJournal();
  ExpectWellFormed(resumed);
  EXPECT_EQ(EndOf(resumed), "finished");
  const auto runs = resumed.RecordsOf("run");
  ASSERT_EQ(runs.size(), 2u) << resumed.Raw;
  EXPECT_EQ(runs[1][2], "resume");
  EXPECT_EQ(runs[1][3], runs[0][3]) << "the same settings, the same digest";
  for (const auto& recipient : kSix)
    if (!(recipient == kCaught && c.unknown)) {
      EXPECT_EQ(resumed.State(recipient), "accepted");
    }
  if (!c.unknown) return;

  // The mail of unknown outcome goes again only when asked for.
  Lines resend = c.options;
  resend.insert(resend.end(), {"--resume", "--resend-unknown"});
  const ProgramOutcome again = Batch(resend);
  EXPECT_EQ(again.Status, 0) << again.Out << again.Err;
  EXPECT_THAT(OutcomesOf(again.Out, kCaught), ElementsAre("sent"));
  EXPECT_EQ(LastLine(again.Out), "6 mails: 1 sent, 0 failed, 5 accepted before; log: Farnpost.OUT");
  const auto finally = StoredFor(sink);
  for (const auto& recipient : kSix)
    EXPECT_EQ(Stored(finally, recipient), recipient == kCaught ? Stored(stored, kCaught) + 1 : 1)
        << recipient;
  EXPECT_EQ(ReadJournal().State(kCaught), "accepted");
}

INSTANTIATE_TEST_SUITE_P(KillPoints, KillResumeTest, testing::ValuesIn(kKillCases),
                         [](const testing::TestParamInfo<KillCase>& info) {
                           return std::string(info.param.name);
                         });
INSTANTIATE_TEST_SUITE_P(PipelinedKillPoints, KillResumeTest,
                         testing::ValuesIn(Pipelined(std::begin(kKillCases), std::end(kKillCases))),
                         [](const testing::TestParamInfo<KillCase>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// The window: its run killed, then Start! in the same folder.

// The three answers to the question after an unfinished run, and what
// each sends: the rest, all again, or nothing (the journal as it was).
struct WindowAnswer {
  const char* name;
  std::string answer; // empty: the default, as Enter gives it
  bool sendsAll;
  bool sendsNothing;
};

const WindowAnswer kWindowAnswers[] = {
    {"Default", "", false, false},
    {"SendAll", "Send all 6 again", true, false},
    {"Cancel", "Cancel", false, true},
};

void PrintTo(const WindowAnswer& a, std::ostream* os) {
  *os << a.name;
}

class WindowResumeTest : public JournalTest, public testing::WithParamInterface<WindowAnswer> {};

// The question comes once, before anything is sent, with three answers
// that say what they do; the default sends only the mails not yet accepted.
TEST_P(WindowResumeTest, StartAfterAKilledRunAsksOnceAndSendsWhatTheAnswerSays) {
  const WindowAnswer& a = GetParam();
  SmtpSink sink({.StallData = {{kCaught, 1}}, .RecordCommands = true});
  WriteMails("127.0.0.1", sink.Port(), SixCaughtLarge());

  const pid_t helper = StartRunHelper(dir.Path());
  ASSERT_GT(helper, 0);
  Await(helper, HeldFor([&] { return !sink.Commands("DATA", "").empty(); }, 300ms));
  const Journal killed = ReadJournal();
  ExpectWellFormed(killed);
  ASSERT_EQ(sink.Count(), 3);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(killed.State(kSix[i]), "accepted") << killed.Raw;
  EXPECT_NE(killed.State(kCaught), "sending");

  int storedAtQuestion = -1;
  AnswerQuestion(a.answer, [&] { storedAtQuestion = sink.Count(); });
  Start();
  ASSERT_TRUE(Close());

  ASSERT_EQ(Questions().size(), 1u);
  EXPECT_THAT(Questions()[0].Text,
              MatchesRegex("The run of .+ did not finish: 3 of 6 mails were accepted\\. Send only "
                           "the 3 mails not yet accepted\\?"));
  EXPECT_THAT(Questions()[0].Answers,
              ElementsAre("Send the 3 not yet accepted", "Send all 6 again", "Cancel"));
  EXPECT_EQ(storedAtQuestion, 3);
  const auto stored = StoredFor(sink);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(Stored(stored, kSix[i]), a.sendsNothing        ? (i < 3 ? 1 : 0)
                                       : i < 3 && a.sendsAll ? 2
                                                             : 1)
        << kSix[i];

  const Journal after = ReadJournal();
  if (a.sendsNothing) {
    EXPECT_EQ(after.Raw, killed.Raw) << "Cancel leaves the journal as it was";
    EXPECT_THAT(Log(), HasSubstr("Nothing was sent: 3 of 6 mails of this control file were "
                                 "accepted in the run of "));
    return;
  }
  ExpectWellFormed(after);
  EXPECT_EQ(EndOf(after), "finished");
  const auto runs = after.RecordsOf("run");
  ASSERT_EQ(runs.size(), 2u) << "no run empties the journal\n" << after.Raw;
  EXPECT_EQ(runs[1][2], a.sendsAll ? "start" : "resume");
  EXPECT_EQ(after.Raw.rfind(killed.Raw, 0), 0u) << "the killed run's records stay as they were";
  for (const auto& recipient : kSix)
    EXPECT_EQ(after.State(recipient), "accepted");
}

INSTANTIATE_TEST_SUITE_P(Answers, WindowResumeTest, testing::ValuesIn(kWindowAnswers),
                         [](const testing::TestParamInfo<WindowAnswer>& info) {
                           return std::string(info.param.name);
                         });

// After a run that got every mail accepted, Start! asks before sending
// them all again, Cancel its default: Cancel sends nothing (and asks again
// next time), "Send all 3 again" sends them all.
TEST_F(JournalTest, StartAfterAFinishedRunAsksBeforeSendingAllAgain) {
  SmtpSink sink;
  WriteMails("127.0.0.1", sink.Port(), {kSix[0], kSix[1], kSix[2]});
  Start();
  ASSERT_TRUE(Close());
  ASSERT_EQ(sink.WaitForMails(3).size(), 3u);
  EXPECT_THAT(Questions(), ElementsAre());
  const std::string question = "All 3 mails of this control file were accepted in the run of .+\\. "
                               "Send them all again\\?";

  for (const std::string answer : {"", "Cancel"}) {
    ResetForm();
    AnswerQuestion(answer);
    Start();
    ASSERT_TRUE(Close());
    ASSERT_EQ(Questions().size(), 1u);
    EXPECT_THAT(Questions()[0].Text, MatchesRegex(question));
    EXPECT_THAT(Questions()[0].Answers, ElementsAre("Send all 3 again", "Cancel"));
    EXPECT_EQ(sink.Count(), 3);
  }

  ResetForm();
  AnswerQuestion("Send all 3 again");
  Start();
  ASSERT_TRUE(Close());
  EXPECT_EQ(sink.WaitForMails(6).size(), 6u);
  for (const auto& [recipient, count] : StoredFor(sink))
    EXPECT_EQ(count, 2) << recipient;
}

// ---------------------------------------------------------------------------
// A plain re-run never sends again.

// Starts farnpost-batch and sends it the signal once `when` holds.
ProgramOutcome SignalledBatch(JournalTest& test, const Lines& options, int signal,
                              const std::function<bool()>& when, const std::string& out,
                              const std::string& err) {
  Lines argv = options;
  argv.insert(argv.begin(), FARNPOST_BATCH);
  const pid_t pid = StartProgram(argv, out, err);
  const auto end = Clock::now() + 30s;
  while (!when() && Clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(when());
  ::kill(pid, signal);
  (void)test;
  return AwaitProgram(pid, out, err);
}

// After a finished, a stopped and a killed run, and one whose only mail
// that went out is unknown (none accepted), the same command sends
// nothing, changes neither the journal nor the report, exits 4 and names
// the two ways on; --resume sends the rest, and its report gives every
// mail of the mailing its own Message-ID; --send-again sends them all.
TEST_F(JournalTest, APlainReRunSendsNothingAndNamesTheWaysOn) {
  struct Case {
    const char* name;
    int signal; // 0: the run ends by itself
    // The first run's options but the report, and the mails it leaves stored.
    Lines first = {"--rate", "60"};
    int stored = 2;
    // The first mail is stored and its reply held back until the client
    // goes: it ends unknown.
    bool unknown = false;
  } const cases[] = {
      {"finished", 0},
      {"stopped", SIGINT},
      {"killed", SIGKILL},
      {"unknown, none accepted", 0, {"--max", "1", "--timeout", "2"}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.File("Farnpost.JNL"));
    SinkOptions held;
    if (c.unknown) held.HoldReply = {{kSix[0], 1}};
    SmtpSink sink(held);
    WriteMails("127.0.0.1", sink.Port(), kSix);
    const std::string report = output.File("report.jsonl");
    Lines first = c.first;
    first.insert(first.end(), {"--report", report});
    ProgramOutcome run;
    if (c.signal == 0)
      run = Batch(first);
    else
      run = SignalledBatch(
          *this, first, c.signal, [&] { return sink.Count() >= 2; }, output.File("out"),
          output.File("err"));
    const int stored = sink.Count();
    ASSERT_GE(stored, c.stored);
    if (c.unknown) {
      EXPECT_THAT(LastLine(run.Out),
                  MatchesRegex("6 mails: 0 sent, 0 failed, 5 not sent, 1 unknown; .*"))
          << run.Out << run.Err;
    }
    if (c.signal == SIGINT) {
      EXPECT_EQ(run.Status, 1);
      EXPECT_THAT(LastLine(run.Out), MatchesRegex("6 mails: [0-9] sent, 0 failed, [0-9] not sent; "
                                                  "--resume sends the rest; log: Farnpost.OUT"));
    }
    const std::string journalBefore = ReadJournal().Raw;
    const std::string reportBefore = ReadFile(report);

    const ProgramOutcome again = Batch({"--report", report});
    EXPECT_EQ(again.Status, 4) << again.Out << again.Err;
    EXPECT_EQ(again.Out, "");
    EXPECT_THAT(again.Err,
                MatchesRegex("farnpost-batch: Nothing was sent: [0-9] of 6 mails of this "
                             "mailing (was|were) accepted in the run of .+\\. --resume "
                             "sends .+; --send-again sends all 6 mails again\n"));
    EXPECT_THAT(Log(), HasSubstr("Nothing was sent: "));
    EXPECT_EQ(sink.Count(), stored);
    EXPECT_EQ(ReadJournal().Raw, journalBefore);
    EXPECT_EQ(ReadFile(report), reportBefore) << "a run that sends nothing leaves the report";

    if (c.signal != 0 || c.unknown) {
      const ProgramOutcome resume = Batch({"--resume", "--report", report});
      // A kill may land while a mail is in flight: that one mail is unknown,
      // passed over by the resume (exit 1), and the server may or may not
      // hold it. A stop never leaves one.
      const bool oneUnknown = c.unknown || (c.signal == SIGKILL && resume.Status == 1);
      if (c.unknown) EXPECT_EQ(resume.Status, 1) << resume.Out << resume.Err;
      if (oneUnknown)
        EXPECT_THAT(resume.Out, HasSubstr(", 1 unknown")) << resume.Out << resume.Err;
      else
        EXPECT_EQ(resume.Status, 0) << resume.Out << resume.Err;
      int missing = 0;
      for (const auto& recipient : kSix) {
        const int copies = Stored(StoredFor(sink), recipient);
        EXPECT_LE(copies, 1) << recipient;
        if (copies == 0) ++missing;
      }
      EXPECT_LE(missing, oneUnknown ? 1 : 0);
      // The report proves the whole mailing: each mail with its own Message-ID.
      const Lines records = TextLines(ReadFile(report));
      ASSERT_EQ(records.size(), 6u);
      std::set<std::string> ids;
      for (const auto& line : records) {
        const QJsonObject record =
            QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        const std::string id = record.value("message_id").toString().toStdString();
        EXPECT_THAT(id, MatchesRegex("<[^<> ]+@[^<> ]+>")) << line;
        ids.insert(id);
      }
      EXPECT_EQ(ids.size(), 6u);
      continue;
    }
    // On purpose: every mail again, the earlier records kept.
    const ProgramOutcome all = Batch({"--send-again"});
    EXPECT_EQ(all.Status, 0) << all.Out << all.Err;
    EXPECT_EQ(sink.WaitForMails(12).size(), 12u);
    const Journal after = ReadJournal();
    ExpectWellFormed(after);
    EXPECT_EQ(after.Raw.rfind(journalBefore, 0), 0u);
    EXPECT_EQ(after.RecordsOf("run").size(), 2u);

    // A new mailing in the folder (another subject) is sent, and the old
    // one's records stay readable: its re-run is still refused.
    Lines other = Settings("127.0.0.1", sink.Port());
    other[5] = "Another subject";
    other.insert(other.end(), kSix.begin(), kSix.end());
    WriteControlFile(other);
    EXPECT_EQ(Batch({}).Status, 0);
    EXPECT_EQ(sink.WaitForMails(18).size(), 18u);
    EXPECT_EQ(ReadJournal().Raw.rfind(after.Raw, 0), 0u);
    WriteMails("127.0.0.1", sink.Port(), kSix);
    EXPECT_EQ(Batch({}).Status, 4);
    EXPECT_EQ(sink.Count(), 18);
  }
}

// The lock that keeps a second run out stays with the folder: a log moved
// away during a run lets no second run in, and a run kept out changes no
// file (the first run's report stays whole).
TEST_F(JournalTest, ALogMovedAwayLetsNoSecondRunIn) {
  SmtpSink sink;
  WriteMails("127.0.0.1", sink.Port(), kSix);
  const std::string report = output.File("report.jsonl");
  Lines argv = {FARNPOST_BATCH, "--rate", "60", "--report", report};
  const pid_t first = StartProgram(argv, output.File("out1"), output.File("err1"));
  const auto end = Clock::now() + 30s;
  while (sink.Count() < 2 && Clock::now() < end)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(sink.Count(), 2);
  std::filesystem::rename(dir.File("Farnpost.OUT"), dir.File("Farnpost.OUT.1"));

  const ProgramOutcome second = Batch({"--resume", "--report", report});
  EXPECT_EQ(second.Status, 2) << second.Out << second.Err;
  EXPECT_THAT(second.Err, HasSubstr("in use by another Farnpost run in this folder"));
  EXPECT_FALSE(std::filesystem::exists(dir.File("Farnpost.OUT")));

  const ProgramOutcome done = AwaitProgram(first, output.File("out1"), output.File("err1"));
  EXPECT_EQ(done.Status, 0) << done.Out << done.Err;
  for (const auto& recipient : kSix)
    EXPECT_EQ(Stored(StoredFor(sink), recipient), 1) << recipient;
  const Journal journal = ReadJournal();
  ExpectWellFormed(journal);
  EXPECT_EQ(journal.RecordsOf("run").size(), 1u);
  EXPECT_EQ(EndOf(journal), "finished");
  const Lines records = TextLines(ReadFile(report));
  ASSERT_EQ(records.size(), 6u);
  for (const auto& line : records)
    EXPECT_FALSE(QJsonDocument::fromJson(QByteArray::fromStdString(line)).isNull()) << line;
}

// ---------------------------------------------------------------------------
// Temporary failures are tried again, final ones are not.

const std::string kAnn = "ann@example.org", kBob = "bob@example.org", kCarol = "carol@example.org";

struct RetryCase {
  const char* name;
  SinkOptions sink; // what the server does to bob's RCPT TO
  std::string reply;
  int refusals; // how many times before it is accepted
};

const RetryCase kRetryCases[] = {
    {"DeferredTwice", {.DeferRcpt = {{kBob, 2}}}, "451 4.7.1 Try again later", 2},
    {"ClosedWith421", {.CloseOnRcpt = {{kBob, 1}}}, "421 4.3.2 Closing", 1},
};

void PrintTo(const RetryCase& c, std::ostream* os) {
  *os << c.name;
}

class RetryTest : public JournalTest, public testing::WithParamInterface<RetryCase> {};

TEST_P(RetryTest, ATemporaryFailureIsTriedAgainUntilTheMailIsAccepted) {
  const RetryCase& c = GetParam();
  SinkOptions options = c.sink;
  options.RecordCommands = true;
  SmtpSink sink(options);
  WriteMails("127.0.0.1", sink.Port(), {kAnn, kBob, kCarol});

  const ProgramOutcome batch =
      Batch({"--retry-waits", "0", "--report", output.File("report.jsonl")});

  EXPECT_EQ(batch.Status, 0) << batch.Out << batch.Err;
  Lines bobLines;
  for (int i = 1; i <= c.refusals; ++i)
    bobLines.push_back("deferred: " + c.reply + "; retry " + std::to_string(i) + " of 3 in 0 s");
  bobLines.push_back("sent");
  EXPECT_EQ(OutcomesOf(batch.Out, kBob), bobLines) << batch.Out;
  EXPECT_THAT(OutcomesOf(batch.Out, kAnn), ElementsAre("sent"));
  EXPECT_THAT(OutcomesOf(batch.Out, kCarol), ElementsAre("sent"));
  EXPECT_EQ(LastLine(batch.Out), "3 mails: 3 sent, 0 failed; log: Farnpost.OUT");

  // On the server: one mail each; bob's after its refusals, and after a
  // 421 on a connection of its own.
  const auto stored = StoredFor(sink);
  for (const auto& recipient : {kAnn, kBob, kCarol})
    EXPECT_EQ(Stored(stored, recipient), 1) << recipient;
  const auto rcpts = sink.Commands("RCPT", kBob);
  ASSERT_EQ(rcpts.size(), static_cast<std::size_t>(c.refusals + 1));
  for (int i = 0; i < c.refusals; ++i)
    EXPECT_EQ(rcpts[i].Reply, c.reply);
  EXPECT_EQ(rcpts.back().Reply, "250 OK");
  if (c.reply.starts_with("421")) {
    EXPECT_NE(rcpts.back().Session, rcpts[0].Session);
  }

  // The journal: a deferred line for each refusal, counted, then accepted.
  const Journal journal = ReadJournal();
  ExpectWellFormed(journal);
  EXPECT_EQ(EndOf(journal), "finished");
  std::vector<std::string> attempts;
  for (const auto& line : journal.Of(kBob)) {
    if (line.State == "deferred" || line.State == "accepted")
      attempts.push_back(line.State + " " + line.Attempt);
    if (line.State == "deferred") {
      EXPECT_EQ(line.Text, c.reply);
    }
  }
  Lines expected;
  for (int i = 1; i <= c.refusals; ++i)
    expected.push_back("deferred " + std::to_string(i));
  expected.push_back("accepted " + std::to_string(c.refusals + 1));
  EXPECT_EQ(attempts, expected) << journal.Raw;
  EXPECT_EQ(journal.State(kBob), "accepted");

  // The log has the reason of every attempt that failed.
  EXPECT_GE(Occurrences(Log(), c.reply), static_cast<std::size_t>(c.refusals)) << Log();

  const auto record = ReportRecordOf(ReadFile(output.File("report.jsonl")), kBob);
  ASSERT_TRUE(record) << ReadFile(output.File("report.jsonl"));
  EXPECT_EQ(record->value("state").toString().toStdString(), "accepted");
  EXPECT_EQ(record->value("attempts").toInt(), c.refusals + 1);
}

INSTANTIATE_TEST_SUITE_P(Temporary, RetryTest, testing::ValuesIn(kRetryCases),
                         [](const testing::TestParamInfo<RetryCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(JournalTest, AFinalRefusalIsNotTriedAgain) {
  SmtpSink sink({.RefuseRcpt = {kBob}, .RecordCommands = true});
  WriteMails("127.0.0.1", sink.Port(), {kAnn, kBob, kCarol});

  const ProgramOutcome batch =
      Batch({"--retry-waits", "0", "--report", output.File("report.jsonl")});

  EXPECT_EQ(batch.Status, 1) << batch.Out << batch.Err;
  EXPECT_THAT(OutcomesOf(batch.Out, kBob), ElementsAre("failed: 550 5.1.1 Mailbox unavailable"));
  EXPECT_EQ(LastLine(batch.Out), "3 mails: 2 sent, 1 failed; log: Farnpost.OUT");
  EXPECT_EQ(sink.Commands("RCPT", kBob).size(), 1u);
  EXPECT_EQ(sink.Count(), 2);
  const Journal journal = ReadJournal();
  ExpectWellFormed(journal);
  EXPECT_THAT(journal.States(kBob), testing::Not(testing::Contains("deferred")));
  EXPECT_EQ(journal.State(kBob), "failed");
  const auto record = ReportRecordOf(ReadFile(output.File("report.jsonl")), kBob);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->value("state").toString().toStdString(), "failed");
  EXPECT_EQ(record->value("attempts").toInt(), 1);
}

// A refused login or a refused sender would meet every mail alike: the run
// ends after the first, the rest are not sent, and no further connection
// or sender is tried.
TEST_F(JournalTest, ARefusedLoginOrSenderEndsTheWholeRun) {
  const std::string user = "ann@example.org";
  ScopedVariable trust("SSL_CERT_FILE", TestPki::Get().CaFile());
  ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  const std::string wrong = output.Write("wrong-password", "not-the-password\n");
  struct Case {
    const char* name;
    SinkOptions sink;
    bool login;
    std::string reply;    // in the first mail's failure
    std::string verb;     // the command tried once and never again
    std::string argument; // its argument
  } cases[] = {
      {"a login refused with 535",
       {.TlsCertificate = TestPki::Get().Certificate("server"),
        .TlsKey = TestPki::Get().Key("server"),
        .Logins = {user + ":the-password"},
        .RecordCommands = true},
       true,
       "535",
       "AUTH",
       user},
      {"a sender refused with 550",
       {.RefuseSender = true, .RecordCommands = true},
       false,
       "550 5.7.1 Sender refused",
       "MAIL",
       "sender@example.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.File("Farnpost.JNL"));
    SmtpSink sink(c.sink);
    if (c.login)
      WriteAccounts("account provider\nhost localhost\nport " + std::to_string(sink.Port()) +
                    "\ntls starttls\nuser " + user + "\npassword-command cat '" + wrong + "'\n");
    else
      std::filesystem::remove(config.File("farnpost/accounts"));
    WriteMails(c.login ? "localhost" : "127.0.0.1", sink.Port(), {kAnn, kBob, kCarol});

    const ProgramOutcome batch = Batch({"--retry-waits", "0"});

    EXPECT_EQ(batch.Status, 4) << batch.Out << batch.Err;
    const Lines ann = OutcomesOf(batch.Out, kAnn);
    ASSERT_EQ(ann.size(), 1u) << batch.Out;
    EXPECT_THAT(ann[0], StartsWith("failed: "));
    EXPECT_THAT(ann[0], HasSubstr(c.reply));
    for (const auto& recipient : {kBob, kCarol}) {
      const Lines rest = OutcomesOf(batch.Out, recipient);
      ASSERT_EQ(rest.size(), 1u) << batch.Out;
      EXPECT_THAT(rest[0], StartsWith("not sent: "));
    }
    EXPECT_EQ(LastLine(batch.Out),
              "3 mails: 0 sent, 1 failed, 2 not sent; --resume sends the rest; log: Farnpost.OUT");
    EXPECT_EQ(sink.Count(), 0);
    EXPECT_EQ(sink.Commands(c.verb, c.argument).size(), 1u);
    if (c.login) {
      EXPECT_TRUE(sink.Commands("MAIL", "sender@example.org").empty());
    }

    const Journal journal = ReadJournal();
    ExpectWellFormed(journal);
    EXPECT_EQ(EndOf(journal), "refused");
    EXPECT_EQ(journal.State(kAnn), "failed");
    EXPECT_EQ(journal.State(kBob), "not-sent");
    EXPECT_EQ(journal.State(kCarol), "not-sent");
  }
}

// ---------------------------------------------------------------------------
// A list too long for one run, sent three mails a run.

TEST_F(JournalTest, MaxWithResumeSpreadsAListOverRunsAndSendsEachMailOnce) {
  SmtpSink sink;
  Lines seven;
  for (int i = 1; i <= 7; ++i)
    seven.push_back("m" + std::to_string(i) + "@example.org");
  WriteMails("127.0.0.1", sink.Port(), seven);
  struct Step {
    int status;
    int before; // mails accepted in the runs before
    int stored; // mails on the server after the run
    std::string summary;
    std::string end;
  } const steps[] = {
      {3, 0, 3, "7 mails: 3 sent, 0 failed, 4 not sent; --resume sends the rest; log: Farnpost.OUT",
       "limit"},
      {3, 3, 6,
       "7 mails: 3 sent, 0 failed, 1 not sent, 3 accepted before; --resume sends the rest; log: "
       "Farnpost.OUT",
       "limit"},
      {0, 6, 7, "7 mails: 1 sent, 0 failed, 6 accepted before; log: Farnpost.OUT", "finished"},
  };
  int run = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("run " + std::to_string(++run));
    const ProgramOutcome batch = Batch({"--max", "3", "--resume"});
    EXPECT_EQ(batch.Status, step.status) << batch.Out << batch.Err;
    EXPECT_EQ(LastLine(batch.Out), step.summary) << batch.Out;
    EXPECT_EQ(sink.Count(), step.stored);
    for (int i = 0; i < 7; ++i) {
      const Lines outcome = OutcomesOf(batch.Out, seven[i]);
      ASSERT_EQ(outcome.size(), 1u) << batch.Out;
      if (i < step.before)
        EXPECT_EQ(outcome[0], "accepted before: " + kAccepted);
      else if (i < step.stored)
        EXPECT_EQ(outcome[0], "sent");
      else
        EXPECT_THAT(outcome[0], StartsWith("not sent: "));
    }
    const Journal journal = ReadJournal();
    ExpectWellFormed(journal);
    EXPECT_EQ(EndOf(journal), step.end);
  }
  const auto stored = StoredFor(sink);
  for (const auto& recipient : seven)
    EXPECT_EQ(Stored(stored, recipient), 1) << recipient;
}

// Every try counts toward --max, a try again as much as a first one: one
// mail deferred once, then tried again before the second mail (no wait),
// fills the limit of three with two mails, and the third is not sent.
TEST_F(JournalTest, ATryAgainCountsTowardMax) {
  SmtpSink sink({.DeferRcpt = {{"r1@example.org", 1}}});
  WriteMails("127.0.0.1", sink.Port(), {"r1@example.org", "r2@example.org", "r3@example.org"});
  const ProgramOutcome batch = Batch({"--retries", "3", "--retry-waits", "0", "--max", "3"});
  EXPECT_EQ(batch.Status, 3) << batch.Out << batch.Err;
  EXPECT_THAT(OutcomesOf(batch.Out, "r1@example.org"),
              ElementsAre(StartsWith("deferred: 451 4.7.1 Try again later; retry 1 of 3"), "sent"));
  EXPECT_THAT(OutcomesOf(batch.Out, "r2@example.org"), ElementsAre("sent"));
  EXPECT_THAT(OutcomesOf(batch.Out, "r3@example.org"),
              ElementsAre("not sent: this run's limit of 3 mails was reached; a resumed run sends "
                          "it"));
  EXPECT_EQ(LastLine(batch.Out),
            "3 mails: 2 sent, 0 failed, 1 not sent; --resume sends the rest; log: Farnpost.OUT");
  const auto stored = StoredFor(sink);
  EXPECT_EQ(sink.Count(), 2);
  EXPECT_EQ(Stored(stored, "r1@example.org"), 1);
  EXPECT_EQ(Stored(stored, "r2@example.org"), 1);
  EXPECT_EQ(EndOf(ReadJournal()), "limit");
}

// --max-time ends a wait to try a mail again: the run does not sit out an
// hour's wait, the mail is not sent, and a resumed run sends it.
TEST_F(JournalTest, MaxTimeEndsARunInARetryWait) {
  SmtpSink sink({.DeferRcpt = {{"r1@example.org", 1}}});
  WriteMails("127.0.0.1", sink.Port(), {"r1@example.org", "r2@example.org"});
  // A run that sat out the wait would be stopped after a minute, and fail.
  const ProgramOutcome batch =
      Batch({"--retries", "3", "--retry-waits", "3600", "--max-time", "5"});
  EXPECT_EQ(batch.Status, 3) << batch.Out << batch.Err;
  const Lines first = OutcomesOf(batch.Out, "r1@example.org");
  ASSERT_EQ(first.size(), 2u) << batch.Out;
  EXPECT_THAT(first[0], StartsWith("deferred: 451 4.7.1 Try again later; retry 1 of 3 in 3600 s"));
  EXPECT_EQ(first[1], "not sent: this run's time limit of 5 seconds was reached; a resumed run "
                      "sends it");
  EXPECT_EQ(Stored(StoredFor(sink), "r1@example.org"), 0);
  const Journal journal = ReadJournal();
  EXPECT_EQ(journal.State("r1@example.org"), "not-sent");
  EXPECT_EQ(EndOf(journal), "limit");
}

} // namespace
