// The serving loop's helpers that need no stream.
#include "vq-fs/serve.hpp"

namespace vq::fs {

Result<nlohmann::json> parse_request_value(const std::string& body) {
  return rec::from_json<nlohmann::json>(body);
}

std::string handler_failure_text(std::exception_ptr failure) {
  if (!failure) return "（处理被取消）";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("（处理失败：") + e.what() + "）";
  } catch (...) {
    return "（处理失败）";
  }
}

}  // namespace vq::fs
