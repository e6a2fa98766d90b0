#include "platform/SysUtils.h"

#include "platform/Exceptions.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <string_view>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

std::string Format(const char* format, const std::tm& time) {
  char text[128];
  const std::size_t n = std::strftime(text, sizeof text, format, &time);
  return std::string(text, n);
}

std::string FormatNow(const char* format) {
  return Format(format, LocalNow());
}

// Letters, digits and the few marks that any header parameter takes as they are.
bool IsPlainText(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view(" '()+_,-./:=?").find(c) != std::string_view::npos;
  });
}

} // namespace

std::string TimeText() {
  return FormatNow("%X");
}

std::string AsciiTimeText() {
  const std::tm now = LocalNow();
  std::string text = Format("%X", now);
  // %H, %M and %S give ASCII digits in every locale.
  return !text.empty() && IsPlainText(text) ? text : Format("%H:%M:%S", now);
}

std::string DateText() {
  return DateText(LocalNow());
}

std::string DateText(const std::tm& date) {
  // The C and POSIX locales give no date form of their own: their %x pads
  // month and day with zeros.
  const char* locale = std::setlocale(LC_TIME, nullptr);
  const bool plain = locale == nullptr || std::strcmp(locale, "C") == 0 ||
                     std::strcmp(locale, "POSIX") == 0 || std::strncmp(locale, "C.", 2) == 0;
  if (plain) {
    char text[32];
    std::snprintf(text, sizeof text, "%d/%d/%02d", date.tm_mon + 1, date.tm_mday,
                  (date.tm_year + 1900) % 100);
    return text;
  }
  return Format("%x", date);
}

std::string MailDateText(std::time_t when) {
  static constexpr const char* Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm local{};
  localtime_r(&when, &local);
  // Offsets of historic zones may hold seconds; the date form has minutes only.
  const long offset = local.tm_gmtoff / 60;
  const long away = offset < 0 ? -offset : offset;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                Days[local.tm_wday % 7], local.tm_mday, Months[local.tm_mon % 12],
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                offset < 0 ? '-' : '+', away / 60, away % 60);
  return text;
}

std::string MailDateText() {
  return MailDateText(std::time(nullptr));
}

std::string ExtractFileName(const std::string& path) {
  const auto cut = path.rfind('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool FileExists(const std::string& path) {
  // A NUL byte would cut the name short and test another file.
  if (path.find('\0') != std::string::npos) return false;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

int32_t StrToInt(const std::string& text) {
  const auto fail = [&]() -> int32_t {
    throw EConvertError("'" + text + "' is not a valid integer value");
  };
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ')
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i == text.size()) return fail();
  // Accumulate in 64 bits and reject what a 32-bit number cannot hold.
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return fail();
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    if (value > 0xFFFFFFFFull) return fail();
  }
  if (base == 10 && value > (negative ? 0x80000000ull : 0x7FFFFFFFull)) return fail();
  const auto bits = static_cast<uint32_t>(value);
  return negative ? static_cast<int32_t>(0u - bits) : static_cast<int32_t>(bits);
}

std::string RandomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::getrandom(bytes.data() + done, count - done, 0);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // getrandom cannot fail on a kernel we run on; should it, the library's
  // source still gives different bytes to different processes.
  if (done < count) {
    std::random_device device;
    for (; done < count; ++done)
      bytes[done] = static_cast<char>(device() & 0xFF);
  }
  return bytes;
}

long ProcessId() {
  return static_cast<long>(::getpid());
}

void OpenClosedStandardFiles() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one: those below it are open by now.
    const int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (opened < 0 || opened == fd) continue;
    ::dup2(opened, fd);
    ::close(opened);
  }
}

} // namespace platform
