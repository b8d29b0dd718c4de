// A simulated device file service (AFC): a tree in memory or in a host folder, served over any
// stream with the device's packets, status codes, links, locks and device information.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/stream.h"
#include "services/afc.h"

namespace tovrax::fakes {

using AfcPairs = std::vector<std::pair<std::string, std::string>>;

// The file system behind the service. Every operation answers with a device status code (0 = success).
// Paths are device paths as the client sent them; "" and "/" name the root.
class AfcFs {
 public:
  virtual ~AfcFs() = default;
  // Names of a directory, "." and ".." first, as the device lists them.
  virtual uint64_t list(const std::string& path, std::vector<std::string>& names) = 0;
  // Stat pairs of an entry (links are not followed).
  virtual uint64_t stat(const std::string& path, AfcPairs& pairs) = 0;
  virtual uint64_t makeDir(const std::string& path) = 0;
  virtual uint64_t remove(const std::string& path) = 0;
  virtual uint64_t removeAll(const std::string& path) = 0;
  virtual uint64_t rename(const std::string& from, const std::string& to) = 0;
  virtual uint64_t makeLink(uint64_t type, const std::string& target, const std::string& link) = 0;
  virtual uint64_t setFileTime(const std::string& path, uint64_t ns) = 0;
  virtual uint64_t open(const std::string& path, uint64_t mode, uint64_t& handle) = 0;
  // Reads up to buf.size() bytes at the file's position; `n` = 0 at end of file.
  virtual uint64_t read(uint64_t handle, std::span<uint8_t> buf, size_t& n) = 0;
  virtual uint64_t write(uint64_t handle, ByteView data) = 0;
  virtual uint64_t close(uint64_t handle) = 0;
  virtual uint64_t truncate(uint64_t handle, uint64_t size) = 0;
  virtual uint64_t lock(uint64_t handle, uint64_t op) = 0;
  virtual AfcPairs deviceInfo() = 0;
};

// A tree held in memory. Safe to share between several served connections.
class MemoryAfcFs : public AfcFs {
 public:
  MemoryAfcFs();
  ~MemoryAfcFs() override;

  // Set-up and inspection (parents are created as needed).
  void addDir(const std::string& path);
  void addFile(const std::string& path, std::string_view contents);
  void addFile(const std::string& path, Bytes contents);
  void addLink(const std::string& path, const std::string& target);
  // Entries whose listing, open and removal are refused with "permission denied" (a stat of the
  // entry itself still answers, as the device lists a report it will not hand out).
  void deny(const std::string& path);
  void setTimes(const std::string& path, int64_t mtimeNs, int64_t btimeNs);
  // Time stamp given to entries made or written from now on.
  void setNow(int64_t ns);
  void setDeviceInfo(std::string model, uint64_t total, uint64_t free, uint64_t blockSize);
  bool exists(const std::string& path) const;
  bool isDir(const std::string& path) const;
  // Contents of a file (following links); nullopt when there is none.
  std::optional<Bytes> contents(const std::string& path) const;
  size_t openFiles() const;

  uint64_t list(const std::string& path, std::vector<std::string>& names) override;
  uint64_t stat(const std::string& path, AfcPairs& pairs) override;
  uint64_t makeDir(const std::string& path) override;
  uint64_t remove(const std::string& path) override;
  uint64_t removeAll(const std::string& path) override;
  uint64_t rename(const std::string& from, const std::string& to) override;
  uint64_t makeLink(uint64_t type, const std::string& target, const std::string& link) override;
  uint64_t setFileTime(const std::string& path, uint64_t ns) override;
  uint64_t open(const std::string& path, uint64_t mode, uint64_t& handle) override;
  uint64_t read(uint64_t handle, std::span<uint8_t> buf, size_t& n) override;
  uint64_t write(uint64_t handle, ByteView data) override;
  uint64_t close(uint64_t handle) override;
  uint64_t truncate(uint64_t handle, uint64_t size) override;
  uint64_t lock(uint64_t handle, uint64_t op) override;
  AfcPairs deviceInfo() override;

  struct Node;
  struct OpenFile;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Node> root_;
  std::map<uint64_t, std::shared_ptr<OpenFile>> open_;
  uint64_t nextHandle_ = 1;
  int64_t now_ = 0;
  std::string model_ = "iPhone14,2";
  uint64_t total_ = 128ULL << 30, free_ = 64ULL << 30, blockSize_ = 4096;
};

// A tree in a host folder; device paths are resolved inside it and never leave it.
class DiskAfcFs : public AfcFs {
 public:
  explicit DiskAfcFs(std::string root, std::string model = "iPhone14,2");
  ~DiskAfcFs() override;

  uint64_t list(const std::string& path, std::vector<std::string>& names) override;
  uint64_t stat(const std::string& path, AfcPairs& pairs) override;
  uint64_t makeDir(const std::string& path) override;
  uint64_t remove(const std::string& path) override;
  uint64_t removeAll(const std::string& path) override;
  uint64_t rename(const std::string& from, const std::string& to) override;
  uint64_t makeLink(uint64_t type, const std::string& target, const std::string& link) override;
  uint64_t setFileTime(const std::string& path, uint64_t ns) override;
  uint64_t open(const std::string& path, uint64_t mode, uint64_t& handle) override;
  uint64_t read(uint64_t handle, std::span<uint8_t> buf, size_t& n) override;
  uint64_t write(uint64_t handle, ByteView data) override;
  uint64_t close(uint64_t handle) override;
  uint64_t truncate(uint64_t handle, uint64_t size) override;
  uint64_t lock(uint64_t handle, uint64_t op) override;
  AfcPairs deviceInfo() override;

 private:
  // The host path of a device path, or the status code that refuses it.
  uint64_t resolve(const std::string& path, std::string& host, bool mustExist = false) const;

  std::string root_;
  std::string model_;
  std::mutex mu_;
  std::map<uint64_t, int> fds_;
  uint64_t nextHandle_ = 1;
};

// One request as the service received it.
struct AfcRequest {
  uint64_t number = 0;
  uint64_t opcode = 0;
  Bytes data;
  size_t payloadSize = 0;
  // The first path of the request's data (empty for handle requests).
  std::string path;
};

// A reply the test puts in place of the service's own.
struct AfcReply {
  uint64_t opcode = afc::kOpStatus;
  Bytes data;
  Bytes payload;
  static AfcReply status(uint64_t code);
  // A data reply carrying these names, each zero-terminated (names may hold any bytes).
  static AfcReply names(const std::vector<std::string>& names);
};

class AfcServer {
 public:
  explicit AfcServer(std::shared_ptr<AfcFs> fs);

  // Serves requests on the stream until the peer closes it or sends a packet that cannot be read;
  // files left open by this connection are closed at the end.
  Status serve(Stream& s);

  // Called for every request before it is handled; a reply it returns is sent instead.
  std::function<std::optional<AfcReply>(const AfcRequest&)> intercept;

  // Requests received so far (payload bytes not kept).
  std::vector<AfcRequest> requests() const;

  AfcFs& fs() { return *fs_; }

 private:
  std::shared_ptr<AfcFs> fs_;
  mutable std::mutex mu_;
  std::vector<AfcRequest> requests_;
  bool record_ = true;

 public:
  // Stops keeping the request log (benchmarks send millions of packets).
  void setRecording(bool on) { record_ = on; }
};

// A served connection over a fresh socket pair, for tests: the client end and the serving thread.
class AfcTestPeer {
 public:
  explicit AfcTestPeer(std::shared_ptr<AfcFs> fs);
  ~AfcTestPeer();

  // The client end of the pair (once).
  StreamPtr takeClientEnd();
  AfcServer& server() { return server_; }
  // Closes the service end and waits for the serving thread.
  void stop();

 private:
  AfcServer server_;
  StreamPtr serverEnd_, clientEnd_;
  std::thread thread_;
};

// A device-service handler (as a simulated device registers it) that serves the file service on
// each connection, all connections sharing one tree:
//   device->addService(std::string(afc::kServiceName), fakes::afcServiceHandler(fs));
std::function<void(StreamPtr)> afcServiceHandler(std::shared_ptr<AfcFs> fs);

// Status code of an errno value, as the device reports it.
uint64_t afcStatusOfErrno(int err);

}  // namespace tovrax::fakes
