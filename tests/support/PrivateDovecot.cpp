/*
 * Starts the private Dovecot script as a child process, with a certificate and key from the tests'
 * PKI and a file of logins. It then reads two lines from the script: first its ports, then the
 * folder that holds the users' Maildirs. Messages reads a mailbox straight from those files.
 * server_ is destroyed before files_, the folder holding the logins file.
 */
#include "tests/support/PrivateDovecot.h"

#include "tests/support/TestPki.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

PrivateDovecot::PrivateDovecot(const DovecotOptions& options) {
  std::string logins;
  for (const std::string& login : options.Logins)
    logins += login + "\n";
  const std::string loginFile = files_.Write("logins", logins);
  std::vector<std::string> argv = {FARNPOST_SYSTEM_PYTHON,
                                   std::string(FARNPOST_SOURCE_DIR) +
                                       "/tests/support/private_dovecot.py",
                                   "--cert",
                                   TestPki::Get().Certificate(options.Certificate),
                                   "--key",
                                   TestPki::Get().Key(options.Certificate),
                                   "--logins",
                                   loginFile};
  if (!options.SentFolder.empty()) argv.insert(argv.end(), {"--sent", options.SentFolder});
  server_ = std::make_unique<ChildProcess>(argv);
  // The first line must be "PORTS <implicit> <starttls>", otherwise the constructor throws; ports
  // that fail to parse stay 0.
  std::istringstream ports(server_->ReadLine());
  std::string word;
  ports >> word >> implicit_ >> starttls_;
  if (word != "PORTS") throw std::runtime_error("private_dovecot.py did not start");
  const std::string mail = server_->ReadLine();
  // The second line must begin "MAIL "; the rest, after those five characters, is the mail folder.
  if (mail.rfind("MAIL ", 0) != 0) throw std::runtime_error("private_dovecot.py named no folder");
  mail_ = mail.substr(5);
}

PrivateDovecot::~PrivateDovecot() = default;

std::string PrivateDovecot::SkipReason() {
  if (::access("/usr/sbin/dovecot", X_OK) != 0)
    return "Dovecot is not installed (scripts/install-deps installs dovecot-imapd)";
  return {};
}

std::vector<PrivateDovecot::Stored> PrivateDovecot::Messages(const std::string& user,
                                                             const std::string& mailbox) const {
  namespace fs = std::filesystem;
  // A mailbox is a dot-prefixed folder under the user's folder, e.g. Sent is <mail>/<user>/.Sent.
  const fs::path box = fs::path(mail_) / user / ("." + mailbox);
  std::vector<fs::path> files;
  std::error_code error;
  // With an error code, a missing cur or new folder gives no entries instead of throwing.
  for (const char* part : {"cur", "new"})
    for (const auto& entry : fs::directory_iterator(box / part, error))
      files.push_back(entry.path());
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  std::vector<Stored> stored;
  for (const fs::path& file : files) {
    const std::string name = file.filename().string();
    // Seen is set when an S follows the ":2," marker, e.g. for a name ending ":2,RS".
    const std::size_t info = name.rfind(":2,");
    stored.push_back({ReadFile(file.string()),
                      info != std::string::npos && name.find('S', info + 3) != std::string::npos});
  }
  return stored;
}
