// Opening libtolva_ffi, binding its exports and wrapping each in an operation that owns the
// memory of its texts and buffers.
#include "app/core/native.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "app/core/app_context.hpp"
#include "app/core/pool.hpp"
#include "app/core/port.hpp"

namespace tolva::ui {

namespace {

constexpr int kErrorBytes = 2048;
constexpr int kDirBytes = 4096;
constexpr int kVersionBytes = 256;

QString textOf(const char* buf) { return QString::fromUtf8(buf); }

}  // namespace

Native& Native::I() { return AppContext::I().native(); }

bool Native::loaded() { return AppContext::exists() && AppContext::I().nativeLoaded(); }

QString Native::_load() {
  const QString env = qEnvironmentVariable("TOLVA_FFI_LIB");
  if (!env.isEmpty()) return env;
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  const std::filesystem::path dir = ec ? std::filesystem::current_path(ec) : exe.parent_path();
  return QString::fromStdString((dir / "libtolva_ffi.so").string());
}

std::unique_ptr<Native> Native::load(const QString& path) {
  const QByteArray file = path.toUtf8();
  void* library = ::dlopen(file.constData(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    throw NativeError(why != nullptr ? why : "dlopen " + file.toStdString());
  }
  std::unique_ptr<Native> native(new Native(library));
  native->bindAll();
  return native;
}

Native::Native(void* library) : library_(library) {}

// The library stays loaded: its threads may outlive every binding of it.
Native::~Native() = default;

void* Native::lookup(const char* name) const {
  ::dlerror();
  return ::dlsym(library_, name);
}

void Native::bindAll() {
  auto required = [this](auto& slot, const char* name) {
    slot = symbol<std::remove_reference_t<decltype(slot)>>(name);
    if (slot == nullptr) {
      const char* why = ::dlerror();
      throw NativeError(why != nullptr ? why : std::string("没有 ") + name);
    }
  };
  auto optional = [this](auto& slot, const char* name) {
    slot = symbol<std::remove_reference_t<decltype(slot)>>(name);
  };
  required(start_, "tolva_start");
  required(stop_, "tolva_stop");
  required(running_, "tolva_running");
  required(defaultDir_, "tolva_default_dir");
  required(ipcOpen_, "tolva_ipc_open");
  required(ipcWrite_, "tolva_ipc_write");
  required(ipcReadPort_, "tolva_ipc_read_port");
  required(ipcWritePort_, "tolva_ipc_write_port");
  // The one-shot exchanges read on pool threads, which have no event loop to post to.
  required(ipcRead_, "tolva_ipc_read");
  required(ipcClose_, "tolva_ipc_close");
  optional(ipcCloseAll_, "tolva_ipc_close_all");
  optional(service_, "tolva_service");
  optional(serviceCtl_, "tolva_service_ctl");
  optional(version_, "tolva_version");
  required(setPost_, "tolva_ipc_set_post");
  tolva_post_fn post = &postToPort;
  setPost_(reinterpret_cast<void*>(post));
}

std::pair<qint64, QString> Native::open(const QString& dir) {
  const QByteArray path = dir.toUtf8();
  std::vector<char> err(kErrorBytes, '\0');
  const qint64 handle = ipcOpen_(path.constData(), err.data(), kErrorBytes);
  if (handle < 0) return {handle, textOf(err.data())};
  return {handle, QString()};
}

bool Native::write(qint64 handle, const QByteArray& bytes) {
  if (bytes.isEmpty()) return true;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.constData());
  return ipcWrite_(handle, data, bytes.size()) == bytes.size();
}

bool Native::writeToPort(qint64 handle, const QByteArray& bytes, const Port& port) {
  // The library takes a copy before it returns; an empty write still names real memory.
  static const std::uint8_t kNothing = 0;
  const auto* data =
      bytes.isEmpty() ? &kNothing : reinterpret_cast<const std::uint8_t*>(bytes.constData());
  return ipcWritePort_(handle, data, bytes.size(), port.nativePort()) == 0;
}

bool Native::readToPort(qint64 handle, const Port& port) {
  return ipcReadPort_(handle, port.nativePort()) == 0;
}

qint64 Native::read(qint64 handle, char* buf, qint64 cap) {
  return ipcRead_(handle, reinterpret_cast<std::uint8_t*>(buf), cap);
}

void Native::close(qint64 handle) { ipcClose_(handle); }

void Native::closeAll() {
  if (ipcCloseAll_ != nullptr) ipcCloseAll_();
}

CodeText Native::start(const QString& dir) {
  const QByteArray path = dir.toUtf8();
  std::vector<char> err(kErrorBytes, '\0');
  const int code = start_(path.constData(), err.data(), kErrorBytes);
  return {code, code < 0 ? textOf(err.data()) : QString()};
}

int Native::stop() { return stop_(); }

bool Native::running() { return running_() == 1; }

QString Native::defaultDir() {
  std::vector<char> buf(kDirBytes, '\0');
  const int n = defaultDir_(buf.data(), kDirBytes);
  if (n < 0) return QString();
  return QString::fromUtf8(buf.data(), std::min(n, kDirBytes));
}

QString Native::version() {
  if (version_ == nullptr) return QString();
  std::vector<char> buf(kVersionBytes, '\0');
  const int n = version_(buf.data(), kVersionBytes);
  if (n < 0) return QString();
  return QString::fromUtf8(buf.data(), std::min(n, kVersionBytes));
}

int Native::serviceState() { return service_ != nullptr ? service_() : 0; }

CodeText Native::serviceCtl(int op) {
  if (serviceCtl_ == nullptr) return {-2, QStringLiteral("tolva_ffi 太旧，没有 tolva_service_ctl")};
  std::vector<char> err(kErrorBytes, '\0');
  const int code = serviceCtl_(op, err.data(), kErrorBytes);
  return {code, code < 0 ? textOf(err.data()) : QString()};
}

QByteArray Native::encodeMsg(const Json& map) {
  const std::string frame = messageFrame(map);
  return QByteArray(frame.data(), static_cast<qsizetype>(frame.size()));
}

QByteArray Native::encodeMsg(const IpcReq& request) {
  const std::string frame = messageFrame(request);
  return QByteArray(frame.data(), static_cast<qsizetype>(frame.size()));
}

namespace {

template <class Op>
QFuture<CodeText> apart(Op op) {
  return runApart([op = std::move(op)]() -> CodeText {
    try {
      return op(Native::I());
    } catch (const NativeError& e) {
      return {-1, QString::fromUtf8(e.what())};
    }
  });
}

}  // namespace

QFuture<CodeText> nativeStart(const QString& dir) {
  return apart([dir](Native& n) { return n.start(dir); });
}

QFuture<int> nativeServiceState() {
  return runApart([] { return Native::I().serviceState(); });
}

QFuture<CodeText> nativeServiceCtl(int op) {
  return apart([op](Native& n) { return n.serviceCtl(op); });
}

QFuture<CodeText> nativeRestart(const QString& dir) {
  return apart([dir](Native& n) {
    n.stop();
    return n.start(dir);
  });
}

}  // namespace tolva::ui
