#include "tests/support/SmtpSink.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

SmtpSink::SmtpSink(const SinkOptions& options) {
  if (options.Folder.empty()) {
    ownFolder_ = std::make_unique<TempDir>();
    folder_ = ownFolder_->Path();
  } else {
    folder_ = options.Folder;
  }
  std::vector<std::string> args = {FARNPOST_SYSTEM_PYTHON,
                                   std::string(FARNPOST_SOURCE_DIR) + "/tests/support/smtp_sink.py",
                                   "--dir", folder_};
  for (const auto& rcpt : options.RefuseRcpt)
    args.insert(args.end(), {"--refuse-rcpt", rcpt});
  if (!options.DataReply.empty()) args.insert(args.end(), {"--data-reply", options.DataReply});
  if (options.Discard) args.push_back("--discard");
  if (options.SizeLimit > 0)
    args.insert(args.end(), {"--size-limit", std::to_string(options.SizeLimit)});
  if (!options.TlsCertificate.empty())
    args.insert(args.end(), {"--tls-cert", options.TlsCertificate, "--tls-key", options.TlsKey,
                             "--tls-mode", options.TlsMode});
  if (!options.Logins.empty()) {
    // In a file: no password in the server's argument list either.
    loginsFolder_ = std::make_unique<TempDir>();
    std::string lines;
    for (const auto& login : options.Logins)
      lines += login + "\n";
    args.insert(args.end(), {"--logins", loginsFolder_->Write("logins", lines)});
  }
  server_ = std::make_unique<ChildProcess>(args);
  const std::string line = server_->ReadLine();
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("SMTP sink did not start: " + line);
  port_ = std::stoi(line.substr(5));
}

// The server goes first, then its folder.
SmtpSink::~SmtpSink() {
  server_.reset();
}

std::vector<std::string> SmtpSink::StoredNames() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder_))
    if (entry.path().extension() == ".eml") names.push_back(entry.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

int SmtpSink::Count() const {
  return static_cast<int>(StoredNames().size());
}

std::vector<SinkMail> SmtpSink::Mails() const {
  std::vector<SinkMail> mails;
  for (const auto& name : StoredNames()) {
    SinkMail mail;
    std::ifstream env(folder_ + "/" + name + ".env");
    for (std::string line; std::getline(env, line);) {
      if (line.rfind("HELO ", 0) == 0) mail.Helo = line.substr(5);
      if (line.rfind("MAIL ", 0) == 0) mail.MailFrom = line.substr(5);
      if (line.rfind("RCPT ", 0) == 0) mail.RcptTo.push_back(line.substr(5));
      if (line.rfind("SIZE ", 0) == 0) mail.Size = std::stoll(line.substr(5));
      if (line.rfind("TLS ", 0) == 0) mail.Tls = line.substr(4);
      if (line.rfind("AUTH ", 0) == 0) mail.Auth = line.substr(5);
    }
    mail.Data = ReadFile(folder_ + "/" + name + ".eml");
    mails.push_back(std::move(mail));
  }
  return mails;
}

std::vector<SinkMail> SmtpSink::WaitForMails(std::size_t count,
                                             std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto mails = Mails();
  while (mails.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mails = Mails();
  }
  return mails;
}
