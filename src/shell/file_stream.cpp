#include "shell/file_stream.h"

#include <unistd.h>

#include <cerrno>
#include <new>

namespace tovrax::shell {

namespace {

struct FileBodyStream {
  GInputStream parent;
  std::shared_ptr<FileBody>* body;  // owned
  uint64_t position;                // bytes handed out so far
};

struct FileBodyStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(FileBodyStream, file_body_stream, G_TYPE_INPUT_STREAM)

gssize fileBodyRead(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  auto* self = reinterpret_cast<FileBodyStream*>(stream);
  const FileBody& body = **self->body;
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  uint64_t left = body.length - self->position;
  if (left == 0) return 0;
  if (count > left) count = gsize(left);
  for (;;) {
    ssize_t n = pread(body.fd, buffer, count, off_t(body.offset + self->position));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      g_set_error(error, G_IO_ERROR, g_io_error_from_errno(e), "read: %s", g_strerror(e));
      return -1;
    }
    // A file that shrank while it was sent ends the body early; the reader sees it short.
    self->position += uint64_t(n);
    return n;
  }
}

void fileBodyFinalize(GObject* object) {
  auto* self = reinterpret_cast<FileBodyStream*>(object);
  delete self->body;
  self->body = nullptr;
  G_OBJECT_CLASS(file_body_stream_parent_class)->finalize(object);
}

void file_body_stream_class_init(FileBodyStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = fileBodyFinalize;
  // The default asynchronous read runs this one on a worker thread: the loop never waits on the disk.
  G_INPUT_STREAM_CLASS(klass)->read_fn = fileBodyRead;
}

void file_body_stream_init(FileBodyStream* self) {
  self->body = nullptr;
  self->position = 0;
}

}  // namespace

GInputStream* fileBodyStream(std::shared_ptr<FileBody> body) {
  auto* s = static_cast<FileBodyStream*>(g_object_new(file_body_stream_get_type(), nullptr));
  s->body = new std::shared_ptr<FileBody>(std::move(body));
  return G_INPUT_STREAM(s);
}

}  // namespace tovrax::shell
