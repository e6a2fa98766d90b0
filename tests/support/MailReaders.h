// Independent readers of a stored message, to check what a mail client
// shows of it: Python's email package with its default policy
// (tests/support/read_mail.py) and munpack, the unpacker of Debian's mpack.
#pragma once

#include <string>
#include <vector>

struct ReadMailbox {
  std::string Name;    // the display name, UTF-8
  std::string Address; // the address
  bool operator==(const ReadMailbox&) const = default;
};

struct ReadAttachment {
  std::string FileName; // the file name a client offers, UTF-8
  std::string Name;     // the content type's name parameter, UTF-8
  std::string Bytes;    // the decoded content
};

struct ReadMail {
  std::vector<ReadMailbox> From;
  std::vector<ReadMailbox> To;
  std::string Subject; // UTF-8
  std::vector<ReadAttachment> Attachments;
  // Every defect the parser reports, "where: kind".
  std::vector<std::string> Defects;
};

// The message as Python's email package reads it.
ReadMail ReadWithPython(const std::string& message);

struct UnpackedFile {
  std::string Name; // the name munpack gave the file
  std::string Bytes;
};

// The files munpack unpacks from the message, in order.
std::vector<UnpackedFile> ReadWithMunpack(const std::string& message);
