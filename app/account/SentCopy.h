// A copy of every accepted mail in the sender's Sent folder, by IMAP APPEND
// (RFC 3501 6.3.11) with the \Seen flag, so that the mail program where the
// sender looks for what they sent shows the mailing there.
//
// libcurl speaks the IMAP dialogue (its STARTTLS refuses a server that does
// not offer it, and it drops whatever the server sent before the handshake).
// Its easy interface blocks, so the copies are made on one worker thread of
// their own, over one connection kept for the run (made again after a drop);
// the run's thread queues each mail and takes the outcomes back whenever it
// asks. The queue is bounded, and each queued mail waits in an unnamed file
// (unlinked at once) in the run's folder, so a large attachment is never
// held twice in memory.
//
// TLS as strict as for SMTP: the certificate checked against the system's
// store (SSL_CERT_FILE and SSL_CERT_DIR where set) and the account's own
// anchors, for the IMAP host named, TLS 1.2 or later; STARTTLS required on
// port 143; no fall-back to clear text, so the password never goes out in
// clear. A copy that fails is told with why; it is never the mail's failure.
//
// The folder: the account's sent-folder, else the one the server marks
// \Sent in its LIST answer (RFC 6154), else "Sent"; created when the server
// says TRYCREATE.
#pragma once

#include "platform/Secret.h"
#include "smtp/Submission.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TKVSMTP;

class SentCopy {
public:
  struct Settings {
    std::string Host;
    int32_t Port = 993;
    TTlsMode Tls = tmImplicit; // implicit or STARTTLS; never off
    std::string User;
    std::string Folder; // empty: as the server marks it, else "Sent"
    std::string TrustAnchors;
    // Bounds the connect and every stall of the server; zero: none.
    std::chrono::milliseconds WaitLimit{0};
    // Where a queued mail waits; the run's folder.
    std::string SpoolFolder = ".";
    std::size_t MostQueued = 8;
  };

  // What became of one mail's copy: saved (Text names the folder), or
  // failed with why.
  struct Outcome {
    int Number = 0;
    bool Saved = false;
    std::string Text;
  };

  SentCopy(Settings settings, platform::Secret password);
  // Breaks off whatever is outstanding, and waits for the worker (about a
  // second at most).
  ~SentCopy();
  SentCopy(const SentCopy&) = delete;
  SentCopy& operator=(const SentCopy&) = delete;

  // Queues a copy of the message smtp composed and sent: the header block
  // and the text as the server stores them (its dot-stuffing taken off).
  // While the queue is full, messages flow until there is room or stop()
  // holds. An outcome comes back at once when the copy cannot be queued.
  std::optional<Outcome> Add(int number, const TKVSMTP& smtp, const std::function<bool()>& stop);
  // The outcomes that came in since the last call, in the order made.
  std::vector<Outcome> Take();
  // Waits, messages flowing, until every copy queued has its outcome, at
  // most limit (zero: no limit) and until stop(); then breaks off the rest,
  // whose outcomes say so. Take() has them all afterwards.
  void Finish(std::chrono::milliseconds limit, const std::function<bool()>& stop);
  // Copies queued whose outcome is not taken yet.
  int Outstanding() const;

private:
  class Worker;
  std::unique_ptr<Worker> worker_;
  std::size_t mostQueued_;
  std::string spool_;
};
