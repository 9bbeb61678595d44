// The plain {ok, why} reply of control requests.
#include "tolva/run/ctl_reply.hpp"

#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"

namespace tolva {

boost::asio::awaitable<vq::Result<void>> write_resp(CtlStream& stream, bool ok,
                                                    std::optional<std::string> why) {
  vq::msg::Resp resp;
  resp.ok = ok;
  resp.why = std::move(why);
  co_return co_await vq::msg::write_msg(stream, resp);
}

}  // namespace tolva
