#include "platform/AppendFile.h"

#include "platform/Exceptions.h"

#include <QCoreApplication>
#include <QObject>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace platform {

// One thread, one sync at a time: requests that come while it syncs are
// served by the next sync, which covers them all. Its end is posted to a
// receiver on the caller's thread, which wakes that thread's message loop;
// the outcome itself is read under the lock.
class AppendFile::Syncer {
public:
  explicit Syncer(int fd) : fd_(fd), waker_(std::make_unique<QObject>()) {
    thread_ = std::thread([this] { Run(); });
  }
  // A sync under way is finished first: what was asked for reaches the disk.
  ~Syncer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  void Request(uint64_t number) {
    {
      std::lock_guard lock(mutex_);
      requested_ = number;
    }
    changed_.notify_one();
  }
  // The last request served, and the failure of a sync since the last call.
  uint64_t Served(int& failure) {
    std::lock_guard lock(mutex_);
    failure = failure_;
    failure_ = 0;
    return served_;
  }

private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stop_ || requested_ > served_; });
      if (requested_ <= served_) return;
      const uint64_t serving = requested_;
      lock.unlock();
      int code = 0;
      while (::fdatasync(fd_) != 0)
        if (errno != EINTR) {
          code = errno;
          break;
        }
      lock.lock();
      served_ = serving;
      if (code != 0 && failure_ == 0) failure_ = code;
      // Only wakes the loop; removed unheard when the receiver goes first.
      if (QCoreApplication::instance())
        QMetaObject::invokeMethod(
            waker_.get(), [] {}, Qt::QueuedConnection);
    }
  }

  const int fd_;
  std::unique_ptr<QObject> waker_; // lives on the caller's thread
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t requested_ = 0;
  uint64_t served_ = 0;
  int failure_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

namespace {

// Room written ahead at a time: some dozens of records, so that the one
// sync that also puts the file's new size on the disk comes seldom, and a
// nearly full disk still has room for it.
constexpr off_t RoomStep = 16 * 1024;

std::string OpenFailure(const std::string& path, int code) {
  return "Cannot open " + path + ": " +
         (code == ELOOP ? std::string("it is a symbolic link") : std::string(std::strerror(code)));
}

} // namespace

AppendFile::AppendFile(std::string path, Start start) : path_(std::move(path)) {
  int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  if (start == Start::Anew) flags |= O_TRUNC;
  fd_ = ::open(path_.c_str(), flags, 0644);
  if (fd_ < 0) throw EFCreateError(OpenFailure(path_, errno));
  if (start == Start::Anew) return;
  struct stat status {};
  if (::fstat(fd_, &status) != 0) Fail(errno);
  reserved_ = status.st_size;
  // The text goes on after its last whole line: a line cut off by a writer
  // that was killed is dropped, and the room after it is reused.
  const std::string text = ReadAll(path_).value_or(std::string());
  end_ = static_cast<off_t>(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
}

AppendFile::~AppendFile() {
  syncer_.reset();
  if (fd_ < 0) return;
  // The room written ahead is no part of the text.
  if (reserved_ > end_ && ::ftruncate(fd_, end_) != 0) {
    // Left as it is: a reader stops at the first zero byte.
  }
  ::close(fd_);
}

void AppendFile::Fail(int code) const {
  throw EWriteError("Cannot write " + path_ + ": " + std::strerror(code));
}

void AppendFile::Reserve(std::size_t count) {
  if (end_ + static_cast<off_t>(count) <= reserved_) return;
  const off_t want = end_ + static_cast<off_t>(count) + RoomStep;
  static const std::string zeros(64 * 1024, '\0');
  while (reserved_ < want) {
    const std::size_t piece = static_cast<std::size_t>(
        std::min<off_t>(want - reserved_, static_cast<off_t>(zeros.size())));
    const ssize_t n = ::pwrite(fd_, zeros.data(), piece, reserved_);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full disk leaves the room as it is: the record itself may still
      // fit, and only its own write failing is a failure.
      if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return;
      Fail(errno);
    }
    reserved_ += n;
  }
}

void AppendFile::Append(const std::string& bytes) {
  Reserve(bytes.size());
  const char* at = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::pwrite(fd_, at, left, end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(errno);
    }
    at += n;
    end_ += n;
    left -= static_cast<std::size_t>(n);
  }
}

void AppendFile::Sync() {
  while (::fdatasync(fd_) != 0)
    if (errno != EINTR) Fail(errno);
}

void AppendFile::StartSync() {
  if (!syncer_) syncer_ = std::make_unique<Syncer>(fd_);
  syncer_->Request(++syncWanted_);
}

bool AppendFile::Synced() {
  if (!syncer_) return true;
  int failure = 0;
  const uint64_t served = syncer_->Served(failure);
  if (failure != 0) Fail(failure);
  return served >= syncWanted_;
}

std::optional<std::string> AppendFile::ReadAll(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw EFOpenError(OpenFailure(path, errno));
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      throw EFOpenError("Cannot read " + path + ": " + std::strerror(code));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Room written ahead and never used is no part of the text.
  if (const std::size_t room = content.find('\0'); room != std::string::npos) content.resize(room);
  return content;
}

} // namespace platform
