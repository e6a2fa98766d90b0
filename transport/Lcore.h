// TLinkcore: the TCP client component beneath the SMTP client.
// (Skeleton: published properties and events only; the socket work follows.)
#pragma once

#include "platform/Classes.h"

#include <cstdint>
#include <functional>
#include <string>

using TOnStatus = std::function<void(TComponent* Sender, const std::string& Status)>;
using TOnHostResolved = std::function<void(TComponent* Sender)>;
using THandlerEvent = std::function<void(bool& Handled)>;

class TLinkcore : public TComponent {
public:
  explicit TLinkcore(TComponent* Owner);
  ~TLinkcore() override;

  virtual void Connect();
  virtual void Disconnect();
  virtual void StopActivity();

  // Published properties: plain fields.
  std::string Host;
  int32_t Port = 0;
  int32_t TimeOut = 0;
  int32_t ReportLevel = 0;

  // Published events.
  TNotifyEvent OnDisconnect;
  TNotifyEvent OnConnect;
  THandlerEvent OnInvalidHost;
  TOnHostResolved OnHostResolved;
  TOnStatus OnStatus;
  TNotifyEvent OnConnectionFailed;

  // Events that descendants publish.
  TNotifyEvent OnPacketSent;
  THandlerEvent OnConnectionRequired;
};
