#include "shell/socket_limit.h"

#include <algorithm>

namespace tovrax::shell {

bool MessageMeter::feed(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n && !refused_;) {
    uint8_t b = p[i];
    switch (state_) {
      case State::first: {
        uint8_t opcode = b & 0x0f;
        control_ = (opcode & 0x08) != 0;
        if (!control_ && opcode != 0) messageBytes_ = 0;  // a new message; 0 continues the last one
        state_ = State::second;
        ++i;
        break;
      }
      case State::second: {
        masked_ = (b & 0x80) != 0;
        uint8_t len = b & 0x7f;
        frameLeft_ = 0;
        lengthBytes_ = len == 126 ? 2 : len == 127 ? 8 : 0;
        if (lengthBytes_ == 0) frameLeft_ = len;
        ++i;
        if (lengthBytes_ == 0) headerDone();
        else state_ = State::length;
        break;
      }
      case State::length:
        // An 8-byte length above 2^56 would shift out: it is over any limit anyway.
        if (frameLeft_ >> 56) {
          refused_ = true;
          break;
        }
        frameLeft_ = (frameLeft_ << 8) | b;
        ++i;
        if (--lengthBytes_ == 0) headerDone();
        break;
      case State::mask:
        ++i;
        if (--maskBytes_ == 0) state_ = frameLeft_ ? State::payload : State::first;
        break;
      case State::payload: {
        uint64_t take = std::min<uint64_t>(frameLeft_, n - i);
        frameLeft_ -= take;
        i += size_t(take);
        if (frameLeft_ == 0) state_ = State::first;
        break;
      }
    }
  }
  return !refused_;
}

void MessageMeter::headerDone() {
  if (frameLeft_ > limit_) refused_ = true;
  if (!control_) {
    messageBytes_ += frameLeft_;
    if (messageBytes_ > limit_) refused_ = true;
  }
  if (masked_) {
    maskBytes_ = 4;
    state_ = State::mask;
  } else {
    state_ = frameLeft_ ? State::payload : State::first;
  }
}

}  // namespace tovrax::shell

// The GObject type of the metered input, in C form as GLib wants it.
struct TovraxMeteredInput {
  GFilterInputStream parent;
  tovrax::shell::MessageMeter* meter;
};
struct TovraxMeteredInputClass {
  GFilterInputStreamClass parent_class;
};

static void tovrax_metered_input_pollable_init(GPollableInputStreamInterface* iface);
G_DEFINE_TYPE_WITH_CODE(TovraxMeteredInput, tovrax_metered_input, G_TYPE_FILTER_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, tovrax_metered_input_pollable_init))

namespace {

TovraxMeteredInput* metered(gpointer p) {
  return G_TYPE_CHECK_INSTANCE_CAST(p, tovrax_metered_input_get_type(), TovraxMeteredInput);
}
GInputStream* baseOf(gpointer p) { return g_filter_input_stream_get_base_stream(G_FILTER_INPUT_STREAM(p)); }

// Passes what was read through the meter; a refused message turns the read into an error.
gssize metering(TovraxMeteredInput* self, gssize n, const void* buffer, GError** error) {
  if (n > 0 && !self->meter->feed(static_cast<const uint8_t*>(buffer), size_t(n))) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE, "the message is larger than the largest the page sends");
    return -1;
  }
  return n;
}

gssize meteredRead(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  auto* self = metered(stream);
  if (self->meter->refused()) return metering(self, 1, buffer, error);
  return metering(self, g_input_stream_read(baseOf(stream), buffer, count, cancellable, error), buffer, error);
}

gssize meteredReadNonblocking(GPollableInputStream* stream, void* buffer, gsize count, GError** error) {
  auto* self = metered(stream);
  if (self->meter->refused()) return metering(self, 1, buffer, error);
  auto* base = G_POLLABLE_INPUT_STREAM(baseOf(stream));
  return metering(self, g_pollable_input_stream_read_nonblocking(base, buffer, count, nullptr, error), buffer, error);
}

gboolean meteredCanPoll(GPollableInputStream* stream) {
  GInputStream* base = baseOf(stream);
  return G_IS_POLLABLE_INPUT_STREAM(base) && g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(base));
}
gboolean meteredIsReadable(GPollableInputStream* stream) {
  return g_pollable_input_stream_is_readable(G_POLLABLE_INPUT_STREAM(baseOf(stream)));
}
GSource* meteredCreateSource(GPollableInputStream* stream, GCancellable* cancellable) {
  GSource* base = g_pollable_input_stream_create_source(G_POLLABLE_INPUT_STREAM(baseOf(stream)), nullptr);
  GSource* source = g_pollable_source_new_full(stream, base, cancellable);
  g_source_unref(base);
  return source;
}

}  // namespace

static void tovrax_metered_input_finalize(GObject* object) {
  delete metered(object)->meter;
  G_OBJECT_CLASS(tovrax_metered_input_parent_class)->finalize(object);
}
static void tovrax_metered_input_init(TovraxMeteredInput* self) { self->meter = nullptr; }
static void tovrax_metered_input_class_init(TovraxMeteredInputClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = tovrax_metered_input_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = meteredRead;
}
static void tovrax_metered_input_pollable_init(GPollableInputStreamInterface* iface) {
  iface->can_poll = meteredCanPoll;
  iface->is_readable = meteredIsReadable;
  iface->create_source = meteredCreateSource;
  iface->read_nonblocking = meteredReadNonblocking;
}

namespace tovrax::shell {

GInputStream* newMeteredInput(GInputStream* base, uint64_t limit) {
  auto* stream = metered(g_object_new(tovrax_metered_input_get_type(), "base-stream", base, nullptr));
  stream->meter = new MessageMeter(limit);
  return G_INPUT_STREAM(stream);
}

bool meteredInputRefused(GInputStream* stream) { return metered(stream)->meter->refused(); }

}  // namespace tovrax::shell
