// A client connected to the simulated file service over a socket pair, with an in-memory tree.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "fakes/afc/fake_afc.h"
#include "services/afc.h"

namespace tovrax {

class AfcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs = std::make_shared<fakes::MemoryAfcFs>();
    fs->setNow(1700000000000000000);
    peer = std::make_unique<fakes::AfcTestPeer>(fs);
    client = std::make_unique<AfcClient>(peer->takeClientEnd());
  }
  void TearDown() override {
    (void)client->Close();
    peer->stop();
  }
  fakes::AfcServer& server() { return peer->server(); }
  // The requests of one opcode that the service received.
  std::vector<fakes::AfcRequest> requests(uint64_t opcode) {
    std::vector<fakes::AfcRequest> out;
    for (auto& r : server().requests())
      if (r.opcode == opcode) out.push_back(r);
    return out;
  }
  // Answers requests of `opcode` on `path` (any path when empty) with a status code.
  void refuse(uint64_t opcode, std::string path, uint64_t code) {
    auto prev = server().intercept;
    server().intercept = [=](const fakes::AfcRequest& r) -> std::optional<fakes::AfcReply> {
      if (r.opcode == opcode && (path.empty() || r.path == path)) return fakes::AfcReply::status(code);
      if (prev) return prev(r);
      return std::nullopt;
    };
  }

  std::shared_ptr<fakes::MemoryAfcFs> fs;
  std::unique_ptr<fakes::AfcTestPeer> peer;
  std::unique_ptr<AfcClient> client;
};

}  // namespace tovrax
