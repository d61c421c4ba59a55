// The XML reader: one callback reader over expat through which every XML document of the
// program is read.
//
// For each open element the reader keeps the node pointer and context word that the caller's
// start callback chose, and hands them back with every later callback of that element, so
// callers build their records without a stack of their own. An element's text is trimmed,
// joined and delivered once, at the element's end, before its end callback.
//
// A service reads one document on the calling thread; every callback runs nested in the read
// call. Create a fresh service for each document and destroy it afterwards; a service must not
// be read again from inside its own callbacks. Any callback may be null; their results are
// ignored. The reader is xml_reader.h's machinery over these callbacks; a caller may read with
// handlers of its own there instead.
#pragma once
#include <cstdint>

struct xml_service;

// Results of the read calls. Callbacks for what was parsed before an error have run.
#define XML_SERVICE_OK 0
#define XML_SERVICE_ERR_NO_PARSER 1     // no parser could be made (or no service)
#define XML_SERVICE_ERR_OPEN 2          // the file could not be opened (missing, unreadable)
#define XML_SERVICE_ERR_READ 3          // reading the file failed
#define XML_SERVICE_ERR_PARSE 4         // the document is not well-formed or ends too soon
#define XML_SERVICE_ERR_NO_MEMORY 1025  // an element's text could not be stored: reading stopped

// Start, per-attribute style. *node and *context start at null and 0; what the callback stores
// becomes the element's node and context. The parent's are null and 0 for the document element,
// whose depth is 0.
typedef int32_t (*xml_start_callback)(void *user_data, void *parent_node, uintptr_t parent_context,
                                      int32_t depth, const char *name, void **node,
                                      uintptr_t *context);
// Start, all-attributes style: attributes is expat's array of alternating name and value
// pointers; attribute_count is the number of pairs.
typedef int32_t (*xml_start_attr_callback)(void *user_data, void *parent_node,
                                           uintptr_t parent_context, int32_t depth,
                                           const char *name, const char **attributes,
                                           int32_t attribute_count, void **node,
                                           uintptr_t *context);
// Once per attribute, in document order, right after the per-attribute start callback.
typedef int32_t (*xml_attribute_callback)(void *user_data, void *node, uintptr_t context,
                                          int32_t depth, const char *name, const char *value);
// The element's text, at its end and before the end callback; only when it has text. Its length
// is xml_service_value_length's answer meanwhile.
typedef int32_t (*xml_value_callback)(void *user_data, void *node, uintptr_t context, int32_t depth,
                                      const char *text);
typedef int32_t (*xml_end_callback)(void *user_data, void *node, uintptr_t context, int32_t depth,
                                    const char *name);

// A zero-filled service with empty stacks, or null when memory is short. The base library's
// list slab must exist (vz_os_init).
xml_service *create_xml_service(void);
// Empties both stacks, frees the text buffer and the service; null is accepted. 0.
int32_t destroy_xml_service(xml_service *service);

// The length in bytes of the text that the value callback running now was handed, its terminator
// not counted (the text holds no NUL of its own), so that the callback need not measure it again;
// 0 outside a value callback or for a null service.
int32_t xml_service_value_length(const xml_service *service);

// Reads the file whole when its size is known and at most 32 MiB, else in pieces that grow with
// what was read (a short piece is the final one), so that a long token costs about what it costs
// in one buffer, and stops at the first parse error. path_length is not used. 0 when the
// whole document was read and well-formed, else one of the XML_SERVICE_ERR_ codes
// (XML_SERVICE_ERR_NO_MEMORY also when no room for a piece could be made).
int32_t read_xml_file(xml_service *service, const char *path, int32_t path_length, void *user_data,
                      xml_start_callback start, xml_end_callback end,
                      xml_attribute_callback attribute, xml_value_callback value);
// The same with the all-attributes start callback and no attribute callback.
int32_t read_xml_file_ex(xml_service *service, const char *path, int32_t path_length,
                         void *user_data, xml_start_attr_callback start, xml_end_callback end,
                         xml_value_callback value);
// Parses length bytes of buffer as one final piece. Results as read_xml_file (never _OPEN or
// _READ).
int32_t read_xml_buffer(xml_service *service, const char *buffer, int32_t length, void *user_data,
                        xml_start_callback start, xml_end_callback end,
                        xml_attribute_callback attribute, xml_value_callback value);
