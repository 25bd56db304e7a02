/* vantl public interface: tunnels. Included by vantl/vantl.h. */
#ifndef VANTL_TUNNELS_H
#define VANTL_TUNNELS_H

#include "vantl/vantl.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
