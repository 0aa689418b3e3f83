// What the Vossel library exports besides the classes it registers. Everything else stays hidden.
#pragma once

#define VOSSEL_EXPORT __attribute__((visibility("default")))
