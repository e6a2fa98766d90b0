/*
 * Starts the Python SMTP sink script as a child process, turning SinkOptions into its command-line
 * flags, and reads back what the server stored. The constructor blocks until the child prints
 * "PORT n" and keeps that port. Mails are then read straight from the mail folder, each as
 * NAME.eml with a NAME.env envelope, and recorded commands from a dialogue file in a separate side
 * folder. Every query rescans the files, so its result grows as the server stores more.
 */
#include "tests/support/SmtpSink.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

SmtpSink::SmtpSink(const SinkOptions& options) {
  if (options.Folder.empty()) {
    // With no folder given, a TempDir owned here holds the mails and is removed when the sink
    // goes.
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
  if (options.Port != 0) args.insert(args.end(), {"--port", std::to_string(options.Port)});
  if (options.SizeLimit > 0)
    args.insert(args.end(), {"--size-limit", std::to_string(options.SizeLimit)});
  if (!options.TlsCertificate.empty())
    args.insert(args.end(), {"--tls-cert", options.TlsCertificate, "--tls-key", options.TlsKey,
                             "--tls-mode", options.TlsMode});
  // The side folder is always made, even without logins or recording, and kept apart so its files
  // never show up among the .eml names.
  sideFolder_ = std::make_unique<TempDir>();
  if (!options.Logins.empty()) {
    // In a file: no password in the server's argument list either.
    std::string lines;
    for (const auto& login : options.Logins)
      lines += login + "\n";
    // Each entry becomes one line of the logins file; only the file's path goes to the server.
    args.insert(args.end(), {"--logins", sideFolder_->Write("logins", lines)});
  }
  // Each map entry becomes one flag pair, e.g. DeferRcpt {"a@x": 2} gives --defer-rcpt a@x=2.
  const auto addTimes = [&args](const char* option, const std::map<std::string, int>& times) {
    for (const auto& [address, count] : times)
      args.insert(args.end(), {option, address + "=" + std::to_string(count)});
  };
  addTimes("--defer-rcpt", options.DeferRcpt);
  addTimes("--close-on-rcpt", options.CloseOnRcpt);
  addTimes("--hold-data", options.HoldData);
  addTimes("--stall-data", options.StallData);
  addTimes("--hold-reply", options.HoldReply);
  if (options.RefuseSender) args.push_back("--refuse-sender");
  if (options.Pipelining) args.push_back("--pipelining");
  if (options.RecordCommands) {
    dialogue_ = sideFolder_->File("dialogue");
    args.insert(args.end(), {"--dialogue", dialogue_});
  }
  server_ = std::make_unique<ChildProcess>(args);
  const std::string line = server_->ReadLine();
  // The first line the child prints must start with "PORT "; anything else, such as an error from
  // the script, is thrown so the test fails at construction. For "PORT 2525", port_ becomes 2525.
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
  // directory_iterator yields no defined order; sorting the stems gives the same order on every
  // call.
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
    // A missing .env leaves the stream failed, so the envelope fields keep their defaults.
    std::ifstream env(folder_ + "/" + name + ".env");
    for (std::string line; std::getline(env, line);) {
      if (line.rfind("HELO ", 0) == 0) mail.Helo = line.substr(5);
      if (line.rfind("MAIL ", 0) == 0) mail.MailFrom = line.substr(5);
      if (line.rfind("RCPT ", 0) == 0) mail.RcptTo.push_back(line.substr(5));
      // std::stoll throws when a SIZE line's value is not a number.
      if (line.rfind("SIZE ", 0) == 0) mail.Size = std::stoll(line.substr(5));
      if (line.rfind("TLS ", 0) == 0) mail.Tls = line.substr(4);
      if (line.rfind("AUTH ", 0) == 0) mail.Auth = line.substr(5);
      // Session is taken only when commands are recorded, so without RecordCommands it stays 0.
      if (line.rfind("SESSION ", 0) == 0 && !dialogue_.empty())
        mail.Session = std::stoi(line.substr(8));
    }
    // The .eml is read whole in binary mode, so its bytes reach Data unchanged.
    mail.Data = ReadFile(folder_ + "/" + name + ".eml");
    mails.push_back(std::move(mail));
  }
  return mails;
}

std::vector<SinkMail> SmtpSink::WaitForMails(std::size_t count,
                                             std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto mails = Mails();
  // Polls every 20 ms; on timeout it returns whatever was found, so the caller must check the size
  // itself.
  while (mails.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mails = Mails();
  }
  return mails;
}

std::vector<SinkCommand> SmtpSink::Commands() const {
  std::vector<SinkCommand> commands;
  // Without RecordCommands no dialogue file was asked for, so the result is empty.
  if (dialogue_.empty()) return commands;
  // Only whole lines: the server may be writing the next one.
  const std::string text = ReadFile(dialogue_);
  std::size_t begin = 0;
  // begin moves past each newline; text after the last newline is a line still being written and
  // is left out.
  for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    const std::string line = text.substr(begin, end - begin);
    // A line is Session TAB Verb TAB Argument TAB Reply; only the first three tabs split, so the
    // reply may itself hold tabs. "2\tRCPT\tbox1@x\t250 OK" gives {2, "RCPT", "box1@x", "250 OK"}.
    const auto tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1),
               tab3 = line.find('\t', tab2 + 1);
    // A line with fewer than three tabs is skipped rather than parsed.
    if (tab3 == std::string::npos) continue;
    commands.push_back({std::stoi(line.substr(0, tab1)), line.substr(tab1 + 1, tab2 - tab1 - 1),
                        line.substr(tab2 + 1, tab3 - tab2 - 1), line.substr(tab3 + 1)});
  }
  return commands;
}

std::vector<SinkCommand> SmtpSink::Commands(const std::string& verb,
                                            const std::string& argument) const {
  std::vector<SinkCommand> matching;
  for (auto& command : Commands())
    if (command.Verb == verb && command.Argument == argument) matching.push_back(command);
  return matching;
}
