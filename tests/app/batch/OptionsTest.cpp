// The programs' command lines, started as a user starts them: how each
// argument is read ("--opt=value", the next argument as a value, "--", the
// forms that are no option), which fault is told when several are typed,
// and that a later option overrides an earlier one.
#include "tests/app/AppTesting.h"
#include "tests/app/ProgramRun.h"
#include "tests/support/SmtpSink.h"

#include <filesystem>

namespace {

using Lines = std::vector<std::string>;

class OptionsTest : public AppTest {
protected:
  TempDir output;
};

// farnpost-batch's one line on standard error for a fault in its command line.
std::string Refused(const std::string& why) {
  return "farnpost-batch: " + why + " (see farnpost-batch --help)";
}

std::string NoFolder(const std::string& folder) {
  return "farnpost-batch: cannot enter the folder " + folder + ": No such file or directory";
}

TEST_F(OptionsTest, TheBatchReadsEachArgumentAsTypedAndTellsTheFirstFault) {
  const std::string number = " needs a whole number from ";
  const struct Case {
    Lines options;
    std::string error;
  } cases[] = {
      // "=value" gives each option that takes one its value, cut at the first '='.
      {{"--timeout=x"}, Refused("--timeout" + number + "0 to 1000000, not 'x'")},
      {{"--timeout="}, Refused("--timeout" + number + "0 to 1000000, not ''")},
      {{"--rate=0"}, Refused("--rate" + number + "1 to 1000000, not '0'")},
      {{"--retries=-1"}, Refused("--retries" + number + "0 to 1000000, not '-1'")},
      {{"--retry-waits=60,x"}, Refused("--retry-waits" + number + "0 to 1000000, not 'x'")},
      {{"--max=0"}, Refused("--max" + number + "1 to 1000000, not '0'")},
      {{"--max-time=0"}, Refused("--max-time" + number + "1 to 1000000, not '0'")},
      {{"--test-count=0"}, Refused("--test-count" + number + "1 to 1000000, not '0'")},
      {{"--preview="}, Refused("--preview needs a folder")},
      {{"--body="}, Refused("--body needs a file")},
      {{"--fields="}, Refused("--fields needs a file")},
      {{"--test=me"}, Refused("--test needs an address to send the test to, not 'me'")},
      {{"--report=r=1.txt"},
       Refused("--report needs a file named .jsonl, .ndjson, .json or .csv, not 'r=1.txt'")},
      // The next argument is the value, whatever it is.
      {{"--test", "--quiet"},
       Refused("--test needs an address to send the test to, not '--quiet'")},
      {{"--rate", "--"}, Refused("--rate" + number + "1 to 1000000, not '--'")},
      {{"--max"}, Refused("--max needs a value")},
      // A switch takes no value, not even an empty one.
      {{"--resume=x"}, Refused("--resume takes no value")},
      {{"--quiet="}, Refused("--quiet takes no value")},
      // Only "-q" and "--quiet" are options; the other forms are not.
      {{"--q"}, Refused("unknown option '--q'")},
      {{"--q=x"}, Refused("unknown option '--q'")},
      {{"-quiet"}, Refused("unknown option '-quiet'")},
      {{"-q=x"}, Refused("unknown option '-q=x'")},
      {{"-qV"}, Refused("unknown option '-qV'")},
      {{"-timeout", "5"}, Refused("unknown option '-timeout'")},
      {{"--bcc=x"}, Refused("unknown option '--bcc'")},
      {{"here", "--bcc"}, Refused("unknown option '--bcc'")},
      // The bytes of an argument come back as they were typed.
      {{"--\xff"}, Refused("unknown option '--\xff'")},
      {{"--", "d\xe9j\xe0"}, NoFolder("d\xe9j\xe0")},
      // "--" ends the options ("--=x" too), and "-" is a folder.
      {{"--", "-x"}, NoFolder("-x")},
      {{"--", "--"}, NoFolder("--")},
      {{"--=x", "-x"}, NoFolder("-x")},
      {{"-"}, NoFolder("-")},
      {{"--", "here", "--bcc"}, Refused("one folder only, not also '--bcc'")},
      {{"here", ""}, Refused("one folder only, not also ''")},
      // The first fault typed is the one told; the checks that compare
      // options come after every option has been read.
      {{"--rate", "0", "--timeout", "x"}, Refused("--rate" + number + "1 to 1000000, not '0'")},
      {{"--timeout", "x", "--rate", "0"}, Refused("--timeout" + number + "0 to 1000000, not 'x'")},
      {{"--timeout=x", "--timeout=5"}, Refused("--timeout" + number + "0 to 1000000, not 'x'")},
      {{"--bcc", "--help"}, Refused("unknown option '--bcc'")},
      {{"--bcc", "here", "there"}, Refused("unknown option '--bcc'")},
      {{"here", "there", "--bcc"}, Refused("one folder only, not also 'there'")},
      {{"--resend-unknown", "--rate", "0"}, Refused("--rate" + number + "1 to 1000000, not '0'")},
      {{"--resend-unknown"}, Refused("--resend-unknown goes with --resume")},
      {{"--send-again", "--resume"},
       Refused("--send-again sends every mail, --resume only the rest: give one of them")},
  };
  for (const auto& [options, error] : cases) {
    SCOPED_TRACE(testing::PrintToString(options));
    const ProgramOutcome batch = RunBatch(options);
    EXPECT_EQ(batch.Status, 2);
    EXPECT_EQ(batch.Out, "");
    EXPECT_EQ(TextLines(batch.Err), Lines{error});
  }
  EXPECT_FALSE(LogExists());

  // The help and the version end the program where they stand, even with a value.
  const std::string version = "farnpost-batch " FARNPOST_VERSION "\n";
  for (const Lines& options : {Lines{"--help", "--bcc"}, Lines{"--help=x"},
                               Lines{"-V", "--rate", "0"}, Lines{"--version=x"}}) {
    SCOPED_TRACE(testing::PrintToString(options));
    const ProgramOutcome shown = RunBatch(options);
    EXPECT_EQ(shown.Status, 0);
    EXPECT_EQ(shown.Err, "");
    if (options[0].starts_with("--help"))
      EXPECT_EQ(shown.Out.rfind("Usage: farnpost-batch [OPTIONS] [FOLDER]\n", 0), 0u);
    else
      EXPECT_EQ(shown.Out, version);
  }
}

TEST_F(OptionsTest, ALaterOptionOverridesAnEarlierOne) {
  SmtpSink sink; // a preview connects nowhere; the control file names a server all the same
  Lines control = Settings("127.0.0.1", sink.Port());
  control.push_back("ann@example.org");
  WriteControlFile(control);
  const ProgramOutcome preview = RunBatch({"--preview", "first", "-q", "--preview=second"});
  EXPECT_EQ(preview.Status, 0) << preview.Err;
  EXPECT_TRUE(std::filesystem::exists(dir.File("second/001.eml")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("first")));
}

// The help needs no display: -h or --help anywhere shows it, even where
// --test expects its address. Other forms are no help.
TEST_F(OptionsTest, TheWindowShowsItsHelpWithoutADisplay) {
  const struct Case {
    Lines options;
    bool help;
  } cases[] = {
      {{"-h"}, true},   {{"--test", "-h"}, true}, {{"--", "--help"}, true},   {{"--help=x"}, false},
      {{"--h"}, false}, {{"-help"}, false},       {{"--test=--help"}, false},
  };
  const std::vector<std::string> noDisplay = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
  for (const auto& [options, help] : cases) {
    SCOPED_TRACE(testing::PrintToString(options));
    Lines argv = {FARNPOST_PROGRAM};
    argv.insert(argv.end(), options.begin(), options.end());
    const std::string out = output.File("out"), err = output.File("err");
    const ProgramOutcome window = AwaitProgram(StartProgram(argv, out, err, noDisplay), out, err);
    if (help) {
      EXPECT_EQ(window.Status, 0);
      EXPECT_EQ(window.Out.rfind("Usage: farnpost [--test ADDRESS [--test-count N]] ", 0), 0u);
      EXPECT_EQ(window.Err, "");
    } else {
      EXPECT_EQ(window.Status, 2);
      EXPECT_EQ(window.Out, "");
      EXPECT_EQ(window.Err,
                "farnpost: no graphical display; to send without a window use farnpost-batch\n");
    }
  }
}

} // namespace
