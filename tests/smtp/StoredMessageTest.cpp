// The message as a server stores it, handed out in blocks: the dot-stuffing
// undone where a line begins, wherever the blocks' edges fall, every byte
// handed out once; and the window's messages flow only where the caller
// lets them.
#include "smtp/StoredMessage.h"

#include "smtp/KVsmtp.h"
#include "transport/Lcore.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kBlock = storedmessage::BlockSize;
// What goes before the body: the header's lines, each with its CR LF, and "\r\n\r\n".
const std::string kHeader = "Subject: test\r\n\r\n\r\n";

using Blocks = std::vector<std::string>;

struct Composed {
  explicit Composed(const std::string& body) {
    smtp.FinalHeader.Add("Subject: test");
    smtp.BodyStream.Append(body);
  }
  TKVSMTP smtp{nullptr};
};

Blocks Written(const TKVSMTP& smtp, const storedmessage::Options& options = {}) {
  Blocks blocks;
  const bool written = storedmessage::Write(
      smtp,
      [&blocks](std::string_view block) {
        blocks.emplace_back(block);
        return true;
      },
      options);
  EXPECT_TRUE(written);
  return blocks;
}

// The text in full blocks but the last, none empty; a difference is told by
// the blocks' sizes and its first byte, not by megabytes of text.
testing::AssertionResult InBlocks(const Blocks& blocks, const std::string& text) {
  std::string sizes;
  std::string expected;
  std::string joined;
  for (const std::string& block : blocks) {
    sizes += " " + std::to_string(block.size());
    joined += block;
  }
  for (std::size_t at = 0; at < text.size(); at += kBlock)
    expected += " " + std::to_string(std::min(kBlock, text.size() - at));
  if (sizes != expected)
    return testing::AssertionFailure() << "blocks of" << sizes << ", not of" << expected;
  if (joined == text) return testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < joined.size() && at < text.size() && joined[at] == text[at])
    ++at;
  return testing::AssertionFailure()
         << "first difference at byte " << at << ": \"" << joined.substr(at, 20) << "\", not \""
         << text.substr(at, 20) << "\"";
}

// A line of x that brings the stored text to offset `at`, its line break included.
std::string LineUpTo(std::size_t at) {
  return std::string(at - kHeader.size() - 2, 'x') + "\r\n";
}

TEST(StoredMessage, TheStuffingIsUndoneWhereALineBeginsWhereverTheBlocksEdgeFalls) {
  struct Case {
    const char* name;
    std::string body;   // as composed, dot-stuffed
    std::string stored; // the body as the server keeps it
  };
  const std::string x(kBlock - kHeader.size(), 'x');
  const Case cases[] = {
      {"the body's first line", "..first\r\n.\r\n", ".first\r\n\r\n"},
      {"a line that begins the second block", LineUpTo(kBlock) + "..second\r\nend",
       LineUpTo(kBlock) + ".second\r\nend"},
      {"a line break split between the blocks", LineUpTo(kBlock + 1) + "..second\r\n",
       LineUpTo(kBlock + 1) + ".second\r\n"},
      {"a dot inside a line that begins a block", x + ".kept\r\n..next\r\n",
       x + ".kept\r\n.next\r\n"},
      {"a dot line that ends the first block", LineUpTo(kBlock - 3) + "..\r\n..last",
       LineUpTo(kBlock - 3) + ".\r\n.last"},
      {"two blocks exactly", LineUpTo(kBlock) + std::string(kBlock - 1, '.') + "\r\n",
       LineUpTo(kBlock) + std::string(kBlock - 2, '.') + "\r\n"},
      {"the second block's last byte a stuffing dot", LineUpTo(2 * kBlock - 1) + "..",
       LineUpTo(2 * kBlock - 1) + "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Blocks blocks = Written(Composed(c.body).smtp);
    EXPECT_TRUE(InBlocks(blocks, kHeader + c.stored));
  }
}

// The preview lets messages flow every few blocks and hears a stop there;
// the Sent copy's writing never processes a message.
TEST(StoredMessage, MessagesFlowAndAStopIsHeardOnlyWhereTheCallerLetsThem) {
  const Composed message(std::string(9 * kBlock, 'x'));
  struct Case {
    const char* name;
    bool flow;
    std::size_t deliveredAfter; // blocks handed out when a posted message ran; 0: never
    std::size_t blocks;         // handed out in all
  };
  const Case cases[] = {
      {"messages flow, stopped at the second turn", true, storedmessage::BlocksBetweenMessages,
       2 * storedmessage::BlocksBetweenMessages},
      {"no messages", false, 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t handed = 0;
    std::size_t delivered = 0;
    int asked = 0;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { delivered = handed; }, Qt::QueuedConnection);
    const storedmessage::Options options{c.flow, [&] { return ++asked == 2; }};
    const auto write = [&](std::string_view) {
      ++handed;
      return true;
    };
    if (c.flow)
      EXPECT_THROW(storedmessage::Write(message.smtp, write, options), EAbortError);
    else
      EXPECT_TRUE(storedmessage::Write(message.smtp, write, options));
    EXPECT_EQ(delivered, c.deliveredAfter);
    EXPECT_EQ(handed, c.blocks);
    EXPECT_EQ(asked, c.flow ? 2 : 0);
    QCoreApplication::processEvents();
  }
}

// A writer that refuses a block is handed nothing more.
TEST(StoredMessage, AWriterThatRefusesEndsTheWriting) {
  const Composed message(std::string(3 * kBlock, 'x'));
  int handed = 0;
  EXPECT_FALSE(storedmessage::Write(message.smtp, [&](std::string_view) { return ++handed < 2; }));
  EXPECT_EQ(handed, 2);
}

} // namespace
