#include "services/syslog.h"

#include <cstring>

#include "device/manager.h"

namespace tovrax {

namespace sr = syslogrelay;

std::string trimSyslogRecord(std::string_view record) {
  size_t n = record.size();
  while (n > 0) {
    char c = record[n - 1];
    if (c != '\0' && c != '\r' && c != '\n' && c != ' ') break;
    --n;
  }
  return std::string(record.substr(0, n));
}

SyslogRelayReader::SyslogRelayReader(StreamPtr stream) : stream_(std::move(stream)), buf_(sr::kBufferSize) {}

SyslogRelayReader::~SyslogRelayReader() {
  (void)stream_->close();
  task_.join();
}

// Refills the buffer: false at the end of the stream.
Result<bool> SyslogRelayReader::fill() {
  pos_ = end_ = 0;
  size_t n = TRY(stream_->read(buf_));
  end_ = n;
  return n > 0;
}

Result<std::string> SyslogRelayReader::Next() {
  std::string record;
  bool cut = false;
  for (;;) {
    if (pos_ == end_) {
      auto more = fill();
      if (!more) return fail(std::move(more).error());
      if (!*more) return fail(errEOF);
    }
    const uint8_t* start = buf_.data() + pos_;
    const void* nul = std::memchr(start, sr::kRecordEnd, end_ - pos_);
    size_t take = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - start) + 1 : end_ - pos_;
    if (!cut) {
      size_t room = sr::kMaxRecord - record.size();
      size_t keep = take < room ? take : room;
      record.append(reinterpret_cast<const char*>(start), keep);
      cut = keep < take;
    }
    pos_ += take;
    if (nul) return trimSyslogRecord(record);
  }
}

void SyslogRelayReader::syslogLinesLoop(SyslogLines ch, Context ctx) {
  for (;;) {
    auto line = Next();
    if (line) {
      if (!ch.lines->send(std::move(*line), ctx)) break;
      continue;
    }
    if (!line.error().is(errEOF) && !ctx.done()) (void)ch.errors->trySend(std::move(line).error());
    break;
  }
  ch.errors->close();
  ch.lines->close();
}

SyslogLines SyslogRelayReader::Lines(const Context& ctx) {
  SyslogLines ch{std::make_shared<Chan<std::string>>(sr::kLinesCapacity), std::make_shared<Chan<Error>>(1)};
  task_ = spawnJoinable("syslog lines", [this, ch, ctx] { syslogLinesLoop(ch, ctx); });
  return ch;
}

Result<std::unique_ptr<SyslogRelayReader>> newSyslogRelayReader(const Context& ctx, const DeviceHandle* device) {
  if (!device) return fail("syslog relay: no device given");
  auto conn = device->Dial(ctx, sr::kServiceName);
  if (!conn) return fail(wrap("syslog relay: start service", std::move(conn).error()));
  return std::make_unique<SyslogRelayReader>(std::move(*conn));
}

Result<std::unique_ptr<SyslogRelayReader>> newSyslogRelayReader(const Context& ctx, const DeviceHandle& device) {
  return newSyslogRelayReader(ctx, &device);
}

}  // namespace tovrax
