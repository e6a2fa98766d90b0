#include "app/ledger/RunJournal.h"

#include "platform/Digest.h"

#include <algorithm>
#include <ctime>
#include <sstream>

namespace {

constexpr const char* Heading = "farnpost-journal\t1\n";

constexpr std::pair<MailState, const char*> StateNames[] = {
    {MailState::Pending, "pending"},   {MailState::Sending, "sending"},
    {MailState::Accepted, "accepted"}, {MailState::Deferred, "deferred"},
    {MailState::Failed, "failed"},     {MailState::NotSent, "not-sent"}};

constexpr std::pair<RunEnding, const char*> EndingNames[] = {{RunEnding::Finished, "finished"},
                                                             {RunEnding::Stopped, "stopped"},
                                                             {RunEnding::Limit, "limit"},
                                                             {RunEnding::Refused, "refused"}};

// A text from outside (a reply, an address) as one field: a TAB or a line
// end in it would make fields or records of their own.
std::string Field(const std::string& text) {
  std::string field = text;
  for (char& c : field)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  while (!field.empty() && field.back() == ' ')
    field.pop_back();
  return field;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', at);
    fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return fields;
    at = tab + 1;
  }
}

bool StateOf(const std::string& name, MailState& state) {
  for (const auto& [value, text] : StateNames)
    if (name == text) {
      state = value;
      return true;
    }
  return false;
}

bool IsNumber(const std::string& text) {
  return !text.empty() && text.size() < 10 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

const char* RunJournal::StateName(MailState state) {
  for (const auto& [value, text] : StateNames)
    if (value == state) return text;
  return "?";
}

std::string RunJournal::Now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  return text;
}

const RunJournal::Entry* RunJournal::Earlier::Find(const std::string& key) const {
  const auto found = Mails.find(key);
  return found == Mails.end() ? nullptr : &found->second;
}

int RunJournal::Earlier::Count(MailState state) const {
  return static_cast<int>(std::count_if(Mails.begin(), Mails.end(), [state](const auto& mail) {
    return mail.second.State == state;
  }));
}

RunJournal::Earlier RunJournal::Read(const std::string& path, const std::string& settings) {
  Earlier earlier;
  const std::optional<std::string> text = platform::AppendFile::ReadAll(path);
  if (!text) return earlier;
  earlier.Exists = true;
  // The runs of each mailing: a start forgets that mailing's earlier
  // mails, never another's (a key holds its mailing's digest).
  struct Runs {
    std::string StartedAt, LastRunAt;
    bool Finished = false;
  };
  std::map<std::string, Runs> runs;
  std::map<std::string, Entry> mails;
  std::string current, latest;
  std::size_t at = 0;
  while (at < text->size()) {
    const std::size_t end = text->find('\n', at);
    // The last line without its line end was cut off in the middle.
    if (end == std::string::npos) break;
    std::string line = text->substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::vector<std::string> f = Fields(line);
    if (f[0] == "run" && f.size() == 4) {
      current = latest = f[3];
      Runs& run = runs[current];
      if (f[2] == "start") {
        std::erase_if(mails, [&](const auto& mail) { return mail.second.Settings == current; });
        run.StartedAt = f[1];
      }
      run.LastRunAt = f[1];
      run.Finished = false;
    } else if (f[0] == "end" && f.size() == 3) {
      if (!current.empty()) runs[current].Finished = f[2] == "finished";
    } else if (f[0] == "mail" && (f.size() == 8 || f.size() == 9)) {
      Entry entry;
      if (!IsNumber(f[1]) || !StateOf(f[2], entry.State) || !IsNumber(f[4])) continue;
      entry.Number = std::stoi(f[1]);
      entry.Attempt = std::stoi(f[4]);
      entry.Time = f[5];
      entry.Recipient = f[6];
      entry.Text = f[7];
      entry.Settings = current;
      Entry& stored = mails[f[3]];
      entry.Started = stored.Started.empty() ? entry.Time : stored.Started;
      entry.MessageId = f.size() == 9 && !f[8].empty() ? f[8] : stored.MessageId;
      stored = std::move(entry);
    }
  }
  earlier.Settings = !settings.empty() && runs.contains(settings) ? settings : latest;
  if (const auto run = runs.find(earlier.Settings); run != runs.end()) {
    earlier.StartedAt = run->second.StartedAt;
    earlier.LastRunAt = run->second.LastRunAt;
    earlier.Finished = run->second.Finished;
  }
  for (auto& [key, entry] : mails)
    if (entry.Settings == earlier.Settings) earlier.Mails.emplace(key, std::move(entry));
  return earlier;
}

std::string RunJournal::SettingsDigest(const std::vector<std::string>& settingLines) {
  std::string all;
  for (const auto& line : settingLines)
    all += line + '\n';
  return platform::Sha256Hex(all);
}

std::string RunJournal::MailKey(const std::string& settingsDigest, int occurrence,
                                const std::vector<std::string>& mailLines) {
  std::string all = settingsDigest + '\n' + std::to_string(occurrence) + '\n';
  for (const auto& line : mailLines)
    all += line + '\n';
  return platform::Sha256Hex(all);
}

std::string RunJournal::MailKeys::Next(const std::vector<std::string>& mailLines) {
  // The same lines twice make two mails; which one is which stays known.
  std::string lines;
  for (const auto& line : mailLines)
    lines += line + '\n';
  return MailKey(digest_, ++occurrences_[lines], mailLines);
}

RunJournal::RunJournal(const std::string& path, bool resume, const std::string& settingsDigest)
    : file_(path, platform::AppendFile::Start::Continue) {
  // Never begun anew: the records of earlier runs are what proves them.
  std::string heading;
  if (!platform::AppendFile::ReadAll(path).value_or("").starts_with(Heading)) heading = Heading;
  file_.Append(heading + "run\t" + Now() + "\t" + (resume ? "resume" : "start") + "\t" +
               settingsDigest + "\n");
  file_.Sync();
}

void RunJournal::Record(MailState state, int number, const std::string& key, int attempt,
                        const std::string& recipient, const std::string& text,
                        const std::string& messageId) {
  std::ostringstream line;
  line << "mail\t" << number << '\t' << StateName(state) << '\t' << key << '\t' << attempt << '\t'
       << Now() << '\t' << Field(recipient) << '\t' << Field(text) << '\t' << Field(messageId)
       << '\n';
  file_.Append(line.str());
  // Only a lost "sending" could have a mail sent twice; every other state
  // reaches the disk with the next "sending" or the run's end. Lost in a
  // power cut, it reads as what it followed: "accepted" as "sending"
  // (unknown), a failure as not yet sent, which it was not.
  if (state == MailState::Sending) file_.StartSync();
}

void RunJournal::End(RunEnding ending) {
  for (const auto& [value, text] : EndingNames)
    if (value == ending) file_.Append("end\t" + Now() + "\t" + text + "\n");
  file_.Sync();
}
