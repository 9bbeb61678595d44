// The short service key of every peer request, under which it is admitted, prompted and logged.
#pragma once

#include <string_view>

#include "vq-net/msg_req.hpp"

namespace tolva {

// Looks at nothing but the variant and, for vpn and desktop, one field. Never fails.
std::string_view service_key(const vq::msg::Req& request);

}  // namespace tolva
