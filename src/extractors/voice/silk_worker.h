// The SILK decoder runs as a long-lived node process on the decoder module of the resources. The
// program talks to it over its standard streams in length-prefixed frames: SILK bytes in, PCM or
// an error text out, never a path. A worker that dies, answers out of frame or overruns its
// deadline is killed (that request fails) and started again for the next request.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace tovrax::extractors::voice {

// The PCM rate the decoder is asked for.
inline constexpr int kSilkSampleRate = 24000;
// Frames the worker answers with.
inline constexpr uint8_t kFramePcm = 0, kFrameError = 1, kFrameReady = 2;
// The largest SILK input handed to the worker, and the most an error text may hold.
inline constexpr size_t kMaxSilkInput = size_t{64} << 20;
inline constexpr size_t kMaxWorkerError = 4096;
// PCM may be at most this many times the input plus the slack (the app's lowest bit rates give
// about 64 times); a larger length is a misanswer and is refused before anything is allocated.
inline constexpr size_t kPcmPerInputByte = 256;
inline constexpr size_t kPcmSlack = size_t{1} << 20;

struct SilkWorkerOptions {
  // The node program: an absolute path, or a name looked up in PATH.
  std::filesystem::path node = "node";
  // The worker script; empty: none (every decode fails, logged once).
  std::filesystem::path script;
  // How long the worker may take to load its decoder.
  std::chrono::milliseconds startTimeout{15000};
  // A request's deadline: this, plus one second per MiB of input.
  std::chrono::milliseconds requestTimeout{10000};
};

class SilkWorker {
 public:
  explicit SilkWorker(SilkWorkerOptions options) : options_(std::move(options)) {}
  ~SilkWorker() { stop(); }
  SilkWorker(const SilkWorker&) = delete;
  SilkWorker& operator=(const SilkWorker&) = delete;

  // The PCM of one SILK file, or an error. One request at a time; others wait their turn.
  Result<Bytes> decode(ByteView silk);
  // Kills the worker, if one runs; the next decode starts another.
  void stop();

  // For tests and the benchmark: requests answered or attempted, and workers started.
  int64_t requests() const;
  int64_t starts() const;
  pid_t pid() const;

 private:
  Status start();
  void killLocked();
  Result<Bytes> exchange(ByteView silk);

  SilkWorkerOptions options_;
  mutable std::mutex mu_;
  pid_t pid_ = -1;
  int in_ = -1;   // the worker's standard input
  int out_ = -1;  // the worker's standard output
  int64_t requests_ = 0, starts_ = 0;
  bool warned_ = false;
};

// The worker the converter uses: made on first use from the options set last (by main: node from
// PATH, the script of the program's resources).
void configureSilkWorker(SilkWorkerOptions options);
SilkWorker& sharedSilkWorker();
// Stops the shared worker (when the window has closed).
void stopSharedSilkWorker();

// One decode by a process started for it alone (the benchmark's comparison).
Result<Bytes> decodeWithFreshWorker(const SilkWorkerOptions& options, ByteView silk);

}  // namespace tovrax::extractors::voice
