#include "transport/Lcore.h"

TLinkcore::TLinkcore(TComponent* Owner) : TComponent(Owner) {}

TLinkcore::~TLinkcore() = default;

void TLinkcore::Connect() {}

void TLinkcore::Disconnect() {}

void TLinkcore::StopActivity() {}
