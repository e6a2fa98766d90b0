/*
 * Checks what a TKVSMTP holds straight after construction, how its message and header lists take
 * assigned lines, and what ClearPost empties. Each test builds its own component with no owner.
 * The tests compose messages but never connect.
 */
#include "smtp/KVsmtp.h"

#include <gtest/gtest.h>

namespace {

// Every text field of the message must be empty, and every list must be empty and unsorted.
void ExpectEmptyMessage(const TPostMessage& m) {
  for (const std::string* text :
       {&m.FromAddress, &m.FromName, &m.Subject, &m.LocalProgram, &m.Date, &m.ReplyTo})
    EXPECT_EQ(*text, "");
  for (const TStringList* list :
       {&m.ToAddress, &m.ToCarbonCopy, &m.ToBlindCarbonCopy, &m.Body, &m.Attachments}) {
    EXPECT_TRUE(list->Empty());
    EXPECT_FALSE(list->Sorted());
  }
}

} // namespace

TEST(KVSMTPModel, CreationDefaults) {
  TKVSMTP smtp(nullptr);
  EXPECT_EQ(smtp.Port, 25);
  EXPECT_EQ(smtp.Host, "");
  EXPECT_EQ(smtp.TimeOut, 0);
  EXPECT_EQ(smtp.ReportLevel, 0);
  EXPECT_EQ(smtp.EncodeType, uuMime);
  EXPECT_TRUE(smtp.ClearParams);
  EXPECT_EQ(smtp.SubType, mtPlain);
  EXPECT_EQ(smtp.UserID, "");
  EXPECT_FALSE(smtp.Busy());
  EXPECT_TRUE(smtp.FinalHeader.Empty());
  EXPECT_EQ(smtp.BodyStream.Size(), 0);
  EXPECT_FALSE(smtp.OnConnect || smtp.OnEncodeStart || smtp.OnHeaderIncomplete);
  ExpectEmptyMessage(smtp.PostMessage);
  // UUMethods must fit in a single byte.
  EXPECT_EQ(sizeof(UUMethods), 1u);
}

TEST(KVSMTPModel, WritingAListCopiesItsLines) {
  TKVSMTP smtp(nullptr);
  TStringList source{"a@x", "b@x"};
  smtp.PostMessage.ToAddress = source;
  // Adding to the source after the assignment must not reach the message's list, which proves the
  // lines were copied.
  source.Add("c@x");
  EXPECT_EQ(smtp.PostMessage.ToAddress, (TStringList{"a@x", "b@x"}));

  // Reading gives the message's own list: a line added there is composed.
  smtp.PostMessage.ToAddress.Add("d@x");
  smtp.ComposeMessage();
  const int to = smtp.FinalHeader.IndexOfHeader("To");
  ASSERT_NE(to, -1);
  EXPECT_NE(smtp.FinalHeader[to].find("d@x"), std::string::npos) << smtp.FinalHeader[to];

  smtp.PostMessage.Attachments.Add("/tmp/none/a");
  // Assigning an empty list replaces the list that held a path to a file that does not exist.
  smtp.PostMessage.Attachments = TStringList{};
  EXPECT_TRUE(smtp.PostMessage.Attachments.Empty());
  // The missing file is no longer listed: the message composes, as one part.
  smtp.ComposeMessage();
  // rfind with position 0 matches only at the start, so this checks that the header's last line
  // begins with the plain-text Content-Type.
  EXPECT_EQ(smtp.FinalHeader[smtp.FinalHeader.Count() - 1].rfind("Content-Type: text/plain", 0),
            0u);

  // Lines written to FinalHeader are copied, and the next composition drops them.
  TExStringList written{"X-Old: 1"};
  smtp.FinalHeader = written;
  written.Add("X-Later: 2");
  EXPECT_EQ(smtp.FinalHeader, (TExStringList{"X-Old: 1"}));
  smtp.ComposeMessage();
  EXPECT_EQ(smtp.FinalHeader.IndexOfHeader("X-Old"), -1);
  // From is written even though no FromAddress was set, so composition rebuilds the whole header
  // rather than only emptying it.
  EXPECT_NE(smtp.FinalHeader.IndexOfHeader("From"), -1);
}

TEST(KVSMTPModel, ClearPostEmptiesRecipientsAndAttachmentsOnly) {
  TKVSMTP smtp(nullptr);
  TPostMessage& m = smtp.PostMessage;
  m.FromAddress = "ann@x";
  m.FromName = "Ann";
  m.Subject = "Hi";
  m.LocalProgram = "mailer";
  m.Date = "today";
  m.ReplyTo = "r@x";
  m.Body = TStringList{"line 1", "."};
  m.ToAddress = TStringList{"a@x", "b@x"};
  m.ToCarbonCopy = TStringList{"c@x", "d@x"};
  m.ToBlindCarbonCopy = TStringList{"e@x", "f@x"};
  m.Attachments = TStringList{"/tmp/file"};
  smtp.FinalHeader.Add("From: Ann<ann@x>");
  smtp.BodyStream.WriteText("body");

  smtp.ClearPost();

  EXPECT_TRUE(m.ToAddress.Empty() && m.ToCarbonCopy.Empty() && m.ToBlindCarbonCopy.Empty() &&
              m.Attachments.Empty());
  EXPECT_EQ(m.FromAddress, "ann@x");
  EXPECT_EQ(m.FromName, "Ann");
  EXPECT_EQ(m.Subject, "Hi");
  EXPECT_EQ(m.LocalProgram, "mailer");
  EXPECT_EQ(m.Date, "today");
  EXPECT_EQ(m.ReplyTo, "r@x");
  EXPECT_EQ(m.Body, (TStringList{"line 1", "."}));
  // ClearPost leaves the composed header and the body stream as they were, so only the message's
  // four lists are reset.
  EXPECT_EQ(smtp.FinalHeader.Count(), 1);
  EXPECT_EQ(smtp.BodyStream.View(), "body");
}
