// Worker threads of the texture kit.
#pragma once

namespace texkit {

// Process-wide cap on the worker threads of the kit (0 = no cap, the default). Benchmarks use it to
// measure single-threaded speed through interfaces that do not take a thread count.
void set_max_threads(unsigned max_threads);

// Threads a call may use when it asks for `requested` (0 = one per processor), after the cap; at least 1.
unsigned effective_threads(unsigned requested);

} // namespace texkit
