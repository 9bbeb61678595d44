// The short service key of a peer request, under which it is admitted, prompted and logged.
#include "tolva/auth/service_key.hpp"

namespace tolva {

// The wire module already names the service of each request; admission keeps one definition.
std::string_view service_key(const vq::msg::Req& request) { return vq::msg::service_name(request); }

}  // namespace tolva
