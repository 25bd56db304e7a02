/* vantl public interface: control. Included by vantl/vantl.h. */
#ifndef VANTL_CONTROL_H
#define VANTL_CONTROL_H

#include "vantl/vantl.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
