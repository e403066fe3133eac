// squashfuse's C headers, which carry no C++ linkage of their own. Include this
// after every system header: the library's config.h redefines feature macros.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#undef _POSIX_C_SOURCE
extern "C" {
#include <squashfuse/ll.h>
#include <squashfuse/squashfuse.h>
}
#pragma GCC diagnostic pop
