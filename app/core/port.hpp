// Receive ports: the numbers the library posts stream chunks and write outcomes to, each owned
// by an object on the thread that made it, and the post entry the library calls on its threads.
#pragma once

#include <cstdint>
#include <functional>

#include <QByteArray>
#include <QObject>
#include <QString>

namespace tolva::ui {

// One message as the library posts it.
struct PostedMessage {
  enum class Kind { null, int64, bytes, other };
  Kind kind = Kind::null;
  qint64 number = 0;
  QByteArray bytes;
};

// Lives on the thread that made it, which receives its messages in the order they were posted.
// Destroying or closing it unregisters the number: later posts to it answer false.
class Port : public QObject {
  Q_OBJECT

 public:
  using Handler = std::function<void(const PostedMessage&)>;
  Port(const QString& name, Handler handler, QObject* parent = nullptr);
  ~Port() override;

  std::int64_t nativePort() const { return number_; }
  // Stops delivery at once, also of messages already posted.
  void close();
  bool isClosed() const { return closed_; }

 protected:
  bool event(QEvent* e) override;

 private:
  std::int64_t number_;
  Handler handler_;
  bool closed_ = false;
};

// The post entry of the library's header (tolva_post_fn): copies the message and queues it to
// the port's owner. Any thread; calls nothing of the library. False for an unknown port.
bool postToPort(std::int64_t port, void* message);

}  // namespace tolva::ui
