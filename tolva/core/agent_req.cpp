// The agent request record, instantiated once for its reader and writer.
#include "tolva/core/agent_req.hpp"

#include "vq-net/record_impl.hpp"

VQ_RECORD_INSTANTIATE(tolva::AgentReq);
