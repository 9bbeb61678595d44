// The table of receive ports and the post entry.
#include "app/core/port.hpp"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <unordered_map>

#include <QCoreApplication>
#include <QEvent>

#include "tolva-ffi/tolva_ffi.h"

namespace tolva::ui {

namespace {

// The message record of the library's header.
using NativeMessage = tolva_post_message;
static_assert(offsetof(NativeMessage, value) == 8);
static_assert(sizeof(NativeMessage) == 32);
constexpr std::int32_t kNativeNull = 0;
constexpr std::int32_t kNativeInt64 = 3;
constexpr std::int32_t kNativeTyped = 7;
constexpr std::int32_t kTypedUint8 = 2;

const QEvent::Type kPostedType = static_cast<QEvent::Type>(QEvent::registerEventType());

class PostedEvent : public QEvent {
 public:
  explicit PostedEvent(PostedMessage m) : QEvent(kPostedType), message(std::move(m)) {}
  PostedMessage message;
};

// Number → owner. The lock is held while an event is queued to the owner, and the owner
// unregisters under it before it goes: the library never posts to a destroyed object.
struct PortTable {
  std::mutex mutex;
  std::unordered_map<std::int64_t, Port*> ports;
  std::atomic<std::int64_t> next{1};
};

PortTable& table() {
  static auto* t = new PortTable;
  return *t;
}

PostedMessage decode(const NativeMessage& m) {
  PostedMessage out;
  switch (m.kind) {
    case kNativeNull:
      out.kind = PostedMessage::Kind::null;
      break;
    case kNativeInt64:
      out.kind = PostedMessage::Kind::int64;
      out.number = m.value.as_int64;
      break;
    case kNativeTyped:
      if (m.value.as_typed_data.type == kTypedUint8 && m.value.as_typed_data.length >= 0 &&
          (m.value.as_typed_data.values != nullptr || m.value.as_typed_data.length == 0)) {
        out.kind = PostedMessage::Kind::bytes;
        out.bytes = QByteArray(reinterpret_cast<const char*>(m.value.as_typed_data.values),
                               static_cast<qsizetype>(m.value.as_typed_data.length));
      } else {
        out.kind = PostedMessage::Kind::other;
      }
      break;
    default:
      out.kind = PostedMessage::Kind::other;
  }
  return out;
}

}  // namespace

Port::Port(const QString& name, Handler handler, QObject* parent)
    : QObject(parent), number_(table().next.fetch_add(1)), handler_(std::move(handler)) {
  setObjectName(name);
  PortTable& t = table();
  std::lock_guard lock(t.mutex);
  t.ports.emplace(number_, this);
}

Port::~Port() { close(); }

void Port::close() {
  if (closed_) return;
  closed_ = true;
  PortTable& t = table();
  std::lock_guard lock(t.mutex);
  t.ports.erase(number_);
}

bool Port::event(QEvent* e) {
  if (e->type() != kPostedType) return QObject::event(e);
  if (!closed_ && handler_) {
    // The handler may close this port; it keeps its own copy of the message.
    const PostedMessage message = std::move(static_cast<PostedEvent*>(e)->message);
    handler_(message);
  }
  return true;
}

bool postToPort(std::int64_t port, void* message) {
  if (message == nullptr) return false;
  PostedMessage copy = decode(*static_cast<const NativeMessage*>(message));
  PortTable& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.ports.find(port);
  if (it == t.ports.end()) return false;
  QCoreApplication::postEvent(it->second, new PostedEvent(std::move(copy)));
  return true;
}

}  // namespace tolva::ui
