// What the orlent library exports: its compass model, formatting and utility names. Everything
// else in the library stays hidden.
#pragma once

#define ORLENT_EXPORT __attribute__((visibility("default")))
