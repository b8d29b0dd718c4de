/*
 * Answers an image mounter client's plist requests over a stream, and ticket requests over HTTP,
 * from state objects that a test holds at the same time. Each mounter connection runs a loop that
 * reads one request, records it under the state's mutex, picks the reply from the mounted lists
 * and fault fields, and writes it after unlocking. An image passes through an upload request, its
 * raw bytes and a mount request, which must repeat the upload's signature and type on the same
 * connection. The signing handler records a request first, then applies the faults, and only then
 * looks for a nonce.
 */
#include "fakes/images/sim_images.h"

#include <chrono>
#include <thread>

#include "device/framing.h"
#include "plist/plist.h"
#include "services/image_mounter_protocol.h"

namespace tovrax::fakes {

namespace im = image_mounter;
using plist::Value;
using plist::ValuePtr;

namespace {

Status send(Stream& s, const ValuePtr& v) { return PlistFramer::EncodeTree(s, v); }

// Reads and discards n bytes (false when the stream ended first).
bool drain(Stream& s, uint64_t n, Bytes* keep) {
  // Asking for no more than the n bytes left keeps a read from swallowing the start of the next
  // frame: for n = 20000 the first full read takes 16384 bytes and the next asks for 3616.
  uint8_t buf[16384];
  while (n > 0) {
    auto r = s.read(std::span<uint8_t>(buf, std::min<uint64_t>(n, sizeof buf)));
    if (!r || *r == 0) return false;
    if (keep) keep->insert(keep->end(), buf, buf + *r);
    n -= *r;
  }
  return true;
}

}  // namespace

ServiceHandler imageMounterService(std::shared_ptr<SimImageMounterState> st) {
  return [st](StreamPtr s) {
    // These three belong to one connection, so an image uploaded on one stream cannot be mounted
    // from another.
    Bytes uploadSignature;
    std::string uploadType;
    bool uploaded = false;
    while (true) {
      auto req = PlistFramer::DecodeMap(*s);
      if (!req) return;
      std::string cmd = (*req)->getString(im::kKeyCommand);
      // Taken only once a request has arrived: waiting for one under the lock would block the test
      // and the other connections. The replies are written after unlocking for the same reason.
      std::unique_lock<std::mutex> l(st->mu);
      st->commands.push_back(cmd);
      if (cmd == im::kCmdHangup) return;
      if (cmd == im::kCmdQueryDeveloperMode) {
        auto reply = Value::dict({{im::kKeyDeveloperModeStatus, st->devMode}});
        l.unlock();
        (void)send(*s, reply);
      } else if (cmd == im::kCmdLookupImage) {
        ValuePtr reply;
        if (!st->lookupError.empty()) {
          reply = Value::dict({{im::kKeyError, st->lookupError}});
        } else {
          // The reference points into the shared state, so the items are collected before the
          // unlock. A type other than the personalized one selects the developer list.
          auto& list = (*req)->getString(im::kKeyImageType) == im::kImageTypePersonalized ? st->personalized : st->developer;
          std::vector<ValuePtr> items;
          for (const auto& b : list) items.push_back(Value::data(b));
          reply = Value::dict({{im::kKeyImageSignatureList, Value::array(std::move(items))}, {im::kKeyStatus, im::kStatusComplete}});
        }
        l.unlock();
        (void)send(*s, reply);
      } else if (cmd == im::kCmdReceiveBytes) {
        auto sig = (*req)->get(im::kKeyImageSignature);
        uint64_t size = (*req)->getUint(im::kKeyImageSize);
        // After this refusal the loop reads the next frame, so raw image bytes must not follow it.
        if (!sig || !sig->isData() || size == 0) {
          l.unlock();
          (void)send(*s, Value::dict({{im::kKeyError, "InvalidArgument"}}));
          continue;
        }
        uploadSignature = sig->bytes();
        uploadType = (*req)->getString(im::kKeyImageType);
        // Copied while locked, because the lock is given up for the whole transfer.
        int64_t stallAfter = st->stallAfter;
        int stallFor = st->stallForMs;
        std::string detail = st->stallDetail;
        l.unlock();
        if (!send(*s, Value::dict({{im::kKeyStatus, im::kStatusReceiveBytesAck}}))) return;
        Bytes image;
        // With a size of 1000 and stallAfter 400, 400 bytes are read, the error goes out and 600
        // bytes stay unread during the wait. Zero stalls before the first byte; a value of at
        // least the size does not stall.
        if (stallAfter >= 0 && static_cast<uint64_t>(stallAfter) < size) {
          if (!drain(*s, static_cast<uint64_t>(stallAfter), nullptr)) return;
          (void)send(*s, Value::dict({{im::kKeyError, "ImageMountFailed"}, {im::kKeyDetailedError, detail}}));
          {
            std::unique_lock<std::mutex> w(st->mu);
            // Waiting gives up the mutex, so releaseStall can take it. The predicate also catches
            // a release that came before the wait began.
            st->cv.wait_for(w, std::chrono::milliseconds(stallFor), [&] { return st->stallReleased; });
          }
          Bytes rest;
          // Goes on until the stream ends, so that a client still writing its image is not left
          // blocked.
          while (drain(*s, 16384, nullptr)) {
          }
          return;
        }
        // An upload cut short ends the service and leaves lastUpload as it was.
        if (!drain(*s, size, &image)) return;
        {
          std::lock_guard<std::mutex> g(st->mu);
          st->lastUpload = std::move(image);
        }
        uploaded = true;
        (void)send(*s, Value::dict({{im::kKeyStatus, im::kStatusComplete}}));
      } else if (cmd == im::kCmdMountImage) {
        ValuePtr reply;
        auto sig = (*req)->get(im::kKeyImageSignature);
        std::string type = (*req)->getString(im::kKeyImageType);
        // The configured faults come before the upload check, so they apply to a mount request
        // whether or not an image was sent.
        if (!st->mountError.empty()) {
          reply = Value::dict({{im::kKeyError, st->mountError}, {im::kKeyDetailedError, "mount refused by the device"}});
        } else if (st->mountNoStatus) {
          reply = Value::emptyDict();
        } else if (!uploaded || !sig || !sig->isData() || sig->bytes() != uploadSignature || type != uploadType) {
          reply = Value::dict({{im::kKeyError, "ImageMountFailed"}, {im::kKeyDetailedError, "no matching upload"}});
        } else if (type == im::kImageTypePersonalized) {
          auto tc = (*req)->get(im::kKeyImageTrustCache);
          if (!tc || !tc->isData()) {
            reply = Value::dict({{im::kKeyError, "ImageMountFailed"}, {im::kKeyDetailedError, "no trust cache"}});
          } else {
            st->lastTrustCache = tc->bytes();
            st->personalized.push_back(sig->bytes());
            reply = Value::dict({{im::kKeyStatus, im::kStatusComplete}});
          }
        } else {
          st->developer.push_back(sig->bytes());
          reply = Value::dict({{im::kKeyStatus, im::kStatusComplete}});
        }
        l.unlock();
        (void)send(*s, reply);
      } else if (cmd == im::kCmdUnmountImage) {
        std::string path = (*req)->getString(im::kKeyMountPath);
        // Recorded before the outcome is known, so refused and cut requests are listed too.
        st->unmountPaths.push_back(path);
        auto& list = path == im::kPersonalizedMountPoint ? st->personalized : st->developer;
        // This fault leaves the image mounted. Read as a big-endian length, the four header bytes
        // announce 256 bytes, of which two follow.
        if (st->cutUnmountReply) {
          l.unlock();
          (void)s->write(Bytes{0, 0, 1, 0, '<', '?'});
          return;
        }
        if (list.empty()) {
          l.unlock();
          (void)send(*s, Value::dict({{im::kKeyError, "There is no matching entry in the device map for " + path}}));
          continue;
        }
        // Unmounting drops the whole list of that type, not a single image.
        list.clear();
        bool drop = st->dropOnUnmount;
        l.unlock();
        if (drop) return;
        (void)send(*s, Value::dict({{im::kKeyStatus, im::kStatusComplete}}));
      } else if (cmd == im::kCmdQueryPersonalizationIdentifiers) {
        auto reply = Value::dict({{im::kKeyPersonalizationIdentifiers,
                                   Value::dict({{"Ap,OSLongVersion", "17.4.1"},
                                                {"Ap,ProductType", "iPhone14,2"},
                                                {im::kKeyBoardId, st->boardId},
                                                {im::kKeyChipId, st->chipId},
                                                {im::kKeySecurityDomain, st->securityDomain}})}});
        l.unlock();
        (void)send(*s, reply);
      } else if (cmd == im::kCmdQueryNonce) {
        auto reply = Value::dict({{im::kKeyPersonalizationNonce, st->nonce}});
        l.unlock();
        (void)send(*s, reply);
      } else {
        l.unlock();
        (void)send(*s, Value::dict({{im::kKeyError, "UnknownCommand"}}));
      }
    }
  };
}

std::shared_ptr<SimImageMounterState> addImageMounterService(FakeDevice& device, std::shared_ptr<SimImageMounterState> st) {
  if (!st) st = std::make_shared<SimImageMounterState>();
  device.addService(std::string(im::kServiceName), imageMounterService(st), {.tls = true});
  // The chip identifier a personalized image is signed for, as lockdown reports it.
  device.setValue("", std::string(kSimChipIdKey), plist::Value::unsignedInteger(st->ecid));
  return st;
}

Bytes simTicketFor(const Bytes& nonce) {
  // The prefix is 7 bytes, so a 32-byte nonce gives a ticket of 39.
  Bytes t = {'t', 'i', 'c', 'k', 'e', 't', ':'};
  t.insert(t.end(), nonce.begin(), nonce.end());
  return t;
}

RawHandler signingServiceHandler(std::shared_ptr<SimSigningState> st) {
  return [st](const HttpRequestIn& req, Stream& out) {
    ValuePtr body;
    auto [format, decoded] = plist::DecodePlistBytes(asBytes(req.body), body);
    (void)format;
    std::unique_lock<std::mutex> l(st->mu);
    // A body that does not decode leaves a null entry, which keeps requests and contentTypes at
    // the same index.
    st->requests.push_back(decoded ? body : nullptr);
    auto ct = req.headers.find("content-type");
    st->contentTypes.push_back(ct == req.headers.end() ? "" : ct->second);
    // With dropFirst at 2, the first two attempts are recorded and dropped, and the third is
    // answered.
    if (st->dropFirst > 0) {
      --st->dropFirst;
      return;  // the server closes without a word
    }
    int code = st->statusCode;
    std::string custom = st->body;
    l.unlock();
    // The status code is tested first, so a custom body is sent only with code 200.
    if (code != 200) {
      (void)writeAll(out, httpResponse(code, "error"));
      return;
    }
    if (!custom.empty()) {
      (void)writeAll(out, httpResponse(200, custom));
      return;
    }
    if (!decoded || !body || !body->isDict() || !body->get("ApNonce") || !body->get("ApNonce")->isData()) {
      (void)writeAll(out, httpResponse(200, "STATUS=94&MESSAGE=This device isn't eligible for the requested build."));
      return;
    }
    auto ticket = plist::EncodePlistBytes(Value::dict({{"ApImg4Ticket", simTicketFor(body->get("ApNonce")->bytes())}}),
                                          plist::PlistFormat::Xml);
    // The XML follows the last "=" as it is, without URL encoding.
    std::string text = "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=";
    text.append(ticket->begin(), ticket->end());
    (void)writeAll(out, httpResponse(200, text));
  };
}

}  // namespace tovrax::fakes
