/*
 * Takes a composed message apart for showing: the header is split from the body at the first blank
 * line, and a quoted boundary parameter makes the body multipart. The first part of a multipart
 * body is shown as the text, and each later part becomes one row of the attachment list. Text
 * marked quoted-printable is decoded first, and all text passes through FileText. The dialog owns
 * its four views and keeps the message whole for Message().
 */
#include "app/window/MailWindow.h"

#include "app/window/MailingModel.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// The source shown; the rest is said to be there.
constexpr std::size_t ShownSource = 1 << 20;

QString Size(int64_t bytes) {
  return FileText(mailingcheck::SizeText(bytes));
}

// The header lines of one MIME part (up to its blank line), and the rest.
std::pair<std::string_view, std::string_view> SplitPart(std::string_view part) {
  // The header keeps its last CRLF (end + 2), and the body starts after the blank line (end + 4).
  // Without a blank line, everything counts as header and the body is empty.
  const std::size_t end = part.find("\r\n\r\n");
  if (end == std::string_view::npos) return {part, {}};
  return {part.substr(0, end + 2), part.substr(end + 4)};
}

// The type of a part's Content-Type line: "application/pdf".
std::string TypeOf(std::string_view headers) {
  // Only the first Content-Type line counts, and a part without one is plain text. For
  // 'Content-Type: application/pdf; name=x' the type ends at the ';' and gives application/pdf.
  const std::size_t at = headers.find("Content-Type: ");
  if (at == std::string_view::npos) return "text/plain";
  std::string_view type = headers.substr(at + 14);
  type = type.substr(0, type.find_first_of(";\r\n "));
  return std::string(type);
}

// The parts of a multipart body between the delimiter lines of boundary.
std::vector<std::string_view> Parts(std::string_view body, const std::string& boundary) {
  std::vector<std::string_view> parts;
  const std::string delimiter = "--" + boundary;
  std::size_t at = body.find(delimiter);
  while (at != std::string_view::npos) {
    std::size_t start = at + delimiter.size();
    // A delimiter followed by '--' closes the multipart body, so no part follows it.
    if (body.substr(start, 2) == "--") break;
    start = body.find("\r\n", start);
    if (start == std::string_view::npos) break;
    start += 2;
    // The CRLF before the next delimiter belongs to that delimiter, not to the part. Without a
    // next delimiter, the part runs to the end of the body and the loop stops.
    const std::size_t next = body.find("\r\n" + delimiter, start);
    parts.push_back(
        body.substr(start, (next == std::string_view::npos ? body.size() : next) - start));
    at = next == std::string_view::npos ? next : next + 2;
  }
  return parts;
}

// A quoted-printable text as its reader sees it (RFC 2045 6.7).
std::string FromQuotedPrintable(std::string_view text) {
  std::string plain;
  const auto hex = [](char c) {
    // Only digits and upper-case A to F count as hex. An '=' followed by neither two of them nor
    // CRLF is copied as it stands.
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      plain += text[i];
    } else if (text.substr(i + 1, 2) == "\r\n") {
      i += 2; // a soft line break
    } else if (i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      // '=C3=A9' gives the two bytes C3 and A9, which FileText later reads as UTF-8.
      plain += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      plain += text[i];
    }
  }
  return plain;
}

// Every view is read-only, unwrapped and set in the system's fixed-width font, so header and
// encoded lines keep their columns.
QPlainTextEdit* ReadOnlyText(QWidget* parent, const QString& text) {
  auto* edit = new QPlainTextEdit(parent);
  edit->setReadOnly(true);
  edit->setLineWrapMode(QPlainTextEdit::NoWrap);
  edit->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  QString lines = text;
  edit->setPlainText(lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  return edit;
}

} // namespace

MailWindow::MailWindow(QWidget* parent, int number, const std::string& recipient,
                       std::string message)
    : QDialog(parent), message_(std::move(message)) {
  setWindowTitle(tr("Mail %1 to %2").arg(number).arg(FileText(recipient)));
  setAttribute(Qt::WA_DeleteOnClose);
  const auto [header, body] = SplitPart(message_);
  Headers = ReadOnlyText(this, FileText(std::string(header)));

  std::string boundary;
  // The boundary is read only in its quoted form, from its first place in the header. An absent or
  // empty boundary leaves the whole body as the text.
  if (const std::size_t at = header.find("boundary=\""); at != std::string_view::npos) {
    const std::size_t end = header.find('"', at + 10);
    boundary = std::string(header.substr(at + 10, end - at - 10));
  }
  Attachments = new QTreeWidget(this);
  Attachments->setHeaderLabels({tr("File"), tr("Type"), tr("Size"), tr("Encoded")});
  Attachments->setRootIsDecorated(false);
  std::string text(body);
  bool quoted = header.find("quoted-printable") != std::string_view::npos;
  if (!boundary.empty()) {
    const auto parts = Parts(body, boundary);
    text.clear();
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const auto [partHeader, content] = SplitPart(parts[i]);
      // The first part is the mail's text, and its own header, not the mail's, decides whether it
      // is quoted-printable.
      if (i == 0) {
        text = std::string(content);
        quoted = partHeader.find("quoted-printable") != std::string_view::npos;
        continue;
      }
      QString name;
      if (const std::size_t at = partHeader.find("filename"); at != std::string_view::npos) {
        // The name is what follows the first '=' after 'filename', up to the line end, with its
        // quotes removed.
        std::string_view value = partHeader.substr(partHeader.find('=', at) + 1);
        value = value.substr(0, value.find_first_of("\r\n"));
        name = FileText(std::string(value));
        name.remove(QLatin1Char('"'));
      }
      // Base64 in lines: three bytes for every four characters.
      int64_t characters = 0;
      for (const char c : content)
        characters += c != '\r' && c != '\n' && c != '=';
      auto* item = new QTreeWidgetItem(Attachments);
      item->setText(0, name);
      item->setText(1, FileText(TypeOf(partHeader)));
      // Line ends and padding '=' are not counted. A line of 76 characters gives 57 bytes, and
      // four characters ending '==' count 2 and give 2 * 3 / 4 = 1 byte. The Encoded column shows
      // the part's raw length instead.
      item->setText(2, Size(characters * 3 / 4));
      item->setText(3, Size(static_cast<int64_t>(content.size())));
    }
  }
  Text = ReadOnlyText(this, FileText(quoted ? FromQuotedPrintable(text) : text));
  // The Source tab shows at most the first 1,048,576 bytes, then names the message's whole size.
  Source = ReadOnlyText(
      this, FileText(message_.substr(0, ShownSource)) +
                (message_.size() > ShownSource
                     ? tr("\n[... %1 in all]").arg(Size(static_cast<int64_t>(message_.size())))
                     : QString()));

  auto* tabs = new QTabWidget(this);
  auto* mail = new QWidget(tabs);
  auto* mailLayout = new QVBoxLayout(mail);
  mailLayout->addWidget(new QLabel(tr("Header"), mail));
  mailLayout->addWidget(Headers, 2);
  mailLayout->addWidget(new QLabel(tr("Text"), mail));
  mailLayout->addWidget(Text, 3);
  mailLayout->addWidget(new QLabel(tr("Attachments"), mail));
  mailLayout->addWidget(Attachments, 1);
  tabs->addTab(mail, tr("Mail"));
  tabs->addTab(Source, tr("Source"));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(tr("As it will go out; the Date, the Message-ID and the boundary "
                                  "are made anew when it is sent."),
                               this));
  layout->addWidget(tabs);
  layout->addWidget(buttons);
  resize(fontMetrics().averageCharWidth() * 90, fontMetrics().height() * 34);
}
