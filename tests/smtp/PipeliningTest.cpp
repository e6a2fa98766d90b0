// PIPELINING (RFC 2920) and CHUNKING (RFC 3030) on the EHLO path: scripted
// servers that read a mail's whole group of commands before they answer any
// of it (a client that waits for a reply between them never gets one), with
// refusals and faults in the middle of the group, and aiosmtpd for whole
// mails. The plain HELO path is pinned by the dialogue tests.
#include "platform/Exceptions.h"
#include "smtp/KVsmtp.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/SmtpSink.h"
#include "tests/transport/TransportTesting.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using S = ScriptedServer;
using Lines = std::vector<std::string>;
using Step = TKVSMTP::TStep;

const std::string kEhlo = "250-server.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n";
const std::string kEhloChunking =
    "250-server.test\r\n250-PIPELINING\r\n250-CHUNKING\r\n250 8BITMIME\r\n";

// Greeting and EHLO; then the steps of the mails.
std::vector<S::Step> Session(const std::string& ehlo, std::vector<S::Step> mails) {
  std::vector<S::Step> steps = {S::Send("220 server.test ESMTP\r\n"), S::ExpectLine(),
                                S::Send(ehlo)};
  steps.insert(steps.end(), mails.begin(), mails.end());
  return steps;
}

// The whole group is read before any reply goes out.
std::vector<S::Step> Group(const std::string& replies) {
  return {S::ReadUntil("DATA\r\n"), S::Send(replies)};
}

std::vector<S::Step> TextAccepted() {
  return {S::ReadUntil("\r\n.\r\n"), S::Send("250 2.0.0 queued as A1\r\n")};
}

template <typename... T> std::vector<S::Step> Join(const T&... parts) {
  std::vector<S::Step> all;
  (all.insert(all.end(), parts.begin(), parts.end()), ...);
  return all;
}

class Pipelining : public testing::Test {
protected:
  Pipelining() {
    smtp.Host = "127.0.0.1";
    smtp.UserID = "client.test";
    smtp.Submission.Ehlo = true;
    smtp.ClearParams = false;
    smtp.OnConnectionRequired = [this](bool& handled) {
      smtp.Connect();
      handled = true;
    };
    smtp.OnRecipientNotFound = [this](const std::string& r) { events.push_back("refused " + r); };
    smtp.OnFailure = [this](TObject*) { events.push_back("failure"); };
    smtp.OnSuccess = [this](TObject*) { events.push_back("success"); };
    m.FromAddress = "s@x";
    m.ToAddress = TStringList{"a@x", "b@x", "c@x"};
    m.Body = TStringList{"Hello", ".dot"};
  }

  void Send() {
    try {
      smtp.SendPost();
    } catch (const Exception& e) {
      events.push_back("failed: " + e.Message());
    }
  }

  TKVSMTP smtp{nullptr};
  TPostMessage& m = smtp.PostMessage;
  Lines events;
  // A client that waits for a reply inside the group fails here instead of hanging.
  std::unique_ptr<TThreadTimer> hangGuard = CancelAfter(smtp, 15000);
};

const Lines kGroup = {"MAIL FROM:<s@x>", "RCPT TO:<a@x>", "RCPT TO:<b@x>", "RCPT TO:<c@x>", "DATA"};

// A refused recipient in the middle of the group is reported and the mail
// goes to the others; a completed mail is followed by the next group with
// no RSET, a failed one by a group that begins with RSET.
TEST_F(Pipelining, RepliesAreJudgedInOrderAndRsetFollowsOnlyAFailedMail) {
  ScriptedServer server(
      Session(kEhlo, Join(Group("250 ok\r\n250 ok\r\n550 5.1.1 no b\r\n250 ok\r\n354 go\r\n"),
                          TextAccepted(),
                          // The second mail: the sender refused, and what follows refused with it.
                          Group("550 5.7.1 sender refused\r\n503 a\r\n503 b\r\n503 c\r\n503 d\r\n"),
                          // The third: RSET first.
                          Group("250 reset\r\n250 ok\r\n250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n"),
                          TextAccepted())));
  smtp.Port = server.Port();

  Send();
  EXPECT_EQ(events, (Lines{"refused b@x", "success"}));
  EXPECT_TRUE(smtp.Pipelined());
  EXPECT_EQ(smtp.AcceptReply(), "250 2.0.0 queued as A1\r\n");

  events.clear();
  Send();
  // The 503s answer a refused transaction: no recipient is reported for them.
  EXPECT_EQ(events, (Lines{"failed: 550 5.7.1 sender refused\r\n"}));
  EXPECT_EQ(smtp.RefusedAt(), Step::Mail);
  EXPECT_EQ(smtp.RefusalCode(), 550);

  events.clear();
  Send();
  EXPECT_EQ(events, (Lines{"success"}));
  smtp.DropConnection();
  ASSERT_TRUE(server.WaitPlayed());

  Lines expected = {"EHLO client.test"};
  expected.insert(expected.end(), kGroup.begin(), kGroup.end());
  const Lines lines = server.Lines();
  // The text of the first mail, dot-stuffed, then its end of data.
  const auto text = std::find(lines.begin(), lines.end(), "..dot");
  ASSERT_NE(text, lines.end());
  EXPECT_EQ(*(text + 1), ".");
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 6), expected);
  Lines rest(text + 2, lines.end());
  Lines second = kGroup;
  Lines third = {"RSET"};
  third.insert(third.end(), kGroup.begin(), kGroup.end());
  EXPECT_EQ(Lines(rest.begin(), rest.begin() + 5), second);
  EXPECT_EQ(Lines(rest.begin() + 5, rest.begin() + 11), third);
}

// A 421 in the middle of the group ends the mail and the connection; a
// reply that no command of the group can get, or one more reply than
// commands, ends it too, and says so.
TEST_F(Pipelining, A421OrARepliesOutOfStepEndTheConnection) {
  struct Case {
    const char* what;
    std::string replies;
    Lines events;
    Step step;
    int code;
  };
  const std::string outOfStep =
      "127.0.0.1 answered out of step with the commands sent together (354 go); the connection "
      "was ended";
  const std::string extra =
      "127.0.0.1 answered out of step with the commands sent together (250 extra); the "
      "connection was ended";
  const Case cases[] = {
      {"421 at the second recipient",
       "250 ok\r\n250 ok\r\n421 4.3.2 closing\r\n",
       {"refused b@x", "failed: 421 4.3.2 closing\r\n"},
       Step::Rcpt,
       421},
      {"354 to a recipient",
       "250 ok\r\n354 go\r\n250 ok\r\n250 ok\r\n354 go\r\n",
       {"failed: " + outOfStep},
       Step::None,
       0},
      {"a reply too many",
       "250 ok\r\n250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n250 extra\r\n",
       {"failed: " + extra},
       Step::None,
       0},
  };
  for (const Case& c : cases) {
    events.clear();
    ScriptedServer server(Session(kEhlo, Join(Group(c.replies), std::vector{S::Hold()})));
    smtp.Port = server.Port();
    Send();
    EXPECT_EQ(events, c.events) << c.what;
    EXPECT_FALSE(smtp.Connected()) << c.what;
    EXPECT_EQ(smtp.RefusedAt(), c.step) << c.what;
    EXPECT_EQ(smtp.RefusalCode(), c.code) << c.what;
    // Nothing of the text went out.
    EXPECT_EQ(server.Lines().size(), 1 + kGroup.size()) << c.what;
  }
}

// With CHUNKING the whole mail goes in the group as one BDAT chunk, with no
// dot-stuffing, and an empty BDAT LAST ends it; a refusal of either chunk
// fails the mail (the first refusal is the one told), and the next mail
// begins with RSET.
TEST_F(Pipelining, ChunkingSendsTheMailInOneBdatAndARefusedChunkFailsIt) {
  const std::string ok4 = "250 ok\r\n250 ok\r\n250 ok\r\n250 ok\r\n";
  ScriptedServer server(Session(
      kEhloChunking,
      {S::ReadUntil("BDAT 0 LAST\r\n"), S::Send(ok4 + "554 5.6.0 no\r\n503 5.5.1 no mail\r\n"),
       S::ReadUntil("BDAT 0 LAST\r\n"),
       S::Send("250 reset\r\n" + ok4 + "250 2.0.0 chunk\r\n554 5.6.0 not at last\r\n"),
       S::ReadUntil("BDAT 0 LAST\r\n"),
       S::Send("250 reset\r\n" + ok4 + "250 2.0.0 chunk\r\n250 2.0.0 queued\r\n"), S::Hold()}));
  smtp.Port = server.Port();
  Send();
  EXPECT_EQ(events, (Lines{"failure", "failed: 554 5.6.0 no\r\n"}));
  EXPECT_EQ(smtp.RefusedAt(), Step::EndOfData);
  EXPECT_EQ(smtp.RefusalCode(), 554);
  EXPECT_TRUE(smtp.Connected());

  events.clear();
  Send();
  EXPECT_EQ(events, (Lines{"failure", "failed: 554 5.6.0 not at last\r\n"}));
  EXPECT_EQ(smtp.RefusedAt(), Step::EndOfData);

  events.clear();
  Send();
  EXPECT_EQ(events, (Lines{"success"}));
  EXPECT_EQ(smtp.AcceptReply(), "250 2.0.0 queued\r\n");

  const std::string envelope =
      "MAIL FROM:<s@x>\r\nRCPT TO:<a@x>\r\nRCPT TO:<b@x>\r\nRCPT TO:<c@x>\r\n";
  const std::string received = server.Received();
  const std::size_t mail = received.find("MAIL FROM");
  const std::size_t bdat = received.find("BDAT ", mail);
  ASSERT_NE(bdat, std::string::npos);
  EXPECT_EQ(received.substr(mail, bdat - mail), envelope);
  const std::size_t size = std::stoul(received.substr(bdat + 5));
  const std::size_t chunkAt = received.find("\r\n", bdat) + 2;
  EXPECT_EQ(received.substr(bdat, chunkAt - bdat), "BDAT " + std::to_string(size) + "\r\n");
  // The message itself: its lines that begin with "." as they are.
  EXPECT_TRUE(received.substr(chunkAt, size).ends_with("\r\n\r\nHello\r\n.dot\r\n"));
  const std::string last = smtp.FinalHeader.Text() + "\r\n\r\nHello\r\n.dot\r\n";
  const std::string mailAgain =
      "RSET\r\n" + envelope + "BDAT " + std::to_string(last.size()) + "\r\n" + last;
  EXPECT_EQ(received.substr(chunkAt + size).substr(0, 13), "BDAT 0 LAST\r\n");
  EXPECT_TRUE(received.ends_with(mailAgain + "BDAT 0 LAST\r\n")) << received;
}

// The end of a mail waits for EndOfDataMayGo, and only it: the group goes
// out before the wait (a server that must have the whole group, or the
// whole chunk, before the wait ends would otherwise never get it), and the
// end goes once the wait ends, whether the replies came before or after.
TEST_F(Pipelining, TheGroupGoesBeforeTheWaitForTheEndOfData) {
  struct Case {
    const char* what;
    std::string ehlo;
    std::vector<S::Step> mail;
    std::string before; // what the server must have read before the wait ends
    std::string end;    // what goes out once it has ended
  };
  const Case cases[] = {
      {"DATA, its 354 before the wait ends", kEhlo,
       Join(Group("250 ok\r\n250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n"), TextAccepted()),
       "DATA\r\n", "\r\n.\r\n"},
      {"BDAT, no reply before the last chunk",
       kEhloChunking,
       {S::ReadUntil("BDAT 0 LAST\r\n"),
        S::Send("250 ok\r\n250 ok\r\n250 ok\r\n250 ok\r\n250 ok\r\n250 2.0.0 queued as A1\r\n")},
       ".dot\r\n",
       "BDAT 0 LAST\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    ScriptedServer server(Session(c.ehlo, Join(c.mail, std::vector{S::Hold()})));
    smtp.Port = server.Port();
    std::string receivedAtHook = "?";
    smtp.OnBeforeEndOfData = [&](TObject*) { receivedAtHook = server.Received(); };
    std::string receivedAtEnd;
    smtp.EndOfDataMayGo = [&] {
      receivedAtEnd = server.Received();
      return receivedAtEnd.find(c.before) != std::string::npos;
    };
    Send();
    EXPECT_EQ(events, (Lines{"success"}));
    EXPECT_EQ(receivedAtHook.find("MAIL FROM"), std::string::npos) << "the hook came late";
    EXPECT_EQ(receivedAtEnd.find(c.end), std::string::npos);
    EXPECT_NE(server.Received().find(c.end), std::string::npos);
    smtp.DropConnection();
  }
}

// Every recipient refused, and yet DATA answered 354: the server waits for
// a text, and whatever went out next would be read as that text, the next
// mail's commands too. The mail fails with the last refusal, nothing more
// goes over that connection (its data is never ended, so the server never
// takes a mail from it), and the next mail goes over a new one. With
// CHUNKING the chunks carry their own length: the refused chunks end that
// transaction, and the connection carries the next mail.
TEST_F(Pipelining, EveryRecipientRefusedAndAGoAheadToDataEndsTheConnection) {
  const std::string refusals = "250 ok\r\n550 5.1.1 no a\r\n550 5.1.1 no b\r\n550 5.1.1 no c\r\n";
  ScriptedServer server(ScriptedServer::Scripts(
      {Session(kEhlo, Join(Group(refusals + "354 go\r\n"), TextAccepted())),
       Session(kEhlo, Join(Group("250 ok\r\n250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n"),
                           TextAccepted()))}));
  smtp.Port = server.Port();
  Send();
  EXPECT_EQ(events,
            (Lines{"refused a@x", "refused b@x", "refused c@x", "failed: 550 5.1.1 no c\r\n"}));
  EXPECT_EQ(smtp.RefusedAt(), Step::Rcpt);
  EXPECT_EQ(smtp.RefusalCode(), 550);
  EXPECT_FALSE(smtp.Connected());

  events.clear();
  Send();
  EXPECT_EQ(events, (Lines{"success"}));
  smtp.DropConnection();
  ASSERT_TRUE(server.WaitPlayed(2));
  EXPECT_EQ(server.Accepted(), 2);
  // The first connection got the group and nothing after it: no text, no
  // end of data, no command of the next mail.
  Lines twice;
  for (int connection = 0; connection < 2; ++connection) {
    twice.push_back("EHLO client.test");
    twice.insert(twice.end(), kGroup.begin(), kGroup.end());
  }
  const Lines lines = server.Lines();
  ASSERT_GE(lines.size(), twice.size());
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(twice.size())), twice);

  events.clear();
  ScriptedServer chunking(Session(
      kEhloChunking,
      {S::ReadUntil("BDAT 0 LAST\r\n"),
       S::Send(refusals + "554 5.5.1 no valid recipients\r\n503 5.5.1 no mail\r\n"),
       S::ReadUntil("BDAT 0 LAST\r\n"),
       S::Send("250 reset\r\n250 ok\r\n250 ok\r\n250 ok\r\n250 ok\r\n250 chunk\r\n250 queued\r\n"),
       S::Hold()}));
  smtp.Port = chunking.Port();
  Send();
  EXPECT_EQ(events,
            (Lines{"refused a@x", "refused b@x", "refused c@x", "failed: 550 5.1.1 no c\r\n"}));
  EXPECT_EQ(smtp.RefusedAt(), Step::Rcpt);
  EXPECT_TRUE(smtp.Connected());
  events.clear();
  Send();
  EXPECT_EQ(events, (Lines{"success"}));
  EXPECT_EQ(chunking.Accepted(), 1);
}

// The server may end a connection kept from the last mail at any moment.
// Where nothing of the new mail can have been taken (the connection ended
// before the group's DATA, or before the last chunk went out) the mail goes
// over a new connection. Once the last chunk has gone out, a server that
// stores the mail and then drops the connection before its reply may have
// it: the mail fails (unknown to the run, as after DATA's end) and is not
// sent again; the next mail takes a new connection.
TEST_F(Pipelining, AKeptConnectionLostIsMadeAgainOnlyWhileNothingCanHaveBeenTaken) {
  const std::string accepted =
      "250 ok\r\n250 ok\r\n250 ok\r\n250 ok\r\n250 chunk\r\n250 queued\r\n";
  const std::vector<S::Step> chunkAccepted = {S::ReadUntil("BDAT 0 LAST\r\n"), S::Send(accepted)};
  const std::vector<S::Step> dataAccepted =
      Join(Group("250 ok\r\n250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n"), TextAccepted());
  struct Case {
    const char* what;
    std::string ehlo;
    std::vector<S::Step> first;  // the first mail, accepted
    std::vector<S::Step> second; // the second mail on the kept connection
    bool holdLastChunk;          // the last chunk waits until the end is seen
    bool sentAgain;              // the second mail goes over a new connection
  };
  const Case cases[] = {
      {"ended as DATA came",
       kEhlo,
       dataAccepted,
       {S::ReadUntil("DATA\r\n"), S::Close()},
       false,
       true},
      {"ended before the last chunk",
       kEhloChunking,
       chunkAccepted,
       {S::ReadUntil(".dot\r\n"), S::Close()},
       true,
       true},
      {"stored and dropped after the last chunk",
       kEhloChunking,
       chunkAccepted,
       {S::ReadUntil("BDAT 0 LAST\r\n"), S::Close()},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    const std::vector<S::Step>& again = c.ehlo == kEhlo ? dataAccepted : chunkAccepted;
    ScriptedServer server(
        ScriptedServer::Scripts({Session(c.ehlo, Join(c.first, c.second)),
                                 Session(c.ehlo, Join(again, std::vector{S::Hold()}))}));
    smtp.Port = server.Port();
    // Held until the connection is seen ended, then let go for good.
    bool holding = false;
    smtp.EndOfDataMayGo = [&] {
      if (holding && !smtp.Connected()) holding = false;
      return !holding;
    };
    Send();
    ASSERT_EQ(events, (Lines{"success"}));
    events.clear();
    holding = c.holdLastChunk;
    Send();
    if (c.sentAgain) {
      EXPECT_EQ(events, (Lines{"success"}));
    } else {
      EXPECT_EQ(events, (Lines{"failed: Connection lost"}));
      EXPECT_EQ(smtp.RefusedAt(), Step::None);
      // Not a word to the server about it, not even a new connection.
      EXPECT_EQ(server.Accepted(), 1);
      events.clear();
      Send();
      EXPECT_EQ(events, (Lines{"success"}));
    }
    EXPECT_EQ(server.Accepted(), 2);
    smtp.DropConnection();
    smtp.EndOfDataMayGo = nullptr;
  }
}

// aiosmtpd takes pipelined groups in order: mails with a refused recipient
// among the others, and text whose lines begin with ".", arrive whole.
TEST(PipeliningRealServer, MailsArriveWholeThroughAPipeliningServer) {
  SinkOptions options;
  options.Pipelining = true;
  options.RefuseRcpt = {"b@example.org"};
  SmtpSink sink(options);
  TKVSMTP smtp(nullptr);
  auto guard = CancelAfter(smtp, 60000);
  smtp.Host = "127.0.0.1";
  smtp.Port = sink.Port();
  smtp.UserID = "client.test";
  smtp.Submission.Ehlo = true;
  smtp.OnConnectionRequired = [&smtp](bool& handled) {
    smtp.Connect();
    handled = true;
  };
  Lines refused;
  smtp.OnRecipientNotFound = [&refused](const std::string& r) { refused.push_back(r); };
  for (int i = 0; i < 3; ++i) {
    smtp.PostMessage.FromAddress = "ann@example.org";
    smtp.PostMessage.ToAddress = TStringList{"a@example.org", "b@example.org", "c@example.org"};
    smtp.PostMessage.Body = TStringList{"Mail " + std::to_string(i), ".", "..two"};
    smtp.SendPost();
    EXPECT_TRUE(smtp.Pipelined());
  }
  smtp.Disconnect();
  EXPECT_EQ(refused, (Lines{"b@example.org", "b@example.org", "b@example.org"}));
  const auto mails = sink.WaitForMails(3);
  ASSERT_EQ(mails.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(mails[i].RcptTo, (Lines{"a@example.org", "c@example.org"}));
    EXPECT_NE(mails[i].Data.find("\r\n\r\nMail " + std::to_string(i) + "\r\n.\r\n..two\r\n"),
              std::string::npos);
  }
}

} // namespace
