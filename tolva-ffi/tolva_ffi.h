/* The C interface of libtolva_ffi: byte streams to the local tolva daemon, the daemon inside
 * the calling process, file copies with a peer, the system service, and the remote-desktop
 * viewer.
 *
 * Conventions:
 * - Texts are NUL-terminated UTF-8. Byte buffers are a pointer and a signed 64-bit length.
 * - Opening returns a handle >= 1 (per kind of object, never reused), or -1.
 * - An error text is copied into errbuf, cut at a character boundary to errlen - 1 bytes and
 *   NUL-terminated; only the result tells failure from success. Result texts (version,
 *   default directory) are written whole with their NUL or not at all (-1).
 * - The library never allocates memory that the caller frees, and nothing is ever thrown
 *   across this interface.
 * - Blocking calls must not be made from a thread that drives the library's own runtime. */
#ifndef TOLVA_FFI_H
#define TOLVA_FFI_H

#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__)
#define TOLVA_FFI_API __attribute__((visibility("default")))
#else
#define TOLVA_FFI_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The application runtime's message record, as far as the library fills it: kind at offset 0
 * (0 null, 3 int64, 7 typed data); an int64 at 8; typed data with its element kind (2: unsigned
 * bytes) at 8, its count at 16 and its pointer at 24. */
typedef struct tolva_post_message {
  int32_t kind;
  int32_t pad0;
  union {
    int64_t as_int64;
    struct {
      int32_t type;
      int32_t pad1;
      int64_t length;
      const uint8_t* values;
    } as_typed_data;
  } value;
} tolva_post_message;

/* The application runtime's message-post function: a port and a tolva_post_message. It copies
 * typed data before it returns; true when the message was queued. */
typedef bool (*tolva_post_fn)(int64_t port, void* message);

/* ---- byte streams to the daemon's control channel of a data directory ---- */

TOLVA_FFI_API int64_t tolva_ipc_open(const char* dir, char* errbuf, int32_t errlen);
/* Bytes read (1..cap), 0 at the end of the stream, -1 on failure or after a close. */
TOLVA_FFI_API int64_t tolva_ipc_read(int64_t handle, uint8_t* buf, int64_t cap);
/* len, or -1. */
TOLVA_FFI_API int64_t tolva_ipc_write(int64_t handle, const uint8_t* data, int64_t len);
/* Posts every chunk read to the port as typed bytes, then one null message. 0 or -1. */
TOLVA_FFI_API int32_t tolva_ipc_read_port(int64_t handle, int64_t port);
/* Writes a copy of the bytes and posts the outcome (len or -1) as an int64. 0 or -1. */
TOLVA_FFI_API int32_t tolva_ipc_write_port(int64_t handle, const uint8_t* data, int64_t len,
                                           int64_t port);
TOLVA_FFI_API void tolva_ipc_set_post(void* post_fn);
TOLVA_FFI_API void tolva_ipc_close(int64_t handle);
/* At application exit: closes every stream; no stream opens and nothing is posted afterwards. */
TOLVA_FFI_API void tolva_ipc_close_all(void);

/* ---- file copies with a peer ---- */

/* One event of a copy: a JSON object of len bytes (not NUL-terminated, valid during the call),
 * called on a library thread, one at a time and in order per copy. Members: "h" (the copy's
 * connection is open: cancel now stops it), "total" (bytes expected), "bytes" and "files"
 * (progress), then exactly one last event: {"done": true, "where", "skipped": [texts of what
 * was left out]} or {"error": text} (a refusal of the peer's service adds "auth"; a download
 * that stopped inside a file whose part file stays for a later resume adds "kept", that part
 * file's path, and "held", its length). */
typedef void (*tolva_copy_event_fn)(void* user, int64_t copy, const char* json, int64_t len);

/* Flag of a download: its top item does not replace what holds its name in the folder; it
 * takes the first free "name (n)" instead. */
#define TOLVA_COPY_KEEP_EXISTING 1

/* direction 0: downloads the peer's path remote into the local folder (or path) local;
 * 1: uploads the local file or folder local into the peer's folder remote. Copies run with the
 * daemon's sender and receiver (part files, resume, the lock of a target being written, name
 * rules) on the daemon of dir. Returns at once with a handle (>= 1), or -1 with errbuf; every
 * later failure arrives as the last event. */
TOLVA_FFI_API int64_t tolva_copy_start(const char* dir, const char* peer, int32_t direction,
                                       const char* remote, const char* local, int32_t flags,
                                       tolva_copy_event_fn on_event, void* user, char* errbuf,
                                       int32_t errlen);
/* Stops the copy: it ends with an error event, a resumable file keeping its part file. 0, or
 * -1 for an unknown handle. */
TOLVA_FFI_API int32_t tolva_copy_cancel(int64_t copy);
/* Stops the copy if it runs and forgets the handle: once it returns no event of the copy is
 * delivered and user may go. Every started copy is freed once. */
TOLVA_FFI_API void tolva_copy_free(int64_t copy);

/* ---- the daemon inside this process ---- */

/* 0 started and answering; 1 already running for this directory; 2 another daemon answers on
 * this directory; 3 started but not answering after 8 s (it keeps starting); -1 failure. */
TOLVA_FFI_API int32_t tolva_start(const char* dir, char* errbuf, int32_t errlen);
/* 0 when there was a daemon (it has ended), 1 when there was none. */
TOLVA_FFI_API int32_t tolva_stop(void);
TOLVA_FFI_API int32_t tolva_running(void);

/* ---- the system service and information ---- */

/* 0 no service, 1 running, 2 installed but not running. */
TOLVA_FFI_API int32_t tolva_service(void);
/* op 1 start, 2 stop: 0 done, -1 failed (errbuf), -2 internal failure. */
TOLVA_FFI_API int32_t tolva_service_ctl(int32_t op, char* errbuf, int32_t errlen);
TOLVA_FFI_API int32_t tolva_version(char* buf, int32_t len);
TOLVA_FFI_API int32_t tolva_default_dir(char* buf, int32_t len);
/* 1 the command failed, 2 internal failure; never 0. */
TOLVA_FFI_API int32_t tolva_cli(int32_t argc, const char* const* argv);

/* ---- the remote-desktop viewer ---- */

/* codec: "h264", "jpeg", "av1", "auto" or NULL/"" (auto). The call does not wait for the
 * peer: failures show later in tolva_viewer_stats as state "closed". */
TOLVA_FFI_API int64_t tolva_viewer_open3(const char* config_dir, const char* peer,
                                         const char* display, int32_t view_only, int32_t audio,
                                         const char* codec, char* errbuf, int32_t errlen);
TOLVA_FFI_API int64_t tolva_viewer_open2(const char* config_dir, const char* peer,
                                         const char* display, int32_t view_only, int32_t audio,
                                         char* errbuf, int32_t errlen);
TOLVA_FFI_API int64_t tolva_viewer_open(const char* config_dir, const char* peer, int32_t view_only,
                                        char* errbuf, int32_t errlen);
/* The newest RGBA picture when newer than last_seq: its sequence number; 0 nothing new;
 * -(bytes needed) when cap is too small (w and h are still set); -1 failure. */
TOLVA_FFI_API int64_t tolva_viewer_frame(int64_t handle, int64_t last_seq, uint8_t* buf,
                                         int64_t cap, int32_t* w, int32_t* h);
/* The oldest record of the desktop session: its length; 0 none; -(n + 2) when len is too
 * small; -1 unknown handle. */
TOLVA_FFI_API int32_t tolva_viewer_poll(int64_t handle, char* buf, int32_t len);
/* One JSON message for the desktop session (input events and the like): 0 or -1. */
TOLVA_FFI_API int32_t tolva_viewer_input(int64_t handle, const uint8_t* data, int64_t len);
/* The statistics object: its length; -(n + 2) when len is too small; -1 unknown handle. */
TOLVA_FFI_API int32_t tolva_viewer_stats(int64_t handle, char* buf, int32_t len);
/* Bit 0 AV1, bit 1 JPEG. */
TOLVA_FFI_API int32_t tolva_viewer_codecs(void);
TOLVA_FFI_API void tolva_viewer_close(int64_t handle);
/* Starts recording to an MP4 file at path; a NULL, empty or non-UTF-8 path stops the
 * recording. 0, or -1 for an unknown handle or when the recorder cannot start. */
TOLVA_FFI_API int32_t tolva_viewer_record(int64_t handle, const char* path);

#ifdef __cplusplus
}
#endif

#endif /* TOLVA_FFI_H */
