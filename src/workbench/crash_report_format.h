// Words of the device's crash reports: the keys of the JSON form (".ips": one header line, then
// the body) and the labels and line formats of the classic crash-log text it is turned into.
#pragma once

#include <string_view>

namespace tovrax::workbench::ips {

// Header line.
inline constexpr std::string_view kIncidentId = "incident_id";
// Printed together with the build version on one line: "1.2" and "34" give "1.2 (34)".
inline constexpr std::string_view kAppVersion = "app_version";
inline constexpr std::string_view kBuildVersion = "build_version";
// A ready-made text in the header. The body's kOsVersion is a separate object, read for its
// release type.
inline constexpr std::string_view kOsVersionText = "os_version";

// Body: the process.
inline constexpr std::string_view kCrashReporterKey = "crashReporterKey";
inline constexpr std::string_view kModelCode = "modelCode";
inline constexpr std::string_view kProcName = "procName";
inline constexpr std::string_view kPid = "pid";
inline constexpr std::string_view kProcPath = "procPath";
inline constexpr std::string_view kBundleInfo = "bundleInfo";
// Looked up inside the kBundleInfo object, not at the top of the body.
inline constexpr std::string_view kBundleIdentifier = "CFBundleIdentifier";
inline constexpr std::string_view kCpuType = "cpuType";
inline constexpr std::string_view kProcRole = "procRole";
inline constexpr std::string_view kParentProc = "parentProc";
inline constexpr std::string_view kParentPid = "parentPid";
inline constexpr std::string_view kCoalitionName = "coalitionName";
inline constexpr std::string_view kCoalitionId = "coalitionID";
inline constexpr std::string_view kCaptureTime = "captureTime";
inline constexpr std::string_view kProcLaunch = "procLaunch";
inline constexpr std::string_view kOsVersion = "osVersion";
inline constexpr std::string_view kReleaseType = "releaseType";
inline constexpr std::string_view kBasebandVersion = "basebandVersion";

// Body: the exception and the termination.
inline constexpr std::string_view kException = "exception";
inline constexpr std::string_view kExceptionType = "type";
inline constexpr std::string_view kExceptionSignal = "signal";
inline constexpr std::string_view kExceptionSubtype = "subtype";
inline constexpr std::string_view kExceptionCodes = "codes";
// Read as a number, so true and 1 both switch the corpse note on.
inline constexpr std::string_view kIsCorpse = "isCorpse";
inline constexpr std::string_view kTermination = "termination";
inline constexpr std::string_view kTerminationNamespace = "namespace";
inline constexpr std::string_view kTerminationCode = "code";
inline constexpr std::string_view kTerminationIndicator = "indicator";
// Looked up in the termination first, then under the same key in the exception.
inline constexpr std::string_view kTerminationDetails = "details";
// Zero-based position in kThreads. It selects the thread whose registers are printed.
inline constexpr std::string_view kFaultingThread = "faultingThread";
// An object whose values are texts or lists of texts.
inline constexpr std::string_view kAsi = "asi";
inline constexpr std::string_view kKernelTriage = "ktriageinfo";
inline constexpr std::string_view kLastExceptionBacktrace = "lastExceptionBacktrace";

// Body: threads, frames and registers.
inline constexpr std::string_view kThreads = "threads";
inline constexpr std::string_view kThreadName = "name";
inline constexpr std::string_view kThreadQueue = "queue";
// Has to be a JSON boolean to mark its thread as crashed.
inline constexpr std::string_view kThreadTriggered = "triggered";
inline constexpr std::string_view kFrames = "frames";
// Zero-based position in kUsedImages, so that list must keep the report's order.
inline constexpr std::string_view kImageIndex = "imageIndex";
// Relative to the image's kImageBase; the sum of the two is the frame's address.
inline constexpr std::string_view kImageOffset = "imageOffset";
inline constexpr std::string_view kSymbol = "symbol";
// Distance from the start of the symbol, printed after the plus sign.
inline constexpr std::string_view kSymbolLocation = "symbolLocation";
inline constexpr std::string_view kSourceFile = "sourceFile";
inline constexpr std::string_view kSourceLine = "sourceLine";
inline constexpr std::string_view kThreadState = "threadState";
// A list without names: the position gives the name, so element 0 is printed as x0.
inline constexpr std::string_view kRegisters = "x";
// Registers are objects, both in the list and under their names, and keep their number under this
// key.
inline constexpr std::string_view kRegisterValue = "value";
inline constexpr std::string_view kRegisterDescription = "description";
// Each entry is both the key looked up and the label printed, and the array order is the print
// order. With all seven present the rows are fp lr sp, then pc cpsr far, then esr.
inline constexpr std::string_view kNamedRegisters[] = {"fp", "lr", "sp", "pc", "cpsr", "far", "esr"};

// Body: loaded images.
inline constexpr std::string_view kUsedImages = "usedImages";
// Absent values read as 0, so a frame's address is then its bare offset.
inline constexpr std::string_view kImageBase = "base";
inline constexpr std::string_view kImageSize = "size";
// The same word as kThreadName, but read from an image object.
inline constexpr std::string_view kImageName = "name";
inline constexpr std::string_view kImageArch = "arch";
inline constexpr std::string_view kImageUuid = "uuid";
inline constexpr std::string_view kImagePath = "path";

// The two body keys whose presence marks a report this formatter can lay out (the image list may
// be missing: its block is then left out).
inline constexpr std::string_view kIpsMarkers[] = {kThreads, kProcName};

// Classic crash-log lines (printf formats).
inline constexpr const char* kFmtIncident = "Incident Identifier: %s\n";
// Labels in this block are padded to 21 characters so that the values line up; a new line should
// keep that width.
inline constexpr const char* kFmtReporterKey = "CrashReporter Key:   %s\n";
inline constexpr const char* kFmtHardware = "Hardware Model:      %s\n";
// The conversions must match the argument types in crash_format.cpp: %lld takes the long long that
// number returns, and %zu further down takes a size_t.
inline constexpr const char* kFmtProcess = "Process:             %s [%lld]\n";
inline constexpr const char* kFmtPath = "Path:                %s\n";
inline constexpr const char* kFmtIdentifier = "Identifier:          %s\n";
inline constexpr const char* kFmtVersion = "Version:             %s (%s)\n";
inline constexpr const char* kFmtCodeType = "Code Type:           %s (Native)\n";
inline constexpr const char* kFmtRole = "Role:                %s\n";
inline constexpr const char* kFmtParent = "Parent Process:      %s [%lld]\n";
inline constexpr const char* kFmtCoalition = "Coalition:           %s [%lld]\n";
inline constexpr const char* kFmtDateTime = "Date/Time:           %s\n";
inline constexpr const char* kFmtLaunchTime = "Launch Time:         %s\n";
inline constexpr const char* kFmtOsVersion = "OS Version:          %s\n";
inline constexpr const char* kFmtReleaseType = "Release Type:        %s\n";
// Used when the OS version object exists but has no release type in text form; the next constant
// covers a missing object.
inline constexpr const char* kLineReleaseTypeUnknown = "Release Type:        Unknown\n";
inline constexpr const char* kLineReleaseTypeMissing = "Release Type:        Unavailable\n";
inline constexpr const char* kFmtBaseband = "Baseband Version:    %s\n";
// The kLine and kLabel constants are appended as they are, not run through printf, so they take no
// conversions.
inline constexpr const char* kLineReportVersion = "Report Version:      104\n";

inline constexpr const char* kFmtExceptionType = "Exception Type:  %s (%s)\n";
// For a type without a signal. A signal without a type falls to the unknown line.
inline constexpr const char* kFmtExceptionTypeOnly = "Exception Type:  %s\n";
inline constexpr const char* kLineExceptionTypeUnknown = "Exception Type:  Unknown\n";
inline constexpr const char* kFmtExceptionSubtype = "Exception Subtype: %s\n";
inline constexpr const char* kFmtExceptionCodes = "Exception Codes: %s\n";
inline constexpr const char* kLineCorpseNote = "Exception Note:  EXC_CORPSE_NOTIFY\n";
// The last %s is the indicator with its own leading space, or empty: namespace "SIGNAL", code 11
// and indicator "x" give "SIGNAL 11 x".
inline constexpr const char* kFmtTermination = "Termination Reason: %s %lld%s\n";
inline constexpr const char* kFmtTerminationNoCode = "Termination Reason: %s%s\n";
// A missing code prints as 0 here, whereas with a namespace the code is simply left out.
inline constexpr const char* kFmtTerminationNoNamespace = "Termination Reason: Unknown %lld%s\n";
inline constexpr const char* kFmtTriggeredBy = "Triggered by Thread:  %lld\n";
inline constexpr const char* kLabelAsi = "Application Specific Information:\n";
inline constexpr const char* kFmtKernelTriage = "Kernel Triage: %s\n";
inline constexpr const char* kLabelLastBacktrace = "Last Exception Backtrace:\n";

inline constexpr const char* kFmtThreadQueue = "Thread %zu name:  Dispatch queue: %s\n";
inline constexpr const char* kFmtThreadName = "Thread %zu name:   %s\n";
inline constexpr const char* kFmtThreadCrashed = "Thread %zu Crashed:\n";
inline constexpr const char* kFmtThread = "Thread %zu:\n";
// Stands in for a thread entry that is not an object.
inline constexpr const char* kFmtThreadUnreadable = "Thread %zu: (unreadable)\n";
// Frame: index, image name, address, location, " + offset".
inline constexpr const char* kFmtFrame = "%-4zu%-30s\t0x%016llx %s%s";
inline constexpr const char* kFmtSourceLine = " (%s:%lld)";
inline constexpr const char* kFmtSymbolOffset = " + %lld";
// Not zero-padded, unlike the address column before it: 0x0000000100004000 there is 0x100004000
// here.
inline constexpr const char* kFmtBareAddress = "0x%llx";

inline constexpr const char* kFmtThreadStateHeading = "Thread %lld crashed with ARM Thread State (%s):\n";
// The name is right-aligned to six characters, so "x0" gets four leading spaces and the colons
// line up.
inline constexpr const char* kFmtRegister = "%6s: 0x%016llx";
// Its length is also what formatThreadState trims from an unfinished row, so the text can change
// freely here.
inline constexpr const char* kRegisterGap = "   ";

inline constexpr const char* kLabelBinaryImages = "Binary Images:\n";
// Image: base, end, name, arch, uuid without "-", path.
inline constexpr const char* kFmtImage = "0x%llx - 0x%llx %s %s  <%s> %s\n";

}  // namespace tovrax::workbench::ips
