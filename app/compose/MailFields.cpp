/*
 * Reads a table exported by a spreadsheet program into a Table of trimmed column names and rows.
 * Parse strips a UTF-8 byte-order mark and refuses NUL bytes. It converts bytes that are not UTF-8
 * from windows-1252, picks the separator from the header row and splits records by the quoting
 * rules. Then it drops blank records, takes the first as the header and finds the address column.
 * Finally it cuts or pads each row to the header's width and notes rows whose extra fields hold
 * text. Read only fetches the bytes within MaxBytes and calls Parse; every refusal throws
 * EMailFields.
 */
#include "app/compose/MailFields.h"

#include "app/mailing/ControlFile.h"
#include "platform/TextFile.h"
#include "smtp/KVMimeText.h"

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace mailfields {

namespace {

[[noreturn]] void Refuse(const std::string& name, const std::string& why) {
  throw EMailFields("The fields file " + name + " " + why + ". Nothing was sent.");
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    // Only ASCII letters are lowered, so bytes of multibyte UTF-8 characters pass unchanged.
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return text;
}

// The separator the header row uses: the one of "," and ";" it holds more
// of outside quotes.
char SeparatorOf(const std::string& text) {
  int commas = 0;
  int semicolons = 0;
  bool quoted = false;
  // Blank lines before the header row are no part of it.
  const std::size_t start = std::min(text.find_first_not_of("\r\n"), text.size());
  for (const char c : std::string_view(text).substr(start)) {
    // A doubled quote toggles twice and leaves the state as it was; separators inside quotes are
    // not counted.
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '\r' || c == '\n') break;
    commas += c == ',';
    semicolons += c == ';';
  }
  // A tie, including no separator at all, chooses ",": a header "a;b,c" has one of each and gives
  // ",".
  return semicolons > commas ? ';' : ',';
}

struct Record {
  int Line = 0;
  std::vector<std::string> Fields;
};

// RFC 4180 records; a line end is CR LF, LF or CR, inside quotes too (kept
// as it is there). A quote in an unquoted field, or after a closing quote,
// is taken as a character, as spreadsheets take it.
std::vector<Record> Records(const std::string& text, char separator, const std::string& name) {
  std::vector<Record> records;
  int line = 1;
  std::size_t at = 0;
  const std::size_t size = text.size();
  // Gives the length of the line end at i: 2 for CR LF, 1 for a lone CR or LF, 0 for any other
  // character.
  const auto lineEnd = [&](std::size_t i) -> std::size_t {
    if (text[i] == '\r' && i + 1 < size && text[i + 1] == '\n') return 2;
    return text[i] == '\r' || text[i] == '\n' ? 1 : 0;
  };
  while (at < size) {
    Record record;
    record.Line = line;
    std::string field;
    bool ended = false;
    while (!ended) {
      field.clear();
      // A field that begins with a quote is read up to its closing quote. A doubled quote inside
      // stands for one quote, and line ends stay in the value.
      if (at < size && text[at] == '"') {
        const int opened = line;
        ++at;
        for (;;) {
          if (at >= size)
            Refuse(name, "ends inside the quoted field opened on line " + std::to_string(opened));
          if (text[at] == '"') {
            if (at + 1 < size && text[at + 1] == '"') {
              field += '"';
              at += 2;
              continue;
            }
            ++at;
            break;
          }
          // Each line end inside quotes still advances line, so later records report the file line
          // they begin on.
          if (const std::size_t end = lineEnd(at); end > 0) {
            field.append(text, at, end);
            at += end;
            ++line;
            continue;
          }
          field += text[at++];
        }
      }
      // The unquoted field, or what follows a closing quote.
      while (at < size && text[at] != separator && lineEnd(at) == 0)
        field += text[at++];
      record.Fields.push_back(field);
      // A separator starts another field of the same record, so a trailing separator adds an empty
      // field: "a,b," yields three fields.
      if (at < size && text[at] == separator) {
        ++at;
        continue;
      }
      ended = true;
      // The record ends at a line end or at the end of the text. An empty line gives a record of
      // one empty field, which Blank removes later.
      if (at < size) {
        at += lineEnd(at);
        ++line;
      }
    }
    records.push_back(std::move(record));
  }
  return records;
}

bool Blank(const Record& record) {
  return std::all_of(record.Fields.begin(), record.Fields.end(), [](const std::string& field) {
    return controlfile::TrimBlanks(field).empty();
  });
}

// Looks for a header named "email" or "e-mail" in any case first. Failing that, it takes the first
// column where some row has a non-blank value and every non-blank value holds "@". Returns -1 when
// neither is found.
int AddressColumnOf(const std::vector<std::string>& columns, const std::vector<Record>& rows) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string name = Lower(columns[i]);
    if (name == "email" || name == "e-mail") return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    bool any = false;
    bool all = true;
    for (const Record& row : rows) {
      const std::string value = i < row.Fields.size() ? row.Fields[i] : std::string();
      if (controlfile::TrimBlanks(value).empty()) continue;
      any = true;
      all = all && value.find('@') != std::string::npos;
    }
    if (any && all) return static_cast<int>(i);
  }
  return -1;
}

} // namespace

int Table::Column(const std::string& name) const {
  const auto found = std::find(Columns.begin(), Columns.end(), name);
  return found == Columns.end() ? -1 : static_cast<int>(found - Columns.begin());
}

Table Read(const std::string& path, const std::string& name) {
  std::string bytes;
  if (const int code = platform::TryReadSmallFile(path, MaxBytes, bytes); code != 0)
    Refuse(name, platform::SmallFileFault(code, MaxBytes));
  return Parse(std::move(bytes), name);
}

Table Parse(std::string bytes, const std::string& name) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  // A spreadsheet's table is not a file of NULs; this is another kind of file.
  if (bytes.find('\0') != std::string::npos) Refuse(name, "holds NUL bytes, so it is no table");
  // One code page for the whole file, as for the mail text.
  if (!kvmime::IsUtf8(bytes)) bytes = kvmime::Windows1252ToUtf8(bytes);
  std::vector<Record> records = Records(bytes, SeparatorOf(bytes), name);
  // Blank records go before the header is taken, so blank lines before the header row or between
  // rows count for nothing.
  std::erase_if(records, Blank);
  if (records.empty()) Refuse(name, "has no header row");

  Table table;
  table.Name = name;
  for (const std::string& column : records.front().Fields)
    table.Columns.push_back(controlfile::TrimBlanks(column));
  records.erase(records.begin());
  // Only data rows are left here, since the header record was just erased.
  const int address = AddressColumnOf(table.Columns, records);
  if (address < 0) Refuse(name, "has no column of addresses: name one \"email\" in the header row");
  table.AddressColumn = address;
  const std::size_t width = table.Columns.size();
  for (Record& record : records) {
    // A separator in an unquoted value shifts every value after it.
    if (record.Fields.size() > width) {
      // Extra fields that are all empty, as trailing separators make, raise no finding; one with
      // text does, as "a,b,c" under two columns.
      const bool extraBlank =
          std::all_of(record.Fields.begin() + static_cast<std::ptrdiff_t>(width),
                      record.Fields.end(), [](const std::string& field) { return field.empty(); });
      if (!extraBlank)
        table.Findings.push_back("line " + std::to_string(record.Line) + " of " + name + ": " +
                                 std::to_string(record.Fields.size()) +
                                 " fields, but the header row names " + std::to_string(width) +
                                 " columns (a value holding the separator must be in quotes)");
    }
    // Each row is cut or padded with empty values to the header's width, so Values has one entry
    // per column and the address index is in range.
    record.Fields.resize(width);
    Row row;
    row.Line = record.Line;
    row.Address = controlfile::TrimBlanks(record.Fields[static_cast<std::size_t>(address)]);
    row.Values = std::move(record.Fields);
    table.Rows.push_back(std::move(row));
  }
  return table;
}

} // namespace mailfields
