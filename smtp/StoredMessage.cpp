/*
 * Streams a composed message to a writer in blocks of BlockSize bytes, undoing dot-stuffing on the
 * way. Write feeds Blocks the header text with the blank line after it, then the body. Add strips
 * each line's leading '.', Append fills the buffer, and Block hands each full buffer over, giving
 * the message loop a turn every BlocksBetweenMessages blocks when that is asked for.
 */
#include "smtp/StoredMessage.h"

#include "platform/EventLoop.h"
#include "smtp/KVsmtp.h"
#include "transport/Lcore.h"

#include <algorithm>
#include <string>
#include <vector>

namespace storedmessage {

namespace {

// Gathers the stored bytes into blocks of BlockSize for the writer.
class Blocks {
public:
  Blocks(const Writer& write, const Options& options) : write_(write), options_(options) {
    buffer_.reserve(BlockSize);
  }

  // The text as stored: a line's leading "." is taken off. A line may run
  // on from one call into the next.
  bool Add(std::string_view text) {
    while (!text.empty()) {
      // lineStart_ carries over between calls, so a line split across two Add calls loses only its
      // own first '.': "..x\r\n" is stored as ".x\r\n".
      if (lineStart_ && text.front() == '.') text.remove_prefix(1);
      const std::size_t lf = text.find('\n');
      const std::size_t take = lf == std::string_view::npos ? text.size() : lf + 1;
      lineStart_ = lf != std::string_view::npos;
      if (!Append(text.substr(0, take))) return false;
      text.remove_prefix(take);
    }
    return true;
  }

  bool Flush() {
    // An empty buffer is never handed over, so no block is empty; the buffer is cleared even when
    // the writer refuses it.
    if (buffer_.empty()) return true;
    const bool written = write_(std::string_view(buffer_.data(), buffer_.size()));
    buffer_.clear();
    return written;
  }

private:
  bool Append(std::string_view piece) {
    while (!piece.empty()) {
      const std::size_t n = std::min(BlockSize - buffer_.size(), piece.size());
      buffer_.insert(buffer_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
      piece.remove_prefix(n);
      if (buffer_.size() == BlockSize && !Block()) return false;
    }
    return true;
  }

  bool Block() {
    if (!Flush()) return false;
    // blocks_ counts full blocks only: with BlocksBetweenMessages at 4, the loop turns after the
    // 4th, 8th and later blocks.
    if (!options_.MessagesFlow || ++blocks_ % BlocksBetweenMessages != 0) return true;
    platform::ProcessMessages();
    if (options_.Stopped && options_.Stopped()) throw EAbortError("Writing canceled");
    return true;
  }

  const Writer& write_;
  const Options& options_;
  std::vector<char> buffer_;
  bool lineStart_ = true;
  std::size_t blocks_ = 0;
};

} // namespace

bool Write(const TKVSMTP& smtp, const Writer& write, const Options& options) {
  Blocks blocks(write, options);
  // The && chain stops at the first refusal, so nothing more reaches the writer; the last Flush
  // sends the remainder that is shorter than BlockSize.
  return blocks.Add(smtp.FinalHeader.Text() + "\r\n\r\n") && blocks.Add(smtp.BodyStream.View()) &&
         blocks.Flush();
}

} // namespace storedmessage
