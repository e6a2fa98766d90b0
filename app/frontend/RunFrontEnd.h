// How a run reaches whoever started it: the window, with its dialogs and
// status bar, or the batch program, which answers on its own and prints.
// The run asks its questions and tells its progress only through this
// interface, so that it needs no widget; every call comes on the thread
// that processes the messages.
#pragma once

#include "app/mailing/MailingCheck.h"
#include "platform/Secret.h"

#include <cstdint>
#include <string>
#include <vector>

// How a run reaches the person (or the program) that started it.
class RunFrontEnd {
public:
  virtual ~RunFrontEnd() = default;

  // Tells something; the run goes on once it has been taken note of.
  virtual void Information(const std::string& text) = 0;
  // A yes/no question; true for yes (OK).
  virtual bool Confirm(const std::string& text) = 0;
  // A question whose answers each say what they do; the last one sends
  // nothing, and is what a close or Esc gives. Returns the index of the
  // answer; byDefault is the one Enter gives. Nobody to ask: the last.
  virtual int Choose(const std::string& /*text*/, const std::vector<std::string>& answers,
                     int /*byDefault*/) {
    return static_cast<int>(answers.size()) - 1;
  }
  // A plain message; the run goes on once it has been taken note of.
  virtual void Message(const std::string& text) = 0;
  // Asks for a text; true with the answer in value, false when declined.
  virtual bool Input(const std::string& caption, const std::string& prompt, std::string& value) = 0;
  // The run's single status text: each new one replaces the last.
  virtual void Status(const std::string& text) = 0;

  // What a front end may follow beyond the status text; the window does not.
  // A mail (counted from 1 in this run) is about to go out.
  virtual void MailStarting(int /*number*/, const std::string& /*recipient*/) {}
  // A mail has ended: sent, or failed with the reason the log gives (one
  // line: the server's reply or what failed, in words).
  virtual void MailEnded(int /*number*/, const std::string& /*recipient*/, bool /*sent*/,
                         const std::string& /*failure*/) {}
  // What failed a connection attempt, in detail ("cannot connect to
  // 127.0.0.1 port 2699: connection refused"), just before the message or
  // question about it; the window's boxes keep their own texts.
  virtual void ConnectFailed(const std::string& /*cause*/) {}
  // A file listed for a mail is not there: a control-file line that names
  // no file, or an attachment that cannot be opened.
  virtual void FileNotFound(const std::string& /*name*/) {}
  // The message streams to the server: bytes sent so far of its total.
  virtual void Progress(int64_t /*sent*/, int64_t /*total*/) {}
  // A mail failed for now (a 4xx reply, a lost connection, a time-out) and
  // is tried again in waitSeconds, its retry-th retry of retries.
  virtual void MailDeferred(int /*number*/, const std::string& /*recipient*/,
                            const std::string& /*reason*/, int /*retry*/, int /*retries*/,
                            uint32_t /*waitSeconds*/) {}
  // A mail that is not sent: the run stopped before it (its limit, a
  // refusal of the whole run), with the reason.
  virtual void MailNotSent(int /*number*/, const std::string& /*recipient*/,
                           const std::string& /*reason*/) {}
  // A mail whose end of data went out and got no answer: the server may
  // have taken it, so it is not tried again (text: why).
  virtual void MailUnknown(int number, const std::string& recipient, const std::string& text) {
    MailEnded(number, recipient, false, text);
  }
  // A resumed run passes over a mail that the journal shows accepted, or
  // cut off while it was being sent (outcome unknown); the text says which.
  virtual void MailPassedOver(int /*number*/, const std::string& /*recipient*/, bool /*accepted*/,
                              const std::string& /*text*/) {}
  // The Message-ID a mail was composed with, told before the mail's end.
  virtual void MailIdentified(int /*number*/, const std::string& /*messageId*/) {}
  // The copy of an accepted mail in the Sent folder failed (the mail itself
  // was sent; it is not sent again).
  virtual void CopyFailed(int /*number*/, const std::string& /*recipient*/,
                          const std::string& /*reason*/) {}
  // What the look over the control file before the first mail found: one
  // text a finding, then the summary of the mails' number and sizes.
  virtual void Checked(const std::vector<std::string>& /*findings*/,
                       const std::string& /*summary*/) {}
  // The same look in full, just after Checked: its mails are this run's,
  // numbered as the run numbers them.
  virtual void MailingChecked(const mailingcheck::Report& /*report*/) {}
  // A step of the close sequence failed while nobody is there to answer an
  // error box; the sequence goes on with its next step.
  virtual void CloseStepFailed(const std::string& text) { Information(text); }

  // Securing the connection or the login failed: the person must see why.
  virtual void Error(const std::string& text) { Information(text); }
  // Whether the front end can ask for a password (the window can; a
  // program without a window cannot, and the run then refuses to start
  // where one would be needed).
  virtual bool AsksForPasswords() const { return false; }
  // Asks for the password of a login, the characters hidden; true with the
  // password in value.
  virtual bool Password(const std::string& /*prompt*/, platform::Secret& /*value*/) {
    return false;
  }
};
