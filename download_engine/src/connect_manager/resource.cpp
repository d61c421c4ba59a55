// The common head of every resource record.
#include "connect_manager/resource.h"

#include <cstring>

// Fills and reads the head that a resource record begins with. init_resource_info has to run
// first, since the setters, the getters and the error counter work on the fields it zeroed. It
// answers -1 for a null pointer, while the setters ignore null and still answer 0 and the getters
// give 0, so a 0 does not prove that a resource was there.
int32_t init_resource_info(RESOURCE *resource, uint32_t kind) {
  if (resource == nullptr) return -1;
  // Clears the common head only; fields that a larger record keeps behind it stay as they are.
  std::memset(resource, 0, sizeof(*resource));
  resource->_kind = kind;
  resource->_max_retry = RESOURCE_DEFAULT_MAX_RETRY;
  return 0;
}

int32_t uninit_resource_info(RESOURCE *) {
  return 0;
}

uint32_t get_resource_type(const RESOURCE *resource) {
  return resource ? resource->_kind : 0;
}

int32_t set_resource_state(RESOURCE *resource, uint32_t state) {
  if (resource != nullptr) resource->_state = state;
  return 0;
}

uint32_t get_resource_state(const RESOURCE *resource) {
  return resource ? resource->_state : 0;
}

int32_t set_resource_level(RESOURCE *resource, uint32_t level) {
  if (resource != nullptr) resource->_level = level;
  return 0;
}

uint32_t get_resource_level(const RESOURCE *resource) {
  return resource ? resource->_level : 0;
}

int32_t set_resource_err_code(RESOURCE *resource, uint32_t code) {
  if (resource != nullptr) resource->_err_code = code;
  return 0;
}

uint32_t get_resource_err_code(const RESOURCE *resource) {
  return resource ? resource->_err_code : 0;
}

uint32_t inc_resource_error_times(RESOURCE *resource) {
  if (resource == nullptr) return 0;
  return ++resource->_error_times;
}

uint32_t get_resource_error_times(const RESOURCE *resource) {
  return resource ? resource->_error_times : 0;
}

int32_t set_resource_max_retry_time(RESOURCE *resource, uint32_t count) {
  if (resource != nullptr) resource->_max_retry = count;
  return 0;
}
