// The device's keep-alive service during a backup: it sends "Marco" at a fixed pace and expects a
// "Polo" back; a host that stops answering is hung up on.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "fakes/device/fake_device.h"

namespace tovrax::fakes {

struct KeepAliveState {
  std::chrono::milliseconds interval{1000};
  // How long the device waits for the answer before it hangs up.
  std::chrono::milliseconds answerWait{5000};
  std::atomic<int> connections{0};
  std::atomic<int> polos{0};
};

std::shared_ptr<KeepAliveState> addKeepAliveService(FakeDevice& device, std::chrono::milliseconds interval = std::chrono::milliseconds(1000));

}  // namespace tovrax::fakes
