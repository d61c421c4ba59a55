// The socket encapsulation map.
#include "socket_proxy/socket_encap.h"

#include <map>

#include "common/mempool_old.h"

namespace {

// Maps each socket to one heap-allocated property that the map owns once inserted. Init must run
// before an insert can succeed, while lookup and removal treat a missing map like a missing entry.
std::map<int32_t, SOCKET_ENCAP_PROP *> *g_encap_map = nullptr;

}  // namespace

int32_t init_socket_encap(void) {
  if (g_encap_map == nullptr) g_encap_map = new std::map<int32_t, SOCKET_ENCAP_PROP *>();
  return QV_SUCCESS;
}

int32_t uninit_socket_encap(void) {
  if (g_encap_map == nullptr) return QV_SUCCESS;
  for (auto &entry : *g_encap_map) qv_free(entry.second);
  delete g_encap_map;
  g_encap_map = nullptr;
  return QV_SUCCESS;
}

int32_t insert_socket_encap_prop(int32_t sock, SOCKET_ENCAP_PROP *prop) {
  if (prop == nullptr || prop->_kind != SOCKET_ENCAP_HTTP_CLIENT) return -1;
  if (g_encap_map == nullptr) return -1;
  // emplace leaves an existing entry untouched, and prop is not freed on this or the earlier
  // failures, so it still belongs to the caller.
  if (!g_encap_map->emplace(sock, prop).second) return QV_ERR_ALREADY_EXIST;
  return QV_SUCCESS;
}

SOCKET_ENCAP_PROP *get_socket_encap_prop_by_sock(int32_t sock) {
  if (g_encap_map == nullptr) return nullptr;
  auto it = g_encap_map->find(sock);
  return it == g_encap_map->end() ? nullptr : it->second;
}

int32_t remove_socket_encap_prop(int32_t sock) {
  if (g_encap_map == nullptr) return QV_SUCCESS;
  auto it = g_encap_map->find(sock);
  if (it == g_encap_map->end()) return QV_SUCCESS;
  // Pointers obtained earlier from the lookup dangle after this, so callers must look the socket
  // up again.
  qv_free(it->second);
  g_encap_map->erase(it);
  return QV_SUCCESS;
}
