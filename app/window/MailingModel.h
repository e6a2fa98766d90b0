// The window's list of the mailing: one row a mail of the control file, as
// the look over it found the mail (recipient, files, findings), and what
// became of it, before, during and after a run.
//
// A run tells every step of every mail (DistributionRun's per-mail hooks);
// the model takes each in constant time and lets the views know at most
// every FlushMs, in one range of rows, so that a run of many small mails
// is not slowed by repainting.
#pragma once

#include "app/ledger/MailingLedger.h"
#include "app/ledger/RunJournal.h"
#include "app/mailing/MailingCheck.h"

#include <QAbstractTableModel>
#include <QCoreApplication>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class MailingModel final : public QAbstractTableModel {
  Q_DECLARE_TR_FUNCTIONS(MailingModel)

public:
  enum Column {
    NumberColumn,
    RecipientColumn,
    FilesColumn,
    CheckColumn,
    StateColumn,
    DetailsColumn
  };
  static constexpr int ColumnCount = 6;
  // Ordered as a sort by state shows them: what needs a look first.
  enum class State { Failed, NotSent, Unknown, Deferred, Sending, Waiting, AcceptedBefore, Sent };
  // The row's State (as int), and what a column sorts by.
  static constexpr int StateRole = Qt::UserRole + 1;
  static constexpr int SortRole = Qt::UserRole + 2;
  static constexpr int FlushMs = 100;

  explicit MailingModel(QObject* parent = nullptr);

  // A new look over the control file: every mail waiting, or, with the
  // journal's records of this mailing (earlier, keyed by digest), accepted
  // before or unknown where an earlier run left it so.
  void Load(mailingcheck::Report mailing, const RunJournal::Earlier* earlier = nullptr,
            const std::string& digest = {});
  const mailingcheck::Report& Mailing() const noexcept { return mailing_; }

  // What a run tells of its mails (numbered from 1, as the rows).
  void Starting(int number);
  void Progress(int64_t sent, int64_t total);
  void Identified(int number, const std::string& messageId);
  void Ended(int number, bool sent, const std::string& reason);
  void NotSent(int number, const std::string& reason);
  void Unknown(int number, const std::string& text);
  void PassedOver(int number, bool accepted, const std::string& text);
  void Deferred(int number, const std::string& reason, uint32_t waitSeconds);

  State StateOf(int number) const;
  // The Message-ID of a sent mail, the reason of one that was not.
  std::string DetailsOf(int number) const;
  // Mails with an outcome, of all.
  int Done() const noexcept { return done_; }
  int Mails() const noexcept { return static_cast<int>(rows_.size()); }
  // The mail in progress (0: none) and its bytes sent of its total.
  int Current() const noexcept { return current_; }
  int64_t CurrentSent() const noexcept { return currentSent_; }
  int64_t CurrentTotal() const noexcept { return currentTotal_; }

  // Lets the views know of every change so far, now; the timer does it
  // otherwise. OnFlushed follows every flush (progress bars).
  void Flush();
  std::function<void()> OnFlushed;

  static QString StateName(State state);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

private:
  struct Row {
    State state = State::Waiting;
    std::string details; // Message-ID or reason
    int64_t sent = 0;
    int64_t total = 0;
  };

  // The row of a mail, or nullptr for a number the list does not have.
  Row* At(int number);
  void SetState(int number, State state, std::string details);
  void Changed(int number);
  QString Files(const mailingcheck::CheckedMail& mail) const;
  QString Check(const mailingcheck::CheckedMail& mail) const;
  QString StateText(const Row& row) const;

  mailingcheck::Report mailing_;
  std::vector<Row> rows_;
  int done_ = 0;
  int current_ = 0;
  int64_t currentSent_ = 0;
  int64_t currentTotal_ = 0;
  int dirtyFirst_ = -1;
  int dirtyLast_ = -1;
  QTimer flush_;
};

// Text from the control file or a server: UTF-8 where it is valid, else
// windows-1252, as the mails encode it.
QString FileText(const std::string& text);
