// farnpost-batch's command line: its options, one row each in one table
// read through QCommandLineParser (platform/CommandLine.h), its help text
// and its exit statuses.
//
// Checks run in the order typed, and the first fault ends the program; a
// later option overrides an earlier one. -h and -V end it where they stand,
// with their text.
#pragma once

#include "app/batch/BatchFrontEnd.h"

#include <cstdint>
#include <string>
#include <vector>

namespace batchoptions {

constexpr int ExitSent = 0;
constexpr int ExitSomeFailed = 1;
constexpr int ExitNotStarted = 2;
constexpr int ExitAtLimit = 3;
constexpr int ExitRefused = 4;
constexpr int ExitOutputLost = 5;

constexpr int DefaultRetries = 3;
// RFC 5321 (4.5.3.2) gives most replies five minutes or more.
constexpr uint32_t DefaultTimeOut = 300;

struct Arguments {
  BatchFrontEnd::Options Display;
  uint32_t TimeOut = DefaultTimeOut;
  std::string Preview;
  std::string Body;
  std::string Fields;
  std::string Test;
  int TestCount = 0;
  std::string Folder;
  bool Resume = false;
  bool ResendUnknown = false;
  bool SendAgain = false;
  bool AllowMissing = false;
  int Retries = DefaultRetries;
  std::vector<uint32_t> RetryWaits = {60, 300, 900};
  int Max = 0;
  uint32_t MaxTime = 0;
  std::string Report;
};

// The run cannot start: the reason on standard error, exit status 2.
[[noreturn]] void Fail(const std::string& text);

// What the command line asks for. A fault in it ends the program as Fail
// does, pointing to --help; the help or the version text ends it after
// that text has been written.
Arguments Parse(int argc, char** argv);

} // namespace batchoptions
