// Archive extraction for the local library: a tap on a zip archive's cell checks its sizes and
// the free space, shows a modal wait window with a cancel button and unpacks the archive next to
// itself into a new folder on a worker thread; the worker ends with event 2481 (extracted; the
// archive is then deleted) or 2482 (failed or cancelled) aimed at the wait window.
//
// Folder naming: the archive's name up to its last '.', or that base + "_" + n with the smallest
// n >= 1 that no entry of the archive's folder has. An empty base (an archive named ".zip") is
// always numbered, so the target is never the archive's own folder. A failed extraction deletes
// the target only when the worker created it; a cancelled one keeps it.
//
// Threads: every function here runs on the UI thread, except local_zip_run_job, which is the
// worker's body. The worker touches no widget: it reads only its own job and the host's cancel
// flag, and posts its end event with the wait window's pointer and internal id recorded on the
// UI thread, so an event for a window that is gone is dropped (and the job freed with it).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

struct window;
struct widget;
struct local_zip_job;

#define LOCAL_EVENT_ZIP_FINISHED 2481
#define LOCAL_EVENT_ZIP_FAILED 2482

// Archives of this size or more are refused.
#define LOCAL_ZIP_MAX_ARCHIVE_SIZE 4294967295ull
// Free space that must stay beyond the unpacked size.
#define LOCAL_ZIP_SPACE_MARGIN 104857600ull

#define LOCAL_ZIP_WAIT_TITLE "提示"
#define LOCAL_ZIP_WAIT_TEXT "正在解压文件，请稍等....."
#define LOCAL_ZIP_WAIT_CANCEL "取消"
#define LOCAL_ZIP_WARNING "警告"
#define LOCAL_ZIP_TOO_LARGE "暂不支持4G以上的解压文件"
#define LOCAL_ZIP_NO_SPACE "硬盘空间不足"
#define LOCAL_ZIP_FAILED "解压失败"
#define LOCAL_ZIP_DONE_TITLE "提示"
#define LOCAL_ZIP_DONE "解压完成"
#define LOCAL_ZIP_OK "确定"
#define LOCAL_ZIP_ANIMATION "image/local_wnd/zip_loading.gif"
#define LOCAL_ZIP_CANCEL_BUTTON_ID 32101

// What the local library lends to its extractions; it lives as long as the library module.
struct local_zip_host {
  // The module's extraction cancel flag: 1 after "取消" or when the library is left.
  std::atomic<int32_t> cancel_flag{0};
  // The wait window while one is shown (made on the first extraction, kept until its end event).
  window *wait_wnd = nullptr;
  // After a successful extraction (event 2481, after "解压完成" is shown): the library deletes
  // the archive's cell and re-reads the list that shows the new folder, keeping its scroll
  // offset. May be null.
  void (*extracted)(void *owner, const local_zip_job *job) = nullptr;
  void *owner = nullptr;
};

// One extraction: the worker's own copy of the archive cell's values, owned by the job and freed
// with its end event (or by the worker when it posts none).
struct local_zip_job {
  std::string name;    // the archive's file name, as the cell shows it
  std::string path;    // its full path
  std::string folder;  // the full path without the name, ending in '/'
  std::string target;  // the folder the worker chose ("" until then)
  int32_t is_dir = 0;
  int32_t is_subtitle_folder = 0;
  uint64_t approved_total = 0;  // the unpacked size that the space check approved
  int32_t result = 1;           // os_unzip's answer (1 also when the folder cannot be listed)
  bool created_target = false;
  std::atomic<int32_t> *cancel_flag = nullptr;
  local_zip_host *host = nullptr;  // read on the UI thread only
  widget *wait_wnd = nullptr;      // where the end event goes, and that widget's internal id
  uint32_t wait_wnd_id = 0;
};

// The tap on an archive's cell. 0 when the worker started; 1 when refused with a message box
// ("暂不支持4G以上的解压文件" for an archive file of 4 GiB - 1 bytes or more, "硬盘空间不足" unless
// the free bytes exceed the unpacked size + 100 MiB); -1 when the wait window or the thread
// cannot be made (nothing is left running).
int32_t local_zip_item_click(local_zip_host *host, const char *name, const char *full_path,
                             int32_t is_dir, int32_t is_subtitle_folder);
// "取消", and what leaving and entering the library do to a running extraction.
void local_zip_cancel(local_zip_host *host);
void local_zip_inactivate(local_zip_host *host);  // sets the flag, destroys the wait window
void local_zip_activate(local_zip_host *host);    // clears the flag

// The folder the archive unpacks into: folder + base, or folder + base + "_" + n. Empty when the
// folder cannot be listed.
std::string local_zip_target_name(const std::string &folder, const std::string &base);
// The worker's body: choose the target, create it, extract, delete the archive on success or the
// created target on failure. Returns the event id to post (2481 or 2482).
int32_t local_zip_run_job(local_zip_job *job);

// Seams for tests: the free bytes of the documents file system (default getFreeDiskSpace) and
// a hook called on the worker thread as its last step, after its end event (2481 or 2482) was
// posted or dropped. Null restores.
void local_zip_set_free_space_source(int64_t (*free_bytes)(void));
void local_zip_set_worker_end_hook(void (*hook)(int32_t event_id));
