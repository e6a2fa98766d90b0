// Lines and streams over real loopback connections to scripted servers:
// reply shapes, reply codes, the line limit, cut texts, stream passes,
// cancelling, lost connections, what an idle connection received unasked,
// and handler failures during notification handling.
#include "tests/support/ScriptedServer.h"
#include "tests/support/TempDir.h"
#include "tests/transport/TransportTesting.h"

#include <arpa/inet.h>
#include <cctype>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using S = ScriptedServer;
using namespace std::chrono_literals;

namespace {

std::string FailureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EAbortError& error) {
    return "abort: " + error.Message();
  } catch (const Exception& error) {
    return error.Message();
  }
  return "no failure";
}

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

TMemoryStream MemoryOf(const std::string& bytes) {
  TMemoryStream stream;
  stream.Append(bytes);
  return stream;
}

// This process's end of its connection to a loopback port: the socket whose
// peer is that port.
int SocketTo(uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
      return fd;
  }
  return -1;
}

// Waits, reading nothing, until the system has taken in count bytes on the
// socket and, with end, the peer's end (its FIN or its reset) too: over
// loopback they arrive a moment after the peer's send or close returns,
// later still on a loaded machine.
bool Arrived(int fd, std::size_t count, bool end) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < limit) {
    pollfd look{fd, POLLRDHUP, 0};
    ::poll(&look, 1, 10);
    int queued = 0;
    ::ioctl(fd, FIONREAD, &queued);
    const bool ended = (look.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    if (static_cast<std::size_t>(queued) >= count && (!end || ended)) return true;
  }
  return false;
}

} // namespace

TEST(ReadLn, ReturnsWholeLinesWhateverThePieces) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  } cases[] = {
      {{"250 O", "K\r\n"}, {"250 OK\r\n"}},
      {{"250 A\r\n251 B\r\n"}, {"250 A\r\n", "251 B\r\n"}},
      {{"250 bare\n"}, {"250 bare\n"}},
      {{"abc\rdef\r\n"}, {"abc\rdef\r\n"}},
      {{std::string("a\0b\r\n", 5)}, {std::string("a\0b\r\n", 5)}},
  };
  for (const Case& c : cases) {
    ScriptedServer server({S::SendPieces(c.pieces, 50ms)});
    TestLink link;
    link.ConnectTo(server.Port());
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < c.lines.size(); ++i)
      lines.push_back(link.ReadLn());
    EXPECT_THAT(lines, ElementsAreArray(c.lines));
    EXPECT_TRUE(link.ReceiveBuffer().empty());
  }
}

// The most bytes the receive buffer may hold: a line's worth and one pass.
constexpr std::size_t BufferBound = TLinkcore::LineLimit + TLinkcore::PassSize;

TEST(ReadLn, TakesManyBufferedLinesInOrder) {
  std::string all;
  std::vector<std::string> expected;
  for (int i = 0; i < 6000; ++i) {
    expected.push_back("250-line " + std::to_string(i) + " " + std::string(i % 40, 'x') + "\r\n");
    all += expected.back();
  }
  ASSERT_GT(all.size(), 2 * BufferBound);
  ScriptedServer server({S::Send(all)});
  TestLink link;
  link.ConnectTo(server.Port());
  // All of it may arrive before the first line is read: the rest waits in
  // the socket until the lines before it are taken.
  PumpFor(200ms);
  std::size_t most = 0;
  for (const std::string& line : expected) {
    most = std::max(most, link.ReceiveBuffer().size());
    ASSERT_EQ(link.ReadLn(), line);
  }
  EXPECT_TRUE(link.ReceiveBuffer().empty());
  EXPECT_LE(most, BufferBound);
}

TEST(ReadLn, LineOverTheLimitEndsTheConnectionAfterTheLinesBeforeIt) {
  const std::size_t limit = TLinkcore::LineLimit;
  const std::string atLimit = std::string(limit - 2, 'a') + "\r\n";
  const std::string overLimit = std::string(limit - 1, 'b') + "\r\n";
  struct Case {
    std::string name;
    std::vector<ScriptedServer::Step> script;
    std::vector<std::string> lines;
    std::string failure;
  } cases[] = {
      {"a line of the limit", {S::Send(atLimit), S::Close()}, {atLimit}, "abort: Connection lost"},
      {"one byte more, whole in one piece",
       {S::Send("250-first\r\n" + overLimit + "250 after\r\n")},
       {"250-first\r\n"},
       "abort: Reply line too long"},
      {"one byte more, in pieces",
       {S::SendPieces({"250-first\r\n" + overLimit.substr(0, 40000), overLimit.substr(40000)},
                      20ms)},
       {"250-first\r\n"},
       "abort: Reply line too long"},
      // Far more than any buffer: the read fails long before it all arrived.
      {"a line without end",
       {S::Send("250-first\r\n" + std::string(8 << 20, 'c'))},
       {"250-first\r\n"},
       "abort: Reply line too long"},
  };
  for (const Case& c : cases) {
    ScriptedServer server(c.script);
    TestLink link;
    link.ConnectTo(server.Port());
    auto guard = CancelAfter(link, 10000);
    std::size_t most = 0;
    link.OnDataReceived = [&](TObject*) { most = std::max(most, link.ReceiveBuffer().size()); };
    for (const std::string& line : c.lines)
      EXPECT_EQ(link.ReadLn(), line) << c.name;
    EXPECT_EQ(FailureOf([&] { link.ReadLn(); }), c.failure) << c.name;
    EXPECT_FALSE(link.Connected()) << c.name;
    EXPECT_TRUE(link.ReceiveBuffer().empty()) << c.name;
    EXPECT_LE(most, BufferBound) << c.name;
  }
}

TEST(Transaction, SendsTheCommandAndReadsTheReplyCode) {
  // RFC 5321's reply codes are three digits before a blank, a "-" or the line
  // end; read so, without the transport's parser. Lines of another shape get
  // the code the transport has always given: the value of their leading
  // digits, 10 at most, 0 without any, a range error beyond 16 bits.
  const auto threeDigits = [](const std::string& reply) -> int {
    const bool coded = reply.size() > 3 && std::isdigit(static_cast<unsigned char>(reply[0])) &&
                       std::isdigit(static_cast<unsigned char>(reply[1])) &&
                       std::isdigit(static_cast<unsigned char>(reply[2])) &&
                       std::string(" -\r\n").find(reply[3]) != std::string::npos;
    return coded ? (reply[0] - '0') * 100 + (reply[1] - '0') * 10 + (reply[2] - '0') : -1;
  };
  struct Case {
    std::string reply;
    int16_t code;
    std::string failure;
  } cases[] = {
      {"250 OK\r\n", 250, "no failure"},
      {"220\r\n", 220, "no failure"},
      // Of another shape than RFC 5321's:
      {"OK 250\r\n", 0, "no failure"},
      {" 250 OK\r\n", 0, "no failure"},
      {"32767 top\r\n", 32767, "no failure"},
      {"32768 over\r\n", 0, "Range check error"},
      {"2147483648 past 32 bits\r\n", 0, "no failure"},
      {"999999999999 ten digits read\r\n", 0, "no failure"},
  };
  for (const Case& c : cases) {
    if (const int code = threeDigits(c.reply); code >= 0) {
      EXPECT_EQ(c.code, code) << c.reply;
    }
    ScriptedServer server({S::ExpectLine(), S::Send(c.reply)});
    TestLink link;
    link.ConnectTo(server.Port());
    EXPECT_EQ(FailureOf([&] { link.Transaction("NOOP"); }), c.failure) << c.reply;
    EXPECT_EQ(link.ReplyCode(), c.code) << c.reply;
    EXPECT_EQ(link.LastReply(), c.reply);
    EXPECT_THAT(server.Lines(), ElementsAre("NOOP"));
  }
}

TEST(Write, CutsAtTheBufferSizeAndAtNul) {
  const std::string big = Pattern(20000);
  const std::string line = Pattern(16384);
  struct Case {
    std::function<void(TLinkcore&)> write;
    std::string sent;
  } cases[] = {
      {[&](TLinkcore& l) { l.Write(big); }, big.substr(0, 16385)},
      {[&](TLinkcore& l) { l.Writeln(line); }, line + "\r"},
      {[&](TLinkcore& l) { l.Writeln("HELO x"); }, "HELO x\r\n"},
      {[&](TLinkcore& l) { l.Write(std::string("abc\0def", 7)); }, "abc"},
  };
  for (const Case& c : cases) {
    ScriptedServer server({S::ReadBytes(c.sent.size()), S::Send("ok\n")});
    TestLink link;
    link.ConnectTo(server.Port());
    c.write(link);
    EXPECT_EQ(link.ReadLn(), "ok\n");
    EXPECT_EQ(server.Received(), c.sent);
  }
}

TEST(SendStream, GoesOutInPassesWithProgressEvents) {
  const std::string content = Pattern(40000);
  TempDir dir;
  const std::string file = dir.Write("body", content);
  for (const bool fromFile : {false, true}) {
    ScriptedServer server({S::ReadBytes(content.size()), S::Send("250 OK\r\n")});
    TestLink link;
    link.ConnectTo(server.Port());
    std::vector<std::pair<int64_t, int64_t>> progress;
    link.OnPacketSent = [&](TObject*) {
      progress.emplace_back(link.SendProgress(), link.SendTotal());
    };
    TMemoryStream memory = MemoryOf(content);
    TFileStream disk(file);
    link.SendStream(fromFile ? static_cast<TStream&>(disk) : static_cast<TStream&>(memory));
    EXPECT_EQ(link.ReadLn(), "250 OK\r\n");
    EXPECT_EQ(server.Received(), content);
    ASSERT_GE(progress.size(), 3u);
    int64_t before = 0;
    for (const auto& [sent, total] : progress) {
      EXPECT_LE(sent - before, 16383);
      EXPECT_GT(sent, before);
      EXPECT_EQ(total, 40000);
      before = sent;
    }
    EXPECT_EQ(progress.back(), std::make_pair(int64_t{40000}, int64_t{40000}));
  }
}

TEST(SendStream, WaitsForASlowReader) {
  const std::string content = Pattern(6 << 20);
  ScriptedServer server({S::Sleep(300ms), S::ReadBytes(content.size()), S::Send("250 OK\r\n")});
  TestLink link;
  link.ConnectTo(server.Port());
  TMemoryStream stream = MemoryOf(content);
  link.SendStream(stream);
  EXPECT_EQ(link.ReadLn(), "250 OK\r\n");
  EXPECT_TRUE(server.Received() == content);
}

TEST(SendStream, NothingToSendReturnsAtOnce) {
  ScriptedServer server({S::ExpectLine(), S::Send("ok\n")});
  TestLink link;
  link.ConnectTo(server.Port());
  int packets = 0;
  link.OnPacketSent = [&](TObject*) { ++packets; };
  auto guard = CancelAfter(link, 3000);
  TMemoryStream empty;
  link.SendStream(empty);
  link.Write("");
  EXPECT_EQ(link.SendTotal(), 0);
  EXPECT_EQ(packets, 0);
  link.Writeln("after");
  EXPECT_EQ(link.ReadLn(), "ok\n");
  EXPECT_EQ(server.Received(), "after\r\n");
}

TEST(Cancel, EndsReadLnAndSendStreamWaits) {
  ScriptedServer server({S::Hold()});
  TestLink link;
  link.ConnectTo(server.Port());
  TMemoryStream large = MemoryOf(Pattern(64 << 20));
  auto canceler = CancelAfter(link, 100);
  EXPECT_EQ(FailureOf([&] { link.SendStream(large); }), "abort: Socket send aborted");
  EXPECT_FALSE(link.Canceled());
  EXPECT_LT(link.SendProgress(), link.SendTotal());

  canceler = CancelAfter(link, 100);
  EXPECT_EQ(FailureOf([&] { link.ReadLn(); }), "abort: Socket readln aborted");
  EXPECT_TRUE(link.Canceled());

  // While canceled nothing is sent and the reply is not waited for.
  EXPECT_EQ(FailureOf([&] { link.Write("QUIT\r\n"); }), "no failure");
  EXPECT_EQ(FailureOf([&] { link.Transaction("QUIT"); }), "abort: Socket readln aborted");
}

TEST(Cancel, UnsentBytesNeverReachALaterCommand) {
  const std::string content = Pattern(32 << 20);
  // The server reads nothing until the send has been cancelled.
  ScriptedServer server({S::Gate(), S::ExpectLine(), S::Send("ok\n")});
  TestLink link;
  link.ConnectTo(server.Port());
  TMemoryStream stream = MemoryOf(content);
  auto canceler = CancelAfter(link, 100);
  EXPECT_EQ(FailureOf([&] { link.SendStream(stream); }), "abort: Socket send aborted");
  server.Release();
  link.Writeln("NEXT");
  EXPECT_EQ(link.ReadLn(), "ok\n");
  // The server reads on to the line end; what it got is a prefix of the
  // stream followed directly by the next command.
  const std::string received = server.Received();
  ASSERT_GE(received.size(), 6u);
  const std::string prefix = received.substr(0, received.size() - 6);
  EXPECT_EQ(received.substr(prefix.size()), "NEXT\r\n");
  EXPECT_LT(prefix.size(), content.size());
  EXPECT_TRUE(content.compare(0, prefix.size(), prefix) == 0);
}

TEST(Cancel, ReadNotificationAfterwardsCallsAbortHandler) {
  ScriptedServer server({S::ExpectLine(), S::Send("late\r\n")});
  TestLink link;
  link.ConnectTo(server.Port());
  int aborts = 0;
  link.AbortHandler = [&](TObject*) { ++aborts; };
  link.Writeln("GO");
  link.Cancel();
  EXPECT_TRUE(PumpUntil([&] { return aborts > 0; }));
}

TEST(ConnectionLoss, CloseStillDeliversTheLastLine) {
  ScriptedServer server({S::Send("221 bye\r\n"), S::Close()});
  TestLink link;
  link.ConnectTo(server.Port());
  EXPECT_TRUE(PumpUntil([&] { return !link.Connected(); }));
  EXPECT_EQ(link.ReadLn(), "221 bye\r\n");
  EXPECT_EQ(FailureOf([&] { link.ReadLn(); }), "abort: Connection lost");
}

TEST(ConnectionLoss, EndsEveryWait) {
  const std::string large = Pattern(16 << 20);
  struct Case {
    std::string name;
    std::vector<ScriptedServer::Step> script;
    std::function<void(TLinkcore&)> action;
  } cases[] = {
      {"close during ReadLn",
       {S::Sleep(50ms), S::Send("250 par"), S::Close()},
       [](TLinkcore& l) { l.ReadLn(); }},
      {"reset during ReadLn", {S::Sleep(50ms), S::Reset()}, [](TLinkcore& l) { l.ReadLn(); }},
      {"reset during SendStream",
       {S::ReadBytes(65536), S::Reset()},
       [&](TLinkcore& l) {
         TMemoryStream stream = MemoryOf(large);
         l.SendStream(stream);
       }},
      {"close during SendStream",
       {S::ReadBytes(65536), S::Close()},
       [&](TLinkcore& l) {
         TMemoryStream stream = MemoryOf(large);
         l.SendStream(stream);
       }},
      {"Transaction after the peer closed",
       {S::Close()},
       [](TLinkcore& l) {
         PumpUntil([&] { return !l.Connected(); });
         l.Transaction("QUIT");
       }},
      {"Write after the peer closed",
       {S::Close()},
       [](TLinkcore& l) {
         PumpUntil([&] { return !l.Connected(); });
         l.Write("RSET\r\n");
       }},
  };
  for (const Case& c : cases) {
    ScriptedServer server(c.script);
    TestLink link;
    link.ConnectTo(server.Port());
    auto guard = CancelAfter(link, 10000);
    EXPECT_EQ(FailureOf([&] { c.action(link); }), "abort: Connection lost") << c.name;
    EXPECT_FALSE(link.Canceled()) << c.name;
    // The transport knows the connection is gone, and says so.
    EXPECT_FALSE(link.Connected()) << c.name;
  }
}

TEST(TakeUnread, TakesWhatCameUnaskedAndNoticesAnEndedConnection) {
  std::string flood;
  while (flood.size() < 3 * TLinkcore::LineLimit)
    flood += "250 " + std::string(94, 'x') + "\r\n";
  struct Case {
    std::string name;
    std::vector<ScriptedServer::Step> script;
    std::string unread;
    bool connected;
  } cases[] = {
      {"nothing", {}, "", true},
      {"a second greeting and a part",
       {S::Send("220 again\r\n250 par")},
       "220 again\r\n250 par",
       true},
      {"a reply and the end", {S::Send("421 timeout\r\n"), S::Close()}, "421 timeout\r\n", false},
      {"a reset", {S::Reset()}, "", false},
  };
  for (const Case& c : cases) {
    // The server plays its part only once the client is connected and
    // knows its socket.
    std::vector<ScriptedServer::Step> script = {S::Gate()};
    script.insert(script.end(), c.script.begin(), c.script.end());
    ScriptedServer server(script);
    TestLink link;
    link.ConnectTo(server.Port());
    const int socket = SocketTo(server.Port());
    ASSERT_GE(socket, 0) << c.name;
    // No message is processed from here on: only the look itself sees what
    // came, and the end. The look waits until the system has taken in all
    // the server sent.
    server.Release();
    ASSERT_TRUE(server.WaitPlayed()) << c.name;
    ASSERT_TRUE(Arrived(socket, c.unread.size(), !c.connected)) << c.name;
    EXPECT_EQ(link.TakeUnread(), c.unread) << c.name;
    EXPECT_EQ(link.Connected(), c.connected) << c.name;
    EXPECT_TRUE(link.ReceiveBuffer().empty()) << c.name;
    EXPECT_EQ(link.TakeUnread(), "") << c.name;
  }

  // A peer that talks on and on unasked is cut off after a line's worth.
  ScriptedServer server({S::Send(flood)});
  TestLink link;
  link.ConnectTo(server.Port());
  PumpUntil([&] { return link.ReceiveBuffer().size() >= TLinkcore::LineLimit; }, 2s);
  const std::string unread = link.TakeUnread();
  EXPECT_GE(unread.size(), TLinkcore::LineLimit);
  EXPECT_LE(unread.size(), BufferBound + TLinkcore::PassSize);
  EXPECT_EQ(unread, flood.substr(0, unread.size()));
  EXPECT_FALSE(link.Connected());
}

TEST(Connect, ANewConnectionReadsNothingOfTheOneBefore) {
  const char* leftovers[] = {"421 4.4.2 timeout exceeded\r\n", "421 4.4.2 time", ""};
  for (const char* left : leftovers) {
    ScriptedServer old({S::Send(left), S::Close()});
    ScriptedServer fresh({S::Send("220 fresh\r\n")});
    TestLink link;
    link.ConnectTo(old.Port());
    // The end arrives while nothing waits.
    ASSERT_TRUE(PumpUntil([&] { return !link.Connected(); })) << left;
    link.ConnectTo(fresh.Port());
    auto guard = CancelAfter(link, 5000);
    EXPECT_EQ(link.ReadLn(), "220 fresh\r\n") << left;
    EXPECT_TRUE(link.ReceiveBuffer().empty()) << left;
  }
}

TEST(HandlerFailures, DuringNotificationHandlingDoNotReachTheWaitingOperation) {
  const std::string content = Pattern(40000);
  ScriptedServer sendServer({S::ReadBytes(content.size()), S::Send("250 OK\r\n")});
  TestLink sender;
  sender.ConnectTo(sendServer.Port());
  sender.OnPacketSent = [](TObject*) { throw Exception("progress failed"); };
  TMemoryStream stream = MemoryOf(content);
  EXPECT_EQ(FailureOf([&] { sender.SendStream(stream); }), "no failure");
  EXPECT_EQ(sender.ReadLn(), "250 OK\r\n");
  EXPECT_EQ(sender.SendProgress(), 40000);

  ScriptedServer closeServer({S::Sleep(50ms), S::Send("221 bye\r\n"), S::Close()});
  TestLink reader;
  reader.ConnectTo(closeServer.Port());
  int disconnects = 0;
  reader.OnDisconnect = [&](TObject*) {
    ++disconnects;
    throw Exception("disconnect failed");
  };
  EXPECT_EQ(reader.ReadLn(), "221 bye\r\n");
  EXPECT_TRUE(PumpUntil([&] { return disconnects == 1; }));
  EXPECT_FALSE(reader.Connected());
}

TEST(Pumps, ReadDroppedDuringASendPassIsPickedUpAfterwards) {
  ScriptedServer server({S::ReadBytes(40000), S::Send("250 early\r\n")});
  TestLink link;
  link.ConnectTo(server.Port());
  link.OnPacketSent = [&](TObject*) {
    // The last pass still runs while the reply arrives, so its read
    // notification is dropped.
    if (link.SendProgress() == link.SendTotal()) PumpFor(200ms);
  };
  TMemoryStream stream = MemoryOf(Pattern(40000));
  link.SendStream(stream);
  auto guard = CancelAfter(link, 3000);
  EXPECT_EQ(FailureOf([&] { EXPECT_EQ(link.ReadLn(), "250 early\r\n"); }), "no failure");
}

TEST(Pumps, WriteDroppedDuringAReceivePassIsPickedUpAfterwards) {
  const std::string content = Pattern(8 << 20);
  ScriptedServer server(
      {S::Sleep(300ms), S::Send("hello\n"), S::ReadBytes(content.size()), S::Send("250 OK\r\n")});
  TestLink link;
  link.ConnectTo(server.Port());
  bool paused = false;
  link.ReportLevel = 8;
  link.OnStatus = [&](TComponent*, const std::string& text) {
    // A receive pass still runs while the socket takes data again, so the
    // write notification is dropped.
    if (text != "ReadToStream" || paused) return;
    paused = true;
    PumpFor(300ms);
  };
  TMemoryStream stream = MemoryOf(content);
  auto guard = CancelAfter(link, 5000);
  ASSERT_EQ(FailureOf([&] { link.SendStream(stream); }), "no failure");
  EXPECT_TRUE(paused);
  EXPECT_EQ(link.ReadLn(), "hello\n");
  EXPECT_EQ(link.ReadLn(), "250 OK\r\n");
}
