// Each recipient's own mail: the fields table (Farnpost.CSV) as spreadsheets
// export it, the placeholders of the text and the subject, the check that
// refuses before the first mail, the mails' identity in the journal, and
// the test send to one address. Whole runs go through the real programs to
// a real SMTP server (aiosmtpd), every mail read back by Python's email.
#include "app/compose/MailFields.h"
#include "app/compose/Placeholders.h"
#include "tests/app/AppTesting.h"
#include "tests/app/ProgramRun.h"
#include "tests/support/MailReaders.h"
#include "tests/support/SmtpSink.h"

#include <algorithm>
#include <filesystem>
#include <map>

namespace {

using Lines = std::vector<std::string>;

// --- The table --------------------------------------------------------------

struct TableCase {
  const char* what;
  std::string bytes;
  Lines columns;
  int addressColumn;
  // line, then the values of the row
  std::vector<std::pair<int, Lines>> rows;
};

void PrintTo(const TableCase& c, std::ostream* out) {
  *out << c.what;
}

const TableCase TableCases[] = {
    // Excel in Germany: ";", windows-1252, a quoted value with ";", a line
    // break and doubled quotes; the row after it begins on line 4.
    {"GermanExport",
     "E-Mail;Name;Betrag;Notiz\r\n"
     "carol@example.com;Carol;\"1.234,50 \x80\";\"Zeile 1\r\nZeile 2; mit Semikolon\"\r\n"
     "bob@example.com;B\xF6"
     "b;5;\"sagt \"\"hallo\"\"\"\r\n",
     {"E-Mail", "Name", "Betrag", "Notiz"},
     0,
     {{2, {"carol@example.com", "Carol", "1.234,50 €", "Zeile 1\r\nZeile 2; mit Semikolon"}},
      {4, {"bob@example.com", "Böb", "5", "sagt \"hallo\""}}}},
    // The US: ",", UTF-8 with its byte-order mark, the column "Email".
    {"UsExport",
     "\xEF\xBB\xBFName,Email,Amount\n\"Client, Carol\",carol@example.com,\"$1,234.50\"\n"
     "Bob,bob@example.com,€5\n",
     {"Name", "Email", "Amount"},
     1,
     {{2, {"Client, Carol", "carol@example.com", "$1,234.50"}},
      {3, {"Bob", "bob@example.com", "€5"}}}},
    // No column named for mail: the first that holds addresses; the last
    // line without its line end; a row that ends early.
    {"AddressColumnFound",
     "Who,Address,Sum\nCarol,carol@example.com,1\nBob,bob@example.com",
     {"Who", "Address", "Sum"},
     1,
     {{2, {"Carol", "carol@example.com", "1"}}, {3, {"Bob", "bob@example.com", ""}}}},
    // Old Mac line ends, blanks around the header's names, and blank rows
    // as spreadsheets write them (";;").
    {"CrLineEndsAndBlankRows",
     " email ; Amount \r;\r\rbob@example.com;1\r\r",
     {"email", "Amount"},
     0,
     {{4, {"bob@example.com", "1"}}}},
};

class MailFieldsTest : public testing::TestWithParam<TableCase> {};

TEST_P(MailFieldsTest, ReadsATableAsSpreadsheetsExportIt) {
  const TableCase& c = GetParam();
  const mailfields::Table table = mailfields::Parse(c.bytes, "t.csv");
  EXPECT_EQ(table.Columns, c.columns);
  EXPECT_EQ(table.AddressColumn, c.addressColumn);
  EXPECT_EQ(table.Findings, Lines{});
  ASSERT_EQ(table.Rows.size(), c.rows.size());
  for (std::size_t i = 0; i < c.rows.size(); ++i) {
    EXPECT_EQ(table.Rows[i].Line, c.rows[i].first) << i;
    EXPECT_EQ(table.Rows[i].Values, c.rows[i].second) << i;
    EXPECT_EQ(table.Rows[i].Address, c.rows[i].second[static_cast<std::size_t>(c.addressColumn)]);
  }
}

INSTANTIATE_TEST_SUITE_P(Exports, MailFieldsTest, testing::ValuesIn(TableCases),
                         [](const testing::TestParamInfo<TableCase>& info) {
                           return std::string(info.param.what);
                         });

TEST(MailFieldsTest, RefusesWhatIsNoTableOfRecipients) {
  const struct {
    std::string bytes;
    std::string says;
  } cases[] = {
      {"email\n\"bob@example.com\nmore\n", "ends inside the quoted field opened on line 2"},
      {"a,b\n1,2\n", "has no column of addresses"},
      {"\r\n;;\r\n", "has no header row"},
      {std::string("email\nbob@example.com\0\n", 22), "holds NUL bytes"},
  };
  for (const auto& c : cases) {
    try {
      mailfields::Parse(c.bytes, "t.csv");
      ADD_FAILURE() << c.says;
    } catch (const mailfields::EMailFields& e) {
      EXPECT_NE(e.Message().find("The fields file t.csv " + c.says), std::string::npos)
          << e.Message();
    }
  }
  // A separator in an unquoted value shifts the values after it.
  const mailfields::Table shifted =
      mailfields::Parse("email;Amount\nbob@example.com;1,50 EUR\nann@example.com;1;50\n", "t.csv");
  EXPECT_EQ(shifted.Findings,
            Lines{"line 3 of t.csv: 3 fields, but the header row names 2 columns (a value "
                  "holding the separator must be in quotes)"});
}

// --- Filling ------------------------------------------------------------------

TEST(PlaceholdersTest, FillsPlaceholdersAndLeavesOtherBracesAlone) {
  const std::map<std::string, std::string> values = {
      {"name", "Carol"}, {"Amount", ""}, {"Note", "one\r\ntwo\n.\rthree"}};
  const auto value = [&](const std::string& name) {
    const auto found = values.find(name);
    return found == values.end() ? std::string("?") : found->second;
  };
  const struct {
    std::string line;
    Lines text;   // filled as lines of a text
    bool changes; // filling changes the template
  } cases[] = {
      {"Dear {name},", {"Dear Carol,"}, true},
      {"{ name }!", {"Carol!"}, true},
      {"{{name}} }} {{", {"{name} } {"}, true},
      {"{Amount|none} and {Amount|}.", {"none and ."}, true},
      {"Note: {Note}", {"Note: one", "two", ".", "three"}, true},
      // No placeholder: the text goes out as it always did.
      {"a { b", {"a { b"}, false},
      {"x } y {}", {"x } y {}"}, false},
      {"", {""}, false},
  };
  for (const auto& c : cases) {
    const placeholders::Template t({c.line});
    EXPECT_EQ(t.Changes(), c.changes) << c.line;
    EXPECT_EQ(t.Fill(value), c.text) << c.line;
  }
  // In a subject a line break becomes a blank: a value cannot add a line.
  EXPECT_EQ(placeholders::Template({"Re: {Note}"}).Fill(value, true), Lines{"Re: one two . three"});
  const placeholders::Template twoLines({"{name|x}", "second {Amount|y}"});
  ASSERT_EQ(twoLines.Placeholders().size(), 2u);
  EXPECT_EQ(twoLines.Placeholders()[1].Line, 2);
  EXPECT_EQ(twoLines.Placeholders()[1].Default, std::optional<std::string>("y"));
}

// --- Whole runs -----------------------------------------------------------------

std::string WithLf(std::string text) {
  std::erase(text, '\r');
  return text;
}

class FieldsRunTest : public AppTest {
protected:
  // Farnpost.IN with this subject and these lines after the settings.
  void Control(int port, const std::string& subject, const Lines& mails) {
    Lines control = Settings("127.0.0.1", port);
    control[5] = subject;
    control.insert(control.end(), mails.begin(), mails.end());
    WriteControlFile(control);
  }
  std::string Log() const { return ReadFile(dir.File("Farnpost.OUT")); }

  // The mails the server stored, by their RCPT TO (one each).
  static std::map<std::string, ReadMail> ByRecipient(const std::vector<SinkMail>& mails) {
    std::map<std::string, ReadMail> read;
    for (const SinkMail& mail : mails) {
      EXPECT_EQ(mail.RcptTo.size(), 1u);
      EXPECT_TRUE(read.emplace(mail.RcptTo.at(0), ReadWithPython(mail.Data)).second)
          << mail.RcptTo.at(0) << " got two mails";
    }
    return read;
  }
};

struct ExportCase {
  const char* what;
  std::string csv;
  std::string carolAmount; // as the reader shows it
  std::string bobNote;
};

void PrintTo(const ExportCase& c, std::ostream* out) {
  *out << c.what;
}

const ExportCase ExportCases[] = {
    {"German",
     "E-Mail;Invoice;Amount;Note\r\n"
     "carol@example.com;R-1;\"1.234,50 \x80\";\"-\"\r\n"
     "BOB@example.com;R-2;\"12,00 \x80\";\"Zeile 1\r\nZeile 2; mit Semikolon, \x84"
     "Anf\xFChrung\x93\"\r\n",
     "1.234,50 €", "Zeile 1\nZeile 2; mit Semikolon, „Anführung“"},
    {"Us",
     "\xEF\xBB\xBF"
     "Email,Invoice,Amount,Note\r\n"
     "carol@example.com,R-1,\"$1,234.50\",-\r\n"
     "bob@example.com,R-2,\"€12.00\",\"Line 1\r\nLine 2, with \"\"quotes\"\"\"\r\n",
     "$1,234.50", "Line 1\nLine 2, with \"quotes\""},
};

class ExportRunTest : public FieldsRunTest, public testing::WithParamInterface<ExportCase> {};

// Both programs' shared run: the batch program here, the window below.
TEST_P(ExportRunTest, EveryMailCarriesItsOwnValues) {
  const ExportCase& c = GetParam();
  SmtpSink sink;
  dir.Write("Farnpost.CSV", c.csv);
  dir.Write("Farnpost.TXT", "Dear {name|client},\r\nyour invoice {Invoice}: {Amount}.\r\n"
                            "Note: {Note}\r\n{{ {email} }}\r\n");
  Control(sink.Port(), "Invoice {Invoice} for {name|you}",
          {"Carol Client <carol@example.com>", "bob@example.com",
           dir.Write("invoice.pdf", "%PDF-1.4 bob's invoice\r\n")});

  const ProgramOutcome batch = RunBatch({});
  ASSERT_EQ(batch.Status, 0) << batch.Out << batch.Err;
  EXPECT_NE(Log().find(": The fields of every mail are in Farnpost.CSV\r\n"), std::string::npos);
  const auto read = ByRecipient(sink.WaitForMails(2));
  ASSERT_EQ(read.size(), 2u);
  const ReadMail& carol = read.at("carol@example.com");
  EXPECT_EQ(carol.Defects, Lines{});
  EXPECT_EQ(carol.Subject, "Invoice R-1 for Carol Client");
  EXPECT_EQ(WithLf(carol.Text), "\nDear Carol Client,\nyour invoice R-1: " + c.carolAmount +
                                    ".\nNote: -\n{ carol@example.com }\n");
  const ReadMail& bob = read.at("bob@example.com");
  EXPECT_EQ(bob.Defects, Lines{});
  EXPECT_EQ(bob.Subject, "Invoice R-2 for you");
  EXPECT_EQ(WithLf(bob.Text),
            "Dear client,\nyour invoice R-2: " +
                std::string(c.what == std::string("German") ? "12,00 €" : "€12.00") +
                ".\nNote: " + c.bobNote + "\n{ bob@example.com }");
  ASSERT_EQ(bob.Attachments.size(), 1u);
  EXPECT_EQ(bob.Attachments[0].Bytes, "%PDF-1.4 bob's invoice\r\n");
}

INSTANTIATE_TEST_SUITE_P(Spreadsheets, ExportRunTest, testing::ValuesIn(ExportCases),
                         [](const testing::TestParamInfo<ExportCase>& info) {
                           return std::string(info.param.what);
                         });

// A value is text, whatever it holds: no header line, no MIME part, no SMTP
// command and no encoded word comes of it.
TEST_F(FieldsRunTest, AHostileValueStaysText) {
  SmtpSink sink({.RecordCommands = true});
  const std::string boundary = "--====================54535";
  const std::string hostile = "x\r\nBcc: eve@example.net\r\n.\r\nRCPT TO:<eve@example.net>\r\n" +
                              boundary + "12:00:00====\r\n" + boundary + "\r\n=?utf-8?q?=41?=";
  std::string quoted;
  for (const char ch : hostile)
    quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  dir.Write("Farnpost.CSV", "email,Evil\r\nbob@example.com,\"" + quoted + "\"\r\n");
  dir.Write("Farnpost.TXT", "Before\r\n{Evil}\r\nAfter\r\n");
  Control(sink.Port(), "Hello {Evil}", {"bob@example.com", dir.Write("a.txt", "attached\r\n")});

  const ProgramOutcome batch = RunBatch({});
  ASSERT_EQ(batch.Status, 0) << batch.Out << batch.Err;
  const auto mails = sink.WaitForMails(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].RcptTo, Lines{"bob@example.com"});
  EXPECT_EQ(sink.Commands("RCPT", "eve@example.net"), std::vector<SinkCommand>{});
  const ReadMail read = ReadWithPython(mails[0].Data);
  EXPECT_EQ(read.Defects, Lines{});
  // The subject is one line, its "=?" words shown as written.
  EXPECT_EQ(read.Subject, "Hello x Bcc: eve@example.net . RCPT TO:<eve@example.net> " + boundary +
                              "12:00:00==== " + boundary + " =?utf-8?q?=41?=");
  EXPECT_EQ(read.To, (std::vector<ReadMailbox>{{"", "bob@example.com"}}));
  // The value's lines are in the text, none in the header.
  const std::string header = mails[0].Data.substr(0, mails[0].Data.find("\r\n\r\n"));
  EXPECT_EQ(("\r\n" + header).find("\r\nBcc"), std::string::npos) << header;
  EXPECT_EQ(WithLf(read.Text), WithLf("Before\r\n" + hostile + "\r\nAfter"));
  ASSERT_EQ(read.Attachments.size(), 1u);
  EXPECT_EQ(read.Attachments[0].Bytes, "attached\r\n");
}

struct RefusalCase {
  const char* what;
  std::string csv;
  std::string text;
  std::string subject;
  Lines problems; // on standard error, after the heading
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
  *out << c.what;
}

const RefusalCase RefusalCases[] = {
    {"UnknownColumn",
     "email;Amount\r\ncarol@example.com;1\r\nbob@example.com;2\r\n",
     "Hi,\r\n{Amount} or {Amuont}\r\n",
     "Report {Month}",
     {"line 6 of Farnpost.IN (the subject): {Month} names no column of Farnpost.CSV (its columns: "
      "email, Amount); write {{ and }} for braces",
      "line 2 of Farnpost.TXT: {Amuont} names no column of Farnpost.CSV (its columns: email, "
      "Amount); write {{ and }} for braces"}},
    {"RecipientWithoutRow",
     "email;Amount\r\ncarol@example.com;1\r\n",
     "{Amount}\r\n",
     "Report",
     {"line 8 of Farnpost.IN: bob@example.com has no row in Farnpost.CSV"}},
    {"RowWithoutAddressAndTwoRows",
     "email;Amount\r\ncarol@example.com;1\r\n;3\r\nbob@example.com;2\r\nCarol@Example.com;4\r\n",
     "{Amount}\r\n",
     "Report",
     {"line 3 of Farnpost.CSV: the row has no address in its column email",
      "line 5 of Farnpost.CSV: Carol@Example.com has a row already, on line 2: which one is "
      "meant cannot be told"}},
    {"EmptyValueWithoutDefault",
     "email;Amount;Note\r\ncarol@example.com;;\"x\"\r\nbob@example.com;2;\r\n",
     "{Amount}\r\n{Note|}\r\nDear {name}\r\n",
     "Report",
     {"line 1 of Farnpost.TXT: {Amount} is empty for carol@example.com (line 2 of Farnpost.CSV); "
      "give a value or a default: {Amount|...}",
      "line 3 of Farnpost.TXT: {name} is empty for bob@example.com (line 8 of Farnpost.IN, no "
      "display name); give a value or a default: {name|...}"}},
    {"PlaceholderWithoutFieldsFile",
     "",
     "{Amount}\r\n",
     "Report",
     {"line 1 of Farnpost.TXT: {Amount} names no field: there is no fields file Farnpost.CSV; "
      "write {{ and }} for braces"}},
};

class RefusalTest : public FieldsRunTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, NothingIsSentAndEveryProblemIsNamedWithItsLine) {
  const RefusalCase& c = GetParam();
  SmtpSink sink;
  if (!c.csv.empty()) dir.Write("Farnpost.CSV", c.csv);
  dir.Write("Farnpost.TXT", c.text);
  Control(sink.Port(), c.subject, {"Carol Client <carol@example.com>", "bob@example.com"});

  const ProgramOutcome batch = RunBatch({});
  EXPECT_EQ(batch.Status, 2) << batch.Out << batch.Err;
  const std::string heading =
      "Nothing was sent: the placeholders or the fields would make mails go out wrong or "
      "incomplete (" +
      std::to_string(c.problems.size()) + (c.problems.size() == 1 ? " problem)" : " problems)");
  std::string err = "farnpost-batch: " + heading + ":\n";
  for (const auto& problem : c.problems)
    err += "farnpost-batch:   " + problem + "\n";
  EXPECT_EQ(batch.Err, err);
  const std::string log = Log();
  for (const auto& problem : c.problems)
    EXPECT_NE(log.find(": Check: " + problem + "\r\n"), std::string::npos) << problem;
  EXPECT_NE(log.find(": " + heading + "\r\n"), std::string::npos);
  EXPECT_EQ(sink.Count(), 0);
  // Nothing was begun: the journal has no run, and nothing was connected.
  EXPECT_FALSE(std::filesystem::exists(dir.File("Farnpost.JNL")));
  EXPECT_EQ(log.find("Connected"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Check, RefusalTest, testing::ValuesIn(RefusalCases),
                         [](const testing::TestParamInfo<RefusalCase>& info) {
                           return std::string(info.param.what);
                         });

// A row for an address the control file does not list is only a warning;
// the fields file is not needed for {name} and {email}.
TEST_F(FieldsRunTest, ARowForNoRecipientIsAWarning) {
  SmtpSink sink;
  dir.Write("Farnpost.CSV", "email,Amount\nbob@example.com,2\nzed@example.com,9\n");
  dir.Write("Farnpost.TXT", "{Amount}\r\n");
  Control(sink.Port(), "Report", {"bob@example.com"});
  const ProgramOutcome preview = RunBatch({"--preview", dir.File("preview")});
  ASSERT_EQ(preview.Status, 0) << preview.Err;
  EXPECT_NE(preview.Out.find("check: line 3 of Farnpost.CSV: zed@example.com is no recipient of "
                             "Farnpost.IN; the row is not used\n"),
            std::string::npos)
      << preview.Out;
  // The preview writes the filled mail.
  EXPECT_EQ(WithLf(ReadWithPython(ReadFile(dir.File("preview/001.eml"))).Text), "\n2\n");
  const ProgramOutcome batch = RunBatch({});
  ASSERT_EQ(batch.Status, 0) << batch.Err;
  EXPECT_NE(Log().find(": Check: line 3 of Farnpost.CSV: zed@example.com is no recipient"),
            std::string::npos);
  EXPECT_EQ(sink.WaitForMails(1).size(), 1u);
}

// --fields names the table; one that cannot be taken stops the run before
// the first mail, saying why. A table added to a mailing that went out, and
// used by no placeholder, changes none of its mails.
TEST_F(FieldsRunTest, TheFieldsFileIsNamedOrRefused) {
  SmtpSink sink;
  dir.Write("Farnpost.TXT", "You owe {Amount}.\r\n");
  Control(sink.Port(), "Invoice", {"bob@example.com"});
  dir.Write("Farnpost.CSV", "email;Amount\nbob@example.com;\"1\n");
  const ProgramOutcome refused = RunBatch({});
  EXPECT_EQ(refused.Status, 2);
  EXPECT_EQ(refused.Err, "farnpost-batch: The fields file Farnpost.CSV ends inside the quoted "
                         "field opened on line 2. Nothing was sent.\n");
  EXPECT_NE(Log().find(": The fields file Farnpost.CSV ends inside"), std::string::npos);
  EXPECT_EQ(sink.Count(), 0);

  const std::string other = dir.Write("other.csv", "Who,Amount\nbob@example.com,7\n");
  const ProgramOutcome named = RunBatch({"--fields", "other.csv"});
  ASSERT_EQ(named.Status, 0) << named.Err;
  const auto mails = sink.WaitForMails(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(WithLf(ReadWithPython(mails[0].Data).Text), "\nYou owe 7.\n");
  EXPECT_NE(Log().find(": The fields of every mail are in " + other + "\r\n"), std::string::npos);

  // No placeholder: a table added afterwards leaves the mailing as it was.
  dir.Write("Farnpost.TXT", "Hello.\r\n");
  std::filesystem::remove(dir.File("Farnpost.CSV"));
  ASSERT_EQ(RunBatch({"--send-again"}).Status, 0);
  dir.Write("Farnpost.CSV", "email;Amount\nbob@example.com;1\n");
  EXPECT_EQ(RunBatch({}).Status, 4);
  EXPECT_EQ(sink.WaitForMails(2).size(), 2u);
}

// A changed value is a changed mail; the mails whose values stayed are
// passed over by a resume as they always were.
TEST_F(FieldsRunTest, AChangedValueIsANewMailForTheJournal) {
  SmtpSink sink;
  dir.Write("Farnpost.CSV", "email;Amount\ncarol@example.com;1\nbob@example.com;2\n");
  dir.Write("Farnpost.TXT", "You owe {Amount}.\r\n");
  Control(sink.Port(), "Invoice", {"carol@example.com", "bob@example.com"});
  ASSERT_EQ(RunBatch({}).Status, 0);
  ASSERT_EQ(sink.WaitForMails(2).size(), 2u);

  // Unchanged: a plain re-run sends nothing, a resume passes over both.
  EXPECT_EQ(RunBatch({}).Status, 4);
  ASSERT_EQ(RunBatch({"--resume"}).Status, 0);
  EXPECT_EQ(sink.Count(), 2);

  dir.Write("Farnpost.CSV", "email;Amount\ncarol@example.com;1\nbob@example.com;20\n");
  const ProgramOutcome resumed = RunBatch({"--resume"});
  ASSERT_EQ(resumed.Status, 0) << resumed.Err;
  const auto mails = sink.WaitForMails(3);
  ASSERT_EQ(mails.size(), 3u);
  EXPECT_EQ(mails[2].RcptTo, Lines{"bob@example.com"});
  EXPECT_EQ(WithLf(ReadWithPython(mails[2].Data).Text), "\nYou owe 20.\n");
  EXPECT_NE(Log().find(": Resume: mail 1 to carol@example.com was accepted before"),
            std::string::npos);
}

// The test send: the first N mails, whole, to one address; then the real
// run sends every recipient once, as if there had been no test.
TEST_F(FieldsRunTest, ATestSendGoesToOneAddressAndLeavesTheMailingUnsent) {
  SmtpSink sink;
  dir.Write("Farnpost.CSV", "email;Amount\ncarol@example.com;1\nbob@example.com;2\n"
                            "dan@example.com;3\n");
  dir.Write("Farnpost.TXT", "You owe {Amount}.\r\n");
  Control(sink.Port(), "Invoice for {email}",
          {"carol@example.com", dir.Write("c.txt", "carol's file\r\n"), "bob@example.com",
           dir.Write("b.txt", "bob's file\r\n"), "dan@example.com"});

  const ProgramOutcome test = RunBatch({"--test", "me@example.org", "--test-count", "2"});
  ASSERT_EQ(test.Status, 0) << test.Out << test.Err;
  // Whoever reads the lines sees where the mails went.
  EXPECT_NE(test.Out.find("[1/2] carol@example.com, as a test to me@example.org  sent; "),
            std::string::npos)
      << test.Out;
  EXPECT_NE(test.Out.find("[2/2] bob@example.com, as a test to me@example.org  sent; "),
            std::string::npos)
      << test.Out;
  auto mails = sink.WaitForMails(2);
  ASSERT_EQ(mails.size(), 2u);
  const std::pair<const char*, const char*> expected[] = {{"carol@example.com", "carol's file\r\n"},
                                                          {"bob@example.com", "bob's file\r\n"}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(mails[i].RcptTo, Lines{"me@example.org"});
    const ReadMail read = ReadWithPython(mails[i].Data);
    const std::string to = expected[i].first;
    EXPECT_EQ(read.Subject, "[Test for " + to + "] Invoice for " + to);
    EXPECT_EQ(WithLf(read.Text), "You owe " + std::to_string(i + 1) + ".");
    ASSERT_EQ(read.Attachments.size(), 1u);
    EXPECT_EQ(read.Attachments[0].Bytes, expected[i].second);
  }
  EXPECT_NE(Log().find(": Test: the mail to bob@example.com goes to me@example.org\r\n"),
            std::string::npos);

  // The real run: no "sent before", nobody passed over.
  const ProgramOutcome real = RunBatch({});
  ASSERT_EQ(real.Status, 0) << real.Out << real.Err;
  mails = sink.WaitForMails(5);
  ASSERT_EQ(mails.size(), 5u);
  mails.erase(mails.begin(), mails.begin() + 2);
  const auto read = ByRecipient(mails);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read.at("dan@example.com").Subject, "Invoice for dan@example.com");
  // And a plain re-run now refuses: the real mails are in the journal.
  EXPECT_EQ(RunBatch({}).Status, 4);
}

TEST_F(FieldsRunTest, TestOptionsAreChecked) {
  const struct {
    Lines options;
    std::string says;
  } cases[] = {
      {{"--test", "not an address"}, "--test needs an address to send the test to"},
      {{"--test", "me@example.org\r\nRCPT TO:<eve@example.net>"}, "--test needs an address"},
      {{"--test-count", "2"}, "--test-count goes with --test"},
      {{"--test", "me@example.org", "--test-count", "0"}, "--test-count needs a whole number"},
      {{"--test", "me@example.org", "--preview", "p"}, "--test sends, --preview sends nothing"},
  };
  for (const auto& c : cases) {
    const ProgramOutcome batch = RunBatch(c.options);
    EXPECT_EQ(batch.Status, 2) << c.says;
    EXPECT_NE(batch.Err.find(c.says), std::string::npos) << batch.Err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("Farnpost.OUT")));
}

// The window refuses in one box, and sends nothing.
TEST_F(FieldsRunTest, TheWindowRefusesInOneBox) {
  SmtpSink sink;
  dir.Write("Farnpost.CSV", "email;Amount\ncarol@example.com;1\n");
  dir.Write("Farnpost.TXT", "{Amount} {Due}\r\n");
  Control(sink.Port(), "Invoice", {"carol@example.com", "bob@example.com"});
  Start();
  ASSERT_EQ(dialogs.Calls.size(), 1u);
  EXPECT_EQ(dialogs.Calls[0].Kind, "Information");
  EXPECT_EQ(dialogs.Calls[0].Text,
            "Nothing was sent: the placeholders or the fields would make mails go out wrong or "
            "incomplete (2 problems):\n"
            "  line 1 of Farnpost.TXT: {Due} names no column of Farnpost.CSV (its columns: "
            "email, Amount); write {{ and }} for braces\n"
            "  line 8 of Farnpost.IN: bob@example.com has no row in Farnpost.CSV");
  EXPECT_EQ(Form().Run->Stopped(), RunStop::FieldsWrong);
  EXPECT_EQ(sink.Count(), 0);
}

// farnpost --test ADDRESS: "Start!" sends the first mail to that address.
TEST_F(FieldsRunTest, TheWindowSendsATest) {
  SmtpSink sink;
  dir.Write("Farnpost.TXT", "Dear {name|client}\r\n");
  Control(sink.Port(), "Hello {name|there}",
          {"Carol Client <carol@example.com>", "bob@example.com"});
  Form().Run->TestAddress = "me@example.org";
  Start();
  const auto mails = sink.WaitForMails(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].RcptTo, Lines{"me@example.org"});
  const ReadMail read = ReadWithPython(mails[0].Data);
  EXPECT_EQ(read.Subject, "[Test for carol@example.com] Hello Carol Client");
  EXPECT_EQ(WithLf(read.Text), "\nDear Carol Client\n");
  EXPECT_EQ(Form().Run->Counts().Sent, 1);
  // Start! without the test: both go, and nothing asks about an earlier run.
  Form().Run->TestAddress.clear();
  Start();
  EXPECT_EQ(sink.WaitForMails(3).size(), 3u);
  for (const auto& call : dialogs.Calls)
    EXPECT_NE(call.Kind, "Choose") << call.Text;
}

} // namespace
