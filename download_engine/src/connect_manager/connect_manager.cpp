// The connect manager: its life, the sources it is given, its controls, queries and the shared
// steps that destroy pipes and resources.
#include "connect_manager/connect_manager.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/qv_string.h"
#include "common/qv_url.h"
#include "connect_manager/connect_manager_setting.h"
#include "connect_manager/connect_manager_source_map.h"
#include "connect_manager/global_connect_manager.h"
#include "connect_manager/pipe_kind_ops.h"
#include "interface/qv_network.h"
#include "interface/qv_time.h"
#include "p2p_transfer_layer/ptl_interface.h"

namespace {

// URL types as the base library's URL objects number them.
constexpr uint32_t kUrlHttp = 0;
// Types 0, 1 and 3 are passed into cm_is_enable_server_res as plain numbers by callers, so these
// values must stay in step with the URL objects' numbering.
constexpr uint32_t kUrlFtp = 1;
constexpr uint32_t kUrlHttps = 3;
constexpr uint32_t kUrlOther = 0xFFFFFFFFu;

uint32_t url_type(const std::string &url) {
  if (url.rfind("http://", 0) == 0) return kUrlHttp;
  if (url.rfind("https://", 0) == 0) return kUrlHttps;
  if (url.rfind("ftp://", 0) == 0) return kUrlFtp;
  return kUrlOther;
}

// The text with the characters before its first ':' lower-cased.
std::string lower_scheme(const char *text, uint32_t length) {
  // A null text becomes an empty string whatever the length says, and the length bounds the copy,
  // so the text needs no terminator.
  std::string s(text != nullptr ? text : "", text != nullptr ? length : 0);
  for (char &c : s) {
    if (c == ':') break;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Applied to what the list operations return, so that the internal code 0x0FFFFFFF does not reach
// the caller; other codes pass unchanged.
int32_t as_error(int32_t ret) {
  return ret == 0x0FFFFFFF ? -1 : ret;
}

// A task past the engine-wide limit keeps at most min_res_num resources.
bool over_resource_limit(CONNECT_MANAGER *m) {
  // Both conditions must hold. With a minimum of 10, a task holding 9 resources may still add one
  // even when the engine as a whole wants no more, so busy tasks cannot starve a new one.
  return gcm_is_need_more_res() == 0 && m->_cur_res_num >= cm_min_res_num();
}

int32_t create_server_resource(const std::string &url, const std::string &ref, int32_t origin,
                               RESOURCE **out) {
  // HTTP and HTTPS share one pipe kind. Anything that is not FTP would land there too, so callers
  // must turn away kUrlOther before they come here.
  uint32_t kind = url_type(url) == kUrlFtp ? PIPE_KIND_FTP : PIPE_KIND_HTTP;
  const PIPE_KIND_OPS *ops = cm_get_pipe_kind_ops(kind);
  if (ops == nullptr || ops->_server_resource_create == nullptr) return -1;
  // An absent referrer goes down as a null pointer with length 0, not as a pointer to an empty
  // text.
  return ops->_server_resource_create(url.data(), static_cast<uint32_t>(url.size()),
                                      ref.empty() ? nullptr : ref.data(),
                                      static_cast<uint32_t>(ref.size()), origin, out);
}

// Runs after the pipes and resources have been destroyed. It empties nodes that destroy_pipe_list
// leaves behind when it returns early on a failed close; it closes no pipe itself and adjusts no
// count.
void release_lists(CONNECT_MANAGER *m) {
  for (LIST *l :
       {&m->_idle_server_res_list, &m->_idle_peer_res_list, &m->_using_server_res_list,
        &m->_using_peer_res_list, &m->_candidate_server_res_list, &m->_candidate_peer_res_list,
        &m->_retry_server_res_list, &m->_retry_peer_res_list, &m->_discard_server_res_list,
        &m->_discard_peer_res_list, &m->_connecting_server_pipe_list,
        &m->_connecting_peer_pipe_list, &m->_working_server_pipe_list, &m->_working_peer_pipe_list,
        &m->_cdn_res_list, &m->_cdn_pipe_list})
    list_clear(l);
}

// Destroys every pipe of a list (connecting lists give back the resource's connecting count).
int32_t destroy_pipe_list(CONNECT_MANAGER *m, LIST *list, bool connecting,
                          bool (*keep)(CONNECT_MANAGER *, PIPE_INFO *)) {
  LIST_NODE *n = LIST_BEGIN(*list);
  while (n != LIST_END(*list)) {
    // The successor is read first, because the node may be erased below.
    LIST_NODE *next = LIST_NEXT(n);
    auto *pipe = static_cast<PIPE_INFO *>(n->_data);
    // A null keep destroys the whole list; otherwise a pipe for which keep returns true stays in
    // the list untouched.
    if (keep == nullptr || !keep(m, pipe)) {
      // The resource is fetched before the close, since the pipe may have freed itself by the time
      // the connecting count is lowered.
      RESOURCE *res = pipe->_resource;
      int32_t ret = cm_destroy_single_pipe(m, pipe);
      // A failed close ends the walk. Pipes before this one are gone, while this one and those
      // after it are still listed, so the list names no pipe that was already closed.
      if (ret != 0) return ret;
      if (connecting && res != nullptr && RES_CONNECTING_PIPE_NUM(res) > 0)
        --RES_CONNECTING_PIPE_NUM(res);
      list_erase(list, n);
    }
    n = next;
  }
  return 0;
}

// Resources of a using list that have no pipe left wait in the candidate list.
void using_to_candidate(LIST *using_list, LIST *candidate) {
  // Call this after the pipes were destroyed: the test reads the pipe count that
  // cm_destroy_single_pipe lowers. A resource with a pipe that was kept has a count above 0 and
  // stays in the using list.
  LIST_NODE *n = LIST_BEGIN(*using_list);
  while (n != LIST_END(*using_list)) {
    LIST_NODE *next = LIST_NEXT(n);
    auto *res = static_cast<RESOURCE *>(n->_data);
    if (RES_PIPE_NUM(res) == 0) {
      list_push(candidate, res);
      list_erase(using_list, n);
    }
    n = next;
  }
}

// A keep test for destroy_pipe_list. The URL is looked up in the index by resource, so a pipe
// whose resource has no record there is not kept.
bool is_lan_http_pipe(CONNECT_MANAGER *m, PIPE_INFO *pipe) {
  if (pipe->_kind != PIPE_KIND_HTTP || pipe->_resource == nullptr) return false;
  const CM_SOURCE_RECORD *r = cm_index_record(m->_index, pipe->_resource);
  return r != nullptr && r->_is_server && qv_check_if_in_nat_url(r->_url.c_str()) == 1;
}

// True when the pipe belongs to a resource other than keep. Resources are compared by address, not
// by content.
bool res_has_pipe_other_than(PIPE_INFO *pipe, RESOURCE *keep) {
  return pipe->_resource != keep;
}

// Moves entries in their order; the excepted one stays where it is. A null except is the way to
// ask for the whole list.
void move_all(LIST *from, LIST *to, RESOURCE *except) {
  LIST_NODE *n = LIST_BEGIN(*from);
  while (n != LIST_END(*from)) {
    LIST_NODE *next = LIST_NEXT(n);
    if (n->_data != except) {
      list_push(to, n->_data);
      list_erase(from, n);
    }
    n = next;
  }
}

// Each resource is taken out of the list before it is destroyed, so the list never holds a dead
// pointer. Going through cm_destroy_res keeps the index and the resource counts right.
void destroy_res_list(CONNECT_MANAGER *m, LIST *list) {
  void *data = nullptr;
  while (list_size(list) != 0 && list_pop(list, &data) == 0 && data != nullptr)
    cm_destroy_res(m, static_cast<RESOURCE *>(data));
}

}  // namespace

// The 32-bit millisecond count wraps after 2^32 ms, about 49.7 days, so two readings should be
// compared by their unsigned difference and not by size.
uint32_t cm_now_ms(void) {
  uint32_t now = 0;
  qv_time_ms(&now);
  return now;
}

// Removes the first entry with this very pointer and returns 1 if one was found, 0 if not; the
// result is not an error code. It returns straight after the erase, so the loop never steps on
// from an erased node.
int32_t cm_list_remove(LIST *list, void *data) {
  for (LIST_NODE *n = LIST_BEGIN(*list); n != LIST_END(*list); n = LIST_NEXT(n)) {
    if (n->_data == data) {
      list_erase(list, n);
      return 1;
    }
  }
  return 0;
}

// The calls that take a file index resolve it here. On failure *out is left as it was, so a caller
// must check the result before using it.
int32_t cm_get_sub_connect_manager(CONNECT_MANAGER *manager, uint32_t file_index,
                                   CONNECT_MANAGER **out) {
  if (manager == nullptr) return CM_ERR_NO_MANAGER;
  if (file_index != CM_FILE_INDEX_SELF) return CM_ERR_NO_MANAGER;  // no sub-managers here
  *out = manager;
  return 0;
}

// ---- module and life ---------------------------------------------------------------------

int32_t init_connect_manager_module(void) {
  // The function table is built first because cm_init_connect_manager hands it to each task's pipe
  // interface. A failing settings step leaves the global manager uninitialised.
  build_globla_pipe_function_table();
  int32_t ret = cm_init_connect_manager_setting();
  if (ret == 0) ret = gcm_init_struct();
  return ret;
}

// Undoes the module's initialisation in reverse order, so the table and the settings are still
// there while the global manager shuts down.
int32_t uninit_connect_manager_module(void) {
  gcm_uninit_struct();
  cm_uninit_connect_manager_setting();
  clear_globla_pipe_function_table();
  return 0;
}

int32_t cm_init_connect_manager(CONNECT_MANAGER *manager, void *owner,
                                CM_ABANDON_CALLBACK abandon) {
  if (manager == nullptr) return CM_ERR_NO_MANAGER;
  // Zeroes the counters, report words and pointers. It would also wipe the index pointer and the
  // lists of a live manager, so a manager must be uninitialised before it is initialised again.
  memset(manager, 0, sizeof(*manager));
  manager->_index = cm_index_create();
  // Nothing else has been acquired yet and the manager is not registered, so there is nothing to
  // undo here.
  if (manager->_index == nullptr) return -1;
  manager->_owner = owner;
  for (LIST *l : {&manager->_idle_server_res_list, &manager->_idle_peer_res_list,
                  &manager->_using_server_res_list, &manager->_using_peer_res_list,
                  &manager->_candidate_server_res_list, &manager->_candidate_peer_res_list,
                  &manager->_retry_server_res_list, &manager->_retry_peer_res_list,
                  &manager->_discard_server_res_list, &manager->_discard_peer_res_list,
                  &manager->_connecting_server_pipe_list, &manager->_connecting_peer_pipe_list,
                  &manager->_working_server_pipe_list, &manager->_working_peer_pipe_list,
                  &manager->_cdn_res_list, &manager->_cdn_pipe_list})
    list_init(l);
  manager->_need_more_server = 1;
  manager->_need_more_peer = 1;
  // The task starts from the engine-wide setting; cm_set_origin_mode and
  // cm_set_origin_download_mode can change it later for this task alone.
  manager->_is_only_using_origin_server = cm_is_only_using_origin_server();
  manager->_start_time = cm_now_ms();
  manager->_abandon_callback = abandon;
  pi_init_pipe_interface(&manager->_pipe_interface, PIPE_OWNER_DATA_MANAGER, PIPE_FILE_INDEX_SINGLE,
                         owner, pft_get_common_pipe_function_table());
  // Registration comes last, so the global manager never gets to see a manager whose lists or pipe
  // interface are not set up.
  return gcm_register_connect_manager(manager);
}

int32_t cm_uninit_connect_manager(CONNECT_MANAGER *manager) {
  // The index doubles as the mark of a live manager: it is null after a finished uninit, so a
  // second call returns CM_ERR_NO_MANAGER and destroys nothing twice.
  if (manager == nullptr || manager->_index == nullptr) return CM_ERR_NO_MANAGER;
  // Pipes go before resources, because closing a pipe writes its top speed and the lowered pipe
  // count into its resource. The results are not looked at, so a close that fails in one list does
  // not keep the others from being torn down.
  destroy_pipe_list(manager, &manager->_connecting_server_pipe_list, true, nullptr);
  destroy_pipe_list(manager, &manager->_connecting_peer_pipe_list, true, nullptr);
  destroy_pipe_list(manager, &manager->_working_server_pipe_list, false, nullptr);
  destroy_pipe_list(manager, &manager->_working_peer_pipe_list, false, nullptr);
  cm_destroy_cdn_pipes_and_res(manager, 0);
  for (LIST *l : {&manager->_idle_server_res_list, &manager->_idle_peer_res_list,
                  &manager->_using_server_res_list, &manager->_using_peer_res_list,
                  &manager->_candidate_server_res_list, &manager->_candidate_peer_res_list,
                  &manager->_retry_server_res_list, &manager->_retry_peer_res_list,
                  &manager->_discard_server_res_list, &manager->_discard_peer_res_list})
    destroy_res_list(manager, l);
  release_lists(manager);
  gcm_unregister_connect_manager(manager);
  // The index goes after the resources, since cm_destroy_res looks each of them up in it.
  cm_index_destroy(manager->_index);
  manager->_index = nullptr;
  return 0;
}

// ---- report counters -----------------------------------------------------------------------

namespace {

// The report words (added, connected) that a peer counts in.
void peer_report_words(uint8_t capability, uint8_t from, int *words, int *count) {
  *count = 0;
  // The values stored are the words for added peers; the word for connected peers is always the
  // next one. Source 2 counts in word 2 when added and in word 3 when connected. A source outside
  // 0 to 3 gets no source word, only the address words below.
  if (from == 2) words[(*count)++] = 2;
  if (from == 3) words[(*count)++] = 4;
  if (from == 1) words[(*count)++] = 18;
  if (from == 0) words[(*count)++] = 20;
  bool local_nat = qv_is_in_nat(qv_get_local_ip()) != 0;
  bool peer_nat = is_nated(capability) != 0;
  if (local_nat && !peer_nat) words[(*count)++] = 8;
  // Two private ends count in word 10, and also in word 12 when the peer is behind the same NAT. A
  // peer from source 1 in that position yields words 18, 10 and 12.
  if (local_nat && peer_nat) {
    words[(*count)++] = 10;
    if (is_same_nat(capability) != 0) words[(*count)++] = 12;
  }
  if (!local_nat && !peer_nat) words[(*count)++] = 14;
  if (!local_nat && peer_nat) words[(*count)++] = 16;
}

}  // namespace

void cm_count_added_peer_report(CONNECT_MANAGER *manager, uint8_t capability, uint8_t from) {
  // At most three slots are filled: one for the source and up to two for the address situation.
  int words[8];
  int count = 0;
  peer_report_words(capability, from, words, &count);
  for (int i = 0; i < count; ++i) ++manager->_report[words[i]];
}

void cm_count_connected_report(CONNECT_MANAGER *manager, RESOURCE *resource) {
  // Resources that are not peers share a single pair of words: 0 for added, 1 for connected.
  if (resource->_kind != RESOURCE_KIND_PEER) {
    ++manager->_report[1];
    return;
  }
  // The record keeps the capability and source given when the peer was added, so the connection is
  // counted under the same source as the addition.
  const CM_SOURCE_RECORD *r = cm_index_record(manager->_index, resource);
  if (r == nullptr) return;  // a passive peer counts in no report word
  int words[8];
  int count = 0;
  peer_report_words(r->_capability, r->_from, words, &count);
  // Words 18, 10 and 12 of the added count become 19, 11 and 13 here.
  for (int i = 0; i < count; ++i) ++manager->_report[words[i] + 1];
}

// ---- adding sources ----------------------------------------------------------------------

int32_t cm_is_enable_server_res(CONNECT_MANAGER *manager, uint32_t url_type_value,
                                int32_t is_origin) {
  // The tests go from broad to narrow: server downloads as a whole, then origin-only mode, then
  // the protocol's own switch. Being the origin lifts the second test only; an FTP origin is still
  // refused while FTP is switched off.
  if (cm_is_enable_server_download() == 0) return 0;
  if (manager->_is_only_using_origin_server != 0 && is_origin == 0) return 0;
  if (url_type_value == kUrlHttp || url_type_value == kUrlHttps)
    return cm_is_enable_http_download() != 0 ? 1 : 0;
  if (url_type_value == kUrlFtp) return cm_is_enable_ftp_download() != 0 ? 1 : 0;
  // A type without a switch of its own passes. The add functions have already rejected kUrlOther
  // by then.
  return 1;
}

int32_t cm_is_enable_peer_res(CONNECT_MANAGER *manager, uint8_t capability) {
  if (cm_is_enable_peer_download() == 0 || cm_is_enable_p2p_download() == 0 ||
      manager->_is_only_using_origin_server != 0)
    return 0;
  // Each connect type listed has its own switch, so one way of connecting can be turned off while
  // the others go on. Type 0 is refused whatever the settings say.
  switch (ptl_get_connect_type(capability)) {
    case 0:
      return 0;
    case 1:
      return cm_is_enable_p2p_same_nat() != 0;
    case 3:
      return cm_is_enable_p2p_tcp() != 0;
    case 5:
      return cm_is_enable_p2p_udt() != 0;
    case 7:
      return cm_is_enable_punch_hole() != 0;
    case 9:
      return cm_is_enable_p2p_udp_broker() != 0;
    case 11:
      return cm_is_enable_p2p_tcp_broker() != 0;
    // Types without a switch of their own are accepted.
    default:
      return 1;
  }
}

// A result of 0 does not prove that a resource was added. An unusable URL, a reached limit, a
// disabled protocol and a failed creation all return 0 as well, so one bad source among many does
// not stop the caller. A duplicate is reported by its own code.
int32_t cm_add_server_resource(CONNECT_MANAGER *manager, uint32_t file_index, const char *url,
                               uint32_t url_length, const char *ref_url, uint32_t ref_length,
                               uint8_t from) {
  if (from == CM_SOURCE_CDN_SERVER)
    return cm_add_cdn_server_resource(manager, file_index, url, url_length, ref_url, ref_length);
  CONNECT_MANAGER *m = nullptr;
  int32_t ret = cm_get_sub_connect_manager(manager, file_index, &m);
  if (ret != 0) return ret;
  if (url == nullptr || url_length == 0 || url_length >= CM_URL_MAX_LENGTH) return 0;
  std::string text = lower_scheme(url, url_length);
  // An overlong referrer is dropped and the URL is still used.
  std::string ref = ref_length < CM_URL_MAX_LENGTH ? lower_scheme(ref_url, ref_length) : "";
  if (cm_index_server_exists(m->_index, text.data(), url_length)) return CM_ERR_SERVER_EXISTS;
  if (over_resource_limit(m)) return 0;
  uint32_t type = url_type(text);
  if (type == kUrlOther || cm_is_enable_server_res(m, type, 0) == 0) return 0;
  // Counted before creation, so the word tells how many servers were accepted for a try, including
  // those whose resource could not be created.
  ++m->_report[0];
  RESOURCE *res = nullptr;
  if (create_server_resource(text, ref, 0, &res) != 0 || res == nullptr) return 0;
  CM_SOURCE_RECORD record;
  record._is_server = true;
  record._in_map = true;
  record._url = text;
  // The record holds the URL that later duplicate tests and is_lan_http_pipe read, so it must
  // exist for as long as the resource does; cm_destroy_res removes it.
  cm_index_add(m->_index, res, record);
  // The task's count and the engine-wide count rise together here and fall together in
  // cm_destroy_res. Changing one alone would skew over_resource_limit.
  ++m->_cur_res_num;
  gcm_add_res_num();
  return as_error(list_push(&m->_idle_server_res_list, res));
}

int32_t cm_add_origin_server_resource(CONNECT_MANAGER *manager, uint32_t file_index,
                                      const char *url, uint32_t url_length, const char *ref_url,
                                      uint32_t ref_length, RESOURCE **origin) {
  CONNECT_MANAGER *m = nullptr;
  int32_t ret = cm_get_sub_connect_manager(manager, file_index, &m);
  if (ret != 0) return ret;
  // Unlike for an ordinary server, an unusable URL is an error here, because the caller needs to
  // know that the task has no origin.
  if (url == nullptr || url_length == 0 || url_length >= CM_URL_MAX_LENGTH)
    return CM_ERR_ORIGIN_URL;
  std::string text = lower_scheme(url, url_length);
  std::string ref = ref_length < CM_URL_MAX_LENGTH ? lower_scheme(ref_url, ref_length) : "";
  uint32_t type = url_type(text);
  if (type == kUrlOther) return CM_ERR_ORIGIN_URL;
  if (cm_index_server_exists(m->_index, text.data(), url_length)) return CM_ERR_SERVER_EXISTS;
  // Here 0 comes back without a resource and *origin stays unwritten, so the caller should set it
  // to null beforehand. There is no resource limit test for an origin: it is admitted even when
  // the task is full.
  if (cm_is_enable_server_res(m, type, 1) == 0) return 0;
  ++m->_report[0];
  RESOURCE *res = nullptr;
  ret = create_server_resource(text, ref, 1, &res);
  if (ret != 0) return ret;
  if (res == nullptr) return -1;
  CM_SOURCE_RECORD record;
  record._is_server = true;
  record._in_map = true;
  record._url = text;
  cm_index_add(m->_index, res, record);
  ++m->_cur_res_num;
  gcm_add_res_num();
  // A second reference only: the resource itself sits in the server lists like any other, and
  // cm_destroy_res clears this pointer when it goes.
  m->_origin_res = res;
  if (origin != nullptr) *origin = res;
  return as_error(list_push(&m->_idle_server_res_list, res));
}

int32_t cm_add_active_peer_resource(CONNECT_MANAGER *manager, uint32_t file_index,
                                    const char *peer_id, const uint8_t *gcid, uint64_t file_size,
                                    uint8_t capability, uint32_t ip, uint16_t tcp_port,
                                    uint16_t udp_port, uint8_t level, uint8_t from) {
  // Either sign is enough, the source or the capability. Such peers are kept in lists of their own
  // and skip the limit and duplicate tests below.
  if (from == CM_PEER_FROM_CDN || is_cdn(capability) != 0)
    return cm_add_cdn_peer_resource(manager, file_index, peer_id, gcid, file_size, capability, ip,
                                    tcp_port, udp_port, level, from);
  if (from == CM_PEER_FROM_IGNORED) return 0;
  CONNECT_MANAGER *m = nullptr;
  int32_t ret = cm_get_sub_connect_manager(manager, file_index, &m);
  if (ret != 0) return ret;
  // The id must have 16 characters before any zero byte; one of 15 is ignored with result 0. At
  // most 16 bytes are read, so the id needs no terminator.
  if (peer_id == nullptr || strnlen(peer_id, 16) != 16) return 0;
  // The address and port go into the lookup along with the id.
  if (cm_index_peer_exists(m->_index, peer_id, ip, tcp_port)) return CM_ERR_PEER_EXISTS;
  if (cm_is_enable_peer_res(m, capability) == 0) return 0;
  if (over_resource_limit(m)) return 0;
  // Counted before the resource is created, as for servers, so a failed creation still shows in
  // the report.
  cm_count_added_peer_report(m, capability, from);
  const PIPE_KIND_OPS *ops = cm_get_pipe_kind_ops(PIPE_KIND_PEER);
  if (ops == nullptr || ops->_peer_resource_create == nullptr) return 0;
  RESOURCE *res = nullptr;
  if (ops->_peer_resource_create(&res, peer_id, gcid, file_size, capability, ip, tcp_port, udp_port,
                                 level, from) != 0 ||
      res == nullptr)
    return 0;
  CM_SOURCE_RECORD record;
  record._in_map = true;
  record._peer_id.assign(peer_id, 16);
  record._ip = ip;
  record._tcp_port = tcp_port;
  record._from = from;
  record._capability = capability;
  cm_index_add(m->_index, res, record);
  ++m->_cur_res_num;
  gcm_add_res_num();
  // The idle list stays in falling level; a new peer goes after those of its own level.
  LIST *idle = &m->_idle_peer_res_list;
  // With levels 9, 7, 7, 5 in the list, a new peer of level 7 passes the first three and goes in
  // before the 5. If no lower level is found, it goes to the end.
  LIST_NODE *n = LIST_BEGIN(*idle);
  while (n != LIST_END(*idle) &&
         get_resource_level(static_cast<RESOURCE *>(n->_data)) >= get_resource_level(res))
    n = LIST_NEXT(n);
  return as_error(list_insert(idle, res, n));
}

namespace {

// Decides whether an incoming peer may join. Live pipes are searched first, so a refusal leaves
// the stored resources as they were. After that, waiting or discarded resources of the same peer
// are removed, so that the incoming one takes their place.
int32_t handle_passive_peer(CONNECT_MANAGER *m, RESOURCE *peer) {
  const PIPE_KIND_OPS *ops = cm_get_pipe_kind_ops(PIPE_KIND_PEER);
  auto equal = [ops](RESOURCE *a, RESOURCE *b) {
    return ops != nullptr && ops->_peer_resource_is_equal != nullptr &&
           ops->_peer_resource_is_equal(a, b) == 1;
  };
  for (LIST *l : {&m->_connecting_peer_pipe_list, &m->_working_peer_pipe_list}) {
    for (LIST_NODE *n = LIST_BEGIN(*l); n != LIST_END(*l); n = LIST_NEXT(n)) {
      auto *pipe = static_cast<PIPE_INFO *>(n->_data);
      if (pipe->_resource == nullptr || !equal(pipe->_resource, peer)) continue;
      // The delay is a random 0 to 8. The cast to unsigned keeps the remainder from being
      // negative.
      if (pipe->_state == PIPE_STATE_CHOKED)
        pipe->_resource->_retry_delay = static_cast<uint32_t>(qv_rand()) % 9;
      // A pipe in state 2 or below does not block the incoming connection; a pipe further along
      // does.
      if (pipe->_state > 2) return CM_ERR_PEER_ALREADY_CONNECTED;
    }
  }
  for (LIST *l : {&m->_idle_peer_res_list, &m->_candidate_peer_res_list, &m->_retry_peer_res_list,
                  &m->_discard_peer_res_list}) {
    for (LIST_NODE *n = LIST_BEGIN(*l); n != LIST_END(*l); n = LIST_NEXT(n)) {
      auto *old = static_cast<RESOURCE *>(n->_data);
      // Past this line ops is known to be set, because equal returns false without it.
      if (!equal(old, peer)) continue;
      // This has to happen before the old resource is destroyed. The retry limit is carried over
      // only when the copy reports 1.
      if (ops->_peer_resource_copy_lack_info != nullptr &&
          ops->_peer_resource_copy_lack_info(peer, old) == 1)
        peer->_max_retry = old->_max_retry;
      list_erase(l, n);
      cm_destroy_res(m, old);
      // The node is gone, so the walk cannot go on from it. At most one match is removed from each
      // list.
      break;
    }
  }
  return 0;
}

}  // namespace

int32_t cm_add_passive_peer(CONNECT_MANAGER *manager, uint32_t file_index, RESOURCE *peer,
                            PIPE_INFO *pipe) {
  // The caller brings both the peer and the pipe. A refusal by these checks attaches neither to
  // the manager, so both are still the caller's to deal with.
  if (cm_is_enable_peer_download() == 0 || cm_is_enable_p2p_download() == 0)
    return CM_ERR_PASSIVE_PEER_REFUSED;
  if (manager == nullptr) return CM_ERR_NO_MANAGER;
  CONNECT_MANAGER *m = nullptr;
  // The order matters: the manager must be resolved before the limit test uses m.
  if (manager->_is_only_using_origin_server != 0 ||
      cm_get_sub_connect_manager(manager, file_index, &m) != 0 || over_resource_limit(m))
    return CM_ERR_PASSIVE_PEER_REFUSED;
  if (peer == nullptr || pipe == nullptr) return CM_ERR_PASSIVE_PEER_REFUSED;
  int32_t ret = handle_passive_peer(m, peer);
  if (ret != 0) return ret;
  // The pipe was made outside this manager, so it is given the task's pipe interface, resource and
  // owner here, before any list shows it.
  dp_set_pipe_interface(pipe, &m->_pipe_interface);
  pipe->_resource = peer;
  pipe->_owner_data = m->_owner;
  // Four counts go up: the task's resources and pipes, the peer's own pipes and, below, the
  // engine-wide resources. cm_destroy_single_pipe and cm_destroy_res take them back. No index
  // record is made for a passive peer.
  ++m->_cur_res_num;
  ++m->_cur_pipe_num;
  ++RES_PIPE_NUM(peer);
  gcm_add_res_num();
  // The peer goes straight to the using list and its pipe to the working list, skipping the idle
  // and connecting stages.
  ret = list_push(&m->_using_peer_res_list, peer);
  if (ret == 0) ret = list_push(&m->_working_peer_pipe_list, pipe);
  return as_error(ret);
}

// ---- destroying ----------------------------------------------------------------------------

int32_t cm_destroy_single_pipe(CONNECT_MANAGER *manager, PIPE_INFO *pipe) {
  RESOURCE *res = pipe->_resource;
  if (res == nullptr) return 0;
  // The top speed is saved before the close, while the pipe can still be read, so the resource
  // remembers the best of all its pipes.
  RES_MAX_SPEED(res) = std::max(RES_MAX_SPEED(res), pipe->_max_speed);
  int32_t ret = cm_pipe_close(pipe);  // the pipe may free itself: not touched afterwards
  // A failed close leaves the counts alone, since the pipe still exists. Taking the pipe out of
  // its list is the caller's part in either case.
  if (ret != 0) return ret;
  if (RES_PIPE_NUM(res) > 0) --RES_PIPE_NUM(res);
  if (manager->_cur_pipe_num > 0) --manager->_cur_pipe_num;
  return 0;
}

// The caller must already have taken the resource out of its list, and its own pointer is stale
// afterwards, because only the local copy is handed on by address.
int32_t cm_destroy_res(CONNECT_MANAGER *manager, RESOURCE *resource) {
  if (resource == nullptr) return 0;
  // cm_given_up_error and cm_get_excellent_filename use this pointer, so it must not outlive the
  // resource.
  if (manager->_origin_res == resource) manager->_origin_res = nullptr;
  // The index is keyed by address. A record left behind could be taken for that of a later
  // resource created at the same place.
  cm_index_forget(manager->_index, resource);
  int32_t ret = cm_resource_destroy(&resource);
  if (manager->_cur_res_num > 0) --manager->_cur_res_num;
  gcm_sub_res_num();
  return ret;
}

int32_t cm_destroy_all_pipes_except_lan(CONNECT_MANAGER *m) {
  // The private-network exemption covers HTTP pipes of servers only; peer pipes are all destroyed,
  // including those within the same network.
  int32_t ret = destroy_pipe_list(m, &m->_connecting_server_pipe_list, true, is_lan_http_pipe);
  if (ret == 0) ret = destroy_pipe_list(m, &m->_working_server_pipe_list, false, is_lan_http_pipe);
  if (ret == 0) ret = destroy_pipe_list(m, &m->_connecting_peer_pipe_list, true, nullptr);
  if (ret == 0) ret = destroy_pipe_list(m, &m->_working_peer_pipe_list, false, nullptr);
  if (ret != 0) return ret;
  cm_destroy_cdn_pipes_and_res(m, 1);
  // A resource whose private-network pipe still downloads stays in use.
  using_to_candidate(&m->_using_server_res_list, &m->_candidate_server_res_list);
  using_to_candidate(&m->_using_peer_res_list, &m->_candidate_peer_res_list);
  return 0;
}

// Makes no exemption for private-network servers and leaves the CDN lists alone. With their pipes
// gone, the resources move to the candidate lists and are kept for later.
int32_t cm_destroy_all_pipes_except_cdn(CONNECT_MANAGER *m) {
  int32_t ret = destroy_pipe_list(m, &m->_connecting_server_pipe_list, true, nullptr);
  if (ret == 0) ret = destroy_pipe_list(m, &m->_working_server_pipe_list, false, nullptr);
  if (ret == 0) ret = destroy_pipe_list(m, &m->_connecting_peer_pipe_list, true, nullptr);
  if (ret == 0) ret = destroy_pipe_list(m, &m->_working_peer_pipe_list, false, nullptr);
  if (ret != 0) return ret;
  using_to_candidate(&m->_using_server_res_list, &m->_candidate_server_res_list);
  using_to_candidate(&m->_using_peer_res_list, &m->_candidate_peer_res_list);
  return 0;
}

// ---- controls ------------------------------------------------------------------------------

int32_t cm_pause_pipes(CONNECT_MANAGER *manager) {
  if (manager == nullptr) return CM_ERR_NO_MANAGER;
  // Pausing closes pipes but keeps the server and peer resources, so a resumed task need not look
  // for its sources again.
  int32_t ret = cm_destroy_all_pipes_except_cdn(manager);
  if (ret != 0) return ret;
  cm_destroy_cdn_pipes_and_res(manager, 1);
  // Set last: if a pipe could not be closed, the manager does not claim to be paused.
  manager->_is_paused = 1;
  return 0;
}

int32_t cm_resume_pipes(CONNECT_MANAGER *manager) {
  if (manager == nullptr) return CM_ERR_NO_MANAGER;
  // Cleared before the call, so cm_create_pipes already sees a running manager.
  manager->_is_paused = 0;
  return cm_create_pipes(manager);
}

int32_t cm_is_pause_pipes(CONNECT_MANAGER *manager) {
  return manager != nullptr ? static_cast<int32_t>(manager->_is_paused) : 0;
}

int32_t cm_set_origin_mode(CONNECT_MANAGER *manager, uint32_t mode) {
  if (manager == nullptr) return CM_ERR_NO_MANAGER;
  // Mode 0 cannot overrule the engine-wide setting: while that demands origin only, the task's
  // flag stays as it is and the result is still 0. Open pipes are not touched here;
  // cm_set_origin_download_mode closes them.
  if (mode != 0) {
    manager->_is_only_using_origin_server = 1;
  } else if (cm_is_only_using_origin_server() == 0) {
    manager->_is_only_using_origin_server = 0;
  }
  return 0;
}

int32_t cm_get_origin_mode(CONNECT_MANAGER *manager) {
  return manager != nullptr ? static_cast<int32_t>(manager->_is_only_using_origin_server) : 0;
}

int32_t cm_set_origin_download_mode(CONNECT_MANAGER *m, RESOURCE *origin) {
  if (m == nullptr) return CM_ERR_NO_MANAGER;
  if (origin == nullptr) return 0;
  // Set before any pipe is closed, so that from here on cm_is_enable_server_res and
  // cm_is_enable_peer_res refuse other sources.
  m->_is_only_using_origin_server = 1;
  // The keep test receives only a manager and a pipe, so the origin reaches it through a static.
  // That static is shared by all managers and set anew on each call, so two of these calls must
  // not overlap.
  struct Keep {
    static RESOURCE *&origin() {
      static RESOURCE *r = nullptr;
      return r;
    }
    static bool is_origin_pipe(CONNECT_MANAGER *, PIPE_INFO *pipe) {
      // The two negations cancel out: true when the pipe belongs to the origin, which is then
      // kept.
      return !res_has_pipe_other_than(pipe, origin());
    }
  };
  Keep::origin() = origin;
  int32_t ret = destroy_pipe_list(m, &m->_working_server_pipe_list, false, Keep::is_origin_pipe);
  if (ret == 0)
    ret = destroy_pipe_list(m, &m->_connecting_server_pipe_list, true, Keep::is_origin_pipe);
  if (ret == 0) ret = destroy_pipe_list(m, &m->_working_peer_pipe_list, false, nullptr);
  if (ret == 0) ret = destroy_pipe_list(m, &m->_connecting_peer_pipe_list, true, nullptr);
  if (ret != 0) return ret;
  // The pipes are closed by now, so resources can leave the using lists too. The origin stays in
  // whichever list it was in; other servers and all peers are set aside in the discard lists, not
  // destroyed.
  for (LIST *l : {&m->_idle_server_res_list, &m->_using_server_res_list,
                  &m->_candidate_server_res_list, &m->_retry_server_res_list})
    move_all(l, &m->_discard_server_res_list, origin);
  for (LIST *l : {&m->_idle_peer_res_list, &m->_using_peer_res_list, &m->_candidate_peer_res_list,
                  &m->_retry_peer_res_list})
    move_all(l, &m->_discard_peer_res_list, nullptr);
  return 0;
}

int32_t cm_set_task_max_pipe(uint32_t count) {
  // A request for 100 becomes 64 or 10 depending on the network type, while one for 5 stays 5. No
  // manager is involved: the value goes into the shared settings and so is not limited to one
  // task.
  uint32_t limit = static_cast<uint32_t>(qv_get_net_type()) >= QV_NET_TYPE_CELLULAR ? 64 : 10;
  return cm_set_settings_max_pipe(std::min(count, limit));
}

// ---- queries -------------------------------------------------------------------------------

int32_t cm_is_need_more_server_res(CONNECT_MANAGER *manager, uint32_t file_index) {
  CONNECT_MANAGER *m = nullptr;
  if (cm_get_sub_connect_manager(manager, file_index, &m) != 0) return 0;
  // Origin-only mode overrides the need flag, as further servers would be refused anyway. An
  // unknown file index reads as no need.
  return m->_is_fast == 0 && m->_need_more_server != 0 && m->_is_only_using_origin_server == 0;
}

int32_t cm_is_need_more_peer_res(CONNECT_MANAGER *manager, uint32_t file_index) {
  CONNECT_MANAGER *m = nullptr;
  if (cm_get_sub_connect_manager(manager, file_index, &m) != 0) return 0;
  return m->_is_fast == 0 && m->_need_more_peer != 0 && m->_is_only_using_origin_server == 0;
}

int32_t cm_is_idle_status(CONNECT_MANAGER *manager, uint32_t file_index) {
  CONNECT_MANAGER *m = nullptr;
  // An unknown file index counts as idle, so nobody waits for work that cannot come.
  if (cm_get_sub_connect_manager(manager, file_index, &m) != 0) return 1;
  return static_cast<int32_t>(m->_is_idle);
}

// Returns 0 while the task may still get somewhere, otherwise an error code that stands for the
// failure. A manager that has no discarded resources, or none with an error code, also returns 0.
uint32_t cm_given_up_error(CONNECT_MANAGER *manager, int32_t mode) {
  if (manager == nullptr) return 0;
  CONNECT_MANAGER *m = manager;
  for (LIST *l :
       {&m->_idle_server_res_list, &m->_idle_peer_res_list, &m->_using_server_res_list,
        &m->_using_peer_res_list, &m->_candidate_server_res_list, &m->_candidate_peer_res_list,
        &m->_retry_server_res_list, &m->_retry_peer_res_list, &m->_connecting_server_pipe_list,
        &m->_connecting_peer_pipe_list, &m->_working_server_pipe_list, &m->_working_peer_pipe_list,
        &m->_cdn_res_list, &m->_cdn_pipe_list}) {
    // One entry in any list besides the discard lists is enough to go on.
    if (list_size(l) != 0) return 0;
  }
  uint32_t error = 0;
  for (LIST *l : {&m->_discard_server_res_list, &m->_discard_peer_res_list}) {
    for (LIST_NODE *n = LIST_BEGIN(*l); n != LIST_END(*l); n = LIST_NEXT(n)) {
      auto *res = static_cast<RESOURCE *>(n->_data);
      // An abandoned resource never holds the task back. With CM_GIVE_UP_BY_PROTOCOL any other
      // discarded resource does; with CM_GIVE_UP_FOR_GOOD only one that may still return does.
      // Under other modes none does.
      if (res->_state != RESOURCE_STATE_ABANDONED &&
          (mode == CM_GIVE_UP_BY_PROTOCOL ||
           (mode == CM_GIVE_UP_FOR_GOOD && cm_discarded_res_may_return(m, res) != 0)))
        return 0;
      // The first non-zero code is kept, but the origin's code replaces it. Codes 404, then 403
      // from the origin, then 500 give 403.
      if (error == 0 || res == m->_origin_res) error = res->_err_code;
    }
  }
  return error;
}

int32_t cm_set_not_idle_status(CONNECT_MANAGER *manager, uint32_t file_index) {
  CONNECT_MANAGER *m = nullptr;
  int32_t ret = cm_get_sub_connect_manager(manager, file_index, &m);
  if (ret != 0) return ret;
  // Flag and tick count are cleared together, so the idle time is counted from the start again.
  m->_is_idle = 0;
  m->_idle_ticks = 0;
  return 0;
}

// This and the next three hand out the manager's own list, not a copy: changes made through it are
// changes to the manager, and it must not be used after cm_uninit_connect_manager. The manager
// must not be null.
int32_t cm_get_connecting_server_pipe_list(CONNECT_MANAGER *manager, LIST **out) {
  *out = &manager->_connecting_server_pipe_list;
  return 0;
}
int32_t cm_get_working_server_pipe_list(CONNECT_MANAGER *manager, LIST **out) {
  *out = &manager->_working_server_pipe_list;
  return 0;
}
int32_t cm_get_connecting_peer_pipe_list(CONNECT_MANAGER *manager, LIST **out) {
  *out = &manager->_connecting_peer_pipe_list;
  return 0;
}
int32_t cm_get_working_peer_pipe_list(CONNECT_MANAGER *manager, LIST **out) {
  *out = &manager->_working_peer_pipe_list;
  return 0;
}

int32_t cm_get_connect_manager_list(CONNECT_MANAGER *manager, LIST *out) {
  // Adds the manager itself to the caller's list by pointer; the list does not own it.
  return as_error(list_push(out, manager));
}

int32_t cm_update_data_pipe_speed(PIPE_INFO *pipe) {
  cm_pipe_get_speed(pipe);  // the protocol stores it in the pipe's speed
  return 0;
}

// Returns the figure last stored in the manager; no pipe is asked for its speed here.
uint32_t cm_get_current_task_server_speed(CONNECT_MANAGER *manager) {
  return manager->_server_speed;
}
uint32_t cm_get_current_task_peer_speed(CONNECT_MANAGER *manager) {
  return manager->_peer_speed;
}
// Counts the list as it stands now. CDN pipes have a list of their own and are not included.
uint32_t cm_get_working_server_pipe_num(CONNECT_MANAGER *manager) {
  return list_size(&manager->_working_server_pipe_list);
}
uint32_t cm_get_connecting_server_pipe_num(CONNECT_MANAGER *manager) {
  return list_size(&manager->_connecting_server_pipe_list);
}
uint32_t cm_get_working_peer_pipe_num(CONNECT_MANAGER *manager) {
  return list_size(&manager->_working_peer_pipe_list);
}
uint32_t cm_get_connecting_peer_pipe_num(CONNECT_MANAGER *manager) {
  return list_size(&manager->_connecting_peer_pipe_list);
}
uint32_t cm_get_upload_speed(CONNECT_MANAGER *manager) {
  return manager->_upload_speed;
}

uint32_t *cm_get_report_para(CONNECT_MANAGER *manager, uint32_t file_index) {
  CONNECT_MANAGER *m = nullptr;
  if (cm_get_sub_connect_manager(manager, file_index, &m) != 0) return nullptr;
  // The live counters, not a copy: later additions and connections show through the pointer, which
  // is valid only as long as the manager.
  return m->_report;
}

int32_t cm_get_excellent_filename(CONNECT_MANAGER *manager, char *buffer, uint32_t size) {
  // Servers in use are asked first, in list order, and the first that knows a name wins.
  LIST *l = &manager->_using_server_res_list;
  for (LIST_NODE *n = LIST_BEGIN(*l); n != LIST_END(*l); n = LIST_NEXT(n)) {
    if (cm_resource_get_file_name(static_cast<RESOURCE *>(n->_data), buffer, size) == 1) return 1;
  }
  // The origin is asked last, since it may be in another list, such as the idle one, and still
  // know the name.
  if (manager->_origin_res == nullptr) return 0;
  return cm_resource_get_file_name(manager->_origin_res, buffer, size);
}
