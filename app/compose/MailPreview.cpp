#include "app/compose/MailPreview.h"

#include "platform/EventLoop.h"
#include "platform/NewFile.h"
#include "smtp/KVsmtp.h"
#include "transport/Lcore.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

namespace preview {

namespace {

// The text goes to the file in blocks of this size; between two blocks the
// messages flow and a stop is seen.
constexpr std::size_t BlockSize = 1 << 20;
constexpr std::size_t BlocksBetweenMessages = 4;

bool IsPreviewName(const std::string& name) {
  const std::size_t dot = name.find('.');
  if (dot < 3 || dot == std::string::npos) return false;
  const std::string extension = name.substr(dot);
  if (extension != ".eml" && extension != ".env") return false;
  return std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dot),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Copies text out as a server stores what follows DATA: a line's leading "."
// of the dot-stuffing is taken off (RFC 5321 4.5.2).
class StoredText {
public:
  using Writer = std::function<void(const char*, std::size_t)>;
  StoredText(Writer write, std::function<bool()> stopped)
      : write_(std::move(write)), stopped_(std::move(stopped)) {
    buffer_.reserve(BlockSize);
  }

  void Add(std::string_view text) {
    while (!text.empty()) {
      if (lineStart_ && text.front() == '.') text.remove_prefix(1);
      const std::size_t lf = text.find('\n');
      const std::size_t take = lf == std::string_view::npos ? text.size() : lf + 1;
      lineStart_ = lf != std::string_view::npos;
      Append(text.substr(0, take));
      text.remove_prefix(take);
    }
  }

  void Flush() {
    write_(buffer_.data(), buffer_.size());
    buffer_.clear();
  }

private:
  void Append(std::string_view piece) {
    while (!piece.empty()) {
      const std::size_t room = BlockSize - buffer_.size();
      const std::size_t n = std::min(room, piece.size());
      buffer_.insert(buffer_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
      piece.remove_prefix(n);
      if (buffer_.size() == BlockSize) Block();
    }
  }

  void Block() {
    Flush();
    if (++blocks_ % BlocksBetweenMessages != 0) return;
    platform::ProcessMessages();
    if (stopped_ && stopped_()) throw EAbortError("Writing canceled");
  }

  Writer write_;
  std::function<bool()> stopped_;
  std::vector<char> buffer_;
  bool lineStart_ = true;
  std::size_t blocks_ = 0;
};

std::string Envelope(const TKVSMTP& smtp) {
  const TPostMessage& m = smtp.PostMessage;
  std::string envelope = "MAIL FROM:<" + m.FromAddress + ">\r\n";
  for (const TStringList* list : {&m.ToAddress, &m.ToCarbonCopy, &m.ToBlindCarbonCopy})
    for (const auto& entry : *list)
      if (const std::string address = TKVSMTP::ExtractAddress(entry); !address.empty())
        envelope += "RCPT TO:<" + address + ">\r\n";
  // What the mail will be known by at its receivers; no command.
  envelope += "Message-ID: " + smtp.MessageID + "\r\n";
  return envelope;
}

} // namespace

std::string EarlierPreviewFile(const std::string& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (IsPreviewName(name)) return name;
  }
  return {};
}

std::string MailName(int number) {
  char name[16];
  std::snprintf(name, sizeof name, "%03d", number);
  return name;
}

void WriteMail(const std::string& folder, int number, const TKVSMTP& smtp,
               const std::function<bool()>& stopped) {
  const std::string base = folder + "/" + MailName(number);
  // Both files are removed again unless both are written whole.
  platform::NewFile envelope(base + ".env");
  platform::NewFile message(base + ".eml");

  const std::string envelopeText = Envelope(smtp);
  envelope.Write(envelopeText.data(), envelopeText.size());

  // The message as it goes out after DATA: the header block, its blank
  // lines, and the body straight from where it was composed.
  StoredText stored([&message](const char* data, std::size_t size) { message.Write(data, size); },
                    stopped);
  stored.Add(smtp.FinalHeader.Text() + "\r\n\r\n");
  stored.Add(smtp.BodyStream.View());
  stored.Flush();

  message.Finish();
  envelope.Finish();
}

std::string MessageText(const TKVSMTP& smtp) {
  std::string text;
  StoredText stored([&text](const char* data, std::size_t size) { text.append(data, size); }, {});
  stored.Add(smtp.FinalHeader.Text() + "\r\n\r\n");
  stored.Add(smtp.BodyStream.View());
  stored.Flush();
  return text;
}

} // namespace preview
