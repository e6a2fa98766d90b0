/*
 * Keeps one row of state for each mail of a checked mailing, in the order of its Each list, and
 * builds the six columns from that row and the mail's check results. A run's hooks go through At,
 * which ignores numbers outside 1 to the row count. SetState keeps the Done count in step, and
 * Changed widens a single dirty range of rows and starts a single-shot timer. Flush then tells the
 * views of that range at once and calls OnFlushed. Before Load the list has no rows, so every hook
 * is ignored.
 */
#include "app/window/MailingModel.h"

#include "platform/SysUtils.h"
#include "smtp/KVMimeText.h"

#include <QApplication>
#include <QIcon>
#include <QStyle>
#include <algorithm>
#include <utility>

QString FileText(const std::string& text) {
  // Text that is already valid UTF-8 is kept as it is, and anything else is converted byte by byte
  // from windows-1252.
  const std::string utf8 = kvmime::IsUtf8(text) ? text : kvmime::Windows1252ToUtf8(text);
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

namespace {

QString Size(int64_t bytes) {
  return FileText(mailingcheck::SizeText(bytes));
}

bool HasOutcome(MailingModel::State state) {
  using S = MailingModel::State;
  // Waiting, Sending and Deferred mails still have something to happen to them, so they do not
  // count toward Done.
  return state != S::Waiting && state != S::Sending && state != S::Deferred;
}

} // namespace

MailingModel::MailingModel(QObject* parent) : QAbstractTableModel(parent) {
  // The timer is single-shot and Changed starts it only when it is idle. A burst of changes is
  // therefore shown at most 100 ms after its first change, however long the burst lasts.
  flush_.setSingleShot(true);
  flush_.setInterval(FlushMs);
  connect(&flush_, &QTimer::timeout, this, [this] { Flush(); });
}

void MailingModel::Load(mailingcheck::Report mailing, const RunJournal::Earlier* earlier,
                        const std::string& digest) {
  beginResetModel();
  mailing_ = std::move(mailing);
  rows_.assign(mailing_.Each.size(), Row{});
  done_ = 0;
  current_ = 0;
  currentSent_ = currentTotal_ = 0;
  dirtyFirst_ = dirtyLast_ = -1;
  // The ledger's entries line up with the mails by index, and a null entry leaves its mail
  // waiting. Only accepted mails, and mails left in the middle of sending, count as done.
  if (earlier) {
    const std::vector<const RunJournal::Entry*> entries =
        MailingLedger::EntriesOf(*earlier, digest, mailing_);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const RunJournal::Entry* entry = entries[i];
      if (!entry) continue;
      if (entry->State == MailState::Accepted)
        rows_[i] = {State::AcceptedBefore, entry->MessageId, 0, 0};
      else if (entry->State == MailState::Sending)
        rows_[i] = {State::Unknown, entry->Text.empty() ? entry->MessageId : entry->Text, 0, 0};
      else
        continue;
      ++done_;
    }
  }
  endResetModel();
  // A reset does not pass through the timer, so the progress bars learn of the new counts here.
  if (OnFlushed) OnFlushed();
}

MailingModel::Row* MailingModel::At(int number) {
  if (number < 1 || number > static_cast<int>(rows_.size())) return nullptr;
  return &rows_[static_cast<std::size_t>(number - 1)];
}

void MailingModel::Changed(int number) {
  const int row = number - 1;
  // Mails 5 and then 2 leave rows 1 to 4 dirty, and the rows between them are repainted as well.
  dirtyFirst_ = dirtyFirst_ < 0 ? row : std::min(dirtyFirst_, row);
  dirtyLast_ = std::max(dirtyLast_, row);
  if (!flush_.isActive()) flush_.start();
}

void MailingModel::SetState(int number, State state, std::string details) {
  Row* row = At(number);
  if (!row) return;
  // The count moves by the difference of the two outcomes. Sending to Sent adds 1, Deferred to
  // Sending adds 0, and Sent set again adds 0, so repeated calls do not count twice.
  done_ += static_cast<int>(HasOutcome(state)) - static_cast<int>(HasOutcome(row->state));
  row->state = state;
  row->details = std::move(details);
  Changed(number);
}

void MailingModel::Starting(int number) {
  Row* row = At(number);
  if (!row) return;
  current_ = number;
  currentSent_ = currentTotal_ = 0;
  row->sent = row->total = 0;
  SetState(number, State::Sending, {});
}

void MailingModel::Progress(int64_t sent, int64_t total) {
  currentSent_ = sent;
  currentTotal_ = total;
  // Progress always belongs to the current mail; with none current (0), only the totals are kept.
  Row* row = At(current_);
  if (!row) return;
  row->sent = sent;
  row->total = total;
  Changed(current_);
}

void MailingModel::Identified(int number, const std::string& messageId) {
  Row* row = At(number);
  if (!row) return;
  row->details = messageId;
  Changed(number);
}

void MailingModel::Ended(int number, bool sent, const std::string& reason) {
  Row* row = At(number);
  if (!row) return;
  // A sent mail keeps its Message-ID as the detail.
  SetState(number, sent ? State::Sent : State::Failed, sent ? row->details : reason);
  // The current mail is cleared only when it is this one, so a late call for another mail leaves
  // it in place.
  if (number == current_) current_ = 0;
}

void MailingModel::NotSent(int number, const std::string& reason) {
  SetState(number, State::NotSent, reason);
  if (number == current_) current_ = 0;
}

void MailingModel::Unknown(int number, const std::string& text) {
  SetState(number, State::Unknown, text);
  if (number == current_) current_ = 0;
}

void MailingModel::PassedOver(int number, bool accepted, const std::string& text) {
  SetState(number, accepted ? State::AcceptedBefore : State::Unknown, text);
}

void MailingModel::Deferred(int number, const std::string& reason, uint32_t waitSeconds) {
  // The text is stored as UTF-8, which FileText later takes as it is.
  SetState(number, State::Deferred,
           tr("tried again in %1 s: %2").arg(waitSeconds).arg(FileText(reason)).toStdString());
  if (number == current_) current_ = 0;
}

MailingModel::State MailingModel::StateOf(int number) const {
  // A number the list does not have reads as waiting, with empty details.
  if (number < 1 || number > static_cast<int>(rows_.size())) return State::Waiting;
  return rows_[static_cast<std::size_t>(number - 1)].state;
}

std::string MailingModel::DetailsOf(int number) const {
  if (number < 1 || number > static_cast<int>(rows_.size())) return {};
  return rows_[static_cast<std::size_t>(number - 1)].details;
}

void MailingModel::Flush() {
  // Stopping the timer cancels the pending flush, since this one covers the same rows. OnFlushed
  // runs even when nothing was dirty.
  flush_.stop();
  if (dirtyFirst_ >= 0) emit dataChanged(index(dirtyFirst_, 0), index(dirtyLast_, ColumnCount - 1));
  dirtyFirst_ = dirtyLast_ = -1;
  if (OnFlushed) OnFlushed();
}

QString MailingModel::StateName(State state) {
  switch (state) {
  case State::Waiting:
    return tr("waiting");
  case State::Sending:
    return tr("sending");
  case State::Sent:
    return tr("sent");
  case State::Failed:
    return tr("failed");
  case State::NotSent:
    return tr("not sent");
  case State::Unknown:
    return tr("unknown");
  case State::AcceptedBefore:
    return tr("accepted before");
  case State::Deferred:
    return tr("deferred");
  }
  return {};
}

QString MailingModel::StateText(const Row& row) const {
  // Until a total is known, the row just reads "sending".
  if (row.state == State::Sending && row.total > 0)
    return tr("sending, %1 of %2").arg(Size(row.sent), Size(row.total));
  return StateName(row.state);
}

QString MailingModel::Files(const mailingcheck::CheckedMail& mail) const {
  QStringList files;
  for (const auto& file : mail.Files) {
    const QString name = FileText(platform::ExtractFileName(file.Path));
    files << (file.Found ? tr("%1 (%2)").arg(name, Size(file.Bytes))
                         : tr("%1 (not found)").arg(name));
  }
  return files.join(QStringLiteral(", "));
}

QString MailingModel::Check(const mailingcheck::CheckedMail& mail) const {
  QStringList problems;
  if (mail.InvalidAddress) problems << tr("invalid address");
  if (mail.ListedBefore > 0) problems << tr("listed twice (line %1)").arg(mail.ListedBefore);
  const auto missing = std::count_if(mail.Files.begin(), mail.Files.end(),
                                     [](const auto& file) { return !file.Found; });
  if (missing == 1) problems << tr("file not found");
  if (missing > 1) problems << tr("%1 files not found").arg(missing);
  if (mail.FieldProblems == 1) problems << tr("a problem with its fields");
  if (mail.FieldProblems > 1) problems << tr("%1 problems with its fields").arg(mail.FieldProblems);
  return problems.isEmpty() ? tr("ok") : problems.join(QStringLiteral("; "));
}

int MailingModel::rowCount(const QModelIndex& parent) const {
  // The table is flat, so an item has no child rows.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int MailingModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : ColumnCount;
}

QVariant MailingModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const Row& row = rows_[static_cast<std::size_t>(index.row())];
  const mailingcheck::CheckedMail& mail = mailing_.Each[static_cast<std::size_t>(index.row())];
  const bool problem = mail.InvalidAddress || mail.ListedBefore > 0 || !mail.Findings.empty();
  if (role == StateRole) return static_cast<int>(row.state);
  if (role == SortRole) {
    switch (index.column()) {
    case NumberColumn:
      return mail.Number;
    case FilesColumn:
      return static_cast<qlonglong>(mail.Bytes);
    case CheckColumn:
      return static_cast<int>(mail.Findings.size());
    // Within a state, the order of the control file.
    case StateColumn:
      // State first, then number: Failed mail 12 sorts as 12, and NotSent mail 3 as 1000000003.
      // This holds while numbers stay below 1000000000.
      return static_cast<qlonglong>(row.state) * 1000000000LL + mail.Number;
    default:
      // Other columns sort by their shown text.
      return data(index, Qt::DisplayRole);
    }
  }
  if (role == Qt::DisplayRole) {
    switch (index.column()) {
    case NumberColumn:
      return mail.Number;
    case RecipientColumn:
      return FileText(mail.To.Entry);
    case FilesColumn:
      return Files(mail);
    case CheckColumn:
      return Check(mail);
    case StateColumn:
      return StateText(row);
    case DetailsColumn:
      return FileText(row.details);
    }
  }
  if (role == Qt::ToolTipRole) {
    switch (index.column()) {
    case FilesColumn: {
      QStringList paths;
      for (const auto& file : mail.Files)
        paths << FileText(file.Path);
      return paths.join(QLatin1Char('\n'));
    }
    case CheckColumn: {
      QStringList findings;
      for (const auto& finding : mail.Findings)
        findings << FileText(finding);
      return findings.join(QLatin1Char('\n'));
    }
    case DetailsColumn:
      return FileText(row.details);
    default:
      return {};
    }
  }
  if (role == Qt::DecorationRole) {
    // The style's own icons: they follow the desktop's theme.
    QStyle* style = QApplication::style();
    if (index.column() == CheckColumn && problem)
      return style->standardIcon(QStyle::SP_MessageBoxWarning);
    if (index.column() == StateColumn) {
      if (row.state == State::Failed) return style->standardIcon(QStyle::SP_MessageBoxCritical);
      if (row.state == State::NotSent || row.state == State::Unknown)
        return style->standardIcon(QStyle::SP_MessageBoxWarning);
    }
  }
  if (role == Qt::TextAlignmentRole && index.column() == NumberColumn)
    return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
  return {};
}

QVariant MailingModel::headerData(int section, Qt::Orientation orientation, int role) const {
  // Only the column titles are given, and rows have no header text.
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
  case NumberColumn:
    return tr("No.");
  case RecipientColumn:
    return tr("Recipient");
  case FilesColumn:
    return tr("Attachments");
  case CheckColumn:
    return tr("Check");
  case StateColumn:
    return tr("State");
  case DetailsColumn:
    return tr("Message-ID or reason");
  }
  return {};
}
