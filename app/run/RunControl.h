// What the parts of one distribution run share: whom the run tells, what
// it has come to, why it stops, and the mail being tried. The run
// (DistributionRun) owns it; its collaborators (the component's events, a
// try's outcome, the retry policy, the account's connection, the copies'
// sender, the run's files) hold a reference and read or set it on the one
// thread that processes the messages.
#pragma once

#include "app/frontend/RunCounts.h"
#include "app/frontend/RunFrontEnd.h"
#include "app/ledger/MailingLedger.h"

#include <optional>
#include <string>
#include <utility>

// One try of one mail, owned by the run while the component sends it: the
// mail, and what the component's events learn of this try.
struct MailTry {
  explicit MailTry(RunMail mail) : Mail(std::move(mail)) {}

  RunMail Mail;
  // An attachment could not be opened while the mail was composed.
  bool AttachmentMissed = false;
  // What failed the connection attempt, in detail.
  std::string ConnectCause;
  // Its attachments were being encoded.
  bool Encoding = false;
  // "Connection Required. Connect?" was answered no.
  bool ConnectDeclined = false;
  // Unattended, the host name of line 1 did not resolve.
  bool HostNotFound = false;
  // Its end-of-data line is on its way: the server may take the mail now.
  bool EndOfDataSent = false;

  // Forgets what the last send of this try learnt, before the next one.
  void NewSend() {
    ConnectCause.clear();
    Encoding = false;
    ConnectDeclined = false;
    HostNotFound = false;
    EndOfDataSent = false;
  }
};

struct RunControl {
  explicit RunControl(RunFrontEnd& frontEnd) : FrontEnd(frontEnd) {}

  RunFrontEnd& FrontEnd;
  RunCounts Counts;
  RunStop Stopped = RunStop::None;
  // An end has been requested: the wait in progress ends, and nothing
  // more is asked or sent.
  bool CloseRequested = false;
  // Nobody answers an error box (a termination signal, a program without
  // a window).
  bool Unattended = false;
  // What kind of run this is: a preview writes the mails instead of
  // sending them; a test send sends them to one address.
  bool Preview = false;
  bool Test = false;
  // Why the rest of the run's mails are not sent (a refused login, a
  // certificate that fails); empty while they are.
  std::string StopReason;
  // The mail being tried, while it is.
  std::optional<MailTry> Current;

  // False once an end has been requested: questions are then answered
  // with no instead of being asked.
  bool MayAsk() const noexcept { return !CloseRequested; }
  // Every further mail would meet the same answer: none is sent.
  void StopSending(std::string reason) {
    StopReason = std::move(reason);
    Stopped = RunStop::Refused;
  }
};
