// What finalize_kernel computes. The device layer launches it (grid 1, block 1) after every launch on a
// fuel-checked stream with three one-element 64-bit buffers, in this order:
//   fuel_used      the device fuel charged since the previous finalize step;
//   finalize_aux   zero at launch; the kernel writes the fuel it was given;
//   fuel_exhausted zero at launch; the kernel writes 1 when fuel_used exceeds the device fuel
//                  budget below, 0 otherwise. Non-zero means out of fuel.
#pragma once

#define KAV_DEVICE_FUEL_BUDGET 0xffffffffull
