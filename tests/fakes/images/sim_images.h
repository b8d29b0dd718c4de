// The device's image mounter as a simulated service, and a stand-in for the image signing service,
// for tests and the device simulator.
//
// The mounter keeps its mounted images per type, takes uploads ("ReceiveBytes", then the raw image,
// then "Complete"), mounts developer images whose signature matches the upload and personalized ones
// with a ticket and a trust cache, and ends the stream after a successful unmount as devices do.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "fakes/device/fake_device.h"
#include "fakes/http/http_server.h"
#include "plist/value.h"

namespace tovrax::fakes {

struct SimImageMounterState {
  std::mutex mu;
  bool devMode = true;
  std::vector<Bytes> developer;     // signatures of mounted developer images
  std::vector<Bytes> personalized;  // tickets of mounted personalized images
  uint64_t boardId = 0x0C, chipId = 0x8101, securityDomain = 1;
  uint64_t ecid = 0x001A2B3C4D5E6F70;  // lockdown's unique chip identifier
  Bytes nonce = Bytes(32, 0xA5);
  Bytes lastUpload, lastTrustCache;
  std::vector<std::string> commands;  // every command word received, in order
  std::vector<std::string> unmountPaths;

  // Faults.
  int64_t stallAfter = -1;      // >= 0: stop reading the upload after this many bytes
  int stallForMs = 0;           // ... for this long (or until releaseStall), after sending
                                // {Error, DetailedError: stallDetail}
  std::string stallDetail = "the device ran out of space";
  std::string mountError;       // MountImage answered with {"Error": mountError}
  bool mountNoStatus = false;   // MountImage answered with an empty dictionary
  std::string lookupError;      // LookupImage answered with {"Error": lookupError}
  bool dropOnUnmount = true;    // end the stream after a successful unmount (else reply "Complete")
  bool cutUnmountReply = false; // send half a frame, then end the stream

  // Lets a stalled upload go on reading (so the service can end) before its time is up.
  void releaseStall() {
    std::lock_guard<std::mutex> l(mu);
    stallReleased = true;
    cv.notify_all();
  }
  std::condition_variable cv;
  bool stallReleased = false;
};

// Lockdown's key of the unique chip identifier (basic domain).
inline constexpr std::string_view kSimChipIdKey = "UniqueChipID";

ServiceHandler imageMounterService(std::shared_ptr<SimImageMounterState> st);
// Registers the image mounter on the device (TLS, as devices start it).
std::shared_ptr<SimImageMounterState> addImageMounterService(FakeDevice& device,
                                                            std::shared_ptr<SimImageMounterState> st = nullptr);

// The signing service stand-in: answers a well-formed request with
// "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist with the ticket>"; the ticket is
// "ticket:" followed by the request's ApNonce bytes.
struct SimSigningState {
  std::mutex mu;
  std::vector<plist::ValuePtr> requests;  // decoded request bodies
  std::vector<std::string> contentTypes;
  int dropFirst = 0;    // this many attempts end without any reply (the connection just closes)
  int statusCode = 200;
  std::string body;     // non-empty: sent as the reply body instead
};

RawHandler signingServiceHandler(std::shared_ptr<SimSigningState> st);
// What the stand-in issues for a nonce.
Bytes simTicketFor(const Bytes& nonce);

}  // namespace tovrax::fakes
