// The packet loop of the simulated file service.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fakes/afc/fake_afc.h"

namespace tovrax::fakes {

using namespace afc;

namespace {

// Largest read the service answers at once (longer requests get this much).
constexpr size_t kMaxReadReply = 8 * 1024 * 1024;

// A reader over one request's data that takes fields in wire order. A missing number sets bad and
// yields 0, and bad stays set, so a case can read its fields first and test the flag once. A
// missing text does not set it; it comes back empty.
struct Fields {
  explicit Fields(ByteView d) : c(d) {}
  uint64_t u64() { return c.has(8) ? c.le64() : (bad = true, 0); }
  // A zero-terminated text, or the rest of the data when it has no terminator.
  std::string text() {
    ByteView rest = c.data().subspan(c.pos());
    auto z = std::find(rest.begin(), rest.end(), uint8_t(0));
    size_t n = size_t(z - rest.begin());
    std::string s = c.str(n);
    // The terminator is skipped only if a byte is left, since a last text may end with the data
    // instead.
    if (c.has(1)) c.skip(1);
    return s;
  }
  Cursor c;
  bool bad = false;
};

void appendZ(Bytes& b, std::string_view s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}

Bytes le64(uint64_t v) {
  ByteWriter w;
  w.le64(v);
  return w.take();
}

// Keys and values alternate, each with its own zero: the pair "a", "12" becomes the five bytes a,
// 0, 1, 2, 0.
Bytes pairsPayload(const AfcPairs& pairs) {
  Bytes b;
  for (auto& [k, v] : pairs) {
    appendZ(b, k);
    appendZ(b, v);
  }
  return b;
}

bool isPathOp(uint64_t op) {
  return op == kOpReadDir || op == kOpRemovePath || op == kOpMakeDir || op == kOpGetFileInfo ||
         op == kOpRemovePathAndContents;
}

// Reads request packets through one buffer, so that a packet sent in pieces costs few reads. The
// views it returns stay valid until the next call.
class FrameReader {
 public:
  explicit FrameReader(Stream& s) : s_(s), buf_(256 * 1024) {}

  Status next(uint64_t& number, uint64_t& opcode, ByteView& data, ByteView& payload) {
    // The header is looked at without being consumed, so the second fill counts the whole packet,
    // header included, from the same pos_.
    TRY(fill(kHeaderSize, true));
    AfcHeader h = TRY(parseAfcHeader(ByteView(buf_.data() + pos_, kHeaderSize)));
    TRY(fill(size_t(h.entireLength), false));
    // Taken after the last fill, because fill may move the bytes or reallocate the buffer.
    const uint8_t* p = buf_.data() + pos_;
    number = h.number;
    opcode = h.opcode;
    data = ByteView(p + kHeaderSize, size_t(h.thisLength - kHeaderSize));
    payload = ByteView(p + h.thisLength, size_t(h.entireLength - h.thisLength));
    pos_ += size_t(h.entireLength);
    return ok();
  }

 private:
  // At least n bytes from pos_ on.
  Status fill(size_t n, bool atStart) {
    if (end_ - pos_ >= n) return ok();
    // Slides the unread bytes to the front when the packet would run past the buffer's end. With a
    // size of 262144, pos_ 262000, end_ 262100 and n 200, the 100 unread bytes move to 0, and end_
    // becomes 100. The buffer grows only if n exceeds its whole size, so the read below has room.
    if (pos_ + n > buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
      if (n > buf_.size()) buf_.resize(n);
    }
    while (end_ - pos_ < n) {
      // Asks for as much as fits, not just n, so one read may also bring in following packets,
      // which later calls find already buffered.
      size_t got = TRY(s_.read(std::span<uint8_t>(buf_.data() + end_, buf_.size() - end_)));
      // A stream that ends before the first byte of a header is a plain end. With part of a header
      // read, or while the rest of a packet is awaited, it is an unexpected one.
      if (got == 0) return fail(atStart && end_ == pos_ ? Error(errEOF) : Error(errUnexpectedEOF));
      end_ += got;
    }
    return ok();
  }

  Stream& s_;
  Bytes buf_;
  size_t pos_ = 0, end_ = 0;
};

// Both lengths count the header itself: 8 bytes of data and 100 of payload give kHeaderSize + 108
// for the packet and kHeaderSize + 8 for the part before the payload. The room at p must hold
// kHeaderSize bytes.
void putHeader(uint8_t* p, uint64_t number, uint64_t opcode, size_t dataLen, size_t payloadLen) {
  ByteWriter w(kHeaderSize);
  w.le64(kMagic).le64(kHeaderSize + dataLen + payloadLen).le64(kHeaderSize + dataLen).le64(number).le64(opcode);
  std::memcpy(p, w.data().data(), kHeaderSize);
}

}  // namespace

AfcReply AfcReply::status(uint64_t code) { return AfcReply{kOpStatus, le64(code), {}}; }

AfcReply AfcReply::names(const std::vector<std::string>& names) {
  AfcReply r{kOpData, {}, {}};
  for (auto& n : names) appendZ(r.payload, n);
  return r;
}

AfcServer::AfcServer(std::shared_ptr<AfcFs> fs) : fs_(std::move(fs)) {}

// Returns a copy made under the lock, so a test can call it while serve is still recording on
// another thread.
std::vector<AfcRequest> AfcServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

Status AfcServer::serve(Stream& s) {
  std::vector<uint64_t> opened;
  // Replies go out in one write each: header, data and payload laid out together here.
  Bytes out;
  FrameReader reader(s);
  // Each return from the loop goes through here, so handles the client left open are closed even
  // when the session breaks off.
  auto finish = [&](Status st) {
    for (uint64_t h : opened) fs_->close(h);
    return st;
  };
  for (;;) {
    uint64_t number = 0, op = 0;
    ByteView reqData, reqPayload;
    if (auto r = reader.next(number, op, reqData, reqPayload); !r) {
      // The peer hanging up between packets is the normal end of a session.
      if (r.error().is(errEOF) && !r.error().is(errUnexpectedEOF)) return finish(ok());
      return finish(r);
    }
    AfcRequest req;
    req.number = number;
    req.opcode = op;
    // Copied, because the reader's views die at the next packet while a recorded request is kept.
    // Of the payload just the size is kept.
    req.data.assign(reqData.begin(), reqData.end());
    req.payloadSize = reqPayload.size();
    Fields in(reqData);
    if (isPathOp(op)) req.path = in.text();
    else if (op == kOpFileOpen || op == kOpMakeLink || op == kOpSetFileTime) {
      // A second reader finds the path for the record, leaving in at the start of the data for the
      // switch below. For a link this path is the target, for a rename the old name.
      Fields peek(reqData);
      peek.u64();
      req.path = peek.text();
    } else if (op == kOpRenamePath) {
      Fields peek(reqData);
      req.path = peek.text();
    }
    if (record_) {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }

    std::optional<AfcReply> reply;
    // Runs after recording and with mu_ released. A reply returned here is sent in place of the
    // file system's, which is then not touched.
    if (intercept) reply = intercept(req);
    bool replyInOut = false;  // a read reply already laid out in `out`
    if (!reply) {
      AfcReply r = AfcReply::status(kStatusSuccess);
      // The tests below treat any nonzero code as failure, so they rely on kStatusSuccess being
      // zero.
      uint64_t code = kStatusSuccess;
      switch (op) {
        case kOpReadDir: {
          std::vector<std::string> names;
          code = fs_->list(req.path, names);
          if (!code) r = AfcReply::names(names);
          break;
        }
        case kOpGetFileInfo: {
          AfcPairs pairs;
          code = fs_->stat(req.path, pairs);
          if (!code) r = AfcReply{kOpData, {}, pairsPayload(pairs)};
          break;
        }
        case kOpGetDeviceInfo: r = AfcReply{kOpData, {}, pairsPayload(fs_->deviceInfo())}; break;
        case kOpMakeDir: code = fs_->makeDir(req.path); break;
        case kOpRemovePath: code = fs_->remove(req.path); break;
        case kOpRemovePathAndContents: code = fs_->removeAll(req.path); break;
        case kOpRenamePath: {
          // Declarators in one declaration are initialised left to right, so the first text is
          // from and the second is to. As two call arguments their order would be unspecified.
          std::string from = in.text(), to = in.text();
          code = fs_->rename(from, to);
          break;
        }
        case kOpMakeLink: {
          uint64_t type = in.u64();
          std::string target = in.text(), link = in.text();
          code = in.bad ? kStatusInvalidArg : fs_->makeLink(type, target, link);
          break;
        }
        case kOpSetFileTime: {
          uint64_t t = in.u64();
          std::string path = in.text();
          code = in.bad ? kStatusInvalidArg : fs_->setFileTime(path, t);
          break;
        }
        case kOpFileOpen: {
          uint64_t mode = in.u64();
          std::string path = in.text();
          uint64_t h = 0;
          code = in.bad ? kStatusInvalidArg : fs_->open(path, mode, h);
          if (!code) {
            opened.push_back(h);
            r = AfcReply{kOpFileOpenResult, le64(h), {}};
          }
          break;
        }
        case kOpFileRead: {
          uint64_t h = in.u64(), len = in.u64();
          if (in.bad) {
            code = kStatusInvalidArg;
            break;
          }
          // A request for 10 MiB is cut to 8 MiB, which also bounds how far out can grow here.
          len = std::min<uint64_t>(len, kMaxReadReply);
          // Read straight into the reply, behind room for its header.
          if (out.size() < kHeaderSize + len) out.resize(kHeaderSize + size_t(len));
          size_t n = 0;
          code = fs_->read(h, std::span<uint8_t>(out.data() + kHeaderSize, size_t(len)), n);
          if (!code) {
            // The header is written last because n is known only after the read. On failure
            // nothing has been sent, and the status reply below overwrites out.
            putHeader(out.data(), number, kOpData, 0, n);
            if (auto w = s.write(ByteView(out.data(), kHeaderSize + n)); !w) return finish(w);
            replyInOut = true;
          }
          break;
        }
        case kOpFileWrite: {
          uint64_t h = in.u64();
          code = in.bad ? kStatusInvalidArg : fs_->write(h, reqPayload);
          break;
        }
        case kOpFileClose: {
          uint64_t h = in.u64();
          code = in.bad ? kStatusInvalidArg : fs_->close(h);
          // Forgotten once closed, so that finish does not close the same handle again.
          if (!code) opened.erase(std::remove(opened.begin(), opened.end(), h), opened.end());
          break;
        }
        case kOpFileSetSize: {
          uint64_t h = in.u64(), size = in.u64();
          code = in.bad ? kStatusInvalidArg : fs_->truncate(h, size);
          break;
        }
        case kOpFileLock: {
          uint64_t h = in.u64(), lockOp = in.u64();
          code = in.bad ? kStatusInvalidArg : fs_->lock(h, lockOp);
          break;
        }
        default: code = kStatusOpNotSupported; break;
      }
      // A failure replaces whatever r holds, so an error goes out as a bare status.
      if (code) r = AfcReply::status(code);
      reply = std::move(r);
    }
    if (replyInOut) continue;
    size_t total = kHeaderSize + reply->data.size() + reply->payload.size();
    if (out.size() < total) out.resize(total);
    // The reply repeats the request's number, which lets the client match the two. Intercepted
    // replies get it too.
    putHeader(out.data(), number, reply->opcode, reply->data.size(), reply->payload.size());
    // An empty vector may give a null pointer, which memcpy must not get even for zero bytes.
    if (!reply->data.empty()) std::memcpy(out.data() + kHeaderSize, reply->data.data(), reply->data.size());
    if (!reply->payload.empty())
      std::memcpy(out.data() + kHeaderSize + reply->data.size(), reply->payload.data(), reply->payload.size());
    if (auto w = s.write(ByteView(out.data(), total)); !w) return finish(w);
  }
}

AfcTestPeer::AfcTestPeer(std::shared_ptr<AfcFs> fs) : server_(std::move(fs)) {
  // If no pair can be made, both ends stay empty and no thread starts; takeClientEnd then has
  // nothing to hand out and stop does nothing.
  auto pair = socketPair();
  if (!pair) return;
  clientEnd_ = std::move(pair->first);
  serverEnd_ = std::move(pair->second);
  thread_ = std::thread([this] { (void)server_.serve(*serverEnd_); });
}

AfcTestPeer::~AfcTestPeer() { stop(); }

StreamPtr AfcTestPeer::takeClientEnd() { return std::move(clientEnd_); }

void AfcTestPeer::stop() {
  // Closed before the join, since serve loops until a read or write ends it. A repeated stop skips
  // the join.
  if (serverEnd_) (void)serverEnd_->close();
  if (thread_.joinable()) thread_.join();
}

// Connections share one fs, kept alive by the captured pointer, but each has its own AfcServer and
// list of open handles.
std::function<void(StreamPtr)> afcServiceHandler(std::shared_ptr<AfcFs> fs) {
  return [fs](StreamPtr s) {
    AfcServer server(fs);
    // Nobody can ask this local server for its requests, so keeping them would only use memory.
    server.setRecording(false);
    (void)server.serve(*s);
    (void)s->close();
  };
}

uint64_t afcStatusOfErrno(int err) {
  switch (err) {
    case 0: return kStatusSuccess;
    case ENOENT: return kStatusObjectNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return kStatusPermDenied;
    case EEXIST: return kStatusObjectExists;
    case EISDIR: return kStatusObjectIsDir;
    // A path that runs through a plain file is reported like a missing one.
    case ENOTDIR: return kStatusObjectNotFound;
    case ENOTEMPTY: return kStatusDirNotEmpty;
    case ENOSPC: return kStatusNoSpaceLeft;
    case EWOULDBLOCK: return kStatusOpWouldBlock;
    case EINVAL:
    case ELOOP:
    case ENAMETOOLONG: return kStatusInvalidArg;
    case EBUSY: return kStatusObjectBusy;
    case ENOMEM: return kStatusNoMem;
    // An errno without a case of its own becomes a general I/O error, so a failure never turns
    // into success.
    default: return kStatusIoError;
  }
}

}  // namespace tovrax::fakes
