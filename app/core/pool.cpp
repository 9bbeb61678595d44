// The pool of threads for blocking calls.
#include "app/core/pool.hpp"

namespace tolva::ui {

QThreadPool& blockingPool() {
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool;
    p->setMaxThreadCount(kBlockingThreads);
    // Threads stay once started: a fixed set, not one per burst of requests.
    p->setExpiryTimeout(-1);
    p->setObjectName(QStringLiteral("tolva-blocking"));
    return p;
  }();
  return *pool;
}

}  // namespace tolva::ui
