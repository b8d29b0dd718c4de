// Sample answers of the developer-tool services on a simulated server.
#pragma once

#include "fakes/dtx/fake_dtx.h"

namespace tovrax::fakes {

// Registers every service the workbench opens, with handlers for the ones it speaks to.
void addSimulatedServices(FakeDtxDevice& dtx);

// The n-th streamed system-monitor sample (a payload list of a system and a process record).
DtxValue simulatedSysmonSample(uint64_t n);

// Parts of the samples, for tests that check what the client made of them.
inline constexpr uint64_t kSimFirstPid = 400;
inline constexpr const char* kSimOutputText = "simulated output line\n";

}  // namespace tovrax::fakes
