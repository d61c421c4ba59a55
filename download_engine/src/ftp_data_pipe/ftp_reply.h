// Reading an FTP control connection's replies: finding the reply to act on in the reply buffer,
// and the readers of the 213 (SIZE), 227 (PASV) and 125/150 (transfer starts) texts. Pure
// functions over caller-owned bytes; no state, any thread.
#pragma once
#include <cstdint>

#define FTP_REPLY_TEXT_SIZE 1024  // room for a reply text and its terminator
#define FTP_PASV_PART_MAX 127     // longest accepted part of a 227 address list

// Command codes (the last command sent decides how some replies are read).
enum {
  FTP_CMD_NONE = 0,
  FTP_CMD_USER = 1,
  FTP_CMD_PASS = 2,
  FTP_CMD_FEAT = 3,
  FTP_CMD_CWD = 4,
  FTP_CMD_TYPE = 5,
  FTP_CMD_MDTM = 6,
  FTP_CMD_SIZE = 7,
  FTP_CMD_PASV = 8,
  FTP_CMD_REST = 9,
  FTP_CMD_RETR = 10,
  FTP_CMD_ABOR = 11,
  FTP_CMD_QUIT = 12,
};

struct FTP_REPLY {
  uint32_t _code;
  char _text[FTP_REPLY_TEXT_SIZE];  // after "NNN ", without the line end; cut when longer and at
                                    // a NUL
  uint32_t _text_len;
  uint32_t _end;  // offset just past the reply line's "\r\n"
};

// Scans buffer[0, *length) line by line (each line ends in "\r\n"). A reply line is three digits
// alone or three digits, a space and text; other lines (continuations of a multi-line reply,
// "NNN-" openers) are skipped, as are 451 lines, and a 226 after PASV while a 227 line follows.
// 220 lines are cut out of the buffer (*length shrinks) and the scan starts again. Fills *reply
// with the first other reply and answers 0, or FTP_ERR_REPLY_INCOMPLETE when none is complete.
int32_t ftp_scan_reply(char *buffer, uint32_t *length, uint32_t last_command, FTP_REPLY *reply);
// 1 when a complete reply line with this code lies in buffer[from, length).
int32_t ftp_reply_line_follows(const char *buffer, uint32_t length, uint32_t from, uint32_t code);
// The 213 answer to SIZE: decimal digits only (1 to 20, no overflow); else 10267.
int32_t ftp_parse_size_reply(const char *text, uint32_t length, uint64_t *size);
// The 227 text: between "(" and ")", h1,h2,h3,h4,p1,p2. host (16 bytes) gets "h1.h2.h3.h4",
// *port p1 * 256 + p2. 10269 for a part longer than 127 characters, 10268 for anything else
// that is not six numbers 0 to 255.
int32_t ftp_parse_pasv_reply(const char *text, uint32_t length, char *host, uint16_t *port);
// The size in a 125/150 text: the digits after the last "(" up to the first space, 1 to 20 of
// them, with a ")" later; else 10271.
int32_t ftp_parse_transfer_size(const char *text, uint32_t length, uint64_t *size);
