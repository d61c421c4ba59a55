// The peer capability word and this peer's own word.
#include <atomic>

#include "common/net_interfaces.h"

namespace {

// -1 until computed.
std::atomic<int32_t> g_my_capability{-1};

}  // namespace

// Flag i lands in bit i, so the order of the parameters is the bit layout the readers below test,
// and bit 7 stays clear. Nated, bit1, bit3, bit5 and new_udt set with the rest zero give 0x6B.
int32_t set_peer_capability(uint8_t *word, int32_t nated, int32_t bit1, int32_t same_nat,
                            int32_t bit3, int32_t cdn, int32_t bit5, int32_t new_udt) {
  if (word == nullptr) return QV_ERR_INVALID_ARGUMENT;
  const int32_t flags[7] = {nated, bit1, same_nat, bit3, cdn, bit5, new_udt};
  uint8_t w = 0;
  for (int32_t i = 0; i < 7; ++i) {
    if (flags[i] != 0) w |= static_cast<uint8_t>(1u << i);
  }
  *word = w;
  return QV_SUCCESS;
}

uint8_t get_peer_capability(void) {
  int32_t cached = g_my_capability.load(std::memory_order_acquire);
  // A computed word is at most 0x7F, so a negative value can only mean that nothing is cached.
  if (cached >= 0) return static_cast<uint8_t>(cached);
  uint8_t word = 0;
  // No lock is held, so threads that both find -1 each compute the word.
  set_peer_capability(&word, qv_is_in_nat(qv_get_local_ip()), 1, 0, 1, 0, 1, 1);
  g_my_capability.store(word, std::memory_order_release);
  return word;
}

void qv_forget_peer_capability(void) {
  g_my_capability.store(-1, std::memory_order_release);
}

int32_t is_nated(uint8_t word) {
  return (word & 0x01) != 0;
}
int32_t is_same_nat(uint8_t word) {
  return (word & 0x04) != 0;
}
int32_t is_cdn(uint8_t word) {
  return (word & 0x10) != 0;
}
int32_t is_support_new_udt(uint8_t word) {
  return (word & 0x40) != 0;
}
