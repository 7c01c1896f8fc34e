/* Console test driver of the playback engine. */
#ifndef DBG_GST_H
#define DBG_GST_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sample media paths of the file menu, entries 1 to 6 (NULL shows as empty). */
extern const char *tst_file[6];

/* Reads letter commands from standard input until its end; returns 0. */
int GST_Dbg_Main(void);
int SetDisplayArea(void);
int GetDuration(void);

#ifdef __cplusplus
}
#endif

#endif
