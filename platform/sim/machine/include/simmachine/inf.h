// A small reader of setup information (INF) files: the sections a driver package's INF
// uses to install a device, applied to the simulated PC's registry as Windows' device
// installer would after choosing the file for the device.
//
// Read: [Version] (Class, ClassGUID), [Manufacturer] with its models sections (decorated
// for the simulated PC's platform, NTamd64, where the file decorates them), the install
// section of the matching model (the most specific of <section>.NTamd64, <section>.NT,
// <section>) with its AddReg lines for the driver key, <install>.HW with its AddReg lines
// for the hardware key ("Device Parameters"), <install>.Services with AddService and the
// service-install section, and [Strings] for %key% substitution. Every other section
// (files, catalogs, copy lists) is read but not acted upon.
//
// Syntax as Windows reads it: ';' starts a comment outside quotes, a line ending in '\'
// continues on the next, section and key names are case-insensitive, values are
// separated by commas, a quoted value keeps commas and spaces ("" is one quote), %key%
// is replaced from [Strings] and %% is one percent sign.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kwsim::machine {

// One line of a section: an optional key before '=' and the comma-separated fields after
// it (the whole line when it has no key). Strings already substituted.
struct InfLine {
    std::string key;
    std::vector<std::string> fields;
    int number = 0;  // line number in the file, for messages
};

// The decision for one device: which model of which file, and what installing it writes.
struct InfMatch {
    std::string modelsSection;
    std::string description;  // the model's device description
    std::string installSection;  // the decorated install section actually used
    std::string matchedId;    // the ID of the device that matched
    int rank = 0;             // 0: its first hardware ID; larger is a worse match
};

class Inf {
public:
    // Parses the text; false with a message on a malformed line (a section header without
    // its ']', an unterminated quote, an undefined %string%).
    bool Parse(const std::string& text, std::string* error);
    bool Load(const std::string& path, std::string* error);

    const std::string& FileName() const { return fileName_; }
    bool HasSection(const std::string& name) const;
    const std::vector<InfLine>& Section(const std::string& name) const;  // empty when missing
    // The first field of `key` in `section` ("" when absent).
    std::string Value(const std::string& section, const std::string& key) const;

    std::string ClassName() const { return Value("Version", "Class"); }
    std::string ClassGuid() const { return Value("Version", "ClassGUID"); }

    // The best model for a device with these IDs (hardware IDs first, then compatible
    // ones; the earlier ID is the better match), if the file has one.
    std::optional<InfMatch> Match(const std::vector<std::u16string>& hardwareIds,
                                  const std::vector<std::u16string>& compatibleIds) const;
    // The models sections the file installs from on this platform.
    std::vector<std::string> ModelsSections() const;

    // The platform's decoration of models and install sections.
    static constexpr const char* kPlatform = "NTamd64";

private:
    std::string fileName_;
    // Upper-cased section name -> lines.
    std::map<std::string, std::vector<InfLine>> sections_;
};

// Text of a file (ASCII or UTF-8) as the registry keeps it.
std::u16string InfText(const std::string& text);

// What applying an install section writes, outside the device's instance key.
struct InfInstallResult {
    std::u16string service;     // the function driver's service (AddService with flag 0x2)
    std::u16string driverKey;   // "{class guid}\nnnn"
    std::string error;          // empty on success
};

// Installs the device at `instancePath` from the model the file chose: the instance key
// (hardware and compatible IDs, Service, ClassGUID, Class, Driver, DeviceDesc, Mfg), the
// class's driver key with the install section's AddReg, the hardware key with the .HW
// section's AddReg, and the services of the .Services section (Type, Start,
// ErrorControl, ImagePath, and the service-install section's AddReg).
InfInstallResult InstallFromInf(const Inf& inf, const InfMatch& match, const std::u16string& instancePath,
                                const std::vector<std::u16string>& hardwareIds,
                                const std::vector<std::u16string>& compatibleIds);

}  // namespace kwsim::machine
