// CDN and cloud sources of a connect manager: CDN servers and peers named by the hubs, and the
// cloud offline-download service's sources. They live in a list of their own, get pipes that
// the per-task limits do not count, are retried every cycle without a retry budget, and the CDN
// hub's nodes can be switched off as a group (the CDN mode).
#include <algorithm>
#include <cstring>
#include <string>

#include "connect_manager/connect_manager.h"
#include "connect_manager/connect_manager_setting.h"
#include "connect_manager/connect_manager_source_map.h"
#include "connect_manager/pipe_kind_ops.h"
#include "interface/qv_network.h"

namespace {

constexpr uint8_t kCdnPeerCapability = 0x1A;  // CDN node, not behind a NAT
// Hub and cloud peers are all entered under this id, whatever peer_id the caller passes, so only
// address and port tell them apart.
constexpr char kCdnPeerId[] = "0000000000000000";
// Reached step by step: each update pass adds at most one pipe to a resource. Kinds other than
// HTTP stop at one pipe.
constexpr uint32_t kCdnHttpMaxPipes = 4;

std::string lower_scheme(const char *text, uint32_t length) {
  std::string s(text != nullptr ? text : "", text != nullptr ? length : 0);
  for (char &c : s) {
    if (c == ':') break;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The match is case-sensitive, so the URL must have been through lower_scheme. With position 0,
// rfind tests the start only and does not search the whole string.
bool is_http(const std::string &url) {
  return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

bool is_ftp(const std::string &url) {
  return url.rfind("ftp://", 0) == 0;
}

// The index record wins over the resource's own source code, which is read only when the resource
// has no record.
uint8_t from_of(CONNECT_MANAGER *m, RESOURCE *res) {
  const CM_SOURCE_RECORD *r = cm_index_record(m->_index, res);
  return r != nullptr ? r->_from : cm_resource_get_from(res);
}

// Peers are recognised by their source code, HTTP servers by the mark set in
// cm_add_farlo_server_resource. An FTP resource always answers false, since that mark is set on
// HTTP URLs only.
bool is_cloud(CONNECT_MANAGER *m, RESOURCE *res) {
  if (res->_kind == RESOURCE_KIND_PEER) return from_of(m, res) == CM_PEER_FROM_CLOUD;
  return res->_kind == RESOURCE_KIND_HTTP && cm_resource_is_farlo(res) != 0;
}

// Creates and opens one pipe, and lists it only once the open has succeeded, so a failed pipe
// never reaches the update pass. Kinds other than peer and FTP get an HTTP pipe.
int32_t create_single_cdn_pipe(CONNECT_MANAGER *m, RESOURCE *res) {
  uint32_t kind = res->_kind == RESOURCE_KIND_PEER  ? PIPE_KIND_PEER
                  : res->_kind == RESOURCE_KIND_FTP ? PIPE_KIND_FTP
                                                    : PIPE_KIND_HTTP;
  PIPE_INFO *pipe = nullptr;
  int32_t ret = cm_pipe_create(kind, m->_owner, res, &pipe, nullptr);
  if (ret != 0 || pipe == nullptr) return ret != 0 ? ret : -1;
  dp_set_pipe_interface(pipe, &m->_pipe_interface);
  ++RES_PIPE_NUM(res);
  ret = cm_pipe_open(pipe);
  if (ret != 0) {
    ++m->_report[7];
    // The pipe is closed directly and the count lowered by hand; cm_close_cdn_pipe does both, so
    // using it here would call for dropping the decrement below.
    cm_pipe_close(pipe);
    --RES_PIPE_NUM(res);
    return ret;
  }
  ret = list_push(&m->_cdn_pipe_list, pipe);
  return ret == 0x0FFFFFFF ? -1 : ret;
}

// A new server of the CDN list: the live server map, the list, report word 6.
int32_t enter_cdn_server(CONNECT_MANAGER *m, RESOURCE *res, const std::string &url) {
  // Takes over the resource: when the push fails it is destroyed here, and the caller must not
  // touch it after a non-zero answer.
  int32_t ret = list_push(&m->_cdn_res_list, res);
  if (ret != 0) {
    cm_resource_destroy(&res);
    return ret == 0x0FFFFFFF ? -1 : ret;
  }
  CM_SOURCE_RECORD record;
  record._is_server = true;
  record._in_map = true;
  // This is the text with its scheme lowered, the same form the add functions pass to
  // cm_index_server_exists.
  record._url = url;
  cm_index_add(m->_index, res, record);
  // Keeps the peak, not the current size: a list that grew to 3 and shrank to 1 leaves 3 here.
  m->_report[6] = std::max(m->_report[6], list_size(&m->_cdn_res_list));
  return 0;
}

RESOURCE *create_server(const std::string &url, const std::string &ref) {
  const PIPE_KIND_OPS *ops = cm_get_pipe_kind_ops(is_ftp(url) ? PIPE_KIND_FTP : PIPE_KIND_HTTP);
  if (ops == nullptr || ops->_server_resource_create == nullptr) return nullptr;
  RESOURCE *res = nullptr;
  if (ops->_server_resource_create(url.data(), static_cast<uint32_t>(url.size()),
                                   ref.empty() ? nullptr : ref.data(),
                                   static_cast<uint32_t>(ref.size()), 0, &res) != 0)
    return nullptr;
  return res;
}

}  // namespace

int32_t cm_add_cdn_server_resource(CONNECT_MANAGER *manager, uint32_t file_index, const char *url,
                                   uint32_t url_length, const char *ref_url, uint32_t ref_length) {
  CONNECT_MANAGER *m = nullptr;
  if (cm_get_sub_connect_manager(manager, file_index, &m) != 0) return 0;
  if (url == nullptr || url_length == 0 || url_length >= CM_URL_MAX_LENGTH) return 0;
  std::string text = lower_scheme(url, url_length);
  // An overlong referrer is dropped, while an overlong URL refuses the whole source.
  std::string ref = ref_length < CM_URL_MAX_LENGTH ? lower_scheme(ref_url, ref_length) : "";
  // Tested before the limit, so a known URL answers CM_ERR_SERVER_EXISTS even when the list is
  // full.
  if (cm_index_server_exists(m->_index, text.data(), url_length)) return CM_ERR_SERVER_EXISTS;
  if (list_size(&m->_cdn_res_list) >= cm_cdn_res_num()) return 0;
  if (!is_http(text) && !is_ftp(text)) return 0;
  RESOURCE *res = create_server(text, ref);
  if (res == nullptr) return 0;
  set_resource_level(res, RESOURCE_LEVEL_ORIGIN);
  int32_t ret = enter_cdn_server(m, res, text);
  if (ret != 0) return ret;
  // The update pass holds back only hub peers by the mode, so this server gets its pipe there even
  // if the mode is still 0.
  if (m->_cdn_mode == 0 && qv_get_net_type() == QV_NET_TYPE_WIFI) return 0;  // next cycle
  // The result is ignored on purpose of the list: the resource stays in it, and the next update
  // pass tries again.
  create_single_cdn_pipe(m, res);
  return 0;
}

int32_t cm_add_cdn_peer_resource(CONNECT_MANAGER *manager, uint32_t file_index, const char *peer_id,
                                 const uint8_t *gcid, uint64_t file_size, uint8_t capability,
                                 uint32_t ip, uint16_t tcp_port, uint16_t udp_port, uint8_t,
                                 uint8_t from) {
  if (cm_is_enable_peer_download() == 0 || cm_is_enable_p2p_download() == 0) return 0;
  CONNECT_MANAGER *m = nullptr;
  // The null test must come first, because the origin-only flag is read before the lookup runs.
  if (manager == nullptr || manager->_is_only_using_origin_server != 0 ||
      cm_get_sub_connect_manager(manager, file_index, &m) != 0)
    return 0;
  if (list_size(&m->_cdn_res_list) >= cm_cdn_res_num()) return 0;
  LIST *cdn = &m->_cdn_res_list;
  // Duplicates are sought by address and TCP port among the peers of the CDN list only; ids would
  // not do, as hub and cloud peers share one.
  for (LIST_NODE *n = LIST_BEGIN(*cdn); n != LIST_END(*cdn); n = LIST_NEXT(n)) {
    const CM_SOURCE_RECORD *r = cm_index_record(m->_index, static_cast<RESOURCE *>(n->_data));
    if (r != nullptr && !r->_is_server && r->_ip == ip && r->_tcp_port == tcp_port)
      return CM_ERR_PEER_EXISTS;
  }
  std::string id;
  if (from == CM_PEER_FROM_CDN_HUB || from == CM_PEER_FROM_CLOUD) {
    capability = kCdnPeerCapability;
    id = kCdnPeerId;
  } else {
    // At least 16 characters are needed and just the first 16 are kept. strnlen stops there, so
    // the id needs no terminator.
    if (peer_id == nullptr || strnlen(peer_id, 16) != 16) return 0;
    id.assign(peer_id, 16);
  }
  cm_count_added_peer_report(m, capability, from);
  const PIPE_KIND_OPS *ops = cm_get_pipe_kind_ops(PIPE_KIND_PEER);
  if (ops == nullptr || ops->_peer_resource_create == nullptr) return 0;
  RESOURCE *res = nullptr;
  if (ops->_peer_resource_create(&res, id.c_str(), gcid, file_size, capability, ip, tcp_port,
                                 udp_port, RESOURCE_LEVEL_ORIGIN, from) != 0 ||
      res == nullptr)
    return 0;
  set_resource_level(res, RESOURCE_LEVEL_ORIGIN);
  int32_t ret = list_push(cdn, res);
  if (ret != 0) {
    cm_resource_destroy(&res);
    return ret == 0x0FFFFFFF ? -1 : ret;
  }
  // The address and port feed the duplicate scan above, and _from is what from_of later reads to
  // tell hub and cloud peers apart.
  CM_SOURCE_RECORD record;
  record._peer_id = id;
  record._ip = ip;
  record._tcp_port = tcp_port;
  record._from = from;
  record._capability = capability;
  cm_index_add(m->_index, res, record);
  m->_report[6] = std::max(m->_report[6], list_size(cdn));
  // A hub peer added while the mode is 0 waits until the mode is switched on. A peer with a source
  // code other than these three gets its first pipe from the next update pass.
  if ((from == CM_PEER_FROM_CDN_HUB && m->_cdn_mode != 0) || from == CM_PEER_FROM_CDN ||
      from == CM_PEER_FROM_CLOUD)
    create_single_cdn_pipe(m, res);
  return 0;
}

// Differs from cm_add_cdn_server_resource in that neither the resource limit nor the Wi-Fi wait
// applies: a cloud server is entered and tried at once even when the CDN list is full.
int32_t cm_add_farlo_server_resource(CONNECT_MANAGER *manager, uint32_t file_index, const char *url,
                                     uint32_t url_length, const char *ref_url, uint32_t ref_length,
                                     const char *cookie, uint32_t cookie_length) {
  CONNECT_MANAGER *m = nullptr;
  if (cm_get_sub_connect_manager(manager, file_index, &m) != 0) return 0;
  if (url == nullptr || url_length == 0 || url_length >= CM_URL_MAX_LENGTH) return 0;
  std::string text = lower_scheme(url, url_length);
  std::string ref = ref_length < CM_URL_MAX_LENGTH ? lower_scheme(ref_url, ref_length) : "";
  if (cm_index_server_exists(m->_index, text.data(), url_length)) return CM_ERR_SERVER_EXISTS;
  if (!is_http(text) && !is_ftp(text)) return 0;
  RESOURCE *res = create_server(text, ref);
  if (res == nullptr) return 0;
  // Cookies and the cloud mark are set before the first pipe is created from the resource. FTP
  // resources get neither.
  if (is_http(text)) {
    const PIPE_KIND_OPS *ops = cm_get_pipe_kind_ops(PIPE_KIND_HTTP);
    if (ops->_resource_set_cookies != nullptr)
      ops->_resource_set_cookies(res, cookie, cookie != nullptr ? cookie_length : 0);
    if (ops->_resource_set_farlo != nullptr) ops->_resource_set_farlo(res, 1);
  }
  int32_t ret = enter_cdn_server(m, res, text);
  if (ret != 0) return ret;
  create_single_cdn_pipe(m, res);
  return 0;
}

// Does not take the pipe out of _cdn_pipe_list; the caller has to do that. The resource is read
// before the close, after which the pipe must not be used, and the test for zero keeps the
// unsigned count from wrapping.
int32_t cm_close_cdn_pipe(CONNECT_MANAGER *, PIPE_INFO *pipe) {
  RESOURCE *res = pipe->_resource;
  int32_t ret = cm_pipe_close(pipe);
  if (res != nullptr && RES_PIPE_NUM(res) > 0) --RES_PIPE_NUM(res);
  return ret;
}

// Pipes go first, because closing one still writes to its resource's count. With keep_resources
// set, the resources stay listed with their counts lowered, so a later update pass can open pipes
// for them again.
int32_t cm_destroy_cdn_pipes_and_res(CONNECT_MANAGER *m, int32_t keep_resources) {
  void *data = nullptr;
  while (list_size(&m->_cdn_pipe_list) != 0 && list_pop(&m->_cdn_pipe_list, &data) == 0)
    cm_close_cdn_pipe(m, static_cast<PIPE_INFO *>(data));
  if (keep_resources != 0) return 0;
  while (list_size(&m->_cdn_res_list) != 0 && list_pop(&m->_cdn_res_list, &data) == 0) {
    auto *res = static_cast<RESOURCE *>(data);
    // The index knows the resource by its pointer, so the entry is dropped while that pointer is
    // still valid.
    cm_index_forget(m->_index, res);
    cm_resource_destroy(&res);
  }
  return 0;
}

// Works in two passes: pipes are measured and failed or idle ones dropped, then resources with
// room get a new pipe. In this order a resource that has just lost its pipe can get another in the
// same call.
int32_t cm_update_cdn_pipes(CONNECT_MANAGER *m) {
  uint32_t now = cm_now_ms();
  bool below_mobile = static_cast<uint32_t>(qv_get_net_type()) < QV_NET_TYPE_CELLULAR;
  LIST *pipes = &m->_cdn_pipe_list;
  LIST_NODE *n = LIST_BEGIN(*pipes);
  while (n != LIST_END(*pipes)) {
    // Taken before the body runs, since the node may be erased below.
    LIST_NODE *next = LIST_NEXT(n);
    auto *pipe = static_cast<PIPE_INFO *>(n->_data);
    RESOURCE *res = pipe->_resource;
    if (pipe->_state == PIPE_STATE_DOWNLOADING) {
      cm_update_data_pipe_speed(pipe);
      if (below_mobile) m->_is_cdn_only = 1;
      // Holds for the first download of a resource that has had no failure. Moving the state on
      // from RESOURCE_STATE_NEW keeps the report from counting it again.
      if (res != nullptr && res->_retry_count == 0 && res->_state == RESOURCE_STATE_NEW) {
        cm_count_connected_report(m, res);
        res->_state = 1;
      }
    } else {
      pipe->_speed = 0;
    }
    // A pipe is idle when it is downloading at speed 0 for longer than the test time since its
    // dispatch; 0xFFFFFFFF is excluded as a dispatch time. The signed difference survives a clock
    // wrap: dispatched at 0xFFFFFF00 and seen at 0x100, the pipe has waited 512 ms.
    bool idle = pipe->_state == PIPE_STATE_DOWNLOADING && pipe->_dispatch_time != 0xFFFFFFFFu &&
                pipe->_speed == 0 &&
                static_cast<int32_t>(now - pipe->_dispatch_time) >
                    static_cast<int32_t>(cm_pipe_speed_test_time());
    if (pipe->_state == PIPE_STATE_FAILED || idle) {
      ++m->_report[7];
      // The count sets no limit on retries here, but a non-zero value keeps the resource out of
      // the connected report above.
      if (res != nullptr) ++res->_retry_count;
      cm_close_cdn_pipe(m, pipe);
      list_erase(pipes, n);
    }
    n = next;
  }
  // The flag is raised only by a downloading pipe on a network type below cellular, and falls once
  // the last CDN pipe is gone, before new ones are opened below.
  if (list_size(pipes) == 0 && m->_is_cdn_only != 0) m->_is_cdn_only = 0;
  LIST *cdn = &m->_cdn_res_list;
  for (n = LIST_BEGIN(*cdn); n != LIST_END(*cdn); n = LIST_NEXT(n)) {
    auto *res = static_cast<RESOURCE *>(n->_data);
    uint32_t count = RES_PIPE_NUM(res);
    // An HTTP resource with 0 to 3 pipes gains one per pass, so from none it needs four successful
    // passes to reach the limit; FTP and peer resources go on only with none.
    if (count >= kCdnHttpMaxPipes) continue;
    if (res->_kind != RESOURCE_KIND_HTTP && count != 0) continue;
    // A peer that refused the handshake is not tried again while it carries that error, and hub
    // peers wait while the mode is 0.
    if (res->_kind == RESOURCE_KIND_PEER &&
        (res->_err_code == CM_ERR_PEER_REFUSED ||
         (from_of(m, res) == CM_PEER_FROM_CDN_HUB && m->_cdn_mode == 0)))
      continue;
    create_single_cdn_pipe(m, res);  // failures are counted, not reported to the cycle
  }
  return 0;
}

// Switching on runs a full update at once instead of waiting for the cycle. Switching off closes
// only the pipes of hub peers; their resources stay listed, and the update pass skips them until
// the mode returns. Servers and other peers keep their pipes.
int32_t cm_set_cdn_mode(CONNECT_MANAGER *manager, uint32_t file_index, uint32_t mode) {
  CONNECT_MANAGER *m = nullptr;
  int32_t ret = cm_get_sub_connect_manager(manager, file_index, &m);
  if (ret != 0) return ret;
  if (m->_cdn_mode == mode) return 0;
  m->_cdn_mode = mode;
  if (mode != 0) return cm_update_cdn_pipes(m);
  LIST *pipes = &m->_cdn_pipe_list;
  LIST_NODE *n = LIST_BEGIN(*pipes);
  while (n != LIST_END(*pipes)) {
    LIST_NODE *next = LIST_NEXT(n);
    auto *pipe = static_cast<PIPE_INFO *>(n->_data);
    RESOURCE *res = pipe->_resource;
    if (res != nullptr && res->_kind == RESOURCE_KIND_PEER &&
        from_of(m, res) == CM_PEER_FROM_CDN_HUB) {
      cm_close_cdn_pipe(m, pipe);
      list_erase(pipes, n);
    }
    n = next;
  }
  return 0;
}

int32_t cm_is_need_more_cdn_res(CONNECT_MANAGER *manager, uint32_t file_index) {
  CONNECT_MANAGER *m = nullptr;
  int32_t ret = cm_get_sub_connect_manager(manager, file_index, &m);
  if (ret != 0) return ret;
  // Cloud servers sit in the same list, so they use up this room although adding them does not
  // check the limit.
  return list_size(&m->_cdn_res_list) < cm_cdn_res_num() ? 1 : 0;
}

int32_t cm_get_cdn_pipe_list(CONNECT_MANAGER *manager, LIST **out) {
  *out = &manager->_cdn_pipe_list;
  return 0;
}

// Counts every pipe in the CDN list, including those still connecting.
uint32_t cm_get_working_cdn_pipe_num(CONNECT_MANAGER *manager) {
  return list_size(&manager->_cdn_pipe_list);
}

// More than a query: it refreshes the speed of downloading pipes, zeroes that of the others and
// raises the recorded peak. The sum is kept in 64 bits and capped, so many fast pipes cannot wrap
// the 32-bit result.
uint32_t cm_get_current_connect_manager_cdn_speed(CONNECT_MANAGER *m) {
  uint64_t sum = 0;
  LIST *pipes = &m->_cdn_pipe_list;
  for (LIST_NODE *n = LIST_BEGIN(*pipes); n != LIST_END(*pipes); n = LIST_NEXT(n)) {
    auto *pipe = static_cast<PIPE_INFO *>(n->_data);
    if (pipe->_state == PIPE_STATE_DOWNLOADING) {
      cm_update_data_pipe_speed(pipe);
      sum += pipe->_speed;
    } else {
      pipe->_speed = 0;
    }
  }
  uint32_t speed = static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
  m->_max_cdn_speed = std::max(m->_max_cdn_speed, speed);
  return speed;
}

uint32_t cm_get_cdn_speed(CONNECT_MANAGER *m) {
  return cm_get_current_connect_manager_cdn_speed(m);  // no sub-managers here
}

uint32_t cm_get_current_connect_manager_farlo_res_num(CONNECT_MANAGER *m) {
  uint32_t count = 0;
  LIST *cdn = &m->_cdn_res_list;
  for (LIST_NODE *n = LIST_BEGIN(*cdn); n != LIST_END(*cdn); n = LIST_NEXT(n))
    if (is_cloud(m, static_cast<RESOURCE *>(n->_data))) ++count;
  return count;
}

uint32_t cm_get_current_connect_manager_farlo_speed(CONNECT_MANAGER *m) {
  uint64_t sum = 0;
  LIST *pipes = &m->_cdn_pipe_list;
  for (LIST_NODE *n = LIST_BEGIN(*pipes); n != LIST_END(*pipes); n = LIST_NEXT(n)) {
    auto *pipe = static_cast<PIPE_INFO *>(n->_data);
    // Other pipes are passed over before any write, so their speeds stay as last measured.
    if (pipe->_resource == nullptr || !is_cloud(m, pipe->_resource)) continue;
    if (pipe->_state == PIPE_STATE_DOWNLOADING) {
      cm_update_data_pipe_speed(pipe);
      sum += pipe->_speed;
    } else {
      pipe->_speed = 0;
    }
  }
  uint32_t speed = static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
  // The cloud speed goes into the same peak as the speed of the whole CDN list.
  m->_max_cdn_speed = std::max(m->_max_cdn_speed, speed);
  return speed;
}

// The record must have room for at least five words; words 2 and 3 are left as the caller had
// them. When the lookup fails, nothing is written.
int32_t cm_get_farlo_info(CONNECT_MANAGER *manager, uint32_t file_index, uint32_t *record) {
  CONNECT_MANAGER *m = nullptr;
  int32_t ret = cm_get_sub_connect_manager(manager, file_index, &m);
  if (ret != 0) return ret;
  record[0] = 1;
  record[1] = cm_get_current_connect_manager_farlo_res_num(m);
  record[4] = cm_get_current_connect_manager_farlo_speed(m);  // byte 16
  return 0;
}
