// JSON Lines follows RFC 8259 (one object per line, RFC 7464's spirit
// without its record separator); CSV follows RFC 4180.
#include "app/ledger/RunReport.h"

#include "app/frontend/VisibleText.h"
#include "platform/Digest.h"
#include "platform/Exceptions.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const Replacement = "\xEF\xBF\xBD"; // U+FFFD

// The text as valid UTF-8: every ill-formed piece becomes one U+FFFD, taken
// as the Unicode standard's "maximal subpart" (as Python's and browsers'
// decoders do), so a reader that decodes strictly can take every record and
// a stray Latin-1 byte in a recipient costs one character, not the record.
std::string ValidUtf8(const std::string& text) {
  std::string valid;
  valid.reserve(text.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      valid += static_cast<char>(lead);
      ++i;
      continue;
    }
    // The sequence's length and the range its second byte must lie in;
    // the narrower ranges keep out overlong forms, surrogates and code
    // points above U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      valid += Replacement;
      ++i;
      continue;
    }
    std::size_t taken = 1;
    while (taken < length && i + taken < text.size()) {
      const unsigned char next = byte(i + taken);
      if (next < low || next > high) break;
      low = 0x80;
      high = 0xBF;
      ++taken;
    }
    if (taken == length)
      valid.append(text, i, length);
    else
      valid += Replacement;
    i += taken;
  }
  return valid;
}

// A JSON string. Control characters (and DEL) are escaped, so a record
// stays on its one line and strict parsers accept it.
std::string JsonString(const std::string& text) {
  std::string json = "\"";
  for (const char c : ValidUtf8(text)) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      json += '\\';
      json += c;
    } else if (u < 0x20 || u == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      json += escaped;
    } else {
      json += c;
    }
  }
  return json + '"';
}

// A CSV field. A spreadsheet takes a cell that begins with =, +, -, @ (or
// a tab or CR, which some skip before them) as a formula, and a formula in
// a recipient or a server's reply could run commands or send the sheet
// away; a leading apostrophe makes it text. JSON Lines needs no such
// guard: no reader of it evaluates its strings. Control characters are
// made visible, as on the terminal and in the log: a sheet shown or
// printed as text must not carry a server's escape sequences.
std::string CsvField(const std::string& text) {
  std::string field = ValidUtf8(text);
  const bool formula =
      !field.empty() && field.front() != '\0' && std::strchr("=+-@\t\r", field.front());
  field = (formula ? "'" : "") + VisibleText(field);
  if (field.find_first_of(",\"") == std::string::npos) return field;
  std::string quoted = "\"";
  for (const char c : field) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

struct AttachmentFacts {
  std::string Name;
  platform::FileDigest Digest;
};

std::vector<AttachmentFacts> FactsOf(const std::vector<std::string>& lines) {
  std::vector<AttachmentFacts> facts;
  for (const auto& line : lines)
    if (!line.empty()) facts.push_back({line, platform::DigestOfFile(line)});
  return facts;
}

int64_t SizeOf(const AttachmentFacts& facts) {
  return facts.Digest.Found ? facts.Digest.Size : -1;
}

std::string JsonRecord(const ReportedMail& mail, const std::vector<AttachmentFacts>& attachments,
                       bool sentCopy) {
  std::string json = "{\"number\":" + std::to_string(mail.Number);
  json += ",\"recipient\":" + JsonString(mail.Recipient);
  json += ",\"attachments\":[";
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    const auto& attachment = attachments[i];
    if (i > 0) json += ',';
    json += "{\"name\":" + JsonString(attachment.Name);
    json += ",\"size\":" + std::to_string(SizeOf(attachment));
    json +=
        ",\"sha256\":" + (attachment.Digest.Found ? JsonString(attachment.Digest.Sha256) : "null") +
        '}';
  }
  json += "],\"message_id\":" + JsonString(mail.MessageId);
  json += ",\"state\":" + JsonString(mail.State);
  json += ",\"attempts\":" + std::to_string(mail.Attempts);
  json += ",\"code\":" + std::to_string(mail.Code);
  json += ",\"reply\":" + JsonString(mail.Reply);
  json += ",\"started\":" + JsonString(mail.Started);
  json += ",\"ended\":" + JsonString(mail.Ended);
  if (sentCopy) json += ",\"sent_copy\":" + JsonString(mail.SentCopy);
  return json + "}\n";
}

const char* const CsvHeader =
    "number,recipient,attachments,message_id,state,attempts,code,reply,started,ended";

// The attachments column: "name:size:sha256" entries separated by ";".
// Size and digest hold no colon, so an entry is read from its right end;
// a name with ";" in it is ambiguous here, and JSON Lines gives it exactly.
std::string CsvRecord(const ReportedMail& mail, const std::vector<AttachmentFacts>& attachments,
                      bool sentCopy) {
  std::string files;
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    const auto& attachment = attachments[i];
    if (i > 0) files += ';';
    files +=
        attachment.Name + ':' + std::to_string(SizeOf(attachment)) + ':' + attachment.Digest.Sha256;
  }
  return std::to_string(mail.Number) + ',' + CsvField(mail.Recipient) + ',' + CsvField(files) +
         ',' + CsvField(mail.MessageId) + ',' + CsvField(mail.State) + ',' +
         std::to_string(mail.Attempts) + ',' + std::to_string(mail.Code) + ',' +
         CsvField(mail.Reply) + ',' + CsvField(mail.Started) + ',' + CsvField(mail.Ended) +
         (sentCopy ? ',' + CsvField(mail.SentCopy) : std::string()) + "\r\n";
}

std::string Lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

} // namespace

std::optional<RunReport::Format> RunReport::FormatOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string extension = Lowered(name.substr(dot));
  if (extension == ".csv") return Format::Csv;
  if (extension == ".jsonl" || extension == ".ndjson" || extension == ".json")
    return Format::JsonLines;
  return std::nullopt;
}

RunReport::RunReport(const std::string& path, bool sentCopy) : path_(path), sentCopy_(sentCopy) {
  const auto refuse = [&](const std::string& reason) {
    throw EFCreateError("Cannot create " + path_ + ": " + reason);
  };
  const auto format = FormatOf(path_);
  if (!format) refuse("its name ends in none of .csv, .jsonl, .ndjson, .json");
  format_ = *format;

  // Not O_TRUNC: what is there is emptied only once it is known to be a
  // regular file. O_NONBLOCK keeps a FIFO without a reader from holding the
  // run up (it fails with ENXIO instead), as it does for a socket's name.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
               0644);
  if (fd_ < 0) {
    const int code = errno;
    if (code == ELOOP) refuse("it is a symbolic link");
    if (code == ENXIO) refuse("it is not a regular file");
    refuse(std::strerror(code));
  }
  struct stat facts {};
  int code = 0;
  if (::fstat(fd_, &facts) != 0)
    code = errno;
  else if (!S_ISREG(facts.st_mode))
    code = -1;
  else if (::ftruncate(fd_, 0) != 0)
    code = errno;
  else if (format_ == Format::Csv)
    // The byte-order mark tells spreadsheet programs the text is UTF-8,
    // so that names beyond ASCII open as written.
    code = Write(std::string("\xEF\xBB\xBF") + CsvHeader + (sentCopy_ ? ",sent_copy\r\n" : "\r\n"));
  if (code == 0) return;
  ::close(fd_);
  fd_ = -1;
  refuse(code < 0 ? "it is not a regular file" : std::strerror(code));
}

RunReport::~RunReport() {
  if (fd_ >= 0) ::close(fd_);
}

int RunReport::Write(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(length_ + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      // A record that got in only in part (a full disk) is taken out again,
      // so the file ends with a whole record.
      // Should even that fail, the error raised already says the report is
      // not whole.
      const int cut = ::ftruncate(fd_, static_cast<off_t>(length_));
      (void)cut;
      return code;
    }
    done += static_cast<std::size_t>(n);
  }
  length_ += static_cast<int64_t>(bytes.size());
  return 0;
}

void RunReport::Add(const ReportedMail& mail) {
  const auto attachments = FactsOf(mail.Attachments);
  const std::string record = format_ == Format::Csv ? CsvRecord(mail, attachments, sentCopy_)
                                                    : JsonRecord(mail, attachments, sentCopy_);
  if (const int code = Write(record); code != 0)
    throw EWriteError("Cannot write " + path_ + ": " + std::strerror(code));
}
