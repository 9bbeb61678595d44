// The binding of libtolva_ffi: the library opened once per process, every export typed from its
// header, the post entry registered with it, and the blocking calls run on the application's
// pool of threads.
#pragma once

#include <memory>
#include <stdexcept>
#include <utility>

#include <QByteArray>
#include <QFuture>
#include <QString>

#include "app/core/wire_text.hpp"
#include "tolva-ffi/tolva_ffi.h"

namespace tolva::ui {

class Port;

// The library cannot be opened, or lacks a required export: the loader's text.
class NativeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A code and the text the library gave with it (only for negative codes).
struct CodeText {
  int code = 0;
  QString text;
};

class Native {
 public:
  // The application context's binding (AppContext::native), for the pool threads of requests
  // and channels, which have no context of their own. Any thread.
  static Native& I();
  // A binding of the library at path apart from the context's one (for other builds of it).
  static std::unique_ptr<Native> load(const QString& path);
  // TOLVA_FFI_LIB when set and not empty, else libtolva_ffi.so beside the executable.
  static QString _load();
  // Whether the context's binding exists.
  static bool loaded();

  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;
  ~Native();

  // The opened library, from which other parts bind exports of their own; never unloaded.
  void* library() const { return library_; }
  // An export of the library typed as its header declares it: symbol<decltype(&name)>("name");
  // null when the library lacks it.
  template <class Fn>
  Fn symbol(const char* name) const {
    return reinterpret_cast<Fn>(lookup(name));
  }

  // Channels. open may wait up to the library's connect limit (3 s): pool threads only.
  std::pair<qint64, QString> open(const QString& dir);
  bool write(qint64 handle, const QByteArray& bytes);
  bool writeToPort(qint64 handle, const QByteArray& bytes, const Port& port);
  bool readToPort(qint64 handle, const Port& port);
  // Blocking read of up to cap bytes (pool threads): the count, 0 at the end, -1 on failure.
  qint64 read(qint64 handle, char* buf, qint64 cap);
  void close(qint64 handle);
  void closeAll();

  // The daemon in this process and the system service. start, stop and serviceCtl block (pool
  // threads only); the others answer at once.
  CodeText start(const QString& dir);
  int stop();
  bool running();
  QString defaultDir();
  QString version();
  int serviceState();
  CodeText serviceCtl(int op);

  // The message frame every control request is written in.
  static QByteArray encodeMsg(const Json& map);
  static QByteArray encodeMsg(const IpcReq& request);

 private:
  explicit Native(void* library);
  void* lookup(const char* name) const;
  void bindAll();

  void* library_;
  decltype(&tolva_start) start_ = nullptr;
  decltype(&tolva_stop) stop_ = nullptr;
  decltype(&tolva_running) running_ = nullptr;
  decltype(&tolva_default_dir) defaultDir_ = nullptr;
  decltype(&tolva_ipc_open) ipcOpen_ = nullptr;
  decltype(&tolva_ipc_write) ipcWrite_ = nullptr;
  decltype(&tolva_ipc_read_port) ipcReadPort_ = nullptr;
  decltype(&tolva_ipc_write_port) ipcWritePort_ = nullptr;
  decltype(&tolva_ipc_read) ipcRead_ = nullptr;
  decltype(&tolva_ipc_close) ipcClose_ = nullptr;
  decltype(&tolva_ipc_close_all) ipcCloseAll_ = nullptr;  // optional
  decltype(&tolva_service) service_ = nullptr;            // optional
  decltype(&tolva_service_ctl) serviceCtl_ = nullptr;     // optional
  decltype(&tolva_version) version_ = nullptr;            // optional
  decltype(&tolva_ipc_set_post) setPost_ = nullptr;
};

// The blocking operations, each on a thread of its own so that a busy pool never holds them up.
// A binding that cannot be made answers -1 with its text.
QFuture<CodeText> nativeStart(const QString& dir);
// Whether the system service is installed and running (it asks systemd), off the GUI thread.
QFuture<int> nativeServiceState();
QFuture<CodeText> nativeServiceCtl(int op);
// stop, then start; the start's outcome.
QFuture<CodeText> nativeRestart(const QString& dir);

}  // namespace tolva::ui
