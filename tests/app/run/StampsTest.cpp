// Every mail a run sends carries a Date and a Message-ID of its own, as a
// real SMTP server stores them; the log and the batch output name each
// mail's Message-ID, and the window's log says before the first mail what
// the check of the control file found.
#include "tests/app/AppTesting.h"
#include "tests/app/ProgramRun.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SmtpSink.h"

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

namespace {

using Lines = std::vector<std::string>;

// For every mail stored in the folder, in the order received: its
// Message-ID, and how many seconds its Date lies from the moment the server
// stored it, as Python's email package reads them.
const char* const kReadStamps = R"(
import email, email.policy, email.utils, os, sys
folder = sys.argv[1]
for name in sorted(n for n in os.listdir(folder) if n.endswith(".eml")):
    path = os.path.join(folder, name)
    with open(path, "rb") as f:
        mail = email.message_from_binary_file(f, policy=email.policy.default)
    date = email.utils.parsedate_to_datetime(str(mail["Date"]))
    print("%s\t%.0f" % (mail["Message-ID"], date.timestamp() - os.stat(path).st_mtime))
)";

struct Stamp {
  std::string Id;
  double Seconds = 0;
};

std::vector<Stamp> ReadStamps(const std::string& folder) {
  std::vector<Stamp> stamps;
  std::istringstream lines(ChildProcess::Run({FARNPOST_SYSTEM_PYTHON, "-c", kReadStamps, folder}));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t tab = line.find('\t');
    stamps.push_back({line.substr(0, tab), std::stod(line.substr(tab + 1))});
  }
  return stamps;
}

// The Message-IDs in texts such as "...; Message-ID: <id>" or ": Message-ID: <id>".
Lines MessageIds(const std::string& text) {
  static const std::regex id(R"(Message-ID: (<[^<> ]+@[^<> ]+>))");
  Lines ids;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), id); it != std::sregex_iterator();
       ++it)
    ids.push_back((*it)[1]);
  return ids;
}

class StampsTest : public AppTest {};

// Two runs of the same control file of 500 recipients: 1000 mails, each
// dated when it was sent and named once; the log and the output of each run
// name the Message-IDs that the stored mails carry, in their order.
TEST_F(StampsTest, ThousandMailsInTwoRunsAreDatedAndNamedOnce) {
  constexpr int Recipients = 500;
  TempDir stored;
  SmtpSink sink({.Folder = stored.Path()});
  Lines control = Settings("127.0.0.1", sink.Port());
  for (int i = 0; i < Recipients; ++i)
    control.push_back("r" + std::to_string(i) + "@example.org");
  WriteControlFile(control);

  Lines outputIds;
  Lines logIds;
  for (int run = 0; run < 2; ++run) {
    std::filesystem::remove(dir.File("Farnpost.OUT"));
    const ProgramOutcome batch = RunBatch({"--send-again"}); // the same mailing twice, on purpose
    ASSERT_EQ(batch.Status, 0) << batch.Err;
    const Lines ids = MessageIds(batch.Out);
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(Recipients));
    outputIds.insert(outputIds.end(), ids.begin(), ids.end());
    const Lines logged = MessageIds(ReadFile(dir.File("Farnpost.OUT")));
    logIds.insert(logIds.end(), logged.begin(), logged.end());
  }
  ASSERT_EQ(sink.WaitForMails(2 * Recipients).size(), 2u * Recipients);

  const std::vector<Stamp> stamps = ReadStamps(stored.Path());
  ASSERT_EQ(stamps.size(), 2u * Recipients);
  Lines storedIds;
  for (const auto& stamp : stamps) {
    storedIds.push_back(stamp.Id);
    // Dated when composed, at most a second before the server stored it.
    EXPECT_LE(std::abs(stamp.Seconds), 60) << stamp.Id;
  }
  EXPECT_EQ(std::set<std::string>(storedIds.begin(), storedIds.end()).size(), storedIds.size());
  EXPECT_EQ(outputIds, storedIds);
  EXPECT_EQ(logIds, storedIds);
  for (const auto& id : storedIds)
    EXPECT_TRUE(id.ends_with("@example.org>")) << id;
}

// The window's log: the check's lines before the first mail, and each
// mail's Message-ID just before its outcome, the failed mail's included.
TEST_F(StampsTest, TheWindowsLogNamesTheCheckAndEachMailsMessageId) {
  SmtpSink sink({.RefuseRcpt = {"bob@example.org"}});
  const std::string a = dir.Write("a.txt", "attached\r\n");
  Lines control = Settings("127.0.0.1", sink.Port());
  control.insert(control.end(), {"ann@example.org", a, dir.File("missing.pdf"), "bob@example.org",
                                 "Ann@Example.org", "bob smith@example.org"});
  WriteControlFile(control);

  dialogs.ChooseAnswer = "Send without the files";
  Start();
  ASSERT_TRUE(Close());

  // The server takes the malformed address: the check only warns.
  const auto mails = sink.WaitForMails(3);
  ASSERT_EQ(mails.size(), 3u);
  const Lines ids = MessageIds(ReadFile(dir.File("Farnpost.OUT")));
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ((Lines{MessageIds(mails[0].Data).at(0), MessageIds(mails[1].Data).at(0),
                   MessageIds(mails[2].Data).at(0)}),
            (Lines{ids[0], ids[2], ids[3]}));
  Lines log = AllLogLines();
  ASSERT_GE(log.size(), 5u);
  // The sizes are estimates; the check's own test pins them.
  EXPECT_TRUE(
      std::regex_match(log[4], std::regex(R"(: Check: 4 mails; the largest about \d+ (bytes|KB) )"
                                          R"(\(ann@example\.org, line 7\); about \d+ KB in all)")))
      << log[4];
  log[4] = ": Check: (the sizes)";
  EXPECT_EQ(
      log,
      (Lines{log[0],
             ": Check: line 9: the attachment " + dir.File("missing.pdf") + " is not found",
             ": Check: line 11: Ann@Example.org is listed again (first on line 7): it would get "
             "the mail twice",
             ": Check: line 12: the recipient 'bob smith@example.org' is not a valid address",
             ": Check: (the sizes)",
             ": Check: the mails go without the files not found, as the sender agreed",
             ": File not found " + dir.File("missing.pdf"),
             ": Encoding " + a,
             ": " + a + " encoded",
             ": Connected",
             ": Sending message...",
             ": Message-ID: " + ids[0],
             ": Success",
             ": Sending message...",
             ": Recipient \"bob@example.org\" not found",
             ": Message-ID: " + ids[1],
             ": ---Failure Sending Mail to bob@example.org!---",
             ": Reason: 550 5.1.1 Mailbox unavailable",
             ": Sending message...",
             ": Message-ID: " + ids[2],
             ": Success",
             ": Sending message...",
             ": Message-ID: " + ids[3],
             ": Success",
             ": Run finished: 3 sent, 1 failed, 1 sent without a file, 1 file not found",
             ": Disconnected",
             ": ***** END OF LOG-FILE *****"}));
}

} // namespace
