#pragma once
// The allocator's settings, made before any thread starts.

namespace orvanta::platform {

// The agent is small and mostly waits: its allocator should keep little. glibc raises its mmap threshold
// after the first large buffer is freed, and from then on megabyte-sized response buffers are carved from
// arenas that keep the memory; a fixed threshold hands every such buffer back when it is freed. And every
// thread that allocates would get an arena of its own; one shared arena costs the agent's few threads
// nothing and keeps what they allocate together.
void tune_allocator();

}  // namespace orvanta::platform
