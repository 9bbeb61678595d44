// The process's limit of open descriptors, raised at the daemon's start.
#pragma once

namespace tolva {

// Raises the soft limit of open descriptors to the hard limit, so that many clients at once
// exhaust neither. Logs the change (INFO) or why it could not be made (WARN).
void raise_descriptor_limit();

}  // namespace tolva
