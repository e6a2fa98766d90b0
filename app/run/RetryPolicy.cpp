/*
 * Keeps a run's try count, connect-retry count and start time; Begin must run first each run,
 * since LimitReached and WaitUntil measure from its start.
 */
#include "app/run/RetryPolicy.h"

#include "platform/EventLoop.h"
#include "smtp/Submission.h"

#include <algorithm>

void RetryPolicy::Begin() {
  tries_ = 0;
  connectRetries_ = 0;
  runStart_ = Clock::now();
}

std::string RetryPolicy::LimitReached() const {
  // The mail limit is checked before the time limit, so when both are reached the text names the
  // mails.
  if (MaxMails > 0 && tries_ >= MaxMails)
    return "Not sent: this run's limit of " + std::to_string(MaxMails) +
           (MaxMails == 1 ? " mail" : " mails") + " was reached; a resumed run sends it";
  if (MaxSeconds > 0 && Clock::now() - runStart_ >= std::chrono::seconds(MaxSeconds))
    return "Not sent: this run's time limit of " + std::to_string(MaxSeconds) +
           (MaxSeconds == 1 ? " second" : " seconds") + " was reached; a resumed run sends it";
  return {};
}

bool RetryPolicy::Temporary(int refusalCode, const std::string& failure, bool noWord) {
  // The server said why: 4xx is for now (RFC 5321 4.2.1), anything else final.
  const int code = refusalCode != 0 ? refusalCode : ReplyCodeOf(failure);
  // A code from the server decides alone: 421 gives true, 550 false; only without a code does
  // noWord decide.
  if (code != 0) return code >= 400 && code <= 499;
  // No word from the server: another try may well find it well again.
  return noWord;
}

uint32_t RetryPolicy::WaitBefore(int retry) const {
  if (RetryWaits.empty() || retry < 1) return 0;
  // With waits {60,300,900}, retry 5 takes index min(4,2)=2, so 900 s; the last wait repeats.
  return RetryWaits[std::min<std::size_t>(static_cast<std::size_t>(retry - 1),
                                          RetryWaits.size() - 1)];
}

void RetryPolicy::WaitUntil(Clock::time_point due, const std::function<bool()>& stop) const {
  const auto deadline =
      MaxSeconds > 0 ? runStart_ + std::chrono::seconds(MaxSeconds) : Clock::time_point::max();
  // Each turn lets messages flow, so stop() can turn true from a close request.
  while (Clock::now() < due && Clock::now() < deadline && !stop())
    platform::WaitTurn();
}

std::optional<uint32_t> RetryPolicy::ConnectAgain() {
  if (connectRetries_ >= Retries) return std::nullopt;
  // With Retries 2, the third connect failure in a row gets none.
  return WaitBefore(++connectRetries_);
}
