/* TKSE services used by the system: messages, event flags, global names, task delay, shared
 * memory blocks, TRON-code strings and the extended service call. */
#ifndef TK_TKSE_H
#define TK_TKSE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t W;
typedef uint32_t UW;
typedef int32_t ER;     /* result: >= 0 success, < 0 error code */
typedef uint16_t TC;    /* TRON-code character */
typedef int32_t TMO;    /* time-out in ms; TMO_FEVR waits for ever, TMO_POL does not wait */

#define TMO_POL 0
#define TMO_FEVR (-1)

#define E_OK 0
#define E_PAR (-17 << 16)     /* bad parameter */
#define E_ID (-18 << 16)      /* bad id */
#define E_NOMEM (-33 << 16)   /* no memory */
#define E_NOEXS (-42 << 16)   /* object does not exist */
#define E_OBJ (-41 << 16)     /* object state (name exists) */
#define E_TMOUT (-50 << 16)   /* time-out */
#define E_MACV (-26 << 16)    /* memory access violation */

/* Message types: type t (1..31) is bit (t - 1) of a type mask. */
#define MS_TYPE1 25
#define MM_ALL 0x7fffffff

/* Messages: a message starts with its type (W) and body size (W); the body follows. */
ER tkse_snd_msg(W pid, const void *msg, W opt);
/* Waits for a message whose type is in T_MASK and copies it, header included, into MSG
 * (at most MSGSZ bytes). Returns the received type or an error. */
ER tkse_rcv_msg(W t_mask, void *msg, W msgsz, W opt);
/* Drops the queued messages whose type is in T_MASK, up to the last one of type LAST_MASK. */
ER tkse_clr_msg(W t_mask, W last_mask);

/* Event flags (of the device instance, reachable from every process). */
#define TWF_ANDW 0x00
#define TWF_ORW 0x01
#define TWF_CLR 0x10
ER tkse_cre_flg(UW iflgptn, W opt);           /* returns the new flag id (> 0) */
ER tkse_del_flg(W flgid);
ER tkse_set_flg(W flgid, UW setptn);
ER tkse_clr_flg(W flgid, UW clrptn);
/* Waits until the pattern condition holds; stores the pattern seen in *p_flgptn. */
ER tkse_wai_flg(W flgid, UW waiptn, W wfmode, UW *p_flgptn, TMO tmout);

/* Global names: TRON-code names with a 32-bit value. */
ER tkse_cre_nam(const TC *name, W data, UW opt);
ER tkse_get_nam(const TC *name, W *data);
ER tkse_del_nam(const TC *name);

/* Own process id as the message services know it. */
W tkse_get_pid(void);

/* Task delay and sleep, in milliseconds. */
ER tkse_dly_tsk(W dlytim);
ER tkse_slp_tsk(TMO tmout);

/* Blocks of memory shared with every process of the device (message buffers, result
 * variables): an address inside such a block is valid in all of them. */
void *Smalloc(size_t size);
void Sfree(void *ptr);
/* True when [addr, addr + size) lies inside the shared blocks' memory and ADDR is aligned to
 * ALIGN: the service writes results only there. */
int tkse_chk_addr(uintptr_t addr, size_t size, size_t align);

/* EUC string to TRON-code string (terminated by a zero character); returns the character
 * count, or < 0 on an invalid sequence. */
W eucstotcs(TC *dst, const char *src);

/* Extended service call: FNCD = (function number << 16) | (argument count << 8) | service
 * number; PK points to the arguments, one machine word (intptr_t) each. */
ER tkse_ext_svc(W fncd, const intptr_t *pk);

#ifdef __cplusplus
}
#endif

#endif
