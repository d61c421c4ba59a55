// The data manager: accepting data, file size and hub answers, missing and priority ranges,
// success, closing and renaming, and the streaming windows.
#include "data_manager/data_manager.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "common/qv_url.h"
#include "connect_manager/pipe_kind_ops.h"
#include "data_manager/data_buffer_pool.h"
#include "interface/qv_file.h"
#include "interface/qv_network.h"
#include "task_manager/task_manager.h"

namespace {

// The report word of bytes from a peer of origin code 0 or 1: by whether this device's address
// is private, whether the peer is behind a NAT (and the same one), and the origin code.
uint32_t peer_report_word(RESOURCE *peer, uint8_t from) {
  const uint8_t capability = cm_resource_get_capability(peer);
  const bool here_private = qv_is_in_nat(qv_get_local_ip()) != 0;
  // The result runs from 2 to 11 and indexes the file's _report. With a private address here, a
  // peer without NAT gives 2 or 3, one behind another NAT 4 or 5, one behind the same NAT 6 or 7.
  // With a public address the pairs are 8 or 9 and 10 or 11. The lower of each pair is origin code
  // 1.
  uint32_t word = here_private ? 2 : 8;
  if (is_nated(capability) != 0) word += 2;
  if (here_private && is_nated(capability) != 0 && is_same_nat(capability) != 0) word += 2;
  return word + (from == 1 ? 0 : 1);
}

// One table serves every data manager in the process. Any entry may be null, so each call through
// it is preceded by a test.
DM_TASK_OPS g_task_ops;

uint32_t unit_size() {
  return get_data_unit_size();
}

const char *const kWellKnown[] = {
    "exe", "mp3",  "avi",  "rmvb", "rm",  "rar", "zip",     "iso", "wma", "wmv", "msi",
    "asf", "mpeg", "mpga", "mpg",  "gif", "wmp", "torrent", "jpg", "bz2", "bmp", "ra",
    "gz",  "3gp",  "dat",  "arj",  "cab", "pdf", "jar",     "bin", "lzh", "swf", "chm",
    "flv", "mov",  "mpq",  "csf",  "zup", "doc", "tar",     "ipa"};

// Returns the text after the last dot, null when there is no dot, and an empty string when the
// name ends in a dot. The pointer lies inside name and lives as long as it does.
const char *suffix_of(const char *name) {
  const char *dot = strrchr(name, '.');
  return dot != nullptr ? dot + 1 : nullptr;
}

// The comparison ignores case, so "SONG.MP3" counts as well known. Such a suffix is kept by
// apply_suffix and settles the choice of source in dm_decide_filename.
bool well_known(const char *name) {
  const char *s = suffix_of(name);
  if (s == nullptr) return false;
  for (const char *k : kWellKnown) {
    if (strcasecmp(s, k) == 0) return true;
  }
  return false;
}

// A suffix may be one plain word: no dot, no path separator, no control byte.
bool suffix_is_clean(const char *s) {
  for (; *s != '\0'; ++s) {
    auto c = static_cast<unsigned char>(*s);
    if (c == '.' || c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

FILE_INFO *file_of(DATA_MANAGER *dm) {
  return &dm->_file;
}

// The refusing end of dm_put_data: the buffer goes back to the pool and the caller's pointer
// becomes null, while the bytes are still counted as overlapping data so that traffic spent for
// nothing shows up in the totals.
void throw_away(DATA_MANAGER *dm, char **buffer, uint32_t buffer_length, uint32_t data_length) {
  if (*buffer != nullptr) dm_free_buffer_to_data_buffer(buffer_length, buffer);
  *buffer = nullptr;
  file_info_add_overloap_date(file_of(dm), data_length);
}

// True from the moment a close was asked for, either because the download is complete (_finishing)
// or because the task is being torn down (_stopping), until data_manager_notify_file_close_info
// clears the flags. Late results and new sizes are ignored meanwhile.
bool closing(DATA_MANAGER *dm) {
  return dm->_finishing != 0 || dm->_stopping != 0;
}

void set_origin_download(DATA_MANAGER *dm) {
  if (g_task_ops._set_origin_download_mode != nullptr)
    g_task_ops._set_origin_download_mode(dm->_task, 1);
}

void compute_samples(DATA_MANAGER *dm, uint64_t size, bool make_priority) {
  // The sample ranges are kept in every case, since dm_get_cid needs them to know when the file's
  // CID can be computed. They are fetched first only while no valid CID is known.
  compute_3part_range_list(size, &dm->_sample_ranges);
  if (make_priority && file_info_cid_is_valid(file_of(dm)) == 0) {
    correct_manager_add_prority_range_list(&dm->_correct_manager, &dm->_sample_ranges);
  }
}

// Cuts text at its last '.' (the suffix's dot), keeping at most 500 characters of the base.
void base_of(const char *name, char *out, size_t size) {
  const char *dot = strrchr(name, '.');
  // A dot in first place does not start a suffix: "film.avi" gives "film", but ".avi" stays whole,
  // so the base is not empty for such a name.
  size_t n = dot != nullptr && dot != name ? static_cast<size_t>(dot - name) : strlen(name);
  if (n > 500) n = 500;
  if (n >= size) n = size - 1;
  memcpy(out, name, n);
  out[n] = '\0';
}

void cut_500(const char *name, char *out, size_t size) {
  size_t n = strlen(name);
  // Names of up to 503 characters pass unchanged; from 504 on they are cut to 500, which leaves
  // room for the ".qz" ending and a number.
  if (n >= 504) n = 500;
  if (n >= size) n = size - 1;
  memcpy(out, name, n);
  out[n] = '\0';
}

// Replaces the name's suffix (if any) by "." + suffix when the name is not well known.
void apply_suffix(char *name, size_t size, const char *suffix) {
  // With suffix "avi", "film.php" becomes "film.avi", while "film.rar" stays as it is because its
  // own suffix is well known. The base is copied out first, since snprintf must not read from the
  // buffer it writes.
  if (suffix[0] == '\0' || well_known(name)) return;
  char base[FILE_INFO_NAME_SIZE];
  base_of(name, base, sizeof base);
  snprintf(name, size, "%.490s.%.15s", base, suffix);
}

// The task's state follows the status at the board's next update; a status that ended the
// download asks for that update now.
void status_settled(const DATA_MANAGER *dm) {
  if (dm->_status != DM_STATUS_RUNNING) tm_task_may_have_ended();
}

void dm_notify_file_create_result(void *owner, FILE_INFO *, int32_t result) {
  auto *dm = static_cast<DATA_MANAGER *>(owner);
  // The task expects 1 for success, the reverse of the file layer's 0.
  if (g_task_ops._notify_file_creating_result != nullptr)
    g_task_ops._notify_file_creating_result(dm->_task, result == 0 ? 1 : 0);
  if (result != 0) {
    dm->_status = result;
    status_settled(dm);
  }
}

void data_manager_notify_success(DATA_MANAGER *dm);

void dm_notify_file_result(void *owner, FILE_INFO *, int32_t result) {
  auto *dm = static_cast<DATA_MANAGER *>(owner);
  // A result that arrives after the download ended or while its file is closing must not overwrite
  // the status already reached.
  if (dm->_status != DM_STATUS_RUNNING || closing(dm)) return;
  if (result != 0) {
    dm->_status = result;
    status_settled(dm);
    return;
  }
  data_manager_notify_success(dm);
  status_settled(dm);
}

// The last step of every close. Both flags may be set, when a finished download is torn down
// during its close: the file then gets its final name first, and only afterwards is the file
// information released. The task is told last, since it may wait for that call before letting the
// data manager go.
void data_manager_notify_file_close_info(DATA_MANAGER *dm, int32_t result) {
  FILE_INFO *file = file_of(dm);
  if (dm->_finishing != 0) {
    // A streamed file's close handed its data flush to the resume writer: the file takes its
    // final name, and the download succeeds, only once its tail is on the device, and the save
    // that flushes it is neither dropped by the resume file's delete nor left to find the data
    // file renamed.
    file_info_wait_cfg_saves(file);
    int32_t renamed = 0;
    // In block mode the resume file is only closed and nothing is renamed. In the other modes the
    // resume file is deleted only after the rename succeeded, so a failed rename leaves it in
    // place beside the data.
    if (file->_write_mode == FM_WRITE_MODE_BLOCK) {
      file_info_close_cfg_file(file);
    } else {
      renamed = file_info_change_qz_name(file);
      if (renamed == 0) {
        file_info_delete_cfg_file(file);
        file_info_decide_finish_filename(file);
      }
    }
    dm->_finishing = 0;
    // A task stopped in the meantime keeps its stopped status even though its file was completed
    // above.
    if (dm->_status != DM_STATUS_STOPPED) {
      if (file->_write_mode == FM_WRITE_MODE_BLOCK) file->_all_written = 1;
      // A data file that could not take its final name is not a success.
      dm->_status = renamed == 0 ? DM_STATUS_SUCCESS : DM_STATUS_WRITE_FAILED;
      status_settled(dm);
    }
  }
  if (dm->_stopping != 0) {
    unit_file_info(file);
    dm->_stopping = 0;
    if (g_task_ops._notify_file_closing_result != nullptr)
      g_task_ops._notify_file_closing_result(dm->_task, result);
  }
}

void dm_notify_file_close_result(void *owner, FILE_INFO *, int32_t result) {
  data_manager_notify_file_close_info(static_cast<DATA_MANAGER *>(owner), result);
}

void notify_streaming_side(DATA_MANAGER *dm, const RANGE *range);

void dm_notify_file_block_check_result(void *owner, FILE_INFO *file, const RANGE *range,
                                       int32_t result) {
  auto *dm = static_cast<DATA_MANAGER *>(owner);
  // A check that ends during a close is dropped, because its outcome could change records that are
  // about to be released.
  if (file->_closing != 0 || closing(dm)) return;
  if (result == 1) {
    dm_check_block_success(dm, range);
    notify_streaming_side(dm, range);
  } else {
    dm_check_block_failure(dm, range);
  }
}

// Received, written or checked units of a streamed file: the streaming side may answer a
// waiting read.
void notify_streaming_side(DATA_MANAGER *dm, const RANGE *range) {
  if (dm->_vod_mode != 0 && g_task_ops._notify_range_recved != nullptr)
    g_task_ops._notify_range_recved(dm->_task, range);
}

void dm_notify_written(void *owner, FILE_INFO *, const RANGE *range) {
  notify_streaming_side(static_cast<DATA_MANAGER *>(owner), range);
}

int32_t dm_get_buffer_list_from_cache(void *owner, FILE_INFO *file, const RANGE *range, LIST *out) {
  auto *dm = static_cast<DATA_MANAGER *>(owner);
  // The -1 answer tells the file layer that no streaming cache can supply the range. Only the mode
  // without a disk file keeps data there.
  if (dm->_no_disk_mode == 0 || file->_closing != 0 || closing(dm) ||
      g_task_ops._get_data_buffer_by_range == nullptr) {
    return -1;
  }
  return g_task_ops._get_data_buffer_by_range(dm->_task, range, out);
}

void data_manager_notify_success(DATA_MANAGER *dm) {
  FILE_INFO *file = file_of(dm);
  uint8_t id[FILE_INFO_CID_SIZE];
  int32_t error = 0;
  // The CID is settled before the GCID. A hash that is already known is compared with the file, a
  // missing one is computed and stored. The first step that fails sets the status and ends the
  // attempt; running out of memory has a status of its own, so that dm_handle_extra_things can try
  // again.
  if (file_info_cid_is_valid(file) == 0) {
    if (get_file_3_part_cid(file, id, &error) == 0) {
      dm->_status = error == DM_ERR_CID_NO_MEMORY ? DM_STATUS_CID_NO_MEMORY
                    : error == DM_ERR_CID_READ    ? DM_STATUS_CID_READ_FAILED
                                                  : DM_STATUS_CID_FAILED;
      return;
    }
    file_info_set_cid(file, id);
  } else if (file_info_check_cid(file, &error) == 0) {
    dm->_status = error == DM_ERR_CID_NO_MEMORY ? DM_STATUS_CID_NO_MEMORY
                  : error == DM_ERR_CID_READ    ? DM_STATUS_CID_READ_FAILED
                                                : DM_STATUS_CID_MISMATCH;
    return;
  }
  if (file_info_gcid_is_valid(file) == 0) {
    if (get_file_gcid(file, id) == 0) {
      dm->_status = DM_STATUS_GCID_FAILED;
      return;
    }
    file_info_set_gcid(file, id);
  } else if (file_info_check_gcid(file) == 0) {
    dm->_status = DM_STATUS_GCID_MISMATCH;
    return;
  }
  // A streamed file stays open so that it can still be read. Its close is started later, by
  // dm_handle_extra_things once streaming mode is off or by dm_unit_data_manager.
  if (dm->_vod_mode != 0) {
    dm->_status = DM_STATUS_VOD_COMPLETE;
    return;
  }
  if (file->_closing == 0 && !closing(dm)) {
    // The status is still running here. Success is set only by
    // data_manager_notify_file_close_info, once the file is closed and renamed.
    dm->_finishing = 1;
    file_info_close_tmp_file(file);
  }
}

// Received data from everyone but the origin is forgotten.
void dm_erase_data_except_origin(DATA_MANAGER *dm) {
  FILE_INFO *file = file_of(dm);
  RANGE_LIST origin;
  range_list_init(&origin);
  // Without an origin resource the list stays empty, so all received data is forgotten. Otherwise
  // the origin's recorded units become the new received set, which is why its records have to
  // survive a successful block check.
  if (dm->_origin_res != nullptr) get_range_from_res(&dm->_range_manager, dm->_origin_res, &origin);
  range_list_cp_range_list(&origin, &file->_receiver._received_ranges);
  range_list_clear(&origin);
  file_info_asyn_all_recv_data(file);
}

void add_error_report(DATA_MANAGER *dm, RESOURCE *resource, uint64_t bytes) {
  uint64_t *report = file_of(dm)->_report;
  if (resource->_kind == RESOURCE_KIND_PEER) {
    uint8_t from = cm_resource_get_from(resource);
    // Slots 13 and 14 hold bad bytes from peers of origin codes 2 and 3, slot 15 those from all
    // other peers, and slot 16 those from anything that is not a peer.
    report[from == 2 ? 13 : from == 3 ? 14 : 15] += bytes;
  } else {
    report[16] += bytes;
  }
}

}  // namespace

int32_t dm_register_task_ops(const DM_TASK_OPS *ops) {
  // The table is copied, so the caller's need not outlive the call. Passing null clears every
  // entry.
  g_task_ops = ops != nullptr ? *ops : DM_TASK_OPS{};
  return 0;
}

int32_t dm_init_data_manager(DATA_MANAGER *dm, void *task) {
  if (dm == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // Everything not set below starts at zero, among it the closing flags, the byte counters and the
  // permission to use sources other than the origin.
  memset(static_cast<void *>(dm), 0, sizeof(*dm));
  QV_CHECK_VALUE(init_file_info(&dm->_file, dm));
  FILE_INFO_CALLBACKS callbacks{dm_notify_file_create_result,      dm_notify_file_close_result,
                                dm_notify_file_block_check_result, dm_notify_file_result,
                                dm_get_buffer_list_from_cache,     dm_notify_written};
  // The callbacks are registered right after the file information exists. The file layer passes dm
  // back to them as owner, so dm must stay at this address for as long as the file is in use.
  file_info_register_callbacks(&dm->_file, &callbacks);
  init_correct_manager(&dm->_correct_manager);
  QV_CHECK_VALUE(init_range_manager(&dm->_range_manager));
  range_list_init(&dm->_sample_ranges);
  dm->_status = DM_STATUS_RUNNING;
  dm->_task = task;
  return QV_SUCCESS;
}

int32_t dm_unit_data_manager(DATA_MANAGER *dm) {
  if (dm == nullptr) return QV_ERR_INVALID_ARGUMENT;
  unit_correct_manager(&dm->_correct_manager);
  unit_range_manager(&dm->_range_manager);
  range_list_clear(&dm->_sample_ranges);
  dm->_only_origin = 1;
  dm->_hub_finished = 0;
  dm->_file_suffix[0] = '\0';
  dm->_window_start = dm->_window_count = 0;
  // This has to be read before _stopping is set, since closing() would be true afterwards and the
  // file would never be closed. When a close is already running, its callback also completes the
  // stop.
  bool close_under_way = closing(dm) || dm->_file._closing != 0;
  dm->_stopping = 1;
  // A streamed file that is complete gets its final name during this close, as an ordinary
  // finished download would.
  if (dm->_status == DM_STATUS_VOD_COMPLETE) dm->_finishing = 1;
  dm->_status = DM_STATUS_STOPPED;
  dm->_no_disk_mode = dm->_check_data_mode = 0;
  // The stop is not over when this function returns: the file information is released in the close
  // callback, which then calls _notify_file_closing_result. dm must live until then.
  if (!close_under_way) file_info_close_tmp_file(&dm->_file);
  return QV_SUCCESS;
}

int32_t dm_handle_extra_things(DATA_MANAGER *dm) {
  // A resume file that could not be saved is saved again at each update, so a lasting failure
  // stops the task even while no data arrives.
  if (dm->_status == DM_STATUS_RUNNING && !closing(dm)) file_info_retry_cfg_save(file_of(dm));
  // The two out-of-memory states are temporary. The status goes back to running before the retry,
  // so the step can set a fresh result, and dm_get_status_code shows them as running in between.
  if (dm->_status == DM_STATUS_CHECK_NO_MEMORY) {
    dm->_status = DM_STATUS_RUNNING;
    start_check_blocks(file_of(dm));
  } else if (dm->_status == DM_STATUS_CID_NO_MEMORY) {
    dm->_status = DM_STATUS_RUNNING;
    // This path covers a download that completed while streaming and whose streaming mode was
    // switched off since: the close that data_manager_notify_success left out is started now.
    data_manager_notify_success(dm);
  } else if (dm->_status == DM_STATUS_VOD_COMPLETE && dm->_vod_mode == 0 && !closing(dm) &&
             dm->_file._closing == 0) {
    dm->_finishing = 1;
    file_info_close_tmp_file(file_of(dm));
  }
  return QV_SUCCESS;
}

int32_t dm_set_file_info(DATA_MANAGER *dm, const char *user_name, const char *path,
                         const char *origin_url, const char *referrer) {
  QV_CHECK_VALUE(file_info_set_user_name(file_of(dm), user_name ? user_name : "", path));
  return file_info_set_origin_url(file_of(dm), origin_url, referrer);
}

int32_t dm_set_origin_url_info(DATA_MANAGER *dm, const char *url, const char *referrer) {
  return file_info_set_origin_url(file_of(dm), url, referrer);
}

int32_t dm_set_origin_resource(DATA_MANAGER *dm, RESOURCE *resource) {
  // The pointer is held in two places, here and in the correction manager, and both are set
  // together so that blame and the origin-only filter agree on which resource is the origin.
  dm->_origin_res = resource;
  return correct_manager_set_origin_res(&dm->_correct_manager, resource);
}

int32_t dm_set_file_suffix(DATA_MANAGER *dm, const char *suffix) {
  dm->_file_suffix[0] = '\0';
  if (suffix == nullptr) return QV_SUCCESS;
  // The length is bounded first, so a long or unterminated suffix is cut to DM_SUFFIX_SIZE - 1
  // characters. One with a dot, a separator or a control byte leaves the suffix empty, and the
  // call still succeeds.
  size_t n = strnlen(suffix, DM_SUFFIX_SIZE);
  if (n >= DM_SUFFIX_SIZE) n = DM_SUFFIX_SIZE - 1;
  char copy[DM_SUFFIX_SIZE];
  memcpy(copy, suffix, n);
  copy[n] = '\0';
  if (suffix_is_clean(copy)) memcpy(dm->_file_suffix, copy, n + 1);
  return QV_SUCCESS;
}

int32_t dm_set_cid(DATA_MANAGER *dm, const uint8_t *cid) {
  return file_info_set_cid(file_of(dm), cid);
}

int32_t dm_set_gcid(DATA_MANAGER *dm, const uint8_t *gcid) {
  return file_info_set_gcid(file_of(dm), gcid);
}

int32_t dm_set_write_mode(DATA_MANAGER *dm, uint32_t mode) {
  return file_info_set_write_mode(file_of(dm), mode);
}

int32_t dm_set_file_size(DATA_MANAGER *dm, uint64_t size) {
  FILE_INFO *file = file_of(dm);
  if (size == 0) return DM_ERR_SIZE_MISMATCH;
  // Once the download has ended or its file is closing, a new size is ignored and success is
  // returned.
  if (dm->_status != DM_STATUS_RUNNING || closing(dm) || file->_closing != 0) return QV_SUCCESS;
  uint64_t known = file_info_get_filesize(file);
  if (known == 0) {
    // A small first size may be the length of an error page instead of the file, so it is put off
    // until the hub has answered or has nothing to say.
    if (size < DM_SMALL_SIZE && dm->_hub_finished == 0) return DM_ERR_SIZE_TRY_LATER;
    QV_CHECK_VALUE(file_info_set_filesize(file, size));
    compute_samples(dm, size, true);
    tm_task_size_learned();
    return QV_SUCCESS;
  }
  if (known == size) return QV_SUCCESS;
  // A file known to be large is not shrunk to a small one on a single report; the download keeps
  // its size and its data.
  if (known >= DM_LARGE_SIZE && size < DM_SMALL_SIZE) return DM_ERR_SIZE_TOO_SMALL;
  QV_CHECK_VALUE(file_info_set_filesize(file, size));
  // With a different size, all that was learned for the old one is void: the hashes, the received
  // data, the records of who delivered it, the error blocks and the priority ranges. Leaving one
  // of them would mix units or blame from two different files. From here on only the origin is
  // accepted, as other sources were found for the old file.
  file_info_invalid_bcid(file);
  file_info_invalid_cid(file);
  file_info_invalid_gcid(file);
  file_info_clear_all_recv_data(file);
  // Covers every unit index from 0 to 0xFFFFFFFE, and with no resource to keep it empties the
  // records of the origin too.
  RANGE everything{0, 0xFFFFFFFFu};
  range_manager_erase_range(&dm->_range_manager, &everything, nullptr);
  dm->_only_origin = 1;
  clear_error_block_list(&dm->_correct_manager._error_blocks);
  set_origin_download(dm);
  file_info_filesize_change(file, size);
  correct_manager_clear_prority_range_list(&dm->_correct_manager);
  compute_samples(dm, size, true);
  return QV_SUCCESS;
}

int32_t dm_set_hub_return_info(DATA_MANAGER *dm, uint32_t class_word, const uint8_t *bcids,
                               uint32_t count, uint32_t block_size, uint64_t size) {
  FILE_INFO *file = file_of(dm);
  if (size == 0) {
    dm->_hub_finished = 1;
    return DM_ERR_SIZE_MISMATCH;
  }
  // The hashes come from outside: only a full set for the size's own block layout is used.
  if (bcids == nullptr || block_size != compute_block_size(size) ||
      count != (size + block_size - 1) / block_size) {
    return dm_shub_no_result(dm);
  }
  // Set before dm_set_file_size is called below, which would otherwise put off a small size while
  // waiting for this very answer.
  dm->_hub_finished = 1;
  uint64_t known = file_info_get_filesize(file);
  if (known != 0 && known != size) {
    // The hub described a file of another size. Its hashes are not taken, the known CID and GCID
    // are dropped, and the download goes on from the origin alone.
    dm->_only_origin = 1;
    file_info_invalid_cid(file);
    file_info_invalid_gcid(file);
    set_origin_download(dm);
    return DM_ERR_SIZE_MISMATCH;
  }
  if (known == 0) {
    QV_CHECK_VALUE(dm_set_file_size(dm, size));
  }
  // The samples are computed but not fetched first, since the hub's answer makes an early CID
  // unnecessary. Priority ranges set before are cleared too, except when streaming, where they are
  // the player's.
  compute_samples(dm, size, false);
  if (dm->_vod_mode == 0) correct_manager_clear_prority_range_list(&dm->_correct_manager);
  // Must be read before the next call, which stores the hub's hashes and so may change the flag.
  int32_t had_hashes = file->_bcid_valid;
  int32_t ret = file_info_set_hub_return_info(file, size, class_word, bcids, count, block_size);
  if (ret == QV_ERR_OUT_OF_MEMORY) {
    dm->_status = DM_STATUS_NO_MEMORY_FOR_HASHES;
    return ret;
  }
  // Blocks checked against hashes computed here are checked again against the hub's.
  if (ret == QV_SUCCESS && had_hashes == 0 && file->_bitmap_loaded == 0) {
    range_list_clear(&file->_checked_ranges);
    start_check_blocks(file);
  }
  return ret;
}

int32_t dm_shub_no_result(DATA_MANAGER *dm) {
  dm->_hub_finished = 1;
  uint64_t size = file_info_get_filesize(file_of(dm));
  // With no answer from the hub the CID has to come from the file itself, so its sample ranges are
  // fetched first.
  if (size != 0) compute_samples(dm, size, true);
  return QV_SUCCESS;
}

int32_t dm_set_vod_mode(DATA_MANAGER *dm, int32_t mode) {
  dm->_vod_mode = mode != 0 ? 1 : 0;
  // A film streaming from the file need not wait for each write to reach the device.
  file_info_set_unflushed_writes(file_of(dm), dm->_vod_mode);
  return QV_SUCCESS;
}

int32_t dm_vod_set_no_disk_mode(DATA_MANAGER *dm) {
  dm->_no_disk_mode = 1;
  return file_info_vod_set_no_disk_mode(file_of(dm));
}

int32_t dm_vod_set_check_data_mode(DATA_MANAGER *dm) {
  dm->_check_data_mode = 1;
  return QV_SUCCESS;
}

int32_t dm_set_emerge_rangelist(DATA_MANAGER *dm, const RANGE_LIST *list) {
  if (list == nullptr) return QV_SUCCESS;
  range_list_cp_range_list(list, &dm->_correct_manager._prority_ranges);
  dm_set_vod_mode(dm, 1);
  // The sequential window begins where the first urgent range ends: for a range of 20 units from
  // index 100 it starts at 120. The range itself is fetched through the priority list.
  if (list->head != nullptr) dm->_window_start = list->head->range.index + list->head->range.num;
  if (g_task_ops._start_dispatcher_immediate != nullptr)
    g_task_ops._start_dispatcher_immediate(dm->_task);
  dm->_window_count = 0;
  return QV_SUCCESS;
}

int32_t dm_get_data_buffer(DATA_MANAGER *dm, char **buffer, uint32_t *length) {
  // The length is rounded up by a successful request, so the wanted value is kept for the second
  // one.
  uint32_t asked = *length;
  int32_t ret = dm_get_buffer_from_data_buffer(length, buffer);
  if (ret != DM_ERR_BUFFER_POOL_FULL && ret != QV_ERR_OUT_OF_MEMORY) return ret;
  if (dm != nullptr && dm->_no_disk_mode != 0) {
    // Without a disk file, the buffers held here are offered to the streaming side, those it
    // accepted are dropped, and the request is repeated once. With a disk file a write is started
    // instead and the refusal is returned, so the caller has to wait and ask again.
    dm_flush_data_to_vod_cache(dm);
    *length = asked;
    return dm_get_buffer_from_data_buffer(length, buffer);
  }
  if (dm != nullptr) file_info_flush_data_to_file(file_of(dm), 1);
  return ret;
}

int32_t dm_free_data_buffer(DATA_MANAGER *, char **buffer, uint32_t length) {
  if (buffer == nullptr || *buffer == nullptr) return QV_SUCCESS;
  return dm_free_buffer_to_data_buffer(length, buffer);
}

int32_t dm_put_data(DATA_MANAGER *dm, const RANGE *range_in, char **buffer, uint32_t data_length,
                    uint32_t buffer_length, RESOURCE *resource) {
  // Apart from this return, the buffer is taken over on every path, whether stored, refused or
  // failed, so the caller must not free it or use it afterwards.
  if (buffer == nullptr || *buffer == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (dm == nullptr || range_in == nullptr) {
    dm_free_buffer_to_data_buffer(buffer_length, buffer);
    return QV_ERR_INVALID_ARGUMENT;
  }
  FILE_INFO *file = file_of(dm);
  if (dm->_status == DM_STATUS_STOPPED) {
    throw_away(dm, buffer, buffer_length, data_length);
    return QV_SUCCESS;
  }
  RANGE range = *range_in;
  uint64_t unit = unit_size();
  uint64_t size = file_info_get_filesize(file);
  // More bytes than the units or the buffer hold are not believed.
  if (data_length > buffer_length) data_length = buffer_length;
  if (data_length > range.num * unit) data_length = static_cast<uint32_t>(range.num * unit);
  uint64_t end = range.index * unit + data_length;
  if (data_length != range.num * unit) {
    // Say 4 units were asked for and two and a half arrived. In the middle of the file, or with
    // the size unknown, 2 units count and the half is dropped, to be fetched again. If the data
    // reaches the end of the file, the half is its short last unit and 3 units count.
    if (size == 0 || end < size) {
      range.num = static_cast<uint32_t>(data_length / unit);  // a partial last unit is dropped
    } else {
      range.num = static_cast<uint32_t>((data_length + unit - 1) / unit);
    }
  }
  // Refuses empty ranges and data past the end of a known size. A range ending exactly at the size
  // is accepted.
  bool unwanted = range.num == 0 || range.index == 0xFFFFFFFFu ||
                  (size != 0 && (end > size || range.index + static_cast<uint64_t>(range.num) >
                                                   compute_unit_num(size)));
  // In origin-only mode, data still arriving from other sources is dropped, as it may belong to a
  // different file.
  if (!unwanted && dm->_only_origin != 0 && resource != dm->_origin_res) unwanted = true;
  bool repeated = false;
  // Only a range that is already here as a whole is refused; one that is partly new goes on to the
  // file layer.
  if (!unwanted && file_info_range_is_recv(file, &range) != 0) {
    unwanted = true;
    repeated = resource != nullptr;
  }
  if (unwanted) {
    throw_away(dm, buffer, buffer_length, data_length);
    // The pipe goes on fetching what is here already until a cycle takes its range away: the
    // dispatcher is told now rather than at its next tick. Streaming keeps its own pace.
    if (repeated && dm->_vod_mode == 0 && g_task_ops._notify_repeated_data != nullptr)
      g_task_ops._notify_repeated_data(dm->_task);
    return QV_SUCCESS;
  }
  // The name is decided as late as the first accepted data, when the suffix and the better name
  // from the task are more likely to be known.
  if (file_info_file_is_create(file) == 0 && file->_name[0] == '\0') {
    char *name = nullptr;
    dm_decide_and_get_file_name(dm, &name);
  }
  // Recorded before the file takes the data, so that a block check running from then on finds who
  // delivered these units.
  if (resource != nullptr) put_range_record(&dm->_range_manager, resource, &range);
  // Leaves out the dropped part of a last unit: with 2 units counted out of two and a half
  // received, 2 units of bytes are stored. At the end of the file, 3 units are cut back to the
  // bytes that really came.
  uint32_t bytes =
      static_cast<uint32_t>(range.num * unit < data_length ? range.num * unit : data_length);
  int32_t ret = file_info_put_safe_data(file, &range, buffer, bytes, buffer_length);
  if (ret != QV_SUCCESS) {
    throw_away(dm, buffer, buffer_length, data_length);
    return ret;
  }
  notify_streaming_side(dm, &range);
  if (resource != nullptr) {
    if (resource->_kind == RESOURCE_KIND_HTTP || resource->_kind == RESOURCE_KIND_FTP) {
      // The cloud counter overlaps with the others: these bytes count as server bytes and, for
      // some resources, as cloud bytes too. Adding all four counters therefore counts some data
      // twice.
      dm->_server_bytes += bytes;
      if (cm_resource_is_farlo(resource)) dm->_cloud_bytes += bytes;
    } else if (resource->_kind == RESOURCE_KIND_PEER) {
      uint8_t from = cm_resource_get_from(resource);
      if (cm_resource_is_cdn(resource)) {
        dm->_cdn_bytes += bytes;
      } else {
        dm->_peer_bytes += bytes;
      }
      if (from == 7) dm->_cloud_bytes += bytes;
      // Slot 12 takes good bytes from peers of origin code 3. Codes 0 and 1 are spread over slots
      // 2 to 11 by peer_report_word.
      if (from == 3) file->_report[12] += bytes;
      if (from <= 1) file->_report[peer_report_word(resource, from)] += bytes;
    }
  }
  return QV_SUCCESS;
}

int32_t dm_asyn_read_data_buffer(DATA_MANAGER *dm, RANGE_DATA_BUFFER *buffer,
                                 FM_READ_CALLBACK callback, void *owner) {
  if (dm == nullptr || buffer == nullptr || callback == nullptr || dm->_file._tmp_file == nullptr)
    return -1;
  return file_info_asyn_read_data_buffer(file_of(dm), buffer, callback, owner);
}

int32_t dm_notify_dispatch_data_finish(DATA_MANAGER *dm, PIPE_INFO *pipe) {
  if (g_task_ops._dispatch_at_pipe != nullptr) g_task_ops._dispatch_at_pipe(dm->_task, pipe, 0);
  return QV_SUCCESS;
}

uint64_t dm_get_file_size(DATA_MANAGER *dm) {
  return file_info_get_filesize(file_of(dm));
}

int32_t dm_get_file_type(DATA_MANAGER *dm) {
  // 0 means that no suffix is known, 1 a binary type and 2 any other.
  if (dm->_file_suffix[0] == '\0') return 0;
  char text[DM_SUFFIX_SIZE + 2];
  snprintf(text, sizeof text, ".%.15s", dm->_file_suffix);
  return qv_is_binary_file(text, nullptr) ? 1 : 2;
}

RANGE_LIST *dm_get_checked_range_list(DATA_MANAGER *dm) {
  return file_info_get_checked_range_list(file_of(dm));
}

static uint64_t ds_file_size(DATA_MANAGER *dm) {
  return dm_get_file_size(dm);
}
static int32_t ds_only_origin(DATA_MANAGER *dm) {
  return dm->_only_origin;
}
static int32_t ds_is_vod(DATA_MANAGER *dm) {
  return dm->_vod_mode;
}

int32_t dm_get_dispatcher_data_info(DATA_MANAGER *dm, DM_DISPATCHER_INFO *out) {
  if (out == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // The dispatcher gets functions and this pointer instead of the structure itself, so the table
  // is valid only while dm lives.
  out->_data_manager = dm;
  out->_get_file_size = ds_file_size;
  out->_is_only_using_origin_res = ds_only_origin;
  out->_is_origin_resource = dm_is_origin_resource;
  out->_get_priority_range = dm_get_priority_range;
  out->_get_uncomplete_range = dm_get_uncomplete_range;
  out->_get_error_range_block_list = dm_get_error_range_block_list;
  out->_is_vod_mod = ds_is_vod;
  return QV_SUCCESS;
}

int32_t dm_get_uncomplete_range(DATA_MANAGER *dm, RANGE_LIST *out) {
  uint64_t size = dm_get_file_size(dm);
  // With the size unknown, out is left as it was, not cleared.
  if (size == 0) return QV_SUCCESS;
  range_list_clear(out);
  uint32_t units = compute_unit_num(size);
  RANGE_LIST *received = file_info_get_recved_range_list(file_of(dm));
  RANGE all{0, units};
  // Outside streaming, all units not yet received are wanted. The counter records how often
  // nothing was left to fetch, and a value of -1 switches it off.
  if (dm->_vod_mode == 0 || dm->_window_start == DM_WINDOW_OFF) {
    range_list_add_range(out, &all, nullptr, nullptr);
    range_list_delete_range_list(out, received);
    if (out->node_num == 0 && dm->_full_file_count != -1) ++dm->_full_file_count;
    return QV_SUCCESS;
  }
  int32_t moved = 0;
  for (;;) {
    // On disk each window is longer than the last. With a length W = DM_WINDOW_UNITS and a start
    // at 0, the windows cover W, then 2W, then 3W units, so the second begins at W and the third
    // at 3W. Without a disk the length stays W, which bounds the data held in memory.
    uint64_t length = dm->_no_disk_mode != 0
                          ? DM_WINDOW_UNITS
                          : static_cast<uint64_t>(dm->_window_count + 1) * DM_WINDOW_UNITS;
    uint64_t start = dm->_window_start;
    uint64_t end = start + length;
    if (end > units) end = units;
    if (start < end) {
      RANGE window{static_cast<uint32_t>(start), static_cast<uint32_t>(end - start)};
      range_list_add_range(out, &window, nullptr, nullptr);
      range_list_delete_range_list(out, received);
    }
    // The first window with a missing unit ends the search. The result is 1 when the window had to
    // move to find it, 0 when it stayed.
    if (out->node_num != 0) return moved;
    if (end >= units) {
      // Nothing is missing between the window and the end of the file. On disk the window is
      // switched off and the gaps before it are requested from now on; without a disk those units
      // are passed over.
      if (dm->_no_disk_mode != 0) return moved;
      dm->_window_start = DM_WINDOW_OFF;
      range_list_add_range(out, &all, nullptr, nullptr);
      range_list_delete_range_list(out, received);
      return moved;
    }
    dm->_window_start = static_cast<uint32_t>(end);
    ++dm->_window_count;
    moved = 1;
  }
}

int32_t dm_get_priority_range(DATA_MANAGER *dm, RANGE_LIST *out) {
  RANGE_LIST *priority = &dm->_correct_manager._prority_ranges;
  range_list_clear(out);
  if (priority->node_num == 0) return 0;
  range_list_cp_range_list(priority, out);
  range_list_delete_range_list(out, file_info_get_recved_range_list(file_of(dm)));
  // All priority units are here, so the list is dropped. The result 1 reports that moment once; an
  // empty list gives 0 on later calls.
  if (out->node_num == 0) {
    range_list_clear(priority);
    return 1;
  }
  return 0;
}

int32_t dm_get_error_range_block_list(DATA_MANAGER *dm, LIST **out) {
  LIST *blocks = &dm->_correct_manager._error_blocks;
  *out = list_size(blocks) != 0 ? blocks : nullptr;
  return QV_SUCCESS;
}

int32_t dm_get_status_code(DATA_MANAGER *dm) {
  // Both states are retried by dm_handle_extra_things, so the task must not take them for a
  // failure and end.
  if (dm->_status == DM_STATUS_CHECK_NO_MEMORY || dm->_status == DM_STATUS_CID_NO_MEMORY)
    return DM_STATUS_RUNNING;
  return dm->_status;
}

int32_t dm_only_use_origin(DATA_MANAGER *dm) {
  return dm->_only_origin;
}
int32_t dm_is_origin_resource(DATA_MANAGER *dm, RESOURCE *resource) {
  return dm->_origin_res != nullptr && dm->_origin_res == resource ? 1 : 0;
}
int32_t dm_is_vod_mode(DATA_MANAGER *dm) {
  return dm->_vod_mode;
}
int32_t dm_vod_is_no_disk_mode(DATA_MANAGER *dm) {
  return dm->_no_disk_mode;
}
int32_t dm_vod_is_check_data_mode(DATA_MANAGER *dm) {
  return dm->_check_data_mode;
}
int32_t dm_bcid_is_valid(DATA_MANAGER *dm) {
  return file_info_bcid_valid(file_of(dm));
}
uint32_t dm_get_block_size(DATA_MANAGER *dm) {
  return dm_get_file_size(dm) == 0 ? 0 : file_info_get_blocksize(file_of(dm));
}
uint64_t dm_get_writed_data_size(DATA_MANAGER *dm) {
  return file_info_get_writed_data_size(file_of(dm));
}
uint64_t dm_get_download_data_size(DATA_MANAGER *dm) {
  return file_info_get_download_data_size(file_of(dm));
}
uint32_t dm_get_file_percent(DATA_MANAGER *dm) {
  return file_info_get_file_percent(file_of(dm));
}

int32_t dm_get_cid(DATA_MANAGER *dm, uint8_t *cid) {
  FILE_INFO *file = file_of(dm);
  if (file_info_get_shub_cid(file, cid) != 0) return 1;
  // The CID is hashed from the file's data, so all the sample ranges must be written and not
  // merely received. Once computed it is stored, and the next call returns it from the first line.
  if (dm_get_file_size(dm) == 0 || dm->_sample_ranges.node_num == 0 ||
      file_info_rangelist_is_write(file, &dm->_sample_ranges) == 0) {
    return 0;
  }
  int32_t error = 0;
  if (get_file_3_part_cid(file, cid, &error) == 0) return 0;
  file_info_set_cid(file, cid);
  return 1;
}

int32_t dm_get_shub_gcid(DATA_MANAGER *dm, uint8_t *gcid) {
  return file_info_get_shub_gcid(file_of(dm), gcid);
}

int32_t dm_get_calc_gcid(DATA_MANAGER *dm, uint8_t *gcid) {
  return get_file_gcid(file_of(dm), gcid);
}

int32_t dm_get_bcids(DATA_MANAGER *dm, uint32_t *count, uint8_t **buffer) {
  FILE_INFO *file = file_of(dm);
  // Hashes count when they are marked valid or, if computed here, when every block has been
  // checked. The buffer belongs to the file information: the caller must not free it, nor keep it
  // past a change of size or hashes.
  if (file->_bcid_valid != 0 || (dm_get_file_size(dm) != 0 && file_info_is_all_checked(file) != 0 &&
                                 file->_bcid_buffer != nullptr)) {
    *count = file->_block_count;
    *buffer = file->_bcid_buffer;
    return 1;
  }
  *count = 0;
  *buffer = nullptr;
  return 0;
}

int32_t dm_get_filnal_file_name(DATA_MANAGER *dm, char **name) {
  return file_info_get_file_name(file_of(dm), name);
}

int32_t dm_decide_filename(DATA_MANAGER *dm) {
  FILE_INFO *file = file_of(dm);
  char name[FILE_INFO_NAME_SIZE] = "";
  const char *user = file->_user_name;
  const char *suffix = dm->_file_suffix;
  char excellent[FILE_INFO_NAME_SIZE] = "";
  // The name from the task is used only if it ends within the buffer and is a valid file name; the
  // length test comes first because the validity test reads it as a string.
  bool have_excellent =
      g_task_ops._get_excellent_filename != nullptr &&
      g_task_ops._get_excellent_filename(dm->_task, excellent, sizeof excellent) == 1 &&
      strnlen(excellent, sizeof excellent) < sizeof excellent &&
      qv_is_file_name_valid(excellent) == 1;
  if (!suffix_is_clean(suffix)) suffix = "";
  // The user's name comes first and keeps a well-known suffix. Otherwise it borrows one:
  // "film.php" with the task's name "x.avi" becomes "film.avi", or else the suffix set by
  // dm_set_file_suffix is applied. Without a user name, the task's name is taken, then the one in
  // the origin URL.
  if (user[0] != '\0' && well_known(user)) {
    cut_500(user, name, sizeof name);
  } else if (user[0] != '\0' && have_excellent && well_known(excellent)) {
    char base[FILE_INFO_NAME_SIZE];
    base_of(user, base, sizeof base);
    snprintf(name, sizeof name, "%.490s.%.15s", base, suffix_of(excellent));
  } else if (user[0] != '\0') {
    cut_500(user, name, sizeof name);
    apply_suffix(name, sizeof name, suffix);
  } else if (have_excellent) {
    cut_500(excellent, name, sizeof name);
  } else {
    char from_url[QV_URL_FILE_NAME_SIZE];
    size_t url_length = strlen(file->_origin_url);
    if (url_length == 0 ||
        qv_get_file_name_from_url(file->_origin_url, static_cast<int32_t>(url_length), from_url) !=
            0) {
      return DM_ERR_NO_FILE_NAME;
    }
    cut_500(from_url, name, sizeof name);
    apply_suffix(name, sizeof name, suffix);
  }
  // Whatever the sources, the name must be one component of the task's folder.
  if (qv_is_file_name_valid(name) != 1) return DM_ERR_NO_FILE_NAME;
  char candidate[FILE_INFO_NAME_SIZE + 16];
  snprintf(candidate, sizeof candidate, "%s", name);
  const char *dot = strrchr(name, '.');
  size_t base = dot != nullptr && dot != name ? static_cast<size_t>(dot - name) : strlen(name);
  // Looks for a name that is free both as it stands and with ".qz", so that neither a finished
  // file nor another unfinished download is overwritten. For "a.avi" it tries "a.avi", then
  // "a_1.avi", "a_2.avi" and so on. Each is built from the original name, so the numbers do not
  // pile up.
  for (uint32_t attempt = 1;; ++attempt) {
    size_t length = strlen(candidate);
    // The 3 stands for the ".qz" added below. Path and name are joined without a separator, so
    // _path has to end in one.
    if (strlen(file->_path) + length + 3 > DM_MAX_JOINED_PATH || length + 3 > 507)
      return DM_ERR_NO_FILE_NAME;
    char full[1040], full_qz[1044];
    snprintf(full, sizeof full, "%s%s", file->_path, candidate);
    snprintf(full_qz, sizeof full_qz, "%s.qz", full);
    if (qv_file_exist(full) == 0 && qv_file_exist(full_qz) == 0) break;
    if (attempt > 100000) return DM_ERR_NO_FILE_NAME;
    snprintf(candidate, sizeof candidate, "%.*s_%u%s", static_cast<int>(base), name, attempt,
             name + base);
  }
  char with_qz[FILE_INFO_NAME_SIZE + 20];
  snprintf(with_qz, sizeof with_qz, "%s.qz", candidate);
  // The file carries ".qz" while it is being downloaded; data_manager_notify_file_close_info
  // removes it on success.
  QV_CHECK_VALUE(file_info_set_final_file_name(file, with_qz));
  file_info_set_qz_flag(file, 1);
  return QV_SUCCESS;
}

int32_t dm_decide_and_get_file_name(DATA_MANAGER *dm, char **name) {
  FILE_INFO *file = file_of(dm);
  // A name already decided is kept, so repeated calls give the same one. When none can be decided,
  // *name becomes null and the result is 0.
  if (file->_name[0] == '\0' && dm_decide_filename(dm) != QV_SUCCESS) {
    if (name != nullptr) *name = nullptr;
    return 0;
  }
  return file_info_get_file_name(file, name);
}

const char *dm_get_file_suffix(DATA_MANAGER *dm) {
  return dm->_file_suffix;
}

int32_t dm_get_origin_url(DATA_MANAGER *dm, char **url) {
  return file_info_get_origin_url(file_of(dm), url);
}

int32_t dm_get_origin_ref_url(DATA_MANAGER *dm, char **url) {
  return file_info_get_origin_ref_url(file_of(dm), url);
}

int32_t dm_get_dl_bytes(DATA_MANAGER *dm, uint64_t *server, uint64_t *peer, uint64_t *cdn,
                        uint64_t *cloud) {
  if (server != nullptr) *server = dm->_server_bytes;
  if (peer != nullptr) *peer = dm->_peer_bytes;
  if (cdn != nullptr) *cdn = dm->_cdn_bytes;
  if (cloud != nullptr) *cloud = dm->_cloud_bytes;
  return QV_SUCCESS;
}

const uint64_t *dm_get_report_para(DATA_MANAGER *dm) {
  return file_info_get_report_para(file_of(dm));
}
RANGE_LIST *dm_get_recved_range_list(DATA_MANAGER *dm) {
  return file_info_get_recved_range_list(file_of(dm));
}
int32_t dm_range_is_check(DATA_MANAGER *dm, const RANGE *range) {
  return file_info_range_is_check(file_of(dm), range);
}
int32_t dm_range_is_write(DATA_MANAGER *dm, const RANGE *range) {
  return file_info_range_is_write(file_of(dm), range);
}
int32_t dm_range_is_recv(DATA_MANAGER *dm, const RANGE *range) {
  return file_info_range_is_recv(file_of(dm), range);
}
int32_t dm_get_range_data_buffer(DATA_MANAGER *dm, uint32_t index, uint32_t count, LIST *out) {
  if (dm == nullptr) return -1;
  return file_info_get_range_data_buffer(file_of(dm), index, count, out);
}

int32_t dm_check_lumbra_lan_file_finished(DATA_MANAGER *dm) {
  FILE_INFO *file = file_of(dm);
  if (file->_write_mode == FM_WRITE_MODE_BLOCK) return 1;
  char text[1100];
  snprintf(text, sizeof text, "%s/%s", file->_path, file->_name);
  // Only the final ".qz" is the data file's own; one inside the name stays.
  size_t n = strlen(text);
  // Both names lead to the same resume file: "film.avi.qz" and "film.avi" give "film.avi.qz.cfg".
  // The download counts as finished when that file does not exist, since a successful close
  // deletes it.
  if (n >= 3 && strcmp(text + n - 3, ".qz") == 0) text[n - 3] = '\0';
  char cfg[sizeof(text) + 8];
  snprintf(cfg, sizeof cfg, "%s.qz.cfg", text);
  return qv_file_exist(cfg) == 0 ? 1 : 0;
}

int32_t dm_flush_data_to_vod_cache(DATA_MANAGER *dm) {
  if (g_task_ops._notify_buffer_recved == nullptr) return QV_SUCCESS;
  FILE_INFO *file = file_of(dm);
  // The accepted ranges are collected first and their buffers dropped after the loop, because
  // dropping them changes the list being walked. Buffers the streaming side refused stay here.
  RANGE_LIST accepted;
  range_list_init(&accepted);
  for (LIST_NODE *n = LIST_BEGIN(file->_receiver._buffers); n != LIST_END(file->_receiver._buffers);
       n = LIST_NEXT(n)) {
    auto *rec = static_cast<RANGE_DATA_BUFFER *>(LIST_VALUE(n));
    if (g_task_ops._notify_buffer_recved(dm->_task, rec) == 0)
      range_list_add_range(&accepted, &rec->_range, nullptr, nullptr);
  }
  dm_notify_only_free_data_buffer(dm, &accepted);
  correct_manager_del_prority_range_list(&dm->_correct_manager, &accepted);
  range_list_clear(&accepted);
  return QV_SUCCESS;
}

int32_t dm_notify_only_free_data_buffer(DATA_MANAGER *dm, const RANGE_LIST *ranges) {
  for (RANGE_LIST_NODE *n = ranges->head; n != nullptr; n = n->next)
    file_info_delete_buffer_by_range(file_of(dm), &n->range);
  return QV_SUCCESS;
}

int32_t dm_vod_no_disk_notify_free_data_buffer(DATA_MANAGER *dm, const RANGE_LIST *ranges) {
  dm_notify_only_free_data_buffer(dm, ranges);
  // Units the player has finished with also leave the priority list, or they would be asked for
  // again ahead of data still needed.
  correct_manager_del_prority_range_list(&dm->_correct_manager, ranges);
  return QV_SUCCESS;
}

int32_t dm_notify_free_data_buffer(DATA_MANAGER *dm, const RANGE_LIST *ranges) {
  for (RANGE_LIST_NODE *n = ranges->head; n != nullptr; n = n->next) {
    file_info_delete_range(file_of(dm), &n->range);
    // The units may be fetched again from someone else, so the record of who delivered them goes
    // with the data. dm_notify_only_free_data_buffer leaves these records alone.
    range_manager_erase_range(&dm->_range_manager, &n->range, nullptr);
  }
  return QV_SUCCESS;
}

int32_t dm_drop_buffer_not_in_emerge_windows(DATA_MANAGER *dm, const RANGE_LIST *windows) {
  uint64_t size = dm_get_file_size(dm);
  if (windows == nullptr || windows->node_num == 0 || size == 0) return QV_SUCCESS;
  RANGE_LIST drop;
  range_list_init(&drop);
  // Starts from the whole file and takes each window out; what is left may be dropped. Without
  // windows or a known size the function returns earlier, as everything would be left over.
  RANGE all{0, compute_unit_num(size)};
  range_list_add_range(&drop, &all, nullptr, nullptr);
  uint32_t per_block = file_of(dm)->_units_per_block;
  for (RANGE_LIST_NODE *n = windows->head; n != nullptr; n = n->next) {
    RANGE w = n->range;
    // When data is checked, windows grow to whole blocks, since a block with a part dropped could
    // not be hashed. With 10 units in a block, a window of units 13 to 21 becomes 10 to 29.
    if (dm->_check_data_mode != 0 && per_block != 0) {
      uint64_t first = w.index / per_block * per_block;
      uint64_t end =
          (static_cast<uint64_t>(w.index) + w.num + per_block - 1) / per_block * per_block;
      w = RANGE{static_cast<uint32_t>(first), static_cast<uint32_t>(end - first)};
    }
    range_list_delete_range(&drop, &w, nullptr, nullptr);
  }
  if (drop.node_num != 0) {
    dm_notify_free_data_buffer(dm, &drop);
    correct_manager_del_prority_range_list(&dm->_correct_manager, &drop);
    uint32_t first = windows->head->range.index;
    // The sequential window only moves forward here; an earlier first range does not pull it back.
    if (dm->_window_start != DM_WINDOW_OFF && first > dm->_window_start) dm->_window_start = first;
  }
  range_list_clear(&drop);
  return QV_SUCCESS;
}

int32_t dm_check_block_success(DATA_MANAGER *dm, const RANGE *range) {
  correct_manager_erase_error_block(&dm->_correct_manager._error_blocks, range);
  // The origin keeps its record even for good blocks, because dm_erase_data_except_origin uses it
  // later to tell which data may stay. For other sources the record has served its purpose.
  return range_manager_erase_range(&dm->_range_manager, range, dm->_origin_res);
}

int32_t dm_check_block_failure(DATA_MANAGER *dm, const RANGE *range) {
  FILE_INFO *file = file_of(dm);
  LIST resources;
  list_init(&resources);
  get_res_from_range(&dm->_range_manager, range, &resources);
  // The streaming side drops its copies of the bad range, whatever the mode: a copy kept from
  // the bad delivery would otherwise be handed to the player once the block is fetched again
  // and passes its check.
  if (g_task_ops._notify_check_error_by_range != nullptr)
    g_task_ops._notify_check_error_by_range(dm->_task, range);
  // With a single recorded source, only the units it delivered inside this block are added to the
  // error report: 8 units out of a block of 10 count as 8.
  if (list_size(&resources) == 1) {
    auto *only = static_cast<RESOURCE *>(LIST_VALUE(LIST_BEGIN(resources)));
    RANGE_LIST delivered;
    range_list_init(&delivered);
    get_range_from_res(&dm->_range_manager, only, &delivered);
    RANGE_LIST part;
    range_list_init(&part);
    range_list_add_range(&part, range, nullptr, nullptr);
    range_list_adjust(&part, &delivered);
    add_error_report(dm, only,
                     range_list_get_total_num(&part) * static_cast<uint64_t>(unit_size()));
    range_list_clear(&part);
    range_list_clear(&delivered);
    // Some units of the block have no recorded source and may be the bad ones, so the single
    // source is not blamed. The bytes reported above stay counted.
    if (range_is_all_from_res(&dm->_range_manager, only, range) == 0) list_clear(&resources);
  }
  int32_t ret = correct_manager_add_error_block(&dm->_correct_manager, range, &resources);
  list_clear(&resources);
  if (ret == CM_CORRECT_GIVE_UP) {
    // A result of 0 means the file cannot do without this block, and the whole download fails.
    if (file_info_add_no_need_check_range(file, range) == 0) {
      dm->_status = DM_STATUS_CANNOT_CORRECT;
      return ret;
    }
    // A media file plays past a few bad blocks: the block counts as checked.
    range_manager_erase_range(&dm->_range_manager, range, nullptr);
    return ret;
  }
  if (ret == CM_CORRECT_TRUST_ORIGIN) {
    // The origin's data disagrees with the hashes and the origin is believed, so the hashes and
    // all checks made with them are dropped.
    file_info_invalid_bcid(file);
    file_info_invalid_cid(file);
    file_info_invalid_gcid(file);
    range_list_clear(&file->_checked_ranges);
    // Must come before dm_erase_data_except_origin, which keeps whatever the origin is recorded
    // for. A range not yet on disk loses its record here and is fetched again; one that was
    // written keeps the units the origin delivered.
    if (file_info_range_is_write(file, range) == 0)
      range_manager_erase_range(&dm->_range_manager, range, nullptr);
    dm_erase_data_except_origin(dm);
    dm->_only_origin = 1;
    clear_error_block_list(&dm->_correct_manager._error_blocks);
    set_origin_download(dm);
    correct_manager_clear_prority_range_list(&dm->_correct_manager);
    return ret;
  }
  // The block will be fetched again, so old deliveries are forgotten, the origin's included. A
  // second failure then blames only those who supplied the new data.
  range_manager_erase_range(&dm->_range_manager, range, nullptr);
  return ret;
}

int32_t dm_abandon_resource(DATA_MANAGER *dm, RESOURCE *resource) {
  // Resources are recognised by address, so both sets of records must let go of this one before it
  // is freed; a later resource at the same address would otherwise inherit its blame and its
  // units.
  correct_manager_erase_abandon_res(&dm->_correct_manager._error_blocks, resource);
  range_manager_erase_resource(&dm->_range_manager, resource);
  return 1;
}
