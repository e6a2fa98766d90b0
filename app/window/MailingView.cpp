#include "app/window/MailingView.h"

#include "app/run/DistributionRun.h"
#include "platform/SysUtils.h"

#include <QAction>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QResizeEvent>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <limits>
#include <utility>

namespace {

constexpr const char* ControlFileName = controlfile::FileName;
// Reading again waits for an editor to finish writing the file.
constexpr int ReloadMs = 200;
// The source shown in the mail window; the rest is said to be there.
constexpr std::size_t ShownSource = 1 << 20;

QString Size(int64_t bytes) {
  return FileText(mailingcheck::SizeText(bytes));
}

std::string Folder() {
  std::error_code error;
  const auto folder = std::filesystem::current_path(error);
  return error ? std::string(".") : folder.string();
}

// The header lines of one MIME part (up to its blank line), and the rest.
std::pair<std::string_view, std::string_view> SplitPart(std::string_view part) {
  const std::size_t end = part.find("\r\n\r\n");
  if (end == std::string_view::npos) return {part, {}};
  return {part.substr(0, end + 2), part.substr(end + 4)};
}

// The type of a part's Content-Type line: "application/pdf".
std::string TypeOf(std::string_view headers) {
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
    if (body.substr(start, 2) == "--") break;
    start = body.find("\r\n", start);
    if (start == std::string_view::npos) break;
    start += 2;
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
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      plain += text[i];
    } else if (text.substr(i + 1, 2) == "\r\n") {
      i += 2; // a soft line break
    } else if (i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      plain += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      plain += text[i];
    }
  }
  return plain;
}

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

// --- The mail as it will go out -------------------------------------------------

MailWindow::MailWindow(QWidget* parent, int number, const std::string& recipient,
                       std::string message)
    : QDialog(parent), message_(std::move(message)) {
  setWindowTitle(tr("Mail %1 to %2").arg(number).arg(FileText(recipient)));
  setAttribute(Qt::WA_DeleteOnClose);
  const auto [header, body] = SplitPart(message_);
  Headers = ReadOnlyText(this, FileText(std::string(header)));

  std::string boundary;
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
      if (i == 0) {
        text = std::string(content);
        quoted = partHeader.find("quoted-printable") != std::string_view::npos;
        continue;
      }
      QString name;
      if (const std::size_t at = partHeader.find("filename"); at != std::string_view::npos) {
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
      item->setText(2, Size(characters * 3 / 4));
      item->setText(3, Size(static_cast<int64_t>(content.size())));
    }
  }
  Text = ReadOnlyText(this, FileText(quoted ? FromQuotedPrintable(text) : text));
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

// --- Only the mails not sent ------------------------------------------------------

void ProblemFilter::SetOnlyProblems(bool only) {
  only_ = only;
  invalidateFilter();
}

bool ProblemFilter::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
  if (!only_) return true;
  using S = MailingModel::State;
  const auto state = static_cast<S>(
      sourceModel()->index(sourceRow, 0, sourceParent).data(MailingModel::StateRole).toInt());
  return state == S::Failed || state == S::NotSent || state == S::Unknown || state == S::Deferred;
}

// --- The page -----------------------------------------------------------------------

MailingView::MailingView(QWidget* page, QWidget* start, DistributionRun& run)
    : QWidget(page), start_(start), run_(run) {
  OpenUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };

  Summary = new QLabel(this);
  Summary->setWordWrap(true);
  Summary->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
  Summary->setTextFormat(Qt::PlainText);

  OnlyProblems = new QCheckBox(tr("Only not sent"), this);
  OnlyProblems->setToolTip(tr("Shows only the mails that failed, were not sent or are unknown"));
  connect(OnlyProblems, &QCheckBox::toggled, this,
          [this](bool only) { Filter.SetOnlyProblems(only); });

  OpenButton = new QToolButton(this);
  OpenButton->setText(tr("Open"));
  OpenButton->setPopupMode(QToolButton::InstantPopup);
  OpenButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
  auto* menu = new QMenu(OpenButton);
  OpenLog = menu->addAction(tr("The log %1").arg(QLatin1String(LogFileName)));
  OpenFolder = menu->addAction(tr("The folder"));
  OpenReport = menu->addAction(tr("The report"));
  OpenButton->setMenu(menu);
  connect(menu, &QMenu::aboutToShow, this, [this] { UpdateOpeners(); });
  connect(OpenLog, &QAction::triggered, this, [this] { Open(Folder() + "/" + LogFileName); });
  connect(OpenFolder, &QAction::triggered, this, [this] { Open(Folder()); });
  connect(OpenReport, &QAction::triggered, this, [this] {
    const std::string& path = run_.Ledger.ReportPath;
    if (!path.empty()) Open(path.front() == '/' ? path : Folder() + "/" + path);
  });

  MailsBar = new QProgressBar(this);
  BytesBar = new QProgressBar(this);
  BytesBar->setFormat(QString());
  BytesBar->setTextVisible(true);

  Filter.setSourceModel(&Model);
  Filter.setSortRole(MailingModel::SortRole);
  Filter.setDynamicSortFilter(true);
  List = new QTableView(this);
  List->setModel(&Filter);
  List->setSortingEnabled(true);
  List->sortByColumn(MailingModel::NumberColumn, Qt::AscendingOrder);
  List->setSelectionBehavior(QAbstractItemView::SelectRows);
  List->setSelectionMode(QAbstractItemView::SingleSelection);
  List->setEditTriggers(QAbstractItemView::NoEditTriggers);
  List->setWordWrap(false);
  List->setTabKeyNavigation(false);
  List->verticalHeader()->hide();
  // Rows of one height: thousands of mails are laid out without measuring each.
  List->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  List->verticalHeader()->setDefaultSectionSize(List->fontMetrics().height() + 6);
  QHeaderView* columns = List->horizontalHeader();
  columns->setStretchLastSection(true);
  const int character = List->fontMetrics().averageCharWidth();
  const int widths[] = {6, 28, 28, 16, 22};
  for (int column = 0; column < 5; ++column)
    columns->resizeSection(column, widths[column] * character);
  connect(List, &QAbstractItemView::activated, this,
          [this](const QModelIndex& index) { ShowMail(Filter.mapToSource(index).row() + 1); });

  Model.OnFlushed = [this] { UpdateBars(); };
  page->installEventFilter(this);
  lower(); // under "Start!", which keeps its place
  setGeometry(page->rect());

  // The keys begin at "Start!"; Tab leads on to the mails.
  start_->setFocus();
  QWidget::setTabOrder(start_, List);
  QWidget::setTabOrder(List, OnlyProblems);
  QWidget::setTabOrder(OnlyProblems, OpenButton);

  reload_.setSingleShot(true);
  reload_.setInterval(ReloadMs);
  connect(&reload_, &QTimer::timeout, this, [this] { Reload(); });
  // An editor often writes a new file and renames it over the old one: the
  // folder is watched too, and the file again once it is back.
  connect(&watcher_, &QFileSystemWatcher::fileChanged, this, [this] { reload_.start(); });
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] {
    if (QFileInfo(QLatin1String(ControlFileName)).exists() !=
        watcher_.files().contains(QFileInfo(QLatin1String(ControlFileName)).absoluteFilePath()))
      reload_.start();
  });
  Reload();
}

void MailingView::Watch() {
  const QString folder = QFile::decodeName(QByteArray::fromStdString(Folder()));
  const QString file = folder + QLatin1Char('/') + QLatin1String(ControlFileName);
  if (!watcher_.directories().contains(folder)) watcher_.addPath(folder);
  if (!watcher_.files().isEmpty() && watcher_.files() != QStringList{file})
    watcher_.removePaths(watcher_.files());
  if (QFileInfo::exists(file) && !watcher_.files().contains(file)) watcher_.addPath(file);
}

void MailingView::Reload() {
  Watch();
  if (run_.InProgress()) {
    changedDuringRun_ = true;
    return;
  }
  Load(run_.Text().Check(), true);
}

void MailingView::RunChecked(const mailingcheck::Report& report) {
  inRun_ = true;
  changedDuringRun_ = false;
  // What the journal showed of the mails, the run tells again as it goes.
  Load(report, false);
}

void MailingView::RunEnded() {
  inRun_ = false;
  Model.Flush();
  UpdateOpeners();
  // A run that stopped before its first mail leaves the rows as the
  // journal shows them; so does a control file changed meanwhile.
  const RunStop stopped = run_.Stopped();
  if (changedDuringRun_ || stopped == RunStop::SentBefore || stopped == RunStop::MissingFiles)
    reload_.start();
}

void MailingView::Load(mailingcheck::Report report, bool rowsFromJournal) {
  RunJournal::Earlier earlier;
  const std::string digest = MailingLedger::DigestOf(run_.Text().Defining(report.SettingLines));
  if (!digest.empty()) {
    try {
      earlier = RunJournal::Read(RunJournal::FileName, digest);
    } catch (const std::exception&) {
      // A journal that cannot be read is the run's to report.
    }
  }
  Summary->setText(report.SettingLines.size() == 6 || report.Mails > 0
                       ? QString()
                       : tr("No mails: %1 cannot be read.").arg(FileText(controlfile::FullPath())));
  Model.Load(std::move(report), rowsFromJournal ? &earlier : nullptr, digest);
  // The keys move from a mail, the first one to begin with.
  if (Filter.rowCount() > 0)
    List->selectionModel()->setCurrentIndex(Filter.index(0, 0), QItemSelectionModel::NoUpdate);
  if (Model.Mailing().SettingLines.size() == 6) Summary->setText(SummaryText(&earlier, digest));
  UpdateOpeners();
}

QString MailingView::SummaryText(const RunJournal::Earlier* earlier,
                                 const std::string& digest) const {
  const mailingcheck::Report& mailing = Model.Mailing();
  const std::vector<std::string>& lines = mailing.SettingLines;
  const auto trimmed = [](const std::string& line) {
    const auto first = line.find_first_not_of(" \t");
    return first == std::string::npos
               ? std::string()
               : line.substr(first, line.find_last_not_of(" \t") + 1 - first);
  };
  QString sender = FileText(trimmed(lines[4]));
  if (!trimmed(lines[3]).empty())
    sender = FileText(lines[3]) + QStringLiteral(" <") + sender + QLatin1Char('>');
  const QString mails = mailing.Mails == 1 ? tr("1 mail") : tr("%1 mails").arg(mailing.Mails);
  QString text = tr("%1:%2 · %3 · “%4” · %5, about %6")
                     .arg(FileText(trimmed(lines[0])), FileText(trimmed(lines[1])), sender,
                          FileText(lines[5]), mails, Size(mailing.TotalBytes));
  if (earlier && earlier->Exists && earlier->Settings == digest) {
    const int accepted = earlier->Count(MailState::Accepted);
    const int unknown = earlier->Count(MailState::Sending);
    QString when = FileText(earlier->LastRunAt).left(16);
    when.replace(QLatin1Char('T'), QLatin1Char(' '));
    text += QStringLiteral(" · ") +
            tr("sent before: %1 of %2 accepted on %3").arg(accepted).arg(mailing.Mails).arg(when);
    if (unknown > 0) text += tr(", %1 unknown").arg(unknown);
  }
  const auto problems = mailing.Findings.size();
  if (problems > 0)
    text += QStringLiteral(" · ") + (problems == 1 ? tr("1 finding of the check")
                                                   : tr("%1 findings of the check").arg(problems));
  return text;
}

void MailingView::UpdateBars() {
  MailsBar->setRange(0, std::max(1, Model.Mails()));
  MailsBar->setValue(Model.Done());
  MailsBar->setFormat(tr("%1 of %2 mails done").arg(Model.Done()).arg(Model.Mails()));
  // Between mails the bar stands empty.
  const int64_t total = Model.Current() > 0 ? Model.CurrentTotal() : 0;
  // A bar counts in int: large mails are shown in KiB.
  const int64_t scale = total > std::numeric_limits<int>::max() ? 1024 : 1;
  BytesBar->setRange(0, static_cast<int>(std::max<int64_t>(1, total / scale)));
  BytesBar->setValue(static_cast<int>(std::min(Model.CurrentSent(), total) / scale));
  BytesBar->setFormat(
      Model.Current() > 0 && total > 0
          ? tr("mail %1: %2 of %3").arg(Model.Current()).arg(Size(Model.CurrentSent()), Size(total))
          : QString());
}

void MailingView::UpdateOpeners() {
  const std::string folder = Folder();
  OpenLog->setEnabled(std::filesystem::exists(folder + "/" + LogFileName));
  const std::string& report = run_.Ledger.ReportPath;
  OpenReport->setVisible(!report.empty());
  OpenReport->setEnabled(!report.empty() && std::filesystem::exists(report));
}

void MailingView::Open(const std::string& path) {
  OpenUrl(QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(path))));
}

MailWindow* MailingView::ShowMail(int number) {
  if (number < 1 || number > Model.Mails()) return nullptr;
  std::string message;
  try {
    message = run_.Text().Composed(Model.Mailing(), number);
  } catch (const std::exception& error) {
    List->setToolTip(tr("Mail %1 cannot be shown: %2").arg(number).arg(FileText(error.what())));
    return nullptr;
  }
  if (Shown) Shown->close();
  Shown = new MailWindow(window(), number,
                         Model.Mailing().Each[static_cast<std::size_t>(number - 1)].To.Entry,
                         std::move(message));
  Shown->setWindowFlag(Qt::Window);
  Shown->show();
  return Shown;
}

bool MailingView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parent() && event->type() == QEvent::Resize)
    setGeometry(0, 0, static_cast<QResizeEvent*>(event)->size().width(),
                static_cast<QResizeEvent*>(event)->size().height());
  return QWidget::eventFilter(watched, event);
}

void MailingView::resizeEvent(QResizeEvent*) {
  Place();
}

// Around "Start!", which stays where it is: the summary above it, the
// filter and the way to the files beside it, the bars and the list below.
void MailingView::Place() {
  const int margin = 6;
  const QRect start = start_->geometry();
  const int w = width();
  Summary->setGeometry(margin, margin / 2, w - 2 * margin, std::max(0, start.top() - margin));
  OnlyProblems->setGeometry(margin, start.top(), std::max(0, start.left() - 2 * margin),
                            start.height());
  const int openLeft = start.right() + 1 + margin;
  OpenButton->setGeometry(
      openLeft, start.top(),
      std::min(OpenButton->sizeHint().width(), std::max(0, w - openLeft - margin)), start.height());
  const int barHeight = MailsBar->sizeHint().height();
  const int barTop = start.bottom() + 1 + margin;
  const int half = (w - 3 * margin) / 2;
  MailsBar->setGeometry(margin, barTop, half, barHeight);
  BytesBar->setGeometry(2 * margin + half, barTop, w - 3 * margin - half, barHeight);
  const int listTop = barTop + barHeight + margin;
  List->setGeometry(margin, listTop, w - 2 * margin, std::max(0, height() - listTop - margin));
}
