// farnpost-batch started with standard files closed, as some service
// managers and cron set-ups start programs: the files the run opens must
// not take their numbers, or the batch lines would be written over the
// report or the log.
#include "tests/app/AppTesting.h"
#include "tests/app/ProgramRun.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SmtpSink.h"

#include <filesystem>
#include <unistd.h>

namespace {

using Lines = std::vector<std::string>;

class StandardFiles : public AppTest {};

TEST_F(StandardFiles, ClosedOnesTakeNoneOfTheRunsFiles) {
  const std::vector<std::vector<int>> closedSets = {{1}, {0, 1, 2}};
  for (const auto& closed : closedSets) {
    SCOPED_TRACE(testing::PrintToString(closed));
    SmtpSink sink;
    TempDir folder;
    const std::string file = folder.Write("a.txt", "attached\r\n");
    Lines control = Settings("127.0.0.1", sink.Port());
    control.insert(control.end(),
                   {"ann@example.org", file, "bob@example.org", "carol@example.org"});
    std::string text;
    for (const auto& line : control)
      text += line + "\r\n";
    folder.Write("Farnpost.IN", text);
    const std::string report = folder.File("report.jsonl");

    const pid_t pid = ::fork();
    if (pid == 0) {
      for (const int fd : closed)
        ::close(fd);
      ::execl(FARNPOST_BATCH, FARNPOST_BATCH, "--report", report.c_str(), folder.Path().c_str(),
              nullptr);
      ::_exit(127);
    }
    EXPECT_EQ(AwaitExit(pid), 0);
    EXPECT_EQ(sink.WaitForMails(3).size(), 3u);

    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
      const std::string content = ReadFile(entry.path().string());
      for (const char* batchText : {"[1/3]", "[3/3]", "; log: ", "farnpost-batch"})
        EXPECT_FALSE((content.find(batchText) != std::string::npos)) << entry.path() << ":\n"
                                                                     << content;
    }
    // Every line a JSON object, one for each mail.
    const std::string numbers = ChildProcess::Run(
        {FARNPOST_SYSTEM_PYTHON, "-c",
         "import json, sys\n"
         "text = open(sys.argv[1], 'rb').read().decode('utf-8')\n"
         "assert text.endswith('\\n'), 'the last record is cut off'\n"
         "print(' '.join(str(json.loads(line)['number']) for line in text.splitlines()))\n",
         report});
    EXPECT_EQ(numbers, "1 2 3\n");
  }
}

} // namespace
