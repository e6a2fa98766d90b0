// The check before sending, as farnpost-batch --preview shows it: recipients
// listed twice, sender and recipient lines that are no addresses, attachment
// lines that name no file, and the sizes of the mails. It only warns.
#include "tests/app/AppTesting.h"
#include "tests/app/ProgramRun.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <regex>

namespace {

using Lines = std::vector<std::string>;

class MailingCheckTest : public AppTest {};

TEST_F(MailingCheckTest, APreviewWarnsAndWritesEveryMailAllTheSame) {
  std::mt19937 random(5);
  std::string noise(500 * 1024, '\0');
  for (auto& byte : noise)
    byte = static_cast<char>(random() & 0xFF);
  const std::string a = dir.Write("a.txt", std::string(100 * 1024, 'a'));
  const std::string big = dir.Write("big.bin", noise);
  Lines control = Settings("127.0.0.1", 25);
  control[4] = "sender at example.org";
  control.insert(control.end(), {
                                    "ann@example.org",       // 7
                                    a,                       // 8
                                    dir.File("missing.pdf"), // 9
                                    "",                      // 10: no file meant
                                    "bob@example.org",       // 11
                                    big,                     // 12
                                    "ANN@example.org",       // 13
                                    "carol@example..org",    // 14
                                    "Dan <dan@example.org>", // 15
                                    "smtp:dan@example.org",  // 16
                                });
  WriteControlFile(control);
  const Lines findings = {
      "line 5: the sender 'sender at example.org' is not a valid address",
      "line 9: the attachment " + dir.File("missing.pdf") + " is not found",
      "line 13: ANN@example.org is listed again (first on line 7): it would get the mail twice",
      "line 14: the recipient 'carol@example..org' is not a valid address",
      "line 16: dan@example.org is listed again (first on line 15): it would get the mail twice"};

  const ProgramOutcome preview = RunBatch({"--preview", "mails"});

  // Warnings only: every mail is written, and the status says all went well.
  EXPECT_EQ(preview.Status, 0) << preview.Err;
  Lines out = TextLines(preview.Out);
  ASSERT_EQ(out.size(), findings.size() + 1 + 6 + 1);
  for (std::size_t i = 0; i < findings.size(); ++i)
    EXPECT_EQ(out[i], "check: " + findings[i]);
  const std::string summary = out[findings.size()];
  std::smatch sizes;
  ASSERT_TRUE(
      std::regex_match(summary, sizes,
                       std::regex(R"(check: 6 mails; the largest about (\d+) KB )"
                                  R"(\(bob@example\.org, line 11\); about (\d+) KB in all)")))
      << summary;
  EXPECT_EQ(out.back(),
            "6 mails: 6 written to mails, 0 failed, 1 file not found; log: Farnpost.OUT");

  // The estimates lie within a few percent of the mails as written.
  int64_t largest = 0;
  int64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.File("mails")))
    if (entry.path().extension() == ".eml") {
      const auto size = static_cast<int64_t>(entry.file_size());
      largest = std::max(largest, size);
      total += size;
    }
  const auto near = [](int64_t kilobytes, int64_t bytes) {
    return std::abs(kilobytes * 1024 - bytes) <= bytes / 50 + 1024;
  };
  EXPECT_TRUE(near(std::stoll(sizes[1]), largest)) << summary << " / " << largest;
  EXPECT_TRUE(near(std::stoll(sizes[2]), total)) << summary << " / " << total;

  // The log says the same before the first mail.
  const Lines log = AllLogLines();
  ASSERT_GE(log.size(), 2 + findings.size() + 1);
  for (std::size_t i = 0; i < findings.size(); ++i)
    EXPECT_EQ(log[2 + i], ": Check: " + findings[i]);
  EXPECT_EQ(log[2 + findings.size()], ": Check: " + summary.substr(7));
  EXPECT_EQ(log[3 + findings.size()], ": File not found " + dir.File("missing.pdf"));

  // Quiet, the findings stay and the sizes go; so does the mail with a
  // file not found.
  std::filesystem::remove_all(dir.File("mails"));
  out = TextLines(RunBatch({"--quiet", "--preview", "mails"}).Out);
  Lines quiet(findings.size());
  std::transform(findings.begin(), findings.end(), quiet.begin(),
                 [](const std::string& finding) { return "check: " + finding; });
  quiet.push_back("[1/6] ann@example.org  written; Message-ID: <id>; not found: " +
                  dir.File("missing.pdf"));
  quiet.push_back("6 mails: 6 written to mails, 0 failed, 1 file not found; log: Farnpost.OUT");
  ASSERT_EQ(out.size(), quiet.size());
  out[findings.size()] = std::regex_replace(
      out[findings.size()], std::regex("Message-ID: <[^<> ]+>"), "Message-ID: <id>");
  EXPECT_EQ(out, quiet);
}

} // namespace
