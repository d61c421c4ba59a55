// The command-proxy list: started and stopped with the engine's protocol modules. Nothing in
// the engine adds a command proxy to it, so it stays empty; its stop still releases any proxy
// left (socket cancelled when operations are outstanding, then closed; queued commands and
// receive records freed).
//
// Threads: frame thread only.
#pragma once
#include "common/qv_define.h"

int32_t init_cmd_proxy_module(void);
int32_t uninit_cmd_proxy_module(void);
