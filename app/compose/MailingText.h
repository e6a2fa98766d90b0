// What every mail of a mailing carries beyond the control file's lines: its
// text (Farnpost.TXT, a file named for the run, or the fixed lines), the
// fields that fill its placeholders, and the filling of one recipient's
// message before the component composes it. The run sends with it; the
// window shows with it, so a mail looks in the list as it goes out.
#pragma once

#include "app/compose/MailFields.h"
#include "app/compose/Placeholders.h"
#include "app/mailing/ControlFile.h"
#include "app/mailing/MailingCheck.h"

#include <optional>
#include <string>
#include <vector>

class TKVSMTP;
class TPostMessage;

namespace compose {

// The four lines of every mail when the user has written no text of their own.
const std::vector<std::string>& FixedText();

// The settings the program gives every component it composes with.
void ApplySettings(TKVSMTP& smtp);

// Fills a message as the mailing has it for the recipient: its text and
// subject filled from the fields where the mailing has them (the composer
// gets text, never a template), and the subject of a test send naming the
// recipient. The recipient and the files are the caller's.
void FillPost(TPostMessage& message, const std::string& name, const std::string& address,
              const std::string& subject, const std::vector<std::string>& text,
              const placeholders::Merge* merge, const controlfile::Recipient& recipient,
              const std::string& testAddress);

// Each mail's own problems of the fields, beside the findings of its lines.
void MarkFieldProblems(mailingcheck::Report& report, const placeholders::Verdict& verdict);

// What defines a mailing: its six setting lines and the text its mails carry.
std::vector<std::string> DefiningLines(const std::vector<std::string>& settingLines,
                                       const std::vector<std::string>& text);

// Where a mailing's text and fields come from, as a run is told.
struct MailingText {
  // Empty: Farnpost.TXT in the current folder, when there is one.
  std::string BodyFile;
  // Empty: Farnpost.CSV in the current folder, when there is one.
  std::string FieldsFile;
  // A test send's address: each subject then names its real recipient.
  std::string TestAddress;

  // The text every mail carries, path set to its file, or none for the
  // fixed lines. Raises when the file is there but cannot be taken.
  std::optional<std::vector<std::string>> Read(std::string& path) const;
  // The fields file of the mailing, when it has one.
  std::optional<std::string> FieldsPath() const;
  // The look over the control file in the current folder, as a run takes
  // it now, with what the fields would make of each mail.
  mailingcheck::Report Check() const;
  // What defines the mailing of these setting lines with the text every
  // mail would carry now; empty when that text cannot be read.
  std::vector<std::string> Defining(const std::vector<std::string>& settingLines) const;
  // Mail `number` of a look over the control file, composed as a run would
  // send it now, in a component of its own: the message text as a server
  // stores it. Raises what the composition raises (a text or file that
  // cannot be read).
  std::string Composed(const mailingcheck::Report& mailing, int number) const;
};

} // namespace compose
