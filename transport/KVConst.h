// The fixed texts of the transport: exception texts, status texts and the
// table of socket error texts. They are the system's own and stay word for
// word as they are (including their spelling).
#pragma once

namespace KVConst {

// Exception texts.
inline constexpr char SInitFailed[] = "Initializaton of windows sockets failed";
// InitializeWinsock throws the unnumbered SInitFailed text above when no socket can be made; this
// one comes from Connect when it is called while already connected.
inline constexpr char SAlreadyConnected[] = "Already connected";
// Connect lets this and SLookupCanceled through unchanged, while every other lookup failure ends
// as SNullRemoteAddress.
inline constexpr char SLookupTimedOut[] = "Host Lookup Timed Out";
inline constexpr char SLookupCanceled[] = "Host Lookup Canceled";
inline constexpr char SLookupFailed[] = "Host Lookup Failed";
inline constexpr char SNullRemoteAddress[] = "Null Remote Address";
// The connect tests compare this and the next two texts with literal strings, so any change breaks
// them.
inline constexpr char SConnectionTimedOut[] = "Connection Timed out";
inline constexpr char SConnectionCanceled[] = "Connection Canceled";
inline constexpr char SConnectionFailed[] = "Connection Failed";
inline constexpr char SNotConnected[] = "Not Connected";
// TThreadTimer::UpdateTimer throws this when the interval timer will not start.
inline constexpr char SNoTimer[] = "No Timer";
// Besides sends, Accept and EndTransfer use this text when a cancel is seen, and they clear the
// cancel first.
inline constexpr char SSendAborted[] = "Socket send aborted";
inline constexpr char SReadlnAborted[] = "Socket readln aborted";
inline constexpr char SAcceptingCanceled[] = "Accepting Canceled";
inline constexpr char SDataConnectionError[] = "Error creating Data Connection";
inline constexpr char SConnectionLost[] = "Connection lost";
// Transaction throws this, and sends nothing, when the command plus CRLF exceeds TextBufferSize or
// holds a NUL.
inline constexpr char SCommandNotWhole[] = "Command cannot be sent whole";
inline constexpr char SLineTooLong[] = "Reply line too long";
inline constexpr char SEncodingCanceled[] = "Encoding canceled";
// LookupErrorMessage appends the code, so 12345 with no table entry gives "Unknown Error No.
// 12345".
inline constexpr char SUnknownError[] = "Unknown Error No. ";
inline constexpr char STlsAborted[] = "TLS handshake aborted";
inline constexpr char STlsAlreadyOn[] = "TLS is already on";
inline constexpr char SSecretNeedsTls[] = "A secret is never sent without TLS";

// Status texts.
inline constexpr char SCreate[] = "Create";
// Reported after MarkDestroying, so OnStatus never receives it.
inline constexpr char SDestroy[] = "Destroy";
inline constexpr char SInitializingWinsock[] = "Initializing Winsock";
inline constexpr char SConnecting[] = "Connecting";
inline constexpr char SResolveHost[] = "Resolve Host";
inline constexpr char STimerOn[] = "Timer On";
inline constexpr char STimerOff[] = "Timer Off";
inline constexpr char STimerTriggered[] = "Timer Triggered";
inline constexpr char SDisconnecting[] = "Disconnecting";
inline constexpr char SCanceling[] = "Canceling";
inline constexpr char SWrite[] = "Write";
inline constexpr char SWriteln[] = "Writeln";
inline constexpr char SReadLn[] = "ReadLn";
inline constexpr char STransaction[] = "Transaction";
inline constexpr char SSendStream[] = "SendStream";
inline constexpr char SSendFile[] = "SendFile";
inline constexpr char SReadToStream[] = "ReadToStream";
inline constexpr char SWriteFromStream[] = "WriteFromStream";
inline constexpr char SLookingUpError[] = "Looking Up Error Message";
inline constexpr char SSendingBuffer[] = "Sending Buffer";
inline constexpr char SRequestCloseSocket[] = "Request Close Socket";
inline constexpr char SAccepting[] = "Accepting";
// Reported at level 16, the highest used; ReportStatus drops any level above ReportLevel.
inline constexpr char SCheckingError[] = "Checking Error In Error Manager";
inline constexpr char SStartingTls[] = "Starting TLS";

// SocketInfo line prefixes.
inline constexpr char SInfoVersion[] = "Version= ";
// Only the first component to start the socket library fills these lines; VersionText writes the
// high and low bytes, so 0x0202 reads "2.2".
inline constexpr char SInfoHighVersion[] = "High Version= ";
inline constexpr char SInfoDescription[] = "Description= ";
inline constexpr char SInfoSystem[] = "System= ";
inline constexpr char SInfoMaxSockets[] = "Max Sockets= ";
inline constexpr char SInfoMaxUdp[] = "Max Udp pack size= ";

// LookupErrorMessage turns an entry into "code:text".
struct SocketErrorEntry {
  int code;
  const char* text;
};

// The socket error table: 50 entries.
extern const SocketErrorEntry SocketErrors[50];

// The table's text for a code, or nullptr when the table has no such code.
const char* SocketErrorText(int code);

} // namespace KVConst
