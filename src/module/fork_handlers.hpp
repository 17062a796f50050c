// The module's one pthread_atfork. A child made by fork has only the thread that forked:
// every part whose locks other threads take, or that has threads of its own, hands itself
// over through handlers registered here, and they run in the one order of ForkParticipant,
// never in the order the files' static initialisers happen to run.
//
// Before the fork, the registry's own lock is taken, then each participant's `before` runs in
// the listed order; after it, each `after` runs in the reverse order, in the parent and in the
// child alike, and the registry's lock is given back last.
//
// What a participant may do:
// - `before` takes locks to hold across the fork, so that the child never inherits one held
//   by a thread it lacks; `after` gives them back. What a lost thread may hold for good and
//   cannot be held across (a lock held for long) the child's `after` makes anew instead.
// - The listed order is the lock order: a thread that holds one participant's lock may take
//   only the locks of participants listed after it. Otherwise a thread holding a later lock
//   and waiting for an earlier one, which the forking thread took first, would deadlock the
//   fork.
// - A lock taken in `before` is never held, by any thread, while waiting for the interpreter
//   lock: os.fork forks with the interpreter lock held.
// - Handlers never register, and never throw: they run inside fork.
#pragma once

#include <cstdint>

namespace libzor {

/// The participants, in the order their `before` handlers run (their `after` handlers run the
/// other way). Higher floors come first, since a floor may call into a lower one while it holds
/// its own lock, never the other way; within the bottom floor, the channels come last, since any
/// part may report while it holds a lock of its own. Today none of these locks is taken while
/// another of them is held.
enum class ForkParticipant : uint8_t {
  kGraphCache,        ///< embedding: the hardware graph cache's lock, held across
  kAllocatorAnchors,  ///< core: the one lock of the allocators' anchors, held across
  kTermIndexLocks,    ///< core: the stripes of index builds and shared terms' first reads; the child takes fresh ones
  kInterruptGuard,    ///< module: the Ctrl+C handler's state, held across; the child keeps its own thread's share
  kThreadPool,        ///< module: the compute pool's lock, held across; the child forgets the parent's workers
  kLogChannel,        ///< module: the log channel's lock, held across; the child drops the backlog
  kWarningChannel,    ///< module: the warning channel's lock, held across; the child drops the backlog
  kCount
};

/// One participant's handlers; either may be null.
struct ForkHandlers {
  /// Runs in the forking thread before the fork.
  void (*before)() = nullptr;
  /// Runs after the fork in the parent (false) and in the child (true).
  void (*after)(bool in_child) = nullptr;
};

/// Registers `participant`'s handlers, once per participant, from a file's static initialiser
/// placed after the objects the handlers use (whatever order the files' initialisers run in).
/// Returns true, so that a namespace-scope constant can hold the registration.
bool RegisterForkHandlers(ForkParticipant participant, ForkHandlers handlers);

}  // namespace libzor
