// The per-mail report: records that other programs can read whatever bytes
// the mails' texts hold, attachments named with their size and digest, a
// file that is never anything but a regular file of our own, and records
// that are in the file as soon as they are added. The files are read back
// by Python's json and csv modules, not by code of ours.
#include "app/ledger/RunReport.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/FailureOf.h"
#include "tests/support/FileRights.h"
#include "tests/support/TempDir.h"

#include <array>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using Format = RunReport::Format;

// Reads a report, decoded strictly as UTF-8, with Python's own parsers and
// prints every record's fields in their order, one per line: "<key> <value>",
// and after "attachments <count>" one "attachment <name> <size> <sha256>"
// line per file. A value is tagged: s<hex of the UTF-8 bytes>, i<integer>,
// n (null; in CSV an empty digest). CSV columns number, attempts and code
// must be integers. The header row of a CSV report comes first as "header
// <hex of the row>". Any parse error ends the script with a failure.
const char* const ReadBack = R"(
import csv, io, json, sys
def tag(v):
    if v is None: return 'n'
    if isinstance(v, bool): raise SystemExit('a boolean: %r' % v)
    if isinstance(v, int): return 'i%d' % v
    if isinstance(v, str): return 's' + v.encode('utf-8').hex()
    raise SystemExit('unexpected value %r' % (v,))
def show(key, value, files):
    if key == 'attachments':
        print('attachments', 'i%d' % len(files))
        for name, size, digest in files:
            print('attachment', tag(name), tag(size), tag(digest))
    else:
        print(key, tag(value))
kind, path = sys.argv[1], sys.argv[2]
text = open(path, 'rb').read().decode('utf-8')
if kind == 'json':
    if text and not text.endswith('\n'): raise SystemExit('last record cut off')
    for line in text.split('\n')[:-1]:
        record = json.loads(line)
        print('record')
        for key, value in record.items():
            files = []
            if key == 'attachments':
                for f in value:
                    if list(f) != ['name', 'size', 'sha256']: raise SystemExit(repr(f))
                    files.append((f['name'], f['size'], f['sha256']))
            show(key, value, files)
else:
    # A spreadsheet program takes the byte-order mark as the sign of UTF-8.
    if not text.startswith('\ufeff'): raise SystemExit('no byte-order mark')
    rows = list(csv.reader(io.StringIO(text[1:], newline=''), strict=True))
    print('header', tag(','.join(rows[0])))
    for row in rows[1:]:
        if len(row) != len(rows[0]): raise SystemExit('row of %d fields' % len(row))
        print('record')
        for key, value in zip(rows[0], row):
            files = []
            if key == 'attachments' and value:
                for entry in value.split(';'):
                    name, size, digest = entry.rsplit(':', 2)
                    files.append((name, int(size), digest or None))
            if key in ('number', 'attempts', 'code'): value = int(value)
            show(key, value, files)
)";

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// A tagged value as the reader gives it, with strings decoded.
std::string Value(const std::string& tagged) {
  return tagged.front() == 's' ? "s" + FromHex(tagged.substr(1)) : tagged;
}
std::string S(const std::string& text) {
  return "s" + text;
}
std::string I(int64_t number) {
  return "i" + std::to_string(number);
}
const std::string Null = "n";

struct Record {
  std::vector<std::string> Keys;
  std::map<std::string, std::string> Fields;
  std::vector<std::array<std::string, 3>> Attachments; // name, size, sha256
};

struct ReadReport {
  std::string Header; // CSV only
  std::vector<Record> Records;
};

ReadReport ReadWithPython(const std::string& path) {
  const bool csv = RunReport::FormatOf(path) == Format::Csv;
  std::istringstream lines(
      ChildProcess::Run({FARNPOST_SYSTEM_PYTHON, "-c", ReadBack, csv ? "csv" : "json", path}));
  ReadReport report;
  std::string key;
  while (lines >> key) {
    if (key == "record") {
      report.Records.emplace_back();
      continue;
    }
    std::string first;
    lines >> first;
    if (key == "header") {
      report.Header = Value(first).substr(1);
    } else if (key == "attachment") {
      std::string size, digest;
      lines >> size >> digest;
      report.Records.back().Attachments.push_back({Value(first), size, Value(digest)});
    } else {
      report.Records.back().Keys.push_back(key);
      report.Records.back().Fields[key] = Value(first);
    }
  }
  return report;
}

const std::vector<std::string> KeysInOrder = {"number",  "recipient", "attachments", "message_id",
                                              "state",   "attempts",  "code",        "reply",
                                              "started", "ended"};

// The SHA-256 hex of a file by coreutils (--zero: no backslash before the
// digest of a name with a backslash or a line end in it).
std::string Sha256Sum(const std::string& path) {
  return ChildProcess::Run({"/usr/bin/sha256sum", "--zero", "--", path}).substr(0, 64);
}

const char* const Replaced = "\xEF\xBF\xBD"; // U+FFFD in UTF-8

struct AwkwardText {
  const char* What;
  std::string Text;
  std::string Read;      // what a reader gets from the JSON
  bool LooksLikeFormula; // CSV puts an apostrophe before it
  // What a reader gets from the CSV, where that shows control characters
  // as \xHH; empty: the same as from the JSON.
  std::string CsvRead = {};
};

TEST(RunReport, AwkwardTextsReadBackInBothFormats) {
  const std::vector<AwkwardText> texts = {
      {"quotes", R"(say "hi" "")", R"(say "hi" "")", false},
      {"comma", "Doe, Jane <jane@example.org>", "Doe, Jane <jane@example.org>", false},
      {"line ends", "one\ntwo\r\nthree\rfour", "one\ntwo\r\nthree\rfour", false,
       "one\\x0atwo\\x0d\\x0athree\\x0dfour"},
      {"a lone CR", "one\rtwo", "one\rtwo", false, "one\\x0dtwo"},
      {"backslashes", "C:\\mail\\x.pdf\\", "C:\\mail\\x.pdf\\", false},
      {"control characters",
       "a\x01"
       "b\x1f\x7f"
       "c\td\x1b[31m",
       "a\x01"
       "b\x1f\x7f"
       "c\td\x1b[31m",
       false, "a\\x01b\\x1f\\x7fc\td\\x1b[31m"},
      {"NUL", std::string("a\0b", 3), std::string("a\0b", 3), false, "a\\x00b"},
      {"a leading NUL", std::string("\0=1", 3), std::string("\0=1", 3), false, "\\x00=1"},
      {"valid UTF-8",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x98\x83 \xF0\x9F\x98\x80",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x98\x83 \xF0\x9F\x98\x80",
       false},
      {"a Latin-1 byte", "caf\xE9!", std::string("caf") + Replaced + "!", false},
      {"a sequence cut short", "\xE2\x82x", std::string(Replaced) + "x", false},
      {"a surrogate", "\xED\xA0\x80.", std::string(Replaced) + Replaced + Replaced + ".", false},
      {"an overlong form", "\xC0\xAF", std::string(Replaced) + Replaced, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", std::string(Replaced) + Replaced + Replaced + Replaced,
       false},
      {"a lone continuation at the end", "ok\x80", std::string("ok") + Replaced, false},
      {"formula =", "=HYPERLINK(\"http://example.org\",\"x\")",
       "=HYPERLINK(\"http://example.org\",\"x\")", true},
      {"formula +", "+1", "+1", true},
      {"formula -", "-2+3", "-2+3", true},
      {"formula @", "@SUM(A1)", "@SUM(A1)", true},
      {"a leading tab", "\t=1", "\t=1", true},
      {"a leading CR", "\r=1", "\r=1", true, "\\x0d=1"},
      {"C1 controls in UTF-8",
       "\xc2\x9b"
       "2J",
       "\xc2\x9b"
       "2J",
       false, "\\xc2\\x9b2J"},
      {"= inside", "a=b", "a=b", false},
  };
  for (const Format format : {Format::JsonLines, Format::Csv}) {
    SCOPED_TRACE(format == Format::Csv ? "CSV" : "JSON Lines");
    TempDir dir;
    const std::string path = dir.File(format == Format::Csv ? "report.csv" : "report.jsonl");
    // Each text also names an attachment, with the text as its content,
    // where a file name can hold it.
    std::vector<std::string> files(texts.size());
    {
      RunReport report(path);
      for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[i].Text;
        if (text.find('/') == std::string::npos && text.find('\0') == std::string::npos)
          files[i] = dir.Write("att " + std::to_string(i) + " " + text, text);
        report.Add({.Number = static_cast<int>(i) + 1,
                    .Recipient = text,
                    .Attachments = {files[i]},
                    .MessageId = text,
                    .State = text,
                    .Attempts = 2,
                    .Code = 451,
                    .Reply = text,
                    .Started = text,
                    .Ended = text});
      }
    }
    const ReadReport read = ReadWithPython(path);
    if (format == Format::Csv) {
      EXPECT_EQ(read.Header, "number,recipient,attachments,message_id,"
                             "state,attempts,code,reply,started,ended");
    }
    ASSERT_EQ(read.Records.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(texts[i].What);
      const Record& record = read.Records[i];
      const bool csv = format == Format::Csv;
      const std::string& read = csv && !texts[i].CsvRead.empty() ? texts[i].CsvRead : texts[i].Read;
      const std::string expected = S((csv && texts[i].LooksLikeFormula ? "'" : "") + read);
      EXPECT_EQ(record.Keys, KeysInOrder);
      EXPECT_EQ(record.Fields.at("number"), I(static_cast<int64_t>(i) + 1));
      for (const char* key : {"recipient", "message_id", "state", "reply", "started", "ended"})
        EXPECT_EQ(record.Fields.at(key), expected) << key;
      EXPECT_EQ(record.Fields.at("attempts"), I(2));
      EXPECT_EQ(record.Fields.at("code"), I(451));
      if (files[i].empty()) {
        EXPECT_EQ(record.Fields.at("attachments"), I(0));
        continue;
      }
      ASSERT_EQ(record.Attachments.size(), 1u);
      EXPECT_EQ(record.Attachments[0][0], S(dir.File("att " + std::to_string(i) + " " + read)));
      EXPECT_EQ(record.Attachments[0][1], I(static_cast<int64_t>(texts[i].Text.size())));
      EXPECT_EQ(record.Attachments[0][2], S(Sha256Sum(files[i])));
    }
  }
}

// The exact bytes of a plain mail's record: the field names and order that
// scripts rely on, quotes only where a field needs them, CR LF in CSV.
TEST(RunReport, APlainMailIsOneLineOfTheAgreedShape) {
  TempDir dir;
  const std::string file = dir.Write("hello.txt", "hello\n");
  const std::string digest = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";
  ASSERT_EQ(Sha256Sum(file), digest);
  const ReportedMail mail = {.Number = 3,
                             .Recipient = "c@example.org",
                             .Attachments = {file},
                             .MessageId = "<1.2@example.org>",
                             .State = "accepted",
                             .Attempts = 1,
                             .Code = 250,
                             .Reply = "250 2.0.0 Ok: queued as X",
                             .Started = "2026-12-16T17:20:01+0100",
                             .Ended = "2026-12-16T17:20:02+0100"};
  const ReportedMail unsent = {.Number = 4,
                               .Recipient = "d@example.org",
                               .State = "not-sent",
                               .Reply = "the run was stopped"};
  {
    RunReport report(dir.File("r.jsonl"));
    report.Add(mail);
    report.Add(unsent);
  }
  EXPECT_EQ(ReadFile(dir.File("r.jsonl")),
            R"({"number":3,"recipient":"c@example.org","attachments":[{"name":")" + file +
                R"(","size":6,"sha256":")" + digest +
                R"("}],"message_id":"<1.2@example.org>","state":"accepted","attempts":1,)"
                R"("code":250,"reply":"250 2.0.0 Ok: queued as X",)"
                R"("started":"2026-12-16T17:20:01+0100","ended":"2026-12-16T17:20:02+0100"})"
                "\n"
                R"({"number":4,"recipient":"d@example.org","attachments":[],"message_id":"",)"
                R"("state":"not-sent","attempts":0,"code":0,"reply":"the run was stopped",)"
                R"("started":"","ended":""})"
                "\n");
  {
    RunReport report(dir.File("r.csv"));
    report.Add(mail);
    report.Add(unsent);
  }
  EXPECT_EQ(ReadFile(dir.File("r.csv")),
            "\xEF\xBB\xBFnumber,recipient,attachments,message_id,state,attempts,code,reply,started,"
            "ended\r\n"
            "3,c@example.org," +
                file + ":6:" + digest +
                ",<1.2@example.org>,accepted,1,250,250 2.0.0 Ok: queued as X,"
                "2026-12-16T17:20:01+0100,2026-12-16T17:20:02+0100\r\n"
                "4,d@example.org,,,not-sent,0,0,the run was stopped,,\r\n");
}

TEST(RunReport, AttachmentsAreNamedWithTheirSizeAndDigestOrAsUnreadable) {
  TempDir dir;
  std::mt19937 random(11);
  std::string noise(300 * 1024 + 7, '\0'); // more than one piece of a read
  for (auto& byte : noise)
    byte = static_cast<char>(random() & 0xFF);
  const std::string big = dir.Write("big.bin", noise);
  const std::string empty = dir.Write("empty", "");
  const std::string semi = dir.Write("name:with:colons", "x");
  const std::string missing = dir.File("missing.pdf");
  const std::string folder = dir.File("folder");
  std::filesystem::create_directory(folder);
  const std::string locked = dir.Write("locked", "secret");
  ::chmod(locked.c_str(), 0);

  struct Expected {
    std::string Name;
    int64_t Size;
    std::string Sha256; // empty: none
  };
  std::vector<Expected> expected = {{big, static_cast<int64_t>(noise.size()), Sha256Sum(big)},
                                    {empty, 0, Sha256Sum(empty)},
                                    {semi, 1, Sha256Sum(semi)},
                                    {missing, -1, ""},
                                    {folder, -1, ""}};
  // As root the mode-000 file is readable only without the capabilities
  // that override file modes.
  const WithoutRightsOverFiles unprivileged;
  bool lockedOut = unprivileged.Failure().empty();
  if (const int fd = ::open(locked.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    ::close(fd);
    lockedOut = false;
  }
  if (lockedOut) expected.push_back({locked, -1, ""});
  std::vector<std::string> lines;
  for (const auto& file : expected)
    lines.push_back(file.Name);
  lines.insert(lines.begin() + 1, ""); // a line that names no file

  for (const char* name : {"r.json", "r.csv"}) {
    SCOPED_TRACE(name);
    {
      RunReport report(dir.File(name));
      report.Add({.Number = 1, .Recipient = "a@example.org", .Attachments = lines});
    }
    const ReadReport read = ReadWithPython(dir.File(name));
    ASSERT_EQ(read.Records.size(), 1u);
    const auto& attachments = read.Records[0].Attachments;
    ASSERT_EQ(attachments.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(expected[i].Name);
      EXPECT_EQ(attachments[i][0], S(expected[i].Name));
      EXPECT_EQ(attachments[i][1], I(expected[i].Size));
      EXPECT_EQ(attachments[i][2], expected[i].Sha256.empty() ? Null : S(expected[i].Sha256));
    }
  }
  if (!lockedOut) std::cout << "mode-000 file not tried: it stays readable here\n";
}

TEST(RunReport, TheFormatIsTheNamesExtension) {
  const std::vector<std::pair<std::string, std::optional<Format>>> names = {
      {"report.csv", Format::Csv},
      {"REPORT.CSV", Format::Csv},
      {"out/run.jsonl", Format::JsonLines},
      {"run.JsonL", Format::JsonLines},
      {"run.ndjson", Format::JsonLines},
      {"run.json", Format::JsonLines},
      {"run.txt", std::nullopt},
      {"csv", std::nullopt},
      {"run.csv.bak", std::nullopt},
      {"run.csvx", std::nullopt},
      {"dir.csv/report", std::nullopt},
      {"run.jsonl/", std::nullopt},
      {"run.", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, format] : names)
    EXPECT_EQ(RunReport::FormatOf(name), format) << name;
}

TEST(RunReport, RefusesAnythingButARegularFileOfItsOwn) {
  TempDir dir, elsewhere;
  const std::string kept = elsewhere.Write("kept.csv", "kept");
  std::filesystem::create_symlink(kept, dir.File("link.csv"));
  std::filesystem::create_symlink(elsewhere.File("made.csv"), dir.File("dangling.csv"));
  ASSERT_EQ(::mkfifo(dir.File("fifo.csv").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(dir.File("fifo-read.csv").c_str(), 0600), 0);
  const int reader = ::open(dir.File("fifo-read.csv").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::filesystem::create_directory(dir.File("folder.jsonl"));
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {dir.File("link.csv"), "it is a symbolic link"},
      {dir.File("dangling.csv"), "it is a symbolic link"},
      // A FIFO with no reader must not hold the run up either.
      {dir.File("fifo.csv"), "it is not a regular file"},
      {dir.File("fifo-read.csv"), "it is not a regular file"},
      {dir.File("folder.jsonl"), std::strerror(EISDIR)},
      {dir.File("missing/r.csv"), std::strerror(ENOENT)},
      {dir.File("report.txt"), "its name ends in none of .csv, .jsonl, .ndjson, .json"},
  };
  for (const auto& [path, reason] : refusals) {
    SCOPED_TRACE(path);
    EXPECT_EQ(FailureOf([&] { RunReport report(path); }), "Cannot create " + path + ": " + reason);
  }
  EXPECT_EQ(ReadFile(kept), "kept");
  EXPECT_FALSE(std::filesystem::exists(elsewhere.File("made.csv")));
  EXPECT_TRUE(std::filesystem::is_fifo(dir.File("fifo.csv")));
  ::close(reader);
  EXPECT_FALSE(std::filesystem::exists(dir.File("report.txt")));
}

TEST(RunReport, RefusesADevice) {
  // A node for the null device under a name that asks for a format.
  TempDir dir;
  const std::string path = dir.File("null.csv");
  if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    GTEST_SKIP() << "no device node can be made here: " << std::strerror(errno);
  EXPECT_EQ(FailureOf([&] { RunReport report(path); }),
            "Cannot create " + path + ": it is not a regular file");
}

// A full disk, as the file-size limit makes one: the record that does not
// fit leaves nothing of itself behind.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST(RunReport, EveryRecordIsInTheFileAsSoonAsItIsAddedAndWhole) {
  for (const char* name : {"r.jsonl", "r.csv"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string path = dir.Write(name, "an earlier run's report, longer than the new one\n");
    // Never destroyed in this test's reading: what a killed run leaves.
    RunReport report(path);
    const std::string header = ReadFile(path);
    EXPECT_EQ(header, std::string(name) == "r.csv"
                          ? "\xEF\xBB\xBFnumber,recipient,attachments,message_id,"
                            "state,attempts,code,reply,started,ended\r\n"
                          : "");
    report.Add({.Number = 1, .Recipient = "a@example.org", .State = "accepted"});
    const std::string one = ReadFile(path);
    report.Add({.Number = 2, .Recipient = "b@example.org", .State = "failed"});
    const std::string two = ReadFile(path);
    ASSERT_GT(one.size(), header.size());
    ASSERT_GT(two.size(), one.size());
    EXPECT_EQ(two.substr(0, one.size()), one);
    EXPECT_EQ(ReadWithPython(path).Records.size(), 2u);

    {
      const FileSizeLimit full(two.size() + 10);
      EXPECT_EQ(FailureOf([&] {
                  report.Add({.Number = 3,
                              .Recipient = "c@example.org",
                              .State = "failed",
                              .Reply = std::string(100, 'x')});
                }),
                "Cannot write " + path + ": " + std::strerror(EFBIG));
    }
    EXPECT_EQ(ReadFile(path), two);
    // The next record follows the whole ones, with no gap where the cut one was.
    report.Add({.Number = 4, .Recipient = "d@example.org", .State = "not-sent"});
    const ReadReport read = ReadWithPython(path);
    ASSERT_EQ(read.Records.size(), 3u);
    EXPECT_EQ(read.Records[2].Fields.at("number"), I(4));
  }
}

} // namespace
