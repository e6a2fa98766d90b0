#include "smtp/KVsmtp.h"

#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "smtp/KVMimeText.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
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

constexpr int kGreetingRefused = 400;
constexpr int kHeloRefused = 300;
constexpr int kCommandRefused = 400;
constexpr int kRecipientRefused = 301;
constexpr int kQuitRefused = 340;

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

// A reply line continues when it begins with a blank or has "-" as its fourth character.
bool IsContinuation(const std::string& line) {
  return !line.empty() && (line[0] == ' ' || (line.size() >= 4 && line[3] == '-'));
}

} // namespace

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
  {
    BusyScope busy(busy_);
    RefuseLineBreak(UserID, "UserID");
    TLinkcore::Connect();
    try {
      Greet();
      SayHelo();
    } catch (const EAbortError&) {
      // The wait was cancelled or the connection is gone: a QUIT would only
      // wait again for an answer that is not coming.
      DropConnection();
      throw;
    } catch (...) {
      // A failed Disconnect replaces the failure that led to it.
      Disconnect();
      throw;
    }
  }
  Fire(OnConnect, this);
}

void TKVSMTP::Greet() {
  std::string reply = ReadLn();
  const int code = ParseReplyCode(reply);
  ReadFullReply(reply);
  if (code >= kGreetingRefused) throw Exception(reply);
}

void TKVSMTP::SayHelo() {
  for (int attempts = 0;; ++attempts) {
    // An OnAuthenticationFailed handler may have set a new UserID.
    RefuseLineBreak(UserID, "UserID");
    std::string reply = Transaction("HELO " + UserID);
    ReadFullReply(reply);
    if (ReplyCode() < kHeloRefused) return;
    bool handled = false;
    if (attempts == 0 && OnAuthenticationFailed) OnAuthenticationFailed(handled);
    if (!handled) throw Exception("Authentication failed");
  }
}

void TKVSMTP::Disconnect() {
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
  TLinkcore::Disconnect();
  if (failure) std::rethrow_exception(failure);
  if (code >= kQuitRefused) throw Exception(reply);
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
  {
    BusyScope busy(busy_);
    ComposeMessage();
    CheckConnected();
    CheckHeader();
    Fire(OnSendStart, this);
    Command("RSET", kCommandRefused);
    // Handlers that ran since the composition may have changed the envelope.
    RefuseLineBreak(PostMessage.FromAddress, "FromAddress");
    Command("MAIL FROM:<" + PostMessage.FromAddress + ">", kCommandRefused);
    SendRecipients();
    Command("DATA", kCommandRefused);
    SendMessageText();
    const std::string reply = CommandReply(".");
    if (ReplyCode() >= kCommandRefused) {
      Fire(OnFailure, this);
      throw Exception(reply);
    }
    sent = true;
    if (ClearParams) ClearPost();
  }
  if (sent) Fire(OnSuccess, this);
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
  const std::string reply = Transaction(line);
  std::string last = reply;
  ReadFullReply(last);
  return reply;
}

void TKVSMTP::Command(const std::string& line, int refusedFrom) {
  const std::string reply = CommandReply(line);
  if (ReplyCode() >= refusedFrom) throw Exception(reply);
}

void TKVSMTP::SendRecipients() {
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
      CommandReply("RCPT TO:<" + address + ">");
      if (ReplyCode() >= kRecipientRefused) Fire(OnRecipientNotFound, entry);
    }
  }
}

void TKVSMTP::SendMessageText() {
  // The header block goes out whole, however long: many recipients make a
  // To line far longer than one Write carries.
  std::string header = FinalHeader.Text();
  header += "\r\n\r\n";
  SendBytes(header.data(), header.size());
  if (BodyStream.Size() > 0) SendStream(BodyStream);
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
const std::string kMultipart =
    "Content-Type: multipart/mixed;" + std::string(19, ' ') + "boundary=\"";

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
std::string PartHeader(const std::string& boundary, const std::string& name, UUMethods method) {
  const char* encoding = method == uuCode ? "x-uuencode" : "base64";
  std::string header = "--" + boundary + kCrLf + "Content-Type: application/octet-stream;" +
                       std::string(10, ' ') + kvmime::NameParameter(name) + kCrLf +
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
  explicit TBodyTailStream(TMemoryStream& body) : body_(body) {}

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
  TMemoryStream& body_;
  int64_t base_ = -1;
  int64_t size_ = 0;
  int64_t position_ = 0;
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
  BodyStream.Append("--" + Boundary + kCrLf + kTextPlain + kCrLf + kCrLf);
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
  FinalHeader.Add("From: " + kvmime::Mailbox(m.FromName, "<" + m.FromAddress + ">"));
  if (!m.ToAddress.Empty()) FinalHeader.Add("To: " + JoinMailboxes(m.ToAddress));
  if (!m.ToCarbonCopy.Empty()) FinalHeader.Add("CC: " + JoinMailboxes(m.ToCarbonCopy));
  FinalHeader.SetHeader("Subject", kvmime::UnstructuredText(m.Subject));
  FinalHeader.SetHeader("X-Mailer", m.LocalProgram);
  if (!m.ReplyTo.empty()) FinalHeader.SetHeader("Reply-To", m.ReplyTo);
  if (!m.Date.empty()) FinalHeader.SetHeader("Date", m.Date);
  FinalHeader.Add("Mime-Version: 1.0");
  if (m.Attachments.Empty()) {
    FinalHeader.Add(kTextPlain);
    return;
  }
  // The time of day keeps boundaries of successive mails apart; it is the
  // run log's time text where that is plain ASCII, as a boundary must be.
  Boundary = "====================54535" + platform::AsciiTimeText() + "====";
  FinalHeader.Add(kMultipart + Boundary + "\"");
}

void TKVSMTP::AppendBodyLines() {
  std::string text;
  for (const auto& line : PostMessage.Body) {
    if (!line.empty() && line.front() == '.') text += '.';
    text += line;
    text += kCrLf;
  }
  BodyStream.Append(text);
}

// Reserving the whole text at once keeps BodyStream from regrowing, and so
// from holding a large attachment twice while it moves.
int64_t TKVSMTP::EstimateBodySize() const {
  int64_t size = 0;
  for (const auto& line : PostMessage.Body)
    size += static_cast<int64_t>(line.size()) + 3;
  if (PostMessage.Attachments.Empty()) return size;
  const auto boundary = static_cast<int64_t>(Boundary.size());
  size += 2 * (boundary + 8) + static_cast<int64_t>(kTextPlain.size()) + 4;
  for (const auto& entry : PostMessage.Attachments)
    // The name twice, once with every byte possibly written as %XX.
    size += boundary + 4 * static_cast<int64_t>(entry.size()) + 256 +
            EncodedSizeBound(FileSizeOrZero(entry));
  return size;
}

void TKVSMTP::ComposeAttachment(int32_t Index) {
  const std::string entry = PostMessage.Attachments[Index - 1];
  BodyStream.Append(PartHeader(Boundary, platform::ExtractFileName(entry), EncodeType));

  auto encoder = std::make_unique<TKVUUProcessor>(this);
  encoder->Method = EncodeType;
  std::unique_ptr<TFileStream> source;
  try {
    source = std::make_unique<TFileStream>(entry);
  } catch (const EFOpenError&) {
    Fire(OnAttachmentNotFound, entry);
    throw;
  }
  TBodyTailStream target(BodyStream);
  encoder->SourceStream = source.get();
  encoder->TargetStream = &target;
  Fire(OnEncodeStart, entry);
  encoder->EncodeStream();
  Fire(OnEncodeEnd, entry);
  TBodyTailStream again(BodyStream);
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
