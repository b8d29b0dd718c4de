/*
 * Registers a service on a fake device that sends Marco, waits for Polo and repeats until the host
 * answers wrongly, too late or not at all.
 */
#include "fakes/backup/keep_alive.h"

#include <thread>

#include "backup/service_protocol.h"
#include "device/framing.h"

namespace tovrax::fakes {

std::shared_ptr<KeepAliveState> addKeepAliveService(FakeDevice& device, std::chrono::milliseconds interval) {
  auto st = std::make_shared<KeepAliveState>();
  st->interval = interval;
  namespace svc = backup::svc;
  device.addService(std::string(svc::kKeepAliveService), [st](StreamPtr s) {
    ++st->connections;
    for (;;) {
      if (!PlistFramer::EncodeTree(*s, plist::Value::dict({{svc::kKeyCommand, svc::kMarco}}))) break;
      (void)s->setReadDeadline(std::chrono::steady_clock::now() + st->answerWait);
      auto reply = PlistFramer::DecodeMap(*s);
      if (!reply || (*reply)->getString(svc::kKeyCommand) != svc::kPolo) break;
      ++st->polos;
      // The pause starts after the answer, so `interval` is the gap between a Polo and the next
      // Marco.
      std::this_thread::sleep_for(st->interval);
    }
    (void)s->close();
  });
  return st;
}

}  // namespace tovrax::fakes
