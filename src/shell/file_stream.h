// A local file's body as a GLib input stream, read with pread from the open descriptor: what
// WebKit's custom-scheme responses and the browser transport's streamed responses read from.
#pragma once

#include <gio/gio.h>

#include <memory>

#include "shell/assets.h"

namespace tovrax::shell {

// A new stream over [body->offset, body->offset + body->length); it keeps `body` alive.
GInputStream* fileBodyStream(std::shared_ptr<FileBody> body);

}  // namespace tovrax::shell
