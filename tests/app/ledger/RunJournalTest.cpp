// The journal as a file: what a later run reads back of it, whatever a crash
// left at its end, and what identifies a mail across runs.
#include "app/ledger/RunJournal.h"

#include "platform/Exceptions.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const std::string kSettings = RunJournal::SettingsDigest(
    {"127.0.0.1", "25", "tester.localhost", "Farn", "sender@example.org", "Subject"});

std::string Key(const std::string& recipient, int occurrence = 1) {
  return RunJournal::MailKey(kSettings, occurrence, {recipient, "a.pdf"});
}

TEST(RunJournal, ALaterRunReadsEachMailsLastStateAndNothingACrashCutOff) {
  TempDir dir;
  const std::string path = dir.File("Farnpost.JNL");
  {
    RunJournal journal(path, false, kSettings);
    journal.Record(MailState::Pending, 1, Key("a@x"), 1, "a@x", {});
    journal.Record(MailState::Sending, 1, Key("a@x"), 1, "a@x", {});
    journal.Record(MailState::Accepted, 1, Key("a@x"), 1, "a@x", "250 2.0.0 queued as\tA1");
    journal.Record(MailState::Deferred, 2, Key("b@x"), 1, "b@x", "451 4.7.1 later\r\n");
    journal.Record(MailState::Sending, 3, Key("c@x"), 1, "c@x", {});
  }
  // A record cut off in the middle by the crash.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 3);

  RunJournal::Earlier earlier = RunJournal::Read(path);
  EXPECT_TRUE(earlier.Exists);
  EXPECT_FALSE(earlier.Finished);
  EXPECT_EQ(earlier.Settings, kSettings);
  ASSERT_NE(earlier.Find(Key("a@x")), nullptr);
  EXPECT_EQ(earlier.Find(Key("a@x"))->State, MailState::Accepted);
  // A TAB or a line end from the server would have made fields of its own.
  EXPECT_EQ(earlier.Find(Key("a@x"))->Text, "250 2.0.0 queued as A1");
  EXPECT_EQ(earlier.Find(Key("b@x"))->State, MailState::Deferred);
  EXPECT_EQ(earlier.Find(Key("b@x"))->Text, "451 4.7.1 later");
  EXPECT_EQ(earlier.Find(Key("c@x")), nullptr);
  EXPECT_EQ(earlier.Count(MailState::Accepted), 1);

  // A resume goes on from there; a run that ends says so.
  {
    RunJournal journal(path, true, kSettings);
    journal.Record(MailState::Accepted, 2, Key("b@x"), 2, "b@x", "250 ok");
    journal.End(RunEnding::Finished);
  }
  earlier = RunJournal::Read(path);
  EXPECT_TRUE(earlier.Finished);
  EXPECT_EQ(earlier.Count(MailState::Accepted), 2);
  EXPECT_EQ(earlier.Find(Key("b@x"))->Attempt, 2);

  // A start over forgets the earlier run.
  { RunJournal journal(path, false, kSettings); }
  earlier = RunJournal::Read(path);
  EXPECT_TRUE(earlier.Mails.empty());
  EXPECT_FALSE(earlier.Finished);
}

// A writer killed in the middle leaves its room written ahead (zero bytes)
// and perhaps a line cut off: a reader stops at the room, and a resume
// goes on after the last whole line, so no record is glued to a torn one.
TEST(RunJournal, ARunKilledLeavesRoomThatTheNextRunWritesOver) {
  TempDir dir;
  const std::string path = dir.File("Farnpost.JNL");
  {
    RunJournal journal(path, false, kSettings);
    journal.Record(MailState::Accepted, 1, Key("a@x"), 1, "a@x", "250 ok");
  }
  std::string text = ReadFile(path);
  const std::string whole = text;
  text += "mail\t2\tsend" + std::string(4096, '\0'); // cut off in the middle, then room
  std::filesystem::remove(path);
  dir.Write("Farnpost.JNL", text);

  EXPECT_EQ(RunJournal::Read(path).Mails.size(), 1u);
  {
    RunJournal journal(path, true, kSettings);
    journal.Record(MailState::Accepted, 2, Key("b@x"), 1, "b@x", "250 ok");
    journal.End(RunEnding::Finished);
  }
  const std::string after = ReadFile(path);
  EXPECT_EQ(after.find('\0'), std::string::npos) << "the room is cut off at the close";
  EXPECT_EQ(after.rfind(whole, 0), 0u);
  EXPECT_EQ(after.find("send"), std::string::npos);
  const RunJournal::Earlier earlier = RunJournal::Read(path);
  EXPECT_EQ(earlier.Count(MailState::Accepted), 2);
  EXPECT_TRUE(earlier.Finished);
}

TEST(RunJournal, NoJournalIsNoEarlierRunAndALinkIsNeverFollowed) {
  TempDir dir;
  EXPECT_FALSE(RunJournal::Read(dir.File("Farnpost.JNL")).Exists);
  const std::string elsewhere = dir.Write("elsewhere", "keep\n");
  std::filesystem::create_symlink(elsewhere, dir.File("Farnpost.JNL"));
  EXPECT_THROW(RunJournal::Read(dir.File("Farnpost.JNL")), EFOpenError);
  EXPECT_THROW(RunJournal(dir.File("Farnpost.JNL"), false, kSettings), EFCreateError);
  EXPECT_EQ(ReadFile(elsewhere), "keep\n");
}

TEST(RunJournal, AMailIsKnownByItsSettingsItsLinesAndWhichOccurrenceItIs) {
  const std::string other = RunJournal::SettingsDigest(
      {"127.0.0.1", "25", "tester.localhost", "Farn", "sender@example.org", "Another subject"});
  const std::vector<std::string> lines = {"a@x", "a.pdf"};
  EXPECT_EQ(RunJournal::MailKey(kSettings, 1, lines), Key("a@x"));
  EXPECT_NE(RunJournal::MailKey(other, 1, lines), Key("a@x"));
  EXPECT_NE(Key("a@x", 2), Key("a@x"));
  EXPECT_NE(RunJournal::MailKey(kSettings, 1, {"a@x", "b.pdf"}), Key("a@x"));
  // Lines are told apart, not run together.
  EXPECT_NE(RunJournal::MailKey(kSettings, 1, {"a@x", "a.pdf", ""}), Key("a@x"));
  EXPECT_NE(RunJournal::MailKey(kSettings, 1, {"a@xa.pdf"}), Key("a@x"));
}

} // namespace
