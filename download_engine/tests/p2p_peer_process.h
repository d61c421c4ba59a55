// The serving peer (testing/p2p_peer) as a child process driven through its standard input and
// output, and the file identities a hub hands out (content id, block ids, GCID).
#pragma once
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "hub_ids.h"
#include "line_process.h"
#include "peer_bytes.h"

namespace p2ptest {

using Clock = std::chrono::steady_clock;

class ServingPeer : public qvtest::LineProcess {
 public:
  explicit ServingPeer(std::vector<std::string> args)
      : LineProcess(P2P_SERVING_PEER, std::move(args), std::chrono::seconds(30)) {}
};

using fileids::bcids_of;
using fileids::block_size_for;
using fileids::cid_of;
using fileids::sha1;

using qvtest::hex;

}  // namespace p2ptest
