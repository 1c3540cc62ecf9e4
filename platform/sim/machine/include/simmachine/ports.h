// COM port names of the simulated PC: the COM name arbiter's database and the step of
// installation that Windows' Ports class installer performs for every device of the Ports
// class.
//
// The database is the REG_BINARY value "ComDB" of
// HKLM\SYSTEM\CurrentControlSet\Control\COM Name Arbiter, one bit per COM number: bit 0 of
// byte 0 is COM1, bit 7 of byte 0 COM8, bit 0 of byte 1 COM9, and so on. A set bit is a
// claimed number. The database covers at least 256 numbers (32 bytes); a shorter value,
// an empty one or none at all is read with the missing bytes free, and the first claim
// writes it back at 32 bytes at least. When every number it covers is claimed it grows to
// the next multiple of 1024 numbers, up to 4096.
//
// Installing a port (AssignPortName before the device's INF is applied, FinishPortInstall
// after it):
//   - a device whose hardware key ("Device Parameters") already holds "PortName" (a device
//     installed before, replugged or reinstalled) keeps that name; a "COM<n>" name has its
//     bit claimed again (it stays claimed);
//   - any other device gets the lowest free number: its bit is claimed and "PortName" =
//     "COM<n>" (REG_SZ) is written to its hardware key;
//   - the instance key gets the friendly name "<device description> (COM<n>)".
// The port driver reads "PortName" at its start and names its port after it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kwsim::machine {

// The Ports setup class.
inline constexpr const char16_t* kPortsClassGuid = u"{4D36E978-E325-11CE-BFC1-08002BE10318}";
// Whether a class GUID (any case) is the Ports class's, and whether the device at
// `instancePath` is installed in it (its instance key's ClassGUID).
bool IsPortsClass(const std::u16string& classGuid);
bool IsPort(const std::u16string& instancePath);

namespace comdb {

inline constexpr const char16_t* kKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\COM Name Arbiter";
inline constexpr const char16_t* kValue = u"ComDB";
inline constexpr int kMinimumPorts = 256;   // the database's size when it is created
inline constexpr int kGrowth = 1024;        // its sizes beyond the first are multiples of this
inline constexpr int kMaximumPorts = 4096;  // the largest database

// The value's bytes as stored (empty when there is none).
std::vector<uint8_t> Read();
// Whether the number (1 = COM1) is claimed.
bool IsClaimed(int number);
// Claims the number; true when it is within the largest database (the value grows to hold
// it). Claiming a claimed number leaves it claimed.
bool Claim(int number);
// Claims the lowest free number and returns it; 0 when all 4096 are claimed.
int ClaimNextFree();

}  // namespace comdb

// The number of a "COM<n>" name (any case), 0 for any other name.
int ComNumberOf(const std::u16string& portName);

// The COM name of the device at `instancePath` before its INF is applied: "PortName" from
// its hardware key when it has one, else the lowest free number, claimed and written there.
// Empty with `error` set when no number is free.
std::u16string AssignPortName(const std::u16string& instancePath, std::string* error);
// After the INF is applied: "FriendlyName" = "<description> (<port name>)" in the instance key.
void FinishPortInstall(const std::u16string& instancePath, const std::u16string& description,
                       const std::u16string& portName);

// "PortName" from the device's hardware key ("" when it has none).
std::u16string PortNameOf(const std::u16string& instancePath);

}  // namespace kwsim::machine
