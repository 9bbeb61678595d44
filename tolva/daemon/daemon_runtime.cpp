// One life of a daemon on a runtime of its own.
#include "tolva/daemon/daemon_runtime.hpp"

#include <pthread.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "vq-net/node.hpp"

namespace tolva {

namespace asio = boost::asio;

void RuntimeStop::request() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
}

void RuntimeStop::wake() {
  { std::lock_guard lock(mutex_); }
  cv_.notify_all();
}

void RuntimeStop::wait(const std::function<bool()>& done) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return stop_ || done(); });
}

namespace {

// Queued handlers, and with them the tasks still running and what they own, go first when the
// run ends; the runtime itself goes last.
class DaemonIo : public asio::io_context {
 public:
  explicit DaemonIo(int threads) : asio::io_context(threads) {}
  void drop_tasks() { shutdown(); }
};

struct Workers {
  std::mutex mutex;
  std::condition_variable cv;
  int running = 0;
};

// The end of the body, seen by the waiting thread.
struct BodyEnd {
  std::mutex mutex;
  bool ended = false;
  std::exception_ptr failure;
};

}  // namespace

RuntimeOutcome run_on_runtime(const RuntimeOptions& options,
                              const std::function<asio::awaitable<void>()>& body,
                              RuntimeStop* stop) {
  RuntimeOutcome outcome;
  auto io = std::make_unique<DaemonIo>(options.workers);
  auto work = asio::make_work_guard(*io);
  auto workers = std::make_shared<Workers>();
  std::vector<std::thread> threads;
  try {
    for (int i = 0; i < options.workers; ++i) {
      {
        std::lock_guard lock(workers->mutex);
        ++workers->running;
      }
      try {
        threads.emplace_back([io = io.get(), workers, name = std::string(options.worker_name),
                              on_worker = options.on_worker] {
          pthread_setname_np(pthread_self(), name.c_str());
          if (on_worker) on_worker();
          io->run();
          {
            std::lock_guard lock(workers->mutex);
            --workers->running;
          }
          workers->cv.notify_all();
        });
      } catch (...) {
        std::lock_guard lock(workers->mutex);
        --workers->running;
        throw;
      }
    }
  } catch (const std::system_error& e) {
    outcome.made = fmt::format("建运行时：{}", e.code().message());
  }

  asio::any_io_executor strand = asio::make_strand(*io);
  if (!outcome.made) {
    RuntimeStop own_stop;
    RuntimeStop& waker = stop != nullptr ? *stop : own_stop;
    auto end = std::make_shared<BodyEnd>();
    asio::co_spawn(strand, body(), [end, &waker](std::exception_ptr failure) {
      {
        std::lock_guard lock(end->mutex);
        end->ended = true;
        end->failure = failure;
      }
      waker.wake();
    });
    waker.wait([&] {
      std::lock_guard lock(end->mutex);
      return end->ended;
    });
    std::lock_guard lock(end->mutex);
    outcome.ended = end->ended;
    outcome.failure = end->failure;
  }

  // The node's tasks keep one another alive, so dropping them would not free the UDP port.
  if (!threads.empty()) {
    auto stopped = std::make_shared<std::promise<void>>();
    std::future<void> done = stopped->get_future();
    asio::post(strand, [stopped] {
      vq::net::stop_all_nodes();
      stopped->set_value();
    });
    done.wait_for(std::chrono::seconds(2));
  }

  work.reset();
  io->stop();
  bool all_returned = false;
  {
    std::unique_lock lock(workers->mutex);
    all_returned =
        workers->cv.wait_for(lock, std::chrono::seconds(2), [&] { return workers->running == 0; });
  }
  for (std::thread& t : threads) {
    if (all_returned) {
      t.join();
    } else {
      t.detach();
    }
  }
  if (all_returned) {
    io->drop_tasks();
    strand = asio::any_io_executor();  // refers to the runtime's strand service
    io.reset();
  } else {
    // A worker still runs on the runtime: it must outlive that worker.
    static_cast<void>(io.release());
  }
  return outcome;
}

}  // namespace tolva
