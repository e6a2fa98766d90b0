// The files of a run that change under it or are not what they seem: a
// control file that is a FIFO or a device, a run log renamed or deleted
// between two runs, an attachment that grows while it is encoded, and a close
// request that comes while a large attachment is encoded.
#include "tests/app/AppTesting.h"
#include "tests/support/FakeSmtpServer.h"
#include "tests/support/MimeParts.h"

#include <QTimer>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Lines = std::vector<std::string>;

std::string Header() {
  return LogHeader();
}

class FileGuardTest : public AppTest {
protected:
  // Calls `action` once, after the window's handler, when the first attachment's encoding starts.
  void AtEncodeStart(std::function<void()> action) {
    TKVSMTP& smtp = *Form().KVSMTP1;
    smtp.OnEncodeStart = [previous = smtp.OnEncodeStart, action = std::move(action),
                          done = false](const std::string& file) mutable {
      previous(file);
      if (!done) action();
      done = true;
    };
  }
};

TEST_F(FileGuardTest, AControlFileThatIsNoRegularFileIsRefusedBeforeAnyRead) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"link to /dev/zero",
       [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    make(dir.File("Farnpost.IN"));

    Start();

    EXPECT_EQ(dialogs.Texts("Information"), Lines{"Input/Output Error 6 opening Input File"});
    EXPECT_EQ(LogLines(), (Lines{Header(), ": Input/Output Error 6 opening Input File",
                                 ": Control file tried: " + dir.File("Farnpost.IN")}));
    ASSERT_TRUE(Close());
    std::filesystem::remove(dir.File("Farnpost.IN"));
    ResetForm();
  }
}

TEST_F(FileGuardTest, ALogRenamedOrDeletedBetweenRunsIsMadeAgainUnderItsName) {
  struct Case {
    const char* what;
    const char* keptAs; // where the first run's log stays; nullptr: deleted
  };
  const Case cases[] = {{"renamed", "archive.OUT"}, {"deleted", nullptr}};
  for (const auto& [what, keptAs] : cases) {
    SCOPED_TRACE(what);
    FakeSmtpServer server({});
    Lines control = Settings("127.0.0.1", server.Port());
    control.push_back("ann@example.org");
    WriteControlFile(control);

    Start();
    if (keptAs)
      std::filesystem::rename(dir.File("Farnpost.OUT"), dir.File(keptAs));
    else
      std::filesystem::remove(dir.File("Farnpost.OUT"));
    dialogs.ChooseAnswer = "Send it again";
    Start();
    ASSERT_TRUE(Close());

    EXPECT_EQ(LogLines(), (Lines{Header(), ": Sending message...", ": Success", ": Disconnected",
                                 ": ***** END OF LOG-FILE *****"}));
    if (keptAs) {
      const std::string archived = ReadFile(dir.File(keptAs));
      EXPECT_NE(archived.find(": Connected\r\n"), std::string::npos);
      EXPECT_EQ(archived.find("END OF LOG-FILE"), std::string::npos);
    }
    EXPECT_EQ(server.Messages().size(), 2u);
    ResetForm();
  }
}

// The close request comes as the encoding begins: before its first block
// (the request is in before a byte of the file is read), or at its first
// turn of messages. Either way it ends the encoding there.
TEST_F(FileGuardTest, ACloseRequestWhileAnAttachmentIsEncodedAsksNothingAndSendsNothing) {
  FakeSmtpServer server({});
  const std::string big = dir.File("big.bin");
  std::filesystem::resize_file(dir.Write("big.bin", ""), 32 << 20);
  Lines control = Settings("127.0.0.1", server.Port());
  control.insert(control.end(), {"ann@example.org", big, "bob@example.org"});
  WriteControlFile(control);
  for (const bool atOnce : {true, false}) {
    SCOPED_TRACE(atOnce ? "before the first block" : "at the first turn of messages");
    ResetForm();
    if (atOnce)
      AtEncodeStart([this] { Form().close(); });
    else
      AtEncodeStart([this] { QTimer::singleShot(0, &Form(), [this] { Form().close(); }); });

    Start();
    ASSERT_TRUE(WaitClosed());

    EXPECT_EQ(dialogs.Calls, std::vector<DialogCall>{});
    // The encoding ends at the close request, not at the file's end.
    EXPECT_EQ(LogLines(), (Lines{Header(), ": Encoding " + big,
                                 ": ---Failure Sending Mail to ann@example.org!---",
                                 ": Reason: The run was stopped while this mail was being encoded",
                                 ": ---Failure Sending Mail to bob@example.org!---",
                                 ": Reason: The run was stopped before this mail was sent",
                                 ": ***** END OF LOG-FILE *****"}));
    EXPECT_EQ(server.Connections(), 0);
  }
}

TEST_F(FileGuardTest, AnAttachmentGrowingWhileEncodedIsSentAsItWasWhenEncodingBegan) {
  FakeSmtpServer server({});
  std::string bytes(4 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(i * 131 + i / 4093);
  const std::string log = dir.Write("growing.log", bytes);
  Lines control = Settings("127.0.0.1", server.Port());
  control.insert(control.end(), {"ann@example.org", log});
  WriteControlFile(control);
  // A writer appends to the file while it is being encoded.
  AtEncodeStart([this, log] {
    QTimer::singleShot(0, &Form(), [log] {
      std::ofstream(log, std::ios::binary | std::ios::app) << std::string(1 << 20, 'y');
    });
  });

  Start();
  ASSERT_TRUE(Close());

  EXPECT_EQ(std::filesystem::file_size(log), bytes.size() + (1 << 20)); // it did grow
  ASSERT_EQ(server.Messages().size(), 1u);
  const auto parts = ReadMimeAttachments(server.Messages()[0]);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_TRUE(parts[0].Bytes == bytes) << parts[0].Bytes.size() << " bytes";
}

} // namespace
