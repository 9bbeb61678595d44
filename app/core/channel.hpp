// Named method channels between the interface module and the window program in one process:
// a call is a method name and one value, its reply a value, an error or "not implemented", and
// both travel through the event loop as the toolkit's own channels do.
#pragma once

#include <functional>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

namespace tolva::ui {

struct MethodReply {
  enum class Kind { success, error, notImplemented };
  Kind kind = Kind::notImplemented;
  QVariant value;
  QString message;

  static MethodReply ok(QVariant v = QVariant()) { return {Kind::success, std::move(v), {}}; }
  static MethodReply failed(QString why) { return {Kind::error, QVariant(), std::move(why)}; }
  static MethodReply notImplemented() { return {}; }
  bool isTrue() const {
    return kind == Kind::success && value.typeId() == QMetaType::Bool && value.toBool();
  }
};

class MethodChannel;

// One side of a channel. GUI thread.
class ChannelEnd : public QObject {
  Q_OBJECT

 public:
  using Reply = std::function<void(MethodReply)>;
  // Answers each call once through reply; a handler may answer later.
  using Handler = std::function<void(const QString& method, const QVariant& arg, Reply reply)>;

  void setHandler(Handler handler) { handler_ = std::move(handler); }
  bool hasHandler() const { return bool(handler_); }
  // The other side's handler runs on a later turn of the event loop; done gets its reply on a
  // later turn too ("not implemented" when that side has no handler).
  void invoke(const QString& method, const QVariant& arg = QVariant(), Reply done = {});
  QCoro::Task<MethodReply> call(QString method, QVariant arg = QVariant());

 private:
  friend class MethodChannel;
  explicit ChannelEnd(QObject* parent) : QObject(parent) {}
  void receive(const QString& method, const QVariant& arg, Reply done);

  Handler handler_;
  ChannelEnd* other_ = nullptr;
};

class MethodChannel : public QObject {
  Q_OBJECT

 public:
  // The process's channel of that name, made on first use.
  static MethodChannel& named(const QString& name);
  // A channel apart from the process's ones (tests).
  MethodChannel();

  ChannelEnd& app() { return *app_; }
  ChannelEnd& program() { return *program_; }

 private:
  ChannelEnd* app_;
  ChannelEnd* program_;
};

inline const QString kWindowChannel = QStringLiteral("tolva/window");
inline const QString kLinkChannel = QStringLiteral("tolva/link");

}  // namespace tolva::ui
