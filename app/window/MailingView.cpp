/*
 * Builds the mailing page that lies over the page around the "Start!" button, with a table of
 * MailingModel rows seen through a ProblemFilter proxy, a summary line, two progress bars and a
 * menu that opens files. Load turns a check report and the run journal into rows and the summary.
 * A file watcher and a single-shot timer call Reload when the control file changes on disk. While
 * a run is in progress, Reload only notes the change, and RunEnded reloads afterwards. The model's
 * OnFlushed callback refreshes the bars, and Place lays every widget out relative to the start
 * button's geometry, which it never moves.
 */
#include "app/window/MailingView.h"

#include "app/run/DistributionRun.h"
#include "platform/SysUtils.h"

#include <QAction>
#include <QCheckBox>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QResizeEvent>
#include <QTableView>
#include <QToolButton>
#include <algorithm>
#include <filesystem>
#include <limits>
#include <utility>

namespace {

constexpr const char* ControlFileName = controlfile::FileName;
// Reading again waits for an editor to finish writing the file.
constexpr int ReloadMs = 200;

QString Size(int64_t bytes) {
  return FileText(mailingcheck::SizeText(bytes));
}

std::string Folder() {
  std::error_code error;
  const auto folder = std::filesystem::current_path(error);
  // If the current folder cannot be read, "." is used, so the paths built from it stay relative.
  return error ? std::string(".") : folder.string();
}

} // namespace

// --- Only the mails not sent ------------------------------------------------------

void ProblemFilter::SetOnlyProblems(bool only) {
  only_ = only;
  // The filter runs again over every row, so toggling the box takes effect at once.
  invalidateFilter();
}

bool ProblemFilter::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
  if (!only_) return true;
  using S = MailingModel::State;
  const auto state = static_cast<S>(
      sourceModel()->index(sourceRow, 0, sourceParent).data(MailingModel::StateRole).toInt());
  // Four states pass the filter: Failed, NotSent, Unknown and Deferred; rows in any other state
  // are hidden.
  return state == S::Failed || state == S::NotSent || state == S::Unknown || state == S::Deferred;
}

// --- The page -----------------------------------------------------------------------

MailingView::MailingView(QWidget* page, QWidget* start, DistributionRun& run)
    : QWidget(page), start_(start), run_(run) {
  // OpenUrl is a public member, so the desktop call can be swapped out.
  OpenUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };

  Summary = new QLabel(this);
  Summary->setWordWrap(true);
  Summary->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Texts from the control file are shown literally, never as rich text.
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
  // The enabled state is worked out each time the menu opens, so it matches what is on disk at
  // that moment.
  connect(menu, &QMenu::aboutToShow, this, [this] { UpdateOpeners(); });
  connect(OpenLog, &QAction::triggered, this, [this] { Open(Folder() + "/" + LogFileName); });
  connect(OpenFolder, &QAction::triggered, this, [this] { Open(Folder()); });
  connect(OpenReport, &QAction::triggered, this, [this] {
    const std::string& path = run_.Ledger.ReportPath;
    // A path that begins with '/' is used as it is; any other path is joined to the current
    // folder, so "out/r.txt" in "/home/u" opens "/home/u/out/r.txt". An empty path does nothing.
    if (!path.empty()) Open(path.front() == '/' ? path : Folder() + "/" + path);
  });

  MailsBar = new QProgressBar(this);
  BytesBar = new QProgressBar(this);
  BytesBar->setFormat(QString());
  BytesBar->setTextVisible(true);

  Filter.setSourceModel(&Model);
  Filter.setSortRole(MailingModel::SortRole);
  // Dynamic sorting and filtering keep the order and the "only not sent" view up to date as the
  // run changes states.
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
  // Widths are in average characters: at 7 px per character, column 1 gets 28 × 7 = 196 px. The
  // last column stretches.
  const int widths[] = {6, 28, 28, 16, 22};
  for (int column = 0; column < 5; ++column)
    columns->resizeSection(column, widths[column] * character);
  connect(List, &QAbstractItemView::activated, this,
          [this](const QModelIndex& index) { ShowMail(Filter.mapToSource(index).row() + 1); });

  Model.OnFlushed = [this] { UpdateBars(); };
  // The view follows the page's resizes through eventFilter.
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
  // start() restarts a running timer, so a burst of change signals leads to a single Reload, 200
  // ms after the last one.
  connect(&reload_, &QTimer::timeout, this, [this] { Reload(); });
  // An editor often writes a new file and renames it over the old one: the
  // folder is watched too, and the file again once it is back.
  connect(&watcher_, &QFileSystemWatcher::fileChanged, this, [this] { reload_.start(); });
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] {
    // A change to the folder reloads only when the file's existence differs from whether it is
    // watched, that is, when the file has appeared unwatched or a watched file has gone.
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
  // Any watched file other than the current folder's control file is dropped, for example after
  // the current folder changed.
  if (!watcher_.files().isEmpty() && watcher_.files() != QStringList{file})
    watcher_.removePaths(watcher_.files());
  // A missing file cannot be watched, so it is added only once it exists; the folder signal above
  // brings it back here.
  if (QFileInfo::exists(file) && !watcher_.files().contains(file)) watcher_.addPath(file);
}

void MailingView::Reload() {
  // Watching is renewed even during a run, so later changes are still noticed.
  Watch();
  if (run_.InProgress()) {
    // RunEnded sees this flag and reloads once the run is over.
    changedDuringRun_ = true;
    return;
  }
  Load(run_.Text().Check(), true);
}

void MailingView::RunChecked(const mailingcheck::Report& report) {
  inRun_ = true;
  // Changes before the run's own check are already in the report, so the flag is cleared.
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
  // With an empty digest no journal is read, and `earlier` stays default-constructed.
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
  // The journal's states reach the rows only on a reload; a run's check passes nullptr. The report
  // is moved, so later code reads Model.Mailing().
  Model.Load(std::move(report), rowsFromJournal ? &earlier : nullptr, digest);
  // The keys move from a mail, the first one to begin with.
  if (Filter.rowCount() > 0)
    List->selectionModel()->setCurrentIndex(Filter.index(0, 0), QItemSelectionModel::NoUpdate);
  // SummaryText indexes lines[0] to lines[5], so it runs only when there are exactly six.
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
  // Earlier results are shown only when the journal exists and was written for the same settings
  // digest.
  if (earlier && earlier->Exists && earlier->Settings == digest) {
    const int accepted = earlier->Count(MailState::Accepted);
    const int unknown = earlier->Count(MailState::Sending);
    QString when = FileText(earlier->LastRunAt).left(16);
    // Keeps the first 16 characters and turns each 'T' into a space.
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
  // The maximum of at least 1 keeps an empty mailing from giving a 0..0 range, which Qt draws as a
  // busy bar.
  MailsBar->setRange(0, std::max(1, Model.Mails()));
  MailsBar->setValue(Model.Done());
  MailsBar->setFormat(tr("%1 of %2 mails done").arg(Model.Done()).arg(Model.Mails()));
  // Between mails the bar stands empty.
  const int64_t total = Model.Current() > 0 ? Model.CurrentTotal() : 0;
  // A bar counts in int: large mails are shown in KiB.
  const int64_t scale = total > std::numeric_limits<int>::max() ? 1024 : 1;
  // For example, a 3 GiB mail is 3221225472 bytes, more than INT_MAX, so the bar counts 3145728
  // KiB.
  BytesBar->setRange(0, static_cast<int>(std::max<int64_t>(1, total / scale)));
  // The count sent is clamped to the total, so the value never passes the maximum.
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
  // The menu entry is hidden when there is no report path, and disabled while the file does not
  // exist; a relative path is checked against the current folder.
  OpenReport->setEnabled(!report.empty() && std::filesystem::exists(report));
}

void MailingView::Open(const std::string& path) {
  // decodeName turns the local 8-bit path into a QString for the URL.
  OpenUrl(QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(path))));
}

MailWindow* MailingView::ShowMail(int number) {
  // Numbers count from 1; anything outside 1..Mails gives nullptr and no window.
  if (number < 1 || number > Model.Mails()) return nullptr;
  std::string message;
  try {
    message = run_.Text().Composed(Model.Mailing(), number);
  } catch (const std::exception& error) {
    // When composing fails, the reason goes to the list's tool tip and no window opens.
    List->setToolTip(tr("Mail %1 cannot be shown: %2").arg(number).arg(FileText(error.what())));
    return nullptr;
  }
  // The earlier mail window is closed before a new one is made, so this view shows one at a time.
  if (Shown) Shown->close();
  Shown = new MailWindow(window(), number,
                         Model.Mailing().Each[static_cast<std::size_t>(number - 1)].To.Entry,
                         std::move(message));
  // The flag makes a top-level window, although its parent is the main window.
  Shown->setWindowFlag(Qt::Window);
  Shown->show();
  return Shown;
}

bool MailingView::eventFilter(QObject* watched, QEvent* event) {
  // The view stays the page's size; the resize that follows calls Place.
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
  // The summary fills the strip above the button; its height is clamped at 0 when the button sits
  // near the top.
  Summary->setGeometry(margin, margin / 2, w - 2 * margin, std::max(0, start.top() - margin));
  OnlyProblems->setGeometry(margin, start.top(), std::max(0, start.left() - 2 * margin),
                            start.height());
  // QRect::right() is left + width − 1, so the +1 starts right after the button: a button at 168
  // with width 75 gives 242 + 1 + 6 = 249.
  const int openLeft = start.right() + 1 + margin;
  OpenButton->setGeometry(
      openLeft, start.top(),
      std::min(OpenButton->sizeHint().width(), std::max(0, w - openLeft - margin)), start.height());
  const int barHeight = MailsBar->sizeHint().height();
  const int barTop = start.bottom() + 1 + margin;
  const int half = (w - 3 * margin) / 2;
  MailsBar->setGeometry(margin, barTop, half, barHeight);
  // With w = 427, half = (427 − 18) / 2 = 204 and the second bar gets 205, which takes the odd
  // pixel.
  BytesBar->setGeometry(2 * margin + half, barTop, w - 3 * margin - half, barHeight);
  const int listTop = barTop + barHeight + margin;
  // The list takes whatever height is left below the bars, at least 0.
  List->setGeometry(margin, listTop, w - 2 * margin, std::max(0, height() - listTop - margin));
}
