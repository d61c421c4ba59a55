// Requests and answers of the cloud service.
#include "vzm/farlo/farlo_protocol.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/cid.h"
#include "common/qv_define.h"
#include "common/qv_gz.h"
#include "xml_service/xml_service.h"

namespace {

const char k_declaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";

// The conversions must match, in order and width, the arguments user_element passes; the user id
// is cast to unsigned long long there to fit %llu.
const char k_user[] =
    "<user id=\"%llu\" name=\"%s\" newno=\"%s\" vip_level=\"%d\" net=\"%d\" ip=\"%u\" key=\"\" "
    "from=\"%d\"/>\r\n";

// Makes text fit for an XML attribute value: a<b&c becomes a&lt;b&amp;c. Other bytes pass
// unchanged, so UTF-8 stays intact. The text must not be null.
std::string xml_escape(const char *text) {
  std::string out;
  for (const char *p = text; *p != '\0'; ++p) {
    switch (*p) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += *p;
    }
  }
  return out;
}

// Formats into a body-sized buffer; -1 when the text does not fit.
template <typename... A>
int32_t format(std::string *text, const char *form, A... args) {
  char buffer[FARLO_BODY_SIZE];
  int n = snprintf(buffer, sizeof(buffer), form, args...);
  // snprintf returns the length the whole text needs without its terminator, so a result equal to
  // the buffer size already means a cut text. On failure the caller's string is left as it was.
  if (n < 0 || size_t(n) >= sizeof(buffer)) return -1;
  text->assign(buffer, size_t(n));
  return QV_SUCCESS;
}

// Only the name and newno are free text and need escaping; the remaining values are numbers.
std::string user_element(const FARLO_USER &u) {
  std::string name = xml_escape(u._name);
  std::string newno = xml_escape(u._newno);
  char buffer[1024];
  snprintf(buffer, sizeof(buffer), k_user, static_cast<unsigned long long>(u._user_id),
           name.c_str(), newno.c_str(), u._vip_level, u._net, u._ip, u._from);
  return buffer;
}

// Decimal numbers as the service writes them; anything unreadable reads as 0 and a value out of
// range is clamped.
int32_t to_int(const char *value) {
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(value, &end, 10);
  // No digits were read. Trailing text after digits is accepted, so "12abc" reads as 12.
  if (end == value) return 0;
  // strtoll itself stops at the 64-bit limits, so even a longer number lands beyond the int32
  // range and is clamped here: "99999999999" gives 2147483647.
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return int32_t(v);
}

uint64_t to_u64(const char *value) {
  char *end = nullptr;
  while (*value == ' ') ++value;
  // strtoull accepts a minus sign and wraps the value, so "-1" would read as the largest 64-bit
  // number; it reads as 0 instead.
  if (*value == '-') return 0;
  errno = 0;
  unsigned long long v = strtoull(value, &end, 10);
  if (end == value) return 0;
  if (errno == ERANGE) return UINT64_MAX;
  return v;
}

void to_cid(const char *value, uint8_t *cid) {
  // An unreadable id becomes all zeros, so no partly converted bytes remain in the entry.
  if (qv_string_to_cid(value, cid) < 0) memset(cid, 0, FARLO_CID_SIZE);
}

// Cuts at size - 1 bytes and always terminates the field; size must be at least 1. The cut counts
// bytes and not characters, which is why task names go through farlo_task_name first.
void copy_text(char *field, size_t size, const char *value) {
  size_t n = strnlen(value, size - 1);
  memcpy(field, value, n);
  field[n] = '\0';
}

// The service's file types count from 1: type 1 is "wmv", 8 is "mp4" and 23 is "ts". The table's
// order is therefore part of the protocol. Numbers outside it give an empty suffix.
const char *suffix_of(int32_t file_type) {
  static const char *const k_suffixes[] = {"wmv", "rm",  "rmvb", "avi",  "rar", "mpg", "asf", "mp4",
                                           "mkv", "3gp", "zip",  "mov",  "w3g", "ra",  "swf", "txt",
                                           "wav", "wma", "ram",  "mpeg", "mpe", "mp3", "ts"};
  if (file_type < 1 || file_type > int32_t(sizeof(k_suffixes) / sizeof(k_suffixes[0]))) return "";
  return k_suffixes[file_type - 1];
}

// Translates the service's status into the one the application sees. The numbers are not the same:
// the service's 2 becomes 3 and its 5 becomes 2, while 3, 4 and unknown values all become 4.
int32_t download_status(int32_t value) {
  switch (value) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return 3;
    case 5:
      return 2;
    default:
      return 4;
  }
}

// The Command id an answer must carry for its kind. command_attribute compares it exactly, so an
// answer of another kind is refused even when it is well-formed.
const char *answer_id(int32_t kind) {
  switch (kind) {
    case FARLO_KIND_TASK_LIST:
      return "frtasklist_resp";
    case FARLO_KIND_BT_FILE_LIST:
      return "getbtlist_resp";
    case FARLO_KIND_VOD_URL:
      return "getplayurl_resp";
    case FARLO_KIND_SCREENSHOT:
      return "screenshot_resp";
    default:
      return "";
  }
}

// The one element of a play URL answer that is read for the video type asked for; on_start leaves
// the other groups as E_OTHER, so their URLs are skipped.
const char *play_group(uint32_t video_type) {
  switch (video_type) {
    case 2:
      return "ts_url";
    case 4:
      return "mp4_url";
    default:
      return "play_url";
  }
}

// What each element of an answer is, kept as the element's context.
enum element : uintptr_t {
  E_OTHER = 0,
  E_ROOT,
  E_COMMAND,
  E_USERINFO,
  E_LIST,     // tasklist, fpfilelist, GcidInfoList
  E_ENTRY,    // task, file, Gcid (within the list's count)
  E_PLAY,     // play_url, ts_url or mp4_url as the request asks
  E_IGNORED,  // an entry beyond the count, or outside any list
};

void fail(FARLO_ANSWER *a, int32_t code) {
  // The first error wins. Later ones, including the general one from finish, cannot hide the
  // cause, and the handlers stop storing values once an error is set.
  if (a->_error == 0) a->_error = code;
}

const char *list_name(int32_t kind) {
  switch (kind) {
    case FARLO_KIND_TASK_LIST:
    case FARLO_KIND_BT_FILE_LIST:
      return "tasklist";
    case FARLO_KIND_VOD_URL:
      return "fpfilelist";
    case FARLO_KIND_SCREENSHOT:
      return "GcidInfoList";
    default:
      return "";
  }
}

const char *entry_name(int32_t kind) {
  switch (kind) {
    case FARLO_KIND_TASK_LIST:
    case FARLO_KIND_BT_FILE_LIST:
      return "task";
    case FARLO_KIND_VOD_URL:
      return "file";
    case FARLO_KIND_SCREENSHOT:
      return "Gcid";
    default:
      return "";
  }
}

// The number of slots really allocated for the answer's kind, which bounds _index. It is 0 until
// make_list has run.
size_t list_size(const FARLO_ANSWER *a) {
  switch (a->_kind) {
    case FARLO_KIND_TASK_LIST:
      return a->_tasks.size();
    case FARLO_KIND_BT_FILE_LIST:
      return a->_bt_files.size();
    case FARLO_KIND_VOD_URL:
      return a->_play_files.size();
    case FARLO_KIND_SCREENSHOT:
      return a->_shots.size();
    default:
      return 0;
  }
}

// shrink_to_fit follows clear because clear alone keeps the memory, and a failed answer may have
// sized a large list.
void free_lists(FARLO_ANSWER *a) {
  a->_tasks.clear();
  a->_tasks.shrink_to_fit();
  a->_bt_files.clear();
  a->_bt_files.shrink_to_fit();
  a->_play_files.clear();
  a->_play_files.shrink_to_fit();
  a->_shots.clear();
  a->_shots.shrink_to_fit();
}

// The smallest entry element ("<task/>") takes 7 bytes: a count the answer cannot hold is
// refused before it sizes anything.
#define FARLO_MIN_ENTRY_BYTES 7u

// Sizes the list from its announced count before any entry is read. New entries are zeroed, so an
// attribute the answer leaves out reads as 0 or an empty text.
void make_list(FARLO_ANSWER *a, const char *value) {
  // Only the first accepted count takes effect; a second one would reset _index and wipe entries
  // already filled.
  if (a->_list_made) return;
  int32_t count = to_int(value);
  // With an answer of 700 bytes at most 100 entries can be there, so a count of 101 is refused.
  // The division also avoids the overflow a multiplied count could bring.
  if (count < 0 || uint64_t(count) > a->_size / FARLO_MIN_ENTRY_BYTES) {
    fail(a, FARLO_ERR_EMPTY_VALUE);
    return;
  }
  // A screenshot answer must have one entry for each file asked for, so a shorter or longer list
  // is refused as a whole.
  if (a->_kind == FARLO_KIND_SCREENSHOT && uint32_t(count) != a->_files_asked) {
    fail(a, FARLO_ERR_SHOT_COUNT);
    return;
  }
  a->_list_made = true;
  a->_entry_count = count;
  a->_index = 0;
  switch (a->_kind) {
    case FARLO_KIND_TASK_LIST:
      a->_tasks.assign(size_t(count), vzm_farlo_task_entry{});
      break;
    case FARLO_KIND_BT_FILE_LIST:
      a->_bt_files.assign(size_t(count), vzm_farlo_bt_file_entry{});
      break;
    case FARLO_KIND_VOD_URL:
      a->_play_files.assign(size_t(count), vzm_farlo_play_file{});
      break;
    case FARLO_KIND_SCREENSHOT:
      a->_shots.assign(size_t(count), FARLO_SHOT{});
      break;
  }
}

// Classifies an element by its depth, its parent's class and its name. The list's own attributes
// arrive before its children, so the count has sized the list by the time the first entry starts.
// An entry that finds no free slot becomes E_IGNORED and its attributes are dropped.
int32_t on_start(void *user, void *, uintptr_t parent, int32_t depth, const char *name, void **,
                 uintptr_t *context) {
  FARLO_ANSWER *a = static_cast<FARLO_ANSWER *>(user);
  *context = E_OTHER;
  // After an error new elements stay E_OTHER. Elements opened before it keep their context, so the
  // end of the list still reaches on_end as E_LIST.
  if (a->_error != 0) return 0;
  if (depth == 0) {
    if (strcmp(name, "FarloProtocol") != 0)
      fail(a, FARLO_ERR_BAD_ANSWER);
    else
      *context = E_ROOT;
  } else if (depth == 1) {
    if (parent == E_ROOT && strcmp(name, "Command") == 0) *context = E_COMMAND;
  } else if (depth == 2 && parent == E_COMMAND) {
    if (strcmp(name, list_name(a->_kind)) == 0)
      *context = E_LIST;
    else if (a->_kind == FARLO_KIND_TASK_LIST && strcmp(name, "userinfo") == 0)
      *context = E_USERINFO;
    else if (a->_kind == FARLO_KIND_VOD_URL && strcmp(name, play_group(a->_video_type)) == 0)
      *context = E_PLAY;
  } else if (depth == 3 && parent == E_LIST && strcmp(name, entry_name(a->_kind)) == 0) {
    *context = a->_list_made && a->_index < list_size(a) ? E_ENTRY : E_IGNORED;
    // The mark belongs to one entry, so it is cleared before that entry's attributes arrive.
    a->_count_empty = false;
  }
  return 0;
}

void command_attribute(FARLO_ANSWER *a, const char *name, const char *value) {
  if (strcmp(name, "id") == 0) {
    if (strcmp(value, answer_id(a->_kind)) != 0)
      fail(a, FARLO_ERR_BAD_ANSWER);
    else
      a->_command_seen = true;
  } else if (strcmp(name, "result") == 0) {
    // A non-zero result becomes the answer's error and stops the reading. If it stands before the
    // id, _command_seen stays false, but finish then cannot replace the service's code, because
    // the first error is kept.
    a->_status = to_int(value);
    if (a->_status != 0) fail(a, a->_status);
  }
}

// A required attribute: false (and 107525) when empty.
bool required(FARLO_ANSWER *a, const char *value) {
  if (value[0] != '\0') return true;
  fail(a, FARLO_ERR_EMPTY_VALUE);
  return false;
}

// Stores one attribute of a cloud task. An empty cid, gcid or URL is allowed and leaves the field
// zeroed, while an empty value passed to required fails the whole answer.
void task_attribute(FARLO_ANSWER *a, vzm_farlo_task_entry *e, const char *n, const char *v) {
  if (strcmp(n, "id") == 0) {
    if (required(a, v)) e->_task_id = to_u64(v);
  } else if (strcmp(n, "restype") == 0) {
    if (required(a, v)) e->_resource_type = to_int(v);
  } else if (strcmp(n, "filesize") == 0) {
    if (required(a, v)) e->_file_size = to_u64(v);
  } else if (strcmp(n, "filetype") == 0) {
    if (required(a, v)) copy_text(e->_file_suffix, FARLO_SUFFIX_SIZE, suffix_of(to_int(v)));
  } else if (strcmp(n, "cid") == 0) {
    if (v[0] != '\0') to_cid(v, e->_cid);
  } else if (strcmp(n, "gcid") == 0) {
    if (v[0] != '\0') to_cid(v, e->_gcid);
  } else if (strcmp(n, "taskname") == 0) {
    if (required(a, v)) copy_text(e->_name, FARLO_NAME_SIZE, farlo_task_name(v).c_str());
  } else if (strcmp(n, "download_status") == 0) {
    if (required(a, v)) e->_download_status = download_status(to_int(v));
  } else if (strcmp(n, "progress") == 0) {
    // Which attribute supplies the URL depends on the request: "farlo_url" when it has a callback,
    // "url" when the entries are kept by the client.
    if (required(a, v)) e->_progress = to_int(v);
  } else if (strcmp(n, a->_has_callback ? "farlo_url" : "url") == 0) {
    if (v[0] != '\0') copy_text(e->_url, FARLO_URL_SIZE, v);
  } else if (strcmp(n, "vod") == 0) {
    if (required(a, v)) e->_vod = v[0] == '1' ? 1 : 0;
  } else if (strcmp(n, "status") == 0 || strcmp(n, "flag_killed_in_a_second") == 0) {
    // These two are checked for being non-empty, but their values are not stored.
    required(a, v);
  } else if (strcmp(n, "finish_num") == 0) {
    // An empty count is only noted here, because whether it matters depends on the resource type,
    // which may come later in the same element. on_end decides once both are known.
    if (v[0] == '\0')
      a->_count_empty = true;
    else
      e->_finished_count = to_int(v);
  } else if (strcmp(n, "total_num") == 0) {
    if (v[0] == '\0')
      a->_count_empty = true;
    else
      e->_total_count = to_int(v);
  } else if (strcmp(n, "left_live_time") == 0) {
    if (v[0] != '\0') {
      int32_t seconds = to_int(v);
      // Less than a day left counts as one day, and longer times round down: 3600 seconds give 1,
      // 172800 give 2, 259199 still give 2. Zero gives 0.
      e->_days_left = seconds >= 1 && seconds < 86400 ? 1 : seconds / 86400;
    }
  }
}

void bt_file_attribute(FARLO_ANSWER *a, vzm_farlo_bt_file_entry *e, const char *n, const char *v) {
  if (strcmp(n, "id") == 0) {
    // Keeps the low 32 bits of the id where to_int would clamp: 4294967295 becomes -1 and not
    // 2147483647, so large ids stay distinct.
    if (required(a, v)) e->_file_id = int32_t(uint32_t(to_u64(v)));
  } else if (strcmp(n, "filesize") == 0) {
    if (required(a, v)) e->_file_size = to_u64(v);
  } else if (strcmp(n, "filetype") == 0) {
    if (required(a, v)) copy_text(e->_file_suffix, FARLO_SUFFIX_SIZE, suffix_of(to_int(v)));
  } else if (strcmp(n, "cid") == 0) {
    if (v[0] != '\0') to_cid(v, e->_cid);
  } else if (strcmp(n, "gcid") == 0) {
    if (v[0] != '\0') to_cid(v, e->_gcid);
  } else if (strcmp(n, "taskname") == 0) {
    if (required(a, v)) copy_text(e->_name, FARLO_NAME_SIZE, v);
  } else if (strcmp(n, "download_status") == 0) {
    if (required(a, v)) e->_download_status = download_status(to_int(v));
  } else if (strcmp(n, "progress") == 0) {
    if (required(a, v)) e->_progress = to_int(v);
  } else if (strcmp(n, "farlo_url") == 0) {
    if (v[0] != '\0') copy_text(e->_url, FARLO_URL_SIZE, v);
  } else if (strcmp(n, "vod") == 0) {
    if (required(a, v)) e->_vod = v[0] == '1' ? 1 : 0;
  }
}

// Unlike in the task and BT lists, the cid, gcid and URL are required here: a play file with one
// of them empty fails the answer.
void play_file_attribute(FARLO_ANSWER *a, vzm_farlo_play_file *e, const char *n, const char *v) {
  if (strcmp(n, "gcid") == 0) {
    if (required(a, v)) to_cid(v, e->_gcid);
  } else if (strcmp(n, "cid") == 0) {
    if (required(a, v)) to_cid(v, e->_cid);
  } else if (strcmp(n, "filesize") == 0) {
    if (required(a, v)) e->_file_size = to_u64(v);
  } else if (strcmp(n, "bit_rate") == 0) {
    if (required(a, v)) e->_bit_rate = to_int(v);
  } else if (strcmp(n, "video_time") == 0) {
    if (required(a, v)) e->_video_time = to_int(v);
  } else if (strcmp(n, "url") == 0) {
    if (required(a, v)) copy_text(e->_url, FARLO_URL_SIZE, v);
  }
}

void shot_attribute(FARLO_ANSWER *a, FARLO_SHOT *e, const char *n, const char *v) {
  // An empty "ret" or "g" fails that picture alone.
  if (strcmp(n, "ret") == 0) {
    // The two branches for "ret" and "g" give the same outcome in either order: with ret="5" and
    // an empty "g" the error is 107525, whichever comes first.
    if (v[0] == '\0')
      e->_error = FARLO_ERR_EMPTY_VALUE;
    else if (e->_error != FARLO_ERR_EMPTY_VALUE)
      e->_error = to_int(v);
  } else if (strcmp(n, "g") == 0) {
    if (v[0] == '\0')
      e->_error = FARLO_ERR_EMPTY_VALUE;
    else
      e->_g = v;
  } else if (strcmp(n, "section_type") == 0) {
    if (v[0] != '\0') e->_section_type = to_int(v);
  } else if (strcmp(n, a->_shot_size == 0 ? "smallshot_url" : "bigshot_url") == 0) {
    // Only the URL of the size asked for is kept, and at most 1023 bytes of it.
    e->_url.assign(v, strnlen(v, FARLO_URL_SIZE - 1));
  }
}

void play_attribute(FARLO_ANSWER *a, const char *n, const char *v) {
  // Nothing in the play group is required: an empty value leaves the field as it was and the
  // answer goes on.
  if (v[0] == '\0') return;
  if (strcmp(n, "video_time") == 0)
    a->_video_time = to_int(v);
  else if (strcmp(n, "normal_url") == 0)
    copy_text(a->_normal._url, FARLO_URL_SIZE, v);
  else if (strcmp(n, "normal_bit_rate") == 0)
    a->_normal._bit_rate = to_int(v);
  else if (strcmp(n, "high_url") == 0)
    copy_text(a->_high._url, FARLO_URL_SIZE, v);
  else if (strcmp(n, "high_bit_rate") == 0)
    a->_high._bit_rate = to_int(v);
}

// Sends each attribute to the handler of its element's class. Ignored and unknown elements fall to
// the default and store nothing.
int32_t on_attribute(void *user, void *, uintptr_t context, int32_t, const char *name,
                     const char *value) {
  FARLO_ANSWER *a = static_cast<FARLO_ANSWER *>(user);
  if (a->_error != 0) return 0;
  switch (context) {
    case E_COMMAND:
      command_attribute(a, name, value);
      break;
    case E_USERINFO:
      if (strcmp(name, "max_store") == 0) {
        if (required(a, value)) a->_max_store = to_u64(value);
      } else if (strcmp(name, "available_space") == 0) {
        if (required(a, value)) a->_available_space = to_u64(value);
      }
      break;
    case E_LIST:
      if (strcmp(name, "list_num") == 0) {
        // The play files' count may be empty; every other list's is required.
        if (a->_kind == FARLO_KIND_VOD_URL && value[0] == '\0') break;
        if (required(a, value)) make_list(a, value);
      } else if (strcmp(name, "total_num") == 0 && a->_kind != FARLO_KIND_VOD_URL &&
                 a->_kind != FARLO_KIND_SCREENSHOT) {
        if (required(a, value)) a->_total_count = to_int(value);
      }
      break;
    case E_PLAY:
      play_attribute(a, name, value);
      break;
    case E_ENTRY:
      switch (a->_kind) {
        case FARLO_KIND_TASK_LIST:
          // The index is within the list, because on_start gives E_ENTRY only when a slot is free
          // and only the end of such an entry moves _index.
          task_attribute(a, &a->_tasks[a->_index], name, value);
          break;
        case FARLO_KIND_BT_FILE_LIST:
          bt_file_attribute(a, &a->_bt_files[a->_index], name, value);
          break;
        case FARLO_KIND_VOD_URL:
          play_file_attribute(a, &a->_play_files[a->_index], name, value);
          break;
        case FARLO_KIND_SCREENSHOT:
          shot_attribute(a, &a->_shots[a->_index], name, value);
          break;
      }
      break;
    default:
      break;
  }
  return 0;
}

int32_t on_end(void *user, void *, uintptr_t context, int32_t, const char *) {
  FARLO_ANSWER *a = static_cast<FARLO_ANSWER *>(user);
  // The slot is closed here and not at the start, so all attributes of one entry go to the same
  // slot. Ignored entries do not advance the index.
  if (context == E_ENTRY && a->_error == 0) {
    // A resource of type 5 (a BT task) must say how many of its files there are and are done.
    if (a->_kind == FARLO_KIND_TASK_LIST && a->_count_empty &&
        a->_tasks[a->_index]._resource_type == 5)
      fail(a, FARLO_ERR_EMPTY_VALUE);
    if (a->_index < list_size(a)) ++a->_index;
  } else if (context == E_LIST && a->_error != 0) {
    // No entry is usable after an error, so the memory goes as soon as the list closes; finish
    // does the same for errors found outside or after it.
    free_lists(a);
  }
  return 0;
}

// The last step of both parse functions. When an error comes after the list was made, _entry_count
// keeps the announced number although the lists are empty, so it may serve as an array length only
// when the result is 0.
int32_t finish(FARLO_ANSWER *a, int32_t read_result) {
  // A document cut short or not well-formed, or one that never names the answer it should be,
  // is not an answer: its entries do not pass for a whole list.
  if (read_result != XML_SERVICE_OK || !a->_command_seen) fail(a, FARLO_ERR_BAD_ANSWER);
  if (a->_error != 0) {
    free_lists(a);
    if (!a->_list_made) a->_entry_count = 0;
  }
  return a->_error;
}

}  // namespace

// Writes 20 bytes as 40 upper-case digits, high half first: 0x3F becomes "3F". The header names
// the picture files by this form of the GCID.
std::string farlo_hex(const uint8_t *id) {
  static const char k_digits[] = "0123456789ABCDEF";
  std::string out(40, '0');
  for (int i = 0; i < FARLO_CID_SIZE; ++i) {
    out[size_t(2 * i)] = k_digits[id[i] >> 4];
    out[size_t(2 * i + 1)] = k_digits[id[i] & 15];
  }
  return out;
}

// Reduces the type to the three values the protocol code tells apart, so 0, 3 and 5 all become 1.
uint32_t farlo_video_type(uint32_t requested) {
  return requested == 2 || requested == 4 ? requested : 1;
}

// The arguments must follow the form's order. The pointer from user_element stays valid because
// its temporary string lives until format has returned, and format copies the text.
int32_t farlo_build_task_list(const FARLO_USER &u, const vzm_farlo_task_list_param &p,
                              std::string *text) {
  return format(text,
                "%s<FarloProtocol Version=\"1.0\">\r\n\t\t<Command id=\"frtasklist_req\">\r\n\t\t"
                "%s\t\t<info offset=\"%d\" num=\"%d\" type=\"%d\" fileattribute =\"%d\"/>\r\n\t\t"
                "</Command>\r\n\t\t</FarloProtocol>\r\n",
                k_declaration, user_element(u).c_str(), p._offset, p._count, p._type,
                p._file_attribute);
}

int32_t farlo_build_bt_file_list(const FARLO_USER &u, const vzm_farlo_bt_file_list_param &p,
                                 std::string *text) {
  return format(text,
                "%s<FarloProtocol Version=\"1.0\">\r\n\t\t<Command id=\"getbtlist_req\">\r\n\t\t"
                "%s\t\t<bttask>\r\n\t\t<maintask id=\"%llu\" filter=\"%d\" type=\"%d\" "
                "offset=\"%d\" num=\"%d\" fileattribute =\"%d\"/>\r\n\t\t</bttask>\r\n\t\t"
                "</Command>\r\n\t\t</FarloProtocol>\r\n",
                k_declaration, user_element(u).c_str(),
                static_cast<unsigned long long>(p._bt_task_id), 0, p._type, p._offset, p._count,
                p._file_attribute);
}

// video_type must be the same value as the answer record's _video_type, since play_group uses that
// to pick the element to read.
int32_t farlo_build_vod_url(const FARLO_USER &u, const vzm_farlo_vod_url_param &p,
                            uint32_t video_type, std::string *text) {
  return format(text,
                "%s<FarloProtocol Version=\"1.0\">\r\n\t\t<Command id=\"getplayurl_req\">\r\n\t\t"
                "%s\t\t<content gcid=\"%s\" cid=\"%s\" dev_width=\"%u\" dev_hight=\"%u\" "
                "section_type=\"%d\" filesize=\"%llu\" max_fpfile_num=\"%u\" video_type=\"%u\" "
                "/>\r\n\t\t</Command>\r\n\t\t</FarloProtocol>\r\n",
                k_declaration, user_element(u).c_str(), farlo_hex(p._gcid).c_str(),
                farlo_hex(p._cid).c_str(), p._device_width, p._device_height, u._section_type,
                static_cast<unsigned long long>(p._file_size), p._max_play_files, video_type);
}

// The gcids lie end to end, 20 bytes each, so 60 bytes make three Gcid lines.
int32_t farlo_build_screenshot(const FARLO_USER &u, const std::vector<uint8_t> &gcids,
                               std::string *text) {
  size_t count = gcids.size() / FARLO_CID_SIZE;
  // Refuses too many files before any line is built; format still checks the exact size of the
  // finished text.
  if (count * FARLO_SHOT_LINE_ROOM >= FARLO_BODY_SIZE) return -1;
  std::string lines;
  for (size_t i = 0; i < count; ++i)
    lines += "<Gcid  g=\"" + farlo_hex(&gcids[i * FARLO_CID_SIZE]) + "\" />\r\n";
  return format(text,
                "%s<FarloProtocol Version=\"1.0\">\r\n\t\t<Command id=\"screenshot_req\">\r\n\t\t"
                "%s\t\t<Content section_type=\"%d\"/>\r\n\t\t<Gcidlist>\r\n%s</Gcidlist>\r\n\t\t"
                "</Command>\r\n\t\t</FarloProtocol>\r\n",
                k_declaration, user_element(u).c_str(), u._section_type, lines.c_str());
}

// Fails for an empty or oversized text, for a compression error and also when the result is no
// smaller than the text. The body is changed only on success.
int32_t farlo_compress(const std::string &text, std::string *body) {
  std::string out(FARLO_BODY_SIZE, '\0');
  // In and out: the room in the buffer before the call, the compressed size after it.
  uint32_t length = FARLO_BODY_SIZE;
  if (text.empty() || text.size() > FARLO_BODY_SIZE) return -1;
  if (qv_zip_data(text.data(), uint32_t(text.size()), out.data(), &length) != QV_SUCCESS ||
      length >= text.size())
    return -1;
  out.resize(length);
  *body = std::move(out);
  return QV_SUCCESS;
}

// Decodes %XX escapes and fits the name into its field of 511 bytes plus the terminator. If the
// decoded name is too long, the encoded text is shortened, keeping a short extension, and decoded
// again.
std::string farlo_task_name(const std::string &value) {
  auto decode = [](const std::string &in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
      // A percent sign without two hex digits after it is copied as it stands, so "100%" survives
      // unchanged.
      if (in[i] == '%' && i + 2 < in.size() && isxdigit(uint8_t(in[i + 1])) &&
          isxdigit(uint8_t(in[i + 2]))) {
        out += char(strtol(in.substr(i + 1, 2).c_str(), nullptr, 16));
        i += 2;
      } else {
        out += in[i];
      }
    }
    return out;
  };
  // The longest prefix of at most n bytes that ends on a character boundary.
  auto cut = [](const std::string &in, size_t n) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut steps back to the
    // character's first byte. For "ab" and a three-byte character, a cut at 4 goes back to 2 and
    // leaves "ab".
    if (in.size() <= n) return in;
    while (n > 0 && (uint8_t(in[n]) & 0xC0) == 0x80) --n;
    return in.substr(0, n);
  };
  const size_t room = FARLO_NAME_SIZE - 1;
  std::string name = decode(value);
  if (name.size() <= room) return name;
  std::string shortened;
  size_t dot = value.rfind('.');
  // The limit of 9 includes the dot: ".torrent" has 8 bytes and is kept, leaving 503 bytes for the
  // part before it. A longer tail is not taken for an extension and is cut with the rest.
  if (dot != std::string::npos && value.size() - dot <= 9) {
    std::string extension = value.substr(dot);
    shortened = cut(value.substr(0, dot), room - extension.size()) + extension;
  } else {
    shortened = cut(value, room);
  }
  name = decode(shortened);
  return name.size() <= room ? name : cut(name, room);
}

// The caller must fill in the kind and the request's details first, and the record must be fresh:
// an error left in it would make every handler skip the new answer.
int32_t farlo_parse_answer_buffer(const char *data, size_t length, FARLO_ANSWER *answer) {
  answer->_index = 0;
  answer->_size = length;
  // The reader takes the length as int32_t, so a larger buffer is refused before the cast could
  // change it.
  if (length > INT32_MAX) {
    fail(answer, FARLO_ERR_BAD_ANSWER);
    return answer->_error;
  }
  xml_service *service = create_xml_service();
  if (service == nullptr) {
    fail(answer, QV_ERR_OUT_OF_MEMORY);
    return answer->_error;
  }
  int32_t ret = read_xml_buffer(service, data, int32_t(length), answer, on_start, on_end,
                                on_attribute, nullptr);
  destroy_xml_service(service);
  return finish(answer, ret);
}

int32_t farlo_parse_answer_file(const char *path, int32_t zip, FARLO_ANSWER *answer) {
  if (zip != 0) {
    // Unzips under the same path, which is then measured and read. An error here returns before
    // any list exists, so there is nothing to free.
    int32_t ret = qv_unzip_file(path);
    if (ret != QV_SUCCESS) {
      fail(answer, ret);
      return answer->_error;
    }
  }
  // The size is taken after unzipping because make_list weighs the announced count against the XML
  // itself, not its compressed form.
  struct stat st {};
  if (stat(path, &st) != 0) {
    fail(answer, -1);
    return answer->_error;
  }
  answer->_index = 0;
  answer->_size = uint64_t(st.st_size);
  xml_service *service = create_xml_service();
  if (service == nullptr) {
    fail(answer, QV_ERR_OUT_OF_MEMORY);
    return answer->_error;
  }
  int32_t ret = read_xml_file(service, path, int32_t(strlen(path)), answer, on_start, on_end,
                              on_attribute, nullptr);
  destroy_xml_service(service);
  return finish(answer, ret);
}
