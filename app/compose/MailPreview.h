// The preview of a run: each mail written to a folder as the server would
// store it, instead of being sent. NNN.eml holds the message as it follows
// DATA, with the dot-stuffing undone as a server undoes it; NNN.env its MAIL
// FROM and RCPT TO lines.
//
// The files are written as a stream from the composed text, so a preview
// takes no more memory than sending the mail. They are always made anew:
// never through a symbolic link, never over a file that is there already;
// and a mail whose files cannot be written whole (a full disk, a stop)
// leaves neither of them behind.
#pragma once

#include <functional>
#include <string>

class TKVSMTP;

namespace preview {

// The name of a file in the folder that an earlier preview wrote (NNN.eml or
// NNN.env), or an empty text when there is none: a new preview beside one
// would mix two runs' mails.
std::string EarlierPreviewFile(const std::string& folder);

// The name of mail `number`'s files without their extension: "001".
std::string MailName(int number);

// Writes mail `number`, as composed in smtp (FinalHeader, BodyStream and the
// message's envelope), to the folder. stopped is asked between blocks, while
// messages are processed; true ends the writing with EAbortError. Any
// failure raises Exception with a text that names the file.
void WriteMail(const std::string& folder, int number, const TKVSMTP& smtp,
               const std::function<bool()>& stopped);

// The message composed in smtp as a server stores what follows DATA, as
// WriteMail writes it to NNN.eml.
std::string MessageText(const TKVSMTP& smtp);

} // namespace preview
