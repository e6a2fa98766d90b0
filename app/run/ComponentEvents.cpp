/*
 * Binds the SMTP component's event callbacks to member handlers, and turns each event into a
 * front-end status text, a log line, a question, or a flag on the mail being tried. The try is
 * reached through control_.Current, which can be empty, so every handler that touches it checks it
 * first. Two hooks tie the journal to the end of data. The hook before the end of data records the
 * mail as Sending with its Message-ID, and EndOfDataMayGo holds the end of data back until the
 * ledger reports that record on disk.
 */
#include "app/run/ComponentEvents.h"

#include "app/ledger/MailingLedger.h"
#include "smtp/KVsmtp.h"

void ComponentEvents::Wire() {
  TKVSMTP& smtp = KVSMTP1;
  smtp.OnDisconnect = [this](TObject* s) { KVSMTP1Disconnect(s); };
  smtp.OnConnect = [this](TObject* s) { KVSMTP1Connect(s); };
  smtp.OnInvalidHost = [this](bool& h) { KVSMTP1InvalidHost(h); };
  smtp.OnHostResolved = [this](TComponent* s) { KVSMTP1HostResolved(s); };
  smtp.OnStatus = [this](TComponent* s, const std::string& t) { KVSMTP1Status(s, t); };
  smtp.OnConnectionFailed = [this](TObject* s) { KVSMTP1ConnectionFailed(s); };
  smtp.OnPacketSent = [this](TObject* s) { KVSMTP1PacketSent(s); };
  smtp.OnConnectionRequired = [this](bool& h) { KVSMTP1ConnectionRequired(h); };
  smtp.OnRecipientNotFound = [this](const std::string& r) { KVSMTP1RecipientNotFound(r); };
  smtp.OnHeaderIncomplete = [this](bool& h, int32_t t) { KVSMTP1HeaderIncomplete(h, t); };
  smtp.OnSendStart = [this](TObject* s) { KVSMTP1SendStart(s); };
  smtp.OnSuccess = [this](TObject* s) { KVSMTP1Success(s); };
  smtp.OnFailure = [this](TObject* s) { KVSMTP1Failure(s); };
  smtp.OnEncodeStart = [this](const std::string& f) { KVSMTP1EncodeStart(f); };
  smtp.OnEncodeEnd = [this](const std::string& f) { KVSMTP1EncodeEnd(f); };
  smtp.OnAttachmentNotFound = [this](const std::string& f) { KVSMTP1AttachmentNotFound(f); };
  smtp.OnAuthenticationFailed = [this](bool& h) { KVSMTP1AuthenticationFailed(h); };
  smtp.OnSecured = [this](TComponent* s, const std::string& t) { KVSMTP1Secured(s, t); };
  smtp.OnLoggedIn = [this](TComponent* s, const std::string& u) { KVSMTP1LoggedIn(s, u); };
  // The login secret comes from the account connector each time the component asks for it.
  smtp.OnSecretRequired = [this] { return accounts_.SecretForLogin(); };
  // The journal must show the mail as possibly taken before the server can
  // take it. Its record is written early and synced while the mail's
  // commands are on their way; the end of data waits for the sync.
  smtp.OnBeforeEndOfData = [this](TObject*) {
    // With no mail being tried there is nothing to record.
    if (!control_.Current) return;
    RunMail& mail = control_.Current->Mail;
    // A mail cut off now may have arrived: its Message-ID is what finds it.
    mail.MessageId = KVSMTP1.MessageID;
    ledger_.Record(MailState::Sending, mail, {});
  };
  smtp.EndOfDataMayGo = [this] {
    // No current mail means no record to wait for, so the end of data may go at once.
    if (!control_.Current) return true;
    // While the Sending record is not yet on disk, false keeps the end of data back.
    if (!ledger_.OnDisk()) return false;
    // Set only once the record is on disk, so this flag never marks an end of data that the
    // journal does not cover.
    control_.Current->EndOfDataSent = true;
    return true;
  };
}

void ComponentEvents::KVSMTP1Connect(TObject*) {
  // FormCloseQuery runs the disconnect step only when this flag is set.
  files_.Run.HasConnected = true;
  retry_.Connected();
  control_.FrontEnd.Status("Connected");
  Log(": Connected");
}

void ComponentEvents::KVSMTP1Disconnect(TObject*) {
  control_.FrontEnd.Status("Disconnected");
  Log(": Disconnected");
}

void ComponentEvents::KVSMTP1Status(TComponent*, const std::string& Status) {
  // Reply lines come with their line end, which would break the log's line form.
  std::string text = Status;
  // For example, "250 OK\r\n" becomes "250 OK". A text made only of line ends becomes empty and is
  // still shown and logged.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  control_.FrontEnd.Status(text);
  Log(": Status = " + text);
}

void ComponentEvents::KVSMTP1EncodeStart(const std::string& Filename) {
  if (control_.Current) control_.Current->Encoding = true;
  control_.FrontEnd.Status("Encoding " + Filename);
  Log(": Encoding " + Filename);
}

void ComponentEvents::KVSMTP1EncodeEnd(const std::string& Filename) {
  if (control_.Current) control_.Current->Encoding = false;
  control_.FrontEnd.Status("Finished encoding " + Filename);
  Log(": " + Filename + " encoded");
}

void ComponentEvents::KVSMTP1ConnectionFailed(TObject*) {
  // MayAsk gates only the boxes; the log line below is written either way.
  if (control_.MayAsk()) {
    control_.FrontEnd.ConnectFailed(KVSMTP1.ConnectFailure());
    control_.FrontEnd.Message("Connection Failed");
  }
  Log(": ---Connection Failed---");
}

void ComponentEvents::KVSMTP1ConnectionRequired(bool& Handled) {
  // When asking is not allowed, Confirm is never called, the mail is marked declined and Handled
  // stays false.
  if (!control_.MayAsk() || !control_.FrontEnd.Confirm("Connection Required. Connect?")) {
    // Declined, the mail was never tried: a later Start! offers it again.
    if (control_.Current) control_.Current->ConnectDeclined = true;
    return;
  }
  Handled = true;
  accounts_.Apply();
  try {
    KVSMTP1.Connect();
  } catch (...) {
    // What the mail's failure reason names: the host and port, and why.
    if (control_.Current) control_.Current->ConnectCause = KVSMTP1.ConnectFailure();
    throw;
  }
}

void ComponentEvents::KVSMTP1Failure(TObject*) {
  control_.FrontEnd.Status("Failure");
  Log(": ---Failure!---");
}

void ComponentEvents::KVSMTP1HostResolved(TComponent*) {
  control_.FrontEnd.Status("Host Resolved");
  Log(": Host Resolved");
}

void ComponentEvents::KVSMTP1InvalidHost(bool& Handled) {
  std::string host;
  // HostNotFound is set only when asking is allowed and the run is unattended; otherwise this
  // returns with Handled still false.
  if (!control_.MayAsk()) return;
  // Nobody can name another host: the run ends, saying so once.
  if (control_.Unattended) {
    if (control_.Current) control_.Current->HostNotFound = true;
    return;
  }
  control_.FrontEnd.ConnectFailed(KVSMTP1.ConnectFailure());
  // A cancelled input box leaves the host unchanged and Handled false.
  if (!control_.FrontEnd.Input("Invalid Host!", "Specify a new host:", host)) return;
  KVSMTP1.Host = host;
  // Another server: its own account, never the first one's login.
  accounts_.Apply();
  // Handled is set only after both the new host and its account are in place.
  Handled = true;
}

void ComponentEvents::KVSMTP1PacketSent(TObject*) {
  // For example, "2048 bytes of 10000 sent", with the same two numbers driving the progress bar.
  control_.FrontEnd.Status(std::to_string(KVSMTP1.SendProgress()) + " bytes of " +
                           std::to_string(KVSMTP1.SendTotal()) + " sent");
  control_.FrontEnd.Progress(KVSMTP1.SendProgress(), KVSMTP1.SendTotal());
}

void ComponentEvents::KVSMTP1RecipientNotFound(const std::string& Recipient) {
  const std::string text = "Recipient \"" + Recipient + "\" not found";
  if (control_.MayAsk()) control_.FrontEnd.Message(text);
  Log(": " + text);
}

void ComponentEvents::KVSMTP1SendStart(TObject*) {
  control_.FrontEnd.Status("Sending message");
  Log(": Sending message...");
}

void ComponentEvents::KVSMTP1Success(TObject*) {
  control_.FrontEnd.Status("Success");
  if (!KVSMTP1.MessageID.empty()) Log(": Message-ID: " + KVSMTP1.MessageID);
  Log(": Success");
}

void ComponentEvents::KVSMTP1HeaderIncomplete(bool&, int32_t) {
  if (control_.MayAsk()) control_.FrontEnd.Message("Header Incomplete.");
}

void ComponentEvents::KVSMTP1AttachmentNotFound(const std::string& Filename) {
  Log(": Attachement not Found: " + Filename);
  // The mail is flagged only when outcome_.FileNotFound returns true, the same test ReadRecipients
  // uses to list a file as missing.
  if (outcome_.FileNotFound(Filename) && control_.Current)
    control_.Current->AttachmentMissed = true;
}

void ComponentEvents::KVSMTP1AuthenticationFailed(bool&) {
  Log(": Authentication failed!");
}

void ComponentEvents::KVSMTP1Secured(TComponent*, const std::string& Description) {
  const std::string text = Description + ", certificate of " + KVSMTP1.Host + " verified";
  control_.FrontEnd.Status(text);
  Log(": " + text);
}

void ComponentEvents::KVSMTP1LoggedIn(TComponent*, const std::string& User) {
  control_.FrontEnd.Status("Logged in as " + User);
  Log(": Logged in as " + User);
}
