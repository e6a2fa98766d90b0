// TKVSMTP: the SMTP client component and its message TPostMessage. The
// component holds one message at a time and composes it into header lines
// (FinalHeader) and the text that follows them (BodyStream): a plain text, or
// a multipart/mixed body with one base64 part per attached file, declared by
// the file's type. Every message gets a Date and a Message-ID of its own. The
// whole message is composed in memory before anything of it is sent.
//
// The dialogue with the server (RFC 5321, HELO only) goes one command at a
// time through the transport's Transaction: greeting and HELO on Connect;
// RSET, MAIL FROM, one RCPT TO per recipient, DATA, the message and the
// end-of-data line for each SendPost; QUIT on Disconnect. A connection serves
// any number of messages. Failures are exceptions carrying the server's reply
// line or a fixed text.
//
// With TLS, a login or Submission.Ehlo, Connect says EHLO and secures the
// connection and logs in between the greeting and OnConnect: TLS from the
// first byte, or EHLO, STARTTLS and EHLO again, then AUTH. Where that EHLO
// offers PIPELINING (RFC 2920), a mail's MAIL FROM, RCPT TOs and DATA go
// out in one write and their replies are read in order, each judged as a
// lone command's would be; a reply no command of the group can get ends the
// connection. Where CHUNKING (RFC 3030) is offered too, the whole message
// goes in that write as one BDAT chunk, without dot-stuffing, and an empty
// BDAT LAST ends it once EndOfDataMayGo lets it; a connection lost after that,
// before its reply, fails the mail without sending it again, as one lost
// after DATA's end does. RSET goes first only after a transaction that did
// not complete.
//
// Replies are read whole (RFC 5321 4.2.1 multi-line form; the transport
// bounds each line) and judged in one place, per step. Bytes that arrive
// while no command is outstanding are set aside before HELO and before each
// mail, never taken for a reply; a connection that the server has ended
// meanwhile is noticed then, and the mail asks for a new one. A mail counts
// as sent only when the server answers its end of data with a 2xx reply; a
// mail none of whose recipients was accepted gets RSET instead of DATA and
// fails with the server's last refusal.
#pragma once

#include "encoder/KVUUE.h"
#include "platform/Streams.h"
#include "platform/StringList.h"
#include "smtp/KVExtstr.h"
#include "smtp/Submission.h"
#include "transport/Lcore.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum TSubType : uint8_t { mtPlain, mtEnriched, mtSgml, mtTabSeperated, mtHtml };

// hiType: 1 = the sender address is missing, 2 = no recipient in any list.
using THeaderInComplete = std::function<void(bool& handled, int32_t hiType)>;
using TRecipientNotFound = std::function<void(const std::string& Recipient)>;
using TFileItem = std::function<void(const std::string& Filename)>;

// One mail. Its lists live as long as the message: assigning a list to one of
// them copies the lines in, so later changes to the source do not reach it.
class TPostMessage : public TPersistent {
public:
  TPostMessage() = default;
  TPostMessage(const TPostMessage&) = delete;
  TPostMessage& operator=(const TPostMessage&) = delete;

  std::string FromAddress;
  std::string FromName;
  TStringList ToAddress;
  TStringList ToCarbonCopy;
  // Reach the envelope only; no header line lists them.
  TStringList ToBlindCarbonCopy;
  // One line per entry, without line ends.
  TStringList Body;
  // One file path per entry.
  TStringList Attachments;
  std::string Subject;
  // The subject holds "=?" as text (a value filled into it), not as encoded
  // words: it goes out in encoded words itself, so that no reader decodes it.
  bool SubjectQuotesEncodedWords = false;
  std::string LocalProgram;
  std::string Date;
  std::string ReplyTo;
};

class TKVSMTP : public TLinkcore {
public:
  explicit TKVSMTP(TComponent* Owner);
  ~TKVSMTP() override;

  // Empties the recipient lists and the attachments; everything else stays.
  void ClearPost();

  // --- Dialogue --------------------------------------------------------------
  // Connects, reads the greeting and says HELO with UserID; fires OnConnect.
  // A UserID with a line break or a NUL byte is refused before it is sent.
  // With TLS or a login in Submission: TLS (from the first byte, or by
  // STARTTLS after EHLO), EHLO and AUTH instead of HELO; then OnConnect,
  // OnSecured and OnLoggedIn. Their failures are ESubmissionError or
  // ETlsError, and the connection is dropped without another word in clear.
  void Connect() override;
  // Says QUIT and closes the connection, whatever the answer; fails with the
  // reply line when the server refuses the QUIT.
  void Disconnect() override;
  // Composes and sends PostMessage; does nothing while the component is busy.
  void SendPost();
  // The reply line or error text that failed the last Connect or SendPost;
  // empty after a success.
  const std::string& FailureReply() const noexcept { return failureReply_; }
  // The steps of the dialogue, each with its own reading of a reply's code.
  enum class TStep { None, Greeting, Helo, Rset, Mail, Rcpt, Data, EndOfData, Quit };
  // Where a reply refused the last SendPost, and the reply's code; None and
  // 0 when it failed otherwise (a lost connection, a time-out, a fault of
  // the message) or did not fail. A mail none of whose recipients was
  // accepted is refused at Rcpt, with the last refusal's code.
  TStep RefusedAt() const noexcept { return refusedAt_; }
  int RefusalCode() const noexcept { return refusalCode_; }
  // The server's answer to the end of data of the last mail it accepted:
  // often it names the mail in the server's queue.
  const std::string& AcceptReply() const noexcept { return acceptReply_; }
  // Ends the wait in progress, or closes an idle connection without QUIT.
  void StopActivity() override;
  // Closes the connection without QUIT and forgets what was received.
  void DropConnection();
  // Replaces a reply line by the last line of its reply.
  void ReadFullReply(std::string& Reply);
  // The address an RCPT command uses for a recipient entry.
  static std::string ExtractAddress(const std::string& Entry);

  // --- Composition ---------------------------------------------------------
  // Rebuilds FinalHeader and BodyStream from PostMessage. Refuses a message
  // whose header texts or list entries hold a line break or a NUL byte,
  // before changing anything. Encoded lines that begin with "." get another
  // in front, as body lines do. An attachment that cannot be opened fires
  // OnAttachmentNotFound and fails with "Cannot open file <entry>". A Cancel
  // made while an attachment is encoded ends the encoding within a few MiB of
  // text, with EAbortError "Encoding canceled".
  //
  // The Date line is PostMessage.Date when set, else the moment of the
  // composition; the Message-ID is new for every composition. A body of
  // ASCII lines of at most 998 bytes goes out as it is, declared us-ascii;
  // any other body as UTF-8 in quoted-printable lines (a body that is not
  // UTF-8 is taken to be windows-1252 and converted).
  void ComposeMessage();
  // Appends the part of attachment Index (counted from 1) to BodyStream.
  void ComposeAttachment(int32_t Index);

  bool Busy() const noexcept { return busy_; }
  // What the server's EHLO offered on this connection; nothing after HELO.
  const EhloCapabilities& Offered() const noexcept { return offered_; }
  // The mails on this connection go in pipelined groups (RFC 2920).
  bool Pipelined() const noexcept { return pipelining_; }

  // --- Submission: TLS and login -------------------------------------------
  // How the next connection is secured and who logs in. The defaults (no
  // TLS, no user) keep the plain HELO dialogue byte for byte.
  SubmissionSettings Submission;
  // Trust anchors for the server's certificate beyond the system's, as PEM.
  std::string TrustAnchors;
  // Asked for the secret of Submission.User before a connection that logs
  // in is made: a source that fails then fails before the server is reached.
  std::function<platform::Secret()> OnSecretRequired;
  // After OnConnect, for a connection over TLS: the TLS version and cipher.
  TOnStatus OnSecured;
  // After OnSecured, for a connection with a login: the user.
  TOnStatus OnLoggedIn;

  // --- Published settings and events ---------------------------------------
  // Fired once the server has greeted and accepted HELO, never for the bare
  // TCP connection: hides the transport's event of that name.
  TNotifyEvent OnConnect;
  std::string UserID;
  TPostMessage PostMessage;
  // The header lines of the message last composed, without line ends.
  TExStringList FinalHeader;
  UUMethods EncodeType = uuMime;
  // A successful send ends with ClearPost.
  bool ClearParams = true;
  // Kept with the settings only: the text part is always plain text.
  TSubType SubType = mtPlain;

  TRecipientNotFound OnRecipientNotFound;
  THeaderInComplete OnHeaderIncomplete;
  TNotifyEvent OnSendStart;
  TNotifyEvent OnSuccess;
  TNotifyEvent OnFailure;
  TFileItem OnEncodeStart;
  TFileItem OnEncodeEnd;
  TFileItem OnAttachmentNotFound;
  THandlerEvent OnAuthenticationFailed;

  // --- Composed text --------------------------------------------------------
  // Everything that follows the header: body lines and attachment parts.
  TMemoryStream BodyStream;
  // The MIME boundary of the last composed message with attachments.
  std::string Boundary;
  // The Message-ID that FinalHeader holds, angle brackets included: new with
  // every composition that gets as far as the header.
  std::string MessageID;

  // Fired before the end of data can go out, early enough that slow work
  // it starts (a record's sync) runs while the commands before the end are
  // on their way: for a text of up to JoinLimit bytes, which goes out with
  // its end in one write, before RSET (HELO path) or before the pipelined
  // group; for a larger text, once the
  // text is out. What escapes the handler fails the mail, and no end of
  // data goes out.
  TNotifyEvent OnBeforeEndOfData;
  // Asked right before the end of data (the end-of-data line, or BDAT's
  // last chunk) goes out, after OnBeforeEndOfData: while it answers false
  // the end waits, taking turns of the message loop (a Cancel ends the
  // wait, failing the mail with nothing more sent). It answers true at
  // the last moment at which the server has certainly not taken the mail.
  // What escapes it fails the mail, and no end of data goes out.
  std::function<bool()> EndOfDataMayGo;

private:
  static bool Refused(TStep step, int code);
  static bool ClosesTheConnection(int code);

  class Link;

  void Greet();
  void SayHelo();
  // TLS and the login with the secret fetched for it; the user logged in as
  // (empty without a login).
  std::string Secure(const platform::Secret& secret);
  // Sends a command (or, with a secret, a line holding it) and reads every
  // line of its reply.
  SmtpReply ReadReply(const std::string& first);
  void CheckHeader();
  // Sends a command and reads its whole reply; returns the reply's first line.
  std::string CommandReply(const std::string& line);
  // Sends a command; a reply that refuses the step fails with the reply line.
  void Command(const std::string& line, TStep step);
  // Reports and drops what the server sent unasked; notices a dead connection.
  void SetAsideUnread();
  // Reports and drops the bytes; a 421 among them ends the connection.
  void SetAside(const std::string& unread);
  void Reset();
  void SendRecipients();
  // Reports and drops what has been received and not read, without a read.
  void SetAsideReceived();
  // After DATA's 354; announced: OnBeforeEndOfData has been fired.
  std::string SendTextAndEnd(bool announced);
  // Waits until EndOfDataMayGo lets the end of data go.
  void AwaitEndOfData();

  // One command of a pipelined group, and the recipient entry of an RCPT.
  struct GroupCommand {
    TStep step;
    std::string entry;
  };
  std::string SendPipelined();
  std::string ReadGroupReplies(std::string first, const std::vector<GroupCommand>& group,
                               bool chunked);
  // A reply that answers no command of the group: the connection ends.
  [[noreturn]] void EndOutOfStep(const std::string& reply);

  void CheckLineBreaks() const;
  void ComposeHeader();
  // The lines that declare the text: its content type, and its transfer
  // encoding when it is quoted-printable.
  std::string TextPartHeader() const;
  void AppendBodyLines();
  int64_t EstimateBodySize() const;

  // Notes the step and code of a reply that refuses the mail being sent.
  void NoteRefusal(TStep step, int code) noexcept;

  bool busy_ = false;
  std::string failureReply_;
  TStep refusedAt_ = TStep::None;
  int refusalCode_ = 0;
  std::string acceptReply_;
  // What the server's EHLO offered on this connection; nothing after HELO.
  EhloCapabilities offered_;
  bool pipelining_ = false;
  // The last transaction on this connection did not complete: RSET first.
  bool resetDue_ = false;
  // A mail has been tried on this connection since it was made.
  bool connectionUsed_ = false;
  // The body of the message being composed goes out quoted-printable.
  bool quotedText_ = false;
};
