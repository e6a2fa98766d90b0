// The control file Farnpost.IN, read one way for every caller: the run, the
// check before the first mail, the ledger, the window's list and the count
// of mails.
//
// Its first six lines are the settings (host, port, HELO id, sender's
// name, sender's address, subject). The seventh line is the first
// recipient, whatever it holds; after it, every line holding "@" begins the
// next mail, and every other line names a file for the mail before it.
//
// The lines are taken as editors write them: a UTF-8 byte-order mark before
// the first line is no part of it, blanks and tabs around a host, a port or
// an address are no part of them, and a port is a number from 1 to 65535.
// A recipient line is taken apart once, into a Recipient that every caller
// takes.
#pragma once

#include "platform/Exceptions.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {
class TextFile;
}

namespace controlfile {

inline constexpr const char* FileName = "Farnpost.IN";
// Far beyond any host, address, subject or path, yet a file without line
// breaks cannot fill the memory.
inline constexpr std::size_t MaxLine = 1 << 20;

// The full path of the control file a run in the current folder reads.
std::string FullPath();

// A port line that names a number outside 1 to 65535.
class EInvalidPort : public EConvertError {
public:
  using EConvertError::EConvertError;
};

// The first line without a UTF-8 byte-order mark in front of it.
std::string WithoutByteOrderMark(const std::string& firstLine);

// The line without the blanks and tabs at its start and end.
std::string TrimBlanks(const std::string& line);

// The port a port line names: a whole number (decimal, or hexadecimal after
// "$" or "0x") from 1 to 65535, blanks and tabs around it allowed. Raises
// EConvertError "'%s' is not a valid integer value" for what is no number and
// EInvalidPort "'%s' is not a valid port number (1 to 65535)" for a number
// out of range, with the line's text without its blanks.
int32_t PortNumber(const std::string& line);

// An address as recipients are told apart and matched to a row of the
// fields: without its blanks, in lower case (most servers deliver Bob@ and
// bob@ to the same mailbox).
std::string FoldedAddress(const std::string& address);

// One recipient line, taken apart.
struct Recipient {
  // The line without the blanks around it: what the mail's To names
  // ("Carol Client <carol@example.com>").
  std::string Entry;
  // What RCPT TO names: the text between "<" and ">", else what follows a
  // ":", else the whole entry.
  std::string Address;
  // What stands before "<", without its blanks and the quotes of a quoted
  // string; empty when there is none.
  std::string DisplayName;
  // The address folded (FoldedAddress): the key that matches.
  std::string Key;

  static Recipient Of(const std::string& line);
};

// A line after the six settings, as a run takes it.
struct Line {
  int Number = 0;   // counted from 1
  std::string Text; // as read
  // Begins a mail: the seventh line, and every later one holding "@".
  bool BeginsMail = false;
};

// Reads the lines of an open control file in order. Every read raises as
// platform::TextFile::ReadLn does.
class Reader {
public:
  explicit Reader(platform::TextFile& file) : file_(file) {}

  // The six setting lines as they stand, the first without a byte-order mark.
  std::vector<std::string> SettingLines();
  // The next line after the settings; false at the end. The seventh line
  // is always there (empty when the file ends before it).
  bool Next(Line& line);

private:
  platform::TextFile& file_;
  int read_ = 0;
};

// One mail of the control file: its recipient and the lines after it.
struct MailLines {
  int Line = 0; // of its recipient
  Recipient To;
  // The recipient line without its blanks, then every line after it up to
  // the next recipient's, as read: what keys the mail in the journal.
  std::vector<std::string> Lines;
};

// The whole control file, for those who only look at it.
struct Contents {
  bool Opened = false;   // a regular file that could be opened
  bool Complete = false; // read to its end without a fault
  std::vector<std::string> SettingLines;
  std::vector<MailLines> Mails;
};

// Reads the control file at path. Never waits on a FIFO and never raises:
// what could not be read is left out (Opened, Complete); the run meets the
// same fault and reports it.
Contents Read(const std::string& path = FileName);

} // namespace controlfile
