#include "app/account/Accounts.h"

#include "app/account/SecretCommand.h"
#include "transport/TlsChannel.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Far beyond any accounts file; a file without end cannot fill the memory.
constexpr std::size_t kMostFileBytes = 1 << 20;
constexpr const char* kShell = "/bin/sh";
constexpr const char* kSecretTool = "/usr/bin/secret-tool";
// A keyring that wants a prompt answered where nobody can answer it.
constexpr int kKeyringSeconds = 30;

std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && blank(text.back()))
    text.remove_suffix(1);
  return text;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// Reads a regular file whole into memory kept out of core files.
platform::Secret ReadPrivately(const std::string& path, struct stat& status) {
  // O_NONBLOCK: a FIFO in the file's place must not hold the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw EAccountsError(path + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &status) != 0) throw EAccountsError(path + ": " + std::strerror(errno));
  if (!S_ISREG(status.st_mode)) throw EAccountsError(path + ": not a regular file");
  platform::Secret bytes;
  for (;;) {
    char* room = bytes.Reserve(16384);
    const ssize_t n = ::read(fd, room, 16384);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EAccountsError(path + ": " + std::strerror(errno));
    if (n == 0) break;
    bytes.Commit(static_cast<std::size_t>(n));
    if (bytes.Size() > kMostFileBytes) throw EAccountsError(path + ": larger than 1 MiB");
  }
  return bytes;
}

std::string ReadTextFile(const std::string& path) {
  struct stat status {};
  const platform::Secret bytes = ReadPrivately(path, status);
  return std::string(bytes.View());
}

// "3 seconds", "1 second", "1500 milliseconds".
std::string Duration(std::chrono::milliseconds time) {
  const auto ms = time.count();
  if (ms % 1000 != 0) return std::to_string(ms) + " milliseconds";
  return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
}

} // namespace

Accounts::Accounts() = default;
Accounts::~Accounts() = default;
Accounts::Accounts(Accounts&&) noexcept = default;
Accounts& Accounts::operator=(Accounts&&) noexcept = default;

std::string Accounts::DefaultPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // The variable counts only when it names an absolute path.
  if (config && config[0] == '/') return std::string(config) + "/farnpost/accounts";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "") + "/.config/farnpost/accounts";
}

Accounts Accounts::Load(const std::string& path) {
  return Read(path, false);
}

namespace {

// Every setting a block may hold, besides "account".
constexpr const char* kSettings[] = {"host",       "port",          "tls",
                                     "user",       "password",      "password-command",
                                     "auth",       "ca-file",       "ehlo",
                                     "imap-host",  "imap-port",     "imap-tls",
                                     "imap-user",  "imap-password", "imap-password-command",
                                     "sent-folder"};

// A line of the file: the setting's name in lower case, and the rest.
struct SettingLine {
  std::string Key;
  std::string_view Value;
};

// A line without the blanks around its name and its value; none for an
// empty line or a comment.
std::optional<SettingLine> SettingLineOf(std::string_view text) {
  const std::string_view line = Trim(text);
  if (line.empty() || line.front() == '#') return std::nullopt;
  const std::size_t gap = line.find_first_of(" \t");
  return SettingLine{Lower(line.substr(0, gap)),
                     gap == std::string_view::npos ? "" : Trim(line.substr(gap))};
}

// Double quotes around a value are not part of it.
std::string_view Unquoted(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    return value.substr(1, value.size() - 2);
  return value;
}

// "implicit", "starttls" or "off", in any case.
std::optional<TTlsMode> TlsModeNamed(std::string_view value) {
  const std::string mode = Lower(value);
  if (mode == "implicit") return tmImplicit;
  if (mode == "starttls") return tmStartTls;
  if (mode == "off") return tmOff;
  return std::nullopt;
}

// The SMTP login of a finished block: a secret has one source and a user,
// and never goes out without TLS.
void CheckLogin(const Account& a, const std::string& where) {
  if (a.Host.empty()) throw EAccountsError(where + "no host");
  if (a.HasPassword && !a.PasswordCommand.empty())
    throw EAccountsError(where + "both password and password-command; keep one");
  if (a.User.empty() && (a.HasPassword || !a.PasswordCommand.empty()))
    throw EAccountsError(where + "a password but no user");
  // Without a port or tls, the port of each run decides (465 and 587 have TLS).
  if (!a.User.empty() && (a.Port != 0 || a.Tls) && Accounts::TlsFor(&a, a.Port) == tmOff)
    throw EAccountsError(where + "a login without TLS: a password is never sent in clear" +
                         (a.Tls ? "" : " (say tls implicit or tls starttls)"));
  if (a.Auth == acXOAuth2 && a.User.empty()) throw EAccountsError(where + "xoauth2 needs a user");
}

// The IMAP settings of a finished block: none without imap-host; with it,
// a user, one source of its secret, and a port whose TLS is known.
void CheckImap(const Account& a, const std::string& where) {
  const bool imapSettings = a.ImapPort != 0 || a.ImapTls || !a.ImapUser.empty() ||
                            a.ImapHasPassword || !a.ImapPasswordCommand.empty() ||
                            !a.SentFolder.empty();
  if (a.ImapHost.empty()) {
    if (imapSettings) throw EAccountsError(where + "IMAP settings but no imap-host");
    return;
  }
  if (a.ImapHasPassword && !a.ImapPasswordCommand.empty())
    throw EAccountsError(where + "both imap-password and imap-password-command; keep one");
  if (a.ImapUser.empty() && a.User.empty())
    throw EAccountsError(where + "imap-host but no user for it (say user or imap-user)");
  if (!a.ImapTls && a.ImapPort != 993 && a.ImapPort != 143 && a.ImapPort != 0)
    throw EAccountsError(where + "imap-port " + std::to_string(a.ImapPort) +
                         " has no TLS of its own (993 has implicit, 143 starttls): say "
                         "imap-tls implicit or imap-tls starttls");
}

} // namespace

// Reads the file a line at a time into blocks. Each fault names the file
// and the line, and comes in the order a reader of the file meets it: a
// block is checked when the next begins or the file ends, the file as a
// whole after its last block.
class Accounts::Reader {
public:
  Reader(Accounts& accounts, bool keepPasswords)
      : accounts_(accounts), keepPasswords_(keepPasswords) {}

  // The next line of the file.
  void Line(std::string_view text) {
    ++lineNumber_;
    const std::optional<SettingLine> line = SettingLineOf(text);
    if (!line) return;
    if (line->Key == "account") {
      StartBlock(line->Value);
      return;
    }
    AdmitSetting(line->Key);
    const std::string_view value = Unquoted(line->Value);
    if (value.empty()) throw Fault("'" + line->Key + "' needs a value");
    Apply(line->Key, value);
  }

  // After the last line; status is the file's.
  void End(const struct stat& status) const {
    CheckBlock();
    CheckServers();
    CheckRights(status);
  }

private:
  EAccountsError Fault(const std::string& what) const {
    return EAccountsError(accounts_.path_ + ":" + std::to_string(lineNumber_) + ": " + what);
  }

  Account& Current() { return accounts_.accounts_.back(); }

  // "account NAME": the block before is finished, a new one begins.
  void StartBlock(std::string_view name) {
    CheckBlock();
    if (name.empty()) throw Fault("account needs a name");
    for (const Account& other : accounts_.accounts_)
      if (other.Name == name) throw Fault("a second account named " + std::string(name));
    Account account;
    account.Name = name;
    account.Line = lineNumber_;
    accounts_.accounts_.push_back(std::move(account));
    accounts_.passwords_.emplace_back();
    accounts_.imapPasswords_.emplace_back();
    accounts_.anchors_.emplace_back();
    seen_.clear();
  }

  // A setting that is known, inside a block, and the first of its name there.
  void AdmitSetting(const std::string& key) {
    if (std::find(std::begin(kSettings), std::end(kSettings), key) == std::end(kSettings))
      throw Fault("unknown setting '" + key + "'");
    if (accounts_.accounts_.empty())
      throw Fault("'" + key + "' before the first 'account NAME' line");
    if (std::find(seen_.begin(), seen_.end(), key) != seen_.end())
      throw Fault("'" + key + "' a second time in account " + Current().Name);
    seen_.push_back(key);
  }

  // One setting of the current block, its value there and not empty.
  void Apply(const std::string& key, std::string_view value) {
    Account& a = Current();
    if (key == "host")
      a.Host = value;
    else if (key == "port")
      a.Port = PortValue(key, value);
    else if (key == "tls")
      a.Tls = TlsValue(value);
    else if (key == "user")
      a.User = LineValue(key, value);
    else if (key == "password")
      PasswordValue(a.HasPassword, accounts_.passwords_.back(), value);
    else if (key == "password-command")
      a.PasswordCommand = value;
    else if (key == "auth")
      a.Auth = AuthValue(value);
    else if (key == "ca-file")
      CaFileValue(a, value);
    else if (key == "ehlo")
      a.Ehlo = EhloValue(value);
    else if (key == "imap-host")
      a.ImapHost = value;
    else if (key == "imap-port")
      a.ImapPort = PortValue(key, value);
    else if (key == "imap-tls")
      a.ImapTls = ImapTlsValue(value);
    else if (key == "imap-user")
      a.ImapUser = LineValue(key, value);
    else if (key == "imap-password")
      PasswordValue(a.ImapHasPassword, accounts_.imapPasswords_.back(), value);
    else if (key == "imap-password-command")
      a.ImapPasswordCommand = value;
    else if (key == "sent-folder")
      a.SentFolder = LineValue(key, value);
  }

  int32_t PortValue(const std::string& key, std::string_view value) const {
    const std::string number(value);
    char* stop = nullptr;
    errno = 0;
    const long port = std::strtol(number.c_str(), &stop, 10);
    if (*stop != '\0' || errno != 0 || port < 1 || port > 65535 ||
        !(number[0] >= '0' && number[0] <= '9'))
      throw Fault(key + " must be a number from 1 to 65535, not '" + number + "'");
    return static_cast<int32_t>(port);
  }

  TTlsMode TlsValue(std::string_view value) const {
    if (const std::optional<TTlsMode> mode = TlsModeNamed(value)) return *mode;
    throw Fault("tls must be implicit, starttls or off, not '" + std::string(value) + "'");
  }

  TTlsMode ImapTlsValue(std::string_view value) const {
    const std::optional<TTlsMode> mode = TlsModeNamed(value);
    if (mode == tmOff) throw Fault("imap-tls off: the IMAP login is never made without TLS");
    if (!mode)
      throw Fault("imap-tls must be implicit or starttls, not '" + std::string(value) + "'");
    return *mode;
  }

  TAuthChoice AuthValue(std::string_view value) const {
    const std::string choice = Lower(value);
    if (choice == "auto") return acAuto;
    if (choice == "plain") return acPlain;
    if (choice == "login") return acLogin;
    if (choice == "xoauth2") return acXOAuth2;
    throw Fault("auth must be auto, plain, login or xoauth2, not '" + std::string(value) + "'");
  }

  bool EhloValue(std::string_view value) const {
    const std::string choice = Lower(value);
    if (choice != "on" && choice != "off")
      throw Fault("ehlo must be on or off, not '" + std::string(value) + "'");
    return choice == "on";
  }

  // A value that goes into a protocol line as it is (a user, a folder).
  std::string LineValue(const std::string& key, std::string_view value) const {
    if (value.find_first_of(std::string("\0\r\n", 3)) != std::string::npos)
      throw Fault(key + " holds a control character");
    return std::string(value);
  }

  // The password itself only when kept; its line for the file's rights.
  void PasswordValue(bool& has, platform::Secret& kept, std::string_view value) {
    has = true;
    if (keepPasswords_) kept = platform::Secret(value);
    if (passwordLine_ == 0) passwordLine_ = lineNumber_;
  }

  // The anchors are read and checked now: a fault names this line.
  void CaFileValue(Account& a, std::string_view value) {
    a.CaFile = value;
    std::string pem;
    try {
      pem = ReadTextFile(a.CaFile);
    } catch (const EAccountsError& error) {
      throw Fault("ca-file " + error.Message());
    }
    if (const std::string wrong = TlsChannel::CheckAnchors(pem); !wrong.empty())
      throw Fault("ca-file " + a.CaFile + ": " + wrong);
    accounts_.anchors_.back() = std::move(pem);
  }

  // The block that has just ended, where the file has one.
  void CheckBlock() const {
    if (accounts_.accounts_.empty()) return;
    const Account& a = accounts_.accounts_.back();
    const std::string where =
        accounts_.path_ + ":" + std::to_string(a.Line) + ": account " + a.Name + ": ";
    CheckLogin(a, where);
    CheckImap(a, where);
  }

  // Two blocks for one server would leave the second unused without a word.
  void CheckServers() const {
    const std::vector<Account>& all = accounts_.accounts_;
    for (std::size_t i = 0; i < all.size(); ++i)
      for (std::size_t j = i + 1; j < all.size(); ++j) {
        const Account& first = all[i];
        const Account& second = all[j];
        if (Lower(first.Host) != Lower(second.Host) || first.Port != second.Port) continue;
        const std::string server = second.Port == 0
                                       ? "every port of " + second.Host
                                       : second.Host + " port " + std::to_string(second.Port);
        throw EAccountsError(accounts_.path_ + ":" + std::to_string(second.Line) + ": account " +
                             second.Name + " is for " + server + ", as account " + first.Name +
                             " on line " + std::to_string(first.Line) + " is; keep one of them");
      }
  }

  // As netrc: a password may stand in a file that only its owner can read.
  void CheckRights(const struct stat& status) const {
    if (passwordLine_ == 0 ||
        (status.st_uid == ::geteuid() && (status.st_mode & (S_IRWXG | S_IRWXO)) == 0))
      return;
    const std::string& path = accounts_.path_;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(status.st_mode & 0777));
    throw EAccountsError(path + ":" + std::to_string(passwordLine_) +
                         ": a password line in a file that others may read or that is not yours " +
                         "(mode " + mode + "); it is not used. Make it yours alone (chmod 600 " +
                         path + "), or use password-command");
  }

  Accounts& accounts_;
  const bool keepPasswords_;
  int lineNumber_ = 0;
  // The first password or imap-password line, for the file's rights; 0: none.
  int passwordLine_ = 0;
  // The settings of the current block so far.
  std::vector<std::string> seen_;
};

Accounts Accounts::Read(const std::string& path, bool keepPasswords) {
  Accounts accounts;
  accounts.path_ = path;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 && errno == ENOENT) return accounts;
  const platform::Secret file = ReadPrivately(path, status);
  const std::string_view text = file.View();
  Reader reader(accounts, keepPasswords);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    reader.Line(text.substr(at, end - at));
    at = end + 1;
  }
  reader.End(status);
  return accounts;
}

const Account* Accounts::Find(const std::string& host, int32_t port) const {
  const Account* anyPort = nullptr;
  for (const Account& a : accounts_) {
    if (Lower(a.Host) != Lower(host)) continue;
    if (a.Port == (port & 0xFFFF)) return &a;
    if (a.Port == 0 && !anyPort) anyPort = &a;
  }
  return anyPort;
}

TTlsMode Accounts::TlsFor(const Account* account, int32_t port) {
  return account && account->Tls ? *account->Tls : DefaultTlsMode(port);
}

std::string Accounts::TrustAnchors(const Account& account) const {
  for (std::size_t i = 0; i < accounts_.size(); ++i)
    if (accounts_[i].Name == account.Name) return anchors_[i];
  return {};
}

int32_t Accounts::ImapPortOf(const Account& account) {
  if (account.ImapPort != 0) return account.ImapPort;
  return account.ImapTls == tmStartTls ? 143 : 993;
}

TTlsMode Accounts::ImapTlsOf(const Account& account) {
  if (account.ImapTls) return *account.ImapTls;
  return ImapPortOf(account) == 143 ? tmStartTls : tmImplicit;
}

Account Accounts::ImapLogin(const Account& account) {
  Account login;
  login.Name = account.Name;
  login.Host = account.Host;
  login.Line = account.Line;
  login.CaFile = account.CaFile;
  login.User = account.ImapUser.empty() ? account.User : account.ImapUser;
  const bool ownSource = account.ImapHasPassword || !account.ImapPasswordCommand.empty();
  login.PasswordCommand = ownSource ? account.ImapPasswordCommand : account.PasswordCommand;
  login.HasPassword = ownSource ? account.ImapHasPassword : account.HasPassword;
  login.ImapPasswordLine = account.ImapHasPassword;
  return login;
}

bool Accounts::KeyringAvailable() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus && *bus && ::access(kSecretTool, X_OK) == 0;
}

namespace {

std::vector<std::string> KeyringLookup(const Account& account) {
  return {kSecretTool, "lookup", "service", "farnpost", "host", account.Host, "user", account.User};
}

void TakeOffLineEnd(platform::Secret& secret) {
  const std::string_view bytes = secret.View();
  if (!bytes.empty() && bytes.back() == '\n') {
    const bool crlf = bytes.size() >= 2 && bytes[bytes.size() - 2] == '\r';
    secret.Shrink(bytes.size() - (crlf ? 2 : 1));
  }
}

} // namespace

SecretSource Accounts::SourceOf(const Account& account) const {
  if (!account.PasswordCommand.empty()) return SecretSource::Command;
  if (account.HasPassword) return SecretSource::PasswordLine;
  if (account.User.empty() || !KeyringAvailable()) return SecretSource::None;
  platform::Secret found;
  const SecretRun lookup = RunForSecret(
      KeyringLookup(account), found, [] { return false; }, std::chrono::seconds(kKeyringSeconds));
  return lookup.Succeeded() && !found.Empty() ? SecretSource::Keyring : SecretSource::None;
}

std::string Accounts::NoSourceText(const Account& account) const {
  const std::string whose = "The account " + account.Name + " logs in as " + account.User +
                            ", but names no " + "password-command or password";
  if (KeyringAvailable()) return whose + ", and the keyring holds none";
  // Cron and systemd start a program without the desktop's session, and
  // with it without its keyring.
  return whose +
         ", and there is no session keyring to look in (no desktop session, as under "
         "cron or systemd): add a password-command to the account in " +
         path_ + ", or a password line with that file kept yours alone (chmod 600)";
}

platform::Secret Accounts::Secret(const Account& account, const std::function<bool()>& stop,
                                  std::chrono::milliseconds limit, std::string& said) const {
  said.clear();
  const std::string whose = "the password of " + account.User + " (account " + account.Name + ")";
  if (account.HasPassword) {
    // Read again now: the password is held for this login only, and the
    // file's rights are checked as they are now.
    const Accounts fresh = Read(path_, true);
    for (std::size_t i = 0; i < fresh.accounts_.size(); ++i)
      if (fresh.accounts_[i].Name != account.Name)
        continue;
      else if (account.ImapPasswordLine && fresh.accounts_[i].ImapHasPassword)
        return fresh.imapPasswords_[i].Copy();
      else if (!account.ImapPasswordLine && fresh.accounts_[i].HasPassword)
        return fresh.passwords_[i].Copy();
    throw EAccountsError("The password line for " + whose + " is gone from " + path_);
  }
  platform::Secret secret;
  if (!account.PasswordCommand.empty()) {
    const SecretRun run =
        RunForSecret({kShell, "-c", account.PasswordCommand}, secret, stop, limit);
    const std::string command = "The password-command for " + whose;
    const std::string errors = run.ErrorLine.empty() ? "" : ": " + run.ErrorLine;
    switch (run.How) {
    case SecretRun::End::Exited:
      if (run.Status != 0)
        throw EAccountsError(command + " failed with exit status " + std::to_string(run.Status) +
                             errors);
      break;
    case SecretRun::End::Signalled:
      throw EAccountsError(command + " was ended by signal " + std::to_string(run.Status) + errors);
    case SecretRun::End::TimedOut:
      throw EAccountsError(command + " did not end within " + Duration(limit) + "; it was ended" +
                           errors);
    case SecretRun::End::Stopped:
      throw EAccountsError(command + " was ended: the run was stopped");
    case SecretRun::End::TooLong:
      throw EAccountsError(command + " printed more than 64 KiB; it was ended");
    case SecretRun::End::NotStarted:
      throw EAccountsError(command + " could not be started");
    }
    TakeOffLineEnd(secret);
    if (secret.Empty()) throw EAccountsError(command + " printed nothing" + errors);
    said = run.ErrorLine;
    return secret;
  }
  std::chrono::milliseconds keyringLimit = std::chrono::seconds(kKeyringSeconds);
  if (limit.count() > 0) keyringLimit = std::min(keyringLimit, limit);
  if (KeyringAvailable() &&
      RunForSecret(KeyringLookup(account), secret, stop, keyringLimit).Succeeded()) {
    // Stored with "echo ... | secret-tool store", it ends in a line end.
    TakeOffLineEnd(secret);
    if (!secret.Empty()) return secret;
  }
  throw EAccountsError(NoSourceText(account));
}
