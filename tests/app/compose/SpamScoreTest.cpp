// Mails as a real SMTP server stores them, judged by Debian's SpamAssassin
// with its local rules only (spamassassin -L -t): with the fixed text and
// with the user's own, without attachments and with a text, a PDF and an
// image attached. No rule about the header's form or the attachments' types
// may fire, and the score stays far below what makes spam.
#include "tests/app/AppTesting.h"
#include "tests/app/ProgramRun.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SmtpSink.h"

#include <map>
#include <regex>

namespace {

using Lines = std::vector<std::string>;

template <std::size_t N> std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

const std::string kPdf = "%PDF-1.4\n"
                         "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                         "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
                         "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >> endobj\n"
                         "trailer << /Root 1 0 R >>\n"
                         "%%EOF\n";
// One pixel.
const std::string kPng =
    Bytes("\x89\x50\x4E\x47\x0D\x0A\x1A\x0A\x00\x00\x00\x0D\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00"
          "\x00\x01\x08\x02\x00\x00\x00\x90\x77\x53\xDE\x00\x00\x00\x0C\x49\x44\x41\x54\x78\x9C\x63"
          "\xF8\xCF\xC0\x00\x00\x03\x01\x01\x00\xC9\xFE\x92\xEF\x00\x00\x00\x00\x49\x45\x4E\x44\xAE"
          "\x42\x60\x82");

// The mails as one mailbox file, each after its "From " line, line ends and
// "From " lines inside as a mailbox keeps them.
std::string Mailbox(const std::vector<SinkMail>& mails) {
  std::string box;
  for (const auto& mail : mails) {
    box += "From farnpost@localhost Wed Dec 16 10:00:00 2026\n";
    std::string data = std::regex_replace(mail.Data, std::regex("\r\n"), "\n");
    data = std::regex_replace(data, std::regex("(^|\n)From "), "$1>From ");
    box += data + "\n";
  }
  return box;
}

struct Verdict {
  double Score = 0;
  Lines Rules;
};

std::string MessageId(const std::string& text, std::size_t from = 0) {
  static const std::regex id(R"(\nMessage-ID: (<[^<>\s]+>))");
  std::smatch match;
  if (!std::regex_search(text.begin() + static_cast<long>(from), text.end(), match, id)) return {};
  return match[1];
}

// The X-Spam-Status of every message, by its Message-ID: spamassassin
// reports the messages of a mailbox in an order of its own.
std::map<std::string, Verdict> Judge(const std::vector<SinkMail>& mails) {
  TempDir home;
  const std::string box = home.Write("mails.mbox", Mailbox(mails));
  // A home of its own: the learning it does on the side stays there.
  const std::string report =
      ChildProcess::Run({"/usr/bin/env", "HOME=" + home.Path(), "/bin/sh", "-c",
                         "exec /usr/bin/spamassassin -L -t --mbox < \"$0\"", box});
  std::map<std::string, Verdict> verdicts;
  static const std::regex status(R"(X-Spam-Status: \w+, score=(-?[\d.]+) required=[\d.]+ )"
                                 R"(tests=([^\n]*(\n[ \t][^\n]*)*))");
  for (auto it = std::sregex_iterator(report.begin(), report.end(), status);
       it != std::sregex_iterator(); ++it) {
    Verdict verdict{std::stod((*it)[1]), {}};
    std::string tests = (*it)[2];
    tests = tests.substr(0, tests.find("autolearn="));
    static const std::regex rule(R"([A-Z0-9_]+)");
    for (auto r = std::sregex_iterator(tests.begin(), tests.end(), rule);
         r != std::sregex_iterator(); ++r)
      verdict.Rules.push_back(r->str());
    // The message's own header lines follow the status.
    verdicts[MessageId(report, static_cast<std::size_t>(it->position()))] = verdict;
  }
  return verdicts;
}

// Rules about the header's form, the message's structure and the parts'
// declared types, in SpamAssassin's naming.
bool AboutFormOrTypes(const std::string& rule) {
  for (const char* prefix : {"MISSING_", "INVALID_", "MSGID", "DATE_", "OBFU_", "T_OBFU_", "MIME_",
                             "T_MIME_", "HEADER_", "FROM_", "T_FROM_", "TO_", "T_TO_", "SUBJ_",
                             "CTYPE_", "T_CTYPE_", "HTML_", "T_HTML_", "__"})
    if (rule.starts_with(prefix)) return true;
  return rule.find("NO_BRKTS") != std::string::npos || rule.find("_ATTACH") != std::string::npos ||
         rule.find("MSGID") != std::string::npos;
}

class SpamScoreTest : public AppTest {};

TEST_F(SpamScoreTest, NoRuleAboutTheFormFiresWithEitherTextAndAnyAttachment) {
  SmtpSink sink;
  const std::string txt = dir.Write("notes.txt", "Minutes of the meeting\r\nAll present.\r\n");
  const std::string pdf = dir.Write("report.pdf", kPdf);
  const std::string png = dir.Write("photo.png", kPng);
  Lines control = Settings("127.0.0.1", sink.Port());
  control[3] = "Ann Example";
  control[4] = "ann@example.org";
  control[5] = "Quarterly figures";
  control.insert(control.end(),
                 {"bob@example.org", "carol@example.org", txt, "dan@example.org", pdf,
                  "eve@example.org", png, "Frank Smith <frank@example.org>", txt, pdf, png});
  WriteControlFile(control);

  ASSERT_EQ(RunBatch({}).Status, 0);
  dir.Write("Farnpost.TXT", "Dear colleagues,\n\nthe quarterly figures are attached: Umsätze "
                            "und Kosten für Köln.\n\nKind regards,\nAnn\n");
  ASSERT_EQ(RunBatch({}).Status, 0);

  const auto mails = sink.WaitForMails(10);
  ASSERT_EQ(mails.size(), 10u);
  const std::map<std::string, Verdict> verdicts = Judge(mails);
  ASSERT_EQ(verdicts.size(), mails.size());
  for (std::size_t i = 0; i < mails.size(); ++i) {
    SCOPED_TRACE(mails[i].RcptTo.at(0) + (i < 5 ? ", the fixed text" : ", the user's text"));
    const auto found = verdicts.find(MessageId(mails[i].Data));
    ASSERT_NE(found, verdicts.end());
    const Verdict& verdict = found->second;
    EXPECT_LE(verdict.Score, 0.5) << testing::PrintToString(verdict.Rules);
    for (const auto& rule : verdict.Rules)
      EXPECT_FALSE(AboutFormOrTypes(rule)) << rule;
  }
}

} // namespace
