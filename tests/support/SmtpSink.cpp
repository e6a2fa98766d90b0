#include "tests/support/SmtpSink.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

std::string ReadLineFrom(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n')
    line += c;
  return line;
}

} // namespace

SmtpSink::SmtpSink(const SinkOptions& options) {
  std::vector<std::string> args = {FARNPOST_SYSTEM_PYTHON,
                                   std::string(FARNPOST_SOURCE_DIR) + "/tests/support/smtp_sink.py",
                                   "--dir", dir_.Path()};
  for (const auto& rcpt : options.RefuseRcpt)
    args.insert(args.end(), {"--refuse-rcpt", rcpt});
  if (!options.DataReply.empty()) args.insert(args.end(), {"--data-reply", options.DataReply});
  if (options.Discard) args.push_back("--discard");
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  if (rc != 0) throw std::runtime_error("cannot start the SMTP sink");
  const std::string line = ReadLineFrom(out[0]);
  ::close(out[0]);
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("SMTP sink did not start: " + line);
  port_ = std::stoi(line.substr(5));
}

SmtpSink::~SmtpSink() {
  if (input_ >= 0) ::close(input_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

std::vector<SinkMail> SmtpSink::Mails() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path()))
    if (entry.path().extension() == ".eml") names.push_back(entry.path().stem().string());
  std::sort(names.begin(), names.end());

  std::vector<SinkMail> mails;
  for (const auto& name : names) {
    SinkMail mail;
    std::ifstream env(dir_.File(name + ".env"));
    for (std::string line; std::getline(env, line);) {
      if (line.rfind("HELO ", 0) == 0) mail.Helo = line.substr(5);
      if (line.rfind("MAIL ", 0) == 0) mail.MailFrom = line.substr(5);
      if (line.rfind("RCPT ", 0) == 0) mail.RcptTo.push_back(line.substr(5));
    }
    mail.Data = ReadFile(dir_.File(name + ".eml"));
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
