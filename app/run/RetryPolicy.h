// When a mail is tried again, and when a run may begin no further try.
// A failure is for now when the server says so (a 4xx reply, RFC 5321
// 4.2.1) or when no word came from it (the connection failed, broke or
// outlasted its wait); anything else is final. A mail failed for now waits
// its turn (the waits in seconds, the last one repeating) while the other
// mails go on; a connect that fails for the run as a whole waits once for
// all. No try begins past the run's limits (--max counts every try,
// --max-time the run's seconds), and every wait ends at once on a stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class RetryPolicy {
public:
  using Clock = std::chrono::steady_clock;

  // How often a mail failed for now is tried again later in the run (the
  // window keeps to one try a mail), and the waits before the tries.
  int Retries = 0;
  std::vector<uint32_t> RetryWaits = {60, 300, 900};
  // At most this many mails handed to the server (each try counts), and
  // no try begun after this many seconds; 0: no limit.
  int MaxMails = 0;
  uint32_t MaxSeconds = 0;

  // A run begins: nothing tried yet, its clock starts.
  void Begin();
  // A mail is handed to the server; Untried when nothing reached it after all.
  void Tried() noexcept { ++tries_; }
  void Untried() noexcept { --tries_; }
  // Why no further try may begin (a limit reached), or empty.
  std::string LimitReached() const;
  // Whether a failure is worth another try later: refusalCode is the
  // server's (0: none), failure the text that failed the mail, noWord that
  // the server said nothing (the connection failed, broke or timed out).
  static bool Temporary(int refusalCode, const std::string& failure, bool noWord);
  // The wait in seconds before the retry-th try again (from 1).
  uint32_t WaitBefore(int retry) const;
  // Waits, messages flowing, until due, the run's time limit or stop().
  void WaitUntil(Clock::time_point due, const std::function<bool()>& stop) const;

  // A connect failed for the run as a whole: the wait before connecting
  // again, and the count of the connection's retries; none when they are
  // used up.
  std::optional<uint32_t> ConnectAgain();
  int ConnectRetries() const noexcept { return connectRetries_; }
  // A connection was made: a later outage gets its own retries.
  void Connected() noexcept { connectRetries_ = 0; }

private:
  int tries_ = 0;          // mails handed to the server in this run
  int connectRetries_ = 0; // connects failed one after another, for the run
  Clock::time_point runStart_;
};
