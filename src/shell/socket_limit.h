// A bound on whole WebSocket messages as their bytes arrive. libsoup caps each frame, but keeps the
// fragments of one message until its last one: a message sent as many small fragments would be
// held whole, however large. The meter reads the frame headers as they pass and refuses a message
// as soon as its fragments announce more than the bound, before their payload is read.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <cstdint>

namespace tovrax::shell {

class MessageMeter {
 public:
  explicit MessageMeter(uint64_t limit) : limit_(limit) {}
  // Follows the bytes the peer sent; false once a data message (all its fragments) or a frame
  // announces more than the limit. Stays false.
  bool feed(const uint8_t* bytes, size_t n);
  bool refused() const { return refused_; }

 private:
  enum class State { first, second, length, mask, payload };
  uint64_t limit_;
  State state_ = State::first;
  bool control_ = false, masked_ = false, refused_ = false;
  int lengthBytes_ = 0, maskBytes_ = 0;
  uint64_t frameLeft_ = 0, messageBytes_ = 0;
  void headerDone();
};

// The input of a socket's stream, passed through a MessageMeter: a read that brings a message over
// the limit fails with G_IO_ERROR_MESSAGE_TOO_LARGE, and libsoup closes the socket. Pollable, as
// libsoup's WebSocket reads it. Takes a reference on `base`.
GInputStream* newMeteredInput(GInputStream* base, uint64_t limit);
// Whether the stream refused a message (tests, logs).
bool meteredInputRefused(GInputStream* stream);

}  // namespace tovrax::shell
