// Poster pictures decoded off the UI thread. A page that needs a stored picture file at the size
// it draws it asks here: a worker thread reads the file, decodes it and stretches it to that size,
// and the finished canvas comes back to the asking widget on the UI thread as a posted event
// (POSTER_DECODE_EVENT, its parameter a poster_decoded record). The page draws its placeholder
// meanwhile and repaints when the picture arrives, so no pass of the UI thread decodes.
//
// The event is made when the picture is asked for, so it carries the widget's internal id: when
// the widget is gone by the time the picture is ready, the event runs no handler and its destroy
// function frees the record and the canvas. A handler that keeps the canvas takes it out of the
// record (sets `picture` to null); whatever is left is freed with the event.
//
// Pictures are decoded one at a time, in the order asked, and handed over in batches: when
// nothing more is queued, or once the oldest finished one has waited a frame (16 ms), so that the
// UI thread takes a batch in one pass and paints once for it. poster_decode_stop (the
// application's end) drops the pictures not yet begun and waits for the one under way.
//
// Threads: poster_decode_request and poster_decode_stop on the UI thread; the decoding on the
// worker thread, which touches only its own job.
#pragma once
#include <cstdint>
#include <string>

#include "canvas/canvas.h"
#include "page_paint.h"

struct widget;

// The posted event's id, aimed at the widget that asked.
#define POSTER_DECODE_EVENT 2190

// The parameter of POSTER_DECODE_EVENT.
struct poster_decoded {
  canvas *picture;  // null when the file could not be read or decoded
  std::string path;
  int32_t width;
  int32_t height;
  int64_t file_length;      // the file's length and change time when it was read (-1 without)
  int64_t file_changed_ns;  //
  uint64_t serial;          // the asker's own words, handed back unchanged
  void *tag;
};

// Asks for the picture file decoded and stretched to width x height (pixels); the answer goes to
// target as POSTER_DECODE_EVENT. 0 when asked; 1 for a bad argument or when the event or the
// worker thread cannot be made (nothing will come then).
int32_t poster_decode_request(widget *target, const char *path, int32_t width, int32_t height,
                              uint64_t serial, void *tag);
// Drops the pictures not yet begun (their events are destroyed unposted) and ends the worker
// thread after the one under way. A later request starts it again.
void poster_decode_stop(void);
// Pictures asked for whose answer has not been posted yet (tests).
int32_t poster_decode_pending(void);
// While held (non-zero), the worker begins no further picture; the requests wait in the queue
// (tests: what a page shows, and what its teardown drops, while its pictures are on their way).
void poster_decode_hold(int32_t hold);

// A picture drawn at one size from a stored file, decoded off the UI thread: while the decoded
// picture for the file (same path, length and change time) and size is not at hand, get() asks
// for it once and answers null (the caller draws its placeholder); the answer, given to take()
// by the widget's POSTER_DECODE_EVENT handler, is kept for the next paints.
struct async_picture {
  page_paint::kept_picture kept;
  uint64_t serial = 0;  // of the last request; an older answer is not taken
  bool pending = false;
  std::string pending_path;
  int32_t pending_width = 0;
  int32_t pending_height = 0;

  // The picture at width x height, or null (then asked for with target and tag, once).
  canvas *get(widget *target, const char *file, int32_t width, int32_t height, void *tag);
  // Keeps the answer's picture when it answers the last request; true when taken (the repaint is
  // the caller's).
  bool take(poster_decoded *answer);
  // Frees the picture and forgets any request under way.
  void release();
};
