// The answers to the SMTP component's events: one handler an event, each
// turning it into a status text, a log line, a question or a change of the
// try's state, in that order (a box before its log line). Two of them
// decide how the run goes on: KVSMTP1ConnectionRequired connects when the
// person agrees, and KVSMTP1InvalidHost lets them name another server.
// The handlers are bound to the component by Wire, with the journal's two
// hooks around the end of data: a mail's "sending" record is written as
// its commands go out, and its end of data waits until that is on the disk.
#pragma once

#include "app/run/AccountConnector.h"
#include "app/run/MailOutcome.h"
#include "app/run/RetryPolicy.h"
#include "app/run/RunFiles.h"

#include <cstdint>
#include <string>

class MailingLedger;
class TComponent;
class TKVSMTP;
class TObject;

class ComponentEvents {
public:
  ComponentEvents(RunControl& control, RunFiles& files, MailingLedger& ledger, TKVSMTP& smtp,
                  RetryPolicy& retry, AccountConnector& accounts, MailOutcome& outcome)
      : control_(control), files_(files), ledger_(ledger), KVSMTP1(smtp), retry_(retry),
        accounts_(accounts), outcome_(outcome) {}

  // Binds every handler below, and the journal's hooks, to the component.
  void Wire();

  void KVSMTP1Connect(TObject* Sender);
  void KVSMTP1Disconnect(TObject* Sender);
  void KVSMTP1Status(TComponent* Sender, const std::string& Status);
  void KVSMTP1EncodeStart(const std::string& Filename);
  void KVSMTP1EncodeEnd(const std::string& Filename);
  void KVSMTP1ConnectionFailed(TObject* Sender);
  void KVSMTP1ConnectionRequired(bool& Handled);
  void KVSMTP1Failure(TObject* Sender);
  void KVSMTP1HostResolved(TComponent* Sender);
  void KVSMTP1InvalidHost(bool& Handled);
  void KVSMTP1PacketSent(TObject* Sender);
  void KVSMTP1RecipientNotFound(const std::string& Recipient);
  void KVSMTP1SendStart(TObject* Sender);
  void KVSMTP1Success(TObject* Sender);
  void KVSMTP1HeaderIncomplete(bool& handled, int32_t hiType);
  void KVSMTP1AttachmentNotFound(const std::string& Filename);
  void KVSMTP1AuthenticationFailed(bool& Handled);
  // The connection runs over TLS, the server's certificate verified.
  void KVSMTP1Secured(TComponent* Sender, const std::string& Description);
  void KVSMTP1LoggedIn(TComponent* Sender, const std::string& User);

private:
  void Log(const std::string& text) { files_.Log(text); }

  RunControl& control_;
  RunFiles& files_;
  MailingLedger& ledger_;
  TKVSMTP& KVSMTP1;
  RetryPolicy& retry_;
  AccountConnector& accounts_;
  MailOutcome& outcome_;
};
