// The public face of a device::Failure: its TAVRIN_REASON_* code and its words.
#ifndef TAVRIN_REASONS_H
#define TAVRIN_REASONS_H

#include <cstddef>
#include <cstdint>

#include "device.h"

namespace tavrin::port {

// "<the reason's words>[: <detail>][ (<the system's words for its code>)]", cut to fit size
// bytes with the zero; the system's words only where the reason's do not already say them.
void DescribeFailure(const device::Failure& failure, char* words, size_t size);

// Fills what a caller asked for of a reason; each pointer may be null.
void TellFailure(const device::Failure& failure, int32_t* reason, int32_t* systemCode, char* words);

}  // namespace tavrin::port

#endif  // TAVRIN_REASONS_H
