// Texts from outside (a server's replies, file names, the journal's texts,
// system messages) as the terminal, standard error, the run log and the
// report's CSV show them: every control character made visible as \xHH, so
// that no byte of theirs can move a terminal's cursor, retitle its window,
// clear its screen or break a line of a log in two. JSON escapes them by
// itself.
#pragma once

#include <string>
#include <string_view>

// The text with each C0 control but the tab, DEL, and each C1 control
// written in UTF-8 (which terminals act on too) as "\x" and two lowercase
// hex digits: ESC as \x1b, CR as \x0d, U+009B as \xc2\x9b. Every other byte
// stays as it is, a backslash too; a text without controls comes back
// unchanged, and so does a text made visible already.
std::string VisibleText(std::string_view text);

// A text from outside (a server's reply, a system's message) as one line of
// the log or the terminal: no line end, and every control character inside
// made visible, for the window's status and the report as well.
std::string OneLine(std::string text);
