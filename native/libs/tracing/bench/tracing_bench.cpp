#include <benchmark/benchmark.h>

#include "tracing/tracing.h"

BENCHMARK_MAIN();
