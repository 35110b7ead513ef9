/*
 * Maps a result code to its name by using the code as an index, so the table must keep the numeric
 * order of fs_result.
 */
#include "fs/fs.h"

const char *fs_result_text(int code)
{
    static const char *const names[] = {
        "SUCCESS",          "INTERNAL",      "INVALID_PARAM",     "NOMEM",          "NOSPACE",
        "DEVICE",           "ALLREADY_MOUNTED", "NOT_MOUNTED",    "NOT_FAT32",      "INVALID_FS_FORMAT",
        "NOT_THIS_CREATOR", "PREFMT_DIRTY",  "NON_GROUPED_CLUSTER", "BUSY",         "INVALID_NAME",
        "READONLY",         "FILE_NOT_OPENED", "FILE_NOT_FOUND",  "FILE_DUPLICATED", "NOT_DIR",
        "NOT_FILE",         "DIR_NOT_EMPTY", "EOF",
    };
    // The 23 names cover 0..22; the int cast keeps the comparison signed.
    if (code < 0 || code >= int(sizeof names / sizeof names[0]))
        return "UNKNOWN";
    return names[code];
}
