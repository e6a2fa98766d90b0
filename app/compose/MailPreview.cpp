#include "app/compose/MailPreview.h"

#include "platform/NewFile.h"
#include "smtp/KVsmtp.h"
#include "smtp/StoredMessage.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string_view>

namespace preview {

namespace {

bool IsPreviewName(const std::string& name) {
  const std::size_t dot = name.find('.');
  if (dot < 3 || dot == std::string::npos) return false;
  const std::string extension = name.substr(dot);
  if (extension != ".eml" && extension != ".env") return false;
  return std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dot),
                     [](char c) { return c >= '0' && c <= '9'; });
}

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

  // The window stays alive, and a stop is seen, while a large mail is written.
  storedmessage::Write(smtp,
                       [&message](std::string_view block) {
                         message.Write(block.data(), block.size());
                         return true;
                       },
                       {.MessagesFlow = true, .Stopped = stopped});

  message.Finish();
  envelope.Finish();
}

std::string MessageText(const TKVSMTP& smtp) {
  std::string text;
  // As WriteMail: the window stays alive while a large mail is gathered.
  storedmessage::Write(smtp,
                       [&text](std::string_view block) {
                         text.append(block);
                         return true;
                       },
                       {.MessagesFlow = true, .Stopped = {}});
  return text;
}

} // namespace preview
