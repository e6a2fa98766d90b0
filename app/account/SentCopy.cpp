#include "app/account/SentCopy.h"

#include "platform/EventLoop.h"
#include "smtp/StoredMessage.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

std::once_flag curlStarted;

// A file without a name in the folder: nothing is left of it after a crash.
int UnnamedFile(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = folder + "/.farnpost-copy-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes the message as the server stores it, counting its bytes; errno
// is kept where a write failed.
bool WriteStored(int fd, const TKVSMTP& smtp, int64_t& size, int& error) {
  size = 0;
  // No messages flow meanwhile: the run's handlers are not entered from here.
  return storedmessage::Write(smtp, [&](std::string_view block) {
    if (!WriteAll(fd, block)) {
      error = errno;
      return false;
    }
    size += static_cast<int64_t>(block.size());
    return true;
  });
}

// A mailbox name as IMAP writes it (RFC 3501 5.1.3, modified UTF-7): the
// printable ASCII as it is, "&" as "&-", every other character as UTF-16 in
// base64 with "," for "/", between "&" and "-". A name that is not UTF-8
// goes as it is, and the server's refusal says why.
std::string MailboxName(const std::string& utf8) {
  std::vector<char16_t> units;
  std::string name;
  static const char* base64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
  const auto flush = [&] {
    if (units.empty()) return;
    name += '&';
    uint32_t bits = 0;
    int count = 0;
    for (const char16_t unit : units)
      for (const int shift : {8, 0}) {
        bits = (bits << 8) | ((unit >> shift) & 0xFF);
        for (count += 8; count >= 6; count -= 6)
          name += base64[(bits >> (count - 6)) & 0x3F];
      }
    if (count > 0) name += base64[(bits << (6 - count)) & 0x3F];
    name += '-';
    units.clear();
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if (byte >= 0x20 && byte <= 0x7E) {
      flush();
      name += byte == '&' ? std::string("&-") : std::string(1, static_cast<char>(byte));
      ++i;
      continue;
    }
    const int length = byte < 0x80             ? 1
                       : (byte & 0xE0) == 0xC0 ? 2
                       : (byte & 0xF0) == 0xE0 ? 3
                       : (byte & 0xF8) == 0xF0 ? 4
                                               : 0;
    if (length == 0 || i + static_cast<std::size_t>(length) > utf8.size()) return utf8;
    char32_t point = length == 1 ? byte : byte & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(utf8[i + static_cast<std::size_t>(k)]);
      if ((next & 0xC0) != 0x80) return utf8;
      point = (point << 6) | (next & 0x3F);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
      return utf8;
    if (point >= 0x10000) {
      units.push_back(static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(point));
    }
    i += static_cast<std::size_t>(length);
  }
  flush();
  return name;
}

// A mailbox name for the URL's path: every byte beyond the unreserved ones
// percent-encoded, so that no name can change the URL or the command.
std::string PathOf(const std::string& folder) {
  static const char* hex = "0123456789ABCDEF";
  std::string path;
  for (const char c : folder) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      path += c;
    } else {
      path += '%';
      path += hex[byte >> 4];
      path += hex[byte & 15];
    }
  }
  return path;
}

// An IMAP quoted string (RFC 3501 9: quoted).
std::string Quoted(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The mailbox a LIST answer marks \Sent (RFC 6154 2), or empty. Lines:
// * LIST (\HasNoChildren \Sent) "/" "Sent Items"
std::string SentOf(const std::string& answer) {
  std::size_t at = 0;
  while (at < answer.size()) {
    std::size_t end = answer.find('\n', at);
    if (end == std::string::npos) end = answer.size();
    std::string line = answer.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (Lower(line.substr(0, 7)) != "* list ") continue;
    const std::size_t open = line.find('(');
    const std::size_t close = line.find(')', open);
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string flags = " " + Lower(line.substr(open + 1, close - open - 1)) + " ";
    if (flags.find(" \\sent ") == std::string::npos) continue;
    // The delimiter: a quoted character or NIL, then the name.
    std::size_t name = close + 1;
    while (name < line.size() && line[name] == ' ')
      ++name;
    if (line.compare(name, 1, "\"") == 0) {
      name = line.find('"', name + 1 + (line.compare(name + 1, 1, "\\") == 0 ? 2 : 1));
      if (name == std::string::npos) continue;
      ++name;
    } else {
      name = line.find(' ', name);
      if (name == std::string::npos) continue;
    }
    while (name < line.size() && line[name] == ' ')
      ++name;
    if (name >= line.size() || line[name] == '{') continue; // a literal: not worth it
    if (line[name] != '"') return line.substr(name);
    std::string unquoted;
    for (std::size_t i = name + 1; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      unquoted += line[i];
    }
    return unquoted;
  }
  return {};
}

// Adds the account's anchors to the system's store, as the SMTP channel does.
CURLcode WithAnchors(CURL*, void* context, void* anchors) {
  auto* ssl = static_cast<SSL_CTX*>(context);
  SSL_CTX_set_min_proto_version(ssl, TLS1_2_VERSION);
  // libcurl names its own bundle; the system's store with SSL_CERT_FILE
  // and SSL_CERT_DIR is what the SMTP connection trusts too.
  SSL_CTX_set_default_verify_paths(ssl);
  const auto* pem = static_cast<const std::string*>(anchors);
  if (pem->empty()) return CURLE_OK;
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (!bio) return CURLE_OUT_OF_MEMORY;
  X509_STORE* store = SSL_CTX_get_cert_store(ssl);
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, certificate);
    X509_free(certificate);
  }
  BIO_free(bio);
  return CURLE_OK;
}

} // namespace

class SentCopy::Worker {
public:
  Worker(Settings settings, platform::Secret password)
      : settings_(std::move(settings)), password_(std::move(password)) {
    password_.Append('\0');
    thread_ = std::thread([this] { Run(); });
  }

  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    abort_ = true;
    wake_.notify_all();
    thread_.join();
    for (Job& job : queue_)
      ::close(job.Fd);
  }

  struct Job {
    int Number = 0;
    int Fd = -1;
    int64_t Size = 0;
  };

  void Queue(Job job) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(job);
      ++outstanding_;
    }
    wake_.notify_all();
  }

  std::size_t Waiting() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  int Outstanding() {
    std::lock_guard lock(mutex_);
    return outstanding_;
  }

  // Copies queued or in progress: those without an outcome yet.
  int Pending() {
    std::lock_guard lock(mutex_);
    return outstanding_ - static_cast<int>(done_.size());
  }

  std::vector<Outcome> Take() {
    std::lock_guard lock(mutex_);
    std::vector<Outcome> taken(done_.begin(), done_.end());
    done_.clear();
    outstanding_ -= static_cast<int>(taken.size());
    return taken;
  }

  // Every copy not made yet fails with why; the one in progress is broken off.
  void BreakOff(const std::string& why) {
    std::lock_guard lock(mutex_);
    breakOff_ = why;
    abort_ = true;
    for (Job& job : queue_) {
      ::close(job.Fd);
      done_.push_back({job.Number, false, why});
    }
    queue_.clear();
  }

private:
  void Run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) break;
        job = queue_.front();
        queue_.pop_front();
      }
      Outcome outcome = Copy(job);
      ::close(job.Fd);
      std::lock_guard lock(mutex_);
      if (!breakOff_.empty() && !outcome.Saved) outcome.Text = breakOff_;
      done_.push_back(std::move(outcome));
    }
    if (curl_) curl_easy_cleanup(curl_);
  }

  // The handle, made once: its connection is kept from copy to copy.
  void Prepare() {
    if (curl_) return;
    curl_ = curl_easy_init();
    const bool starttls = settings_.Tls == tmStartTls;
    base_ = std::string(starttls ? "imap://" : "imaps://") + settings_.Host + ":" +
            std::to_string(settings_.Port) + "/";
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "imap,imaps");
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    // STARTTLS or nothing: never a login in clear.
    curl_easy_setopt(curl_, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(curl_, CURLOPT_SSL_CTX_FUNCTION, &WithAnchors);
    curl_easy_setopt(curl_, CURLOPT_SSL_CTX_DATA, &settings_.TrustAnchors);
    // The user and the password go to libcurl as options, never in the URL.
    curl_easy_setopt(curl_, CURLOPT_USERNAME, settings_.User.c_str());
    curl_easy_setopt(curl_, CURLOPT_PASSWORD, password_.View().data());
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_);
    const long seconds = static_cast<long>((settings_.WaitLimit.count() + 999) / 1000);
    if (seconds > 0) {
      curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(settings_.WaitLimit.count()));
      // A server that stalls longer than the run's wait limit fails the copy.
      curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, seconds);
    }
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &Worker::Progress);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);
    // The server's answers, for the reason of a failure; what we send (the
    // login) is never looked at.
    curl_easy_setopt(curl_, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl_, CURLOPT_DEBUGFUNCTION, &Worker::Debug);
    curl_easy_setopt(curl_, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Worker::Written);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl_, CURLOPT_READFUNCTION, &Worker::Read);
    curl_easy_setopt(curl_, CURLOPT_READDATA, this);
  }

  static int Progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Worker*>(self)->abort_ ? 1 : 0;
  }

  static int Debug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
    if (type != CURLINFO_HEADER_IN) return 0;
    std::string line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.pop_back();
    // A tagged answer (not "* ..." nor "+ ..."): the server's word on a
    // command. A refusal is kept: the LOGOUT after it would be an OK.
    if (!line.empty() && line[0] != '*' && line[0] != '+') {
      const std::size_t gap = line.find(' ');
      const std::string answer = gap == std::string::npos ? line : line.substr(gap + 1);
      if (answer.rfind("OK", 0) != 0) static_cast<Worker*>(self)->lastAnswer_ = answer;
    }
    return 0;
  }

  static size_t Written(char* data, size_t size, size_t count, void* self) {
    auto& answer = static_cast<Worker*>(self)->answer_;
    if (answer.size() < (1u << 20)) answer.append(data, size * count);
    return size * count;
  }

  static size_t Read(char* buffer, size_t size, size_t count, void* self) {
    auto* worker = static_cast<Worker*>(self);
    for (;;) {
      const ssize_t n = ::pread(worker->job_.Fd, buffer, size * count, worker->offset_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return CURL_READFUNC_ABORT;
      worker->offset_ += n;
      return static_cast<size_t>(n);
    }
  }

  // One request on the kept connection; empty, or why it failed.
  std::string Perform(const std::string& path, const char* custom, bool upload) {
    curl_easy_setopt(curl_, CURLOPT_URL, (base_ + path).c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, custom);
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, upload ? 1L : 0L);
    if (upload) curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, curl_off_t{job_.Size});
    offset_ = 0;
    answer_.clear();
    lastAnswer_.clear();
    error_[0] = '\0';
    const CURLcode code = curl_easy_perform(curl_);
    if (code == CURLE_OK) return {};
    if (code == CURLE_ABORTED_BY_CALLBACK) return "broken off";
    std::string why = error_[0] != '\0' ? error_ : curl_easy_strerror(code);
    if (code == CURLE_USE_SSL_FAILED)
      why = settings_.Host + " does not offer STARTTLS, and TLS is required; no login was made";
    if (code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING)
      why = "the connection ended (" + why + ")";
    // libcurl's own text for a refused login says nothing of the server's.
    if (!lastAnswer_.empty()) why += " (" + settings_.Host + " said: " + lastAnswer_ + ")";
    // Every further copy would meet the same answer, and a refused login
    // tried copy after copy could lock the account.
    if (code == CURLE_LOGIN_DENIED || code == CURLE_PEER_FAILED_VERIFICATION ||
        code == CURLE_USE_SSL_FAILED || code == CURLE_SSL_CACERT_BADFILE)
      lasting_ = why;
    return why;
  }

  Outcome Copy(const Job& job) {
    job_ = job;
    Prepare();
    Outcome outcome{job.Number, false, {}};
    const std::string where = settings_.Host + " port " + std::to_string(settings_.Port);
    if (!lasting_.empty()) {
      outcome.Text = "not tried again: " + lasting_ + " (" + where + ")";
      return outcome;
    }
    if (folder_.empty()) {
      folder_ = MailboxName(settings_.Folder);
      if (folder_.empty()) {
        if (const std::string why = Perform("", "LIST \"\" \"*\"", false); !why.empty()) {
          outcome.Text = why + " (" + where + ")";
          return outcome;
        }
        folder_ = SentOf(answer_);
        if (folder_.empty()) folder_ = "Sent";
      }
    }
    std::string why = Perform(PathOf(folder_), nullptr, true);
    // RFC 3501 7.1: TRYCREATE, the folder is not there yet.
    if (!why.empty() && lastAnswer_.find("[TRYCREATE]") != std::string::npos &&
        Perform("", ("CREATE " + Quoted(folder_)).c_str(), false).empty())
      why = Perform(PathOf(folder_), nullptr, true);
    if (!why.empty()) {
      outcome.Text = why + " (" + where + ", folder " +
                     (settings_.Folder.empty() ? folder_ : settings_.Folder) + ")";
      return outcome;
    }
    outcome.Saved = true;
    outcome.Text = folder_;
    return outcome;
  }

  Settings settings_;
  platform::Secret password_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::deque<Outcome> done_;
  int outstanding_ = 0;
  bool stop_ = false;
  std::string breakOff_;
  std::atomic<bool> abort_{false};

  // The worker's own.
  CURL* curl_ = nullptr;
  std::string base_;
  std::string folder_;
  Job job_;
  curl_off_t offset_ = 0;
  std::string answer_;
  std::string lastAnswer_;
  // A failure that every further copy would meet.
  std::string lasting_;
  char error_[CURL_ERROR_SIZE] = {};
};

SentCopy::SentCopy(Settings settings, platform::Secret password)
    : mostQueued_(settings.MostQueued), spool_(settings.SpoolFolder) {
  // Before any thread: curl_global_init is not safe among threads.
  std::call_once(curlStarted, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  worker_ = std::make_unique<Worker>(std::move(settings), std::move(password));
}

SentCopy::~SentCopy() = default;

std::optional<SentCopy::Outcome> SentCopy::Add(int number, const TKVSMTP& smtp,
                                               const std::function<bool()>& stop) {
  while (worker_->Waiting() >= mostQueued_) {
    if (stop && stop()) return Outcome{number, false, "the run was stopped before it was made"};
    platform::WaitTurn();
  }
  const int fd = UnnamedFile(spool_);
  if (fd < 0)
    return Outcome{number, false,
                   "no room for it in " + spool_ + " (" + std::strerror(errno) + ")"};
  int64_t size = 0;
  int code = 0;
  if (!WriteStored(fd, smtp, size, code)) {
    ::close(fd);
    return Outcome{number, false, "no room for it in " + spool_ + " (" + std::strerror(code) + ")"};
  }
  worker_->Queue({number, fd, size});
  return std::nullopt;
}

std::vector<SentCopy::Outcome> SentCopy::Take() {
  return worker_->Take();
}

int SentCopy::Outstanding() const {
  return worker_->Outstanding();
}

void SentCopy::Finish(std::chrono::milliseconds limit, const std::function<bool()>& stop) {
  const auto deadline = limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max();
  for (;;) {
    if (worker_->Pending() == 0) return;
    if (stop && stop()) {
      worker_->BreakOff("the run was stopped before it was made");
      break;
    }
    if (Clock::now() >= deadline) {
      worker_->BreakOff("not made within the run's wait limit at its end");
      break;
    }
    platform::WaitTurn();
  }
  // The one in progress ends soon after it is broken off.
  while (worker_->Pending() > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
