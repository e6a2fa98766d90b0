/*
 * Gathers what each mail carries beyond the control file's lines and fills one recipient's message
 * from it. Read and FieldsPath choose the text and fields files: the ones named for the run first,
 * else the usual names in the current folder. Check runs the control-file look with the text's
 * size, then marks each mail with what the placeholder merge finds. Defining joins the six setting
 * lines with the text. Composed builds one mail in a component of its own, as a run sends it, and
 * returns the stored message text. Of the setting lines, index 2 gives the user ID, 3 the sender's
 * name, 4 its address and 5 the subject.
 */
#include "app/compose/MailingText.h"

#include "app/compose/BodyText.h"
#include "app/compose/MailPreview.h"
#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "smtp/KVsmtp.h"

#include <filesystem>
#include <utility>

#ifndef FARNPOST_MAKER_URL
#define FARNPOST_MAKER_URL "https://farnpost.example.org"
#endif
#ifndef FARNPOST_SERIAL
#define FARNPOST_SERIAL "FP-0000-LINUX"
#endif

namespace compose {

namespace {

// A file looked for by its usual name is there when its name is, even as a
// broken link: it was meant, and reading it says what is wrong.
bool NamePresent(const char* name) {
  std::error_code error;
  // symlink_status does not follow a link, so a dangling link still counts as present and reading
  // it then reports the fault; the error code keeps a failed status from throwing.
  return std::filesystem::exists(std::filesystem::symlink_status(name, error));
}

} // namespace

const std::vector<std::string>& FixedText() {
  static const std::vector<std::string> lines = {
      std::string("This Mail is generated automatically by Farnpost Vers. 1.1 Serial Number ") +
          FARNPOST_SERIAL,
      std::string("Free download of this mail utility is available at ") + FARNPOST_MAKER_URL,
      std::string(80, '-'),
      // The composition doubles a leading full stop; the receiver sees one.
      "."};
  return lines;
}

void ApplySettings(TKVSMTP& smtp) {
  smtp.Port = 25;
  smtp.ReportLevel = 0;
  smtp.PostMessage.LocalProgram = FARNPOST_MAKER_URL;
  smtp.EncodeType = uuMime;
  smtp.ClearParams = true;
  smtp.SubType = mtPlain;
}

void FillPost(TPostMessage& message, const std::string& name, const std::string& address,
              const std::string& subject, const std::vector<std::string>& text,
              const placeholders::Merge* merge, const controlfile::Recipient& recipient,
              const std::string& testAddress) {
  message.FromAddress = address;
  message.FromName = name;
  message.Subject = subject;
  // Reset on each fill; only a merge sets it, from the values that went into the subject.
  message.SubjectQuotesEncodedWords = false;
  // The body is cleared and refilled, so no line from an earlier fill of this message stays.
  message.Body.Clear();
  // With a merge, subject and lines both come from it and the subject argument is overwritten;
  // without one, the text goes in as it stands.
  if (merge) {
    placeholders::Filled filled = merge->For(recipient);
    message.Subject = std::move(filled.Subject);
    message.SubjectQuotesEncodedWords = filled.SubjectHoldsEncodedWordText;
    for (const auto& line : filled.Lines)
      message.Body.Add(line);
  } else {
    for (const auto& line : text)
      message.Body.Add(line);
  }
  // The test prefix is added last, after any merge, so the subject reads "[Test for " followed by
  // the real recipient's address, "] " and the filled subject.
  if (!testAddress.empty())
    message.Subject = "[Test for " + recipient.Address + "] " + message.Subject;
}

void MarkFieldProblems(mailingcheck::Report& report, const placeholders::Verdict& verdict) {
  for (mailingcheck::CheckedMail& mail : report.Each) {
    // Field problems are keyed by the recipient's control-file line, which each checked mail
    // carries as Line.
    const auto found = verdict.OfRecipient.find(mail.Line);
    if (found == verdict.OfRecipient.end()) continue;
    mail.Findings.insert(mail.Findings.end(), found->second.begin(), found->second.end());
    mail.FieldProblems += static_cast<int>(found->second.size());
  }
}

std::vector<std::string> DefiningLines(const std::vector<std::string>& settingLines,
                                       const std::vector<std::string>& text) {
  // The mail's text belongs to what the mails are: a new text is a new mailing.
  std::vector<std::string> defining = settingLines;
  defining.insert(defining.end(), text.begin(), text.end());
  return defining;
}

std::optional<std::vector<std::string>> MailingText::Read(std::string& path) const {
  path = BodyFile;
  if (path.empty()) {
    if (!NamePresent(bodytext::FileName)) return std::nullopt;
    path = bodytext::FileName;
  }
  return bodytext::ReadLines(path);
}

std::optional<std::string> MailingText::FieldsPath() const {
  if (!FieldsFile.empty()) return FieldsFile;
  if (!NamePresent(mailfields::FileName)) return std::nullopt;
  return std::string(mailfields::FileName);
}

mailingcheck::Report MailingText::Check() const {
  std::string path;
  std::optional<std::vector<std::string>> text;
  // A text that cannot be read does not end the look: the sizes are taken with the fixed lines
  // instead.
  try {
    text = Read(path);
  } catch (const std::exception&) {
    // The run reports the text it cannot read; the sizes go without it.
  }
  const std::vector<std::string>& lines = text ? *text : FixedText();
  mailingcheck::Report report =
      mailingcheck::Check(controlfile::FileName, mailingcheck::TextPartBytes(lines));
  // What the run would refuse for the fields, marked on the mails it concerns.
  if (report.SettingLines.size() != 6) return report;
  try {
    std::optional<mailfields::Table> fields;
    if (const auto fieldsPath = FieldsPath()) fields = mailfields::Read(*fieldsPath, *fieldsPath);
    const placeholders::Merge merge(lines, report.Subject, std::move(fields),
                                    path.empty() ? std::string(bodytext::FileName) : path,
                                    controlfile::FileName);
    const placeholders::Verdict verdict = merge.Check(report.Recipients);
    MarkFieldProblems(report, verdict);
    for (mailingcheck::CheckedMail& mail : report.Each)
      if (!mail.Lines.empty()) mail.Identity = merge.Identity(mail.To);
    report.Findings.insert(report.Findings.end(), verdict.Problems.begin(), verdict.Problems.end());
    report.Findings.insert(report.Findings.end(), verdict.Warnings.begin(), verdict.Warnings.end());
  } catch (const std::exception& error) {
    report.Findings.emplace_back(error.what());
  }
  return report;
}

std::vector<std::string> MailingText::Defining(const std::vector<std::string>& settingLines) const {
  // A wrong count of setting lines also gives an empty result, as does any failure to read the
  // text.
  if (settingLines.size() != 6) return {};
  try {
    std::string path;
    const auto text = Read(path);
    return DefiningLines(settingLines, text ? *text : FixedText());
  } catch (const std::exception&) {
    return {};
  }
}

std::string MailingText::Composed(const mailingcheck::Report& mailing, int number) const {
  // number is one-based: mail 1 is Each[0].
  if (mailing.SettingLines.size() != 6 || number < 1 ||
      number > static_cast<int>(mailing.Each.size()))
    throw Exception("The control file names no mail " + std::to_string(number));
  const mailingcheck::CheckedMail& mail = mailing.Each[static_cast<std::size_t>(number - 1)];
  const std::vector<std::string>& settings = mailing.SettingLines;
  std::string path;
  const auto text = Read(path);
  // A fresh local component, set up with the same settings and fills that a run uses.
  TKVSMTP smtp(nullptr);
  ApplySettings(smtp);
  smtp.UserID = settings[2];
  const std::vector<std::string>& lines = text ? *text : FixedText();
  std::optional<mailfields::Table> fields;
  if (const auto fieldsPath = FieldsPath()) fields = mailfields::Read(*fieldsPath, *fieldsPath);
  const placeholders::Merge merge(lines, settings[5], std::move(fields), path,
                                  controlfile::FileName);
  // The sender address is trimmed; the merge is passed only when active, so a mailing without
  // fields or placeholders gets its text unchanged.
  FillPost(smtp.PostMessage, settings[3], controlfile::TrimBlanks(settings[4]), settings[5], lines,
           merge.Active() ? &merge : nullptr, mail.To, TestAddress);
  smtp.PostMessage.ToAddress.Add(mail.To.Entry);
  // As the run does: the lines that name a file that is there.
  for (const auto& file : mail.Files)
    if (platform::FileExists(file.Path)) smtp.PostMessage.Attachments.Add(file.Path);
  // The message must be composed before MessageText streams its stored form.
  smtp.ComposeMessage();
  return preview::MessageText(smtp);
}

} // namespace compose
