// Header texts beyond plain ASCII: the lines the composition writes for
// names with specials, for UTF-8 and Latin-1 texts and for file names.
#include "smtp/KVMimeText.h"

#include "smtp/KVsmtp.h"
#include "tests/support/TempDir.h"

#include <QByteArray>
#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

const std::string kTextPlain =
    "Content-Type: text/plain;" + std::string(24, ' ') + "charset=us-ascii";

TEST(MimeText, HeaderLinesForNamesAndSubjects) {
  const struct {
    const char* what;
    std::string fromName;
    TStringList to;
    std::string subject;
    Lines header;
  } cases[] = {
      {"plain ASCII stays as it is",
       "Ann Smith",
       {"b@x", "Cy <c@x>", "Dee<d@x>"},
       "Report",
       {"From: Ann Smith <a@x>", "To: b@x,Cy <c@x>,Dee<d@x>", "Subject: Report"}},
      {"specials make quoted strings",
       "Smith, John",
       {"Doe, Jane <j@x>", "J. Q. Public<p@x>", R"(Say "hi" \ bye <s@x>)", "smtp:k@x"},
       "Re: a, b; c",
       {R"(From: "Smith, John" <a@x>)",
        R"(To: "Doe, Jane" <j@x>,"J. Q. Public"<p@x>,"Say \"hi\" \\ bye" <s@x>,smtp:k@x)",
        "Subject: Re: a, b; c"}},
      {"a quoted string stays as written, blanks stay outside the quotes",
       R"("Smith, John")",
       {"  Doe, Jane  <j@x>"},
       "",
       {R"(From: "Smith, John" <a@x>)", R"(To:   "Doe, Jane"  <j@x>)"}},
      {"UTF-8 becomes encoded words, the address on a line of its own",
       "Jörg, Köln",
       {"b@x", "Zoë <z@x>"},
       "Preisänderung",
       {"From: =?UTF-8?B?SsO2cmcsIEvDtmxu?=\r\n <a@x>",
        "To: b@x,\r\n =?UTF-8?B?Wm/Dqw==?=\r\n <z@x>",
        "Subject: =?UTF-8?B?UHJlaXPDpG5kZXJ1bmc=?="}},
      {"other bytes above 127 are declared windows-1252",
       "J\xf6rg",
       {"Zo\xeb<z@x>"},
       "\x80 5",
       {"From: =?windows-1252?B?SvZyZw==?=\r\n <a@x>", "To: =?windows-1252?B?Wm/r?=\r\n <z@x>",
        "Subject: =?windows-1252?B?gCA1?="}},
  };
  for (const auto& c : cases) {
    TKVSMTP smtp(nullptr);
    smtp.PostMessage.FromName = c.fromName;
    smtp.PostMessage.FromAddress = "a@x";
    smtp.PostMessage.ToAddress = c.to;
    smtp.PostMessage.Subject = c.subject;
    smtp.ComposeMessage();
    Lines expected = c.header;
    expected.insert(expected.end(), {"Mime-Version: 1.0", kTextPlain});
    // The Date and the Message-ID of every composition are tested on their own.
    Lines header(smtp.FinalHeader.begin(), smtp.FinalHeader.end());
    std::erase_if(header, [](const std::string& line) {
      return line.starts_with("Date: ") || line.starts_with("Message-ID: ");
    });
    EXPECT_EQ(header, expected) << c.what;
  }
}

// Long texts take several encoded words on folded lines of at most 76
// characters, and no character is split between two words.
TEST(MimeText, LongTextsFoldIntoWholeCharacters) {
  std::string utf8;
  for (int i = 0; i < 40; ++i)
    utf8 += "価格ä";
  for (const std::string& text : {utf8, std::string(200, '\xe4')}) {
    const std::string words = kvmime::EncodedWords(text);
    std::string decoded;
    std::size_t start = 0;
    for (std::size_t end = 0; end != std::string::npos; start = end + 3) {
      end = words.find("\r\n ", start);
      const std::string word = words.substr(start, end == std::string::npos ? end : end - start);
      EXPECT_LE(("Subject: " + word).size(), 76u) << word;
      const std::size_t text64 = word.find("?B?") + 3;
      ASSERT_EQ(word.substr(word.size() - 2), "?=");
      const QByteArray bytes = QByteArray::fromBase64(
          QByteArray::fromStdString(word.substr(text64, word.size() - 2 - text64)));
      EXPECT_TRUE(kvmime::IsUtf8(bytes.toStdString()) || !kvmime::IsUtf8(text)) << word;
      decoded += bytes.toStdString();
    }
    EXPECT_EQ(decoded, text);
  }
}

TEST(MimeText, Utf8IsTellFromOtherBytes) {
  for (const char* text : {"", "plain", "ä", "価格", "\xf0\x9f\x93\xa7"})
    EXPECT_TRUE(kvmime::IsUtf8(text)) << text;
  // Latin-1, a lone continuation, a cut sequence, an overlong form, a surrogate, past U+10FFFF.
  for (const char* text :
       {"Preis\xe4nderung", "\x80", "\xe4\xbe", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"})
    EXPECT_FALSE(kvmime::IsUtf8(text)) << text;
}

// A name beyond ASCII: encoded words in the content type's name, on a line
// of their own, and the extended filename* in the disposition.
TEST(MimeText, FileNamesBeyondAsciiGetEncodedWordsAndExtendedParameters) {
  TempDir dir;
  const std::string column = "Content-Type: text/plain;" + std::string(24, ' ');
  const std::string folded = "Content-Type: text/plain;\r\n ";
  const struct {
    std::string name;
    std::string contentType;
    std::string fileNameParameter;
  } cases[] = {
      {"Meeting 10:30.txt", column + R"(name="Meeting 10:30.txt")",
       R"(filename="Meeting 10:30.txt")"},
      {"back\\slash.txt", column + R"(name="back\\slash.txt")", R"(filename="back\\slash.txt")"},
      {"Prüf ä.txt", folded + "name=\"=?UTF-8?B?UHLDvGYgw6QudHh0?=\"",
       "filename*=UTF-8''Pr%C3%BCf%20%C3%A4.txt"},
      {"Preis\xe4 (1).txt", folded + "name=\"=?windows-1252?B?UHJlaXPkICgxKS50eHQ=?=\"",
       "filename*=windows-1252''Preis%E4%20%281%29.txt"},
  };
  for (const auto& c : cases) {
    TKVSMTP smtp(nullptr);
    smtp.PostMessage.Attachments = TStringList{dir.Write(c.name, "x")};
    smtp.ComposeMessage();
    const std::string expected = "--" + smtp.Boundary + "\r\n" + c.contentType +
                                 "\r\nContent-Transfer-Encoding: base64\r\n" +
                                 "Content-Disposition: attachment;" + std::string(17, ' ') +
                                 c.fileNameParameter + "\r\n\r\n";
    EXPECT_NE(smtp.BodyStream.View().find(expected), std::string::npos) << smtp.BodyStream.View();
  }
}

// A long name takes several encoded words, each on a line of its own
// inside the quotes; no line of the part's header grows past 76 characters.
TEST(MimeText, ALongFileNameIsFoldedBetweenItsWords) {
  TempDir dir;
  std::string name;
  for (int i = 0; i < 12; ++i)
    name += "Prüfung ";
  name += ".txt";
  TKVSMTP smtp(nullptr);
  smtp.PostMessage.Attachments = TStringList{dir.Write(name, "x")};
  smtp.ComposeMessage();
  const std::string body(smtp.BodyStream.View());
  const std::size_t start = body.find("Content-Type: text/plain;\r\n name=\"=?UTF-8?B?");
  ASSERT_NE(start, std::string::npos) << body;
  const std::string type = body.substr(start, body.find("\r\nContent-Transfer") - start);
  std::string decoded;
  std::size_t lines = 0;
  for (std::size_t at = 0; at <= type.size();) {
    const std::size_t end = std::min(type.find("\r\n", at), type.size());
    const std::string line = type.substr(at, end - at);
    EXPECT_LE(line.size(), 76u) << line;
    ++lines;
    if (const std::size_t word = line.find("=?UTF-8?B?"); word != std::string::npos) {
      const std::size_t text = word + 10;
      decoded += QByteArray::fromBase64(
                     QByteArray::fromStdString(line.substr(text, line.find("?=", text) - text)))
                     .toStdString();
    }
    at = end + 2;
  }
  EXPECT_GT(lines, 3u) << type;
  EXPECT_EQ(decoded, name);
}

// Every header line of a message and of its parts is ASCII, whatever bytes
// the names, texts and file names hold.
TEST(MimeText, NoHeaderLineHoldsAByteBeyondAscii) {
  TempDir dir;
  for (const std::string& high : {std::string("Grüße ä"), std::string("Gr\xfc\xdf"
                                                                      "e \xe4")}) {
    TKVSMTP smtp(nullptr);
    TPostMessage& m = smtp.PostMessage;
    m.FromName = "Jörg " + high;
    m.FromAddress = "joerg@example.org";
    m.ToAddress = TStringList{high + " <ann@example.org>", "bob@example.org"};
    m.ToCarbonCopy = TStringList{"Zoë <zoe@example.org>"};
    m.Subject = "Preis " + high;
    m.LocalProgram = "Farnpost " + high;
    m.ReplyTo = high + " <office@example.org>";
    m.Body = TStringList{"Text " + high};
    m.Attachments = TStringList{dir.Write("Prüfung " + high + ".txt", "text\r\n"),
                                dir.Write(high + ".pdf", "%PDF-1.4\n")};
    smtp.ComposeMessage();
    std::string headers = smtp.FinalHeader.Text();
    // The part headers: from each delimiter line to the blank line after it.
    const std::string body(smtp.BodyStream.View());
    for (std::size_t at = 0; (at = body.find("--" + smtp.Boundary, at)) != std::string::npos;) {
      const std::size_t end = body.find("\r\n\r\n", at);
      headers += body.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? body.size() : end;
    }
    EXPECT_TRUE(kvmime::IsAscii(headers)) << headers;
    EXPECT_NE(headers.find("X-Mailer: =?"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Reply-To: =?"), std::string::npos) << headers;
  }
}

// Whether a file's bytes may be declared text, taken in pieces cut anywhere,
// also inside a UTF-8 sequence.
TEST(MimeText, TextContentIsToldFromOtherBytes) {
  const struct {
    const char* what;
    std::string bytes;
    bool text;
  } cases[] = {
      {"empty", "", true},
      {"ASCII with CR LF, tab, form feed, BEL, backspace and ESC",
       "a,b\r\n\tc\f\x07\x08\x1b[0m\x0b", true},
      {"UTF-8", "Prüfung 価格 \xf0\x9f\x93\xa7 Á", true},
      {"windows-1252",
       "Pr\xfc"
       "fung \x80 \x93quoted\x94",
       true},
      // Á is C3 81: 81 is undefined in windows-1252 but fine inside UTF-8.
      {"UTF-8 with bytes windows-1252 leaves undefined", "\xc3\x81\xc3\x8d\xc3\x90", true},
      {"NUL", std::string("a,b\r\n\0c", 7), false},
      {"a control that text never holds",
       "a\x01"
       "b",
       false},
      {"SUB", "a\x1a", false},
      {"DEL", "a\x7f", false},
      {"neither UTF-8 nor windows-1252", "\xe4\x81", false},
      {"a UTF-8 sequence cut at the end, with a byte undefined in windows-1252",
       "\x81\xc3\xa4\xe4\xbe", false},
      {"a UTF-8 sequence cut at the end", "\xc3\xa4\xe4\xbe", true}, // windows-1252 then
  };
  for (const auto& c : cases) {
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      kvmime::TextContent content;
      const std::string_view bytes(c.bytes);
      content.Add(bytes.substr(0, cut));
      content.Add(bytes.substr(cut));
      EXPECT_EQ(content.IsText(), c.text) << c.what << ", cut at " << cut;
      // Text is never given up on half way.
      if (c.text) {
        EXPECT_FALSE(content.NoText()) << c.what << ", cut at " << cut;
      }
    }
  }
}

// A text in windows-1252 becomes the same characters in UTF-8, where a part
// declares UTF-8.
TEST(MimeText, Windows1252BecomesUtf8) {
  const struct {
    std::string text;
    std::string utf8;
  } cases[] = {
      {"plain", "plain"},
      {"Gr\xFC\xDF"
       "e",
       "Grüße"},
      {"\x80 \x85 \x8A\x9C\x9F \x93quoted\x94 \x96", "€ … ŠœŸ “quoted” –"},
      {"\xA0\xFF", "\xC2\xA0ÿ"},
      // Bytes the code page leaves undefined become the controls of that value.
      {"\x81\x8D\x8F\x90\x9D", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kvmime::Windows1252ToUtf8(c.text), c.utf8) << c.text;
    EXPECT_TRUE(kvmime::IsUtf8(kvmime::Windows1252ToUtf8(c.text)));
  }
}

} // namespace
