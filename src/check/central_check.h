#pragma once

#include "check/check_line.h"
#include "runtime/settings.h"

namespace kevrin {

// Connects to the central server's command port with the settings' time-outs, asks for
// its next action once (a refresh with the pharmacy's credentials) and judges the reply.
// An action the reply names is left to the service, which asks again.
TCheckLine CheckCentralServer(const TSettingsValues& values);

}  // namespace kevrin
