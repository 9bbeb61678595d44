// The voice assistant's command record: its instances.
#include "vq-net/msg_assistant.hpp"

#include "vq-net/record_impl.hpp"

VQ_RECORD_INSTANTIATE(vq::msg::AssistantCommand);
VQ_RECORD_VALUE_INSTANTIATE(vq::msg::AssistantCommand);
