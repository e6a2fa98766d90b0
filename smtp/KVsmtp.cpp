#include "smtp/KVsmtp.h"

#include "encoder/QuotedPrintable.h"
#include "platform/EventLoop.h"
#include "platform/Exceptions.h"
#include "platform/FileTypes.h"
#include "platform/SysUtils.h"
#include "smtp/AddressSyntax.h"
#include "smtp/KVMimeText.h"
#include "transport/KVConst.h"
#include "transport/TlsChannel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

// --- Message model ----------------------------------------------------------

TKVSMTP::TKVSMTP(TComponent* Owner) : TLinkcore(Owner) {
  Port = 25;
  AbortHandler = [this](TObject*) { DropConnection(); };
}

// The transport's destruction must run this class's StopActivity, which it
// cannot reach from its own destructor.
TKVSMTP::~TKVSMTP() {
  BeginDestroy();
}

void TKVSMTP::ClearPost() {
  PostMessage.ToAddress.Clear();
  PostMessage.ToCarbonCopy.Clear();
  PostMessage.ToBlindCarbonCopy.Clear();
  PostMessage.Attachments.Clear();
}

// --- Dialogue ---------------------------------------------------------------

namespace {

// Sets a flag for the length of a scope, unless it was set already.
class BusyScope {
public:
  explicit BusyScope(bool& busy) : busy_(busy), owner_(!busy) { busy_ = true; }
  ~BusyScope() {
    if (owner_) busy_ = false;
  }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

private:
  bool& busy_;
  bool owner_;
};

// Texts of the message and UserID become header lines or SMTP commands: a
// line break in one would let it add lines of its own, and the transport's
// Write ends a text at its first NUL, which would cut a command's line end off.
void RefuseLineBreak(const std::string& text, const std::string& what) {
  if (text.find_first_of("\r\n") != std::string::npos)
    throw Exception(what + " holds a line break");
  if (text.find('\0') != std::string::npos) throw Exception(what + " holds a NUL byte");
}

void RefuseLineBreaks(const TStringList& list, const std::string& name) {
  for (const auto& entry : list)
    RefuseLineBreak(entry, name + " entry");
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// RFC 5321 4.2.1: a reply line goes on only when it is three digits and "-".
// Anything else, a line that begins with a blank included, ends the reply.
bool IsContinuation(const std::string& line) {
  return line.size() >= 4 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]) &&
         line[3] == '-';
}

} // namespace

// What a reply's code means for the step it answers: the one place that
// decides. Every step keeps its threshold, except the end of data, which
// only a 2xx reply accepts (RFC 5321 4.2.1, 4.3.2): a 3xx or a line without
// a code there would report a mail as sent that the server never took.
bool TKVSMTP::Refused(TStep step, int code) {
  switch (step) {
  case TStep::Helo:
    return code >= 300;
  case TStep::Rcpt:
    return code > 300;
  case TStep::EndOfData:
    return code < 200 || code > 299;
  case TStep::Quit:
    return code >= 340;
  case TStep::None:
  case TStep::Greeting:
  case TStep::Rset:
  case TStep::Mail:
  case TStep::Data:
    break;
  }
  return code >= 400;
}

// 421: the server is closing the connection (RFC 5321 3.8).
bool TKVSMTP::ClosesTheConnection(int code) {
  return code == 421;
}

void TKVSMTP::ReadFullReply(std::string& Reply) {
  while (IsContinuation(Reply))
    Reply = ReadLn();
}

std::string TKVSMTP::ExtractAddress(const std::string& Entry) {
  if (Entry.find('<') != std::string::npos)
    return ExtractField(ExtractField(Entry, '<', 2), '>', 1);
  if (Entry.find(':') != std::string::npos) return ExtractField(Entry, ':', 2);
  return Entry;
}

void TKVSMTP::Connect() {
  const bool submission = Submission.Tls != tmOff || !Submission.User.empty() || Submission.Ehlo;
  // A new session: nothing offered yet, no transaction to reset.
  offered_ = {};
  pipelining_ = false;
  resetDue_ = false;
  connectionUsed_ = false;
  std::string loggedIn;
  ForgetConnectFailure();
  try {
    {
      BusyScope busy(busy_);
      RefuseLineBreak(UserID, "UserID");
      RefuseLineBreak(Submission.User, "User");
      if (Submission.Tls == tmOff && !Submission.User.empty())
        throw ESubmissionError("A login to " + Host +
                                   " is made over TLS only (the connection has TLS off); nothing "
                                   "was sent",
                               true);
      // Fetched before the connection: a password source that fails (or
      // hangs) costs no connection, and no server waits on it.
      platform::Secret secret;
      if (!Submission.User.empty()) {
        if (!OnSecretRequired)
          throw ESubmissionError("No password is known for " + Submission.User, true);
        secret = OnSecretRequired();
      }
      TLinkcore::Connect();
      try {
        if (Submission.Tls == tmImplicit) StartTls({Host, TrustAnchors});
        Greet();
        if (submission)
          loggedIn = Secure(secret);
        else
          SayHelo();
      } catch (const EAbortError&) {
        // The wait was cancelled or the connection is gone (or its TLS
        // failed): a QUIT would only wait again for an answer that is not coming.
        DropConnection();
        throw;
      } catch (...) {
        // A connection already ended (a 421 greeting) hears no QUIT.
        if (!Connected()) throw;
        // Where TLS is required nothing goes out in clear but EHLO and
        // STARTTLS, not even QUIT.
        if (Submission.Tls == tmStartTls && !Secured()) {
          DropConnection();
          throw;
        }
        // A login refused is what the caller must hear, not how QUIT went.
        if (submission) {
          try {
            Disconnect();
          } catch (...) {
          }
          throw;
        }
        // A failed Disconnect replaces the failure that led to it.
        Disconnect();
        throw;
      }
    }
  } catch (const std::exception& failure) {
    failureReply_ = failure.what();
    throw;
  }
  failureReply_.clear();
  Fire(OnConnect, this);
  if (Secured()) Fire(OnSecured, this, TlsDescription());
  if (!loggedIn.empty()) Fire(OnLoggedIn, this, loggedIn);
}

// The connection as the submission dialogue sees it.
class TKVSMTP::Link final : public SubmissionLink {
public:
  explicit Link(TKVSMTP& smtp) : smtp_(smtp) {}

  SmtpReply Exchange(const std::string& command) override {
    // Lines that came before the command went out are no reply to it.
    smtp_.SetAsideUnread();
    return smtp_.ReadReply(smtp_.Transaction(command));
  }
  SmtpReply ExchangeSecret(const platform::Secret& line) override {
    smtp_.SetAsideUnread();
    smtp_.SendSecret(line.View());
    return smtp_.ReadReply(smtp_.ReadLn());
  }
  std::string TakeUnread() override { return smtp_.TakeUnread(); }
  void StartTls() override { smtp_.StartTls({smtp_.Host, smtp_.TrustAnchors}); }
  bool Secured() const override { return smtp_.Secured(); }
  std::string ServerName() const override { return smtp_.Host; }

private:
  TKVSMTP& smtp_;
};

std::string TKVSMTP::Secure(const platform::Secret& secret) {
  Link link(*this);
  const SubmissionOutcome outcome =
      Submit(link, Submission, UserID, [&secret] { return secret.Copy(); });
  offered_ = outcome.Offered;
  pipelining_ = offered_.Pipelining && Submission.Pipelining;
  if (outcome.SayHelo) SayHelo();
  return outcome.LoggedInAs;
}

// A reply of many lines is read whole, within reason: a server that never
// ends its reply is broken.
SmtpReply TKVSMTP::ReadReply(const std::string& first) {
  constexpr std::size_t kMostLines = 1000;
  SmtpReply reply;
  try {
    reply.Code = ParseReplyCode(first);
  } catch (const ERangeError&) {
    reply.Code = 0;
  }
  reply.Lines.push_back(first);
  while (IsContinuation(reply.Lines.back())) {
    if (reply.Lines.size() >= kMostLines)
      throw ESubmissionError(
          Host + " sent a reply of more than " + std::to_string(kMostLines) + " lines", false);
    reply.Lines.push_back(ReadLn());
  }
  return reply;
}

void TKVSMTP::Greet() {
  std::string reply = ReadLn();
  const int code = ParseReplyCode(reply);
  ReadFullReply(reply);
  if (!Refused(TStep::Greeting, code)) return;
  NoteRefusal(TStep::Greeting, code);
  // A server that closes the connection (RFC 5321 3.8) hears no QUIT: its
  // reply, not the lost connection a QUIT would meet, is why it failed.
  if (ClosesTheConnection(code)) DropConnection();
  throw Exception(reply);
}

void TKVSMTP::SayHelo() {
  // A second greeting line is no reply to HELO.
  SetAsideUnread();
  for (int attempts = 0;; ++attempts) {
    // An OnAuthenticationFailed handler may have set a new UserID.
    RefuseLineBreak(UserID, "UserID");
    std::string reply = Transaction("HELO " + UserID);
    ReadFullReply(reply);
    if (!Refused(TStep::Helo, ReplyCode())) return;
    bool handled = false;
    if (attempts == 0 && OnAuthenticationFailed) OnAuthenticationFailed(handled);
    if (!handled) throw Exception("Authentication failed");
  }
}

void TKVSMTP::Disconnect() {
  const bool wasConnected = Connected();
  ClearCanceled();
  std::exception_ptr failure;
  std::string reply;
  try {
    reply = Transaction("QUIT");
  } catch (...) {
    failure = std::current_exception();
  }
  // Taken before the close: an OnDisconnect handler may talk to the server again.
  const int code = failure ? 0 : ReplyCode();
  // A server that ended the connection on QUIT, without a reply, has had its
  // end closed and reported while QUIT waited; closing again would report it twice.
  if (wasConnected && !Connected())
    ClearReceiveBuffer();
  else
    TLinkcore::Disconnect();
  if (failure) std::rethrow_exception(failure);
  if (Refused(TStep::Quit, code)) throw Exception(reply);
}

void TKVSMTP::StopActivity() {
  if (Canceled() || !Connected()) return;
  if (busy_) {
    Cancel();
    return;
  }
  DropConnection();
}

void TKVSMTP::DropConnection() {
  TLinkcore::Disconnect();
  ClearReceiveBuffer();
}

void TKVSMTP::SendPost() {
  if (busy_) return;
  bool sent = false;
  NoteRefusal(TStep::None, 0);
  try {
    BusyScope busy(busy_);
    ComposeMessage();
    // A connection that the server ended since the last mail is noticed
    // here, so that this mail asks for a new one instead of failing on it.
    SetAsideUnread();
    CheckConnected();
    CheckHeader();
    Fire(OnSendStart, this);
    std::string reply;
    if (pipelining_) {
      reply = SendPipelined();
    } else {
      // What the hook starts (the record's sync) runs during the round
      // trips of the commands before the text.
      const bool announced = BodyStream.Size() <= JoinLimit;
      if (announced) Fire(OnBeforeEndOfData, this);
      Reset();
      // Handlers that ran since the composition may have changed the envelope.
      RefuseLineBreak(PostMessage.FromAddress, "FromAddress");
      Command("MAIL FROM:<" + PostMessage.FromAddress + ">", TStep::Mail);
      SendRecipients();
      Command("DATA", TStep::Data);
      reply = SendTextAndEnd(announced);
    }
    acceptReply_ = reply;
    sent = true;
    if (ClearParams) ClearPost();
  } catch (const std::exception& failure) {
    failureReply_ = failure.what();
    throw;
  }
  failureReply_.clear();
  if (sent) Fire(OnSuccess, this);
}

// After DATA's 354: header, body and end of data, once EndOfDataMayGo lets
// it, and the server's verdict. A text up to JoinLimit goes out with its end
// in one write, announced before DATA; a larger one goes first and the hook
// after it, so that a mail cut off while its text goes out is known not to
// be taken.
std::string TKVSMTP::SendTextAndEnd(bool announced) {
  std::string header = FinalHeader.Text();
  header += "\r\n\r\n";
  const bool joined = BodyStream.Size() <= JoinLimit;
  if (!joined) {
    SendBytes(header.data(), header.size());
    SendStream(BodyStream);
  }
  // The verdict on the mail must be the server's answer to its end of
  // data, never a line that came before it.
  SetAsideReceived();
  try {
    if (!announced) Fire(OnBeforeEndOfData, this);
  } catch (...) {
    // The server waits for the rest of the data: the connection can carry
    // no further command.
    DropConnection();
    throw;
  }
  AwaitEndOfData();
  if (joined)
    SendFramed(header, BodyStream, ".\r\n");
  else
    SendBytes(".\r\n", 3);
  const std::string reply = ReadReplyLine();
  std::string last = reply;
  ReadFullReply(last);
  if (Refused(TStep::EndOfData, ReplyCode())) {
    NoteRefusal(TStep::EndOfData, ReplyCode());
    Fire(OnFailure, this);
    throw Exception(reply);
  }
  return reply;
}

namespace {

// RFC 3030 2: a chunk is the message itself, with no dot-stuffing. The
// composed text has every line that begins with "." stuffed, so one "." comes
// off each such line.
std::string Unstuffed(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '.') ++at;
    const std::size_t lf = text.find('\n', at);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    plain.append(text.substr(at, end - at));
    at = end;
  }
  return plain;
}

// The codes a server in step can give each command of a group; any other
// says its replies no longer answer our commands.
bool InStep(TKVSMTP::TStep step, int code) {
  if (code >= 400 && code <= 599) return true;
  if (step == TKVSMTP::TStep::Data) return code == 354;
  return code >= 200 && code <= 299;
}

std::string WithoutLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

// The largest message that goes in one BDAT chunk; a larger one takes DATA
// and is sent from where it lies, never copied.
constexpr int64_t kMostChunk = 16 << 20;

} // namespace

void TKVSMTP::AwaitEndOfData() {
  if (!EndOfDataMayGo) return;
  try {
    while (!EndOfDataMayGo()) {
      if (Canceled()) {
        ClearCanceled();
        throw EAbortError(KVConst::SSendAborted);
      }
      platform::WaitTurn();
    }
  } catch (...) {
    // The server waits for the rest of the mail: the connection can carry
    // no further command.
    DropConnection();
    throw;
  }
}

void TKVSMTP::EndOutOfStep(const std::string& reply) {
  const std::string text = Host + " answered out of step with the commands sent together (" +
                           WithoutLineEnd(reply) + "); the connection was ended";
  ReportStatus(1, text);
  DropConnection();
  throw Exception(text);
}

// RFC 2920: MAIL FROM, every RCPT TO and DATA (or, with CHUNKING, BDAT and
// the whole message, RFC 3030) go out in one write; the replies are read in
// order and each judged as a lone command's would be. RSET goes first only
// after a transaction that did not complete. The hook comes before the
// group, so that what it starts runs during the group's round trip; with
// BDAT the mail's end is an empty last chunk, sent as soon as
// EndOfDataMayGo lets it, without waiting for the group's replies.
std::string TKVSMTP::SendPipelined() {
  RefuseLineBreak(PostMessage.FromAddress, "FromAddress");
  bool hookFired = false;
  for (int attempt = 0;; ++attempt) {
    std::vector<GroupCommand> steps;
    std::string group;
    const auto add = [&](const std::string& line, TStep step, const std::string& entry) {
      // As Transaction does: a command is sent whole or not at all.
      if (line.size() + 2 > TextBufferSize) throw ESockError(KVConst::SCommandNotWhole);
      group += line;
      group += "\r\n";
      steps.push_back({step, entry});
    };
    if (resetDue_) add("RSET", TStep::Rset, {});
    add("MAIL FROM:<" + PostMessage.FromAddress + ">", TStep::Mail, {});
    const std::pair<const TStringList*, const char*> lists[] = {
        {&PostMessage.ToAddress, "ToAddress"},
        {&PostMessage.ToCarbonCopy, "ToCarbonCopy"},
        {&PostMessage.ToBlindCarbonCopy, "ToBlindCarbonCopy"}};
    bool anyRecipient = false;
    for (const auto& [list, name] : lists) {
      for (const auto& entry : *list) {
        RefuseLineBreak(entry, std::string(name) + " entry");
        const std::string address = ExtractAddress(entry);
        if (address.empty()) continue;
        add("RCPT TO:<" + address + ">", TStep::Rcpt, entry);
        anyRecipient = true;
      }
    }
    if (!anyRecipient) throw Exception("No recipient address to send to");
    const bool chunked =
        offered_.Chunking && Submission.Chunking && BodyStream.Size() <= kMostChunk;
    if (chunked) {
      std::string chunk = FinalHeader.Text();
      chunk += "\r\n\r\n";
      chunk += Unstuffed(BodyStream.View());
      add("BDAT " + std::to_string(chunk.size()), TStep::EndOfData, {});
      group += chunk;
    } else {
      add("DATA", TStep::Data, {});
    }
    if (!hookFired && (chunked || BodyStream.Size() <= JoinLimit)) {
      Fire(OnBeforeEndOfData, this);
      hookFired = true;
    }

    // Lines already here came before the group: no reply to it.
    SetAsideReceived();
    const bool reused = connectionUsed_;
    connectionUsed_ = true;
    resetDue_ = true;
    std::string first;
    bool lastChunkSent = false;
    try {
      SendBytes(group.data(), group.size());
      if (chunked) {
        AwaitEndOfData();
        static constexpr std::string_view last = "BDAT 0 LAST\r\n";
        SendBytes(last.data(), last.size());
        lastChunkSent = true;
        steps.push_back({TStep::EndOfData, {}});
      }
      StartWaitClock();
      first = ReadReplyLine();
    } catch (const EAbortError& error) {
      // The server ended the idle connection before the group reached it:
      // nothing of the mail was taken, and it goes over a new connection.
      // Once the last chunk has gone out, the server may have stored the
      // mail before the connection ended: sent again, it could arrive
      // twice, so its outcome is unknown, as after DATA's end.
      if (attempt > 0 || !reused || lastChunkSent || Canceled() || Connected() ||
          error.Message() != KVConst::SConnectionLost)
        throw;
      CheckConnected();
      continue;
    }
    if (attempt == 0 && reused && ClosesTheConnection(ReplyCode())) {
      DropConnection();
      CheckConnected();
      continue;
    }
    return ReadGroupReplies(first, steps, chunked);
  }
}

std::string TKVSMTP::ReadGroupReplies(std::string reply, const std::vector<GroupCommand>& group,
                                      bool chunked) {
  bool envelopeRefused = false;
  std::string envelopeRefusal;
  int accepted = 0;
  std::string rcptRefusal;
  int rcptRefusalCode = 0;
  bool dataOpen = false;
  std::string dataRefusal;
  int dataRefusalCode = 0;
  std::string verdict;
  int verdictCode = 0;
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (i > 0) {
      StartWaitClock();
      reply = ReadReplyLine();
    }
    std::string last = reply;
    ReadFullReply(last);
    const TStep step = group[i].step;
    const int code = ReplyCode();
    if (!InStep(step, code)) EndOutOfStep(reply);
    const bool refused = Refused(step, code);
    if (step == TStep::Rcpt && refused && !envelopeRefused)
      Fire(OnRecipientNotFound, group[i].entry);
    if (ClosesTheConnection(code)) {
      NoteRefusal(step, code);
      DropConnection();
      throw Exception(reply);
    }
    switch (step) {
    case TStep::Rset:
    case TStep::Mail:
      if (refused && !envelopeRefused) {
        envelopeRefused = true;
        envelopeRefusal = reply;
        NoteRefusal(step, code);
      }
      break;
    case TStep::Rcpt:
      if (!refused) {
        ++accepted;
      } else {
        rcptRefusal = reply;
        rcptRefusalCode = code;
      }
      break;
    case TStep::Data:
      dataOpen = code == 354;
      if (refused) {
        dataRefusal = reply;
        dataRefusalCode = code;
      }
      break;
    default:
      // A refused chunk fails the mail, whatever the chunks after it get.
      if (verdictCode == 0 || !Refused(TStep::EndOfData, verdictCode)) {
        verdict = reply;
        verdictCode = code;
      }
      break;
    }
  }
  // More replies than commands: they answer something else.
  if (!ReceiveBuffer().empty()) EndOutOfStep(std::string(ReceiveBuffer()));
  // A server that opens the data of a mail it has refused is waiting for a
  // text that must not come.
  const auto refuse = [&](const std::string& text) {
    if (dataOpen) DropConnection();
    throw Exception(text);
  };
  if (envelopeRefused) refuse(envelopeRefusal);
  if (accepted == 0) {
    if (!rcptRefusal.empty()) NoteRefusal(TStep::Rcpt, rcptRefusalCode);
    refuse(rcptRefusal.empty() ? "No recipient address to send to" : rcptRefusal);
  }
  if (chunked) {
    if (Refused(TStep::EndOfData, verdictCode)) {
      NoteRefusal(TStep::EndOfData, verdictCode);
      Fire(OnFailure, this);
      throw Exception(verdict);
    }
    resetDue_ = false;
    return verdict;
  }
  if (!dataRefusal.empty()) {
    NoteRefusal(TStep::Data, dataRefusalCode);
    throw Exception(dataRefusal);
  }
  const std::string accept = SendTextAndEnd(BodyStream.Size() <= JoinLimit);
  resetDue_ = false;
  return accept;
}

void TKVSMTP::SetAsideUnread() {
  SetAside(TakeUnread());
}

void TKVSMTP::SetAsideReceived() {
  if (ReceiveBuffer().empty()) return;
  const std::string early(ReceiveBuffer());
  ClearReceiveBuffer();
  SetAside(early);
}

void TKVSMTP::SetAside(const std::string& unread) {
  bool closing = false;
  std::size_t at = 0;
  while (at < unread.size()) {
    const std::size_t lf = unread.find('\n', at);
    const std::size_t end = lf == std::string::npos ? unread.size() : lf + 1;
    const std::string line = unread.substr(at, end - at);
    ReportStatus(1, "Unsolicited: " + line);
    try {
      closing = closing || ClosesTheConnection(ParseReplyCode(line));
    } catch (const ERangeError&) {
      // A number too large for a reply code is no reply at all.
    }
    at = end;
  }
  // The server has ended the connection, or is about to.
  if (closing && Connected()) DropConnection();
}

// RSET begins every mail. The server may end an idle connection at any
// moment, also just before RSET reaches it, and may say so with a 421 to the
// next command that comes (RFC 5321 3.8). Nothing of the mail has gone out
// then, so the mail goes on over a new connection.
void TKVSMTP::Reset() {
  try {
    const std::string reply = CommandReply("RSET");
    if (!ClosesTheConnection(ReplyCode())) {
      if (Refused(TStep::Rset, ReplyCode())) {
        NoteRefusal(TStep::Rset, ReplyCode());
        throw Exception(reply);
      }
      return;
    }
    DropConnection();
  } catch (const EAbortError& error) {
    if (Canceled() || Connected() || error.Message() != KVConst::SConnectionLost) throw;
  }
  CheckConnected();
  Command("RSET", TStep::Rset);
}

void TKVSMTP::CheckHeader() {
  const TPostMessage& m = PostMessage;
  const auto complete = [&m] {
    return !m.FromAddress.empty() &&
           !(m.ToAddress.Empty() && m.ToCarbonCopy.Empty() && m.ToBlindCarbonCopy.Empty());
  };
  for (bool asked = false; !complete(); asked = true) {
    bool handled = false;
    if (!asked && OnHeaderIncomplete) OnHeaderIncomplete(handled, m.FromAddress.empty() ? 1 : 2);
    if (!handled) throw Exception("Incomplete Header");
  }
}

// The later lines of a reply of several lines are read here too: left
// unread, they would be taken for the replies to the commands that follow,
// and a refused message could then be reported as accepted.
std::string TKVSMTP::CommandReply(const std::string& line) {
  // Lines already here came before the command went out: a reply with more
  // lines than it should have. They are not its reply. (Only what has been
  // received is looked at: no system call per command.)
  SetAsideReceived();
  const std::string reply = Transaction(line);
  std::string last = reply;
  ReadFullReply(last);
  return reply;
}

void TKVSMTP::Command(const std::string& line, TStep step) {
  const std::string reply = CommandReply(line);
  if (!Refused(step, ReplyCode())) return;
  NoteRefusal(step, ReplyCode());
  throw Exception(reply);
}

void TKVSMTP::NoteRefusal(TStep step, int code) noexcept {
  refusedAt_ = step;
  refusalCode_ = code;
}

// RFC 5321 3.3: without an accepted recipient there is no mail to send; the
// transaction is ended with RSET instead of DATA, and the mail fails with the
// server's last refusal (a lax server would take DATA and deliver to nobody).
void TKVSMTP::SendRecipients() {
  int accepted = 0;
  std::string refusal;
  int refusalCode = 0;
  const std::pair<const TStringList*, const char*> lists[] = {
      {&PostMessage.ToAddress, "ToAddress"},
      {&PostMessage.ToCarbonCopy, "ToCarbonCopy"},
      {&PostMessage.ToBlindCarbonCopy, "ToBlindCarbonCopy"}};
  for (const auto& [list, name] : lists) {
    const int count = list->Count();
    for (int i = 0; i < count; ++i) {
      // A copy: a handler may change the list while the commands go out.
      const std::string entry = (*list)[i];
      RefuseLineBreak(entry, std::string(name) + " entry");
      const std::string address = ExtractAddress(entry);
      if (address.empty()) continue;
      const std::string reply = CommandReply("RCPT TO:<" + address + ">");
      if (!Refused(TStep::Rcpt, ReplyCode())) {
        ++accepted;
        continue;
      }
      refusal = reply;
      refusalCode = ReplyCode();
      Fire(OnRecipientNotFound, entry);
    }
  }
  if (accepted > 0) return;
  if (!refusal.empty()) NoteRefusal(TStep::Rcpt, refusalCode);
  // A server that is closing the connection hears no RSET; its 421 is the reason.
  if (ClosesTheConnection(refusalCode)) {
    DropConnection();
    throw Exception(refusal);
  }
  CommandReply("RSET");
  throw Exception(refusal.empty() ? "No recipient address to send to" : refusal);
}

// --- Composition ------------------------------------------------------------
// RFC 5322 header lines and an RFC 2045/2046 multipart/mixed body. Lines end
// in CR LF; body lines that begin with "." get one more in front (RFC 5321
// dot-stuffing), nothing else is changed on the way to the server.

namespace {

const std::string kCrLf = "\r\n";
// Each parameter begins at the line's 50th character.
const std::string kTextPlain =
    "Content-Type: text/plain;" + std::string(24, ' ') + "charset=us-ascii";
const std::string kTextUtf8 = "Content-Type: text/plain;" + std::string(24, ' ') + "charset=utf-8";
const std::string kQuotedPrintable = "Content-Transfer-Encoding: quoted-printable";
const std::string kMultipart =
    "Content-Type: multipart/mixed;" + std::string(19, ' ') + "boundary=\"";
// RFC 5321 4.5.3.1.6: a text line holds at most 1000 bytes with its CR LF.
constexpr std::size_t kMaxTextLine = 998;

// One blank between the sender's name and "<", as readers and filters
// expect (RFC 5322 3.4 allows either); a name that ends in blanks keeps them.
std::string SenderName(const std::string& name) {
  if (name.find_first_not_of(" \t") == std::string::npos) return name;
  return name.back() == ' ' || name.back() == '\t' ? name : name + " ";
}

// The right side of a Message-ID: the sender's domain, else the HELO id,
// when either is a domain a header can carry as it is.
std::string MessageIdDomain(const std::string& fromAddress, const std::string& userId) {
  const auto usable = [](std::string_view domain) {
    return addresssyntax::IsDomain(domain) || addresssyntax::IsAddressLiteral(domain);
  };
  const std::size_t at = fromAddress.rfind('@');
  if (at != std::string::npos && usable(std::string_view(fromAddress).substr(at + 1)))
    return fromAddress.substr(at + 1);
  if (usable(userId)) return userId;
  return "localhost";
}

// RFC 5322 3.6.4: unique across runs, processes and machines: the time in
// UTC, the process, a count within it and 64 random bits. The process and
// the random bits are taken once per run; the count tells its mails apart.
std::string NewMessageId(const std::string& domain) {
  static uint64_t count = 0;
  static const long process = platform::ProcessId();
  static const uint64_t bits = [] {
    uint64_t value = 0;
    for (const char c : platform::RandomBytes(8))
      value = value << 8 | static_cast<uint8_t>(c);
    return value;
  }();
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char left[96];
  std::snprintf(left, sizeof left, "%04d%02d%02d%02d%02d%02d.%ld.%llu.%016llx", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, process,
                static_cast<unsigned long long>(++count), static_cast<unsigned long long>(bits));
  return "<" + std::string(left) + "@" + domain + ">";
}

// The type a file's part is declared with, its parameter at the 50th
// character as in every content-type line here.
std::string PartContentType(const std::string& type) {
  const std::string head = "Content-Type: " + type + ";";
  return head + std::string(head.size() < 49 ? 49 - head.size() : 1, ' ');
}

std::string JoinMailboxes(const TStringList& list) {
  std::string joined;
  for (int i = 0; i < list.Count(); ++i) {
    if (i > 0) joined += ',';
    // An encoded name starts on a line of its own, as RFC 2047 keeps them short.
    if (i > 0 && !kvmime::IsAscii(list[i])) joined += "\r\n ";
    joined += kvmime::MailboxEntry(list[i]);
  }
  return joined;
}

// Readers decode a part by its declared transfer encoding: uuencoded lines
// are declared as such and framed by the begin and end lines that uudecoders
// look for (the encoder writes the data lines only). The begin line is part
// of the text, so its name keeps to printable ASCII.
std::string PartHeader(const std::string& boundary, const std::string& type,
                       const std::string& name, UUMethods method) {
  const char* encoding = method == uuCode ? "x-uuencode" : "base64";
  // Encoded words start a line of their own, as RFC 2047 keeps them short.
  const std::string contentType =
      kvmime::IsAscii(name) ? PartContentType(type) : "Content-Type: " + type + ";" + kCrLf + " ";
  std::string header = "--" + boundary + kCrLf + contentType + kvmime::NameParameter(name) + kCrLf +
                       "Content-Transfer-Encoding: " + encoding + kCrLf +
                       "Content-Disposition: attachment;" + std::string(17, ' ') +
                       kvmime::FileNameParameter(name) + kCrLf + kCrLf;
  if (method == uuCode) {
    std::string plain = name;
    for (char& c : plain)
      if (c < ' ' || c > '~') c = '_';
    header += "begin 644 " + plain + kCrLf;
  }
  return header;
}

// The type a file's part is declared with: the type its name and content
// give, but never text for a file whose bytes are not text, whatever its
// name says. The source is read through and left at its start.
std::string DeclaredType(const std::string& type, TStream& source) {
  if (!type.starts_with("text/")) return type;
  kvmime::TextContent content;
  std::string piece(64 * 1024, '\0');
  for (int64_t n; !content.NoText() &&
                  (n = source.Read(piece.data(), static_cast<int64_t>(piece.size()))) > 0;)
    content.Add(std::string_view(piece.data(), static_cast<std::size_t>(n)));
  source.SetPosition(0);
  return content.IsText() ? type : "application/octet-stream";
}

// Room for the encoded text of a file of this many bytes, in either method.
int64_t EncodedSizeBound(int64_t bytes) {
  return (bytes / 45 + 1) * 63 + 3;
}

int64_t FileSizeOrZero(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<int64_t>(size);
}

// The encoder's target: it writes straight into the reserved room behind
// BodyStream's end, so that a large attachment is never held twice. The bytes
// become part of BodyStream only when Commit grows its size over them.
class TBodyTailStream final : public TStream {
public:
  // stopped: asked between blocks; true ends the encoding.
  TBodyTailStream(TMemoryStream& body, std::function<bool()> stopped)
      : body_(body), stopped_(std::move(stopped)) {}

  int64_t Read(void* buffer, int64_t count) override {
    if (count <= 0 || position_ >= size_) return 0;
    const int64_t n = std::min(count, size_ - position_);
    std::memcpy(buffer, body_.Memory() + base_ + position_, static_cast<std::size_t>(n));
    position_ += n;
    return n;
  }

  int64_t Write(const void* buffer, int64_t count) override {
    if (count <= 0) return 0;
    // Taken at the first write: whatever an OnEncodeStart handler appended lies before it.
    if (base_ < 0) base_ = body_.Size();
    const int64_t end = position_ + count;
    body_.Reserve(base_ + end);
    std::memcpy(body_.Memory() + base_ + position_, buffer, static_cast<std::size_t>(count));
    position_ = end;
    size_ = std::max(size_, end);
    // A large attachment takes seconds to encode: the window's messages keep
    // flowing every few MiB, so that a close request made meanwhile is seen.
    if ((unprocessed_ += count) >= kProcessMessagesEvery) {
      unprocessed_ = 0;
      platform::ProcessMessages();
      // A stop requested meanwhile ends the encoding now, not after the
      // whole file: a large attachment takes seconds.
      if (stopped_ && stopped_()) throw EAbortError(KVConst::SEncodingCanceled);
    }
    return count;
  }

  int64_t Position() const override { return position_; }
  void SetPosition(int64_t position) override { position_ = std::max<int64_t>(position, 0); }
  int64_t Size() const override { return size_; }

  // False when BodyStream changed size since the first write, which may have
  // overwritten the text held behind its end.
  bool Intact() const { return base_ < 0 || body_.Size() == base_; }

  // Where the encoded text begins in BodyStream; -1 before the first write.
  int64_t Start() const { return base_; }

  void Commit() {
    if (size_ > 0) body_.SetSize(base_ + size_);
    body_.SetPosition(body_.Size());
  }

private:
  static constexpr int64_t kProcessMessagesEvery = 4 << 20;

  TMemoryStream& body_;
  std::function<bool()> stopped_;
  int64_t base_ = -1;
  int64_t size_ = 0;
  int64_t position_ = 0;
  int64_t unprocessed_ = 0;
};

// The server strips the first "." of every text line (RFC 5321 4.5.2), so a
// line from `from` on that begins with one gets another. Only uuencoded text
// has such lines: a 14-byte line's length character is ".".
void DoubleLeadingDots(TMemoryStream& body, int64_t from) {
  const std::string_view all = body.View();
  const auto lineStart = [&all](std::size_t at) { return at == 0 || all[at - 1] == '\n'; };
  std::size_t at = all.find('.', static_cast<std::size_t>(from));
  while (at != std::string_view::npos && !lineStart(at))
    at = all.find('.', at + 1);
  if (at == std::string_view::npos) return;
  std::string tail;
  for (std::size_t i = at; i < all.size(); ++i) {
    if (all[i] == '.' && lineStart(i)) tail += '.';
    tail += all[i];
  }
  body.SetSize(static_cast<int64_t>(at));
  body.Append(tail);
}

} // namespace

void TKVSMTP::ComposeMessage() {
  CheckLineBreaks();
  ComposeHeader();
  BodyStream.Clear();
  BodyStream.Reserve(EstimateBodySize());
  if (PostMessage.Attachments.Empty()) {
    AppendBodyLines();
    return;
  }
  BodyStream.Append("--" + Boundary + kCrLf + TextPartHeader() + kCrLf + kCrLf);
  AppendBodyLines();
  const int32_t count = PostMessage.Attachments.Count();
  for (int32_t index = 1; index <= count; ++index)
    ComposeAttachment(index);
  BodyStream.Append("--" + Boundary + "--" + kCrLf);
}

void TKVSMTP::CheckLineBreaks() const {
  const TPostMessage& m = PostMessage;
  RefuseLineBreak(m.FromName, "FromName");
  RefuseLineBreak(m.FromAddress, "FromAddress");
  RefuseLineBreak(m.Subject, "Subject");
  RefuseLineBreak(m.LocalProgram, "LocalProgram");
  RefuseLineBreak(m.ReplyTo, "ReplyTo");
  RefuseLineBreak(m.Date, "Date");
  RefuseLineBreaks(m.ToAddress, "ToAddress");
  RefuseLineBreaks(m.ToCarbonCopy, "ToCarbonCopy");
  RefuseLineBreaks(m.ToBlindCarbonCopy, "ToBlindCarbonCopy");
  RefuseLineBreaks(m.Attachments, "Attachments");
  // A body line is written with its own line end; one of its own would let
  // it hold "\r\n.\r\n", end the data early and turn the rest into commands.
  // Other bytes, NUL included, pass unchanged.
  for (const auto& line : m.Body)
    if (line.find_first_of("\r\n") != std::string::npos)
      throw Exception("Body entry holds a line break");
}

void TKVSMTP::ComposeHeader() {
  const TPostMessage& m = PostMessage;
  FinalHeader.Clear();
  FinalHeader.Add("From: " + kvmime::Mailbox(SenderName(m.FromName), "<" + m.FromAddress + ">"));
  if (!m.ToAddress.Empty()) FinalHeader.Add("To: " + JoinMailboxes(m.ToAddress));
  if (!m.ToCarbonCopy.Empty()) FinalHeader.Add("CC: " + JoinMailboxes(m.ToCarbonCopy));
  FinalHeader.SetHeader("Subject",
                        m.SubjectQuotesEncodedWords && m.Subject.find("=?") != std::string::npos
                            ? kvmime::EncodedWords(m.Subject)
                            : kvmime::UnstructuredText(m.Subject));
  FinalHeader.SetHeader("X-Mailer", kvmime::UnstructuredText(m.LocalProgram));
  // An ASCII Reply-To is used as it is, as it always was; a name beyond
  // ASCII gets encoded words, as in From and To.
  if (!m.ReplyTo.empty())
    FinalHeader.SetHeader("Reply-To",
                          kvmime::IsAscii(m.ReplyTo) ? m.ReplyTo : kvmime::MailboxEntry(m.ReplyTo));
  // RFC 5322 3.6 asks for both on every message, and receivers refuse or
  // distrust mail without them: an application's own date is used as it is.
  FinalHeader.SetHeader("Date", m.Date.empty() ? platform::MailDateText() : m.Date);
  const std::string id = NewMessageId(MessageIdDomain(m.FromAddress, UserID));
  FinalHeader.SetHeader("Message-ID", id);
  FinalHeader.Add("Mime-Version: 1.0");
  if (!m.Attachments.Empty()) {
    // The time of day keeps boundaries of successive mails apart; it is the
    // run log's time text where that is plain ASCII, as a boundary must be.
    Boundary = "====================54535" + platform::AsciiTimeText() + "====";
  }
  // A line longer than a server takes, a byte beyond ASCII, or a line that
  // a reader would take for the boundary: the text goes out quoted-printable,
  // which has none of these.
  const std::string delimiter = "--" + Boundary;
  quotedText_ = std::any_of(m.Body.begin(), m.Body.end(), [&](const std::string& line) {
    return line.size() > kMaxTextLine || !kvmime::IsAscii(line) ||
           (!m.Attachments.Empty() && line.starts_with(delimiter));
  });
  MessageID = id;
  if (m.Attachments.Empty()) {
    FinalHeader.Add(quotedText_ ? kTextUtf8 : kTextPlain);
    if (quotedText_) FinalHeader.Add(kQuotedPrintable);
    return;
  }
  FinalHeader.Add(kMultipart + Boundary + "\"");
}

std::string TKVSMTP::TextPartHeader() const {
  return quotedText_ ? kTextUtf8 + kCrLf + kQuotedPrintable : kTextPlain;
}

void TKVSMTP::AppendBodyLines() {
  const TStringList& body = PostMessage.Body;
  std::string text;
  if (!quotedText_) {
    for (const auto& line : body) {
      if (!line.empty() && line.front() == '.') text += '.';
      text += line;
      text += kCrLf;
    }
    BodyStream.Append(text);
    return;
  }
  // The part declares UTF-8: a text in another code page is converted. A
  // text is in one code page as a whole, so one line that is not UTF-8
  // decides for all. Encoded lines never begin with ".".
  const bool utf8 = std::all_of(body.begin(), body.end(),
                                [](const std::string& line) { return kvmime::IsUtf8(line); });
  for (const auto& line : body) {
    text += quotedprintable::EncodeLine(utf8 ? line : kvmime::Windows1252ToUtf8(line));
    text += kCrLf;
  }
  BodyStream.Append(text);
}

// Reserving the whole text at once keeps BodyStream from regrowing, and so
// from holding a large attachment twice while it moves.
int64_t TKVSMTP::EstimateBodySize() const {
  int64_t size = 0;
  // Quoted-printable: converted to UTF-8 (at most 3 bytes for 1), each byte
  // at most 3 characters, a soft line break every 72 or so.
  for (const auto& line : PostMessage.Body)
    size +=
        (quotedText_ ? static_cast<int64_t>(line.size()) * 10 : static_cast<int64_t>(line.size())) +
        3;
  if (PostMessage.Attachments.Empty()) return size;
  const auto boundary = static_cast<int64_t>(Boundary.size());
  size += 2 * (boundary + 8) + static_cast<int64_t>(TextPartHeader().size()) + 4;
  for (const auto& entry : PostMessage.Attachments)
    // The name twice: in encoded words, and with every byte possibly written as %XX.
    size += boundary + 5 * static_cast<int64_t>(entry.size()) + 384 +
            EncodedSizeBound(FileSizeOrZero(entry));
  return size;
}

void TKVSMTP::ComposeAttachment(int32_t Index) {
  const std::string entry = PostMessage.Attachments[Index - 1];
  const std::string name = platform::ExtractFileName(entry);
  // By the file's name and content: a text, a PDF or an image declared as
  // such is shown as such, and filters see no file in disguise.
  const std::string type = platform::MediaTypeOfFile(entry);
  std::unique_ptr<TFileStream> source;
  try {
    source = std::make_unique<TFileStream>(entry);
  } catch (const EFOpenError&) {
    // By its name alone: the mail fails here, and nothing of it goes out.
    BodyStream.Append(PartHeader(Boundary, type, name, EncodeType));
    Fire(OnAttachmentNotFound, entry);
    throw;
  }
  BodyStream.Append(PartHeader(Boundary, DeclaredType(type, *source), name, EncodeType));

  auto encoder = std::make_unique<TKVUUProcessor>(this);
  encoder->Method = EncodeType;
  // Only a cancel made while this mail is composed stops it; one left over
  // from an earlier wait is the next wait's business.
  const bool canceledBefore = Canceled();
  const auto stopped = [this, canceledBefore] { return Canceled() && !canceledBefore; };
  TBodyTailStream target(BodyStream, stopped);
  encoder->SourceStream = source.get();
  encoder->TargetStream = &target;
  Fire(OnEncodeStart, entry);
  encoder->EncodeStream();
  Fire(OnEncodeEnd, entry);
  TBodyTailStream again(BodyStream, stopped);
  TBodyTailStream* encoded = &target;
  if (!target.Intact()) {
    // An OnEncodeEnd handler wrote to BodyStream: encode again behind what it wrote.
    encoder->TargetStream = &again;
    encoder->EncodeStream();
    encoded = &again;
  }
  encoded->Commit();
  if (encoded->Start() >= 0) DoubleLeadingDots(BodyStream, encoded->Start());
  if (EncodeType == uuCode) BodyStream.Append("end" + kCrLf);
}
