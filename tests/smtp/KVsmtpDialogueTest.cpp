// The SMTP dialogue of TKVSMTP: against a rule-driven fake server that records
// every command line the client sends, and against a real SMTP server
// (aiosmtpd) for whole messages. Every event and every failure goes into one
// list, so that each test states the order in which things happened.
#include "encoder/KVUUE.h"
#include "platform/Exceptions.h"
#include "smtp/KVsmtp.h"
#include "tests/support/FakeSmtpServer.h"
#include "tests/support/MimeParts.h"
#include "tests/support/SmtpSink.h"
#include "tests/support/TempDir.h"
#include "tests/transport/TransportTesting.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using Lines = std::vector<std::string>;
using Fault = FakeSmtpServer::Fault;

const std::string kHelo = "HELO client.test";

using Replies = std::map<std::string, std::string>;

FakeSmtpServer::Options Replying(Replies byVerb, Replies byLine = {}) {
  FakeSmtpServer::Options options;
  options.Replies = std::move(byVerb);
  options.LineReplies = std::move(byLine);
  return options;
}

FakeSmtpServer::Options Failing(std::string point, Fault kind) {
  FakeSmtpServer::Options options;
  options.FaultAt = std::move(point);
  options.FaultKind = kind;
  return options;
}

// The text as a server stores it: every line that begins with "." loses it.
std::string UndoDotDoubling(const std::string& text) {
  std::string result;
  bool lineStart = true;
  for (const char c : text) {
    if (!(lineStart && c == '.')) result += c;
    lineStart = c == '\n';
  }
  return result;
}

// What RFC 5321 (4.2, 4.2.1, 4.3.2) makes of a reply to a step, read by its
// own rules rather than by the component's parser: a reply line begins with
// three digits, the first 1 to 5, followed by a blank, a "-" or the line end,
// and every line of a multi-line reply carries the same code. A 2yz reply
// completes a step, and for DATA the 3yz go-ahead does; anything else
// completes nothing, a line without such a code included.
bool Rfc5321Completes(const std::string& verb, const std::string& reply) {
  const auto digit = [&](std::size_t at) {
    return at < reply.size() && reply[at] >= '0' && reply[at] <= '9';
  };
  const bool coded = digit(0) && reply[0] >= '1' && reply[0] <= '5' && digit(1) && digit(2) &&
                     reply.size() > 3 && std::string(" -\r\n").find(reply[3]) != std::string::npos;
  return coded && reply[0] == (verb == "DATA" ? '3' : '2');
}

// Calls act once, on the first timer tick at which ready holds.
std::unique_ptr<TThreadTimer> Once(std::function<bool()> ready, std::function<void()> act) {
  auto timer = std::make_unique<TThreadTimer>(nullptr);
  TThreadTimer* self = timer.get();
  timer->SetInterval(5);
  timer->SetOnTimer([self, ready = std::move(ready), act = std::move(act)](TObject*) {
    if (!ready()) return;
    self->SetEnabled(false);
    act();
  });
  return timer;
}

// Wires every event of a component into a list of texts.
void Record(TKVSMTP& smtp, Lines& events) {
  smtp.OnConnect = [&events](TObject*) { events.push_back("connect"); };
  smtp.OnDisconnect = [&events](TObject*) { events.push_back("disconnect"); };
  smtp.OnConnectionRequired = [&smtp, &events](bool& handled) {
    events.push_back("connection required");
    smtp.Connect();
    handled = true;
  };
  smtp.OnHeaderIncomplete = [&events](bool&, int32_t hiType) {
    events.push_back("incomplete " + std::to_string(hiType));
  };
  smtp.OnAuthenticationFailed = [&events](bool&) { events.push_back("authentication failed"); };
  smtp.OnSendStart = [&events](TObject*) { events.push_back("send start"); };
  smtp.OnRecipientNotFound = [&events](const std::string& r) { events.push_back("refused " + r); };
  smtp.OnEncodeStart = [&events](const std::string&) { events.push_back("encode start"); };
  smtp.OnEncodeEnd = [&events](const std::string&) { events.push_back("encode end"); };
  // One entry for a run of pieces.
  smtp.OnPacketSent = [&events](TObject*) {
    if (events.empty() || events.back() != "packet") events.push_back("packet");
  };
  smtp.OnFailure = [&events](TObject*) { events.push_back("failure"); };
  smtp.OnSuccess = [&events](TObject*) { events.push_back("success"); };
}

// The dialogue against the fake server.
class Dialogue : public testing::Test {
protected:
  Dialogue() {
    smtp.Host = "127.0.0.1";
    smtp.UserID = "client.test";
    Record(smtp, events);
  }

  void Serve(FakeSmtpServer::Options options = {}) {
    server = std::make_unique<FakeSmtpServer>(std::move(options));
    smtp.Port = server->Port();
  }

  // Runs the call; its failure becomes the last event.
  void Run(const std::function<void()>& call) {
    try {
      call();
    } catch (const Exception& e) {
      events.push_back("failed: " + e.Message());
    }
  }

  void Fill() {
    m.FromAddress = "s@x";
    m.ToAddress = TStringList{"r@x"};
    m.Body = TStringList{"Hello"};
  }

  std::unique_ptr<FakeSmtpServer> server;
  TKVSMTP smtp{nullptr};
  TPostMessage& m = smtp.PostMessage;
  Lines events;
  // A dialogue that waits for ever fails instead of hanging the run.
  std::unique_ptr<TThreadTimer> hangGuard = CancelAfter(smtp, 60000);
};

TEST_F(Dialogue, GreetingIsReadWholeBeforeHelo) {
  // A greeting is refused only from 400 on, as the dialogue has always
  // done: one that RFC 5321 would not take as a welcome is taken too.
  const char* fromFourHundred = "refused only from 400 on";
  const struct {
    const char* greeting;
    std::string failure;           // empty: accepted
    const char* departs = nullptr; // where the outcome is not RFC 5321's: why
  } cases[] = {
      {"220 fake.localhost ready\r\n", ""},
      {"220-fake.localhost\r\n220 ready\r\n", ""},
      // Only three digits and "-" go on: a line that begins with a blank,
      // or other characters before the "-", end the reply.
      {"220-fake.localhost\r\n two\r\n", ""},
      {"220-fake.localhost\r\n2x0-two\r\n", ""},
      {"abc-ready\r\n", "", fromFourHundred},
      // A second greeting is no reply to HELO: it is set aside.
      {"220 ready\r\n220 again\r\n", ""},
      {"220\r\n", ""},
      // No leading digits: code 0, which passes.
      {"ready\r\n", "", fromFourHundred},
      {"399 odd\r\n", "", fromFourHundred},
      {"400 busy\r\n", "400 busy\r\n"},
      {"554 no service\r\n", "554 no service\r\n"},
      {"554-no service\r\n554 go away\r\n", "554 go away\r\n"},
  };
  for (const auto& c : cases) {
    // The table says where, and only where, it keeps another rule than RFC 5321's.
    EXPECT_EQ(c.failure.empty() == Rfc5321Completes("greeting", c.greeting), c.departs == nullptr)
        << c.greeting;
    events.clear();
    FakeSmtpServer::Options options = Replying({{"HELO", "250 hello client\r\n"}});
    options.Greeting = c.greeting;
    Serve(options);
    Lines seenAtConnect;
    bool busyAtConnect = true;
    smtp.OnConnect = [&](TObject*) {
      events.push_back("connect");
      seenAtConnect = server->Commands();
      busyAtConnect = smtp.Busy();
    };
    Run([&] { smtp.Connect(); });
    EXPECT_EQ(smtp.FailureReply(), c.failure) << c.greeting;
    if (!c.failure.empty()) {
      EXPECT_EQ(events, (Lines{"disconnect", "failed: " + c.failure})) << c.greeting;
      EXPECT_EQ(server->Commands(), Lines{"QUIT"}) << c.greeting;
    } else {
      // HELO read its own reply, not a line left of the greeting.
      EXPECT_EQ(smtp.LastReply(), "250 hello client\r\n") << c.greeting;
      EXPECT_EQ(seenAtConnect, Lines{kHelo}) << c.greeting;
      EXPECT_FALSE(busyAtConnect);
      Run([&] { smtp.Disconnect(); });
      EXPECT_EQ(events, (Lines{"connect", "disconnect"})) << c.greeting;
      EXPECT_EQ(server->Commands(), (Lines{kHelo, "QUIT"})) << c.greeting;
    }
    EXPECT_FALSE(smtp.Connected());
    EXPECT_FALSE(smtp.Busy());
  }
}

TEST_F(Dialogue, HeloRefusals) {
  const struct {
    const char* what;
    const char* reply; // to "HELO first"
    std::function<void(bool&)> handler;
    Lines commands;
    std::string failure;
  } cases[] = {
      {"accepted in two lines",
       "250-hello\r\n250 welcome\r\n",
       nullptr,
       {"HELO first", "QUIT"},
       ""},
      {"299 accepts", "299 odd\r\n", nullptr, {"HELO first", "QUIT"}, ""},
      {"300 refuses, no handler",
       "300 odd\r\n",
       nullptr,
       {"HELO first", "QUIT"},
       "Authentication failed"},
      {"handler leaves Handled",
       "500 who\r\n",
       [](bool&) {},
       {"HELO first", "QUIT"},
       "Authentication failed"},
      {"handler changes the id",
       "500 who\r\n",
       [this](bool& h) {
         smtp.UserID = "second";
         h = true;
       },
       {"HELO first", "HELO second", "QUIT"},
       ""},
      {"refused again after a handled refusal",
       "500 who\r\n",
       [](bool& h) { h = true; },
       {"HELO first", "HELO first", "QUIT"},
       "Authentication failed"},
      {"handler sets an id with a line break",
       "500 who\r\n",
       [this](bool& h) {
         smtp.UserID = "x\r\nRSET";
         h = true;
       },
       {"HELO first", "QUIT"},
       "UserID holds a line break"},
  };
  for (const auto& c : cases) {
    events.clear();
    Serve(Replying({}, {{"HELO first", c.reply}}));
    smtp.UserID = "first";
    int calls = 0;
    smtp.OnAuthenticationFailed = nullptr;
    if (c.handler)
      smtp.OnAuthenticationFailed = [&](bool& handled) {
        ++calls;
        c.handler(handled);
      };
    Run([&] { smtp.Connect(); });
    if (c.failure.empty()) {
      EXPECT_TRUE(smtp.Connected()) << c.what;
      Run([&] { smtp.Disconnect(); });
      EXPECT_EQ(events, (Lines{"connect", "disconnect"})) << c.what;
      // QUIT got its own reply: nothing of HELO's was left unread.
      EXPECT_EQ(smtp.LastReply(), "221 Bye\r\n") << c.what;
    } else {
      EXPECT_EQ(events, (Lines{"disconnect", "failed: " + c.failure})) << c.what;
    }
    EXPECT_EQ(server->Commands(), c.commands) << c.what;
    EXPECT_EQ(calls, c.handler ? 1 : 0) << c.what;
    EXPECT_FALSE(smtp.Connected()) << c.what;
  }
}

TEST_F(Dialogue, UserIdWithLineBreakOrNulIsNeverSent) {
  Serve();
  const std::pair<std::string, std::string> cases[] = {
      {"me\r\nRSET", "UserID holds a line break"},
      {"me\nx", "UserID holds a line break"},
      {"me\rx", "UserID holds a line break"},
      {std::string("me\0x", 4), "UserID holds a NUL byte"},
  };
  for (const auto& [id, failure] : cases) {
    events.clear();
    smtp.UserID = id;
    Run([&] { smtp.Connect(); });
    EXPECT_EQ(events, Lines{"failed: " + failure});
    EXPECT_FALSE(smtp.Connected());
  }
  // The server serves one connection after the other: this is its first.
  smtp.UserID = "client.test";
  smtp.Connect();
  smtp.Disconnect();
  EXPECT_EQ(server->Connections(), 1);
  EXPECT_EQ(server->Commands(), (Lines{kHelo, "QUIT"}));
}

TEST_F(Dialogue, ConnectWhileConnectedReadsNoGreetingAndSendsNoQuit) {
  Serve();
  smtp.Connect();
  events.clear();
  Run([&] { smtp.Connect(); });
  EXPECT_EQ(events, Lines{"failed: Already connected"});
  EXPECT_TRUE(smtp.Connected());
  smtp.Disconnect();
  EXPECT_EQ(server->Commands(), (Lines{kHelo, "QUIT"}));
}

TEST_F(Dialogue, WholeSendFromNoConnection) {
  TempDir dir;
  Serve();
  m.FromAddress = "s@x";
  m.ToAddress = TStringList{"Ann Smith <box1>", "smtp:box1", "box1", "<>"};
  m.ToCarbonCopy = TStringList{"Cy <cc1>"};
  m.ToBlindCarbonCopy = TStringList{"bcc1"};
  m.Body = TStringList{"Hello", ".", ".x"};
  m.Attachments = TStringList{dir.Write("a.bin", std::string(100000, 'a'))};
  std::vector<std::pair<int64_t, int64_t>> progress;
  smtp.OnPacketSent = [&](TObject*) {
    if (progress.empty()) events.push_back("packet");
    progress.emplace_back(smtp.SendProgress(), smtp.SendTotal());
  };

  Run([&] { smtp.SendPost(); });

  EXPECT_EQ(events, (Lines{"encode start", "encode end", "connection required", "connect",
                           "send start", "packet", "success"}));
  EXPECT_EQ(server->Commands(),
            (Lines{kHelo, "RSET", "MAIL FROM:<s@x>", "RCPT TO:<box1>", "RCPT TO:<box1>",
                   "RCPT TO:<box1>", "RCPT TO:<cc1>", "RCPT TO:<bcc1>", "DATA"}));
  const std::string body(smtp.BodyStream.View());
  EXPECT_NE(body.find("Hello\r\n..\r\n..x\r\n"), std::string::npos);
  // The fake server undoes the doubled dots, as a real one does.
  EXPECT_EQ(server->Messages(),
            Lines{UndoDotDoubling(smtp.FinalHeader.Text() + "\r\n\r\n" + body)});
  // Only the text after the header is counted.
  const auto size = smtp.BodyStream.Size();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(size, size));
  for (const auto& [sent, total] : progress)
    EXPECT_EQ(total, size);
  EXPECT_TRUE(smtp.Connected());
  EXPECT_FALSE(smtp.Busy());
}

TEST_F(Dialogue, RefusedRecipientsAreReportedAndTheSendGoesOn) {
  Serve(Replying({}, {{"RCPT TO:<bad>", "550 no such box\r\n"},
                      {"RCPT TO:<at300>", "300 odd\r\n"},
                      {"RCPT TO:<at301>", "301 odd\r\n"}}));
  smtp.Connect();
  events.clear();
  m.FromAddress = "s@x";
  m.ToAddress = TStringList{"Bad Box <bad>", "good"};
  m.ToCarbonCopy = TStringList{"at300", "smtp:bad"};
  m.ToBlindCarbonCopy = TStringList{"at301"};

  Run([&] { smtp.SendPost(); });

  // No body and no attachment: nothing is streamed, "." follows the header block.
  EXPECT_EQ(events, (Lines{"send start", "refused Bad Box <bad>", "refused smtp:bad",
                           "refused at301", "success"}));
  EXPECT_EQ(server->Commands(),
            (Lines{kHelo, "RSET", "MAIL FROM:<s@x>", "RCPT TO:<bad>", "RCPT TO:<good>",
                   "RCPT TO:<at300>", "RCPT TO:<bad>", "RCPT TO:<at301>", "DATA"}));
  EXPECT_EQ(server->Messages(), Lines{smtp.FinalHeader.Text() + "\r\n\r\n"});
}

TEST_F(Dialogue, RefusalsAndTheirThresholds) {
  const Lines all = {"RSET", "MAIL FROM:<s@x>", "RCPT TO:<r@x>", "DATA"};
  const struct {
    const char* verb;
    std::string reply;
    Lines sent;
    Lines events;
    const char* departs = nullptr; // where the outcome is not RFC 5321's: why
  } cases[] = {
      {"RSET", "400 no\r\n", {"RSET"}, {"send start", "failed: 400 no\r\n"}},
      // RSET, MAIL and DATA are refused from 400 on, as the dialogue has always done.
      {"RSET",
       "399 odd\r\n",
       all,
       {"send start", "packet", "success"},
       "RSET is refused only from 400 on"},
      {"MAIL",
       "451 later\r\n",
       {"RSET", "MAIL FROM:<s@x>"},
       {"send start", "failed: 451 later\r\n"}},
      {"DATA", "554 none\r\n", all, {"send start", "failed: 554 none\r\n"}},
      {"DATA", "399 go ahead\r\n", all, {"send start", "packet", "success"}},
      {".",
       "554 rejected\r\n",
       all,
       {"send start", "packet", "failure", "failed: 554 rejected\r\n"}},
      // Only a 2xx reply to the end of data is an acceptance.
      {".", "200 ok\r\n", all, {"send start", "packet", "success"}},
      {".", "299 ok\r\n", all, {"send start", "packet", "success"}},
      {".", "250-queued\r\n250 as 1\r\n", all, {"send start", "packet", "success"}},
      {".",
       std::string("250\x01\xff\x00\x7f junk\r\n", 14),
       all,
       {"send start", "packet", "success"},
       "the leading digits are the code, whatever follows them"},
      {".", "399 odd\r\n", all, {"send start", "packet", "failure", "failed: 399 odd\r\n"}},
      {".", "354 again\r\n", all, {"send start", "packet", "failure", "failed: 354 again\r\n"}},
      {".", "199 odd\r\n", all, {"send start", "packet", "failure", "failed: 199 odd\r\n"}},
      {".", "Queued\r\n", all, {"send start", "packet", "failure", "failed: Queued\r\n"}},
      {".", "2500 odd\r\n", all, {"send start", "packet", "failure", "failed: 2500 odd\r\n"}},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.verb) + " " + c.reply;
    // The table says where, and only where, it keeps another rule than RFC 5321's.
    EXPECT_EQ((c.events.back() == "success") == Rfc5321Completes(c.verb, c.reply),
              c.departs == nullptr)
        << what;
    Serve(Replying({{c.verb, c.reply}}));
    smtp.Connect();
    Fill();
    events.clear();
    Run([&] { smtp.SendPost(); });
    EXPECT_EQ(events, c.events) << what;
    const bool sent = c.events.back() == "success";
    // The reply behind the failure stays with the component.
    EXPECT_EQ("failed: " + smtp.FailureReply(), sent ? "failed: " : c.events.back()) << what;
    // Recipients are cleared only after a success.
    EXPECT_EQ(m.ToAddress.Count(), sent ? 0 : 1) << what;
    EXPECT_TRUE(smtp.Connected()) << what;
    EXPECT_FALSE(smtp.Busy()) << what;
    smtp.Disconnect();
    // QUIT follows at once: nothing more was sent after the refusal.
    Lines commands = {kHelo};
    commands.insert(commands.end(), c.sent.begin(), c.sent.end());
    commands.push_back("QUIT");
    EXPECT_EQ(server->Commands(), commands) << what;
  }
}

TEST_F(Dialogue, QuitReplies) {
  const struct {
    std::string reply;
    std::string failure;
    const char* departs = nullptr; // where the outcome is not RFC 5321's: why
  } cases[] = {
      {"221 Bye\r\n", ""},
      // The connection is closed either way; the failure is only reported.
      {"339 odd\r\n", "", "QUIT is refused only from 340 on"},
      {"340 odd\r\n", "340 odd\r\n"},
      {"500 what\r\n", "500 what\r\n"},
  };
  for (const auto& [reply, failure, departs] : cases) {
    EXPECT_EQ(failure.empty() == Rfc5321Completes("QUIT", reply), departs == nullptr) << reply;
    Serve(Replying({{"QUIT", reply}}));
    smtp.Connect();
    events.clear();
    Run([&] { smtp.Disconnect(); });
    // A refused QUIT is reported after the connection has been closed.
    Lines expected = {"disconnect"};
    if (!failure.empty()) expected.push_back("failed: " + failure);
    EXPECT_EQ(events, expected) << reply;
    EXPECT_FALSE(smtp.Connected()) << reply;
  }
}

TEST_F(Dialogue, AServerThatEndsTheConnectionOnQuitIsReportedGoneOnce) {
  Serve(Failing("QUIT", Fault::Close));
  smtp.Connect();
  events.clear();
  Run([&] { smtp.Disconnect(); });
  EXPECT_EQ(events, (Lines{"disconnect", "failed: Connection lost"}));
  EXPECT_FALSE(smtp.Connected());
  EXPECT_EQ(server->Commands(), (Lines{kHelo, "QUIT"}));
}

TEST_F(Dialogue, SendPostWhileBusyDoesNothing) {
  Serve();
  smtp.Connect();
  Fill();
  events.clear();
  int innerCalls = 0;
  const auto sendAgain = [&] {
    ++innerCalls;
    smtp.SendPost();
  };
  smtp.OnSendStart = [&](TObject*) {
    events.push_back("send start");
    sendAgain();
  };
  // Called while the message text goes out.
  smtp.OnPacketSent = [&](TObject*) {
    if (events.back() != "packet") events.push_back("packet");
    sendAgain();
  };
  // The send is over for OnSuccess: the flag is down by then.
  smtp.OnSuccess = [&](TObject*) { events.push_back(smtp.Busy() ? "success, busy" : "success"); };

  Run([&] { smtp.SendPost(); });

  EXPECT_GE(innerCalls, 2);
  EXPECT_EQ(events, (Lines{"send start", "packet", "success"}));
  EXPECT_FALSE(smtp.Busy());
  EXPECT_EQ(server->Commands(), (Lines{kHelo, "RSET", "MAIL FROM:<s@x>", "RCPT TO:<r@x>", "DATA"}));
  EXPECT_EQ(server->Messages().size(), 1u);
}

TEST_F(Dialogue, IncompleteHeader) {
  const struct {
    const char* what;
    std::function<void(TPostMessage&)> fill;
    std::function<void(TKVSMTP&, bool&)> handler; // null: none assigned
    Lines events;
    Lines commands;
  } cases[] = {
      {"no sender",
       [](TPostMessage& p) { p.ToAddress = TStringList{"r@x"}; },
       [](TKVSMTP&, bool&) {},
       {"connection required", "connect", "incomplete 1", "failed: Incomplete Header"},
       {kHelo, "QUIT"}},
      {"no recipient in any list",
       [](TPostMessage& p) { p.FromAddress = "s@x"; },
       [](TKVSMTP&, bool&) {},
       {"connection required", "connect", "incomplete 2", "failed: Incomplete Header"},
       {kHelo, "QUIT"}},
      {"no handler",
       [](TPostMessage&) {},
       nullptr,
       {"connection required", "connect", "failed: Incomplete Header"},
       {kHelo, "QUIT"}},
      {"handled but not mended: asked once",
       [](TPostMessage& p) { p.ToBlindCarbonCopy = TStringList{"r@x"}; },
       [](TKVSMTP&, bool& h) { h = true; },
       {"connection required", "connect", "incomplete 1", "failed: Incomplete Header"},
       {kHelo, "QUIT"}},
      {"mended by the handler",
       [](TPostMessage& p) { p.ToCarbonCopy = TStringList{"r@x"}; },
       [](TKVSMTP& s, bool& h) {
         s.PostMessage.FromAddress = "late@x";
         h = true;
       },
       {"connection required", "connect", "incomplete 1", "send start", "success"},
       {kHelo, "RSET", "MAIL FROM:<late@x>", "RCPT TO:<r@x>", "DATA", "QUIT"}},
      // The composition's refusal has passed; the command must not carry it.
      {"mended with a line break",
       [](TPostMessage& p) { p.ToAddress = TStringList{"r@x"}; },
       [](TKVSMTP& s, bool& h) {
         s.PostMessage.FromAddress = "late@x>\r\nRCPT TO:<evil@x";
         h = true;
       },
       {"connection required", "connect", "incomplete 1", "send start",
        "failed: FromAddress holds a line break"},
       {kHelo, "RSET", "QUIT"}},
  };
  for (const auto& c : cases) {
    TKVSMTP fresh(nullptr);
    Lines seen;
    Record(fresh, seen);
    Serve();
    fresh.Host = "127.0.0.1";
    fresh.Port = server->Port();
    fresh.UserID = "client.test";
    c.fill(fresh.PostMessage);
    fresh.OnHeaderIncomplete = nullptr;
    if (c.handler)
      fresh.OnHeaderIncomplete = [&](bool& handled, int32_t hiType) {
        seen.push_back("incomplete " + std::to_string(hiType));
        c.handler(fresh, handled);
      };
    try {
      fresh.SendPost();
    } catch (const Exception& e) {
      seen.push_back("failed: " + e.Message());
    }
    EXPECT_EQ(seen, c.events) << c.what;
    EXPECT_TRUE(fresh.Connected()) << c.what;
    fresh.Disconnect();
    EXPECT_EQ(server->Commands(), c.commands) << c.what;
  }
}

TEST_F(Dialogue, ClearParamsEmptiesTheListsBeforeOnSuccess) {
  TempDir dir;
  const std::string file = dir.Write("f.txt", "abc");
  for (const bool clear : {true, false}) {
    Serve();
    Fill();
    m.ToCarbonCopy = TStringList{"c@x"};
    m.ToBlindCarbonCopy = TStringList{"b@x"};
    m.Attachments = TStringList{file};
    smtp.ClearParams = clear;
    std::vector<int> counts;
    smtp.OnSuccess = [&](TObject*) {
      counts = {m.ToAddress.Count(), m.ToCarbonCopy.Count(), m.ToBlindCarbonCopy.Count(),
                m.Attachments.Count()};
    };
    smtp.SendPost();
    EXPECT_EQ(counts, std::vector<int>(4, clear ? 0 : 1));
    EXPECT_EQ(m.FromAddress, "s@x");
    EXPECT_EQ(m.Body.Count(), 1);
    smtp.Disconnect();
  }
}

TEST_F(Dialogue, StopActivityWhileBusyEndsTheWait) {
  Serve(Failing("DATA", Fault::Silent));
  smtp.Connect();
  Fill();
  events.clear();
  // Once the server has DATA, the client waits for a reply that never comes.
  const auto stop = Once([&] { return server->Commands().size() == 5; },
                         [&] {
                           events.push_back("stop");
                           smtp.StopActivity();
                         });
  Run([&] { smtp.SendPost(); });
  EXPECT_EQ(events, (Lines{"send start", "stop", "failed: Socket readln aborted"}));
  EXPECT_EQ(server->Commands(), (Lines{kHelo, "RSET", "MAIL FROM:<s@x>", "RCPT TO:<r@x>", "DATA"}));
  EXPECT_FALSE(smtp.Busy());
}

TEST_F(Dialogue, StopActivityWhenIdleClosesWithoutQuit) {
  Serve();
  smtp.StopActivity();
  EXPECT_TRUE(events.empty());
  smtp.Connect();
  events.clear();
  smtp.StopActivity();
  EXPECT_EQ(events, Lines{"disconnect"});
  EXPECT_FALSE(smtp.Connected());
  EXPECT_TRUE(smtp.ReceiveBuffer().empty());
  // The server takes the next connection only once the first has ended.
  smtp.Connect();
  smtp.Disconnect();
  EXPECT_EQ(server->Commands(), (Lines{kHelo, kHelo, "QUIT"}));
}

TEST_F(Dialogue, ServerThatDropsTheConnectionEndsSendAndDisconnect) {
  const struct {
    const char* point;
    Fault kind;
  } cases[] = {
      {"MAIL", Fault::Close},
      {"RCPT", Fault::Reset},
      {"text", Fault::Close},
      {".", Fault::Reset},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.point) + (c.kind == Fault::Close ? " close" : " reset");
    Serve(Failing(c.point, c.kind));
    smtp.Connect();
    Fill();
    events.clear();
    Run([&] { smtp.SendPost(); });
    ASSERT_FALSE(events.empty()) << what;
    EXPECT_EQ(events.back(), "failed: Connection lost") << what;
    EXPECT_EQ(std::count(events.begin(), events.end(), "success"), 0) << what;
    EXPECT_EQ(m.ToAddress.Count(), 1) << what;

    events.clear();
    Run([&] { smtp.Disconnect(); });
    EXPECT_EQ(events, (Lines{"disconnect", "failed: Connection lost"})) << what;
    EXPECT_FALSE(smtp.Connected()) << what;
  }
}

// Three mails in a row against a server that misbehaves once (or every
// time) at one point, with or without idle time between the mails in which
// messages are processed. Whatever the server does, a mail is reported sent
// exactly when the server answered its end of data with a 2xx line; a mail
// that fails has its reply; the next mail goes out over a new connection
// when the server has ended the old one.
TEST_F(Dialogue, EveryMailIsDeliveredOrTruthfullyFailed) {
  const std::string timeout = "421 4.4.2 timeout exceeded\r\n";
  const struct {
    const char* what;
    FakeSmtpServer::Options server;
    Lines outcomes;
    int connections;
  } cases[] = {
      {"closes after each accepted mail",
       {.FaultAt = "accepted", .FaultOn = 0, .FaultKind = Fault::Close},
       {"S", "S", "S"},
       3},
      {"ends the connection with a 421 after mail 1",
       {.FaultAt = "accepted", .FaultKind = Fault::AnswerThenClose, .FaultReply = timeout},
       {"S", "S", "S"},
       2},
      // Nothing of the mail has gone out before RSET is answered.
      {"closes at the RSET of mail 2",
       {.FaultAt = "RSET", .FaultOn = 2, .FaultKind = Fault::Close},
       {"S", "S", "S"},
       2},
      {"resets in the text of mail 2",
       {.FaultAt = "text", .FaultOn = 2, .FaultKind = Fault::Reset},
       {"S", "F Connection lost", "S"},
       2},
      {"answers the second MAIL with 421 and closes",
       {.FaultAt = "MAIL",
        .FaultOn = 2,
        .FaultKind = Fault::AnswerThenClose,
        .FaultReply = "421 Too many messages\r\n"},
       {"S", "F 421 Too many messages\r\n", "S"},
       2},
      {"greets twice and refuses the text of mail 1",
       {.Greeting = "220 fake.localhost ready\r\n220 again\r\n",
        .FaultAt = ".",
        .FaultKind = Fault::Answer,
        .FaultReply = "554 5.7.1 rejected\r\n"},
       {"F 554 5.7.1 rejected\r\n", "S", "S"},
       1},
      {"answers the end of data of mail 1 with a line without end",
       {.FaultAt = ".", .FaultKind = Fault::Endless},
       {"F Reply line too long", "S", "S"},
       2},
      {"greets with a line without end",
       {.FaultAt = "greeting", .FaultKind = Fault::Endless},
       {"F Reply line too long", "S", "S"},
       2},
  };
  for (const bool idle : {false, true}) {
    for (const auto& c : cases) {
      const std::string what = std::string(c.what) + (idle ? ", idle between mails" : "");
      Serve(c.server);
      Lines outcomes;
      for (int mail = 1; mail <= 3; ++mail) {
        Fill();
        m.Subject = "mail " + std::to_string(mail);
        try {
          smtp.SendPost();
          outcomes.push_back("S");
          EXPECT_EQ(smtp.FailureReply(), "") << what;
        } catch (const Exception& e) {
          outcomes.push_back("F " + e.Message());
          EXPECT_EQ(smtp.FailureReply(), e.Message()) << what;
        }
        if (idle) PumpFor(std::chrono::milliseconds(50));
      }
      EXPECT_EQ(outcomes, c.outcomes) << what;
      EXPECT_EQ(server->Connections(), c.connections) << what;
      // Sent, in the component's word, exactly when the server answered the
      // mail's end of data with a 2xx line.
      for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const std::string subject = "Subject: mail " + std::to_string(i + 1) + "\r\n";
        bool accepted = false;
        for (const auto& delivery : server->Deliveries())
          if (delivery.Text.find(subject) != std::string::npos && !delivery.Reply.empty())
            accepted = accepted || delivery.Reply[0] == '2';
        EXPECT_EQ(outcomes[i] == "S", accepted) << what << ", mail " << i + 1;
      }
      // The server may have ended the connection after the last mail.
      Run([&] { smtp.Disconnect(); });
    }
  }
}

TEST_F(Dialogue, WhatTheServerSendsUnaskedIsSetAsideAndReported) {
  FakeSmtpServer::Options options;
  options.Greeting = "220 fake.localhost ready\r\n220 again\r\n";
  options.FaultAt = "accepted";
  options.FaultKind = Fault::Answer;
  options.FaultReply = "250 late\r\n";
  Serve(options);
  Lines unsolicited;
  smtp.ReportLevel = 1;
  smtp.OnStatus = [&](TComponent*, const std::string& text) {
    if (text.rfind("Unsolicited: ", 0) == 0) unsolicited.push_back(text);
  };
  for (int mail = 1; mail <= 2; ++mail) {
    Fill();
    m.ToAddress = TStringList{"r" + std::to_string(mail) + "@x"};
    smtp.SendPost();
    // Each command read its own reply.
    EXPECT_EQ(smtp.LastReply(), "250 Queued\r\n");
    // The late line has arrived before the next command goes out: sent
    // unasked, it is not the reply to that command, and no client could tell
    // it apart once that is out.
    if (mail == 1) {
      ASSERT_TRUE(PumpUntil([&] { return !smtp.ReceiveBuffer().empty(); }));
    }
  }
  EXPECT_EQ(unsolicited, (Lines{"Unsolicited: 220 again\r\n", "Unsolicited: 250 late\r\n"}));
  EXPECT_EQ(server->Connections(), 1);
  EXPECT_EQ(server->Messages().size(), 2u);
  smtp.Disconnect();
}

TEST_F(Dialogue, AReplyWithALineTooManyDoesNotAnswerTheNextCommand) {
  Serve(Replying({{"RSET", "250 ok\r\n250 extra\r\n"}, {"RCPT", "550 no such box\r\n"}}));
  smtp.Connect();
  Fill();
  events.clear();
  Run([&] { smtp.SendPost(); });
  // RCPT read its own refusal, not MAIL's acceptance: the only recipient is
  // refused, and the mail fails with that refusal.
  EXPECT_EQ(events, (Lines{"send start", "refused r@x", "failed: 550 no such box\r\n"}));
  smtp.Disconnect();
}

// Without one accepted recipient there is no mail: RSET ends the transaction
// in place of DATA (a lax server would take the text and deliver it to
// nobody), the mail fails with the server's last refusal, and the next mail
// goes out on the same connection.
TEST_F(Dialogue, NoAcceptedRecipientMeansNoData) {
  const struct {
    const char* name;
    Lines to;
    Lines sent; // after MAIL FROM
    std::string failure;
  } cases[] = {
      {"one refused", {"bad1"}, {"RCPT TO:<bad1>", "RSET"}, "550 no such box\r\n"},
      {"every one refused, the last reply wins",
       {"bad1", "bad2"},
       {"RCPT TO:<bad1>", "RCPT TO:<bad2>", "RSET"},
       "551 not here\r\n"},
      {"no address to send to", {"<>"}, {"RSET"}, "No recipient address to send to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // DATA is taken by this lax server, which would deliver to nobody.
    Serve(Replying(
        {}, {{"RCPT TO:<bad1>", "550 no such box\r\n"}, {"RCPT TO:<bad2>", "551 not here\r\n"}}));
    smtp.Connect();
    m.FromAddress = "s@x";
    m.ToAddress.Clear();
    for (const auto& to : c.to)
      m.ToAddress.Add(to);
    events.clear();
    Run([&] { smtp.SendPost(); });
    EXPECT_EQ(events.back(), "failed: " + c.failure);
    EXPECT_EQ(smtp.FailureReply(), c.failure);

    Fill();
    Run([&] { smtp.SendPost(); });
    EXPECT_EQ(events.back(), "success");
    smtp.Disconnect();
    Lines expected = {kHelo, "RSET", "MAIL FROM:<s@x>"};
    expected.insert(expected.end(), c.sent.begin(), c.sent.end());
    expected.insert(expected.end(), {"RSET", "MAIL FROM:<s@x>", "RCPT TO:<r@x>", "DATA", "QUIT"});
    EXPECT_EQ(server->Commands(), expected);
    EXPECT_EQ(server->Messages().size(), 1u);
  }
}

// --- Against a real SMTP server -----------------------------------------------

class RealServer : public testing::Test {
protected:
  RealServer() {
    smtp.Host = "127.0.0.1";
    smtp.Port = sink.Port();
    smtp.UserID = "client.test";
    smtp.OnConnectionRequired = [this](bool& handled) {
      smtp.Connect();
      handled = true;
    };
    m.FromName = "Ann Smith";
    m.FromAddress = "ann@example.org";
    m.Subject = "Files";
  }

  // Sends the message and gives back the one mail the server stored.
  SinkMail SendOne() {
    smtp.SendPost();
    sent = smtp.FinalHeader.Text() + "\r\n\r\n" + std::string(smtp.BodyStream.View());
    smtp.Disconnect();
    const auto mails = sink.WaitForMails(1);
    if (mails.size() != 1) ADD_FAILURE() << mails.size() << " mails stored";
    return mails.empty() ? SinkMail{} : mails.front();
  }

  std::string Random(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
      seed = seed * 1103515245u + 12345u;
      byte = static_cast<char>(seed >> 16);
    }
    return bytes;
  }

  SmtpSink sink;
  TempDir dir;
  TKVSMTP smtp{nullptr};
  TPostMessage& m = smtp.PostMessage;
  // The composed text as it went out, before the server's dot handling.
  std::string sent;
  std::unique_ptr<TThreadTimer> hangGuard = CancelAfter(smtp, 60000);
};

TEST_F(RealServer, MessageArrivesWithEveryRecipientByteForByte) {
  m.ToAddress = TStringList{"Bob Jones <bob@example.org>", "carl@example.org"};
  m.ToCarbonCopy = TStringList{"smtp:dee@example.org"};
  m.ToBlindCarbonCopy = TStringList{"eve@example.org"};
  m.Body = TStringList{"Hello", ".", "..two", "", ". end"};
  m.Attachments =
      TStringList{dir.Write("big.bin", Random(100003, 1)), dir.Write("small.txt", "abc\r\n.\r\n")};

  const SinkMail mail = SendOne();

  EXPECT_EQ(mail.Helo, "client.test");
  EXPECT_EQ(mail.MailFrom, "ann@example.org");
  EXPECT_EQ(mail.RcptTo,
            (Lines{"bob@example.org", "carl@example.org", "dee@example.org", "eve@example.org"}));
  EXPECT_EQ(mail.Data, UndoDotDoubling(sent));
  EXPECT_NE(mail.Data.find("\r\n.\r\n..two\r\n\r\n. end\r\n"), std::string::npos);
}

TEST_F(RealServer, UuencodedPartsSurviveTheServersDotHandlingAndDecode) {
  smtp.EncodeType = uuCode;
  m.ToAddress = TStringList{"bob@example.org"};
  // 14 bytes make a line whose length character is ".".
  const std::string contents[] = {Random(14, 2), Random(45 + 14, 3), Random(45, 4)};
  for (std::size_t i = 0; i < std::size(contents); ++i)
    m.Attachments.Add(dir.Write("f" + std::to_string(i), contents[i]));

  const SinkMail mail = SendOne();

  for (const auto& content : contents) {
    TMemoryStream source, target;
    source.Append(content);
    TKVUUProcessor encoder(nullptr);
    encoder.Method = uuCode;
    encoder.SourceStream = &source;
    encoder.TargetStream = &target;
    encoder.EncodeStream();
    const std::string lines(target.View());
    EXPECT_NE(mail.Data.find("\r\n\r\nbegin 644 f" + std::to_string(&content - contents) + "\r\n" +
                             lines + "end\r\n--" + smtp.Boundary),
              std::string::npos)
        << content.size() << " bytes: " << lines;
  }
  // A mail reader decodes the parts by their declared encoding.
  const auto attachments = ReadMimeAttachments(mail.Data);
  ASSERT_EQ(attachments.size(), std::size(contents));
  for (std::size_t i = 0; i < std::size(contents); ++i)
    EXPECT_EQ(attachments[i].Bytes, contents[i]) << contents[i].size() << " bytes";
}

TEST_F(RealServer, TwoThousandRecipientsAndTheirWholeToLine) {
  Lines addresses;
  for (int i = 0; i < 2000; ++i)
    addresses.push_back("box" + std::to_string(i) + "@example.org");
  for (const auto& address : addresses)
    m.ToAddress.Add(address);
  m.Body = TStringList{"To all of you."};
  std::pair<int64_t, int64_t> lastProgress;
  smtp.OnPacketSent = [&](TObject*) { lastProgress = {smtp.SendProgress(), smtp.SendTotal()}; };

  const SinkMail mail = SendOne();

  EXPECT_EQ(mail.RcptTo, addresses);
  std::string toLine = "To: ";
  for (const auto& address : addresses)
    toLine += address + (&address == &addresses.back() ? "\r\n" : ",");
  ASSERT_GT(toLine.size(), TLinkcore::TextBufferSize);
  EXPECT_NE(mail.Data.find("\r\n" + toLine), std::string::npos);
  EXPECT_EQ(mail.Data, UndoDotDoubling(sent));
  // The header block is not counted as progress.
  const auto size = smtp.BodyStream.Size();
  EXPECT_EQ(lastProgress, std::make_pair(size, size));
}

} // namespace

// What the run's journal relies on: the hook comes before the mail's first
// command, so that what it starts (a record's sync) runs during the round
// trips of RSET, MAIL, RCPT and DATA; the text and its end of data wait
// until EndOfDataMayGo lets them go, and the server has not taken the mail
// while it is asked. A hook that fails stops the mail before RSET, and the
// connection carries the next one; a failed or stopped wait stops it with
// its data open, and the connection carries no further command.
TEST_F(Dialogue, TheEndOfDataWaitsForItsHooksAndCanBeStopped) {
  Serve();
  Fill();
  Lines commandsAtHook;
  std::size_t takenAtWait = 99;
  int asked = 0;
  smtp.OnBeforeEndOfData = [&](TObject*) {
    events.push_back("before end of data");
    commandsAtHook = server->Commands();
  };
  smtp.EndOfDataMayGo = [&] {
    takenAtWait = server->Messages().size();
    // A wait that takes turns: asked again until it lets the end go.
    return ++asked == 3;
  };
  Run([&] { smtp.SendPost(); });
  EXPECT_EQ(events, (Lines{"connection required", "connect", "send start", "before end of data",
                           "packet", "success"}));
  ASSERT_FALSE(commandsAtHook.empty());
  EXPECT_EQ(commandsAtHook.back(), "HELO client.test");
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(takenAtWait, 0u);
  EXPECT_EQ(server->Messages().size(), 1u);

  struct Case {
    const char* what;
    std::function<void(TObject*)> hook;
    std::function<bool()> mayGo;
    std::string failure;
    bool dataSent;      // DATA went out before the failure
    bool connectedThen; // the connection carries the next mail
  };
  const Case cases[] = {
      {"the hook fails", [](TObject*) { throw EWriteError("Cannot write the journal"); }, nullptr,
       "Cannot write the journal", false, true},
      {"the wait fails", nullptr,
       []() -> bool { throw EWriteError("Cannot write the journal: Input/output error"); },
       "Cannot write the journal: Input/output error", true, false},
      {"the wait is stopped", nullptr,
       [this] {
         smtp.Cancel();
         return false;
       },
       "Socket send aborted", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    Fill();
    smtp.OnBeforeEndOfData = c.hook;
    smtp.EndOfDataMayGo = c.mayGo;
    const std::size_t commandsBefore = server->Commands().size();
    Run([&] { smtp.SendPost(); });
    EXPECT_EQ(events.back(), "failed: " + c.failure);
    EXPECT_EQ(smtp.Connected(), c.connectedThen);
    EXPECT_EQ(server->Messages().size(), 1u);
    const Lines commands = server->Commands();
    EXPECT_EQ(std::count(commands.begin() + static_cast<std::ptrdiff_t>(commandsBefore),
                         commands.end(), "DATA"),
              c.dataSent ? 1 : 0);
  }

  // The next mail goes out whole, over a new connection.
  events.clear();
  Fill();
  smtp.OnBeforeEndOfData = nullptr;
  smtp.EndOfDataMayGo = nullptr;
  Run([&] { smtp.SendPost(); });
  EXPECT_EQ(events.back(), "success");
  EXPECT_EQ(server->Messages().size(), 2u);
}

// Where a reply refused the mail, with its code: what tells a failure for
// now (4xx) from a final one, and a refused sender from a refused recipient.
TEST_F(Dialogue, TheRefusalsStepAndCodeAreKept) {
  using Step = TKVSMTP::TStep;
  struct Case {
    const char* what;
    FakeSmtpServer::Options options;
    Step step;
    int code;
  };
  const Case cases[] = {
      {"a sender refused for now", Replying({{"MAIL", "451 4.3.0 later\r\n"}}), Step::Mail, 451},
      {"a sender refused", Replying({{"MAIL", "550 5.7.1 no\r\n"}}), Step::Mail, 550},
      {"the only recipient greylisted", Replying({{"RCPT", "450 4.2.0 greylisted\r\n"}}),
       Step::Rcpt, 450},
      {"the text refused", Replying({{".", "554 5.6.0 spam\r\n"}}), Step::EndOfData, 554},
      {"the server closing at RCPT", Replying({{"RCPT", "421 4.3.2 closing\r\n"}}), Step::Rcpt,
       421},
      {"no reply: the connection lost at the end of data", Failing(".", Fault::Close), Step::None,
       0},
      {"accepted", {}, Step::None, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Serve(c.options);
    Fill();
    Run([&] { smtp.SendPost(); });
    EXPECT_EQ(smtp.RefusedAt(), c.step);
    EXPECT_EQ(smtp.RefusalCode(), c.code);
    if (smtp.Connected()) smtp.DropConnection();
  }
  // 421 says the server is going: no RSET follows it on that connection.
  Serve(Replying({{"RCPT", "421 4.3.2 closing\r\n"}}));
  Fill();
  Run([&] { smtp.SendPost(); });
  EXPECT_EQ(events.back(), "failed: 421 4.3.2 closing\r\n");
  EXPECT_EQ(server->Commands().back(), "RCPT TO:<r@x>");
  EXPECT_FALSE(smtp.Connected());
}
