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
  // The first part that is no attachment: its decoded bytes, and how it is
  // declared ("text/plain", "utf-8", "quoted-printable"; empty where not said).
  std::string Text;
  std::string TextType;
  std::string TextCharset;
  std::string TextEncoding;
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

// The text part as munpack unpacks it (its -t option), from the message with
// LF line ends, as a mail store on this system keeps it: munpack takes the
// soft line breaks of quoted-printable text only in that form.
std::string ReadTextWithMunpack(const std::string& message);
