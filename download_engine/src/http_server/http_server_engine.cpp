// The LAN search's posted handlers: the engine API carries vz_start_search_server,
// vz_stop_search_server and vz_restart_search_server to the engine thread in a call record;
// these read it, run the search call and answer it.
#include "build/engine_call.h"
#include "http_server/http_server.h"
#include "task_manager/task_manager.h"

namespace {

int32_t start_handle(void *arg) {
  auto *call = static_cast<ENGINE_CALL *>(arg);
  const auto *request = reinterpret_cast<const search_server_request *>(call->_words[0]);
  engine_call_answer(call, http_server_start_search_server(request));
  return 0;
}

int32_t stop_handle(void *arg) {
  engine_call_answer(static_cast<ENGINE_CALL *>(arg), http_server_stop_search_server());
  return 0;
}

int32_t restart_handle(void *arg) {
  engine_call_answer(static_cast<ENGINE_CALL *>(arg), http_server_restart_search_server());
  return 0;
}

const TM_SEARCH_HANDLERS kHandlers = {nullptr,      nullptr,     force_close_http_server_module_res,
                                      start_handle, stop_handle, restart_handle};

}  // namespace

void http_server_register_engine_handlers(void) {
  tm_register_search_handlers(&kHandlers);
}
