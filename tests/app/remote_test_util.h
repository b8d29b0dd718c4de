// Shared set-up of the remote-service tests: a loopback HTTPS service with its own authority,
// a signing chain, and a remote state over a temporary state folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/logging.h"
#include "app/remote_state.h"
#include "fakes/remote/remote_fakes.h"
#include "test_util.h"

namespace tovrax::app::testing {

// Captures every record of the process logger while alive.
class LogCapture : public log::Sink {
 public:
  void write(const log::Record& r) override {
    std::lock_guard lk(mu);
    std::string line = r.message;
    for (const auto& a : r.attrs) line += " " + a.key + "=" + a.value;
    lines.push_back(line);
  }
  std::string all() {
    std::lock_guard lk(mu);
    std::string s;
    for (auto& l : lines) s += l + "\n";
    return s;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

struct ScopedLogCapture {
  std::shared_ptr<LogCapture> sink = std::make_shared<LogCapture>();
  std::shared_ptr<log::Sink> old = processLogger();
  ScopedLogCapture() { setProcessLogger(sink); }
  ~ScopedLogCapture() { setProcessLogger(old); }
};

inline std::string configPayload(int64_t iat, const std::string& latest = "20261107", const std::string& extra = "") {
  return "{\"latest\":\"" + latest + "\",\"min\":\"\",\"url\":\"https://tovrax.app/download\",\"notes\":\"n\",\"notesEn\":\"e\",\"iat\":" +
         std::to_string(iat) + extra + "}";
}

// A remote service whose configuration reply can be swapped; run reports are kept.
class RemoteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    caFile = ca.caFile(dir.path());
    keys[chain.rootKeyId()] = chain.root.publicRaw;
    server = fakes::HttpServer::start([this](const fakes::HttpRequestIn& r) { return handle(r); }, &ca).value();
    client = std::make_unique<BackendClient>(server->url(), ClientOptions{caFile});
    files = std::make_unique<StateFiles>(dir.path());
  }
  void TearDown() override { server->stop(); }

  virtual fakes::HttpAnswer handle(const fakes::HttpRequestIn& r) {
    std::lock_guard lk(mu);
    if (r.path == std::string(kConfigPath)) {
      if (!configEnvelope.empty()) return {200, "{\"config\":\"" + configEnvelope + "\"}"};
      return {503, "{\"error\":\"down\"}"};
    }
    if (r.path == std::string(kRunReportPath)) {
      if (reportsDown) return {503, ""};
      reports.push_back(r.body);
      return {204, ""};
    }
    return {404, ""};
  }

  void setReportsDown(bool down) {
    std::lock_guard lk(mu);
    reportsDown = down;
  }
  void serveConfig(const std::string& envelope) {
    std::lock_guard lk(mu);
    configEnvelope = envelope;
  }

  RemoteDeps deps() {
    RemoteDeps d;
    d.client = client.get();
    d.files = files.get();
    d.keys = [this]() -> const KeyMap& { return keys; };
    d.unixNow = [this] { return now.load(); };
    d.installationId = [] { return std::string("0123456789abcdef0123456789abcdef"); };
    d.runId = "00000000000000aa";
    return d;
  }

  TempDir dir;
  fakes::SigningChain chain;
  KeyMap keys;
  fakes::TestCa ca = fakes::TestCa::generate();
  std::string caFile;
  std::unique_ptr<fakes::HttpServer> server;
  std::unique_ptr<BackendClient> client;
  std::unique_ptr<StateFiles> files;
  std::atomic<int64_t> now{1'800'000'000};

  std::mutex mu;
  std::string configEnvelope;
  bool reportsDown = false;
  std::vector<std::string> reports;
};

}  // namespace tovrax::app::testing
