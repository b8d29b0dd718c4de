// The sample phone's health databases: the script of the protected one with its electrocardiograms.
#pragma once

#include <string>

namespace tovrax::sampletree {

// healthdb_secure.sql plus two recordings of 5000 voltages (one inside the 0x0A wrapper, one bare).
std::string healthSecureScript();

}  // namespace tovrax::sampletree
