// The C exports of the byte streams, the in-process daemon, the system service and the
// informational calls.
#include <cstdio>
#include <string>
#include <vector>

#include "tolva-ffi/ffi_core.hpp"
#include "tolva-ffi/inproc.hpp"
#include "tolva-ffi/ipc_stream.hpp"
#include "tolva-ffi/service.hpp"
#include "tolva-ffi/tolva_ffi.h"
#include "tolva/core/daemon_log.hpp"
#include "vq-net/text.hpp"

namespace ffi = tolva::ffi;

// ---- byte streams -------------------------------------------------------------------------------

extern "C" TOLVA_FFI_API int64_t tolva_ipc_open(const char* dir, char* errbuf, int32_t errlen) {
  return ffi::guarded<std::int64_t>(errbuf, errlen, -1, [&] { return ffi::ipc_open(dir); });
}

extern "C" TOLVA_FFI_API int64_t tolva_ipc_read(int64_t handle, uint8_t* buf, int64_t cap) {
  return ffi::guarded<std::int64_t>(-1, [&] { return ffi::ipc_read(handle, buf, cap); });
}

extern "C" TOLVA_FFI_API int64_t tolva_ipc_write(int64_t handle, const uint8_t* data, int64_t len) {
  return ffi::guarded<std::int64_t>(-1, [&] { return ffi::ipc_write(handle, data, len); });
}

extern "C" TOLVA_FFI_API int32_t tolva_ipc_read_port(int64_t handle, int64_t port) {
  try {
    return ffi::ipc_read_port(handle, port);
  } catch (...) {
    return -1;
  }
}

extern "C" TOLVA_FFI_API int32_t tolva_ipc_write_port(int64_t handle, const uint8_t* data,
                                                      int64_t len, int64_t port) {
  try {
    return ffi::ipc_write_port(handle, data, len, port);
  } catch (...) {
    return -1;
  }
}

extern "C" TOLVA_FFI_API void tolva_ipc_set_post(void* post_fn) {
  ffi::set_post_fn(reinterpret_cast<ffi::PostFn>(post_fn));
}

extern "C" TOLVA_FFI_API void tolva_ipc_close(int64_t handle) {
  try {
    ffi::ipc_close(handle);
  } catch (...) {
  }
}

extern "C" TOLVA_FFI_API void tolva_ipc_close_all(void) {
  try {
    ffi::ipc_close_all();
  } catch (...) {
  }
}

// ---- the daemon in this process -----------------------------------------------------------------

extern "C" TOLVA_FFI_API int32_t tolva_start(const char* dir, char* errbuf, int32_t errlen) {
  return ffi::guarded<std::int32_t>(errbuf, errlen, -1, [&] { return ffi::start_in_process(dir); });
}

extern "C" TOLVA_FFI_API int32_t tolva_stop(void) {
  try {
    return ffi::stop_in_process();
  } catch (...) {
    return 1;
  }
}

extern "C" TOLVA_FFI_API int32_t tolva_running(void) {
  try {
    return ffi::in_process_running() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// ---- the system service and information --------------------------------------------------------

extern "C" TOLVA_FFI_API int32_t tolva_service(void) {
  try {
    return ffi::service_state();
  } catch (...) {
    return 0;
  }
}

extern "C" TOLVA_FFI_API int32_t tolva_service_ctl(int32_t op, char* errbuf, int32_t errlen) {
  try {
    vq::Result<void> done = ffi::service_ctl(op);
    if (done) return 0;
    ffi::write_error_text(errbuf, errlen, done.error().text());
    return -1;
  } catch (...) {
    ffi::write_error_text(errbuf, errlen, "tolva_service_ctl panic");
    return -2;
  }
}

extern "C" TOLVA_FFI_API int32_t tolva_version(char* buf, int32_t len) {
  try {
    return ffi::write_result_text(buf, len, tolva::version_text());
  } catch (...) {
    return -1;
  }
}

extern "C" TOLVA_FFI_API int32_t tolva_default_dir(char* buf, int32_t len) {
  try {
    return ffi::write_result_text(buf, len, ffi::default_dir());
  } catch (...) {
    return -1;
  }
}

extern "C" TOLVA_FFI_API int32_t tolva_cli(int32_t argc, const char* const* argv) {
  try {
    std::vector<std::string> args;
    for (int32_t i = 0; i < argc && argv != nullptr; ++i) {
      if (argv[i] != nullptr) args.push_back(ffi::lossy_utf8(argv[i]));
    }
    vq::Result<void> done = ffi::run_cli(args);
    if (done) return 1;  // run_cli serves no command here
    std::fprintf(stderr, "tolva：%s\n", vq::escape_controls(done.error().text()).c_str());
    return 1;
  } catch (...) {
    std::fputs("tolva：panic\n", stderr);
    return 2;
  }
}
