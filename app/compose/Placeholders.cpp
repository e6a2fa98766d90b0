/*
 * Finds placeholders in the mail text and subject and fills them for each recipient. Template
 * splits each line into literal pieces and named placeholders, with "{{" and "}}" written for
 * literal braces. Merge holds the fields table and indexes its rows by folded address. Before a
 * run it checks every placeholder and every recipient; for one recipient it fills subject and
 * text. A merge is active only with a fields table or a template that changes something, and an
 * inactive merge checks nothing. Values come from a column of that name first, then "name" and
 * "email" from the control-file recipient.
 */
#include "app/compose/Placeholders.h"

#include "app/mailing/ControlFile.h"
#include "smtp/KVMimeText.h"

#include <algorithm>
#include <map>

namespace placeholders {

namespace {

// One code page for a text as a whole, as the composer takes it: the values
// are UTF-8, so a windows-1252 text becomes UTF-8 before they join it.
std::vector<std::string> AsUtf8(std::vector<std::string> lines) {
  // One line that is not UTF-8 converts all lines, so a text is never half converted.
  const bool utf8 = std::all_of(lines.begin(), lines.end(),
                                [](const std::string& line) { return kvmime::IsUtf8(line); });
  if (!utf8)
    for (auto& line : lines)
      line = kvmime::Windows1252ToUtf8(line);
  return lines;
}

std::string AsUtf8(const std::string& text) {
  return kvmime::IsUtf8(text) ? text : kvmime::Windows1252ToUtf8(text);
}

std::string Braced(const Placeholder& p) {
  return "{" + p.Name + (p.Default ? "|" + *p.Default : std::string()) + "}";
}

std::string At(int line, const std::string& file) {
  return "line " + std::to_string(line) + " of " + file;
}

} // namespace

Template::Template(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    std::vector<Piece>& pieces = lines_.emplace_back();
    std::string literal;
    for (std::size_t at = 0; at < line.size();) {
      const char c = line[at];
      // A doubled brace becomes one literal brace and marks the template as changing the text,
      // even with no placeholder.
      if ((c == '{' || c == '}') && at + 1 < line.size() && line[at + 1] == c) {
        literal += c;
        at += 2;
        changes_ = true;
        continue;
      }
      // Only "{" opens. If the next brace is another "{", or the pair is "{}", the "{" stays
      // literal: "{a{b}" keeps "{a" as text and makes {b} a placeholder.
      const std::size_t close = c == '{' ? line.find_first_of("{}", at + 1) : std::string::npos;
      if (close == std::string::npos || line[close] != '}' || close == at + 1) {
        literal += c;
        ++at;
        continue;
      }
      const std::string inside = line.substr(at + 1, close - at - 1);
      Placeholder placeholder;
      // Line is one-based: lines_ already holds this line's entry, so placeholders on the first
      // line get 1.
      placeholder.Line = static_cast<int>(lines_.size());
      const std::size_t bar = inside.find('|');
      // The name is trimmed but the default is kept as written: "{ city | n/a}" gives the name
      // "city" and the default " n/a".
      placeholder.Name = controlfile::TrimBlanks(inside.substr(0, bar));
      if (bar != std::string::npos) placeholder.Default = inside.substr(bar + 1);
      // The literal text before the placeholder becomes its own piece with index -1; the
      // placeholder's piece holds its index into placeholders_.
      if (!literal.empty()) pieces.push_back({std::exchange(literal, {}), -1});
      pieces.push_back({placeholder.Name, static_cast<int>(placeholders_.size())});
      placeholders_.push_back(std::move(placeholder));
      changes_ = true;
      at = close + 1;
    }
    if (!literal.empty()) pieces.push_back({literal, -1});
  }
}

Merge::Merge(const std::vector<std::string>& text, const std::string& subject,
             std::optional<mailfields::Table> fields, std::string textName, std::string controlName)
    : fields_(std::move(fields)), textName_(std::move(textName)),
      controlName_(std::move(controlName)) {
  // Whether the merge is active is decided on the text as given; the UTF-8 conversion happens only
  // for an active merge.
  Template plainText(text);
  Template plainSubject({subject});
  active_ = fields_ || plainText.Changes() || plainSubject.Changes();
  if (!active_) return;
  if (fields_)
    for (const mailfields::Row& row : fields_->Rows)
      if (!row.Address.empty()) rows_.emplace(controlfile::FoldedAddress(row.Address), &row);
  text_ = Template(AsUtf8(text));
  subject_ = Template({AsUtf8(subject)});
}

bool Merge::NamesColumn(const std::string& name) const {
  return fields_ && fields_->Column(name) >= 0;
}

std::optional<std::string> Merge::Value(const std::string& name,
                                        const controlfile::Recipient& recipient,
                                        const mailfields::Row* row) const {
  // A column of the name wins over "name" and "email"; a recipient without a row gets an empty
  // value for any column.
  if (NamesColumn(name))
    return row ? row->Values[static_cast<std::size_t>(fields_->Column(name))] : std::string();
  if (name == "name") return AsUtf8(recipient.DisplayName);
  if (name == "email") return AsUtf8(controlfile::TrimBlanks(recipient.Address));
  // nullopt marks an unknown name, which For fills with an empty text and CheckTemplate reports.
  return std::nullopt;
}

const mailfields::Row* Merge::RowOf(const controlfile::Recipient& recipient) const {
  // The recipient's Key is looked up among the folded row addresses indexed in the constructor.
  const auto found = rows_.find(recipient.Key);
  return found == rows_.end() ? nullptr : found->second;
}

void Merge::CheckTemplate(const Template& text, bool subject, Verdict& verdict) const {
  for (const Placeholder& p : text.Placeholders()) {
    if (NamesColumn(p.Name) || p.Name == "name" || p.Name == "email") continue;
    const std::string where =
        subject ? At(6, controlName_) + " (the subject)" : At(p.Line, textName_);
    std::string text = where + ": " + Braced(p) + " names no ";
    if (fields_) {
      std::string columns;
      for (const auto& column : fields_->Columns)
        columns += (columns.empty() ? "" : ", ") + column;
      text += "column of " + fields_->Name + " (its columns: " + columns + ")";
    } else {
      text += "field: there is no fields file " + std::string(mailfields::FileName);
    }
    verdict.Problems.push_back(text + "; write {{ and }} for braces");
  }
}

Verdict Merge::Check(const std::vector<std::pair<int, controlfile::Recipient>>& recipients) const {
  Verdict verdict;
  if (!active_) return verdict;
  CheckTemplate(subject_, true, verdict);
  CheckTemplate(text_, false, verdict);
  // For a recipient address listed twice, emplace keeps the first control-file line.
  std::map<std::string, int> listed; // folded address -> control-file line
  for (const auto& [line, recipient] : recipients)
    listed.emplace(recipient.Key, line);
  bool usesColumns = false;
  // Any placeholder naming a column, even one with a default, makes a recipient without a row a
  // problem.
  for (const Template* t : {&subject_, &text_})
    for (const Placeholder& p : t->Placeholders())
      usesColumns = usesColumns || NamesColumn(p.Name);

  if (fields_) {
    verdict.Problems.insert(verdict.Problems.end(), fields_->Findings.begin(),
                            fields_->Findings.end());
    const std::string column = fields_->Columns[static_cast<std::size_t>(fields_->AddressColumn)];
    std::map<std::string, int> rows; // folded address -> its first row's line
    for (const mailfields::Row& row : fields_->Rows) {
      const std::string where = At(row.Line, fields_->Name) + ": ";
      if (row.Address.empty()) {
        verdict.Problems.push_back(where + "the row has no address in its column " + column);
        continue;
      }
      const std::string folded = controlfile::FoldedAddress(row.Address);
      // A second row for the same folded address is a problem; the first is the one kept, as in
      // rows_.
      const auto [first, added] = rows.emplace(folded, row.Line);
      if (!added) {
        verdict.Problems.push_back(where + row.Address + " has a row already, on line " +
                                   std::to_string(first->second) +
                                   ": which one is meant cannot be told");
        continue;
      }
      // A row that no recipient uses only warns.
      if (!listed.contains(folded))
        verdict.Warnings.push_back(where + row.Address + " is no recipient of " + controlName_ +
                                   "; the row is not used");
    }
  }

  for (const auto& [line, recipient] : recipients) {
    const mailfields::Row* row = RowOf(recipient);
    const std::string& address = recipient.Address;
    // fields_ is set whenever usesColumns is true. A recipient without a row gets this one problem
    // and no checks of its placeholders.
    if (usesColumns && !row) {
      verdict.Problems.push_back(At(line, controlName_) + ": " + address + " has no row in " +
                                 fields_->Name);
      // Each recipient's problem is also filed under its control-file line, which
      // MarkFieldProblems reads.
      verdict.OfRecipient[line].push_back(verdict.Problems.back());
      continue;
    }
    for (const Template* t : {&subject_, &text_}) {
      for (const Placeholder& p : t->Placeholders()) {
        // Defaults are never reported empty, and unknown names were reported by CheckTemplate, so
        // only a known value that is empty counts here.
        if (p.Default) continue;
        const std::optional<std::string> value = Value(p.Name, recipient, row);
        if (!value || !value->empty()) continue;
        const std::string where =
            t == &subject_ ? At(6, controlName_) + " (the subject)" : At(p.Line, textName_);
        const std::string source =
            NamesColumn(p.Name)
                ? At(row->Line, fields_->Name)
                : At(line, controlName_) + (p.Name == "name" ? ", no display name" : "");
        verdict.Problems.push_back(where + ": " + Braced(p) + " is empty for " + address + " (" +
                                   source + "); give a value or a default: {" + p.Name + "|...}");
        verdict.OfRecipient[line].push_back(verdict.Problems.back());
      }
    }
  }
  return verdict;
}

Filled Merge::For(const controlfile::Recipient& recipient) const {
  const mailfields::Row* row = RowOf(recipient);
  Filled filled;
  bool encodedWordText = false;
  const auto value = [&](const std::string& name) {
    std::string text = Value(name, recipient, row).value_or(std::string());
    return text;
  };
  filled.Lines = text_.Fill(value);
  const auto subjectValue = [&](const std::string& name) {
    std::string text = value(name);
    // Records whether any value put into the subject holds "=?"; For passes this on as
    // SubjectHoldsEncodedWordText.
    encodedWordText = encodedWordText || text.find("=?") != std::string::npos;
    return text;
  };
  const std::vector<std::string> subject = subject_.Fill(subjectValue, true);
  // Only the first filled line becomes the subject; no line gives an empty one.
  filled.Subject = subject.empty() ? std::string() : subject.front();
  filled.SubjectHoldsEncodedWordText = encodedWordText;
  return filled;
}

std::string Merge::Identity(const controlfile::Recipient& recipient) const {
  // A fields file that nothing uses changes no mail, and so no mail's identity.
  if (!text_.Changes() && !subject_.Changes()) return {};
  const Filled filled = For(recipient);
  // The identity joins the filled subject and each text line with newlines, for example "subject
  // Hi Ann\nDear Ann\n".
  std::string all = "subject " + filled.Subject + '\n';
  for (const auto& line : filled.Lines)
    all += line + '\n';
  return all;
}

} // namespace placeholders
