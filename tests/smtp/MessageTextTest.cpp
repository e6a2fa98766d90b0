// What every composed message carries besides the application's texts: a
// Date and a Message-ID of its own, a text part in the form its lines need,
// and each attached file declared by its type.
#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "smtp/KVsmtp.h"
#include "tests/support/TempDir.h"

#include <ctime>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

std::string HeaderValue(const TExStringList& header, const std::string& name) {
  const int index = header.IndexOfHeader(name);
  return index < 0 ? std::string() : header[index].substr(name.size() + 2);
}

TEST(MessageStamps, EveryCompositionIsDatedNowAndNamedAnew) {
  TKVSMTP smtp(nullptr);
  smtp.PostMessage.FromAddress = "ann@example.org";
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    const std::string before = platform::MailDateText();
    smtp.ComposeMessage();
    const std::string after = platform::MailDateText();
    const std::string date = HeaderValue(smtp.FinalHeader, "Date");
    EXPECT_TRUE(date == before || date == after) << date;
    const std::string id = HeaderValue(smtp.FinalHeader, "Message-ID");
    EXPECT_EQ(smtp.MessageID, id);
    EXPECT_TRUE(ids.insert(id).second) << "again: " << id;
  }
  // The Date an application sets is used as it is; the Message-ID stays new.
  smtp.PostMessage.Date = "Tue, 1 Dec 2026 10:00:00 +0000";
  smtp.ComposeMessage();
  EXPECT_EQ(HeaderValue(smtp.FinalHeader, "Date"), "Tue, 1 Dec 2026 10:00:00 +0000");
  EXPECT_TRUE(ids.insert(smtp.MessageID).second);
}

// The left side: the time in UTC, the process, a count that rises with
// each composition in the process (whichever component composes), and 64
// random bits; with a count that stood still, two mails of one second
// would differ by chance alone.
TEST(MessageStamps, TheMessageIdsCountRisesWithEachCompositionInTheProcess) {
  static const std::regex form(R"(<(\d{14})\.(\d+)\.(\d+)\.([0-9a-f]{16})@example\.org>)");
  TKVSMTP first(nullptr), second(nullptr);
  first.PostMessage.FromAddress = second.PostMessage.FromAddress = "ann@example.org";
  unsigned long long last = 0;
  for (int i = 0; i < 6; ++i) {
    TKVSMTP& smtp = i % 3 == 2 ? second : first;
    smtp.ComposeMessage();
    std::smatch field;
    ASSERT_TRUE(std::regex_match(smtp.MessageID, field, form)) << smtp.MessageID;
    EXPECT_EQ(field[2], std::to_string(::getpid()));
    const unsigned long long count = std::stoull(field[3]);
    EXPECT_GT(count, last) << smtp.MessageID;
    last = count;
  }
}

TEST(MessageStamps, TheMessageIdNamesTheSendersDomainOrTheHeloId) {
  const struct {
    std::string from;
    std::string userId;
    std::string domain;
  } cases[] = {
      {"ann@example.org", "helo.example", "example.org"},
      {"ann@mail.Example.ORG", "", "mail.Example.ORG"},
      {"ann@[192.0.2.1]", "helo.example", "[192.0.2.1]"},
      // A domain that a header could not carry as it is.
      {"ann@bad domain", "helo.example", "helo.example"},
      {"ann@b\xC3\xBC"
       "cher.example",
       "helo.example", "helo.example"},
      {"ann@", "helo.example", "helo.example"},
      {"", "helo.example", "helo.example"},
      {"ann@-x.example", "", "localhost"},
      {"ann", "a b", "localhost"},
  };
  for (const auto& c : cases) {
    TKVSMTP smtp(nullptr);
    smtp.PostMessage.FromAddress = c.from;
    smtp.UserID = c.userId;
    smtp.ComposeMessage();
    const std::string& id = smtp.MessageID;
    ASSERT_GT(id.size(), 2u);
    EXPECT_EQ(id.substr(id.find('@') + 1), c.domain + ">") << c.from << " / " << c.userId;
  }
}

// The Message-ID is the one the header holds: a message refused before its
// composition began leaves both as they were.
TEST(MessageStamps, TheMessageIdIsTheOneTheHeaderHolds) {
  TKVSMTP smtp(nullptr);
  smtp.ComposeMessage();
  const std::string first = smtp.MessageID;
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(HeaderValue(smtp.FinalHeader, "Message-ID"), first);
  smtp.PostMessage.Subject = "two\r\nlines";
  EXPECT_THROW(smtp.ComposeMessage(), Exception);
  EXPECT_EQ(smtp.MessageID, first);
  EXPECT_EQ(HeaderValue(smtp.FinalHeader, "Message-ID"), first);
}

const std::string kUsAscii =
    "Content-Type: text/plain;" + std::string(24, ' ') + "charset=us-ascii";
const std::string kUtf8 = "Content-Type: text/plain;" + std::string(24, ' ') + "charset=utf-8";
const std::string kQuoted = "Content-Transfer-Encoding: quoted-printable";

// The text goes out as it is where every server and reader takes it so, and
// quoted-printable UTF-8 where it would not be.
TEST(MessageText, ThePartTakesTheFormItsLinesNeed) {
  const std::string a998(998, 'a');
  const struct {
    const char* what;
    Lines body;
    Lines declared; // the header's last lines
    std::string text;
  } cases[] = {
      {"ASCII stays as it is", {"Hello", ".", "From me"}, {kUsAscii}, "Hello\r\n..\r\nFrom me\r\n"},
      {"a line of 998 bytes is one a server takes", {a998}, {kUsAscii}, a998 + "\r\n"},
      {"a line of 999 bytes is not",
       {a998 + "b"},
       {kUtf8, kQuoted},
       [&] {
         std::string wire;
         for (int i = 0; i < 13; ++i)
           wire += std::string(75, 'a') + "=\r\n";
         return wire + std::string(23, 'a') + "b\r\n";
       }()},
      {"UTF-8",
       {"Gr\xC3\xBC\xC3\x9F"
        "e",
        "\xE4\xBE\xA1\xE6\xA0\xBC"},
       {kUtf8, kQuoted},
       "Gr=C3=BC=C3=9Fe\r\n=E4=BE=A1=E6=A0=BC\r\n"},
      // The part declares UTF-8: windows-1252 text is converted to it.
      {"windows-1252",
       {"Gr\xFC\xDF"
        "e \x80 5",
        "plain"},
       {kUtf8, kQuoted},
       "Gr=C3=BC=C3=9Fe =E2=82=AC 5\r\nplain\r\n"},
      // One line decides for all; lines that begin with "." or "From " are
      // encoded so that nothing on the way touches them.
      {"mixed",
       {"caf\xC3\xA9", ".", "From me", "end "},
       {kUtf8, kQuoted},
       "caf=C3=A9\r\n=2E\r\n=46rom me\r\nend=20\r\n"},
      {"nothing", {}, {kUsAscii}, ""},
  };
  for (const auto& c : cases) {
    TKVSMTP smtp(nullptr);
    for (const auto& line : c.body)
      smtp.PostMessage.Body.Add(line);
    smtp.ComposeMessage();
    const Lines header(smtp.FinalHeader.begin(), smtp.FinalHeader.end());
    const Lines last(header.end() - static_cast<long>(c.declared.size()), header.end());
    EXPECT_EQ(last, c.declared) << c.what;
    EXPECT_EQ(header[header.size() - c.declared.size() - 1], "Mime-Version: 1.0") << c.what;
    EXPECT_EQ(smtp.BodyStream.View(), c.text) << c.what;
  }
}

TEST(MessageText, InAMultipartMessageTheTextPartDeclaresItsForm) {
  TempDir dir;
  TKVSMTP smtp(nullptr);
  smtp.PostMessage.Body = TStringList{"Gr\xC3\xBC\xC3\x9F"
                                      "e"};
  smtp.PostMessage.Attachments = TStringList{dir.Write("a.txt", "x")};
  smtp.ComposeMessage();
  const std::string body(smtp.BodyStream.View());
  EXPECT_EQ(body.rfind("--" + smtp.Boundary + "\r\n" + kUtf8 + "\r\n" + kQuoted +
                           "\r\n\r\nGr=C3=BC=C3=9Fe\r\n--" + smtp.Boundary + "\r\n",
                       0),
            0u)
      << body;
}

// A text line that a reader would take for the boundary would cut the
// message short there: such a text goes out quoted-printable, where "="
// is written "=3D".
TEST(MessageText, ALineLikeTheBoundaryIsQuoted) {
  TempDir dir;
  const std::string file = dir.Write("a.txt", "x");
  for (int attempt = 0; attempt < 5; ++attempt) {
    TKVSMTP smtp(nullptr);
    const std::string delimiter =
        "--====================54535" + platform::AsciiTimeText() + "====";
    smtp.PostMessage.Body = TStringList{"above", delimiter, "below"};
    smtp.PostMessage.Attachments = TStringList{file};
    smtp.ComposeMessage();
    if ("--" + smtp.Boundary != delimiter) continue; // the second turned meanwhile
    const std::string body(smtp.BodyStream.View());
    EXPECT_NE(body.find(kQuoted + "\r\n\r\nabove\r\n--=3D=3D"), std::string::npos) << body;
    EXPECT_EQ(body.find("\r\n" + delimiter + "\r\nbelow"), std::string::npos) << body;
    return;
  }
  FAIL() << "the boundary never matched the line";
}

// A file's part is declared by the file's type, in either method; base64
// and uuencode keep their transfer encodings. A file whose bytes are not
// text is never declared text, whatever its name says.
TEST(MessageText, AttachmentsAreDeclaredByTheirType) {
  TempDir dir;
  const std::string pdf = "%PDF-1.4\n1 0 obj\n<< >>\nendobj\ntrailer\n<< >>\n%%EOF\n";
  const std::string png = std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
  const struct {
    std::string file;
    std::string type;
  } cases[] = {
      {dir.Write("notes.txt", "Hello\r\n"), "text/plain;" + std::string(24, ' ')},
      {dir.Write("report.pdf", pdf), "application/pdf;" + std::string(19, ' ')},
      {dir.Write("photo.png", png), "image/png;" + std::string(25, ' ')},
      {dir.Write("data.zz9", std::string("\1\0\2\0", 4)),
       "application/octet-stream;" + std::string(10, ' ')},
      // Longer than the column: one blank.
      {dir.Write("sheet.xlsx", ""),
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet; "},
      // Text by name, and by content in either code page the program reads.
      {dir.Write("table.csv", "a;b\r\n1;2\r\n"), "text/csv;" + std::string(26, ' ')},
      {dir.Write("latin.csv", "Stra\xdf"
                              "e;Preis\r\n\x80 5\r\n"),
       "text/csv;" + std::string(26, ' ')},
      // A character cut by the pieces the file is read in.
      {dir.Write("long.txt", std::string(65535, 'a') + "\xc3\x81 \xe4\xbe\xa1\r\n"),
       "text/plain;" + std::string(24, ' ')},
      // Text by name only: a reader would convert the line ends of its bytes.
      {dir.Write("binary.csv", std::string("a;b\r\n\0\1\r\n\xff", 10)),
       "application/octet-stream;" + std::string(10, ' ')},
      {dir.Write("late.txt", std::string(100000, 'a') + std::string("\r\n\0", 3)),
       "application/octet-stream;" + std::string(10, ' ')},
      {dir.Write("control.txt", "a\x01\r\n"), "application/octet-stream;" + std::string(10, ' ')},
      {dir.Write("nocharset.txt", "\xe4\x81\r\n"),
       "application/octet-stream;" + std::string(10, ' ')},
  };
  for (const UUMethods method : {uuMime, uuCode}) {
    for (const auto& c : cases) {
      TKVSMTP smtp(nullptr);
      smtp.EncodeType = method;
      smtp.PostMessage.Attachments = TStringList{c.file};
      smtp.ComposeMessage();
      const std::string name = c.file.substr(c.file.rfind('/') + 1);
      const std::string part =
          "--" + smtp.Boundary + "\r\nContent-Type: " + c.type + "name=\"" + name +
          "\"\r\nContent-Transfer-Encoding: " + (method == uuCode ? "x-uuencode" : "base64") +
          "\r\n";
      EXPECT_NE(smtp.BodyStream.View().find(part), std::string::npos) << part << "\n"
                                                                      << smtp.BodyStream.View();
    }
  }
}

} // namespace
