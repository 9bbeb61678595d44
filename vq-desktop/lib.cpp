// The record functions of the capture statistics.
#include "vq-desktop/lib.hpp"

#include "vq-net/record_impl.hpp"

VQ_RECORD_INSTANTIATE(vq::desktop::CaptureStats);
