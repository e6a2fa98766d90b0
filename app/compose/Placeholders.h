// Each recipient's own mail: the mail text and the subject with their
// placeholders filled from the recipient's line and row.
//
//   {name}            the display name of the recipient line
//   {email}           the recipient's address
//   {Column}          the recipient's value in that column of the fields file
//   {Column|default}  the default where the value is empty
//   {{  }}            a brace
//
// A column of the fields file named "name" or "email" is what those two
// say. A "{" with no "}" after it on its line, and a lone "}", stay as they
// are, so that a text without placeholders goes out as it always did.
//
// Values are text only: filled in before the mail is composed, they are
// what the composer gets as the user's text, so it encodes them as it
// encodes that (a line break in a value makes a new body line, or a blank in
// the subject; a subject holding "=?" from a value goes out in encoded
// words, so that no reader decodes a value's text).
//
// Everything is checked before the first mail: Check lists what would make
// a mail go out wrong or incomplete, each with its file and line.
#pragma once

#include "app/compose/MailFields.h"
#include "app/mailing/ControlFile.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace placeholders {

struct Placeholder {
  std::string Name;
  std::optional<std::string> Default;
  int Line = 0; // of the text, from 1
};

// The lines of a text, parsed once.
class Template {
public:
  Template() = default;
  explicit Template(const std::vector<std::string>& lines);

  // It holds a placeholder or a doubled brace: filling changes it.
  bool Changes() const noexcept { return changes_; }
  const std::vector<Placeholder>& Placeholders() const noexcept { return placeholders_; }
  // The lines filled with value(name) for each placeholder, its default
  // where that is empty. oneLine: line breaks in a value become blanks, and
  // the lines are joined (a subject); else they make lines of their own.
  template <typename Value>
  std::vector<std::string> Fill(Value&& value, bool oneLine = false) const;

private:
  struct Piece {
    std::string Text; // the literal text, or the placeholder's name
    int Placeholder = -1;
  };
  std::vector<std::vector<Piece>> lines_;
  std::vector<Placeholder> placeholders_;
  bool changes_ = false;
};

// A mail as filled for one recipient.
struct Filled {
  std::string Subject;
  std::vector<std::string> Lines;
  // The subject holds "=?" that a value brought: it must go out encoded.
  bool SubjectHoldsEncodedWordText = false;
};

struct Verdict {
  std::vector<std::string> Problems; // nothing may be sent
  std::vector<std::string> Warnings;
  // The problems of one recipient, by the control-file line of its entry.
  std::map<int, std::vector<std::string>> OfRecipient;
};

class Merge {
public:
  // The mail text's lines and the subject line as read; fields: the table,
  // when there is one. textName and controlName name the files in findings.
  Merge(const std::vector<std::string>& text, const std::string& subject,
        std::optional<mailfields::Table> fields, std::string textName, std::string controlName);
  // It points into its own table.
  Merge(const Merge&) = delete;
  Merge& operator=(const Merge&) = delete;

  // Whether this mailing is filled at all; when not, every mail goes out
  // as it always did.
  bool Active() const noexcept { return active_; }
  // recipients: (control-file line, recipient) of every mail.
  Verdict Check(const std::vector<std::pair<int, controlfile::Recipient>>& recipients) const;
  // The mail of the recipient ("Carol Client <carol@example.com>").
  Filled For(const controlfile::Recipient& recipient) const;
  // What the mail of this recipient is made of, as one text for its
  // identity; empty when filling changes nothing.
  std::string Identity(const controlfile::Recipient& recipient) const;

private:
  // The value for a placeholder name, nullopt when nothing knows the name.
  std::optional<std::string> Value(const std::string& name, const controlfile::Recipient& recipient,
                                   const mailfields::Row* row) const;
  const mailfields::Row* RowOf(const controlfile::Recipient& recipient) const;
  bool NamesColumn(const std::string& name) const;
  void CheckTemplate(const Template& text, bool subject, Verdict& verdict) const;

  Template text_;
  Template subject_;
  std::optional<mailfields::Table> fields_;
  // Folded address -> its first row.
  std::map<std::string, const mailfields::Row*> rows_;
  std::string textName_;
  std::string controlName_;
  bool active_ = false;
};

template <typename Value>
std::vector<std::string> Template::Fill(Value&& value, bool oneLine) const {
  std::vector<std::string> out(1);
  for (std::size_t l = 0; l < lines_.size(); ++l) {
    if (l > 0) {
      if (oneLine)
        out.back() += ' ';
      else
        out.emplace_back();
    }
    for (const Piece& piece : lines_[l]) {
      if (piece.Placeholder < 0) {
        out.back() += piece.Text;
        continue;
      }
      const Placeholder& p = placeholders_[static_cast<std::size_t>(piece.Placeholder)];
      std::string filled = value(p.Name);
      if (filled.empty() && p.Default) filled = *p.Default;
      // CR LF, LF or CR: one line break each.
      std::size_t at = 0;
      while (at <= filled.size()) {
        const std::size_t end = filled.find_first_of("\r\n", at);
        out.back() += filled.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (end == std::string::npos) break;
        at = end + (filled.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        if (oneLine)
          out.back() += ' ';
        else
          out.emplace_back();
      }
    }
  }
  if (lines_.empty()) out.clear();
  return out;
}

} // namespace placeholders
