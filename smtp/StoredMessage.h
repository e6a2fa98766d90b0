// The message a TKVSMTP composed as a server stores what follows DATA: the
// header block, the blank line after it and the body, with each line's
// leading "." of the dot-stuffing taken off (RFC 5321 4.5.2). The preview's
// files and the copy in the Sent folder are written from it.
//
// It goes to a writer in blocks, straight from where it was composed, so a
// large message is never held twice in memory. Assumes the message is
// composed (FinalHeader and BodyStream) and left alone while it is written.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

class TKVSMTP;

namespace storedmessage {

// Every block but the last holds this many bytes; none is empty.
constexpr std::size_t BlockSize = 1 << 20;
// How many blocks go out between two turns of the messages, where they flow.
constexpr std::size_t BlocksBetweenMessages = 4;

// Takes one block; false ends the writing (the writer keeps why).
using Writer = std::function<bool(std::string_view block)>;

struct Options {
  // The window's thread: every BlocksBetweenMessages blocks the pending
  // messages are processed and Stopped (where set) is asked; true ends the
  // writing with EAbortError. Off, no message is processed: for a caller
  // that must not be entered again while it writes.
  bool MessagesFlow = false;
  std::function<bool()> Stopped;
};

// Hands the message to write, block by block. False when write refused a
// block: nothing more was handed to it.
bool Write(const TKVSMTP& smtp, const Writer& write, const Options& options = {});

} // namespace storedmessage
