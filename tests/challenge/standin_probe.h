/* What the stand-in module (standin_module.cpp) records and how it is steered; tests reach these
 * through dlsym on the loaded module. */
#ifndef CHALLENGE_STANDIN_PROBE_H
#define CHALLENGE_STANDIN_PROBE_H

#include <stdint.h>

#define CHALLENGE_STANDIN_MAX_LAUNCHES 128

typedef struct challenge_standin_config_t {
  uint32_t total_connections; /* finalize_hyperedge_sizes' counter */
  uint32_t removed_nodes;     /* shuffle_nodes' counter */
  uint32_t metric_offset;     /* added to every metric */
  uint32_t exhaust_at;        /* finalize_kernel call that reports exhaustion, 1-based; 0 never */
} challenge_standin_config_t;

typedef struct challenge_standin_launch_t {
  char name[32];
  uint32_t param_count;
  uint32_t record; /* this launch's index in the record array */
  /* Buffers as device addresses, scalars as their 32 bits. */
  uint64_t words[17];
  /* The 20 floats behind generate_hyperedges' eighth parameter when it ran. */
  float hyperedge_params[20];
} challenge_standin_launch_t;

#endif
