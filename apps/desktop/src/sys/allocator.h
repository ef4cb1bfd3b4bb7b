#pragma once
// The allocator's settings, made before any thread starts.

namespace orvanta::platform {

// The agent is small and mostly waits: its allocator should keep little. glibc raises its mmap threshold
// after the first large buffer is freed, and from then on megabyte-sized response buffers are carved from
// arenas that keep the memory; a fixed threshold hands every such buffer back when it is freed. And every
// thread that allocates would get an arena of its own; one shared arena costs the agent's few threads
// nothing and keeps what they allocate together.
void tune_allocator();

// Two switches of the run-time libraries are read from the environment before main can set them: GLib
// before 2.76 keeps the blocks each thread frees in per-thread magazines of its slice allocator (about 120
// KiB over the agent's threads; G_SLICE=always-malloc hands them to malloc, as later GLib does), and the C
// library keeps the dirty top of every ended thread's stack for the next thread
// (glibc.pthread.stack_cache_size=0 unmaps it). So the program starts itself again once, with those of the
// two that nobody set, and takes them away again in the new image: the programs it starts see the
// environment the agent was given. Returns at once in the image started again, when both are already set,
// or when the image cannot be started.
void restart_with_lean_runtime(char** argv);

// Hands the free pages inside the heap back to the system: what a finished burst (pairing, a command, a
// closed settings page) freed otherwise stays the agent's own, as the allocator keeps it for reuse.
void release_free_memory();

// Hands back the pages of the calling thread's stack below the deepest frame now live, as the C library does
// for a thread that ends: a worker that once went deep (an HTTP exchange, a JSON parse, SQLite) keeps those
// pages otherwise for as long as it waits. For a thread about to wait; the pages come back zeroed when used.
void release_unused_stack();

}  // namespace orvanta::platform
