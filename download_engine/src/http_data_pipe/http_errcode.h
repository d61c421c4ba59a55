// Result codes of the HTTP protocol, resource and data pipe. Statuses without a code of their
// own are reported as the status number; socket errors and time-outs (-1) as the socket proxy
// gives them.
#pragma once

#define HTTP_ERR_HEADER_TOO_LONG 9217  // header over 1,023 bytes, unexpected data, nothing to do
#define HTTP_ERR_PIPE_IN_USE 9218
#define HTTP_ERR_NOT_HTTP_PIPE 9219
#define HTTP_ERR_NO_RESOURCE 9220
#define HTTP_ERR_NOT_HTTP_RESOURCE 9221
#define HTTP_ERR_BAD_URL 9223  // no usable URL, or outside text unfit for a request
#define HTTP_ERR_CLOSING 9225
#define HTTP_ERR_WRONG_STATE 9226
#define HTTP_ERR_CANNOT_OPEN_OR_CLOSE 9227
#define HTTP_ERR_BAD_RANGE 9228
#define HTTP_ERR_HEADER_INCOMPLETE 9229  // internal: the header end has not come yet
#define HTTP_ERR_NO_STATUS_CODE 9230
#define HTTP_ERR_ZERO_STATUS_CODE 9231
#define HTTP_ERR_BAD_HEADER_LINE 9232  // internal
#define HTTP_ERR_BAD_REDIRECT 9237     // no usable Location, or too many redirects
#define HTTP_ERR_NO_DATA_BUFFER 9238
#define HTTP_ERR_NO_ROOM 9239
#define HTTP_ERR_NOTHING_LEFT 9241
#define HTTP_ERR_SIZE_RETRY_CLOSING 9242
#define HTTP_ERR_ENCODINGS_USED_UP 9244
#define HTTP_ERR_PROXY_AUTH 9245
#define HTTP_ERR_RANGE_NOT_SATISFIABLE 9246
#define HTTP_ERR_BAD_FILE_SIZE 9247  // wrong or suspicious size, or a page for a file
#define HTTP_ERR_PATH_TOO_LONG 9249
#define HTTP_ERR_RANGE_IGNORED 9250
#define HTTP_ERR_BAD_CHUNKED 9251
#define HTTP_ERR_REDIRECT_TO_FTP 9252
#define HTTP_ERR_SERVER_UNAVAILABLE 9262
#define HTTP_ERR_TLS_CERTIFICATE 9263  // the https server's certificate was refused
#define HTTP_ERR_TLS 9264              // the TLS handshake or a TLS record failed
#define HTTP_ERR_PEER_CLOSED 2249
