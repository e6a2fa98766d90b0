// Header texts beyond plain ASCII: the lines the composition writes for
// names with specials, for UTF-8 and Latin-1 texts and for file names.
#include "smtp/KVMimeText.h"

#include "smtp/KVsmtp.h"
#include "tests/support/TempDir.h"

#include <QByteArray>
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

TEST(MimeText, FileNamesBeyondAsciiGetExtendedParameters) {
  TempDir dir;
  const struct {
    std::string name;
    std::string nameParameter;
    std::string fileNameParameter;
  } cases[] = {
      {"Meeting 10:30.txt", R"(name="Meeting 10:30.txt")", R"(filename="Meeting 10:30.txt")"},
      {"back\\slash.txt", R"(name="back\\slash.txt")", R"(filename="back\\slash.txt")"},
      {"Prüf ä.txt", "name=\"Prüf ä.txt\"", "filename*=UTF-8''Pr%C3%BCf%20%C3%A4.txt"},
      {"Preis\xe4 (1).txt", "name=\"Preis\xe4 (1).txt\"",
       "filename*=windows-1252''Preis%E4%20%281%29.txt"},
  };
  for (const auto& c : cases) {
    TKVSMTP smtp(nullptr);
    smtp.PostMessage.Attachments = TStringList{dir.Write(c.name, "x")};
    smtp.ComposeMessage();
    const std::string expected = "--" + smtp.Boundary + "\r\nContent-Type: text/plain;" +
                                 std::string(24, ' ') + c.nameParameter +
                                 "\r\nContent-Transfer-Encoding: base64\r\n" +
                                 "Content-Disposition: attachment;" + std::string(17, ' ') +
                                 c.fileNameParameter + "\r\n\r\n";
    EXPECT_NE(smtp.BodyStream.View().find(expected), std::string::npos) << smtp.BodyStream.View();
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
