// The DNS reactor through the frame, with a resolver of the test's own (no real names are ever
// resolved), and the DNS cache on its own, both on an injected clock.
#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "asyn_frame/dns_cache.h"
#include "frame_fixture.h"

namespace {

using qvtest::Completion;

// Answers 127.0.0.x for every name (x from the name's length), except names that begin with
// "fail"; counts the calls per name.
std::mutex g_calls_lock;
std::map<std::string, int> g_calls;

int32_t fake_resolver(const char *host, uint32_t *addrs, uint32_t room, uint32_t *count) {
  {
    std::lock_guard<std::mutex> guard(g_calls_lock);
    ++g_calls[host];
  }
  *count = 0;
  if (std::string(host).rfind("fail", 0) == 0) return -1;
  for (uint32_t i = 0; i < 3 && i < room; ++i) {
    addrs[(*count)++] = htonl(0x7F000000u | static_cast<uint32_t>((strlen(host) + i) & 0xFF));
  }
  return 0;
}

int calls(const std::string &host) {
  std::lock_guard<std::mutex> guard(g_calls_lock);
  auto it = g_calls.find(host);
  return it == g_calls.end() ? 0 : it->second;
}

// prefix + i + suffix, built by appending (GCC 12 misreads "literal" + std::string as an
// overlapping copy).
std::string numbered(const char *prefix, int i, const char *suffix = "") {
  std::string s(prefix);
  s += std::to_string(i);
  s += suffix;
  return s;
}

class DnsReactorTest : public qvtest::FrameTest {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> guard(g_calls_lock);
      g_calls.clear();
    }
    dns_set_resolver(fake_resolver);
    FrameTest::SetUp();
  }
  void TearDown() override {
    FrameTest::TearDown();
    dns_set_resolver(nullptr);
  }

  // Looks the name up and waits for the answer; the addresses land in ips_.
  Completion lookup(const std::string &host, uint32_t room = 4) {
    uintptr_t user = ++user_;
    OP_PARA_DNS para{const_cast<char *>(host.c_str()), static_cast<uint32_t>(host.size() + 1),
                     room > 0 ? ips_ : nullptr, room};
    post(0, DEVICE_NONE, OP_DNS, &para, user);
    return wait_user(user);
  }

  uint32_t ips_[4] = {};
  uintptr_t user_ = 0;
};

TEST_F(DnsReactorTest, TwoLookupsOfOneNameMakeOneResolverCall) {
  Completion first = lookup("host.example");
  EXPECT_EQ(first.err, 0);
  EXPECT_EQ(first.para.dns._ip_count, 1u);  // the answer's first address only
  EXPECT_EQ(ips_[0], htonl(0x7F00000Cu));
  ips_[0] = 0;
  Completion second = lookup("host.example");
  EXPECT_EQ(second.err, 0);
  EXPECT_EQ(second.para.dns._ip_count, 1u);
  EXPECT_EQ(ips_[0], htonl(0x7F00000Cu));
  EXPECT_EQ(calls("host.example"), 1);

  // No room: the lookup succeeds with no address given.
  EXPECT_EQ(lookup("host.example", 0).para.dns._ip_count, 0u);
  // Thirty seconds on, the answer has expired and the resolver is asked again.
  advance(DNS_SUCCESS_LIFETIME_MS);
  lookup("host.example");
  EXPECT_EQ(calls("host.example"), 1);
  advance(1);
  lookup("host.example");
  EXPECT_EQ(calls("host.example"), 2);
}

TEST_F(DnsReactorTest, CachedFailureAnswersForFiveSeconds) {
  Completion failed = lookup("fail.example");
  EXPECT_EQ(failed.err, QV_ERR_DNS_NOT_RESOLVED);
  EXPECT_EQ(failed.para.dns._ip_count, 0u);
  advance(DNS_FAILURE_LIFETIME_MS);
  EXPECT_EQ(lookup("fail.example").err, QV_ERR_DNS_NOT_RESOLVED);
  EXPECT_EQ(calls("fail.example"), 1);
  advance(1);
  EXPECT_EQ(lookup("fail.example").err, QV_ERR_DNS_NOT_RESOLVED);
  EXPECT_EQ(calls("fail.example"), 2);
}

TEST_F(DnsReactorTest, ThirtiethNameEvictsTheLeastRecentlyUsed) {
  for (int i = 0; i < DNS_CACHE_ENTRIES; ++i) lookup(numbered("n", i, ".example"));
  lookup("thirtieth.example");
  lookup("n1.example");
  lookup("n28.example");
  EXPECT_EQ(calls("n1.example"), 1);
  EXPECT_EQ(calls("n28.example"), 1);
  lookup("n0.example");
  EXPECT_EQ(calls("n0.example"), 2);
  lookup("thirtieth.example");
  EXPECT_EQ(calls("thirtieth.example"), 1);
}

TEST_F(DnsReactorTest, NamesTooLongForAnEntryAreResolvedEveryTime) {
  const std::string longest_cached(DNS_NAME_SIZE - 1, 'a');
  const std::string too_long(DNS_NAME_SIZE, 'b');
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(lookup(longest_cached).err, 0);
    EXPECT_EQ(lookup(too_long).err, 0);
  }
  EXPECT_EQ(calls(longest_cached), 1);
  EXPECT_EQ(calls(too_long), 2);
}

TEST_F(DnsReactorTest, CancelledLookupCallsBackMinusTwo) {
  // A lookup cancelled in the same call that posted it is withdrawn before the DNS thread can
  // answer it, or answered and reported as cancelled: -2 either way, and exactly once.
  std::string host = "cancelled.example";
  OP_PARA_DNS para{const_cast<char *>(host.c_str()), static_cast<uint32_t>(host.size() + 1), ips_,
                   4};
  on_frame([&] {
    uint32_t id = 0;
    MSG_INFO info{0, MSG_INFO_CHECK_WORD, DEVICE_NONE, OP_DNS, 0, &para, 100};
    ASSERT_EQ(post_message(&info, qvtest::CallbackLog::record, 1, MSG_TIMEOUT_INFINITE, &id), 0);
    ASSERT_EQ(cancel_message_by_msgid(id), 0);
  });
  EXPECT_EQ(wait_user(100).err, MSG_CANCELLED);
  EXPECT_EQ(lookup("after.example").err, 0);
  size_t for_first = 0;
  for (const Completion &c : qvtest::CallbackLog::get().entries())
    for_first += c.info._user_data == 100;
  EXPECT_EQ(for_first, 1u);
}

// The cache on its own.
class DnsCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::frame_clock().set(5000);
    qv_set_time_ms_source(qvtest::frame_clock_ms);
    ASSERT_EQ(dns_cache_init(&cache_), 0);
  }
  void TearDown() override { qv_set_time_ms_source(nullptr); }

  void add(const std::string &name, uint32_t ip, bool failed = false) {
    DNS_ENTRY entry;
    ASSERT_EQ(dns_entry_init(&entry, name.c_str()), 0);
    entry._ip[0] = ip;
    entry._ip_count = failed ? 0 : 1;
    entry._ttl[0] = failed ? DNS_FAILURE_LIFETIME_MS : DNS_SUCCESS_LIFETIME_MS;
    entry._errcode = failed ? QV_ERR_DNS_NOT_RESOLVED : 0;
    ASSERT_EQ(dns_cache_append(&cache_, &entry), 0);
  }
  // The cached address, 0 when absent or expired.
  uint32_t ip(const std::string &name) {
    DNS_ENTRY entry;
    return dns_cache_query(&cache_, name.c_str(), &entry) == 0 ? entry._ip[0] : 0;
  }

  DNS_CACHE cache_;
};

TEST_F(DnsCacheTest, AFullCacheEvictsAnExpiredEntryBeforeTheLeastRecentlyUsed) {
  for (uint32_t i = 0; i < DNS_CACHE_ENTRIES; ++i)
    add(numbered("e", static_cast<int>(i)), 100 + i, i == 7);
  qvtest::frame_clock().advance(DNS_FAILURE_LIFETIME_MS + 1);  // e7's failure has expired
  add("new", 999);
  for (uint32_t i = 0; i < DNS_CACHE_ENTRIES; ++i) {
    if (i == 7) continue;
    EXPECT_EQ(ip(numbered("e", static_cast<int>(i))), 100 + i) << i;
  }
  EXPECT_EQ(ip("new"), 999u);
  // Nothing has expired now: the least recently used goes (e0, asked first above).
  add("newer", 998);
  EXPECT_EQ(ip("e0"), 0u);
  EXPECT_EQ(ip("e1"), 101u);
  EXPECT_EQ(ip("newer"), 998u);
}

TEST_F(DnsCacheTest, SameNameKeepsAValidEntryAndReplacesAnExpiredOne) {
  add("same", 1);
  add("same", 2);
  EXPECT_EQ(ip("same"), 1u);
  qvtest::frame_clock().advance(DNS_SUCCESS_LIFETIME_MS);
  EXPECT_EQ(ip("same"), 1u);  // valid up to and including its last millisecond
  qvtest::frame_clock().advance(1);
  EXPECT_EQ(ip("same"), 0u);
  add("same", 3);
  EXPECT_EQ(ip("same"), 3u);
  EXPECT_EQ(cache_._used, 1);
  // Only the identical name matches.
  EXPECT_EQ(ip("sam"), 0u);
  EXPECT_EQ(ip("same."), 0u);
}

TEST_F(DnsCacheTest, ClockWrapDoesNotExpireEntries) {
  qvtest::frame_clock().set(0xFFFFFF00u);
  add("wrap", 5);
  qvtest::frame_clock().advance(0x200);  // past the 32-bit wrap
  EXPECT_EQ(ip("wrap"), 5u);
}

TEST_F(DnsCacheTest, NullArgumentsAndLongNames) {
  DNS_ENTRY entry;
  EXPECT_EQ(dns_cache_query(nullptr, "x", &entry), QV_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(dns_cache_query(&cache_, nullptr, &entry), QV_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(dns_cache_append(&cache_, nullptr), QV_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(dns_cache_init(nullptr), QV_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(dns_entry_init(&entry, std::string(DNS_NAME_SIZE, 'x').c_str()),
            QV_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(dns_cache_query(&cache_, std::string(DNS_NAME_SIZE, 'x').c_str(), &entry), -1);
}

}  // namespace
