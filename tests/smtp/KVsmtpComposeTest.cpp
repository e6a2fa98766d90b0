/*
 * Tests TKVSMTP::ComposeMessage, which turns PostMessage into FinalHeader, BodyStream and, for
 * messages with attachments, Boundary. Each test fills the message and composes. It then compares
 * the header, after Stamped has put placeholders for the generated Date and Message-ID lines, and
 * the body, against parts built by PartHeader and TextPart. The fixture's handlers record the
 * order in which files are started, ended or found missing. Further tests cover uuencoding,
 * refused inputs that must leave the earlier composition untouched, handler writes during
 * encoding, and a round trip through a Python MIME parser.
 */
#include "platform/Exceptions.h"
#include "smtp/KVsmtp.h"
#include "tests/support/TempDir.h"

#include <clocale>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// "Content-Type: text/plain;" is 25 characters, so with 24 blanks "charset=" starts at index 49
// and the line is 49 + 16 = 65 characters long.
const std::string kTextPlain =
    "Content-Type: text/plain;" + std::string(24, ' ') + "charset=us-ascii";

std::string Repeat(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i)
    result += text;
  return result;
}

// 45 bytes and their base64 line.
const std::string kAbc45 = Repeat("abc", 15);
// "abc" encodes to "YWJj", so 45 bytes give one 60-character line; a 46th byte starts a new line,
// as "YQ==" in the tests below.
const std::string kAbc45Line = Repeat("YWJj", 15) + "\r\n";

// Files are declared by their type, its parameter at the 50th character.
const std::string kOctetStream = "application/octet-stream;" + std::string(10, ' ');
// 14 characters for "Content-Type: " plus 11 plus 24 blanks put "name=" at index 49, as 25 plus 10
// blanks do for the octet-stream type.
const std::string kPlainText = "text/plain;" + std::string(24, ' ');

// The expected header of one attachment part: delimiter, type with the name, transfer encoding,
// disposition with the same name, and the blank line. quotedName must already carry its quotes and
// escapes.
std::string PartHeader(const std::string& boundary, const std::string& quotedName,
                       const std::string& type = kOctetStream,
                       const std::string& encoding = "base64") {
  return "--" + boundary + "\r\n" + "Content-Type: " + type + "name=" + quotedName + "\r\n" +
         "Content-Transfer-Encoding: " + encoding + "\r\n" + "Content-Disposition: attachment;" +
         std::string(17, ' ') + "filename=" + quotedName + "\r\n\r\n";
}

// The first part carries only its content type, so bodyText follows the blank line directly.
std::string TextPart(const std::string& boundary, const std::string& bodyText) {
  return "--" + boundary + "\r\n" + kTextPlain + "\r\n\r\n" + bodyText;
}

// Every composition dates the message and gives it a new Message-ID: the
// header with those two lines checked for their form and put as these.
const std::string kDate = "Date: (now)";
const std::string kMessageId = "Message-ID: (new)";

// Only lines that match a pattern in full are replaced. A Date given verbatim by the message, or a
// malformed stamp, stays as it is and shows up in the comparison.
Lines Stamped(const TExStringList& header) {
  static const std::regex date(R"(Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d )"
                               R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} )"
                               R"(\d\d:\d\d:\d\d [+-]\d{4})");
  // The identifier is 14 digits, two dot-separated numbers, 16 lower-case hex digits and a host
  // without angle brackets, at signs or blanks.
  static const std::regex id(R"(Message-ID: <\d{14}\.\d+\.\d+\.[0-9a-f]{16}@[^<>@ ]+>)");
  Lines lines(header.begin(), header.end());
  for (auto& line : lines) {
    if (std::regex_match(line, date)) line = kDate;
    if (std::regex_match(line, id)) line = kMessageId;
  }
  return lines;
}

// Each handler appends one event, so the tests can check that files are started and ended in order
// and which file was missing.
class Compose : public testing::Test {
protected:
  Compose() {
    smtp.OnEncodeStart = [this](const std::string& f) { events.push_back("start " + f); };
    smtp.OnEncodeEnd = [this](const std::string& f) { events.push_back("end " + f); };
    smtp.OnAttachmentNotFound = [this](const std::string& f) { events.push_back("missing " + f); };
  }

  Lines Header() const { return Stamped(smtp.FinalHeader); }
  std::string Body() const { return std::string(smtp.BodyStream.View()); }
  // "Content-Type: multipart/mixed;" is 30 characters, so 19 blanks put "boundary=" at index 49 as
  // well.
  std::string Multipart() const {
    return "Content-Type: multipart/mixed;" + std::string(19, ' ') + "boundary=\"" + smtp.Boundary +
           "\"";
  }

  TempDir dir;
  TKVSMTP smtp{nullptr};
  // m refers into smtp, which is declared before it and so is constructed first.
  TPostMessage& m = smtp.PostMessage;
  Lines events;
};

TEST_F(Compose, SinglePartMessage) {
  // A stale header line and an earlier boundary show that composing rebuilds FinalHeader from
  // scratch but keeps Boundary when no attachment needs one.
  smtp.FinalHeader.Add("X-Stale: from the application");
  smtp.Boundary = "earlier";
  m.FromName = "Ann Smith";
  m.FromAddress = "ann@example.org";
  m.ToAddress = TStringList{"bob@example.org", "Cy <cy@example.org>"};
  m.ToCarbonCopy = TStringList{"dee@example.org"};
  m.ToBlindCarbonCopy = TStringList{"eve@example.org"};
  m.Subject = "Report";
  m.LocalProgram = "https://farnpost.example.org";
  // Each line gets CR LF, and a line starting with "." gets a second one: "." becomes "..", ".."
  // becomes "..." and ".x" becomes "..x", while " ." stays as it is.
  m.Body = TStringList{"Hello", ".", "..", " .", ".x", ""};

  smtp.ComposeMessage();

  // The blind copy appears in no header line.
  EXPECT_EQ(Header(), (Lines{"From: Ann Smith <ann@example.org>",
                             "To: bob@example.org,Cy <cy@example.org>", "CC: dee@example.org",
                             "Subject: Report", "X-Mailer: https://farnpost.example.org", kDate,
                             kMessageId, "Mime-Version: 1.0", kTextPlain}));
  // The parameter begins at the 50th character of a 65-character line.
  EXPECT_EQ(Header().back().size(), 65u);
  EXPECT_EQ(Header().back().find("charset="), 49u);
  EXPECT_EQ(Body(), "Hello\r\n..\r\n...\r\n .\r\n..x\r\n\r\n");
  EXPECT_EQ(smtp.Boundary, "earlier");
  // With no attachment, no handler is called.
  EXPECT_TRUE(events.empty());
}

TEST_F(Compose, HeaderLinesFollowWhatTheMessageHolds) {
  const struct {
    const char* what;
    std::function<void(TPostMessage&)> fill;
    Lines header;
  } cases[] = {
      {"nothing but an address",
       [](TPostMessage& p) { p.FromAddress = "a@x"; },
       {"From: <a@x>", kDate, kMessageId, "Mime-Version: 1.0", kTextPlain}},
      {"name without address",
       [](TPostMessage& p) { p.FromName = "Ann"; },
       {"From: Ann <>", kDate, kMessageId, "Mime-Version: 1.0", kTextPlain}},
      {"copies only",
       [](TPostMessage& p) {
         // An empty sender still gives "From: <>", and blind copies add no line.
         p.ToCarbonCopy = TStringList{"c@x", "d@x"};
         p.ToBlindCarbonCopy = TStringList{"e@x"};
       },
       {"From: <>", "CC: c@x,d@x", kDate, kMessageId, "Mime-Version: 1.0", kTextPlain}},
      {"reply-to and date",
       [](TPostMessage& p) {
         p.ToAddress = TStringList{"b@x"};
         p.Subject = "s";
         p.LocalProgram = "m";
         // A given Date replaces the generated one verbatim; it fails the Date pattern, so Stamped
         // leaves it as written.
         p.Date = "any text at all";
         p.ReplyTo = "r@x";
       },
       {"From: <>", "To: b@x", "Subject: s", "X-Mailer: m", "Reply-To: r@x",
        "Date: any text at all", kMessageId, "Mime-Version: 1.0", kTextPlain}},
      {"date alone, values verbatim",
       [](TPostMessage& p) {
         p.Subject = " padded ";
         p.Date = "Mon, 1 Jan 2024";
       },
       {"From: <>", "Subject:  padded ", "Date: Mon, 1 Jan 2024", kMessageId, "Mime-Version: 1.0",
        kTextPlain}},
  };
  for (const auto& c : cases) {
    // A fresh object per case keeps one case's fields from reaching the next.
    TKVSMTP fresh(nullptr);
    c.fill(fresh.PostMessage);
    fresh.ComposeMessage();
    EXPECT_EQ(Stamped(fresh.FinalHeader), c.header) << c.what;
    // With an empty body and no attachments, nothing is written to BodyStream.
    EXPECT_EQ(fresh.BodyStream.Size(), 0) << c.what;
  }
}

TEST_F(Compose, MultipartWithTwoAttachmentsAndBody) {
  const std::string one = dir.Write("one.bin", kAbc45 + "a");
  // On this platform a backslash is part of the file's name.
  const std::string report = dir.Write("C:\\data\\report.pdf", kAbc45);
  m.FromAddress = "a@x";
  m.ToAddress = TStringList{"b@x"};
  m.Body = TStringList{"Files attached.", "."};
  m.Attachments = TStringList{one, report};

  smtp.ComposeMessage();

  EXPECT_EQ(Header(),
            (Lines{"From: <a@x>", "To: b@x", kDate, kMessageId, "Mime-Version: 1.0", Multipart()}));
  EXPECT_EQ(Header().back().find("boundary="), 49u);
  const std::string& b = smtp.Boundary;
  // The types the files' names and contents tell.
  EXPECT_EQ(Body(), TextPart(b, "Files attached.\r\n..\r\n") +
                        PartHeader(b, "\"one.bin\"", kPlainText) + kAbc45Line + "YQ==\r\n" +
                        PartHeader(b, R"("C:\\data\\report.pdf")",
                                   "application/pdf;" + std::string(19, ' ')) +
                        kAbc45Line + "--" + b + "--\r\n");
  EXPECT_EQ(events, (Lines{"start " + one, "end " + one, "start " + report, "end " + report}));
  // Composing leaves the stream's position at its end.
  EXPECT_EQ(smtp.BodyStream.Position(), smtp.BodyStream.Size());
}

TEST_F(Compose, EncodedLinesOfEachFileSize) {
  const struct {
    std::string content;
    UUMethods method;
    std::string lines;
  } cases[] = {
      {"", uuMime, ""},
      {kAbc45, uuMime, kAbc45Line},
      {kAbc45 + "a", uuMime, kAbc45Line + "YQ==\r\n"},
      // Declared as uuencoded and framed by the begin and end lines that
      // uudecoders look for.
      {"", uuCode, "begin 644 f\r\n`\r\nend\r\n"},
      {"abc", uuCode, "begin 644 f\r\n#86)C\r\n`\r\nend\r\n"},
      // A 14-byte line's length character is "."; the server would strip it.
      {"abcdefghijklmn", uuCode, "begin 644 f\r\n..86)C9&5F9VAI:FML;6X\r\n`\r\nend\r\n"},
  };
  // In uuencoding, each line begins with a character of 32 plus its byte count. 3 bytes give "#",
  // and 14 give 46, which is ".", and dot stuffing doubles it; the "`" line has a count of zero.
  for (const auto& c : cases) {
    TKVSMTP fresh(nullptr);
    fresh.EncodeType = c.method;
    fresh.PostMessage.Attachments = TStringList{dir.Write("f", c.content)};
    fresh.ComposeMessage();
    const std::string& b = fresh.Boundary;
    // With no body the text part is its delimiter, its content type and the empty line.
    const char* encoding = c.method == uuCode ? "x-uuencode" : "base64";
    // Text by its content; an empty file has no type.
    const std::string& type = c.content.empty() ? kOctetStream : kPlainText;
    EXPECT_EQ(fresh.BodyStream.View(), TextPart(b, "") + PartHeader(b, "\"f\"", type, encoding) +
                                           c.lines + "--" + b + "--\r\n")
        << c.content.size() << " bytes";
  }
}

// The begin line is part of the text: bytes outside printable ASCII in the
// file's name become "_" there, while the part's parameters carry the name.
TEST_F(Compose, UuencodedBeginLineNamesTheFileInPrintableAscii) {
  smtp.EncodeType = uuCode;
  // Each of the two bytes of every é, and the DEL byte, becomes "_": r, __, sum, __, _ gives
  // "r__sum___.txt".
  m.Attachments = TStringList{dir.Write("r\xC3\xA9sum\xC3\xA9\x7F.txt", "abc")};
  smtp.ComposeMessage();
  EXPECT_NE(Body().find("\r\n\r\nbegin 644 r__sum___.txt\r\n#86)C\r\n`\r\nend\r\n--" +
                        smtp.Boundary + "--\r\n"),
            std::string::npos)
      << Body();
}

// The time of day as a 24-hour clock shows it, from the clock itself.
std::string ClockText(std::time_t at) {
  // localtime_r and the numeric fields give a 24-hour HH:MM:SS that does not depend on LC_TIME.
  std::tm local{};
  localtime_r(&at, &local);
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

TEST_F(Compose, BoundaryCarriesTheTimeOfDay) {
  // The returned pointer may be overwritten by the next setlocale call, so the name is copied
  // before LC_TIME is set to "C" and restored after composing.
  const std::string saved = std::setlocale(LC_TIME, nullptr);
  std::setlocale(LC_TIME, "C");
  m.Attachments = TStringList{dir.Write("f", "x")};
  const std::time_t before = std::time(nullptr);
  smtp.ComposeMessage();
  const std::time_t after = std::time(nullptr);
  std::setlocale(LC_TIME, saved.c_str());
  // The time of the composition, read from the clock between the two readings.
  bool found = false;
  // Every second between the two readings is tried, so a clock tick during composition does not
  // fail the test.
  for (std::time_t at = before; at <= after; ++at)
    found = found || smtp.Boundary == "====================54535" + ClockText(at) + "====";
  EXPECT_TRUE(found) << smtp.Boundary << " is not of " << ClockText(before) << " to "
                     << ClockText(after);
}

TEST_F(Compose, AttachmentThatCannotBeOpened) {
  const std::string good = dir.Write("good.txt", "abc");
  const std::string missing = dir.File("missing.txt");
  // A folder opens no more than a missing file does.
  const std::string folder = dir.File("folder");
  std::filesystem::create_directory(folder);
  // A file not opened is declared by its name alone.
  for (const auto& [bad, name, type] : {std::tuple{missing, "missing.txt", kPlainText},
                                        std::tuple{folder, "folder", kOctetStream}}) {
    // The same object is composed once per loop, so the events of the first pass are cleared.
    events.clear();
    // never.txt follows the failing entry and is never started, as the expected events show.
    m.Attachments = TStringList{good, bad, dir.Write("never.txt", "abc")};
    try {
      smtp.ComposeMessage();
      FAIL() << "composed with " << bad;
    } catch (const EFOpenError& e) {
      EXPECT_EQ(e.Message(), "Cannot open file " + bad);
    }
    EXPECT_EQ(events, (Lines{"start " + good, "end " + good, "missing " + bad}));
    EXPECT_EQ(smtp.FinalHeader[smtp.FinalHeader.Count() - 1], Multipart());
    const std::string& b = smtp.Boundary;
    // The body stops after the failing part's header, with no content, no further part and no
    // closing delimiter.
    EXPECT_EQ(Body(), TextPart(b, "") + PartHeader(b, "\"good.txt\"", kPlainText) + "YWJj\r\n" +
                          PartHeader(b, "\"" + std::string(name) + "\"", type));
  }
}

TEST_F(Compose, LineBreaksAndNulBytesAreRefusedBeforeAnythingChanges) {
  const std::string file = dir.Write("f", "abc");
  const auto fillValid = [&] {
    m.FromName = "Ann";
    m.FromAddress = "a@x";
    m.Subject = "s";
    m.LocalProgram = "m";
    m.ReplyTo = "r@x";
    m.Date = "today";
    // A NUL in a body line is no line break: it passes.
    m.Body = TStringList{"Hello", std::string("a\0b", 3), "."};
    m.ToAddress = TStringList{"b@x"};
    m.ToCarbonCopy = TStringList{"c@x"};
    m.ToBlindCarbonCopy = TStringList{"d@x"};
    m.Attachments = TStringList{file};
  };
  fillValid();
  smtp.ComposeMessage();
  // The valid composition's header, body and boundary are kept to show that each refused
  // composition changes none of them.
  const Lines header = Header();
  const std::string body = Body();
  const std::string boundary = smtp.Boundary;
  events.clear();

  const struct {
    std::function<void(TPostMessage&)> spoil;
    std::string failure;
  } cases[] = {
      {[](TPostMessage& p) { p.FromName = "Ann\r\nBcc: x@y"; }, "FromName holds a line break"},
      {[](TPostMessage& p) { p.FromAddress = "a@x>\r\nRCPT TO:<z@y"; },
       "FromAddress holds a line break"},
      {[](TPostMessage& p) { p.Subject = "Hi\nBcc: x@y"; }, "Subject holds a line break"},
      {[](TPostMessage& p) { p.LocalProgram = "m\r"; }, "LocalProgram holds a line break"},
      {[](TPostMessage& p) { p.ReplyTo = "\nr@x"; }, "ReplyTo holds a line break"},
      {[](TPostMessage& p) { p.Date = "today\r\n"; }, "Date holds a line break"},
      {[](TPostMessage& p) { p.ToAddress.Add("c@x>\r\nDATA"); },
       "ToAddress entry holds a line break"},
      {[](TPostMessage& p) { p.ToCarbonCopy.Add("c@x\n"); },
       "ToCarbonCopy entry holds a line break"},
      {[](TPostMessage& p) { p.ToBlindCarbonCopy.Add("\rc@x"); },
       "ToBlindCarbonCopy entry holds a line break"},
      {[](TPostMessage& p) { p.Attachments.Insert(0, "/tmp/a\r\nX-Evil: 1"); },
       "Attachments entry holds a line break"},
      // A line end of its own would let a body line end the data early.
      {[](TPostMessage& p) { p.Body.Add("x\r\n.\r\nRSET"); }, "Body entry holds a line break"},
      {[](TPostMessage& p) { p.Body.Insert(0, "\n"); }, "Body entry holds a line break"},
      {[](TPostMessage& p) { p.Body.Add("x\r"); }, "Body entry holds a line break"},
      // Write would end the command at the NUL, its line end with it.
      {[](TPostMessage& p) { p.FromAddress = std::string("a@x\0>", 5); },
       "FromAddress holds a NUL byte"},
      {[](TPostMessage& p) { p.Subject = std::string("\0", 1); }, "Subject holds a NUL byte"},
      {[](TPostMessage& p) { p.ToBlindCarbonCopy.Add(std::string("d@x\0", 4)); },
       "ToBlindCarbonCopy entry holds a NUL byte"},
      {[](TPostMessage& p) { p.Attachments.Add(std::string("/tmp/a\0b", 8)); },
       "Attachments entry holds a NUL byte"},
  };
  // Each case starts from the valid fields and spoils one. The exception's message names the field
  // and whether a line break or a NUL was found.
  for (const auto& c : cases) {
    fillValid();
    c.spoil(m);
    try {
      smtp.ComposeMessage();
      ADD_FAILURE() << "composed despite: " << c.failure;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.failure);
    }
    EXPECT_EQ(Header(), header) << c.failure;
    EXPECT_EQ(Body(), body) << c.failure;
    EXPECT_EQ(smtp.Boundary, boundary) << c.failure;
  }
  // No handler events at the end show that the checks run before any attachment is opened.
  EXPECT_TRUE(events.empty());
}

TEST_F(Compose, QuoteInAFileNameIsEscaped) {
  const std::string path = dir.Write("say \"hi\".txt", "abc");
  m.Attachments = TStringList{path};
  smtp.ComposeMessage();
  // The quote in the file name is written as \" in both the name and the filename parameter.
  EXPECT_NE(Body().find(PartHeader(smtp.Boundary, R"("say \"hi\".txt")", kPlainText)),
            std::string::npos)
      << Body();
}

// What a handler writes to BodyStream while a file is encoded comes before the
// file's text, and the handlers see BodyStream without that text.
TEST_F(Compose, HandlerWritesLandBeforeTheEncodedText) {
  const std::string file = dir.Write("f", kAbc45);
  // With atStart, the handler writes "X" before encoding; otherwise it writes after reading the
  // size in OnEncodeEnd. Either way "X" comes first, so the encoded text is appended only after
  // OnEncodeEnd returns.
  for (const bool atStart : {true, false}) {
    TKVSMTP fresh(nullptr);
    fresh.PostMessage.Attachments = TStringList{file};
    int64_t sizeSeenAtEnd = -1;
    const auto write = [&](const std::string&) { fresh.BodyStream.Append(std::string("X")); };
    if (atStart) fresh.OnEncodeStart = write;
    fresh.OnEncodeEnd = [&](const std::string& f) {
      sizeSeenAtEnd = fresh.BodyStream.Size();
      if (!atStart) write(f);
    };
    fresh.ComposeMessage();
    const std::string& b = fresh.Boundary;
    const std::string before = TextPart(b, "") + PartHeader(b, "\"f\"", kPlainText);
    EXPECT_EQ(fresh.BodyStream.View(), before + "X" + kAbc45Line + "--" + b + "--\r\n") << atStart;
    // At the end handler, the stream holds the part header, plus the "X" when it was written at
    // start: before.size() + 1 or before.size().
    EXPECT_EQ(sizeSeenAtEnd, static_cast<int64_t>(before.size()) + (atStart ? 1 : 0));
  }
}

std::string RunCapturingOutput(const std::string& command, int& status) {
  // The whole standard output is read byte by byte until EOF. status is pclose's raw wait status,
  // which is 0 only when the command exited with 0.
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  for (int c; (c = std::fgetc(pipe)) != EOF;)
    output += static_cast<char>(c);
  status = ::pclose(pipe);
  return output;
}

TEST_F(Compose, PythonEmailReadsBackEveryAttachment) {
  // A fixed seed makes the random contents the same on every run.
  std::mt19937 random(7);
  // Sizes 0, 1, 45 and 46 sit at the edges of a 45-byte base64 line. 100003 = 2222 * 45 + 13, so
  // the last line holds 13 bytes and ends in "==".
  const struct {
    const char* fileName;
    std::size_t size;
    const char* partName;
  } files[] = {
      {"empty.bin", 0, "empty.bin"},
      {"one.bin", 1, "one.bin"},
      {"line.bin", 45, "line.bin"},
      {"line1.bin", 46, "line1.bin"},
      {"say \"hi\".bin", 1000, "say \"hi\".bin"},
      {"D:\\big.bin", 100003, "D:\\big.bin"},
  };
  std::vector<std::string> contents;
  for (const auto& f : files) {
    std::string bytes(f.size, '\0');
    for (auto& byte : bytes)
      byte = static_cast<char>(random() & 0xFF);
    m.Attachments.Add(dir.Write(f.fileName, bytes));
    contents.push_back(bytes);
  }
  m.FromAddress = "a@x";
  m.ToAddress = TStringList{"b@x"};
  m.Body = TStringList{"Hello there", "."};
  smtp.ComposeMessage();

  // The message as it goes out after DATA.
  const std::string message = smtp.FinalHeader.Text() + "\r\n\r\n" + Body();
  const std::string path = dir.Write("message.eml", message);
  const std::string out = dir.File("parts");
  std::filesystem::create_directory(out);
  int status = 0;
  // The script gets the message file and the output folder, each in single quotes. As the checks
  // below expect, it prints number, name and filename per attachment, writes each attachment's
  // decoded bytes to a file named by its number, and writes the text part to "text".
  const std::string listing =
      RunCapturingOutput(std::string(FARNPOST_SYSTEM_PYTHON) + " " + FARNPOST_SOURCE_DIR +
                             "/tests/support/mime_parts.py '" + path + "' '" + out + "'",
                         status);
  // A failed run stops the test, since the listing and the files below would be missing.
  ASSERT_EQ(status, 0) << listing;

  std::string expected;
  for (std::size_t i = 0; i < std::size(files); ++i) {
    const std::string n = std::to_string(i + 1);
    expected += n + "\t" + files[i].partName + "\t" + files[i].partName + "\n";
    EXPECT_EQ(ReadFile(out + "/" + n), contents[i]) << files[i].fileName;
  }
  EXPECT_EQ(listing, expected);
  // The parser gives text lines back with LF ends, without the line end that
  // belongs to the delimiter.
  std::string text = ReadFile(out + "/text");
  std::erase(text, '\r');
  // "." stays "..", because the parser reads the text as composed, with dot stuffing included.
  EXPECT_EQ(text, "Hello there\n..");
}

} // namespace
