// The transport's counters, the peer id hash, congestion control and the RTT estimator.
#include <cstdlib>

#include "interface/qv_time.h"
#include "p2p_transfer_layer/udt/udt_define.h"

namespace {

uint16_t g_source_port = 0;
uint32_t g_seq_counter = 0;
bool g_counters_seeded = false;

// Runs once, from whichever counter function is called first, so no separate start-up call is
// needed.
void seed_counters() {
  if (g_counters_seeded) return;
  uint32_t now = 0;
  qv_time(&now);
  uint32_t ms = 0;
  qv_time_ms(&ms);
  // A generator of the module's own so that other users of the process's rand() do not repeat
  // our counters.
  uint32_t state = now ^ (ms << 16) ^ 0x9E3779B9u;
  state = state * 1103515245u + 12345u;
  // The upper half of the state becomes the port, since the low bits of such a generator repeat in
  // short cycles.
  g_source_port = static_cast<uint16_t>(state >> 16);
  state = state * 1103515245u + 12345u;
  g_seq_counter = state;
  g_counters_seeded = true;
}

}  // namespace

// Orders by local port, remote port, then hash; keys alike in all three count as the same entry in
// an ordered container.
bool operator<(const UDT_KEY &a, const UDT_KEY &b) {
  if (a._local_port != b._local_port) return a._local_port < b._local_port;
  if (a._remote_port != b._remote_port) return a._remote_port < b._remote_port;
  return a._remote_hash < b._remote_hash;
}

uint16_t udt_generate_source_port(void) {
  seed_counters();
  // Port 0 marks "any" in a SYN's destination: never hand it out.
  if (g_source_port == 0) ++g_source_port;
  // After 65535 the counter wraps to 0, which the check above turns into 1 on the next call.
  return g_source_port++;
}

uint32_t udt_get_seq_num(void) {
  seed_counters();
  // Successive results lie 64000 apart, wrapping modulo 2^32.
  g_seq_counter += 64000u;
  return g_seq_counter;
}

void udt_set_seq_counter(uint32_t value) {
  // Seeding first keeps a later first use of the counters from overwriting the value set here.
  seed_counters();
  g_seq_counter = value;
}

uint32_t udt_get_mtu_size(void) { return UDT_MTU; }

uint32_t udt_hash_peerid(const char *peerid) {
  uint32_t h = 0;
  for (int i = 0; i < 16 && peerid[i] != '\0'; ++i) {
    // The cast through int8_t makes bytes from 0x80 up negative whatever the platform's char is:
    // 0xFF subtracts 1.
    h = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(peerid[i])));
    uint32_t g = h & 0xF0000000u;
    if (g != 0) {
      // Folds the top four bits back in, keeping h below 2^28: 0x12345678 becomes 0x02345668.
      h ^= g >> 24;
      h &= ~g;
    }
  }
  return h;
}

uint32_t udt_local_peerid_hashcode(void) { return udt_hash_peerid(ptl_local_peerid()); }

uint32_t udt_now(void) {
  uint32_t now = 0;
  qv_time_ms(&now);
  return now;
}

// ---- congestion control ----

#define UDT_CC_CEILING (320u * UDT_MSS)
#define UDT_CC_THRESHOLD_FLOOR (16u * UDT_MSS)

void udt_cc_init(UDT_CONGESTION *cc) {
  cc->_mss = UDT_MSS;
  cc->_window = UDT_MSS;
  cc->_threshold = UDT_CC_CEILING;
}

void udt_cc_grow(UDT_CONGESTION *cc) {
  if (cc->_window < cc->_threshold) {
    cc->_window += cc->_mss;
  } else {
    // From the threshold on growth slows: at a window of 16 segments one call adds a sixteenth of
    // a segment.
    cc->_window += cc->_mss * cc->_mss / cc->_window;
  }
  if (cc->_window > UDT_CC_CEILING) cc->_window = UDT_CC_CEILING;
}

static uint32_t loss_threshold(const UDT_CONGESTION *cc) {
  // Seven eighths, split so the product cannot overflow: 100 gives 84 + 3 = 87.
  uint32_t t = cc->_window / 8u * 7u + cc->_window % 8u * 7u / 8u;
  return t < UDT_CC_THRESHOLD_FLOOR ? UDT_CC_THRESHOLD_FLOOR : t;
}

void udt_cc_loss_repeated_ack(UDT_CONGESTION *cc) {
  cc->_threshold = loss_threshold(cc);
  cc->_window = cc->_threshold;
}

void udt_cc_loss_timeout(UDT_CONGESTION *cc) {
  cc->_threshold = loss_threshold(cc);
  uint32_t w = cc->_window / 4u * 3u + cc->_window % 4u * 3u / 4u;
  // The window falls below the threshold, so udt_cc_grow climbs by whole segments again until it
  // gets there.
  cc->_window = w < cc->_mss ? cc->_mss : w;
}

uint32_t udt_cc_window(const UDT_CONGESTION *cc) { return cc->_window / cc->_mss * cc->_mss; }

// ---- RTT ----

#define UDT_RTO_MAX 15000
#define UDT_BACKOFF_MAX 1024u

void udt_rtt_init(UDT_RTT *rtt) {
  rtt->_srtt = 0;
  rtt->_variance = 3000;
  rtt->_rto = 3000;
  rtt->_timeout_passes = 0;
  rtt->_backoff = 2;
  rtt->_first_sample = true;
}

void udt_rtt_update(UDT_RTT *rtt, uint32_t sample) {
  int32_t s = sample == 0 ? 1 : static_cast<int32_t>(sample > 0x7FFFFFFFu ? 0x7FFFFFFF : sample);
  if (rtt->_first_sample) {
    rtt->_first_sample = false;
    rtt->_rto = s < 30 ? 30 : s;
    rtt->_variance = s;
    return;
  }
  // The deviation below is measured from the average before this sample.
  int32_t old = rtt->_srtt;
  rtt->_srtt += (s - rtt->_srtt) / 8;
  rtt->_variance += (std::abs(s - old) - rtt->_variance) / 4;
  int64_t rto = static_cast<int64_t>(rtt->_srtt) + 4 * static_cast<int64_t>(rtt->_variance);
  rtt->_rto = rto > UDT_RTO_MAX ? UDT_RTO_MAX : static_cast<int32_t>(rto);
}

void udt_rtt_timeout_pass(UDT_RTT *rtt) {
  ++rtt->_timeout_passes;
  // Doubling starts with the eleventh pass since the last reset and reaches 1024 at the
  // nineteenth.
  if (rtt->_timeout_passes > 10 && rtt->_backoff < UDT_BACKOFF_MAX) rtt->_backoff *= 2;
}

void udt_rtt_acked_fresh(UDT_RTT *rtt) {
  rtt->_timeout_passes = 0;
  rtt->_backoff = 2;
}

uint32_t udt_rtt_timeout(const UDT_RTT *rtt) {
  int32_t rto = rtt->_rto < 1 ? 1 : rtt->_rto;
  return static_cast<uint32_t>(rto) * rtt->_backoff;
}
