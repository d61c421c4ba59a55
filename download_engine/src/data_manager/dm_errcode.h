// Result codes of the engine's data side: the data buffer pool, the file managers, the file
// record with its resume file, and the data manager.
#pragma once

#define DM_ERR_BUFFER_CLASS 6145      // a length outside the pool's size classes
#define DM_ERR_BUFFER_POOL_FULL 6146  // the pool has reached its allocation limit
#define DM_ERR_NAME_TOO_LONG 6152     // a name, path or URL beyond its field
#define DM_ERR_NO_PATH 6155
#define DM_ERR_NO_NAME 6156
#define DM_ERR_CREATE_REFUSED 6158  // the file manager refused to make the data file
#define DM_ERR_NO_OLD_TASK 6159     // no usable resume file and data file
#define DM_ERR_FILE_NOT_CREATED 6165

#define FM_ERR_BAD_INDEX_ARRAY 6244  // an unusable block index array in a resume file
#define FM_ERR_SHORT_TRANSFER 6245   // a read or write moved fewer bytes than asked
#define FM_ERR_CLOSING 6246          // a request while closing, or a block without a slot
#define FM_ERR_WRITE_CANCELLED 6247
#define FM_ERR_READ_CANCELLED 6248
#define FM_ERR_NO_SLOT 6250         // no free slot, or a block written into two slots
#define FM_ERR_CREATE_CLOSING 6251  // the creation callback of a record that is closing

// File results reported to the data manager (its status codes).
#define DM_STATUS_CREATE_FAILED 107
#define DM_STATUS_WRITE_FAILED 108
#define DM_STATUS_NO_MEMORY_FOR_HASHES 110
#define DM_STATUS_DISK_FULL 112
