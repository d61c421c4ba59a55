// The portable-storage service's documents, body transforms and answer parsers.
#include "vzm/stroval/stroval_protocol.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/aes.h"
#include "common/md5.h"
#include "common/qv_define.h"
#include "common/qv_gz.h"
#include "xml_service/xml_service.h"

namespace {

const char k_declaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";

// The text after "sessionid=" in the cookie header; false when there is none.
bool session_value(const std::string &cookie, std::string *value) {
  // The value runs to the end of the string, so whatever follows "sessionid=" in the header
  // becomes part of the key. The 10 is the length of "sessionid=".
  size_t at = cookie.find("sessionid=");
  if (at == std::string::npos) return false;
  *value = cookie.substr(at + 10);
  return !value->empty();
}

// The MD5 digest of the session value is the 16-byte AES key. The buffer and file transforms all
// take their key from here, so a change must suit both directions at once.
void body_key(const std::string &value, AES_CTX *ctx) {
  MD5_CTX md5;
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_initialize(&md5);
  md5_update(&md5, value.data(), uint32_t(value.size()));
  md5_finish(&md5, digest);
  aes_init(ctx, 16, digest);
}

// The padding of a decrypted text: every pad byte must carry the pad length (1 to 16).
bool pad_length(const uint8_t *plain, size_t length, size_t *pad) {
  if (length == 0) return false;
  uint8_t p = plain[length - 1];
  // The test against length keeps length - p from wrapping below zero in the loop. With 16 bytes
  // ending in 4, the loop checks bytes 12 to 15.
  if (p < 1 || p > 16 || p > length) return false;
  for (size_t i = length - p; i < length; ++i)
    if (plain[i] != p) return false;
  *pad = p;
  return true;
}

// The request document of a Command type. With a node, the Request element holds the node of
// the action's remote path (escaped), and for a query also the upload's transaction id.
enum Shape { SESSION_ONLY, WITH_NODE, WITH_TRANSACTION };

// Formats the document into a stack buffer, moves it to the action's body, then compresses and
// encrypts it as the action's flags ask. sv_parse_resp_buffer undoes the same two steps on the
// answer in the opposite order.
int32_t build(const SV_CLIENT_FACTS &c, SV_ACTION *a, const char *type, Shape shape) {
  char text[SV_BODY_SIZE];
  int n;
  if (shape != SESSION_ONLY) {
    std::string path;
    QV_CHECK_VALUE(sv_xml_entity_ref_replace(a->_remote_path, &path));
    std::string transaction;
    // The leading space belongs to the attribute text, so the other shapes can leave the string
    // empty and the Request tag still closes properly.
    if (shape == WITH_TRANSACTION) transaction = " transaction_id=\"" + a->_transaction_id + "\"";
    n = snprintf(text, sizeof(text),
                 "%s<Stroval version=\"1.0\" device=\"%s\">\r\n\t\t<Command "
                 "type=\"%s\">\r\n\t\t<Request userid=\"%llu\" sessionid=\"%s\"%s>\r\n\t\t"
                 "<node path=\"%s\" />\r\n\t\t</Request>\r\n\t\t</Command>\r\n\t\t</Stroval>\r\n",
                 k_declaration, SV_DEVICE_TEXT, type, static_cast<unsigned long long>(c._user_id),
                 c._session_id.c_str(), transaction.c_str(), path.c_str());
  } else {
    n = snprintf(text, sizeof(text),
                 "%s<Stroval version=\"1.0\" device=\"%s\">\r\n\t\t<Command "
                 "type=\"%s\">\r\n\t\t<Request userid=\"%llu\" sessionid=\"%s\" />\r\n\t\t"
                 "</Command>\r\n\t\t</Stroval>\r\n",
                 k_declaration, SV_DEVICE_TEXT, type, static_cast<unsigned long long>(c._user_id),
                 c._session_id.c_str());
  }
  // snprintf returns the length it needed, so a value of at least the buffer size means the text
  // was cut. A cut document never reaches the body.
  if (n < 0 || size_t(n) >= sizeof(text)) return SV_ERR_ENCRYPT;
  a->_body.assign(text, size_t(n));
  // Compression has to come first: encrypted bytes hardly shrink, and sv_encode_buffer refuses a
  // result that is not shorter than its input.
  if (a->_zip == 1) QV_CHECK_VALUE(sv_encode_buffer(&a->_body));
  if (a->_cookie_flag == 1) QV_CHECK_VALUE(sv_encrypt_buffer(a->_cookie, &a->_body));
  return QV_SUCCESS;
}

// ---- Parsing ----

enum Context : uintptr_t {
  // on_start chooses one of these for an element it recognises by depth, name and action kind;
  // on_attribute and on_end then go by that value and need not compare element names again.
  C_NONE = 0,
  C_COMMAND = 1,
  C_RESPONSE = 3,
  C_ACTION = 4,
  C_NODE = 5,
  C_PROPS = 6,
  C_VIP = 7
};

// Gives the Command type the answer must carry for the action's kind. The kinds that change the
// tree share "commit_resp", which is also the answer for a kind not listed here.
const char *answer_type(int32_t kind) {
  switch (kind) {
    case SV_KIND_LOGIN:
      return "login_resp";
    case SV_KIND_LOGOUT:
      return "logout_resp";
    case SV_KIND_ACCOUNT:
      return "account_resp";
    case SV_KIND_LIST:
      return "list_resp";
    case SV_KIND_STAT:
      return "stat_resp";
    case SV_KIND_QUERY:
      return "query_resp";
    case SV_KIND_PLAY:
      return "playvod_resp";
    default:
      return "commit_resp";
  }
}

// These are the kinds whose answer holds an "action" element where the others hold a "node" or
// "vip".
bool commit_kind(int32_t k) {
  return k == SV_KIND_ADD || k == SV_KIND_MAKE_DIR || k == SV_KIND_COPY || k == SV_KIND_MOVE ||
         k == SV_KIND_DELETE;
}

// The first failure wins. The reader callbacks return early once _result is set, so a later
// element can neither replace the code nor write more fields.
void fail(SV_ACTION *a, int32_t code) {
  if (a->_result == 0) a->_result = code;
}

// Does not report bad text: "12ab" reads as 12 and "ab" as 0. Callers that must refuse an empty
// value call need first.
int32_t to_int(const char *v) {
  return int32_t(strtol(v, nullptr, 10));
}
uint64_t to_u64(const char *v) {
  return strtoull(v, nullptr, 10);
}
// Cuts a longer value without failing. The limits are one below a power of two, which leaves room
// for a terminator: 511 bytes of cookie fit the 512-byte field of the account callback record.
std::string text_max(const char *v, size_t n) {
  return std::string(v, strnlen(v, n));
}
bool is(const char *a, const char *b) {
  return strcmp(a, b) == 0;
}

// A required value: empty gives 106504. True when the value is usable.
bool need(SV_ACTION *a, const char *v) {
  if (v[0] != '\0') return true;
  fail(a, SV_ERR_BAD_VALUE);
  return false;
}

// An empty optional id leaves out as it was. Anything else must be exactly 40 hex digits or the
// whole answer fails.
void read_cid(SV_ACTION *a, const char *v, uint8_t *out, bool required) {
  if (v[0] == '\0' && !required) return;
  if (!sv_unhex(v, out)) fail(a, SV_ERR_BAD_VALUE);
}

// Text without a dot is returned whole, so "film.mp4" and "mp4" both give "mp4".
const char *extension(const char *v) {
  const char *dot = strrchr(v, '.');
  return dot != nullptr ? dot + 1 : v;
}

// Sets the context by depth as well as name, so a "node" at another depth is passed over. Only a
// wrong root name fails the answer; other unexpected elements are ignored. The callbacks return 0
// in every case and report trouble through _result alone.
int32_t on_start(void *user, void *, uintptr_t, int32_t depth, const char *name, void **,
                 uintptr_t *context) {
  SV_ACTION *a = static_cast<SV_ACTION *>(user);
  if (a->_result != 0) return 0;
  int32_t k = a->_kind;
  if (depth == 0) {
    if (!is(name, "Stroval")) fail(a, SV_ERR_WRONG_ANSWER);
  } else if (depth == 1 && is(name, "Command")) {
    *context = C_COMMAND;
  } else if (depth == 2 && is(name, "Response")) {
    *context = C_RESPONSE;
  } else if (depth == 3 && is(name, "node") &&
             (k == SV_KIND_LIST || k == SV_KIND_STAT || k == SV_KIND_QUERY || k == SV_KIND_PLAY)) {
    *context = C_NODE;
  } else if (depth == 3 && is(name, "action") && commit_kind(k)) {
    *context = C_ACTION;
  } else if (depth == 3 && is(name, "vip") && k == SV_KIND_ACCOUNT) {
    *context = C_VIP;
  } else if (depth == 4 && is(name, "props") && (k == SV_KIND_LIST || k == SV_KIND_STAT)) {
    *context = C_PROPS;
  }
  return 0;
}

void command_attribute(SV_ACTION *a, const char *name, const char *v) {
  if (is(name, "type")) {
    // "unknown_resp" is accepted for every kind, which leaves the outcome to the status attribute.
    if (!is(v, answer_type(a->_kind)) && !is(v, "unknown_resp")) fail(a, SV_ERR_WRONG_ANSWER);
  } else if (is(name, "status")) {
    a->_status = to_int(v);
    a->_status_seen = true;
    // At Command level 200 means success, while the node and action statuses read later use 0. A
    // 404 becomes the result of a list or delete, but for make-dir, copy and move it is replaced
    // by SV_ERR_WRONG_ANSWER.
    if (a->_status != 200) {
      int32_t k = a->_kind;
      fail(a, k == SV_KIND_MAKE_DIR || k == SV_KIND_COPY || k == SV_KIND_MOVE ? SV_ERR_WRONG_ANSWER
                                                                              : a->_status);
    }
  }
}

// Handles the kinds that carry facts on the Response element itself; for the others its attributes
// are ignored.
void response_attribute(SV_ACTION *a, const char *name, const char *v) {
  switch (a->_kind) {
    case SV_KIND_LOGIN:
      if (is(name, "sessionid") && need(a, v)) a->_session_id = text_max(v, 63);
      break;
    case SV_KIND_ACCOUNT:
      if (is(name, "cookie")) {
        if (need(a, v)) a->_cookie_value = text_max(v, 511);
      } else if (is(name, "total_space")) {
        if (need(a, v)) {
          uint64_t b = to_u64(v);
          // Converts bytes to KiB but never yields 0, because on_end takes a zero total to mean
          // that the attribute was absent. 500 bytes give 1, and 10240 give 10.
          a->_total_space = b < 1025 ? 1 : uint32_t(b / 1024);
        }
      } else if (is(name, "used_space")) {
        if (need(a, v)) {
          uint64_t b = to_u64(v);
          // Here 0 is a real value and stays 0. A use of 1 to 1024 bytes shows as 1 KiB, and
          // larger values round down: 5000 bytes give 4.
          a->_used_space = b == 0 ? 0 : b <= 1024 ? 1 : uint32_t(b / 1024);
        }
      } else if (is(name, "ref_page")) {
        if (need(a, v)) a->_ref_page = text_max(v, 1023);
      } else if (is(name, "is_vip")) {
        if (need(a, v)) a->_vip = is(v, "true") ? 1 : 0;
      }
      break;
    case SV_KIND_LIST:
      if (is(name, "num_nodes")) {
        // _answer_bytes is the size after decryption and decompression, so a plain text of 1600
        // bytes may announce at most 100 nodes. The check must stay ahead of the allocation below.
        int32_t n = to_int(v);
        // Each node element takes far more than 16 bytes: a count beyond what the answer could
        // hold is not an answer.
        if (n < 0 || uint64_t(n) > a->_answer_bytes / 16) {
          fail(a, SV_ERR_BAD_VALUE);
          return;
        }
        a->_num_nodes = n;
        // The entries are created up front and filled by index through _node_counter. Nodes beyond
        // the announced count find no entry and are skipped.
        if (n != 0) a->_entries.assign(size_t(n), SV_ENTRY{});
      } else if (is(name, "total_nodes")) {
        a->_total = to_int(v);
      } else if (is(name, "dcid")) {
        if (need(a, v)) a->_dcid = text_max(v, 63);
      }
      break;
    default:
      break;
  }
}

// Fills the entry of the node being read. The attributes passed through need fail the whole
// listing when present but empty; url, section and the ids may be empty.
void list_node_attribute(SV_ACTION *a, SV_ENTRY *e, const char *name, const char *v) {
  if (is(name, "name")) {
    if (need(a, v)) e->_name = text_max(v, 511);
  } else if (is(name, "type")) {
    // Only the first character counts: "1" marks a file (0), anything else a folder (1).
    if (need(a, v)) e->_folder = v[0] == '1' ? 0 : 1;
  } else if (is(name, "revision")) {
    if (need(a, v)) e->_revision = to_int(v);
  } else if (is(name, "last_modified")) {
    if (need(a, v)) e->_last_modified = to_int(v);
  } else if (is(name, "num_files")) {
    if (need(a, v)) e->_num_files = to_int(v);
  } else if (is(name, "num_dirs")) {
    if (need(a, v)) e->_num_dirs = to_int(v);
  } else if (is(name, "size")) {
    if (need(a, v)) e->_size = to_u64(v);
  } else if (is(name, "gcid")) {
    read_cid(a, v, e->_gcid, false);
  } else if (is(name, "cid")) {
    read_cid(a, v, e->_cid, false);
  } else if (is(name, "section")) {
    e->_section = text_max(v, 31);
  } else if (is(name, "url")) {
    e->_url = text_max(v, 1023);
  } else if (is(name, "thumbnail_url")) {
    if (v[0] != '\0') e->_thumbnail_url = text_max(v, 255);
  } else if (is(name, "icon")) {
    // A first guess from the icon's extension. The "props" child comes after the node's own
    // attributes, so its application_type overrides this value.
    e->_app_type = sv_get_file_props_from_icon(extension(v));
  } else if (is(name, "has_thumbnail")) {
    // Anything other than "false" counts as having a thumbnail, even an empty value.
    e->_has_thumbnail = is(v, "false") ? 0 : 1;
  } else if (is(name, "dcid")) {
    if (need(a, v)) e->_dcid = text_max(v, 63);
  }
}

// Several checks depend on _folder or _has_thumbnail, and these hold only what earlier attributes
// set. The order of attributes in the document therefore decides which values are required.
void stat_node_attribute(SV_ACTION *a, const char *name, const char *v) {
  SV_ENTRY *e = &a->_stat;
  if (is(name, "path")) {
    need(a, v);
  } else if (is(name, "status")) {
    if (need(a, v) && to_int(v) != 0) fail(a, to_int(v));
  } else if (is(name, "type")) {
    if (need(a, v)) e->_folder = v[0] == '1' ? 0 : 1;
  } else if (is(name, "revision")) {
    if (need(a, v)) e->_revision = to_int(v);
  } else if (is(name, "gcid")) {
    read_cid(a, v, e->_gcid, true);
  } else if (is(name, "cid")) {
    // A file must have a cid. For a folder an empty one is accepted, but a malformed one still
    // fails.
    read_cid(a, v, e->_cid, e->_folder == 0);
  } else if (is(name, "size")) {
    if (need(a, v)) e->_size = to_u64(v);
  } else if (is(name, "last_modified")) {
    // A file must carry some text here even though the stored time is 0 either way.
    if (e->_folder == 0) need(a, v);
    e->_last_modified = 0;  // the time-text reader gives 0
  } else if (is(name, "url")) {
    e->_url = text_max(v, 1023);
  } else if (is(name, "icon")) {
    e->_app_type = sv_get_file_props_from_icon(extension(v));
  } else if (is(name, "has_thumbnail")) {
    e->_has_thumbnail = is(v, "false") ? 0 : 1;
  } else if (is(name, "thumbnail_url")) {
    // Stored only when has_thumbnail has already been read as true; otherwise the address is
    // dropped without an error.
    if (e->_has_thumbnail == 1 && need(a, v)) e->_thumbnail_url = text_max(v, 1023);
  } else if (is(name, "dcid")) {
    // The counts and the dcid are demanded of folders only; a file may leave them empty, and an
    // empty count reads as 0.
    if (e->_folder == 0 || need(a, v)) e->_dcid = text_max(v, 63);
  } else if (is(name, "num_files")) {
    if (e->_folder == 0 || need(a, v)) e->_num_files = to_int(v);
  } else if (is(name, "num_dirs")) {
    if (e->_folder == 0 || need(a, v)) e->_num_dirs = to_int(v);
  }
}

void query_node_attribute(SV_ACTION *a, const char *name, const char *v) {
  if (is(name, "path")) {
    need(a, v);
  } else if (is(name, "status")) {
    // Overwrites the Command's status, which was 200 up to this point. Unlike the stat and play
    // readers, a nonzero value is no failure here: it is the state that the test for 4 below
    // relies on.
    a->_status = to_int(v);
  } else if (is(name, "progress")) {
    if (need(a, v)) a->_progress = to_int(v);
  } else if (is(name, "speed")) {
    // Progress and speed are read in every state, before the branch that needs status 4.
    if (need(a, v)) a->_speed = to_int(v);
  } else if (a->_status == 4) {
    // The stored file's facts count only once the status is 4, so they must follow the status
    // attribute. In that state both ids are required.
    if (is(name, "gcid")) {
      read_cid(a, v, a->_gcid, true);
    } else if (is(name, "cid")) {
      read_cid(a, v, a->_cid, true);
    } else if (is(name, "size")) {
      if (need(a, v)) a->_size = to_u64(v);
    } else if (is(name, "revision")) {
      if (need(a, v)) a->_revision = to_int(v);
    } else if (is(name, "url")) {
      a->_url = text_max(v, 1023);
    } else if (is(name, "section")) {
      a->_section = text_max(v, 31);
    } else if (is(name, "thumbnail_url")) {
      if (v[0] != '\0') a->_thumbnail_url = text_max(v, 255);
    }
  }
}

// _status holds the Command's 200 until the node's own status replaces it. The ids and the size
// are taken only at 0, so those placed ahead of the status attribute are ignored.
void play_node_attribute(SV_ACTION *a, const char *name, const char *v) {
  if (is(name, "path")) {
    need(a, v);
  } else if (is(name, "status")) {
    if (need(a, v)) {
      a->_status = to_int(v);
      if (a->_status != 0) fail(a, a->_status);
    }
  } else if (is(name, "gcid") || is(name, "cid")) {
    if (a->_status == 0) read_cid(a, v, is(name, "gcid") ? a->_gcid : a->_cid, true);
  } else if (is(name, "size")) {
    if (a->_status == 0 && need(a, v)) a->_size = to_u64(v);
  } else if (is(name, "vod_url")) {
    // The play address shares _url with the query's file address; the action's kind tells which
    // one it holds.
    a->_url = text_max(v, 1023);
  } else if (is(name, "video_time")) {
    if (need(a, v)) a->_video_time = to_int(v);
  } else if (is(name, "remain_time")) {
    if (need(a, v)) a->_remain_time = to_int(v);
  } else if (is(name, "trans_state")) {
    a->_trans_state = to_int(v);
  } else if (is(name, "bit_rate")) {
    a->_bit_rate = to_int(v);
  } else if (is(name, "fram_rate")) {
    a->_frame_rate = to_int(v);
  }
}

void action_attribute(SV_ACTION *a, const char *name, const char *v) {
  if (is(name, "path")) {
    // Replaces the path the request was made with, so the action afterwards carries the path as
    // the service wrote it.
    if (need(a, v)) a->_remote_path = text_max(v, 1023);
  } else if (is(name, "status")) {
    a->_status = to_int(v);
    // For make-dir and copy the code is held back until on_end, which reports SV_ERR_BAD_VALUE. A
    // status of 7 thus gives a delete the result 7 and a copy SV_ERR_BAD_VALUE.
    if (a->_status != 0 && a->_kind != SV_KIND_MAKE_DIR && a->_kind != SV_KIND_COPY)
      fail(a, a->_status);
  } else if (a->_kind == SV_KIND_ADD) {
    if (is(name, "need_upload")) {
      // An upload is needed unless the value is exactly "false".
      if (need(a, v)) a->_need_upload = is(v, "false") ? 0 : 1;
    } else if (is(name, "nodeid")) {
      if (need(a, v)) a->_nodeid = text_max(v, 63);
    } else if (is(name, "transaction_id")) {
      if (need(a, v)) a->_transaction_id = text_max(v, 63);
    } else if (is(name, "url")) {
      a->_upload_url = text_max(v, 1023);
    }
  }
}

int32_t on_attribute(void *user, void *, uintptr_t context, int32_t, const char *name,
                     const char *v) {
  SV_ACTION *a = static_cast<SV_ACTION *>(user);
  if (a->_result != 0) return 0;
  switch (context) {
    case C_COMMAND:
      command_attribute(a, name, v);
      break;
    case C_RESPONSE:
      response_attribute(a, name, v);
      break;
    case C_VIP:
      if (is(name, "level")) {
        if (need(a, v)) a->_vip_level = to_int(v);
      } else if (is(name, "is_year")) {
        if (need(a, v)) a->_yearly = is(v, "true") ? 1 : 0;
      } else if (is(name, "expire")) {
        if (need(a, v)) a->_expire = text_max(v, 31);
      }
      break;
    case C_NODE:
      if (a->_kind == SV_KIND_LIST) {
        // The vector holds as many entries as num_nodes announced, or none if it was absent. This
        // test keeps surplus nodes from writing past its end.
        if (a->_node_counter < a->_entries.size())
          list_node_attribute(a, &a->_entries[a->_node_counter], name, v);
      } else if (a->_kind == SV_KIND_STAT) {
        stat_node_attribute(a, name, v);
      } else if (a->_kind == SV_KIND_QUERY) {
        query_node_attribute(a, name, v);
      } else {
        // on_start gives the node context to four kinds only, so what remains here is play.
        play_node_attribute(a, name, v);
      }
      break;
    case C_PROPS:
      if (is(name, "application_type")) {
        if (need(a, v)) {
          if (a->_kind == SV_KIND_STAT)
            a->_stat._app_type = to_int(v);
          else if (a->_node_counter < a->_entries.size())
            a->_entries[a->_node_counter]._app_type = to_int(v);
        }
      } else {
        // Stricter than the other elements, where unknown attributes are ignored: any other
        // attribute on "props" fails the answer.
        fail(a, SV_ERR_BAD_VALUE);
      }
      break;
    case C_ACTION:
      action_attribute(a, name, v);
      break;
    default:
      break;
  }
  return 0;
}

// Makes the checks that need a complete element, such as a required attribute that never came.
// on_attribute cannot notice those, since it runs only for attributes that are present.
int32_t on_end(void *user, void *, uintptr_t context, int32_t, const char *) {
  SV_ACTION *a = static_cast<SV_ACTION *>(user);
  if (a->_result != 0) return 0;
  int32_t k = a->_kind;
  if (context == C_COMMAND) {
    if (k == SV_KIND_LOGIN && a->_status != 200) fail(a, a->_status);
    if ((k == SV_KIND_LOGOUT || k == SV_KIND_ACCOUNT || k == SV_KIND_LIST) && !a->_status_seen)
      fail(a, SV_ERR_NO_STATUS);
  } else if (context == C_RESPONSE) {
    if (k == SV_KIND_LOGIN && a->_session_id.empty()) fail(a, SV_ERR_BAD_VALUE);
    // A zero total can only mean a missing total_space, since the conversion gives at least 1.
    if (k == SV_KIND_ACCOUNT && (a->_cookie_value.empty() || a->_total_space == 0))
      fail(a, SV_ERR_BAD_VALUE);
  } else if (context == C_NODE && k == SV_KIND_LIST) {
    // Advancing at the element's end keeps the node's "props" child on the same entry. The counter
    // stops at the announced number.
    if (a->_node_counter < size_t(a->_num_nodes)) ++a->_node_counter;
  } else if (context == C_ACTION && a->_status != 0) {
    // Since _status still holds the Command's 200 when an action element has no status of its own,
    // that case fails here too.
    fail(a, SV_ERR_BAD_VALUE);
  }
  return 0;
}

// Clears only what the parse itself counts on. Other fields, _status and _stat among them, keep
// what the action held before.
void reset_parse(SV_ACTION *a) {
  a->_result = 0;
  a->_status_seen = false;
  a->_node_counter = 0;
  a->_num_nodes = 0;
  a->_entries.clear();
}

// A document the reader cannot read keeps what was read; the element ends decide. One that
// never reached its Command end still lacks its status for the kinds that need one.
void finish_parse(SV_ACTION *a) {
  int32_t k = a->_kind;
  if (a->_result == 0 && !a->_status_seen &&
      (k == SV_KIND_LOGOUT || k == SV_KIND_ACCOUNT || k == SV_KIND_LIST))
    a->_result = SV_ERR_NO_STATUS;
  if (k == SV_KIND_LIST) {
    // Keeps only nodes whose end was reached. If 10 were announced and the text broke off inside
    // the fourth, 3 entries remain.
    size_t kept = std::min(a->_node_counter, a->_entries.size());
    a->_entries.resize(kept);
  }
}

// An empty file is a success with empty data, so callers that need content check for it
// themselves.
bool read_file(const std::string &path, std::string *data) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  data->clear();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) data->append(buf, n);
  fclose(f);
  return true;
}

bool write_file(const std::string &path, const std::string &data) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  // The call stands before "&& ok" here and in the next line so that it runs even after a failed
  // write; the other way round, the file would stay open.
  ok = fflush(f) == 0 && ok;
  ok = fclose(f) == 0 && ok;
  return ok;
}

// gunzip without a bound; false for anything that is not one whole gzip member.
bool gunzip(const std::string &in, std::string *out, size_t limit) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept the gzip format only, not a bare zlib stream.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
  z.avail_in = uInt(in.size());
  out->clear();
  char buf[8192];
  int ret;
  do {
    z.next_out = reinterpret_cast<Bytef *>(buf);
    z.avail_out = sizeof(buf);
    ret = inflate(&z, Z_NO_FLUSH);
    // Input that ends early arrives here as well: with nothing left to read, inflate reports
    // Z_BUF_ERROR and the function returns false.
    if (ret != Z_OK && ret != Z_STREAM_END) break;
    out->append(buf, sizeof(buf) - z.avail_out);
    // Checked after each 8 KiB piece, so memory use passes the limit by less than one piece. An
    // output of exactly the limit is refused as well.
    if (out->size() >= limit) break;
  } while (ret != Z_STREAM_END);
  inflateEnd(&z);
  return ret == Z_STREAM_END && out->size() < limit;
}

}  // namespace

std::string sv_hex(const uint8_t *id) {
  static const char k_digits[] = "0123456789ABCDEF";
  std::string out(40, '0');
  for (int i = 0; i < SV_CID_SIZE; ++i) {
    out[size_t(2 * i)] = k_digits[id[i] >> 4];
    out[size_t(2 * i + 1)] = k_digits[id[i] & 15];
  }
  return out;
}

// Accepts both letter cases, while sv_hex writes capitals. The digits gather in a local array, so
// id is untouched when the text is bad.
bool sv_unhex(const std::string &text, uint8_t *id) {
  if (text.size() != 40) return false;
  uint8_t out[SV_CID_SIZE];
  for (size_t i = 0; i < 40; ++i) {
    char c = text[i];
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) return false;
    // The even digit fills the high half and the next one the low half: "3F" gives 0x30, then
    // 0x3F.
    if (i % 2 == 0)
      out[i / 2] = uint8_t(v << 4);
    else
      out[i / 2] = uint8_t(out[i / 2] | v);
  }
  memcpy(id, out, SV_CID_SIZE);
  return true;
}

int32_t sv_get_file_props_from_icon(const char *ext) {
  // The row number plus one is the type: "MP4" matches the last row and gives 4, and an unknown
  // extension gives 0. Each row must end in nullptr to stop the scan. The last row fills all 13
  // places, so another extension there needs a wider array.
  static const char *const k_types[4][13] = {
      {"txt", "pdf", "doc", nullptr},
      {"jpg", "bmp", "png", "gif", "jpeg", "tiff", "raw", nullptr},
      {"mp3", "wav", "wma", "aiff", "midi", "amr", "vqf", "asf", "aac", nullptr},
      {"avi", "rm", "rmvb", "mpg", "mpeg", "flv", "3gp", "mp4", "swf", "mkv", "mov", "f4v",
       nullptr}};
  if (ext == nullptr || ext[0] == '\0') return 0;
  for (int t = 0; t < 4; ++t)
    for (int i = 0; k_types[t][i] != nullptr; ++i)
      if (strcasecmp(ext, k_types[t][i]) == 0) return t + 1;
  return 0;
}

// Replaces the five characters XML reserves, byte by byte, so "a&b" becomes "a&amp;b". The limit
// of 1023 bytes applies to the escaped text, and out is written only on success.
int32_t sv_xml_entity_ref_replace(const std::string &in, std::string *out) {
  std::string r;
  for (char c : in) {
    const char *rep = c == '&'    ? "&amp;"
                      : c == '\'' ? "&apos;"
                      : c == '"'  ? "&quot;"
                      : c == '<'  ? "&lt;"
                      : c == '>'  ? "&gt;"
                                  : nullptr;
    if (rep == nullptr) {
      r.push_back(c);
    } else {
      if (r.size() + strlen(rep) > 1023) return SV_ERR_ESCAPE;
      r += rep;
    }
    if (r.size() > 1023) return SV_ERR_ESCAPE;
  }
  *out = std::move(r);
  return QV_SUCCESS;
}

// The action's path, transaction id, cookie and flags must be set before the call, because the
// body is finished here, encryption included.
int32_t sv_build_req_query(const SV_CLIENT_FACTS &c, SV_ACTION *a) {
  return build(c, a, "query_req", WITH_TRANSACTION);
}
int32_t sv_build_req_stat(const SV_CLIENT_FACTS &c, SV_ACTION *a) {
  return build(c, a, "stat_req", WITH_NODE);
}
int32_t sv_build_req_playvod(const SV_CLIENT_FACTS &c, SV_ACTION *a) {
  return build(c, a, "playvod_req", WITH_NODE);
}
int32_t sv_build_req_account(const SV_CLIENT_FACTS &c, SV_ACTION *a) {
  return build(c, a, "account_req", SESSION_ONLY);
}
int32_t sv_build_req_logout(const SV_CLIENT_FACTS &c, SV_ACTION *a) {
  return build(c, a, "logout_req", SESSION_ONLY);
}

// Succeeds only when the result is shorter than the input: a 300-byte body that packs to 300 bytes
// is an error. On failure the body is left as it was.
int32_t sv_encode_buffer(std::string *body) {
  if (body->empty()) return SV_ERR_COMPRESS;
  std::string out(body->size() + 18, '\0');
  uint32_t length = 0;
  if (qv_gz_encode_buffer(body->data(), uint32_t(body->size()), out.data(), uint32_t(out.size()),
                          &length) != QV_SUCCESS ||
      length >= body->size())
    return SV_ERR_COMPRESS;
  out.resize(length);
  *body = std::move(out);
  return QV_SUCCESS;
}

int32_t sv_decode_buffer(std::string *answer) {
  std::string out;
  // Mirrors the encoder's rule: a text that did not grow when unpacked cannot have come from a
  // compression that shrank it.
  if (!gunzip(*answer, &out, SV_ANSWER_SIZE) || out.size() <= answer->size())
    return SV_ERR_DECOMPRESS;
  *answer = std::move(out);
  return QV_SUCCESS;
}

int32_t sv_encrypt_buffer(const std::string &cookie, std::string *body) {
  std::string value;
  // The 16 bytes added to the size leave room for the largest padding, a whole block.
  if (body->empty() || !session_value(cookie, &value) || body->size() + 16 > SV_BODY_SIZE)
    return SV_ERR_ENCRYPT;
  AES_CTX ctx;
  body_key(value, &ctx);
  // The pad is never 0, so the receiver can strip it without knowing the length: 30 bytes get 2
  // and become 32, while 32 bytes get 16 and become 48.
  size_t pad = 16 - body->size() % 16;
  body->append(pad, char(pad));
  uint8_t *p = reinterpret_cast<uint8_t *>(body->data());
  // Blocks are transformed in place and independently, with no chaining value between them. The
  // decrypting loops rely on the same layout.
  for (size_t i = 0; i < body->size(); i += 16) aes_cipher(&ctx, p + i, p + i);
  return QV_SUCCESS;
}

// Works in place, so the answer is already overwritten when the padding check fails.
// sv_parse_resp_buffer passes a copy for this reason to matter only locally.
int32_t sv_decrypt_buffer(const std::string &cookie, std::string *answer) {
  std::string value;
  if (answer->empty() || !session_value(cookie, &value) || answer->size() % 16 != 0 ||
      answer->size() + 16 > SV_ANSWER_SIZE)
    return SV_ERR_DECRYPT;
  AES_CTX ctx;
  body_key(value, &ctx);
  uint8_t *p = reinterpret_cast<uint8_t *>(answer->data());
  for (size_t i = 0; i < answer->size(); i += 16) aes_invcipher(&ctx, p + i, p + i);
  size_t pad = 0;
  // The padding is the only check on the key: a wrong session value normally shows up here as a
  // failure.
  if (!pad_length(p, answer->size(), &pad)) return SV_ERR_DECRYPT;
  answer->resize(answer->size() - pad);
  return QV_SUCCESS;
}

int32_t sv_decrypt_file(const std::string &cookie, const std::string &system_folder,
                        const std::string &path) {
  std::string value, data;
  if (!session_value(cookie, &value) || path.empty() || !read_file(path, &data) || data.empty() ||
      data.size() % 16 != 0)
    return SV_ERR_DECRYPT;
  AES_CTX ctx;
  body_key(value, &ctx);
  uint8_t *p = reinterpret_cast<uint8_t *>(data.data());
  for (size_t i = 0; i < data.size(); i += 16) aes_invcipher(&ctx, p + i, p + i);
  size_t pad = 0;
  if (!pad_length(p, data.size(), &pad)) return SV_ERR_DECRYPT;
  data.resize(data.size() - pad);
  std::string folder = system_folder + "/" SV_LIST_FOLDER;
  // The result is ignored because the folder usually exists already; if it could not be made,
  // writing the temporary file fails below.
  mkdir(folder.c_str(), 0700);
  std::string temp = folder + "/" SV_LIST_TEMP;
  // The new content replaces the file by rename, so path holds either the old bytes or all of the
  // new ones. Both file transforms use the same temporary name and must not run at the same time.
  if (!write_file(temp, data) || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return SV_ERR_DECRYPT;
  }
  return QV_SUCCESS;
}

int32_t sv_uncompress_file(const std::string &system_folder, const std::string &path) {
  std::string data, out;
  std::string folder = system_folder + "/" SV_LIST_FOLDER;
  mkdir(folder.c_str(), 0700);
  std::string temp = folder + "/" SV_LIST_TEMP;
  // A listing answer may be far larger than the buffer kinds' 32 KiB; 64 MiB bounds a hostile one.
  if (!read_file(path, &data) || !gunzip(data, &out, size_t(64) << 20) || !write_file(temp, out) ||
      rename(temp.c_str(), path.c_str()) != 0) {
    // Every failure comes here, even one before the temporary file was written, and path keeps its
    // compressed content.
    unlink(temp.c_str());
    return SV_ERR_FILE_DECOMPRESS;
  }
  return QV_SUCCESS;
}

// The return value covers only the transforms and the creation of the reader. What the service
// answered, errors included, is in a->_result, so a caller has to look at both.
int32_t sv_parse_resp_buffer(const std::string &answer, SV_ACTION *a) {
  std::string plain = answer;
  if (a->_cookie_flag == 1) QV_CHECK_VALUE(sv_decrypt_buffer(a->_cookie, &plain));
  if (a->_zip == 1) QV_CHECK_VALUE(sv_decode_buffer(&plain));
  // Comes after the transforms, so an answer that cannot be decrypted or unpacked leaves the
  // action's earlier parse state alone.
  reset_parse(a);
  a->_answer_bytes = plain.size();
  xml_service *service = create_xml_service();
  if (service == nullptr) return -1;
  read_xml_buffer(service, plain.data(), int32_t(plain.size()), a, on_start, on_end, on_attribute,
                  nullptr);
  destroy_xml_service(service);
  finish_parse(a);
  return QV_SUCCESS;
}

// Each wrapper refuses an action of another kind before anything is decrypted or changed. The list
// kind has none, since its answer is read from a file by the function below.
#define SV_PARSE_KIND(name, kind)                                                      \
  int32_t name(const std::string &answer, SV_ACTION *a) {                              \
    return a->_kind == (kind) ? sv_parse_resp_buffer(answer, a) : SV_ERR_WRONG_ANSWER; \
  }
SV_PARSE_KIND(sv_parse_resp_login_xml, SV_KIND_LOGIN)
SV_PARSE_KIND(sv_parse_resp_logout_xml, SV_KIND_LOGOUT)
SV_PARSE_KIND(sv_parse_resp_account_xml, SV_KIND_ACCOUNT)
SV_PARSE_KIND(sv_parse_resp_query_xml, SV_KIND_QUERY)
SV_PARSE_KIND(sv_parse_resp_stat_xml, SV_KIND_STAT)
SV_PARSE_KIND(sv_parse_resp_add_xml, SV_KIND_ADD)
SV_PARSE_KIND(sv_parse_resp_makedir_xml, SV_KIND_MAKE_DIR)
SV_PARSE_KIND(sv_parse_resp_copy_xml, SV_KIND_COPY)
SV_PARSE_KIND(sv_parse_resp_move_xml, SV_KIND_MOVE)
SV_PARSE_KIND(sv_parse_resp_remove_xml, SV_KIND_DELETE)
SV_PARSE_KIND(sv_parse_resp_playvod_xml, SV_KIND_PLAY)
#undef SV_PARSE_KIND

int32_t sv_parse_resp_list_xml_file(const std::string &system_folder, const std::string &path,
                                    SV_ACTION *a) {
  // Both steps rewrite the file at path, which holds plain XML afterwards. A second call with the
  // same flags would try to transform that plain text again.
  if (a->_cookie_flag == 1) QV_CHECK_VALUE(sv_decrypt_file(a->_cookie, system_folder, path));
  if (a->_zip == 1) QV_CHECK_VALUE(sv_uncompress_file(system_folder, path));
  reset_parse(a);
  struct stat st {};
  // If the size cannot be read it counts as 0, and then any announced node count above 0 is
  // refused.
  a->_answer_bytes = stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
  xml_service *service = create_xml_service();
  if (service == nullptr) return -1;
  read_xml_file(service, path.c_str(), int32_t(path.size()), a, on_start, on_end, on_attribute,
                nullptr);
  destroy_xml_service(service);
  finish_parse(a);
  return QV_SUCCESS;
}
