// What a run came to, and why it stopped before its end: what the run, its
// ledger and the front ends share about one run's outcome.
#pragma once

// What a run came to: its mails sent (or written, in a preview) and failed,
// and the files listed for them that were not there.
struct RunCounts {
  int Sent = 0;
  int Failed = 0;
  int FilesNotFound = 0;
  // Mails accepted without a file listed for them (the sender agreed).
  int SentWithoutFile = 0;
  // Mails the run did not send because it stopped first (its limit, a
  // refusal of the whole run); a later resume sends them.
  int NotSent = 0;
  // Mails a resumed run passed over: accepted in an earlier run, or cut
  // off there after their end of data (unknown, so not sent again).
  int AcceptedBefore = 0;
  int Unknown = 0;
  // Copies of accepted mails in the Sent folder, where an account names an
  // IMAP server.
  int CopiesSaved = 0;
  int CopiesFailed = 0;
};

// Why a run stopped before its end; None when it went through its mails.
// SentBefore: nothing was sent, as mails of the mailing went out in an
// earlier run and nobody said whether to resume or send again.
// MissingFiles: nothing was sent, as attachment lines name no readable file
// and the sender did not agree to send the mails without them.
// FieldsWrong: nothing was sent, as the placeholders or the fields file
// would have made mails go out wrong or incomplete.
enum class RunStop { None, Closed, Limit, Refused, SentBefore, MissingFiles, FieldsWrong };
