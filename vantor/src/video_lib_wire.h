// The LAN video library's wire pieces: the PC's discovery answer, the URLs sent to a PC (its
// password percent-encoded into the user part), the PC's "filelist.xml", the texts shown for a
// file, and the remembered-password node of the tree "host_password" (AES-128-CBC under a key
// kept in the secrets file).
//
// Plain functions with no shared state: any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// The user every request to a PC carries (the PC's own value).
#define VIDEO_LIB_USER "ipadlumbra"
#define VIDEO_LIB_PEER_ID_SIZE 20
#define VIDEO_LIB_NAME_SIZE 256
#define VIDEO_LIB_PASSWORD_SIZE 128

// What a discovery answer tells about a PC.
struct video_lib_cookie {
  char name[VIDEO_LIB_NAME_SIZE];
  int32_t file_count;
  char peer_id[VIDEO_LIB_PEER_ID_SIZE + 1];
  int32_t password_required;
};

// Parses the answer's "Cookie:" line: "&", name, ";", "file_num=", count, ";", "peer_id=", id,
// ";", "password=" and a digit, each mark searched after the previous one. 0, or -1 when a mark
// is missing (the line is then ignored). A longer name or peer id is cut to its field.
int32_t video_lib_parse_cookie(const char *line, video_lib_cookie *out);

// Percent-encodes every byte but the unreserved ones (letters, digits, "-._~"), so that no '@',
// ':', '/' or control byte of a password can change where a URL leads.
std::string video_lib_encode_userinfo(const std::string &text);
// "a.b.c.d" of an address in network order.
std::string video_lib_dotted(uint32_t address);
// "http://ipadlumbra:<password>@a.b.c.d:port/filelist.xml".
std::string video_lib_filelist_url(const std::string &password, uint32_t address, int32_t port);
// 1 when url begins "http://" and its host is the PC's dotted address (any port, no user part,
// nothing but the host and an optional port before the path), else 0.
int32_t video_lib_file_url_ok(const char *url, uint32_t address);
// "http://ipadlumbra:<password>@" and the file URL from its 8th character on.
std::string video_lib_auth_file_url(const std::string &password, const char *url);

// "%u%s" or "%u.%u%s" of the size in GB, MB, KB or B (the first decimal cut off).
std::string video_lib_size_text(uint64_t size);
// "<content id>_<size>.jpg" when the content id is 40 hex digits, else "" (no poster file).
std::string video_lib_poster_name(const char *content_id, uint64_t size);
// The statistic's text: the content id's 40 characters when it has exactly 40 hex digits, else
// "1234567890123456789012345678901234567890".
std::string video_lib_stat_text(const char *content_id);
// The add window's address text: 1 with *address (network order) when it parses as IPv4, is not
// 0 and holds exactly three dots, else 0.
int32_t video_lib_parse_address(const char *text, uint32_t *address);

// One entry of "filelist.xml", each text cut to its field (terminator included).
struct video_lib_list_entry {
  char name[1024];
  char cid[41];
  char gcid[41];
  char url[256];
  char pic[256];
  uint64_t size;
};
// Reads a PC's list: `total` (when present) into *total, and each "file" element that passes
// the checks to on_file: a name that is a valid file name, a URL that video_lib_file_url_ok
// accepts for address. Others are dropped (counted in *dropped when given). The XML reader's
// result (0 for a whole well-formed document). The base library must be started (vz_os_init).
int32_t video_lib_parse_filelist(const char *data, size_t length, uint32_t address, int32_t *total,
                                 const std::function<void(const video_lib_list_entry &)> &on_file,
                                 int32_t *dropped = nullptr);
int32_t video_lib_parse_filelist_file(
    const char *path, uint32_t address, int32_t *total,
    const std::function<void(const video_lib_list_entry &)> &on_file, int32_t *dropped = nullptr);

// A remembered password's node data: 0x02, a random 16-byte IV, the AES-128-CBC ciphertext of
// the password (PKCS#7 padded) and a 16-byte HMAC-SHA256 tag over all before it, under a key
// derived from key. Empty when no random bytes could be had.
std::string host_password_seal(const uint8_t key[16], const std::string &password);
// The password of node data: sealed data (0x02) is deciphered once its tag holds; 0x01 data,
// sealed before tags, is deciphered and checked by its padding; other data is an old
// clear-text node (up to its first zero byte). 0 with the password in out (at most 127
// bytes and a terminator), -1 when the data is damaged or the password does not fit.
int32_t host_password_open(const uint8_t key[16], const char *data, size_t length,
                           char out[VIDEO_LIB_PASSWORD_SIZE]);
// The 16-byte key of the secrets file at path (a 0600 key=value file), made at first use. 0, or
// -1 when it can be neither read nor made and stored.
int32_t host_password_key(const std::string &secrets_path, uint8_t key[16]);
