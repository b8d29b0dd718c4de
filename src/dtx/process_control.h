// The device's process-control service: launching apps by bundle identifier, killing processes and
// forwarding a process's output to one handler.
//
//   auto pc = openProcessControl(devTools);   // Result
//   (*pc)->setProcessOutputHandler([](uint64_t pid, const std::string& text) { ... });
//   auto pid = (*pc)->LaunchApp("com.example.app");
//   (*pc)->StartObservingPid(*pid);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "dtx/connection.h"
#include "dtx/devtools.h"

namespace tovrax::dtx {

using ProcessOutputHandler = std::function<void(uint64_t pid, const std::string& text)>;

// Turns the device's output messages into handler calls. Runs on the connection's delivery task.
class ProcessOutputDispatcher : public DtxDispatcher {
 public:
  void Dispatch(DtxMessage m) override;
  void setHandler(ProcessOutputHandler h);

 private:
  std::shared_mutex mu_;
  ProcessOutputHandler handler_;
};

class ProcessControl {
 public:
  Result<uint64_t> LaunchApp(const std::string& bundleId);
  // The caller's environment and options replace the defaults under equal keys.
  Result<uint64_t> LaunchAppWithArgs(const std::string& bundleId, const DtxValues& args, const plist::ArchiveDict& env,
                                     const plist::ArchiveDict& options);
  Result<uint64_t> StartProcess(const std::string& bundleId, const plist::ArchiveDict& env, const DtxValues& args,
                                const plist::ArchiveDict& options);
  Status KillProcess(uint64_t pid);
  Status StartObservingPid(uint64_t pid);
  // One handler per client; a later call replaces the earlier one.
  void setProcessOutputHandler(ProcessOutputHandler h);

  DtxChannelPtr channel;
  DevToolsConnection* devTools = nullptr;
  std::shared_ptr<ProcessOutputDispatcher> outputDispatcher;
};
using ProcessControlPtr = std::unique_ptr<ProcessControl>;

// Fails when the device refuses the channel or does not answer the request in time.
Result<ProcessControlPtr> openProcessControl(DevToolsConnection& devTools);

}  // namespace tovrax::dtx
