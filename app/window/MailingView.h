// The page's view of the mailing, around the "Start!" button: one line on
// the mailing (server, sender, subject, mails and size, earlier runs), a
// bar for the mails done and one for the current mail's bytes, the list of
// the mails (MailingModel) that can show only those not sent, and ways to
// open the log, the folder and the report with the desktop's programs.
// Enter or a double click on a mail shows it as it will go out.
//
// The view reads the control file again whenever it changes on disk, but
// never while a run is in progress: the rows then are the run's.
#pragma once

#include "app/window/MailWindow.h"
#include "app/window/MailingModel.h"

#include <QCoreApplication>
#include <QFileSystemWatcher>
#include <QPointer>
#include <QSortFilterProxyModel>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <string>

class DistributionRun;
class QCheckBox;
class QLabel;
class QMenu;
class QProgressBar;
class QTableView;
class QToolButton;

// Shows only the mails that failed or were not sent, when asked to.
class ProblemFilter final : public QSortFilterProxyModel {
public:
  using QSortFilterProxyModel::QSortFilterProxyModel;
  void SetOnlyProblems(bool only);
  bool OnlyProblems() const noexcept { return only_; }

protected:
  bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
  bool only_ = false;
};

class MailingView final : public QWidget {
  Q_DECLARE_TR_FUNCTIONS(MailingView)

public:
  // Lies over the page, around start (which keeps its place); run composes
  // the mails shown.
  MailingView(QWidget* page, QWidget* start, DistributionRun& run);

  // Reads the control file and the journal again (not during a run).
  void Reload();
  // The run's own look over the control file: its rows are the run's.
  void RunChecked(const mailingcheck::Report& report);
  // After a run: the rows as they ended, the control file read again where
  // it changed meanwhile.
  void RunEnded();

  // Opens a file or folder with the desktop's program; tests replace it.
  std::function<bool(const QUrl&)> OpenUrl;
  // Shows mail `number` (of the rows) as it will go out; nullptr when it
  // cannot be composed (the reason goes to the summary line's tool tip).
  MailWindow* ShowMail(int number);

  MailingModel Model;
  ProblemFilter Filter;
  QLabel* Summary;
  QProgressBar* MailsBar;
  QProgressBar* BytesBar;
  QCheckBox* OnlyProblems;
  QToolButton* OpenButton;
  QTableView* List;
  QAction* OpenLog;
  QAction* OpenFolder;
  QAction* OpenReport;
  QPointer<MailWindow> Shown;

protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void Watch();
  void Load(mailingcheck::Report report, bool rowsFromJournal);
  QString SummaryText(const RunJournal::Earlier* earlier, const std::string& digest) const;
  void UpdateBars();
  void UpdateOpeners();
  void Open(const std::string& path);
  void Place();

  QWidget* start_;
  DistributionRun& run_;
  QFileSystemWatcher watcher_;
  QTimer reload_;
  bool changedDuringRun_ = false;
  bool inRun_ = false;
};
