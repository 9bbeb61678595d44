// The record of one approval prompt and the channel its waiters watch.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tolva/auth/auth.hpp"
#include "vq-net/peer_conn.hpp"

namespace tolva {

enum class PromptAnswer : std::uint8_t { none, approved, refused };

// A single answer that any number of tasks wait for; closing without an answer wakes them with
// none.
class AnswerCell {
 public:
  AnswerCell() = default;
  AnswerCell(const AnswerCell&) = delete;
  AnswerCell& operator=(const AnswerCell&) = delete;
  ~AnswerCell();

  void set(PromptAnswer answer);
  void close();
  boost::asio::awaitable<PromptAnswer> wait();

 private:
  using Handler = boost::asio::any_completion_handler<void(PromptAnswer)>;
  void wake(PromptAnswer answer);

  std::mutex mutex_;
  PromptAnswer value_ = PromptAnswer::none;
  bool done_ = false;
  std::vector<std::pair<boost::asio::any_io_executor, Handler>> waiters_;
};

struct Prompt {
  std::uint64_t id = 0;
  std::string cert;  // peer_cert_key of the connection
  std::string peer;
  std::string name;
  std::string claimed;
  std::string svc;
  std::string what;
  std::optional<std::string> web;
  AuthClock::time_point started;
  std::shared_ptr<vq::net::PeerConn> conn;
  std::shared_ptr<AnswerCell> answer;

  ~Prompt() {
    if (answer) answer->close();
  }
};

}  // namespace tolva
