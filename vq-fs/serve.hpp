// The serving side of one file-system stream: read the request and its payload, answer what it
// cannot understand or a read-only export refuses, run the rest on the blocking pool, reply.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vq-asio/blocking.hpp"
#include "vq-fs/log.hpp"
#include "vq-fs/records.hpp"
#include "vq-fs/server.hpp"
#include "vq-fs/stream.hpp"
#include "vq-fs/watch.hpp"
#include "vq-net/record_json.hpp"

namespace vq::fs {

// The generic JSON value of a request frame's body, or why it is none.
Result<nlohmann::json> parse_request_value(const std::string& body);
// "目录映射：处理请求时出错 {}" for a handler that threw.
std::string handler_failure_text(std::exception_ptr failure);

template <class Stream>
boost::asio::awaitable<Result<void>> write_fs_answer(Stream& stream, const FsResp& reply,
                                                     const FsData& data) {
  co_return co_await write_fs_exchange(stream, reply, data);
}

// One exchange on a stream positioned after its `Req`; `pool` runs the handler. Success without
// a word when the requesting side ends before a request.
template <class Stream>
boost::asio::awaitable<Result<void>> serve_fs_stream(Stream& stream, ExportRoot root,
                                                     boost::asio::any_io_executor pool,
                                                     FsDeadlines deadlines = {}) {
  Result<std::optional<std::string>> body =
      co_await read_within(deadlines.record, read_fs_record(stream));
  if (!body) co_return body.error();
  if (!*body) co_return Result<void>{};
  Result<nlohmann::json> value = parse_request_value(**body);
  if (!value) co_return into_io_error(value.error());
  Result<FsData> payload = co_await read_within(deadlines.payload, read_fs_data(stream));
  if (!payload) co_return payload.error();

  const FsData none = empty_data();
  Result<FsReq> request = request_from_value(*value);
  if (!request) {
    fs_log("vq_fs::server")
        ->debug("目录映射：看不懂的请求（{}），回 ENOSYS", request.error().text());
    const FsResp not_understood = err_reply(38);
    co_return co_await write_fs_answer(stream, not_understood, none);
  }
  if (root.readonly && changes_something(*request)) {
    const FsResp read_only = err_reply(30);
    co_return co_await write_fs_answer(stream, read_only, none);
  }
  if (auto* watch = std::get_if<req::Changes>(&*request)) {
    const FsResp changed = co_await watch_changes(std::move(root), std::move(*watch), pool);
    co_return co_await write_fs_answer(stream, changed, none);
  }
  std::optional<FsOutcome> outcome;
  std::exception_ptr failure;
  try {
    auto job = [export_root = std::move(root), asked = std::move(*request),
                data = std::move(*payload)]() -> FsOutcome {
      // The same pool hop checks a kept root: moved away or replaced, it serves no more.
      if (export_root.stale && !root_still_named(export_root)) {
        export_root.stale->store(true);
        return std::int32_t{2};
      }
      return fs_server_handle(export_root, asked, data);
    };
    outcome.emplace(co_await aio::run_blocking(pool, std::move(job)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!outcome) {
    fs_log("vq_fs::server")->warn("目录映射：处理请求时出错 {}", handler_failure_text(failure));
    const FsResp failed = err_reply(5);
    co_return co_await write_fs_answer(stream, failed, none);
  }
  if (auto* answer = std::get_if<FsAnswer>(&*outcome)) {
    const FsData data = answer->data ? answer->data : empty_data();
    co_return co_await write_fs_answer(stream, answer->reply, data);
  }
  const FsResp err = err_reply(std::get<std::int32_t>(*outcome));
  co_return co_await write_fs_answer(stream, err, none);
}

// Answers the one request of a refused stream with "err" `errno_value` once its record has come.
// The payload is never read: a refused request costs no more than its record, and the requesting
// side reads the answer even though its payload was not taken.
template <class Stream>
boost::asio::awaitable<Result<void>> fs_read_request(Stream& stream, std::int32_t errno_value,
                                                     FsDeadlines deadlines = {}) {
  Result<std::optional<std::string>> body =
      co_await read_within(deadlines.record, read_fs_record(stream));
  if (!body) co_return body.error();
  const FsResp refused = err_reply(errno_value);
  const FsData none = empty_data();
  co_return co_await write_fs_answer(stream, refused, none);
}

}  // namespace vq::fs
