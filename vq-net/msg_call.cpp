// The records of calls and meetings: their instances.
#include "vq-net/msg_call.hpp"

#include "vq-net/record_impl.hpp"

VQ_RECORD_INSTANTIATE(vq::msg::ShareControl);
VQ_RECORD_INSTANTIATE(vq::msg::CallRoom);
VQ_RECORD_INSTANTIATE(vq::msg::MeetFromMember);
VQ_RECORD_VALUE_INSTANTIATE(vq::msg::ShareControl);
VQ_RECORD_VALUE_INSTANTIATE(vq::msg::CallRoom);
VQ_RECORD_VALUE_INSTANTIATE(vq::msg::MeetFromMember);
