// Reads a stored message with Python's email package (tests/support/mime_parts.py)
// and gives back its attachments, as an independent check of what was sent.
#pragma once

#include <string>
#include <vector>

struct MimeAttachment {
  std::string Name;     // the name parameter
  std::string FileName; // the filename parameter
  std::string Bytes;    // the decoded content
};

// The attachments of a multipart message, in order; fails the current test
// when the reader reports a defect.
std::vector<MimeAttachment> ReadMimeAttachments(const std::string& message);
